// libFuzzer target over tokenizer definitions. Each input is the JSON text of a definition; when
// the engine makes a tokenizer of it, a few texts are encoded with the row lengths the data sets
// ask for. A refused definition or text is an error the engine reports, not a finding; the checks
// below are properties that hold for every tokenizer.

#include <stdexcept>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "data/tokenizers/Tokenizer.h"

namespace {

// Ids and mask agree in length, the mask holds only 0 and 1, and no more padding is made than
// the row can take.
void check_encoding(const tokenizers::Encoding& encoding, size_t max_length) {
  FUZZ_CHECK(encoding.ids.size() == encoding.attention_mask.size());
  size_t padding = 0;
  for (const int flag : encoding.attention_mask) {
    FUZZ_CHECK(flag == 0 || flag == 1);
    padding += flag == 0 ? 1 : 0;
  }
  FUZZ_CHECK(padding <= max_length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string json(reinterpret_cast<const char*>(bytes), size);
  std::unique_ptr<tokenizers::Tokenizer> tokenizer;
  try {
    tokenizer = tokenizers::Tokenizer::FromBlobJSON(json);
  } catch (const std::runtime_error&) {
    return 0;
  }
  FUZZ_CHECK(tokenizer != nullptr);

  // Plain words, accents, CJK, an emoji, blanks, the special tokens of published definitions,
  // bytes that are not UTF-8, and the tail of the definition itself.
  const std::vector<std::string> texts = {"Hello, world!",
                                          "  The café's crème brûlée — 東京 🤗  1,000.5\t\n",
                                          "[CLS] a [MASK] b [SEP]",
                                          "<s>x</s><|endoftext|>",
                                          std::string("\xFF\xC3(\x80\xE2\x82", 6),
                                          "",
                                          json.substr(json.size() > 64 ? json.size() - 64 : 0)};
  for (const std::string& text : texts) {
    try {
      const tokenizers::Encoding longer = tokenizer->EncodeMasked(text, 16);
      check_encoding(longer, 16);
      const tokenizers::Encoding shorter = tokenizer->EncodeMasked(text, 3);
      check_encoding(shorter, 3);
      // The first entries do not depend on how many the caller takes.
      const size_t shared = std::min<size_t>(3, shorter.ids.size());
      FUZZ_CHECK(longer.ids.size() >= shared);
      for (size_t i = 0; i < shared; ++i) {
        FUZZ_CHECK(longer.ids[i] == shorter.ids[i]);
        FUZZ_CHECK(longer.attention_mask[i] == shorter.attention_mask[i]);
      }
    } catch (const std::runtime_error&) {
      // A text that needs an unknown token the vocabulary lacks.
    }
  }
  return 0;
}

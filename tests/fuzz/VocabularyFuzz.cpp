// libFuzzer target over the word-piece vocabulary reader. Each input is the bytes of a vocabulary
// file; when the tokenizer loads it, a few texts are encoded with it, among them words of the
// vocabulary itself. A refused file is an error the engine reports, not a finding, as long as the
// refusal names the file; the checks below are properties that hold for every vocabulary.

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "data/tokenizer.h"

namespace {

char file_path[] = "/tmp/vandel-fuzz-vocabulary-XXXXXX";

// A word the basic tokenizer leaves whole and the word-piece split takes as one piece when the
// vocabulary holds it: ASCII letters and digits only, no longer than the word limit.
bool is_plain_word(const std::string& token) {
  if (token.empty() || token.size() > 100) return false;
  for (const char c : token) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Ids, mask and types agree in length and reach the row length; the mask marks the tokens, then
// the padding; every id is the padding id 0 or one of the vocabulary's.
void check_encoding(const std::vector<long long>& ids, const std::vector<long long>& mask,
                    const std::vector<long long>& types, int max, const std::set<long long>& vocabulary_ids) {
  FUZZ_CHECK(ids.size() == mask.size() && ids.size() == types.size());
  FUZZ_CHECK(max <= 0 || ids.size() >= static_cast<size_t>(max));
  for (size_t i = 1; i < mask.size(); ++i) FUZZ_CHECK(mask[i] <= mask[i - 1]);
  for (const long long flag : mask) FUZZ_CHECK(flag == 0 || flag == 1);
  for (const long long id : ids) FUZZ_CHECK(id == 0 || vocabulary_ids.count(id) == 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // encode writes the tokens of every text to standard output.
  if (!std::freopen("/dev/null", "w", stdout)) std::abort();
  const int fd = mkstemp(file_path);
  if (fd < 0) std::abort();
  close(fd);
  std::atexit([] { std::remove(file_path); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  {
    std::ofstream out(file_path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(size));
  }
  BertTokenizer tokenizer;
  try {
    tokenizer.add_vocab(file_path);
  } catch (const std::runtime_error& refusal) {
    FUZZ_CHECK(std::string(refusal.what()).rfind(std::string("Could not load ") + file_path, 0) == 0);
    FUZZ_CHECK(tokenizer.token_ids.empty());
    return 0;
  }

  FUZZ_CHECK(!tokenizer.token_ids.empty());
  FUZZ_CHECK(tokenizer.wordpiece.token_ids == tokenizer.token_ids);
  std::set<long long> vocabulary_ids;
  std::vector<std::string> plain_words;
  for (const auto& [token, id] : tokenizer.token_ids) {
    // Tokens are the fields of a line split at blanks.
    FUZZ_CHECK(token.find(' ') == std::string::npos && token.find('\n') == std::string::npos);
    FUZZ_CHECK(tokenizer.id_tokens.count(id) == 1);
    vocabulary_ids.insert(id);
    if (plain_words.size() < 8 && is_plain_word(token)) plain_words.push_back(token);
  }

  // A plain word of the vocabulary is its own single piece, whatever else the vocabulary holds.
  for (const std::string& word : plain_words) {
    std::vector<long long> ids, mask, types;
    tokenizer.encode(word, "", ids, mask, types, 0, "only_first", false);
    FUZZ_CHECK(ids.size() == 1 && ids[0] == tokenizer.token_ids.at(word));
  }

  std::string joined;
  for (const std::string& word : plain_words) joined += word + " ";
  const std::vector<std::string> texts = {"hello, world!", "[CLS] un aff able [MASK] [SEP]",
                                          "caf\xC3\xA9 \xE6\x9D\xB1\xE4\xBA\xAC \xFF", std::string(101, 'a'), joined};
  for (const std::string& text : texts) {
    for (const int max : {0, 5, 16}) {
      std::vector<long long> ids, mask, types;
      tokenizer.encode(text, "", ids, mask, types, max, "only_first", max == 5);
      check_encoding(ids, mask, types, max, vocabulary_ids);
      ids.clear();
      mask.clear();
      types.clear();
      tokenizer.encode(text, joined, ids, mask, types, max, "longest_first", max != 5);
      check_encoding(ids, mask, types, max, vocabulary_ids);
    }
  }
  return 0;
}

#pragma once
// The subword tokenizer engine behind "Tokenizer Type" "HF": it reads the tokenizer.json definitions
// that published text models ship (BPE, WordPiece and WordLevel models with their normalisers,
// pre-tokenizers and added tokens) and encodes texts to the ids those tokenizers give.

#include <memory>
#include <string>
#include <vector>

namespace tokenizers {

// Definitions nest their parts a few levels deep; this many levels leave room for Sequences of
// Sequences and keep the parts that read them, one call per level, far from the end of the stack.
constexpr size_t kMaxDefinitionDepth = 64;

// Ids with the attention mask of each: 1 for a token of the text, 0 for padding the definition adds.
struct Encoding {
  std::vector<int> ids;
  std::vector<int> attention_mask;
};

class Tokenizer {
 public:
  virtual ~Tokenizer() = default;

  // The ids of the tokens of `text`, in order, with no special tokens put around them, truncated
  // and padded as the definition says. Bytes that are not well-formed UTF-8 are read as U+FFFD.
  // Throws std::runtime_error when the text needs an unknown token that the vocabulary lacks.
  virtual std::vector<int> Encode(const std::string& text) = 0;

  // Encode(text) and the mask of its ids, without the padding that would lie past its first
  // `max_length` entries: those entries are the ones Encode gives, and no padding setting of the
  // definition makes the ids longer than `max_length` or the text's own tokens.
  virtual Encoding EncodeMasked(const std::string& text, size_t max_length) = 0;

  // The tokenizer the JSON text `json` defines; never null. Throws std::runtime_error saying what
  // in the definition cannot be used (not JSON, nested more than kMaxDefinitionDepth levels deep,
  // a missing or malformed field, a component the engine does not have such as a Unigram model or
  // a Precompiled normaliser, a model of an empty vocabulary when no token is added, which could
  // encode no text).
  static std::unique_ptr<Tokenizer> FromBlobJSON(const std::string& json);
};

class HFTokenizer final : public Tokenizer {
 public:
  // Throws as FromBlobJSON does.
  explicit HFTokenizer(const std::string& json);
  ~HFTokenizer() override;
  HFTokenizer(const HFTokenizer&) = delete;
  HFTokenizer& operator=(const HFTokenizer&) = delete;

  std::vector<int> Encode(const std::string& text) override;
  Encoding EncodeMasked(const std::string& text, size_t max_length) override;

 private:
  struct Pipeline;
  std::unique_ptr<const Pipeline> pipeline_;
};

}  // namespace tokenizers

namespace vandel {

// The tokenizer the definition file at `path` describes. Throws std::runtime_error: "Cannot open "
// and the path when the file cannot be read, "Cannot make a tokenizer from " and the path, ": "
// and the reason when its text defines no usable tokenizer.
std::unique_ptr<tokenizers::Tokenizer> load_json_tokenizer(const std::string& path);

}  // namespace vandel

#pragma once
// The subword tokenizer engine behind "Tokenizer Type" "HF": it reads the tokenizer.json definitions
// that published text models ship (BPE, WordPiece and WordLevel models with their normalisers,
// pre-tokenizers and added tokens) and encodes texts to the ids those tokenizers give.

#include <memory>
#include <string>
#include <vector>

namespace tokenizers {

class Tokenizer {
 public:
  virtual ~Tokenizer() = default;

  // The ids of the tokens of `text`, in order, with no special tokens put around them. Bytes that
  // are not well-formed UTF-8 are read as U+FFFD. Throws std::runtime_error when the text needs
  // an unknown token that the vocabulary lacks.
  virtual std::vector<int> Encode(const std::string& text) = 0;

  // The tokenizer the JSON text `json` defines; never null. Throws std::runtime_error saying what
  // in the definition cannot be used (not JSON, a missing or malformed field, a component the
  // engine does not have such as a Unigram model or a Precompiled normaliser).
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

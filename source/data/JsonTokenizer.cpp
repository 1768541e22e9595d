#include "data/JsonTokenizer.h"

#include <memory>

#include "data/tokenizers/Tokenizer.h"

namespace vandel {

TextEncoder open_json_tokenizer(const std::string& path) {
  std::shared_ptr<tokenizers::Tokenizer> tokenizer = load_json_tokenizer(path);
  return [tokenizer](const std::string& text) { return tokenizer->Encode(text); };
}

}  // namespace vandel

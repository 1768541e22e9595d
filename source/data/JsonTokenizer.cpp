/*
 * Loads the tokenizer once and returns a callable that shares its ownership, so copying the
 * callable never reloads the file.
 */
#include "data/JsonTokenizer.h"

#include <memory>

namespace vandel {

TextEncoder open_json_tokenizer(const std::string& path) {
  std::shared_ptr<tokenizers::Tokenizer> tokenizer = load_json_tokenizer(path);
  return [tokenizer](const std::string& text, size_t max_length) { return tokenizer->EncodeMasked(text, max_length); };
}

}  // namespace vandel

#include "data/JsonTokenizer.h"

#include <memory>
#include <stdexcept>

#include "VdHelpers.h"

// The tokenizer engine lives in data/tokenizers; a build without it refuses "HF" definitions
// instead of failing to link.
#if __has_include("data/tokenizers/Tokenizer.h")
#include "data/tokenizers/Tokenizer.h"

namespace vandel {

TextEncoder open_json_tokenizer(const std::string& path) {
  const std::string definition = LoadBytesFromFile(path);
  std::shared_ptr<tokenizers::Tokenizer> tokenizer;
  try {
    tokenizer = tokenizers::Tokenizer::FromBlobJSON(definition);
  } catch (const std::exception& e) {
    throw std::runtime_error("Cannot make a tokenizer from " + path + ": " + e.what());
  }
  if (!tokenizer) throw std::runtime_error("Cannot make a tokenizer from " + path + ": the engine returned none");
  return [tokenizer](const std::string& text) { return tokenizer->Encode(text); };
}

}  // namespace vandel
#else

namespace vandel {

TextEncoder open_json_tokenizer(const std::string& path) {
  throw std::runtime_error("Tokenizer Type HF is not available in this build (no JSON tokenizer engine), so " + path +
                           " cannot be used; give a word-piece vocabulary and another Tokenizer Type.");
}

}  // namespace vandel
#endif

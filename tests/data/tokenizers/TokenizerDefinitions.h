#pragma once
// Small tokenizer definitions for the tokenizer engine's tests, built as JSON.

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "data/tokenizers/Tokenizer.h"

namespace vandel::testing {

using Json = nlohmann::json;

// A definition with the given parts and no added tokens, truncation or padding.
inline Json tokenizer_definition(Json model, Json normalizer = nullptr, Json pre_tokenizer = nullptr) {
  return Json{{"version", "1.0"},
              {"truncation", nullptr},
              {"padding", nullptr},
              {"added_tokens", Json::array()},
              {"normalizer", normalizer},
              {"pre_tokenizer", pre_tokenizer},
              {"post_processor", nullptr},
              {"decoder", nullptr},
              {"model", model}};
}

// A BPE model whose vocabulary is the 256 byte tokens "<0x00>" to "<0xFF>" (id = byte value) and
// nothing else: through byte fallback every text encodes to its UTF-8 bytes, so the ids show
// exactly the text that reached the model.
inline Json byte_model() {
  Json vocab = Json::object();
  char name[8];
  for (int byte = 0; byte < 256; ++byte) {
    std::snprintf(name, sizeof name, "<0x%02X>", byte);
    vocab[name] = byte;
  }
  return Json{{"type", "BPE"},     {"unk_token", nullptr}, {"byte_fallback", true},
              {"fuse_unk", false}, {"vocab", vocab},       {"merges", Json::array()}};
}

// The bytes that the ids of a byte_model() stand for.
inline std::string as_bytes(const std::vector<int>& ids) {
  std::string bytes;
  for (const int id : ids) bytes += static_cast<char>(id);
  return bytes;
}

// An added-token entry as definitions list them.
inline Json added_token(const std::string& content, bool special, bool normalized, bool single_word = false,
                        bool lstrip = false, bool rstrip = false) {
  return Json{{"id", 0},          {"content", content},       {"single_word", single_word}, {"lstrip", lstrip},
              {"rstrip", rstrip}, {"normalized", normalized}, {"special", special}};
}

inline std::vector<int> encode(const Json& definition, const std::string& text) {
  return tokenizers::Tokenizer::FromBlobJSON(definition.dump())->Encode(text);
}

}  // namespace vandel::testing

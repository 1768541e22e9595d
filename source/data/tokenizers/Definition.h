#pragma once
// Reading the parts of a JSON tokenizer definition. Every fault becomes a DefinitionError whose
// text says which part is wrong and why; the caller adds the file it came from.

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "data/tokenizers/Pattern.h"

namespace tokenizers {

using Json = nlohmann::json;

class DefinitionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace definition {

// How deeply the arrays and objects of the JSON text `json` nest (0 for a bare value), counted
// without parsing it: the parser does not recurse, but the component readers and the dump of a
// value do, once per level.
size_t nesting_depth(const std::string& json);

// `object[key]`, or null when the key is absent or holds null.
const Json* find(const Json& object, const char* key);

// The value under `key`, or `fallback` when absent or null. `part` names the component in the
// error text ("the model", "the Metaspace pre-tokenizer", ...).
std::string text(const Json& object, const char* key, const std::string& part, const std::string& fallback);
std::optional<std::string> optional_text(const Json& object, const char* key, const std::string& part);
bool flag(const Json& object, const char* key, const std::string& part, bool fallback);
long long integer(const Json& object, const char* key, const std::string& part, long long fallback);

// The pattern under `key`: {"String": literal} or {"Regex": expression}.
Pattern pattern(const Json& object, const char* key, const std::string& part);

// The component's "type" text; a DefinitionError when it is missing or not a text.
std::string type(const Json& object, const std::string& part);

// A DefinitionError for a component of a type the engine does not have.
[[noreturn]] void unsupported(const std::string& part, const std::string& type);

[[noreturn]] void fail(const std::string& reason);

}  // namespace definition
}  // namespace tokenizers

/*
 * Gives typed access to the members of a JSON component, with errors of one form that name the key
 * and the part. The typed readers go through find, so an absent key and a null both count as not
 * given, which leads to a fallback, an empty optional or an error, depending on the reader. A
 * present value of another type is rejected, not converted. The nesting count stands apart and
 * works on the unparsed text.
 */
#include "data/tokenizers/Definition.h"

#include <algorithm>

namespace tokenizers::definition {

namespace {

// A value as the error texts show it: the JSON text, cut short when long.
std::string shown(const Json& value) {
  std::string text = value.dump();
  if (text.size() > 60) text = text.substr(0, 57) + "...";
  return text;
}

// Gives texts such as: "type" of the model must be a text, not 3.
[[noreturn]] void wrong(const char* key, const std::string& part, const char* expected, const Json& value) {
  fail("\"" + std::string(key) + "\" of " + part + " must be " + expected + ", not " + shown(value));
}

}  // namespace

// Brackets inside strings do not count: {"a":["]"]} gives 2. A surplus closing bracket is ignored,
// so the unsigned depth cannot wrap below 0.
size_t nesting_depth(const std::string& json) {
  size_t depth = 0, deepest = 0;
  bool in_text = false;
  for (size_t at = 0; at < json.size(); ++at) {
    const char c = json[at];
    if (in_text) {
      if (c == '\\') {
        // Skips the escaped character, so that an escaped quote does not end the string.
        ++at;
      } else if (c == '"') {
        in_text = false;
      }
    } else if (c == '"') {
      in_text = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

void fail(const std::string& reason) { throw DefinitionError(reason); }

void unsupported(const std::string& part, const std::string& type) {
  fail("unsupported " + part + " \"" + type + "\"");
}

// The result points into `object` and is valid only while that stays alive and unchanged.
const Json* find(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

std::optional<std::string> optional_text(const Json& object, const char* key, const std::string& part) {
  const Json* value = find(object, key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_string()) wrong(key, part, "a text", *value);
  return value->get<std::string>();
}

std::string text(const Json& object, const char* key, const std::string& part, const std::string& fallback) {
  return optional_text(object, key, part).value_or(fallback);
}

bool flag(const Json& object, const char* key, const std::string& part, bool fallback) {
  const Json* value = find(object, key);
  if (value == nullptr) return fallback;
  if (!value->is_boolean()) wrong(key, part, "true or false", *value);
  return value->get<bool>();
}

long long integer(const Json& object, const char* key, const std::string& part, long long fallback) {
  const Json* value = find(object, key);
  if (value == nullptr) return fallback;
  // A value written 3.0 is a floating-point number and is rejected here; limits on the range are
  // left to the caller.
  if (!value->is_number_integer()) wrong(key, part, "a whole number", *value);
  return value->get<long long>();
}

Pattern pattern(const Json& object, const char* key, const std::string& part) {
  const Json* value = find(object, key);
  if (value == nullptr) fail(part + " has no \"" + key + "\"");
  if (value->is_object() && value->size() == 1) {
    const auto entry = value->begin();
    const std::string& kind = entry.key();
    const Json& source = entry.value();
    if (source.is_string()) {
      try {
        if (kind == "String") return Pattern::literal(source.get<std::string>());
        if (kind == "Regex") return Pattern::regex(source.get<std::string>());
      } catch (const std::runtime_error& error) {
        fail(part + ": " + error.what());
      }
    }
  }
  // Reached for a value that is not an object of exactly one member, for another kind, or for a
  // source that is not a text.
  wrong(key, part, "{\"String\": text} or {\"Regex\": text}", *value);
}

std::string type(const Json& object, const std::string& part) {
  // Checked first, since find gives null for a non-object and the error would then speak of a
  // missing "type".
  if (!object.is_object()) fail(part + " must be an object, not " + shown(object));
  const auto type = optional_text(object, "type", part);
  if (!type) fail(part + " has no \"type\"");
  return *type;
}

}  // namespace tokenizers::definition

#include "common/Params.h"

#include <cmath>
#include <sstream>
#include <stdexcept>

namespace vandel {
namespace {

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// `convert(text)` with its failures reworded to name the text and what it should have been; the
// conversion's own word ("stoi") stays at the end for whoever knows it.
template <typename Convert>
auto converted(const std::string& text, const std::string& what, const char* kind, const char* type,
               Convert&& convert) {
  try {
    return convert(text);
  } catch (const std::out_of_range& failure) {
    throw std::invalid_argument(what + ": " + quoted(text) + " is out of range for " + type + " (" + failure.what() +
                                ").");
  } catch (const std::invalid_argument& failure) {
    throw std::invalid_argument(what + ": " + quoted(text) + " is not " + kind + " (" + failure.what() + ").");
  }
}

std::string named(ParamStore store, const std::string& key) { return std::string(store.name) + " " + key; }

std::string number_text(double value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// `value`, read from `text`, when `range` holds it.
template <typename Number>
Number within(Number value, const std::string& text, const std::string& what, Range range) {
  // Written so that NaN, which compares false with everything, is refused too.
  if (std::isfinite(value) && value >= range.low && value <= range.high) return value;
  const std::string expected =
      std::isinf(range.low)
          ? (std::isinf(range.high) ? "a finite number" : "a finite number of " + number_text(range.high) + " or less")
      : std::isinf(range.high) ? "a finite number of " + number_text(range.low) + " or more"
                               : "a number from " + number_text(range.low) + " to " + number_text(range.high);
  throw std::invalid_argument(what + ": " + quoted(text) + " given, expected " + expected + ".");
}

float to_float(const std::string& text, const std::string& what) {
  return converted(text, what, "a number", "a float", [](const std::string& t) { return std::stof(t); });
}

}  // namespace

const std::string& param_text(ParamStore store, const std::string& key) {
  const auto found = store.values.find(key);
  if (found == store.values.end()) throw std::out_of_range(named(store, key) + " not found.");
  return found->second;
}

int parse_int(const std::string& text, const std::string& what) {
  return converted(text, what, "a whole number", "an int", [](const std::string& t) { return std::stoi(t); });
}

double parse_double(const std::string& text, const std::string& what) {
  return converted(text, what, "a number", "a double", [](const std::string& t) { return std::stod(t); });
}

int param_int(ParamStore store, const std::string& key) { return parse_int(param_text(store, key), named(store, key)); }

long long parse_long(const std::string& text, const std::string& what) {
  return converted(text, what, "a whole number", "a long long", [](const std::string& t) { return std::stoll(t); });
}

long long param_long(ParamStore store, const std::string& key) {
  return parse_long(param_text(store, key), named(store, key));
}

float parse_float(const std::string& text, const std::string& what, Range range) {
  return within(to_float(text, what), text, what, range);
}

float param_float(ParamStore store, const std::string& key) {
  return to_float(param_text(store, key), named(store, key));
}

float param_float(ParamStore store, const std::string& key, Range range) {
  return parse_float(param_text(store, key), named(store, key), range);
}

double param_double(ParamStore store, const std::string& key) {
  return parse_double(param_text(store, key), named(store, key));
}

double param_double(ParamStore store, const std::string& key, Range range) {
  const auto& text = param_text(store, key);
  return within(parse_double(text, named(store, key)), text, named(store, key), range);
}

bool param_is(ParamStore store, const std::string& key, const std::string& expected) {
  return param_text(store, key) == expected;
}

bool assign_existing(VdParamMap& params, const std::string& key, std::string value) {
  const auto found = params.find(key);
  if (found == params.end()) return false;
  found->second = std::move(value);
  return true;
}

}  // namespace vandel

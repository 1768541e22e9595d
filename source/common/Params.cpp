/*
 * Looks up settings by key in a store of strings and converts them to numbers, with errors that
 * name the store and key. Lookups go through param_text, and the numeric readers pass its text to
 * converted, directly or by way of parse_int and parse_double. A missing key surfaces as
 * std::out_of_range, while text that fails to convert or breaks a Range gives
 * std::invalid_argument.
 */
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
    // Overflow changes type here, from std::out_of_range to std::invalid_argument, so callers can
    // tell a bad value from a missing key.
    throw std::invalid_argument(what + ": " + quoted(text) + " is out of range for " + type + " (" + failure.what() +
                                ").");
  } catch (const std::invalid_argument& failure) {
    throw std::invalid_argument(what + ": " + quoted(text) + " is not " + kind + " (" + failure.what() + ").");
  }
}

std::string named(ParamStore store, const std::string& key) { return std::string(store.name) + " " + key; }

// A stream prints 0.5 as 0.5, where std::to_string would give 0.500000.
std::string number_text(double value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

}  // namespace

const std::string& param_text(ParamStore store, const std::string& key) {
  const auto found = store.values.find(key);
  if (found == store.values.end()) throw std::out_of_range(named(store, key) + " not found.");
  // The result refers to the stored string itself, so it is good only while that entry lives.
  return found->second;
}

int parse_int(const std::string& text, const std::string& what) {
  return converted(text, what, "a whole number", "an int", [](const std::string& t) { return std::stoi(t); });
}

double parse_double(const std::string& text, const std::string& what) {
  return converted(text, what, "a number", "a double", [](const std::string& t) { return std::stod(t); });
}

int param_int(ParamStore store, const std::string& key) { return parse_int(param_text(store, key), named(store, key)); }

long long param_long(ParamStore store, const std::string& key) {
  // param_text runs as an argument, before the try block in converted is entered, so its
  // missing-key error passes through unreworded.
  return converted(param_text(store, key), named(store, key), "a whole number", "a long long",
                   [](const std::string& t) { return std::stoll(t); });
}

float param_float(ParamStore store, const std::string& key) {
  return converted(param_text(store, key), named(store, key), "a number", "a float",
                   [](const std::string& t) { return std::stof(t); });
}

double param_double(ParamStore store, const std::string& key) {
  return parse_double(param_text(store, key), named(store, key));
}

double param_double(ParamStore store, const std::string& key, Range range) {
  // std::stod accepts "nan" and "inf", so parsing alone does not make the value finite.
  const double value = param_double(store, key);
  // Written so that NaN, which compares false with everything, is refused too.
  if (std::isfinite(value) && value >= range.low && value <= range.high) return value;
  // Both ends are inclusive. For a range of 0 to 1, "1.5" is refused with "expected a number from
  // 0 to 1"; an infinite upper end reads "0 or more" instead.
  const std::string expected = std::isinf(range.high)
                                   ? "a finite number of " + number_text(range.low) + " or more"
                                   : "a number from " + number_text(range.low) + " to " + number_text(range.high);
  throw std::invalid_argument(named(store, key) + ": " + quoted(param_text(store, key)) + " given, expected " +
                              expected + ".");
}

// Compares text, not numbers: "1" does not match "1.0". A missing key throws rather than giving
// false.
bool param_is(ParamStore store, const std::string& key, const std::string& expected) {
  return param_text(store, key) == expected;
}

bool assign_existing(VdParamMap& params, const std::string& key, std::string value) {
  // find, unlike operator[], adds no entry, so an unknown key leaves the map unchanged and returns
  // false.
  const auto found = params.find(key);
  if (found == params.end()) return false;
  found->second = std::move(value);
  return true;
}

}  // namespace vandel

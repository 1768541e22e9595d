#pragma once
// Reading numbers out of parameter stores. Values are texts; a number is read as the standard
// conversions read it (the leading number, leading blanks skipped, trailing characters ignored).
// A text without a number, or with one its type cannot hold, is refused with std::invalid_argument
// naming the store, the key, the text and what the key takes:
//   Trainer parameter Learning Rate: "abc" is not a number (stod).
// which the calling operation reports as its error text.

#include <limits>
#include <string>

#include "VdTypes.h"

namespace vandel {

// A parameter store as its readers see it: its values and the words its refusals begin with,
// which name the store as its setParam refusal does.
struct ParamStore {
  const VdParamMap& values;
  const char* name;  // "Data parameter", "Trainer parameter"
};

inline ParamStore data_params(const VdParamMap& values) { return {values, "Data parameter"}; }
inline ParamStore trainer_params(const VdParamMap& values) { return {values, "Trainer parameter"}; }

// The value of `key`; std::out_of_range when the store has no such key.
const std::string& param_text(ParamStore store, const std::string& key);

int param_int(ParamStore store, const std::string& key);
long long param_long(ParamStore store, const std::string& key);
float param_float(ParamStore store, const std::string& key);
double param_double(ParamStore store, const std::string& key);

// The closed interval a setting must lie in; a setting read by it is finite too, and NaN lies in
// no interval.
struct Range {
  double low;
  double high = std::numeric_limits<double>::infinity();
};

// A number of `range`, refused otherwise naming the range:
//   Trainer parameter Mixup Portion: "1e9" given, expected a number from 0 to 1.
double param_double(ParamStore store, const std::string& key, Range range);

// Flag parameters compare exactly, case included ("true", "1", ...).
bool param_is(ParamStore store, const std::string& key, const std::string& expected);

// The readers above for a text that is not in a store: `what` names it in the refusal
// ("Trainer parameter Image Model", "Response Size field 2").
int parse_int(const std::string& text, const std::string& what);
double parse_double(const std::string& text, const std::string& what);

// Sets an existing key to `value`; returns false and changes nothing when the key does not exist.
bool assign_existing(VdParamMap& params, const std::string& key, std::string value);

}  // namespace vandel

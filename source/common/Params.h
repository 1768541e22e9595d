#pragma once
// Reading numbers out of parameter stores. Values are texts; the standard conversions take the
// leading number (leading blanks skipped, trailing characters ignored) and raise
// std::invalid_argument / std::out_of_range for a text without one, which the calling operation
// reports as its error text.

#include <string>

#include "VdTypes.h"

namespace vandel {

// The value of `key`; std::out_of_range when the store has no such key.
const std::string& param_text(const VdParamMap& params, const std::string& key);

int param_int(const VdParamMap& params, const std::string& key);
long long param_long(const VdParamMap& params, const std::string& key);
float param_float(const VdParamMap& params, const std::string& key);
double param_double(const VdParamMap& params, const std::string& key);

// Flag parameters compare exactly, case included ("true", "1", ...).
bool param_is(const VdParamMap& params, const std::string& key, const std::string& expected);

// Sets an existing key to `value`; returns false and changes nothing when the key does not exist.
bool assign_existing(VdParamMap& params, const std::string& key, std::string value);

}  // namespace vandel

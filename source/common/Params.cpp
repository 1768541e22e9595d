#include "common/Params.h"

#include <stdexcept>

namespace vandel {

const std::string& param_text(const VdParamMap& params, const std::string& key) {
  const auto found = params.find(key);
  if (found == params.end()) throw std::out_of_range("Parameter " + key + " not found.");
  return found->second;
}

int param_int(const VdParamMap& params, const std::string& key) { return std::stoi(param_text(params, key)); }

long long param_long(const VdParamMap& params, const std::string& key) { return std::stoll(param_text(params, key)); }

float param_float(const VdParamMap& params, const std::string& key) { return std::stof(param_text(params, key)); }

double param_double(const VdParamMap& params, const std::string& key) { return std::stod(param_text(params, key)); }

bool param_is(const VdParamMap& params, const std::string& key, const std::string& expected) {
  return param_text(params, key) == expected;
}

bool assign_existing(VdParamMap& params, const std::string& key, std::string value) {
  const auto found = params.find(key);
  if (found == params.end()) return false;
  found->second = std::move(value);
  return true;
}

}  // namespace vandel

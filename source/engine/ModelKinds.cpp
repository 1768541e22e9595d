/*
 * Turns the host's response and loss names into enum kinds by exact lookup in tables built on the
 * first call. Case counts: "Binary" gives Binary, while "binary" gives Unknown, and nothing here
 * throws on a bad name.
 */
#include "engine/ModelKinds.h"

#include <map>

namespace vandel {

ResponseType response_type(const std::string& name) {
  static const std::map<std::string, ResponseType> kinds{
      {"Nominal", ResponseType::Nominal}, {"Binary", ResponseType::Binary}, {"Continuous", ResponseType::Continuous}};
  // Looked up with find because a const map has no operator[], which would also insert missing
  // names.
  const auto found = kinds.find(name);
  return found == kinds.end() ? ResponseType::Unknown : found->second;
}

// Kind k belongs to name k: an unlisted name keeps its place as Unknown, so positions never shift.
std::vector<ResponseType> response_types_of(const std::vector<std::string>& names) {
  std::vector<ResponseType> kinds;
  kinds.reserve(names.size());
  for (const auto& name : names) kinds.push_back(response_type(name));
  return kinds;
}

LossType loss_type(const std::string& name) {
  static const std::map<std::string, LossType> kinds{{"MSE", LossType::MSE},           {"L1", LossType::L1},
                                                     {"SmoothL1", LossType::SmoothL1}, {"Huber", LossType::Huber},
                                                     {"Poisson", LossType::Poisson},   {"SM", LossType::SM},
                                                     {"NLL", LossType::NLL},           {"BCE", LossType::BCE},
                                                     {"Quantile", LossType::Quantile}, {"CoxPH", LossType::CoxPH}};
  const auto found = kinds.find(name);
  return found == kinds.end() ? LossType::Unknown : found->second;
}

}  // namespace vandel

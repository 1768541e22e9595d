#pragma once
// The responses a network predicts, as the trainer's "Response Type" and "Response Size" give
// them. Assembly sizes the final layer by them and the training run its losses and metrics: both
// read them here.

#include <cstdint>
#include <string>
#include <vector>

#include "VdTypes.h"
#include "engine/ModelKinds.h"

namespace vandel {

// Every comma field, empty ones included: "Nominal," has two fields, "" has one.
std::vector<std::string> comma_fields(const std::string& text);

struct Responses {
  std::vector<std::string> names;   // the comma fields of "Response Type"
  std::vector<ResponseType> types;  // one per name
  std::vector<int> widths;          // "Response Size" field i for response i

  // The network's outputs: the responses' widths side by side.
  int64_t outputs() const;
};

// Reads the trainer's settings. Refuses (std::invalid_argument) a "Response Size" with fewer
// fields than "Response Type", a field without a number (naming its position) or a width below 1.
Responses read_responses(const VdParamMap& trainer_settings);

}  // namespace vandel

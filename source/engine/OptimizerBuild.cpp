#include <cmath>

#include "common/Params.h"
#include "engine/Assembly.h"
#include "engine/OptimizerKinds.h"

namespace vandel {
namespace {

// A negative or non-finite decay would drive every weight away or to NaN, and all four
// optimizers take it without a check.
double checked_weight_decay(ParamStore params) {
  const double weight_decay = param_double(params, "Weight Decay");
  if (!std::isfinite(weight_decay) || weight_decay < 0)
    throw AssemblyRefusal("Expected a Weight Decay of 0 or more, got " + param_text(params, "Weight Decay") + ".");
  return weight_decay;
}

// "0 (Adam), 1 (AdamW), 2 (SGD) or 3 (SGDAGC)".
std::string numbered_kinds() {
  const auto& kinds = optimizer_kinds();
  std::string text;
  for (size_t i = 0; i < kinds.size(); ++i)
    text += (i == 0                  ? ""
             : i + 1 == kinds.size() ? " or "
                                     : ", ") +
            std::to_string(kinds[i].number) + " (" + kinds[i].name + ")";
  return text;
}

}  // namespace

void build_optimizer(Assembly& assembly) {
  auto& trainer = assembly.trainer;
  const double weight_decay = checked_weight_decay(trainer_params(trainer.params));
  const auto* kind = optimizer_kind(trainer.optimizer_id);
  // Without an optimizer the first training step would crash: refuse the number here.
  if (!kind)
    throw AssemblyRefusal("Expected an Optimizer of " + numbered_kinds() + ", got " +
                          std::to_string(trainer.optimizer_id) + ".");
  const double lr = param_double(trainer_params(trainer.params), "Learning Rate");
  trainer.optimizer = kind->build(trainer.train_params, lr, weight_decay);
}

}  // namespace vandel

#include <cmath>

#include "common/Params.h"
#include "engine/Assembly.h"
#include "engine/ModelKinds.h"
#include "optim/SGD_AGC.h"

namespace vandel {
namespace {

// The decay given, 0 included: AdamW's options would otherwise keep their own 0.01.
template <typename Options>
Options with_decay(Options options, double weight_decay) {
  options.weight_decay(weight_decay);
  return options;
}

// A negative or non-finite decay would drive every weight away or to NaN, and all four
// optimizers take it without a check.
double checked_weight_decay(const VdParamMap& params) {
  const double weight_decay = param_double(params, "Weight Decay");
  if (!std::isfinite(weight_decay) || weight_decay < 0)
    throw AssemblyRefusal("Expected a Weight Decay of 0 or more, got " + param_text(params, "Weight Decay") + ".");
  return weight_decay;
}

}  // namespace

void build_optimizer(Assembly& assembly) {
  auto& trainer = assembly.trainer;
  const double weight_decay = checked_weight_decay(trainer.params);
  const auto kind = optimizer_kind(trainer.optimizer_id);
  // Without an optimizer the first training step would crash: refuse the number here.
  if (!kind)
    throw AssemblyRefusal("Expected an Optimizer of 0 (Adam), 1 (AdamW), 2 (SGD) or 3 (SGDAGC), got " +
                          std::to_string(trainer.optimizer_id) + ".");
  const double lr = param_double(trainer.params, "Learning Rate");
  const auto& parameters = trainer.train_params;

  switch (*kind) {
    case OptimizerKind::Adam:
      trainer.optimizer =
          std::make_shared<torch::optim::Adam>(parameters, with_decay(torch::optim::AdamOptions(lr), weight_decay));
      break;
    case OptimizerKind::AdamW:
      trainer.optimizer =
          std::make_shared<torch::optim::AdamW>(parameters, with_decay(torch::optim::AdamWOptions(lr), weight_decay));
      break;
    case OptimizerKind::SGD:
      trainer.optimizer =
          std::make_shared<torch::optim::SGD>(parameters, with_decay(torch::optim::SGDOptions(lr), weight_decay));
      break;
    case OptimizerKind::SGDAGC:
      trainer.optimizer =
          std::make_shared<torch::optim::SGDAGC>(parameters, with_decay(torch::optim::SGDAGCOptions(lr), weight_decay));
      break;
  }
}

}  // namespace vandel

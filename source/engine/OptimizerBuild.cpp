#include "engine/Assembly.h"
#include "engine/Params.h"
#include "optim/SGD_AGC.h"

namespace vandel {
namespace {

enum class OptimizerKind : unsigned { Adam = 0, AdamW = 1, SGD = 2, SGDAGC = 3 };

template <typename Options>
Options with_decay(Options options, double weight_decay) {
  if (weight_decay > 0) options.weight_decay(weight_decay);
  return options;
}

}  // namespace

void build_optimizer(Assembly& assembly) {
  auto& trainer = assembly.trainer;
  const double weight_decay = param_double(trainer.params, "Weight Decay");
  const auto kind = static_cast<unsigned>(trainer.optimizer_id);
  // Without an optimizer the first training step would crash: refuse the number here.
  if (kind > static_cast<unsigned>(OptimizerKind::SGDAGC))
    throw AssemblyRefusal("Expected an Optimizer of 0 (Adam), 1 (AdamW), 2 (SGD) or 3 (SGDAGC), got " +
                          std::to_string(trainer.optimizer_id) + ".");
  const double lr = param_double(trainer.params, "Learning Rate");
  const auto& parameters = trainer.train_params;

  switch (static_cast<OptimizerKind>(kind)) {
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
    case OptimizerKind::SGDAGC: {
      torch::optim::SGDAGCOptions options(lr);
      if (weight_decay > 0) options.weight_decay() = weight_decay;
      trainer.optimizer = std::make_shared<torch::optim::SGDAGC>(parameters, options);
      break;
    }
  }
}

}  // namespace vandel

#include "engine/OptimizerKinds.h"

#include <torch/optim/adam.h>
#include <torch/optim/adamw.h>
#include <torch/optim/sgd.h>

#include <stdexcept>
#include <typeinfo>

#include "optim/SGD_AGC.h"

namespace vandel {
namespace {

namespace optim = torch::optim;

// The decay given, 0 included: AdamW's options would otherwise keep their own 0.01.
template <typename Optimizer, typename Options>
std::shared_ptr<optim::Optimizer> build(const std::vector<at::Tensor>& parameters, double lr, double weight_decay) {
  Options options(lr);
  options.weight_decay(weight_decay);
  return std::make_shared<Optimizer>(parameters, options);
}

// The exact type: no kind derives from another today, and one that did would be a kind of its own.
template <typename Optimizer>
bool is_kind_of(const optim::Optimizer& optimizer) {
  return typeid(optimizer) == typeid(Optimizer);
}

template <typename Optimizer, typename Options>
std::unique_ptr<optim::Optimizer> stateless_copy(const optim::Optimizer& optimizer) {
  return std::make_unique<Optimizer>(optimizer.param_groups(), static_cast<const Options&>(optimizer.defaults()));
}

template <typename State>
std::vector<at::Tensor> adam_state(const optim::OptimizerParamState& state) {
  const auto& adam = static_cast<const State&>(state);
  return {adam.exp_avg(), adam.exp_avg_sq(), adam.max_exp_avg_sq()};
}

std::vector<at::Tensor> sgd_state(const optim::OptimizerParamState& state) {
  return {static_cast<const optim::SGDParamState&>(state).momentum_buffer()};
}

}  // namespace

const std::vector<OptimizerKind>& optimizer_kinds() {
  static const std::vector<OptimizerKind> kinds{
      {0, "Adam", "Adam state", build<optim::Adam, optim::AdamOptions>, is_kind_of<optim::Adam>,
       stateless_copy<optim::Adam, optim::AdamOptions>, nullptr, adam_state<optim::AdamParamState>},
      {1, "AdamW", "AdamW state", build<optim::AdamW, optim::AdamWOptions>, is_kind_of<optim::AdamW>,
       stateless_copy<optim::AdamW, optim::AdamWOptions>, nullptr, adam_state<optim::AdamWParamState>},
      {2, "SGD", "SGD state", build<optim::SGD, optim::SGDOptions>, is_kind_of<optim::SGD>,
       stateless_copy<optim::SGD, optim::SGDOptions>, nullptr, sgd_state},
      {3, "SGDAGC", "momentum of SGD with adaptive clipping", build<optim::SGDAGC, optim::SGDAGCOptions>,
       is_kind_of<optim::SGDAGC>, stateless_copy<optim::SGDAGC, optim::SGDAGCOptions>, optim::SGDAGC::holds_momentum,
       sgd_state},
  };
  return kinds;
}

const OptimizerKind* optimizer_kind(int number) {
  for (const auto& kind : optimizer_kinds())
    if (kind.number == number) return &kind;
  return nullptr;
}

const OptimizerKind* kind_of(const torch::optim::Optimizer& optimizer) {
  for (const auto& kind : optimizer_kinds())
    if (kind.is_kind_of(optimizer)) return &kind;
  return nullptr;
}

std::optional<std::string> OptimizerKind::read_state(torch::optim::Optimizer& optimizer,
                                                     torch::serialize::InputArchive& archive) const {
  if (holds_own_state) {
    if (!holds_own_state(archive))
      return std::string("holds no ") + own_state +
             " (an empty archive or another optimizer's state); training goes on with fresh state";
    // The archive is in this kind's layout: a refusal of its reader is worded for a host.
    optimizer.load(archive);
    return std::nullopt;
  }
  try {
    optimizer.load(archive);
  } catch (const std::exception&) {
    // libtorch's readers assert on another layout (or fail to parse its keys), with a text that
    // only confuses a host.
    throw std::runtime_error(std::string("it holds no ") + own_state +
                             " (another kind of optimizer wrote it, or it is damaged)");
  }
  return std::nullopt;
}

}  // namespace vandel

#pragma once
// Stochastic gradient descent with unit-wise adaptive gradient clipping, shared by the extension
// library and the engine. The constructors live here so that they are built into their caller.

#include <torch/optim/optimizer.h>
#include <torch/optim/sgd.h>
#include <torch/serialize/archive.h>
#include <torch/types.h>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "VdExport.h"

namespace torch::optim {

struct VANDEL_API SGDAGCOptions : public OptimizerCloneableOptions<SGDAGCOptions> {
  SGDAGCOptions(double lr);
  TORCH_ARG(double, lr);
  TORCH_ARG(double, momentum) = 0;
  TORCH_ARG(double, dampening) = 0;
  TORCH_ARG(double, weight_decay) = 0;
  TORCH_ARG(bool, nesterov) = false;
  // Largest allowed ratio of a unit's gradient norm to the same unit's parameter norm.
  TORCH_ARG(double, clipping) = 0.1;
  // Floor of the parameter norm, so that units starting at zero can still move.
  TORCH_ARG(double, eps) = 1e-5;

 public:
  void serialize(torch::serialize::InputArchive& archive) override;
  void serialize(torch::serialize::OutputArchive& archive) const override;
  friend VANDEL_API bool operator==(const SGDAGCOptions& lhs, const SGDAGCOptions& rhs);
  ~SGDAGCOptions() override = default;
  // The learning rate through the base interface, as libtorch's schedulers read and set it.
  double get_lr() const override;
  void set_lr(const double lr) override;
};

// Compares lr, momentum, dampening, weight_decay and nesterov; clipping and eps are left out.
VANDEL_API bool operator==(const SGDAGCOptions& lhs, const SGDAGCOptions& rhs);

// L2 norm per unit: per output channel of a 4-D weight, otherwise across dimension 0
// (per column of a matrix, the whole of a vector).
VANDEL_API at::Tensor unitwise_norm(at::Tensor x);

class VANDEL_API SGDAGC : public Optimizer {
 public:
  // The base constructor adds the groups in order through add_param_group, so each parameter
  // enters the optimizer once; adding them here again would step every parameter twice.
  explicit SGDAGC(std::vector<OptimizerParamGroup> param_groups, SGDAGCOptions defaults)
      : Optimizer(std::move(param_groups), std::make_unique<SGDAGCOptions>(defaults)) {
    TORCH_CHECK(defaults.lr() >= 0, "Invalid learning rate: ", defaults.lr());
    TORCH_CHECK(defaults.momentum() >= 0, "Invalid momentum value: ", defaults.momentum());
    TORCH_CHECK(defaults.weight_decay() >= 0, "Invalid weight_decay value: ", defaults.weight_decay());
    TORCH_CHECK(!defaults.nesterov() || (defaults.momentum() > 0 && defaults.dampening() == 0),
                "Nesterov momentum requires a momentum and zero dampening");
  }

  explicit SGDAGC(std::vector<at::Tensor> params, SGDAGCOptions defaults)
      : SGDAGC(std::vector<OptimizerParamGroup>{OptimizerParamGroup(std::move(params))}, defaults) {}

  ~SGDAGC() override = default;

  at::Tensor step(LossClosure closure = nullptr) override;

  // Momentum buffers and group options go into the archive in the layout of libtorch's SGD,
  // so a run resumed from a checkpoint continues exactly as the uninterrupted one.
  void save(serialize::OutputArchive& archive) const override;
  // Restores the momentum buffers of an archive in that layout, matched to the parameters by
  // position; buffers of another count or shape are refused before anything changes. An archive
  // without that layout (an empty one, another optimizer's) leaves fresh momentum. Like libtorch's
  // SGD, the options stay those this optimizer holds.
  void load(serialize::InputArchive& archive) override;

  // Whether `archive` is in the layout `save` writes, so that `load` takes momentum from it.
  static bool holds_momentum(serialize::InputArchive& archive);
};

}  // namespace torch::optim

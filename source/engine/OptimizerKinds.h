#pragma once
// The optimizers the trainer's "Optimizer" number selects, one row per kind: how assembly builds
// it and how a checkpoint's optimizer file is read into it. A new kind is a new row.

#include <torch/optim/optimizer.h>
#include <torch/serialize/archive.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vandel {

struct OptimizerKind {
  int number;        // its "Optimizer" value
  const char* name;  // "Adam", "AdamW", "SGD", "SGDAGC"
  // What its checkpoint file holds, as a host is told it is missing: "Adam state".
  const char* own_state;
  // A new optimizer over `parameters` (one group) with the learning rate `lr` and the weight
  // decay `weight_decay`, 0 included.
  std::shared_ptr<torch::optim::Optimizer> (*build)(const std::vector<at::Tensor>& parameters, double lr,
                                                    double weight_decay);
  // Whether `optimizer` is one of this kind.
  bool (*is_kind_of)(const torch::optim::Optimizer& optimizer);
  // An optimizer of this kind over the groups of `optimizer` (one of this kind), with its default
  // options and without state.
  std::unique_ptr<torch::optim::Optimizer> (*stateless_copy)(const torch::optim::Optimizer& optimizer);
  // Whether `archive` holds state in this kind's layout; nullptr for a kind that cannot tell, whose
  // reader then fails on any other layout.
  bool (*holds_own_state)(torch::serialize::InputArchive& archive);
  // The tensors of one parameter's state, each shaped like the parameter.
  std::vector<at::Tensor> (*state_tensors)(const torch::optim::OptimizerParamState& state);

  // Reads the state in `archive` into `optimizer` (one of this kind). Returns a note for the log
  // when the archive holds none of this kind's state and the optimizer goes on with fresh state;
  // throws, in words for a host, when the archive cannot be taken.
  std::optional<std::string> read_state(torch::optim::Optimizer& optimizer,
                                        torch::serialize::InputArchive& archive) const;
};

// Every kind, in the order of their numbers.
const std::vector<OptimizerKind>& optimizer_kinds();

// The kind numbered `number`; nullptr for any other number, negative ones included.
const OptimizerKind* optimizer_kind(int number);

// The kind `optimizer` is one of; nullptr for an optimizer of an unknown kind.
const OptimizerKind* kind_of(const torch::optim::Optimizer& optimizer);

}  // namespace vandel

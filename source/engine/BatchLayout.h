#pragma once
// What a batch of a data set holds, and the one way training, validation, the final pass and
// prediction take it apart.

#include <torch/torch.h>

#include <cstdint>

#include "engine/VdData.h"

namespace vandel {

// One batch taken apart, on the network's device but for token planes, which the text body moves
// itself. `tab` is defined only when the target carried the tabular row, `weights` (one per row)
// only when it carried the row weight.
struct BatchParts {
  at::Tensor data;
  at::Tensor tab;
  at::Tensor target;
  at::Tensor weights;
};

// The target of a batch (see DataAugDataset::get_stacked) joins, in this order, the tabular row
// when images or texts are the data, the labels, the survival value and the row weight.
struct BatchLayout {
  bool tabular = false;   // the target starts with the tabular columns
  bool weighted = false;  // the target ends with the row weight
  bool text = false;      // the data are token planes
  int64_t tabular_columns = 0;

  BatchParts split(const torch::data::Example<>& batch, const torch::Device& device) const;
};

// The layout of the batches of `set` as built; refuses a set that is not (std::logic_error).
BatchLayout batch_layout(VdData& set);

}  // namespace vandel

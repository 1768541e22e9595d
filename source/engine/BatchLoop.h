#pragma once
// The passes over a data set's batches: what a batch holds, the one way training, validation,
// the final pass and prediction take it apart, and one pass over a data loader that may end
// early. A libtorch loader refuses a new pass while an earlier one is unfinished, so a pass
// stopped by the host or by a failure is run to its end (its batches dropped) before control
// returns: the next call on the same data set works.

#include <torch/torch.h>

#include <cstdint>
#include <utility>

#include "engine/VdData.h"

namespace vandel {

// The error text of a pass that the host stopped through its callback.
inline constexpr const char* kUserCancellation = "User cancellation";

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

// Calls `step(batch)` for every batch while it returns true. The first batch that fails while
// the rest of a pass is dropped ends the pass: a loader may fail on every batch without ever
// reaching its end. A pass that failed raises its first failure; a stopped pass raises the
// failure that ended its dropping, if any.
template <typename Loader, typename Step>
void for_each_batch(Loader& loader, Step&& step) {
  auto it = loader.begin();
  const auto end = loader.end();
  const auto drop_rest = [&] {
    while (it != end) ++it;
  };
  try {
    for (; it != end; ++it)
      if (!step(*it)) break;
  } catch (...) {
    try {
      drop_rest();
    } catch (...) {
      // The failure that ended the pass is the one to report.
    }
    throw;
  }
  drop_rest();
}

}  // namespace vandel

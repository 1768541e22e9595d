#pragma once
// Batch mixup: rows appended to a training batch, each a convex mix of two rows of the batch that
// agree on every response that is not "Continuous", so that a mixed row never blends two classes.

#include <torch/torch.h>

#include <vector>

#include "engine/ModelKinds.h"

namespace vandel {

// Appends about `portion` x B mixed rows to `data`, `tab` and `row_weights` (each when
// defined) and `target`. The draws come from a minimal-standard generator started at state 1 for
// every batch, so batches of the same size draw the same pairs and mixing weights. Only the inputs
// and the row weights are blended: the columns of the non-continuous responses (class labels) are
// copied from the first row of the pair, and a token batch (64-bit ids and masks) is never mixed.
// `event_column` is the survival event's column of the target, or -1 without one.
void mixup(at::Tensor& data, at::Tensor& tab, at::Tensor& target, at::Tensor& row_weights,
           const std::vector<ResponseType>& responses, int64_t event_column, float portion);

}  // namespace vandel

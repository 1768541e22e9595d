#pragma once
// EfficientNet of the extension library, shared with the engine library.

#include <torch/torch.h>

namespace torch::nn {

// x · sigmoid(x), as a new tensor.
at::Tensor swish(at::Tensor x);

// Clamps the argument's own values to [0, 6] and returns it.
at::Tensor relu6(at::Tensor x);

}  // namespace torch::nn

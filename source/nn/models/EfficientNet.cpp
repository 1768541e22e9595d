#include "nn/models/EfficientNet.h"

namespace torch::nn {

at::Tensor swish(at::Tensor x) { return x * torch::sigmoid(x); }

at::Tensor relu6(at::Tensor x) {
  ReLU6 clamp(ReLU6Options().inplace(true));
  return clamp(x);
}

}  // namespace torch::nn

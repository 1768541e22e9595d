#pragma once
// Average and maximum pooling of the same input, joined along the channels (averages first).
// The two poolings are plain members, not registered: the modules have no children, parameters
// or buffers and add nothing to a checkpoint.

#include <torch/torch.h>

namespace vision::models {

// [B, C, H, W] to [B, 2C, floor(H/2), floor(W/2)].
class ConcatPool2dImpl : public torch::nn::Module {
 public:
  ConcatPool2dImpl();
  ~ConcatPool2dImpl() override = default;
  at::Tensor forward(at::Tensor x);

  torch::nn::AvgPool2d avg_pool;
  torch::nn::MaxPool2d max_pool;
};

// [B, C, L] to [B, 2C, floor(L/2)].
class ConcatPool1dImpl : public torch::nn::Module {
 public:
  ConcatPool1dImpl();
  ~ConcatPool1dImpl() override = default;
  at::Tensor forward(at::Tensor x);

  torch::nn::AvgPool1d avg_pool;
  torch::nn::MaxPool1d max_pool;
};

// [B, C, H, W] to [B, 2C, 1, 1].
class AdaptiveConcatPool2dImpl : public torch::nn::Module {
 public:
  AdaptiveConcatPool2dImpl();
  ~AdaptiveConcatPool2dImpl() override = default;
  at::Tensor forward(at::Tensor x);

  torch::nn::AdaptiveAvgPool2d avg_pool;
  torch::nn::AdaptiveMaxPool2d max_pool;
};

// [B, C, L] to [B, 2C, 1].
class AdaptiveConcatPool1dImpl : public torch::nn::Module {
 public:
  AdaptiveConcatPool1dImpl();
  ~AdaptiveConcatPool1dImpl() override = default;
  at::Tensor forward(at::Tensor x);

  torch::nn::AdaptiveAvgPool1d avg_pool;
  torch::nn::AdaptiveMaxPool1d max_pool;
};

}  // namespace vision::models

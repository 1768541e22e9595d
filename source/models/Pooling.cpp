/*
 * Runs an average and a maximum pooling over one input and concatenates the results on dimension
 * 1. The fixed kinds use window 2 and stride 2, so a length of 5 gives 2; the adaptive kinds
 * reduce to size 1.
 */
#include "models/Pooling.h"

namespace vision::models {

namespace nn = torch::nn;

ConcatPool2dImpl::ConcatPool2dImpl()
    : avg_pool(nn::AvgPool2dOptions(2).stride(2)), max_pool(nn::MaxPool2dOptions(2).stride(2)) {}

// The input needs its batch dimension, or dimension 1 would not be the channels.
at::Tensor ConcatPool2dImpl::forward(at::Tensor x) { return torch::cat({avg_pool(x), max_pool(x)}, 1); }

ConcatPool1dImpl::ConcatPool1dImpl()
    : avg_pool(nn::AvgPool1dOptions(2).stride(2)), max_pool(nn::MaxPool1dOptions(2).stride(2)) {}

at::Tensor ConcatPool1dImpl::forward(at::Tensor x) { return torch::cat({avg_pool(x), max_pool(x)}, 1); }

AdaptiveConcatPool2dImpl::AdaptiveConcatPool2dImpl() : avg_pool(1), max_pool(1) {}

at::Tensor AdaptiveConcatPool2dImpl::forward(at::Tensor x) { return torch::cat({avg_pool(x), max_pool(x)}, 1); }

AdaptiveConcatPool1dImpl::AdaptiveConcatPool1dImpl() : avg_pool(1), max_pool(1) {}

at::Tensor AdaptiveConcatPool1dImpl::forward(at::Tensor x) { return torch::cat({avg_pool(x), max_pool(x)}, 1); }

}  // namespace vision::models

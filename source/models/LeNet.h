#pragma once
// The default image model: a small LeNet-style network from a three-channel image to one
// embedding row per image.

#include <torch/torch.h>

#include "models/ImageSides.h"

namespace vision::models {

// Input B x 3 x S x S with 4 * side + 8 <= S <= 4 * side + 11, output B x out_features.
// Keeps the gradient of its convolutional features from the most recent backward pass.
class LeNetImpl : public torch::nn::Module {
 public:
  LeNetImpl(long long out_features, long long side);
  ~LeNetImpl() override = default;

  // Needs gradient recording on and trainable features: the feature hook cannot be attached
  // otherwise.
  at::Tensor forward(at::Tensor x);

  // The sides of the images forward takes: 4 * side + 8 to 4 * side + 11.
  ImageSides image_sides() const;

  torch::nn::Sequential Network_;
  torch::nn::Sequential Classifier_;
  at::Tensor Gradient_;
  // Side of the feature maps that the first fully connected layer takes.
  int64_t side;
};

}  // namespace vision::models

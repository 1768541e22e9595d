#include "models/LeNet.h"

#include "models/Activation.h"

#include <memory>

namespace vision::models {

namespace nn = torch::nn;

namespace {

nn::AvgPool2d halving_avg_pool() { return nn::AvgPool2d(nn::AvgPool2dOptions(2).stride(2)); }

}  // namespace

LeNetImpl::LeNetImpl(long long out_features, long long side_) : side(side_) {
  Network_ =
      nn::Sequential(Reshape(), nn::Conv2d(nn::Conv2dOptions(3, 6, 5).stride(1).padding(2).bias(false)), nn::ReLU(),
                     halving_avg_pool(), nn::Conv2d(nn::Conv2dOptions(6, 16, 5).stride(1).padding(0)), nn::ReLU());
  const int64_t features = int64_t{16} * side * side;
  Classifier_ = nn::Sequential(halving_avg_pool(), Flatten(), nn::Linear(features, 120), nn::ReLU(),
                               nn::Linear(120, 84), nn::ReLU(), nn::Linear(84, out_features));
  register_module("Network_", Network_);
  register_module("Classifier_", Classifier_);
}

ImageSides LeNetImpl::image_sides() const {
  auto steps = side_steps(Network_);
  const auto head = side_steps(Classifier_);
  steps.insert(steps.end(), head.begin(), head.end());
  return sides_ending_within(steps, side, side);
}

at::Tensor LeNetImpl::forward(at::Tensor x) {
  auto features = Network_->forward(x);
  // Without gradients (prediction, validation) there is no backward pass to watch, and libtorch
  // refuses a hook on a tensor that does not require one.
  if (!features.requires_grad()) return Classifier_->forward(features);
  // The hook can outlive this model (a caller may keep the loss and run backward later), so it
  // holds the model weakly whenever the model is shared-owned, as it is inside a holder or an
  // AnyModule.
  std::weak_ptr<nn::Module> owner = weak_from_this();
  if (owner.expired()) {
    features.register_hook([this](const at::Tensor& grad) { Gradient_ = grad; });
  } else {
    features.register_hook([owner](const at::Tensor& grad) {
      if (auto self = owner.lock()) {
        static_cast<LeNetImpl&>(*self).Gradient_ = grad;
      }
    });
  }
  return Classifier_->forward(features);
}

}  // namespace vision::models

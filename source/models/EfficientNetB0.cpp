/*
 * Fixes the B0 settings and hands them down the constructor chain to the extension library's
 * network, leaving callers only the class count.
 */
#include "models/EfficientNetB0.h"

namespace vision::models {

namespace {

EfficientNetOptions b0_options() {
  EfficientNetOptions options;
  options.width_coefficient = 1.0;
  options.depth_coefficient = 1.0;
  options.dropout_rate = 0.2;
  options.image_height = 224;
  options.image_width = 224;
  options.activation = [](at::Tensor x) { return torch::nn::swish(x); };
  options.drop_connect_rate = 0.2;
  options.batch_norm_momentum = 0.99;
  options.batch_norm_epsilon = 0.001;
  options.depth_divisor = 8;
  options.min_depth = -1;
  return options;
}

}  // namespace

// num_classes must not be negative: the cast would wrap -1 to the largest unsigned long.
EfficientNet::EfficientNet(const EfficientNetOptions& options, long long num_classes)
    : EfficientNetV1Impl(options, static_cast<unsigned long>(num_classes)) {}

EfficientNet::~EfficientNet() = default;

// The qualified name selects the base network's forward; unqualified, this would call itself
// without end.
at::Tensor EfficientNet::forward(at::Tensor x) { return EfficientNetV1Impl::forward(x); }

EfficientNetB0::EfficientNetB0(long long num_classes) : EfficientNet(b0_options(), num_classes) {}

EfficientNetB0::~EfficientNetB0() = default;

}  // namespace vision::models

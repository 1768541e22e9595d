#pragma once
// The engine's EfficientNet image bodies over the extension library's network.

#include "nn/models/EfficientNet.h"

namespace vision::models {

// The extension library's network with a virtual forward, so that the engine can run it through
// libtorch's type-erased module under its own type.
class EfficientNet : public EfficientNetV1Impl {
 public:
  EfficientNet(const EfficientNetOptions& options, long long num_classes);
  ~EfficientNet() override;

  virtual at::Tensor forward(at::Tensor x);
};

// EfficientNet-B0 for 224 × 224 images.
class EfficientNetB0 : public EfficientNet {
 public:
  explicit EfficientNetB0(long long num_classes);
  ~EfficientNetB0() override;
};

}  // namespace vision::models

#pragma once
// EfficientNet of the extension library, shared with the engine library: the options and stage
// records, the channel and repeat scaling rules, the statically padded convolution, the MBConv
// block and the network itself.

#include <torch/torch.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "VdExport.h"

namespace torch::nn {

// x · sigmoid(x) (libtorch's fused SiLU), as a new tensor.
VANDEL_API at::Tensor swish(at::Tensor x);

// Clamps the argument's own values to [0, 6] and returns it.
VANDEL_API at::Tensor relu6(at::Tensor x);

}  // namespace torch::nn

namespace vision::models {

// Options of the whole network; every module that needs them keeps its own copy.
struct EfficientNetOptions {
  double width_coefficient{};  // negative: channel counts are used unchanged
  double depth_coefficient{};  // negative: repeat counts are used unchanged
  double dropout_rate{};       // dropout before the classifier
  int64_t image_height{};      // input size for which every static padding is computed
  int64_t image_width{};
  std::function<at::Tensor(at::Tensor)> activation;
  double drop_connect_rate{};    // 0 or less: no drop-connect
  double batch_norm_momentum{};  // blocks use 1 - value, the network's own batch norms the value
  double batch_norm_epsilon{};
  int32_t depth_divisor{};  // channel counts are rounded to multiples of it
  int32_t min_depth{};      // lower bound of a rounded channel count; negative: depth_divisor
};

// One stage of the network, before width and depth scaling.
struct BlockArgs {
  int32_t expand_ratio{};  // 1: no expansion layer
  double se_ratio{};       // squeeze width as a fraction of the input channels; used when in (0, 1]
  bool id_skip{};
  int32_t num_repeat{};
  int32_t input_filters{};
  int32_t output_filters{};
  int32_t kernel_size{};
  int32_t stride{};
};

// Channel count scaled by the width coefficient and rounded to the depth divisor.
VANDEL_API int round_filters(int filters, EfficientNetOptions options);

// Repeat count scaled by the depth coefficient, rounded up.
VANDEL_API int round_repeats(int repeats, EfficientNetOptions options);

VANDEL_API void test_round_filters();

// 32 distinct characters drawn from the digits and the Latin letters.
VANDEL_API std::string random_string();

// A convolution whose zero padding, fixed at construction for one input size, makes its output
// size ceil(input size / stride). Not a module: its owner registers `conv`; the padding has no
// parameters.
class VANDEL_API Conv2dStaticSamePadding {
 public:
  Conv2dStaticSamePadding(torch::nn::ConvOptions<2> options, long long image_height, long long image_width);

  at::Tensor forward(at::Tensor x);

  torch::nn::Conv2d conv;
  torch::nn::ZeroPad2d pad{nullptr};  // empty when no padding is needed; equal sides are the convolution's own
  double stride;
  std::string name;
};

// Per-sample drop-connect: in training each sample is zeroed with probability `rate` and
// scaled by 1 / (1 - rate) otherwise; outside training the input itself is returned.
VANDEL_API at::Tensor drop_connect(at::Tensor x, double rate, bool training);

// Mobile inverted bottleneck block.
class VANDEL_API MBConvBlockImpl : public torch::nn::Module {
 public:
  MBConvBlockImpl(BlockArgs block_args, EfficientNetOptions options, long long image_height, long long image_width);
  ~MBConvBlockImpl() override;

  virtual at::Tensor forward(at::Tensor x, double drop_connect_rate);

  BlockArgs block_args;
  EfficientNetOptions options;
  double bn_momentum;
  double bn_epsilon;
  bool has_se;
  bool id_skip;
  std::unique_ptr<Conv2dStaticSamePadding> depthwise_conv;
  std::unique_ptr<Conv2dStaticSamePadding> project_conv;
  std::unique_ptr<Conv2dStaticSamePadding> expand_conv;  // absent when expand_ratio is 1
  std::unique_ptr<Conv2dStaticSamePadding> se_reduce;    // the squeeze pair is absent without has_se
  std::unique_ptr<Conv2dStaticSamePadding> se_expand;
  torch::nn::BatchNorm2d bn0{nullptr};  // absent when expand_ratio is 1
  torch::nn::BatchNorm2d bn1{nullptr};
  torch::nn::BatchNorm2d bn2{nullptr};
};
TORCH_MODULE(MBConvBlock);

// The EfficientNet image network: stem, seven stages of MBConv blocks scaled by the width and
// depth coefficients, head convolution, global average pooling, dropout and a linear classifier.
class VANDEL_API EfficientNetV1Impl : public torch::nn::Module {
 public:
  EfficientNetV1Impl(const EfficientNetOptions& options, unsigned long num_classes);
  ~EfficientNetV1Impl() override;

  // [B, 3, H, W] -> [B, num_classes]
  at::Tensor forward(at::Tensor x);

  // [B, 3, H, W] -> [B, round_filters(1280), h, w]
  at::Tensor extract_features(at::Tensor x);

  EfficientNetOptions options;
  std::unique_ptr<Conv2dStaticSamePadding> conv_stem;
  std::unique_ptr<Conv2dStaticSamePadding> conv_head;
  torch::nn::AdaptiveAvgPool2d avgpool{nullptr};
  torch::nn::Dropout dropout{nullptr};
  torch::nn::Linear fc{nullptr};
  std::vector<MBConvBlock> blocks;
  torch::nn::BatchNorm2d bn0{nullptr};
  torch::nn::BatchNorm2d bn1{nullptr};
  std::vector<BlockArgs> block_args;  // the stage rows as built in, before scaling
};

}  // namespace vision::models

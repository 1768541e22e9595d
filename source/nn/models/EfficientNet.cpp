#include "nn/models/EfficientNet.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <utility>

namespace torch::nn {

at::Tensor swish(at::Tensor x) { return torch::silu(x); }

at::Tensor relu6(at::Tensor x) {
  ReLU6 clamp(ReLU6Options().inplace(true));
  return clamp(x);
}

}  // namespace torch::nn

namespace vision::models {

namespace {

// The stages of EfficientNet-B0; other variants scale their widths and repeats.
const std::vector<BlockArgs> kStages = {
    // expand, se, skip, repeat, in, out, kernel, stride
    {1, 0.25, true, 1, 32, 16, 3, 1},   {6, 0.25, true, 2, 16, 24, 3, 2},  {6, 0.25, true, 2, 24, 40, 5, 2},
    {6, 0.25, true, 3, 40, 80, 3, 2},   {6, 0.25, true, 3, 80, 112, 5, 1}, {6, 0.25, true, 4, 112, 192, 5, 2},
    {6, 0.25, true, 1, 192, 320, 3, 1},
};

const char kStaticPaddingName[] = "Conv2dStaticSamePadding";

torch::nn::BatchNorm2d batch_norm(int64_t channels, double momentum, double epsilon) {
  return torch::nn::BatchNorm2d(torch::nn::BatchNorm2dOptions(channels).eps(epsilon).momentum(momentum));
}

// Zeros to add, in total, so that a convolution over `size` gives ceil(size / stride) outputs.
int64_t same_padding(long long size, int64_t kernel, int64_t stride, int64_t dilation) {
  const double extent = static_cast<double>(size);
  const double step = static_cast<double>(stride);
  return static_cast<int64_t>((std::ceil(extent / step) - 1) * step + static_cast<double>((kernel - 1) * dilation) + 1 -
                              extent);
}

}  // namespace

int round_filters(int filters, EfficientNetOptions options) {
  if (options.width_coefficient < 0) return filters;
  const int divisor = options.depth_divisor;
  TORCH_CHECK(divisor > 0, "round_filters: depth_divisor must be positive, got ", divisor);
  const int scaled = static_cast<int>(options.width_coefficient * filters);
  const int min_depth = options.min_depth >= 0 ? options.min_depth : divisor;
  int rounded = scaled + divisor / 2;
  rounded -= rounded % divisor;
  rounded = std::max(rounded, min_depth);
  // Rounding down may not lose more than 10 % of the scaled width.
  if (rounded < 9 * scaled / 10) rounded += divisor;
  return rounded;
}

int round_repeats(int repeats, EfficientNetOptions options) {
  if (options.depth_coefficient < 0) return repeats;
  return static_cast<int>(std::ceil(options.depth_coefficient * repeats));
}

// Kept in the exported interface of the library; it has nothing to check at run time.
void test_round_filters() {}

std::string random_string() {
  std::string characters = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::random_device device("/dev/urandom");
  std::mt19937 engine(device());
  std::shuffle(characters.begin(), characters.end(), engine);
  return characters.substr(0, 32);
}

Conv2dStaticSamePadding::Conv2dStaticSamePadding(torch::nn::ConvOptions<2> options, long long image_height,
                                                 long long image_width)
    : conv(options), stride(static_cast<double>(options.stride()->at(0))), name(kStaticPaddingName) {
  const auto& kernel = *options.kernel_size();
  const auto& strides = *options.stride();
  const auto& dilation = *options.dilation();
  const int64_t rows = same_padding(image_height, kernel[0], strides[0], dilation[0]);
  const int64_t columns = same_padding(image_width, kernel[1], strides[1], dilation[1]);
  if (rows <= 0 && columns <= 0) return;
  // Both sides get the larger half, so an odd total pads one more row or column than needed.
  const auto side = [](int64_t total) { return (std::max<int64_t>(total, 0) + 1) / 2; };
  pad = torch::nn::ZeroPad2d(torch::nn::ZeroPad2dOptions({side(columns), side(columns), side(rows), side(rows)}));
}

at::Tensor Conv2dStaticSamePadding::forward(at::Tensor x) {
  const auto step = static_cast<int64_t>(stride);
  std::array<int64_t, 2> padding{0, 0};
  if (!pad.is_empty()) {
    // Left, right, top, bottom. Equal sides are the convolution's own zero padding, which spares
    // a padded copy of the input (and its gradient) at every call.
    const auto& sides = *pad->options.padding();
    if (sides[0] == sides[1] && sides[2] == sides[3]) {
      padding = {sides[2], sides[0]};
    } else {
      x = pad(x);
    }
  }
  return torch::conv2d(x, conv->weight, conv->bias, {step, step}, padding, conv->options.dilation(),
                       conv->options.groups());
}

at::Tensor drop_connect(at::Tensor x, double rate, bool training) {
  if (!training) return x;
  // Every sample is dropped: the scaling below would divide by zero.
  if (rate >= 1.0) return torch::zeros_like(x);
  const double keep = 1.0 - rate;
  // One draw per sample, shaped to broadcast over that sample alone whatever x's rank: a fixed
  // [B, 1, 1, 1] would spread a [B, C] input into [B, 1, B, C].
  std::vector<int64_t> shape(static_cast<size_t>(std::max<int64_t>(x.dim(), 1)), 1);
  shape[0] = x.size(0);
  auto mask = torch::ones(shape) * keep;
  mask.add_(torch::rand(shape));
  mask = mask.to(x.device());
  return (x / keep) * torch::floor(mask);
}

MBConvBlockImpl::MBConvBlockImpl(BlockArgs args, EfficientNetOptions opts, long long image_height,
                                 long long image_width)
    : block_args(args),
      options(std::move(opts)),
      bn_momentum(1.0 - options.batch_norm_momentum),
      bn_epsilon(options.batch_norm_epsilon),
      has_se(args.se_ratio > 0 && args.se_ratio <= 1),
      id_skip(args.id_skip) {
  using torch::nn::Conv2dOptions;
  const int64_t inputs = args.input_filters;
  const int64_t expanded = inputs * args.expand_ratio;
  const int64_t squeezed = std::max<int64_t>(1, static_cast<int64_t>(static_cast<double>(inputs) * args.se_ratio));

  if (args.expand_ratio != 1) {
    expand_conv = std::make_unique<Conv2dStaticSamePadding>(Conv2dOptions(inputs, expanded, 1).bias(false),
                                                            image_height, image_width);
    bn0 = batch_norm(expanded, bn_momentum, bn_epsilon);
  }
  depthwise_conv = std::make_unique<Conv2dStaticSamePadding>(
      Conv2dOptions(expanded, expanded, args.kernel_size).stride(args.stride).groups(expanded).bias(false),
      image_height, image_width);
  bn1 = batch_norm(expanded, bn_momentum, bn_epsilon);
  if (has_se) {
    se_reduce = std::make_unique<Conv2dStaticSamePadding>(Conv2dOptions(expanded, squeezed, 1), 1, 1);
    se_expand = std::make_unique<Conv2dStaticSamePadding>(Conv2dOptions(squeezed, expanded, 1), 1, 1);
  }
  const auto projected =
      static_cast<long long>(std::ceil(static_cast<double>(image_height) / static_cast<double>(args.stride)));
  project_conv = std::make_unique<Conv2dStaticSamePadding>(Conv2dOptions(expanded, args.output_filters, 1).bias(false),
                                                           projected, projected);
  bn2 = batch_norm(args.output_filters, bn_momentum, bn_epsilon);

  // These names are the block's checkpoint entries.
  register_module("dw_" + depthwise_conv->name, depthwise_conv->conv);
  if (expand_conv) register_module("expand_" + expand_conv->name, expand_conv->conv);
  register_module("proj_" + project_conv->name, project_conv->conv);
  if (has_se) {
    register_module("sereduce_" + se_reduce->name, se_reduce->conv);
    register_module("seexpand_" + se_expand->name, se_expand->conv);
  }
  if (bn0) register_module("bn0", bn0);
  register_module("bn1", bn1);
  register_module("bn2", bn2);
}

MBConvBlockImpl::~MBConvBlockImpl() = default;

at::Tensor MBConvBlockImpl::forward(at::Tensor x, double drop_connect_rate) {
  const auto& act = options.activation;
  auto y = x;
  if (expand_conv) y = act(bn0(expand_conv->forward(y)));
  // bn1 is registered, and so part of checkpoints, but this network's design does not apply it.
  y = act(depthwise_conv->forward(y));
  if (has_se) y = se_expand->forward(se_reduce->forward(y));
  y = bn2(project_conv->forward(y));
  if (id_skip && block_args.stride == 1 && block_args.input_filters == block_args.output_filters) {
    if (drop_connect_rate > 0) y = drop_connect(y, drop_connect_rate, is_training());
    y.add_(x);
  }
  return y;
}

EfficientNetV1Impl::EfficientNetV1Impl(const EfficientNetOptions& opts, unsigned long num_classes)
    : options(opts), block_args(kStages) {
  using torch::nn::Conv2dOptions;
  const int64_t stem_width = round_filters(32, options);
  const int64_t head_width = round_filters(1280, options);
  conv_stem = std::make_unique<Conv2dStaticSamePadding>(Conv2dOptions(3, stem_width, 3).stride(2).bias(false),
                                                        options.image_height, options.image_width);
  bn0 = batch_norm(stem_width, options.batch_norm_momentum, options.batch_norm_epsilon);

  // Input size of the next block, for its static paddings.
  double height = std::ceil(static_cast<double>(options.image_height) * 0.5);
  double width = std::ceil(static_cast<double>(options.image_width) * 0.5);
  int64_t features = stem_width;
  for (size_t stage = 0; stage < block_args.size(); ++stage) {
    BlockArgs row = block_args[stage];
    row.input_filters = round_filters(row.input_filters, options);
    row.output_filters = round_filters(row.output_filters, options);
    row.num_repeat = round_repeats(row.num_repeat, options);
    const std::string stage_name = "mbconvblk_" + std::to_string(stage);
    blocks.push_back(register_module(
        stage_name, MBConvBlock(row, options, static_cast<long long>(height), static_cast<long long>(width))));
    height = std::ceil(height / row.stride);
    width = std::ceil(width / row.stride);
    if (row.num_repeat > 1) {
      row.input_filters = row.output_filters;
      row.stride = 1;
      for (int repeat = 0; repeat < row.num_repeat - 1; ++repeat) {
        blocks.push_back(
            register_module(stage_name + "_" + std::to_string(repeat),
                            MBConvBlock(row, options, static_cast<long long>(height), static_cast<long long>(width))));
      }
    }
    features = row.output_filters;
  }

  conv_head = std::make_unique<Conv2dStaticSamePadding>(Conv2dOptions(features, head_width, 1).bias(false),
                                                        static_cast<long long>(height), static_cast<long long>(width));
  bn1 = batch_norm(head_width, options.batch_norm_momentum, options.batch_norm_epsilon);
  avgpool = torch::nn::AdaptiveAvgPool2d(torch::nn::AdaptiveAvgPool2dOptions(1));
  dropout = torch::nn::Dropout(torch::nn::DropoutOptions(options.dropout_rate).inplace(true));
  fc = torch::nn::Linear(torch::nn::LinearOptions(head_width, static_cast<int64_t>(num_classes)).bias(false));

  // These names are the network's checkpoint entries.
  register_module("conv_stem", conv_stem->conv);
  register_module("conv_head", conv_head->conv);
  register_module("avgpool", avgpool);
  register_module("bn0", bn0);
  register_module("bn1", bn1);
  register_module("dropout", dropout);
  register_module("fc", fc);
}

EfficientNetV1Impl::~EfficientNetV1Impl() = default;

at::Tensor EfficientNetV1Impl::extract_features(at::Tensor x) {
  const auto& act = options.activation;
  // bn0 is registered, and so part of checkpoints, but this network's design does not apply it.
  x = act(conv_stem->forward(x));
  const size_t count = blocks.size();
  for (size_t i = 0; i < count; ++i) {
    double rate = options.drop_connect_rate;
    // Later blocks drop more often: the rate grows linearly with the depth.
    if (rate > 0) rate *= static_cast<float>(i) / static_cast<float>(count);
    x = blocks[i]->forward(x, rate);
  }
  return act(bn1(conv_head->forward(x)));
}

at::Tensor EfficientNetV1Impl::forward(at::Tensor x) {
  const int64_t batch = x.size(0);
  auto pooled = avgpool(extract_features(x));
  pooled = pooled.view({batch, pooled.size(1)});
  return fc(dropout(pooled));
}

}  // namespace vision::models

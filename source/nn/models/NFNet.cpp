/*
 * Builds residual image classifiers whose blocks use no normalisation layer and instead scale the
 * signal by two constants, beta before the first convolution and alpha on the residual branch. The
 * network constructor calls _make_layer once per stage, and each call stacks blocks made from the
 * two convolution helpers. The running channel count inplanes carries over from one stage to the
 * next, so the stages must be built in order. Convolution weights are initialised last, once the
 * whole module tree is registered and can be walked.
 */
#include "nn/models/NFNet.h"

#include <utility>

// A Conv2d holder with extra settings beside it, so copies share one underlying convolution. With
// layernorm the epsilon is squared: 1e-5 becomes 1e-10.
ScaledStdConv2d::ScaledStdConv2d(torch::nn::ConvOptions<2> options, bool with_gain, double gamma, double epsilon,
                                 bool layernorm)
    : torch::nn::Conv2d(options),
      use_gain(with_gain),
      use_layernorm(layernorm),
      eps(layernorm ? epsilon * epsilon : epsilon) {
  // One gain per output filter, starting at 1 and shaped to broadcast over the weight [out, in /
  // groups, height, width].
  if (use_gain) {
    // On the convolution itself, so that the parameter is saved with it under "<conv>.gain".
    gain = (*this)->register_parameter("gain", torch::ones({options.out_channels(), 1, 1, 1}));
  }
  // weight[0] is a single output filter, so its element count is the fan-in: 128 input channels in
  // one group with a 3x3 kernel give 128 * 9 = 1152, then times gamma.
  scale = static_cast<double>((*this)->weight[0].numel()) * gamma;
}

namespace vision::models {

namespace _nfnetimpl {

ScaledStdConv2d myconv3x3(long long in_planes, long long out_planes, long long stride, long long groups) {
  // Padding 1 keeps the size at stride 1 and gives ceil(n / 2) at stride 2, just as the unpadded
  // 1x1 helper does (56 to 28, 7 to 4). The residual sum relies on the two agreeing.
  return ScaledStdConv2d(torch::nn::Conv2dOptions(in_planes, out_planes, 3)
                             .stride(stride)
                             .padding(1)
                             .dilation(1)
                             .groups(groups)
                             .bias(false)
                             .padding_mode(torch::kZeros),
                         true, 1.0, 1e-5, false);
}

ScaledStdConv2d myconv1x1(long long in_planes, long long out_planes, long long stride) {
  return ScaledStdConv2d(torch::nn::Conv2dOptions(in_planes, out_planes, 1)
                             .stride(stride)
                             .padding(0)
                             .dilation(1)
                             .groups(1)
                             .bias(false)
                             .padding_mode(torch::kZeros),
                         true, 1.0, 1e-5, false);
}

BasicBlock::BasicBlock(long long inplanes, long long planes, long long stride_,
                       const torch::nn::Sequential& downsample_, long long groups, long long base_width,
                       long long dilation_, double alpha_, double beta_, std::string activation_)
    : stride(stride_),
      alpha(alpha_),
      beta(beta_),
      dilation(dilation_),
      activation(std::move(activation_)),
      downsample(downsample_) {
  TORCH_CHECK(groups == 1 && base_width == 64, "BasicBlock only supports groups=1 and base_width=64");
  TORCH_CHECK(dilation == 1, "BasicBlock only supports dilation=1");
  conv1 = myconv3x3(inplanes, planes, stride);
  conv2 = myconv3x3(planes, planes);
  register_module("conv1", conv1);
  register_module("conv2", conv2);
  // Tests whether the holder contains a module at all; one built from nullptr counts as no
  // downsample.
  if (downsample) {
    register_module("downsample", downsample);
  }
}

BasicBlock::~BasicBlock() = default;

// Computes shortcut(x) + alpha * branch(x), where the shortcut gets the raw x, before ReLU and
// beta. The in-place steps work on the convolution's fresh output; identity may be the caller's
// own tensor, so the sum must not be accumulated there.
at::Tensor BasicBlock::forward(at::Tensor x) {
  auto identity = x;
  auto out = conv1->forward(torch::relu(x) * beta);
  out = conv2->forward(torch::relu(out));
  if (downsample) {
    identity = downsample->forward(x);
  }
  out.mul_(alpha);
  out.add_(identity);
  return out;
}

Bottleneck::Bottleneck(long long inplanes, long long planes, long long stride_,
                       const torch::nn::Sequential& downsample_, long long groups, long long base_width,
                       long long dilation, double alpha_, double beta_, std::string activation_)
    : stride(stride_), downsample(downsample_), alpha(alpha_), beta(beta_), activation(std::move(activation_)) {
  // 0.015625 is 1/64. The product is truncated before the multiplication by groups, so the width
  // stays divisible by groups, as a grouped convolution requires: base_width 4, planes 64 and 32
  // groups give 4 * 32 = 128.
  const auto width = static_cast<long long>(base_width * 0.015625 * planes) * groups;
  conv1 = myconv1x1(inplanes, width);
  // The stride sits on the 3x3 convolution alone; the 1x1 convolutions around it only change the
  // channel count.
  conv2 = myconv3x3(width, width, stride, groups);
  conv3 = myconv1x1(width, planes * expansion);
  register_module("conv1", conv1);
  register_module("conv2", conv2);
  register_module("conv3", conv3);
  if (downsample) {
    register_module("downsample", downsample);
  }
}

Bottleneck::~Bottleneck() = default;

at::Tensor Bottleneck::forward(at::Tensor x) {
  auto identity = x;
  auto out = conv1->forward(torch::relu(x) * beta);
  out = conv3->forward(torch::relu(conv2->forward(torch::relu(out))));
  if (downsample) {
    identity = downsample->forward(x);
  }
  out.mul_(alpha);
  out.add_(identity);
  return out;
}

}  // namespace _nfnetimpl

template <typename Block>
NFNetImpl<Block>::NFNetImpl(const std::vector<int>& layers, long long num_classes, bool flag, long long groups_,
                            long long width_per_group, long long dilation_)
    : groups(groups_), base_width(width_per_group), inplanes(64), dilation(dilation_) {
  // Only the first four counts are read; further entries have no effect.
  TORCH_CHECK(layers.size() >= 4, "NFNet needs the block counts of four stages, got ", layers.size());
  conv1 = torch::nn::Conv2d(torch::nn::Conv2dOptions(3, 64, 7).stride(2).padding(3).dilation(1).groups(1).bias(false));
  // Each call leaves inplanes at its own output width for the next one. Only the later three
  // stages halve the resolution.
  layer1 = _make_layer(64, layers[0], 1, false, 0.2, 1.0);
  layer2 = _make_layer(128, layers[1], 2, false, 0.2, 1.0);
  layer3 = _make_layer(256, layers[2], 2, false, 0.2, 1.0);
  layer4 = _make_layer(512, layers[3], 2, false, 0.2, 1.0);
  fc = torch::nn::Linear(512 * Block::expansion, num_classes);
  // Registration order is the order in which parameters() lists the weights, so reordering these
  // lines breaks state matched by position, such as the buffers SGDAGC loads.
  register_module("conv1", conv1);
  register_module("fc", fc);
  register_module("layer1", layer1);
  register_module("layer2", layer2);
  register_module("layer3", layer3);
  register_module("layer4", layer4);

  // Has to follow the registrations, because modules() only reaches registered children, including
  // those nested in blocks. The standard deviation is sqrt(2 / fan-out): a 3x3 kernel with 64
  // outputs in one group has fan-out 576, so about 0.059. Gains and the linear layer keep their
  // initial values.
  for (const auto& module : modules(/*include_self=*/false)) {
    if (auto* conv = module->template as<torch::nn::Conv2d>()) {
      torch::nn::init::kaiming_normal_(conv->weight, 0.0, torch::kFanOut, torch::kReLU);
    }
  }
}

template <typename Block>
NFNetImpl<Block>::~NFNetImpl() = default;

template <typename Block>
torch::nn::Sequential NFNetImpl<Block>::_make_layer(long long planes, long long blocks, long long stride, bool dilate,
                                                    double alpha, double beta) {
  // With dilate, the stage trades its stride for dilation: from dilation 1 and stride 2, the first
  // block still gets 1, the later ones get 2, and the resolution stays.
  const int64_t previous_dilation = dilation;
  if (dilate) {
    dilation *= stride;
    stride = 1;
  }
  torch::nn::Sequential downsample{nullptr};
  // The shortcut needs a projection as soon as the resolution or channel count changes; otherwise
  // the sum at the end of the block would not fit.
  if (stride != 1 || inplanes != planes * Block::expansion) {
    downsample = torch::nn::Sequential();
    // Converting to a plain Conv2d holder copies the handle, so the registered gain stays with the
    // convolution.
    downsample->push_back(torch::nn::Conv2d(_nfnetimpl::myconv1x1(inplanes, planes * Block::expansion, stride)));
  }

  torch::nn::Sequential layer;
  layer->push_back(
      Block(inplanes, planes, stride, downsample, groups, base_width, previous_dilation, alpha, beta, "relu"));
  // From the second block on, input and output widths are equal, so those blocks take stride 1 and
  // a null downsample. A default-constructed Sequential would test as present and then fail in
  // forward for being empty.
  inplanes = planes * Block::expansion;
  for (long long i = 1; i < blocks; ++i) {
    layer->push_back(
        Block(inplanes, planes, 1, torch::nn::Sequential(nullptr), groups, base_width, dilation, alpha, beta, "relu"));
  }
  return layer;
}

// The member templates are defined in this source file, so a further block type needs its own
// instantiation here to be usable from other sources.
template struct NFNetImpl<_nfnetimpl::BasicBlock>;
template struct NFNetImpl<_nfnetimpl::Bottleneck>;

// After the block counts come one group, base width 64 and dilation 1, the only values BasicBlock
// accepts; with them Bottleneck's inner width equals planes.
NFNet18Impl::NFNet18Impl(long long num_classes, bool flag) : NFNetImpl({2, 2, 2, 2}, num_classes, flag, 1, 64, 1) {}
NFNet18Impl::~NFNet18Impl() = default;

NFNet34Impl::NFNet34Impl(long long num_classes, bool flag) : NFNetImpl({3, 4, 6, 3}, num_classes, flag, 1, 64, 1) {}
NFNet34Impl::~NFNet34Impl() = default;

NFNet50Impl::NFNet50Impl(long long num_classes, bool flag) : NFNetImpl({3, 4, 6, 3}, num_classes, flag, 1, 64, 1) {}
NFNet50Impl::~NFNet50Impl() = default;

NFNet101Impl::NFNet101Impl(long long num_classes, bool flag) : NFNetImpl({3, 4, 23, 3}, num_classes, flag, 1, 64, 1) {}
NFNet101Impl::~NFNet101Impl() = default;

NFNet152Impl::NFNet152Impl(long long num_classes, bool flag) : NFNetImpl({3, 8, 36, 3}, num_classes, flag, 1, 64, 1) {}
NFNet152Impl::~NFNet152Impl() = default;

}  // namespace vision::models

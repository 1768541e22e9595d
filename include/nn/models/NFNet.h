#pragma once
// Normalizer-free residual networks of the extension library, shared with the engine library.
// Every residual branch scales its input by a fixed beta and its output by a fixed alpha in place
// of batch normalisation. The network's forward pass is defined here and built into its caller.

#include <torch/torch.h>

#include <iostream>
#include <string>
#include <vector>

#include "VdExport.h"

// A libtorch convolution carrying the members of a scaled weight-standardised convolution. Only
// the plain convolution is ever run: "gain", `scale` and `eps` enter no computation, yet "gain"
// is a real trainable parameter of the convolution and is stored in checkpoints.
struct VANDEL_API ScaledStdConv2d : public torch::nn::Conv2d {
  ScaledStdConv2d(torch::nn::ConvOptions<2> options, bool gain, double gamma, double eps, bool use_layernorm);

  bool use_gain;
  at::Tensor gain;
  std::string name = "ScaledStdConv2d";
  double scale;
  bool use_layernorm;
  double eps;
};

namespace vision::models {

namespace _nfnetimpl {

// Bias-free convolutions with a gain of ones, gamma 1.0, eps 1e-5 and no layer norm.
VANDEL_API ScaledStdConv2d myconv3x3(long long in_planes, long long out_planes, long long stride = 1,
                                     long long groups = 1);
VANDEL_API ScaledStdConv2d myconv1x1(long long in_planes, long long out_planes, long long stride = 1);

struct VANDEL_API BasicBlock : torch::nn::Module {
  static constexpr int expansion = 1;

  BasicBlock(long long inplanes, long long planes, long long stride, const torch::nn::Sequential& downsample,
             long long groups, long long base_width, long long dilation, double alpha, double beta,
             std::string activation);
  ~BasicBlock() override;

  at::Tensor forward(at::Tensor x);

  int64_t stride;
  double alpha;
  double beta;
  int64_t dilation;
  // Kept for the record; the branch always uses ReLU.
  std::string activation;
  // Null when the block's input already has the output's shape.
  torch::nn::Sequential downsample{nullptr};
  torch::nn::Conv2d conv1{nullptr};
  torch::nn::Conv2d conv2{nullptr};
};

struct VANDEL_API Bottleneck : torch::nn::Module {
  static constexpr int expansion = 4;

  // The dilation argument is accepted for a common block signature and not used.
  Bottleneck(long long inplanes, long long planes, long long stride, const torch::nn::Sequential& downsample,
             long long groups, long long base_width, long long dilation, double alpha, double beta,
             std::string activation);
  ~Bottleneck() override;

  at::Tensor forward(at::Tensor x);

  int64_t stride;
  // Null when the block's input already has the output's shape.
  torch::nn::Sequential downsample{nullptr};
  torch::nn::Conv2d conv1{nullptr};
  torch::nn::Conv2d conv2{nullptr};
  torch::nn::Conv2d conv3{nullptr};
  double alpha;
  double beta;
  // Kept for the record; the branch always uses ReLU.
  std::string activation;
};

}  // namespace _nfnetimpl

template <typename Block>
struct VANDEL_API NFNetImpl : torch::nn::Module {
  // `layers` holds the block counts of the four stages; `flag` has no effect.
  NFNetImpl(const std::vector<int>& layers, long long num_classes, bool flag, long long groups,
            long long width_per_group, long long dilation);
  ~NFNetImpl() override;

  torch::nn::Sequential _make_layer(long long planes, long long blocks, long long stride, bool dilate, double alpha,
                                    double beta);

  at::Tensor forward(at::Tensor x);

  int64_t groups;
  int64_t base_width;
  int64_t inplanes;
  int64_t dilation;
  torch::nn::Conv2d conv1{nullptr};
  torch::nn::Sequential layer1{nullptr};
  torch::nn::Sequential layer2{nullptr};
  torch::nn::Sequential layer3{nullptr};
  torch::nn::Sequential layer4{nullptr};
  torch::nn::Linear fc{nullptr};
};

template <typename Block>
at::Tensor NFNetImpl<Block>::forward(at::Tensor x) {
  x = torch::relu(conv1->forward(x));
  x = torch::max_pool2d(x, {3, 3}, {2, 2}, {1, 1}, {1, 1}, /*ceil_mode=*/false);
  x = layer1->forward(x);
  x = layer2->forward(x);
  x = layer3->forward(x);
  x = layer4->forward(x);
  x = torch::adaptive_avg_pool2d(x, {1, 1});
  x = x.reshape({x.size(0), -1});
  x = fc->forward(x);
  // Without normalisation a diverging run shows up here first, so the output is shown, not hidden.
  if (torch::isnan(x).any().item<bool>()) {
    std::cout << "*";
    at::print(std::cout, x, 80);
    std::cout << "*" << std::endl;
  }
  return x;
}

struct VANDEL_API NFNet18Impl : NFNetImpl<_nfnetimpl::BasicBlock> {
  explicit NFNet18Impl(long long num_classes, bool flag = false);
  ~NFNet18Impl() override;
};

struct VANDEL_API NFNet34Impl : NFNetImpl<_nfnetimpl::BasicBlock> {
  explicit NFNet34Impl(long long num_classes, bool flag = false);
  ~NFNet34Impl() override;
};

struct VANDEL_API NFNet50Impl : NFNetImpl<_nfnetimpl::Bottleneck> {
  explicit NFNet50Impl(long long num_classes, bool flag = false);
  ~NFNet50Impl() override;
};

struct VANDEL_API NFNet101Impl : NFNetImpl<_nfnetimpl::Bottleneck> {
  explicit NFNet101Impl(long long num_classes, bool flag = false);
  ~NFNet101Impl() override;
};

struct VANDEL_API NFNet152Impl : NFNetImpl<_nfnetimpl::Bottleneck> {
  explicit NFNet152Impl(long long num_classes, bool flag = false);
  ~NFNet152Impl() override;
};

}  // namespace vision::models

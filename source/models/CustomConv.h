#pragma once
// Configurable convolution stacks: convolution layers, a pooling head and fully connected layers,
// all built from the trainer's text options. CustomConv2d runs over a square three-channel image,
// CustomConv1d over a tabular row taken as a one-channel signal.

#include <torch/torch.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vision::models {

// [B, 3, image_size, image_size] to [B, output_width]. Check error_text after construction:
// anything but "None" names the first refused option, and the module must not be used.
class CustomConv2dImpl : public torch::nn::Module {
 public:
  CustomConv2dImpl(int64_t image_size, std::vector<std::string> layer_sizes, int64_t num_linear,
                   std::vector<std::string> kernel_sizes, std::vector<std::string> strides,
                   std::vector<std::string> dilations, std::string activation, std::vector<std::string> dropouts,
                   std::string norm, std::vector<std::string> pooling_layers, int64_t n_out);
  ~CustomConv2dImpl() override = default;

  at::Tensor forward(at::Tensor x);

  int64_t image_size;
  std::vector<std::string> layer_sizes;
  std::vector<std::string> kernel_sizes;
  std::vector<std::string> strides;
  std::vector<std::string> dilations;
  std::vector<std::string> dropouts;
  std::vector<std::string> pooling_layers;
  std::string norm;
  std::string activation;
  int64_t num_linear;
  int64_t n_out;
  int32_t num_layers = 0;
  torch::nn::Sequential layers;
  std::string error_text;
  // Width of the rows forward returns: n_out, or half of it when a "GLU" splits the last layer's
  // outputs. 0 when the options were refused.
  int64_t output_width = 0;
};

// [B, n_in] to [B, output_width]: an optional batch norm over the columns ("bNet"), then the stack
// ("CustomConv1d") over [B, 1, n_in]. Check error_text after construction as for CustomConv2d.
class CustomConv1dImpl : public torch::nn::Module {
 public:
  CustomConv1dImpl(int64_t n_in, std::vector<std::string> layer_sizes, int64_t num_linear,
                   std::vector<std::string> kernel_sizes, std::vector<std::string> strides,
                   std::vector<std::string> dilations, std::string activation, std::vector<std::string> dropouts,
                   std::string norm, std::vector<std::string> pooling_layers, int64_t n_out, bool norm_first);
  ~CustomConv1dImpl() override = default;

  at::Tensor forward(at::Tensor x);

  int64_t n_in;
  bool norm_first;
  std::vector<std::string> layer_sizes;
  std::vector<std::string> dropouts;
  std::vector<std::string> pooling_layers;
  std::string norm;
  std::string activation;
  int64_t num_linear;
  int64_t n_out;
  int32_t num_layers = 0;
  torch::nn::Sequential b_net;
  torch::nn::Sequential layers;
  std::string error_text;
  // As for CustomConv2d.
  int64_t output_width = 0;
};

}  // namespace vision::models

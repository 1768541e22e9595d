#pragma once
// Configurable convolution stacks: convolution layers, a pooling head and fully connected layers,
// all built from the trainer's text options. CustomConv2d runs over a square three-channel image,
// CustomConv1d over a tabular row taken as a one-channel signal.

#include <torch/torch.h>

#include <cstdint>
#include <string>
#include <vector>

#include "models/ImageSides.h"

namespace vision::models {

// Options of the layer stack that CustomConv2d and CustomConv1d share; the defaults are the
// trainer's. Its setters return this shared part, so the options of one stack are set on a
// variable:
//
//   CustomConv2dOptions options;
//   options.image_size(32).num_linear(2).layer_sizes({"8", "8"});
//   auto conv = std::make_shared<CustomConv2dImpl>(options);
struct CustomConvOptions {
  // Size tokens of every layer but the last ("Layer Sizes" less its last token, which is n_out);
  // none: one convolution layer of 16 channels before the last layer.
  TORCH_ARG(std::vector<std::string>, layer_sizes);
  // How many of the layers, at the end, are fully connected: at least 1 and fewer than the layers.
  TORCH_ARG(int64_t, num_linear) = 1;
  // Per-layer convolution kernel sizes, strides and dilations; none: 3, 1 and 1.
  TORCH_ARG(std::vector<std::string>, kernel_sizes) = {"3"};
  TORCH_ARG(std::vector<std::string>, strides) = {"1"};
  TORCH_ARG(std::vector<std::string>, dilations) = {"1"};
  // A layer activation name, "GLU" included; "None" for none.
  TORCH_ARG(std::string, activation) = "ReLU";
  // Per-layer dropout probabilities; none: no dropout.
  TORCH_ARG(std::vector<std::string>, dropouts) = {"0.0"};
  // "Batch", "Group", "Instance", or any other name for none.
  TORCH_ARG(std::string, norm) = "Batch";
  // Per-layer pooling after the convolution layers, "Avg", "Max", "Cat" or "None"; the token of
  // the first fully connected layer picks the head. None: "Max" throughout.
  TORCH_ARG(std::vector<std::string>, pooling_layers) = {"Max"};
  // Output width of the last layer, the embedding width.
  TORCH_ARG(int64_t, n_out) = 16;
};

// Options for CustomConv2dImpl.
struct CustomConv2dOptions : CustomConvOptions {
  // Side of the square three-channel input images ("Image Size").
  TORCH_ARG(int64_t, image_size) = 28;
};

// Options for CustomConv1dImpl.
struct CustomConv1dOptions : CustomConvOptions {
  /* implicit */ CustomConv1dOptions(int64_t n_in);

  // Input columns, the length of the signal; no meaningful default.
  TORCH_ARG(int64_t, n_in);
  // A batch norm over the columns comes first ("Norm First" "Batch").
  TORCH_ARG(bool, norm_first) = true;
};

// [B, 3, image_size, image_size] to [B, output_width]. Check error_text after construction:
// anything but "None" names the first refused option, and the module must not be used.
class CustomConv2dImpl : public torch::nn::Module {
 public:
  explicit CustomConv2dImpl(const CustomConv2dOptions& options);
  CustomConv2dImpl(int64_t image_size, std::vector<std::string> layer_sizes, int64_t num_linear,
                   std::vector<std::string> kernel_sizes, std::vector<std::string> strides,
                   std::vector<std::string> dilations, std::string activation, std::vector<std::string> dropouts,
                   std::string norm, std::vector<std::string> pooling_layers, int64_t n_out);
  ~CustomConv2dImpl() override = default;

  at::Tensor forward(at::Tensor x);

  // The sides of the images forward takes: every side its convolutions and poolings leave maps
  // of, or with the "None" head only those that leave the maps of image_size.
  ImageSides image_sides() const;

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
  // The head keeps the maps ("None") and flattens them for the first fully connected layer.
  bool flat_head = false;
};

// [B, n_in] to [B, output_width]: an optional batch norm over the columns ("bNet"), then the stack
// ("CustomConv1d") over [B, 1, n_in]. Check error_text after construction as for CustomConv2d.
class CustomConv1dImpl : public torch::nn::Module {
 public:
  explicit CustomConv1dImpl(const CustomConv1dOptions& options);
  CustomConv1dImpl(int64_t n_in, std::vector<std::string> layer_sizes, int64_t num_linear,
                   std::vector<std::string> kernel_sizes, std::vector<std::string> strides,
                   std::vector<std::string> dilations, std::string activation, std::vector<std::string> dropouts,
                   std::string norm, std::vector<std::string> pooling_layers, int64_t n_out, bool norm_first);
  ~CustomConv1dImpl() override = default;

  at::Tensor forward(at::Tensor x);

  // The fewest columns a row may have for its convolutions and poolings to leave values of it:
  // forward takes rows of n_in columns only when n_in is at least this.
  int64_t fewest_columns() const;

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

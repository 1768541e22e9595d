#include "models/CustomConv.h"

#include <algorithm>

#include "models/Activation.h"
#include "models/ModelConfig.h"
#include "models/Pooling.h"

namespace vision::models {

namespace nn = torch::nn;

namespace {

// What tells the two stacks apart; everything else they build the same way.
struct StackKind {
  std::string owner;  // short name that starts every message
  int dims;           // 1 or 2 spatial dimensions
  int64_t channels;   // channels of the input
  int64_t extent;     // side of the input image, or length of the signal
};

enum class Pooling { Avg, Max, Cat, None };

// The stack's option lists, parsed once.
struct StackValues {
  std::size_t num_layers;
  LayerValues<LayerSize> sizes;
  LayerValues<int64_t> kernel_sizes;
  LayerValues<int64_t> strides;
  LayerValues<int64_t> dilations;
  LayerValues<Pooling> pooling;
  LayerValues<float> dropouts;
  Norm norm;
};

// Without size tokens the stack still has one convolution layer, 16 channels wide.
std::vector<std::string> working_sizes(const std::vector<std::string>& layer_sizes) {
  return layer_sizes.empty() ? std::vector<std::string>{"16"} : layer_sizes;
}

LayerValues<Pooling> parse_pooling(const std::vector<std::string>& tokens, const std::string& owner) {
  const std::string message = owner + " pooling layers must be Avg, Max, Cat, or None";
  return LayerValues<Pooling>(
      tokens,
      [&message](const std::string& token) {
        if (token == "Avg") {
          return Pooling::Avg;
        }
        if (token == "Max") {
          return Pooling::Max;
        }
        if (token == "Cat") {
          return Pooling::Cat;
        }
        if (token == "None") {
          return Pooling::None;
        }
        throw OptionError(message);
      },
      Pooling::Max);
}

StackValues parse_stack(const CustomConvOptions& options, const std::string& owner) {
  const auto sizes = working_sizes(options.layer_sizes());
  // `option` names the list in the message of a value below 1, `key` in the refusal of a token that
  // is no number.
  const auto positive_ints = [&owner](const std::vector<std::string>& tokens, const char* option, const char* key,
                                      int64_t when_empty) {
    return parse_positive_ints(tokens, owner + " " + option + " must be integers >= 1",
                               owner + " " + key + " must be integers >= 1", when_empty);
  };
  return {sizes.size() + 1,
          parse_layer_sizes(sizes, owner),
          positive_ints(options.kernel_sizes(), "kernel_sizes", "Kernel Sizes", 3),
          positive_ints(options.strides(), "strides", "Strides", 1),
          positive_ints(options.dilations(), "dilations", "Dilations", 1),
          parse_pooling(options.pooling_layers(), owner),
          parse_dropouts(options.dropouts(), dropout_message(owner), dropout_rule(owner)),
          parse_norm(options.norm())};
}

// The stack's part of the options, from the positional constructors' arguments.
template <typename Options>
Options with_stack(Options options, std::vector<std::string> layer_sizes, int64_t num_linear,
                   std::vector<std::string> kernel_sizes, std::vector<std::string> strides,
                   std::vector<std::string> dilations, std::string activation, std::vector<std::string> dropouts,
                   std::string norm, std::vector<std::string> pooling_layers, int64_t n_out) {
  options.layer_sizes(std::move(layer_sizes))
      .num_linear(num_linear)
      .kernel_sizes(std::move(kernel_sizes))
      .strides(std::move(strides))
      .dilations(std::move(dilations))
      .activation(std::move(activation))
      .dropouts(std::move(dropouts))
      .norm(std::move(norm))
      .pooling_layers(std::move(pooling_layers))
      .n_out(n_out);
  return options;
}

bool num_linear_fits(int64_t num_linear, int32_t num_layers) { return num_linear >= 1 && num_linear < num_layers; }

std::string num_linear_message(const std::string& owner) {
  return owner + " num_linear must >= 1 and less than number of layers.";
}

nn::AnyModule convolution(const StackKind& kind, int64_t in, int64_t out, int64_t k, int64_t t, int64_t d) {
  if (kind.dims == 2) {
    return nn::AnyModule(
        nn::Conv2d(nn::Conv2dOptions(in, out, k).stride(t).padding(1).dilation(d).groups(1).bias(true)));
  }
  return nn::AnyModule(nn::Conv1d(nn::Conv1dOptions(in, out, k).stride(t).padding(0).dilation(d).groups(1).bias(true)));
}

// Extent after a convolution: padding 1 in the 2-D stack, none in the 1-D stack.
int64_t convolved_extent(const StackKind& kind, int64_t s, int64_t k, int64_t t, int64_t d) {
  return kind.dims == 2 ? (s - (k - 1) * d + 1) / t + 1 : (s - (k - 1) * d - 1) / t + 1;
}

// Pooling step after a convolution layer; returns the layer's width after it.
int64_t append_pooling(nn::Sequential& layers, const StackKind& kind, Pooling p, int64_t width) {
  switch (p) {
    case Pooling::Max:
      if (kind.dims == 2) {
        layers->push_back(nn::MaxPool2d(nn::MaxPool2dOptions(2).stride(2)));
      } else {
        layers->push_back(nn::MaxPool1d(nn::MaxPool1dOptions(2).stride(2)));
      }
      break;
    case Pooling::Avg:
      if (kind.dims == 2) {
        layers->push_back(nn::AvgPool2d(nn::AvgPool2dOptions(2).stride(2)));
      } else {
        layers->push_back(nn::AvgPool1d(nn::AvgPool1dOptions(2).stride(2)));
      }
      break;
    case Pooling::Cat:
      if (kind.dims == 2) {
        layers->push_back(ConcatPool2dImpl());
      } else {
        layers->push_back(ConcatPool1dImpl());
      }
      return 2 * width;
    case Pooling::None:
      break;
  }
  return width;
}

// Head after the last convolution layer: pools each map to one value (or keeps the maps for
// "None") and flattens. Returns the width that the first fully connected layer receives.
int64_t append_head(nn::Sequential& layers, const StackKind& kind, Pooling h, int64_t width, int64_t s) {
  int64_t flat = width;
  switch (h) {
    case Pooling::Avg:
      if (kind.dims == 2) {
        layers->push_back(nn::AdaptiveAvgPool2d(1));
      } else {
        layers->push_back(nn::AdaptiveAvgPool1d(1));
      }
      break;
    case Pooling::Max:
      if (kind.dims == 2) {
        layers->push_back(nn::AdaptiveMaxPool2d(1));
      } else {
        layers->push_back(nn::AdaptiveMaxPool1d(1));
      }
      break;
    case Pooling::Cat:
      if (kind.dims == 2) {
        layers->push_back(AdaptiveConcatPool2dImpl());
      } else {
        layers->push_back(AdaptiveConcatPool1dImpl());
      }
      flat = 2 * width;
      break;
    case Pooling::None:
      // Rows too short for the 1-D stack leave no length, and a layer of no inputs (or fewer)
      // fails in libtorch as it is made: it takes one value per channel instead, so that the
      // owner can refuse such rows by fewest_columns(), naming the settings.
      flat = kind.dims == 2 ? s * s * width : std::max<int64_t>(s, 1) * width;
      break;
  }
  layers->push_back(Flatten());
  return flat;
}

// What the stack hands on: rows of `width`; the head kind decides which extents it takes.
struct StackEnd {
  int64_t width = 0;
  Pooling head = Pooling::Max;
};

// Appends the whole stack to `layers`. Throws OptionError at the first refused option, leaving
// what was appended before it.
StackEnd build_stack(nn::Sequential& layers, const StackKind& kind, const StackValues& values,
                     const std::string& activation, int64_t num_linear, int64_t n_out) {
  const auto num_layers = values.num_layers;
  const auto last_conv = num_layers - static_cast<std::size_t>(num_linear) - 1;
  int64_t w = kind.channels;
  int64_t s = kind.extent;
  Pooling head = Pooling::Max;
  for (std::size_t i = 0; i < num_layers; ++i) {
    int64_t o = layer_width(values.sizes, i, num_layers, w, n_out);
    // Fully connected layers read these lists too, so a bad token anywhere in reach is reported.
    const int64_t k = values.kernel_sizes.at(i);
    const int64_t t = values.strides.at(i);
    const int64_t d = values.dilations.at(i);
    const Pooling p = values.pooling.at(i);

    const bool conv = i <= last_conv;
    if (conv) {
      layers->push_back(convolution(kind, w, o, k, t, d));
      s = convolved_extent(kind, s, k, t, d);
    } else {
      layers->push_back(nn::Linear(w, o));
    }
    // A GLU splits the channels, the width this stack tracks, after convolutions as after
    // fully connected layers.
    o = append_layer_activation(layers, activation, o, /*glu_dim=*/1);
    append_dropout(layers, values.dropouts.at(i));
    append_norm(layers, values.norm, o, conv && kind.dims == 2 ? NormDims::Two : NormDims::One);

    if (conv) {
      o = append_pooling(layers, kind, p, o);
      if (p != Pooling::None) {
        s = (s - 2) / 2 + 1;
      }
    }
    if (i == last_conv) {
      head = values.pooling.at(i + 1);
      w = append_head(layers, kind, head, o, s);
    } else {
      w = o;
    }
  }
  return {w, head};
}

}  // namespace

CustomConv1dOptions::CustomConv1dOptions(int64_t n_in) : n_in_(n_in) {}

CustomConv2dImpl::CustomConv2dImpl(const CustomConv2dOptions& options)
    : image_size(options.image_size()),
      layer_sizes(options.layer_sizes()),
      kernel_sizes(options.kernel_sizes()),
      strides(options.strides()),
      dilations(options.dilations()),
      dropouts(options.dropouts()),
      pooling_layers(options.pooling_layers()),
      norm(options.norm()),
      activation(options.activation()),
      num_linear(options.num_linear()),
      n_out(options.n_out()),
      layers(nn::Sequential()),
      error_text(kNoError) {
  const StackKind kind{"CustomConv2d", 2, 3, image_size};
  const auto values = parse_stack(options, kind.owner);
  num_layers = static_cast<int32_t>(values.num_layers);
  if (!num_linear_fits(num_linear, num_layers)) {
    error_text = num_linear_message(kind.owner);
    return;
  }
  try {
    const auto end = build_stack(layers, kind, values, activation, num_linear, n_out);
    output_width = end.width;
    flat_head = end.head == Pooling::None;
  } catch (const OptionError& e) {
    error_text = e.what();
  }
  register_module("CustomConv2d", layers);
}

CustomConv2dImpl::CustomConv2dImpl(int64_t image_size, std::vector<std::string> layer_sizes, int64_t num_linear,
                                   std::vector<std::string> kernel_sizes, std::vector<std::string> strides,
                                   std::vector<std::string> dilations, std::string activation,
                                   std::vector<std::string> dropouts, std::string norm,
                                   std::vector<std::string> pooling_layers, int64_t n_out)
    : CustomConv2dImpl(with_stack(CustomConv2dOptions().image_size(image_size), std::move(layer_sizes), num_linear,
                                  std::move(kernel_sizes), std::move(strides), std::move(dilations),
                                  std::move(activation), std::move(dropouts), std::move(norm),
                                  std::move(pooling_layers), n_out)) {}

at::Tensor CustomConv2dImpl::forward(at::Tensor x) { return layers->forward(x); }

ImageSides CustomConv2dImpl::image_sides() const {
  const auto steps = side_steps(layers);
  if (!flat_head) {
    return sides_ending_within(steps, 1, ImageSides().largest);
  }
  // The first fully connected layer was sized for the maps of image_size.
  const int64_t end = side_after(steps, image_size);
  return end < 1 ? ImageSides{1, 0} : sides_ending_within(steps, end, end);
}

CustomConv1dImpl::CustomConv1dImpl(const CustomConv1dOptions& options)
    : n_in(options.n_in()),
      norm_first(options.norm_first()),
      layer_sizes(options.layer_sizes()),
      dropouts(options.dropouts()),
      pooling_layers(options.pooling_layers()),
      norm(options.norm()),
      activation(options.activation()),
      num_linear(options.num_linear()),
      n_out(options.n_out()),
      b_net(nn::Sequential()),
      layers(nn::Sequential()),
      error_text(kNoError) {
  const StackKind kind{"CustomConv1d", 1, 1, n_in};
  const auto values = parse_stack(options, kind.owner);
  num_layers = static_cast<int32_t>(values.num_layers);
  if (!num_linear_fits(num_linear, num_layers)) {
    error_text = num_linear_message(kind.owner);
    return;
  }
  if (norm_first) {
    b_net->push_back(nn::BatchNorm1d(n_in));
    register_module("bNet", b_net);
  }
  try {
    output_width = build_stack(layers, kind, values, activation, num_linear, n_out).width;
  } catch (const OptionError& e) {
    error_text = e.what();
  }
  register_module("CustomConv1d", layers);
}

CustomConv1dImpl::CustomConv1dImpl(int64_t n_in, std::vector<std::string> layer_sizes, int64_t num_linear,
                                   std::vector<std::string> kernel_sizes, std::vector<std::string> strides,
                                   std::vector<std::string> dilations, std::string activation,
                                   std::vector<std::string> dropouts, std::string norm,
                                   std::vector<std::string> pooling_layers, int64_t n_out, bool norm_first)
    : CustomConv1dImpl(with_stack(CustomConv1dOptions(n_in).norm_first(norm_first), std::move(layer_sizes), num_linear,
                                  std::move(kernel_sizes), std::move(strides), std::move(dilations),
                                  std::move(activation), std::move(dropouts), std::move(norm),
                                  std::move(pooling_layers), n_out)) {}

int64_t CustomConv1dImpl::fewest_columns() const {
  return sides_ending_within(length_steps(layers), 1, ImageSides().largest).smallest;
}

at::Tensor CustomConv1dImpl::forward(at::Tensor x) {
  if (norm_first) {
    x = b_net->forward(x);
  }
  return layers->forward(x.unsqueeze(1));
}

}  // namespace vision::models

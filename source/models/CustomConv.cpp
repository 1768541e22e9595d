#include "models/CustomConv.h"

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

struct StackOptions {
  const std::vector<std::string>& sizes;  // never empty
  int64_t num_linear;
  const std::vector<std::string>& kernel_sizes;
  const std::vector<std::string>& strides;
  const std::vector<std::string>& dilations;
  const std::string& activation;
  const std::vector<std::string>& dropouts;
  const std::string& norm;
  const std::vector<std::string>& pooling_layers;
  int64_t n_out;
};

// Without size tokens the stack still has one convolution layer, 16 channels wide.
std::vector<std::string> working_sizes(const std::vector<std::string>& layer_sizes) {
  return layer_sizes.empty() ? std::vector<std::string>{"16"} : layer_sizes;
}

bool num_linear_fits(int64_t num_linear, int32_t num_layers) { return num_linear >= 1 && num_linear < num_layers; }

std::string num_linear_message(const std::string& owner) {
  return owner + " num_linear must >= 1 and less than number of layers.";
}

const std::string& pooling_kind(const std::string& kind, const std::string& owner) {
  if (kind != "Avg" && kind != "Max" && kind != "Cat" && kind != "None") {
    throw OptionError(owner + " pooling layers must be Avg, Max, Cat, or None");
  }
  return kind;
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
int64_t append_pooling(nn::Sequential& layers, const StackKind& kind, const std::string& p, int64_t width) {
  if (p == "Max") {
    if (kind.dims == 2) {
      layers->push_back(nn::MaxPool2d(nn::MaxPool2dOptions(2).stride(2)));
    } else {
      layers->push_back(nn::MaxPool1d(nn::MaxPool1dOptions(2).stride(2)));
    }
  } else if (p == "Avg") {
    if (kind.dims == 2) {
      layers->push_back(nn::AvgPool2d(nn::AvgPool2dOptions(2).stride(2)));
    } else {
      layers->push_back(nn::AvgPool1d(nn::AvgPool1dOptions(2).stride(2)));
    }
  } else if (p == "Cat") {
    if (kind.dims == 2) {
      layers->push_back(ConcatPool2dImpl());
    } else {
      layers->push_back(ConcatPool1dImpl());
    }
    return 2 * width;
  }
  return width;
}

// Head after the last convolution layer: pools each map to one value (or keeps the maps for
// "None") and flattens. Returns the width that the first fully connected layer receives.
int64_t append_head(nn::Sequential& layers, const StackKind& kind, const std::string& h, int64_t width, int64_t s) {
  int64_t flat = width;
  if (h == "Avg") {
    if (kind.dims == 2) {
      layers->push_back(nn::AdaptiveAvgPool2d(1));
    } else {
      layers->push_back(nn::AdaptiveAvgPool1d(1));
    }
  } else if (h == "Max") {
    if (kind.dims == 2) {
      layers->push_back(nn::AdaptiveMaxPool2d(1));
    } else {
      layers->push_back(nn::AdaptiveMaxPool1d(1));
    }
  } else if (h == "Cat") {
    if (kind.dims == 2) {
      layers->push_back(AdaptiveConcatPool2dImpl());
    } else {
      layers->push_back(AdaptiveConcatPool1dImpl());
    }
    flat = 2 * width;
  } else {
    flat = kind.dims == 2 ? s * s * width : s * width;
  }
  layers->push_back(Flatten());
  return flat;
}

// Appends the whole stack to `layers` and returns the width of the rows it hands on. Throws
// OptionError at the first refused option, leaving what was appended before it.
int64_t build_stack(nn::Sequential& layers, const StackKind& kind, const StackOptions& opt) {
  const auto num_layers = opt.sizes.size() + 1;
  const auto last_conv = num_layers - static_cast<std::size_t>(opt.num_linear) - 1;
  const std::string& owner = kind.owner;
  const std::string kernel_message = owner + " kernel_sizes must be integers >= 1";
  const std::string stride_message = owner + " strides must be integers >= 1";
  const std::string dilation_message = owner + " dilations must be integers >= 1";

  int64_t w = kind.channels;
  int64_t s = kind.extent;
  int64_t k = 3;
  int64_t t = 1;
  int64_t d = 1;
  std::string p = "Max";
  for (std::size_t i = 0; i < num_layers; ++i) {
    int64_t o = layer_width(opt.sizes, i, num_layers, w, opt.n_out);
    // Fully connected layers read these lists too, so a bad token anywhere in reach is reported.
    k = positive_layer_int(opt.kernel_sizes, i, k, kernel_message);
    t = positive_layer_int(opt.strides, i, t, stride_message);
    d = positive_layer_int(opt.dilations, i, d, dilation_message);
    if (!opt.pooling_layers.empty()) {
      p = pooling_kind(layer_token(opt.pooling_layers, i), owner);
    }

    const bool conv = i <= last_conv;
    if (conv) {
      layers->push_back(convolution(kind, w, o, k, t, d));
      s = convolved_extent(kind, s, k, t, d);
    } else {
      layers->push_back(nn::Linear(w, o));
    }
    // A GLU splits the channels, the width this stack tracks, after convolutions as after
    // fully connected layers.
    o = append_layer_activation(layers, opt.activation, o, /*glu_dim=*/1);
    append_dropout(layers, opt.dropouts, i, owner);
    append_norm(layers, opt.norm, o, conv && kind.dims == 2 ? NormDims::Two : NormDims::One);

    if (conv) {
      o = append_pooling(layers, kind, p, o);
      if (p != "None") {
        s = (s - 2) / 2 + 1;
      }
    }
    if (i == last_conv) {
      const std::string h =
          opt.pooling_layers.empty() ? std::string("Max") : pooling_kind(layer_token(opt.pooling_layers, i + 1), owner);
      w = append_head(layers, kind, h, o, s);
    } else {
      w = o;
    }
  }
  return w;
}

}  // namespace

CustomConv2dImpl::CustomConv2dImpl(int64_t image_size_, std::vector<std::string> layer_sizes_, int64_t num_linear_,
                                   std::vector<std::string> kernel_sizes_, std::vector<std::string> strides_,
                                   std::vector<std::string> dilations_, std::string activation_,
                                   std::vector<std::string> dropouts_, std::string norm_,
                                   std::vector<std::string> pooling_layers_, int64_t n_out_)
    : image_size(image_size_),
      layer_sizes(std::move(layer_sizes_)),
      kernel_sizes(std::move(kernel_sizes_)),
      strides(std::move(strides_)),
      dilations(std::move(dilations_)),
      dropouts(std::move(dropouts_)),
      pooling_layers(std::move(pooling_layers_)),
      norm(std::move(norm_)),
      activation(std::move(activation_)),
      num_linear(num_linear_),
      n_out(n_out_),
      layers(nn::Sequential()),
      error_text(kNoError) {
  const StackKind kind{"CustomConv2d", 2, 3, image_size};
  const auto sizes = working_sizes(layer_sizes);
  num_layers = static_cast<int32_t>(sizes.size() + 1);
  if (!num_linear_fits(num_linear, num_layers)) {
    error_text = num_linear_message(kind.owner);
    return;
  }
  try {
    output_width = build_stack(
        layers, kind,
        {sizes, num_linear, kernel_sizes, strides, dilations, activation, dropouts, norm, pooling_layers, n_out});
  } catch (const OptionError& e) {
    error_text = e.what();
  }
  register_module("CustomConv2d", layers);
}

at::Tensor CustomConv2dImpl::forward(at::Tensor x) { return layers->forward(x); }

CustomConv1dImpl::CustomConv1dImpl(int64_t n_in_, std::vector<std::string> layer_sizes_, int64_t num_linear_,
                                   std::vector<std::string> kernel_sizes, std::vector<std::string> strides,
                                   std::vector<std::string> dilations, std::string activation_,
                                   std::vector<std::string> dropouts_, std::string norm_,
                                   std::vector<std::string> pooling_layers_, int64_t n_out_, bool norm_first_)
    : n_in(n_in_),
      norm_first(norm_first_),
      layer_sizes(std::move(layer_sizes_)),
      dropouts(std::move(dropouts_)),
      pooling_layers(std::move(pooling_layers_)),
      norm(std::move(norm_)),
      activation(std::move(activation_)),
      num_linear(num_linear_),
      n_out(n_out_),
      b_net(nn::Sequential()),
      layers(nn::Sequential()),
      error_text(kNoError) {
  const StackKind kind{"CustomConv1d", 1, 1, n_in};
  const auto sizes = working_sizes(layer_sizes);
  num_layers = static_cast<int32_t>(sizes.size() + 1);
  if (!num_linear_fits(num_linear, num_layers)) {
    error_text = num_linear_message(kind.owner);
    return;
  }
  if (norm_first) {
    b_net->push_back(nn::BatchNorm1d(n_in));
    register_module("bNet", b_net);
  }
  try {
    output_width = build_stack(
        layers, kind,
        {sizes, num_linear, kernel_sizes, strides, dilations, activation, dropouts, norm, pooling_layers, n_out});
  } catch (const OptionError& e) {
    error_text = e.what();
  }
  register_module("CustomConv1d", layers);
}

at::Tensor CustomConv1dImpl::forward(at::Tensor x) {
  if (norm_first) {
    x = b_net->forward(x);
  }
  return layers->forward(x.unsqueeze(1));
}

}  // namespace vision::models

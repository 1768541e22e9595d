/*
 * Turns text options into typed per-layer values and appends the matching norm, activation and
 * dropout layers to a Sequential. A list parser converts its whole list at once, and LayerValues
 * holds whatever a token throws until a layer reads that entry. Builders then go layer by layer,
 * feeding the width that one layer gives into the sizing of the next. Nothing here keeps state
 * between calls except the activation table, which is constant once built.
 */
#include "models/ModelConfig.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace vision::models {

namespace nn = torch::nn;

namespace {

// Runs the conversion and rethrows a failure as the same exception type, so that callers can still
// tell a number out of range from text that is no number. A throw inside one handler is not caught
// by its sibling, so the text is extended just once.
template <typename Convert>
auto token_number(const std::string& token, const std::string& rule, const char* type, Convert convert) {
  try {
    return convert(token);
  } catch (const std::out_of_range& failure) {
    throw std::out_of_range(rule + ", got " + token + ", beyond " + type + " (" + failure.what() + ")");
  } catch (const std::invalid_argument& failure) {
    throw std::invalid_argument(rule + ", got " + token + " (" + failure.what() + ")");
  }
}

// Shared by the conversion failures and by layer_size_message, so both kinds of refusal open with
// the same words.
std::string layer_size_rule(const std::string& owner) {
  return owner + " Layer Sizes must be integers >= 1 or fractions above 0";
}

}  // namespace

int token_int(const std::string& token, const std::string& rule) {
  return token_number(token, rule, "an int", [](const std::string& t) { return std::stoi(t); });
}

float token_float(const std::string& token, const std::string& rule) {
  return token_number(token, rule, "a float", [](const std::string& t) { return std::stof(t); });
}

// fraction_ is computed from token_, not from the moved-from parameter, so token_ must stay
// declared before fraction_ in the class: members are initialised in declaration order.
LayerSize::LayerSize(std::string token, const std::string& owner)
    : token_(std::move(token)), fraction_(token_.find('.') != std::string::npos) {
  if (fraction_) {
    share_ = token_float(token_, layer_size_rule(owner));
  } else {
    // Without a '.', only the leading integer counts: "1e3" gives 1 unit, while "1.e3" would be a
    // fraction of 1000 times the width.
    count_ = token_int(token_, layer_size_rule(owner));
  }
  // A layer of no units, or of a negative share of its input, is a typing mistake that would
  // otherwise pass as a one-unit layer.
  if (fraction_ ? !(share_ > 0.0f) : count_ < 1) {
    // The negated comparison also brings NaN here, which std::stof reads from a token such as
    // "nan.".
    throw OptionError(layer_size_message(owner, token_));
  }
}

int64_t LayerSize::units(int64_t in_width) const {
  if (!fraction_) {
    return count_;
  }
  // Single precision on purpose: a fraction near a whole number truncates the way the network's
  // saved layer shapes were computed, so checkpoints keep fitting.
  const float size = share_ * static_cast<float>(in_width);
  // The range test must come before the cast, because converting NaN or a value of 2^63 or more to
  // int64_t is undefined. An infinite share at width 0 gives NaN; at a positive width it stays
  // infinite and fails the second test.
  if (std::isnan(size) || size >= 0x1p63f) {
    throw std::out_of_range("Layer size " + token_ + " at width " + std::to_string(in_width) +
                            " gives no whole number of units");
  }
  // A share of 0.5 at width 5 gives 2.5 and so 2 units; 0.1 at width 5 gives 0.5, which is raised
  // to 1.
  return size < 1.0f ? 1 : static_cast<int64_t>(size);
}

std::string layer_size_message(const std::string& owner, const std::string& token) {
  return layer_size_rule(owner) + ", got " + token;
}

LayerValues<LayerSize> parse_layer_sizes(const std::vector<std::string>& tokens, const std::string& owner) {
  // Capturing owner by reference is enough, since the LayerValues constructor calls the lambda for
  // its tokens before it returns and does not keep it.
  return LayerValues<LayerSize>(tokens, [&owner](const std::string& token) { return LayerSize(token, owner); });
}

int64_t layer_width(const LayerValues<LayerSize>& sizes, std::size_t layer, std::size_t num_layers, int64_t in_width,
                    int64_t n_out) {
  // The last layer never reads the size list, so a one-layer module works with an empty list,
  // which has no fallback value here. With sizes "64" and "0.5", an input of 10 and n_out 3, the
  // widths are 64, 32 and 3.
  if (layer + 1 == num_layers) {
    return std::max<int64_t>(n_out, 1);
  }
  return sizes.at(layer).units(in_width);
}

LayerValues<int64_t> parse_positive_ints(const std::vector<std::string>& tokens, const std::string& message,
                                         const std::string& rule, int64_t when_empty) {
  return LayerValues<int64_t>(
      tokens,
      [&message, &rule](const std::string& token) -> int64_t {
        // Values pass through int although the list holds int64_t, so a token beyond int is
        // refused as out of range.
        const int value = token_int(token, rule);
        if (value < 1) {
          // This does not leave the parser: LayerValues stores it, and at() raises it for the
          // layer that reads the token.
          throw OptionError(message);
        }
        return value;
      },
      when_empty);
}

LayerValues<float> parse_dropouts(const std::vector<std::string>& tokens, const std::string& message,
                                  const std::string& rule) {
  return LayerValues<float>(
      tokens,
      [&message, &rule](const std::string& token) {
        const float p = token_float(token, rule);
        // Written so that NaN, which no dropout layer can take, is refused too.
        if (!(p >= 0.0f && p < 1.0f)) {
          throw OptionError(message);
        }
        return p;
      },
      0.0f);
}

std::string dropout_message(const std::string& owner) {
  return owner + " dropout probabilities must be >= 0.0 and < 1.0";
}

std::string dropout_rule(const std::string& owner) { return owner + " Dropout Probs must be numbers >= 0.0 and < 1.0"; }

void append_dropout(nn::Sequential& seq, float p) {
  // At probability 0 no module is added, so later modules in the Sequential get lower indices.
  // Those indices are part of the parameter names, so switching dropout on or off for a layer can
  // change the checkpoint keys after it.
  if (p > 0.0f) {
    seq->push_back(nn::Dropout(p));
  }
}

Norm parse_norm(const std::string& name) {
  if (name == "Batch") {
    return Norm::Batch;
  }
  if (name == "Group") {
    return Norm::Group;
  }
  if (name == "Instance") {
    return Norm::Instance;
  }
  return Norm::None;
}

void append_norm(nn::Sequential& seq, Norm norm, int64_t width, NormDims dims) {
  switch (norm) {
    case Norm::Batch:
      if (dims == NormDims::One) {
        seq->push_back(nn::BatchNorm1d(width));
      } else {
        seq->push_back(nn::BatchNorm2d(width));
      }
      break;
    case Norm::Group:
      // The two groups need an even width; libtorch refuses a channel count that the group count
      // does not divide.
      seq->push_back(nn::GroupNorm(2, width));
      break;
    case Norm::Instance:
      if (dims == NormDims::One) {
        seq->push_back(nn::InstanceNorm1d(width));
      } else {
        seq->push_back(nn::InstanceNorm2d(width));
      }
      break;
    case Norm::None:
      break;
  }
}

namespace {

using ActivationFactory = nn::AnyModule (*)();

// Maps names to factories rather than to finished modules, so that each lookup builds a new one.
// This matters for PReLU, whose slope is trained: a shared module would tie that slope across
// layers.
const std::map<std::string, ActivationFactory>& activation_table() {
  static const std::map<std::string, ActivationFactory> table = {
      {"ReLU", [] { return nn::AnyModule(nn::ReLU()); }},
      {"CELU", [] { return nn::AnyModule(nn::CELU()); }},
      {"ELU", [] { return nn::AnyModule(nn::ELU()); }},
      {"GELU", [] { return nn::AnyModule(nn::GELU()); }},
      {"Hardshrink", [] { return nn::AnyModule(nn::Hardshrink()); }},
      {"Hardtanh", [] { return nn::AnyModule(nn::Hardtanh()); }},
      {"LeakyReLU",
       [] { return nn::AnyModule(nn::LeakyReLU(nn::LeakyReLUOptions().negative_slope(0.1).inplace(true))); }},
      {"LogSigmoid", [] { return nn::AnyModule(nn::LogSigmoid()); }},
      {"Mish", [] { return nn::AnyModule(nn::Mish()); }},
      {"PReLU", [] { return nn::AnyModule(nn::PReLU()); }},
      {"ReLU6", [] { return nn::AnyModule(nn::ReLU6()); }},
      {"RReLU", [] { return nn::AnyModule(nn::RReLU()); }},
      {"SELU", [] { return nn::AnyModule(nn::SELU()); }},
      {"Sigmoid", [] { return nn::AnyModule(nn::Sigmoid()); }},
      {"SiLU", [] { return nn::AnyModule(nn::SiLU()); }},
      {"Softplus", [] { return nn::AnyModule(nn::Softplus()); }},
      {"Softshrink", [] { return nn::AnyModule(nn::Softshrink()); }},
      {"Softsign", [] { return nn::AnyModule(nn::Softsign()); }},
      {"Tanh", [] { return nn::AnyModule(nn::Tanh()); }},
      {"Tanhshrink", [] { return nn::AnyModule(nn::Tanhshrink()); }},
  };
  return table;
}

}  // namespace

nn::AnyModule activation_module(const std::string& name, bool with_glu, int64_t glu_dim) {
  // GLU stays out of the table because it needs a dimension and halves the width. Without with_glu
  // the name falls through to the lookup and gives the empty module, like an unknown name.
  if (with_glu && name == "GLU") {
    return nn::AnyModule(nn::GLU(nn::GLUOptions(glu_dim)));
  }
  const auto& table = activation_table();
  const auto found = table.find(name);
  return found == table.end() ? nn::AnyModule() : found->second();
}

// The caller must size its next layer from the returned width: GLU after 64 units returns 32. Both
// refusals come before push_back, so a refused activation leaves seq as it was.
int64_t append_layer_activation(nn::Sequential& seq, const std::string& name, int64_t width, int64_t glu_dim) {
  if (name == "None") {
    return width;
  }
  auto module = activation_module(name, true, glu_dim);
  if (module.is_empty()) {
    throw OptionError("MLP unknown activation function " + name);
  }
  if (name == "GLU" && width % 2 != 0)
    throw OptionError("GLU halves the width of the layer before it, so it needs an even width; got " +
                      std::to_string(width) + ".");
  seq->push_back(std::move(module));
  return name == "GLU" ? width / 2 : width;
}

}  // namespace vision::models

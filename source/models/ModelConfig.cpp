#include "models/ModelConfig.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace vision::models {

namespace nn = torch::nn;

const std::string& layer_token(const std::vector<std::string>& tokens, std::size_t layer) {
  TORCH_CHECK(!tokens.empty(), "layer_token needs at least one token");
  return tokens[std::min(layer, tokens.size() - 1)];
}

int64_t size_from_token(const std::string& token, int64_t in_width) {
  if (token.find('.') == std::string::npos) {
    return std::max<int64_t>(std::stoi(token), 1);
  }
  // Single precision on purpose: a fraction near a whole number truncates the way the network's
  // saved layer shapes were computed, so checkpoints keep fitting.
  const float size = std::stof(token) * static_cast<float>(in_width);
  if (std::isnan(size) || size >= 0x1p63f) {
    throw std::out_of_range("Layer size " + token + " at width " + std::to_string(in_width) +
                            " gives no whole number of units");
  }
  return size < 1.0f ? 1 : static_cast<int64_t>(size);
}

int64_t layer_width(const std::vector<std::string>& size_tokens, std::size_t layer, std::size_t num_layers,
                    int64_t in_width, int64_t n_out) {
  if (layer + 1 == num_layers) {
    return std::max<int64_t>(n_out, 1);
  }
  return size_from_token(size_tokens.at(layer), in_width);
}

int64_t positive_layer_int(const std::vector<std::string>& tokens, std::size_t layer, int64_t current,
                           const std::string& message) {
  if (tokens.empty()) {
    return current;
  }
  const int value = std::stoi(layer_token(tokens, layer));
  if (value < 1) {
    throw OptionError(message);
  }
  return value;
}

float dropout_probability(const std::vector<std::string>& dropouts, std::size_t layer, const std::string& message) {
  if (dropouts.empty()) {
    return 0.0f;
  }
  const float p = std::stof(layer_token(dropouts, layer));
  if (p < 0.0f || p >= 1.0f) {
    throw OptionError(message);
  }
  return p;
}

std::string dropout_message(const std::string& owner) {
  return owner + " dropout probabilities must be >= 0.0 and < 1.0";
}

void append_dropout(nn::Sequential& seq, const std::vector<std::string>& dropouts, std::size_t layer,
                    const std::string& owner) {
  const float p = dropout_probability(dropouts, layer, dropout_message(owner));
  if (p > 0.0f) {
    seq->push_back(nn::Dropout(p));
  }
}

void append_norm(nn::Sequential& seq, const std::string& norm, int64_t width, NormDims dims) {
  if (norm == "Batch") {
    if (dims == NormDims::One) {
      seq->push_back(nn::BatchNorm1d(width));
    } else {
      seq->push_back(nn::BatchNorm2d(width));
    }
  } else if (norm == "Group") {
    seq->push_back(nn::GroupNorm(2, width));
  } else if (norm == "Instance") {
    if (dims == NormDims::One) {
      seq->push_back(nn::InstanceNorm1d(width));
    } else {
      seq->push_back(nn::InstanceNorm2d(width));
    }
  }
}

namespace {

using ActivationFactory = nn::AnyModule (*)();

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
  if (with_glu && name == "GLU") {
    return nn::AnyModule(nn::GLU(nn::GLUOptions(glu_dim)));
  }
  const auto& table = activation_table();
  const auto found = table.find(name);
  return found == table.end() ? nn::AnyModule() : found->second();
}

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

/*
 * Wraps the activation chosen by name in a Sequential, where a refused name only sets error_text
 * until checked_activation turns it into an exception.
 */
#include "models/Activation.h"

#include "models/ModelConfig.h"

namespace vision::models {

ActivationImpl::ActivationImpl(std::string name_)
    : name(std::move(name_)), sequential(torch::nn::Sequential()), error_text(kNoError) {
  auto module = activation_module(name);
  if (!module.is_empty()) {
    sequential->push_back(std::move(module));
  } else if (name != "None") {
    error_text = "Unknown activation function " + name;
  }
  register_module(name, sequential);
}

Activation checked_activation(const std::string& name) {
  Activation activation(name);
  if (activation->error_text != kNoError) {
    throw OptionError(activation->error_text);
  }
  return activation;
}

// libtorch throws when an empty Sequential is run, so "None" cannot be forwarded either.
at::Tensor ActivationImpl::forward(at::Tensor x) { return sequential->forward(x); }

// [8, 16, 5, 5] becomes [8, 400]; an empty batch throws, since -1 is then ambiguous.
at::Tensor Flatten::forward(at::Tensor x) { return x.view({x.size(0), -1}); }

at::Tensor Reshape::forward(at::Tensor x) { return x; }

}  // namespace vision::models

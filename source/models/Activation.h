#pragma once
// The selectable activation module and the two shape modules shared by the model library.

#include <torch/torch.h>

#include <string>

namespace vision::models {

// One activation chosen by name (the table of activation_module in ModelConfig.h, without "GLU").
// The chosen module is child "0" of a Sequential registered under the name itself, so a PReLU's
// slope is saved as "<prefix>.PReLU.0.weight". "None" and unknown names leave the Sequential empty;
// an unknown name is recorded in error_text, which owners copy into their own.
class ActivationImpl : public torch::nn::Module {
 public:
  explicit ActivationImpl(std::string name);
  ~ActivationImpl() override = default;

  at::Tensor forward(at::Tensor x);

  std::string name;
  torch::nn::Sequential sequential;
  std::string error_text;
};
TORCH_MODULE(Activation);

// The Activation that a configurable module holds. Throws OptionError with the activation's own
// error text for a name outside the table, so the owner refuses it at assembly rather than at its
// first forward pass.
Activation checked_activation(const std::string& name);

// Keeps the first dimension and joins all others: [B, ...] to [B, -1], as a view.
class Flatten : public torch::nn::Module {
 public:
  ~Flatten() override = default;
  at::Tensor forward(at::Tensor x);
};

// Passes its input through untouched; the entry point of LeNet's feature part.
class Reshape : public torch::nn::Module {
 public:
  ~Reshape() override = default;
  at::Tensor forward(at::Tensor x);
};

}  // namespace vision::models

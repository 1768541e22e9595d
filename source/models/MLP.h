#pragma once
// The configurable multilayer perceptron for tabular rows and the feature layers it uses.

#include <torch/torch.h>

#include <cstdint>
#include <string>
#include <vector>

// Scales every column of its input by a per-column weight row. The row is the first non-empty
// input it sees (returned unchanged); it is a buffer, "weight", so a saved model brings its row
// back on load and a reloaded model never takes a batch of data for it.
class XWeightImpl : public torch::nn::Module {
 public:
  XWeightImpl();
  ~XWeightImpl() override = default;

  // x [B, F]; with the row primed from a [1, F] input, x * row for every row of x.
  at::Tensor forward(at::Tensor x);

  at::Tensor weight;
};
TORCH_MODULE(XWeight);

// Pairwise interactions of the inputs, one set of factors per output:
// out[b, j] = sum over i < i' of x[b, i] w[i, j] x[b, i'] w[i', j].
class FactorizationMachineImpl : public torch::nn::Module {
 public:
  FactorizationMachineImpl(long long n, long long k);
  ~FactorizationMachineImpl() override = default;

  // [B, n] to [B, k].
  at::Tensor forward(at::Tensor x);

  int64_t n;
  int64_t k;
  at::Tensor w;
};
TORCH_MODULE(FactorizationMachine);

// A linear layer plus a factorization-machine term over the same input.
class FMLinearImpl : public torch::nn::Module {
 public:
  FMLinearImpl(long long n_in, long long n_out);
  ~FMLinearImpl() override = default;

  // [B, n_in] to [B, n_out].
  at::Tensor forward(at::Tensor x);

  int64_t n_in;
  int64_t n_out;
  torch::nn::Linear lin{nullptr};
  FactorizationMachine fm{nullptr};
};
TORCH_MODULE(FMLinear);

namespace vision::models {

// Options for MLPImpl; the defaults are the trainer's ("Input Size" aside).
//
// Example:
//   auto mlp = std::make_shared<MLPImpl>(MLPOptions(10).layer_sizes({"0.5"}).dropouts({"0.1"}));
struct MLPOptions {
  /* implicit */ MLPOptions(int64_t n_in);

  // Input width, the tabular columns; no meaningful default.
  TORCH_ARG(int64_t, n_in);
  // Size tokens of the hidden layers ("Layer Sizes" less its last token, which is n_out); none:
  // a single layer from n_in to n_out.
  TORCH_ARG(std::vector<std::string>, layer_sizes);
  // Per-layer layer types: "1" makes a layer an FMLinear, anything else a Linear.
  TORCH_ARG(std::vector<std::string>, fm_layers) = {"0"};
  // Per-layer dropout probabilities; none: no dropout.
  TORCH_ARG(std::vector<std::string>, dropouts) = {"0.0"};
  // "Batch", "Group", "Instance", or any other name for none.
  TORCH_ARG(std::string, norm) = "Batch";
  // An Activation name; "None" for none.
  TORCH_ARG(std::string, activation) = "ReLU";
  // Output width of the last layer, the embedding width.
  TORCH_ARG(int64_t, n_out) = 16;
  // An XWeight comes first: the data carry per-column feature weights.
  TORCH_ARG(bool, x_weight) = false;
  // A batch norm without affine part over the input ("Norm First" "Batch").
  TORCH_ARG(bool, bn_input) = true;
};

// [B, n_in] to [B, n_out]: optional feature weights, optional input batch norm, then one fully
// connected layer per size token plus the output layer. Check error_text after construction:
// anything but "None" names the refused option, and the module must not be used.
class MLPImpl : public torch::nn::Module {
 public:
  explicit MLPImpl(const MLPOptions& options);
  MLPImpl(long long n_in, std::vector<std::string> layer_sizes, std::vector<std::string> fm_layers,
          std::vector<std::string> dropouts, std::string norm, std::string activation, long long n_out, bool x_weight,
          bool bn_input);
  ~MLPImpl() override = default;

  at::Tensor forward(at::Tensor x);

  int64_t n_in;
  bool x_weight;
  bool bn_input;
  std::vector<std::string> layer_sizes;
  std::vector<std::string> fm_layers;
  std::vector<std::string> dropouts;
  std::string activation;
  std::string norm;
  int64_t n_out;
  int32_t num_layers = 0;
  torch::nn::Sequential layers;
  std::string error_text;
};

}  // namespace vision::models

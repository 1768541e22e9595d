/*
 * Builds a feed-forward stack for tabular rows from text options, together with the column-weight
 * and factorization-machine layers it can contain. The MLPImpl constructor parses the options,
 * then appends modules to one Sequential, each layer taking the width of the one before; forward
 * merely runs that Sequential. An option refused during assembly ends up in error_text instead of
 * being thrown, so callers have to look there before the first forward.
 */
#include "models/MLP.h"

#include "models/Activation.h"
#include "models/ModelConfig.h"

namespace nn = torch::nn;

// Zero elements mark the row as not yet taken; forward tests for exactly that.
XWeightImpl::XWeightImpl() : weight(register_buffer("weight", torch::empty({0}))) {}

at::Tensor XWeightImpl::forward(at::Tensor x) {
  if (weight.numel() == 0) {
    // Replaces the registered buffer's contents in place, so that the buffer (and with it a
    // checkpoint) holds the row, on whatever device the row lives.
    torch::NoGradGuard no_grad;
    weight.set_data(x.detach().clone());
    return x;
  }
  // The row is repeated once per input row, so it has to be primed with a single row: a [1, F]
  // weight becomes [B, F] here.
  return x * weight.repeat({x.size(0), 1});
}

FactorizationMachineImpl::FactorizationMachineImpl(long long n_, long long k_) : n(n_), k(k_) {
  // Starts uniformly between -0.05 and 0.05, so the interaction term is small at first.
  w = register_parameter("w", (torch::rand({n, k}) - 0.5) * 0.1);
}

at::Tensor FactorizationMachineImpl::forward(at::Tensor x) {
  const auto t = x.unsqueeze(2) * w.unsqueeze(0);
  // The square of the sum less the sum of the squares is twice the sum over pairs, which avoids a
  // loop over pairs. With terms 3 and 8: (121 - 73) / 2 = 24 = 3 * 8.
  return 0.5 * (t.sum(1).pow(2) - t.pow(2).sum(1));
}

FMLinearImpl::FMLinearImpl(long long n_in_, long long n_out_) : n_in(n_in_), n_out(n_out_) {
  lin = register_module("lin", nn::Linear(n_in, n_out));
  fm = register_module("fm", FactorizationMachine(n_in, n_out));
}

at::Tensor FMLinearImpl::forward(at::Tensor x) { return lin(x) + fm(x); }

namespace vision::models {

MLPOptions::MLPOptions(int64_t n_in) : n_in_(n_in) {}

MLPImpl::MLPImpl(const MLPOptions& options)
    : n_in(options.n_in()),
      x_weight(options.x_weight()),
      bn_input(options.bn_input()),
      layer_sizes(options.layer_sizes()),
      fm_layers(options.fm_layers()),
      dropouts(options.dropouts()),
      activation(options.activation()),
      norm(options.norm()),
      n_out(options.n_out()),
      layers(nn::Sequential()),
      error_text(kNoError) {
  // The parsing calls stand before the try block, so whatever they throw leaves the constructor
  // rather than landing in error_text.
  const auto sizes = parse_layer_sizes(layer_sizes, "MLP");
  const LayerValues<bool> factorized(
      fm_layers, [](const std::string& token) { return token == "1"; }, false);
  const auto probabilities = parse_dropouts(dropouts, dropout_message("MLP"), dropout_rule("MLP"));
  const Norm layer_norm = parse_norm(norm);

  // One more than the hidden sizes, for the output layer: a single size token gives two layers.
  const auto count = layer_sizes.size() + 1;
  num_layers = static_cast<int32_t>(count);
  try {
    if (x_weight) {
      layers->push_back(XWeight());
    }
    if (bn_input) {
      layers->push_back(nn::BatchNorm1d(nn::BatchNorm1dOptions(n_in).affine(false)));
    }
    int64_t w = n_in;
    for (std::size_t i = 0; i < count; ++i) {
      const int64_t o = layer_width(sizes, i, count, w, n_out);
      if (factorized.at(i)) {
        layers->push_back(FMLinear(w, o));
      } else {
        layers->push_back(nn::Linear(w, o));
      }
      // Activation, dropout and norm follow the output layer as well, not just the hidden ones.
      if (activation != "None") {
        layers->push_back(checked_activation(activation));
      }
      append_dropout(layers, probabilities.at(i));
      append_norm(layers, layer_norm, o, NormDims::One);
      w = o;
    }
  } catch (const OptionError& e) {
    // The modules appended before the refusal stay in the stack and are still registered below.
    error_text = e.what();
  }
  register_module("MLP", layers);
}

MLPImpl::MLPImpl(long long n_in, std::vector<std::string> layer_sizes, std::vector<std::string> fm_layers,
                 std::vector<std::string> dropouts, std::string norm, std::string activation, long long n_out,
                 bool x_weight, bool bn_input)
    : MLPImpl(MLPOptions(n_in)
                  .layer_sizes(std::move(layer_sizes))
                  .fm_layers(std::move(fm_layers))
                  .dropouts(std::move(dropouts))
                  .norm(std::move(norm))
                  .activation(std::move(activation))
                  .n_out(n_out)
                  .x_weight(x_weight)
                  .bn_input(bn_input)) {}

at::Tensor MLPImpl::forward(at::Tensor x) { return layers->forward(x); }

}  // namespace vision::models

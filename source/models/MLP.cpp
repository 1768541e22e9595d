#include "models/MLP.h"

#include "models/Activation.h"
#include "models/ModelConfig.h"

namespace nn = torch::nn;

XWeightImpl::XWeightImpl() : weight(register_buffer("weight", torch::empty({0}))) {}

at::Tensor XWeightImpl::forward(at::Tensor x) {
  if (weight.numel() == 0) {
    // Replaces the registered buffer's contents in place, so that the buffer (and with it a
    // checkpoint) holds the row, on whatever device the row lives.
    torch::NoGradGuard no_grad;
    weight.set_data(x.detach().clone());
    return x;
  }
  return x * weight.repeat({x.size(0), 1});
}

FactorizationMachineImpl::FactorizationMachineImpl(long long n_, long long k_) : n(n_), k(k_) {
  w = register_parameter("w", (torch::rand({n, k}) - 0.5) * 0.1);
}

at::Tensor FactorizationMachineImpl::forward(at::Tensor x) {
  const auto t = x.unsqueeze(2) * w.unsqueeze(0);
  return 0.5 * (t.sum(1).pow(2) - t.pow(2).sum(1));
}

FMLinearImpl::FMLinearImpl(long long n_in_, long long n_out_) : n_in(n_in_), n_out(n_out_) {
  lin = register_module("lin", nn::Linear(n_in, n_out));
  fm = register_module("fm", FactorizationMachine(n_in, n_out));
}

at::Tensor FMLinearImpl::forward(at::Tensor x) { return lin(x) + fm(x); }

namespace vision::models {

MLPImpl::MLPImpl(long long n_in_, std::vector<std::string> layer_sizes_, std::vector<std::string> fm_layers_,
                 std::vector<std::string> dropouts_, std::string norm_, std::string activation_, long long n_out_,
                 bool x_weight_, bool bn_input_)
    : n_in(n_in_),
      x_weight(x_weight_),
      bn_input(bn_input_),
      layer_sizes(std::move(layer_sizes_)),
      fm_layers(std::move(fm_layers_)),
      dropouts(std::move(dropouts_)),
      activation(std::move(activation_)),
      norm(std::move(norm_)),
      n_out(n_out_),
      layers(nn::Sequential()),
      error_text(kNoError) {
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
      const int64_t o = layer_width(layer_sizes, i, count, w, n_out);
      if (!fm_layers.empty() && layer_token(fm_layers, i) == "1") {
        layers->push_back(FMLinear(w, o));
      } else {
        layers->push_back(nn::Linear(w, o));
      }
      if (activation != "None") {
        layers->push_back(checked_activation(activation));
      }
      append_dropout(layers, dropouts, i, "MLP");
      append_norm(layers, norm, o, NormDims::One);
      w = o;
    }
  } catch (const OptionError& e) {
    error_text = e.what();
  }
  register_module("MLP", layers);
}

at::Tensor MLPImpl::forward(at::Tensor x) { return layers->forward(x); }

}  // namespace vision::models

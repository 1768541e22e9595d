/*
 * Builds networks that measure the distance from each input row to a set of centres, scale it by
 * trained sigmas and pass it through a basis function chosen by name. RBMImpl assembles them into
 * one Sequential: an optional input norm, then either one layer of fixed knots followed by linear
 * layers, or pairs of a trained-centre layer and a linear layer. Knots are checked, standardised
 * and moved to the device before the fixed-centre layer takes them.
 */
#include "models/RBM.h"

#include <map>
#include <stdexcept>

#include "models/ModelConfig.h"

namespace nn = torch::nn;

namespace {

using Basis = at::Tensor (*)(const at::Tensor&);

constexpr double kSqrt3 = 1.7320508075688772;
constexpr double kSqrt5 = 2.23606797749979;
constexpr double kFiveThirds = 1.6666666666666667;

// Keys are matched exactly, spelling included. The functions work elementwise on scaled distances;
// Spline adds 1 inside the logarithm so that a distance of 0 gives 0 rather than NaN.
const std::map<std::string, Basis>& basis_table() {
  static const std::map<std::string, Basis> table = {
      {"Gaussian", [](const at::Tensor& r) { return torch::exp(-r.pow(2)); }},
      {"Linear", [](const at::Tensor& r) { return r; }},
      {"Quadratic", [](const at::Tensor& r) { return r.pow(2); }},
      {"InverseQuadradic", [](const at::Tensor& r) { return torch::reciprocal(1.0 + r.pow(2)); }},
      {"MultiQuadric", [](const at::Tensor& r) { return torch::sqrt(1.0 + r.pow(2)); }},
      {"InverseMultiQuadric", [](const at::Tensor& r) { return torch::rsqrt(1.0 + r.pow(2)); }},
      {"Spline", [](const at::Tensor& r) { return r.pow(2) * torch::log(r + 1.0); }},
      {"Poisson1", [](const at::Tensor& r) { return (r - 1.0) * torch::exp(-r); }},
      {"Poisson2", [](const at::Tensor& r) { return ((r - 2.0) / 2.0) * r * torch::exp(-r); }},
      {"Matern32", [](const at::Tensor& r) { return (1.0 + kSqrt3 * r) * torch::exp(-kSqrt3 * r); }},
      {"Matern52",
       [](const at::Tensor& r) { return (1.0 + kSqrt5 * r + kFiveThirds * r.pow(2)) * torch::exp(-kSqrt5 * r); }},
  };
  return table;
}

}  // namespace

BasisFunctionImpl::BasisFunctionImpl(std::string name_) : name(std::move(name_)) {}

at::Tensor BasisFunctionImpl::forward(at::Tensor r) {
  const auto& table = basis_table();
  const auto found = table.find(name);
  // An unknown name is no error: the distances pass through unchanged, just as with "Linear".
  return found == table.end() ? r : found->second(r);
}

// Both sizes are read from centers_ before it is moved, which holds only while in_features and
// num_centers are declared ahead of centers. The centres are not registered here, so Module::to
// does not move them; they must arrive on the right device.
RBIImpl::RBIImpl(at::Tensor centers_, std::string basis_)
    : in_features(centers_.size(1)),
      num_centers(centers_.size(0)),
      basis(std::move(basis_)),
      centers(std::move(centers_)) {
  sigmas = register_parameter("sigmas", torch::ones({1}));
  basis_function = BasisFunction(basis);
}

at::Tensor RBIImpl::forward(at::Tensor x) {
  // Broadcasting [B, 1, F] against [1, K, F] gives [B, K] Euclidean distances. A difference of (3,
  // 4) gives 5 here, but about 3.54 in RBFImpl, which takes the mean of the squares instead of
  // their sum.
  const auto r = (x.unsqueeze(1) - centers.unsqueeze(0)).pow(2).sum(2).sqrt();
  return basis_function(r * sigmas);
}

RBFImpl::RBFImpl(int64_t in_features_, int64_t out_features_, std::string basis_)
    : in_features(in_features_), out_features(out_features_), basis(std::move(basis_)) {
  centers = register_parameter("centers", torch::randn({out_features, in_features}));
  sigmas = register_parameter("sigmas", torch::ones({out_features}));
  basis_function = BasisFunction(basis);
}

at::Tensor RBFImpl::forward(at::Tensor x) {
  const auto r = (x.unsqueeze(1) - centers.unsqueeze(0)).pow(2).mean(2).sqrt();
  // Each centre has its own sigma, unlike the single one in RBIImpl. It multiplies the distance,
  // so a larger sigma makes a Gaussian narrower.
  return basis_function(r * sigmas.unsqueeze(0));
}

namespace vision::models {

namespace {

nn::BatchNorm1dOptions input_norm_options(int64_t in_features) {
  return nn::BatchNorm1dOptions(in_features).affine(false);
}

// The knots as the fixed-centre layer sees them: standardised by their own column statistics
// when the network normalises its input, on the network's device.
at::Tensor prepared_knots(const at::Tensor& knots, int64_t in_features, bool norm_first, const std::string& device) {
  // Knots of the wrong shape throw out of the constructor instead of setting error_text.
  if (!knots.defined() || knots.dim() != 2 || knots.size(1) != in_features) {
    throw std::invalid_argument("Expected the radial-basis knots as a matrix of " + std::to_string(in_features) +
                                " columns (Input Size), got " +
                                (knots.defined() ? "one of " + std::to_string(knots.dim()) + " dimensions and " +
                                                       std::to_string(knots.dim() == 2 ? knots.size(1) : 0) + " columns"
                                                 : std::string("no knots")) +
                                ".");
  }
  at::Tensor prepared = knots;
  if (norm_first) {
    torch::NoGradGuard no_grad;
    nn::BatchNorm1d standardise(input_norm_options(in_features));
    // Training mode makes the temporary norm use the statistics of the knots themselves: a column
    // of 1 and 3 becomes about -1 and 1. Without this the knots would stay on the raw scale while
    // the network's inputs are normalised.
    standardise->train();
    prepared = standardise(knots.clone());
  }
  return prepared.to(torch::Device(device));
}

}  // namespace

RBMOptions::RBMOptions(int64_t in_features) : in_features_(in_features) {}

RBMImpl::RBMImpl(const RBMOptions& options)
    : in_features(options.in_features()),
      centers(options.centers().defined() ? options.centers().clone() : options.centers()),
      use_centers(options.use_centers()),
      basis(options.basis()),
      device(options.device()),
      norm_first(options.norm_first()),
      layer_sizes(options.layer_sizes()),
      out_features(options.out_features()),
      seq(nn::Sequential()),
      error_text(kNoError) {
  const auto sizes = parse_layer_sizes(layer_sizes, "RBM");
  const std::size_t count = layer_sizes.size() + 1;
  num_layers = static_cast<int32_t>(count);
  int64_t width = in_features;
  if (norm_first) {
    seq->push_back(nn::BatchNorm1d(input_norm_options(in_features)));
  }
  if (use_centers) {
    auto knots = prepared_knots(centers, in_features, norm_first, device);
    // The fixed-centre layer gives one output per knot, so a first size of "0.5" with 10 knots
    // means 5 units, whatever in_features is. The size must be read before knots is moved.
    width = knots.size(0);
    seq->push_back(RBI(std::move(knots), basis));
  }
  for (std::size_t i = 0; i < count; ++i) {
    const int64_t out = layer_width(sizes, i, count, width, out_features);
    if (use_centers) {
      seq->push_back(nn::Linear(width, out));
    } else {
      seq->push_back(RBF(width, out, basis));
      // This layer is square, so the width set for the layer still holds after it.
      seq->push_back(nn::Linear(out, out));
    }
    width = out;
  }
  // Parameter names start with this name and the index in the Sequential, so norm_first and
  // use_centers both affect the checkpoint keys.
  register_module("RBM", seq);
}

RBMImpl::RBMImpl(int64_t in_features, at::Tensor centers, bool use_centers, std::string basis,
                 std::vector<std::string> layer_sizes, int64_t out_features, bool norm_first, std::string device)
    : RBMImpl(RBMOptions(in_features)
                  .centers(std::move(centers))
                  .use_centers(use_centers)
                  .basis(std::move(basis))
                  .layer_sizes(std::move(layer_sizes))
                  .out_features(out_features)
                  .norm_first(norm_first)
                  .device(std::move(device))) {}

at::Tensor RBMImpl::forward(at::Tensor x) { return seq->forward(x); }

}  // namespace vision::models

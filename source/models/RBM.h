#pragma once
// The radial-basis tabular network and its layers.

#include <torch/torch.h>

#include <cstdint>
#include <string>
#include <vector>

// One of eleven radial functions applied element-wise to scaled distances, chosen by its exact
// name: "Gaussian", "Linear", "Quadratic", "InverseQuadradic", "MultiQuadric",
// "InverseMultiQuadric", "Spline", "Poisson1", "Poisson2", "Matern32", "Matern52". Any other name
// passes the distances on unchanged.
class BasisFunctionImpl : public torch::nn::Module {
 public:
  explicit BasisFunctionImpl(std::string name);
  ~BasisFunctionImpl() override = default;

  // Same shape as r.
  at::Tensor forward(at::Tensor r);

  std::string name;
};
TORCH_MODULE(BasisFunction);

// Distances to fixed knots: [B, in] to [B, K], basis(s * ||x - z_k||) with the Euclidean norm and
// one learned scale s ("sigmas") shared by every knot. The knots are not trained and not saved:
// the owner passes them again when it rebuilds the layer.
class RBIImpl : public torch::nn::Module {
 public:
  RBIImpl(at::Tensor centers, std::string basis);
  ~RBIImpl() override = default;

  at::Tensor forward(at::Tensor x);

  int64_t in_features;
  int64_t num_centers;
  std::string basis;
  at::Tensor centers;  // [K, in]
  at::Tensor sigmas;   // [1]
  BasisFunction basis_function{nullptr};
};
TORCH_MODULE(RBI);

// Learned centres: [B, in] to [B, out], basis(s_k * rms(x - z_k)) with the root of the mean
// squared difference over the columns and one learned scale per unit.
class RBFImpl : public torch::nn::Module {
 public:
  RBFImpl(int64_t in_features, int64_t out_features, std::string basis);
  ~RBFImpl() override = default;

  at::Tensor forward(at::Tensor x);

  int64_t in_features;
  int64_t out_features;
  std::string basis;
  at::Tensor centers;  // [out, in]
  at::Tensor sigmas;   // [out]
  BasisFunction basis_function{nullptr};
};
TORCH_MODULE(RBF);

namespace vision::models {

// Options for RBMImpl; the defaults are the trainer's ("Input Size" aside).
//
// Example:
//   RBM rbm(RBMOptions(10).basis("Matern32").layer_sizes({"0.5"}).out_features(4));
struct RBMOptions {
  /* implicit */ RBMOptions(int64_t in_features);

  // Input columns; no meaningful default.
  TORCH_ARG(int64_t, in_features);
  // The knots [rows, in_features], the training rows ("Use Data As Knots" "1"); read only with
  // use_centers. Undefined by default.
  TORCH_ARG(at::Tensor, centers);
  // One layer over the fixed knots instead of learned centres.
  TORCH_ARG(bool, use_centers) = false;
  // A BasisFunction name.
  TORCH_ARG(std::string, basis) = "Gaussian";
  // Size tokens of every layer but the last ("Layer Sizes" less its last token); none: one layer.
  TORCH_ARG(std::vector<std::string>, layer_sizes);
  // Width of the last layer, the embedding width.
  TORCH_ARG(int64_t, out_features) = 16;
  // A batch norm without affine part over the input, which also standardises the knots ("Norm
  // First" "Batch").
  TORCH_ARG(bool, norm_first) = true;
  // Device of the knots.
  TORCH_ARG(std::string, device) = "cpu";
};

// [B, in_features] to [B, out_features], all in the Sequential registered as "RBM": an optional
// input batch norm (no affine part), then either one RBI layer over the knots followed by Linear
// layers (use_centers), or pairs of an RBF layer and a square Linear. The widths follow the size
// tokens; the last layer ends in out_features. With norm_first the knots are standardised once,
// by their own column statistics. error_text is always "None": a bad option raises instead.
class RBMImpl : public torch::nn::Module {
 public:
  explicit RBMImpl(const RBMOptions& options);
  RBMImpl(int64_t in_features, at::Tensor centers, bool use_centers, std::string basis,
          std::vector<std::string> layer_sizes, int64_t out_features, bool norm_first, std::string device);
  ~RBMImpl() override = default;

  at::Tensor forward(at::Tensor x);

  int64_t in_features;
  // The knot matrix with the values as passed, in memory of its own: the caller's tensor may
  // view a host array that goes away before the model does.
  at::Tensor centers;
  bool use_centers;
  std::string basis;
  std::string device;
  bool norm_first;
  std::vector<std::string> layer_sizes;
  int64_t out_features;
  int32_t num_layers = 0;
  torch::nn::Sequential seq;
  std::string error_text;
};
TORCH_MODULE(RBM);

}  // namespace vision::models

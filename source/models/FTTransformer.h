#pragma once
// The feature-token transformer for tabular rows.

#include <torch/torch.h>

#include <cstdint>
#include <string>
#include <vector>

#include "models/MLP.h"

namespace vision::models {

// Options for FTTransformerImpl; the defaults are the trainer's ("Input Size" aside).
//
// Example:
//   FTTransformer ft(FTTransformerOptions(10).d(32).layer_sizes({"0.5", "0.5"}).attn_heads({"4"}));
struct FTTransformerOptions {
  /* implicit */ FTTransformerOptions(int64_t in_features);

  // Input columns; no meaningful default.
  TORCH_ARG(int64_t, in_features);
  // Token width, the embedding width.
  TORCH_ARG(int64_t, d) = 16;
  // Hidden width tokens of the blocks' feed-forward parts, one block each ("Layer Sizes" less its
  // last token); none: one block of width 16.
  TORCH_ARG(std::vector<std::string>, layer_sizes);
  // Per-block head counts, each dividing d.
  TORCH_ARG(std::vector<std::string>, attn_heads) = {"1"};
  // Per-block attention dropout probabilities; none: no dropout.
  TORCH_ARG(std::vector<std::string>, dropouts) = {"0.0"};
  // A layer activation name, "GLU" included; "None" for none.
  TORCH_ARG(std::string, activation) = "ReLU";
  // Kept for the common argument list; the blocks use layer norms.
  TORCH_ARG(std::string, norm) = "Batch";
  // Device of the constant column.
  TORCH_ARG(std::string, device) = "cpu";
  // An XWeight scales the columns first: the data carry per-column feature weights.
  TORCH_ARG(bool, feature_weights) = false;
  // A batch norm over the input ("Norm First" "Batch").
  TORCH_ARG(bool, norm_first) = true;
};

// [B, in_features] to [B, d]. Column j scales a learned token row TW[0, j]; an extra constant
// column adds the token whose state after the last post-norm transformer block is the output.
// Check error_text after construction: anything but "None" names the refused option, and the
// module must not be used.
class FTTransformerImpl : public torch::nn::Module {
 public:
  explicit FTTransformerImpl(const FTTransformerOptions& options);
  FTTransformerImpl(int64_t in_features, int64_t d, std::vector<std::string> layer_sizes,
                    std::vector<std::string> attn_heads, std::vector<std::string> dropouts, std::string activation,
                    std::string norm, std::string device, bool feature_weights, bool norm_first);
  ~FTTransformerImpl() override = default;

  at::Tensor forward(at::Tensor x);

  int64_t in_features;
  int64_t d;
  std::vector<std::string> layer_sizes;
  std::vector<std::string> attn_heads;
  std::vector<std::string> dropouts;
  std::string activation;
  std::string norm;  // accepted for the common argument list; the blocks use layer norms
  std::string device;
  bool feature_weights;
  bool norm_first;
  std::string error_text;
  int32_t num_blocks = 0;
  XWeight xweight{nullptr};
  torch::nn::BatchNorm1d bn0{nullptr};
  at::Tensor TW;
  std::vector<torch::nn::MultiheadAttention> mha;
  std::vector<torch::nn::LayerNorm> norm0;
  std::vector<torch::nn::Linear> lin0;
  // One entry per block, and the last block's once more (registered as "act" + num_blocks, so
  // checkpoints carry that key). Empty for "None".
  std::vector<torch::nn::Sequential> act;
  std::vector<torch::nn::Linear> lin1;
  std::vector<torch::nn::LayerNorm> norm1;
};
TORCH_MODULE(FTTransformer);

}  // namespace vision::models

#pragma once
// The feature-token transformer for tabular rows.

#include <torch/torch.h>

#include <cstdint>
#include <string>
#include <vector>

#include "models/MLP.h"

namespace vision::models {

// [B, in_features] to [B, d]. Column j scales a learned token row TW[0, j]; an extra constant
// column adds the token whose state after the last post-norm transformer block is the output.
// Check error_text after construction: anything but "None" names the refused option, and the
// module must not be used.
class FTTransformerImpl : public torch::nn::Module {
 public:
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

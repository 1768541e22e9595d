#include "models/FTTransformer.h"

#include "models/ModelConfig.h"

namespace vision::models {

namespace nn = torch::nn;

namespace {

const char* const kHeadsMessage = "FTTransformer Attention Heads must be >= 1 and divisors of Layer Sizes";
const char* const kDropoutMessage = "FTTransformer Dropout probabilities must be >= 0.0 and < 1.0";

// The head count of `block`: its token read as a float and truncated toward zero. Refused unless
// it divides the token width, so that a bad count is reported at assembly instead of escaping
// from libtorch's attention constructor; an empty list is refused the same way.
int64_t head_count(const std::vector<std::string>& tokens, std::size_t block, int64_t d) {
  if (tokens.empty()) {
    throw OptionError(kHeadsMessage);
  }
  const float value = std::stof(layer_token(tokens, block));
  // Compared as a float first: NaN, infinities and counts beyond d cannot be truncated safely,
  // and none of them divides d.
  if (!(value >= 1.0f) || value > static_cast<float>(d)) {
    throw OptionError(kHeadsMessage);
  }
  const auto heads = static_cast<int64_t>(value);
  if (d % heads != 0) {
    throw OptionError(kHeadsMessage);
  }
  return heads;
}

}  // namespace

FTTransformerImpl::FTTransformerImpl(int64_t in_features_, int64_t d_, std::vector<std::string> layer_sizes_,
                                     std::vector<std::string> attn_heads_, std::vector<std::string> dropouts_,
                                     std::string activation_, std::string norm_, std::string device_,
                                     bool feature_weights_, bool norm_first_)
    : in_features(in_features_),
      d(d_),
      layer_sizes(std::move(layer_sizes_)),
      attn_heads(std::move(attn_heads_)),
      dropouts(std::move(dropouts_)),
      activation(std::move(activation_)),
      norm(std::move(norm_)),
      device(std::move(device_)),
      feature_weights(feature_weights_),
      norm_first(norm_first_),
      error_text(kNoError) {
  if (feature_weights) {
    // Registered so that its weight row is saved and reloaded with the model: a reloaded model
    // that is only asked to predict would otherwise take its first batch for the row.
    xweight = register_module("xweight", XWeight());
  }
  if (norm_first) {
    bn0 = register_module("bn0", nn::BatchNorm1d(in_features));
  }
  TW = register_parameter("TW", torch::randn({1, in_features + 1, d}));

  const std::vector<std::string> default_sizes{"16"};
  const auto& sizes = layer_sizes.empty() ? default_sizes : layer_sizes;
  num_blocks = static_cast<int32_t>(sizes.size());
  try {
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      const auto index = std::to_string(i);
      const int64_t heads = head_count(attn_heads, i, d);
      const float p = dropout_probability(dropouts, i, kDropoutMessage);
      auto options = nn::MultiheadAttentionOptions(d, heads).bias(false);
      if (p > 0.0f) {
        options.dropout(p);
      }
      mha.push_back(register_module("mha" + index, nn::MultiheadAttention(options)));

      const int64_t width = size_from_token(sizes[i], in_features);
      norm0.push_back(register_module("norm0" + index, nn::LayerNorm(nn::LayerNormOptions({d}))));
      const int64_t hidden = activation == "GLU" ? 2 * width : width;
      lin0.push_back(register_module("lin0" + index, nn::Linear(d, hidden)));

      if (activation != "None") {
        nn::Sequential seq;
        append_layer_activation(seq, activation, hidden);
        act.push_back(register_module("act" + index, seq));
        if (i + 1 == sizes.size()) {
          act.push_back(register_module("act" + std::to_string(sizes.size()), seq));
        }
      }
      lin1.push_back(register_module("lin1" + index, nn::Linear(width, d)));
      norm1.push_back(register_module("norm1" + index, nn::LayerNorm(nn::LayerNormOptions({d}))));
    }
  } catch (const OptionError& e) {
    error_text = e.what();
  }
}

at::Tensor FTTransformerImpl::forward(at::Tensor x) {
  if (feature_weights) {
    x = xweight(x);
  }
  if (norm_first) {
    x = bn0(x);
  }
  const auto ones = torch::ones({x.size(0), 1}, x.options().device(torch::Device(device)));
  x = TW * torch::cat({x, ones}, 1).unsqueeze(2);
  // Only complete blocks: a refused module keeps a partial last block.
  for (std::size_t i = 0; i < norm1.size(); ++i) {
    // Sequence first, as libtorch's attention expects.
    x = x.transpose(1, 0);
    const auto attended = std::get<0>(mha[i](x, x, x));
    x = norm0[i]((x + attended).transpose(1, 0));
    auto hidden = lin0[i](x);
    if (activation != "None") {
      hidden = act[i]->forward(hidden);
    }
    x = norm1[i](x + lin1[i](hidden));
  }
  return x.select(1, -1);
}

}  // namespace vision::models

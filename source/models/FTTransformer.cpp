#include "models/FTTransformer.h"

#include "models/ModelConfig.h"

namespace vision::models {

namespace nn = torch::nn;

namespace {

const char* const kDropoutMessage = "FTTransformer Dropout probabilities must be >= 0.0 and < 1.0";

// The heads split the token width d, the embedding width that the last of the Layer Sizes gives.
std::string heads_message(int64_t d, const std::string& token) {
  return "FTTransformer Attention Heads must be >= 1 and divisors of the embedding width " + std::to_string(d) +
         " (the last of the Layer Sizes), got " + token;
}

// Head counts, each token read as a float and truncated toward zero. A count is refused unless it
// divides the token width, so that a bad count is reported at assembly instead of escaping from
// libtorch's attention constructor.
LayerValues<int64_t> parse_heads(const std::vector<std::string>& tokens, int64_t d) {
  return LayerValues<int64_t>(tokens, [d](const std::string& token) {
    const float value = token_float(token, "FTTransformer Attn Heads must be numbers >= 1");
    // Compared as a float first: NaN, infinities and counts beyond d cannot be truncated safely,
    // and none of them divides d.
    if (!(value >= 1.0f) || value > static_cast<float>(d)) {
      throw OptionError(heads_message(d, token));
    }
    const auto heads = static_cast<int64_t>(value);
    if (d % heads != 0) {
      throw OptionError(heads_message(d, token));
    }
    return heads;
  });
}

}  // namespace

FTTransformerOptions::FTTransformerOptions(int64_t in_features) : in_features_(in_features) {}

FTTransformerImpl::FTTransformerImpl(const FTTransformerOptions& options)
    : in_features(options.in_features()),
      d(options.d()),
      layer_sizes(options.layer_sizes()),
      attn_heads(options.attn_heads()),
      dropouts(options.dropouts()),
      activation(options.activation()),
      norm(options.norm()),
      device(options.device()),
      feature_weights(options.feature_weights()),
      norm_first(options.norm_first()),
      error_text(kNoError) {
  const auto block_count = std::max<std::size_t>(layer_sizes.size(), 1);
  const auto widths =
      parse_layer_sizes(layer_sizes.empty() ? std::vector<std::string>{"16"} : layer_sizes, "FTTransformer");
  const auto heads = parse_heads(attn_heads, d);
  const auto probabilities = parse_dropouts(dropouts, kDropoutMessage, dropout_rule("FTTransformer"));

  if (feature_weights) {
    // Registered so that its weight row is saved and reloaded with the model: a reloaded model
    // that is only asked to predict would otherwise take its first batch for the row.
    xweight = register_module("xweight", XWeight());
  }
  if (norm_first) {
    bn0 = register_module("bn0", nn::BatchNorm1d(in_features));
  }
  TW = register_parameter("TW", torch::randn({1, in_features + 1, d}));

  num_blocks = static_cast<int32_t>(block_count);
  try {
    for (std::size_t i = 0; i < block_count; ++i) {
      const auto index = std::to_string(i);
      // An empty list is refused like a bad count.
      if (heads.empty()) {
        throw OptionError(heads_message(d, "none"));
      }
      auto attention = nn::MultiheadAttentionOptions(d, heads.at(i)).bias(false);
      const float p = probabilities.at(i);
      if (p > 0.0f) {
        attention.dropout(p);
      }
      mha.push_back(register_module("mha" + index, nn::MultiheadAttention(attention)));

      const int64_t width = widths.at(i).units(in_features);
      norm0.push_back(register_module("norm0" + index, nn::LayerNorm(nn::LayerNormOptions({d}))));
      const int64_t hidden = activation == "GLU" ? 2 * width : width;
      lin0.push_back(register_module("lin0" + index, nn::Linear(d, hidden)));

      if (activation != "None") {
        nn::Sequential seq;
        append_layer_activation(seq, activation, hidden);
        act.push_back(register_module("act" + index, seq));
        if (i + 1 == block_count) {
          act.push_back(register_module("act" + std::to_string(block_count), seq));
        }
      }
      lin1.push_back(register_module("lin1" + index, nn::Linear(width, d)));
      norm1.push_back(register_module("norm1" + index, nn::LayerNorm(nn::LayerNormOptions({d}))));
    }
  } catch (const OptionError& e) {
    error_text = e.what();
  }
}

FTTransformerImpl::FTTransformerImpl(int64_t in_features, int64_t d, std::vector<std::string> layer_sizes,
                                     std::vector<std::string> attn_heads, std::vector<std::string> dropouts,
                                     std::string activation, std::string norm, std::string device, bool feature_weights,
                                     bool norm_first)
    : FTTransformerImpl(FTTransformerOptions(in_features)
                            .d(d)
                            .layer_sizes(std::move(layer_sizes))
                            .attn_heads(std::move(attn_heads))
                            .dropouts(std::move(dropouts))
                            .activation(std::move(activation))
                            .norm(std::move(norm))
                            .device(std::move(device))
                            .feature_weights(feature_weights)
                            .norm_first(norm_first)) {}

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

#pragma once
// Rules by which the configurable modules of the model library read their text options.
//
// A configurable module is built once, in its constructor, from lists of tokens (layer sizes,
// dropout probabilities, kernel sizes, ...) and names (activation, norm). The constructor first
// parses every list into typed per-layer values with the parsers below, then builds layer by layer
// from those values. It keeps an `error_text` that is "None" unless an option was refused; its
// owner refuses the module otherwise. A refused value throws `OptionError` with the module's
// message when a layer reads it, so a constructor reads:
//
//   error_text = kNoError;
//   const auto dropouts = parse_dropouts(options.dropouts(), dropout_message("MLP"));
//   try {
//     ...build layer by layer, reading dropouts.at(layer) and the like...
//   } catch (const OptionError& e) {
//     error_text = e.what();
//   }
//   register_module("MLP", layers);
//
// A token that does not begin with a number is not an OptionError: the standard conversion's
// std::invalid_argument / std::out_of_range leaves the constructor, and the owner reports it. Its
// text names the trainer key the list comes from, what the list takes and the token, with the
// conversion's word last: "CustomConv2d Kernel Sizes must be integers >= 1, got x (stoi)".

#include <torch/torch.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vision::models {

// The error text of a module whose options were all accepted.
inline constexpr char kNoError[] = "None";

// An option value that the module refuses; what() is the module's error text.
class OptionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Per-layer list rule: the entry of `layer`, entries[min(layer, size - 1)], so that the last entry
// serves every further layer. `entries` must not be empty: what an empty list means is up to the
// list's reader.
template <typename T>
const T& layer_token(const std::vector<T>& entries, std::size_t layer) {
  TORCH_CHECK(!entries.empty(), "layer_token needs at least one token");
  return entries[std::min(layer, entries.size() - 1)];
}

// A per-layer list parsed once, token by token, and read by the per-layer list rule. A token that
// does not parse keeps its exception, which a layer that reads the token raises: a module thus
// reports the first bad option in the order it builds its layers, whichever list holds it, and a
// token that no layer reaches is never refused.
template <typename T>
class LayerValues {
 public:
  LayerValues() = default;

  // `parse` turns one token into its value or throws; `when_empty` is the value of every layer
  // when there are no tokens (none: the reader must not read an empty list).
  template <typename Parse>
  LayerValues(const std::vector<std::string>& tokens, Parse parse, std::optional<T> when_empty = std::nullopt)
      : when_empty_(std::move(when_empty)) {
    entries_.reserve(tokens.size());
    for (const auto& token : tokens) {
      try {
        entries_.emplace_back(std::in_place_index<0>, parse(token));
      } catch (const std::exception&) {
        entries_.emplace_back(std::in_place_index<1>, std::current_exception());
      }
    }
  }

  bool empty() const { return entries_.empty(); }

  // The value of `layer`, or rethrows the exception its token raised when it was parsed.
  const T& at(std::size_t layer) const {
    if (entries_.empty() && when_empty_) {
      return *when_empty_;
    }
    const auto& entry = layer_token(entries_, layer);
    if (const auto* failure = std::get_if<1>(&entry)) {
      std::rethrow_exception(*failure);
    }
    return std::get<0>(entry);
  }

 private:
  std::vector<std::variant<T, std::exception_ptr>> entries_;
  std::optional<T> when_empty_;
};

// The number at the start of `token` (std::stoi, std::stof). A token without one, or with one
// beyond the type, is refused with the conversion's own exception type, its text `rule` (what the
// list's tokens must be, under the trainer key it comes from) followed by the token:
//   CustomConv2d Kernel Sizes must be integers >= 1, got x (stoi)
//   CustomConv2d Kernel Sizes must be integers >= 1, got 99999999999, beyond an int (stoi)
int token_int(const std::string& token, const std::string& rule);
float token_float(const std::string& token, const std::string& rule);

// Layer-size rule for one token. A token with a '.' anywhere is a fraction of the width entering
// the layer: std::stof of the token times that width, multiplied in single precision and
// truncated toward zero, and at least 1 unit. Any other token is the decimal integer at its start
// (std::stoi).
class LayerSize {
 public:
  // Throws std::invalid_argument for a token without a leading number, and std::out_of_range for
  // an integer beyond `int` or a fraction beyond `float`, both with layer_size_message(owner,
  // token) and the conversion's word. An integer below 1 or a fraction that is not above 0 sizes
  // no layer: OptionError(layer_size_message(owner, token)).
  LayerSize(std::string token, const std::string& owner);

  // Units of the layer at `in_width`. Throws std::out_of_range for a fraction whose product is not
  // a finite number below 2^63.
  int64_t units(int64_t in_width) const;

 private:
  std::string token_;
  bool fraction_ = false;
  float share_ = 0.0f;
  int count_ = 0;
};

// The message of a size token that sizes no layer, for the module whose short name is `owner`:
// owner + " Layer Sizes must be integers >= 1 or fractions above 0, got " + token.
std::string layer_size_message(const std::string& owner, const std::string& token);

// The size tokens of the layers of the module `owner`, for layer_width.
LayerValues<LayerSize> parse_layer_sizes(const std::vector<std::string>& tokens, const std::string& owner);

// Output width of layer `layer` (0-based) of a module with `num_layers` layers, built from
// num_layers - 1 size tokens: the last layer takes `n_out`, every other layer its own size at
// `in_width`. At least 1 in both cases.
int64_t layer_width(const LayerValues<LayerSize>& sizes, std::size_t layer, std::size_t num_layers, int64_t in_width,
                    int64_t n_out);

// Positive integers, one per token (token_int with `rule`), and `when_empty` for an empty list. A
// value below 1 is refused with OptionError(message).
LayerValues<int64_t> parse_positive_ints(const std::vector<std::string>& tokens, const std::string& message,
                                         const std::string& rule, int64_t when_empty);

// Dropout probabilities, one per token (token_float with `rule`), and 0 for an empty list. A
// probability that is not from 0 to below 1 (NaN included) is refused with OptionError(message).
LayerValues<float> parse_dropouts(const std::vector<std::string>& tokens, const std::string& message,
                                  const std::string& rule);

// The dropout message of a module whose short name is `owner` ("MLP", "CustomConv2d", ...):
// owner + " dropout probabilities must be >= 0.0 and < 1.0".
std::string dropout_message(const std::string& owner);

// The rule of its dropout tokens, for token_float: owner + " Dropout Probs must be numbers >= 0.0
// and < 1.0".
std::string dropout_rule(const std::string& owner);

// Dropout rule: appends torch::nn::Dropout(p) to `seq` when the layer's probability p is above 0.
void append_dropout(torch::nn::Sequential& seq, float p);

// The norm that follows each layer.
enum class Norm { None, Batch, Group, Instance };

// "Batch", "Group" and "Instance", compared exactly; any other name, "None" included, is
// Norm::None and not an error.
Norm parse_norm(const std::string& name);

// Which kind of batch and instance norm follows a layer: the one-dimensional kinds after fully
// connected layers and 1-D convolutions, the two-dimensional kinds after 2-D convolutions.
enum class NormDims { One, Two };

// Norm rule: appends the batch norm, torch::nn::GroupNorm with 2 groups or the instance norm over
// `width`, with libtorch's default options; Norm::None appends nothing.
void append_norm(torch::nn::Sequential& seq, Norm norm, int64_t width, NormDims dims);

// The activation module that `name` selects, compared exactly (case-sensitive, whole text):
// "ReLU", "CELU", "ELU", "GELU", "Hardshrink", "Hardtanh", "LeakyReLU" (slope 0.1, in place),
// "LogSigmoid", "Mish", "PReLU", "ReLU6", "RReLU", "SELU", "Sigmoid", "SiLU", "Softplus",
// "Softshrink", "Softsign", "Tanh", "Tanhshrink", each with libtorch's default options; and, only
// when `with_glu`, "GLU" splitting dimension `glu_dim`. An empty AnyModule for "None" and for any
// name outside the table.
torch::nn::AnyModule activation_module(const std::string& name, bool with_glu = false, int64_t glu_dim = -1);

// Layer activation choice of the layer stacks: appends activation_module(name, true, glu_dim) to
// `seq` and returns the width after it (`width` / 2 for "GLU", else `width`). "None" appends
// nothing. Throws OptionError("MLP unknown activation function " + name) for any other name.
int64_t append_layer_activation(torch::nn::Sequential& seq, const std::string& name, int64_t width,
                                int64_t glu_dim = -1);

}  // namespace vision::models

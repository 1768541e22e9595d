#pragma once
// Rules by which the configurable modules of the model library read their text options.
//
// A configurable module is built once, in its constructor, from lists of tokens (layer sizes,
// dropout probabilities, kernel sizes, ...) and names (activation, norm). It keeps an `error_text`
// that is "None" unless an option was refused; its owner refuses the module otherwise. The helpers
// below refuse a value by throwing `OptionError` with the module's message, so a constructor reads:
//
//   error_text = kNoError;
//   try {
//     ...build layer by layer with the helpers...
//   } catch (const OptionError& e) {
//     error_text = e.what();
//   }
//   register_module("MLP", layers);
//
// A token that does not begin with a number is not an OptionError: the standard conversion's
// std::invalid_argument / std::out_of_range leaves the constructor, and the owner reports it.

#include <torch/torch.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace vision::models {

// The error text of a module whose options were all accepted.
inline constexpr char kNoError[] = "None";

// An option value that the module refuses; what() is the module's error text.
class OptionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Per-layer list rule: the token of `layer`, tokens[min(layer, size - 1)], so that the last token
// serves every further layer. `tokens` must not be empty: what an empty list means is up to the
// list's reader.
const std::string& layer_token(const std::vector<std::string>& tokens, std::size_t layer);

// Layer-size rule for one token at the width entering the layer. A token with a '.' anywhere is a
// fraction of `in_width`: std::stof of the token times `in_width`, multiplied in single precision
// and truncated toward zero. Any other token is the decimal integer at its start (std::stoi). The
// result is at least 1. Throws std::invalid_argument for a token without a leading number, and
// std::out_of_range for one whose value does not fit (an integer beyond `int`, or a fraction whose
// product is not a finite number below 2^63).
int64_t size_from_token(const std::string& token, int64_t in_width);

// Output width of layer `layer` (0-based) of a module with `num_layers` layers, built from
// num_layers - 1 size tokens: the last layer takes `n_out`, every other layer the layer-size rule
// on its own token `size_tokens[layer]` at `in_width`. At least 1 in both cases.
int64_t layer_width(const std::vector<std::string>& size_tokens, std::size_t layer, std::size_t num_layers,
                    int64_t in_width, int64_t n_out);

// The positive integer of `layer`'s token (per-layer list rule, std::stoi), or `current` when the
// list is empty. Throws OptionError(message) for a value below 1.
int64_t positive_layer_int(const std::vector<std::string>& tokens, std::size_t layer, int64_t current,
                           const std::string& message);

// Dropout probability of `layer`: 0 for an empty list, else std::stof of the layer's token.
// Throws OptionError(message) for p < 0 or p >= 1.
float dropout_probability(const std::vector<std::string>& dropouts, std::size_t layer, const std::string& message);

// The dropout message of a module whose short name is `owner` ("MLP", "CustomConv2d", ...):
// owner + " dropout probabilities must be >= 0.0 and < 1.0".
std::string dropout_message(const std::string& owner);

// Dropout rule: appends torch::nn::Dropout(p) to `seq` when the layer's probability p is above 0.
// Throws OptionError(dropout_message(owner)) for a probability outside [0, 1).
void append_dropout(torch::nn::Sequential& seq, const std::vector<std::string>& dropouts, std::size_t layer,
                    const std::string& owner);

// Which kind of batch and instance norm follows a layer: the one-dimensional kinds after fully
// connected layers and 1-D convolutions, the two-dimensional kinds after 2-D convolutions.
enum class NormDims { One, Two };

// Norm rule: "Batch", "Group" (torch::nn::GroupNorm with 2 groups) and "Instance", compared
// exactly, append that norm over `width` with libtorch's default options. Any other name,
// "None" included, appends nothing and is not an error.
void append_norm(torch::nn::Sequential& seq, const std::string& norm, int64_t width, NormDims dims);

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

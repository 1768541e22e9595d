#pragma once
// Model assembly: the steps that turn the trainer parameters into a network and an optimizer.
// Each step reads and writes the values of one assembly run held in `Assembly`.

#include <string>
#include <vector>

#include "VdTypes.h"
#include "common/Params.h"
#include "engine/VdData.h"
#include "engine/VdTrainer.h"

namespace vision::models {
struct CustomConvOptions;
}

namespace vandel {

// Thrown by a step that refuses the parameters; the driver reports its message as the error
// text, prints it and returns 1.
struct AssemblyRefusal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Made from its first three members; every later one has a default initializer.
struct Assembly {
  VdTrainer& trainer;
  VdData& data;
  VdModelSummary* rows;
  std::string device{};
  size_t tabular_columns = 0;
  // The settings that the configurable models of more than one step take, read once at the top.
  // "Layer Sizes" less the embedding width: the hidden sizes (none for a tabular model behind a
  // CustomConv2d body on a set with tabular columns).
  std::vector<std::string> layer_sizes{};
  std::vector<std::string> dropout_probs{};
  std::vector<std::string> pooling_layers{};
  std::string activation{};
  std::string norm{};
  // Width of the rows that reach the final layer: the embedding width of "Layer Sizes", unless the
  // part that hands them on returns another (a stack whose GLU halves its outputs).
  long long embedding_width = 0;
  // "Input Size" as the host gave it, and as the bodies leave it for the tabular model.
  int initial_input_size = 0;
  long long input_size = 0;
  int body_count = 0;
  int tabular_count = 0;
  bool build_tabular = true;

  // Sets "Input Size" and `input_size`.
  void set_input_size(long long value);
  // Adds `parameters` to the trainable list, each tensor once.
  void add_trainable(const std::vector<at::Tensor>& parameters) const;
  // Takes `parameters` off the trainable list.
  void remove_trainable(const std::vector<at::Tensor>& parameters) const;
  // Copies a configurable model's error text into the trainer; refuses anything but "None".
  void accept(const std::string& error_text) const;
};

// The blank-separated tokens of a trainer setting.
std::vector<std::string> setting_tokens(ParamStore params, const std::string& key);

// The convolution-stack settings on `options`, which CustomConv2d and CustomConv1d extend with
// their own: "Num Linear", "Kernel Sizes", "Strides" and "Dilations" from the trainer, the sizes,
// lists and names of the record, and the embedding width as the output width.
void read_conv_stack(const Assembly& assembly, vision::models::CustomConvOptions& options);

// "Device String" for the given CUDA answer and "Device" value.
std::string choose_device(bool cuda_available, const std::string& device);

void build_image_body(Assembly& assembly);

// Loads the TorchScript body whose file the setting `path_key` names into the trainer's
// script_net, on the assembly's device in evaluation mode, freezes its floating-point parameters
// and lists all of them as trainable, and adds its summary rows. A body it replaces goes with its
// parameters and its pooling head, so that the trainable list holds only what the forward pass
// uses. A file that cannot be read or holds no TorchScript module is refused naming the setting.
void load_pretrained_body(Assembly& assembly, const std::string& path_key);

// The text body of "Pretrained Path" with its tokenizer, probed with a fixed sentence; "Input
// Size" becomes the initial input size plus the width of a token's hidden state.
void build_text_body(Assembly& assembly);
// The tabular body of "Pretrained Tabular Path", probed with 1 x 3 x 100 values; "Input Size"
// becomes the width of its output.
void build_pretrained_tabular_body(Assembly& assembly);
// Text bodies whose file name ends in "BertTiny_body.pt" or "ertSmall_body.pt" take no
// attention mask.
bool takes_no_mask(const std::string& body_path);

void build_tabular_model(Assembly& assembly);
void build_final_layer(Assembly& assembly);
void build_optimizer(Assembly& assembly);
void reload_checkpoint(Assembly& assembly);

}  // namespace vandel

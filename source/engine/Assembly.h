#pragma once
// Model assembly: the steps that turn the trainer parameters into a network and an optimizer.
// Each step reads and writes the values of one assembly run held in `Assembly`.

#include <string>
#include <vector>

#include "VdTypes.h"
#include "engine/VdData.h"
#include "engine/VdTrainer.h"

namespace vandel {

// Thrown by a step that refuses the parameters; the driver reports its message as the error
// text, prints it and returns 1.
struct AssemblyRefusal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Assembly {
  VdTrainer& trainer;
  VdData& data;
  VdModelSummary* rows;
  std::string device;
  size_t tabular_columns = 0;
  std::vector<std::string> layer_sizes;  // "Layer Sizes" less the embedding width
  std::vector<std::string> fm_layers;
  std::vector<std::string> dropout_probs;
  std::vector<std::string> kernel_sizes;
  std::vector<std::string> strides;
  std::vector<std::string> dilations;
  std::vector<std::string> pooling_layers;
  std::vector<std::string> attn_heads;
  int initial_input_size = 0;
  int body_count = 0;
  int tabular_count = 0;
  bool build_tabular = true;

  void set_input_size(long long value) const;
  // Adds `parameters` to the trainable list, each tensor once.
  void add_trainable(const std::vector<at::Tensor>& parameters) const;
  // Copies a configurable model's error text into the trainer; refuses anything but "None".
  void accept(const std::string& error_text) const;
};

// "Device String" for the given CUDA answer and "Device" value.
std::string choose_device(bool cuda_available, const std::string& device);

void build_image_body(Assembly& assembly);
void build_tabular_model(Assembly& assembly);
void build_final_layer(Assembly& assembly);
void build_optimizer(Assembly& assembly);
void reload_checkpoint(Assembly& assembly);

}  // namespace vandel

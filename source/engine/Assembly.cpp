/*
 * Builds the network and the optimizer from the trainer's settings in one fixed sequence of steps.
 * An Assembly record carries the values of a run from step to step, while lasting results go into
 * the trainer itself. A step that cannot use its settings throws AssemblyRefusal, which ends the
 * run inside the guard of prepModel. The order matters: bodies may change the input size that the
 * tabular model takes, and the optimizer comes after all parts of the network.
 */
#include <algorithm>
#include <iostream>

#include "VdHelpers.h"
#include "common/Params.h"
#include "data/DataAugDataset.h"
#include "engine/Assembly.h"
#include "engine/Guard.h"
#include "engine/ModelSummary.h"
#include "models/CustomConv.h"

namespace vandel {
namespace {

const char* const kLayerSizesMessage =
    "Layer Sizes must be a space-delimited string of at least one integer or decimal.";

// A second assembly must build the same network as the first: nothing of an earlier one stays.
void reset_network(VdTrainer& trainer) {
  trainer.optimizer.reset();
  trainer.train_params.clear();
  trainer.drop_parts();
  // set_input_size overwrites this setting during a run. If an earlier run raised a host value of
  // 4 to 132, the next one would start from 132 without this line.
  trainer.params["Input Size"] = trainer.host_input_size;
}

// Step 5: the last "Layer Sizes" token is the embedding width; the others are hidden sizes.
void take_embedding_width(Assembly& assembly) {
  auto& trainer = assembly.trainer;
  if (assembly.layer_sizes.empty()) throw AssemblyRefusal(kLayerSizesMessage);
  try {
    // std::stoll reads the leading integer and ignores what follows, so "64.5" gives 64. Text
    // without leading digits, or a number out of range, throws and is turned into a refusal below.
    trainer.embed_size = std::stoll(assembly.layer_sizes.back());
    trainer.params["embed_size"] = std::to_string(trainer.embed_size);
  } catch (const std::exception& e) {
    throw AssemblyRefusal(std::string(e.what()) + "  " + kLayerSizesMessage);
  }
  // Only the hidden sizes stay: "256 128 64" leaves 256 and 128 here and makes 64 the embedding
  // width.
  assembly.layer_sizes.pop_back();
  if (trainer.embed_size < 1)
    throw AssemblyRefusal("Expected an embedding width (the last of the Layer Sizes) of at least 1, got " +
                          std::to_string(trainer.embed_size) + ".");
  assembly.embedding_width = trainer.embed_size;
}

// The image setting is tested first, so a run with both image and text bodies is labelled "Image
// Model".
std::string network_kind(ParamStore params) {
  if (param_is(params, "Do Image Model", "true")) return "Image Model";
  if (param_is(params, "Do Text Model", "true")) return "Text Model";
  return "Pretrained Tabular";
}

void assemble(Assembly& assembly) {
  auto& trainer = assembly.trainer;
  // Settings written to trainer.params below, such as "Device String", are read back through
  // `params`, so it has to be a live view of the map and not a snapshot.
  const auto params = trainer_params(trainer.params);
  reset_network(trainer);

  trainer.cuda_available = torch::cuda::is_available();
  trainer.params["Device String"] = choose_device(trainer.cuda_available, param_text(params, "Device"));
  assembly.device = param_text(params, "Device String");

  // Has to come before the column count, which dereferences the dataset.
  if (!assembly.data.dataset)
    throw AssemblyRefusal("Expected a data set whose loader was built, got one without a dataset.");
  assembly.tabular_columns = assembly.data.dataset->columns;

  assembly.layer_sizes = setting_tokens(params, "Layer Sizes");
  assembly.dropout_probs = setting_tokens(params, "Dropout Probs");
  assembly.pooling_layers = setting_tokens(params, "Pooling Layers");
  assembly.activation = param_text(params, "Activation");
  assembly.norm = param_text(params, "Norm");
  // Needs the tokens of "Layer Sizes" read above, and must run before the bodies, since
  // read_conv_stack takes the remaining sizes and the embedding width.
  take_embedding_width(assembly);

  // Read after reset_network, so this is the host's value; set_input_size later changes input_size
  // but not this copy.
  assembly.initial_input_size = param_int(params, "Input Size");
  assembly.input_size = assembly.initial_input_size;

  if (param_is(params, "Do Image Model", "true")) build_image_body(assembly);
  if (param_is(params, "Do Text Model", "true")) build_text_body(assembly);
  // Starts out true and is tested only after the image and text steps, which gives them the chance
  // to turn the tabular model off.
  if (assembly.build_tabular) {
    if (!param_is(params, "Pretrained Tabular", "None")) build_pretrained_tabular_body(assembly);
    build_tabular_model(assembly);
  }
  build_final_layer(assembly);
  // The totals wait until every part has been built, so that both counts are final.
  add_total_rows(network_kind(params), assembly.body_count, assembly.tabular_count, assembly.rows);
  build_optimizer(assembly);
  // Runs last, once the network and its optimizer exist.
  reload_checkpoint(assembly);
}

}  // namespace

// Without CUDA every request becomes "cpu", even "cuda:1". With CUDA only "auto" is translated;
// any other name passes through unchecked.
std::string choose_device(bool cuda_available, const std::string& device) {
  if (!cuda_available) return "cpu";
  return device == "auto" ? "cuda:0" : device;
}

std::vector<std::string> setting_tokens(ParamStore params, const std::string& key) {
  return splits(param_text(params, key), ' ');
}

// Valid only after take_embedding_width: before it, layer_sizes would still hold the embedding
// width and n_out would get a stale one.
void read_conv_stack(const Assembly& assembly, vision::models::CustomConvOptions& options) {
  const auto params = trainer_params(assembly.trainer.params);
  options.layer_sizes(assembly.layer_sizes)
      .num_linear(param_int(params, "Num Linear"))
      .kernel_sizes(setting_tokens(params, "Kernel Sizes"))
      .strides(setting_tokens(params, "Strides"))
      .dilations(setting_tokens(params, "Dilations"))
      .activation(assembly.activation)
      .dropouts(assembly.dropout_probs)
      .norm(assembly.norm)
      .pooling_layers(assembly.pooling_layers)
      .n_out(assembly.trainer.embed_size);
}

// The number and the text setting hold the same value in two places; changing both here keeps them
// in step.
void Assembly::set_input_size(long long value) {
  input_size = value;
  trainer.params["Input Size"] = std::to_string(value);
}

void Assembly::add_trainable(const std::vector<at::Tensor>& parameters) const {
  auto& list = trainer.train_params;
  for (const auto& parameter : parameters) {
    const bool listed = std::any_of(list.begin(), list.end(), [&](const at::Tensor& t) {
      // Compares identity, not values: == on tensors works element by element, and two distinct
      // parameters may hold equal numbers. This keeps a shared parameter from being listed twice.
      return t.unsafeGetTensorImpl() == parameter.unsafeGetTensorImpl();
    });
    if (!listed) list.push_back(parameter);
  }
}

void Assembly::remove_trainable(const std::vector<at::Tensor>& parameters) const {
  auto& list = trainer.train_params;
  // The parameters that stay keep their order, and tensors that were never listed are simply
  // ignored.
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](const at::Tensor& t) {
                              return std::any_of(parameters.begin(), parameters.end(), [&](const at::Tensor& p) {
                                return t.unsafeGetTensorImpl() == p.unsafeGetTensorImpl();
                              });
                            }),
             list.end());
}

void Assembly::accept(const std::string& error_text) const {
  // Stored before the throw, so the trainer holds the model's text either way; "None" is the text
  // that means success.
  trainer.exception_text = error_text;
  if (error_text != "None") throw AssemblyRefusal(error_text);
}

}  // namespace vandel

int VdTrainer::prepModel(VdData* data, VdModelSummary* rows) {
  return vandel::guarded(exception_text, vandel::Echo::Console, [&] {
    // The record lives for this one call and refers to the trainer and the data, so nothing may
    // keep it afterwards.
    vandel::Assembly assembly{*this, *data, rows};
    vandel::assemble(assembly);
    return 0;
  });
}

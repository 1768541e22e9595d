#include <iostream>

#include "common/Params.h"
#include "data/DataAugDataset.h"
#include "engine/Assembly.h"
#include "engine/ModelKinds.h"
#include "engine/ModelSummary.h"
#include "models/CustomConv.h"
#include "models/FTTransformer.h"
#include "models/MLP.h"
#include "models/MixedModel.h"
#include "models/RBM.h"

namespace vandel {
namespace {

// `width`: the width of the rows the model returns.
template <typename Model>
void keep_tabular(Assembly& assembly, std::shared_ptr<Model> model, const char* console_name, long long width) {
  assembly.accept(model->error_text);
  // Appended, never replacing: a body built before must stay trainable behind any tabular model.
  assembly.add_trainable(model->parameters());
  model->to(torch::Device(assembly.device));
  if (console_name != nullptr) std::cout << "Using model: " << console_name << std::endl;
  pdump(*model, 0, assembly.rows, &assembly.tabular_count);
  assembly.trainer.tabular_net = torch::nn::AnyModule(model);
  assembly.embedding_width = width;
}

// The mixed model is fitted on the data set's own columns by a path that runs no body, so a body
// in front of it would be left untrained and its width would not match the columns.
void refuse_body_before_mixed_model(const VdTrainer& trainer) {
  if (!trainer.image_net.is_empty() || trainer.script_net)
    throw AssemblyRefusal(
        "Tabular Model 4 (MixedModel) fits the tabular columns alone; expected Do Image Model and Do Text Model "
        "false, got an image or text body in front of it.");
}

void keep_mixed_model(Assembly& assembly, bool norm_first) {
  auto& trainer = assembly.trainer;
  refuse_body_before_mixed_model(trainer);
  const auto& params = trainer.params;
  const int input_size = param_int(params, "Input Size");
  const int fixed_effects = param_int(params, "Fixed Effects");
  const int subjects = param_int(params, "Num Subjects");
  const int train_rows = param_int(params, "Num Train");
  const auto& activation = param_text(params, "Activation");
  const auto& covariance = param_text(params, "Covariance Structure");
  trainer.mixed_model = std::make_shared<vision::models::MixedModelImpl>(
      input_size, fixed_effects, subjects, train_rows, norm_first, activation, covariance, assembly.device);
  assembly.accept(trainer.mixed_model->error_text);
  // Only the variance parameters are trained; the effects are closed-form results of the loss.
  trainer.train_params = trainer.mixed_model->parameters();
  trainer.mixed_model->to(torch::Device(assembly.device));
  std::cout << "Using model: MixedModel" << std::endl;
  pdump(*trainer.mixed_model, 0, assembly.rows, &assembly.tabular_count);
  trainer.tabular_net = torch::nn::AnyModule(trainer.mixed_model);
}

}  // namespace

void build_tabular_model(Assembly& assembly) {
  const auto& trainer = assembly.trainer;
  const auto& params = trainer.params;
  const bool norm_first = param_is(params, "Norm First", "Batch");
  const long long width = trainer.embed_size;
  const auto kind = tabular_model_kind(trainer.tabular_model);
  // Any other number builds no tabular model: the body's output goes to the final layer.
  if (!kind) return;

  switch (*kind) {
    case TabularModel::MLP: {
      const int input_size = param_int(params, "Input Size");
      const auto& norm = param_text(params, "Norm");
      const auto& activation = param_text(params, "Activation");
      keep_tabular(assembly,
                   std::make_shared<vision::models::MLPImpl>(input_size, assembly.layer_sizes, assembly.fm_layers,
                                                             assembly.dropout_probs, norm, activation, width,
                                                             assembly.data.has_column_values, norm_first),
                   nullptr, width);
      return;
    }
    case TabularModel::CustomConv1d: {
      const int input_size = param_int(params, "Input Size");
      const int linear_layers = param_int(params, "Num Linear");
      const auto& activation = param_text(params, "Activation");
      const auto& norm = param_text(params, "Norm");
      auto model = std::make_shared<vision::models::CustomConv1dImpl>(
          input_size, assembly.layer_sizes, linear_layers, assembly.kernel_sizes, assembly.strides, assembly.dilations,
          activation, assembly.dropout_probs, norm, assembly.pooling_layers, width, norm_first);
      keep_tabular(assembly, model, "CustomConv1d", model->output_width);
      return;
    }
    case TabularModel::FTTransformer: {
      const int input_size = param_int(params, "Input Size");
      const auto& activation = param_text(params, "Activation");
      const auto& norm = param_text(params, "Norm");
      keep_tabular(assembly,
                   std::make_shared<vision::models::FTTransformerImpl>(
                       input_size, width, assembly.layer_sizes, assembly.attn_heads, assembly.dropout_probs, activation,
                       norm, assembly.device, assembly.data.has_column_values, norm_first),
                   nullptr, width);
      return;
    }
    case TabularModel::RBM: {
      const bool use_knots = param_is(params, "Use Data As Knots", "1");
      const at::Tensor knots = use_knots ? assembly.data.builtDataset().get_inputs() : at::Tensor();
      const int input_size = param_int(params, "Input Size");
      const auto& basis = param_text(params, "Basis Function");
      keep_tabular(assembly,
                   std::make_shared<vision::models::RBMImpl>(input_size, knots, use_knots, basis, assembly.layer_sizes,
                                                             width, norm_first, assembly.device),
                   nullptr, width);
      return;
    }
    case TabularModel::MixedModel:
      keep_mixed_model(assembly, norm_first);
      return;
  }
}

void build_final_layer(Assembly& assembly) {
  auto& trainer = assembly.trainer;
  if (tabular_model_kind(trainer.tabular_model) == TabularModel::MixedModel) {
    // An image body on a data set without tabular columns skips the tabular stage altogether.
    refuse_body_before_mixed_model(trainer);
    return;
  }
  // The host sizes its embedding rows by "embed_size": it must read the width the final layer takes.
  trainer.embed_size = assembly.embedding_width;
  trainer.params["embed_size"] = std::to_string(trainer.embed_size);
  trainer.out_linear = std::make_shared<torch::nn::Linear>(
      torch::nn::LinearOptions(trainer.embed_size, static_cast<int64_t>(assembly.data.num_classes)));
  assembly.add_trainable((*trainer.out_linear)->parameters());
  (*trainer.out_linear)->to(torch::Device(assembly.device));
  add_linear_row(**trainer.out_linear, assembly.rows, &assembly.tabular_count);
}

}  // namespace vandel

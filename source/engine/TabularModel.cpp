#include <iostream>
#include <stdexcept>

#include "VdHelpers.h"
#include "common/Params.h"
#include "data/DataAugDataset.h"
#include "engine/Assembly.h"
#include "engine/BatchLoop.h"
#include "engine/ModelKinds.h"
#include "engine/ModelSummary.h"
#include "engine/Responses.h"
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

std::string columns_text(size_t columns) {
  return std::to_string(columns) + (columns == 1 ? " tabular column" : " tabular columns");
}

// The rows a tabular model gets are the data set's own, or a body's output joined with the
// tabular columns that the batches carry beside images or texts: a model built for another width
// fails in its first batch with libtorch's shape text. A pretrained tabular body hands on what it
// returns, whose width assembly measured.
void refuse_unfit_input_size(const Assembly& assembly) {
  const auto& trainer = assembly.trainer;
  if (!param_is(trainer_params(trainer.params), "Pretrained Tabular", "None")) return;
  const bool body = !trainer.image_net.is_empty() || trainer.script_net;
  const size_t columns = body && !batch_layout(assembly.data).tabular ? 0 : assembly.tabular_columns;
  const int given = assembly.initial_input_size;
  if (!body && columns == 0)
    throw AssemblyRefusal(
        "The tabular model has no input: the data set has no tabular columns and no body is built (Do Image Model, "
        "Do Text Model).");
  if (given >= 0 && static_cast<size_t>(given) == columns) return;
  const std::string beside = body ? ", which reach the tabular model beside the body's " +
                                        std::to_string(assembly.input_size - given) + " values"
                                  : "";
  throw AssemblyRefusal("Input Size " + std::to_string(given) + " does not fit the data set's " +
                        columns_text(columns) + beside + ": expected Input Size " + std::to_string(columns) + ".");
}

// The mixed model reads its fixed and random columns from the first of the data set's rows and,
// with subjects, the subject id from the column after them, which must be the last: a row without
// them fails in libtorch, and an id read from another column would fit the wrong subjects.
// Without subjects, columns after its own are left unread.
void refuse_unfit_mixed_columns(const Assembly& assembly, const vision::models::MixedModelImpl& model) {
  const auto columns = static_cast<int64_t>(assembly.tabular_columns);
  const bool subjects = model.has_subjects != 0;
  const int64_t read = model.input_size + model.has_subjects;
  if (subjects ? columns == read : columns >= read) return;
  const std::string expected = std::to_string(columns - model.has_subjects) + (subjects ? "" : " or less");
  const std::string id =
      subjects ? " and, with Num Subjects " + std::to_string(model.num_subjects) + ", the subject id last" : "";
  throw AssemblyRefusal("Input Size " + std::to_string(model.input_size) + " does not fit the data set's " +
                        columns_text(assembly.tabular_columns) +
                        ": the mixed model reads Input Size fixed and random columns" + id + "; expected Input Size " +
                        expected + ".");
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
  const auto params = trainer_params(trainer.params);
  const auto options = vision::models::MixedModelOptions(assembly.input_size)
                           .fixed_effects(param_int(params, "Fixed Effects"))
                           .num_subjects(param_int(params, "Num Subjects"))
                           .num_train(param_int(params, "Num Train"))
                           .norm_first(norm_first)
                           .activation(assembly.activation)
                           .covariance(param_text(params, "Covariance Structure"))
                           .device(assembly.device);
  trainer.mixed_model = std::make_shared<vision::models::MixedModelImpl>(options);
  assembly.accept(trainer.mixed_model->error_text);
  // Its options decide how many columns it reads: they are checked first.
  refuse_unfit_mixed_columns(assembly, *trainer.mixed_model);
  // Only the variance parameters are trained; the effects are closed-form results of the loss.
  trainer.train_params = trainer.mixed_model->parameters();
  trainer.mixed_model->to(torch::Device(assembly.device));
  std::cout << "Using model: MixedModel" << std::endl;
  pdump(*trainer.mixed_model, 0, assembly.rows, &assembly.tabular_count);
  trainer.tabular_net = torch::nn::AnyModule(trainer.mixed_model);
}

// The final layer has one output per class of the data set, and the host reads rows of the
// responses' width: a set described without a class count, or with one that the responses do not
// add up to, would give rows of another width than the host sized its vectors by.
void refuse_unfit_class_count(const Assembly& assembly) {
  const int64_t outputs = read_responses(assembly.trainer.params).outputs();
  const auto classes = static_cast<int64_t>(assembly.data.num_classes);
  if (classes == outputs) return;
  const auto counted = [](int64_t n) { return std::to_string(n) + (n == 1 ? " class" : " classes"); };
  throw AssemblyRefusal(
      "Expected a data set of " + counted(outputs) + ", the outputs that the responses need (Response Size " +
      param_text(trainer_params(assembly.trainer.params), "Response Size") + "), got " + counted(classes) +
      ": the final layer has one output per class (VdDataSetNum or the class folders set the count).");
}

}  // namespace

void build_tabular_model(Assembly& assembly) {
  const auto& trainer = assembly.trainer;
  const auto params = trainer_params(trainer.params);
  const bool norm_first = param_is(params, "Norm First", "Batch");
  const long long width = trainer.embed_size;
  const auto kind = tabular_model_kind(trainer.tabular_model);
  // Any other number builds no tabular model: the body's output goes to the final layer.
  if (!kind) return;
  if (*kind != TabularModel::MixedModel) refuse_unfit_input_size(assembly);

  switch (*kind) {
    case TabularModel::MLP: {
      const auto options = vision::models::MLPOptions(assembly.input_size)
                               .layer_sizes(assembly.layer_sizes)
                               .fm_layers(setting_tokens(params, "FM Layers"))
                               .dropouts(assembly.dropout_probs)
                               .norm(assembly.norm)
                               .activation(assembly.activation)
                               .n_out(width)
                               .x_weight(assembly.data.has_column_values)
                               .bn_input(norm_first);
      keep_tabular(assembly, std::make_shared<vision::models::MLPImpl>(options), nullptr, width);
      return;
    }
    case TabularModel::CustomConv1d: {
      vision::models::CustomConv1dOptions options(assembly.input_size);
      options.norm_first(norm_first);
      read_conv_stack(assembly, options);
      auto model = std::make_shared<vision::models::CustomConv1dImpl>(options);
      keep_tabular(assembly, model, "CustomConv1d", model->output_width);
      return;
    }
    case TabularModel::FTTransformer: {
      const auto options = vision::models::FTTransformerOptions(assembly.input_size)
                               .d(width)
                               .layer_sizes(assembly.layer_sizes)
                               .attn_heads(setting_tokens(params, "Attn Heads"))
                               .dropouts(assembly.dropout_probs)
                               .activation(assembly.activation)
                               .norm(assembly.norm)
                               .device(assembly.device)
                               .feature_weights(assembly.data.has_column_values)
                               .norm_first(norm_first);
      keep_tabular(assembly, std::make_shared<vision::models::FTTransformerImpl>(options), nullptr, width);
      return;
    }
    case TabularModel::RBM: {
      const bool use_knots = param_is(params, "Use Data As Knots", "1");
      const auto options = vision::models::RBMOptions(assembly.input_size)
                               .centers(use_knots ? assembly.data.builtDataset().get_inputs() : at::Tensor())
                               .use_centers(use_knots)
                               .basis(param_text(params, "Basis Function"))
                               .layer_sizes(assembly.layer_sizes)
                               .out_features(width)
                               .norm_first(norm_first)
                               .device(assembly.device);
      keep_tabular(assembly, std::make_shared<vision::models::RBMImpl>(options), nullptr, width);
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
  refuse_unfit_class_count(assembly);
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

#include <iostream>

#include "common/Params.h"
#include "data/DataAugDataset.h"
#include "engine/Assembly.h"
#include "engine/ModelKinds.h"
#include "engine/ModelSummary.h"
#include "models/CustomConv.h"
#include "models/EfficientNetB0.h"
#include "models/LeNet.h"
#include "models/Pooling.h"
#include "nn/models/NFNet.h"

namespace vandel {
namespace {

// LeNet and CustomConv2d flatten their feature maps with a view, which a channels-last map does
// not allow; they stay contiguous.
enum class Layout { Contiguous, ChannelsLast };

// libtorch's CPU convolutions run on channels-last maps without reordering input and weight to
// the blocked layout of their kernels and back. The body's 4-D parameters are stored that way
// once, here, and the network forward hands such a body its batches in that layout too. Values
// and shapes stay, and with them the checkpoints' content.
void to_channels_last(torch::nn::Module& model) {
  torch::NoGradGuard no_grad;
  for (auto& parameter : model.parameters())
    if (parameter.dim() == 4) parameter.set_data(parameter.contiguous(torch::MemoryFormat::ChannelsLast));
}

// `width`: the width of the rows the model returns.
template <typename Model>
void keep_builtin(Assembly& assembly, std::shared_ptr<Model> model, const char* name, long long width, Layout layout) {
  auto& trainer = assembly.trainer;
  if (layout == Layout::ChannelsLast) to_channels_last(*model);
  trainer.train_params.clear();
  assembly.add_trainable(model->parameters());
  model->to(torch::Device(assembly.device));
  std::cout << "Using model: " << name << std::endl;
  pdump(*model, 0, assembly.rows, &assembly.body_count);
  trainer.image_net = torch::nn::AnyModule(model);
  assembly.embedding_width = width;
  assembly.build_tabular = assembly.tabular_columns != 0;
}

std::string sides_text(const vision::models::ImageSides& sides) {
  if (sides.empty()) return "no image: its layers leave its own Image Size no maps";
  const auto pixels = [](int64_t side) { return std::to_string(side) + " pixels a side"; };
  if (sides.largest == vision::models::ImageSides().largest) return "images of at least " + pixels(sides.smallest);
  if (sides.smallest == sides.largest) return "images of " + pixels(sides.smallest) + " only";
  return "images of " + std::to_string(sides.smallest) + " to " + pixels(sides.largest);
}

// Images the body cannot take would reach it in the first batch and fail there with libtorch's
// shape text; the data set's side is known now.
void refuse_unfit_images(const Assembly& assembly, const char* name, const vision::models::ImageSides& sides) {
  const auto& set = *assembly.data.dataset;
  if (!set.has_images || sides.contains(set.image_size)) return;
  throw AssemblyRefusal("The data set's Image Size " + std::to_string(set.image_size) + " does not fit " + name +
                        ", which takes " + sides_text(sides) + ".");
}

// EfficientNet-B0 and NFNet34 end in an adaptive pooling and take images of any side.
void build_builtin(Assembly& assembly, ImageBody kind) {
  const long long width = assembly.trainer.embed_size;
  switch (kind) {
    case ImageBody::LeNet5: {
      auto model = std::make_shared<vision::models::LeNetImpl>(width, 5);
      refuse_unfit_images(assembly, "LeNet5", model->image_sides());
      keep_builtin(assembly, model, "LeNet5", width, Layout::Contiguous);
      break;
    }
    case ImageBody::CustomConv2d: {
      vision::models::CustomConv2dOptions options;
      options.image_size(param_int(trainer_params(assembly.trainer.params), "Image Size"));
      read_conv_stack(assembly, options);
      auto model = std::make_shared<vision::models::CustomConv2dImpl>(options);
      assembly.accept(model->error_text);
      refuse_unfit_images(assembly, "CustomConv2d", model->image_sides());
      keep_builtin(assembly, model, "CustomConv2d", model->output_width, Layout::Contiguous);
      if (assembly.tabular_columns != 0) assembly.layer_sizes.clear();
      break;
    }
    case ImageBody::EfficientNetB0:
      keep_builtin(assembly, std::make_shared<vision::models::EfficientNetB0>(width), "EfficientNetB0", width,
                   Layout::ChannelsLast);
      break;
    case ImageBody::NFNet34:
      keep_builtin(assembly, std::make_shared<vision::models::NFNet34Impl>(width, false), "NFNet34", width,
                   Layout::ChannelsLast);
      break;
  }
}

// The pooling head's module for the last "Pooling Layers" token, with the width it hands on.
torch::nn::AnyModule make_pool(const std::string& token, const at::Tensor& probe, long long* width) {
  if (token == "Avg") {
    *width = probe.size(1);
    return torch::nn::AnyModule(torch::nn::AdaptiveAvgPool2d(1));
  }
  if (token == "Max") {
    *width = probe.size(1);
    return torch::nn::AnyModule(torch::nn::AdaptiveMaxPool2d(1));
  }
  if (token == "Cat") {
    *width = 2 * probe.size(1);
    return torch::nn::AnyModule(std::make_shared<vision::models::AdaptiveConcatPool2dImpl>());
  }
  *width = probe.numel();
  return torch::nn::AnyModule(torch::nn::Flatten());
}

void build_script_body(Assembly& assembly) {
  auto& trainer = assembly.trainer;
  const torch::Device device(assembly.device);
  load_pretrained_body(assembly, "Pretrained Path");

  const int side = param_int(trainer_params(trainer.params), "Image Size");
  const auto probe = trainer.script_net->forward({torch::randn({1, 3, side, side}).to(device)});
  if (!probe.isTensor())
    throw AssemblyRefusal("Expected the pretrained image body to return a tensor, got " + probe.tagKind() + ".");
  const auto features = probe.toTensor();

  const std::string token = assembly.pooling_layers.empty() ? "None" : assembly.pooling_layers.back();
  if (token != "Avg" && token != "Max" && token != "Cat" && token != "None")
    throw AssemblyRefusal("Pooling layers must be Avg, Max, Cat, or None");

  long long pooled_width = 0;
  auto pool = make_pool(token, features, &pooled_width);
  trainer.pool_head = std::make_shared<torch::nn::Sequential>();
  assembly.add_trainable(pool.ptr()->parameters());
  pool.ptr()->to(device);
  pdump(*pool.ptr(), 0, assembly.rows, &assembly.body_count);
  (*trainer.pool_head)->push_back(std::move(pool));
  assembly.set_input_size(assembly.initial_input_size + pooled_width);
}

}  // namespace

void build_image_body(Assembly& assembly) {
  const auto kind = image_body_kind(assembly.trainer.image_model);
  if (kind) {
    build_builtin(assembly, *kind);
    if (!assembly.trainer.script_net && assembly.tabular_columns != 0)
      assembly.set_input_size(assembly.input_size + assembly.embedding_width);
  } else {
    build_script_body(assembly);
  }
}

}  // namespace vandel

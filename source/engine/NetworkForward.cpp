#include "engine/NetworkForward.h"

#include "common/Params.h"

namespace vandel {
namespace {

at::Tensor text_embedding(VdTrainer& trainer, const ForwardSettings& settings, const at::Tensor& data) {
  const auto ids = data.select(2, 0).contiguous().to(torch::kLong).to(settings.device);
  std::vector<torch::jit::IValue> inputs{ids};
  if (settings.text_mask) inputs.emplace_back(data.select(2, 1).contiguous().to(torch::kLong).to(settings.device));
  const auto hidden = text_hidden_states(trainer.script_net->forward(inputs));
  if (!settings.hf_tokenizer) return hidden.select(1, 0);
  // The last token before the padding; a row of padding only reads position -1, the last one. A
  // position beyond the body's tokens is left to the index check rather than wrapped around.
  const auto last = ((ids != 0).sum(1) - 1).to(hidden.device());
  const auto position = torch::where(last < 0, last + hidden.size(1), last);
  const auto rows = torch::arange(hidden.size(0), torch::TensorOptions().dtype(torch::kLong).device(hidden.device()));
  return hidden.index({rows, position});
}

// A built-in body whose convolution weights assembly stored channels-last gets its batches in
// that layout too, rather than having its first convolution convert them. Weights whose layouts
// coincide (1 x 1 and depthwise kernels) say nothing either way.
bool takes_channels_last(const torch::nn::Module& body) {
  for (const auto& parameter : body.parameters())
    if (parameter.dim() == 4 && !parameter.is_contiguous())
      return parameter.is_contiguous(torch::MemoryFormat::ChannelsLast);
  return false;
}

}  // namespace

at::Tensor text_hidden_states(const c10::IValue& result) {
  const std::string expected =
      "Expected the text body to return a tuple whose first element is a batch x tokens x features tensor";
  if (!result.isTuple()) throw std::runtime_error(expected + ", got " + result.tagKind() + ".");
  const auto& elements = result.toTupleRef().elements();
  if (elements.empty() || !elements[0].isTensor())
    throw std::runtime_error(
        expected + ", got " +
        (elements.empty() ? std::string("an empty tuple") : "a tuple of " + elements[0].tagKind()) + ".");
  const auto hidden = elements[0].toTensor();
  // A position or a feature dimension that is not there would pick the wrong values, not fail.
  if (hidden.dim() != 3)
    throw std::runtime_error(expected + ", got one of " + std::to_string(hidden.dim()) + " dimensions.");
  return hidden;
}

ForwardSettings forward_settings(const VdTrainer& trainer) {
  const auto params = trainer_params(trainer.params);
  ForwardSettings settings;
  settings.device = torch::Device(param_text(params, "Device String"));
  settings.text_mask = param_is(params, "Tokenizer Mask", "true");
  settings.hf_tokenizer = param_is(params, "Tokenizer Type", "HF");
  settings.pointnet = param_is(params, "Pretrained Tabular", "PointNet");
  return settings;
}

NetworkOutput forward_network(VdTrainer& trainer, const ForwardSettings& settings, const at::Tensor& data,
                              const at::Tensor& tab, bool text) {
  at::Tensor e;
  const bool has_body = !trainer.image_net.is_empty() || trainer.script_net != nullptr;
  if (!trainer.image_net.is_empty()) {
    const bool channels_last = data.dim() == 4 && takes_channels_last(*trainer.image_net.ptr());
    e = trainer.image_net.forward<at::Tensor>(channels_last ? data.contiguous(torch::MemoryFormat::ChannelsLast)
                                                            : data);
  } else if (trainer.script_net && text) {
    e = text_embedding(trainer, settings, data);
  } else if (trainer.script_net) {
    const auto input = settings.pointnet ? data.reshape({data.size(0), 3, -1}) : data;
    e = trainer.script_net->forward({input}).toTensor();
  }

  if (!trainer.tabular_net.is_empty()) {
    if (has_body) {
      if (trainer.pool_head) e = (*trainer.pool_head)->forward(e);
      e = e.view({e.size(0), -1});
      if (tab.defined()) e = torch::cat({e, tab}, 1);
      e = trainer.tabular_net.forward<at::Tensor>(e);
    } else {
      e = trainer.tabular_net.forward<at::Tensor>(data);
    }
  }
  if (!e.defined())
    throw std::runtime_error("The network has neither a body nor a tabular model; prepare the model first.");
  return {e, trainer.out_linear ? (*trainer.out_linear)->forward(e) : e};
}

void set_training_mode(VdTrainer& trainer, bool training) {
  trainer.for_each_part([&](const VdTrainer::NetworkPart& part) {
    std::visit([&](auto* module) { module->train(training); }, part.module);
  });
}

void prepare_for_inference(VdTrainer& trainer, const torch::Device& device) {
  trainer.for_each_part([&](const VdTrainer::NetworkPart& part) {
    std::visit(
        [&](auto* module) {
          module->eval();
          module->to(device);
        },
        part.module);
  });
}

}  // namespace vandel

#include "engine/NetworkForward.h"

#include "common/Params.h"

namespace vandel {
namespace {

// The ids of a text batch, on the body's device.
at::Tensor token_ids(const ForwardSettings& settings, const at::Tensor& data) {
  return data.select(2, 0).contiguous().to(torch::kLong).to(settings.device);
}

// The hidden states a text body returns for a batch.
at::Tensor run_text_body(VdTrainer& trainer, const ForwardSettings& settings, const at::Tensor& data,
                         const at::Tensor& ids) {
  std::vector<torch::jit::IValue> inputs{ids};
  if (settings.text_mask) inputs.emplace_back(data.select(2, 1).contiguous().to(torch::kLong).to(settings.device));
  return text_hidden_states(trainer.script_net->forward(inputs));
}

// The embedding of each text row in the body's hidden states, one row per text.
at::Tensor text_embedding(const ForwardSettings& settings, const at::Tensor& hidden, const at::Tensor& ids) {
  if (!settings.hf_tokenizer) return hidden.select(1, 0);
  // The last token before the padding; a row of padding only reads position -1, the last one. A
  // position beyond the body's tokens is left to the index check rather than wrapped around.
  const auto last = ((ids != 0).sum(1) - 1).to(hidden.device());
  const auto position = torch::where(last < 0, last + hidden.size(1), last);
  const auto rows = torch::arange(hidden.size(0), torch::TensorOptions().dtype(torch::kLong).device(hidden.device()));
  return hidden.index({rows, position});
}

// The setting that chose the body of a trainer, and its value: what a host changes when the body
// does not fit. Assembly loads the tabular body of "Pretrained Tabular Path" in place of any
// other TorchScript body whenever "Pretrained Tabular" is not "None".
std::string body_setting(const VdTrainer& trainer) {
  if (!trainer.image_net.is_empty()) return "Image Model " + std::to_string(trainer.image_model);
  const auto params = trainer_params(trainer.params);
  const std::string key =
      param_is(params, "Pretrained Tabular", "None") ? "Pretrained Path" : "Pretrained Tabular Path";
  return key + " " + param_text(params, key);
}

std::string count_of(int64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// Every later stage takes row r of the body's result for sample r: a result of other rows would
// put one sample's values into another's row (a text body's hidden states of one row would even
// be read for every row), or leave rows of the host's vectors unwritten.
void check_body_rows(const VdTrainer& trainer, const at::Tensor& result, int64_t samples) {
  if (result.dim() > 0 && result.size(0) == samples) return;
  const std::string got = result.dim() == 0 ? "a single value" : count_of(result.size(0), "row", "rows");
  throw std::runtime_error("The body of " + body_setting(trainer) + " returned " + got + " for a batch of " +
                           count_of(samples, "sample", "samples") + ", expected one row per sample.");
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
  const bool text_body = trainer.image_net.is_empty() && trainer.script_net && text;
  at::Tensor ids;
  if (!trainer.image_net.is_empty()) {
    const bool channels_last = data.dim() == 4 && takes_channels_last(*trainer.image_net.ptr());
    e = trainer.image_net.forward<at::Tensor>(channels_last ? data.contiguous(torch::MemoryFormat::ChannelsLast)
                                                            : data);
  } else if (text_body) {
    ids = token_ids(settings, data);
    e = run_text_body(trainer, settings, data, ids);
  } else if (trainer.script_net) {
    const auto input = settings.pointnet ? data.reshape({data.size(0), 3, -1}) : data;
    e = trainer.script_net->forward({input}).toTensor();
  }
  if (has_body) check_body_rows(trainer, e, data.size(0));
  if (text_body) e = text_embedding(settings, e, ids);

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

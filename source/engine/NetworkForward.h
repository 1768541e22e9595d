#pragma once
// The one way a batch goes through the assembled network, shared by training, validation, the
// final pass and prediction, and the module-mode switches around it.

#include <torch/torch.h>

#include <string>

#include "engine/VdTrainer.h"

namespace vandel {

struct ForwardSettings {
  torch::Device device = torch::kCPU;
  bool text_mask = false;    // the text body also gets the attention mask
  bool hf_tokenizer = true;  // embedding of a text row: last non-padding token, else position 0
  bool pointnet = false;     // a tabular body that reads three coordinate planes
};

ForwardSettings forward_settings(const VdTrainer& trainer);

struct NetworkOutput {
  at::Tensor embedding;  // the input of the final layer
  at::Tensor output;     // the final layer's result (the embedding without one)
};

// The hidden states (batch x tokens x features) that a TorchScript text body returns as the first
// element of its tuple; refuses (std::runtime_error) any other result.
at::Tensor text_hidden_states(const c10::IValue& result);

// `tab` is the tabular part split off the target, or undefined; `text` says `data` holds token
// planes (B x L x 2: ids, mask). Refuses (std::runtime_error) a body whose result has other rows
// than `data` has samples, naming the setting that chose the body and both counts.
NetworkOutput forward_network(VdTrainer& trainer, const ForwardSettings& settings, const at::Tensor& data,
                              const at::Tensor& tab, bool text);

// Every present network part to training or evaluation mode.
void set_training_mode(VdTrainer& trainer, bool training);

// Prediction and the final pass: evaluation mode, and every part used by the forward on `device`.
void prepare_for_inference(VdTrainer& trainer, const torch::Device& device);

}  // namespace vandel

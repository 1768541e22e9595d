#pragma once
// The checkpoint file set: one file per trained part of a trainer, named by a common prefix.
//   "_optim.pt" optimizer state     "_inet.pt" built-in image body
//   "_jnet.pt"  TorchScript body    "_tnet.pt" tabular model       "_linp.pt" final layer
// Module files hold the parameters and buffers under their registered names, so a file set fits
// only a trainer assembled with the same configuration.

#include <torch/script.h>
#include <torch/torch.h>

#include <string>

namespace vandel {

void save_module(const torch::nn::Module& module, const std::string& path);
// Copies the stored values into the module's own tensors, so that the trainable list and the
// optimizer keep referring to them. A missing entry or a shape that differs is refused before
// anything of the module changes.
void load_module(torch::nn::Module& module, const std::string& path, const torch::Device& device);

void save_script(const torch::jit::Module& module, const std::string& path);
// As load_module, for a TorchScript body: the stored body's values go into `module`.
void load_script(torch::jit::Module& module, const std::string& path, const torch::Device& device);

void save_optimizer(const torch::optim::Optimizer& optimizer, const std::string& path);
void load_optimizer(torch::optim::Optimizer& optimizer, const std::string& path, const torch::Device& device);

}  // namespace vandel

#include "engine/Checkpoint.h"

#include <opencv2/core.hpp>
#include <opencv2/core/utils/filesystem.hpp>

#include <fstream>
#include <iostream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "engine/Assembly.h"
#include "engine/Params.h"

namespace vandel {
namespace {

using NamedTensors = std::vector<std::pair<std::string, at::Tensor>>;

std::string shape_text(const at::Tensor& tensor) {
  std::string text = "[";
  for (int64_t d = 0; d < tensor.dim(); ++d) text += (d ? ", " : "") + std::to_string(tensor.size(d));
  return text + "]";
}

void check_same_shape(const std::string& name, const at::Tensor& own, const at::Tensor& value) {
  if (value.sizes() != own.sizes())
    throw std::runtime_error("The checkpoint entry " + name + " has the shape " + shape_text(value) +
                             "; the model expects " + shape_text(own) + ".");
}

// Reads every stored tensor the module tree expects, checking shapes, before writing any.
void collect(torch::serialize::InputArchive& archive, torch::nn::Module& module, const std::string& prefix,
             NamedTensors& destinations, std::vector<at::Tensor>& stored) {
  auto take = [&](const std::string& key, const at::Tensor& own, bool is_buffer) {
    at::Tensor value;
    if (!archive.try_read(key, value, is_buffer))
      throw std::runtime_error("The checkpoint has no entry " + prefix + key + ".");
    // A buffer without values yet (a feature-weight row before its first input) takes the
    // stored shape: its shape comes from the data, not from the options.
    if (!(is_buffer && own.numel() == 0)) check_same_shape(prefix + key, own, value);
    destinations.emplace_back(prefix + key, own);
    stored.push_back(value);
  };
  for (const auto& parameter : module.named_parameters(/*recurse=*/false))
    take(parameter.key(), parameter.value(), false);
  for (const auto& buffer : module.named_buffers(/*recurse=*/false)) take(buffer.key(), buffer.value(), true);
  for (const auto& child : module.named_children()) {
    torch::serialize::InputArchive child_archive;
    if (!archive.try_read(child.key(), child_archive))
      throw std::runtime_error("The checkpoint has no module " + prefix + child.key() + ".");
    collect(child_archive, *child.value(), prefix + child.key() + ".", destinations, stored);
  }
}

void copy_all(const NamedTensors& destinations, const std::vector<at::Tensor>& stored) {
  torch::NoGradGuard no_grad;
  for (size_t i = 0; i < destinations.size(); ++i) {
    auto& own = destinations[i].second;
    if (own.sizes() == stored[i].sizes())
      own.copy_(stored[i]);
    else
      own.set_data(stored[i].to(own.options()));
  }
}

}  // namespace

void save_module(const torch::nn::Module& module, const std::string& path) {
  torch::serialize::OutputArchive archive;
  module.save(archive);
  archive.save_to(path);
}

void load_module(torch::nn::Module& module, const std::string& path, const torch::Device& device) {
  torch::serialize::InputArchive archive;
  archive.load_from(path, device);
  NamedTensors destinations;
  std::vector<at::Tensor> stored;
  collect(archive, module, "", destinations, stored);
  copy_all(destinations, stored);
}

void save_script(const torch::jit::Module& module, const std::string& path) { module.save(path); }

void load_script(torch::jit::Module& module, const std::string& path, const torch::Device& device) {
  const auto loaded = torch::jit::load(path, device);
  NamedTensors destinations;
  std::vector<at::Tensor> stored;
  auto pair_up = [&](auto own_list, auto stored_list) {
    std::map<std::string, at::Tensor> by_name;
    for (const auto& item : stored_list) by_name.emplace(item.name, item.value);
    for (const auto& item : own_list) {
      const auto found = by_name.find(item.name);
      if (found == by_name.end()) throw std::runtime_error("The checkpoint has no entry " + item.name + ".");
      check_same_shape(item.name, item.value, found->second);
      destinations.emplace_back(item.name, item.value);
      stored.push_back(found->second);
    }
  };
  pair_up(module.named_parameters(), loaded.named_parameters());
  pair_up(module.named_buffers(), loaded.named_buffers());
  copy_all(destinations, stored);
}

void save_optimizer(const torch::optim::Optimizer& optimizer, const std::string& path) {
  torch::serialize::OutputArchive archive;
  optimizer.save(archive);
  archive.save_to(path);
}

void load_optimizer(torch::optim::Optimizer& optimizer, const std::string& path, const torch::Device& device) {
  torch::serialize::InputArchive archive;
  archive.load_from(path, device);
  optimizer.load(archive);
}

namespace {

bool opens(const std::string& path) { return std::ifstream(path).good(); }

}  // namespace

void reload_checkpoint(Assembly& assembly) {
  auto& trainer = assembly.trainer;
  const auto& prefix = param_text(trainer.params, "Model Load Path");
  if (prefix.empty()) return;
  const torch::Device device(assembly.device);
  auto path_of = [&](const char* suffix) { return cv::utils::fs::canonical(prefix + suffix); };

  if (!trainer.image_net.is_empty() && opens(path_of("_inet.pt")))
    load_module(*trainer.image_net.ptr(), path_of("_inet.pt"), device);
  if (trainer.script_net && opens(path_of("_jnet.pt"))) load_script(*trainer.script_net, path_of("_jnet.pt"), device);
  if (!trainer.tabular_net.is_empty() && opens(path_of("_tnet.pt")))
    load_module(*trainer.tabular_net.ptr(), path_of("_tnet.pt"), device);
  if (trainer.out_linear && opens(path_of("_linp.pt"))) load_module(**trainer.out_linear, path_of("_linp.pt"), device);
  if (trainer.optimizer && opens(path_of("_optim.pt")))
    load_optimizer(*trainer.optimizer, path_of("_optim.pt"), device);
}

}  // namespace vandel

int VdTrainer::saveModel(std::string directory, std::string prefix) {
  try {
    if (!optimizer) throw std::runtime_error("Expected an assembled model with an optimizer; prepare the model first.");
    auto path_of = [&](const char* suffix) { return cv::utils::fs::join(directory, prefix + suffix); };
    vandel::save_optimizer(*optimizer, path_of("_optim.pt"));
    if (!image_net.is_empty()) vandel::save_module(*image_net.ptr(), path_of("_inet.pt"));
    if (script_net) vandel::save_script(*script_net, path_of("_jnet.pt"));
    if (!tabular_net.is_empty()) vandel::save_module(*tabular_net.ptr(), path_of("_tnet.pt"));
    if (out_linear) vandel::save_module(**out_linear, path_of("_linp.pt"));
    return 0;
  } catch (const std::exception& e) {
    exception_text = e.what();
    return 1;
  }
}

int VdTrainer::loadModel(std::string directory, std::string prefix) {
  try {
    if (!optimizer) throw std::runtime_error("Expected an assembled model with an optimizer; prepare the model first.");
    auto path_of = [&](const char* suffix) { return cv::utils::fs::join(directory, prefix + suffix); };
    // Every file the parts need must be there before any is read, so that a failed load leaves
    // the trainer as it was.
    std::vector<std::string> needed{path_of("_optim.pt")};
    if (!image_net.is_empty()) needed.push_back(path_of("_inet.pt"));
    if (script_net) needed.push_back(path_of("_jnet.pt"));
    if (!tabular_net.is_empty()) needed.push_back(path_of("_tnet.pt"));
    if (out_linear) needed.push_back(path_of("_linp.pt"));
    for (const auto& path : needed)
      if (!vandel::opens(path)) throw std::runtime_error("Cannot open the checkpoint file " + path + ".");

    const torch::Device device(vandel::param_text(params, "Device String"));
    vandel::load_optimizer(*optimizer, path_of("_optim.pt"), device);
    if (!image_net.is_empty()) vandel::load_module(*image_net.ptr(), path_of("_inet.pt"), device);
    if (script_net) vandel::load_script(*script_net, path_of("_jnet.pt"), device);
    if (!tabular_net.is_empty()) vandel::load_module(*tabular_net.ptr(), path_of("_tnet.pt"), device);
    if (out_linear) vandel::load_module(**out_linear, path_of("_linp.pt"), device);
    return 0;
  } catch (const std::exception& e) {
    exception_text = e.what();
    return 1;
  }
}

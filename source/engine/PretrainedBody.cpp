/*
 * Loads a TorchScript file as the network's body and finds out how wide its output is by running
 * one probe batch through it. Both builders follow the same path: refuse a built-in image model,
 * let load_pretrained_body install the frozen body in trainer.script_net and list its rows, run
 * the probe, then give the measured width to set_input_size. The load has to come before the
 * probe, which runs the body on the assembly's device in evaluation mode. Settings or files that
 * do not fit end in an AssemblyRefusal.
 */
#include <iostream>

#include "VdHelpers.h"
#include "common/Params.h"
#include "common/RegularFile.h"
#include "data/TextRowEncoder.h"
#include "engine/Assembly.h"
#include "engine/ModelSummary.h"
#include "engine/NetworkForward.h"

namespace vandel {
namespace {

// The wording affects the printed ids and values, not the width measured from the body's result.
const char* const kProbeSentence = "torch deep learning is wonderful and fantastic";

// Tensors of other types, such as integers, cannot require gradients, so there is nothing to
// switch off for them.
bool is_floating_or_complex(at::ScalarType type) { return at::isFloatingType(type) || at::isComplexType(type); }

// The forward pass takes every batch through a built-in image model when there is one, so a
// pretrained body behind it would be loaded, listed and sized for nothing.
void refuse_beside_builtin_image_model(const Assembly& assembly, const std::string& switch_text) {
  if (!assembly.trainer.image_net.is_empty())
    throw AssemblyRefusal(switch_text +
                          " needs Do Image Model false or a TorchScript image body (Image Model 4): "
                          "the built-in image model would take every batch and leave the pretrained body unused.");
}

// Covers the submodules too, since parameters() recurses by default, and copies tensor handles
// rather than data.
std::vector<at::Tensor> parameters_of(const torch::jit::Module& module) {
  std::vector<at::Tensor> parameters;
  for (const auto& parameter : module.parameters()) parameters.push_back(parameter);
  return parameters;
}

}  // namespace

// Compares the last 16 characters, so the directory does not matter. "BertTiny_body.pt" is exactly
// 16 long; "BertSmall_body.pt" is 17, which is why its first letter is missing from the second
// pattern. A shorter path returns early, as the subtraction below would wrap around.
bool takes_no_mask(const std::string& body_path) {
  constexpr size_t kTail = 16;
  if (body_path.size() < kTail) return false;
  const std::string tail = body_path.substr(body_path.size() - kTail);
  return tail == "BertTiny_body.pt" || tail == "ertSmall_body.pt";
}

void load_pretrained_body(Assembly& assembly, const std::string& path_key) {
  auto& trainer = assembly.trainer;
  const torch::Device device(assembly.device);
  const std::string path = param_text(trainer_params(trainer.params), path_key);
  // A setting left at its default names a file of another machine; libtorch's own text would
  // name neither the setting nor, for a FIFO, return at all.
  try {
    check_regular_file(path);
  } catch (const FileRefusal& refusal) {
    throw AssemblyRefusal(path_key + " " + path + " cannot be read (" + refusal.what() +
                          "); expected the file of a TorchScript body.");
  }
  // Loaded into a local first: if the file is refused, the trainer still has its previous body,
  // pooling head and trainable list.
  std::shared_ptr<torch::jit::Module> body;
  try {
    body = std::make_shared<torch::jit::Module>(torch::jit::load(path));
  } catch (const c10::Error& error) {
    throw AssemblyRefusal(path_key + " " + path + " holds no TorchScript body: " + error.what_without_backtrace());
  }
  // The replaced body's parameters are read from script_net itself, so they have to leave the
  // trainable list before the pointer is overwritten. Otherwise the list would keep tensors of a
  // body that no longer takes part in the forward pass.
  if (trainer.script_net) {
    assembly.remove_trainable(parameters_of(*trainer.script_net));
    // The head pooled the replaced image body's feature maps; nothing else hands it any.
    if (trainer.pool_head) assembly.remove_trainable((*trainer.pool_head)->parameters());
    trainer.pool_head.reset();
  }
  trainer.script_net = std::move(body);
  trainer.script_net->to(device);
  trainer.script_net->train(false);
  std::vector<at::Tensor> parameters;
  // The loop variable is a handle to the module's own tensor, so freezing it freezes the body.
  // Frozen parameters are still registered below, and the removal above takes them out again if
  // another body replaces this one.
  for (auto parameter : trainer.script_net->parameters()) {
    if (is_floating_or_complex(parameter.scalar_type())) parameter.set_requires_grad(false);
    parameters.push_back(parameter);
  }
  assembly.add_trainable(parameters);
  std::cout << "\nUsing pretrained model: " << path << std::endl;
  jdump(*trainer.script_net, 0, assembly.rows, &assembly.body_count);
}

void build_text_body(Assembly& assembly) {
  auto& trainer = assembly.trainer;
  const auto params = trainer_params(trainer.params);
  refuse_beside_builtin_image_model(assembly, "Do Text Model true");
  load_pretrained_body(assembly, "Pretrained Path");
  const std::string body_path = param_text(params, "Pretrained Path");

  const std::string tokenizer_path = param_text(params, "Tokenizer Path");
  std::cout << "\nUsing tokenizer: " << tokenizer_path << std::endl;
  // Written to the trainer's parameters, where forward_settings reads it as well, so later batches
  // go to such a body without a mask too.
  if (takes_no_mask(body_path)) trainer.params["Tokenizer Mask"] = "false";
  const bool with_mask = param_is(params, "Tokenizer Mask", "true");

  TextRowEncoder encoder(params);
  // Every id of the probe is printed; the body gets the first "Max Seq Length" of them.
  TextRow probe = encoder.encode(kProbeSentence + encoder.appended());
  printVector(probe.ids);
  printVector(probe.mask);

  const torch::Device device(assembly.device);
  // Cuts or limits the values to the encoder's length and adds a batch dimension, giving the body
  // a batch of one row.
  const auto input = [&](const std::vector<long long>& values) {
    return first_entries(values, encoder.length()).unsqueeze(0).to(device);
  };
  std::vector<c10::IValue> inputs{input(probe.ids)};
  if (with_mask) inputs.emplace_back(input(probe.mask));
  const auto hidden = text_hidden_states(trainer.script_net->forward(inputs));

  std::cout << "out2" << std::endl;
  // At most 20 tokens by 10 features; slice stops at the end of a smaller result.
  at::print(std::cout, hidden[0].slice(0, 0, 20).slice(1, 0, 10), 80);
  std::cout << std::endl;
  // Position 0 serves for measuring even where the forward pass reads a later token, because all
  // positions share one feature width. A 1 x 128 x 312 result gives 1 x 312, so 312 is added to
  // the initial input size.
  const auto embedding = hidden.select(1, 0);
  assembly.set_input_size(assembly.initial_input_size + embedding.size(1));
}

void build_pretrained_tabular_body(Assembly& assembly) {
  auto& trainer = assembly.trainer;
  refuse_beside_builtin_image_model(assembly, "Pretrained Tabular other than None");
  load_pretrained_body(assembly, "Pretrained Tabular Path");

  // One random sample of three planes with 100 values each, the B x 3 x N layout that
  // forward_network reshapes PointNet batches to.
  const auto result = trainer.script_net->forward({torch::randn({1, 3, 100}).to(torch::Device(assembly.device))});
  if (!result.isTensor())
    throw AssemblyRefusal("Expected the pretrained tabular body to return a tensor, got " + result.tagKind() + ".");
  const auto output = result.toTensor();
  // The width is read from dimension 1, which a result with fewer dimensions does not have.
  if (output.dim() < 2)
    throw AssemblyRefusal(
        "Expected the pretrained tabular body to return rows of values (two or more dimensions), got " +
        std::to_string(output.dim()) + " dimensions.");
  assembly.set_input_size(output.size(1));
}

}  // namespace vandel

/*
 * Holds the trainer's parameter store and the walk over its network parts. Host settings arrive as
 * text: setParam puts three model choices into int members and the others into the map, whose keys
 * the constructor fixes. The parts are listed once, in each_part_member, and both for_each_part
 * and drop_parts go through that list. The module_of overloads hide the different ways the members
 * own their modules, so the walk sees a plain pointer or null.
 */
#include "engine/VdTrainer.h"

#include <algorithm>
#include <cctype>
#include <type_traits>

#include "common/Params.h"
#include "engine/Guard.h"
#include "models/MixedModel.h"

namespace {

using PartKind = VdTrainer::PartKind;

// The one list of the network parts: each member with its kind and checkpoint file suffix, in
// the order of the checkpoint file set.
template <typename Trainer, typename Visit>
void each_part_member(Trainer& trainer, Visit&& visit) {
  // Trainer is deduced as const for for_each_part and as non-const for drop_parts, so one list
  // serves reading and resetting. The members differ in type, so a visitor has to be generic.
  visit(trainer.image_net, PartKind::ImageBody, "_inet.pt");
  visit(trainer.script_net, PartKind::ScriptBody, "_jnet.pt");
  visit(trainer.pool_head, PartKind::PoolingHead, nullptr);
  visit(trainer.tabular_net, PartKind::TabularModel, "_tnet.pt");
  visit(trainer.out_linear, PartKind::FinalLayer, "_linp.pt");
  visit(trainer.mixed_model, PartKind::MixedModel, nullptr);
}

// The module a part member holds, or null.
torch::nn::Module* module_of(const torch::nn::AnyModule& member) {
  // AnyModule::ptr() throws on an empty holder, hence the test first. The raw pointer stays valid
  // after the temporary shared_ptr is gone because the member still owns the module.
  return member.is_empty() ? nullptr : member.ptr().get();
}
// A TorchScript module does not derive from torch::nn::Module, so it keeps its own pointer type,
// which later selects the variant alternative in NetworkPart.
torch::jit::Module* module_of(const std::shared_ptr<torch::jit::Module>& member) { return member.get(); }
template <typename Holder>
torch::nn::Module* module_of(const std::shared_ptr<Holder>& member) {
  // Sequential and Linear are holders themselves: the arrow goes through the shared_ptr, and get()
  // then yields the module inside the holder.
  return member ? member->get() : nullptr;
}
// The conversion to the base class needs the complete type, which the trainer's header only
// declares; MixedModel.h supplies it.
torch::nn::Module* module_of(const std::shared_ptr<vision::models::MixedModelImpl>& member) { return member.get(); }

}  // namespace

// setParam refuses a key that is absent from this map, so a new text parameter needs its default
// here.
VdTrainer::VdTrainer()
    : params{
          {"Device", "auto"},
          {"Device String", "cpu"},
          {"Do Image Model", "true"},
          {"Do Text Model", "false"},
          {"Layer Sizes", "16"},
          {"Activation", "ReLU"},
          {"Dropout Probs", "0.0"},
          {"Norm", "Batch"},
          {"Norm First", "Batch"},
          {"Basis Function", "Gaussian"},
          {"Use Data As Knots", "0"},
          {"Covariance Structure", "DotProduct"},
          {"FM Layers", "0"},
          {"Num Linear", "1"},
          {"Kernel Sizes", "3"},
          {"Strides", "1"},
          {"Dilations", "1"},
          {"Pooling Layers", "Max"},
          {"Attn Heads", "1"},
          {"Pretrained Tabular", "None"},
          {"Response Type", "Nominal"},
          {"Response Size", "10"},
          {"Nominal Loss", "NLL"},
          {"Binary Loss", "BCE"},
          {"Continuous Loss", "MSE"},
          {"Margin", "1.0"},
          {"Quantiles", "0.9"},
          {"Triplet Loss Weight", "0.0"},
          {"Mixup Portion", "0.0"},
          {"L1 Penalty", "0.0"},
          {"Model Load Path", ""},
          {"Model Save Path", ""},
          {"Model Save Prefix", "model"},
          {"Pretrained Path", "D:/BERT/GPT2_body.pt"},
          // Read only when "Pretrained Tabular" is not "None".
          {"Pretrained Tabular Path", "D:/Tabular/tabular_body.pt"},
          {"Tokenizer Path", "D:/BERT/GPT2_tokenizer.json"},
          {"Tokenizer Type", "HF"},
          {"Tokenizer CLS", "true"},
          {"Tokenizer Append", ""},
          {"Tokenizer Mask", "false"},
          {"Max Seq Length", "512"},
          {"Fixed Effects", "0"},
          {"Num Subjects", "0"},
          {"Num Train", "0"},
          {"Image Size", "28"},
          {"Input Size", "0"},
          {"Seed", "0"},
          {"Epochs", "3"},
          {"Frozen Epochs", "3"},
          {"Learning Rate", "0.001"},
          {"Weight Decay", "0.0"},
          {"Clipping", "-1.0"},
          {"Dampening", "-1.0"},
          {"Momentum", "-1.0"},
          {"Epsilon", "-1.0"},
          {"Beta0", "-1"},
          {"Beta1", "-1"},
          {"Nesterov", "false"},
          {"AMSGrad", "false"},
          {"Batch Size", "128"},
          {"Worker Count", "4"},
      } {}

int VdTrainer::setParam(std::string key, std::string value) {
  // Null means that the key belongs to the text store.
  int* number = key == "Image Model"     ? &image_model
                : key == "Tabular Model" ? &tabular_model
                : key == "Optimizer"     ? &optimizer_id
                                         : nullptr;
  if (number == nullptr) {
    // Copied before the value is moved into the store on the next line; the other order would keep
    // a moved-from string.
    if (key == "Input Size" && params.count(key) != 0) host_input_size = value;
    if (vandel::assign_existing(params, key, std::move(value))) return 0;
    exception_text = "Trainer parameter " + key + " not found.";
    return 1;
  }
  return vandel::guarded(exception_text, [&] {
    // Parsed before the member is written, so a failed conversion leaves the old number in place.
    const int n = vandel::parse_int(value, "Trainer parameter " + key);
    *number = number == &image_model ? std::min(n, 4) : n;
    return 0;
  });
}

int VdTrainer::getParam(std::string key, std::string* out) const {
  // The cast to unsigned char matters: std::tolower is undefined for negative char values, which
  // non-ASCII bytes can be.
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
  const auto found = params.find(key);
  if (found != params.end()) *out = found->second;
  return 0;
}

void VdTrainer::for_each_part(const std::function<void(const NetworkPart&)>& visit) const {
  // Taken before the walk so that the mixed model can be recognised by address when both members
  // share one module.
  const torch::nn::Module* tabular = module_of(tabular_net);
  each_part_member(*this, [&](const auto& member, PartKind kind, const char* suffix) {
    const auto module = module_of(member);
    if (module == nullptr) return;
    const NetworkPart part{kind, suffix, module};
    // The kind is tested first because std::get throws when the variant holds a TorchScript
    // module. A mixed model that is not also the tabular model is visited under its own kind.
    if (kind == PartKind::MixedModel && std::get<torch::nn::Module*>(part.module) == tabular) return;
    visit(part);
  });
}

void VdTrainer::drop_parts() {
  // Assigning a default-constructed value empties an AnyModule and nulls a shared_ptr. The
  // optimizer and train_params are not on the list and stay as they are.
  each_part_member(*this, [](auto& member, PartKind, const char*) { member = std::decay_t<decltype(member)>(); });
}

#include "engine/VdTrainer.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "HostData.h"
#include "engine/Handles.h"
#include "models/MixedModel.h"

namespace {

using Kind = VdTrainer::PartKind;

struct Visit {
  Kind kind;
  std::string suffix;  // "" for a part kept in no file
  const void* module;
};

// The part's address as the walk hands it on: a module's base, which the holders' own
// pointers need not share.
const void* address(torch::nn::Module* module) { return module; }
const void* address(torch::jit::Module* module) { return module; }

std::vector<Visit> visits(const VdTrainer& trainer) {
  std::vector<Visit> seen;
  trainer.for_each_part([&](const VdTrainer::NetworkPart& part) {
    const void* module = std::visit([](auto* m) { return address(m); }, part.module);
    seen.push_back({part.kind, part.suffix ? part.suffix : "", module});
  });
  return seen;
}

void expect_visits(const VdTrainer& trainer, const std::vector<Visit>& expected) {
  const auto seen = visits(trainer);
  ASSERT_EQ(seen.size(), expected.size());
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].kind, expected[i].kind);
    EXPECT_EQ(seen[i].suffix, expected[i].suffix);
    EXPECT_EQ(seen[i].module, expected[i].module);
  }
}

std::shared_ptr<vision::models::MixedModelImpl> small_mixed_model() {
  return std::make_shared<vision::models::MixedModelImpl>(3, 2, 5, 50, false, "None", "DotProduct", "cpu");
}

// Each part with the checkpoint file the file set names for it ("_inet.pt" built-in image body,
// "_jnet.pt" TorchScript body, "_tnet.pt" tabular model, "_linp.pt" final layer), in the order
// of the set, and nothing for a part that is not there.
TEST(NetworkParts, WalkVisitsEachPresentPartOnceWithItsFile) {
  VdTrainer trainer;
  expect_visits(trainer, {});

  trainer.image_net = torch::nn::AnyModule(torch::nn::Linear(4, 3));
  trainer.script_net = std::make_shared<torch::jit::Module>("body");
  trainer.pool_head = std::make_shared<torch::nn::Sequential>();
  trainer.tabular_net = torch::nn::AnyModule(torch::nn::Linear(3, 2));
  trainer.out_linear = std::make_shared<torch::nn::Linear>(2, 1);
  expect_visits(trainer, {
                             {Kind::ImageBody, "_inet.pt", address(trainer.image_net.ptr().get())},
                             {Kind::ScriptBody, "_jnet.pt", address(trainer.script_net.get())},
                             {Kind::PoolingHead, "", address(trainer.pool_head->get())},
                             {Kind::TabularModel, "_tnet.pt", address(trainer.tabular_net.ptr().get())},
                             {Kind::FinalLayer, "_linp.pt", address(trainer.out_linear->get())},
                         });

  trainer.drop_parts();
  expect_visits(trainer, {});
  EXPECT_TRUE(trainer.image_net.is_empty());
  EXPECT_TRUE(trainer.tabular_net.is_empty());
  EXPECT_EQ(trainer.script_net, nullptr);
  EXPECT_EQ(trainer.pool_head, nullptr);
  EXPECT_EQ(trainer.out_linear, nullptr);
}

// Assembly hands the mixed model to the tabular model: it is one part, kept in the tabular
// model's file. Only a mixed model that no tabular model holds is visited as itself.
TEST(NetworkParts, MixedModelIsVisitedOnce) {
  VdTrainer trainer;
  trainer.mixed_model = small_mixed_model();
  expect_visits(trainer, {{Kind::MixedModel, "", address(trainer.mixed_model.get())}});

  trainer.tabular_net = torch::nn::AnyModule(trainer.mixed_model);
  expect_visits(trainer, {{Kind::TabularModel, "_tnet.pt", address(trainer.mixed_model.get())}});

  trainer.drop_parts();
  EXPECT_EQ(trainer.mixed_model, nullptr);
  expect_visits(trainer, {});
}

// Settings that assembly reads and no network can use are refused by VdPrepareModel, naming the
// key (or the module and the key) and what it takes; the trainer has no optimizer then, and is
// prepared with good settings afterwards.
TEST(TrainerSettings, AssemblyRefusesNumbersNoNetworkCanUseNamingTheKey) {
  using Settings = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* what;
    Settings settings;
    std::string refusal;
    bool images = false;
  };
  const std::vector<Case> cases = {
      {"an infinite rate for Adam",
       {{"Learning Rate", "inf"}},
       "Trainer parameter Learning Rate: \"inf\" given, expected a finite number."},
      {"an infinite rate for AdamW",
       {{"Optimizer", "1"}, {"Learning Rate", "-inf"}},
       "Trainer parameter Learning Rate: \"-inf\" given, expected a finite number."},
      {"no rate for SGD",
       {{"Optimizer", "2"}, {"Learning Rate", "nan"}},
       "Trainer parameter Learning Rate: \"nan\" given, expected a finite number."},
      {"an infinite rate for SGDAGC",
       {{"Optimizer", "3"}, {"Learning Rate", "inf"}},
       "Trainer parameter Learning Rate: \"inf\" given, expected a finite number."},
      {"a rate that is no number",
       {{"Learning Rate", "fast"}},
       "Trainer parameter Learning Rate: \"fast\" is not a number (stod)."},
      // NaN is no probability, like 1.5 and -0.5.
      {"a NaN dropout in the MLP",
       {{"Layer Sizes", "8 4"}, {"Dropout Probs", "0.1 nan"}},
       "MLP dropout probabilities must be >= 0.0 and < 1.0"},
      {"a NaN dropout in the FT-Transformer",
       {{"Tabular Model", "1"}, {"Dropout Probs", "nan"}},
       "FTTransformer Dropout probabilities must be >= 0.0 and < 1.0"},
      {"a NaN dropout in CustomConv1d",
       {{"Tabular Model", "2"}, {"Layer Sizes", "4 8"}, {"Dropout Probs", "nan"}},
       "CustomConv1d dropout probabilities must be >= 0.0 and < 1.0"},
      // List tokens that are no number, named with the key and the token.
      {"a layer size",
       {{"Layer Sizes", "abc 8"}},
       "MLP Layer Sizes must be integers >= 1 or fractions above 0, got abc (stoi)"},
      {"a dropout", {{"Dropout Probs", "p"}}, "MLP Dropout Probs must be numbers >= 0.0 and < 1.0, got p (stof)"},
      {"a kernel size",
       {{"Tabular Model", "2"}, {"Layer Sizes", "4 8"}, {"Kernel Sizes", "x"}},
       "CustomConv1d Kernel Sizes must be integers >= 1, got x (stoi)"},
      {"a stride of the second layer",
       {{"Tabular Model", "2"}, {"Layer Sizes", "4 8"}, {"Strides", "1 y"}},
       "CustomConv1d Strides must be integers >= 1, got y (stoi)"},
      {"a dilation beyond an int",
       {{"Tabular Model", "2"}, {"Layer Sizes", "4 8"}, {"Dilations", "99999999999"}},
       "CustomConv1d Dilations must be integers >= 1, got 99999999999, beyond an int (stoi)"},
      {"an attention head count",
       {{"Tabular Model", "1"}, {"Attn Heads", "two"}},
       "FTTransformer Attn Heads must be numbers >= 1, got two (stof)"},
      {"a kernel size of CustomConv2d",
       {{"Image Model", "1"}, {"Kernel Sizes", "k"}},
       "CustomConv2d Kernel Sizes must be integers >= 1, got k (stoi)",
       true},
  };
  auto rows = vandel::testing::tabular_classes(64, 6, 3, 7);
  auto images = vandel::testing::image_classes(6, 3, 28, 7);
  ASSERT_EQ(rows->build(3, true, 16), 0) << rows->error();
  ASSERT_EQ(images->build(3, true, 16), 0) << images->error();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vandel::testing::HostTrainer trainer;
    if (!c.images) {
      trainer.set("Do Image Model", "false");
      trainer.set("Input Size", "6");
    }
    for (const auto& [key, value] : c.settings) trainer.set(key, value);
    auto& data = c.images ? *images : *rows;
    vandel::testing::begin_console_capture();
    EXPECT_EQ(trainer.prepare(data), 1);
    vandel::testing::end_console_capture();
    EXPECT_EQ(trainer.error(), c.refusal);
    EXPECT_EQ(trainer.handle->object->optimizer, nullptr);
    for (const auto& [key, value] : c.settings)
      if (key != "Optimizer" && key != "Tabular Model" && key != "Image Model")
        trainer.set(key, VdTrainer().params.at(key));
    vandel::testing::begin_console_capture();
    EXPECT_EQ(trainer.prepare(data), 0) << trainer.error();
    vandel::testing::end_console_capture();
  }
}

}  // namespace

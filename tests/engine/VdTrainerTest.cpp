#include "engine/VdTrainer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace

#include "engine/ModelKinds.h"

#include <gtest/gtest.h>

#include <climits>
#include <optional>

namespace vandel {
namespace {

// The numbers as the trainer parameters document them: "Image Model" 0 LeNet5, 1 CustomConv2d,
// 2 EfficientNetB0, 3 NFNet34, any other the TorchScript body; "Tabular Model" 0 MLP,
// 1 FTTransformer, 2 CustomConv1d, 3 RBM, 4 MixedModel, any other none; "Optimizer" 0 Adam,
// 1 AdamW, 2 SGD, 3 SGDAGC, any other refused.
TEST(ModelKinds, EveryNumberSelectsItsDocumentedKind) {
  struct Case {
    int number;
    std::optional<ImageBody> image;
    std::optional<TabularModel> tabular;
    std::optional<OptimizerKind> optimizer;
  };
  const Case cases[] = {
      {INT_MIN, std::nullopt, std::nullopt, std::nullopt},
      {-1, std::nullopt, std::nullopt, std::nullopt},
      {0, ImageBody::LeNet5, TabularModel::MLP, OptimizerKind::Adam},
      {1, ImageBody::CustomConv2d, TabularModel::FTTransformer, OptimizerKind::AdamW},
      {2, ImageBody::EfficientNetB0, TabularModel::CustomConv1d, OptimizerKind::SGD},
      {3, ImageBody::NFNet34, TabularModel::RBM, OptimizerKind::SGDAGC},
      {4, std::nullopt, TabularModel::MixedModel, std::nullopt},
      {5, std::nullopt, std::nullopt, std::nullopt},
      {INT_MAX, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(image_body_kind(c.number), c.image);
    EXPECT_EQ(tabular_model_kind(c.number), c.tabular);
    EXPECT_EQ(optimizer_kind(c.number), c.optimizer);
  }
}

}  // namespace
}  // namespace vandel

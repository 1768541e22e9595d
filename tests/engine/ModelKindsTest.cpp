#include "engine/ModelKinds.h"

#include <gtest/gtest.h>

#include <climits>
#include <optional>

namespace vandel {
namespace {

// The numbers as the trainer parameters document them: "Image Model" 0 LeNet5, 1 CustomConv2d,
// 2 EfficientNetB0, 3 NFNet34, any other the TorchScript body; "Tabular Model" 0 MLP,
// 1 FTTransformer, 2 CustomConv1d, 3 RBM, 4 MixedModel, any other none.
TEST(ModelKinds, EveryNumberSelectsItsDocumentedKind) {
  struct Case {
    int number;
    std::optional<ImageBody> image;
    std::optional<TabularModel> tabular;
  };
  const Case cases[] = {
      {INT_MIN, std::nullopt, std::nullopt},
      {-1, std::nullopt, std::nullopt},
      {0, ImageBody::LeNet5, TabularModel::MLP},
      {1, ImageBody::CustomConv2d, TabularModel::FTTransformer},
      {2, ImageBody::EfficientNetB0, TabularModel::CustomConv1d},
      {3, ImageBody::NFNet34, TabularModel::RBM},
      {4, std::nullopt, TabularModel::MixedModel},
      {5, std::nullopt, std::nullopt},
      {INT_MAX, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(image_body_kind(c.number), c.image);
    EXPECT_EQ(tabular_model_kind(c.number), c.tabular);
  }
}

}  // namespace
}  // namespace vandel

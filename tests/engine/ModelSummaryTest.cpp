/*
 * Checks the helpers that turn a module tree into a parameter table. Tensor shapes become text and
 * element counts, a recursive walk appends a row per module while adding to a running count, and
 * total rows are then put ahead of the module rows. The walk and the totals also print, so their
 * tests capture stdout around the call.
 */
#include <gtest/gtest.h>
#include <torch/torch.h>

#include "engine/ModelSummary.h"

namespace vandel {
namespace {

TEST(ModelSummary, ShapeTexts) {
  struct Case {
    std::vector<int64_t> shape;
    std::string text;
    int count;
  };
  // A scalar has an empty shape but still counts one element, while a zero dimension makes the
  // count 0.
  for (const auto& c : {Case{{}, "()", 1}, Case{{10, 16}, "(10,16)", 160}, Case{{3, 0, 2}, "(3,0,2)", 0},
                        Case{{6, 3, 5, 5}, "(6,3,5,5)", 450}}) {
    const auto dims = pdim(torch::zeros(c.shape));
    EXPECT_EQ(dims.text, c.text);
    EXPECT_EQ(dims.count, c.count) << c.text;
  }
  const auto both = pvdim({torch::zeros({10, 16}), torch::zeros({10})});
  // Every shape is followed by a space, the last one too.
  EXPECT_EQ(both.text, "(10,16) (10) ");
  EXPECT_EQ(both.count, 170);
  EXPECT_EQ(pvdim({}).text, "");
}

// Chain(n) nests n + 1 modules, each owning one single-element parameter, so rows and parameters
// can be counted alike.
struct Chain : torch::nn::Module {
  explicit Chain(int depth) {
    register_parameter("p", torch::zeros({1}));
    if (depth > 0) register_module("next", std::make_shared<Chain>(depth - 1));
  }
};

TEST(ModelSummary, RowsArePreOrderWithIndentedShortNames) {
  torch::nn::Sequential mlp(torch::nn::Linear(8, 16), torch::nn::ReLU());
  VdModelSummary table{{{"name", "earlier"}, {"sizes", ""}, {"parms", "0"}}};
  int count = 5;
  ::testing::internal::CaptureStdout();
  const auto rows = pdump(*mlp, 0, &table, &count);
  const auto printed = ::testing::internal::GetCapturedStdout();

  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].at("name"), "Sequential");
  // A row counts the module's own parameters: the container shows 0 although its Linear holds 16 x
  // 8 + 16 = 144.
  EXPECT_EQ(rows[0].at("parms"), "0");
  EXPECT_EQ(rows[1].at("name"), "   Linear");
  EXPECT_EQ(rows[1].at("sizes"), "(16,8) (16) ");
  EXPECT_EQ(rows[1].at("parms"), "144");
  EXPECT_EQ(rows[2].at("name"), "   ReLU");
  EXPECT_EQ(table.size(), 4u);  // appended after what the table held
  EXPECT_EQ(table[0].at("name"), "earlier");
  EXPECT_EQ(count, 5 + 144);
  EXPECT_EQ(printed, "\nSequential  0\n   Linear (16,8) (16)  144\n   ReLU  0\n");
}

TEST(ModelSummary, DepthsBeyondTenAreLeftOut) {
  Chain chain(12);  // levels 0 to 12
  VdModelSummary table;
  int count = 0;
  ::testing::internal::CaptureStdout();
  pdump(chain, 0, &table, &count);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(table.size(), 11u);
  // Levels 11 and 12 are missing from the count as well as from the table.
  EXPECT_EQ(count, 11);
  // The last row is level 10, indented three spaces per level.
  EXPECT_EQ(table.back().at("name"), std::string(30, ' ') + "Chain");
}

TEST(ModelSummary, TotalsGoToTheFront) {
  VdModelSummary table{{{"name", "MLP"}, {"sizes", ""}, {"parms", "0"}}};
  ::testing::internal::CaptureStdout();
  add_total_rows("Pretrained Tabular", 0, 51, &table);
  const auto printed = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(table.size(), 4u);
  EXPECT_EQ(table[0].at("name"), "Pretrained Tabular");
  EXPECT_EQ(table[1].at("name"), "Tabular Model");
  EXPECT_EQ(table[1].at("parms"), "51");
  EXPECT_EQ(table[2].at("name"), "Total");
  EXPECT_EQ(table[2].at("parms"), "51");
  EXPECT_EQ(table[3].at("name"), "MLP");
  EXPECT_EQ(printed, "\nPretrained Tabular Parameters: 0\nTabular Model Parameters: 51\nTotal Parameters: 51\n\n");
}

}  // namespace
}  // namespace vandel

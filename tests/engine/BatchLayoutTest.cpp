/*
 * Builds small batches by hand, passes them through BatchLayout::split on the CPU and compares the
 * pieces with the tensors they were made from. One test varies which columns the target carries,
 * the other the type of the data.
 */
#include <gtest/gtest.h>
#include <torch/torch.h>

#include "engine/BatchLayout.h"

namespace vandel {
namespace {

// Two rows whose target holds, as a layout says, tabular values 1 2 / 3 4, labels 7 / 8 and row
// weights 0.5 / 1.5.
struct SplitCase {
  const char* label;
  bool tabular;
  bool weighted;
};

TEST(BatchLayout, SplitTakesEachPieceFromItsColumns) {
  const auto tab = torch::tensor({{1.0f, 2.0f}, {3.0f, 4.0f}});
  const auto labels = torch::tensor({{7.0f}, {8.0f}});
  const auto weights = torch::tensor({0.5f, 1.5f});
  for (const auto& c : {SplitCase{"labels only", false, false}, SplitCase{"tabular", true, false},
                        SplitCase{"weighted", false, true}, SplitCase{"tabular and weighted", true, true}}) {
    std::vector<at::Tensor> columns;
    if (c.tabular) columns.push_back(tab);
    // The order of the pushes is the column order split relies on: with both flags set, the first
    // row reads 1 2 7 0.5.
    columns.push_back(labels);
    // cat needs a column of shape {2, 1}, yet the weights are expected back with shape {2}, since
    // torch::equal also compares shapes.
    if (c.weighted) columns.push_back(weights.unsqueeze(1));
    // The tabular width stays 2 even without tabular columns, so the flag alone must decide
    // whether columns are taken off the front.
    const BatchLayout layout{c.tabular, c.weighted, false, 2};
    const auto parts = layout.split({torch::zeros({2, 3}), torch::cat(columns, 1)}, torch::kCPU);

    EXPECT_TRUE(torch::equal(parts.target, labels)) << c.label;
    ASSERT_EQ(parts.tab.defined(), c.tabular) << c.label;
    if (c.tabular) EXPECT_TRUE(torch::equal(parts.tab, tab)) << c.label;
    ASSERT_EQ(parts.weights.defined(), c.weighted) << c.label;
    if (c.weighted) EXPECT_TRUE(torch::equal(parts.weights, weights)) << c.label;
  }
}

// The network reads float inputs; token planes reach the text body as they are, ids and masks.
TEST(BatchLayout, SplitGivesFloatDataButLeavesTokenPlanes) {
  const auto target = torch::tensor({{7.0f}, {8.0f}});
  // These values are exact in float as well as double, so the conversion can be compared without a
  // tolerance.
  const auto values = torch::tensor({{0.25, -2.0}, {1.5, 3.0}}, torch::kDouble);
  const auto data = BatchLayout{false, false, false, 0}.split({values, target}, torch::kCPU).data;
  EXPECT_EQ(data.scalar_type(), torch::kFloat);
  EXPECT_TRUE(torch::equal(data, torch::tensor({{0.25f, -2.0f}, {1.5f, 3.0f}})));

  const auto tokens = torch::tensor({{{101, 1}, {7592, 1}, {0, 0}}, {{101, 1}, {2088, 1}, {102, 1}}}, torch::kLong);
  const auto planes = BatchLayout{false, false, true, 0}.split({tokens, target}, torch::kCPU).data;
  EXPECT_EQ(planes.scalar_type(), torch::kLong);
  EXPECT_TRUE(torch::equal(planes, tokens));
}

}  // namespace
}  // namespace vandel

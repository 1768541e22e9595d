/*
 * Checks the four concat pooling modules of libtorch against averages and maxima worked out by
 * hand. The small 2-D inputs go through `two_channels`, so one plane tests both signs; the output
 * stacks the averages of both channels first and their maxima after them, which doubles the
 * channel count. Further tests fix the output shapes, the refusal of extents too small for a
 * window, and the absence of registered state.
 */
#include "models/Pooling.h"

#include <gtest/gtest.h>

namespace {

using namespace vision::models;

// Channel 0 is `plane`, channel 1 its negation, so maxima of channel 1 are negated minima.
at::Tensor two_channels(const at::Tensor& plane) { return torch::stack({plane, -plane}).unsqueeze(0); }

TEST(ConcatPool2d, AveragesThenMaximaOfTwoByTwoWindows) {
  const auto plane =
      torch::tensor({{3.0f, -1.0f, 0.0f, 8.0f, 2.0f}, {5.0f, 2.0f, -4.0f, 1.0f, 7.0f}, {9.0f, 9.0f, 9.0f, 9.0f, 9.0f}});
  ConcatPool2dImpl pool;
  // Output channels are mean of plane, mean of -plane, maximum of plane, maximum of -plane. The
  // first window gives 9 / 4 = 2.25 and 5; its minimum -1 turns into 1 in the last channel.
  const auto y = pool.forward(two_channels(plane));
  // Windows {3, -1, 5, 2} and {0, 8, -4, 1}; the last row and column are dropped.
  const auto expected =
      torch::tensor({{{2.25f, 1.25f}}, {{-2.25f, -1.25f}}, {{5.0f, 8.0f}}, {{1.0f, 4.0f}}}).unsqueeze(0);
  // Stops here on a shape mismatch, since allclose broadcasts and could otherwise pass or throw
  // misleadingly.
  ASSERT_EQ(y.sizes(), expected.sizes());
  EXPECT_TRUE(torch::allclose(y, expected));
}

TEST(ConcatPool1d, AveragesThenMaximaOfPairs) {
  // Pairs (4, -2) and (7, 1) average to 1 and 4; the trailing 3 has no partner and is dropped.
  const auto x = torch::tensor({4.0f, -2.0f, 7.0f, 1.0f, 3.0f}).view({1, 1, 5});
  ConcatPool1dImpl pool;
  const auto expected = torch::tensor({{1.0f, 4.0f}, {4.0f, 7.0f}}).unsqueeze(0);
  EXPECT_TRUE(torch::allclose(pool.forward(x), expected));
}

TEST(AdaptiveConcatPool2d, MeanThenMaximumOfEachMap) {
  const auto plane =
      torch::tensor({{3.0f, -1.0f, 0.0f, 8.0f, 2.0f}, {5.0f, 2.0f, -4.0f, 1.0f, 7.0f}, {9.0f, 9.0f, 9.0f, 9.0f, 9.0f}});
  AdaptiveConcatPool2dImpl pool;
  const auto y = pool.forward(two_channels(plane));
  // The rows sum to 12 + 11 + 45 = 68 over 15 cells. Here no cell is dropped, so the maximum is 9,
  // and the minimum -4 gives 4.
  const auto expected = torch::tensor({68.0f / 15, -68.0f / 15, 9.0f, 4.0f}).view({1, 4, 1, 1});
  ASSERT_EQ(y.sizes(), expected.sizes());
  EXPECT_TRUE(torch::allclose(y, expected));
}

TEST(AdaptiveConcatPool1d, MeanThenMaximumOfEachSignal) {
  const auto x = torch::tensor({{4.0f, -2.0f, 7.0f, 1.0f, 3.0f}, {0.0f, 0.0f, 1.0f, 0.0f, -6.0f}}).unsqueeze(0);
  AdaptiveConcatPool1dImpl pool;
  const auto expected = torch::tensor({2.6f, -1.0f, 7.0f, 1.0f}).view({1, 4, 1});
  EXPECT_TRUE(torch::allclose(pool.forward(x), expected));
}

TEST(ConcatPools, OutputShapes) {
  ConcatPool2dImpl pool2;
  ConcatPool1dImpl pool1;
  AdaptiveConcatPool2dImpl adaptive2;
  AdaptiveConcatPool1dImpl adaptive1;
  using Shape = std::vector<int64_t>;
  // Odd extents round down: 7 x 5 becomes 3 x 2.
  EXPECT_EQ(pool2.forward(torch::randn({2, 8, 7, 5})).sizes().vec(), (Shape{2, 16, 3, 2}));
  EXPECT_EQ(pool2.forward(torch::randn({1, 3, 2, 2})).sizes().vec(), (Shape{1, 6, 1, 1}));
  EXPECT_EQ(adaptive2.forward(torch::randn({4, 32, 9, 9})).sizes().vec(), (Shape{4, 64, 1, 1}));
  EXPECT_EQ(pool1.forward(torch::randn({3, 1, 9})).sizes().vec(), (Shape{3, 2, 4}));
  EXPECT_EQ(adaptive1.forward(torch::randn({2, 3, 5})).sizes().vec(), (Shape{2, 6, 1}));
}

TEST(ConcatPools, ExtentsBelowTwoAreRefusedByLibtorch) {
  ConcatPool2dImpl pool2;
  ConcatPool1dImpl pool1;
  // A height of 1 would give floor(1 / 2) = 0 output rows, which libtorch rejects.
  EXPECT_THROW(pool2.forward(torch::randn({1, 1, 1, 5})), c10::Error);
  EXPECT_THROW(pool1.forward(torch::randn({1, 1, 1})), c10::Error);
}

TEST(ConcatPools, HaveNoChildrenParametersOrBuffers) {
  const std::vector<std::shared_ptr<torch::nn::Module>> modules = {
      std::make_shared<ConcatPool2dImpl>(), std::make_shared<ConcatPool1dImpl>(),
      std::make_shared<AdaptiveConcatPool2dImpl>(), std::make_shared<AdaptiveConcatPool1dImpl>()};
  for (const auto& module : modules) {
    EXPECT_TRUE(module->children().empty()) << module->name();
    EXPECT_TRUE(module->parameters().empty()) << module->name();
    EXPECT_TRUE(module->buffers().empty()) << module->name();
  }
}

}  // namespace

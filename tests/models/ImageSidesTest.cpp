#include "models/ImageSides.h"

#include <gtest/gtest.h>

#include "models/Activation.h"
#include "models/Pooling.h"

namespace {

namespace nn = torch::nn;
using namespace vision::models;

nn::Conv2d conv(int64_t kernel, int64_t stride, int64_t padding, int64_t dilation = 1, int64_t channels = 1) {
  return nn::Conv2d(nn::Conv2dOptions(channels, 1, kernel).stride(stride).padding(padding).dilation(dilation));
}

// The side libtorch itself leaves of a 1 x 1 x side x side image, or 0 when it refuses it.
int64_t side_libtorch_leaves(nn::Sequential stack, int64_t side) {
  try {
    torch::NoGradGuard no_grad;
    return stack->forward(torch::zeros({1, 1, side, side})).size(-1);
  } catch (const c10::Error&) {
    return 0;
  }
}

TEST(ImageSides, StepsAreTheStacksConvolutionsAndPoolingsUpToItsHead) {
  nn::Sequential stack(conv(5, 2, 1, 3), nn::ReLU(), nn::MaxPool2d(nn::MaxPool2dOptions(3).stride(2).padding(1)),
                       nn::AvgPool2d(nn::AvgPool2dOptions(2).stride(2)), ConcatPool2dImpl(), nn::AdaptiveAvgPool2d(1),
                       conv(7, 1, 0));
  const auto steps = side_steps(stack);
  ASSERT_EQ(steps.size(), 4u);
  const SideStep expected[] = {{5, 2, 1, 3}, {3, 2, 1, 1}, {2, 2, 0, 1}, {2, 2, 0, 1}};
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(steps[i].kernel, expected[i].kernel) << i;
    EXPECT_EQ(steps[i].stride, expected[i].stride) << i;
    EXPECT_EQ(steps[i].padding, expected[i].padding) << i;
    EXPECT_EQ(steps[i].dilation, expected[i].dilation) << i;
  }
  EXPECT_TRUE(side_steps(nn::Sequential(Flatten(), conv(3, 1, 0))).empty());
  const auto same = side_steps(nn::Sequential(nn::Conv2d(nn::Conv2dOptions(1, 1, 5).padding(torch::kSame))));
  ASSERT_EQ(same.size(), 1u);
  EXPECT_EQ(side_after(same, 9), 9);
}

// By hand: a 3 x 3 convolution with padding 1 keeps the side, a 2 x 2 pooling of stride 2 halves
// it (floor), a 5 x 5 convolution without padding takes 4 off, one of stride 2 with padding 1
// gives floor((s - 3) / 2) + 1; a side that a step cannot take leaves 0.
TEST(ImageSides, SideAfterTheSteps) {
  const SideStep keep{3, 1, 1, 1}, halve{2, 2, 0, 1}, five{5, 1, 0, 1}, five_by_two{5, 2, 1, 1};
  struct Case {
    std::vector<SideStep> steps;
    int64_t side;
    int64_t after;
  };
  const Case cases[] = {
      {{}, 7, 7},
      {{keep, halve}, 28, 14},
      {{keep, halve}, 29, 14},
      {{keep, halve}, 1, 0},
      {{five}, 5, 1},
      {{five}, 4, 0},
      {{five_by_two, halve}, 28, 6},
      {{five_by_two}, 2, 0},
      {{five_by_two}, 3, 1},
      {{halve, five}, 10, 1},
      {{keep}, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(side_after(c.steps, c.side), c.after) << c.side << " over " << c.steps.size() << " steps";
  }
}

// LeNet's steps with the side 5 at the end give 4 * 5 + 8 to 4 * 5 + 11; an open end gives the
// least side that leaves maps at all; an end beyond reach gives no side.
TEST(ImageSides, SidesEndingWithinARange) {
  const std::vector<SideStep> lenet = {{5, 1, 2, 1}, {2, 2, 0, 1}, {5, 1, 0, 1}, {2, 2, 0, 1}};
  struct Case {
    int64_t end_smallest, end_largest;
    int64_t smallest, largest;
  };
  const auto open = ImageSides().largest;
  for (const auto& c :
       {Case{5, 5, 28, 31}, Case{3, 3, 20, 23}, Case{1, 1, 12, 15}, Case{1, open, 12, open}, Case{2, 3, 16, 23}}) {
    const auto sides = sides_ending_within(lenet, c.end_smallest, c.end_largest);
    EXPECT_EQ(sides.smallest, c.smallest) << c.end_smallest << " to " << c.end_largest;
    EXPECT_EQ(sides.largest, c.largest) << c.end_smallest << " to " << c.end_largest;
  }
  const auto none = sides_ending_within(lenet, 5, 4);
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(none.contains(28));
  const ImageSides lenet_sides{28, 31};
  EXPECT_TRUE(lenet_sides.contains(31));
  EXPECT_FALSE(lenet_sides.contains(32));
}

// The range agrees with libtorch itself: every side inside it leaves a side within the ends, the
// sides just outside it do not.
TEST(ImageSides, RangesAgreeWithWhatLibtorchLeaves) {
  struct Case {
    const char* label;
    nn::Sequential stack;
    int64_t end_smallest, end_largest;
  };
  const Case cases[] = {
      {"padded convolution and max pool", nn::Sequential(conv(3, 1, 1), nn::MaxPool2d(2)), 7, 7},
      {"strided dilated convolution", nn::Sequential(conv(3, 2, 1, 2), nn::AvgPool2d(2), conv(5, 1, 0)), 2, 4},
      {"overlapping padded pool",
       nn::Sequential(conv(7, 2, 3), nn::MaxPool2d(nn::MaxPool2dOptions(3).stride(2).padding(1))), 1, 3},
      {"concatenating pools", nn::Sequential(conv(3, 1, 0), ConcatPool2dImpl(), conv(2, 3, 0, 1, 2)), 1, 2},
  };
  for (const auto& c : cases) {
    const auto sides = sides_ending_within(side_steps(c.stack), c.end_smallest, c.end_largest);
    ASSERT_FALSE(sides.empty()) << c.label;
    for (int64_t side = sides.smallest; side <= sides.largest; ++side) {
      const auto left = side_libtorch_leaves(c.stack, side);
      EXPECT_GE(left, c.end_smallest) << c.label << " at " << side;
      EXPECT_LE(left, c.end_largest) << c.label << " at " << side;
    }
    const auto below = side_libtorch_leaves(c.stack, sides.smallest - 1);
    EXPECT_TRUE(below < c.end_smallest) << c.label << ": " << sides.smallest - 1 << " leaves " << below;
    EXPECT_GT(side_libtorch_leaves(c.stack, sides.largest + 1), c.end_largest) << c.label;
  }
}

// The 1-D stack's steps, read like the 2-D ones; a 2-D stack has none of them and the reverse.
// Their lengths agree with those libtorch leaves of a 1 x 1 x length row.
TEST(ImageSides, LengthStepsAreTheOneDimensionalStacksSteps) {
  const auto conv1d = [](int64_t kernel, int64_t stride, int64_t padding, int64_t dilation) {
    return nn::Conv1d(nn::Conv1dOptions(1, 1, kernel).stride(stride).padding(padding).dilation(dilation));
  };
  nn::Sequential stack(conv1d(5, 2, 1, 2), nn::ReLU(), nn::MaxPool1d(nn::MaxPool1dOptions(3).stride(2).padding(1)),
                       nn::AvgPool1d(nn::AvgPool1dOptions(2).stride(2)), ConcatPool1dImpl(), nn::AdaptiveMaxPool1d(1),
                       conv1d(7, 1, 0, 1));
  const auto steps = length_steps(stack);
  ASSERT_EQ(steps.size(), 4u);
  const SideStep expected[] = {{5, 2, 1, 2}, {3, 2, 1, 1}, {2, 2, 0, 1}, {2, 2, 0, 1}};
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(steps[i].kernel, expected[i].kernel) << i;
    EXPECT_EQ(steps[i].stride, expected[i].stride) << i;
    EXPECT_EQ(steps[i].padding, expected[i].padding) << i;
    EXPECT_EQ(steps[i].dilation, expected[i].dilation) << i;
  }
  EXPECT_TRUE(side_steps(stack).empty());
  EXPECT_TRUE(length_steps(nn::Sequential(conv(3, 1, 0), nn::MaxPool2d(2))).empty());

  nn::Sequential plain(conv1d(5, 2, 1, 2), nn::MaxPool1d(nn::MaxPool1dOptions(3).stride(2).padding(1)),
                       nn::AvgPool1d(nn::AvgPool1dOptions(2).stride(2)), conv1d(3, 1, 0, 1));
  const auto plain_steps = length_steps(plain);
  for (int64_t length = 1; length <= 40; ++length) {
    int64_t left = 0;
    try {
      torch::NoGradGuard no_grad;
      left = plain->forward(torch::zeros({1, 1, length})).size(-1);
    } catch (const c10::Error&) {
      left = 0;
    }
    EXPECT_EQ(side_after(plain_steps, length), left) << length;
  }
}

}  // namespace

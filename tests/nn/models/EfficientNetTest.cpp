/*
 * Checks the EfficientNet building blocks and the whole network against independent computations.
 * The tests go from the inside out: activations, width and depth rounding, the statically padded
 * convolution, drop-connect, the MBConv block, and then the network assembled from them.
 * `make_options` supplies the settings the later tests share, and the `by_hand` helpers recompute
 * a block from its own weights with plain libtorch calls. Layer names and shapes are compared in
 * registration order, because saved weights are looked up by those names. Tests that compare two
 * runs reset the random seed or switch to evaluation so that both see the same numbers.
 */
#include "nn/models/EfficientNet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace {

using vision::models::BlockArgs;
using vision::models::Conv2dStaticSamePadding;
using vision::models::EfficientNetOptions;
using vision::models::EfficientNetV1Impl;
using vision::models::MBConvBlockImpl;
using Shape = std::vector<int64_t>;
using NamedShapes = std::vector<std::pair<std::string, Shape>>;

// Equals x * sigmoid(x), since sigmoid(x) = 1 / (1 + e^-x). It serves as the activation of the
// tested networks and as the reference, which keeps these tests independent of torch::nn::swish.
at::Tensor swish_by_hand(const at::Tensor& x) { return x / (1 + torch::exp(-x)); }

// The published EfficientNet settings, with the width and depth factors and size as given.
EfficientNetOptions make_options(double width, double depth, int64_t size) {
  EfficientNetOptions o;
  o.width_coefficient = width;
  o.depth_coefficient = depth;
  o.dropout_rate = 0.2;
  o.image_height = size;
  o.image_width = size;
  o.activation = swish_by_hand;
  o.drop_connect_rate = 0.2;
  o.batch_norm_momentum = 0.99;
  o.batch_norm_epsilon = 1e-3;
  o.depth_divisor = 8;
  // -1 means no explicit minimum. The divisor then acts as the lower bound, as in the rounding
  // case where 1 channel becomes 8.
  o.min_depth = -1;
  return o;
}

// Varies only what the two rounding functions are tested on; the image size stays at 224.
EfficientNetOptions scaling(double width, double depth, int divisor, int min_depth) {
  auto o = make_options(width, depth, 224);
  o.depth_divisor = divisor;
  o.min_depth = min_depth;
  return o;
}

// The dictionary iterates in registration order, so comparing the result also compares order, not
// just the set of names. A scalar tensor gives an empty shape.
NamedShapes shapes_of(const torch::OrderedDict<std::string, at::Tensor>& tensors) {
  NamedShapes out;
  for (const auto& item : tensors) out.emplace_back(item.key(), item.value().sizes().vec());
  return out;
}

// Lists direct children only; layers inside a block do not appear.
std::vector<std::string> child_names(const torch::nn::Module& module) {
  std::vector<std::string> names;
  for (const auto& child : module.named_children()) names.push_back(child.key());
  return names;
}

// Gives every batch norm statistics and an affine map far from the identity, so that a batch
// norm that is (or is not) applied shows in the output.
void scramble_batch_norms(torch::nn::Module& module) {
  torch::NoGradGuard no_grad;
  // The module itself is added by address because modules() with include_self needs an object
  // owned by a shared_ptr, and the tests build networks on the stack. Leaving it out would also
  // miss a call made on a single batch norm, which has no children.
  std::vector<torch::nn::Module*> all{&module};
  for (const auto& child : module.modules(/*include_self=*/false)) all.push_back(child.get());
  for (auto* m : all) {
    auto* bn = dynamic_cast<torch::nn::BatchNorm2dImpl*>(m);
    if (bn == nullptr) continue;
    // The ranges keep the variance and the scale positive and at least 0.5, so the normalised
    // output stays finite and no channel is wiped out.
    bn->running_mean.uniform_(-1, 1);
    bn->running_var.uniform_(0.5, 2);
    bn->weight.uniform_(0.5, 1.5);
    bn->bias.uniform_(-1, 1);
  }
}

TEST(ActivationFunctions, SwishIsXTimesSigmoidAndLeavesItsInput) {
  const auto x = torch::tensor({-3.0f, -0.5f, 0.0f, 0.5f, 4.0f});
  // The copy shows at the end that swish did not write to its argument, unlike relu6 below.
  const auto before = x.clone();
  const auto y = torch::nn::swish(x);
  for (int64_t i = 0; i < x.numel(); ++i) {
    const float v = before[i].item<float>();
    EXPECT_NEAR(y[i].item<float>(), v / (1.0f + std::exp(-v)), 1e-6f) << "at " << v;
  }
  EXPECT_TRUE(torch::equal(x, before));
}

// d/dx x sigmoid(x) = s (1 + x (1 - s)) with s = sigmoid(x).
TEST(ActivationFunctions, SwishGradientIsTheDerivativeOfXTimesSigmoid) {
  // The input must be a leaf that requires gradients for backward() to fill x.grad(). The
  // reference uses detached values so that it adds nothing to the graph.
  const auto x = torch::linspace(-6, 6, 25).requires_grad_(true);
  torch::nn::swish(x).sum().backward();
  const auto s = 1 / (1 + torch::exp(-x.detach()));
  EXPECT_TRUE(torch::allclose(x.grad(), s * (1 + x.detach() * (1 - s)), 1e-6, 1e-6)) << x.grad();
}

TEST(ActivationFunctions, Relu6ClampsTheArgumentInPlace) {
  auto x = torch::tensor({-2.0f, 0.0f, 3.5f, 6.0f, 9.0f});
  const auto y = torch::nn::relu6(x);
  const auto expected = torch::tensor({0.0f, 0.0f, 3.5f, 6.0f, 6.0f});
  EXPECT_TRUE(torch::equal(y, expected));
  // The caller's tensor has changed as well: -2 became 0 and 9 became 6. Code that needs the
  // original values has to clone before calling.
  EXPECT_TRUE(torch::equal(x, expected));
}

}  // namespace

namespace {

// One rounding example: the channel count, the options that affect it, and the expected count.
struct RoundFiltersCase {
  int filters;
  double width;
  int divisor;
  int min_depth;
  int expected;
};

class RoundFiltersTest : public ::testing::TestWithParam<RoundFiltersCase> {};

TEST_P(RoundFiltersTest, ScalesAndRoundsToTheDivisor) {
  const auto& c = GetParam();
  // The steps are: scale by the width, truncate, add half the divisor, round down to a multiple of
  // it, and add one divisor if more than a tenth was lost. For 20 channels and divisor 8, 20 + 4 =
  // 24 is already a multiple and stays.
  EXPECT_EQ(vision::models::round_filters(c.filters, scaling(c.width, 1.0, c.divisor, c.min_depth)), c.expected)
      << c.filters << " channels, width " << c.width << ", divisor " << c.divisor;
}

INSTANTIATE_TEST_SUITE_P(Rules, RoundFiltersTest,
                         ::testing::Values(
                             // Width 1: rounded to the nearest multiple of 8, at least 8.
                             RoundFiltersCase{32, 1.0, 8, -1, 32}, RoundFiltersCase{16, 1.0, 8, -1, 16},
                             RoundFiltersCase{1280, 1.0, 8, -1, 1280}, RoundFiltersCase{20, 1.0, 8, -1, 24},
                             RoundFiltersCase{12, 1.0, 8, -1, 16}, RoundFiltersCase{1, 1.0, 8, -1, 8},
                             // trunc(38.4) = 38, 38 + 4 = 42 rounds down to 40; trunc(8) + 4 = 12 rounds down to 8.
                             RoundFiltersCase{32, 1.2, 8, -1, 40}, RoundFiltersCase{16, 0.5, 8, -1, 8},
                             // 37 + 8 = 45 rounds down to 32, below 9 * 37 / 10 = 33, so 16 is added; 36 keeps 32.
                             RoundFiltersCase{37, 1.0, 16, -1, 48}, RoundFiltersCase{36, 1.0, 16, -1, 32},
                             // A negative width leaves the count as it is, not even rounded.
                             RoundFiltersCase{37, -1.0, 8, -1, 37}, RoundFiltersCase{37, -1.0, 0, -1, 37},
                             // An explicit minimum wins over the rounded value.
                             RoundFiltersCase{32, 1.0, 8, 64, 64}));

// Stem (32) and head (1280) widths for the width factors of B0 to B7, each derived as
// trunc(w * f) + 4 rounded down to a multiple of 8 (none falls below 90 %).
INSTANTIATE_TEST_SUITE_P(StemWidths, RoundFiltersTest,
                         ::testing::Values(RoundFiltersCase{32, 1.0, 8, -1, 32}, RoundFiltersCase{32, 1.1, 8, -1, 32},
                                           RoundFiltersCase{32, 1.2, 8, -1, 40}, RoundFiltersCase{32, 1.4, 8, -1, 48},
                                           RoundFiltersCase{32, 1.6, 8, -1, 48}, RoundFiltersCase{32, 1.8, 8, -1, 56},
                                           RoundFiltersCase{32, 2.0, 8, -1, 64}));

// These products are multiples of 8 already, for example 1280 * 1.1 = 1408. Adding 4 before
// rounding down also absorbs a floating-point product just under the mark: 1407 + 4 = 1411 still
// gives 1408.
INSTANTIATE_TEST_SUITE_P(
    HeadWidths, RoundFiltersTest,
    ::testing::Values(RoundFiltersCase{1280, 1.0, 8, -1, 1280}, RoundFiltersCase{1280, 1.1, 8, -1, 1408},
                      RoundFiltersCase{1280, 1.2, 8, -1, 1536}, RoundFiltersCase{1280, 1.4, 8, -1, 1792},
                      RoundFiltersCase{1280, 1.6, 8, -1, 2048}, RoundFiltersCase{1280, 1.8, 8, -1, 2304},
                      RoundFiltersCase{1280, 2.0, 8, -1, 2560}));

TEST(RoundFilters, RefusesADivisorThatIsNotPositive) {
  // The width is 1 here on purpose. With a negative width the count is returned before the divisor
  // matters, which is why the rules above include divisor 0 without an error.
  EXPECT_THROW(vision::models::round_filters(32, scaling(1.0, 1.0, 0, -1)), c10::Error);
  EXPECT_THROW(vision::models::round_filters(32, scaling(1.0, 1.0, -8, -1)), c10::Error);
}

// One depth example: the block count of a stage, the depth factor and the expected count.
struct RoundRepeatsCase {
  int repeats;
  double depth;
  int expected;
};

class RoundRepeatsTest : public ::testing::TestWithParam<RoundRepeatsCase> {};

TEST_P(RoundRepeatsTest, ScalesAndRoundsUp) {
  const auto& c = GetParam();
  // The product is rounded up, so 4 * 1.1 = 4.4 gives 5. A negative factor leaves the count alone,
  // while a factor of 0 really gives 0.
  EXPECT_EQ(vision::models::round_repeats(c.repeats, scaling(1.0, c.depth, 8, -1)), c.expected)
      << c.repeats << " repeats, depth " << c.depth;
}

INSTANTIATE_TEST_SUITE_P(Rules, RoundRepeatsTest,
                         ::testing::Values(RoundRepeatsCase{3, 1.2, 4},   // ceil(3.6)
                                           RoundRepeatsCase{2, -1.0, 2},  // unchanged
                                           RoundRepeatsCase{3, 0.0, 0}, RoundRepeatsCase{2, 1.0, 2},
                                           RoundRepeatsCase{4, 1.1, 5},                                // ceil(4.4)
                                           RoundRepeatsCase{1, 1.8, 2}, RoundRepeatsCase{3, 3.1, 10},  // ceil(9.3)
                                           RoundRepeatsCase{4, 2.0, 8}));

// A square input of `size` pixels with a square kernel. `per_side` and `output` are worked out by
// hand, not taken from the wrapper.
struct PaddingCase {
  int64_t size;
  int64_t kernel;
  int64_t stride;
  int64_t per_side;  // zeros on each side; 0: no padding module at all
  int64_t output;    // ceil(size / stride)
};

class StaticPaddingTest : public ::testing::TestWithParam<PaddingCase> {};

// p = (ceil(size / stride) - 1) * stride + kernel - size zeros in total, each side getting
// ceil(p / 2); the forward pass must equal libtorch's own symmetric padding by that amount.
TEST_P(StaticPaddingTest, PadsForTheStaticSizeAndMatchesSymmetricPadding) {
  const auto& c = GetParam();
  torch::manual_seed(1);
  // The padding is fixed at construction from the size given here, not from the tensor passed to
  // forward. This test uses the same size for both.
  Conv2dStaticSamePadding wrapper(torch::nn::Conv2dOptions(2, 3, c.kernel).stride(c.stride), c.size, c.size);
  EXPECT_EQ(wrapper.name, "Conv2dStaticSamePadding");
  // The wrapper holds its stride as a double, hence the cast.
  EXPECT_EQ(wrapper.stride, static_cast<double>(c.stride));
  // When the total p is zero or negative the holder stays empty, so code must test is_empty()
  // before reading the padding options, as the next block does.
  ASSERT_EQ(wrapper.pad.is_empty(), c.per_side == 0);
  if (c.per_side > 0) {
    const auto& padding = *wrapper.pad->options.padding();
    // Four equal entries: left, right, top and bottom.
    EXPECT_EQ(std::vector<int64_t>(padding.begin(), padding.end()), Shape(4, c.per_side));
  }
  const auto x = torch::randn({1, 2, c.size, c.size});
  const auto y = wrapper.forward(x);
  // For 224, kernel 3, stride 2 the total is (112 - 1) * 2 + 3 - 224 = 1, rounded up to one zero
  // on each side. The output is floor((224 + 2 - 3) / 2) + 1 = 112, so the extra zero does not
  // enlarge it.
  EXPECT_EQ(y.sizes().vec(), (Shape{1, 3, c.output, c.output}));
  const auto expected =
      torch::conv2d(x, wrapper.conv->weight, wrapper.conv->bias, {c.stride, c.stride}, {c.per_side, c.per_side});
  // The same weights go through libtorch's own padding, so a difference can come only from how the
  // zeros are applied.
  EXPECT_TRUE(torch::allclose(y, expected, 1e-5, 1e-6));
}

const std::vector<PaddingCase> kPaddingCases = {PaddingCase{224, 3, 2, 1, 112},  // p = 1: one per side
                                                PaddingCase{225, 3, 2, 1, 113},  // p = 2
                                                PaddingCase{224, 3, 1, 1, 224},  // p = 2
                                                PaddingCase{56, 5, 2, 2, 28},    // p = 3
                                                PaddingCase{57, 5, 2, 2, 29},    // p = 4
                                                PaddingCase{224, 5, 1, 2, 224},  // p = 4
                                                PaddingCase{7, 3, 1, 1, 7},
                                                PaddingCase{1, 3, 2, 1, 1},      // p = 2 on a single pixel
                                                PaddingCase{224, 1, 1, 0, 224},  // p = 0
                                                PaddingCase{224, 1, 2, 0, 112},  // p = -1
                                                PaddingCase{1, 1, 1, 0, 1}};

INSTANTIATE_TEST_SUITE_P(Sizes, StaticPaddingTest, ::testing::ValuesIn(kPaddingCases));

// Drops the cases with no padding, where the padded copy would be the input itself and the
// comparison would show nothing.
std::vector<PaddingCase> padded_cases() {
  std::vector<PaddingCase> padded;
  std::copy_if(kPaddingCases.begin(), kPaddingCases.end(), std::back_inserter(padded),
               [](const PaddingCase& c) { return c.per_side > 0; });
  return padded;
}

// Reuses PaddingCase in a suite of its own, because it runs only on the filtered list.
class ConvolutionPaddingTest : public ::testing::TestWithParam<PaddingCase> {};

// The equal sides the wrapper builds are handed to the convolution itself; the result is that of
// the convolution over an explicitly zero-padded copy bit for bit, and the gradients agree to
// rounding, for full and depthwise convolutions and in either memory format of the input.
TEST_P(ConvolutionPaddingTest, EqualsTheConvolutionOfAZeroPaddedCopy) {
  const auto& c = GetParam();
  const int64_t pad = c.per_side;
  // With 8 channels in and out, 1 group is a full convolution and 8 groups a depthwise one, and
  // libtorch may run different kernels for them.
  for (const int64_t groups : {1, 8}) {
    torch::manual_seed(2);
    const auto options = torch::nn::Conv2dOptions(8, 8, c.kernel).stride(c.stride).groups(groups);
    Conv2dStaticSamePadding wrapper(options, c.size, c.size);
    const auto& weight = wrapper.conv->weight;
    for (const auto format : {torch::MemoryFormat::Contiguous, torch::MemoryFormat::ChannelsLast}) {
      // Names the combination in failure messages, as both loops run inside a single test case.
      SCOPED_TRACE(std::to_string(groups) + " groups, " +
                   (format == torch::MemoryFormat::Contiguous ? "contiguous" : "channels-last"));
      // The memory format is set before requires_grad_, so x is a leaf already in that format.
      const auto x = torch::randn({2, 8, c.size, c.size}).contiguous(format).requires_grad_(true);
      // Random weights turn the output into a scalar in which the elements count differently. With
      // a plain sum, gradient errors that cancel out could go unnoticed.
      const auto seed = torch::randn({2, 8, c.output, c.output});
      const auto y = wrapper.forward(x);
      // autograd::grad returns the gradients instead of adding them to .grad, so the two passes
      // over the same x and weight do not mix.
      const auto grads = torch::autograd::grad({(y * seed).sum()}, {x, weight});
      // The list starts with the last dimension: left, right, top, bottom. All are equal here, so
      // the copy is padded symmetrically.
      const auto padded = torch::constant_pad_nd(x, {pad, pad, pad, pad});
      const auto expected = torch::conv2d(padded, weight, wrapper.conv->bias, at::IntArrayRef{c.stride, c.stride},
                                          at::IntArrayRef{0, 0}, at::IntArrayRef{1, 1}, groups);
      const auto expected_grads = torch::autograd::grad({(expected * seed).sum()}, {x, weight});
      // The outputs must match to the last bit; only the gradients get a tolerance.
      EXPECT_TRUE(torch::equal(y, expected));
      // The gradients sum over another extent (the padded copy's, or the input's own), which may
      // change the kernel's order of accumulation: on some CPUs a few values differ by a rounding.
      EXPECT_TRUE(torch::allclose(grads[0], expected_grads[0], 1e-6, 1e-6))
          << (grads[0] - expected_grads[0]).abs().max().item<float>();
      EXPECT_TRUE(torch::allclose(grads[1], expected_grads[1], 1e-6, 1e-6));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, ConvolutionPaddingTest, ::testing::ValuesIn(padded_cases()));

// A padding module whose sides differ (which this wrapper never builds itself) is still applied
// before the convolution.
TEST(StaticPadding, UnequalSidesArePaddedBeforeTheConvolution) {
  torch::manual_seed(3);
  Conv2dStaticSamePadding wrapper(torch::nn::Conv2dOptions(2, 3, 3).stride(2), 8, 8);
  // Replaces the module the constructor made with one that adds a column on the right and two rows
  // on top. A convolution's own padding takes one amount per dimension for both sides and cannot
  // express this.
  wrapper.pad = torch::nn::ZeroPad2d(torch::nn::ZeroPad2dOptions({0, 1, 2, 0}));
  const auto x = torch::randn({1, 2, 8, 8});
  const auto y = wrapper.forward(x);
  // Width 8 + 1, height 8 + 2: outputs 4 x 4.
  EXPECT_EQ(y.sizes().vec(), (Shape{1, 3, 4, 4}));
  const auto expected =
      torch::conv2d(torch::constant_pad_nd(x, {0, 1, 2, 0}), wrapper.conv->weight, wrapper.conv->bias, {2, 2});
  // Width 9 gives (9 - 3) / 2 + 1 = 4 and height 10 gives floor(7 / 2) + 1 = 4. Equal sizes alone
  // would not show where the zeros went, so the values are compared exactly.
  EXPECT_TRUE(torch::equal(y, expected));
}

TEST(StaticPadding, KeepsTheConvolutionsBiasSetting) {
  Conv2dStaticSamePadding with_bias(torch::nn::Conv2dOptions(4, 2, 1), 1, 1);
  Conv2dStaticSamePadding without(torch::nn::Conv2dOptions(4, 2, 1).bias(false), 1, 1);
  // A 1 x 1 kernel on a 1 x 1 image needs no zeros, so the case isolates the bias flag. With bias
  // off, no parameter of that name is registered at all.
  EXPECT_EQ(shapes_of(with_bias.conv->named_parameters()), (NamedShapes{{"weight", {2, 4, 1, 1}}, {"bias", {2}}}));
  EXPECT_EQ(shapes_of(without.conv->named_parameters()), (NamedShapes{{"weight", {2, 4, 1, 1}}}));
}

TEST(DropConnect, OutsideTrainingReturnsTheInputItself) {
  const auto x = torch::randn({4, 3, 2, 2});
  for (double rate : {0.0, 0.3, 1.0}) {
    // is_same compares identity, not values: the call hands back the same tensor without a copy,
    // even at rate 1. A caller that then writes in place changes its own input.
    EXPECT_TRUE(vision::models::drop_connect(x, rate, false).is_same(x)) << "rate " << rate;
  }
}

class DropConnectTrainingTest : public ::testing::TestWithParam<double> {};

TEST_P(DropConnectTrainingTest, ZeroesWholeSamplesOrScalesThemByTheKeepRate) {
  const double rate = GetParam();
  const double keep = 1 - rate;
  torch::manual_seed(7);
  const int64_t samples = 400;
  // Values lie in [0.5, 1.5), so a sample that is entirely zero in the output must have been
  // dropped.
  const auto x = torch::rand({samples, 2, 3, 3}) + 0.5;  // no zeros of its own
  const auto before = x.clone();
  const auto y = vision::models::drop_connect(x, rate, true);
  ASSERT_EQ(y.sizes(), x.sizes());
  EXPECT_TRUE(torch::equal(x, before));
  int64_t kept = 0;
  for (int64_t i = 0; i < samples; ++i) {
    // A dropped sample is zero throughout. A partly zero sample would fall through to the scaling
    // check and fail there, which shows that whole samples are dropped and not single elements.
    if (torch::equal(y[i], torch::zeros_like(y[i]))) continue;
    ++kept;
    // Dividing by the keep rate preserves the expected value: at rate 0.2 a kept sample is x / 0.8
    // = 1.25 x. The absolute tolerance is 0, so the check is purely relative.
    EXPECT_TRUE(torch::allclose(y[i], x[i] / keep, 1e-6, 0)) << "sample " << i;
  }
  // Binomial(400, keep): four standard deviations are below 0.1.
  EXPECT_NEAR(static_cast<double>(kept) / samples, keep, 0.1);
  if (rate == 0) {
    // At rate 0 the share must be exact; the tolerance above would still let up to 40 lost samples
    // pass.
    EXPECT_EQ(kept, samples);
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, DropConnectTrainingTest, ::testing::Values(0.0, 0.2, 0.5, 0.9));

TEST(DropConnect, RateOneDropsEverySampleWithoutDividingByZero) {
  const auto x = torch::randn({5, 3, 2, 2});
  const auto y = vision::models::drop_connect(x, 1.0, true);
  // With a keep rate of 0 a plain division would turn the zeros into 0 / 0 = NaN, and torch::equal
  // is false for NaN, so this also rules that out.
  EXPECT_TRUE(torch::equal(y, torch::zeros_like(x)));
}

TEST(DropConnect, TreatsEachRowOfAFlatBatchAsOneSample) {
  torch::manual_seed(3);
  // Two dimensions instead of four: the random mask has to follow the rank of its input and hold
  // one value per row.
  const auto x = torch::rand({64, 5}) + 0.5;
  const auto y = vision::models::drop_connect(x, 0.5, true);
  ASSERT_EQ(y.sizes().vec(), (Shape{64, 5}));
  int64_t kept = 0;
  for (int64_t i = 0; i < 64; ++i) {
    if (torch::equal(y[i], torch::zeros_like(y[i]))) continue;
    ++kept;
    EXPECT_TRUE(torch::allclose(y[i], x[i] * 2, 1e-6, 0)) << "row " << i;
  }
  // Both outcomes must occur. With 64 independent rows at rate 0.5, the chance that all are kept
  // is 2^-64, so the test does not depend on the seed in practice.
  EXPECT_GT(kept, 0);
  EXPECT_LT(kept, 64);
}

// Parameter and buffer names with shapes, in registration order: these are checkpoint keys.
struct BlockLayoutCase {
  std::string label;
  // The braced values are read in order: expansion ratio, squeeze ratio, whether the skip is
  // allowed, repeats, input width, output width, kernel size and stride.
  BlockArgs args;
  NamedShapes parameters;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the label in place of the
// raw bytes of the struct.
void PrintTo(const BlockLayoutCase& c, std::ostream* os) { *os << c.label; }

class BlockLayoutTest : public ::testing::TestWithParam<BlockLayoutCase> {};

TEST_P(BlockLayoutTest, RegistersItsLayersUnderTheirCheckpointNames) {
  const auto& c = GetParam();
  // The last two arguments are the height and width that the static paddings are derived from.
  // They do not affect the shapes of the weights.
  MBConvBlockImpl block(c.args, make_options(1, 1, 224), 16, 16);
  EXPECT_EQ(shapes_of(block.named_parameters()), c.parameters);
  // Every batch norm keeps running statistics of its own width and a step counter.
  NamedShapes buffers;
  // The expected buffers are derived from the parameter list, so a case has to spell out only its
  // parameters.
  for (const auto& [name, shape] : c.parameters) {
    const auto dot = name.find('.');
    const auto owner = name.substr(0, dot);
    // rfind with position 0 is a prefix test. Matching only "weight" gives one group of three
    // buffers per norm; matching the bias too would list them twice. The counter is a scalar,
    // hence its empty shape.
    if (owner.rfind("bn", 0) == 0 && name.substr(dot + 1) == "weight") {
      buffers.push_back({owner + ".running_mean", shape});
      buffers.push_back({owner + ".running_var", shape});
      buffers.push_back({owner + ".num_batches_tracked", {}});
    }
  }
  EXPECT_EQ(shapes_of(block.named_buffers()), buffers);
}

// These names are part of the parameter keys, so changing one breaks loading of saved weights. The
// depthwise layer is registered before the expansion layer although the expansion runs first in
// the forward pass.
const std::string kDw = "dw_Conv2dStaticSamePadding";
const std::string kExpand = "expand_Conv2dStaticSamePadding";
const std::string kProj = "proj_Conv2dStaticSamePadding";
const std::string kReduce = "sereduce_Conv2dStaticSamePadding";
const std::string kSeExpand = "seexpand_Conv2dStaticSamePadding";

// The depthwise weight has 1 in its second dimension because its groups equal its channels.
// Without expansion both the expand layer and bn0 are missing, so those keys exist only for ratios
// other than 1.
INSTANTIATE_TEST_SUITE_P(Kinds, BlockLayoutTest,
                         ::testing::Values(
                             // The first block of B0: no expansion, squeeze 32 -> 8 -> 32.
                             BlockLayoutCase{"NoExpansion",
                                             {1, 0.25, true, 1, 32, 16, 3, 1},
                                             {{kDw + ".weight", {32, 1, 3, 3}},
                                              {kProj + ".weight", {16, 32, 1, 1}},
                                              {kReduce + ".weight", {8, 32, 1, 1}},
                                              {kReduce + ".bias", {8}},
                                              {kSeExpand + ".weight", {32, 8, 1, 1}},
                                              {kSeExpand + ".bias", {32}},
                                              {"bn1.weight", {32}},
                                              {"bn1.bias", {32}},
                                              {"bn2.weight", {16}},
                                              {"bn2.bias", {16}}}},
                             // Expansion 16 * 6 = 96; the squeeze width comes from the input: 16 * 0.25 = 4.
                             BlockLayoutCase{"Expanded",
                                             {6, 0.25, true, 2, 16, 24, 5, 2},
                                             {{kDw + ".weight", {96, 1, 5, 5}},
                                              {kExpand + ".weight", {96, 16, 1, 1}},
                                              {kProj + ".weight", {24, 96, 1, 1}},
                                              {kReduce + ".weight", {4, 96, 1, 1}},
                                              {kReduce + ".bias", {4}},
                                              {kSeExpand + ".weight", {96, 4, 1, 1}},
                                              {kSeExpand + ".bias", {96}},
                                              {"bn0.weight", {96}},
                                              {"bn0.bias", {96}},
                                              {"bn1.weight", {96}},
                                              {"bn1.bias", {96}},
                                              {"bn2.weight", {24}},
                                              {"bn2.bias", {24}}}},
                             // trunc(2 * 0.25) = 0 is raised to a squeeze width of 1.
                             BlockLayoutCase{"NarrowSqueeze",
                                             {3, 0.25, true, 1, 2, 2, 3, 1},
                                             {{kDw + ".weight", {6, 1, 3, 3}},
                                              {kExpand + ".weight", {6, 2, 1, 1}},
                                              {kProj + ".weight", {2, 6, 1, 1}},
                                              {kReduce + ".weight", {1, 6, 1, 1}},
                                              {kReduce + ".bias", {1}},
                                              {kSeExpand + ".weight", {6, 1, 1, 1}},
                                              {kSeExpand + ".bias", {6}},
                                              {"bn0.weight", {6}},
                                              {"bn0.bias", {6}},
                                              {"bn1.weight", {6}},
                                              {"bn1.bias", {6}},
                                              {"bn2.weight", {2}},
                                              {"bn2.bias", {2}}}},
                             // A ratio of exactly 1 still squeezes, to the full input width.
                             BlockLayoutCase{"FullSqueeze",
                                             {1, 1.0, true, 1, 8, 8, 3, 1},
                                             {{kDw + ".weight", {8, 1, 3, 3}},
                                              {kProj + ".weight", {8, 8, 1, 1}},
                                              {kReduce + ".weight", {8, 8, 1, 1}},
                                              {kReduce + ".bias", {8}},
                                              {kSeExpand + ".weight", {8, 8, 1, 1}},
                                              {kSeExpand + ".bias", {8}},
                                              {"bn1.weight", {8}},
                                              {"bn1.bias", {8}},
                                              {"bn2.weight", {8}},
                                              {"bn2.bias", {8}}}},
                             // Ratios 0 and above 1 build no squeeze layers.
                             BlockLayoutCase{"NoSqueeze",
                                             {6, 0.0, true, 1, 8, 8, 3, 1},
                                             {{kDw + ".weight", {48, 1, 3, 3}},
                                              {kExpand + ".weight", {48, 8, 1, 1}},
                                              {kProj + ".weight", {8, 48, 1, 1}},
                                              {"bn0.weight", {48}},
                                              {"bn0.bias", {48}},
                                              {"bn1.weight", {48}},
                                              {"bn1.bias", {48}},
                                              {"bn2.weight", {8}},
                                              {"bn2.bias", {8}}}},
                             BlockLayoutCase{"SqueezeRatioAboveOne",
                                             {1, 1.5, true, 1, 8, 8, 3, 1},
                                             {{kDw + ".weight", {8, 1, 3, 3}},
                                              {kProj + ".weight", {8, 8, 1, 1}},
                                              {"bn1.weight", {8}},
                                              {"bn1.bias", {8}},
                                              {"bn2.weight", {8}},
                                              {"bn2.bias", {8}}}}),
                         [](const auto& info) { return info.param.label; });

TEST(MBConvBlock, BatchNormsUseOneMinusTheMomentumSetting) {
  // The expansion ratio is 6 so that bn0 exists; with ratio 1 its holder would be empty and could
  // not be dereferenced.
  MBConvBlockImpl block({6, 0.25, true, 1, 8, 8, 3, 1}, make_options(1, 1, 224), 16, 16);
  EXPECT_DOUBLE_EQ(block.bn_momentum, 1 - 0.99);
  for (const auto* bn : {&block.bn0, &block.bn1, &block.bn2}) {
    // libtorch's momentum is the weight of the new batch, so a setting of 0.99 becomes 0.01 and
    // the running value keeps 99 % at each step. The option is an optional, hence the extra
    // dereference.
    EXPECT_DOUBLE_EQ(*(*bn)->options.momentum(), 1 - 0.99);
    EXPECT_DOUBLE_EQ((*bn)->options.eps(), 1e-3);
  }
}

// A block's forward pass written out from its own parameters, with the paddings derived by
// hand and libtorch's symmetric convolution padding.
struct BlockForwardCase {
  // `size` is both the construction size and the input size. `depthwise_padding` is the
  // hand-derived number of zeros per side, and `adds_skip` says whether the input is added to the
  // result.
  std::string label;
  BlockArgs args;
  int64_t size;
  int64_t depthwise_padding;
  bool adds_skip;
};

void PrintTo(const BlockForwardCase& c, std::ostream* os) { *os << c.label; }

// Uses the running statistics, so it matches a norm in evaluation mode only. The 1e-3 must equal
// batch_norm_epsilon in `make_options`.
at::Tensor batch_norm_by_hand(const torch::nn::BatchNorm2d& bn, const at::Tensor& x) {
  const Shape channel{1, -1, 1, 1};
  return (x - bn->running_mean.view(channel)) / torch::sqrt(bn->running_var.view(channel) + 1e-3) *
             bn->weight.view(channel) +
         bn->bias.view(channel);
}

// Covers the 1 x 1 layers, which run at stride 1 without padding. A layer built without bias
// passes an undefined tensor, which conv2d takes as no bias.
at::Tensor pointwise(const Conv2dStaticSamePadding& wrapper, const at::Tensor& x) {
  return torch::conv2d(x, wrapper.conv->weight, wrapper.conv->bias);
}

// Recomputes the block in forward order: expansion, depthwise convolution, squeeze pair,
// projection, skip. The conditions on the case decide which steps run, so they have to match those
// the block uses when it creates its layers.
at::Tensor block_by_hand(MBConvBlockImpl& block, const BlockForwardCase& c, const at::Tensor& x) {
  auto y = x;
  if (c.args.expand_ratio != 1) y = swish_by_hand(batch_norm_by_hand(block.bn0, pointwise(*block.expand_conv, y)));
  const int64_t expanded = c.args.input_filters * c.args.expand_ratio;
  const int64_t stride = c.args.stride;
  // The activation follows the depthwise convolution directly; bn1 is registered but takes no part
  // in the result. The group count equals the expanded width, for example 8 * 6 = 48.
  y = swish_by_hand(torch::conv2d(y, block.depthwise_conv->conv->weight, {}, {stride, stride},
                                  {c.depthwise_padding, c.depthwise_padding}, {1, 1}, expanded));
  if (c.args.se_ratio > 0 && c.args.se_ratio <= 1) {
    // The output of the two squeeze layers replaces y, with no pooling, activation or
    // multiplication around them. A ratio of exactly 1 still takes this branch, while 0 or
    // anything above 1 skips it.
    y = pointwise(*block.se_expand, pointwise(*block.se_reduce, y));
  }
  y = batch_norm_by_hand(block.bn2, pointwise(*block.project_conv, y));
  // The projection has no activation after it. The skip needs equal widths, stride 1 and the flag
  // that allows it; `adds_skip` holds the outcome for the case.
  return c.adds_skip ? y + x : y;
}

class BlockForwardTest : public ::testing::TestWithParam<BlockForwardCase> {};

TEST_P(BlockForwardTest, EqualsTheComputationWrittenOutFromItsLayers) {
  const auto& c = GetParam();
  torch::manual_seed(11);
  MBConvBlockImpl block(c.args, make_options(1, 1, 224), c.size, c.size);
  // Fresh norms have mean 0, variance 1, scale 1 and bias 0, which is nearly the identity, so a
  // norm left out or added would hardly show without this step.
  scramble_batch_norms(block);
  // Needed because the reference normalises with running statistics; in training mode the block
  // would use those of the batch.
  block.eval();
  torch::NoGradGuard no_grad;
  const auto x = torch::randn({2, c.args.input_filters, c.size, c.size});
  const auto expected = block_by_hand(block, c, x);
  // Drop-connect is off outside training, whatever the rate.
  for (double rate : {0.0, 0.5}) {
    // The rate is passed but has no effect in evaluation, so both rounds must give the same
    // result.
    const auto y = block.forward(x, rate);
    ASSERT_EQ(y.sizes(), expected.sizes()) << "rate " << rate;
    EXPECT_TRUE(torch::allclose(y, expected, 1e-4, 1e-5)) << "rate " << rate;
  }
}

// For size 10, kernel 3 and stride 1 the total is 9 + 3 - 10 = 2, one zero per side. The cases
// cover the reasons for leaving out the skip: a stride of 2, different widths and the flag.
INSTANTIATE_TEST_SUITE_P(
    Kinds, BlockForwardTest,
    ::testing::Values(BlockForwardCase{"ExpandedWithSkip", {6, 0.25, true, 1, 8, 8, 3, 1}, 10, 1, true},
                      // p = (5 - 1) * 2 + 5 - 10 = 3, two zeros per side; no skip across a stride.
                      BlockForwardCase{"NoExpansionStride2", {1, 0.25, true, 1, 8, 16, 5, 2}, 10, 2, false},
                      BlockForwardCase{"SkipNotAllowed", {6, 0.25, false, 1, 8, 8, 3, 1}, 9, 1, false},
                      BlockForwardCase{"NoSqueeze", {6, 0.0, true, 1, 8, 8, 5, 1}, 9, 2, true},
                      // Equal widths, but stride 2 on an odd size (p = 2): no skip either.
                      BlockForwardCase{"EqualWidthsStride2", {6, 0.5, true, 1, 8, 8, 3, 2}, 9, 1, false}),
    [](const auto& info) { return info.param.label; });

TEST(MBConvBlock, DropConnectInTrainingDropsTheResidualBranchPerSample) {
  torch::manual_seed(5);
  // Equal widths, stride 1 and the skip flag give y = x + branch, so subtracting x from a run at
  // rate 0 isolates the branch.
  MBConvBlockImpl block({6, 0.25, true, 1, 4, 4, 3, 1}, make_options(1, 1, 224), 6, 6);
  block.train();
  torch::NoGradGuard no_grad;
  const auto x = torch::randn({64, 4, 6, 6});
  // Training batch norms normalise with the batch's own statistics, so both calls see the same
  // branch before drop-connect.
  const auto branch = block.forward(x, 0) - x;
  const auto y = block.forward(x, 0.5);
  int64_t kept = 0;
  for (int64_t i = 0; i < 64; ++i) {
    // A dropped branch leaves the sample equal to its input.
    if (torch::allclose(y[i], x[i], 1e-5, 1e-6)) continue;
    ++kept;
    // A kept branch is divided by 1 - 0.5, which doubles it; the skip part x is not scaled.
    EXPECT_TRUE(torch::allclose(y[i], branch[i] * 2 + x[i], 1e-4, 1e-5)) << "sample " << i;
  }
  EXPECT_GT(kept, 0);
  EXPECT_LT(kept, 64);
}

TEST(MBConvBlock, AnEmptyActivationFailsInForward) {
  auto options = make_options(1, 1, 224);
  options.activation = nullptr;
  // Construction accepts an empty std::function. The error appears only when forward calls it, so
  // a caller who wants to fail early has to check the option beforehand.
  MBConvBlockImpl block({1, 0.25, true, 1, 4, 4, 3, 1}, options, 4, 4);
  EXPECT_THROW(block.forward(torch::randn({1, 4, 4, 4}), 0), std::bad_function_call);
}

// One expected block of the network: its registered name, its widths after scaling, and its
// kernel, stride and expansion ratio.
struct StageBlock {
  std::string name;
  int input;
  int output;
  int kernel;
  int stride;
  int expand;
};

// The 16 blocks of B0 in forward order.
const std::vector<StageBlock> kB0Blocks = {
    {"mbconvblk_0", 32, 16, 3, 1, 1},     {"mbconvblk_1", 16, 24, 3, 2, 6},     {"mbconvblk_1_0", 24, 24, 3, 1, 6},
    {"mbconvblk_2", 24, 40, 5, 2, 6},     {"mbconvblk_2_0", 40, 40, 5, 1, 6},   {"mbconvblk_3", 40, 80, 3, 2, 6},
    {"mbconvblk_3_0", 80, 80, 3, 1, 6},   {"mbconvblk_3_1", 80, 80, 3, 1, 6},   {"mbconvblk_4", 80, 112, 5, 1, 6},
    {"mbconvblk_4_0", 112, 112, 5, 1, 6}, {"mbconvblk_4_1", 112, 112, 5, 1, 6}, {"mbconvblk_5", 112, 192, 5, 2, 6},
    {"mbconvblk_5_0", 192, 192, 5, 1, 6}, {"mbconvblk_5_1", 192, 192, 5, 1, 6}, {"mbconvblk_5_2", 192, 192, 5, 1, 6},
    {"mbconvblk_6", 192, 320, 3, 1, 6}};

TEST(EfficientNetV1, BuildsTheSixteenB0BlocksThenTheNetworksOwnParts) {
  // With both factors at 1 the table applies unchanged. The first block of a stage is named by the
  // stage number and its repeats add a second number; only the first one carries the stage's
  // stride and width change.
  EfficientNetV1Impl net(make_options(1, 1, 224), 10);
  std::vector<std::string> expected;
  for (const auto& b : kB0Blocks) expected.push_back(b.name);
  // The stem is registered after the blocks although it runs before them, so the order of names is
  // not the order of execution.
  for (const char* part : {"conv_stem", "conv_head", "avgpool", "bn0", "bn1", "dropout", "fc"}) {
    expected.push_back(part);
  }
  EXPECT_EQ(child_names(net), expected);
  ASSERT_EQ(net.blocks.size(), kB0Blocks.size());
  for (size_t i = 0; i < kB0Blocks.size(); ++i) {
    const auto& want = kB0Blocks[i];
    const auto& got = net.blocks[i]->block_args;
    EXPECT_EQ(got.input_filters, want.input) << want.name;
    EXPECT_EQ(got.output_filters, want.output) << want.name;
    EXPECT_EQ(got.kernel_size, want.kernel) << want.name;
    EXPECT_EQ(got.stride, want.stride) << want.name;
    EXPECT_EQ(got.expand_ratio, want.expand) << want.name;
    // The vector and the registered child must be the same object. With two copies, training or
    // loading would update one while forward used the other.
    EXPECT_TRUE(net.named_children()[want.name].get() == net.blocks[i].ptr().get()) << want.name;
  }
}

TEST(EfficientNetV1, ScalesWidthsButKeepsTheBuiltInRowsUnscaled) {
  // Width 0.5: stem 16, head 640, last stage 160; depth 0: one block per stage.
  EfficientNetV1Impl net(make_options(0.5, 0.0, 64), 5);
  // A depth of 0 scales the repeats to 0, yet the first block of a stage is built regardless,
  // which leaves seven blocks without a second number in their names.
  EXPECT_EQ(child_names(net), (std::vector<std::string>{"mbconvblk_0", "mbconvblk_1", "mbconvblk_2", "mbconvblk_3",
                                                        "mbconvblk_4", "mbconvblk_5", "mbconvblk_6", "conv_stem",
                                                        "conv_head", "avgpool", "bn0", "bn1", "dropout", "fc"}));
  const auto params = net.named_parameters();
  EXPECT_EQ(params["conv_stem.weight"].sizes().vec(), (Shape{16, 3, 3, 3}));
  EXPECT_EQ(params["mbconvblk_0.dw_Conv2dStaticSamePadding.weight"].sizes().vec(), (Shape{16, 1, 3, 3}));
  // The head takes the last stage's 320 * 0.5 = 160 channels and gives 1280 * 0.5 = 640, which is
  // also the input width of the classifier.
  EXPECT_EQ(params["conv_head.weight"].sizes().vec(), (Shape{640, 160, 1, 1}));
  EXPECT_EQ(params["fc.weight"].sizes().vec(), (Shape{5, 640}));
  // find returns a null pointer for an unknown key, whereas operator[] would throw. The classifier
  // has no bias.
  EXPECT_EQ(params.find("fc.bias"), nullptr);
  ASSERT_EQ(net.block_args.size(), 7u);
  // The network's own table keeps the unscaled values, 16 channels and 2 repeats, while the block
  // built from that row holds scaled ones: 16 * 0.5 = 8 and ceil(2 * 0) = 0. Read widths from the
  // blocks, not from the table.
  EXPECT_EQ(net.block_args[1].input_filters, 16);
  EXPECT_EQ(net.block_args[1].num_repeat, 2);
  EXPECT_EQ(net.blocks[1]->block_args.input_filters, 8);
  EXPECT_EQ(net.blocks[1]->block_args.num_repeat, 0);
}

TEST(EfficientNetV1, NetworkBatchNormsUseTheMomentumSettingItself) {
  EfficientNetV1Impl net(make_options(0.5, 0.0, 32), 3);
  for (const auto* bn : {&net.bn0, &net.bn1}) {
    // The network's own two norms receive 0.99 directly, while the blocks receive 1 - 0.99. In
    // libtorch's terms a new batch therefore makes up 99 % of the running value here and 1 % in
    // the blocks.
    EXPECT_DOUBLE_EQ(*(*bn)->options.momentum(), 0.99);
    EXPECT_DOUBLE_EQ((*bn)->options.eps(), 1e-3);
  }
}

TEST(EfficientNetV1, FeatureMapAndScoresForASmallerInput) {
  torch::manual_seed(2);
  // The paddings are derived for 224 but the input is 64. Both are multiples of 32, so the five
  // halvings stay exact and the final map is 64 / 32 = 2 pixels wide.
  EfficientNetV1Impl net(make_options(1, 1, 224), 16);
  net.eval();
  torch::NoGradGuard no_grad;
  const auto x = torch::randn({1, 3, 64, 64});
  // 64 -> 32 (stem) -> 32 -> 16 -> 8 -> 4 -> 4 -> 2 -> 2.
  const auto features = net.extract_features(x);
  EXPECT_EQ(features.sizes().vec(), (Shape{1, 1280, 2, 2}));
  // forward repeats the feature extraction and then pools and classifies. In evaluation nothing is
  // random, so the features computed above can serve as its reference.
  const auto scores = net.forward(x);
  EXPECT_EQ(scores.sizes().vec(), (Shape{1, 16}));
  // Average pooling then the bias-free classifier; dropout is off in evaluation.
  EXPECT_TRUE(torch::allclose(scores, features.mean({2, 3}).matmul(net.fc->weight.t()), 1e-4, 1e-5));
}

TEST(EfficientNetV1, TheStemBatchNormIsRegisteredButNotApplied) {
  torch::manual_seed(4);
  EfficientNetV1Impl net(make_options(0.5, 0.0, 32), 3);
  net.eval();
  torch::NoGradGuard no_grad;
  const auto x = torch::randn({2, 3, 32, 32});
  const auto before = net.forward(x);
  // Passes the norm itself, not a parent, so the helper has to include the module it is given.
  scramble_batch_norms(*net.bn0);
  // Equality is exact: the statistics and affine map of bn0 have changed, but no value in the
  // forward pass depends on them.
  EXPECT_TRUE(torch::equal(net.forward(x), before));
  // The counter-check: bn1 lies on the path to the scores, so the same change must show. Without
  // it, a helper that did nothing would pass the test.
  scramble_batch_norms(*net.bn1);
  EXPECT_FALSE(torch::allclose(net.forward(x), before));
}

TEST(EfficientNetV1, TrainingReachesEveryParameterExceptTheUnappliedBatchNorms) {
  torch::manual_seed(6);
  EfficientNetV1Impl net(make_options(0.5, 0.0, 32), 3);
  net.train();
  // Squaring before summing makes the gradient depend on the scores. A single backward pass is
  // enough, since only the presence of gradients is checked.
  net.forward(torch::randn({4, 3, 32, 32})).pow(2).sum().backward();
  for (const auto& item : net.named_parameters()) {
    const auto& name = item.key();
    // "bn0." at the start of a name is the network's stem norm; a block's bn0 has the block name
    // in front and is trained. ".bn1." with a leading dot matches the norms inside blocks but not
    // the network's own bn1, which is applied.
    const bool unapplied = name.rfind("bn0.", 0) == 0 || name.find(".bn1.") != std::string::npos;
    // A parameter outside the graph has an undefined gradient, not a zero one. A branch removed by
    // drop-connect still gets a defined gradient of zeros, so the random draws do not affect this
    // check.
    EXPECT_EQ(item.value().grad().defined(), !unapplied) << name;
  }
}

// The 4-D parameters in channels-last memory format, as the engine stores an image body's.
void to_channels_last(torch::nn::Module& module) {
  // set_data swaps the storage inside the existing parameter, so the modules keep their registered
  // tensors. Only rank 4 qualifies because the channels-last format is defined for four
  // dimensions.
  torch::NoGradGuard no_grad;
  for (auto& parameter : module.parameters())
    if (parameter.dim() == 4) parameter.set_data(parameter.contiguous(torch::MemoryFormat::ChannelsLast));
}

// Largest difference against the largest magnitude of `expected`.
double relative_difference(const at::Tensor& actual, const at::Tensor& expected) {
  // One overall ratio instead of an element-wise one, so values near zero do not inflate the
  // result. It expects at least one nonzero value in `expected`.
  return (actual - expected).abs().max().item<double>() / expected.abs().max().item<double>();
}

// The network in channels-last against the same network in the contiguous format: evaluation
// scores, and a training step (batch statistics, drop-connect and dropout drawn alike) with its
// gradients, agree to rounding (measured: scores within 6e-6 of their largest magnitude,
// gradients within 1.1e-5 of the largest gradient).
TEST(EfficientNetV1, ChannelsLastEqualsTheContiguousFormat) {
  // The same seed is set before both networks are built, and both the initial weights and the
  // scrambled norms draw from it. The format is changed only after the draws, so the two networks
  // hold equal values.
  torch::manual_seed(9);
  EfficientNetV1Impl contiguous(make_options(1, 1, 224), 6);
  scramble_batch_norms(contiguous);
  torch::manual_seed(9);
  EfficientNetV1Impl channels_last(make_options(1, 1, 224), 6);
  scramble_batch_norms(channels_last);
  to_channels_last(channels_last);
  // Confirms that the conversion took effect. The stem's 3 x 3 kernel suits this check, because a
  // 1 x 1 kernel can count as contiguous in both formats at once.
  EXPECT_TRUE(channels_last.conv_stem->conv->weight.is_contiguous(torch::MemoryFormat::ChannelsLast));
  EXPECT_FALSE(channels_last.conv_stem->conv->weight.is_contiguous());
  const auto x = torch::randn({4, 3, 64, 64});
  const auto x_cl = x.contiguous(torch::MemoryFormat::ChannelsLast);
  {
    // Evaluation comes first and leaves the running statistics untouched, so both networks enter
    // the training step in the same state.
    contiguous.eval();
    channels_last.eval();
    torch::NoGradGuard no_grad;
    EXPECT_LT(relative_difference(channels_last.forward(x_cl), contiguous.forward(x)), 5e-5);
  }
  contiguous.train();
  channels_last.train();
  // Reset before each forward pass so that drop-connect and dropout draw the same masks; otherwise
  // the scores would differ for reasons unrelated to the format.
  torch::manual_seed(12);
  const auto scores = contiguous.forward(x);
  torch::manual_seed(12);
  const auto scores_cl = channels_last.forward(x_cl);
  EXPECT_LT(relative_difference(scores_cl, scores), 5e-5);
  scores.pow(2).sum().backward();
  scores_cl.pow(2).sum().backward();
  // Biases that a training batch norm cancels have gradients of rounding noise only, so every
  // difference is measured against the largest gradient of the network.
  const auto expected = contiguous.named_parameters();
  double largest = 0;
  for (const auto& item : expected)
    if (item.value().grad().defined()) largest = std::max(largest, item.value().grad().abs().max().item<double>());
  for (const auto& item : channels_last.named_parameters()) {
    const auto& grad = expected[item.key()].grad();
    // Also covers the unapplied norms: their gradients must be undefined in both networks.
    // Stopping here keeps the subtraction below from using an undefined tensor.
    ASSERT_EQ(item.value().grad().defined(), grad.defined()) << item.key();
    if (grad.defined()) {
      EXPECT_LT((item.value().grad() - grad).abs().max().item<double>(), 1e-4 * largest) << item.key();
    }
  }
}

TEST(EfficientNetV1, AnEmptyActivationFailsInExtractFeatures) {
  auto options = make_options(0.5, 0.0, 32);
  options.activation = nullptr;
  EfficientNetV1Impl net(options, 3);
  // extract_features is called directly to show that the error arises there, before pooling and
  // classification. As with a single block, building the network with an empty activation
  // succeeds.
  EXPECT_THROW(net.extract_features(torch::randn({1, 3, 32, 32})), std::bad_function_call);
}

}  // namespace

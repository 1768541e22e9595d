#include "models/EfficientNetB0.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using vision::models::EfficientNet;
using vision::models::EfficientNetB0;
using vision::models::EfficientNetV1Impl;
using Shape = std::vector<int64_t>;

// One B0 for the whole suite: building it is cheap, but its forward passes at 224 x 224 are not.
class EfficientNetB0Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    torch::manual_seed(21);
    model_ = std::make_shared<EfficientNetB0>(16);
    model_->eval();
    images_ = torch::randn({2, 3, 224, 224});
  }
  static void TearDownTestSuite() {
    model_.reset();
    images_ = at::Tensor();
  }

  static std::shared_ptr<EfficientNetB0> model_;
  static at::Tensor images_;
};

std::shared_ptr<EfficientNetB0> EfficientNetB0Test::model_;
at::Tensor EfficientNetB0Test::images_;

TEST_F(EfficientNetB0Test, MapsImagesToOneEmbeddingRowEach) {
  torch::NoGradGuard no_grad;
  EXPECT_EQ(model_->extract_features(images_).sizes().vec(), (Shape{2, 1280, 7, 7}));
  EXPECT_EQ(model_->forward(images_).sizes().vec(), (Shape{2, 16}));
}

TEST_F(EfficientNetB0Test, EvaluationIsDeterministic) {
  torch::NoGradGuard no_grad;
  const auto first = model_->forward(images_);
  EXPECT_TRUE(torch::equal(model_->forward(images_), first));
}

TEST_F(EfficientNetB0Test, EveryWayOfCallingForwardGivesTheBaseNetworksResult) {
  torch::NoGradGuard no_grad;
  const auto expected = model_->EfficientNetV1Impl::forward(images_);
  EfficientNet& as_engine_model = *model_;
  EXPECT_TRUE(torch::equal(as_engine_model.forward(images_), expected));
  torch::nn::AnyModule any(std::static_pointer_cast<EfficientNet>(model_));
  EXPECT_TRUE(torch::equal(any.forward(images_), expected));
}

// Hand count from the block table (input i, output o, expansion r, kernel k, e = i * r,
// q = max(1, trunc(i / 4))): expansion i*e + 2e (when r != 1), depthwise e*k*k, bn1 2e, squeeze
// e*q + q + q*e + e, projection e*o, bn2 2o.
//   mbconvblk_0 (32->16, r1, k3):              1,448
//   mbconvblk_1 (16->24, k3):                  6,004    mbconvblk_1_0 (24->24, k3):  10,710
//   mbconvblk_2 (24->40, k5):                 15,350    mbconvblk_2_0 (40->40, k5):  31,290
//   mbconvblk_3 (40->80, k3):                 37,130    two of 80->80, k3:          205,800
//   mbconvblk_4 (80->112, k5):               126,004    two of 112->112, k5:        417,144
//   mbconvblk_5 (112->192, k5):              262,492    three of 192->192, k5:    1,763,856
//   mbconvblk_6 (192->320, k3):              717,232                      blocks: 3,594,460
// Network: conv_stem 3*32*9 = 864, bn0 64, conv_head 320*1280 = 409,600, bn1 2,560,
// fc 1280*16 = 20,480 (no bias): 433,568. Total 4,028,028.
// Tensors: 10 in the first block, 13 in each of the other 15, 7 of the network's own: 212.
// Buffers: three per batch norm; 2 + 15 * 3 in the blocks and 2 in the network: 49 * 3 = 147.
TEST_F(EfficientNetB0Test, ParameterCountsMatchTheHandCount) {
  const auto params = model_->parameters();
  int64_t total = 0;
  for (const auto& p : params) total += p.numel();
  EXPECT_EQ(params.size(), 212u);
  EXPECT_EQ(total, 4028028);
  EXPECT_EQ(model_->buffers().size(), 147u);
}

struct Key {
  std::string name;
  Shape shape;
};

// Checkpoint entries of the image body.
TEST_F(EfficientNetB0Test, CheckpointKeysAndShapes) {
  const auto params = model_->named_parameters();
  const auto buffers = model_->named_buffers();
  EXPECT_EQ(params.keys().front(), "mbconvblk_0.dw_Conv2dStaticSamePadding.weight");
  EXPECT_EQ(params.keys().back(), "fc.weight");
  const std::vector<Key> parameter_keys = {{"conv_stem.weight", {32, 3, 3, 3}},
                                           {"mbconvblk_0.dw_Conv2dStaticSamePadding.weight", {32, 1, 3, 3}},
                                           {"mbconvblk_0.sereduce_Conv2dStaticSamePadding.weight", {8, 32, 1, 1}},
                                           {"mbconvblk_0.seexpand_Conv2dStaticSamePadding.bias", {32}},
                                           {"mbconvblk_1.expand_Conv2dStaticSamePadding.weight", {96, 16, 1, 1}},
                                           {"mbconvblk_1_0.dw_Conv2dStaticSamePadding.weight", {144, 1, 3, 3}},
                                           {"mbconvblk_2.dw_Conv2dStaticSamePadding.weight", {144, 1, 5, 5}},
                                           {"mbconvblk_4_1.sereduce_Conv2dStaticSamePadding.weight", {28, 672, 1, 1}},
                                           {"mbconvblk_5_2.expand_Conv2dStaticSamePadding.weight", {1152, 192, 1, 1}},
                                           {"mbconvblk_6.proj_Conv2dStaticSamePadding.weight", {320, 1152, 1, 1}},
                                           {"mbconvblk_6.bn1.weight", {1152}},
                                           {"conv_head.weight", {1280, 320, 1, 1}},
                                           {"bn0.weight", {32}},
                                           {"bn1.bias", {1280}},
                                           {"fc.weight", {16, 1280}}};
  for (const auto& key : parameter_keys) {
    const auto* found = params.find(key.name);
    ASSERT_NE(found, nullptr) << key.name;
    EXPECT_EQ(found->sizes().vec(), key.shape) << key.name;
  }
  const std::vector<Key> buffer_keys = {{"mbconvblk_0.bn2.running_mean", {16}},
                                        {"mbconvblk_3_1.bn0.running_var", {480}},
                                        {"mbconvblk_6.bn0.num_batches_tracked", {}},
                                        {"bn0.running_mean", {32}},
                                        {"bn1.running_var", {1280}}};
  for (const auto& key : buffer_keys) {
    const auto* found = buffers.find(key.name);
    ASSERT_NE(found, nullptr) << key.name;
    EXPECT_EQ(found->sizes().vec(), key.shape) << key.name;
  }
  for (const char* absent : {"mbconvblk_0.bn0.weight", "mbconvblk_0.expand_Conv2dStaticSamePadding.weight",
                             "conv_stem.bias", "conv_head.bias", "fc.bias"}) {
    EXPECT_EQ(params.find(absent), nullptr) << absent;
  }
}

TEST_F(EfficientNetB0Test, UsesTheB0Settings) {
  const auto& o = model_->options;
  EXPECT_EQ(o.width_coefficient, 1.0);
  EXPECT_EQ(o.depth_coefficient, 1.0);
  EXPECT_EQ(o.dropout_rate, 0.2);
  EXPECT_EQ(o.image_height, 224);
  EXPECT_EQ(o.image_width, 224);
  EXPECT_EQ(o.drop_connect_rate, 0.2);
  EXPECT_EQ(o.batch_norm_momentum, 0.99);
  EXPECT_EQ(o.batch_norm_epsilon, 0.001);
  EXPECT_EQ(o.depth_divisor, 8);
  EXPECT_EQ(o.min_depth, -1);
  const auto x = torch::linspace(-4, 4, 9);
  EXPECT_TRUE(torch::allclose(o.activation(x), x / (1 + torch::exp(-x))));
  // Blocks take 1 - 0.99, the network's own batch norms 0.99.
  EXPECT_DOUBLE_EQ(*model_->blocks.front()->bn2->options.momentum(), 1 - 0.99);
  EXPECT_DOUBLE_EQ(*model_->bn1->options.momentum(), 0.99);
  EXPECT_DOUBLE_EQ(model_->dropout->options.p(), 0.2);
}

// Largest difference against the largest magnitude of `expected`.
double relative_difference(const at::Tensor& actual, const at::Tensor& expected) {
  return (actual - expected).abs().max().item<double>() / expected.abs().max().item<double>();
}

// The engine's layout for this body: 4-D parameters and images in channels-last memory format.
// The embeddings agree with the contiguous format's to rounding (measured: 3e-7 of the largest).
TEST_F(EfficientNetB0Test, ChannelsLastGivesTheContiguousEmbeddings) {
  torch::manual_seed(21);
  EfficientNetB0 channels_last(16);
  {
    torch::NoGradGuard no_grad;
    for (auto& parameter : channels_last.parameters())
      if (parameter.dim() == 4) parameter.set_data(parameter.contiguous(torch::MemoryFormat::ChannelsLast));
  }
  channels_last.eval();
  torch::NoGradGuard no_grad;
  const auto expected = model_->forward(images_);
  const auto y = channels_last.forward(images_.contiguous(torch::MemoryFormat::ChannelsLast));
  EXPECT_LT(relative_difference(y, expected), 1e-5);
}

TEST(EfficientNetB0, TrainingForwardAndBackwardReachTheStem) {
  torch::manual_seed(22);
  EfficientNetB0 model(4);
  model.train();
  const auto images = torch::randn({2, 3, 224, 224});
  const auto labels = torch::tensor({1, 3}, torch::kLong);
  const auto loss = torch::nn::functional::cross_entropy(model.forward(images), labels);
  EXPECT_TRUE(torch::isfinite(loss).item<bool>());
  loss.backward();
  EXPECT_TRUE(model.fc->weight.grad().defined());
  EXPECT_TRUE(model.conv_stem->conv->weight.grad().defined());
}

}  // namespace

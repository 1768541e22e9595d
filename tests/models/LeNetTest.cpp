/*
 * Checks LeNetImpl from its accepted image sizes and layer layout to the gradient its hook stores.
 * An image of 3 channels passes through Network_, whose feature maps enter Classifier_, and a
 * backward through forward leaves the gradient of those maps in Gradient_. Running the two parts
 * one after the other gives the same result without the hook, which is how the reference gradients
 * are made. Models come from lenet, which seeds the generator first, so two models with equal
 * arguments start with equal weights.
 */
#include "models/LeNet.h"

#include "ModuleTypes.h"

#include <gtest/gtest.h>

namespace {

using vandel::testing::child_types;
using vision::models::LeNetImpl;
using Shape = std::vector<int64_t>;

// The default side 5 is the side of the maps that reach Flatten, so 28 x 28 images fit a model
// built without arguments.
std::shared_ptr<LeNetImpl> lenet(int64_t out = 16, int64_t side = 5) {
  torch::manual_seed(7);
  return std::make_shared<LeNetImpl>(out, side);
}

TEST(LeNet, AcceptsInputSidesFourSidePlusEightToEleven) {
  struct Case {
    int64_t side;
    int64_t input;
    bool fits;
  };
  // For side 5 an input of 28 goes 28, 14, 10, 5 through convolution, pooling, convolution and
  // pooling, and 31 goes 31, 15, 11, 5 because pooling rounds down. 27 ends at 4 and 32 at 6,
  // which flatten to 256 and 576 values where the first Linear takes 400.
  const Case cases[] = {{5, 27, false}, {5, 28, true}, {5, 29, true}, {5, 30, true},  {5, 31, true},
                        {5, 32, false}, {3, 20, true}, {3, 23, true}, {3, 24, false}, {1, 12, true}};
  for (const auto& c : cases) {
    auto model = lenet(10, c.side);
    const auto x = torch::randn({2, 3, c.input, c.input});
    if (c.fits) {
      EXPECT_EQ(model->forward(x).sizes().vec(), (Shape{2, 10})) << c.side << " " << c.input;
    } else {
      EXPECT_THROW(model->forward(x), c10::Error) << c.side << " " << c.input;
    }
  }
}

// The sides the shape rule gives, 4 * side + 8 to 4 * side + 11, read off the model's own layers.
TEST(LeNet, ImageSidesAreThoseOfTheShapeRule) {
  for (const int64_t side : {1, 3, 5, 10}) {
    const auto sides = lenet(16, side)->image_sides();
    EXPECT_EQ(sides.smallest, 4 * side + 8) << side;
    EXPECT_EQ(sides.largest, 4 * side + 11) << side;
  }
}

TEST(LeNet, RefusesInputsWithoutThreeChannels) {
  EXPECT_THROW(lenet()->forward(torch::randn({2, 1, 28, 28})), c10::Error);
}

TEST(LeNet, RegisteredPartsAndTheirEntries) {
  auto model = lenet();
  EXPECT_EQ(model->name(), "vision::models::LeNetImpl");
  EXPECT_EQ(vandel::testing::child_names(*model), (std::vector<std::string>{"Network_", "Classifier_"}));
  EXPECT_EQ(child_types(*model->Network_),
            (std::vector<std::string>{"Reshape", "Conv2d", "ReLU", "AvgPool2d", "Conv2d", "ReLU"}));
  EXPECT_EQ(child_types(*model->Classifier_),
            (std::vector<std::string>{"AvgPool2d", "Flatten", "Linear", "ReLU", "Linear", "ReLU", "Linear"}));
  const auto& conv1 = model->Network_[1]->as<torch::nn::Conv2d>()->options;
  // The padding option is a variant that can also hold the "same" and "valid" modes, so c10::get
  // throws here unless explicit numbers were given.
  EXPECT_EQ(torch::IntArrayRef(c10::get<torch::ExpandingArray<2>>(conv1.padding())).vec(), (Shape{2, 2}));
  EXPECT_FALSE(conv1.bias());
  const auto& pool = model->Network_[3]->as<torch::nn::AvgPool2d>()->options;
  EXPECT_EQ(torch::IntArrayRef(pool.kernel_size()).vec(), (Shape{2, 2}));
  EXPECT_EQ(torch::IntArrayRef(pool.stride()).vec(), (Shape{2, 2}));
  EXPECT_FALSE(pool.ceil_mode());
  EXPECT_TRUE(pool.count_include_pad());
  for (int i : {2, 5}) {
    EXPECT_FALSE(model->Network_[i]->as<torch::nn::ReLU>()->options.inplace());
  }
}

TEST(LeNet, ParameterNamesShapesAndCount) {
  auto model = lenet(16, 5);
  const std::vector<std::pair<std::string, Shape>> expected = {
      {"Network_.1.weight", {6, 3, 5, 5}},  {"Network_.4.weight", {16, 6, 5, 5}}, {"Network_.4.bias", {16}},
      {"Classifier_.2.weight", {120, 400}}, {"Classifier_.2.bias", {120}},        {"Classifier_.4.weight", {84, 120}},
      {"Classifier_.4.bias", {84}},         {"Classifier_.6.weight", {16, 84}},   {"Classifier_.6.bias", {16}}};
  const auto params = model->named_parameters();
  ASSERT_EQ(params.size(), expected.size());
  int64_t count = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(params[i].key(), expected[i].first);
    EXPECT_EQ(params[i].value().sizes().vec(), expected[i].second) << expected[i].first;
    count += params[i].value().numel();
  }
  // 450 + (2400 + 16) + (48000 + 120) + (10080 + 84) + (1344 + 16)
  EXPECT_EQ(count, 62510);
  EXPECT_TRUE(model->buffers().empty());
  // Side 3 leaves 16 maps of 3 x 3, hence 16 * 9 = 144 inputs to the first Linear.
  EXPECT_EQ(lenet(16, 3)->named_parameters()["Classifier_.2.weight"].sizes().vec(), (Shape{120, 144}));
}

TEST(LeNet, HookStoresTheFeatureGradientOfTheLatestBackward) {
  auto model = lenet();
  EXPECT_FALSE(model->Gradient_.defined());
  const auto x = torch::randn({4, 3, 28, 28});

  // The feature gradient computed independently of the hook.
  auto features = model->Network_->forward(x).detach().requires_grad_();
  (model->Classifier_->forward(features).pow(2).sum()).backward();
  // The detached features are a leaf, so their gradient is kept after backward. The clone
  // separates it from later passes.
  const auto expected = features.grad().clone();
  model->zero_grad();

  model->forward(x).pow(2).sum().backward();
  ASSERT_TRUE(model->Gradient_.defined());
  EXPECT_EQ(model->Gradient_.sizes().vec(), (Shape{4, 16, 10, 10}));
  EXPECT_TRUE(torch::allclose(model->Gradient_, expected));

  // Three times the loss must leave three times the gradient. A hook that added to the stored
  // value would leave four times.
  model->forward(x).pow(2).sum().mul(3).backward();
  EXPECT_TRUE(torch::allclose(model->Gradient_, expected * 3));
}

TEST(LeNet, HookLeavesTheParameterGradientsUnchanged) {
  auto model = lenet();
  const auto x = torch::randn({3, 3, 28, 28});
  // Calling the parts directly bypasses the hook. The gradients are cloned because zero_grad and
  // the next backward work on the same parameters.
  model->Classifier_->forward(model->Network_->forward(x)).sum().backward();
  std::vector<at::Tensor> without;
  for (const auto& p : model->parameters()) {
    without.push_back(p.grad().clone());
  }
  model->zero_grad();
  model->forward(x).sum().backward();
  const auto params = model->parameters();
  for (std::size_t i = 0; i < params.size(); ++i) {
    EXPECT_TRUE(torch::allclose(params[i].grad(), without[i])) << i;
  }
}

TEST(LeNet, OneRowBatchesWork) {
  EXPECT_EQ(lenet(7)->forward(torch::randn({1, 3, 28, 28})).sizes().vec(), (Shape{1, 7}));
}

TEST(LeNet, PredictsWithoutGradientRecording) {
  auto model = lenet();
  const auto x = torch::randn({2, 3, 28, 28});
  const auto recorded = model->forward(x).detach();
  // A hook cannot be registered on a tensor that needs no gradient, so forward has to do without
  // it here and still give identical values.
  torch::NoGradGuard no_grad;
  EXPECT_TRUE(torch::equal(model->forward(x), recorded));
  EXPECT_FALSE(model->Gradient_.defined());
}

TEST(LeNet, BackwardAfterTheModelIsGoneIsSafe) {
  auto model = lenet();
  auto loss = model->forward(torch::randn({2, 3, 28, 28})).sum();
  // The weak pointer shows that the graph held by loss does not own the model. Backward must then
  // cope with a hook whose model no longer exists.
  std::weak_ptr<LeNetImpl> watch = model;
  model.reset();
  ASSERT_TRUE(watch.expired());
  EXPECT_NO_THROW(loss.backward());
}

TEST(LeNet, WorksThroughAnAnyModule) {
  torch::nn::AnyModule any(lenet(5));
  auto out = any.forward(torch::randn({2, 3, 28, 28}));
  EXPECT_EQ(out.sizes().vec(), (Shape{2, 5}));
  out.sum().backward();
  // ptr() shares the model that any runs, so the gradient stored during backward is visible
  // through it.
  EXPECT_TRUE(any.ptr()->as<LeNetImpl>()->Gradient_.defined());
}

}  // namespace

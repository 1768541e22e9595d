#include "nn/models/EfficientNet.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(ActivationFunctions, SwishIsXTimesSigmoidAndLeavesItsInput) {
  const auto x = torch::tensor({-3.0f, -0.5f, 0.0f, 0.5f, 4.0f});
  const auto before = x.clone();
  const auto y = torch::nn::swish(x);
  for (int64_t i = 0; i < x.numel(); ++i) {
    const float v = before[i].item<float>();
    EXPECT_NEAR(y[i].item<float>(), v / (1.0f + std::exp(-v)), 1e-6f) << "at " << v;
  }
  EXPECT_TRUE(torch::equal(x, before));
}

TEST(ActivationFunctions, Relu6ClampsTheArgumentInPlace) {
  auto x = torch::tensor({-2.0f, 0.0f, 3.5f, 6.0f, 9.0f});
  const auto y = torch::nn::relu6(x);
  const auto expected = torch::tensor({0.0f, 0.0f, 3.5f, 6.0f, 6.0f});
  EXPECT_TRUE(torch::equal(y, expected));
  EXPECT_TRUE(torch::equal(x, expected));
}

}  // namespace

#include <gtest/gtest.h>
#include <torch/torch.h>

#include <random>

#include "engine/Mixup.h"

namespace vandel {
namespace {

// The draws mixup makes, written out independently: a minimal-standard generator from state 1,
// i and j uniform over the rows, the first matching partner from j on, then the weight.
struct Draw {
  int64_t i, c;
  float lambda;
};

std::vector<Draw> expected_draws(const std::vector<float>& classes, int64_t wanted) {
  const auto rows = static_cast<int64_t>(classes.size());
  std::minstd_rand generator(1);
  std::uniform_int_distribution<int64_t> pick(0, rows - 1);
  std::vector<Draw> draws;
  int64_t failures = 0;
  while (static_cast<int64_t>(draws.size()) < wanted && failures < wanted) {
    const auto i = pick(generator);
    const auto j = pick(generator);
    auto c = j != i ? j : (j + 1) % rows;
    int64_t tried = 0;
    while (tried < rows && classes[static_cast<size_t>(c)] != classes[static_cast<size_t>(i)]) {
      c = (c + 1) % rows;
      ++tried;
    }
    if (tried == rows) {
      ++failures;
      continue;
    }
    const float u = (static_cast<float>(generator()) - 1.0f) / 2147483648.0f;
    draws.push_back({i, c, 0.25f + 0.5f * u});
  }
  return draws;
}

TEST(Mixup, AddsBlendsOfRowsOfTheSameClass) {
  const std::vector<float> classes{0, 1, 0, 2, 1, 0, 2, 1, 0, 1, 2, 0, 1, 0, 2, 1};
  const int64_t rows = 16;
  auto data = torch::arange(rows * 3, torch::kFloat).reshape({rows, 3});
  auto tab = torch::arange(rows * 2, torch::kFloat).reshape({rows, 2}) * 10;
  auto target = torch::stack({torch::tensor(classes), torch::arange(rows, torch::kFloat) / 4}, 1);
  auto weights = torch::arange(rows, torch::kFloat) * 0.5f + 1;
  const auto data0 = data.clone(), tab0 = tab.clone(), target0 = target.clone(), weights0 = weights.clone();

  // 16 x 0.25 = 4 rows
  mixup(data, tab, target, weights, {ResponseType::Nominal, ResponseType::Continuous}, -1, 0.25f);
  ASSERT_EQ(data.size(0), rows + 4);
  ASSERT_EQ(tab.size(0), rows + 4);
  ASSERT_EQ(target.size(0), rows + 4);
  ASSERT_EQ(weights.size(0), rows + 4);
  EXPECT_TRUE(torch::equal(data.slice(0, 0, rows), data0));

  const auto draws = expected_draws(classes, 4);
  ASSERT_EQ(draws.size(), 4u);
  for (size_t k = 0; k < draws.size(); ++k) {
    const auto& d = draws[k];
    const auto row = rows + static_cast<int64_t>(k);
    EXPECT_GE(d.lambda, 0.25f);
    EXPECT_LE(d.lambda, 0.75f);
    const double l = d.lambda, m = 1.0f - d.lambda;
    EXPECT_TRUE(torch::allclose(data[row], (data0[d.i] * l + data0[d.c] * m), 1e-5, 1e-5)) << k;
    EXPECT_TRUE(torch::allclose(tab[row], (tab0[d.i] * l + tab0[d.c] * m), 1e-5, 1e-5)) << k;
    // The class is copied, the continuous response blended.
    EXPECT_EQ(target[row][0].item<float>(), classes[static_cast<size_t>(d.i)]);
    EXPECT_NEAR(target[row][1].item<float>(), target0[d.i][1].item<float>() * l + target0[d.c][1].item<float>() * m,
                1e-5);
    // A mixed row weighs what its two rows weigh, mixed alike.
    EXPECT_NEAR(weights[row].item<float>(), weights0[d.i].item<float>() * l + weights0[d.c].item<float>() * m, 1e-5);
  }
}

TEST(Mixup, CopiesTheSurvivalEventAndLeavesTokensAlone) {
  auto data = torch::randn({8, 2});
  at::Tensor tab, weights;
  // Column 0 the (continuous) survival time, column 1 the event.
  auto target =
      torch::stack({torch::arange(8, torch::kFloat), torch::tensor({1.f, 0.f, 1.f, 1.f, 0.f, 0.f, 1.f, 0.f})}, 1);
  mixup(data, tab, target, weights, {ResponseType::Continuous}, 1, 0.5f);
  ASSERT_EQ(target.size(0), 12);
  for (int64_t row = 8; row < 12; ++row) {
    const float event = target[row][1].item<float>();
    EXPECT_TRUE(event == 0.0f || event == 1.0f) << row;
  }

  auto tokens = torch::ones({8, 4, 2}, torch::kLong);
  auto labels = torch::zeros({8, 1});
  mixup(tokens, tab, labels, weights, {ResponseType::Nominal}, -1, 0.5f);
  EXPECT_EQ(tokens.size(0), 8);
  EXPECT_EQ(labels.size(0), 8);
}

TEST(Mixup, PortionsThatAddNothingOrStopOnFailures) {
  auto data = torch::randn({10, 2});
  at::Tensor tab, weights;
  auto target = torch::zeros({10, 1});
  for (const float portion : {0.0f, 0.05f, std::nanf("")}) {
    mixup(data, tab, target, weights, {ResponseType::Nominal}, -1, portion);
    EXPECT_EQ(data.size(0), 10) << portion;
  }
  // Every class label NaN: no row matches any other, every attempt fails, nothing is added.
  auto nan_target = torch::full({10, 1}, std::nanf(""));
  mixup(data, tab, nan_target, weights, {ResponseType::Nominal}, -1, 0.5f);
  EXPECT_EQ(data.size(0), 10);
}

// Columns that the responses or the survival event name but the target lacks are never read (the
// loss refuses such a batch later): the batch is left as it came.
TEST(Mixup, ATargetNarrowerThanItsResponsesIsLeftAlone) {
  const std::vector<std::vector<ResponseType>> responses{{ResponseType::Nominal, ResponseType::Nominal},
                                                         {ResponseType::Continuous, ResponseType::Binary}};
  for (const auto& kinds : responses) {
    auto data = torch::randn({10, 2});
    at::Tensor tab, weights;
    auto target = torch::zeros({10, 1});
    mixup(data, tab, target, weights, kinds, -1, 0.5f);
    EXPECT_EQ(data.size(0), 10);
    EXPECT_EQ(target.size(0), 10);
  }
  auto data = torch::randn({10, 2});
  at::Tensor tab, weights;
  auto target = torch::zeros({10, 1});
  mixup(data, tab, target, weights, {ResponseType::Continuous}, 1, 0.5f);
  EXPECT_EQ(target.size(0), 10);
}

}  // namespace
}  // namespace vandel

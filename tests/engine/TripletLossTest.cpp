#include <gtest/gtest.h>
#include <torch/torch.h>

#include <cmath>
#include <cstdlib>

#include "engine/TripletLoss.h"

namespace vandel {
namespace {

TripletLoss make_triplet(float margin) {
  TripletLoss loss;
  loss.margin = margin;
  return loss;
}

// The margin loss of one triplet, with the 1e-6 that the distance adds to the difference.
double hinge(const std::vector<double>& a, const std::vector<double>& p, const std::vector<double>& n, double margin) {
  auto distance = [](const std::vector<double>& x, const std::vector<double>& y) {
    double sum = 0.0;
    for (size_t i = 0; i < x.size(); ++i) sum += std::pow(x[i] - y[i] + 1e-6, 2);
    return std::sqrt(sum);
  };
  return std::max(distance(a, p) - distance(a, n) + margin, 0.0);
}

TEST(TripletLoss, NoTripletGivesOneZero) {
  struct Case {
    const char* what;
    std::vector<float> labels;
  };
  for (const auto& c : {Case{"every label once", {0, 1, 2}}, Case{"one label only", {4, 4, 4}}}) {
    auto loss = make_triplet(1.0f);
    const auto result = loss.compute_triplet_loss(torch::randn({3, 2}), torch::tensor(c.labels));
    ASSERT_EQ(result.sizes(), torch::IntArrayRef({1})) << c.what;
    EXPECT_EQ(result.item<float>(), 0.0f) << c.what;
  }
}

TEST(TripletLoss, TwoRowsOfALabelGiveOneTripletWithTheEarlierAsAnchor) {
  // Rows 0 and 2 share label 1; row 1 is the only negative.
  const auto embeddings = torch::tensor({{0.0f, 0.0f}, {1.0f, 0.0f}, {0.0f, 3.0f}});
  auto loss = make_triplet(1.0f);
  const auto result = loss.compute_triplet_loss(embeddings, torch::tensor({1.0f, 0.0f, 1.0f}));
  EXPECT_EQ(result.dim(), 0);
  EXPECT_NEAR(result.item<double>(), hinge({0, 0}, {0, 3}, {1, 0}, 1.0), 1e-5);
}

TEST(TripletLoss, EveryPairOfALabelCountsInTheMean) {
  // Label 0 on rows 0, 1, 3 gives the pairs (0,1), (0,3), (1,3); row 2 is the negative.
  const auto embeddings = torch::tensor({{0.0f, 0.0f}, {2.0f, 0.0f}, {0.0f, 1.0f}, {0.0f, 5.0f}});
  auto loss = make_triplet(0.5f);
  const auto result = loss.compute_triplet_loss(embeddings, torch::tensor({0.0f, 0.0f, 7.0f, 0.0f}));
  const double expected =
      (hinge({0, 0}, {2, 0}, {0, 1}, 0.5) + hinge({0, 0}, {0, 5}, {0, 1}, 0.5) + hinge({2, 0}, {0, 5}, {0, 1}, 0.5)) /
      3.0;
  EXPECT_NEAR(result.item<double>(), expected, 1e-5);
}

TEST(TripletLoss, FarNegativesStillCountInTheMean) {
  // Pair (0,1) has its negative far away (hinge 0); pair of label 5 has a close one.
  const auto embeddings = torch::tensor({{0.0f}, {1.0f}, {10.0f}, {11.0f}});
  auto loss = make_triplet(1.0f);
  std::srand(3);
  const auto result = loss.compute_triplet_loss(embeddings, torch::tensor({2.0f, 2.0f, 5.0f, 5.0f}));
  // Both triplets of label 5 ({10}, {11}) draw one of rows 0, 1 as negative: far, hinge 0.
  // Label 2's triplet ({0}, {1}) draws row 2 or 3: also far. Every hinge is 0.
  EXPECT_NEAR(result.item<double>(), 0.0, 1e-6);
}

TEST(TripletLoss, EachPairDrawsItsNegativeFromTheProcessGenerator) {
  // Label 0 on rows 0-2 gives three pairs; rows 3-6 carry labels seen once, so they are
  // only negatives, each at its own distance.
  const auto embeddings = torch::tensor({{0.0f}, {0.5f}, {0.25f}, {1.0f}, {2.0f}, {3.0f}, {4.0f}});
  const auto labels = torch::tensor({0.0f, 0.0f, 0.0f, 1.0f, 2.0f, 3.0f, 4.0f});
  const std::vector<double> x{0.0, 0.5, 0.25, 1.0, 2.0, 3.0, 4.0};
  const double margin = 10.0;  // large enough that no hinge is clipped to 0

  std::srand(11);
  std::vector<int> draws;
  for (int i = 0; i < 3; ++i) draws.push_back(std::rand() % 4);
  const std::pair<int, int> pairs[] = {{0, 1}, {0, 2}, {1, 2}};
  double expected = 0.0;
  for (int i = 0; i < 3; ++i) {
    const int negative = 3 + draws[i];
    expected += hinge({x[pairs[i].first]}, {x[pairs[i].second]}, {x[negative]}, margin);
  }
  expected /= 3.0;
  auto loss = make_triplet(static_cast<float>(margin));
  std::srand(11);
  EXPECT_NEAR(loss.compute_triplet_loss(embeddings, labels).item<double>(), expected, 1e-5);
}

TEST(TripletLoss, GradientReachesTheEmbeddings) {
  auto embeddings = torch::tensor({{0.0f, 0.0f}, {1.0f, 1.0f}, {0.1f, 0.0f}}).requires_grad_();
  auto loss = make_triplet(1.0f);
  loss.compute_triplet_loss(embeddings, torch::tensor({0.0f, 0.0f, 1.0f})).backward();
  EXPECT_GT(embeddings.grad().abs().sum().item<float>(), 0.0f);
}

}  // namespace
}  // namespace vandel

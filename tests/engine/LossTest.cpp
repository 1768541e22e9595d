#include <gtest/gtest.h>
#include <torch/torch.h>

#include <cmath>
#include <limits>

#include "Expect.h"
#include "engine/Loss.h"

namespace vandel {
namespace {

torch::Tensor column(std::vector<float> values) { return torch::tensor(values).reshape({-1, 1}); }

Loss make_loss(std::vector<std::string> names, std::vector<int> widths, bool weighted = false, float beta = 1.0f,
               std::vector<float> quantiles = {0.9f}) {
  return Loss(std::move(names), std::move(widths), weighted, weighted ? 0 : 1, beta, std::move(quantiles), "cpu");
}

// Output [0.5, 2, -1, 3] against target [1, 1.5, 0, 1] unless a case says otherwise.
// Expected values: printed by tests/engine/loss_reference.py (PyTorch's functional losses in
// single precision; the squared, absolute and pinball ones also check by hand).
struct LossCase {
  std::string name;
  std::vector<float> output;
  std::vector<float> target;
  float beta;
  std::vector<float> quantiles;
  double expected;
};

class SingleResponseLoss : public ::testing::TestWithParam<LossCase> {};

TEST_P(SingleResponseLoss, MatchesReferenceValue) {
  const auto& c = GetParam();
  auto loss = make_loss({c.name}, {1}, false, c.beta, c.quantiles);
  const auto result = loss->forward(column(c.output), column(c.target), torch::Tensor());
  ASSERT_EQ(result.sizes(), torch::IntArrayRef({1}));
  EXPECT_EQ(result.scalar_type(), torch::kFloat);
  EXPECT_NEAR(result[0].item<double>(), c.expected, 1e-5) << c.name;
}

const std::vector<float> kOut{0.5f, 2.0f, -1.0f, 3.0f};
const std::vector<float> kTarget{1.0f, 1.5f, 0.0f, 1.0f};

INSTANTIATE_TEST_SUITE_P(
    Losses, SingleResponseLoss,
    ::testing::Values(LossCase{"MSE", kOut, kTarget, 1.0f, {}, 1.375}, LossCase{"L1", kOut, kTarget, 1.0f, {}, 1.0},
                      LossCase{"SmoothL1", kOut, kTarget, 1.0f, {}, 0.5625},
                      LossCase{"SmoothL1", kOut, kTarget, 0.5f, {}, 0.75},
                      LossCase{"Huber", kOut, kTarget, 0.5f, {}, 0.375},
                      LossCase{"Poisson", {0.5f, 2.0f, 1.0f, 3.0f}, kTarget, 1.0f, {}, 1.2637028694},
                      LossCase{"SM", kOut, {1.0f, -1.0f, 1.0f, -1.0f}, 1.0f, {}, 1.7407134771},
                      LossCase{"BCE", kOut, {1.0f, 0.0f, 0.0f, 1.0f}, 1.0f, {}, 0.7407135367},
                      LossCase{"Quantile", kOut, kTarget, 1.0f, {0.9f}, 0.4},
                      // Per row max(-0.9e, 0.1e) + max(-0.1e, 0.9e) with e = target - output.
                      LossCase{"Quantile", kOut, kTarget, 1.0f, {0.1f, 0.9f}, 1.0}),
    [](const auto& info) { return info.param.name + std::to_string(info.index); });

TEST(Loss, NllClampsLogProbabilitiesAtMinusEight) {
  auto loss = make_loss({"NLL"}, {3});
  const auto logits =
      torch::tensor({1.0f, 2.0f, 0.5f, 0.0f, 0.0f, 0.0f, 3.0f, -1.0f, 0.0f, 0.2f, 0.1f, 4.0f}).reshape({4, 3});
  const auto target = column({0, 2, 1, 2});
  // 1.6676487923: printed by tests/engine/loss_reference.py.
  EXPECT_NEAR(loss->forward(logits, target, {})[0].item<double>(), 1.6676487923, 1e-5);

  // Class 1's probability is about e^-20: the row costs exactly 8 and passes no gradient.
  auto confident = torch::tensor({{20.0f, 0.0f, 0.0f}}).requires_grad_();
  const auto value = loss->forward(confident, column({1}), {});
  EXPECT_FLOAT_EQ(value[0].item<float>(), 8.0f);
  value.sum().backward();
  EXPECT_TRUE(confident.grad().abs().sum().item<float>() == 0.0f);
}

TEST(Loss, NllIgnoresRowsMarkedMinusHundred) {
  auto loss = make_loss({"NLL"}, {2});
  const auto logits = torch::tensor({{0.0f, 0.0f}, {5.0f, -5.0f}});
  EXPECT_NEAR(loss->forward(logits, column({0, -100}), {})[0].item<double>(), std::log(2.0), 1e-6);
}

TEST(Loss, EachResponseReadsItsOwnColumns) {
  // Response 0: MSE on output column 0 against target column 0.
  // Response 1: NLL on output columns 1-2 against target column 1.
  auto loss = make_loss({"MSE", "NLL"}, {1, 2});
  const auto output = torch::tensor({{1.0f, 0.0f, 0.0f}, {3.0f, 0.0f, std::log(3.0f)}});
  const auto target = torch::tensor({{0.0f, 1.0f}, {1.0f, 0.0f}});
  const auto result = loss->forward(output, target, {});
  ASSERT_EQ(result.numel(), 2);
  EXPECT_NEAR(result[0].item<double>(), (1.0 + 4.0) / 2.0, 1e-6);
  // Row 0: class 1 of two equal logits, log 2; row 1: class 0 of logits 0 and log 3, log 4.
  EXPECT_NEAR(result[1].item<double>(), (std::log(2.0) + std::log(4.0)) / 2.0, 1e-6);
}

TEST(Loss, ResponsesSumToTheBackPropagatedValue) {
  auto loss = make_loss({"MSE", "L1"}, {1, 1});
  auto output = torch::tensor({{1.0f, 2.0f}, {0.0f, -1.0f}}).requires_grad_();
  const auto result = loss->forward(output, torch::zeros({2, 2}), {});
  result.sum().backward();
  // d/do of mean((o)^2) is o for two rows; of mean(|o|) it is sign(o) / 2.
  const auto expected = torch::tensor({{1.0f, 0.5f}, {0.0f, -0.5f}});
  EXPECT_TRUE(torch::allclose(output.grad(), expected));
}

// Value and gradient bit for bit those of libtorch's own steps, whether the response owns the
// whole output or a slice of it behind another response.
TEST(Loss, NllValueAndGradientAreExactlyTheTensorSteps) {
  torch::manual_seed(3);
  const auto logits = torch::randn({64, 5}) * 4;
  const auto classes = torch::randint(0, 5, {64, 1}).to(torch::kFloat);
  auto reference_input = logits.clone().requires_grad_();
  const auto reference =
      torch::nll_loss(torch::clip(torch::log_softmax(reference_input, 1), -8.0), classes.select(1, 0).to(torch::kLong));
  reference.backward();

  auto alone = logits.clone().requires_grad_();
  const auto one = make_loss({"NLL"}, {5})->forward(alone, classes, {});
  one.sum().backward();
  EXPECT_TRUE(torch::equal(one[0], reference));
  EXPECT_TRUE(torch::equal(alone.grad(), reference_input.grad()));

  auto behind = torch::cat({torch::randn({64, 1}), logits}, 1).requires_grad_();
  const auto two =
      make_loss({"MSE", "NLL"}, {1, 5})->forward(behind, torch::cat({torch::zeros({64, 1}), classes}, 1), {});
  two[1].backward();
  EXPECT_TRUE(torch::equal(two[1], reference));
  EXPECT_TRUE(torch::equal(behind.grad().slice(1, 1), reference_input.grad()));
  EXPECT_TRUE(torch::equal(behind.grad().select(1, 0), torch::zeros({64})));
}

TEST(Loss, WeightedLossesAreWeightedMeansOfTheRows) {
  auto mse = make_loss({"MSE"}, {1}, /*weighted=*/true);
  const auto weights = torch::tensor({1.0f, 0.0f, 2.0f, 1.0f});
  // Squared errors 0.25, 0.25, 1, 4 weighted by 1, 0, 2, 1: 6.25 / 4.
  EXPECT_NEAR(mse->forward(column(kOut), column(kTarget), weights)[0].item<double>(), 1.5625, 1e-6);

  auto bce = make_loss({"BCE"}, {1}, true);
  // 0.2872968912: printed by tests/engine/loss_reference.py.
  EXPECT_NEAR(bce->forward(column(kOut), column({1, 0, 0, 1}), weights)[0].item<double>(), 0.2872968912, 1e-6);

  auto nll = make_loss({"NLL"}, {2}, true);
  const auto logits = torch::tensor({{0.0f, 0.0f}, {0.0f, std::log(3.0f)}});
  // Rows cost log 2 and log 4; weights 3 and 1.
  EXPECT_NEAR(nll->forward(logits, column({1, 0}), torch::tensor({3.0f, 1.0f}))[0].item<double>(),
              (3.0 * std::log(2.0) + std::log(4.0)) / 4.0, 1e-6);
}

TEST(Loss, AllZeroWeightsGiveZero) {
  auto mse = make_loss({"MSE", "L1"}, {1, 1}, true);
  const auto result = mse->forward(torch::ones({3, 2}), torch::zeros({3, 2}), torch::zeros({3}));
  EXPECT_TRUE(torch::equal(result, torch::zeros({2})));
}

TEST(Loss, OneRowBatchWorksForEveryFlatLoss) {
  for (const std::string name : {"MSE", "L1", "SmoothL1", "Huber", "Poisson", "SM", "BCE", "Quantile"}) {
    auto loss = make_loss({name}, {1});
    const auto result = loss->forward(torch::full({1, 1}, 0.5f), torch::ones({1, 1}), {});
    EXPECT_TRUE(std::isfinite(result[0].item<float>())) << name;
  }
}

// The negative Cox partial log-likelihood written out directly: for each event row,
// its risk minus the log of the summed exp-risks of all rows still at risk (time at
// least its own), averaged over the events.
double cox_by_hand(const std::vector<double>& time, const std::vector<double>& event, const std::vector<double>& risk) {
  double total = 0.0, events = 0.0;
  for (size_t i = 0; i < time.size(); ++i) {
    if (event[i] == 0.0) continue;
    double at_risk = 0.0;
    for (size_t j = 0; j < time.size(); ++j)
      if (time[j] >= time[i]) at_risk += std::exp(risk[j]);
    total += risk[i] - std::log(at_risk);
    events += 1.0;
  }
  return -total / events;
}

TEST(Loss, CoxMatchesThePartialLikelihood) {
  const std::vector<double> time{5.0, 1.0, 3.0, 8.0, 2.0};
  const std::vector<double> event{1.0, 1.0, 0.0, 1.0, 1.0};
  const std::vector<double> risk{0.3, -1.2, 0.8, 2.0, 0.1};
  auto target = torch::zeros({5, 2});
  for (int i = 0; i < 5; ++i) {
    target[i][0] = time[i];
    target[i][1] = event[i];
  }
  auto output = torch::tensor(std::vector<float>(risk.begin(), risk.end())).reshape({5, 1});
  auto loss = make_loss({"CoxPH"}, {1});
  EXPECT_NEAR(loss->forward(output, target, {})[0].item<double>(), cox_by_hand(time, event, risk), 1e-5);
}

TEST(Loss, CoxBatchWithoutEventsCostsNothing) {
  auto loss = make_loss({"CoxPH"}, {1});
  auto output = torch::tensor({{0.5f}, {-0.5f}}).requires_grad_();
  const auto target = torch::tensor({{2.0f, 0.0f}, {1.0f, 0.0f}});
  const auto result = loss->forward(output, target, {});
  EXPECT_EQ(result[0].item<float>(), 0.0f);
  result.sum().backward();
  EXPECT_TRUE(torch::isfinite(output.grad()).all().item<bool>());
}

TEST(Loss, ResponseAfterCoxReadsItsOwnColumn) {
  // Cox reads target columns 0 and 1; the MSE response at position 1 reads column 1.
  auto loss = make_loss({"CoxPH", "MSE"}, {1, 1});
  const auto target = torch::tensor({{2.0f, 1.0f}, {1.0f, 1.0f}});
  const auto output = torch::tensor({{0.0f, 3.0f}, {0.0f, 1.0f}});
  const auto result = loss->forward(output, target, {});
  EXPECT_NEAR(result[0].item<double>(), cox_by_hand({2, 1}, {1, 1}, {0, 0}), 1e-6);
  EXPECT_NEAR(result[1].item<double>(), (4.0 + 0.0) / 2.0, 1e-6);
}

TEST(Loss, NoResponsesGiveAnEmptyResult) {
  auto loss = make_loss({}, {});
  EXPECT_EQ(loss->forward(torch::Tensor(), torch::Tensor(), torch::Tensor()).numel(), 0);
}

TEST(Loss, RefusesUnknownNamesMissingWidthsAndBadQuantiles) {
  const auto out = torch::zeros({2, 1});
  EXPECT_THROW(make_loss({"Cosine"}, {1})->forward(out, out, {}), std::invalid_argument);
  EXPECT_THROW(make_loss({"MSE", "MSE"}, {1})->forward(torch::zeros({2, 2}), torch::zeros({2, 2}), {}),
               std::invalid_argument);
  EXPECT_ANY_THROW(make_loss({"Quantile"}, {1}, false, 1.0f, {})->forward(out, out, {}));
}

// Names are read once, to the letter; a name not listed is refused by the first batch that needs
// it, not by the run that names it.
// An NLL response reads as many output columns as its width: a window of another width (the
// output narrower than the widths say) is refused, whichever response it is.
TEST(Loss, NllRefusesAWindowOfAnotherWidth) {
  const auto classes = torch::zeros({4, 1});
  EXPECT_THROWS_WITH(make_loss({"NLL"}, {3})->forward(torch::zeros({4, 2}), classes, {}), std::invalid_argument,
                     "Expected 3 output columns for NLL response 0, got 2.");
  EXPECT_THROWS_WITH(make_loss({"MSE", "NLL"}, {1, 3})->forward(torch::zeros({4, 3}), torch::zeros({4, 2}), {}),
                     std::invalid_argument, "Expected 3 output columns for NLL response 1, got 2.");
}

TEST(Loss, NamesReadToTheLetter) {
  const std::vector<std::pair<std::string, LossType>> losses{
      {"MSE", LossType::MSE},     {"L1", LossType::L1},           {"SmoothL1", LossType::SmoothL1},
      {"Huber", LossType::Huber}, {"Poisson", LossType::Poisson}, {"SM", LossType::SM},
      {"NLL", LossType::NLL},     {"BCE", LossType::BCE},         {"Quantile", LossType::Quantile},
      {"CoxPH", LossType::CoxPH}, {"mse", LossType::Unknown},     {"NLL ", LossType::Unknown},
      {"", LossType::Unknown},    {"Nominal", LossType::Unknown}};
  for (const auto& [name, kind] : losses) EXPECT_EQ(loss_type(name), kind) << '"' << name << '"';
  const std::vector<std::pair<std::string, ResponseType>> responses{{"Nominal", ResponseType::Nominal},
                                                                    {"Binary", ResponseType::Binary},
                                                                    {"Continuous", ResponseType::Continuous},
                                                                    {"nominal", ResponseType::Unknown},
                                                                    {"Continuous ", ResponseType::Unknown},
                                                                    {"", ResponseType::Unknown},
                                                                    {"NLL", ResponseType::Unknown}};
  for (const auto& [name, kind] : responses) EXPECT_EQ(response_type(name), kind) << '"' << name << '"';
}

TEST(Loss, AnUnknownNameIsRefusedByTheBatchNamingIt) {
  auto loss = make_loss({"MSE", "Cosine"}, {1, 1});
  EXPECT_THROWS_WITH(loss->forward(torch::zeros({2, 2}), torch::zeros({2, 2}), {}), std::invalid_argument,
                     "Unknown loss \"Cosine\"; expected one of MSE, L1, SmoothL1, Huber, Poisson, SM, NLL, BCE, "
                     "Quantile, CoxPH.");
}

TEST(Loss, RegistersNothing) {
  auto loss = make_loss({"MSE"}, {1});
  EXPECT_TRUE(loss->parameters().empty());
  EXPECT_TRUE(loss->buffers().empty());
  EXPECT_TRUE(loss->children().empty());
}

}  // namespace
}  // namespace vandel

#include <gtest/gtest.h>
#include <torch/torch.h>

#include <functional>
#include <limits>
#include <tuple>

#include "Expect.h"
#include "engine/BatchTracker.h"

namespace vandel {
namespace {

using Message = std::vector<std::string>;

struct Recorder {
  std::vector<Message> messages;
  int answer = 0;
  VdProgressCallback callback() {
    return [this](Message m) -> int {
      messages.push_back(std::move(m));
      return answer;
    };
  }
};

TEST(BatchTracker, MessagesOverTwoBatches) {
  Recorder host;
  // Nominal of width 3, Binary and Continuous of width 1: output has 5 columns.
  BatchTracker tracker(2, 8, {"Nominal", "Binary", "Continuous"}, {3, 1, 1}, host.callback(), "Train");

  const auto first_output =
      torch::tensor({{0.1f, 0.9f, 0.0f, 1.0f, 2.0f}, {0.8f, 0.1f, 0.1f, -1.0f, 1.0f}, {0.0f, 0.2f, 0.7f, 0.5f, -1.0f}});
  const auto first_target = torch::tensor({{1.0f, 1.0f, 3.0f}, {2.0f, 1.0f, 0.5f}, {2.0f, 0.0f, 4.0f}});
  ASSERT_EQ(tracker.callback(torch::tensor({0.5f, 1.0f, 2.0f}), first_output, first_target), 0);

  const auto second_output = torch::tensor({{0.0f, 0.0f, 5.0f, 0.0f, 1.0f}});
  const auto second_target = torch::tensor({{2.0f, 0.2f, 2.0f}});
  ASSERT_EQ(tracker.callback(torch::tensor({1.5f, 3.0f, 0.0f}), second_output, second_target), 0);

  ASSERT_EQ(host.messages.size(), 2u);
  // Batch 1: argmax 1, 0, 2 against 1, 2, 2 -> 2 right; logits 1, -1, 0.5 against labels
  // 1, 1, 0 -> 1 right; dot product 2*3 + 1*0.5 - 1*4 = 2.5.
  EXPECT_EQ(host.messages[0], (Message{"Train", "2", "1", "3", "3", "8", "37.500000", "0.500000", "0.666667",
                                       "1.000000", "0.333333", "2.000000", "0.833333"}));
  // Batch 2: argmax 2 == 2; logit 0 counts positive, label 0.2 negative -> wrong; dot 2.
  // Loss means over 2 batches, metrics over 4 rows.
  EXPECT_EQ(host.messages[1], (Message{"Train", "2", "2", "1", "4", "8", "50.000000", "1.000000", "0.750000",
                                       "2.000000", "0.250000", "1.000000", "1.125000"}));
}

// The batch of MessagesOverTwoBatches handed over as views: the target as the label columns
// behind two tabular columns (rows longer than its columns, as the split leaves it), the output in
// column-major memory. The counts are those of the values, not of the memory.
TEST(BatchTracker, CountsViewsAsTheValuesTheyShow) {
  const auto output =
      torch::tensor({{0.1f, 0.9f, 0.0f, 1.0f, 2.0f}, {0.8f, 0.1f, 0.1f, -1.0f, 1.0f}, {0.0f, 0.2f, 0.7f, 0.5f, -1.0f}});
  const auto target = torch::tensor({{1.0f, 1.0f, 3.0f}, {2.0f, 1.0f, 0.5f}, {2.0f, 0.0f, 4.0f}});
  const auto behind_tabular = torch::cat({torch::full({3, 2}, 9.0f), target}, 1).slice(1, 2);
  const auto column_major = output.t().contiguous().t();
  ASSERT_FALSE(behind_tabular.is_contiguous());
  ASSERT_FALSE(column_major.is_contiguous());
  for (const auto& [what, o, t] :
       {std::tuple<const char*, at::Tensor, at::Tensor>{"target view", output, behind_tabular},
        {"column-major output", column_major, target},
        {"both", column_major, behind_tabular}}) {
    SCOPED_TRACE(what);
    Recorder host;
    BatchTracker tracker(2, 8, {"Nominal", "Binary", "Continuous"}, {3, 1, 1}, host.callback(), "Train");
    ASSERT_EQ(tracker.callback(torch::tensor({0.5f, 1.0f, 2.0f}), o, t), 0);
    EXPECT_EQ(host.messages.at(0), (Message{"Train", "2", "1", "3", "3", "8", "37.500000", "0.500000", "0.666667",
                                            "1.000000", "0.333333", "2.000000", "0.833333"}));
  }
}

TEST(BatchTracker, FirstQuarterOfAPass) {
  Recorder host;
  BatchTracker tracker(0, 256, {}, {}, host.callback(), "Valid");
  tracker.callback(torch::zeros({0}), torch::zeros({64, 0}), torch::zeros({64, 0}));
  EXPECT_EQ(host.messages.at(0), (Message{"Valid", "0", "1", "64", "64", "256", "25.000000"}));
}

TEST(BatchTracker, BinaryThresholdsIncludeTheirBoundaries) {
  Recorder host;
  BatchTracker tracker(0, 2, {"Binary"}, {1}, host.callback(), "Train");
  // Output 0 reads as positive and target 0.5 as positive: both rows agree.
  tracker.callback(torch::zeros({1}), torch::tensor({{0.0f}, {-0.1f}}), torch::tensor({{0.5f}, {0.49f}}));
  EXPECT_EQ(host.messages.at(0).at(8), "1.000000");
}

TEST(BatchTracker, NominalComparesArgmaxWithFloatLabels) {
  Recorder host;
  BatchTracker tracker(0, 10, {"Nominal"}, {10}, host.callback(), "Train");
  auto output = torch::zeros({10, 10});
  auto target = torch::zeros({10, 1});
  for (int row = 0; row < 10; ++row) {
    output[row][row] = 1.0f;
    target[row][0] = static_cast<float>(row < 7 ? row : 0);  // rows 7-9 are wrong
  }
  tracker.callback(torch::zeros({1}), output, target);
  EXPECT_EQ(host.messages.at(0).at(8), "0.700000");
}

// One row per case, against torch's own argmax and comparison, for float outputs and (through the
// tensor operations) double ones.
TEST(BatchTracker, NominalHitsPickTheLargestOutputAsArgmaxDoes) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    std::vector<float> row;
    float target;
  };
  const Case cases[] = {
      {"equal largest: the first counts", {1, 3, 3}, 1},
      {"equal largest: the later misses", {1, 3, 3}, 2},
      {"a NaN is the largest", {5, nan, 1}, 1},
      {"the first of two NaNs", {nan, 2, nan}, 0},
      {"a NaN above infinity", {inf, nan, 0}, 1},
      {"all minus infinity: the first", {-inf, -inf, -inf}, 0},
      {"the last column", {-1, -2, 0}, 2},
      {"a fractional label never matches", {0, 9, 1}, 1.5f},
      {"a NaN label never matches", {9, 0, 0}, nan},
  };
  for (const auto& c : cases) {
    for (const auto dtype : {torch::kFloat, torch::kDouble}) {
      const auto output = torch::tensor(c.row).reshape({1, 3}).to(dtype);
      const auto target = torch::tensor({c.target}).reshape({1, 1});
      const float expected = (output.argmax(1) == target.select(1, 0)).sum().item<float>();
      Recorder host;
      BatchTracker tracker(0, 1, {"Nominal"}, {3}, host.callback(), "Train");
      tracker.callback(torch::zeros({1}), output, target);
      EXPECT_EQ(tracker.metric_sums.at(0), expected) << c.what << " " << dtype;
    }
  }
}

// A batch whose optimizer step was skipped is counted and reported, but its loss stays out of the
// mean: one non-finite batch must not show "nan" for the rest of the pass.
TEST(BatchTracker, ASkippedBatchStaysOutOfTheMeanLoss) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  Recorder host;
  BatchTracker tracker(0, 8, {"Continuous"}, {1}, host.callback(), "Train");
  const auto output = torch::tensor({{1.0f}, {2.0f}});
  const auto target = torch::tensor({{1.0f}, {1.0f}});
  struct Batch {
    float loss;
    bool counted;
    const char* mean;
  };
  // Loss means over the counted batches (the first has none yet): -, 0.5, 0.5, 1.0; the metric
  // 1 * 1 + 2 * 1 = 3 per batch over every row: 1.5 each time.
  const Batch batches[] = {
      {nan, false, "nan"}, {0.5f, true, "0.500000"}, {nan, false, "0.500000"}, {1.5f, true, "1.000000"}};
  int64_t rows = 0;
  for (const auto& b : batches) {
    ASSERT_EQ(tracker.callback(torch::tensor({b.loss}), output, target, b.counted), 0);
    rows += 2;
    const auto& message = host.messages.back();
    EXPECT_EQ(message.at(4), std::to_string(rows));
    EXPECT_EQ(message.at(7), b.mean);
    EXPECT_EQ(message.at(8), "1.500000");
  }
  EXPECT_EQ(tracker.batches, 4);
}

TEST(BatchTracker, PassesTheHostsAnswerBack) {
  Recorder host;
  host.answer = 7;
  BatchTracker tracker(0, 1, {}, {}, host.callback(), "Train");
  EXPECT_EQ(tracker.callback(torch::zeros({0}), torch::zeros({1, 0}), torch::zeros({1, 0})), 7);
}

TEST(BatchTracker, EmptyCallbackThrowsAfterCounting) {
  BatchTracker tracker(0, 4, {"Continuous"}, {1}, VdProgressCallback(), "Train");
  EXPECT_THROW(tracker.callback(torch::ones({1}), torch::ones({2, 1}), torch::ones({2, 1})), std::bad_function_call);
  EXPECT_EQ(tracker.batches, 1);
  EXPECT_EQ(tracker.rows, 2);
  EXPECT_FLOAT_EQ(tracker.metric_sums.at(0), 2.0f);
}

TEST(BatchTracker, RefusesMissingWidthsAndUnknownTypes) {
  Recorder host;
  EXPECT_THROW(BatchTracker(0, 1, {"Nominal", "Binary"}, {2}, host.callback(), "Train"), std::invalid_argument);
  BatchTracker tracker(0, 1, {"Ordinal"}, {1}, host.callback(), "Train");
  EXPECT_THROW(tracker.callback(torch::zeros({1}), torch::zeros({1, 1}), torch::zeros({1, 1})), std::invalid_argument);
  EXPECT_TRUE(host.messages.empty());
}

TEST(BatchTracker, AnUnknownTypeIsRefusedNamingIt) {
  Recorder host;
  BatchTracker tracker(0, 1, {"Continuous", "Ordinal"}, {1, 1}, host.callback(), "Train");
  EXPECT_THROWS_WITH(tracker.callback(torch::zeros({2}), torch::zeros({1, 2}), torch::zeros({1, 2})),
                     std::invalid_argument,
                     "Unknown response type \"Ordinal\"; expected Nominal, Binary or Continuous.");
}

// The opening fields of every message. Percentages are the float nearest the quotient, as the
// host reads them: 100/3 rounds to 33.33333206..., 200/3 to 66.66666412... (float steps of 2^-18
// and 2^-17 there).
TEST(BatchTracker, ProgressFieldsCountRowsAsFloats) {
  const std::vector<std::pair<std::vector<int64_t>, std::vector<std::string>>> cases{
      {{3, 1, 16, 16, 64}, {"3", "1", "16", "16", "64", "25.000000"}},
      {{0, 2, 1, 1, 3}, {"0", "2", "1", "1", "3", "33.333332"}},
      {{0, 3, 1, 2, 3}, {"0", "3", "1", "2", "3", "66.666664"}},
      {{7, 9, 5, 40, 40}, {"7", "9", "5", "40", "40", "100.000000"}}};
  for (const auto& [counts, texts] : cases) {
    Message expected{"Valid"};
    expected.insert(expected.end(), texts.begin(), texts.end());
    EXPECT_EQ(progress_fields("Valid", counts[0], counts[1], counts[2], counts[3], counts[4]), expected);
  }
  const auto tenths = [](float percent) { return std::to_string(static_cast<int>(percent * 10.0f)); };
  EXPECT_EQ(progress_fields("Embed", 1, 1, 1, 1, 3, +tenths).back(), "333");
}

}  // namespace
}  // namespace vandel

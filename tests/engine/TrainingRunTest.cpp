#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "HostData.h"
#include "ScriptModule.h"
#include "TempDir.h"
#include "engine/Handles.h"
#include "models/MixedModel.h"

namespace vandel {
namespace {

using testing::HostSet;
using testing::HostTrainer;
using testing::MessageLog;

struct Outputs {
  explicit Outputs(size_t rows, size_t embed, size_t classes)
      : targets(rows, -7), embeddings(rows * embed, -7.0f), predictions(rows * classes, -7.0f) {}
  std::vector<long> targets;
  std::vector<float> embeddings;
  std::vector<unsigned char> unused;
  std::vector<float> predictions;
};

int train(HostTrainer& trainer, HostSet& train_set, HostSet* valid, HostSet& test, Outputs& out, MessageLog& log) {
  return VdTrain(trainer.handle, train_set.handle, valid ? valid->handle : nullptr, test.handle, &out.targets,
                 &out.embeddings, &out.unused, &out.predictions, log.callback());
}

std::vector<std::vector<std::string>> of_phase(const MessageLog& log, const std::string& phase) {
  std::vector<std::vector<std::string>> picked;
  for (const auto& m : log.messages)
    if (m.at(0) == phase) picked.push_back(m);
  return picked;
}

double accuracy(const std::vector<float>& predictions, const std::vector<float>& labels, size_t classes) {
  size_t right = 0;
  for (size_t r = 0; r < labels.size(); ++r) {
    const auto* row = predictions.data() + r * classes;
    right += static_cast<size_t>(std::max_element(row, row + classes) - row) == static_cast<size_t>(labels[r]);
  }
  return static_cast<double>(right) / static_cast<double>(labels.size());
}

class TrainingRun : public ::testing::Test {
 protected:
  void SetUp() override { testing::begin_console_capture(); }
  void TearDown() override { console = testing::end_console_capture(); }

  // A tabular MLP on 6 columns, 3 classes, embedding width 8.
  void tabular_trainer(HostTrainer& trainer, HostSet& data, const std::string& epochs) {
    trainer.set("Do Image Model", "false");
    trainer.set("Input Size", "6");
    trainer.set("Layer Sizes", "32 8");
    trainer.set("Response Size", "3");
    trainer.set("Learning Rate", "0.01");
    trainer.set("Epochs", epochs);
    ASSERT_EQ(trainer.prepare(data), 0) << trainer.error();
  }
  std::string console;
};

TEST_F(TrainingRun, TabularNetworkLearnsAndTheFinalPassFillsTheVectors) {
  auto train_set = testing::tabular_classes(600, 6, 3, 1);
  auto valid = testing::tabular_classes(100, 6, 3, 2);
  auto test = testing::tabular_classes(200, 6, 3, 3);
  ASSERT_EQ(train_set->build(3, true, 32), 0);
  ASSERT_EQ(valid->build(3, false, 50), 0);
  ASSERT_EQ(test->build(3, false, 128), 0);
  HostTrainer trainer;
  tabular_trainer(trainer, *train_set, "5");
  Outputs out(200, 8, 3);
  MessageLog log;
  ASSERT_EQ(train(trainer, *train_set, valid.get(), *test, out, log), 0) << trainer.error();

  const auto trains = of_phase(log, "Train");
  const auto valids = of_phase(log, "Valid");
  ASSERT_FALSE(trains.empty());
  ASSERT_EQ(valids.size(), 5u * 2u);  // two batches of 50 per epoch
  // Mean loss of the last epoch's pass below the first batch's; validation accuracy well above 1/3.
  EXPECT_LT(std::stof(trains.back().at(7)), std::stof(trains.front().at(7)));
  EXPECT_GT(std::stof(valids.back().at(8)), 0.8f);
  EXPECT_EQ(valids.back().at(4), "100");

  // The final pass: "Predict", epochs, batch, rows, rows so far, samples, percentage.
  const auto predicts = of_phase(log, "Predict");
  ASSERT_EQ(predicts.size(), 2u);
  EXPECT_EQ(predicts[0], (std::vector<std::string>{"Predict", "5", "1", "128", "128", "200", "64.000000"}));
  EXPECT_EQ(predicts[1], (std::vector<std::string>{"Predict", "5", "2", "72", "200", "200", "100.000000"}));
  for (size_t r = 0; r < 200; ++r) EXPECT_EQ(out.targets[r], static_cast<long>(test->labels[r])) << r;
  EXPECT_GT(accuracy(out.predictions, test->labels, 3), 0.8);
  EXPECT_TRUE(std::none_of(out.embeddings.begin(), out.embeddings.end(), [](float v) { return v == -7.0f; }));
}

// The "Train" and "Valid" messages field by field, on three responses of the three types. The
// validation pass of the last epoch runs the network that the final pass then runs over the same
// set, so its fields follow from the host's prediction vector by the formulas a host reads them
// with: the outputs are raw (the "Nominal" columns logits that the loss takes the log-softmax of,
// the "Binary" one a logit), the loss field is the mean of the batch losses so far, the metric
// field a sum over the rows so far divided by those rows: hits for "Nominal" and "Binary",
// output x label for "Continuous".
TEST_F(TrainingRun, ProgressMessagesCarryTheFieldsOfEveryResponse) {
  auto train_set = testing::tabular_classes(300, 6, 3, 41);
  auto valid = testing::tabular_classes(90, 6, 3, 42);
  for (HostSet* set : {train_set.get(), valid.get()}) {
    // Labels per row: the class, whether column 3 is positive, and a value a linear layer can learn.
    std::vector<float> labels;
    for (size_t r = 0; r < set->record.rows; ++r) {
      const float* row = set->tabular.data() + r * 6;
      labels.insert(labels.end(), {set->labels[r], row[3] > 0 ? 1.0f : 0.0f, row[4] + 0.5f * row[5]});
    }
    set->labels = labels;
    set->record.label_columns = 3;
  }
  ASSERT_EQ(train_set->build(5, true, 32), 0) << train_set->error();
  ASSERT_EQ(valid->build(5, false, 40), 0) << valid->error();
  HostTrainer trainer;
  trainer.set("Do Image Model", "false");
  trainer.set("Input Size", "6");
  trainer.set("Layer Sizes", "32 8");
  trainer.set("Response Type", "Nominal,Binary,Continuous");
  trainer.set("Response Size", "3,1,1");
  trainer.set("Learning Rate", "0.01");
  trainer.set("Epochs", "4");
  ASSERT_EQ(trainer.prepare(*train_set), 0) << trainer.error();
  Outputs out(90, 8, 5);
  MessageLog log;
  // The validation set is the test set too.
  ASSERT_EQ(train(trainer, *train_set, valid.get(), *valid, out, log), 0) << trainer.error();

  // 300 rows in batches of 32 (the last of 12) per epoch, every message with 7 + 2 x 3 fields.
  const auto trains = of_phase(log, "Train");
  ASSERT_EQ(trains.size(), 4u * 10u);
  for (size_t k = 0; k < trains.size(); ++k) {
    const auto& m = trains[k];
    SCOPED_TRACE("Train message " + std::to_string(k));
    ASSERT_EQ(m.size(), 13u);
    const size_t batch = k % 10 + 1;
    const size_t rows = std::min<size_t>(batch * 32, 300);
    EXPECT_EQ(m[1], std::to_string(k / 10));
    EXPECT_EQ(m[2], std::to_string(batch));
    EXPECT_EQ(m[3], batch == 10 ? "12" : "32");
    EXPECT_EQ(m[4], std::to_string(rows));
    EXPECT_EQ(m[5], "300");
    for (const size_t loss : {7u, 9u, 11u}) EXPECT_TRUE(std::isfinite(std::stod(m[loss]))) << m[loss];
    for (const size_t hits : {8u, 10u}) {
      EXPECT_GE(std::stod(m[hits]), 0.0);
      EXPECT_LE(std::stod(m[hits]), 1.0);
    }
  }
  EXPECT_EQ(trains[0][6], "10.666667");  // 100 x 32 / 300 as a float, six decimals
  EXPECT_EQ(trains[8][6], "96.000000");
  EXPECT_EQ(trains[9][6], "100.000000");

  const auto valids = of_phase(log, "Valid");
  ASSERT_EQ(valids.size(), 4u * 3u);
  const std::vector<std::vector<std::string>> last(valids.end() - 3, valids.end());
  const std::vector<size_t> batch_rows{40, 40, 10};
  const std::vector<std::string> percents{"44.444443", "88.888885", "100.000000"};
  double loss_sums[3] = {0, 0, 0}, metric_sums[3] = {0, 0, 0};
  size_t row = 0;
  for (size_t b = 0; b < 3; ++b) {
    const auto& m = last[b];
    SCOPED_TRACE("Valid message " + std::to_string(b));
    ASSERT_EQ(m.size(), 13u);
    EXPECT_EQ(m[1], "3");
    EXPECT_EQ(m[2], std::to_string(b + 1));
    EXPECT_EQ(m[3], std::to_string(batch_rows[b]));
    EXPECT_EQ(m[4], std::to_string(row + batch_rows[b]));
    EXPECT_EQ(m[5], "90");
    EXPECT_EQ(m[6], percents[b]);
    double losses[3] = {0, 0, 0};
    for (const size_t end = row + batch_rows[b]; row < end; ++row) {
      const float* p = out.predictions.data() + row * 5;
      const float* t = valid->labels.data() + row * 3;
      const double top = *std::max_element(p, p + 3);
      double sum = 0;
      for (int c = 0; c < 3; ++c) sum += std::exp(p[c] - top);
      const auto label = static_cast<int>(t[0]);
      // The log-softmax is held at -8 or above.
      losses[0] += std::min(-(p[label] - top - std::log(sum)), 8.0);
      const double z = p[3];
      losses[1] += std::max(z, 0.0) - z * t[1] + std::log1p(std::exp(-std::abs(z)));
      losses[2] += (p[4] - t[2]) * (p[4] - t[2]);
      metric_sums[0] += std::max_element(p, p + 3) - p == label ? 1 : 0;
      metric_sums[1] += (z >= 0) == (t[1] >= 0.5f) ? 1 : 0;
      metric_sums[2] += static_cast<double>(p[4]) * t[2];
    }
    for (int i = 0; i < 3; ++i) {
      loss_sums[i] += losses[i] / static_cast<double>(batch_rows[b]);
      const double mean_loss = loss_sums[i] / static_cast<double>(b + 1);
      const double metric = metric_sums[i] / static_cast<double>(row);
      EXPECT_NEAR(std::stod(m[7 + 2 * i]), mean_loss, 1e-4 * std::max(1.0, std::abs(mean_loss))) << "response " << i;
      EXPECT_NEAR(std::stod(m[8 + 2 * i]), metric, 1e-4 * std::max(1.0, std::abs(metric))) << "response " << i;
    }
  }
  // The network has learnt each response: most classes and signs are right, and the value
  // is not an accuracy but the mean of output x label, near the mean square of the labels (1.25).
  EXPECT_GT(std::stod(last.back()[8]), 0.7);
  EXPECT_GT(std::stod(last.back()[10]), 0.7);
  EXPECT_GT(std::stod(last.back()[12]), 0.6);
}

TEST_F(TrainingRun, ImageNetworkLearns) {
  auto train_set = testing::image_classes(256, 4, 28, 4);
  auto test = testing::image_classes(64, 4, 28, 5);
  ASSERT_EQ(train_set->build(4, true, 32), 0);
  ASSERT_EQ(test->build(4, false, 64), 0);
  HostTrainer trainer;
  trainer.set("Response Size", "4");
  trainer.set("Epochs", "3");
  ASSERT_EQ(trainer.prepare(*train_set), 0) << trainer.error();
  Outputs out(64, 16, 4);
  MessageLog log;
  ASSERT_EQ(train(trainer, *train_set, nullptr, *test, out, log), 0) << trainer.error();
  EXPECT_TRUE(of_phase(log, "Valid").empty());
  EXPECT_GT(accuracy(out.predictions, test->labels, 4), 0.7);
}

// The image test's data, trained twice from the same seeds by NFNet34, which the engine keeps in
// channels-last memory format: once so, once with the body switched back to the contiguous format
// after assembly (the forward then hands it its batches as they are). Plain SGD keeps the two runs
// within rounding of each other: Adam turns the rounding noise of gradients near zero into steps
// of full size, so on this data any two runs that differ by rounding (another thread count, too)
// drift apart with it.
struct ImageRun {
  double accuracy;
  std::vector<float> predictions;
};

ImageRun train_nfnet(bool contiguous) {
  auto train_set = testing::image_classes(256, 4, 28, 4);
  auto test = testing::image_classes(64, 4, 28, 5);
  EXPECT_EQ(train_set->build(4, true, 32), 0);
  EXPECT_EQ(test->build(4, false, 64), 0);
  HostTrainer trainer;
  trainer.set("Image Model", "3");
  trainer.set("Optimizer", "2");
  trainer.set("Learning Rate", "0.05");
  trainer.set("Response Size", "4");
  trainer.set("Epochs", "3");
  EXPECT_EQ(trainer.prepare(*train_set), 0) << trainer.error();
  auto& body = *trainer.handle->object->image_net.ptr();
  if (contiguous) {
    torch::NoGradGuard no_grad;
    for (auto& p : body.parameters()) p.set_data(p.contiguous());
  }
  Outputs out(64, 16, 4);
  MessageLog log;
  EXPECT_EQ(train(trainer, *train_set, nullptr, *test, out, log), 0) << trainer.error();
  bool channels_last = false;
  for (const auto& p : body.parameters()) channels_last = channels_last || !p.is_contiguous();
  EXPECT_EQ(channels_last, !contiguous) << "the layout changed in training";
  return {accuracy(out.predictions, test->labels, 4), out.predictions};
}

// Same accuracy, and the same predictions to rounding (measured: within 7e-4 of the largest
// output at 1 to 8 threads).
TEST_F(TrainingRun, AChannelsLastBodyLearnsAsInTheContiguousFormat) {
  const auto channels_last = train_nfnet(false);
  const auto contiguous = train_nfnet(true);
  EXPECT_GT(contiguous.accuracy, 0.7);
  EXPECT_EQ(channels_last.accuracy, contiguous.accuracy);
  double largest = 0;
  double difference = 0;
  for (size_t i = 0; i < contiguous.predictions.size(); ++i) {
    largest = std::max(largest, std::abs(static_cast<double>(contiguous.predictions[i])));
    difference =
        std::max(difference, std::abs(static_cast<double>(channels_last.predictions[i]) - contiguous.predictions[i]));
  }
  EXPECT_LT(difference, 5e-3 * largest);
}

TEST_F(TrainingRun, CancellationStopsAtOnceAndLeavesTheVectors) {
  auto train_set = testing::tabular_classes(200, 6, 3, 6);
  auto test = testing::tabular_classes(50, 6, 3, 7);
  ASSERT_EQ(train_set->build(3, true, 20, 2), 0);
  ASSERT_EQ(test->build(3, false, 25), 0);
  HostTrainer trainer;
  tabular_trainer(trainer, *train_set, "3");
  Outputs out(50, 8, 3);
  MessageLog log;
  log.answer = 1;
  log.from_call = 3;
  EXPECT_EQ(train(trainer, *train_set, nullptr, *test, out, log), 1);
  EXPECT_EQ(trainer.error(), "User cancellation");
  EXPECT_EQ(log.messages.size(), 3u);
  EXPECT_TRUE(std::all_of(out.predictions.begin(), out.predictions.end(), [](float v) { return v == -7.0f; }));

  // The loaders still work: the same handles train again.
  MessageLog again;
  EXPECT_EQ(train(trainer, *train_set, nullptr, *test, out, again), 0) << trainer.error();
}

TEST_F(TrainingRun, NoEpochsPredictsWithTheAssembledNetwork) {
  auto train_set = testing::tabular_classes(40, 6, 3, 8);
  auto test = testing::tabular_classes(30, 6, 3, 9);
  ASSERT_EQ(train_set->build(3, true), 0);
  ASSERT_EQ(test->build(3, false, 16), 0);
  HostTrainer trainer;
  tabular_trainer(trainer, *train_set, "0");
  Outputs out(30, 8, 3);
  MessageLog log;
  ASSERT_EQ(train(trainer, *train_set, nullptr, *test, out, log), 0) << trainer.error();
  ASSERT_EQ(log.messages.size(), 2u);
  EXPECT_EQ(log.messages[0].at(1), "0");
  EXPECT_EQ(console.find("Parameters unfrozen"), std::string::npos);
}

TEST_F(TrainingRun, RefusesShortVectorsMismatchedWidthsAndMissingParts) {
  auto train_set = testing::tabular_classes(40, 6, 3, 10);
  auto test = testing::tabular_classes(30, 6, 3, 11);
  ASSERT_EQ(train_set->build(3, true), 0);
  ASSERT_EQ(test->build(3, false, 16), 0);
  MessageLog log;
  {
    HostTrainer trainer;
    tabular_trainer(trainer, *train_set, "0");
    Outputs out(30, 8, 3);
    out.predictions.resize(30 * 3 - 1);
    EXPECT_EQ(train(trainer, *train_set, nullptr, *test, out, log), 1);
    EXPECT_NE(trainer.error().find("prediction vector"), std::string::npos) << trainer.error();
  }
  {
    HostTrainer trainer;
    tabular_trainer(trainer, *train_set, "1");
    trainer.set("Response Size", "4");
    Outputs out(30, 8, 3);
    EXPECT_EQ(train(trainer, *train_set, nullptr, *test, out, log), 1);
    EXPECT_NE(trainer.error().find("3"), std::string::npos);
    EXPECT_NE(trainer.error().find("4"), std::string::npos) << trainer.error();
  }
  {
    HostTrainer unprepared;
    Outputs out(30, 8, 3);
    EXPECT_EQ(train(unprepared, *train_set, nullptr, *test, out, log), 1);
    EXPECT_NE(unprepared.error(), "None");
    EXPECT_EQ(VdTrain(unprepared.handle, nullptr, nullptr, test->handle, &out.targets, &out.embeddings, &out.unused,
                      &out.predictions, log.callback()),
              1);
  }
}

TEST_F(TrainingRun, UnfreezesAtTheFrozenEpoch) {
  auto train_set = testing::tabular_classes(40, 6, 3, 12);
  auto test = testing::tabular_classes(10, 6, 3, 13);
  ASSERT_EQ(train_set->build(3, true), 0);
  ASSERT_EQ(test->build(3, false), 0);
  HostTrainer trainer;
  trainer.set("Frozen Epochs", "1");
  tabular_trainer(trainer, *train_set, "3");
  Outputs out(10, 8, 3);
  MessageLog log;
  ASSERT_EQ(train(trainer, *train_set, nullptr, *test, out, log), 0) << trainer.error();
  const auto printed = ::testing::internal::GetCapturedStdout();
  ::testing::internal::CaptureStdout();
  const auto at = printed.find("Parameters unfrozen");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(printed.find("Parameters unfrozen", at + 1), std::string::npos);
  // Once, at the start of the second epoch: one "Train" message of epoch 0 came before it.
  EXPECT_EQ(of_phase(log, "Train").front().at(1), "0");
}

// Clones of the trainable parameters, to see whether a run changed them.
std::vector<at::Tensor> parameters_of(HostTrainer& trainer) {
  std::vector<at::Tensor> copies;
  for (const auto& p : trainer.handle->object->train_params) copies.push_back(p.detach().clone());
  return copies;
}

bool same_parameters(const std::vector<at::Tensor>& a, const std::vector<at::Tensor>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!torch::equal(a[i], b[i])) return false;
  return true;
}

// A vector too short for every row of the test set (30 rows; 8 embedding values and 3 outputs
// per row) is refused before the first epoch, naming the whole size: nothing is trained, no
// message is sent and no vector is written.
TEST_F(TrainingRun, RefusesShortVectorsBeforeTheFirstEpoch) {
  auto train_set = testing::tabular_classes(40, 6, 3, 28);
  auto test = testing::tabular_classes(30, 6, 3, 29);
  ASSERT_EQ(train_set->build(3, true, 16), 0);
  ASSERT_EQ(test->build(3, false, 16), 0);
  struct Case {
    size_t targets, embeddings, predictions;
    std::string error;
  };
  const Case cases[] = {
      {29, 240, 90, "target vector: 29 given, expected at least 30"},
      {30, 239, 90, "embedding vector: 239 given, expected at least 240 (30 x 8)"},
      {30, 240, 10, "prediction vector: 10 given, expected at least 90 (30 x 3)"},
      {30, 0, 0, "embedding vector: 0 given, expected at least 240 (30 x 8)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    HostTrainer trainer;
    tabular_trainer(trainer, *train_set, "2");
    const auto before = parameters_of(trainer);
    Outputs out(30, 8, 3);
    out.targets.resize(c.targets);
    out.embeddings.resize(c.embeddings);
    out.predictions.resize(c.predictions);
    MessageLog log;
    EXPECT_EQ(train(trainer, *train_set, nullptr, *test, out, log), 1);
    EXPECT_EQ(trainer.error(), c.error);
    EXPECT_TRUE(log.messages.empty());
    EXPECT_TRUE(same_parameters(parameters_of(trainer), before));
    EXPECT_TRUE(std::all_of(out.targets.begin(), out.targets.end(), [](long v) { return v == -7; }));
    EXPECT_TRUE(std::all_of(out.embeddings.begin(), out.embeddings.end(), [](float v) { return v == -7.0f; }));
    EXPECT_TRUE(std::all_of(out.predictions.begin(), out.predictions.end(), [](float v) { return v == -7.0f; }));
  }
}

// A test set without labels has a target of zeros, one per label column: each row's target is
// the first of them, one value per row whatever the label columns.
TEST_F(TrainingRun, AnUnlabelledTestSetGivesOneTargetPerRow) {
  auto train_set = testing::tabular_classes(40, 6, 3, 30);
  auto test = testing::tabular_classes(30, 6, 3, 31);
  test->record.labels = nullptr;
  test->record.label_columns = 2;
  ASSERT_EQ(train_set->build(3, true, 16), 0);
  ASSERT_EQ(test->build(3, false, 16), 0) << test->error();
  HostTrainer trainer;
  tabular_trainer(trainer, *train_set, "0");
  Outputs out(30, 8, 3);
  out.targets.push_back(-7);  // one beyond the rows, never written
  MessageLog log;
  ASSERT_EQ(train(trainer, *train_set, nullptr, *test, out, log), 0) << trainer.error();
  EXPECT_EQ(out.targets, [] {
    std::vector<long> expected(30, 0);
    expected.push_back(-7);
    return expected;
  }());
  EXPECT_EQ(of_phase(log, "Predict").size(), 2u);
}

// Labels that the loss of their response cannot take are refused before the first batch, naming
// the set, the row and the value; the trainer is untouched, predicts without epochs, and trains
// once the host's labels (which the sets view) are mended.
TEST_F(TrainingRun, RefusesClassLabelsThatTheirLossCannotTake) {
  struct Case {
    const char* what;
    const char* loss;  // "NLL": three classes; "BCE", "SM": one Binary response
    std::function<void(std::vector<float>& train, std::vector<float>& valid)> spoil;
    std::string error;  // "" when the run goes ahead
  };
  const std::string nll = ", expected a class index from 0 to 2 (NLL over Response Size 3)";
  const Case cases[] = {
      {"a label at Response Size", "NLL", [](auto& t, auto&) { t[5] = 3; },
       "Training set labels: row 5, column 0 holds 3" + nll},
      {"a negative label", "NLL", [](auto& t, auto&) { t[0] = -1; },
       "Training set labels: row 0, column 0 holds -1" + nll},
      {"a fractional label", "NLL", [](auto& t, auto&) { t[9] = 1.5f; },
       "Training set labels: row 9, column 0 holds 1.5" + nll},
      {"a label just off a whole number", "NLL", [](auto& t, auto&) { t[9] = 2.0000002f; },
       "Training set labels: row 9, column 0 holds 2.0000002" + nll},
      {"a validation label beyond the classes", "NLL", [](auto&, auto& v) { v[2] = 7; },
       "Validation set labels: row 2, column 0 holds 7" + nll},
      {"the ignore index of NLL", "NLL", [](auto& t, auto&) { t[4] = -100; }, ""},
      {"a BCE label above 1", "BCE", [](auto& t, auto&) { t[4] = 2; },
       "Training set labels: row 4, column 0 holds 2, expected a value from 0 to 1 (BCE)"},
      {"a negative BCE label", "BCE", [](auto& t, auto&) { t[6] = -0.5f; },
       "Training set labels: row 6, column 0 holds -0.5, expected a value from 0 to 1 (BCE)"},
      {"a BCE probability", "BCE", [](auto& t, auto&) { t[6] = 0.25f; }, ""},
      {"a zero label of SM", "SM", [](auto& t, auto&) { t[3] = 0; },
       "Training set labels: row 3, column 0 holds 0, expected -1 or 1 (SM)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bool nominal = std::string(c.loss) == "NLL";
    const size_t outputs = nominal ? 3 : 1;
    auto train_set = testing::tabular_classes(40, 6, outputs == 3 ? 3 : 2, 14);
    auto valid = testing::tabular_classes(20, 6, outputs == 3 ? 3 : 2, 15);
    auto test = testing::tabular_classes(10, 6, 3, 16);
    if (std::string(c.loss) == "SM")
      for (auto* labels : {&train_set->labels, &valid->labels})
        for (auto& v : *labels) v = v == 0 ? -1.0f : 1.0f;
    const auto good_train = train_set->labels, good_valid = valid->labels;
    c.spoil(train_set->labels, valid->labels);
    ASSERT_EQ(train_set->build(outputs, true, 16), 0) << train_set->error();
    ASSERT_EQ(valid->build(outputs, false), 0);
    ASSERT_EQ(test->build(outputs, false), 0);
    HostTrainer trainer;
    if (!nominal) {
      trainer.set("Response Type", "Binary");
      trainer.set("Binary Loss", c.loss);
    }
    trainer.set("Response Size", std::to_string(outputs));
    trainer.set("Do Image Model", "false");
    trainer.set("Input Size", "6");
    trainer.set("Layer Sizes", "8 4");
    trainer.set("Epochs", "1");
    ASSERT_EQ(trainer.prepare(*train_set), 0) << trainer.error();
    const auto before = parameters_of(trainer);
    Outputs out(10, 4, outputs);
    MessageLog log;
    if (c.error.empty()) {
      EXPECT_EQ(train(trainer, *train_set, valid.get(), *test, out, log), 0) << trainer.error();
      continue;
    }
    EXPECT_EQ(train(trainer, *train_set, valid.get(), *test, out, log), 1);
    EXPECT_EQ(trainer.error(), c.error);
    EXPECT_TRUE(log.messages.empty());
    EXPECT_TRUE(same_parameters(parameters_of(trainer), before));

    // Without epochs no label reaches a loss: the final pass runs.
    trainer.set("Epochs", "0");
    EXPECT_EQ(train(trainer, *train_set, valid.get(), *test, out, log), 0) << trainer.error();
    EXPECT_EQ(of_phase(log, "Predict").size(), 1u);
    trainer.set("Epochs", "1");
    std::copy(good_train.begin(), good_train.end(), train_set->labels.begin());
    std::copy(good_valid.begin(), good_valid.end(), valid->labels.begin());
    EXPECT_EQ(train(trainer, *train_set, valid.get(), *test, out, log), 0) << trainer.error();
    EXPECT_FALSE(log.messages.empty());
  }
}

// A run in which an epoch could take no optimizer step has trained nothing: it fails saying so,
// and leaves the parameters as they were, instead of reporting success.
TEST_F(TrainingRun, FailsWhenAnEpochCanTakeNoOptimizerStep) {
  struct Case {
    const char* what;
    std::function<void(HostTrainer&, std::unique_ptr<HostSet>&, std::unique_ptr<HostSet>&)> make;
    std::string error;
  };
  const auto tabular = [](HostTrainer& trainer, HostSet& set) {
    trainer.set("Do Image Model", "false");
    trainer.set("Input Size", "6");
    trainer.set("Layer Sizes", "8 4");
    trainer.set("Response Size", "3");
    ASSERT_EQ(trainer.prepare(set), 0) << trainer.error();
  };
  const Case cases[] = {
      {"a training set without rows",
       [&](HostTrainer& trainer, auto& train_set, auto& test) {
         train_set = testing::tabular_classes(40, 6, 3, 17);
         test = testing::tabular_classes(10, 6, 3, 18);
         ASSERT_EQ(train_set->build(3, true), 0);
         ASSERT_EQ(test->build(3, false), 0);
         tabular(trainer, *train_set);
         // The loader of the earlier build stays; the dataset is now the empty one.
         train_set->record.rows = 0;
         train_set->record.dataset_only = true;
         ASSERT_EQ(train_set->build(3, true), 0) << train_set->error();
       },
       "Training set: 0 samples given, expected 1 or more"},
      {"a training set of one row",
       [&](HostTrainer& trainer, auto& train_set, auto& test) {
         train_set = testing::tabular_classes(1, 6, 3, 19);
         test = testing::tabular_classes(10, 6, 3, 20);
         ASSERT_EQ(train_set->build(3, true), 0);
         ASSERT_EQ(test->build(3, false), 0);
         tabular(trainer, *train_set);
       },
       "No optimizer step could be taken in epoch 0: every batch of the training set had one row, and such batches "
       "are skipped"},
      {"every row made NaN after the build",
       [&](HostTrainer& trainer, auto& train_set, auto& test) {
         train_set = testing::tabular_classes(40, 6, 3, 21);
         test = testing::tabular_classes(10, 6, 3, 22);
         ASSERT_EQ(train_set->build(3, true, 32), 0);
         ASSERT_EQ(test->build(3, false), 0);
         tabular(trainer, *train_set);
         // The set views the host's values, which the build found finite.
         for (size_t r = 0; r < 40; ++r) train_set->tabular[6 * r] = std::numeric_limits<float>::quiet_NaN();
       },
       "No optimizer step could be taken in epoch 0: the loss or the gradient norm of every one of its 2 batches was "
       "not finite"},
      {"a mixed model over a response made NaN after the build",
       [&](HostTrainer& trainer, auto& train_set, auto& test) {
         auto sets = testing::subject_sets(6, 10, 2, 0.5f, 23);
         train_set = std::move(sets.train);
         test = std::move(sets.held_out);
         ASSERT_EQ(train_set->build(1, true), 0);
         ASSERT_EQ(test->build(1, false), 0);
         for (const auto& [key, value] :
              std::vector<std::pair<std::string, std::string>>{{"Do Image Model", "false"},
                                                               {"Tabular Model", "4"},
                                                               {"Input Size", "3"},
                                                               {"Fixed Effects", "2"},
                                                               {"Num Subjects", "6"},
                                                               {"Num Train", "60"},
                                                               {"Response Type", "Continuous"},
                                                               {"Response Size", "1"}})
           trainer.set(key, value);
         ASSERT_EQ(trainer.prepare(*train_set), 0) << trainer.error();
         train_set->labels[7] = std::numeric_limits<float>::quiet_NaN();
       },
       "No optimizer step could be taken in epoch 0: the REML loss or its gradient norm was not finite"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HostTrainer trainer;
    std::unique_ptr<HostSet> train_set, test;
    c.make(trainer, train_set, test);
    ASSERT_TRUE(train_set && test);
    const auto before = parameters_of(trainer);
    Outputs out(12, 4, 3);
    MessageLog log;
    EXPECT_EQ(train(trainer, *train_set, nullptr, *test, out, log), 1);
    EXPECT_EQ(trainer.error(), c.error);
    EXPECT_TRUE(same_parameters(parameters_of(trainer), before));
    EXPECT_TRUE(of_phase(log, "Predict").empty());
    EXPECT_TRUE(std::all_of(out.predictions.begin(), out.predictions.end(), [](float v) { return v == -7.0f; }));
  }
}

// A batch whose step is skipped (here the one holding a row the host made NaN after the build)
// stays out of the mean loss of the messages that follow; the other batches train. Without
// normalisation layers the NaN row reaches nothing beyond its own batch.
TEST_F(TrainingRun, ASkippedBatchLeavesTheMeanLossFinite) {
  auto train_set = testing::tabular_classes(64, 6, 3, 24);
  auto test = testing::tabular_classes(10, 6, 3, 25);
  ASSERT_EQ(train_set->build(3, true, 16), 0);
  ASSERT_EQ(test->build(3, false), 0);
  HostTrainer trainer;
  trainer.set("Norm First", "None");
  trainer.set("Norm", "None");
  tabular_trainer(trainer, *train_set, "3");
  train_set->tabular[6 * 20 + 2] = std::numeric_limits<float>::quiet_NaN();
  Outputs out(10, 8, 3);
  MessageLog log;
  ASSERT_EQ(train(trainer, *train_set, nullptr, *test, out, log), 0) << trainer.error();
  const auto trains = of_phase(log, "Train");
  ASSERT_EQ(trains.size(), 3u * 4u);
  size_t without_mean = 0;
  for (const auto& message : trains) {
    SCOPED_TRACE(message.at(1) + " " + message.at(2));
    if (message.at(7) == "nan") {
      // Only a first batch that is the skipped one has no mean yet.
      EXPECT_EQ(message.at(2), "1");
      ++without_mean;
      continue;
    }
    EXPECT_TRUE(std::isfinite(std::stof(message.at(7)))) << message.at(7);
  }
  EXPECT_LE(without_mean, 3u);
  EXPECT_TRUE(std::all_of(out.predictions.begin(), out.predictions.end(), [](float v) { return std::isfinite(v); }));
}

// A learning rate of 1e30 is finite, and assembly takes it. The run's first step, clipped to a
// gradient norm of 1, moves the parameters by up to about 1e30 each, which a float still holds;
// the second batch's activations, products of such weights, overflow, its loss is not finite, and
// the batch normalization layers have taken the overflowed activations into their running
// statistics. That batch is not skipped as one bad batch would be: the network is no longer
// finite, every later loss would not be either, and the final pass would hand the host NaN. The
// run ends there, naming the epoch and the batch and what to lower; nothing is written, and the
// trainer trains once prepared again with a learning rate it can take.
TEST_F(TrainingRun, AStepThatLeavesTheNetworkNotFiniteEndsTheRun) {
  auto train_set = testing::tabular_classes(64, 6, 3, 32);
  auto test = testing::tabular_classes(64, 6, 3, 33);
  ASSERT_EQ(train_set->build(3, true, 16), 0);
  ASSERT_EQ(test->build(3, false, 16), 0);
  const std::string start =
      "Training stopped at epoch 0, batch 2: its loss or gradient norm is not finite, and neither is the network "
      "after the optimizer steps so far (the tabular model's ";
  const std::string end =
      "); lower \"Learning Rate\" (now 1e30) or the scale of the inputs, then prepare the model again.";
  for (const char* optimizer : {"0", "1", "2", "3"}) {
    SCOPED_TRACE(std::string("Optimizer ") + optimizer);
    HostTrainer trainer;
    trainer.set("Optimizer", optimizer);
    trainer.set("Learning Rate", "1e30");
    trainer.set("Do Image Model", "false");
    trainer.set("Input Size", "6");
    trainer.set("Layer Sizes", "32 8");
    trainer.set("Epochs", "1");
    ASSERT_EQ(trainer.prepare(*train_set), 0) << trainer.error();
    Outputs out(64, 8, 3);
    MessageLog log;
    EXPECT_EQ(train(trainer, *train_set, nullptr, *test, out, log), 1);
    const auto error = trainer.error();
    EXPECT_THAT(error, ::testing::StartsWith(start));
    EXPECT_THAT(error, ::testing::EndsWith(end));
    EXPECT_THAT(error, ::testing::AnyOf(::testing::HasSubstr("running_mean holds "),
                                        ::testing::HasSubstr("running_var holds ")));
    ASSERT_EQ(log.messages.size(), 1u);  // the first batch's
    EXPECT_EQ(log.messages[0].at(2), "1");
    EXPECT_TRUE(std::all_of(out.predictions.begin(), out.predictions.end(), [](float v) { return v == -7.0f; }));
    EXPECT_TRUE(std::all_of(out.embeddings.begin(), out.embeddings.end(), [](float v) { return v == -7.0f; }));

    trainer.set("Learning Rate", "0.01");
    ASSERT_EQ(trainer.prepare(*train_set), 0) << trainer.error();
    MessageLog again;
    EXPECT_EQ(train(trainer, *train_set, nullptr, *test, out, again), 0) << trainer.error();
    EXPECT_TRUE(std::all_of(out.predictions.begin(), out.predictions.end(),
                            [](float v) { return std::isfinite(v) && v != -7.0f; }));
  }
}

// Every 7th tabular value 1e38, finite and accepted by the build, in the training and the test
// set: however the network takes them, a run that reports success has written finite values
// only, and a run that does not names the step or the row.
TEST_F(TrainingRun, HugeFiniteInputsNeverGiveSuccessWithValuesThatAreNotFinite) {
  for (const char* norm : {"Batch", "None"}) {
    for (const int batch : {16, 32}) {
      SCOPED_TRACE(std::string("Norm ") + norm + ", Batch Size " + std::to_string(batch));
      auto train_set = testing::tabular_classes(64, 6, 3, 34);
      auto test = testing::tabular_classes(64, 6, 3, 34);
      for (auto* set : {train_set.get(), test.get()})
        for (size_t i = 0; i < set->tabular.size(); i += 7) set->tabular[i] = 1e38f;
      ASSERT_EQ(train_set->build(3, true, batch), 0);
      ASSERT_EQ(test->build(3, false, batch), 0);
      HostTrainer trainer;
      trainer.set("Norm First", norm);
      trainer.set("Norm", norm);
      tabular_trainer(trainer, *train_set, "1");
      Outputs out(64, 8, 3);
      MessageLog log;
      if (train(trainer, *train_set, nullptr, *test, out, log) == 0) {
        EXPECT_TRUE(
            std::all_of(out.predictions.begin(), out.predictions.end(), [](float v) { return std::isfinite(v); }));
        EXPECT_TRUE(
            std::all_of(out.embeddings.begin(), out.embeddings.end(), [](float v) { return std::isfinite(v); }));
      } else {
        EXPECT_THAT(trainer.error(), ::testing::AnyOf(::testing::StartsWith("Training stopped at epoch 0, batch "),
                                                      ::testing::StartsWith("The network's "),
                                                      ::testing::StartsWith("No optimizer step could be taken")));
      }
    }
  }
}

// The final pass of a run without epochs over a test set whose row 21 the body turns into NaN
// (ten times a host value of 100 reaches its limit of 1000): the second batch is refused before
// any of it is written, naming the first value that is not finite, the embedding's, which comes
// before the predictions; the first batch's rows stay written.
TEST_F(TrainingRun, TheFinalPassRefusesAResultThatIsNotFinite) {
  testing::TempDir temp;
  const auto body = temp.file("scaled_body.pt");
  testing::save_script_module(body, "ScaledBody", {{"w", torch::full({6}, 10.0f)}},
                              "def forward(self, x):\n"
                              "  y = x.flatten(1)[:, 0:6] * self.w\n"
                              "  return torch.where(y >= 1000.0, y * float('nan'), y)\n");
  auto train_set = testing::tabular_classes(64, 6, 3, 35);
  auto test = testing::tabular_classes(64, 6, 3, 36);
  for (auto* set : {train_set.get(), test.get()})
    for (auto& v : set->tabular) v = std::clamp(v, -5.0f, 5.0f);
  test->tabular[21 * 6 + 3] = 100.0f;
  ASSERT_EQ(train_set->build(3, true, 16), 0);
  ASSERT_EQ(test->build(3, false, 16), 0);
  HostTrainer trainer;
  trainer.set("Do Image Model", "false");
  trainer.set("Pretrained Tabular", "Yes");
  trainer.set("Pretrained Tabular Path", body);
  trainer.set("Tabular Model", "5");
  trainer.set("Layer Sizes", "6");
  trainer.set("Epochs", "0");
  ASSERT_EQ(trainer.prepare(*train_set), 0) << trainer.error();
  Outputs out(64, 6, 3);
  MessageLog log;
  EXPECT_EQ(train(trainer, *train_set, nullptr, *test, out, log), 1);
  EXPECT_EQ(trainer.error(),
            "The network's embedding for row 21 holds nan in column 3, expected a finite number; rows from 16 on were "
            "not written.");
  EXPECT_EQ(of_phase(log, "Predict").size(), 1u);
  const auto written = [](auto& values, size_t width) {
    const auto first_unwritten = values.begin() + static_cast<long>(16 * width);
    return std::none_of(values.begin(), first_unwritten, [](auto v) { return v == -7; }) &&
           std::all_of(first_unwritten, values.end(), [](auto v) { return v == -7; });
  };
  EXPECT_TRUE(written(out.targets, 1));
  EXPECT_TRUE(written(out.embeddings, 6));
  EXPECT_TRUE(written(out.predictions, 3));

  test->tabular[21 * 6 + 3] = 0.5f;
  MessageLog again;
  EXPECT_EQ(train(trainer, *train_set, nullptr, *test, out, again), 0) << trainer.error();
  EXPECT_TRUE(std::all_of(out.predictions.begin(), out.predictions.end(), [](float v) { return std::isfinite(v); }));
}

// Row weights leave the target before the loss and, under mixup, are mixed with the rows they
// weigh. Weights of 0 make every weighted loss 0/(0 + 1e-12) = 0; a mixed batch of 16 rows gains
// 16 x 0.5 = 8, so that the pass expects 64 x 1.5 = 96 rows.
TEST_F(TrainingRun, RowWeightsFollowTheirRowsThroughMixup) {
  for (const std::string portion : {"0", "0.5"}) {
    SCOPED_TRACE("Mixup Portion " + portion);
    auto train_set = testing::tabular_classes(64, 6, 3, 26);
    train_set->row_values.assign(64, 0.0f);
    train_set->record.row_values = &train_set->row_values;
    auto test = testing::tabular_classes(10, 6, 3, 27);
    ASSERT_EQ(train_set->build(3, true, 16), 0) << train_set->error();
    ASSERT_EQ(test->build(3, false), 0);
    HostTrainer trainer;
    trainer.set("Mixup Portion", portion);
    tabular_trainer(trainer, *train_set, "1");
    Outputs out(10, 8, 3);
    MessageLog log;
    ASSERT_EQ(train(trainer, *train_set, nullptr, *test, out, log), 0) << trainer.error();
    const auto trains = of_phase(log, "Train");
    ASSERT_EQ(trains.size(), 4u);
    const bool mixed = portion != "0";
    for (size_t k = 0; k < trains.size(); ++k) {
      const auto rows = static_cast<int>(k + 1) * (mixed ? 24 : 16);
      EXPECT_EQ(trains[k].at(3), mixed ? "24" : "16") << k;
      EXPECT_EQ(trains[k].at(4), std::to_string(rows)) << k;
      EXPECT_EQ(trains[k].at(5), mixed ? "96" : "64") << k;
      EXPECT_EQ(trains[k].at(7), "0.000000") << k;
    }
    EXPECT_EQ(trains.back().at(6), "100.000000");
  }
}

// A run's settings are held to their ranges when the run starts, before any batch: a mixup
// portion and a triplet weight from 0 to 1 (the loss is w x triplet + (1 - w) x loss, a convex
// mix only there), an L1 penalty of 0 or more, a finite margin and finite quantile levels. Each
// refusal names the key, its text and the range; the trainer is untouched and trains once the
// key is set right. A key the run does not read (the triplet weight outside one "Nominal" NLL
// response, the quantiles without a "Quantile" loss) is not refused.
TEST_F(TrainingRun, RefusesSettingsOutsideTheirRangeBeforeTheFirstBatch) {
  struct Case {
    const char* loss;  // "NLL": 3 classes; "Quantile": one "Continuous" response
    std::string key;
    std::string value;
    std::string error;  // "" when the run goes ahead
  };
  const auto range = [](const std::string& key, const std::string& value, const std::string& expected) {
    return "Trainer parameter " + key + ": \"" + value + "\" given, expected " + expected + ".";
  };
  const Case cases[] = {
      {"NLL", "Mixup Portion", "1e9", range("Mixup Portion", "1e9", "a number from 0 to 1")},
      {"NLL", "Mixup Portion", "nan", range("Mixup Portion", "nan", "a number from 0 to 1")},
      {"NLL", "Mixup Portion", "-1", range("Mixup Portion", "-1", "a number from 0 to 1")},
      {"NLL", "Mixup Portion", "1", ""},
      {"NLL", "Triplet Loss Weight", "2", range("Triplet Loss Weight", "2", "a number from 0 to 1")},
      {"NLL", "Triplet Loss Weight", "-0.5", range("Triplet Loss Weight", "-0.5", "a number from 0 to 1")},
      {"NLL", "Triplet Loss Weight", "inf", range("Triplet Loss Weight", "inf", "a number from 0 to 1")},
      {"NLL", "Triplet Loss Weight", "1", ""},
      {"Quantile", "Triplet Loss Weight", "2", ""},
      {"NLL", "L1 Penalty", "-1", range("L1 Penalty", "-1", "a finite number of 0 or more")},
      {"NLL", "L1 Penalty", "nan", range("L1 Penalty", "nan", "a finite number of 0 or more")},
      {"NLL", "L1 Penalty", "1e39", "Trainer parameter L1 Penalty: \"1e39\" is out of range for a float (stof)."},
      {"NLL", "Margin", "nan", range("Margin", "nan", "a finite number")},
      {"NLL", "Margin", "-inf", range("Margin", "-inf", "a finite number")},
      {"Quantile", "Quantiles", "0.1 abc", "Trainer parameter Quantiles, token 2: \"abc\" is not a number (stof)."},
      {"Quantile", "Quantiles", "inf 0.5",
       "Trainer parameter Quantiles, token 1: \"inf\" given, expected a finite number."},
      {"Quantile", "Quantiles", " ",
       "Trainer parameter Quantiles: \" \" given, expected one or more numbers separated by blanks."},
      {"NLL", "Quantiles", "abc", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " \"" + c.value + "\" with " + c.loss);
    const bool nominal = std::string(c.loss) == "NLL";
    const size_t outputs = nominal ? 3 : 1;
    auto train_set = testing::tabular_classes(64, 6, 3, 40);
    auto test = testing::tabular_classes(10, 6, 3, 41);
    ASSERT_EQ(train_set->build(outputs, true, 16), 0) << train_set->error();
    ASSERT_EQ(test->build(outputs, false), 0);
    HostTrainer trainer;
    if (!nominal) {
      trainer.set("Response Type", "Continuous");
      trainer.set("Continuous Loss", "Quantile");
    }
    trainer.set("Response Size", std::to_string(outputs));
    trainer.set("Do Image Model", "false");
    trainer.set("Input Size", "6");
    trainer.set("Layer Sizes", "8 4");
    trainer.set("Epochs", "1");
    ASSERT_EQ(trainer.prepare(*train_set), 0) << trainer.error();
    trainer.set(c.key, c.value);
    const auto before = parameters_of(trainer);
    Outputs out(10, 4, outputs);
    MessageLog log;
    if (c.error.empty()) {
      ASSERT_EQ(train(trainer, *train_set, nullptr, *test, out, log), 0) << trainer.error();
      // The edge of the range is taken as it is: a portion of 1 doubles every batch, and the
      // "Train" total is the 64 rows times (1 + 1).
      if (c.key == "Mixup Portion") {
        EXPECT_EQ(of_phase(log, "Train").back().at(5), "128");
      }
      continue;
    }
    EXPECT_EQ(train(trainer, *train_set, nullptr, *test, out, log), 1);
    EXPECT_EQ(trainer.error(), c.error);
    EXPECT_TRUE(log.messages.empty());
    EXPECT_TRUE(same_parameters(parameters_of(trainer), before));
    EXPECT_TRUE(std::all_of(out.predictions.begin(), out.predictions.end(), [](float v) { return v == -7.0f; }));

    trainer.set(c.key, c.key == "Quantiles" ? "0.1 0.9" : c.key == "Margin" ? "1.0" : "0.5");
    EXPECT_EQ(train(trainer, *train_set, nullptr, *test, out, log), 0) << trainer.error();
    EXPECT_FALSE(same_parameters(parameters_of(trainer), before));
    EXPECT_EQ(of_phase(log, "Predict").size(), 1u);
  }
}

// Survival rows over `testing::tabular_classes`' values: label columns (censoring flag, time) with
// the time falling with the first column, so that a risk score can learn it. Every row is an event
// unless `censored` says otherwise.
std::unique_ptr<HostSet> survival_rows(size_t rows, unsigned seed, const std::function<bool(size_t)>& censored) {
  auto set = testing::tabular_classes(rows, 6, 3, seed);
  set->labels.clear();
  for (size_t r = 0; r < rows; ++r) {
    set->labels.push_back(censored(r) ? 1.0f : 0.0f);
    set->labels.push_back(std::exp(-set->tabular[6 * r]));
  }
  set->set("Continuous Loss", "CoxPH");
  return set;
}

// A training set whose every row is censored leaves the Cox partial likelihood without a term:
// its log is the sum over the event rows i of (r_i - log sum over the rows j at risk at t_i of
// exp r_j), an empty sum when no row is an event. The loss is then 0 for every risk score r and
// its gradient 0, so the run would report success with the network as assembled. It is refused
// when training starts; with one event among the rows the same network trains, and a validation
// set without events (whose loss only reports) is taken.
TEST_F(TrainingRun, RefusesATrainingSetWithoutAnObservedEvent) {
  const auto all = [](size_t) { return true; };
  auto train_set = survival_rows(64, 42, all);
  auto valid = survival_rows(20, 43, all);
  auto test = survival_rows(10, 44, [](size_t) { return false; });
  ASSERT_EQ(train_set->build(1, true, 16), 0) << train_set->error();
  ASSERT_EQ(valid->build(1, false), 0) << valid->error();
  ASSERT_EQ(test->build(1, false), 0) << test->error();
  HostTrainer trainer;
  trainer.set("Response Type", "Continuous");
  trainer.set("Continuous Loss", "CoxPH");
  trainer.set("Response Size", "1");
  trainer.set("Do Image Model", "false");
  trainer.set("Input Size", "6");
  trainer.set("Layer Sizes", "8 4");
  trainer.set("Learning Rate", "0.01");
  trainer.set("Epochs", "3");
  ASSERT_EQ(trainer.prepare(*train_set), 0) << trainer.error();
  const auto before = parameters_of(trainer);
  Outputs out(10, 4, 1);
  MessageLog log;
  EXPECT_EQ(train(trainer, *train_set, valid.get(), *test, out, log), 1);
  EXPECT_EQ(trainer.error(),
            "Training set survival labels: all 64 rows are censored (censoring flag 1), expected at least one with an "
            "observed event (flag 0): without one the CoxPH loss is 0 and trains nothing");
  EXPECT_TRUE(log.messages.empty());
  EXPECT_TRUE(same_parameters(parameters_of(trainer), before));
  EXPECT_TRUE(std::all_of(out.predictions.begin(), out.predictions.end(), [](float v) { return v == -7.0f; }));

  // Without epochs nothing is trained: the final pass runs.
  trainer.set("Epochs", "0");
  EXPECT_EQ(train(trainer, *train_set, valid.get(), *test, out, log), 0) << trainer.error();
  EXPECT_EQ(of_phase(log, "Predict").size(), 1u);

  // The set copies its survival labels: the host's mended array takes a new build.
  trainer.set("Epochs", "3");
  train_set->labels[2 * 5] = 0.0f;
  ASSERT_EQ(train_set->build(1, true, 16), 0) << train_set->error();
  MessageLog trained;
  EXPECT_EQ(train(trainer, *train_set, valid.get(), *test, out, trained), 0) << trainer.error();
  EXPECT_FALSE(same_parameters(parameters_of(trainer), before));
  EXPECT_EQ(of_phase(trained, "Valid").size(), 3u);
  EXPECT_TRUE(std::all_of(out.predictions.begin(), out.predictions.end(), [](float v) { return std::isfinite(v); }));
}

// The network was sized and its output columns laid out for the responses of its assembly. A
// run after "Response Type" or "Response Size" changed is refused naming the key, the value it
// was prepared for and the call that takes the change; the trainer trains again once the key is
// set back, or after VdPrepareModel where the data set fits the new responses. Size fields beyond
// the types are not read, so adding one changes nothing.
TEST_F(TrainingRun, RefusesResponsesChangedSinceTheModelWasPrepared) {
  struct Case {
    std::string type, size;  // as prepared
    std::string key, value;  // changed afterwards
    std::string error;       // "" when the run goes ahead
    bool prepare_again;      // the change is taken by VdPrepareModel; otherwise set back
  };
  const auto changed = [](const std::string& key, const std::string& value, const std::string& prepared) {
    return "Trainer parameter " + key + ": \"" + value + "\" given, but the model was prepared for \"" + prepared +
           "\"; call VdPrepareModel after changing it.";
  };
  const Case cases[] = {
      {"Nominal", "3", "Response Type", "Continuous", changed("Response Type", "Continuous", "Nominal"), false},
      {"Nominal", "3", "Response Size", "4", changed("Response Size", "4", "3"), false},
      {"Nominal", "3", "Response Size", "3,8", "", false},
      {"Continuous", "1", "Response Type", "Binary", changed("Response Type", "Binary", "Continuous"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " \"" + c.value + "\"");
    const size_t outputs = c.size == "3" ? 3 : 1;
    // Labels 0 and 1 fit every response of these cases.
    auto train_set = testing::tabular_classes(48, 6, outputs == 3 ? 3 : 2, 45);
    auto test = testing::tabular_classes(10, 6, 3, 46);
    ASSERT_EQ(train_set->build(outputs, true, 16), 0);
    ASSERT_EQ(test->build(outputs, false), 0);
    HostTrainer trainer;
    trainer.set("Response Type", c.type);
    trainer.set("Response Size", c.size);
    trainer.set("Do Image Model", "false");
    trainer.set("Input Size", "6");
    trainer.set("Layer Sizes", "8 4");
    trainer.set("Epochs", "1");
    ASSERT_EQ(trainer.prepare(*train_set), 0) << trainer.error();
    trainer.set(c.key, c.value);
    const auto before = parameters_of(trainer);
    Outputs out(10, 4, outputs);
    MessageLog log;
    if (c.error.empty()) {
      EXPECT_EQ(train(trainer, *train_set, nullptr, *test, out, log), 0) << trainer.error();
      continue;
    }
    EXPECT_EQ(train(trainer, *train_set, nullptr, *test, out, log), 1);
    EXPECT_EQ(trainer.error(), c.error);
    EXPECT_TRUE(log.messages.empty());
    EXPECT_TRUE(same_parameters(parameters_of(trainer), before));

    if (c.prepare_again) {
      ASSERT_EQ(trainer.prepare(*train_set), 0) << trainer.error();
    } else {
      trainer.set(c.key, c.key == "Response Type" ? c.type : c.size);
    }
    EXPECT_EQ(train(trainer, *train_set, nullptr, *test, out, log), 0) << trainer.error();
    EXPECT_EQ(of_phase(log, "Train").size(), 3u);
  }
}

// Each set is read as far as the run needs it, and what is missing is refused before the first
// batch, naming the part the set plays: a set whose loader was never built, one of no samples
// although the run reads samples from it, one built in the order another part needs. The
// trainer is untouched and trains once the set is built as its part needs. A validation set whose
// host gave it no samples has no validation pass, as without one.
TEST_F(TrainingRun, RefusesSetsTheRunCannotReadNamingTheSet) {
  struct Sets {
    std::unique_ptr<HostSet> train, valid, test;
  };
  struct Case {
    const char* what;
    std::function<void(Sets&)> spoil;  // after the sound build of all three
    std::function<void(Sets&)> mend;
    std::string error;  // "" when the run goes ahead
  };
  // A set rebuilt over no rows keeps the loader of its earlier build, and its host's count; a build
  // keeps the earlier loader of the other order too, so a set with one order only is a new one.
  const auto emptied = [](HostSet& set, size_t count) {
    set.record.rows = 0;
    set.record.dataset_only = true;
    ASSERT_EQ(set.build(3, false), 0) << set.error();
    VdDataSetNum(set.handle, 3, count);
  };
  const auto fresh = [](std::unique_ptr<HostSet>& set, size_t rows, unsigned seed) {
    set = testing::tabular_classes(rows, 6, 3, seed);
    VdDataSetNum(set->handle, 3, rows);
  };
  const Case cases[] = {
      {"a validation set never built", [&](Sets& s) { fresh(s.valid, 20, 51); },
       [](Sets& s) { ASSERT_EQ(s.valid->build(3, false), 0); },
       "The validation set has no dataset yet: build its loader first"},
      {"a validation set of no rows with a sample count", [&](Sets& s) { emptied(*s.valid, 20); },
       [](Sets& s) {
         s.valid->record.rows = 20;
         s.valid->record.dataset_only = false;
         ASSERT_EQ(s.valid->build(3, false), 0);
       },
       "Validation set: 0 samples given, expected 1 or more"},
      {"a validation set of no rows and no sample count", [&](Sets& s) { emptied(*s.valid, 0); }, nullptr, ""},
      {"a validation set in random order only",
       [&](Sets& s) {
         fresh(s.valid, 20, 54);
         ASSERT_EQ(s.valid->build(3, true), 0);
       },
       [](Sets& s) { ASSERT_EQ(s.valid->build(3, false), 0); },
       "The validation set has no sequential loader: build it without the shuffle flag"},
      {"a test set never built", [&](Sets& s) { fresh(s.test, 10, 52); },
       [](Sets& s) { ASSERT_EQ(s.test->build(3, false), 0); },
       "The test set has no dataset yet: build its loader first"},
      {"a test set of no rows", [&](Sets& s) { emptied(*s.test, 0); },
       [](Sets& s) {
         s.test->record.rows = 10;
         s.test->record.dataset_only = false;
         ASSERT_EQ(s.test->build(3, false), 0);
       },
       "Test set: 0 samples given, expected 1 or more"},
      {"a test set in random order only",
       [&](Sets& s) {
         fresh(s.test, 10, 55);
         ASSERT_EQ(s.test->build(3, true), 0);
       },
       [](Sets& s) { ASSERT_EQ(s.test->build(3, false), 0); },
       "The test set has no sequential loader: build it without the shuffle flag"},
      {"a training set never built", [&](Sets& s) { fresh(s.train, 48, 53); },
       [](Sets& s) { ASSERT_EQ(s.train->build(3, true, 16), 0); },
       "The training set has no dataset yet: build its loader first"},
      {"a training set in sequential order only",
       [&](Sets& s) {
         fresh(s.train, 48, 56);
         ASSERT_EQ(s.train->build(3, false, 16), 0);
       },
       [](Sets& s) { ASSERT_EQ(s.train->build(3, true, 16), 0); },
       "The training set has no random-order loader: build it with the shuffle flag set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sets sets{testing::tabular_classes(48, 6, 3, 47), testing::tabular_classes(20, 6, 3, 48),
              testing::tabular_classes(10, 6, 3, 49)};
    ASSERT_EQ(sets.train->build(3, true, 16), 0);
    ASSERT_EQ(sets.valid->build(3, false), 0);
    ASSERT_EQ(sets.test->build(3, false), 0);
    HostTrainer trainer;
    tabular_trainer(trainer, *sets.train, "1");
    c.spoil(sets);
    const auto before = parameters_of(trainer);
    Outputs out(10, 8, 3);
    MessageLog log;
    if (c.error.empty()) {
      EXPECT_EQ(train(trainer, *sets.train, sets.valid.get(), *sets.test, out, log), 0) << trainer.error();
      EXPECT_TRUE(of_phase(log, "Valid").empty());
      EXPECT_EQ(of_phase(log, "Predict").size(), 1u);
      continue;
    }
    EXPECT_EQ(train(trainer, *sets.train, sets.valid.get(), *sets.test, out, log), 1);
    EXPECT_EQ(trainer.error(), c.error);
    EXPECT_TRUE(log.messages.empty());
    EXPECT_TRUE(same_parameters(parameters_of(trainer), before));
    EXPECT_TRUE(std::all_of(out.predictions.begin(), out.predictions.end(), [](float v) { return v == -7.0f; }));

    c.mend(sets);
    EXPECT_EQ(train(trainer, *sets.train, sets.valid.get(), *sets.test, out, log), 0) << trainer.error();
    EXPECT_EQ(of_phase(log, "Valid").size(), 1u);
    EXPECT_EQ(of_phase(log, "Predict").size(), 1u);
  }
}

// Sentences whose class is the word list their words come from, through the word-piece
// tokenizer and a trainable TorchScript body: the mean of the tokens' embeddings, handed on as
// every token's hidden state so that the class-token position carries it.
TEST_F(TrainingRun, ATextBodyLearnsTheClassOfSentences) {
  testing::TempDir temp;
  const auto vocabulary = testing::write_id_vocabulary(
      std::string(VANDEL_FIXTURES_DIR) + "/tokenizers/bert-base-uncased-vocab.txt", temp.file("bert-ids.txt"));
  const auto body = temp.file("mean_body.pt");
  testing::save_script_module(body, "MeanBody", {{"weight", 0.1 * torch::randn({30522, 8})}},
                              "def forward(self, ids):\n"
                              "  tokens = torch.embedding(self.weight, ids)\n"
                              "  kept = (ids != 0).unsqueeze(2).float()\n"
                              "  mean = (tokens * kept).sum(1) / kept.sum(1).clamp(min=1.0)\n"
                              "  return (mean.unsqueeze(1).expand(-1, ids.size(1), -1),)\n");
  auto text_set = [&](size_t count, unsigned seed, bool shuffle, int batch) {
    auto set = testing::word_piece_texts(count, seed, vocabulary, 16);
    EXPECT_EQ(set->build(2, shuffle, batch), 0) << set->error();
    return set;
  };
  auto train_set = text_set(240, 31, true, 16);
  auto valid = text_set(60, 32, false, 30);
  auto test = text_set(60, 33, false, 32);

  HostTrainer trainer;
  trainer.set("Do Image Model", "false");
  trainer.set("Do Text Model", "true");
  trainer.set("Pretrained Path", body);
  trainer.set("Tokenizer Type", "WordPiece");
  trainer.set("Tokenizer Path", vocabulary);
  trainer.set("Max Seq Length", "16");
  trainer.set("Frozen Epochs", "0");  // the body is what learns
  trainer.set("Response Size", "2");
  trainer.set("Learning Rate", "0.01");
  trainer.set("Epochs", "6");
  ASSERT_EQ(trainer.prepare(*train_set), 0) << trainer.error();
  Outputs out(60, 16, 2);
  MessageLog log;
  ASSERT_EQ(train(trainer, *train_set, valid.get(), *test, out, log), 0) << trainer.error();

  const auto trains = of_phase(log, "Train");
  const auto valids = of_phase(log, "Valid");
  ASSERT_EQ(trains.size(), 6u * 15u);
  ASSERT_EQ(valids.size(), 6u * 2u);
  EXPECT_LT(std::stof(trains.back().at(7)), 0.5f * std::stof(trains.front().at(7)));
  EXPECT_GT(std::stof(valids.back().at(8)), 0.9f);
  for (size_t r = 0; r < 60; ++r) EXPECT_EQ(out.targets[r], static_cast<long>(test->labels[r])) << r;
  EXPECT_GT(accuracy(out.predictions, test->labels, 2), 0.9);
  // The frozen body was released before the first batch and has learnt.
  const auto learnt = trainer.handle->object->script_net->attr("weight").toTensor();
  EXPECT_TRUE(learnt.requires_grad());
  EXPECT_FALSE(torch::equal(learnt, torch::jit::load(body).attr("weight").toTensor()));
}

// The mixed model over the rows of testing::subject_sets: x1 and x2 fixed, w with a random
// slope, the subject id last. "Num Train" 0 gives the row-space form.
class MixedTraining : public TrainingRun {
 protected:
  static void mixed_settings(HostTrainer& trainer, size_t subjects, const std::string& train_rows,
                             const std::string& epochs, const std::string& learning_rate = "0.1") {
    trainer.set("Do Image Model", "false");
    trainer.set("Tabular Model", "4");
    trainer.set("Input Size", "3");
    trainer.set("Fixed Effects", "2");
    trainer.set("Num Subjects", std::to_string(subjects));
    trainer.set("Num Train", train_rows);
    trainer.set("Norm First", "None");
    trainer.set("Activation", "None");
    trainer.set("Response Type", "Continuous");
    trainer.set("Response Size", "1");
    trainer.set("Learning Rate", learning_rate);
    trainer.set("Epochs", epochs);
  }
  static void mixed_trainer(HostTrainer& trainer, HostSet& data, size_t subjects, const std::string& train_rows,
                            const std::string& epochs, const std::string& learning_rate = "0.1") {
    mixed_settings(trainer, subjects, train_rows, epochs, learning_rate);
    ASSERT_EQ(trainer.prepare(data), 0) << trainer.error();
  }
};

vision::models::MixedModelImpl& mixed_of(HostTrainer& host) { return *host.handle->object->mixed_model; }

double mean_squared_error(const std::vector<float>& predicted, const std::vector<float>& labels) {
  double sum = 0;
  for (size_t r = 0; r < labels.size(); ++r) sum += std::pow(static_cast<double>(predicted[r]) - labels[r], 2);
  return sum / static_cast<double>(labels.size());
}

// 100 subjects with 20 training and 5 held-out rows each, subject effects of variance 0.5 against
// a noise variance of 1. Tolerances, about three standard errors of the REML estimates on data of
// this size: the intercept within 0.25 (its error is dominated by the 100 subject intercepts,
// sd ~ sqrt(0.5 / 100)), the two slopes within 0.1 (sd ~ sqrt(1 / 2000)), and the variance ratio
// s2g / (subjects x random columns) within 30% of 0.5 (relative sd ~ sqrt(2 / 200)). The held-out
// rows of the same subjects are predicted better with the subject effects than by the fixed part:
// the fixed part leaves the subject effects' variance 0.5 (1 + w^2) ~ 1 on top of the noise.
TEST_F(MixedTraining, RecoversFixedEffectsAndVarianceRatioAndPredictsKnownSubjects) {
  constexpr size_t kSubjects = 100;
  auto sets = testing::subject_sets(kSubjects, 20, 5, 0.5f, 21);
  ASSERT_EQ(sets.train->build(1, true, 256), 0) << sets.train->error();
  ASSERT_EQ(sets.held_out->build(1, false, 256), 0) << sets.held_out->error();
  const auto& held_out = *sets.held_out;
  const size_t n_held_out = held_out.labels.size();

  for (const std::string train_rows : {"2000", "0"}) {
    SCOPED_TRACE("Num Train " + train_rows);
    HostTrainer trainer;
    mixed_trainer(trainer, *sets.train, kSubjects, train_rows, "250", "1");
    Outputs out(n_held_out, 1, 1);
    MessageLog log;
    ASSERT_EQ(train(trainer, *sets.train, sets.held_out.get(), *sets.held_out, out, log), 0) << trainer.error();
    const auto& model = mixed_of(trainer);
    EXPECT_EQ(model.primal, train_rows != "0");

    const auto beta = model.beta.detach().flatten();
    EXPECT_NEAR(beta[0].item<double>(), 1.0, 0.25);
    EXPECT_NEAR(beta[1].item<double>(), 2.0, 0.1);
    EXPECT_NEAR(beta[2].item<double>(), -1.5, 0.1);
    const double ratio = model.s2g.item<double>() / static_cast<double>(model.kernel_scale);
    EXPECT_EQ(model.kernel_scale, 200);
    EXPECT_NEAR(ratio, 0.5, 0.15);

    std::vector<float> fixed_part(n_held_out);
    for (size_t r = 0; r < n_held_out; ++r) {
      const float* row = held_out.tabular.data() + 4 * r;
      fixed_part[r] = beta[0].item<float>() + beta[1].item<float>() * row[0] + beta[2].item<float>() * row[1];
    }
    const double with_subjects = mean_squared_error(out.predictions, held_out.labels);
    const double fixed_only = mean_squared_error(fixed_part, held_out.labels);
    EXPECT_LT(with_subjects, 0.75 * fixed_only) << with_subjects << " against " << fixed_only;
    EXPECT_LT(with_subjects, 1.3);  // the noise variance 1 and what 20 rows leave of a subject's effects

    EXPECT_EQ(of_phase(log, "Train").size(), 250u);
    EXPECT_EQ(of_phase(log, "Valid").size(), 250u);
    EXPECT_TRUE(of_phase(log, "Predict").empty());
    EXPECT_TRUE(std::all_of(out.targets.begin(), out.targets.end(), [](long v) { return v == -7; }));
    EXPECT_TRUE(std::all_of(out.embeddings.begin(), out.embeddings.end(), [](float v) { return v == -7.0f; }));
  }
}

// One "Train" and one "Valid" message per epoch over the whole set; a non-zero answer cancels the
// run as on the batch path: result 1, "User cancellation", no further epoch and no final pass.
TEST_F(MixedTraining, ReportsOncePerEpochAndACancellationEndsTheRun) {
  auto sets = testing::subject_sets(10, 8, 2, 0.5f, 3);
  ASSERT_EQ(sets.train->build(1, true, 16), 0);
  ASSERT_EQ(sets.held_out->build(1, false, 16), 0);
  struct Case {
    bool valid;
    size_t stop_at;  // message answered 1 (0: none)
    std::vector<std::string> phases;
  };
  const Case cases[] = {
      {true, 0, {"Train", "Valid", "Train", "Valid", "Train", "Valid"}},
      {false, 0, {"Train", "Train", "Train"}},
      {true, 1, {"Train"}},
      {true, 4, {"Train", "Valid", "Train", "Valid"}},
      {false, 2, {"Train", "Train"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.valid) + " " + std::to_string(c.stop_at));
    HostTrainer trainer;
    mixed_trainer(trainer, *sets.train, 10, "80", "3");
    Outputs out(20, 1, 1);
    MessageLog log;
    log.answer = c.stop_at > 0 ? 1 : 0;
    log.from_call = c.stop_at;
    const bool cancelled = c.stop_at > 0;
    EXPECT_EQ(train(trainer, *sets.train, c.valid ? sets.held_out.get() : nullptr, *sets.held_out, out, log),
              cancelled ? 1 : 0)
        << trainer.error();
    EXPECT_EQ(trainer.error(), cancelled ? "User cancellation" : "None");
    std::vector<std::string> phases;
    for (const auto& m : log.messages) phases.push_back(m.at(0));
    EXPECT_EQ(phases, c.phases);
    // Batch 1, the rows of the whole set, against the set's sample count.
    const auto& first = log.messages.front();
    EXPECT_EQ(std::vector<std::string>(first.begin() + 1, first.begin() + 6),
              (std::vector<std::string>{"0", "1", "80", "80", "80"}));
    if (c.valid && phases.size() > 1) {
      EXPECT_EQ(log.messages.at(1).at(4), "20");
    }
    const auto untouched = [](float v) { return v == -7.0f; };
    if (cancelled) {
      EXPECT_TRUE(std::all_of(out.predictions.begin(), out.predictions.end(), untouched));
    } else {
      EXPECT_TRUE(std::none_of(out.predictions.begin(), out.predictions.end(), untouched));
    }
  }
}

// The mixed model writes one prediction per test row: a shorter vector is refused before the
// first epoch.
TEST_F(MixedTraining, RefusesAShortPredictionVectorBeforeTheFirstEpoch) {
  auto sets = testing::subject_sets(6, 10, 2, 0.5f, 9);
  ASSERT_EQ(sets.train->build(1, true), 0);
  ASSERT_EQ(sets.held_out->build(1, false), 0);
  HostTrainer trainer;
  mixed_trainer(trainer, *sets.train, 6, "60", "2");
  Outputs out(12, 1, 1);
  out.predictions.resize(11);
  MessageLog log;
  EXPECT_EQ(train(trainer, *sets.train, nullptr, *sets.held_out, out, log), 1);
  EXPECT_EQ(trainer.error(), "prediction vector: 11 given, expected at least 12");
  EXPECT_TRUE(log.messages.empty());
  EXPECT_TRUE(std::all_of(out.predictions.begin(), out.predictions.end(), [](float v) { return v == -7.0f; }));
}

// A test row whose x1 is 3e38, finite and accepted by the build: its fixed part, about 2 x 3e38,
// is beyond the float range, so its prediction is not finite. The mixed model's final pass writes
// all its predictions at once: none is written, and the run fails naming the row.
TEST_F(MixedTraining, TheFinalPassRefusesPredictionsThatAreNotFinite) {
  auto sets = testing::subject_sets(6, 10, 2, 0.5f, 11);
  sets.held_out->tabular[4 * 5] = 3e38f;
  ASSERT_EQ(sets.train->build(1, true), 0);
  ASSERT_EQ(sets.held_out->build(1, false), 0) << sets.held_out->error();
  HostTrainer trainer;
  mixed_trainer(trainer, *sets.train, 6, "60", "3");
  Outputs out(12, 1, 1);
  MessageLog log;
  const std::string error =
      "The network's prediction for row 5 holds inf in column 0, expected a finite number; nothing was written.";
  EXPECT_EQ(train(trainer, *sets.train, nullptr, *sets.held_out, out, log), 1);
  EXPECT_EQ(trainer.error(), error);
  EXPECT_TRUE(std::all_of(out.predictions.begin(), out.predictions.end(), [](float v) { return v == -7.0f; }));
  // Prediction over the set takes the same one forward; mended in the host's array, which the
  // set views, the row is predicted.
  EXPECT_EQ(VdPredict(trainer.handle, sets.held_out->handle, &out.predictions, false, log.callback()), 1);
  EXPECT_EQ(trainer.error(), error);
  EXPECT_TRUE(std::all_of(out.predictions.begin(), out.predictions.end(), [](float v) { return v == -7.0f; }));
  sets.held_out->tabular[4 * 5] = 0.5f;
  EXPECT_EQ(VdPredict(trainer.handle, sets.held_out->handle, &out.predictions, false, log.callback()), 0)
      << trainer.error();
  EXPECT_TRUE(std::all_of(out.predictions.begin(), out.predictions.end(),
                          [](float v) { return std::isfinite(v) && v != -7.0f; }));
}

// The mixed model evaluates a validation set whatever its sample count: one never built is
// refused before the first epoch, naming it; with it built the same trainer trains.
TEST_F(MixedTraining, RefusesAValidationSetNeverBuiltNamingIt) {
  auto sets = testing::subject_sets(6, 10, 2, 0.5f, 11);
  ASSERT_EQ(sets.train->build(1, true), 0);
  ASSERT_EQ(sets.held_out->build(1, false), 0);
  auto never_built = testing::subject_sets(6, 1, 2, 0.5f, 12).held_out;
  HostTrainer trainer;
  mixed_trainer(trainer, *sets.train, 6, "60", "2");
  Outputs out(12, 1, 1);
  MessageLog log;
  EXPECT_EQ(train(trainer, *sets.train, never_built.get(), *sets.held_out, out, log), 1);
  EXPECT_EQ(trainer.error(), "The validation set has no dataset yet: build its loader first");
  EXPECT_TRUE(log.messages.empty());
  EXPECT_TRUE(std::all_of(out.predictions.begin(), out.predictions.end(), [](float v) { return v == -7.0f; }));
  ASSERT_EQ(never_built->build(1, false), 0);
  EXPECT_EQ(train(trainer, *sets.train, never_built.get(), *sets.held_out, out, log), 0) << trainer.error();
  EXPECT_EQ(of_phase(log, "Valid").size(), 2u);
}

// The row-space form applies its activation to the random-effect columns, and the table's
// LeakyReLU works in place; without subjects those columns are the data set's own (a view of
// the host's array). The host's arrays are as they were after every epoch of two runs.
TEST_F(MixedTraining, LeavesTheHostArraysAsTheyWere) {
  auto sets = testing::subject_sets(6, 10, 2, 0.5f, 5);
  ASSERT_EQ(sets.train->build(1, true), 0);
  ASSERT_EQ(sets.held_out->build(1, false), 0);
  const auto tabular = sets.train->tabular;
  const auto labels = sets.train->labels;
  HostTrainer trainer;
  mixed_settings(trainer, 0, "0", "4");
  trainer.set("Activation", "LeakyReLU");
  ASSERT_EQ(trainer.prepare(*sets.train), 0) << trainer.error();
  ASSERT_FALSE(mixed_of(trainer).primal);
  for (int run = 0; run < 2; ++run) {
    Outputs out(12, 1, 1);
    MessageLog log;
    ASSERT_EQ(train(trainer, *sets.train, sets.held_out.get(), *sets.held_out, out, log), 0) << trainer.error();
    EXPECT_EQ(sets.train->tabular, tabular);
    EXPECT_EQ(sets.train->labels, labels);
  }
}

TEST_F(MixedTraining, RefusesDataAndSettingsItCannotFit) {
  MessageLog log;
  struct Case {
    std::string name;
    float id;  // of training row 3
    std::string epochs;
    std::string response_size;
    std::string error;
  };
  const Case cases[] = {
      {"id beyond the subjects", 6.0f, "2", "1", "subject ids must be whole numbers from 0 to 5"},
      {"negative id", -1.0f, "2", "1", "subject ids must be whole numbers from 0 to 5"},
      {"fractional id", 2.5f, "2", "1", "subject ids must be whole numbers from 0 to 5"},
      {"no epochs", 3.0f, "0", "1", "no estimates"},
      {"three outputs", 3.0f, "2", "3", "predicts one value per row"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sets = testing::subject_sets(6, 10, 2, 0.5f, 7);
    sets.train->tabular[4 * 3 + 3] = c.id;
    ASSERT_EQ(sets.train->build(1, true), 0);
    ASSERT_EQ(sets.held_out->build(1, false), 0);
    HostTrainer trainer;
    mixed_trainer(trainer, *sets.train, 6, "60", c.epochs);
    trainer.set("Response Size", c.response_size);
    Outputs out(12, 1, 1);
    EXPECT_EQ(train(trainer, *sets.train, nullptr, *sets.held_out, out, log), 1);
    EXPECT_NE(trainer.error().find(c.error), std::string::npos) << trainer.error();
  }
}

}  // namespace
}  // namespace vandel

#include <gtest/gtest.h>

#include <algorithm>

#include "HostData.h"
#include "ScriptModule.h"
#include "TempDir.h"
#include "engine/Handles.h"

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
    auto set = testing::text_classes(count, seed);
    set->set("Tokenizer Type", "WordPiece");
    set->set("Tokenizer Path", vocabulary);
    set->set("Max Seq Length", "16");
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

}  // namespace
}  // namespace vandel

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "Deadline.h"
#include "HostData.h"
#include "ScriptModule.h"
#include "TempDir.h"
#include "engine/Handles.h"
#include "engine/NetworkForward.h"

namespace vandel {
namespace {

using testing::HostSet;
using testing::HostTrainer;
using testing::MessageLog;

class Prediction : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::begin_console_capture();
    data = testing::tabular_classes(70, 6, 3, 21);
    ASSERT_EQ(data->build(3, /*shuffle=*/true, 32, 2), 0) << data->error();
    trainer.set("Do Image Model", "false");
    trainer.set("Input Size", "6");
    trainer.set("Layer Sizes", "12 8");
    trainer.set("Dropout Probs", "0.5");
    ASSERT_EQ(trainer.prepare(*data), 0) << trainer.error();
  }
  void TearDown() override { testing::end_console_capture(); }

  // The network on all rows in sample order, in evaluation mode.
  at::Tensor reference(bool embed) {
    auto& t = *trainer.handle->object;
    prepare_for_inference(t, torch::kCPU);
    torch::NoGradGuard no_grad;
    const auto inputs = torch::from_blob(data->tabular.data(), {70, 6}, torch::kFloat);
    const auto net = forward_network(t, forward_settings(t), inputs, at::Tensor(), false);
    return embed ? net.embedding : net.output;
  }

  std::unique_ptr<HostSet> data;
  HostTrainer trainer;
};

TEST_F(Prediction, RowsFollowSampleOrderWhateverTheLoader) {
  for (const bool embed : {false, true}) {
    const size_t width = embed ? 8 : 3;
    std::vector<float> out(70 * width, -7.0f);
    MessageLog log;
    ASSERT_EQ(VdPredict(trainer.handle, data->handle, &out, embed, log.callback()), 0) << trainer.error();
    const auto expected = reference(embed);
    const auto got = torch::from_blob(out.data(), {70, static_cast<int64_t>(width)}, torch::kFloat);
    EXPECT_TRUE(torch::allclose(got, expected, 1e-5, 1e-6)) << embed;
    ASSERT_EQ(log.messages.size(), 3u);
    EXPECT_EQ(log.messages[0],
              (std::vector<std::string>{embed ? "Embed" : "Predict", "3", "1", "32", "32", "70", "45.714"}));
    EXPECT_EQ(log.messages[2].at(6), "100.000");
  }
}

TEST_F(Prediction, OneSampleEqualsItsRowOfTheDataSet) {
  std::vector<float> all(70 * 3);
  MessageLog log;
  ASSERT_EQ(VdPredict(trainer.handle, data->handle, &all, false, log.callback()), 0) << trainer.error();
  for (const size_t row : {0u, 41u, 69u}) {
    std::vector<float> in(data->tabular.begin() + static_cast<long>(row * 6),
                          data->tabular.begin() + static_cast<long>(row * 6 + 6));
    std::vector<float> out(3, -7.0f);
    ASSERT_EQ(VdPredict1(trainer.handle, &in, 6, &out), 0) << trainer.error();
    for (size_t k = 0; k < 3; ++k) EXPECT_NEAR(out[k], all[row * 3 + k], 1e-5) << row;
  }
}

TEST_F(Prediction, RefusalsAndCancellation) {
  std::vector<float> short_out(70 * 3 - 1);
  MessageLog log;
  EXPECT_EQ(VdPredict(trainer.handle, data->handle, &short_out, false, log.callback()), 1);
  EXPECT_NE(trainer.error().find("output vector"), std::string::npos) << trainer.error();

  std::vector<float> in(5), out(3);
  EXPECT_EQ(VdPredict1(trainer.handle, &in, 6, &out), 1);  // reads no more than the vector has
  std::vector<float> full_in(6), short_one(2);
  EXPECT_EQ(VdPredict1(trainer.handle, &full_in, 6, &short_one), 1);

  std::vector<float> all(70 * 3, -7.0f);
  MessageLog cancel;
  cancel.answer = 1;
  EXPECT_EQ(VdPredict(trainer.handle, data->handle, &all, false, cancel.callback()), 1);
  EXPECT_EQ(trainer.error(), "User cancellation");
  EXPECT_EQ(cancel.messages.size(), 1u);
  EXPECT_EQ(all[32 * 3], -7.0f);  // the second batch was never written

  // The loader still works after the cancelled pass.
  MessageLog again;
  EXPECT_EQ(VdPredict(trainer.handle, data->handle, &all, false, again.callback()), 0) << trainer.error();

  HostTrainer unprepared;
  EXPECT_EQ(VdPredict(unprepared.handle, data->handle, &all, false, log.callback()), 1);
  EXPECT_EQ(VdPredict1(unprepared.handle, &full_in, 6, &out), 1);
}

// A vector too short for every row of the set is refused before the first batch, naming the
// whole size: 70 rows of 3 outputs (the three classes) or of 8 embedding values ("Layer Sizes"
// 12 8). No message is sent and nothing is written.
TEST_F(Prediction, RefusesAShortVectorBeforeTheFirstBatch) {
  struct Case {
    bool embed;
    size_t given;
    std::string error;
  };
  const Case cases[] = {
      {false, 0, "output vector: 0 given, expected at least 210 (70 x 3)"},
      {false, 70 * 3 - 1, "output vector: 209 given, expected at least 210 (70 x 3)"},
      {true, 70 * 3, "output vector: 210 given, expected at least 560 (70 x 8)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    std::vector<float> out(c.given, -7.0f);
    MessageLog log;
    EXPECT_EQ(VdPredict(trainer.handle, data->handle, &out, c.embed, log.callback()), 1);
    EXPECT_EQ(trainer.error(), c.error);
    EXPECT_TRUE(log.messages.empty());
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == -7.0f; }));
  }
}

// One sample of another width than the MLP's 6 input columns is refused naming that width, not
// with libtorch's shape text; the output keeps its values.
TEST_F(Prediction, RefusesOneSampleOfAnotherWidthNamingTheWidth) {
  std::vector<float> in(12, 0.5f);
  for (const long n : {3L, 5L, 7L, 12L}) {
    SCOPED_TRACE(n);
    std::vector<float> out(3, -7.0f);
    EXPECT_EQ(VdPredict1(trainer.handle, &in, n, &out), 1);
    EXPECT_EQ(trainer.error(),
              "Expected a sample of 6 values (the tabular model's input width), got n = " + std::to_string(n) + ".");
    EXPECT_EQ(trainer.error().find("frame #"), std::string::npos);
    EXPECT_EQ(out, std::vector<float>(3, -7.0f));
  }
  std::vector<float> out(3, -7.0f);
  EXPECT_EQ(VdPredict1(trainer.handle, &in, 6, &out), 0) << trainer.error();
}

// Prediction makes a loader of its own from the set's counts: a count that gives no batches, set
// after a good build or over a dataset-only build, is refused naming it, and the set predicts
// again once the count is mended.
TEST_F(Prediction, TheCountsOfItsOwnLoaderAreChecked) {
  using namespace std::chrono_literals;
  struct Case {
    const char* what;
    bool dataset_only;
    int workers;
    const char* key;
    const char* value;
    const char* error;
  };
  const Case cases[] = {
      {"batch size 0 after a build", false, 0, "Batch Size", "0", "Batch Size: 0 given, expected 1 or more"},
      {"batch size 0 with workers", false, 2, "Batch Size", "0", "Batch Size: 0 given, expected 1 or more"},
      {"batch size 0 over a dataset-only build", true, 0, "Batch Size", "0", "Batch Size: 0 given, expected 1 or more"},
      {"a negative worker count", false, 0, "Worker Count", "-1", "Worker Count: -1 given, expected 0 or more"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto set = testing::tabular_classes(70, 6, 3, 21);
    set->record.dataset_only = c.dataset_only;
    ASSERT_EQ(set->build(3, /*shuffle=*/true, 32, c.workers), 0) << set->error();
    set->set(c.key, c.value);
    std::vector<float> out(70 * 3, -7.0f);
    MessageLog log;
    const auto predict = [&] { return VdPredict(trainer.handle, set->handle, &out, false, log.callback()); };
    EXPECT_EQ(testing::within(60s, c.what, predict), 1);
    EXPECT_EQ(trainer.error(), c.error);
    EXPECT_TRUE(log.messages.empty());
    set->set(c.key, std::string(c.key) == "Batch Size" ? "32" : "0");
    EXPECT_EQ(predict(), 0) << trainer.error();
    EXPECT_EQ(log.messages.size(), 3u);
  }
}

// Values that are not finite among the inputs of one sample are refused as the data set's build
// refuses them, naming the position and the value; the output keeps its values and the next
// sample is predicted.
TEST_F(Prediction, RefusesOneSampleWithValuesThatAreNotFinite) {
  struct Case {
    size_t position;
    float value;
    std::string error;
  };
  const Case cases[] = {
      {2, std::numeric_limits<float>::quiet_NaN(), "input vector: column 2 holds nan, expected a finite number"},
      {0, std::numeric_limits<float>::infinity(), "input vector: column 0 holds inf, expected a finite number"},
      {5, -std::numeric_limits<float>::infinity(), "input vector: column 5 holds -inf, expected a finite number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    std::vector<float> in(data->tabular.begin(), data->tabular.begin() + 6);
    in[c.position] = c.value;
    std::vector<float> out(3, -7.0f);
    EXPECT_EQ(VdPredict1(trainer.handle, &in, 6, &out), 1);
    EXPECT_EQ(trainer.error(), c.error);
    EXPECT_EQ(out, std::vector<float>(3, -7.0f));
  }
  std::vector<float> in(data->tabular.begin(), data->tabular.begin() + 6), out(3, -7.0f);
  EXPECT_EQ(VdPredict1(trainer.handle, &in, 6, &out), 0) << trainer.error();
  EXPECT_TRUE(std::none_of(out.begin(), out.end(), [](float v) { return v == -7.0f || !std::isfinite(v); }));
}

// 64 rows of 6 tabular values in batches of 16 through a pretrained tabular body that hands on
// ten times six of its columns, or NaN for a value that reaches 1000, then the final layer (no
// tabular model: the body's six values are the embedding). Host value 100 at row 21, column 3 is
// finite and accepted by the build, but its embedding value and with it all three outputs of row
// 21 are NaN: the pass refuses its batch, the second, before writing any of it, and names the
// first value; the first batch's rows stay written. So does a finite sample of one, 3e38 of whose
// values the body turns into NaN. Mended in the host's array, which the set views, the row is
// predicted again.
class NonFinitePrediction : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::begin_console_capture();
    const auto body = temp.file("scaled_body.pt");
    testing::save_script_module(body, "ScaledBody", {{"w", torch::full({6}, 10.0f)}},
                                "def forward(self, x):\n"
                                "  y = x.flatten(1)[:, 0:6] * self.w\n"
                                "  return torch.where(y >= 1000.0, y * float('nan'), y)\n");
    data = testing::tabular_classes(64, 6, 3, 71);
    for (auto& v : data->tabular) v = std::clamp(v, -5.0f, 5.0f);
    data->tabular[21 * 6 + 3] = 100.0f;
    ASSERT_EQ(data->build(3, /*shuffle=*/true, 16), 0) << data->error();
    trainer.set("Do Image Model", "false");
    trainer.set("Pretrained Tabular", "Yes");
    trainer.set("Pretrained Tabular Path", body);
    trainer.set("Tabular Model", "5");
    trainer.set("Layer Sizes", "6");
    ASSERT_EQ(trainer.prepare(*data), 0) << trainer.error();
  }
  void TearDown() override { testing::end_console_capture(); }

  testing::TempDir temp;
  std::unique_ptr<HostSet> data;
  HostTrainer trainer;
};

TEST_F(NonFinitePrediction, NoValueThatIsNotFiniteReachesTheHost) {
  const std::string end = ", expected a finite number; rows from 16 on were not written.";
  for (const bool embed : {false, true}) {
    SCOPED_TRACE(embed);
    const size_t width = embed ? 6 : 3;
    std::vector<float> out(64 * width, -7.0f);
    MessageLog log;
    EXPECT_EQ(VdPredict(trainer.handle, data->handle, &out, embed, log.callback()), 1);
    EXPECT_EQ(trainer.error(), embed ? "The network's embedding for row 21 holds nan in column 3" + end
                                     : "The network's prediction for row 21 holds nan in column 0" + end);
    EXPECT_EQ(log.messages.size(), 1u);
    const auto written = out.begin() + static_cast<long>(16 * width);
    EXPECT_TRUE(std::all_of(out.begin(), written, [](float v) { return std::isfinite(v) && v != -7.0f; }));
    EXPECT_TRUE(std::all_of(written, out.end(), [](float v) { return v == -7.0f; }));
  }

  std::vector<float> sample(data->tabular.begin() + 21 * 6, data->tabular.begin() + 22 * 6);
  std::vector<float> one(3, -7.0f);
  const std::string refused =
      "The network's prediction for row 0 holds nan in column 0, expected a finite number; nothing was written.";
  EXPECT_EQ(VdPredict1(trainer.handle, &sample, 6, &one), 1);
  EXPECT_EQ(trainer.error(), refused);
  sample[3] = 0.5f;
  sample[4] = 3e38f;
  EXPECT_EQ(VdPredict1(trainer.handle, &sample, 6, &one), 1);
  EXPECT_EQ(trainer.error(), refused);
  EXPECT_EQ(one, std::vector<float>(3, -7.0f));
  sample[4] = data->tabular[21 * 6 + 4];
  EXPECT_EQ(VdPredict1(trainer.handle, &sample, 6, &one), 0) << trainer.error();

  data->tabular[21 * 6 + 3] = 0.5f;
  std::vector<float> out(64 * 3, -7.0f);
  MessageLog log;
  EXPECT_EQ(VdPredict(trainer.handle, data->handle, &out, false, log.callback()), 0) << trainer.error();
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return std::isfinite(v) && v != -7.0f; }));
  for (size_t k = 0; k < 3; ++k) EXPECT_NEAR(one[k], out[21 * 3 + k], 1e-5) << k;
}

// A text trainer over sentences of the real uncased vocabulary: a TorchScript body that hands
// on the mean embedding of a text's tokens, then the final layer.
class TextPrediction : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::begin_console_capture();
    const auto vocabulary = testing::write_id_vocabulary(
        std::string(VANDEL_FIXTURES_DIR) + "/tokenizers/bert-base-uncased-vocab.txt", temp.file("bert-ids.txt"));
    const auto body = temp.file("mean_body.pt");
    weight = torch::randn({30522, 4});
    testing::save_script_module(body, "MeanBody", {{"weight", weight}},
                                "def forward(self, ids):\n"
                                "  tokens = torch.embedding(self.weight, ids)\n"
                                "  kept = (ids != 0).unsqueeze(2).float()\n"
                                "  mean = (tokens * kept).sum(1) / kept.sum(1).clamp(min=1.0)\n"
                                "  return (mean.unsqueeze(1).expand(-1, ids.size(1), -1),)\n");
    data = testing::word_piece_texts(20, 41, vocabulary, 10);
    ASSERT_EQ(data->build(2, /*shuffle=*/true, 8, 2), 0) << data->error();
    trainer.set("Do Image Model", "false");
    trainer.set("Do Text Model", "true");
    trainer.set("Pretrained Path", body);
    trainer.set("Tokenizer Type", "WordPiece");
    trainer.set("Tokenizer Path", vocabulary);
    trainer.set("Max Seq Length", "10");
    trainer.set("Tabular Model", "5");
    trainer.set("Layer Sizes", "4");
    ASSERT_EQ(trainer.prepare(*data), 0) << trainer.error();
  }
  void TearDown() override { testing::end_console_capture(); }

  // Token ids and mask of sample `i` as the data set made them.
  at::Tensor tokens(size_t i) const { return data->handle->object->dataset->tokens.at(i); }

  testing::TempDir temp;
  at::Tensor weight;
  std::unique_ptr<HostSet> data;
  HostTrainer trainer;
};

TEST_F(TextPrediction, BatchesAndSingleSamplesGiveTheMeanEmbeddingThroughTheFinalLayer) {
  std::vector<float> outputs(20 * 2, -7.0f), embeddings(20 * 4, -7.0f);
  MessageLog log;
  ASSERT_EQ(VdPredict(trainer.handle, data->handle, &outputs, false, log.callback()), 0) << trainer.error();
  ASSERT_EQ(VdPredict(trainer.handle, data->handle, &embeddings, true, log.callback()), 0) << trainer.error();
  const auto& linear = **trainer.handle->object->out_linear;
  for (size_t i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    // The mean of the embedding rows of the text's non-padding ids, then W x + b.
    const auto ids = tokens(i).select(1, 0);
    const auto kept = ids.masked_select(ids != 0);
    const auto mean = weight.index_select(0, kept).mean(0);
    const auto output = torch::matmul(linear.weight, mean) + linear.bias;
    const auto got_embedding = torch::from_blob(embeddings.data() + 4 * i, {4}, torch::kFloat);
    const auto got_output = torch::from_blob(outputs.data() + 2 * i, {2}, torch::kFloat);
    EXPECT_TRUE(torch::allclose(got_embedding, mean, 1e-5, 1e-6)) << got_embedding << mean;
    EXPECT_TRUE(torch::allclose(got_output, output.detach(), 1e-5, 1e-6)) << got_output << output;

    // One sample: the token rows as pairs of id and mask.
    const auto pairs = tokens(i).to(torch::kFloat).contiguous();
    std::vector<float> in(pairs.data_ptr<float>(), pairs.data_ptr<float>() + pairs.numel());
    std::vector<float> one(2, -7.0f);
    ASSERT_EQ(VdPredict1(trainer.handle, &in, static_cast<long>(in.size()), &one), 0) << trainer.error();
    EXPECT_NEAR(one[0], outputs[2 * i], 1e-5);
    EXPECT_NEAR(one[1], outputs[2 * i + 1], 1e-5);
  }
  // A text sample of an odd number of values is no list of pairs.
  std::vector<float> odd(5), one(2);
  EXPECT_EQ(VdPredict1(trainer.handle, &odd, 5, &one), 1);
  EXPECT_EQ(trainer.error(), "Expected a text sample of token id and mask pairs (an even n), got n = 5.");
}

// The mixed model predicts all rows of a set in one forward, in sample order, without messages,
// the same values as the training run's final pass and as one sample at a time.
TEST(MixedPrediction, OneForwardOverTheWholeSet) {
  testing::begin_console_capture();
  auto sets = testing::subject_sets(8, 10, 3, 0.5f, 31);
  auto again = testing::subject_sets(8, 10, 3, 0.5f, 31);  // the same rows, built for prediction
  ASSERT_EQ(sets.train->build(1, true), 0);
  ASSERT_EQ(sets.held_out->build(1, false), 0);
  ASSERT_EQ(again.held_out->build(1, true, 5), 0);
  HostTrainer trainer;
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{{"Do Image Model", "false"},
                                                                                   {"Tabular Model", "4"},
                                                                                   {"Input Size", "3"},
                                                                                   {"Fixed Effects", "2"},
                                                                                   {"Num Subjects", "8"},
                                                                                   {"Num Train", "80"},
                                                                                   {"Response Type", "Continuous"},
                                                                                   {"Response Size", "1"},
                                                                                   {"Epochs", "4"}})
    trainer.set(key, value);
  ASSERT_EQ(trainer.prepare(*sets.train), 0) << trainer.error();
  std::vector<long> targets(24);
  std::vector<float> embeddings(24), final_pass(24, -7.0f);
  std::vector<unsigned char> unused;
  MessageLog train_log;
  ASSERT_EQ(VdTrain(trainer.handle, sets.train->handle, nullptr, sets.held_out->handle, &targets, &embeddings, &unused,
                    &final_pass, train_log.callback()),
            0)
      << trainer.error();

  for (const bool embed : {false, true}) {
    std::vector<float> out(24, -7.0f);
    MessageLog log;
    ASSERT_EQ(VdPredict(trainer.handle, again.held_out->handle, &out, embed, log.callback()), 0) << trainer.error();
    EXPECT_TRUE(log.messages.empty());
    for (size_t r = 0; r < 24; ++r) EXPECT_FLOAT_EQ(out[r], final_pass[r]) << r;
  }
  for (const size_t row : {0u, 13u, 23u}) {
    std::vector<float> in(again.held_out->tabular.begin() + static_cast<long>(4 * row),
                          again.held_out->tabular.begin() + static_cast<long>(4 * row + 4));
    std::vector<float> one(1, -7.0f);
    ASSERT_EQ(VdPredict1(trainer.handle, &in, 4, &one), 0) << trainer.error();
    EXPECT_NEAR(one[0], final_pass[row], 1e-5) << row;
  }

  std::vector<float> short_out(23);
  MessageLog log;
  EXPECT_EQ(VdPredict(trainer.handle, again.held_out->handle, &short_out, false, log.callback()), 1);
  EXPECT_NE(trainer.error().find("output vector"), std::string::npos) << trainer.error();
  EXPECT_EQ(trainer.error(), "output vector: 23 given, expected at least 24");
  testing::end_console_capture();
}

// Without a tabular model a TorchScript image body's output reaches the final layer as it is:
// here, for a batch of more than one image, its first channel's first two rows of 8 pixels, a
// batch x 2 x 8 tensor, which the final layer (8 inputs, 2 classes) maps to batch x 2 x 2 (for
// assembly's probe of one image it returns a row of 8, which assembly accepts). Neither is rows of
// the width the vectors are sized by (8 embedding values, 2 outputs per row), so the pass refuses
// the first batch rather than writing rows at offsets that belong to others.
TEST(UnflattenedPrediction, RefusesResultsThatAreNotRowsOfTheirWidth) {
  testing::begin_console_capture();
  testing::TempDir temp;
  const auto body = temp.file("rows_body.pt");
  testing::save_script_module(body, "RowsBody", {},
                              "def forward(self, x):\n"
                              "  if x.size(0) == 1:\n"
                              "    return x[:, 0, 0, :]\n"
                              "  return x[:, 0, 0:2, :]\n");
  auto data = testing::image_classes(12, 2, 8, 51);
  data->set("Image Size", "8");
  ASSERT_EQ(data->build(2, /*shuffle=*/true, 8), 0) << data->error();
  HostTrainer trainer;
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{{"Image Model", "4"},
                                                                                   {"Pretrained Path", body},
                                                                                   {"Image Size", "8"},
                                                                                   {"Tabular Model", "5"},
                                                                                   {"Layer Sizes", "8"}})
    trainer.set(key, value);
  ASSERT_EQ(trainer.prepare(*data), 0) << trainer.error();
  for (const bool embed : {false, true}) {
    SCOPED_TRACE(embed);
    std::vector<float> out(12 * 2 * 8, -7.0f);
    MessageLog log;
    EXPECT_EQ(VdPredict(trainer.handle, data->handle, &out, embed, log.callback()), 1);
    EXPECT_EQ(trainer.error(), embed ? "Expected the network's embedding as rows of 8 values, got a batch of sizes "
                                       "[8, 2, 8]."
                                     : "Expected the network's output as rows of 2 values, got a batch of sizes "
                                       "[8, 2, 2].");
    EXPECT_TRUE(log.messages.empty());
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == -7.0f; }));
  }
  testing::end_console_capture();
}

}  // namespace
}  // namespace vandel

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>

#include "HostData.h"
#include "ScriptModule.h"
#include "TempDir.h"
#include "engine/Handles.h"
#include "models/FTTransformer.h"
#include "models/MixedModel.h"
#include "models/RBM.h"

namespace vandel {
namespace {

using testing::HostSet;
using testing::HostTrainer;
using testing::MessageLog;
using Settings = std::vector<std::pair<std::string, std::string>>;

VdTrainer& trainer_of(HostTrainer& host) { return *host.handle->object; }

constexpr size_t kColumns = 4;

double smooth_target(const float* x) {
  return std::sin(1.5 * x[0]) + 0.5 * x[1] * x[1] - 0.5 * x[1] * x[2] + 0.3 * x[3];
}

// `rows` rows of standard-normal columns whose one continuous label is a smooth function of them.
std::unique_ptr<HostSet> regression(size_t rows, unsigned seed) {
  auto set = std::make_unique<HostSet>();
  std::mt19937 generator(seed);
  std::normal_distribution<float> normal;
  set->tabular.resize(rows * kColumns);
  for (auto& value : set->tabular) value = normal(generator);
  for (size_t r = 0; r < rows; ++r)
    set->labels.push_back(static_cast<float>(smooth_target(set->tabular.data() + r * kColumns)));
  set->record.rows = rows;
  set->record.columns = kColumns;
  set->record.label_columns = 1;
  set->record.tabular = &set->tabular;
  set->record.labels = &set->labels;
  return set;
}

double mean_squared_error(const std::vector<float>& predicted, const std::vector<float>& target) {
  double sum = 0;
  for (size_t i = 0; i < target.size(); ++i) sum += std::pow(double(predicted[i]) - target[i], 2);
  return sum / static_cast<double>(target.size());
}

// A tabular trainer on the four columns with one continuous response, plus `settings`.
void regression_trainer(HostTrainer& trainer, const Settings& settings) {
  trainer.set("Do Image Model", "false");
  trainer.set("Input Size", std::to_string(kColumns));
  trainer.set("Response Type", "Continuous");
  trainer.set("Response Size", "1");
  trainer.set("Continuous Loss", "MSE");
  for (const auto& [key, value] : settings) trainer.set(key, value);
}

class TabularModels : public testing::TempDirTest {
 protected:
  void SetUp() override { testing::begin_console_capture(); }
  void TearDown() override { console = testing::end_console_capture(); }
  std::string console;
};

TEST_F(TabularModels, EachModelLearnsASmoothRegression) {
  struct Case {
    const char* label;
    Settings settings;
  };
  const Case cases[] = {
      {"FT-Transformer",
       {{"Tabular Model", "1"}, {"Layer Sizes", "32 16"}, {"Attn Heads", "2"}, {"Learning Rate", "0.01"}}},
      {"radial-basis network, learned centres",
       {{"Tabular Model", "3"}, {"Layer Sizes", "32 16"}, {"Learning Rate", "0.01"}}},
      {"radial-basis network, the training rows as knots",
       {{"Tabular Model", "3"},
        {"Layer Sizes", "16"},
        {"Use Data As Knots", "1"},
        {"Norm First", "None"},
        {"Learning Rate", "0.01"}}},
  };
  auto train_set = regression(512, 1);
  auto test = regression(256, 2);
  // Seeded sets also seed the weights and the batch order: the same run every time.
  train_set->set("Seed", "11");
  test->set("Seed", "12");
  ASSERT_EQ(train_set->build(1, true, 32), 0) << train_set->error();
  ASSERT_EQ(test->build(1, false, 64), 0) << test->error();
  double train_mean = 0;
  for (const float y : train_set->labels) train_mean += y;
  train_mean /= static_cast<double>(train_set->labels.size());
  std::vector<float> as_mean(test->labels.size(), static_cast<float>(train_mean));
  const double baseline = mean_squared_error(as_mean, test->labels);
  ASSERT_GT(baseline, 0.5);

  for (const auto& c : cases) {
    HostTrainer trainer;
    regression_trainer(trainer, c.settings);
    trainer.set("Epochs", "40");
    ASSERT_EQ(trainer.prepare(*train_set), 0) << c.label << ": " << trainer.error();
    EXPECT_EQ(trainer.error(), "None") << c.label;
    std::vector<long> targets(256);
    std::vector<float> embeddings(256 * 16), predictions(256, NAN);
    std::vector<unsigned char> unused;
    MessageLog log;
    ASSERT_EQ(VdTrain(trainer.handle, train_set->handle, nullptr, test->handle, &targets, &embeddings, &unused,
                      &predictions, log.callback()),
              0)
        << c.label << ": " << trainer.error();
    const double mse = mean_squared_error(predictions, test->labels);
    EXPECT_LT(mse, 0.25 * baseline) << c.label << ": test MSE " << mse << ", predicting the mean " << baseline;
  }
}

// The one way every refusal below reaches the host: result 1, the text as given, printed on a line
// of its own, without libtorch's stack, and no final layer.
void expect_refusal(HostTrainer& trainer, HostSet& data, const std::string& error) {
  ::testing::internal::GetCapturedStdout();
  testing::begin_console_capture();
  EXPECT_EQ(trainer.prepare(data), 1);
  const auto printed = ::testing::internal::GetCapturedStdout();
  testing::begin_console_capture();
  EXPECT_EQ(trainer.error(), error);
  EXPECT_EQ(trainer.error().find("frame #"), std::string::npos);
  EXPECT_NE(printed.find(error + "\n"), std::string::npos) << printed;
  EXPECT_EQ(trainer_of(trainer).out_linear, nullptr);
}

// The final layer has one output per class of the data set. A class count that the responses
// ("Response Size" for each "Response Type", added up) do not fit is refused naming both; so is a
// set described without a count at all. A regression is one class of one output. "Response Size"
// left at the trainer's default is held to the layer by the training run, as before.
TEST_F(TabularModels, ClassCountsTheResponsesDoNotAddUpToAreRefused) {
  constexpr size_t kNoCount = ~size_t{0};
  const std::string why =
      ": the final layer has one output per class (VdDataSetNum or the class folders set the count).";
  struct Case {
    const char* label;
    size_t classes;  // kNoCount: the set is built without VdDataSetNum
    Settings settings;
    std::string error;  // empty: accepted
  };
  const Settings nominal = {{"Response Type", "Nominal"}, {"Response Size", "10"}};
  const Settings two_responses = {{"Response Type", "Nominal,Continuous"}, {"Response Size", "3,1"}};
  const Case cases[] = {
      {"no class count", kNoCount, nominal,
       "Expected a data set of 10 classes, the outputs that the responses need (Response Size 10), got 0 classes" +
           why},
      {"no class count for a regression",
       kNoCount,
       {},
       "Expected a data set of 1 class, the outputs that the responses need (Response Size 1), got 0 classes" + why},
      {"two classes for three outputs",
       2,
       {{"Response Type", "Nominal"}, {"Response Size", "3"}},
       "Expected a data set of 3 classes, the outputs that the responses need (Response Size 3), got 2 classes" + why},
      {"two responses of 3 and 1 outputs over 3 classes", 3, two_responses,
       "Expected a data set of 4 classes, the outputs that the responses need (Response Size 3,1), got 3 classes" +
           why},
      {"a size that is not a number",
       4,
       {{"Response Type", "Nominal,Continuous"}, {"Response Size", "3,x"}},
       "Trainer parameter Response Size, field 2: \"x\" is not a whole number (stoi)."},
      {"a size of no outputs",
       1,
       {{"Response Size", "0"}},
       "Expected a Response Size of whole numbers of 1 or more separated by commas, got 0."},
      {"a regression", 1, {}, ""},
      {"two responses of 3 and 1 outputs over 4 classes", 4, two_responses, ""},
      {"a size of its own for each of two responses only",
       2,
       {{"Response Type", "Continuous,Continuous"}, {"Response Size", "1,1,7"}},
       ""},
      // The rows of two outputs would reach a host that sized them by ten.
      {"the default Response Size over 2 classes", 2, nominal,
       "Expected a data set of 10 classes, the outputs that the responses need (Response Size 10), got 2 classes" +
           why},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto data = regression(20, 11);
    if (c.classes == kNoCount) {
      data->record.shuffle = true;
      ASSERT_EQ(VdBuildLoader(data->handle, &data->record, [](std::vector<std::string>) { return 0; }), 0)
          << data->error();
    } else {
      ASSERT_EQ(data->build(c.classes, true), 0) << data->error();
    }
    HostTrainer trainer;
    regression_trainer(trainer, c.settings);
    if (!c.error.empty()) {
      expect_refusal(trainer, *data, c.error);
      continue;
    }
    ASSERT_EQ(trainer.prepare(*data), 0) << trainer.error();
    EXPECT_EQ((*trainer_of(trainer).out_linear)->options.out_features(), static_cast<int64_t>(c.classes));
  }
}

// A tabular model built for another width than the rows that reach it would fail in its first
// batch ("from is out of bounds for float" for an Input Size left at 0): it is refused naming both
// widths. The rows are the data set's own, or a body's output joined with the columns; the mixed
// model reads its columns from the first and, with subjects, the id last.
TEST_F(TabularModels, InputSizesThatDoNotFitTheTabularColumnsAreRefused) {
  const auto four_columns = [] { return regression(20, 12); };
  const auto images_and_five_columns = [] {
    auto data = testing::image_classes(8, 2, 28, 12);
    data->tabular.assign(8 * 5, 0.5f);
    data->record.tabular = &data->tabular;
    data->record.columns = 5;
    return data;
  };
  const auto images = [] { return testing::image_classes(8, 2, 28, 12); };
  const auto subjects = [] { return std::move(testing::subject_sets(5, 4, 1, 0.5f, 12).train); };
  const Settings mixed = {{"Tabular Model", "4"}, {"Fixed Effects", "2"}, {"Num Subjects", "5"}};
  struct Case {
    const char* label;
    std::function<std::unique_ptr<HostSet>()> data;
    Settings settings;
    std::string error;  // empty: accepted
  };
  const auto with = [](Settings settings, const Settings& more) {
    settings.insert(settings.end(), more.begin(), more.end());
    return settings;
  };
  const Case cases[] = {
      {"MLP, Input Size left at 0",
       four_columns,
       {{"Input Size", "0"}},
       "Input Size 0 does not fit the data set's 4 tabular columns: expected Input Size 4."},
      {"FT-Transformer, one column too many",
       four_columns,
       {{"Tabular Model", "1"}, {"Input Size", "5"}},
       "Input Size 5 does not fit the data set's 4 tabular columns: expected Input Size 4."},
      {"CustomConv1d, one column short",
       four_columns,
       {{"Tabular Model", "2"}, {"Input Size", "3"}},
       "Input Size 3 does not fit the data set's 4 tabular columns: expected Input Size 4."},
      {"radial-basis network, negative",
       four_columns,
       {{"Tabular Model", "3"}, {"Input Size", "-1"}},
       "Input Size -1 does not fit the data set's 4 tabular columns: expected Input Size 4."},
      {"MLP behind LeNet, Input Size left at 0",
       images_and_five_columns,
       {{"Do Image Model", "true"}, {"Input Size", "0"}},
       "Input Size 0 does not fit the data set's 5 tabular columns, which reach the tabular model beside the body's "
       "16 values: expected Input Size 5."},
      {"MLP behind LeNet", images_and_five_columns, {{"Do Image Model", "true"}, {"Input Size", "5"}}, ""},
      {"an image set without a body",
       images,
       {{"Input Size", "0"}},
       "The tabular model has no input: the data set has no tabular columns and no body is built (Do Image Model, "
       "Do Text Model)."},
      {"mixed model, the subject id not last", subjects, with(mixed, {{"Input Size", "2"}}),
       "Input Size 2 does not fit the data set's 4 tabular columns: the mixed model reads Input Size fixed and random "
       "columns and, with Num Subjects 5, the subject id last; expected Input Size 3."},
      {"mixed model, no id column", subjects, with(mixed, {{"Input Size", "4"}}),
       "Input Size 4 does not fit the data set's 4 tabular columns: the mixed model reads Input Size fixed and random "
       "columns and, with Num Subjects 5, the subject id last; expected Input Size 3."},
      {"mixed model without subjects, one column too many", subjects,
       with(mixed, {{"Input Size", "5"}, {"Num Subjects", "0"}}),
       "Input Size 5 does not fit the data set's 4 tabular columns: the mixed model reads Input Size fixed and random "
       "columns; expected Input Size 4 or less."},
      {"mixed model with subjects", subjects, with(mixed, {{"Input Size", "3"}}), ""},
      {"mixed model without subjects, the last column unread", subjects,
       with(mixed, {{"Input Size", "3"}, {"Num Subjects", "0"}}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto data = c.data();
    ASSERT_EQ(data->build(1, true), 0) << data->error();
    HostTrainer trainer;
    regression_trainer(trainer, c.settings);
    if (!c.error.empty()) {
      expect_refusal(trainer, *data, c.error);
      EXPECT_TRUE(trainer_of(trainer).tabular_net.is_empty());
      continue;
    }
    ASSERT_EQ(trainer.prepare(*data), 0) << trainer.error();
    EXPECT_FALSE(trainer_of(trainer).tabular_net.is_empty());
  }
}

// A hidden layer of no units is refused by the model that would build it, in its own text naming
// the token, where it was taken for a layer of one unit.
TEST_F(TabularModels, LayerSizesOfNoUnitsAreRefusedByTheModelThatTakesThem) {
  const std::string rule = " Layer Sizes must be integers >= 1 or fractions above 0, got ";
  struct Case {
    const char* model;
    const char* sizes;
    std::string error;
  };
  const Case cases[] = {
      {"0", "-5 16", "MLP" + rule + "-5"},           {"0", "0 16", "MLP" + rule + "0"},
      {"1", "8 0 16", "FTTransformer" + rule + "0"}, {"2", "0.0 16", "CustomConv1d" + rule + "0.0"},
      {"3", "-5 16", "RBM" + rule + "-5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("Tabular Model ") + c.model + ", Layer Sizes " + c.sizes);
    auto data = regression(20, 13);
    ASSERT_EQ(data->build(1, true), 0) << data->error();
    HostTrainer trainer;
    regression_trainer(trainer, {{"Tabular Model", c.model}, {"Layer Sizes", c.sizes}});
    expect_refusal(trainer, *data, c.error);
  }
}

TEST_F(TabularModels, FTTransformerTakesTheTrainerSettings) {
  auto data = regression(40, 3);
  data->column_values = {1.0f, 2.0f, 0.5f, 1.0f};
  data->record.column_values = &data->column_values;
  ASSERT_EQ(data->build(1, true), 0) << data->error();
  HostTrainer trainer;
  regression_trainer(trainer, {{"Tabular Model", "1"},
                               {"Layer Sizes", "0.5 12 8"},
                               {"Attn Heads", "2 4"},
                               {"Dropout Probs", "0.1"},
                               {"Activation", "GELU"},
                               {"Norm First", "batch"}});
  ASSERT_EQ(trainer.prepare(*data), 0) << trainer.error();
  auto& t = trainer_of(trainer);
  auto model = std::dynamic_pointer_cast<vision::models::FTTransformerImpl>(t.tabular_net.ptr());
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->in_features, 4);
  EXPECT_EQ(model->d, 8);
  EXPECT_EQ(model->layer_sizes, (std::vector<std::string>{"0.5", "12"}));
  EXPECT_EQ(model->attn_heads, (std::vector<std::string>{"2", "4"}));
  EXPECT_EQ(model->dropouts, std::vector<std::string>{"0.1"});
  EXPECT_EQ(model->activation, "GELU");
  EXPECT_EQ(model->norm, "Batch");
  EXPECT_EQ(model->device, "cpu");
  EXPECT_TRUE(model->feature_weights);
  EXPECT_FALSE(model->norm_first);  // only "Batch" exactly
  EXPECT_EQ(model->lin0[0]->options.out_features(), 2);
  EXPECT_EQ(model->mha[1]->options.num_heads(), 4);
  EXPECT_EQ((*t.out_linear)->options.in_features(), 8);
  EXPECT_EQ(trainer.error(), "None");
}

TEST_F(TabularModels, RegisteredTwiceTheLastActivationIsSteppedOnce) {
  auto data = regression(40, 4);
  ASSERT_EQ(data->build(1, true), 0) << data->error();
  HostTrainer trainer;
  regression_trainer(trainer, {{"Tabular Model", "1"},
                               {"Layer Sizes", "8 8 16"},
                               {"Activation", "PReLU"},
                               {"Optimizer", "2"},
                               {"Learning Rate", "0.1"}});
  ASSERT_EQ(trainer.prepare(*data), 0) << trainer.error();
  auto& t = trainer_of(trainer);
  const auto named = t.tabular_net.ptr()->named_parameters();
  const auto slope = named["act2.0.weight"];
  ASSERT_TRUE(slope.is_same(named["act1.0.weight"]));
  // Every parameter once: the model's distinct tensors and the final layer's weight and bias.
  EXPECT_EQ(t.train_params.size(), named.size() - 1 + 2);
  size_t listed = 0;
  for (const auto& p : t.optimizer->param_groups().at(0).params()) listed += p.is_same(slope);
  EXPECT_EQ(listed, 1u);

  // One plain SGD step with a unit gradient moves the slope by the learning rate, once.
  const float before = slope.item<float>();
  for (auto& p : t.train_params) p.mutable_grad() = torch::ones_like(p);
  t.optimizer->step();
  EXPECT_NEAR(slope.item<float>(), before - 0.1f, 1e-6f);
}

TEST_F(TabularModels, FTTransformerOptionsThatWouldFailLaterAreRefused) {
  struct Case {
    std::string key;
    std::string value;
    std::string error;
  };
  // The heads divide the embedding width, the last of the Layer Sizes.
  const std::string heads =
      "FTTransformer Attention Heads must be >= 1 and divisors of the embedding width 16 (the last of the Layer "
      "Sizes), got ";
  for (const auto& c : {Case{"Attn Heads", "", heads + "none"}, Case{"Attn Heads", "3", heads + "3"},
                        Case{"Attn Heads", "0", heads + "0"},
                        Case{"Dropout Probs", "1.0", "FTTransformer Dropout probabilities must be >= 0.0 and < 1.0"},
                        Case{"Activation", "relu", "MLP unknown activation function relu"}}) {
    auto data = regression(20, 5);
    ASSERT_EQ(data->build(1, true), 0) << data->error();
    HostTrainer trainer;
    regression_trainer(trainer, {{"Tabular Model", "1"}, {"Layer Sizes", "8 16"}, {c.key, c.value}});
    ::testing::internal::GetCapturedStdout();  // only this assembly's lines below
    testing::begin_console_capture();
    EXPECT_EQ(trainer.prepare(*data), 1) << c.key << "=" << c.value;
    const auto printed = ::testing::internal::GetCapturedStdout();
    testing::begin_console_capture();
    EXPECT_EQ(trainer.error(), c.error) << c.key << "=" << c.value;
    EXPECT_NE(printed.find(c.error + "\n"), std::string::npos) << printed;
    EXPECT_TRUE(trainer_of(trainer).tabular_net.is_empty());
    EXPECT_EQ(trainer_of(trainer).optimizer, nullptr);
  }
  // Four heads divide the width of 16: the trainer refused for three prepares and trains.
  auto data = regression(20, 5);
  auto test = regression(8, 6);
  ASSERT_EQ(data->build(1, true), 0) << data->error();
  ASSERT_EQ(test->build(1, false), 0) << test->error();
  HostTrainer trainer;
  regression_trainer(trainer, {{"Tabular Model", "1"}, {"Layer Sizes", "8 16"}, {"Attn Heads", "3"}});
  EXPECT_EQ(trainer.prepare(*data), 1);
  trainer.set("Attn Heads", "4");
  testing::expect_prepares_and_trains(trainer, *data, *test);
}

TEST_F(TabularModels, DataAsKnotsOnlyForExactlyOne) {
  struct Case {
    const char* flag;
    bool knots;
  };
  for (const auto& c : {Case{"1", true}, Case{"true", false}, Case{"0", false}}) {
    auto data = regression(30, 6);
    ASSERT_EQ(data->build(1, true), 0) << data->error();
    HostTrainer trainer;
    regression_trainer(trainer, {{"Tabular Model", "3"},
                                 {"Layer Sizes", "5 8"},
                                 {"Use Data As Knots", c.flag},
                                 {"Norm First", "None"},
                                 {"Basis Function", "Matern32"}});
    ASSERT_EQ(trainer.prepare(*data), 0) << trainer.error();
    auto& t = trainer_of(trainer);
    auto model = std::dynamic_pointer_cast<vision::models::RBMImpl>(t.tabular_net.ptr());
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->use_centers, c.knots) << c.flag;
    EXPECT_EQ(model->basis, "Matern32");
    EXPECT_EQ(model->out_features, 8);
    EXPECT_EQ(model->layer_sizes, std::vector<std::string>{"5"});
    EXPECT_FALSE(model->norm_first);
    EXPECT_EQ(trainer.error(), "None");
    // The model's parameters, then the final layer's, each once.
    EXPECT_EQ(t.train_params.size(), model->parameters().size() + 2);
    if (!c.knots) {
      EXPECT_NE(model->seq[0]->as<RBFImpl>(), nullptr) << c.flag;
      continue;
    }
    auto* layer = model->seq[0]->as<RBIImpl>();
    ASSERT_NE(layer, nullptr);
    const auto rows = torch::from_blob(data->tabular.data(), {30, static_cast<int64_t>(kColumns)}, torch::kFloat);
    EXPECT_TRUE(torch::equal(layer->centers, rows));
    // The knots belong to the model: the host's array may change once the data set is gone.
    const auto kept = rows.clone();
    std::fill(data->tabular.begin(), data->tabular.end(), 9.0f);
    EXPECT_TRUE(torch::equal(layer->centers, kept));
    EXPECT_TRUE(torch::equal(model->centers, kept));
  }
}

TEST_F(TabularModels, KnotsMustHaveTheInputWidth) {
  // Images with tabular columns: the network's input is the image body's output joined with the
  // columns, wider than the knots.
  auto data = testing::image_classes(8, 2, 28, 7);
  data->tabular.assign(8 * 3, 0.5f);
  data->record.tabular = &data->tabular;
  data->record.columns = 3;
  ASSERT_EQ(data->build(2, true), 0) << data->error();
  HostTrainer trainer;
  trainer.set("Input Size", "3");
  trainer.set("Tabular Model", "3");
  trainer.set("Use Data As Knots", "1");
  trainer.set("Response Size", "2");
  EXPECT_EQ(trainer.prepare(*data), 1);
  EXPECT_EQ(trainer.error().rfind("Expected the radial-basis knots as a matrix of 19 columns", 0), 0u)
      << trainer.error();
}

// The per-column weight row of the MLP and the FT-Transformer is part of the saved model: a
// trainer that only reloads and predicts must not take its first batch for the row.
TEST_F(TabularModels, ReloadedModelsWithFeatureWeightsPredictAsTheSavedOnes) {
  struct Case {
    const char* model;
    Settings settings;
  };
  const Case cases[] = {
      {"MLP", {{"Tabular Model", "0"}, {"Layer Sizes", "8 8"}}},
      {"FT-Transformer", {{"Tabular Model", "1"}, {"Layer Sizes", "8 8 8"}, {"Activation", "PReLU"}}},
  };
  for (const auto& c : cases) {
    auto train_set = regression(64, 8);
    train_set->column_values = {1.5f, 0.5f, 2.0f, 1.0f};
    train_set->record.column_values = &train_set->column_values;
    auto test = regression(32, 9);
    ASSERT_EQ(train_set->build(1, true), 0) << train_set->error();
    ASSERT_EQ(test->build(1, false), 0) << test->error();
    auto predict_set = regression(48, 10);
    ASSERT_EQ(predict_set->build(1, true, 16), 0) << predict_set->error();

    HostTrainer trained;
    regression_trainer(trained, c.settings);
    trained.set("Epochs", "1");
    ASSERT_EQ(trained.prepare(*train_set), 0) << c.model << ": " << trained.error();
    std::vector<long> targets(32);
    std::vector<float> embeddings(32 * 8), outputs(32);
    std::vector<unsigned char> unused;
    MessageLog log;
    ASSERT_EQ(VdTrain(trained.handle, train_set->handle, nullptr, test->handle, &targets, &embeddings, &unused,
                      &outputs, log.callback()),
              0)
        << c.model << ": " << trained.error();
    std::vector<float> expected(48, NAN);
    ASSERT_EQ(VdPredict(trained.handle, predict_set->handle, &expected, false, log.callback()), 0)
        << c.model << ": " << trained.error();
    const std::string prefix = c.model;
    const auto where = dir().string();
    ASSERT_EQ(VdSaveModel(trained.handle, &where, &prefix), 0) << c.model << ": " << trained.error();

    HostTrainer reloaded;
    regression_trainer(reloaded, c.settings);
    reloaded.set("Model Load Path", file(prefix));
    ASSERT_EQ(reloaded.prepare(*train_set), 0) << c.model << ": " << reloaded.error();
    std::vector<float> got(48, NAN);
    ASSERT_EQ(VdPredict(reloaded.handle, predict_set->handle, &got, false, log.callback()), 0)
        << c.model << ": " << reloaded.error();
    for (size_t i = 0; i < got.size(); ++i) EXPECT_FLOAT_EQ(got[i], expected[i]) << c.model << " row " << i;
  }
}

// Rows x1, x2, w, subject id of `subjects` subjects with y = 1 + 2 x1 - 1.5 x2 + e: no subject
// effect at all, and the noise e of each subject is made orthogonal to its random-effect design
// [1, w], so the subjects differ less than noise alone would make them. A REML fit bounded at
// s2g >= 0 stops at 0 on such data (its criterion rises from 0 on); one without the bound goes
// below.
std::unique_ptr<HostSet> without_subject_effects(int64_t subjects, int64_t per_subject, uint64_t seed) {
  auto gen = at::make_generator<at::CPUGeneratorImpl>(seed);
  const int64_t n = subjects * per_subject;
  const auto x = at::randn({n, 3}, gen, torch::kDouble);
  const auto id = torch::arange(n, torch::kDouble).remainder(static_cast<double>(subjects));
  auto e = at::randn({n}, gen, torch::kDouble);
  for (int64_t s = 0; s < subjects; ++s) {
    const auto rows = torch::nonzero(id == static_cast<double>(s)).flatten();
    const auto z = torch::stack({torch::ones({per_subject}, torch::kDouble), x.select(1, 2).index_select(0, rows)}, 1);
    const auto es = e.index_select(0, rows).unsqueeze(1);
    e.index_copy_(0, rows, (es - z.mm(torch::linalg_solve(z.t().mm(z), z.t().mm(es)))).squeeze(1));
  }
  const auto y = 1 + 2 * x.select(1, 0) - 1.5 * x.select(1, 1) + e;
  const auto rows = torch::cat({x, id.unsqueeze(1)}, 1).to(torch::kFloat).contiguous();
  const auto labels = y.to(torch::kFloat).contiguous();
  auto set = std::make_unique<HostSet>();
  set->tabular.assign(rows.data_ptr<float>(), rows.data_ptr<float>() + rows.numel());
  set->labels.assign(labels.data_ptr<float>(), labels.data_ptr<float>() + labels.numel());
  set->record.rows = static_cast<size_t>(n);
  set->record.columns = 4;
  set->record.label_columns = 1;
  set->record.tabular = &set->tabular;
  set->record.labels = &set->labels;
  return set;
}

// Without a subject effect the variance ratio ends at 0, never below, and the prediction is the
// fixed part alone, in the q x q form ("Num Train" 200) as in the row-space form ("Num Train" 0).
TEST_F(TabularModels, MixedModelWithoutSubjectEffectsKeepsTheVarianceRatioAtZero) {
  auto data = without_subject_effects(20, 10, 3);
  ASSERT_EQ(data->build(1, true, 256), 0) << data->error();
  auto test = without_subject_effects(20, 10, 3);
  ASSERT_EQ(test->build(1, false, 256), 0) << test->error();
  for (const std::string train_rows : {"200", "0"}) {
    SCOPED_TRACE("Num Train " + train_rows);
    HostTrainer trainer;
    regression_trainer(trainer, {{"Tabular Model", "4"},
                                 {"Input Size", "3"},
                                 {"Fixed Effects", "2"},
                                 {"Num Subjects", "20"},
                                 {"Num Train", train_rows},
                                 {"Norm First", "None"},
                                 {"Activation", "None"},
                                 {"Learning Rate", "0.1"},
                                 {"Epochs", "60"}});
    ASSERT_EQ(trainer.prepare(*data), 0) << trainer.error();
    std::vector<long> targets(200);
    std::vector<float> embeddings, predictions(200, NAN);
    std::vector<unsigned char> unused;
    MessageLog log;
    ASSERT_EQ(VdTrain(trainer.handle, data->handle, nullptr, test->handle, &targets, &embeddings, &unused, &predictions,
                      log.callback()),
              0)
        << trainer.error();
    const auto& model = *trainer_of(trainer).mixed_model;
    EXPECT_EQ(model.primal, train_rows != "0");
    EXPECT_EQ(model.s2g.item<float>(), 0.0f);
    EXPECT_EQ(model.effects.abs().max().item<float>(), 0.0f);
    const auto beta = model.beta.detach().flatten();
    EXPECT_NEAR(beta[0].item<double>(), 1.0, 0.2);
    EXPECT_NEAR(beta[1].item<double>(), 2.0, 0.2);
    EXPECT_NEAR(beta[2].item<double>(), -1.5, 0.2);
    double largest_random_part = 0;
    for (size_t r = 0; r < 200; ++r) {
      const float* row = test->tabular.data() + 4 * r;
      const float fixed = beta[0].item<float>() + beta[1].item<float>() * row[0] + beta[2].item<float>() * row[1];
      largest_random_part = std::max(largest_random_part, std::abs(static_cast<double>(predictions[r] - fixed)));
    }
    EXPECT_LT(largest_random_part, 1e-5);
  }
}

// CustomConv1d's convolutions and poolings shorten a row layer by layer: rows they leave nothing of
// passed assembly and failed in the first batch ("Calculated padded input size per channel: (2)")
// or, without pooling, in libtorch as the stack was made. They are refused naming the Input Size,
// the fewest columns the stack takes and the settings that decide it. The fewest by hand, backwards
// from one value left: a pooling needs 2; a convolution of kernel k, stride t and dilation d needs
// t (m - 1) + d (k - 1) + 1 for m after it. "4 8 16" with the defaults: 2, 4, 8, 10; a kernel of 5
// dilated by 2 and its pooling: 2, 10; two convolutions of stride 2 without pooling: 3, 7; a kernel
// of 5 without pooling: 5. Set as the case's fix says, the trainer trains.
TEST_F(TabularModels, CustomConv1dOnRowsItsLayersLeaveNothingOfIsRefused) {
  const auto refusal = [](size_t columns, int fewest, const char* layers, const std::string& settings) {
    return "Input Size " + std::to_string(columns) + " does not fit CustomConv1d, which takes rows of at least " +
           std::to_string(fewest) + " values: its " + layers + " (Layer Sizes, Num Linear) with " + settings +
           " leave nothing of fewer.";
  };
  struct Case {
    const char* label;
    size_t columns;
    Settings settings;
    std::string error;  // empty: accepted
    Settings fix;
  };
  const Case cases[] = {
      {"three layers over 6 columns",
       6,
       {{"Layer Sizes", "4 8 16"}},
       refusal(6, 10, "2 convolution layers", "Kernel Sizes 3, Strides 1, Dilations 1 and Pooling Layers Max"),
       {{"Pooling Layers", "None"}}},
      {"a dilated kernel over 8 columns",
       8,
       {{"Kernel Sizes", "5"}, {"Dilations", "2"}},
       refusal(8, 10, "1 convolution layer", "Kernel Sizes 5, Strides 1, Dilations 2 and Pooling Layers Max"),
       {{"Dilations", "1"}}},
      {"two strided layers without pooling over 6 columns",
       6,
       {{"Layer Sizes", "4 4 16"}, {"Strides", "2"}, {"Pooling Layers", "None"}},
       refusal(6, 7, "2 convolution layers", "Kernel Sizes 3, Strides 2, Dilations 1 and Pooling Layers None"),
       {{"Strides", "1"}}},
      {"a kernel longer than the row, without pooling",
       2,
       {{"Kernel Sizes", "5"}, {"Pooling Layers", "None"}},
       refusal(2, 5, "1 convolution layer", "Kernel Sizes 5, Strides 1, Dilations 1 and Pooling Layers None"),
       {{"Kernel Sizes", "1"}}},
      {"three layers over just enough columns", 10, {{"Layer Sizes", "4 8 16"}}, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto data = testing::tabular_classes(32, c.columns, 2, 21);
    auto test = testing::tabular_classes(8, c.columns, 2, 22);
    ASSERT_EQ(data->build(2, true, 16), 0) << data->error();
    ASSERT_EQ(test->build(2, false), 0) << test->error();
    HostTrainer trainer;
    trainer.set("Do Image Model", "false");
    trainer.set("Tabular Model", "2");
    trainer.set("Input Size", std::to_string(c.columns));
    for (const auto& [key, value] : c.settings) trainer.set(key, value);
    if (!c.error.empty()) {
      expect_refusal(trainer, *data, c.error);
      EXPECT_TRUE(trainer_of(trainer).tabular_net.is_empty());
    }
    for (const auto& [key, value] : c.fix) trainer.set(key, value);
    testing::expect_prepares_and_trains(trainer, *data, *test);
  }
}

// Without a tabular model the body's output goes to the final layer as it is, neither pooled nor
// flattened: a body whose rows are not of the embedding width passed assembly and failed in the
// first batch ("mat1 and mat2 shapes cannot be multiplied (8x8 and 16x2)"). It is refused naming
// both widths, or the sizes of what the body returns; with Layer Sizes ending in the body's width,
// or with a tabular model, the trainer trains.
TEST_F(TabularModels, BodyOutputsTheFinalLayerCannotTakeAreRefused) {
  const auto tabular_body = file("tabular.pt");
  testing::save_script_module(tabular_body, "RowsOfEight", {{"weight", torch::randn({1, 8})}},
                              "def forward(self, x):\n  return x.flatten(1).mean(1, keepdim=True) * self.weight\n");
  const auto image_rows = file("image_rows.pt");
  testing::save_script_module(image_rows, "ImageRows", {{"weight", torch::randn({3, 8})}},
                              "def forward(self, x):\n  return x.mean([2, 3]) @ self.weight\n");
  const auto image_maps = file("image_maps.pt");
  testing::save_script_module(image_maps, "ImageMaps", {{"weight", torch::randn({4, 3})}},
                              "def forward(self, x):\n  return torch.einsum('oc,bchw->bohw', self.weight, x)\n");
  const auto vocabulary = testing::write_id_vocabulary(
      std::string(VANDEL_FIXTURES_DIR) + "/tokenizers/bert-base-uncased-vocab.txt", file("bert-ids.txt"));
  const auto text_body = file("text.pt");
  testing::save_script_module(text_body, "SixFeatures", {{"weight", 0.1 * torch::randn({30522, 6})}},
                              "def forward(self, ids):\n  return (torch.embedding(self.weight, ids),)\n");

  const auto columns = [](unsigned seed) { return testing::tabular_classes(16, 6, 2, seed); };
  const auto images = [](unsigned seed) { return testing::image_classes(16, 2, 28, seed); };
  const auto texts = [&](unsigned seed) { return testing::word_piece_texts(16, seed, vocabulary, 8); };
  const std::string takes = "16, the embedding width (the last of the Layer Sizes); expected ";
  const std::string start = "Without a tabular model (Tabular Model 9) the final layer takes the output of ";
  struct Case {
    const char* label;
    std::function<std::unique_ptr<HostSet>(unsigned)> data;
    Settings settings;
    std::string error;
    Settings fix;
  };
  const Case cases[] = {
      {"a pretrained tabular body",
       columns,
       {{"Do Image Model", "false"}, {"Pretrained Tabular", "Yes"}, {"Pretrained Tabular Path", tabular_body}},
       start + "the pretrained tabular body (Pretrained Tabular Path) as it is: rows of 8 values, where it takes " +
           takes + "Layer Sizes ending in 8, or a Tabular Model from 0 to 3.",
       {{"Layer Sizes", "8"}}},
      {"a TorchScript image body that returns rows",
       images,
       {{"Image Model", "4"}, {"Pretrained Path", image_rows}},
       start + "the TorchScript image body (Pretrained Path) as it is: rows of 8 values, where it takes " + takes +
           "Layer Sizes ending in 8, or a Tabular Model from 0 to 3.",
       {{"Layer Sizes", "8"}}},
      {"a TorchScript image body that returns maps",
       images,
       {{"Image Model", "4"}, {"Pretrained Path", image_maps}},
       start +
           "the TorchScript image body (Pretrained Path) as it is: values of sizes [1, 4, 28, 28], neither pooled "
           "nor flattened, where it takes rows of " +
           takes + "a body that returns rows, or a Tabular Model from 0 to 3.",
       {{"Tabular Model", "0"}}},
      {"a text body",
       texts,
       {{"Do Image Model", "false"},
        {"Do Text Model", "true"},
        {"Pretrained Path", text_body},
        {"Tokenizer Type", "WordPiece"},
        {"Tokenizer Path", vocabulary},
        {"Max Seq Length", "8"}},
       start + "the text body (Pretrained Path) as it is: rows of 6 values, where it takes " + takes +
           "Layer Sizes ending in 6, or a Tabular Model from 0 to 3.",
       {{"Layer Sizes", "6"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto data = c.data(23);
    auto test = c.data(24);
    ASSERT_EQ(data->build(2, true, 8), 0) << data->error();
    ASSERT_EQ(test->build(2, false), 0) << test->error();
    HostTrainer trainer;
    trainer.set("Tabular Model", "9");
    for (const auto& [key, value] : c.settings) trainer.set(key, value);
    expect_refusal(trainer, *data, c.error);
    for (const auto& [key, value] : c.fix) trainer.set(key, value);
    testing::expect_prepares_and_trains(trainer, *data, *test);
  }
}

// The mixed model returns one value per row, which VdPredict writes for an embedding as well:
// "embed_size" reads 1 (it read 16, the last of the Layer Sizes, and a host that sized its rows by
// it found 15 of every 16 values never written), and every value of rows sized by it is written,
// the predictions themselves.
TEST_F(TabularModels, TheMixedModelsEmbeddingIsItsOneValuePerRow) {
  auto sets = testing::subject_sets(5, 10, 2, 0.5f, 31);
  ASSERT_EQ(sets.train->build(1, true, 64), 0) << sets.train->error();
  ASSERT_EQ(sets.held_out->build(1, false), 0) << sets.held_out->error();
  HostTrainer trainer;
  regression_trainer(trainer, {{"Tabular Model", "4"},
                               {"Input Size", "3"},
                               {"Fixed Effects", "2"},
                               {"Num Subjects", "5"},
                               {"Num Train", "50"},
                               {"Epochs", "3"}});
  ASSERT_EQ(trainer.prepare(*sets.train), 0) << trainer.error();
  ASSERT_EQ(trainer.get("embed_size"), "1");
  const size_t rows = sets.held_out->record.rows;
  std::vector<long> targets(rows);
  std::vector<float> embeddings, predictions(rows, NAN);
  std::vector<unsigned char> unused;
  MessageLog log;
  ASSERT_EQ(VdTrain(trainer.handle, sets.train->handle, nullptr, sets.held_out->handle, &targets, &embeddings, &unused,
                    &predictions, log.callback()),
            0)
      << trainer.error();
  std::vector<float> embedded(rows * std::stoul(trainer.get("embed_size")), NAN);
  ASSERT_EQ(VdPredict(trainer.handle, sets.held_out->handle, &embedded, true, log.callback()), 0) << trainer.error();
  for (size_t i = 0; i < rows; ++i) {
    ASSERT_TRUE(std::isfinite(embedded[i])) << i;
    EXPECT_FLOAT_EQ(embedded[i], predictions[i]) << i;
  }
}

}  // namespace
}  // namespace vandel

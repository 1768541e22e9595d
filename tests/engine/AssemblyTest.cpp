/*
 * Checks how a trainer is put together from host settings and a built data set, and what it
 * refuses. A test fills a HostSet and calls build, gives a HostTrainer its settings as text by
 * key, and then calls prepare, which returns 0 on success or 1 with a message in error(). After
 * that the tests read the summary rows, embed_size and, through trainer_of, the networks,
 * parameter list and optimizer inside the trainer. Some cases go on to train and predict, since a
 * wrong width between two networks would show up there. Settings have to be in place before
 * prepare, and record pointers before build.
 */
#include <gtest/gtest.h>
#include <torch/script.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <random>
#include <tuple>

#include "HostData.h"
#include "ScriptModule.h"
#include "TempDir.h"
#include "engine/Assembly.h"
#include "engine/Handles.h"
#include "models/CustomConv.h"
#include "models/EfficientNetB0.h"
#include "models/LeNet.h"
#include "models/MixedModel.h"
#include "nn/models/NFNet.h"
#include "optim/SGD_AGC.h"

namespace vandel {
namespace {

using testing::HostSet;
using testing::HostTrainer;

// Goes through the host's handle to the trainer object, for state that the host's own calls do not
// hand out. It returns a reference, not a copy, so a later prepare on the same host is visible
// through it; PreparingTwiceBuildsTheSameNetwork depends on that.
VdTrainer& trainer_of(HostTrainer& host) { return *host.handle->object; }

// Joins one summary row as name, sizes and parameter count, so a single comparison covers all
// three. A row without sizes gives two bars in a row, as in "Total||62680". The at() calls throw
// for a missing row or key, so a table that is too short fails the test.
std::string row_text(const VdModelSummary& rows, size_t i) {
  return rows.at(i).at("name") + "|" + rows.at(i).at("sizes") + "|" + rows.at(i).at("parms");
}

// Fixture with a temporary directory for model files and a console capture around each test body.
// The capture opened in SetUp is closed in TearDown, so a test that reads the captured text itself
// has to leave a new capture open.
class Assembly : public testing::TempDirTest {
 protected:
  void SetUp() override { testing::begin_console_capture(); }
  void TearDown() override { console = testing::end_console_capture(); }
  std::string console;
};

// The CUDA answer is passed in as an argument, so both outcomes can be tested on a machine without
// a GPU. Without CUDA even an explicit "cuda:0" falls back to "cpu"; with it, "auto" becomes
// "cuda:0" and an explicit name is kept as given.
TEST(DeviceChoice, FollowsTheCudaAnswer) {
  struct Case {
    bool cuda;
    std::string device;
    std::string chosen;
  };
  for (const auto& c : {Case{false, "auto", "cpu"}, Case{false, "cuda:0", "cpu"}, Case{true, "auto", "cuda:0"},
                        Case{true, "cpu", "cpu"}, Case{true, "cuda:1", "cuda:1"}})
    EXPECT_EQ(choose_device(c.cuda, c.device), c.chosen) << c.cuda << " " << c.device;
}

// The default trainer on 28 x 28 images of 10 classes: LeNet with embedding width 16 and a final
// layer of 16 -> 10. Counts by hand: conv 6x3x5x5 = 450; conv 16x6x5x5 + 16 = 2416; linear
// 400 -> 120: 48120; 120 -> 84: 10164; 84 -> 16: 1360; together 62510. Final layer 170.
TEST_F(Assembly, DefaultTrainerBuildsLeNetWithItsSummary) {
  auto data = testing::image_classes(20, 10, 28, 1);
  ASSERT_EQ(data->build(10, true), 0) << data->error();
  HostTrainer trainer;
  ASSERT_EQ(trainer.prepare(*data), 0) << trainer.error();
  const auto& rows = trainer.rows;
  // Rows 0 to 2 are totals and the modules start at row 3, indented by depth. The final layer is
  // counted under Tabular Model although no tabular network exists here: 10 x 16 weights + 10
  // biases = 170, and 62510 + 170 = 62680.
  EXPECT_EQ(row_text(rows, 0), "Image Model||62510");
  EXPECT_EQ(row_text(rows, 1), "Tabular Model||170");
  EXPECT_EQ(row_text(rows, 2), "Total||62680");
  EXPECT_EQ(row_text(rows, 3), "LeNet||0");
  EXPECT_EQ(row_text(rows, 4), "   Sequential||0");
  EXPECT_EQ(row_text(rows, 5), "      Reshape||0");
  EXPECT_EQ(row_text(rows, 6), "      Conv2d|(6,3,5,5) |450");
  EXPECT_EQ(row_text(rows, rows.size() - 1), "Linear|(10,16) (10) |170");
  EXPECT_EQ(trainer.get("embed_size"), "16");
  auto& t = trainer_of(trainer);
  EXPECT_FALSE(t.image_net.is_empty());
  EXPECT_TRUE(t.tabular_net.is_empty());  // no tabular columns: no tabular model
  ASSERT_NE(t.optimizer, nullptr);
  EXPECT_NE(dynamic_cast<torch::optim::Adam*>(t.optimizer.get()), nullptr);
  // These are tensors, not values. The first convolution has no bias and gives 1, the second gives
  // 2, and the three linear layers give 6, which makes 9; the final layer adds its weight and
  // bias.
  EXPECT_EQ(t.train_params.size(), 9u + 2u);
}

// A second prepare has to replace the first network, not add to it. If the parameter list were
// appended to, its count would double and the optimizer would also be handed tensors of the
// discarded network.
TEST_F(Assembly, PreparingTwiceBuildsTheSameNetwork) {
  auto data = testing::tabular_classes(40, 5, 3, 2);
  ASSERT_EQ(data->build(3, true), 0) << data->error();
  HostTrainer trainer;
  trainer.set("Do Image Model", "false");
  trainer.set("Input Size", "5");
  trainer.set("Layer Sizes", "12 8");
  ASSERT_EQ(trainer.prepare(*data), 0) << trainer.error();
  auto& t = trainer_of(trainer);
  const auto first_count = t.train_params.size();
  const auto first_rows = trainer.rows.size();
  ASSERT_EQ(trainer.prepare(*data), 0) << trainer.error();
  EXPECT_EQ(t.train_params.size(), first_count);
  EXPECT_EQ(trainer.rows.size(), 2 * first_rows);  // the host's table is appended to
  // With no image body in front there is no width to add, so Input Size is still 5 after two
  // rounds. The last of the "12 8" layer sizes is the embedding width, hence 8 inputs to the final
  // layer and 3 outputs for the 3 classes.
  EXPECT_EQ(t.params.at("Input Size"), "5");
  EXPECT_EQ(trainer.get("embed_size"), "8");
  EXPECT_EQ((*t.out_linear)->options.in_features(), 8);
  EXPECT_EQ((*t.out_linear)->options.out_features(), 3);
}

TEST_F(Assembly, ImageBodyAddsItsWidthToTheTabularInput) {
  auto data = testing::image_classes(8, 2, 28, 3);
  // Eight rows of 5 columns stored as one flat vector. The record holds a pointer to that vector,
  // so pointer and column count are set before build, and the vector has to stay alive while the
  // set is in use.
  data->tabular.assign(8 * 5, 0.5f);
  data->record.tabular = &data->tabular;
  data->record.columns = 5;
  ASSERT_EQ(data->build(2, true), 0) << data->error();
  HostTrainer trainer;
  trainer.set("Input Size", "5");
  ASSERT_EQ(trainer.prepare(*data), 0) << trainer.error();
  auto& t = trainer_of(trainer);
  // The 5 columns plus LeNet's default embedding width of 16 give 21. The sum is written back to
  // the trainer's own parameters, so after prepare "Input Size" is no longer the value the host
  // set.
  EXPECT_EQ(t.params.at("Input Size"), "21");
  EXPECT_FALSE(t.tabular_net.is_empty());
}

// 16 images of 2 classes with 5 tabular columns of seeded values beside them.
std::unique_ptr<HostSet> images_with_columns(unsigned seed) {
  constexpr size_t count = 16;
  auto data = testing::image_classes(count, 2, 28, seed);
  // The seed drives both the images and the columns, so one number reproduces the whole set, and
  // two numbers give a train and a test set of equal shape with different values.
  std::mt19937 generator(seed);
  std::normal_distribution<float> normal;
  data->tabular.resize(count * 5);
  for (auto& value : data->tabular) value = normal(generator);
  // The record points into the same HostSet. Returning the unique_ptr moves ownership but not the
  // object, so the pointer stays valid for the caller, who still has to call build.
  data->record.tabular = &data->tabular;
  data->record.columns = 5;
  return data;
}

// False as soon as one value is NaN or infinite; an empty vector gives true, so callers need a
// buffer of the right size for the check to mean anything.
bool all_finite(const std::vector<float>& values) {
  return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

// A GLU after every layer of a convolution stack splits its channels, so with "Layer Sizes" 16 the
// stack returns rows of 8. Whatever it feeds (the tabular model's input, or the final layer and
// the host's embedding rows) takes the 8; a tabular model after it still returns the 16 asked for.
TEST_F(Assembly, GluStacksPrepareAndTrainWithTheWidthTheyReturn) {
  using Settings = std::vector<std::pair<std::string, std::string>>;
  // The data member is a factory and not a finished set, because each case needs two sets of the
  // same shape, one to train on and one to test on. The members input_size and embed_size are the
  // values expected after prepare, not settings.
  struct Case {
    const char* label;
    std::function<std::unique_ptr<HostSet>(unsigned)> data;
    Settings settings;
    std::string input_size;
    size_t embed_size;
  };
  const auto images = [](unsigned seed) { return testing::image_classes(16, 2, 28, seed); };
  const auto columns = [](unsigned seed) { return testing::tabular_classes(16, 10, 2, seed); };
  // The GLU turns 16 into 8, and 5 columns + 8 = 13. Input Size counts the columns even where no
  // tabular model reads them, yet the final layer there is still 8 wide. Behind the image body the
  // FT-Transformer returns the full 16, while CustomConv1d has a GLU of its own and halves its 16
  // to 8 again.
  const Case cases[] = {
      {"CustomConv2d alone", images, {{"Image Model", "1"}}, "0", 8},
      {"CustomConv2d, no tabular model", images_with_columns, {{"Image Model", "1"}, {"Tabular Model", "5"}}, "13", 8},
      {"CustomConv2d before an FT-Transformer",
       images_with_columns,
       {{"Image Model", "1"}, {"Tabular Model", "1"}},
       "13",
       16},
      {"CustomConv2d before a CustomConv1d",
       images_with_columns,
       {{"Image Model", "1"}, {"Tabular Model", "2"}},
       "13",
       8},
      {"CustomConv1d alone", columns, {{"Do Image Model", "false"}, {"Tabular Model", "2"}}, "10", 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto train = c.data(1);
    auto test = c.data(2);
    ASSERT_EQ(train->build(2, true), 0) << train->error();
    ASSERT_EQ(test->build(2, false), 0) << test->error();
    HostTrainer trainer;
    trainer.set("Activation", "GLU");
    trainer.set("Response Size", "2");
    trainer.set("Input Size", train->record.columns == 0 ? "0" : std::to_string(train->record.columns));
    trainer.set("Epochs", "2");
    for (const auto& [key, value] : c.settings) trainer.set(key, value);
    ASSERT_EQ(trainer.prepare(*train), 0) << trainer.error();
    EXPECT_EQ(trainer.error(), "None");
    EXPECT_EQ(trainer_of(trainer).params.at("Input Size"), c.input_size);
    EXPECT_EQ(trainer.get("embed_size"), std::to_string(c.embed_size));
    const auto e = static_cast<int>(c.embed_size);
    // The final layer has 2 outputs over e inputs plus 2 biases: 18 parameters for a width of 8,
    // and 34 for 16.
    EXPECT_EQ(row_text(trainer.rows, trainer.rows.size() - 1),
              "Linear|(2," + std::to_string(e) + ") (2) |" + std::to_string(2 * e + 2));

    // The host sizes the embedding rows by embed_size: every value is written, none beyond.
    const size_t rows = test->record.rows;
    std::vector<long> targets(rows);
    // The buffers start as NAN so that a slot the trainer never writes is caught by all_finite.
    // With zeros, a skipped row would look like a valid result.
    std::vector<float> embeddings(rows * c.embed_size, NAN), predictions(rows * 2, NAN);
    std::vector<unsigned char> unused;
    testing::MessageLog log;
    const int trained = VdTrain(trainer.handle, train->handle, nullptr, test->handle, &targets, &embeddings, &unused,
                                &predictions, log.callback());
    EXPECT_EQ(trained, 0) << trainer.error();
    // An ASSERT would leave the whole test function here. Moving on to the next case skips the
    // comparisons that need a trained network but still runs the remaining settings.
    if (trained != 0) continue;
    EXPECT_TRUE(all_finite(embeddings));
    EXPECT_TRUE(all_finite(predictions));

    std::vector<float> embedded(rows * c.embed_size, NAN), predicted(rows * 2, NAN);
    // With true the call fills embedding rows, with false the predictions, so the two buffers
    // differ in width: embed_size against the 2 responses. Both must match what VdTrain wrote for
    // the same test set, which shows that prediction uses the trained weights and keeps the row
    // order.
    ASSERT_EQ(VdPredict(trainer.handle, test->handle, &embedded, true, log.callback()), 0) << trainer.error();
    ASSERT_EQ(VdPredict(trainer.handle, test->handle, &predicted, false, log.callback()), 0) << trainer.error();
    for (size_t i = 0; i < embedded.size(); ++i) ASSERT_FLOAT_EQ(embedded[i], embeddings[i]) << i;
    for (size_t i = 0; i < predicted.size(); ++i) ASSERT_FLOAT_EQ(predicted[i], predictions[i]) << i;
  }
}

// A GLU halves every layer it follows: an odd width is refused at assembly, naming it, instead of
// failing in the first batch.
TEST_F(Assembly, GluStacksRefuseAnOddLayerWidth) {
  using Settings = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* label;
    Settings settings;
    const char* width;
  };
  // The last layer size is the embedding width and the ones before it are hidden widths. In "7 16"
  // the 16 is fine but the hidden 7 cannot be halved; in "8 9" the 8 passes and the 9 is named.
  // Both positions are tested because a GLU follows the last layer as well.
  const Case cases[] = {
      {"CustomConv2d, odd embedding width", {{"Image Model", "1"}, {"Layer Sizes", "15"}}, "15"},
      {"CustomConv2d, odd convolution width", {{"Image Model", "1"}, {"Layer Sizes", "7 16"}}, "7"},
      {"CustomConv1d, odd embedding width",
       {{"Do Image Model", "false"}, {"Tabular Model", "2"}, {"Input Size", "10"}, {"Layer Sizes", "8 9"}},
       "9"},
  };
  auto images = testing::image_classes(8, 2, 28, 3);
  auto columns = testing::tabular_classes(8, 10, 2, 3);
  ASSERT_EQ(images->build(2, true), 0) << images->error();
  ASSERT_EQ(columns->build(2, true), 0) << columns->error();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    HostTrainer trainer;
    trainer.set("Activation", "GLU");
    trainer.set("Response Size", "2");
    for (const auto& [key, value] : c.settings) trainer.set(key, value);
    // Read back from the trainer and not from the case, because a case that leaves the switch
    // alone relies on its default. The answer picks the data set whose rows the body can take, so
    // that the refusal is about the width and not about the data.
    const bool tabular = trainer_of(trainer).params.at("Do Image Model") == "false";
    EXPECT_EQ(trainer.prepare(tabular ? *columns : *images), 1);
    EXPECT_EQ(
        trainer.error(),
        std::string("GLU halves the width of the layer before it, so it needs an even width; got ") + c.width + ".");
  }
}

// EfficientNet-B0 and NFNet34 keep their 4-D parameters in channels-last memory format, LeNet and
// CustomConv2d in the contiguous one; names and shapes, the checkpoint's keys, are the model's own
// either way, and the trainable list and the optimizer hold the converted tensors.
TEST_F(Assembly, ConvolutionalBodiesAreStoredChannelsLast) {
  auto data = testing::image_classes(8, 2, 28, 4);
  ASSERT_EQ(data->build(2, true), 0) << data->error();
  struct Case {
    const char* model;
    // A separately built model with the same embedding width, used for parameter names and shapes
    // alone, since its random weights differ. It is null for CustomConv2d, and the comparison is
    // skipped there.
    std::shared_ptr<torch::nn::Module> fresh;
    const char* first_convolution;
    bool channels_last;
  };
  const Case cases[] = {
      {"0", std::make_shared<vision::models::LeNetImpl>(16, 5), "Network_.1.weight", false},
      {"1", nullptr, "CustomConv2d.0.weight", false},
      {"2", std::make_shared<vision::models::EfficientNetB0>(16), "conv_stem.weight", true},
      {"3", std::make_shared<vision::models::NFNet34Impl>(16), "conv1.weight", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("Image Model ") + c.model);
    HostTrainer trainer;
    trainer.set("Image Model", c.model);
    ASSERT_EQ(trainer.prepare(*data), 0) << trainer.error();
    auto& t = trainer_of(trainer);
    const auto params = t.image_net.ptr()->named_parameters();
    ASSERT_NE(params.find(c.first_convolution), nullptr);
    // A 1 x 1 kernel counts as contiguous in both formats, so the loop below could pass on such
    // tensors without any conversion. The first convolution settles it: is_contiguous() without an
    // argument asks for the plain format, which has to be false after a conversion.
    EXPECT_EQ(params[c.first_convolution].is_contiguous(), !c.channels_last);
    for (const auto& item : params) {
      const auto& p = item.value();
      if (p.dim() != 4) continue;
      EXPECT_TRUE(
          p.is_contiguous(c.channels_last ? torch::MemoryFormat::ChannelsLast : torch::MemoryFormat::Contiguous))
          << item.key();
    }
    if (c.fresh) {
      const auto own = c.fresh->named_parameters();
      // The key lists are compared in order, so a renamed, missing or reordered parameter fails
      // here before the shapes are looked up by name.
      ASSERT_EQ(params.keys(), own.keys());
      for (const auto& item : own) EXPECT_EQ(params[item.key()].sizes(), item.value().sizes()) << item.key();
    }
    const auto& stepped = t.optimizer->param_groups().at(0).params();
    const auto& converted = params[c.first_convolution];
    // Compares the tensor objects and not their values. If the conversion put new tensors in the
    // network after the list was gathered, the values would still be equal, but the optimizer
    // would step tensors that the forward pass no longer uses.
    const auto is_it = [&](const at::Tensor& p) { return p.unsafeGetTensorImpl() == converted.unsafeGetTensorImpl(); };
    EXPECT_TRUE(std::any_of(t.train_params.begin(), t.train_params.end(), is_it));
    EXPECT_TRUE(std::any_of(stepped.begin(), stepped.end(), is_it));
  }
}

// The convolution-stack settings reach CustomConv2d and CustomConv1d alike; the tabular stack
// behind a CustomConv2d body on a set with tabular columns gets no hidden sizes, and its input is
// the columns and the body's rows.
TEST_F(Assembly, BothConvolutionStacksTakeTheTrainersStackSettings) {
  auto data = images_with_columns(7);
  ASSERT_EQ(data->build(2, true), 0) << data->error();
  HostTrainer trainer;
  const std::vector<std::pair<std::string, std::string>> settings = {
      {"Image Model", "1"},          {"Tabular Model", "2"},  {"Input Size", "5"},        {"Layer Sizes", "8 6 12"},
      {"Num Linear", "1"},           {"Kernel Sizes", "5 3"}, {"Strides", "2 1"},         {"Dilations", "1 2"},
      {"Pooling Layers", "Avg Max"}, {"Activation", "Tanh"},  {"Dropout Probs", "0.1 0"}, {"Norm", "Group"},
      {"Norm First", "None"},        {"Image Size", "28"},    {"Response Size", "2"}};
  for (const auto& [key, value] : settings) trainer.set(key, value);
  ASSERT_EQ(trainer.prepare(*data), 0) << trainer.error();
  auto& t = trainer_of(trainer);
  const auto image = std::dynamic_pointer_cast<vision::models::CustomConv2dImpl>(t.image_net.ptr());
  const auto row = std::dynamic_pointer_cast<vision::models::CustomConv1dImpl>(t.tabular_net.ptr());
  ASSERT_NE(image, nullptr);
  ASSERT_NE(row, nullptr);
  using Tokens = std::vector<std::string>;
  EXPECT_EQ(image->image_size, 28);
  // Of "8 6 12" the last entry is the embedding width, checked as n_out below, so the image stack
  // keeps 8 and 6 as hidden sizes. The tabular stack gets an empty list, and its input is the 5
  // columns plus the 12 values from the image body.
  EXPECT_EQ(image->layer_sizes, (Tokens{"8", "6"}));
  EXPECT_EQ(row->layer_sizes, Tokens{});
  EXPECT_EQ(row->n_in, 5 + 12);
  EXPECT_FALSE(row->norm_first);
  EXPECT_EQ(image->kernel_sizes, (Tokens{"5", "3"}));
  EXPECT_EQ(image->strides, (Tokens{"2", "1"}));
  EXPECT_EQ(image->dilations, (Tokens{"1", "2"}));
  EXPECT_EQ(image->num_linear, 1);
  EXPECT_EQ(row->num_linear, 1);
  EXPECT_EQ(image->pooling_layers, (Tokens{"Avg", "Max"}));
  EXPECT_EQ(row->pooling_layers, image->pooling_layers);
  EXPECT_EQ(image->dropouts, (Tokens{"0.1", "0"}));
  EXPECT_EQ(row->dropouts, image->dropouts);
  for (const auto& [activation, norm, n_out] :
       {std::tuple{image->activation, image->norm, image->n_out}, std::tuple{row->activation, row->norm, row->n_out}}) {
    EXPECT_EQ(activation, "Tanh");
    EXPECT_EQ(norm, "Group");
    EXPECT_EQ(n_out, 12);
  }
  // The kernels, strides and dilations the 1-D stack kept in its convolutions: one layer, (5, 2, 1).
  auto* conv = row->layers[0]->as<torch::nn::Conv1d>();
  ASSERT_NE(conv, nullptr);
  // Without hidden sizes the row stack has a single convolution, so it uses the first entry of
  // each list: 5 of "5 3", 2 of "2 1" and 1 of "1 2".
  EXPECT_EQ((*conv->options.kernel_size())[0], 5);
  EXPECT_EQ((*conv->options.stride())[0], 2);
  EXPECT_EQ((*conv->options.dilation())[0], 1);
}

// Tabular Model 4 on rows of 5 subjects (x1, x2 fixed, w random, the id last).
void mixed_settings(HostTrainer& trainer, const std::string& train_rows) {
  trainer.set("Do Image Model", "false");
  trainer.set("Tabular Model", "4");
  // The 3 inputs are x1, x2 and w. The subject id is not counted, and the 2 fixed effects are
  // taken from the front, which leaves w on the random side.
  trainer.set("Input Size", "3");
  trainer.set("Fixed Effects", "2");
  trainer.set("Num Subjects", "5");
  trainer.set("Num Train", train_rows);
}

// The mixed model is the whole network: its parameters alone are trained, there is no final
// layer, and the tabular body is the same object.
TEST_F(Assembly, MixedModelIsTheWholeNetwork) {
  auto sets = testing::subject_sets(5, 10, 1, 0.5f, 1);
  ASSERT_EQ(sets.train->build(1, true), 0) << sets.train->error();
  struct Case {
    std::string train_rows, norm_first, activation;
    std::string first_row;
    // This counts tensors, whereas the number that ends a summary row counts values. In row space
    // the model's own row has 1 + 2 + 2 = 5 values in three tensors; the PReLU slope adds one of
    // each, which gives 4 tensors and a total of 6.
    size_t parameters;
    std::string total;
  };
  // 50 rows / 5 subjects = 10 > 2 random columns: primal, which neither standardises nor
  // activates. "Num Train" 0: row space, with zcenter and zscale of 2 columns and a PReLU slope.
  for (const auto& c : {Case{"50", "Batch", "PReLU", "MixedModel|(1) |1", 1, "Tabular Model||1"},
                        Case{"0", "Batch", "PReLU", "MixedModel|(1) (1,2) (1,2) |5", 4, "Tabular Model||6"},
                        Case{"0", "None", "None", "MixedModel|(1) |1", 1, "Tabular Model||1"}}) {
    SCOPED_TRACE(c.train_rows + " " + c.norm_first + " " + c.activation);
    HostTrainer trainer;
    mixed_settings(trainer, c.train_rows);
    trainer.set("Norm First", c.norm_first);
    trainer.set("Activation", c.activation);
    ::testing::internal::GetCapturedStdout();
    ::testing::internal::CaptureStdout();
    // The fixture's capture was closed and a new one opened just before this, so the text read
    // back comes from this prepare alone. Another capture is started after reading it, because the
    // next case and TearDown both expect one to be open.
    ASSERT_EQ(trainer.prepare(*sets.train), 0) << trainer.error();
    const auto printed = ::testing::internal::GetCapturedStdout();
    ::testing::internal::CaptureStdout();
    EXPECT_NE(printed.find("Using model: MixedModel\n"), std::string::npos) << printed;
    EXPECT_EQ(trainer.error(), "None");

    auto& t = trainer_of(trainer);
    ASSERT_NE(t.mixed_model, nullptr);
    EXPECT_EQ(t.mixed_model->input_size, 3);
    EXPECT_EQ(t.mixed_model->fixed_effects, 2);
    EXPECT_EQ(t.mixed_model->num_subjects, 5);
    EXPECT_EQ(t.mixed_model->num_train, std::stoll(c.train_rows));
    EXPECT_EQ(t.mixed_model->covariance, "DotProduct");
    EXPECT_EQ(t.mixed_model->device, "cpu");
    EXPECT_EQ(t.tabular_net.ptr().get(), t.mixed_model.get());
    EXPECT_EQ(t.out_linear, nullptr);
    ASSERT_NE(t.optimizer, nullptr);
    const auto own = t.mixed_model->parameters();
    ASSERT_EQ(t.train_params.size(), c.parameters);
    ASSERT_EQ(own.size(), c.parameters);
    // Tests identity as well as order: the trained list must hold the model's own tensors, since
    // copies would be stepped without changing the fit.
    for (size_t i = 0; i < own.size(); ++i) EXPECT_TRUE(t.train_params[i].is_same(own[i])) << i;
    EXPECT_EQ(row_text(trainer.rows, 1), c.total);
    EXPECT_EQ(row_text(trainer.rows, 3), c.first_row);
  }
}

// A mixed model that cannot be fitted is refused with its own text and kept for inspection; one
// behind an image body, which its training path would never run, is refused before it is built.
TEST_F(Assembly, RefusesMixedModelsThatCannotBeFitted) {
  auto sets = testing::subject_sets(5, 10, 1, 0.5f, 1);
  ASSERT_EQ(sets.train->build(1, true), 0);
  {
    HostTrainer trainer;
    mixed_settings(trainer, "50");
    trainer.set("Num Subjects", "0");
    // These two replace the values from mixed_settings. With all 3 inputs fixed and no subjects,
    // nothing is left to form a random effect.
    trainer.set("Fixed Effects", "3");
    EXPECT_EQ(trainer.prepare(*sets.train), 1);
    EXPECT_EQ(trainer.error(),
              "MixedModel needs at least one random-effect column, got Input Size 3 and Fixed Effects 3 without "
              "subjects");
    // The refused model stays reachable, but it is not installed as the tabular network.
    EXPECT_NE(trainer_of(trainer).mixed_model, nullptr);
    EXPECT_TRUE(trainer_of(trainer).tabular_net.is_empty());
  }
  const std::string body_refusal = "Tabular Model 4 (MixedModel) fits the tabular columns alone";
  for (const size_t columns : {0u, 3u}) {
    SCOPED_TRACE(columns);
    auto images = testing::image_classes(8, 2, 28, 3);
    if (columns > 0) {
      images->tabular.assign(8 * columns, 0.5f);
      images->record.tabular = &images->tabular;
      images->record.columns = columns;
    }
    ASSERT_EQ(images->build(2, true), 0) << images->error();
    HostTrainer trainer;
    trainer.set("Tabular Model", "4");
    // Input Size agrees with the number of columns in both rounds, so a mismatch between the two
    // cannot be the cause of the refusal.
    trainer.set("Input Size", std::to_string(columns));
    EXPECT_EQ(trainer.prepare(*images), 1);
    // Searching backwards from position 0 can match at the start alone, so this is a prefix test;
    // the rest of the message is free to change.
    EXPECT_EQ(trainer.error().rfind(body_refusal, 0), 0u) << trainer.error();
    EXPECT_EQ(trainer_of(trainer).mixed_model, nullptr);
    EXPECT_EQ(trainer_of(trainer).optimizer, nullptr);
  }
}

// Each bad value has to be stopped by prepare with a message of its own. Blanks give no token at
// all, "0" parses but is no usable width, and 7 and -1 lie on either side of the accepted
// optimizer numbers.
TEST_F(Assembly, RefusesWhatWouldFailLater) {
  struct Case {
    const char* key;
    const char* value;
    std::string error_start;
  };
  const std::string layer_message = "Layer Sizes must be a space-delimited string of at least one integer or decimal.";
  for (const auto& c :
       {Case{"Layer Sizes", "  ", layer_message}, Case{"Layer Sizes", "0", "Expected an embedding width"},
        Case{"Optimizer", "7", "Expected an Optimizer of 0"}, Case{"Optimizer", "-1", "Expected an Optimizer of 0"}}) {
    auto data = testing::tabular_classes(10, 4, 2, 4);
    ASSERT_EQ(data->build(2, true), 0) << data->error();
    HostTrainer trainer;
    trainer.set("Do Image Model", "false");
    trainer.set("Input Size", "4");
    trainer.set(c.key, c.value);
    EXPECT_EQ(trainer.prepare(*data), 1) << c.key << "=" << c.value;
    EXPECT_EQ(trainer.error().rfind(c.error_start, 0), 0u) << trainer.error();
  }
  // The last token is not a number: the refusal naming it, two blanks, then the rule.
  auto data = testing::tabular_classes(10, 4, 2, 4);
  ASSERT_EQ(data->build(2, true), 0);
  HostTrainer trainer;
  // Do Image Model is left at its default although the set holds tabular rows, a mismatch that is
  // refused as well. The expected text is about Layer Sizes, so the widths have to be read before
  // the body is checked against the data.
  trainer.set("Layer Sizes", "8 x");
  EXPECT_EQ(trainer.prepare(*data), 1);
  EXPECT_EQ(trainer.error(),
            "Trainer parameter Layer Sizes, last token: \"x\" is not a whole number (stoll).  " + layer_message);
}

// Finds the concrete options type by trying each cast, as the base class has no weight decay
// accessor. An unknown type records a test failure and returns -1, a value that cannot pass for a
// real decay because prepare refuses negative ones.
double weight_decay_of(torch::optim::OptimizerOptions& options) {
  if (auto* adam = dynamic_cast<torch::optim::AdamOptions*>(&options)) return adam->weight_decay();
  if (auto* adamw = dynamic_cast<torch::optim::AdamWOptions*>(&options)) return adamw->weight_decay();
  if (auto* sgd = dynamic_cast<torch::optim::SGDOptions*>(&options)) return sgd->weight_decay();
  if (auto* agc = dynamic_cast<torch::optim::SGDAGCOptions*>(&options)) return agc->weight_decay();
  ADD_FAILURE() << "unknown optimizer options";
  return -1;
}

// Every kind takes the decay given, 0 included: AdamW's options alone start at 0.01.
TEST_F(Assembly, OptimizerKindsLearningRateAndDecay) {
  struct Case {
    int kind;
    const char* decay;
    double expected_decay;
  };
  // A decay of zero has to be written like any other value. If it were taken to mean "not set",
  // the optimizer's own default would stay in force, and for AdamW that is not zero.
  for (const auto& c : {Case{0, "0.0", 0.0}, Case{0, "0.0001", 0.0001}, Case{1, "0.0", 0.0}, Case{1, "0", 0.0},
                        Case{1, "0.0001", 0.0001}, Case{2, "0", 0.0}, Case{2, "0.5", 0.5}, Case{3, "0.0", 0.0},
                        Case{3, "0.01", 0.01}}) {
    SCOPED_TRACE(std::to_string(c.kind) + " " + c.decay);
    auto data = testing::tabular_classes(10, 4, 2, 5);
    ASSERT_EQ(data->build(2, true), 0);
    HostTrainer trainer;
    trainer.set("Do Image Model", "false");
    trainer.set("Input Size", "4");
    trainer.set("Optimizer", std::to_string(c.kind));
    trainer.set("Learning Rate", "1e-4");
    trainer.set("Weight Decay", c.decay);
    ASSERT_EQ(trainer.prepare(*data), 0) << trainer.error();
    auto& optimizer = *trainer_of(trainer).optimizer;
    EXPECT_DOUBLE_EQ(optimizer.defaults().get_lr(), 1e-4);
    EXPECT_DOUBLE_EQ(weight_decay_of(optimizer.defaults()), c.expected_decay);
    ASSERT_EQ(optimizer.param_groups().size(), 1u);
    // The defaults are what later groups would inherit, while step() reads the options of the
    // group itself. Both are checked, since a value set in the defaults alone would have no effect
    // on training.
    EXPECT_DOUBLE_EQ(weight_decay_of(optimizer.param_groups()[0].options()), c.expected_decay);
  }
}

// A decay below 0 (or not a finite number) is refused for every kind, naming the value; the
// trainer can then be prepared again with a good one.
TEST_F(Assembly, RefusesAWeightDecayBelowZero) {
  struct Case {
    int kind;
    const char* decay;
  };
  // The value nan needs a case of its own because every ordered comparison with it is false, so a
  // bare "below 0" test would let it through; inf is not below 0 either. The message repeats the
  // setting as typed, so "-1e-6" is not reformatted.
  for (const auto& c :
       {Case{0, "-1"}, Case{1, "-0.01"}, Case{2, "-1"}, Case{3, "-1e-6"}, Case{1, "nan"}, Case{0, "inf"}}) {
    SCOPED_TRACE(std::to_string(c.kind) + " " + c.decay);
    auto data = testing::tabular_classes(10, 4, 2, 5);
    ASSERT_EQ(data->build(2, true), 0);
    HostTrainer trainer;
    trainer.set("Do Image Model", "false");
    trainer.set("Input Size", "4");
    trainer.set("Optimizer", std::to_string(c.kind));
    trainer.set("Weight Decay", c.decay);
    EXPECT_EQ(trainer.prepare(*data), 1);
    EXPECT_EQ(trainer.error(), std::string("Expected a Weight Decay of 0 or more, got ") + c.decay + ".");
    EXPECT_EQ(trainer_of(trainer).optimizer, nullptr);
    // The same trainer is used again, so the refusal must not leave anything behind that blocks a
    // later prepare.
    trainer.set("Weight Decay", "0.0");
    EXPECT_EQ(trainer.prepare(*data), 0) << trainer.error();
  }
}

TEST_F(Assembly, TorchScriptBodyIsFrozenMeasuredAndPooled) {
  // A body that maps 1 x 3 x S x S to 1 x 4 x S x S (a 1 x 1 convolution written out).
  const auto path = file("body.pt");
  testing::save_script_module(path, "Body", {{"weight", torch::randn({4, 3})}},
                              "def forward(self, x):\n"
                              "  return torch.einsum('oc,bchw->bohw', self.weight, x)\n");
  struct Case {
    const char* pooling;
    const char* input_size;
    std::string expected;
  };
  // The body returns 4 channels. Max keeps one value for each, giving 4, and Cat keeps two, giving
  // 8. "Max Avg" uses a single pooling, so 4 + 10 columns = 14; with None the whole 4 x 28 x 28
  // map is flattened to 3136 values.
  for (const auto& c : {Case{"Max", "0", "4"}, Case{"Max Avg", "10", "14"}, Case{"Cat", "0", "8"},
                        Case{"None", "0", std::to_string(4 * 28 * 28)}}) {
    auto data = testing::image_classes(6, 2, 28, 6);
    // The initial Input Size counts the tabular columns beside the images.
    const auto columns = std::stoul(c.input_size);
    if (columns != 0) {
      data->tabular.assign(6 * columns, 0.5f);
      data->record.tabular = &data->tabular;
      data->record.columns = columns;
    }
    ASSERT_EQ(data->build(2, true), 0);
    HostTrainer trainer;
    trainer.set("Image Model", "4");
    trainer.set("Pretrained Path", path);
    trainer.set("Pooling Layers", c.pooling);
    trainer.set("Input Size", c.input_size);
    ASSERT_EQ(trainer.prepare(*data), 0) << trainer.error();
    auto& t = trainer_of(trainer);
    EXPECT_EQ(t.params.at("Input Size"), c.expected) << c.pooling;
    ASSERT_NE(t.script_net, nullptr);
    ASSERT_FALSE(t.train_params.empty());
    EXPECT_FALSE(t.train_params.front().requires_grad());  // frozen until the frozen epochs end
    ASSERT_NE(t.pool_head, nullptr);
  }
  auto data = testing::image_classes(6, 2, 28, 6);
  ASSERT_EQ(data->build(2, true), 0);
  HostTrainer trainer;
  // Image Model -1 with the same file gets as far as the pooling check, so the refusal is about
  // "Sum" and not about the model number.
  trainer.set("Image Model", "-1");
  trainer.set("Pretrained Path", path);
  trainer.set("Pooling Layers", "Sum");
  EXPECT_EQ(trainer.prepare(*data), 1);
  EXPECT_EQ(trainer.error(), "Pooling layers must be Avg, Max, Cat, or None");
}

// A body that cannot take the data set's rows passed assembly and failed in its first batch: an
// image body on a set without images (LeNet's conv2d on rows of columns, after the Input Size
// refusal had advised "expected Input Size 0"), a text body on one without texts (its tuple where
// the forward takes a tensor). Each is refused naming the switch, before the tabular model's
// input is checked; switched as the text says, the trainer trains.
TEST_F(Assembly, BodiesOnASetWithoutTheirKindOfRowsAreRefused) {
  const auto image_body = file("image_body.pt");
  testing::save_script_module(image_body, "ImageBody", {{"weight", torch::randn({4, 3})}},
                              "def forward(self, x):\n"
                              "  return torch.einsum('oc,bchw->bohw', self.weight, x)\n");
  const auto vocabulary = testing::write_id_vocabulary(
      std::string(VANDEL_FIXTURES_DIR) + "/tokenizers/bert-base-uncased-vocab.txt", file("bert-ids.txt"));
  const auto text_body = file("text_body.pt");
  // The table has one row of 4 values for each of the 30522 ids in the vocabulary, because
  // torch.embedding fails on an id past its end. The trailing comma in the script makes the result
  // a tuple with one element.
  testing::save_script_module(text_body, "TextBody", {{"weight", 0.1 * torch::randn({30522, 4})}},
                              "def forward(self, ids):\n  return (torch.embedding(self.weight, ids),)\n");
  using Settings = std::vector<std::pair<std::string, std::string>>;
  const Settings text_model = {{"Do Text Model", "true"},
                               {"Pretrained Path", text_body},
                               {"Tokenizer Type", "WordPiece"},
                               {"Tokenizer Path", vocabulary},
                               {"Max Seq Length", "8"}};
  // Takes the first list by value and appends the second to the copy. Settings are applied in
  // order, so on a repeated key the appended one wins.
  const auto with = [](Settings settings, const Settings& more) {
    settings.insert(settings.end(), more.begin(), more.end());
    return settings;
  };
  const auto columns = [](unsigned seed) { return testing::tabular_classes(16, 6, 2, seed); };
  const auto images = [](unsigned seed) { return testing::image_classes(16, 2, 28, seed); };
  const auto texts = [&](unsigned seed) { return testing::word_piece_texts(16, seed, vocabulary, 8); };
  // The complete message is compared, built from these two pieces with the kind of rows between
  // them. The closing bracket at the start belongs to the one each case opens before the model's
  // name.
  const std::string no_images = "), but the data set has no images: its rows are ";
  const std::string switch_off = ", which the body cannot take; expected Do Image Model false.";
  struct Case {
    const char* label;
    std::function<std::unique_ptr<HostSet>(unsigned)> data;
    Settings settings;
    std::string error;
    // Holds just the settings that must change; the rest stay in the trainer. Switching the text
    // body off, for example, leaves its path and tokenizer settings in place, and they must then
    // have no effect. Where the body file itself is wrong, the new Pretrained Path replaces the
    // old one.
    Settings fix;
  };
  const Case cases[] = {
      {"LeNet on tabular rows",
       columns,
       {{"Input Size", "6"}},
       "Do Image Model true puts an image body in front (Image Model 0, LeNet5" + no_images + "6 tabular columns" +
           switch_off,
       {{"Do Image Model", "false"}}},
      {"LeNet with the Input Size the refusal of the columns advised",
       columns,
       {{"Input Size", "0"}},
       "Do Image Model true puts an image body in front (Image Model 0, LeNet5" + no_images + "6 tabular columns" +
           switch_off,
       {{"Do Image Model", "false"}, {"Input Size", "6"}}},
      {"CustomConv2d on tabular rows",
       columns,
       {{"Image Model", "1"}, {"Input Size", "6"}},
       "Do Image Model true puts an image body in front (Image Model 1, CustomConv2d" + no_images +
           "6 tabular columns" + switch_off,
       {{"Do Image Model", "false"}}},
      {"a TorchScript image body on texts",
       texts,
       {{"Image Model", "4"}, {"Pretrained Path", image_body}},
       "Do Image Model true puts an image body in front (Image Model 4, the TorchScript body of Pretrained Path" +
           no_images + "texts" + switch_off,
       with({{"Do Image Model", "false"}}, text_model)},
      {"a text body on tabular rows",
       columns,
       with({{"Do Image Model", "false"}, {"Input Size", "6"}}, text_model),
       "Do Text Model true puts a text body in front, but the data set has no texts: its rows are 6 tabular "
       "columns; expected Do Text Model false.",
       {{"Do Text Model", "false"}}},
      {"a text body on images",
       images,
       with({{"Do Image Model", "false"}}, text_model),
       "Do Text Model true puts a text body in front, but the data set has no texts: its rows are images; expected "
       "Do Text Model false.",
       {{"Do Text Model", "false"}, {"Do Image Model", "true"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto train = c.data(61);
    auto test = c.data(62);
    ASSERT_EQ(train->build(2, true, 8), 0) << train->error();
    ASSERT_EQ(test->build(2, false), 0) << test->error();
    HostTrainer trainer;
    for (const auto& [key, value] : c.settings) trainer.set(key, value);
    EXPECT_EQ(trainer.prepare(*train), 1);
    EXPECT_EQ(trainer.error(), c.error);
    EXPECT_EQ(trainer_of(trainer).optimizer, nullptr);
    for (const auto& [key, value] : c.fix) trainer.set(key, value);
    // Runs on the trainer that was just refused, so it shows two things: the advice in the message
    // is enough to get a working setup, and the failed prepare left nothing in the way.
    testing::expect_prepares_and_trains(trainer, *train, *test);
  }
}

TEST_F(Assembly, TorchvisionOperatorsAreAvailableToScriptBodies) {
  // Debian's python3-torchvision wrote this body; it calls torchvision::nms when run.
  const auto path = file("nms.pt");
  const auto script = file("make.py");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the interpreter is started on the file.
  std::ofstream(script) << "import torch, torchvision, sys\n"
                           "class M(torch.nn.Module):\n"
                           "    def forward(self, boxes, scores):\n"
                           "        return torchvision.ops.nms(boxes, scores, 0.5)\n"
                           "torch.jit.script(M()).save(sys.argv[1])\n";
  // This needs a system Python with torch and torchvision installed; without them the exit status
  // is not 0 and the test stops here. The interpreter's error output is discarded, so run the
  // command by hand to see the cause.
  ASSERT_EQ(std::system(("/usr/bin/python3 " + script + " " + path + " 2>/dev/null").c_str()), 0);
  // Loading resolves the operators named in the script, so it throws if torchvision::nms is not
  // registered in this process.
  auto module = torch::jit::load(path);
  const auto boxes =
      torch::tensor({{0.0f, 0.0f, 10.0f, 10.0f}, {1.0f, 1.0f, 11.0f, 11.0f}, {50.0f, 50.0f, 60.0f, 60.0f}});
  // Boxes are visited from the highest score down and the result lists the indices kept in that
  // order. Box 0 comes first with 0.9, and box 2 stays despite the lowest score because it
  // overlaps nothing, which gives 0 and 2.
  const auto kept = module.forward({boxes, torch::tensor({0.9f, 0.8f, 0.7f})}).toTensor();
  // The second box overlaps the first by 81 / 119 > 0.5 and is dropped.
  EXPECT_TRUE(torch::equal(kept, torch::tensor({0, 2}, torch::kLong)));
}

}  // namespace
}  // namespace vandel

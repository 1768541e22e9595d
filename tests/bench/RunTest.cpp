// The bench run: its two progress displays, a complete run on a small generated image tree, and
// the runs that an engine call ends.

#include "Run.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ImageTree.h"
#include "LogFormat.h"
#include "TempDir.h"
#include "VdLog.h"

namespace {

using vandel::testing::ImageClass;
using Fields = std::vector<std::string>;

struct LineCase {
  const char* name;
  Fields fields;
  std::string expected;
};

void PrintTo(const LineCase& c, std::ostream* out) { *out << c.name; }

class LoadingLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(LoadingLineTest, ShowsDoneOverTotal) { EXPECT_EQ(korvet::loading_line(GetParam().fields), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Lines, LoadingLineTest,
                         ::testing::Values(LineCase{"counts", {"1000", "4000"}, "\rReading images: 1000/4000"},
                                           LineCase{"last", {"4000", "4000"}, "\rReading images: 4000/4000"},
                                           LineCase{"no total", {"7"}, "\rReading images: 7/"},
                                           LineCase{"empty", {}, "\rReading images: /"}));

class TrainingLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(TrainingLineTest, ShowsPhaseEpochBatchRowsPercentAndTheFirstResponse) {
  EXPECT_EQ(korvet::training_line(GetParam().fields), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, TrainingLineTest,
    ::testing::Values(
        // Field 3 (the rows of this batch) is never shown; fields after 8 (further responses) neither.
        LineCase{"train",
                 {"Train", "0", "1", "128", "128", "4000", "3.200000", "2.301234", "0.109375"},
                 "\rTrain epoch 0 batch 1 128/4000 3.200000% nll 2.301234 acc 0.109375"},
        LineCase{"valid",
                 {"Valid", "2", "5", "88", "600", "600", "100.000000", "0.412000", "0.913333"},
                 "\rValid epoch 2 batch 5 600/600 100.000000% nll 0.412000 acc 0.913333"},
        LineCase{"second response",
                 {"Train", "1", "2", "5", "10", "20", "50.000000", "1.5", "0.5", "9.9", "0.1"},
                 "\rTrain epoch 1 batch 2 10/20 50.000000% nll 1.5 acc 0.5"},
        LineCase{"predict",
                 {"Predict", "3", "5", "88", "600", "600", "100.000000"},
                 "\rPredict epoch 3 batch 5 600/600 100.000000%"},
        // A "Predict" message never shows a loss, even when it carries more fields.
        LineCase{"predict with more",
                 {"Predict", "3", "1", "2", "2", "9", "22.222221", "x", "y"},
                 "\rPredict epoch 3 batch 1 2/9 22.222221%"},
        // Shorter messages: what is missing shows as nothing, and the loss part needs both fields.
        LineCase{"loss without metric",
                 {"Train", "0", "1", "4", "4", "8", "50.000000", "0.7"},
                 "\rTrain epoch 0 batch 1 4/8 50.000000%"},
        LineCase{"counts only", {"Valid", "0", "1"}, "\rValid epoch 0 batch 1 / %"},
        LineCase{"empty", {}, "\r epoch  batch  / %"}));

// The callbacks put the line on standard output and never stop the engine.
TEST(ProgressCallbacks, WriteTheirLineAndAnswerZero) {
  ::testing::internal::CaptureStdout();
  const int loading = korvet::on_call({"1000", "2000"});
  const int training = korvet::on_call_({"Predict", "3", "1", "9", "9", "9", "100.000000"});
  const std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(loading, 0);
  EXPECT_EQ(training, 0);
  EXPECT_EQ(console, "\rReading images: 1000/2000\rPredict epoch 3 batch 1 9/9 100.000000%");
}

class BenchRunTest : public vandel::testing::TempDirTest {
 protected:
  void TearDown() override {
    if (HasFailure()) std::cerr << "console:\n" << console << "\nerrors:\n" << errors << std::endl;
  }

  int run(const std::string& train_dir, const std::string& valid_dir) {
    VdOptions options;
    options.train_dir = train_dir;
    options.valid_dir = valid_dir;
    std::ostringstream err;
    ::testing::internal::CaptureStdout();
    const int status = korvet::run_bench(options, err);
    console = ::testing::internal::GetCapturedStdout();
    errors = err.str();
    return status;
  }

  // The engine's defaults train a ten-class network: "Response Size" is 10.
  static std::vector<ImageClass> ten_classes(int count) {
    std::vector<ImageClass> classes;
    for (int digit = 0; digit < 10; ++digit) classes.push_back({std::to_string(digit), count});
    return classes;
  }

  std::string tree(const std::string& name, const std::vector<ImageClass>& classes) {
    vandel::testing::write_image_tree(dir() / name, classes);
    return file(name);
  }

  // The console split at carriage returns and line ends: one entry per displayed line.
  std::vector<std::string> shown_lines() const {
    std::vector<std::string> lines;
    std::string line;
    for (const char c : console) {
      if (c == '\r' || c == '\n') {
        if (!line.empty()) lines.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
  }

  std::string console;
  std::string errors;
};

// 1000 training images (one loading message), 20 validation images; the engine's defaults:
// batches of 128, three epochs.
TEST_F(BenchRunTest, CompleteRunShowsLoadingTrainingValidationAndPredictionAndSucceeds) {
  const std::string train = tree("train", ten_classes(100));
  const std::string valid = tree("valid", ten_classes(2));
  ASSERT_EQ(run(train, valid), 0);
  EXPECT_EQ(errors, "");

  // The loading display, ended by the bench's newline, before anything of the training.
  const auto loading = console.find("\rReading images: 1000/1000\n");
  const auto first_train = console.find("\rTrain epoch 0 batch 1 128/1000 12.800000% nll ");
  ASSERT_NE(loading, std::string::npos);
  ASSERT_NE(first_train, std::string::npos);
  EXPECT_LT(loading, first_train);

  const std::regex train_line(
      R"(Train epoch ([0-2]) batch ([1-8]) (\d+)/1000 (\d+\.\d{6})% nll \d+\.\d{6} acc \d\.\d{6})");
  const std::regex valid_line(R"(Valid epoch ([0-2]) batch 1 20/20 100\.000000% nll \d+\.\d{6} acc \d\.\d{6})");
  int train_lines = 0, valid_lines = 0;
  std::vector<std::string> phases;
  for (const auto& line : shown_lines()) {
    std::smatch m;
    if (std::regex_match(line, m, train_line)) {
      ++train_lines;
      // Batches of 128 rows and one of the remaining 104, which the loader's workers may finish
      // before the others.
      const int batch = std::stoi(m[2]), rows = std::stoi(m[3]);
      EXPECT_TRUE(rows == 128 * batch || rows == 128 * batch - 24) << line;
      if (batch == 8) {
        EXPECT_EQ(rows, 1000) << line;
      }
      if (phases.empty() || phases.back() != "Train " + std::string(m[1]))
        phases.push_back("Train " + std::string(m[1]));
    } else if (std::regex_match(line, m, valid_line)) {
      ++valid_lines;
      phases.push_back("Valid " + std::string(m[1]));
    } else if (line == "Predict epoch 3 batch 1 20/20 100.000000%") {
      phases.push_back("Predict");
    } else if (line.rfind("Predict", 0) == 0 || line.rfind("Valid", 0) == 0 || line.rfind("Train", 0) == 0) {
      ADD_FAILURE() << "unexpected progress line: " << line;
    }
  }
  EXPECT_EQ(train_lines, 3 * 8);
  EXPECT_EQ(valid_lines, 3);
  EXPECT_EQ(phases,
            (std::vector<std::string>{"Train 0", "Valid 0", "Train 1", "Valid 1", "Train 2", "Valid 2", "Predict"}));

  // The final pass over the validation folder, loaded again as the test set, ends the console.
  const std::string predict = "\rPredict epoch 3 batch 1 20/20 100.000000%";
  ASSERT_GE(console.size(), predict.size());
  EXPECT_EQ(console.substr(console.size() - predict.size()), predict);
}

// An empty last class folder still has its output in the final layer (labels are folder
// positions): the bench's output vector holds it, and the run completes.
TEST_F(BenchRunTest, AnEmptyLastClassFolderStillTrains) {
  auto classes = ten_classes(3);
  classes.back().count = 0;
  const std::string train = tree("train", classes);
  const std::string valid = tree("valid", ten_classes(1));
  EXPECT_EQ(run(train, valid), 0) << errors;
  EXPECT_EQ(errors, "");
}

// With the bench's logging set up, the engine's records of the folder scan (one per class folder
// of the three loads) take a line each on the console and in the log file, while the progress
// lines keep overwriting each other and stay out of the file.
TEST_F(BenchRunTest, EngineRecordsTakeALineEachBesideTheProgressLines) {
  const std::string train = tree("train", ten_classes(10));
  const std::string valid = tree("valid", ten_classes(2));
  const std::string log_file = file("run.log");
  ::testing::internal::CaptureStdout();
  korvet::setup_logging({false, true, log_file, false});
  const std::string setup_console = ::testing::internal::GetCapturedStdout();
  const int status = run(train, valid);
  spdlog::drop(vandel::log::kLoggerName);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(setup_console, "");

  const std::string time = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} )";
  const std::regex record(time +
                          R"(DEBUG Loading directory: \[[^\n\r]*/\] \(extension: jpg\) found samples: (10|2)\n)");
  std::ifstream in(log_file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  const std::string logged = bytes.str();
  ASSERT_EQ(logged.substr(0, 3), "\xEF\xBB\xBF");
  std::vector<std::string> records;
  for (size_t start = 3; start < logged.size();) {
    const size_t end = logged.find('\n', start);
    ASSERT_NE(end, std::string::npos) << logged;
    records.push_back(logged.substr(start, end + 1 - start));
    start = end + 1;
  }
  ASSERT_EQ(records.size(), 30u) << logged;
  for (const auto& line : records) {
    EXPECT_TRUE(std::regex_match(line, record)) << line;
    // The same line on the console, at the start of a console line.
    const size_t at = console.find(line);
    ASSERT_NE(at, std::string::npos) << line;
    EXPECT_TRUE(at == 0 || console[at - 1] == '\n') << line;
  }

  EXPECT_NE(console.find("\rTrain epoch 0 batch 1 100/100 100.000000% nll "), std::string::npos);
  EXPECT_NE(console.find("\rValid epoch 2 batch 1 20/20 100.000000% nll "), std::string::npos);
  const std::string predict = "\rPredict epoch 3 batch 1 20/20 100.000000%";
  ASSERT_GE(console.size(), predict.size());
  EXPECT_EQ(console.substr(console.size() - predict.size()), predict);
}

// A failing engine call ends the run at once with its error text; nothing is trained.
TEST_F(BenchRunTest, FailingEngineCallEndsTheRunWithItsErrorText) {
  const std::string ten = tree("ten", ten_classes(1));
  const std::string one = tree("one", {{"a", 4}});
  const std::string two = tree("two", {{"a", 2}, {"b", 2}});
  const std::string missing = file("missing");
  struct Case {
    const char* name;
    std::string train;
    std::string valid;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"missing training folder", missing, ten,
       "VdGetDataFromFiles on the training folder \"" + missing +
           "\" failed: Cannot train without at least 2 classes: the folder " + missing + " does not exist\n"},
      {"one training class", one, ten,
       "VdGetDataFromFiles on the training folder \"" + one +
           "\" failed: Cannot train without at least 2 classes: the folder " + one + " has one class folder, " + one +
           "/a\n"},
      {"missing validation folder", ten, missing,
       "VdGetDataFromFiles on the validation folder \"" + missing +
           "\" failed: Cannot train without at least 2 classes: the folder " + missing + " does not exist\n"},
      {"one validation class", ten, one,
       "VdGetDataFromFiles on the validation folder \"" + one +
           "\" failed: Cannot train without at least 2 classes: the folder " + one + " has one class folder, " + one +
           "/a\n"},
      // A network of two outputs for the default ten responses: refused when it is assembled.
      {"two classes", two, two,
       "VdPrepareModel failed: Expected a data set of 10 classes, the outputs that the responses need (Response "
       "Size 10), got 2 classes: the final layer has one output per class (VdDataSetNum or the class folders set the "
       "count).\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.train, c.valid), 1);
    EXPECT_EQ(errors, c.error);
    EXPECT_EQ(console.find("Reading images"), std::string::npos) << console;
    EXPECT_EQ(console.find("epoch"), std::string::npos) << console;
  }
}

// A file that is not an image stops the build of its loader, and the run with it.
TEST_F(BenchRunTest, UnreadableImageEndsTheRunAtItsLoaderBuild) {
  const std::string train = tree("train", ten_classes(1));
  const std::string valid = tree("valid", ten_classes(1));
  vandel::testing::write_file(dir() / "valid" / "7" / "broken.jpg", "not a picture");
  EXPECT_EQ(run(train, valid), 1);
  EXPECT_EQ(errors, "VdBuildLoader on the validation set failed: Cannot read image file " + valid + "/7/broken.jpg\n");
  EXPECT_EQ(console.find("epoch"), std::string::npos) << console;
}

}  // namespace

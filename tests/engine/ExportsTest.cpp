#include "Vandel.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "HostData.h"
#include "TempDir.h"
#include "engine/Handles.h"

namespace {

std::string data_error(VdDataHandle* handle) {
  std::string text;
  EXPECT_EQ(VdDataGetException(handle, &text), 0);
  return text;
}

TEST(Handles, CreateUseAndFree) {
  VdDataHandle* data = nullptr;
  VdTrainerHandle* trainer = nullptr;
  ASSERT_EQ(VdGetDataHandle(&data), 0);
  ASSERT_EQ(VdGetTrainerHandle(&trainer), 0);
  ASSERT_NE(data, nullptr);
  ASSERT_NE(trainer, nullptr);

  EXPECT_EQ(data_error(data), "None");
  std::string text;
  EXPECT_EQ(VdTrainerGetException(trainer, &text), 0);
  EXPECT_EQ(text, "None");

  const std::string batch = "Batch Size";
  EXPECT_EQ(VdDataGetParam(data, &batch, &text), 0);
  EXPECT_EQ(text, "128");

  EXPECT_EQ(VdFreeDataHandle(data), 0);
  EXPECT_EQ(VdFreeTrainerHandle(trainer), 0);
}

TEST(Handles, LastErrorSurvivesLaterSuccessfulCalls) {
  VdDataHandle* data = nullptr;
  ASSERT_EQ(VdGetDataHandle(&data), 0);
  const std::string bad = "No Such Key", good = "Seed", value = "5";
  EXPECT_EQ(VdDataSetParam(data, &bad, &value), 1);
  EXPECT_EQ(data_error(data), "Data parameter No Such Key not found.");
  EXPECT_EQ(VdDataSetParam(data, &good, &value), 0);
  EXPECT_EQ(VdDataSetNum(data, 10, 60000), 0);
  EXPECT_EQ(data_error(data), "Data parameter No Such Key not found.");
  EXPECT_EQ(data_error(data), "Data parameter No Such Key not found.");  // reading does not clear
  VdFreeDataHandle(data);
}

TEST(Handles, TrainerExportsReachTheObject) {
  VdTrainerHandle* trainer = nullptr;
  ASSERT_EQ(VdGetTrainerHandle(&trainer), 0);
  const std::string image_model = "Image Model", seven = "7", bad = "Batch size";
  EXPECT_EQ(VdTrainerSetParam(trainer, &image_model, &seven), 0);
  EXPECT_EQ(trainer->object->image_model, 4);
  EXPECT_EQ(VdTrainerSetParam(trainer, &bad, &seven), 1);
  std::string text = "untouched";
  EXPECT_EQ(VdTrainerGetParam(trainer, &image_model, &text), 0);
  EXPECT_EQ(text, "untouched");
  EXPECT_EQ(VdTrainerGetException(trainer, &text), 0);
  EXPECT_EQ(text, "Trainer parameter Batch size not found.");
  VdFreeTrainerHandle(trainer);
}

TEST(Handles, NullOrEmptyHandlesGiveOneAndNeverCrash) {
  std::string text = "untouched";
  const std::string key = "Seed", value = "1";
  EXPECT_EQ(VdGetDataHandle(nullptr), 1);
  EXPECT_EQ(VdGetTrainerHandle(nullptr), 1);
  EXPECT_EQ(VdDataGetException(nullptr, &text), 1);
  EXPECT_EQ(VdTrainerGetException(nullptr, &text), 1);
  EXPECT_EQ(VdDataSetParam(nullptr, &key, &value), 1);
  EXPECT_EQ(VdTrainerSetParam(nullptr, &key, &value), 1);
  EXPECT_EQ(VdDataGetParam(nullptr, &key, &text), 1);
  EXPECT_EQ(VdTrainerGetParam(nullptr, &key, &text), 1);
  EXPECT_EQ(VdDataSetNum(nullptr, 1, 1), 1);
  EXPECT_EQ(VdFreeDataHandle(nullptr), 0);
  EXPECT_EQ(VdFreeTrainerHandle(nullptr), 0);
  EXPECT_EQ(text, "untouched");

  VdDataHandle empty_data;  // a record whose object is gone
  VdTrainerHandle empty_trainer;
  EXPECT_EQ(VdDataSetParam(&empty_data, &key, &value), 1);
  EXPECT_EQ(VdDataGetException(&empty_data, &text), 1);
  EXPECT_EQ(VdTrainerSetParam(&empty_trainer, &key, &value), 1);
  EXPECT_EQ(VdTrainerGetParam(&empty_trainer, &key, &text), 1);
}

TEST(Handles, NullArgumentPointersAreRefusedWithAText) {
  VdDataHandle* data = nullptr;
  ASSERT_EQ(VdGetDataHandle(&data), 0);
  const std::string key = "Seed";
  EXPECT_EQ(VdDataSetParam(data, &key, nullptr), 1);
  EXPECT_EQ(data_error(data), "Expected a value, got a null pointer.");
  EXPECT_EQ(VdDataGetParam(data, nullptr, nullptr), 1);
  EXPECT_EQ(VdDataGetException(data, nullptr), 1);
  VdFreeDataHandle(data);
}

// The exported functions alone check the pointers they hand on: each refusal names the argument.
TEST(Handles, NullTrainerArgumentsAreRefusedByTheExportedFunctions) {
  VdDataHandle* data = nullptr;
  VdTrainerHandle* trainer = nullptr;
  ASSERT_EQ(VdGetDataHandle(&data), 0);
  ASSERT_EQ(VdGetTrainerHandle(&trainer), 0);
  VdModelSummary rows;
  std::vector<long> targets;
  std::vector<float> floats;
  const VdProgressCallback progress = [](const std::vector<std::string>&) { return 0; };
  struct Case {
    const char* what;
    std::function<int()> call;
    std::string error;
  };
  const Case cases[] = {
      {"prepare without data", [&] { return VdPrepareModel(trainer, nullptr, &rows); },
       "Expected a data handle, got a null one."},
      {"prepare without rows", [&] { return VdPrepareModel(trainer, data, nullptr); },
       "Expected a model summary table, got a null pointer."},
      {"train without a training set",
       [&] { return VdTrain(trainer, nullptr, nullptr, data, &targets, &floats, nullptr, &floats, progress); },
       "Expected a training data handle, got a null one."},
      {"train without a test set",
       [&] { return VdTrain(trainer, data, nullptr, nullptr, &targets, &floats, nullptr, &floats, progress); },
       "Expected a test data handle, got a null one."},
      {"predict without data", [&] { return VdPredict(trainer, nullptr, &floats, false, progress); },
       "Expected a data handle, got a null one."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), 1);
    std::string text;
    EXPECT_EQ(VdTrainerGetException(trainer, &text), 0);
    EXPECT_EQ(text, c.error);
  }
  VdFreeDataHandle(data);
  VdFreeTrainerHandle(trainer);
}

TEST(Handles, ManyHandlesCreateAndFreeCleanly) {
  // Under the sanitizer build this shows that freeing releases the record and its object.
  for (int i = 0; i < 200; ++i) {
    VdDataHandle* data = nullptr;
    VdTrainerHandle* trainer = nullptr;
    ASSERT_EQ(VdGetDataHandle(&data), 0);
    ASSERT_EQ(VdGetTrainerHandle(&trainer), 0);
    const std::string key = "Seed", value = std::to_string(i);
    ASSERT_EQ(VdDataSetParam(data, &key, &value), 0);
    ASSERT_EQ(VdTrainerSetParam(trainer, &key, &value), 0);
    ASSERT_EQ(VdFreeDataHandle(data), 0);
    ASSERT_EQ(VdFreeTrainerHandle(trainer), 0);
  }
}

class UpdateOptionsTest : public vandel::testing::TempDirTest {};

TEST_F(UpdateOptionsTest, CreatesTheSaveFolderAndMakesPathsCanonical) {
  const auto checkpoint = dir() / "model_optim.pt";
  vandel::testing::write_file(checkpoint, "x");
  VdOptions options;
  options.save_dir = (dir() / "." / "saves" / "run1").string();
  options.checkpoint = (dir() / "." / "model_optim.pt").string();
  ASSERT_EQ(VdUpdateOptions(&options), 0);
  EXPECT_TRUE(std::filesystem::is_directory(dir() / "saves" / "run1"));
  EXPECT_EQ(options.save_dir, std::filesystem::canonical(dir() / "saves" / "run1").string());
  EXPECT_EQ(options.checkpoint, std::filesystem::canonical(checkpoint).string());
  EXPECT_EQ(options.cuda_available, torch::cuda::is_available());
  EXPECT_EQ(options.device, options.cuda_available ? "cuda:0" : "cpu");
}

TEST_F(UpdateOptionsTest, EmptyCheckpointStaysEmpty) {
  VdOptions options;
  options.save_dir = dir().string();
  ASSERT_EQ(VdUpdateOptions(&options), 0);
  EXPECT_TRUE(options.checkpoint.empty());
  EXPECT_EQ(VdUpdateOptions(nullptr), 1);
}

}  // namespace

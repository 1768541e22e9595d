// The default tables of both parameter stores are interface: hosts set and read these keys by
// name, so every key and default text is pinned here.

#include <gtest/gtest.h>

#include "engine/VdData.h"
#include "engine/VdTrainer.h"

namespace {

// Checks the parameter maps of VdData and VdTrainer from the outside: first their contents in
// fresh objects, then what setParam and getParam do to them. Each test makes its own objects, so
// no setting or error text passes from one to the next. Setting replaces the text of a key already
// in the map and refuses any other, which is why the map sizes 23 and 61 recur after the calls.
// Three trainer numbers take another path: setParam parses them into int members and the map never
// holds them.
const VdParamMap kDataDefaults{
    {"Max Samples", "0"},
    {"Data File Extension", "jpg"},
    {"Batch Size", "128"},
    {"Worker Count", "4"},
    {"Seed", "0"},
    {"Continuous Loss", "MSE"},
    {"Tokenizer Path", "D:/BERT/GPT2_tokenizer.json"},
    {"Tokenizer Type", "HF"},
    {"Tokenizer CLS", "true"},
    {"Tokenizer Append", ""},
    {"Tokenizer Mask", "false"},
    {"Max Seq Length", "512"},
    {"Image Size", "28"},
    {"X Slide Sigma", "0"},
    {"Y Slide Sigma", "0"},
    {"Aspect Sigma", "0"},
    {"Yaw Sigma", "0"},
    {"Pitch Sigma", "0"},
    {"Roll Sigma", "0"},
    {"Noise Max Sigma", "0"},
    {"Blur Max Sigma", "0"},
    {"HFlip Prob", "0"},
    {"VFlip Prob", "0"},
};

// Holds 60 of the trainer's 61 keys. The missing one, "Pretrained Tabular Path", has a default
// that may change, so its test checks it apart and removes it before comparing with this table. A
// new trainer key needs a row here and a higher count in the tests that expect 61.
const VdParamMap kTrainerDefaults{
    {"Device", "auto"},
    {"Device String", "cpu"},
    {"Do Image Model", "true"},
    {"Do Text Model", "false"},
    {"Layer Sizes", "16"},
    {"Activation", "ReLU"},
    {"Dropout Probs", "0.0"},
    {"Norm", "Batch"},
    {"Norm First", "Batch"},
    {"Basis Function", "Gaussian"},
    {"Use Data As Knots", "0"},
    {"Covariance Structure", "DotProduct"},
    {"FM Layers", "0"},
    {"Num Linear", "1"},
    {"Kernel Sizes", "3"},
    {"Strides", "1"},
    {"Dilations", "1"},
    {"Pooling Layers", "Max"},
    {"Attn Heads", "1"},
    {"Pretrained Tabular", "None"},
    {"Response Type", "Nominal"},
    {"Response Size", "10"},
    {"Nominal Loss", "NLL"},
    {"Binary Loss", "BCE"},
    {"Continuous Loss", "MSE"},
    {"Margin", "1.0"},
    {"Quantiles", "0.9"},
    {"Triplet Loss Weight", "0.0"},
    {"Mixup Portion", "0.0"},
    {"L1 Penalty", "0.0"},
    {"Model Load Path", ""},
    {"Model Save Path", ""},
    {"Model Save Prefix", "model"},
    {"Pretrained Path", "D:/BERT/GPT2_body.pt"},
    {"Tokenizer Path", "D:/BERT/GPT2_tokenizer.json"},
    {"Tokenizer Type", "HF"},
    {"Tokenizer CLS", "true"},
    {"Tokenizer Append", ""},
    {"Tokenizer Mask", "false"},
    {"Max Seq Length", "512"},
    {"Fixed Effects", "0"},
    {"Num Subjects", "0"},
    {"Num Train", "0"},
    {"Image Size", "28"},
    {"Input Size", "0"},
    {"Seed", "0"},
    {"Epochs", "3"},
    {"Frozen Epochs", "3"},
    {"Learning Rate", "0.001"},
    {"Weight Decay", "0.0"},
    {"Clipping", "-1.0"},
    {"Dampening", "-1.0"},
    {"Momentum", "-1.0"},
    {"Epsilon", "-1.0"},
    {"Beta0", "-1"},
    {"Beta1", "-1"},
    {"Nesterov", "false"},
    {"AMSGrad", "false"},
    {"Batch Size", "128"},
    {"Worker Count", "4"},
};

TEST(DataParameters, HoldExactlyTheDefaultTable) {
  VdData data;
  // The equality below would also catch a wrong count, but this line reports the two numbers at
  // once.
  EXPECT_EQ(data.params.size(), 23u);
  EXPECT_EQ(data.params, kDataDefaults);
  EXPECT_EQ(data.exception_text, "None");
  EXPECT_EQ(data.num_classes, 0u);
  EXPECT_EQ(data.num_samples, 0u);
}

TEST(TrainerParameters, HoldExactlyTheDefaultTable) {
  VdTrainer trainer;
  EXPECT_EQ(trainer.params.size(), 61u);
  // The tabular body's default path is free as long as it names a TorchScript file.
  ASSERT_EQ(trainer.params.count("Pretrained Tabular Path"), 1u);
  // The text ".pt" may stand anywhere in the path, not just at its end.
  EXPECT_NE(trainer.params.at("Pretrained Tabular Path").find(".pt"), std::string::npos);
  // This is a copy, so the erase leaves the trainer's own map whole.
  auto rest = trainer.params;
  rest.erase("Pretrained Tabular Path");
  EXPECT_EQ(rest, kTrainerDefaults);
  EXPECT_EQ(trainer.exception_text, "None");
  EXPECT_EQ(trainer.embed_size, 16);
  EXPECT_EQ(trainer.image_model, 0);
  EXPECT_EQ(trainer.tabular_model, 0);
  EXPECT_EQ(trainer.optimizer_id, 0);
  // The number 0 is already a valid optimizer choice, yet no optimizer object exists and no
  // parameters are gathered until the trainer is prepared.
  EXPECT_FALSE(trainer.optimizer);
  EXPECT_TRUE(trainer.train_params.empty());
}

// The list is kept by hand and holds the 11 keys found in both default tables. A key added to both
// stores has to be added here too, or its defaults can drift apart unnoticed.
TEST(ParameterStores, SharedKeysHaveTheSameDefaultsInBoth) {
  VdData data;
  VdTrainer trainer;
  for (const char* key : {"Batch Size", "Worker Count", "Seed", "Continuous Loss", "Image Size", "Max Seq Length",
                          "Tokenizer Path", "Tokenizer Type", "Tokenizer CLS", "Tokenizer Append", "Tokenizer Mask"}) {
    // Both presence checks must come before the lookups below, since at() throws for a missing key
    // and the failure would not name it.
    ASSERT_EQ(data.params.count(key), 1u) << key;
    ASSERT_EQ(trainer.params.count(key), 1u) << key;
    EXPECT_EQ(data.params.at(key), trainer.params.at(key)) << key;
  }
}

TEST(DataParameters, UnknownKeysAreRefusedAndTheStoreNeverGrows) {
  VdData data;
  // The key differs from "Image Size" in case alone, which shows that setting compares keys
  // exactly.
  EXPECT_EQ(data.setParam("image size", "32"), 1);
  EXPECT_EQ(data.exception_text, "Data parameter image size not found.");
  // A lookup that inserts missing keys, as operator[] does, would make this 24.
  EXPECT_EQ(data.params.size(), 23u);

  EXPECT_EQ(data.setParam("Image Size", "32"), 0);
  EXPECT_EQ(data.params.at("Image Size"), "32");
  // Success leaves the last failure's text in place.
  EXPECT_EQ(data.exception_text, "Data parameter image size not found.");
}

TEST(DataParameters, GetFindsOnlyTheExactKey) {
  VdData data;
  std::string out = "untouched";
  // A miss also returns 0 and leaves the output as it was, so the result code cannot tell a miss
  // from a hit. The marker text put in beforehand can.
  EXPECT_EQ(data.getParam("batch size", &out), 0);
  EXPECT_EQ(out, "untouched");
  EXPECT_EQ(data.getParam("Batch Size", &out), 0);
  EXPECT_EQ(out, "128");
}

// The requested key is turned to lower case before the lookup, while the stored keys stay as they
// are. "Device" is therefore sought as "device" and missed, and "EMBED_SIZE" is sought as
// "embed_size" and found.
TEST(TrainerParameters, GetLooksUpTheLowerCaseKey) {
  VdTrainer trainer;
  std::string out = "untouched";
  EXPECT_EQ(trainer.getParam("Device", &out), 0);
  EXPECT_EQ(out, "untouched");
  // The entry goes straight into the map because setParam takes no key that is not there yet.
  trainer.params["embed_size"] = "24";  // written by model assembly
  EXPECT_EQ(trainer.getParam("EMBED_SIZE", &out), 0);
  EXPECT_EQ(out, "24");
}

TEST(TrainerParameters, UnknownKeysAreRefusedAndNoReaderKeysAccepted) {
  VdTrainer trainer;
  EXPECT_EQ(trainer.setParam("Batch size", "3"), 1);
  EXPECT_EQ(trainer.exception_text, "Trainer parameter Batch size not found.");
  EXPECT_EQ(trainer.setParam("Model Save Path", "/tmp/x"), 0);
  EXPECT_EQ(trainer.setParam("Clipping", "0.5"), 0);
  EXPECT_EQ(trainer.params.at("Clipping"), "0.5");
  // Both accepted calls replaced existing texts, so the count stays at 61.
  EXPECT_EQ(trainer.params.size(), 61u);
}

// One setParam call on a fresh trainer and what it must leave behind. In the refused cases the
// stored value is 1, the number the test puts into the members first.
struct NumberCase {
  std::string key;
  std::string value;
  int result;
  int stored;                  // the member's value afterwards
  std::string error = "None";  // the error text afterwards
};

class TrainerNumberTest : public ::testing::TestWithParam<NumberCase> {};

TEST_P(TrainerNumberTest, IsKeptOutsideTheStore) {
  const auto& c = GetParam();
  VdTrainer trainer;
  // The start value 1 differs from the default 0 and from every number an accepted case stores. A
  // refused text that reset the member, or an accepted one that never reached it, would therefore
  // show.
  trainer.image_model = trainer.tabular_model = trainer.optimizer_id = 1;
  EXPECT_EQ(trainer.setParam(c.key, c.value), c.result);
  // Any key other than the first two reads the optimizer number, so a case for a further number
  // needs its own branch here.
  const int member = c.key == "Image Model"     ? trainer.image_model
                     : c.key == "Tabular Model" ? trainer.tabular_model
                                                : trainer.optimizer_id;
  EXPECT_EQ(member, c.stored);
  EXPECT_EQ(trainer.params.count(c.key), 0u);
  EXPECT_EQ(trainer.params.size(), 61u);
  EXPECT_EQ(trainer.exception_text, c.error);
}

// The texts follow std::stoi: leading blanks are skipped, reading stops at the first character
// that is no digit, a text without a leading number is refused, and so is one beyond int, such as
// 99999999999 against a maximum of 2147483647. The cap comes after parsing and has no lower bound:
// "7" becomes 4 for the image model, while "-2" stays -2.
INSTANTIATE_TEST_SUITE_P(Cases, TrainerNumberTest,
                         ::testing::Values(NumberCase{"Image Model", "7", 0, 4},    // capped at 4
                                           NumberCase{"Image Model", "-2", 0, -2},  // negatives pass
                                           NumberCase{"Image Model", "3", 0, 3},
                                           NumberCase{"Image Model", "2abc", 0, 2},  // the leading number
                                           NumberCase{"Image Model", "abc", 1, 1,
                                                      "Trainer parameter Image Model: \"abc\" is not a whole "
                                                      "number (stoi)."},
                                           NumberCase{"Tabular Model", " 4", 0, 4},
                                           NumberCase{"Tabular Model", "", 1, 1,
                                                      "Trainer parameter Tabular Model: \"\" is not a whole "
                                                      "number (stoi)."},
                                           NumberCase{"Tabular Model", "99999999999", 1, 1,
                                                      "Trainer parameter Tabular Model: \"99999999999\" is out of "
                                                      "range for an int (stoi)."},
                                           NumberCase{"Optimizer", "3", 0, 3},
                                           NumberCase{"Optimizer", "SGD", 1, 1,
                                                      "Trainer parameter Optimizer: \"SGD\" is not a whole "
                                                      "number (stoi)."},
                                           NumberCase{"Optimizer", "-1", 0, -1}));

TEST(DataObject, SetNumChangesOnlyTheCounts) {
  VdData data;
  // The class count comes first and the sample count second.
  EXPECT_EQ(data.setNum(10, 60000), 0);
  EXPECT_EQ(data.num_classes, 10u);
  EXPECT_EQ(data.num_samples, 60000u);
  EXPECT_EQ(data.params, kDataDefaults);
}

}  // namespace

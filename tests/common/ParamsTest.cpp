/*
 * Drives the readers of numeric settings over small text maps, then over the exported host calls.
 * The first tests build a store from a map, read one key as an int, long long, float or double,
 * and compare the value or the exact refusal text. The last test changes one setting at a time on
 * live data and trainer handles. It expects status 1 with the message kept on that handle, and
 * then success on the same handle once the text is corrected.
 */
#include "common/Params.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Expect.h"
#include "HostData.h"

namespace {

using vandel::data_params;
using vandel::param_double;
using vandel::param_float;
using vandel::param_int;
using vandel::param_long;
using vandel::Range;
using vandel::trainer_params;

// A number is read as the standard conversions read it, so that every value hosts set today keeps
// its meaning; only a text without a number, or with one its type cannot hold, is refused.
TEST(Params, NumbersAreTheLeadingNumberOfTheirText) {
  // Leading blanks are skipped and reading stops at the first character that cannot continue the
  // number: " 12 epochs" gives 12 and "1e-3x" gives 0.001.
  const VdParamMap values{{"Epochs", " 12 epochs"}, {"Learning Rate", "1e-3x"}, {"Seed", "-7"}};
  const auto store = trainer_params(values);
  EXPECT_EQ(param_int(store, "Epochs"), 12);
  EXPECT_EQ(param_long(store, "Seed"), -7);
  EXPECT_DOUBLE_EQ(param_double(store, "Learning Rate"), 1e-3);
  EXPECT_FLOAT_EQ(param_float(store, "Learning Rate"), 1e-3f);
}

TEST(Params, RefusalsNameTheStoreTheKeyTheTextAndWhatItTakes) {
  // The callable chooses both the store and the reader, so one loop covers the "Trainer" and
  // "Data" wordings as well as the conversions named in brackets at the end of the messages.
  struct Case {
    const char* what;
    std::function<void(const VdParamMap&)> read;
    std::string value;
    std::string refusal;
  };
  // Empty text is refused in the same words as text without digits. A number too large for its
  // type gets another wording but the same exception type, std::invalid_argument, although the
  // standard conversions throw std::out_of_range for it.
  const Case cases[] = {
      {"a trainer number", [](const VdParamMap& v) { param_double(trainer_params(v), "Key"); }, "abc",
       "Trainer parameter Key: \"abc\" is not a number (stod)."},
      {"a data count", [](const VdParamMap& v) { param_int(data_params(v), "Key"); }, "",
       "Data parameter Key: \"\" is not a whole number (stoi)."},
      // 2^31 is one past the largest int; 2^63 one past the largest long long.
      {"an int too large", [](const VdParamMap& v) { param_int(data_params(v), "Key"); }, "2147483648",
       "Data parameter Key: \"2147483648\" is out of range for an int (stoi)."},
      {"a long long too large", [](const VdParamMap& v) { param_long(data_params(v), "Key"); }, "9223372036854775808",
       "Data parameter Key: \"9223372036854775808\" is out of range for a long long (stoll)."},
      // The largest float is about 3.4e38.
      {"a float too large", [](const VdParamMap& v) { param_float(trainer_params(v), "Key"); }, "1e39",
       "Trainer parameter Key: \"1e39\" is out of range for a float (stof)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const VdParamMap values{{"Key", c.value}};
    EXPECT_THROWS_WITH(c.read(values), std::invalid_argument, c.refusal);
  }
  // A key that is absent is told apart from a key with bad text by its type: std::out_of_range
  // here, std::invalid_argument above.
  const VdParamMap none;
  EXPECT_THROWS_WITH(param_int(trainer_params(none), "Epochs"), std::out_of_range,
                     "Trainer parameter Epochs not found.");
}

TEST(Params, ARangeTakesFiniteNumbersBetweenItsBoundsOnly) {
  // A Range written {0} has a lower bound alone, so 1e300 passes, yet infinity and nan are still
  // refused. With {0, 1} both bounds belong to the range.
  struct Case {
    std::string value;
    Range range;
    const char* refusal;  // nullptr: taken
  };
  const Case cases[] = {
      {"0", {0, 1}, nullptr},
      {"1", {0, 1}, nullptr},
      {"0.25", {0, 1}, nullptr},
      {"1.0001", {0, 1}, "Trainer parameter Key: \"1.0001\" given, expected a number from 0 to 1."},
      {"-1e-9", {0, 1}, "Trainer parameter Key: \"-1e-9\" given, expected a number from 0 to 1."},
      {"nan", {0, 1}, "Trainer parameter Key: \"nan\" given, expected a number from 0 to 1."},
      {"1e300", {0}, nullptr},
      {"-0.5", {0}, "Trainer parameter Key: \"-0.5\" given, expected a finite number of 0 or more."},
      {"inf", {0}, "Trainer parameter Key: \"inf\" given, expected a finite number of 0 or more."},
      {"-nan", {0}, "Trainer parameter Key: \"-nan\" given, expected a finite number of 0 or more."},
      {"x", {0}, "Trainer parameter Key: \"x\" is not a number (stod)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const VdParamMap values{{"Key", c.value}};
    if (c.refusal == nullptr) {
      // An accepted number comes back as the plain conversion gives it; the range refuses values
      // and does not clamp them.
      EXPECT_DOUBLE_EQ(param_double(trainer_params(values), "Key", c.range), std::stod(c.value));
      continue;
    }
    EXPECT_THROWS_WITH(param_double(trainer_params(values), "Key", c.range), std::invalid_argument, c.refusal);
  }
}

}  // namespace

// What a host meets: each call that reads a number names the store and key of a text without
// one, and the objects work once the setting is right.
TEST(ParamsAtTheBoundary, TheCallThatReadsANumberNamesItsKey) {
  using vandel::testing::HostTrainer;
  auto data = vandel::testing::tabular_classes(64, 6, 3, 1);
  const auto quiet = [](std::vector<std::string>) { return 0; };
  // This build has to succeed first, so that the failures below can come from nothing but the one
  // key changed before each call.
  ASSERT_EQ(data->build(3, true, 16), 0) << data->error();
  data->set("Batch Size", "abc");
  EXPECT_EQ(VdBuildLoader(data->handle, &data->record, quiet), 1);
  EXPECT_EQ(data->error(), "Data parameter Batch Size: \"abc\" is not a whole number (stoi).");
  data->set("Batch Size", "16");
  // 99999999999 is above 2147483647, the largest int. The loader reads this key as an int, so the
  // text is refused rather than cut down.
  data->set("Seed", "99999999999");
  EXPECT_EQ(VdBuildLoader(data->handle, &data->record, quiet), 1);
  EXPECT_EQ(data->error(), "Data parameter Seed: \"99999999999\" is out of range for an int (stoi).");
  data->set("Seed", "1");
  // The two refused builds leave the handle usable: the same one builds once both texts are
  // numbers again.
  ASSERT_EQ(VdBuildLoader(data->handle, &data->record, quiet), 0) << data->error();

  HostTrainer trainer;
  trainer.set("Do Image Model", "false");
  trainer.set("Input Size", "6");
  trainer.set("Learning Rate", "abc");
  EXPECT_EQ(trainer.prepare(*data), 1);
  EXPECT_EQ(trainer.error(), "Trainer parameter Learning Rate: \"abc\" is not a number (stod).");
  trainer.set("Learning Rate", "0.01");
  ASSERT_EQ(trainer.prepare(*data), 0) << trainer.error();

  auto test = vandel::testing::tabular_classes(64, 6, 3, 2);
  ASSERT_EQ(test->build(3, false, 16), 0) << test->error();
  // Changed only after prepare has succeeded, because this key is read by the training call and
  // not by prepare.
  trainer.set("Epochs", "abc");
  // The output buffers are sized for the 64 test samples: one target, 16 embedding values and 3
  // class scores per sample.
  std::vector<long> targets(64);
  std::vector<float> embeddings(64 * 16), predictions(64 * 3);
  std::vector<unsigned char> unused;
  EXPECT_EQ(
      VdTrain(trainer.handle, data->handle, nullptr, test->handle, &targets, &embeddings, &unused, &predictions, quiet),
      1);
  EXPECT_EQ(trainer.error(), "Trainer parameter Epochs: \"abc\" is not a whole number (stoi).");
  trainer.set("Epochs", "1");
  EXPECT_EQ(
      VdTrain(trainer.handle, data->handle, nullptr, test->handle, &targets, &embeddings, &unused, &predictions, quiet),
      0)
      << trainer.error();
}

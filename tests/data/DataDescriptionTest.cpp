/*
 * Feeds small host descriptions to `check_description` and compares the refusals, word by word
 * where the message is known in full. The tests are table driven: each row holds a name, a change
 * and the expected message, and the loop builds a new `Host`, resets the parameters, applies the
 * change and runs the check. One row therefore shows the effect of one change to a description
 * that is otherwise accepted. The tests cover counts and sizes, values that are not finite,
 * censoring flags and labels of no column, and each also has inputs that must pass.
 */
#include "data/DataDescription.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "DescribedHost.h"
#include "Expect.h"
#include "engine/VdData.h"

namespace {

using Host = vandel::testing::DescribedHost;

VdParamMap defaults() { return VdData().params; }

class DataDescription : public ::testing::Test {
 protected:
  // Reads the fixture's `params`, so a test sets those before the call. The record points into the
  // vectors of `host`, which is why a change to `h.tabular` or `h.labels` reaches the check
  // without touching the record.
  void check(Host& host) { vandel::check_description(host.record, params); }

  // Fresh for each test, but shared by all cases of one test: a loop has to reset it, or a loss
  // set by one case would carry over to the next.
  VdParamMap params = defaults();
};

TEST_F(DataDescription, RefusesHostArraysThatDoNotMatchTheirCounts) {
  struct Case {
    const char* what;
    std::function<void(Host&, VdParamMap&)> change;
    const char* message;
  };
  // The unchanged host has 2 rows, 2 columns, 1 label column and two images of width 3 and height
  // 2, so 4 tabular values, 2 labels and 6 values per plane are the least that pass.
  const Case cases[] = {
      {"short tabular", [](Host& h, VdParamMap&) { h.tabular.pop_back(); },
       "Tabular values: 3 given, expected at least 4 (2 x 2)"},
      {"short labels", [](Host& h, VdParamMap&) { h.labels.pop_back(); }, "Labels: 1 given, expected at least 2"},
      {"survival labels without their event column", [](Host& h, VdParamMap& p) { p["Continuous Loss"] = "CoxPH"; },
       "Survival labels: 2 given, expected at least 4 (2 x 2)"},
      {"short per-row values", [](Host& h, VdParamMap&) { h.row_values.pop_back(); },
       "Per-row values: 1 given, expected at least 2"},
      {"short per-column values", [](Host& h, VdParamMap&) { h.column_values.pop_back(); },
       "Per-column values: 1 given, expected at least 2"},
      {"one size number", [](Host& h, VdParamMap&) { h.sizes[1].pop_back(); },
       "Size of image 1: 1 given, expected at least 2"},
      {"zero width",
       [](Host& h, VdParamMap&) {
         // Width comes first. A width of 0 asks for 2 x 0 = 0 values per plane, which the 6
         // present would satisfy, so the length of the planes cannot reveal it.
         h.sizes[0] = {0, 2};
       },
       "Size of image 0: width 0 and height 2 given, expected both 1 or more"},
      {"negative height",
       [](Host& h, VdParamMap&) {
         h.sizes[1] = {3, -1};
       },
       "Size of image 1: width 3 and height -1 given, expected both 1 or more"},
      {"two planes", [](Host& h, VdParamMap&) { h.planes[0].pop_back(); },
       "Planes of image 0: 2 given, expected at least 3"},
      {"short plane", [](Host& h, VdParamMap&) { h.planes[1][2].pop_back(); },
       "Plane 2 of image 1: 5 given, expected at least 6 (2 x 3)"},
      {"a plane that is too narrow for a larger size",
       [](Host& h, VdParamMap&) {
         // Width 4 and height 2 need 8 values where the plane holds 6; the message writes the
         // product as height x width.
         h.sizes[0] = {4, 2};
       },
       "Plane 0 of image 0: 6 given, expected at least 8 (2 x 4)"},
      {"no sizes", [](Host& h, VdParamMap&) { h.record.image_sizes = nullptr; },
       "Image sizes are missing for the in-memory images"},
      {"fewer sizes than images", [](Host& h, VdParamMap&) { h.sizes.pop_back(); },
       "Image sizes: 1 given, expected at least 2"},
      {"more rows than images",
       [](Host& h, VdParamMap&) {
         // The arrays grow with the row count (3 x 2 = 6 tabular values, 3 labels, 3 row values),
         // which leaves the two images as the only count that disagrees.
         h.record.rows = 3;
         h.tabular.resize(6);
         h.labels.resize(3);
         h.row_values.resize(3);
       },
       "Images (one per row): 2 given, expected 3"},
      {"paths beside planes of another count",
       [](Host& h, VdParamMap&) {
         // The planes stay in the record here, so the single path is measured against the 2 images
         // and not against the rows.
         h.paths = {"a.jpg"};
         h.record.image_paths = &h.paths;
       },
       "Image paths (one per in-memory image): 1 given, expected 2"},
      {"paths of another count than rows",
       [](Host& h, VdParamMap&) {
         h.paths = {"never-read.jpg"};
         // Without planes the paths are the images, and their count is compared with the rows.
         h.record.images = nullptr;
         h.record.image_paths = &h.paths;
       },
       "Image paths (one per row): 1 given, expected 2"},
      {"fewer texts than images",
       [](Host& h, VdParamMap&) {
         h.texts = {"one"};
         h.record.texts = &h.texts;
       },
       "Texts (one per image): 1 given, expected 2"},
      {"an empty text list beside images", [](Host& h, VdParamMap&) { h.record.texts = &h.texts; },
       "Texts (one per image): 0 given, expected 2"},
      {"texts of another count than rows",
       [](Host& h, VdParamMap&) {
         h.texts = {"one", "two", "three"};
         h.record.texts = &h.texts;
         // With the images gone the three texts are held against the 2 rows; the message says "per
         // row" instead of "per image".
         h.record.images = nullptr;
       },
       "Texts (one per row): 3 given, expected 2"},
      {"Max Seq Length 0",
       [](Host& h, VdParamMap& p) {
         // Two texts match the two images, so their count passes and the length is what gets
         // refused.
         h.texts = {"one", "two"};
         h.record.texts = &h.texts;
         p["Max Seq Length"] = "0";
       },
       "Max Seq Length: 0 given, expected 1 or more"},
      {"negative Max Seq Length",
       [](Host& h, VdParamMap& p) {
         h.texts = {"one", "two"};
         h.record.texts = &h.texts;
         p["Max Seq Length"] = "-4";
       },
       "Max Seq Length: -4 given, expected 1 or more"},
      {"zero image size", [](Host& h, VdParamMap& p) { p["Image Size"] = "0"; },
       "Image Size: 0 given, expected 1 or more"},
      {"rows times columns beyond memory",
       [](Host& h, VdParamMap&) {
         // The product exceeds `size_t`: with 64 bits, (2^63 - 1) x 3 wraps to 2^63 - 3. Only the
         // end of the message is expected, as the numbers depend on the width of `size_t`.
         h.record.rows = std::numeric_limits<size_t>::max() / 2;
         h.record.columns = 3;
       },
       "do not fit in memory"},
  };
  {
    // The unchanged host must pass, otherwise a refusal below could come from the host itself and
    // not from the case's change.
    Host sound;
    EXPECT_NO_THROW(check(sound));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Host host;
    params = defaults();
    c.change(host, params);
    EXPECT_THROWS_WITH(check(host), std::invalid_argument, ::testing::HasSubstr(c.message));
  }
}

// A value that is not a finite number would make every output and every loss of the network NaN:
// the build names the array, the row, the column and the value.
TEST_F(DataDescription, RefusesHostValuesThatAreNotFiniteNamingWhere) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    std::function<void(Host&, VdParamMap&)> change;
    const char* message;
  };
  // Values lie row by row, so with two columns index 3 is row 1, column 1 and index 2 is row 1,
  // column 0. The sign of a NaN must not show in the text, while that of an infinity must.
  const Case cases[] = {
      {"a NaN tabular value", [&](Host& h, VdParamMap&) { h.tabular[3] = kNaN; },
       "Tabular values: row 1, column 1 holds nan, expected a finite number"},
      {"a negative NaN reads as NaN", [&](Host& h, VdParamMap&) { h.tabular[2] = -kNaN; },
       "Tabular values: row 1, column 0 holds nan, expected a finite number"},
      {"an infinite tabular value", [&](Host& h, VdParamMap&) { h.tabular[0] = kInf; },
       "Tabular values: row 0, column 0 holds inf, expected a finite number"},
      {"an infinite label", [&](Host& h, VdParamMap&) { h.labels[1] = -kInf; },
       "Labels: row 1, column 0 holds -inf, expected a finite number"},
      {"a NaN survival time",
       [&](Host& h, VdParamMap& p) {
         // This loss makes each row take two labels, so index 3 of the four is row 1, column 1.
         p["Continuous Loss"] = "CoxPH";
         h.labels = {0, 3.5f, 1, kNaN};
       },
       "Survival labels: row 1, column 1 holds nan, expected a finite number"},
      {"a NaN event",
       [&](Host& h, VdParamMap& p) {
         p["Continuous Loss"] = "CoxPH";
         // The NaN sits in the flag column, yet the expected refusal is the one for values that
         // are not finite, not the one for flags.
         h.labels = {kNaN, 3.5f, 1, 2};
       },
       "Survival labels: row 0, column 0 holds nan, expected a finite number"},
      {"a NaN row value", [&](Host& h, VdParamMap&) { h.row_values[1] = kNaN; },
       "Per-row values: row 1 holds nan, expected a finite number"},
      {"an infinite column value", [&](Host& h, VdParamMap&) { h.column_values[1] = kInf; },
       "Per-column values: column 1 holds inf, expected a finite number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Host host;
    params = defaults();
    c.change(host, params);
    EXPECT_THROWS_WITH(check(host), std::invalid_argument, c.message);
  }
  // Only what the counts describe is read: a NaN beyond the rows is never part of the set.
  Host longer;
  // Two rows of two columns end at index 3 and the labels at index 1; the NaNs land just behind,
  // at 4 and 2.
  longer.tabular.push_back(kNaN);
  longer.labels.push_back(kNaN);
  EXPECT_NO_THROW(check(longer));
  // Extreme finite values are numbers like any other.
  Host extreme;
  extreme.tabular = {std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
                     std::numeric_limits<float>::denorm_min(), 0.0f};
  EXPECT_NO_THROW(check(extreme));
}

// With survival labels the first value of each row is the censoring flag: 1 for a censored time,
// 0 for an observed event (the dataset keeps 1 minus it as the event). Only those two values
// are flags; the check reads every row and shows the value as the float it is.
TEST_F(DataDescription, SurvivalLabelsTakeCensoringFlagsOfZeroAndOneOnly) {
  struct Case {
    float flag;         // of row 1; row 0 holds 0
    const char* shown;  // nullptr: accepted
  };
  // Negative zero equals zero and passes. The float next above 1 is refused, so there is no
  // tolerance, and it has to be shown as 1.0000001 since fewer digits would read as a valid 1.
  const Case cases[] = {
      {0.0f, nullptr}, {1.0f, nullptr},           {-0.0f, nullptr}, {2.0f, "2"},       {0.5f, "0.5"},
      {-3.0f, "-3"},   {1.0000001f, "1.0000001"}, {-1.0f, "-1"},    {1e-45f, "1e-45"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag);
    Host host;
    params = defaults();
    params["Continuous Loss"] = "CoxPH";
    // Index 2 is the first value of row 1. Row 0 keeps a valid flag, so a check that stopped after
    // the first row would miss the bad ones.
    host.labels = {0, 3.5f, c.flag, 2};
    if (c.shown == nullptr) {
      EXPECT_NO_THROW(check(host));
      continue;
    }
    EXPECT_THROWS_WITH(check(host), std::invalid_argument,
                       std::string("Survival labels: row 1, column 0 holds ") + c.shown +
                           ", expected a censoring flag of 0 (event observed) or 1 (censored)");
  }
  // Without survival labels the same values are labels like any other.
  Host plain;
  // The loop left the survival loss in `params`; without this reset 2 would be read as a flag and
  // refused.
  params = defaults();
  plain.labels = {2, 0.5f};
  EXPECT_NO_THROW(check(plain));
}

struct LabelColumnsCase {
  const char* what;
  std::function<void(Host&, VdParamMap&)> change;
  const char* message;  // empty: accepted
};

// Labels of no column give targets whose labels part is empty, which no loss can read; where the
// targets are the sample indexes, or no labels are given, nothing reads a label column.
TEST_F(DataDescription, LabelsOfNoColumnAreRefusedWhereTheTargetsTakeThem) {
  const LabelColumnsCase cases[] = {
      {"labels", [](Host&, VdParamMap&) {}, "label_columns: 0 given, expected 1 or more for the 2 labels given"},
      {"survival labels",
       [](Host& h, VdParamMap& p) {
         p["Continuous Loss"] = "CoxPH";
         h.labels = {0, 3.5f, 1, 2};
       },
       "label_columns: 0 given, expected 1 or more for the 4 labels given"},
      {"labels beside index targets", [](Host& h, VdParamMap&) { h.record.index_target = true; }, ""},
      {"an empty label list", [](Host& h, VdParamMap&) { h.labels.clear(); }, ""},
      {"no labels", [](Host& h, VdParamMap&) { h.record.labels = nullptr; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Host host;
    params = defaults();
    // Set before the change, so every case starts from no label column. The labels needed are then
    // 2 x 0 = 0, which any list satisfies, so a length check alone would accept them.
    host.record.label_columns = 0;
    c.change(host, params);
    // Acceptance is marked by an empty string here, not by a null pointer as in the flag cases, so
    // the first character decides.
    if (*c.message == '\0') {
      EXPECT_NO_THROW(check(host));
    } else {
      EXPECT_THROWS_WITH(check(host), std::invalid_argument, c.message);
    }
  }
}

}  // namespace

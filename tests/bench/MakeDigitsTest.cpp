// The make_digits program as a user runs it: its options, its refusals and the set it writes.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Program.h"
#include "TempDir.h"

namespace {

namespace fs = std::filesystem;

const std::string kUsage =
    "Usage: make_digits <folder> [training images per class] [validation images per class] [seed]\n";

class MakeDigitsTest : public vandel::testing::TempDirTest {
 protected:
  // MAKE_DIGITS_PROGRAM must be defined by the build. The relative folder "out" in the arguments
  // ends up under dir(), where the tests look for it.
  vandel::testing::ProgramOutcome run(const std::vector<std::string>& args) {
    return vandel::testing::run_program(MAKE_DIGITS_PROGRAM, args, dir());
  }
};

TEST_F(MakeDigitsTest, HelpShowsTheUsageAndWritesNothing) {
  // Help comes first, whatever else is given.
  const std::vector<std::vector<std::string>> cases = {
      {"--help"}, {"-h"}, {"out", "--help"}, {"out", "3", "-h", "--bogus"}};
  for (const auto& args : cases) {
    std::string shown;
    for (const auto& arg : args) shown += arg + " ";
    SCOPED_TRACE(shown);
    const auto outcome = run(args);
    EXPECT_EQ(outcome.status, 0);
    // rfind from position 0 tests only the beginning, so the help may go on after the usage line.
    EXPECT_EQ(outcome.out.rfind(kUsage, 0), 0u) << outcome.out;
    EXPECT_EQ(outcome.err, "");
    EXPECT_TRUE(fs::is_empty(dir()));
  }
}

TEST_F(MakeDigitsTest, RefusesUnknownOptionsAndWrongArguments) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Status 2 means the command line has the wrong shape, and the usage is shown; status 1 means a
  // count has a bad value, and only that value is explained. Options are refused after valid
  // arguments too, as "--seed" shows.
  const std::vector<Case> cases = {
      {{"--bogus"}, 2, "make_digits: unknown option \"--bogus\", expected -h or --help\n" + kUsage},
      {{"-x", "out"}, 2, "make_digits: unknown option \"-x\", expected -h or --help\n" + kUsage},
      {{"out", "5", "--seed", "3"}, 2, "make_digits: unknown option \"--seed\", expected -h or --help\n" + kUsage},
      {{}, 2, kUsage},
      {{"out", "1", "2", "3", "4"}, 2, kUsage},
      // A negative count is a number, not an option.
      {{"out", "-5"},
       1,
       "make_digits: training images per class: \"-5\" given, expected a whole number of 1 or more\n"},
      {{"out", "1", "x"},
       1,
       "make_digits: validation images per class: \"x\" given, expected a whole number of 1 or more\n"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& arg : c.args) shown += arg + " ";
    SCOPED_TRACE(shown);
    const auto outcome = run(c.args);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, c.err);
    // Holds even where a valid folder name comes first: with "out", "1", "x" the bad count must be
    // found before "out" is created.
    EXPECT_TRUE(fs::is_empty(dir()));
  }
}

TEST_F(MakeDigitsTest, WritesTenClassFoldersPerSet) {
  // Two training images and one validation image for each of ten digits, with seed 7, give the 20
  // and 10 in the message.
  const auto outcome = run({"out", "2", "1", "7"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "Wrote 20 training and 10 validation images under out\n");
  EXPECT_EQ(outcome.err, "");
  for (const auto& [set, per_class] : std::vector<std::pair<std::string, int>>{{"train", 2}, {"valid", 1}}) {
    for (int digit = 0; digit < 10; ++digit) {
      const fs::path folder = dir() / "out" / set / std::to_string(digit);
      SCOPED_TRACE(folder.string());
      int files = 0;
      // A missing class folder makes the iterator throw, which GoogleTest reports as a failure of
      // this test.
      for (const auto& entry : fs::directory_iterator(folder)) {
        EXPECT_EQ(entry.path().extension(), ".jpg");
        ++files;
      }
      EXPECT_EQ(files, per_class);
    }
  }
}

}  // namespace

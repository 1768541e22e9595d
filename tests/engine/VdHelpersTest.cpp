/*
 * Checks text splitting, seed parsing, the tick counter, file loading, byte formatting and console
 * output against fixed expectations. The splitting and byte-count checks are table driven: each
 * row of a case struct reaches a TEST_P body, which makes one call and compares the result. File
 * checks work inside a temporary directory fixture, and output checks capture stdout around the
 * call. Results that depend on the clock or the machine are held to bounds or labels, not exact
 * values.
 */
#include "VdHelpers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "Deadline.h"
#include "Expect.h"
#include "TempDir.h"

namespace {

using Tokens = std::vector<std::string>;

struct SplitCase {
  std::string text;
  std::string delimiter;
  Tokens expected;
};

class SplitTest : public ::testing::TestWithParam<SplitCase> {};

// Empty pieces in front of a delimiter are dropped, but whatever follows the last delimiter is
// kept even when empty. So "::a" gives just "a", "a::" gives "a" and "", and "::::" gives a single
// "".
TEST_P(SplitTest, GivesTheNonEmptyPiecesThenAlwaysTheLastOne) {
  const auto& c = GetParam();
  EXPECT_EQ(split(c.text, c.delimiter), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, SplitTest,
                         ::testing::Values(SplitCase{"a::b::c", "::", {"a", "b", "c"}}, SplitCase{"::a", "::", {"a"}},
                                           SplitCase{"a::", "::", {"a", ""}}, SplitCase{"", "::", {""}},
                                           SplitCase{"a::::b", "::", {"a", "b"}}, SplitCase{"::::", "::", {""}},
                                           SplitCase{"abc", "::", {"abc"}},
                                           SplitCase{"body.layer1.0.conv", ".", {"body", "layer1", "0", "conv"}},
                                           SplitCase{"a:b", ":::", {"a:b"}},
                                           // No endless loop on an empty delimiter: the whole text.
                                           SplitCase{"a::b", "", {"a::b"}}, SplitCase{"", "", {""}}));

struct SplitsCase {
  std::string text;
  char separator;
  Tokens expected;
};

class SplitsTest : public ::testing::TestWithParam<SplitsCase> {};

// Unlike split, an empty tail is dropped too: "Nominal,,Continuous," gives two tokens, and empty
// or all-blank text gives an empty list, not one holding "".
TEST_P(SplitsTest, DropsEveryEmptyPiece) {
  const auto& c = GetParam();
  EXPECT_EQ(splits(c.text, c.separator), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, SplitsTest,
                         ::testing::Values(SplitsCase{"16 32  64", ' ', {"16", "32", "64"}}, SplitsCase{"", ' ', {}},
                                           SplitsCase{"0.9", ' ', {"0.9"}},
                                           SplitsCase{"  lead and trail  ", ' ', {"lead", "and", "trail"}},
                                           SplitsCase{"Nominal,,Continuous,", ',', {"Nominal", "Continuous"}},
                                           SplitsCase{"   ", ' ', {}}));

TEST(GetSeed, ZeroTakesTheClockAndOtherNumbersPassThrough) {
  // The clock can move on between calls, so the seed is bracketed by a reading on either side
  // instead of compared with one.
  const int before = vdTickCount();
  const int seed = getSeed("0");
  const int after = vdTickCount();
  EXPECT_GE(seed, before);
  EXPECT_LE(seed, after);
  EXPECT_EQ(getSeed("42"), 42);
  EXPECT_EQ(getSeed("-5"), -5);
  EXPECT_EQ(getSeed("  7 apples"), 7);  // leading number, trailing text ignored
}

TEST(GetSeed, TextWithoutANumberRaisesTheConversionFailure) {
  EXPECT_THROW(getSeed("seed"), std::invalid_argument);
  EXPECT_THROW(getSeed(""), std::invalid_argument);
  // The digits parse, but the value exceeds a 32-bit int (2147483647), hence a different exception
  // type from text with no number.
  EXPECT_THROW(getSeed("99999999999"), std::out_of_range);
}

TEST(TickCount, CountsSixtiethsOfASecond) {
  const int start = vdTickCount();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const int elapsed = vdTickCount() - start;
  // Half a second is 30 ticks; allow for a slow scheduler but not for a wrong unit.
  EXPECT_GE(elapsed, 29);
  // 45 ticks are 750 ms, so the sleep may overrun by a quarter of a second. A count in
  // milliseconds would be near 500 and one in seconds 0 or 1, both outside the range.
  EXPECT_LE(elapsed, 45);
}

class LoadBytesTest : public vandel::testing::TempDirTest {};

TEST_F(LoadBytesTest, ReturnsEveryByteIncludingNuls) {
  // The explicit length keeps the embedded NULs; without it the string would end at the first one,
  // as "ab".
  const std::string bytes("ab\0\0cd\r\n\xff", 9);
  vandel::testing::write_file(file("blob.bin"), bytes);
  EXPECT_EQ(LoadBytesFromFile(file("blob.bin")), bytes);
}

TEST_F(LoadBytesTest, EmptyFileGivesEmptyText) {
  vandel::testing::write_file(file("empty"), "");
  EXPECT_EQ(LoadBytesFromFile(file("empty")), "");
}

TEST_F(LoadBytesTest, MissingFileAndDirectoryAreRefusedWithThePath) {
  // On Linux a directory can be opened for reading and fails only at the read, so a check for a
  // failed open alone would not cover the second path.
  for (const auto& path : {file("missing.json"), dir().string()}) {
    EXPECT_THROWS_WITH(LoadBytesFromFile(path), std::runtime_error, "Cannot open " + path);
  }
}

// A tokenizer definition named by a FIFO or a device would wait for a writer or read for ever.
TEST_F(LoadBytesTest, AFifoOrADeviceIsRefusedWithThePathWithoutWaiting) {
  // This must stop the test on failure: a FIFO that was never created would be refused as a
  // missing file with the same message, and the check would pass without meeting a FIFO.
  ASSERT_EQ(::mkfifo(file("fifo.json").c_str(), 0600), 0);
  // The link has an ordinary file name, so the refusal has to depend on what the path resolves to.
  std::filesystem::create_symlink("/dev/zero", file("zero.json"));
  for (const auto& path : {file("fifo.json"), file("zero.json")}) {
    vandel::testing::within(std::chrono::seconds(1), "LoadBytesFromFile", [&] {
      EXPECT_THROWS_WITH(LoadBytesFromFile(path), std::runtime_error, "Cannot open " + path);
      return 0;
    });
  }
}

struct BytesCase {
  unsigned long bytes;
  std::string text;
};

class HumanizeBytesTest : public ::testing::TestWithParam<BytesCase> {};

TEST_P(HumanizeBytesTest, PicksTheUnitOnTheExactCount) { EXPECT_EQ(humanizeBytes(GetParam().bytes), GetParam().text); }

// Rows sit on both sides of the unit limits. 1048575 is below 1048576 and stays in KiB, although
// 1048575 / 1024 is about 1023.999 and prints as 1024.00.
INSTANTIATE_TEST_SUITE_P(Cases, HumanizeBytesTest,
                         ::testing::Values(BytesCase{0, "0B"}, BytesCase{1, "1B"}, BytesCase{1023, "1023B"},
                                           BytesCase{1024, "1.00KiB"}, BytesCase{1536, "1.50KiB"},
                                           // 1048575 rounds to 1048576 in single precision.
                                           BytesCase{1048575, "1024.00KiB"}, BytesCase{1048576, "1.00MiB"},
                                           BytesCase{1073741823, "1024.00MiB"}, BytesCase{17179869184UL, "16.00GiB"}));

TEST(PrintVector, WritesValuesWithBlanksThenANewline) {
  std::vector<long long> values{101, -7, 2023};
  ::testing::internal::CaptureStdout();
  printVector(values);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "101 -7 2023 \n");

  // The first capture has been read by now, which ends it; GoogleTest allows only one stdout
  // capture at a time.
  std::vector<long long> none;
  ::testing::internal::CaptureStdout();
  printVector(none);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\n");
}

TEST(MachineMemory, ReportsAvailableAndTotal) {
  ::testing::internal::CaptureStdout();
  show_machine_memory();
  const auto line = ::testing::internal::GetCapturedStdout();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(line.rfind("Machine memory: free=", 0), 0u) << line;
  EXPECT_NE(line.find(", total="), std::string::npos) << line;
  // Free memory comes from the available pages, so it is not the placeholder 0B.
  EXPECT_EQ(line.find("free=0B"), std::string::npos) << line;
  EXPECT_EQ(line.back(), '\n');
}

}  // namespace

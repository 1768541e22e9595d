/*
 * Checks the text of log lines and the set-up of the logger that writes them. The formatter tests
 * build spdlog records by hand, with a fixed time and thread, and compare the exact text, either
 * directly or through a sink. The logging tests capture standard output, call setup_logging, log
 * through the VD_LOG macros and match the console by pattern, since the time varies. They share
 * one logger, registered by name for the whole process, so it is dropped between set-ups. Tests
 * that read the log file back drop the logger first, then compare the file, less its byte-order
 * mark, with the console.
 */
#include "LogFormat.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "TempDir.h"
#include "VdLog.h"

namespace {

using spdlog::level::level_enum;

// The instant that reads as the given local date and time (mktime is localtime's inverse).
spdlog::log_clock::time_point local_time(int year, int month, int day, int hour, int minute, int second,
                                         int millisecond) {
  std::tm fields{};
  // std::tm counts years from 1900 and months from 0, so March 2024 is stored as 124 and 2.
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  // A negative value lets mktime work out whether summer time applies. A fixed 0 would shift dates
  // such as 1 July by an hour in zones that have it.
  fields.tm_isdst = -1;
  // mktime gives whole seconds, so the milliseconds are added afterwards; 42 must show as ".042".
  return std::chrono::system_clock::from_time_t(std::mktime(&fields)) + std::chrono::milliseconds(millisecond);
}

// Built from local time, so the expected texts hold in whatever time zone the tests run. The
// one-digit month, day, minute and second and the two-digit millisecond make missing zero padding
// visible.
const auto kExampleTime = local_time(2024, 3, 5, 14, 7, 9, 42);

// The log_msg only views the message and function name and does not copy them. Pass literals or
// text that outlives the record.
spdlog::details::log_msg record(spdlog::log_clock::time_point time, level_enum level, const char* function, int line,
                                spdlog::string_view_t message, size_t thread = 12345) {
  spdlog::details::log_msg msg(time, spdlog::source_loc{"Somewhere.cpp", line, function}, "Vandel", level, message);
  // The constructor fills in the id of the running thread; a fixed one keeps the verbose lines
  // predictable.
  msg.thread_id = thread;
  return msg;
}

// The expected text includes the final line end, so a missing or doubled one fails the comparison.
struct LineCase {
  bool verbose;
  spdlog::details::log_msg msg;
  std::string expected;
};

class LineFormatTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineFormatTest, WritesTimeSeverityPositionAndMessageEndedByOneLineEnd) {
  const LineCase& c = GetParam();
  const std::string line =
      c.verbose ? korvet::VerboseFormatter::format(c.msg) : korvet::MinimalFormatter::format(c.msg);
  EXPECT_EQ(line, c.expected);
}

// Severity names are padded to five characters, so in the minimal form the message starts at
// offset 30: 24 for the time and its space, 5 for the name, 1 for the space. Both "off" and the
// out-of-range level 17 must give NONE.
INSTANTIATE_TEST_SUITE_P(
    Lines, LineFormatTest,
    ::testing::Values(
        LineCase{true, record(kExampleTime, level_enum::critical, "main", 474, "Unhandled exception occurred!\nboom\n"),
                 "2024-03-05 14:07:09.042 FATAL [12345] [main@474] Unhandled exception occurred!\nboom\n"},
        LineCase{true, record(kExampleTime, level_enum::debug, "load_data_from_folder", 424, "message text"),
                 "2024-03-05 14:07:09.042 DEBUG [12345] [load_data_from_folder@424] message text\n"},
        LineCase{true, record(kExampleTime, level_enum::trace, "get", 7, "step\n", 9),
                 "2024-03-05 14:07:09.042 VERB  [9] [get@7] step\n"},
        LineCase{true, record(kExampleTime, level_enum::warn, "f", 1, ""),
                 "2024-03-05 14:07:09.042 WARN  [12345] [f@1] \n"},
        // A record made without a source position.
        LineCase{true, record(kExampleTime, level_enum::info, nullptr, 0, "plain\n"),
                 "2024-03-05 14:07:09.042 INFO  [12345] [@0] plain\n"},
        LineCase{false, record(kExampleTime, level_enum::info, "main", 1, "message text"),
                 "2024-03-05 14:07:09.042 INFO  message text\n"},
        LineCase{false, record(kExampleTime, level_enum::critical, "main", 1, "m\n"),
                 "2024-03-05 14:07:09.042 FATAL m\n"},
        LineCase{false, record(kExampleTime, level_enum::err, "main", 1, "m\n"), "2024-03-05 14:07:09.042 ERROR m\n"},
        LineCase{false, record(kExampleTime, level_enum::warn, "main", 1, "m\n"), "2024-03-05 14:07:09.042 WARN  m\n"},
        LineCase{false, record(kExampleTime, level_enum::debug, "main", 1, "m\n"), "2024-03-05 14:07:09.042 DEBUG m\n"},
        LineCase{false, record(kExampleTime, level_enum::trace, "main", 1, "m\n"), "2024-03-05 14:07:09.042 VERB  m\n"},
        LineCase{false, record(kExampleTime, level_enum::off, "main", 1, "m\n"), "2024-03-05 14:07:09.042 NONE  m\n"},
        LineCase{false, record(kExampleTime, static_cast<level_enum>(17), "main", 1, "m\n"),
                 "2024-03-05 14:07:09.042 NONE  m\n"},
        // Zero padding of every part of the time.
        LineCase{false, record(local_time(2024, 1, 2, 9, 5, 3, 7), level_enum::info, "main", 1, "m"),
                 "2024-01-02 09:05:03.007 INFO  m\n"},
        LineCase{false, record(local_time(1999, 12, 31, 23, 59, 59, 999), level_enum::info, "main", 1, "m"),
                 "1999-12-31 23:59:59.999 INFO  m\n"},
        LineCase{false, record(local_time(2031, 7, 1, 0, 0, 0, 0), level_enum::info, "main", 1, "m"),
                 "2031-07-01 00:00:00.000 INFO  m\n"},
        // Line ends of the message's own, of either kind and however many, become the one line end.
        LineCase{false, record(kExampleTime, level_enum::info, "main", 1, "m\n\n"),
                 "2024-03-05 14:07:09.042 INFO  m\n"},
        LineCase{false, record(kExampleTime, level_enum::info, "main", 1, "m\r\n"),
                 "2024-03-05 14:07:09.042 INFO  m\n"},
        LineCase{false, record(kExampleTime, level_enum::info, "main", 1, "m\r"), "2024-03-05 14:07:09.042 INFO  m\n"},
        // Line ends inside the message stay.
        LineCase{false, record(kExampleTime, level_enum::info, "main", 1, "\ra\nb"),
                 "2024-03-05 14:07:09.042 INFO  \ra\nb\n"}));

// No title text comes before the first record. The file tests below rely on the same layout: a
// record follows the byte-order mark directly.
TEST(Formatters, HeaderIsEmpty) {
  EXPECT_EQ(korvet::VerboseFormatter::header(), "");
  EXPECT_EQ(korvet::MinimalFormatter::header(), "");
}

// Through a sink, as the console and file see it: a message without a line end still ends its
// record's line; clones keep their form.
TEST(Formatters, SinksWriteOneLinePerRecord) {
  for (const bool verbose : {false, true}) {
    SCOPED_TRACE(verbose);
    std::ostringstream out;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_st>(out);
    std::unique_ptr<spdlog::formatter> formatter;
    if (verbose)
      formatter = korvet::VerboseFormatter().clone();
    else
      formatter = korvet::MinimalFormatter().clone();
    // The sink takes ownership of its formatter, so it gets a clone. As that is a clone of a
    // clone, the copying itself is tested too.
    sink->set_formatter(formatter->clone());

    const auto first = record(kExampleTime, level_enum::info, "a", 1, "no end");
    const auto second = record(kExampleTime, level_enum::warn, "b", 2, "ended\n");
    sink->log(first);
    sink->log(second);

    const std::string expected =
        verbose
            ? "2024-03-05 14:07:09.042 INFO  [12345] [a@1] no end\n2024-03-05 14:07:09.042 WARN  [12345] [b@2] ended\n"
            : "2024-03-05 14:07:09.042 INFO  no end\n2024-03-05 14:07:09.042 WARN  ended\n";
    EXPECT_EQ(out.str(), expected);
  }
}

TEST(Formatters, ColourRangeCoversTheLineButNotItsLineEnd) {
  for (const char* message : {"bad\n", "bad"}) {
    SCOPED_TRACE(message);
    korvet::MinimalFormatter formatter;
    spdlog::memory_buf_t buffer;
    // Text already in the buffer shows whether the colour range counts from the start of the
    // buffer or wrongly from the start of the line.
    const std::string before = "earlier";
    buffer.append(before.data(), before.data() + before.size());
    // The record can be const although format writes the colour range into it: spdlog declares
    // those two fields mutable.
    const auto msg = record(kExampleTime, level_enum::err, "f", 1, message);
    formatter.format(msg, buffer);
    const std::string line = "2024-03-05 14:07:09.042 ERROR bad";
    EXPECT_EQ(std::string(buffer.data(), buffer.size()), before + line + "\n");
    EXPECT_EQ(msg.color_range_start, before.size());
    // The end is exclusive. With 7 characters of earlier text and a line of 33, the range is 7 to
    // 40, and the line end at index 40 stays outside it.
    EXPECT_EQ(msg.color_range_end, before.size() + line.size());
  }
}

// Binary mode keeps the byte-order mark and line ends as they are on disk. A file that cannot be
// opened reads as an empty string, so callers check the size or the mark before cutting text off
// the front.
std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

const std::string kByteOrderMark = "\xEF\xBB\xBF";
// A minimal-form line of any time.
const std::string kTimePattern = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} )";

class LoggingTest : public vandel::testing::TempDirTest {
 protected:
  // The spdlog registry outlives a single test, so a logger left behind would still be registered
  // in the next one. Dropping a name that is already gone does nothing, so tests may also drop it
  // themselves.
  void TearDown() override { spdlog::drop(vandel::log::kLoggerName); }

  // Sets logging up, sends the engine's kind of records of every severity and returns what the
  // console showed.
  std::string log_every_severity(const korvet::LogSettings& settings) {
    ::testing::internal::CaptureStdout();
    // The capture is already running here, so anything the set-up prints ends up in the returned
    // text as well.
    korvet::setup_logging(settings);
    // Verbose records carry the name of this helper as their function. The pattern in
    // SwitchesChooseSeverityAndForm spells it out, so rename both together.
    VD_LOG_FATAL("fatal\n");
    VD_LOG_ERROR("error\n");
    VD_LOG_WARNING("warning\n");
    VD_LOG_INFO("info {}\n", 4);
    VD_LOG_DEBUG("debug\n");
    VD_LOG_VERBOSE("verbose\n");
    return ::testing::internal::GetCapturedStdout();
  }
};

// The engine's records reach the console and the file alike, at the severities the switches ask for.
TEST_F(LoggingTest, SwitchesChooseSeverityAndForm) {
  struct Case {
    bool verbose;
    bool debug;
    std::vector<std::string> severities;
  };
  // Verbose lets every severity through whatever the debug switch says; debug alone adds only
  // DEBUG to the default four.
  const std::vector<Case> cases = {
      {false, false, {"FATAL", "ERROR", "WARN ", "INFO "}},
      {false, true, {"FATAL", "ERROR", "WARN ", "INFO ", "DEBUG"}},
      {true, false, {"FATAL", "ERROR", "WARN ", "INFO ", "DEBUG", "VERB "}},
      {true, true, {"FATAL", "ERROR", "WARN ", "INFO ", "DEBUG", "VERB "}},
  };
  // Same order as the calls in log_every_severity and as the severities above. Each case expects a
  // prefix of this list, so index i pairs "DEBUG" with "debug" at 4.
  const std::vector<std::string> messages = {"fatal", "error", "warning", "info 4", "debug", "verbose"};

  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "verbose " << c.verbose << " debug " << c.debug);
    // Each case gets its own file, because set-up appends to an existing one and older records
    // would spoil the comparison.
    const auto path = dir() / ("run" + std::to_string(run++) + ".log");
    const std::string console = log_every_severity({c.verbose, c.debug, path.string(), false});
    spdlog::drop(vandel::log::kLoggerName);

    std::string pattern;
    for (size_t i = 0; i < c.severities.size(); ++i) {
      pattern += kTimePattern + c.severities[i];
      if (c.verbose) pattern += R"( \[\d+\] \[log_every_severity@\d+\])";
      pattern += " " + messages[i] + "\n";
    }
    // regex_match must cover the whole console, so a record of an unwanted severity fails the case
    // just as a missing one does.
    EXPECT_TRUE(std::regex_match(console, std::regex(pattern))) << console;
    const std::string file = read_all(path);
    // Stops here if the file is too short, since substr(3) would throw on fewer than three bytes.
    ASSERT_EQ(file.substr(0, 3), kByteOrderMark);
    EXPECT_EQ(file.substr(3), console);
  }
}

// The engine writes its messages without a line end; on the console, plain or coloured, and in
// the file each still gets a line of its own.
TEST_F(LoggingTest, RecordsWithoutALineEndGetALineEachOnConsoleAndFile) {
  for (const bool color : {false, true}) {
    SCOPED_TRACE(color);
    const auto path = dir() / (color ? "colour.log" : "plain.log");
    ::testing::internal::CaptureStdout();
    // One pattern serves both runs: captured output does not go to a terminal, and no colour codes
    // are expected in it even with colour on.
    korvet::setup_logging({false, true, path.string(), color});
    VD_LOG_DEBUG("Loading directory: [{}] (extension: {}) found samples: {}", "/data/0/", "jpg", 12);
    VD_LOG_WARNING("Could not open directory: [{}]", "/data/1/");
    VD_LOG_INFO("ended\n");
    spdlog::drop(vandel::log::kLoggerName);
    const std::string console = ::testing::internal::GetCapturedStdout();

    const std::string pattern =
        kTimePattern + R"(DEBUG Loading directory: \[/data/0/\] \(extension: jpg\) found samples: 12\n)" +
        kTimePattern + R"(WARN  Could not open directory: \[/data/1/\]\n)" + kTimePattern + "INFO  ended\n";
    EXPECT_TRUE(std::regex_match(console, std::regex(pattern))) << console;
    const std::string file = read_all(path);
    ASSERT_EQ(file.substr(0, 3), kByteOrderMark);
    EXPECT_EQ(file.substr(3), console);
  }
}

TEST_F(LoggingTest, VerboseLinesNameTheThreadAndThePositionOfTheRecord) {
  const auto path = dir() / "verbose.log";
  ::testing::internal::CaptureStdout();
  korvet::setup_logging({true, false, path.string(), false});
  // Holds the line number of the log call, which must therefore stay directly below.
  const int line = __LINE__ + 1;
  VD_LOG_INFO("here\n");
  spdlog::drop(vandel::log::kLoggerName);
  const std::string console = ::testing::internal::GetCapturedStdout();

  // TestBody is the method that GoogleTest generates for the body of a test. The id is the
  // kernel's thread id, which spdlog records on Linux.
  const std::string expected_tail =
      " INFO  [" + std::to_string(::syscall(SYS_gettid)) + "] [TestBody@" + std::to_string(line) + "] here\n";
  const std::string file = read_all(path);
  // The sizes are unsigned, so without this check a short file would make the subtraction below
  // wrap around.
  ASSERT_GT(file.size(), expected_tail.size());
  EXPECT_EQ(file.substr(file.size() - expected_tail.size()), expected_tail) << file;
  EXPECT_EQ(file.substr(3), console);
}

// The byte-order mark starts a new (or empty) file and is never written again, however often
// the file is reopened for appending.
TEST_F(LoggingTest, ByteOrderMarkOnlyOnANewFile) {
  struct Case {
    const char* name;
    bool exists;
    std::string before;
    std::string start;  // what the file holds before the first record
  };
  const std::vector<Case> cases = {
      {"new", false, "", kByteOrderMark},
      {"empty", true, "", kByteOrderMark},
      {"earlier records", true, "2020-01-01 00:00:00.000 INFO  old\n", "2020-01-01 00:00:00.000 INFO  old\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir() / (std::string(c.name) + ".log");
    if (c.exists) vandel::testing::write_file(path, c.before);

    // Two complete set-ups on the same path: the second finds a file that already has content and
    // must append without another mark.
    for (const char* message : {"first", "second"}) {
      ::testing::internal::CaptureStdout();
      korvet::setup_logging({false, false, path.string(), false});
      VD_LOG_INFO("{}\n", message);
      spdlog::drop(vandel::log::kLoggerName);
      ::testing::internal::GetCapturedStdout();
    }

    const std::string file = read_all(path);
    ASSERT_EQ(file.substr(0, c.start.size()), c.start);
    // What follows the expected start must be exactly the two records. A mark added to a file with
    // earlier records, or a second mark between the two, would fail the match.
    const std::string records = file.substr(c.start.size());
    EXPECT_TRUE(std::regex_match(records, std::regex(kTimePattern + "INFO  first\n" + kTimePattern + "INFO  second\n")))
        << records;
  }
}

TEST_F(LoggingTest, WithoutAPathNoFileIsCreated) {
  const auto before = std::filesystem::current_path();
  // A file created under any relative name would now land in the empty test folder and be noticed.
  // The working directory belongs to the whole process, so it is put back before the check.
  std::filesystem::current_path(dir());
  log_every_severity({false, false, "", false});
  std::filesystem::current_path(before);
  EXPECT_TRUE(std::filesystem::is_empty(dir()));
}

// A file that cannot be opened fails the set-up, but the console is in place to tell why.
TEST_F(LoggingTest, UnopenableFileFailsAfterTheConsoleIsSetUp) {
  // A regular file takes the place of the parent folder, so the log file cannot be opened whatever
  // rights the user has.
  vandel::testing::write_file(dir() / "plain", "not a folder");
  const auto path = dir() / "plain" / "run.log";
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(korvet::setup_logging({false, false, path.string(), false}), spdlog::spdlog_ex);
  VD_LOG_ERROR("told\n");
  const std::string console = ::testing::internal::GetCapturedStdout();
  // The match allows this one record only, so the failed set-up must not have logged anything
  // itself.
  EXPECT_TRUE(std::regex_match(console, std::regex(kTimePattern + "ERROR told\n"))) << console;
}

}  // namespace

// The Korvet program as a user runs it: exit statuses and what reaches the console before any
// engine work starts.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "ImageTree.h"
#include "Program.h"
#include "TempDir.h"

namespace {

class KorvetTest : public vandel::testing::TempDirTest {
 protected:
  using Outcome = vandel::testing::ProgramOutcome;

  Outcome run(const std::vector<std::string>& args) {
    return vandel::testing::run_program(KORVET_PROGRAM, args, dir());
  }
};

TEST_F(KorvetTest, VersionEndsAtOnceWithoutOutput) {
  const Outcome outcome = run({"-V", "-l", file("never.log")});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "");
  EXPECT_FALSE(std::ifstream(file("never.log")).good());
}

TEST_F(KorvetTest, CommandLineErrorsAndHelpEndWithCli11sStatus) {
  const Outcome help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Korvet for training, evaluating and testing Arvont libtorch extensions", 0), 0u);
  EXPECT_EQ(help.err, "");

  const Outcome refused = run({"-E", "0"});
  EXPECT_EQ(refused.status, 105);  // CLI11's validation failure
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err.rfind("--max-epochs: Value 0 not in range ", 0), 0u) << refused.err;
}

// An exception after the logging set-up (here: the log file cannot be opened) becomes one fatal
// record on the console, and the status 1.
TEST_F(KorvetTest, UnhandledExceptionIsLoggedAsFatalAndEndsWithStatusOne) {
  std::ofstream(file("plain")) << "not a folder";
  const std::string log_file = file("plain") + "/run.log";
  const std::string time = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} )";
  const std::string text = R"(Unhandled exception occurred!\n[^\n]*run\.log[^\n]*\n)";

  const Outcome minimal = run({"--no-color", "-l", log_file});
  EXPECT_EQ(minimal.status, 1);
  EXPECT_TRUE(std::regex_match(minimal.out, std::regex(time + "FATAL " + text))) << minimal.out;

  const Outcome verbose = run({"-v", "-l", log_file});
  EXPECT_EQ(verbose.status, 1);
  EXPECT_TRUE(std::regex_match(verbose.out, std::regex(time + R"(FATAL \[\d+\] \[main@474\] )" + text))) << verbose.out;
}

// A log file that takes no byte ends the bench as one that cannot be opened: at its start, when
// the file is new (/dev/full refuses the byte-order mark), or at the first record that it cannot
// take (here a file already longer than the size limit the shell sets, with the signal of that
// limit ignored, and -d's record of the training folder's scan). The run stops there, before the
// engine goes on, and the file keeps what it held.
TEST_F(KorvetTest, ALogFileThatCannotBeWrittenEndsTheRunWithStatusOne) {
  vandel::testing::write_image_tree(dir() / "two", {{"a", 2}, {"b", 2}});
  const std::string held(16384, 'x');
  std::ofstream(file("long.log")) << held;
  const std::string time = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} )";
  const std::string fatal = time + "FATAL Unhandled exception occurred!\n";
  struct Case {
    const char* label;
    std::string program;
    std::vector<std::string> args;
    std::string console;  // a pattern of the whole standard output
  };
  const std::vector<Case> cases{
      {"a device that is full",
       KORVET_PROGRAM,
       {"--no-color", "-l", "/dev/full", "--train", file("two"), "--valid", file("two")},
       fatal + "Failed writing to file /dev/full: No space left on device\n"},
      {"a record beyond the size limit",
       "/bin/sh",
       {"-c", "trap \"\" XFSZ; ulimit -f 8 && exec \"$0\" \"$@\"", KORVET_PROGRAM, "--no-color", "-d", "-l",
        file("long.log"), "--train", file("two"), "--valid", file("two")},
       "(" + time + "DEBUG [^\n]*\n)+Number of available classes: 2\nNumber of available total samples: 4\n" + fatal +
           "Failed flush to file " + file("long.log") + ": File too large\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Outcome outcome = vandel::testing::run_program(c.program, c.args, dir());
    EXPECT_EQ(outcome.status, 1);
    EXPECT_TRUE(std::regex_match(outcome.out, std::regex(c.console))) << outcome.out;
    EXPECT_EQ(outcome.err, "");
  }
  std::ifstream in(file("long.log"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), held);
}

// The run's status and error text leave the program as they are: a training folder of one class
// ends it with status 1 and the engine's refusal on the error stream.
TEST_F(KorvetTest, FailingRunEndsWithStatusOneAndTheEngineErrorText) {
  vandel::testing::write_image_tree(dir() / "one", {{"a", 3}});
  vandel::testing::write_image_tree(dir() / "two", {{"a", 3}, {"b", 3}});
  const Outcome outcome = run({"--no-color", "--train", file("one"), "--valid", file("two")});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "VdGetDataFromFiles on the training folder \"" + file("one") +
                             "\" failed: Cannot train without at least 2 classes\n");
  EXPECT_NE(outcome.out.find("Number of available classes: 1\n"), std::string::npos) << outcome.out;
}

}  // namespace

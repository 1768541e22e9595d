/*
 * Checks how paths of different kinds are opened, read or refused. The fixture lays out a plain
 * file, a folder, a FIFO and links to them and to a device, and the table test sends each path
 * through both the reading and the checking call under a one second limit. A refusal is compared
 * by its text and its error number. The last test reads one opened file twice.
 */
#include "common/RegularFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "Deadline.h"
#include "TempDir.h"

namespace {

using vandel::FileRefusal;
using vandel::testing::write_file;

class RegularFileTest : public vandel::testing::TempDirTest {
 protected:
  void SetUp() override {
    // The length is given because the content holds a zero byte; without it the string would end
    // after "ab" and a reader that stops at zero would pass.
    write_file(file("plain.bin"), std::string("ab\0cd", 5));
    std::filesystem::create_symlink(file("plain.bin"), file("link-to-plain"));
    std::filesystem::create_directory(file("folder"));
    ASSERT_EQ(::mkfifo(file("fifo").c_str(), 0600), 0);
    std::filesystem::create_symlink(file("fifo"), file("link-to-fifo"));
    std::filesystem::create_symlink("/dev/zero", file("link-to-zero"));
  }
};

// Each kind of file, read whole and checked only; a FIFO or a device must be refused at once (a
// reader that opened them would wait for a writer, or read for ever).
TEST_F(RegularFileTest, ReadsRegularFilesAndRefusesEveryOtherKindAtOnce) {
  // The error field is an errno value when the system could not find the path (ENOENT) and 0 when
  // the path exists but is of the wrong kind.
  struct Case {
    std::string name;
    std::optional<std::string> content;  // nullopt: refused
    std::string reason;
    int error;
  };
  const Case cases[] = {
      {"plain.bin", std::string("ab\0cd", 5), "", 0},
      {"link-to-plain", std::string("ab\0cd", 5), "", 0},
      {"missing.bin", std::nullopt, "No such file or directory", ENOENT},
      {"folder", std::nullopt, "it is a folder, not a regular file", 0},
      {"fifo", std::nullopt, "it is a FIFO, not a regular file", 0},
      {"link-to-fifo", std::nullopt, "it is a FIFO, not a regular file", 0},
      {"link-to-zero", std::nullopt, "it is a character device, not a regular file", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = file(c.name);
    const std::function<void()> calls[] = {[&] { EXPECT_EQ(vandel::read_regular_file(path), *c.content); },
                                           [&] { vandel::check_regular_file(path); }};
    for (const auto& call : calls) {
      // The refusal is carried out of the timed call as a value, so an empty optional means that
      // the call returned normally.
      const auto refusal = vandel::testing::within(std::chrono::seconds(1), "reading a file", [&] {
        try {
          call();
          return std::optional<FileRefusal>();
        } catch (const FileRefusal& e) {
          return std::optional<FileRefusal>(e);
        }
      });
      if (c.content) {
        EXPECT_FALSE(refusal) << refusal->what();
      } else {
        // Stops the test here when nothing was refused, since the next two lines dereference the
        // optional.
        ASSERT_TRUE(refusal);
        EXPECT_EQ(std::string(refusal->what()), c.reason);
        EXPECT_EQ(refusal->error, c.error);
      }
    }
  }
}

TEST_F(RegularFileTest, ReportsTheSizeItOpenedAndReadsFilesLongerThanOneBuffer) {
  const std::string big(200000, 'x');
  write_file(file("big.bin"), big + "end");
  vandel::RegularFile opened(file("big.bin"));
  // 200000 characters plus the 3 of "end": the size is 200003 and is known before anything is
  // read.
  EXPECT_EQ(opened.size(), big.size() + 3);
  EXPECT_EQ(opened.read_all(), big + "end");
  // A second read starts from the beginning again.
  EXPECT_EQ(opened.read_all().size(), big.size() + 3);
}

}  // namespace

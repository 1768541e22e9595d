#include "engine/AtomicFiles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "Expect.h"
#include "TempDir.h"

namespace vandel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class AtomicFiles : public testing::TempDirTest {
 protected:
  // Every entry of the folder with its bytes.
  std::map<std::string, std::string> entries() const {
    std::map<std::string, std::string> found;
    for (const auto& entry : fs::directory_iterator(dir())) {
      std::ifstream in(entry.path(), std::ios::binary);
      found[entry.path().filename().string()] = {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    return found;
  }

  // The longest name the test's folder takes.
  size_t name_limit() const { return static_cast<size_t>(::pathconf(dir().c_str(), _PC_NAME_MAX)); }
};

// A temporary name is the final one and a tag of 16 characters: a final name within 16 of the
// folder's limit keeps only its start, and two such names with one start still get two
// temporaries. Each save leaves exactly its files.
TEST_F(AtomicFiles, NamesUpToTheLimitAreWrittenAndLeaveNoTemporaries) {
  const size_t limit = name_limit();
  ASSERT_GT(limit, 32u);
  struct Case {
    const char* what;
    std::vector<size_t> lengths;
  };
  const Case cases[] = {
      {"short", {12}},
      {"room for the tag exactly", {limit - 16}},
      {"one byte short of room", {limit - 15}},
      {"at the limit", {limit}},
      {"two at the limit with one start", {limit, limit - 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir());
    fs::create_directory(dir());
    std::vector<FileBytes> files;
    std::map<std::string, std::string> expected;
    for (size_t i = 0; i < c.lengths.size(); ++i) {
      // One start for all; the names differ at their end.
      const auto name = std::string(c.lengths[i] - 1, 'n') + static_cast<char>('a' + i);
      files.push_back({file(name), "bytes of " + std::to_string(i)});
      expected[name] = files.back().bytes;
    }
    ASSERT_NO_THROW(write_files_together(files));
    EXPECT_EQ(entries(), expected);
  }
}

TEST_F(AtomicFiles, ANamePastTheLimitIsRefusedAndNothingChanges) {
  testing::write_file(dir() / "first", "old");
  const auto too_long = file(std::string(name_limit() + 1, 'n'));
  EXPECT_THROWS_WITH(write_files_together({{file("first"), "new"}, {too_long, "x"}}), std::runtime_error,
                     ::testing::AllOf(HasSubstr(too_long), HasSubstr("File name too long")));
  EXPECT_EQ(entries(), (std::map<std::string, std::string>{{"first", "old"}}));
}

}  // namespace
}  // namespace vandel

#pragma once
// A fresh folder per test, removed with everything in it when the test ends.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace vandel::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // `name` joined to the folder, as text.
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Test fixture that owns one TempDir.
class TempDirTest : public ::testing::Test {
 protected:
  const std::filesystem::path& dir() const { return temp_.path(); }
  std::string file(const std::string& name) const { return temp_.file(name); }

 private:
  TempDir temp_;
};

// Writes `bytes` to `path`, creating parent folders.
void write_file(const std::filesystem::path& path, const std::string& bytes);

}  // namespace vandel::testing

#pragma once
// Runs one of the project's programs as a user would, in a child process, and catches what it
// writes.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "TempDir.h"

namespace vandel::testing {

struct ProgramOutcome {
  int status;
  std::string out;
  std::string err;
};

// `program` with `args` (no argument may hold a single quote), started in the folder `cwd`; its
// standard output and error are caught outside that folder, so they leave no file in it.
inline ProgramOutcome run_program(const std::string& program, const std::vector<std::string>& args,
                                  const std::filesystem::path& cwd) {
  const TempDir captures;
  std::string command = "cd '" + cwd.string() + "' && '" + program + "'";
  for (const auto& arg : args) command += " '" + arg + "'";
  command += " >'" + captures.file("stdout") + "' 2>'" + captures.file("stderr") + "'";
  const int raw = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(raw)) << command;
  const auto read = [&](const char* name) {
    std::ifstream in(captures.file(name), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  };
  return {WEXITSTATUS(raw), read("stdout"), read("stderr")};
}

}  // namespace vandel::testing

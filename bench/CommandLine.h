#pragma once
// Korvet's command line: four option groups filling the options record, and the run switches
// that live outside it.

#include <CLI/CLI.hpp>

#include <iosfwd>
#include <optional>
#include <string>

#include "VdOptions.h"

namespace korvet {

struct CommandLine {
  VdOptions options;
  // Switches of the run itself; the engine never sees them.
  bool verbose = false;
  bool debug = false;
  std::string log_file;
  bool color = true;
  bool version = false;
  bool info = false;
};

// Declares every option of the bench on `app`, bound to the fields of `line`.
void add_options(CLI::App& app, CommandLine& line);

// Parses the arguments into `line`. Returns nothing when the run may start; otherwise CLI11 has
// written the help text to `out` or the error to `err`, and the result is the exit status.
std::optional<int> parse_command_line(int argc, const char* const* argv, CommandLine& line, std::ostream& out,
                                      std::ostream& err);

}  // namespace korvet

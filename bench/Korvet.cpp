// Korvet: trains the engine's default network on a training and a validation class-folder image
// set, with console progress and logging.

#include <malloc.h>
#include <spdlog/spdlog.h>

#include <exception>
#include <iostream>

#include "CommandLine.h"
#include "LogFormat.h"
#include "Run.h"
#include "VdLog.h"

namespace {

// The unhandled-exception record always names this position, so that it reads the same in
// every log whatever becomes of this file.
constexpr int kUnhandledExceptionLine = 474;

// glibc's allocator would hand freed memory back to the kernel after every training step (trimming
// the heap, unmapping large blocks) and fault it in again for the next one. The bench keeps up to
// this much instead; a program may choose so for itself, the engine library leaves its host's
// allocator alone.
constexpr int kKeptFreeMemory = 1 << 30;

}  // namespace

int main(int argc, const char** argv) {
  mallopt(M_TRIM_THRESHOLD, kKeptFreeMemory);
  mallopt(M_MMAP_THRESHOLD, kKeptFreeMemory);
  try {
    korvet::CommandLine line;
    if (const auto exit_status = korvet::parse_command_line(argc, argv, line, std::cout, std::cerr))
      return *exit_status;
    if (line.version) return 0;

    korvet::setup_logging({line.verbose, line.debug, line.log_file, line.color});
    const int status = korvet::run_bench(line.options, std::cerr);
    // A log that lost a record is a failed run, as one whose file could not be opened.
    korvet::check_log_file();
    return status;
  } catch (const std::exception& e) {
    // Before the logging set-up there is no logger, and the status alone tells of the failure.
    if (const auto logger = spdlog::get(vandel::log::kLoggerName))
      logger->log(spdlog::source_loc{__FILE__, kUnhandledExceptionLine, "main"}, spdlog::level::critical,
                  "Unhandled exception occurred!\n{}\n", e.what());
    return 1;
  }
}

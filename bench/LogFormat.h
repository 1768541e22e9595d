#pragma once
// Korvet's two log line formats and the logging set-up that the bench and the engine share.
//
// A line reads: local time to the millisecond, the severity padded to five characters, in the
// verbose form the thread id and "function@line" in brackets, then the message and one line end
// (the message's own trailing line ends, if any, give way to it).

#include <spdlog/formatter.h>
#include <spdlog/logger.h>

#include <memory>
#include <string>

namespace korvet {

// "FATAL", "ERROR", "WARN", "INFO", "DEBUG", "VERB"; "NONE" for any other level.
const char* severity_name(spdlog::level::level_enum level);

// WithThread adds the thread id, WithSource the function name and line of the record.
template <bool WithThread, bool WithSource>
class VerboseFormatterImpl : public spdlog::formatter {
 public:
  // Written at the start of a new log file, right after the UTF-8 byte-order mark.
  static std::string header();
  // One record as one line, ended by exactly one line end.
  static std::string format(const spdlog::details::log_msg& record);

  void format(const spdlog::details::log_msg& record, spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::formatter> clone() const override;
};

class VerboseFormatter : public VerboseFormatterImpl<true, true> {
 public:
  using VerboseFormatterImpl::format;
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<VerboseFormatter>(); }
};

class MinimalFormatter : public VerboseFormatterImpl<false, false> {
 public:
  using VerboseFormatterImpl::format;
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<MinimalFormatter>(); }
};

// Appends to `path`. A file that is new (or empty) first receives the UTF-8 byte-order mark and
// `header`, so the mark appears once however often the file is reopened. Throws spdlog::spdlog_ex
// when the file cannot be opened or cannot take that start. A record that cannot be written
// later is kept as the file's failure (see check_log_file), and no record after it is written.
std::shared_ptr<spdlog::sinks::sink> make_log_file_sink(const std::string& path, const std::string& header);

// Throws spdlog::spdlog_ex with spdlog's text of the first record that the log file of the
// logging set-up could not take ("Failed flush to file <path>: <reason>"); nothing while every
// record reached it, or without a log file.
void check_log_file();

// Whether check_log_file would throw.
bool log_file_failed();

struct LogSettings {
  bool verbose = false;  // verbose severity and the verbose line format
  bool debug = false;    // debug severity (when not verbose)
  std::string file;      // also append every record here, when not empty
  bool color = true;     // colour the console lines by severity
};

// Sets up the process's one logger, registered under the engine's logger name so that the
// engine's records reach the same console and file in the same format. Replaces an earlier
// set-up. Throws spdlog::spdlog_ex when the log file cannot be opened or written; the console
// part is in place by then.
std::shared_ptr<spdlog::logger> setup_logging(const LogSettings& settings);

}  // namespace korvet

#include "LogFormat.h"

#include <spdlog/details/file_helper.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iomanip>
#include <mutex>
#include <sstream>

#include "VdLog.h"

namespace korvet {

const char* severity_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::critical:
      return "FATAL";
    case spdlog::level::err:
      return "ERROR";
    case spdlog::level::warn:
      return "WARN";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::trace:
      return "VERB";
    default:
      return "NONE";
  }
}

template <bool WithThread, bool WithSource>
std::string VerboseFormatterImpl<WithThread, WithSource>::header() {
  return {};
}

template <bool WithThread, bool WithSource>
std::string VerboseFormatterImpl<WithThread, WithSource>::format(const spdlog::details::log_msg& record) {
  using namespace std::chrono;
  // floor, not truncation: a time before the epoch still gets milliseconds in 0..999.
  const auto seconds_part = floor<seconds>(record.time);
  const auto millis = duration_cast<milliseconds>(record.time - seconds_part).count();
  const std::time_t clock = system_clock::to_time_t(seconds_part);
  std::tm local{};
  localtime_r(&clock, &local);

  std::ostringstream line;
  line << local.tm_year + 1900 << '-' << std::setfill('0') << std::setw(2) << local.tm_mon + 1 << '-' << std::setw(2)
       << local.tm_mday << ' ' << std::setw(2) << local.tm_hour << ':' << std::setw(2) << local.tm_min << ':'
       << std::setw(2) << local.tm_sec << '.' << std::setw(3) << millis << ' ';
  line << std::setfill(' ') << std::left << std::setw(5) << severity_name(record.level);
  if constexpr (WithThread) line << " [" << record.thread_id << "]";
  if constexpr (WithSource) {
    // Records made without a source position (a plain logger->info) have no function name.
    const char* function = record.source.funcname != nullptr ? record.source.funcname : "";
    line << " [" << function << "@" << record.source.line << "]";
  }
  line << ' ';
  // Whatever line end the message brings (none, as the engine writes them, or the producer's own
  // newline) becomes exactly one, so that no record runs into the next.
  size_t length = record.payload.size();
  while (length > 0 && (record.payload[length - 1] == '\n' || record.payload[length - 1] == '\r')) --length;
  line.write(record.payload.data(), static_cast<std::streamsize>(length));
  line << '\n';
  return line.str();
}

template <bool WithThread, bool WithSource>
void VerboseFormatterImpl<WithThread, WithSource>::format(const spdlog::details::log_msg& record,
                                                          spdlog::memory_buf_t& dest) {
  const std::string text = format(record);
  const size_t start = dest.size();
  dest.append(text.data(), text.data() + text.size());
  // The colour console sink colours this range: the whole line, but not its line end, so that
  // the colour is reset before the cursor moves on.
  record.color_range_start = start;
  record.color_range_end = dest.size() - 1;
}

template <bool WithThread, bool WithSource>
std::unique_ptr<spdlog::formatter> VerboseFormatterImpl<WithThread, WithSource>::clone() const {
  return std::make_unique<VerboseFormatterImpl>();
}

template class VerboseFormatterImpl<true, true>;
template class VerboseFormatterImpl<false, false>;

namespace {

// A file sink as spdlog's own, whose write failures the logger would only print to the error
// stream, leaving the run to go on without its log. Here the first one is kept for
// check_log_file, and the records after it are dropped: a file that lost one record would read as
// complete without it.
class CheckedFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  CheckedFileSink(const std::string& path, const spdlog::file_event_handlers& events) : file_(events) {
    file_.open(path, false);
  }

  std::string failure() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return failure_;
  }

 protected:
  // spdlog holds the sink's mutex around both.
  void sink_it_(const spdlog::details::log_msg& record) override {
    spdlog::memory_buf_t line;
    formatter_->format(record, line);
    checked([&] { file_.write(line); });
  }
  void flush_() override {
    checked([&] { file_.flush(); });
  }

 private:
  template <typename Write>
  void checked(Write&& write) {
    if (!failure_.empty()) return;
    try {
      write();
    } catch (const spdlog::spdlog_ex& e) {
      failure_ = e.what();
    }
  }

  spdlog::details::file_helper file_;
  std::string failure_;
};

}  // namespace

std::shared_ptr<spdlog::sinks::sink> make_log_file_sink(const std::string& path, const std::string& header) {
  spdlog::file_event_handlers events;
  events.after_open = [header, path](const spdlog::filename_t&, std::FILE* file) {
    // The file is open for appending; only its size tells whether it is new.
    struct stat status {};
    if (fstat(fileno(file), &status) != 0 || status.st_size != 0) return;
    static constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";
    const std::string start = kByteOrderMark + header;
    // A file that takes no byte (a full disk, /dev/full) is refused here, as one that cannot be
    // opened is.
    if (std::fwrite(start.data(), 1, start.size(), file) != start.size() || std::fflush(file) != 0) {
      const int error = errno;
      throw spdlog::spdlog_ex("Failed writing to file " + path, error);
    }
  };
  return std::make_shared<CheckedFileSink>(path, events);
}

namespace {

// spdlog's text of the log file's first failure; empty while it has none, and without a log file.
std::string log_file_failure() {
  const auto logger = spdlog::get(vandel::log::kLoggerName);
  if (!logger) return {};
  for (const auto& sink : logger->sinks())
    if (const auto file = std::dynamic_pointer_cast<CheckedFileSink>(sink)) return file->failure();
  return {};
}

}  // namespace

void check_log_file() {
  if (auto failure = log_file_failure(); !failure.empty()) throw spdlog::spdlog_ex(failure);
}

bool log_file_failed() { return !log_file_failure().empty(); }

namespace {

spdlog::level::level_enum max_level(const LogSettings& settings) {
  if (settings.verbose) return spdlog::level::trace;
  if (settings.debug) return spdlog::level::debug;
  return spdlog::level::info;
}

}  // namespace

std::shared_ptr<spdlog::logger> setup_logging(const LogSettings& settings) {
  std::shared_ptr<spdlog::sinks::sink> console;
  if (settings.color)
    console = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
  else
    console = std::make_shared<spdlog::sinks::stdout_sink_mt>();

  const auto formatter = settings.verbose ? std::unique_ptr<spdlog::formatter>(std::make_unique<VerboseFormatter>())
                                          : std::make_unique<MinimalFormatter>();
  auto logger = std::make_shared<spdlog::logger>(vandel::log::kLoggerName, console);
  logger->set_formatter(formatter->clone());
  logger->set_level(max_level(settings));
  // Every record reaches the file at once, as it does the console.
  logger->flush_on(spdlog::level::trace);
  spdlog::drop(vandel::log::kLoggerName);
  spdlog::register_logger(logger);

  if (!settings.file.empty()) {
    const std::string header = settings.verbose ? VerboseFormatter::header() : MinimalFormatter::header();
    auto file = make_log_file_sink(settings.file, header);
    file->set_formatter(formatter->clone());
    logger->sinks().push_back(std::move(file));
  }
  return logger;
}

}  // namespace korvet

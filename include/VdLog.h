#pragma once
// Logging of both engine libraries.
//
// Records go to the spdlog logger that a host registers under `vandel::log::kLoggerName`
// (Debian's shared libspdlog gives the host and the engine one registry). A host that
// registers nothing sees no engine records at all: they are dropped, never printed. Messages
// carry no line end of their own: the host's formatter ends each record's line.

#include <spdlog/spdlog.h>

#include <memory>

namespace vandel::log {

inline constexpr const char* kLoggerName = "Vandel";

// The system's six severities, most severe first.
enum class Severity { fatal, error, warning, info, debug, verbose };

constexpr spdlog::level::level_enum to_spdlog(Severity severity) {
  switch (severity) {
    case Severity::fatal:
      return spdlog::level::critical;
    case Severity::error:
      return spdlog::level::err;
    case Severity::warning:
      return spdlog::level::warn;
    case Severity::info:
      return spdlog::level::info;
    case Severity::debug:
      return spdlog::level::debug;
    case Severity::verbose:
      return spdlog::level::trace;
  }
  return spdlog::level::off;
}

constexpr Severity from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::critical:
      return Severity::fatal;
    case spdlog::level::err:
      return Severity::error;
    case spdlog::level::warn:
      return Severity::warning;
    case spdlog::level::info:
      return Severity::info;
    case spdlog::level::debug:
      return Severity::debug;
    default:
      return Severity::verbose;
  }
}

// Looked up on every record (not cached) so that a host may register its logger at any time.
inline std::shared_ptr<spdlog::logger> engine_logger() { return spdlog::get(kLoggerName); }

}  // namespace vandel::log

#define VD_LOG(severity, ...)                                                                                        \
  do {                                                                                                               \
    if (auto vd_log_target_ = ::vandel::log::engine_logger()) {                                                      \
      constexpr auto vd_log_level_ = ::vandel::log::to_spdlog(::vandel::log::Severity::severity);                    \
      if (vd_log_target_->should_log(vd_log_level_)) SPDLOG_LOGGER_CALL(vd_log_target_, vd_log_level_, __VA_ARGS__); \
    }                                                                                                                \
  } while (false)

#define VD_LOG_FATAL(...) VD_LOG(fatal, __VA_ARGS__)
#define VD_LOG_ERROR(...) VD_LOG(error, __VA_ARGS__)
#define VD_LOG_WARNING(...) VD_LOG(warning, __VA_ARGS__)
#define VD_LOG_INFO(...) VD_LOG(info, __VA_ARGS__)
#define VD_LOG_DEBUG(...) VD_LOG(debug, __VA_ARGS__)
#define VD_LOG_VERBOSE(...) VD_LOG(verbose, __VA_ARGS__)

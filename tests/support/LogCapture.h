#pragma once
// The engine's log records, caught while an object of this class lives: it registers the engine's
// logger (every severity) and drops it again.

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <vector>

#include "VdLog.h"

namespace vandel::testing {

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096)) {
    auto logger = std::make_shared<spdlog::logger>(log::kLoggerName, sink_);
    logger->set_level(spdlog::level::trace);
    spdlog::drop(log::kLoggerName);
    spdlog::register_logger(logger);
  }
  ~LogCapture() { spdlog::drop(log::kLoggerName); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The texts of the records of one severity, oldest first.
  std::vector<std::string> messages(log::Severity severity) const {
    std::vector<std::string> texts;
    for (const auto& record : sink_->last_raw())
      if (record.level == log::to_spdlog(severity)) texts.emplace_back(record.payload.data(), record.payload.size());
    return texts;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace vandel::testing

#pragma once
// Collects every log message as "<source> <LEVEL> <text>" while alive; the
// given sources log at debug level meanwhile.
#include <fmt/format.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/log/log.hpp"

namespace test_support {

class LogCapture {
 public:
  explicit LogCapture(std::vector<logging::Source*> verbose = {}) : verbose_(std::move(verbose)) {
    for (auto* s : verbose_) s->set_level(logging::Level::Debug);
    logging::set_reporter([this](const logging::Message& m) {
      std::lock_guard lock(mutex_);
      lines_.push_back(fmt::format("{} {} {}", m.source->name(), logging::level_name(m.level), m.text));
    });
  }
  ~LogCapture() {
    logging::set_reporter(nullptr);
    for (auto* s : verbose_) s->set_level(logging::Level::Warning);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::vector<logging::Source*> verbose_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace test_support

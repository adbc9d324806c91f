/*
 * Counts login attempts per address in an LRU table under one mutex. attempt records each try as a
 * failure up front, and succeeded takes one back.
 */
#include "web/login_limiter.hpp"

namespace vardek_web {

std::optional<std::chrono::seconds> LoginLimiter::attempt(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  Record* r = table_.find(address);
  // A first or expired record restarts the window at `now`, with this attempt as its one failure.
  if (!r || now >= r->since + window) {
    table_.put(address, Record{1, now}, 1);
    return std::nullopt;
  }
  // A refused attempt is not counted, so the window still ends at since + 60 s.
  if (r->failures >= max_failures) {
    const auto left = std::chrono::ceil<std::chrono::seconds>(r->since + window - now);
    return std::max(left, std::chrono::seconds{1});
  }
  ++r->failures;
  return std::nullopt;
}

void LoginLimiter::succeeded(const std::string& address) {
  std::lock_guard lock(mutex_);
  if (Record* r = table_.find(address); r && r->failures > 0) --r->failures;
}

}  // namespace vardek_web

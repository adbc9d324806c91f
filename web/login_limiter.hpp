#pragma once
// Failed logins counted per client address, so that guessing passwords
// costs the guesser time instead of costing the server scrypt runs.
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

#include "platform/base/lru.hpp"

namespace vardek_web {

class LoginLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // An address may fail this many times in a window; the window starts at
  // its first failure.
  static constexpr unsigned max_failures = 20;
  static constexpr std::chrono::seconds window{60};
  // Addresses remembered; the least recently seen go first, so the table's
  // memory is bounded whatever the number of clients.
  static constexpr std::size_t max_addresses = 16384;

  // Before verifying a password from `address`: the seconds the address
  // must wait when it failed too often, else none, and the attempt counts
  // as a failure until succeeded() takes it back. Counting before the
  // verification keeps concurrent guesses within the bound.
  std::optional<std::chrono::seconds> attempt(const std::string& address, Clock::time_point now = Clock::now());
  // The attempt was a login: it no longer counts.
  void succeeded(const std::string& address);

 private:
  struct Record {
    unsigned failures = 0;
    Clock::time_point since;
  };
  std::mutex mutex_;
  base::Lru<std::string, Record> table_{max_addresses};  // each entry costs 1
};

}  // namespace vardek_web

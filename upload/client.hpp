#pragma once
// One HTTP(S) POST of a streamed body to the server, and the policy that
// repeats it: retries with exponential backoff and jitter on connection
// failures, time-outs and 5xx answers.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "model/error.hpp"
#include "upload/record.hpp"

namespace upload {

// Where and as whom to upload. The password is never printed.
struct Connection {
  bool https = false;
  std::string host;
  std::string port;
  std::string base_path;  // the URL's path without a trailing "/"
  std::string user;
  std::string password;
  std::string ca_file;    // for a private CA; empty: the system's
  std::chrono::seconds timeout{60};  // of each step without progress
};

// "http://HOST[:PORT][/PATH]" or "https://…"; fails with a text saying why.
model::Result<Connection> parse_url(const std::string& url);

// The server's answer.
struct Answer {
  int status = 0;
  std::string body;         // at most a bounded prefix of it
  std::optional<std::chrono::seconds> retry_after;
};

// One attempt: the answer, or why none came, and whether the whole body had
// been handed to the connection.
struct Attempt {
  std::optional<Answer> answer;
  std::string failure;  // when no answer
  bool body_sent = false;
  bool local = false;   // the failure is the body's own (an unreadable file): no retry helps
  bool refused_peer = false;  // the server's certificate or name failed verification: no retry helps
};

// Called as bytes go out: sent so far, total.
using Progress = std::function<void(std::uint64_t, std::uint64_t)>;

Attempt post(const Connection& c, const std::string& target, Body& body, const Progress& progress);

enum class Outcome { Stored, Refused, Unreachable };

struct Sent {
  Outcome outcome;
  std::string message;  // for the user: the server's text or the last failure
};

struct RetryPolicy {
  int retries = 5;
  std::chrono::milliseconds first_delay{1000};
  std::chrono::milliseconds max_delay{60000};
  // A retry after the body went out whole could store it twice: allowed
  // only when the body says what it is (a record's UUID).
  bool idempotent = true;
};

// Posts until stored, refused or out of retries. A 409 answered after a
// retry means an earlier attempt stored the record.
Sent send(const Connection& c, const std::string& target, Body& body, const RetryPolicy& policy,
          const Progress& progress, const std::function<void(const std::string&)>& note);

// The delay before retry number `n` (from 1): a random point in the upper
// half of first * 2^(n-1), at most `max`.
std::chrono::milliseconds backoff(int n, std::chrono::milliseconds first, std::chrono::milliseconds max);

}  // namespace upload

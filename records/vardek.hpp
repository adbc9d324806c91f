#pragma once
// The record in which a build worker reports one execution of a build job
// (`exec`), and its parts. The DER form is in records/asn.hpp.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/ptime.hpp"
#include "platform/base/uuid.hpp"

namespace vardek {

// How the build script ended.
struct Exited {
  int code;
  bool operator==(const Exited&) const = default;
};
struct Signalled {
  int signal;
  bool operator==(const Signalled&) const = default;
};
struct Stopped {
  int signal;
  bool operator==(const Stopped&) const = default;
};
struct Msg {  // the execution was aborted; the text says why
  std::string text;
  bool operator==(const Msg&) const = default;
};
using execution_result = std::variant<Exited, Signalled, Stopped, Msg>;

// "exited %d", "signalled %d", "stopped %d" or "execution aborted: %s".
std::string pp_execution_result(const execution_result& r);

struct script_job {
  std::string name;
  std::string platform;
  std::string script;
  bool operator==(const script_job&) const = default;
};

// One line of output, without its line terminator, `delta` nanoseconds
// after the build started.
struct console_line {
  std::int64_t delta = 0;
  std::string text;
  bool operator==(const console_line&) const = default;
};

// An output file; `path` is relative to the build's output directory.
struct output_file {
  std::string path;
  std::string contents;
  bool operator==(const output_file&) const = default;
};

struct exec {
  script_job job;
  base::Uuid uuid;
  std::vector<console_line> console;  // the last line first
  base::Ptime start;
  base::Ptime finish;
  execution_result result;
  std::vector<output_file> data;
  bool operator==(const exec&) const = default;
};

// A valid path is non-empty and free of NUL bytes; the error names the path.
std::expected<void, std::string> validate_path(std::string_view path);

}  // namespace vardek

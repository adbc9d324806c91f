#pragma once
// One levelled logger with named sources. Every message is written as one
// whole line under a lock, whichever thread produces it, and warnings and
// errors are counted for the metrics report.
#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace logging {

// App is the level of messages that carry their own header text.
enum class Level { Quiet, App, Error, Warning, Info, Debug };

std::optional<Level> parse_level(std::string_view word);  // quiet app error warning info debug
std::string_view level_name(Level level);                     // "ERROR", "WARNING", ...

struct Tag {
  std::string name;
  std::string value;
};

// A named log source. Sources are created once, at load time, and live for
// the whole process; the level is read by any thread.
class Source {
 public:
  Source(std::string name, std::string doc);
  const std::string& name() const { return name_; }
  const std::string& doc() const { return doc_; }
  Level level() const { return level_.load(std::memory_order_relaxed); }
  void set_level(Level l) { level_.store(l, std::memory_order_relaxed); }
  bool enabled(Level l) const { return l != Level::Quiet && level() != Level::Quiet && l <= level(); }

 private:
  std::string name_;
  std::string doc_;
  std::atomic<Level> level_{Level::Warning};
};

// Registers (or finds) the source of that name; the reference stays valid.
Source& source(std::string_view name, std::string_view doc = "");
// The default source, "application", for messages that name none.
Source& default_source();
std::vector<Source*> all_sources();
Source* find_source(std::string_view name);
void set_all_levels(Level l);

// How a message becomes output. The server writes timestamped lines, the
// tools a plain console form; tests install their own to capture lines.
struct Message {
  const Source* source;
  Level level;
  std::string_view header;  // for Level::App
  const std::vector<Tag>* tags;
  std::string_view text;
};
using Reporter = std::function<void(const Message&)>;
void set_reporter(Reporter r);

// "<rfc3339 local time>:<tags> [LEVEL] [source] text" on standard output.
Reporter server_reporter(bool styled);
// "<program>: [LEVEL] text" on standard output, the tools' form.
Reporter console_reporter(std::string program, bool styled);
// The server's line for a message at a given time (seconds since the epoch).
std::string format_server_line(const Message& m, std::int64_t unix_seconds, bool styled);

void emit(Source& src, Level level, std::string_view text, const std::vector<Tag>& tags = {});

template <typename... Args>
void log(Source& src, Level level, fmt::format_string<Args...> f, Args&&... args) {
  if (!src.enabled(level)) return;
  emit(src, level, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void err(Source& s, fmt::format_string<Args...> f, Args&&... a) { log(s, Level::Error, f, std::forward<Args>(a)...); }
template <typename... Args>
void warn(Source& s, fmt::format_string<Args...> f, Args&&... a) { log(s, Level::Warning, f, std::forward<Args>(a)...); }
template <typename... Args>
void info(Source& s, fmt::format_string<Args...> f, Args&&... a) { log(s, Level::Info, f, std::forward<Args>(a)...); }
template <typename... Args>
void debug(Source& s, fmt::format_string<Args...> f, Args&&... a) { log(s, Level::Debug, f, std::forward<Args>(a)...); }

// Counts of messages emitted since start, for metrics.
struct Counts {
  std::uint64_t warnings;
  std::uint64_t errors;
};
Counts counts();

}  // namespace logging

/*
 * Keeps a process-wide registry of named log sources and routes each enabled message to a single
 * reporter. source() finds or creates a source by name. emit() filters by the source's level,
 * counts warnings and errors, then, under the output mutex, hands the message to the installed
 * reporter or, with none set, writes a plain line to stderr. server_reporter and console_reporter
 * build reporters that format a line and write it to stdout with a flush. Replacing the reporter
 * and writing a message share one mutex, so the reporter never changes in the middle of a message.
 */
#include "platform/log/log.hpp"

#include <cstdio>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>

namespace logging {

namespace {

// Sources are held by unique_ptr in a deque, so the references that source() hands out keep
// pointing at the same object as more sources are added.
struct Registry {
  std::mutex mutex;  // guards the list of sources
  std::deque<std::unique_ptr<Source>> sources;
  std::mutex output;  // one whole message at a time
  Reporter reporter;
  std::atomic<std::uint64_t> warnings{0};
  std::atomic<std::uint64_t> errors{0};
};

Registry& registry() {
  static Registry r;
  return r;
}

constexpr std::string_view level_colour(Level l) {
  switch (l) {
    case Level::Error: return "\x1b[31m";
    case Level::Warning: return "\x1b[33m";
    case Level::Info: return "\x1b[34m";
    case Level::Debug: return "\x1b[32m";
    case Level::App: return "\x1b[36m";
    case Level::Quiet: return "";
  }
  return "";
}

// App messages show their own header in the brackets instead of a level name. Styling wraps only
// the word, so the brackets stay unstyled.
void append_level(std::string& out, const Message& m, bool styled) {
  std::string_view word = m.level == Level::App ? m.header : level_name(m.level);
  out += '[';
  if (styled) out += level_colour(m.level);
  out += word;
  if (styled) out += "\x1b[0m";
  out += ']';
}

void write_line(std::FILE* f, const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), f);
  std::fflush(f);
}

}  // namespace

// Only exact lower-case words match: "info" gives Info, while "INFO" or " info" give nullopt.
std::optional<Level> parse_level(std::string_view w) {
  if (w == "quiet") return Level::Quiet;
  if (w == "app") return Level::App;
  if (w == "error") return Level::Error;
  if (w == "warning") return Level::Warning;
  if (w == "info") return Level::Info;
  if (w == "debug") return Level::Debug;
  return std::nullopt;
}

std::string_view level_name(Level l) {
  switch (l) {
    case Level::Quiet: return "QUIET";
    case Level::App: return "APP";
    case Level::Error: return "ERROR";
    case Level::Warning: return "WARNING";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
  }
  return "";
}

Source::Source(std::string name, std::string doc) : name_(std::move(name)), doc_(std::move(doc)) {}

// Lookup and creation happen under one lock, so a name is created only once even when two threads
// ask for it at the same time. For a name already present, `doc` is ignored and the existing
// source is returned.
Source& source(std::string_view name, std::string_view doc) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  for (auto& s : r.sources)
    if (s->name() == name) return *s;
  r.sources.push_back(std::make_unique<Source>(std::string(name), std::string(doc)));
  return *r.sources.back();
}

Source& default_source() {
  // The first call sets the static reference, so later calls return the same source without taking
  // the registry lock.
  static Source& s = source("application", "The application");
  return s;
}

std::vector<Source*> all_sources() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  std::vector<Source*> out;
  for (auto& s : r.sources) out.push_back(s.get());
  return out;
}

// Searches the snapshot from all_sources(), so the registry lock is not held during the
// comparisons.
Source* find_source(std::string_view name) {
  for (Source* s : all_sources())
    if (s->name() == name) return s;
  return nullptr;
}

void set_all_levels(Level l) {
  // Calling default_source() first makes sure the application source exists, so it receives the
  // level even if nothing has logged yet.
  default_source();
  for (Source* s : all_sources()) s->set_level(l);
}

void set_reporter(Reporter rep) {
  auto& r = registry();
  std::lock_guard lock(r.output);
  r.reporter = std::move(rep);
}

std::string format_server_line(const Message& m, std::int64_t unix_seconds, bool styled) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  std::string out;
  if (localtime_r(&t, &local) != nullptr) {
    // tm_gmtoff is the offset east of UTC in seconds. An offset of 19800 prints as "+05:30"
    // (19800/3600 = 5, 19800/60 % 60 = 30), and a negative offset is printed with its sign and
    // then made positive.
    long off = local.tm_gmtoff;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                      local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, sign, off / 3600, off / 60 % 60);
  } else {
    // If the local conversion fails, UTC is printed with "-00:00", which marks the local offset as
    // unknown.
    std::tm utc{};
    gmtime_r(&t, &utc);
    out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}-00:00", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                      utc.tm_hour, utc.tm_min, utc.tm_sec);
  }
  // After the time comes ':', then each tag as " name=value", then the level in brackets, the
  // source name in brackets and the text.
  out += ':';
  if (m.tags)
    for (const Tag& tag : *m.tags) out += fmt::format(" {}={}", tag.name, tag.value);
  out += ' ';
  append_level(out, m, styled);
  out += fmt::format(" [{}] {}\n", m.source->name(), m.text);
  return out;
}

Reporter server_reporter(bool styled) {
  return [styled](const Message& m) {
    write_line(stdout, format_server_line(m, static_cast<std::int64_t>(std::time(nullptr)), styled));
  };
}

Reporter console_reporter(std::string program, bool styled) {
  return [program = std::move(program), styled](const Message& m) {
    std::string line = program + ": ";
    append_level(line, m, styled);
    line += ' ';
    line += m.text;
    line += '\n';
    write_line(stdout, line);
  };
}

void emit(Source& src, Level level, std::string_view text, const std::vector<Tag>& tags) {
  // Disabled messages return before any counting or locking, so they take no output lock and do
  // not raise the warning or error counts.
  if (!src.enabled(level)) return;
  auto& r = registry();
  if (level == Level::Warning) r.warnings.fetch_add(1, std::memory_order_relaxed);
  if (level == Level::Error) r.errors.fetch_add(1, std::memory_order_relaxed);
  // The message points at `tags` and borrows `text`, and both live only for this call, so a
  // reporter must copy anything it keeps.
  Message m{&src, level, "", &tags, text};
  // Holding the output lock across the reporter call keeps whole messages from interleaving and
  // keeps set_reporter from swapping the reporter during a call.
  std::lock_guard lock(r.output);
  if (r.reporter) r.reporter(m);
  else write_line(stderr, fmt::format("{}: [{}] {}\n", src.name(), level_name(level), text));
}

Counts counts() {
  auto& r = registry();
  // Relaxed loads are enough because each count stands alone. The pair may be read between two
  // increments, so the warning and error counts need not come from the same instant.
  return {r.warnings.load(std::memory_order_relaxed), r.errors.load(std::memory_order_relaxed)};
}

}  // namespace logging

/*
 * Checks the logging library: server-line formatting with local-zone timestamps, tags, levels and
 * optional colour; per-source and global level filtering; counts of written errors and warnings;
 * and that concurrent messages reach the reporter one whole message at a time. ZoneGuard and
 * Capture change process-wide state, namely the TZ variable and the installed reporter, and undo
 * it in their destructors. Each test therefore declares them in its own scope, before the logging
 * they affect. Capture formats at the fixed `instant`, so expected lines do not depend on the
 * clock.
 */
#include "platform/log/log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

// 2024-05-01T14:03:09Z
constexpr std::int64_t instant = 1714572189;

// Sets TZ for the test and puts the previous value back.
class ZoneGuard {
 public:
  // TZ is saved only when it is set, so the destructor can tell "was unset" apart from any saved
  // value. tzset makes the C library reread TZ; without it, local-time conversion could keep using
  // the previously loaded zone.
  explicit ZoneGuard(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ZoneGuard() {
    // Restores the exact earlier state: the old value if there was one, otherwise no TZ at all,
    // and then reloads the zone again.
    if (saved_) setenv("TZ", saved_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  // Empty when TZ was not set on entry.
  std::optional<std::string> saved_;
};

// Collects what the reporter is given, formatted as the server does at a
// fixed time, and restores the default reporter afterwards.
class Capture {
 public:
  // The reporter lambda captures `this`, so messages land in this object's `lines`. The destructor
  // removes the reporter before the object goes away. Passing false means captured lines never
  // contain colour escapes.
  Capture() {
    logging::set_reporter([this](const logging::Message& m) { lines.push_back(logging::format_server_line(m, instant, false)); });
  }
  ~Capture() { logging::set_reporter(nullptr); }
  std::vector<std::string> lines;
};

TEST(ServerLine, TimeInTheLocalZoneWithItsOffset) {
  auto& src = logging::source("test.line", "");
  const std::vector<logging::Tag> none;
  struct Case {
    const char* tz;
    const char* time;
  };
  // POSIX TZ offsets are written with the sign reversed. "<+0530>-5:30" is five and a half hours
  // ahead of UTC, so 14:03:09Z becomes 19:33:09+05:30. Under "<+14>-14", 14:03 plus 14 hours is
  // 04:03 on the next day.
  const std::vector<Case> cases = {
      {"UTC0", "2024-05-01T14:03:09+00:00"},
      {"<+0530>-5:30", "2024-05-01T19:33:09+05:30"},
      {"<-0330>3:30", "2024-05-01T10:33:09-03:30"},
      {"<+14>-14", "2024-05-02T04:03:09+14:00"},  // the date moves on too
  };
  for (const auto& c : cases) {
    // The guard lives inside the loop body, so each case's zone is undone before the next case
    // sets its own.
    ZoneGuard zone(c.tz);
    // The header is left empty because only the App level prints it, as the next test shows.
    logging::Message m{&src, logging::Level::Info, "", &none, "hello"};
    EXPECT_EQ(logging::format_server_line(m, instant, false), std::string(c.time) + ": [INFO] [test.line] hello\n")
        << c.tz;
  }
}

TEST(ServerLine, TagsLevelsAndStyles) {
  ZoneGuard zone("UTC0");
  auto& src = logging::source("test.style", "");
  const std::vector<logging::Tag> none;
  const std::vector<logging::Tag> tags = {{"job", "a b"}, {"n", "1"}};
  // The expected timestamp ends with a colon, followed by a single space before the tags or the
  // level.
  const std::string time = "2024-05-01T14:03:09+00:00:";
  struct Case {
    logging::Level level;
    const std::vector<logging::Tag>* tags;
    bool styled;
    std::string expected;
  };
  // The layout is: timestamp, tags as key=value joined by spaces with values printed raw (the
  // value "a b" is not quoted), the level in brackets, the source name in brackets, the text, then
  // a newline. Styling wraps only the level word in an ANSI colour escape and its reset.
  const std::vector<Case> cases = {
      {logging::Level::Error, &none, false, time + " [ERROR] [test.style] text\n"},
      {logging::Level::Warning, &tags, false, time + " job=a b n=1 [WARNING] [test.style] text\n"},
      {logging::Level::Error, &none, true, time + " [\x1b[31mERROR\x1b[0m] [test.style] text\n"},
      {logging::Level::Warning, &none, true, time + " [\x1b[33mWARNING\x1b[0m] [test.style] text\n"},
      {logging::Level::Info, &tags, true, time + " job=a b n=1 [\x1b[34mINFO\x1b[0m] [test.style] text\n"},
      {logging::Level::Debug, &none, true, time + " [\x1b[32mDEBUG\x1b[0m] [test.style] text\n"},
      // The application level shows the message's own header instead.
      {logging::Level::App, &none, false, time + " [Header] [test.style] text\n"},
      {logging::Level::App, &none, true, time + " [\x1b[36mHeader\x1b[0m] [test.style] text\n"},
  };
  for (const auto& c : cases) {
    logging::Message m{&src, c.level, "Header", c.tags, "text"};
    EXPECT_EQ(logging::format_server_line(m, instant, c.styled), c.expected);
  }
}

// The two-argument source() registers a source, and the one-argument form returns that same
// object. find_source returns nullptr for a name never registered.
TEST(Sources, EachSourceHasItsOwnLevel) {
  ZoneGuard zone("UTC0");
  auto& loud = logging::source("test.loud", "");
  auto& quiet = logging::source("test.quiet", "");
  EXPECT_EQ(&logging::source("test.loud"), &loud);
  EXPECT_EQ(logging::find_source("test.quiet"), &quiet);
  EXPECT_EQ(logging::find_source("test.none"), nullptr);
  // Warning lets err and warn through but drops info and debug. Quiet drops everything, so no
  // lines from test.quiet are expected.
  loud.set_level(logging::Level::Warning);
  quiet.set_level(logging::Level::Quiet);

  Capture capture;
  for (auto* src : {&loud, &quiet}) {
    logging::err(*src, "error {}", src->name());
    logging::warn(*src, "warning {}", src->name());
    logging::info(*src, "info {}", src->name());
    logging::debug(*src, "debug {}", src->name());
  }
  // emit takes an explicit level and tag list, and its tags are printed before the level.
  logging::emit(loud, logging::Level::Warning, "tagged", {{"k", "v"}});
  const std::string time = "2024-05-01T14:03:09+00:00:";
  EXPECT_EQ(capture.lines, (std::vector<std::string>{
                               time + " [ERROR] [test.loud] error test.loud\n",
                               time + " [WARNING] [test.loud] warning test.loud\n",
                               time + " k=v [WARNING] [test.loud] tagged\n",
                           }));

  capture.lines.clear();
  loud.set_level(logging::Level::Debug);
  logging::debug(loud, "now");
  // set_all_levels overrides the Debug level set two lines earlier, so the error after it is not
  // written.
  logging::set_all_levels(logging::Level::Quiet);
  logging::err(loud, "silenced");
  EXPECT_EQ(capture.lines, std::vector<std::string>{time + " [DEBUG] [test.loud] now\n"});
}

// The counts are process-wide and keep growing across tests, so only the difference between before
// and after is compared. The level is Debug, so all five messages are written, but only the errors
// and the warning are counted.
TEST(Counts, WarningsAndErrorsThatAreWritten) {
  auto& src = logging::source("test.counts", "");
  src.set_level(logging::Level::Debug);
  Capture capture;
  const logging::Counts before = logging::counts();
  logging::err(src, "e1");
  logging::err(src, "e2");
  logging::warn(src, "w");
  logging::info(src, "i");
  logging::debug(src, "d");
  const logging::Counts after = logging::counts();
  EXPECT_EQ(after.errors - before.errors, 2u);
  EXPECT_EQ(after.warnings - before.warnings, 1u);
  EXPECT_EQ(capture.lines.size(), 5u);
}

// Each record is exactly four characters, "<d>\n", because every message is a single digit from 0
// to 3.
TEST(Output, OneWholeMessageAtATime) {
  auto& src = logging::source("test.threads", "");
  src.set_level(logging::Level::Info);
  std::string out;
  // The reporter writes a message in pieces; other threads must not cut in.
  logging::set_reporter([&out](const logging::Message& m) {
    out += '<';
    std::this_thread::yield();
    out += m.text;
    std::this_thread::yield();
    out += ">\n";
  });
  constexpr int threads = 4, per_thread = 200;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&src, t] {
      for (int i = 0; i < per_thread; ++i) logging::info(src, "{}", t);
    });
  for (auto& w : workers) w.join();
  // The reporter refers to the local `out`, so it is removed after the joins and before `out` goes
  // out of scope.
  logging::set_reporter(nullptr);

  std::vector<int> seen(threads, 0);
  std::size_t pos = 0;
  // Walks the output in four-character steps. Any interleaving breaks the "<" at pos or the ">\n"
  // at pos+2, and the digit at pos+1 picks the thread counter to bump.
  while (pos < out.size()) {
    ASSERT_EQ(out.compare(pos, 1, "<"), 0) << "at " << pos;
    ASSERT_EQ(out.compare(pos + 2, 2, ">\n"), 0) << "at " << pos;
    ++seen[static_cast<std::size_t>(out[pos + 1] - '0')];
    pos += 4;
  }
  // All 200 messages from each of the 4 threads must arrive, none lost or merged.
  EXPECT_EQ(seen, std::vector<int>(threads, per_thread));
}

}  // namespace

#include "admin/password.hpp"

#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <optional>
#include <utility>

namespace admin {

namespace {

struct termios saved_termios;
volatile std::sig_atomic_t echo_is_off = 0;

void restore_echo() {
  if (echo_is_off) {
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_termios);
    echo_is_off = 0;
  }
}

// Ctrl-C while echo is off: put the terminal back, then die of the signal
// as the default action would.
extern "C" void restore_and_reraise(int sig) {
  restore_echo();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

// Echo off for the lifetime of the value, when standard input is a terminal.
class EchoOff {
 public:
  EchoOff() {
    if (isatty(STDIN_FILENO) != 1 || tcgetattr(STDIN_FILENO, &saved_termios) != 0) return;
    struct termios quiet = saved_termios;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    previous_int_ = std::signal(SIGINT, restore_and_reraise);
    previous_term_ = std::signal(SIGTERM, restore_and_reraise);
    previous_hup_ = std::signal(SIGHUP, restore_and_reraise);
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0) echo_is_off = 1;
    active_ = true;
  }
  ~EchoOff() {
    if (!active_) return;
    bool was_off = echo_is_off != 0;
    restore_echo();
    std::signal(SIGINT, previous_int_);
    std::signal(SIGTERM, previous_term_);
    std::signal(SIGHUP, previous_hup_);
    // The typed newline was not echoed: print it so the next output starts
    // on a line of its own.
    if (was_off) {
      std::fputs("\n", stdout);
      std::fflush(stdout);
    }
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  bool active_ = false;
  void (*previous_int_)(int) = SIG_DFL;
  void (*previous_term_)(int) = SIG_DFL;
  void (*previous_hup_)(int) = SIG_DFL;
};

}  // namespace

namespace {

// Input that ended first is thrown while echo is still off, as a signal that
// cut the read short must still find its handler (ThreadSanitizer runs
// handlers late, at the next call it intercepts).
struct InputEnded {};

std::string read_line() {
  // Echo goes off before the prompt shows, so nothing typed after it is echoed.
  EchoOff echo_off;
  std::fputs("Password: ", stdout);
  std::fflush(stdout);
  std::string line;
  bool got_any = false;
  for (;;) {
    int c = std::fgetc(stdin);
    if (c == EOF) break;
    got_any = true;
    if (c == '\n') return line;
    line.push_back(static_cast<char>(c));
  }
  if (!got_any) throw InputEnded{};
  return line;
}

}  // namespace

model::Result<std::string> read_password() {
  std::optional<std::string> line;
  try {
    line = read_line();
  } catch (const InputEnded&) {
  }
  // A terminal echoed the typed newline or had it printed once echo was back
  // on; read from elsewhere, the prompt still needs its line ended.
  if (isatty(STDIN_FILENO) != 1) {
    std::fputs("\n", stdout);
    std::fflush(stdout);
  }
  if (!line) return model::message("no password: standard input ended before a line could be read");
  return std::move(*line);
}

}  // namespace admin

/*
 * Implements the user, access-list and migrate commands of vardek-db, plus the logging set-up and
 * the password prompt they use. Each command here opens its own connection through connect, runs
 * its requests one at a time, and returns an Outcome. In that Outcome, db wraps database errors
 * and Msg carries the tool's own errors. or_die turns it into a printed line and an exit status.
 * read_password keeps echo off with the scoped EchoOff guard, which shares the saved terminal
 * state and a flag with a signal handler, so an interrupted prompt still gives back the terminal.
 */
#include "bin/db_tool.hpp"

#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <stdexcept>

#include "auth/vardek_web_auth.hpp"
#include "db/vardek_db.hpp"
#include "model/model.hpp"

namespace db_tool {

logging::Source& src() {
  // The function-local static registers the source on the first call only; later calls return the
  // same reference.
  static logging::Source& s = logging::source("vardek-db", "Vardek database tool");
  return s;
}

void setup_log(logging::Level level) {
  // A source takes the level only if it exists by now: register the tool's
  // own and the model's, whose console parser warns.
  src();
  model::log_source();
  logging::set_all_levels(level);
  logging::set_reporter(logging::console_reporter("vardek-db", false));
  std::string name(logging::level_name(level));
  // The unsigned char cast keeps std::tolower defined for bytes above 127; the lowercased name is
  // only used in the debug line.
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  logging::debug(src(), "Set log level {}", name);
}

Outcome<std::unique_ptr<sqlite::Connection>> connect(const std::string& datadir, bool create) {
  auto conn = sqlite::Connection::open(vardek_db::database_path(datadir), create);
  if (!conn) return std::unexpected(conn.error());
  if (auto r = (*conn)->exec_sql("PRAGMA defer_foreign_keys = ON"); !r) return std::unexpected(r.error());
  return std::move(*conn);
}

int or_die(const Outcome<>& result) {
  if (result) return 0;
  // Failure has exactly the two alternatives Msg and sqlite::Error, so when get_if finds no Msg,
  // the std::get below picks the other one.
  if (auto* m = std::get_if<Msg>(&result.error()))
    std::cerr << "Error: " << m->text << "\n";
  else
    std::cerr << "Database error: " << sqlite::pp_error(std::get<sqlite::Error>(result.error())) << "\n";
  return 1;
}

Outcome<> migrate(const std::string& datadir) {
  // Only migrate passes true for create; every other command here opens with false.
  auto conn = connect(datadir, true);
  if (!conn) return std::unexpected(conn.error());
  // Statements run in list order and the loop stops at the first failure. No transaction is opened
  // here, so statements that ran before the failure are not undone by this function.
  for (const auto& statement : vardek_db::migrate()) {
    logging::debug(src(), "Executing migration query: {}", statement);
    if (auto r = (*conn)->exec_sql(statement); !r) return std::unexpected(r.error());
  }
  return {};
}

}  // namespace db_tool

namespace db_tool {

namespace {

// File scope, so that the signal handler can reach it; EchoOff's constructor fills it.
struct termios saved_termios;
// Set only after tcsetattr succeeded and cleared by restore_echo, so a second restore does
// nothing; sig_atomic_t makes it readable from the handler.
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
  // The handler is reset to the default before raising; otherwise raise would call this handler
  // again instead of ending the process.
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

// Echo off for the lifetime of the value, when standard input is a terminal.
class EchoOff {
 public:
  EchoOff() {
    // If input is not a terminal or its attributes can't be read, nothing changes: active_ stays
    // false, the destructor does nothing, and piped input is read as it comes.
    if (isatty(STDIN_FILENO) != 1 || tcgetattr(STDIN_FILENO, &saved_termios) != 0) return;
    struct termios quiet = saved_termios;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // The handlers go in before echo is turned off, so a signal right after the change already
    // restores the terminal. The previous handlers are kept for the destructor.
    previous_int_ = std::signal(SIGINT, restore_and_reraise);
    previous_term_ = std::signal(SIGTERM, restore_and_reraise);
    previous_hup_ = std::signal(SIGHUP, restore_and_reraise);
    // TCSAFLUSH throws away input that was typed but not yet read. If the call fails, active_ is
    // still set, so the handlers are put back later, but no newline is printed.
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0) echo_is_off = 1;
    active_ = true;
  }
  ~EchoOff() {
    if (!active_) return;
    // This is read before restore_echo clears the flag.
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

std::string read_password() {
  // Echo goes off before the prompt shows, so nothing typed after it is echoed.
  EchoOff echo_off;
  std::fputs("Password: ", stdout);
  std::fflush(stdout);
  std::string line;
  bool got_any = false;
  // The loop reads byte by byte up to the first newline; a carriage return before it stays in the
  // password.
  for (;;) {
    int c = std::fgetc(stdin);
    // End of input after some bytes returns them as the password, so "abc" with no newline gives
    // "abc".
    if (c == EOF) break;
    got_any = true;
    if (c == '\n') return line;
    line.push_back(static_cast<char>(c));
  }
  // The throw unwinds through echo_off, whose destructor restores the terminal.
  if (!got_any) throw std::runtime_error("End_of_file: standard input ended before the password line");
  return line;
}

}  // namespace db_tool

namespace db_tool {

Outcome<> user_mod(UserMod mode, const UserModArgs& args) {
  vardek_web_auth::scrypt_params params(args.scrypt_n, args.scrypt_r, args.scrypt_p);
  auto conn = connect(args.datadir, false);
  if (!conn) return std::unexpected(conn.error());
  // The password is read after connecting, so a missing database fails before the prompt appears.
  std::string password = read_password();
  // The restricted flag passed here is the opposite of unrestricted.
  auto user = vardek_web_auth::hash(params, args.username, password, !args.unrestricted);
  // A hashing error becomes a Msg, which or_die prints as "Error: ...".
  if (!user) return std::unexpected(Msg{user.error()});
  // Both modes write the same hashed row; only the request differs.
  const auto& request = mode == UserMod::Add ? vardek_db::user::add : vardek_db::user::update_user;
  return db((*conn)->exec(request, *user));
}

Outcome<> user_list(const std::string& datadir) {
  auto conn = connect(datadir, false);
  if (!conn) return std::unexpected(conn.error());
  // Each name is printed on its own line as the rows are visited.
  return db((*conn)->iter(vardek_db::user::get_all, [](std::string name) -> std::optional<std::string> {
    std::fputs((name + "\n").c_str(), stdout);
    return std::nullopt;
  }));
}

Outcome<> user_remove(const std::string& datadir, const std::string& username) {
  auto conn = connect(datadir, false);
  if (!conn) return std::unexpected(conn.error());
  // Access-list rows go first. No transaction is opened here, so if removing the user then fails,
  // those rows stay removed.
  if (auto r = db((*conn)->exec(vardek_db::access_list::remove_all_by_username, username)); !r) return r;
  return db((*conn)->exec(vardek_db::user::remove_user, username));
}

Outcome<> user_disable(const std::string& datadir, const std::string& username) {
  auto conn = connect(datadir, false);
  if (!conn) return std::unexpected(conn.error());
  // The access list is cleared before the user is looked up, so for an unknown user any such rows
  // are still gone when "user not found" is returned.
  if (auto r = db((*conn)->exec(vardek_db::access_list::remove_all_by_username, username)); !r) return r;
  auto found = db((*conn)->find_opt(vardek_db::user::get_user, username));
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected(Msg{"user not found"});
  // No computed hash is ever empty, so no password verifies against this row.
  vardek_web_auth::user_info disabled{std::get<1>(**found).username,
                                      vardek_web_auth::Scrypt{"", "", vardek_web_auth::scrypt_params{}}, true};
  // update_user writes the row with the empty hash over the stored one.
  return db((*conn)->exec(vardek_db::user::update_user, disabled));
}

Outcome<> access_mod(Access mode, const std::string& datadir, const std::string& username, const std::string& job) {
  auto conn = connect(datadir, false);
  if (!conn) return std::unexpected(conn.error());
  auto user = db((*conn)->find_opt(vardek_db::user::get_user, username));
  if (!user) return std::unexpected(user.error());
  // The user is looked up before the job, so when both are missing the error says "unknown user".
  if (!*user) return std::unexpected(Msg{"unknown user"});
  auto job_id = db((*conn)->find_opt(vardek_db::job::get_id_by_name, job));
  if (!job_id) return std::unexpected(job_id.error());
  if (!*job_id) return std::unexpected(Msg{"job not found"});
  const auto& request = mode == Access::Add ? vardek_db::access_list::add : vardek_db::access_list::remove;
  // Element 0 of the user row is passed with the job's id to the chosen access-list request.
  return db((*conn)->exec(request, std::get<0>(**user), **job_id));
}

}  // namespace db_tool

/*
 * Implements the typed SQLite layer: opening connections, caching prepared statements, binding
 * encoded values, stepping through rows, transactions and a bounded pool of connections. Each
 * request passes through run, which takes the statement from prepare's cache, binds values by
 * position or number, and hands every row to the caller's callback until the rows end or the
 * callback stops. The statement is reset and its bindings cleared on every exit, so the cached
 * copy is ready for the next call. Pool and Lease share their counters and idle list under one
 * mutex.
 */
#include "platform/sqlite/sqlite.hpp"
#include "platform/base/try.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>

namespace sqlite {

// Runs of spaces, tabs and line breaks fold to one space, and leading and trailing ones are
// dropped: "SELECT a\n  FROM t\n" becomes "SELECT a FROM t". Connection errors carry no SQL, so
// only their message is returned.
std::string describe(const Error& e) {
  if (e.sql.empty()) return e.message;
  // The statement on one line, its white space folded.
  std::string sql;
  for (char c : e.sql) {
    bool space = c == ' ' || c == '\n' || c == '\t' || c == '\r';
    if (space && (sql.empty() || sql.back() == ' ')) continue;
    sql.push_back(space ? ' ' : c);
  }
  if (!sql.empty() && sql.back() == ' ') sql.pop_back();
  return fmt::format("{} (query: {})", e.message, sql);
}

// The text is fetched before its byte count, the order SQLite needs for the count to match. A NULL
// column gives a null pointer and so an empty string, which makes NULL and '' look the same here.
std::string Row::text(int col) const {
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col));
  return p ? std::string(p, n) : std::string{};
}

// A zero-length blob also comes back as a null pointer, so it yields an empty string, the same as
// NULL.
std::string Row::blob(int col) const {
  auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
  auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col));
  return p ? std::string(p, n) : std::string{};
}

namespace {
// Slot 0 is unused because SQLite's type codes run from 1 to 5; any other code prints "unknown".
std::string type_error(const Row& r, int col, std::string_view want) {
  static constexpr std::string_view names[] = {"", "integer", "float", "text", "blob", "null"};
  int t = r.type(col);
  return fmt::format("column {}: expected {}, found {}", col, want, t >= 1 && t <= 5 ? names[t] : "unknown");
}
}  // namespace

std::expected<std::int64_t, std::string> column_traits<std::int64_t>::decode(const Row& r, int col) {
  if (r.type(col) != SQLITE_INTEGER) return std::unexpected(type_error(r, col, "integer"));
  return r.int64(col);
}

// Reads the full 64-bit value and checks the range, so 3000000000 is an error rather than a
// wrapped number.
std::expected<std::int32_t, std::string> column_traits<std::int32_t>::decode(const Row& r, int col) {
  if (r.type(col) != SQLITE_INTEGER) return std::unexpected(type_error(r, col, "integer"));
  auto v = r.int64(col);
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
    return std::unexpected(fmt::format("column {}: integer {} out of 32-bit range", col, v));
  return static_cast<std::int32_t>(v);
}

// Any nonzero integer is true, so 2 reads as true; text such as "1" is a type error.
std::expected<bool, std::string> column_traits<bool>::decode(const Row& r, int col) {
  if (r.type(col) != SQLITE_INTEGER) return std::unexpected(type_error(r, col, "boolean"));
  return r.int64(col) != 0;
}

std::expected<std::string, std::string> column_traits<std::string>::decode(const Row& r, int col) {
  if (r.type(col) != SQLITE_TEXT) return std::unexpected(type_error(r, col, "text"));
  return r.text(col);
}

namespace {
// 1 << 30 bytes, the most of the file SQLite is asked to map.
constexpr std::int64_t mmap_bytes = std::int64_t{1} << 30;
}  // namespace

// NOMUTEX leaves locking to the caller, so a connection must serve one thread at a time, as the
// pool's leases arrange. On failure, SQLite may still hand back a handle whose message is more
// specific than the bare code; it is closed before returning.
Result<std::unique_ptr<Connection>> Connection::open(const std::string& path, bool create) {
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return std::unexpected(Error{"", fmt::format("failed to open database {}: {}", path, msg), rc});
  }
  sqlite3_extended_result_codes(db, 1);
  // The server and the tools share the file: wait a little for a lock.
  sqlite3_busy_timeout(db, 5000);
  std::unique_ptr<Connection> c(new Connection(db, path));
  VK_TRY(c->exec_sql("PRAGMA foreign_keys = ON"));
  // Reads go through a map of the file: the server's pooled connections share
  // the kernel's copy of its pages instead of each copying them into a cache
  // of its own (2 MB by default, so larger files were read again and again).
  VK_TRY(c->exec_sql("PRAGMA mmap_size = " + std::to_string(mmap_bytes)));
  return c;
}

// Cached statements are finalized before the handle is closed.
Connection::~Connection() {
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  sqlite3_close_v2(db_);
}

// The cache key is the exact SQL text, so two spellings of one query are prepared separately. A
// hit is returned as is, because run leaves statements reset. SQLite gives no statement for text
// that is only white space or comments, and that case is refused.
Result<sqlite3_stmt*> Connection::prepare(const std::string& sql) {
  if (auto it = cache_.find(sql); it != cache_.end()) return it->second;
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                              &tail);
  if (rc != SQLITE_OK) return std::unexpected(Error{sql, sqlite3_errmsg(db_), rc});
  if (stmt == nullptr) return std::unexpected(Error{sql, "empty statement", SQLITE_MISUSE});
  // A request is one statement: anything after it would silently not run.
  if (std::string_view(tail).find_first_not_of(" \t\r\n;") != std::string_view::npos) {
    sqlite3_finalize(stmt);
    return std::unexpected(Error{sql, "more than one statement", SQLITE_MISUSE});
  }
  // Only successful preparations are cached, so a failing text is prepared again on every call.
  cache_.emplace(sql, stmt);
  return stmt;
}

Result<void> Connection::exec_sql(const std::string& sql) {
  return run(sql, {}, nullptr);
}

namespace {

// "?" binds the next value; "?N" and "$N" bind the N-th value, so one value
// may be used at several places.
std::optional<std::size_t> value_index(sqlite3_stmt* stmt, int i) {
  // A plain "?" has no name and takes value i-1. For "?3" or "$3", the digits after the first
  // character give index 2. Names such as ":id", and "?0", give nullopt, which run reports as a
  // missing value.
  const char* name = sqlite3_bind_parameter_name(stmt, i);
  if (name == nullptr) return static_cast<std::size_t>(i - 1);
  std::string_view n(name + 1);
  std::size_t v = 0;
  auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), v);
  if (ec != std::errc{} || p != n.data() + n.size() || v == 0) return std::nullopt;
  return v - 1;
}

// SQLITE_TRANSIENT makes SQLite copy text and blob bytes, so the bound values do not depend on the
// params vector living on.
int bind_value(sqlite3_stmt* stmt, int i, const Value& v) {
  struct Binder {
    sqlite3_stmt* s;
    int i;
    int operator()(Null) const { return sqlite3_bind_null(s, i); }
    int operator()(std::int64_t x) const { return sqlite3_bind_int64(s, i, x); }
    int operator()(double x) const { return sqlite3_bind_double(s, i, x); }
    int operator()(const std::string& x) const {
      return sqlite3_bind_text64(s, i, x.data(), x.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    int operator()(const std::vector<unsigned char>& x) const {
      // An empty vector may have no data pointer, and SQLite binds a null
      // pointer as NULL: an empty blob must stay a blob.
      if (x.empty()) return sqlite3_bind_zeroblob64(s, i, 0);
      return sqlite3_bind_blob64(s, i, x.data(), x.size(), SQLITE_TRANSIENT);
    }
    int operator()(const Unbindable&) const { return SQLITE_MISUSE; }  // refused before binding
  };
  return std::visit(Binder{stmt, i}, v);
}

}  // namespace

// The Reset guard is built right after prepare, so that every return, whether a bind error, a step
// error, a stop or the end, leaves the cached statement reset and unbound. Unbindable values are
// checked before any binding, so nothing runs with a refused value. Binding goes by parameter, not
// by value, so values beyond those the parameters name are ignored.
Result<void> Connection::run(const std::string& sql, std::vector<Value> params,
                             const std::function<std::optional<std::string>(const Row&)>* each) {
  auto prepared = VK_TRY(prepare(sql));
  sqlite3_stmt* stmt = prepared;
  struct Reset {
    sqlite3_stmt* s;
    ~Reset() {
      sqlite3_reset(s);
      sqlite3_clear_bindings(s);
    }
  } reset{stmt};
  for (const auto& v : params)
    if (const auto* refused = std::get_if<Unbindable>(&v))
      return std::unexpected(Error{sql, refused->reason, SQLITE_MISUSE});
  int count = sqlite3_bind_parameter_count(stmt);
  for (int i = 1; i <= count; ++i) {
    auto idx = value_index(stmt, i);
    if (!idx || *idx >= params.size())
      return std::unexpected(Error{sql, fmt::format("no value for parameter {}", i), SQLITE_RANGE});
    if (int rc = bind_value(stmt, i, params[*idx]); rc != SQLITE_OK)
      return std::unexpected(Error{sql, sqlite3_errmsg(db_), rc});
  }
  // One Row cursor serves every step; its reads are valid only inside the callback, which is why
  // text and blob copy into strings.
  Row row(stmt);
  for (;;) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return std::unexpected(Error{sql, sqlite3_errmsg(db_), rc});
    // Without a callback, the rows are stepped through and dropped. An empty stop text ends with
    // success, which is how gather stops after two rows; any other text becomes an SQLITE_ERROR
    // error.
    if (each == nullptr) continue;
    if (auto stop = (*each)(row)) {
      if (stop->empty()) return {};
      return std::unexpected(Error{sql, *stop, SQLITE_ERROR});
    }
  }
}

// A plain BEGIN is deferred: locks are taken only when the transaction first reads or writes. The
// Transaction keeps a raw pointer, so the connection must outlive it.
Result<Transaction> Transaction::begin(Connection& c) {
  VK_TRY(c.exec_sql("BEGIN"));
  return Transaction(c);
}

Result<Transaction> Transaction::begin_immediate(Connection& c) {
  VK_TRY(c.exec_sql("BEGIN IMMEDIATE"));
  return Transaction(c);
}

// Rolls back only if neither commit nor rollback ran; the result of the rollback is ignored.
Transaction::~Transaction() {
  if (conn_) (void)conn_->exec_sql("ROLLBACK");
}

// conn_ is cleared first, so the destructor does nothing whatever the outcome.
Result<void> Transaction::commit() {
  Connection* c = conn_;
  conn_ = nullptr;
  auto r = c->exec_sql("COMMIT");
  // A failed commit (a deferred foreign key, say) leaves the transaction
  // open: roll it back so the connection is usable again.
  if (!r) (void)c->exec_sql("ROLLBACK");
  return r;
}

Result<void> Transaction::rollback() {
  Connection* c = conn_;
  conn_ = nullptr;
  return c->exec_sql("ROLLBACK");
}

// No connection is opened here; open_ counts the connections that exist, whether lent out or idle.
Pool::Pool(std::string path, bool create, std::size_t size) : path_(std::move(path)), create_(create), size_(size) {}

// The call waits until an idle connection exists or fewer than size_ are open, and reuses the most
// recently returned one first. To open a new connection, it reserves the slot with ++open_ under
// the lock and then opens outside it, so a slow open blocks no other thread and size_ still holds.
// A failed open frees the slot and wakes one waiter.
Result<Pool::Lease> Pool::acquire() {
  std::unique_lock lock(mutex_);
  available_.wait(lock, [&] { return !idle_.empty() || open_ < size_; });
  if (!idle_.empty()) {
    auto c = std::move(idle_.back());
    idle_.pop_back();
    return Lease(this, std::move(c));
  }
  ++open_;
  lock.unlock();
  auto c = Connection::open(path_, create_);
  if (!c) {
    std::lock_guard relock(mutex_);
    --open_;
    available_.notify_one();
    return std::unexpected(c.error());
  }
  return Lease(this, std::move(*c));
}

// After drain, a returned connection is closed and its slot freed; otherwise it joins the idle
// list. One waiter is woken either way.
void Pool::give_back(std::unique_ptr<Connection> c) {
  std::lock_guard lock(mutex_);
  if (drained_) {
    c.reset();
    --open_;
  } else {
    idle_.push_back(std::move(c));
  }
  available_.notify_one();
}

// Only idle connections are destroyed here, so only they leave the count; lent connections stay
// counted until give_back closes them.
void Pool::drain() {
  std::lock_guard lock(mutex_);
  drained_ = true;
  open_ -= idle_.size();
  idle_.clear();
}

// A lease that has been moved from holds no connection, so it gives nothing back.
Pool::Lease::~Lease() {
  if (conn_) pool_->give_back(std::move(conn_));
}

}  // namespace sqlite

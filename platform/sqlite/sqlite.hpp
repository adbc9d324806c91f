#pragma once
// Typed requests over SQLite. A request is a value: the C++ types of its
// parameters, the type of its rows, how many rows it yields, and its SQL.
// Column types say how they bind and decode through column_traits<T>.
#include <sqlite3.h>

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "platform/base/try.hpp"

namespace sqlite {

// A failure names the statement (or the file for connection errors) and
// carries SQLite's or the decoder's message.
struct Error {
  std::string sql;
  std::string message;
  int code = SQLITE_ERROR;
};
std::string describe(const Error& e);

template <typename T>
using Result = std::expected<T, Error>;

// What a parameter encodes to, before it is bound. An encoder that meets a
// value the database must not hold yields Unbindable: the request then fails
// with its reason before anything runs.
struct Null {};
struct Unbindable {
  std::string reason;
};
using Value =
    std::variant<Null, std::int64_t, double, std::string /*text*/, std::vector<unsigned char> /*blob*/, Unbindable>;

// Row cursor handed to decoders.
class Row {
 public:
  explicit Row(sqlite3_stmt* s) : stmt_(s) {}
  bool is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
  std::int64_t int64(int col) const { return sqlite3_column_int64(stmt_, col); }
  std::string text(int col) const;
  std::string blob(int col) const;
  int type(int col) const { return sqlite3_column_type(stmt_, col); }

 private:
  sqlite3_stmt* stmt_;
};

// Specialise for each column type: width (positions/columns it takes),
// encode (appends `width` values) and decode (reads `width` columns from col).
template <typename T>
struct column_traits;

template <>
struct column_traits<std::int64_t> {
  static constexpr int width = 1;
  static void encode(std::vector<Value>& out, std::int64_t v) { out.emplace_back(v); }
  static std::expected<std::int64_t, std::string> decode(const Row& r, int col);
};
template <>
struct column_traits<std::int32_t> {
  static constexpr int width = 1;
  static void encode(std::vector<Value>& out, std::int32_t v) { out.emplace_back(std::int64_t{v}); }
  static std::expected<std::int32_t, std::string> decode(const Row& r, int col);
};
template <>
struct column_traits<bool> {
  static constexpr int width = 1;
  static void encode(std::vector<Value>& out, bool v) { out.emplace_back(std::int64_t{v ? 1 : 0}); }
  static std::expected<bool, std::string> decode(const Row& r, int col);
};
template <>
struct column_traits<std::string> {
  static constexpr int width = 1;
  static void encode(std::vector<Value>& out, const std::string& v) { out.emplace_back(v); }
  static std::expected<std::string, std::string> decode(const Row& r, int col);
};
template <typename T>
struct column_traits<std::optional<T>> {
  static constexpr int width = column_traits<T>::width;
  static void encode(std::vector<Value>& out, const std::optional<T>& v) {
    if (v) column_traits<T>::encode(out, *v);
    else
      for (int i = 0; i < width; ++i) out.emplace_back(Null{});
  }
  static std::expected<std::optional<T>, std::string> decode(const Row& r, int col) {
    bool all_null = true;
    for (int i = 0; i < width; ++i) all_null = all_null && r.is_null(col + i);
    if (all_null) return std::optional<T>{};
    return std::optional<T>{VK_TRY(column_traits<T>::decode(r, col))};
  }
};
// Several columns in a row decode left to right into a tuple.
template <typename... Ts>
struct column_traits<std::tuple<Ts...>> {
  static constexpr int width = (0 + ... + column_traits<Ts>::width);
  static void encode(std::vector<Value>& out, const std::tuple<Ts...>& t) {
    std::apply([&](const auto&... v) { (column_traits<std::decay_t<decltype(v)>>::encode(out, v), ...); }, t);
  }
  static std::expected<std::tuple<Ts...>, std::string> decode(const Row& r, int col) {
    std::tuple<std::optional<Ts>...> parts;
    std::string error;
    int pos = col;
    auto one = [&]<typename T>(std::optional<T>& slot) {
      if (!error.empty()) return;
      auto v = column_traits<T>::decode(r, pos);
      pos += column_traits<T>::width;
      if (v) slot.emplace(std::move(*v));
      else error = v.error();
    };
    std::apply([&](auto&... slot) { (one(slot), ...); }, parts);
    if (!error.empty()) return std::unexpected(error);
    return std::apply([](auto&... slot) { return std::tuple<Ts...>{std::move(*slot)...}; }, parts);
  }
};

// The unit row of requests that yield nothing.
struct Unit {};

enum class Mult { Zero, One, ZeroOrOne, Many };

// Arguments fit a request when there is one per parameter and each converts
// implicitly, so an explicit-only type (a typed id) never stands in for another.
template <typename Params, typename... As>
struct accepts : std::false_type {};
template <typename... Ps, typename... As>
  requires(sizeof...(Ps) == sizeof...(As))
struct accepts<std::tuple<Ps...>, As...> : std::bool_constant<(std::is_convertible_v<const As&, Ps> && ...)> {};

template <typename Params, typename RowT, Mult M>
struct Request;

template <typename... Ps, typename RowT, Mult M>
struct Request<std::tuple<Ps...>, RowT, M> {
  using row_type = RowT;
  static constexpr Mult mult = M;
  std::string sql;
};

// Shorthands in the spirit of the catalogue: exec (no rows), find (one),
// find_opt (zero or one) and collect (any number).
template <typename RowT, typename... Ps>
using Find = Request<std::tuple<Ps...>, RowT, Mult::One>;
template <typename RowT, typename... Ps>
using FindOpt = Request<std::tuple<Ps...>, RowT, Mult::ZeroOrOne>;
template <typename RowT, typename... Ps>
using Collect = Request<std::tuple<Ps...>, RowT, Mult::Many>;
template <typename... Ps>
using Exec = Request<std::tuple<Ps...>, Unit, Mult::Zero>;

class Connection {
 public:
  // Opens the file; with create false a missing file is an error and is not
  // created. Foreign keys are enforced on every connection.
  static Result<std::unique_ptr<Connection>> open(const std::string& path, bool create);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A statement without parameters or rows (PRAGMAs, DDL).
  Result<void> exec_sql(const std::string& sql);

  template <typename... Ps, typename... As>
    requires accepts<std::tuple<Ps...>, As...>::value
  Result<void> exec(const Request<std::tuple<Ps...>, Unit, Mult::Zero>& req, const As&... args) {
    return run(req.sql, encode<Ps...>(args...), nullptr);
  }
  template <typename... Ps, typename R, typename... As>
    requires accepts<std::tuple<Ps...>, As...>::value
  Result<R> find(const Request<std::tuple<Ps...>, R, Mult::One>& req, const As&... args) {
    auto rows = VK_TRY(gather<R>(req.sql, encode<Ps...>(args...), 2));
    if (rows.size() != 1)
      return std::unexpected(Error{req.sql, rows.empty() ? "no row" : "more than one row", SQLITE_ERROR});
    return std::move(rows.front());
  }
  template <typename... Ps, typename R, typename... As>
    requires accepts<std::tuple<Ps...>, As...>::value
  Result<std::optional<R>> find_opt(const Request<std::tuple<Ps...>, R, Mult::ZeroOrOne>& req, const As&... args) {
    auto rows = VK_TRY(gather<R>(req.sql, encode<Ps...>(args...), 2));
    if (rows.size() > 1) return std::unexpected(Error{req.sql, "more than one row", SQLITE_ERROR});
    if (rows.empty()) return std::optional<R>{};
    return std::optional<R>{std::move(rows.front())};
  }
  template <typename... Ps, typename R, typename... As>
    requires accepts<std::tuple<Ps...>, As...>::value
  Result<std::vector<R>> collect(const Request<std::tuple<Ps...>, R, Mult::Many>& req, const As&... args) {
    return gather<R>(req.sql, encode<Ps...>(args...), 0);
  }
  // Calls f on each row; f returns an empty optional to go on, or an error
  // text that stops the iteration and becomes the result.
  template <typename... Ps, typename R, typename F, typename... As>
    requires accepts<std::tuple<Ps...>, As...>::value
  Result<void> iter(const Request<std::tuple<Ps...>, R, Mult::Many>& req, F&& f, const As&... args) {
    std::function<std::optional<std::string>(const Row&)> each = [&](const Row& row) -> std::optional<std::string> {
      auto v = column_traits<R>::decode(row, 0);
      if (!v) return v.error();
      return f(std::move(*v));
    };
    return run(req.sql, encode<Ps...>(args...), &each);
  }

  sqlite3* handle() const { return db_; }
  const std::string& path() const { return path_; }

 private:
  Connection(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}

  template <typename... Ps, typename... As>
  static std::vector<Value> encode(const As&... args) {
    std::vector<Value> out;
    (column_traits<Ps>::encode(out, args), ...);
    return out;
  }

  template <typename R>
  Result<std::vector<R>> gather(const std::string& sql, std::vector<Value> params, std::size_t stop_after) {
    std::vector<R> rows;
    std::function<std::optional<std::string>(const Row&)> each = [&](const Row& row) -> std::optional<std::string> {
      auto v = column_traits<R>::decode(row, 0);
      if (!v) return v.error();
      rows.push_back(std::move(*v));
      if (stop_after != 0 && rows.size() >= stop_after) return std::string{};  // enough to judge
      return std::nullopt;
    };
    VK_TRY(run(sql, std::move(params), &each));
    return rows;
  }

  // Prepares (or reuses) the statement, binds the values and steps through
  // it. An empty-string stop from `each` ends the steps without an error.
  Result<void> run(const std::string& sql, std::vector<Value> params,
                   const std::function<std::optional<std::string>(const Row&)>* each);
  Result<sqlite3_stmt*> prepare(const std::string& sql);

  sqlite3* db_;
  std::string path_;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

template <>
struct column_traits<Unit> {
  static constexpr int width = 0;
  static std::expected<Unit, std::string> decode(const Row&, int) { return Unit{}; }
};

// A transaction that rolls back unless committed.
class Transaction {
 public:
  static Result<Transaction> begin(Connection& c);
  // Takes the write lock at once (waiting as the busy timeout allows), for a
  // transaction that reads what its writes depend on.
  static Result<Transaction> begin_immediate(Connection& c);
  Transaction(Transaction&& o) noexcept : conn_(o.conn_) { o.conn_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Result<void> commit();
  Result<void> rollback();

 private:
  explicit Transaction(Connection& c) : conn_(&c) {}
  Connection* conn_;
};

// A fixed set of connections to one file. acquire() blocks while all are
// lent out, so call it only from threads that may block.
class Pool {
 public:
  class Lease {
   public:
    Lease(Pool* p, std::unique_ptr<Connection> c) : pool_(p), conn_(std::move(c)) {}
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Connection& operator*() const { return *conn_; }
    Connection* operator->() const { return conn_.get(); }

   private:
    Pool* pool_;
    std::unique_ptr<Connection> conn_;
  };

  Pool(std::string path, bool create, std::size_t size);
  Result<Lease> acquire();
  // Closes every idle connection; leases still out close on return.
  void drain();

 private:
  void give_back(std::unique_ptr<Connection> c);
  std::string path_;
  bool create_;
  std::size_t size_;
  std::mutex mutex_;
  std::condition_variable available_;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::size_t open_ = 0;
  bool drained_ = false;
};

}  // namespace sqlite

#pragma once
// How the system's values are stored in SQLite columns: one column type per
// kind of value, each with its column_traits (how it binds and decodes).
//
//   id      Id<Table>                 INTEGER            typed by table, never mixed
//   count   std::int64_t              INTEGER
//   text    std::string               TEXT
//   bytes   Bytes                     BLOB               digests, never their hex text
//   flag    bool                      INTEGER            1 or 0
//   uuid    base::Uuid                TEXT               lower-case canonical form
//   time    base::Ptime               INTEGER, INTEGER   day, picoseconds
//   path    std::filesystem::path     TEXT               non-empty, no NUL
//   file    file                      path, BLOB, INTEGER
//   result  vardek::execution_result  INTEGER, TEXT or NULL
//   build   build                     the fourteen build columns
//   user    user_info                 the seven user columns
//
// and std::optional of each (all its columns NULL for none).
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/ptime.hpp"
#include "platform/base/uuid.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "records/vardek.hpp"
#include "platform/base/try.hpp"

namespace representation {

// Row ids share one storage form but are typed by their table.
struct JobTag {};
struct TagTag {};
struct JobTagTag {};
struct BuildArtifactTag {};
struct BuildTag {};
struct UserTag {};
struct AccessListTag {};

template <typename Table>
struct Id {
  std::int64_t value = 0;
  constexpr Id() = default;
  constexpr explicit Id(std::int64_t v) : value(v) {}
  auto operator<=>(const Id&) const = default;
};

// Raw bytes, bound and read as a BLOB. Digests and salts are held as
// std::string elsewhere; this type only says how a lone column binds.
struct Bytes {
  std::string data;
  Bytes() = default;
  Bytes(std::string d) : data(std::move(d)) {}  // implicit: callers pass their digests as they hold them
  bool operator==(const Bytes&) const = default;
};

// An artifact: its path in the build's output, SHA-256 (32 raw bytes), size.
struct file {
  std::filesystem::path filepath;
  std::string sha256;
  std::int64_t size = 0;
  bool operator==(const file&) const = default;
};

// One execution of a job. A build is successful exactly when it has a main binary.
struct build {
  base::Uuid uuid;
  base::Ptime start;
  base::Ptime finish;
  vardek::execution_result result;
  // Paths relative to the data directory, kept as text: pages read many
  // builds and use neither, and a path object splits its text on creation.
  std::string console;
  std::string script;
  std::string platform;
  std::optional<Id<BuildArtifactTag>> main_binary;
  std::optional<std::string> input_id;  // SHA-256, 32 raw bytes
  Id<UserTag> user_id;
  Id<JobTag> job_id;
  bool operator==(const build&) const = default;
};

struct scrypt_params {
  std::int64_t scrypt_n = 16384;
  std::int64_t scrypt_r = 8;
  std::int64_t scrypt_p = 1;
  scrypt_params() = default;
  // Absent values take the defaults.
  scrypt_params(std::optional<std::int64_t> n, std::optional<std::int64_t> r = std::nullopt,
                std::optional<std::int64_t> p = std::nullopt)
      : scrypt_n(n.value_or(16384)), scrypt_r(r.value_or(8)), scrypt_p(p.value_or(1)) {}
  bool operator==(const scrypt_params&) const = default;
};

// The two forms of a password hash; only Scrypt is ever stored.
struct Scrypt {
  std::string hash;
  std::string salt;
  scrypt_params params;
  bool operator==(const Scrypt&) const = default;
};
struct Pbkdf2_sha256 {
  std::string hash;
  std::string salt;
  std::int64_t count = 0;
  bool operator==(const Pbkdf2_sha256&) const = default;
};
using password_hash_t = std::variant<Scrypt, Pbkdf2_sha256>;

struct user_info {
  std::string username;
  password_hash_t password_hash;
  bool restricted = false;
  bool operator==(const user_info&) const = default;
};

// The build columns in row order, each name preceded by `prefix` ("b."),
// separated by ", ".
std::string build_columns(std::string_view prefix = "");

// The id of the row last inserted on this connection, typed by the caller.
template <typename Table>
inline const sqlite::Find<Id<Table>> last_insert_rowid{"SELECT last_insert_rowid()"};

}  // namespace representation

template <typename Table>
struct std::hash<representation::Id<Table>> {
  std::size_t operator()(const representation::Id<Table>& id) const noexcept {
    return std::hash<std::int64_t>{}(id.value);
  }
};

namespace sqlite {

template <typename Table>
struct column_traits<representation::Id<Table>> {
  static constexpr int width = 1;
  static void encode(std::vector<Value>& out, const representation::Id<Table>& id) { out.emplace_back(id.value); }
  static std::expected<representation::Id<Table>, std::string> decode(const Row& r, int col) {
    return representation::Id<Table>{VK_TRY(column_traits<std::int64_t>::decode(r, col))};
  }
};

template <>
struct column_traits<representation::Bytes> {
  static constexpr int width = 1;
  static void encode(std::vector<Value>& out, const representation::Bytes& b);
  static std::expected<representation::Bytes, std::string> decode(const Row& r, int col);
};

template <>
struct column_traits<base::Uuid> {
  static constexpr int width = 1;
  static void encode(std::vector<Value>& out, const base::Uuid& u);
  static std::expected<base::Uuid, std::string> decode(const Row& r, int col);
};

template <>
struct column_traits<base::Ptime> {
  static constexpr int width = 2;
  static void encode(std::vector<Value>& out, const base::Ptime& t);
  static std::expected<base::Ptime, std::string> decode(const Row& r, int col);
};

template <>
struct column_traits<std::filesystem::path> {
  static constexpr int width = 1;
  static void encode(std::vector<Value>& out, const std::filesystem::path& p);
  static std::expected<std::filesystem::path, std::string> decode(const Row& r, int col);
};

template <>
struct column_traits<representation::file> {
  static constexpr int width = 3;
  static void encode(std::vector<Value>& out, const representation::file& f);
  static std::expected<representation::file, std::string> decode(const Row& r, int col);
};

// An optional file comes from an outer join: all three columns NULL or none.
template <>
struct column_traits<std::optional<representation::file>> {
  static constexpr int width = 3;
  static void encode(std::vector<Value>& out, const std::optional<representation::file>& f);
  static std::expected<std::optional<representation::file>, std::string> decode(const Row& r, int col);
};

template <>
struct column_traits<vardek::execution_result> {
  static constexpr int width = 2;
  static void encode(std::vector<Value>& out, const vardek::execution_result& res);
  static std::expected<vardek::execution_result, std::string> decode(const Row& r, int col);
};

template <>
struct column_traits<representation::build> {
  static constexpr int width = 14;
  static void encode(std::vector<Value>& out, const representation::build& b);
  static std::expected<representation::build, std::string> decode(const Row& r, int col);
};

// Only the Scrypt form can be stored; encoding another form makes the
// request fail instead of writing a hash no one could verify.
template <>
struct column_traits<representation::user_info> {
  static constexpr int width = 7;
  static void encode(std::vector<Value>& out, const representation::user_info& u);
  static std::expected<representation::user_info, std::string> decode(const Row& r, int col);
};

}  // namespace sqlite

/*
 * Converts vardek's stored values to and from SQLite columns through column_traits
 * specializations. Each encode appends one Value per column to out, and each decode reads from
 * column col onward. A type spanning several columns, such as a time, a file, an execution result,
 * a build or a user, therefore occupies consecutive columns in that order. Builds and users go
 * through tuples whose decode checks each column before the record is assembled and its paths
 * validated; build_columns gives the matching column names for queries.
 */
#include "db/representation.hpp"
#include "platform/base/try.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <tuple>

namespace representation {

// Joins the fourteen column names in the order of BuildColumns' columns, each behind prefix:
// prefix "b." gives "b.uuid, b.start_d, ..., b.job", and an empty prefix gives the bare names.
std::string build_columns(std::string_view prefix) {
  static constexpr std::array<std::string_view, 14> names = {
      "uuid",     "start_d", "start_ps", "finish_d",    "finish_ps", "result_code", "result_msg",
      "console",  "script",  "platform", "main_binary", "input_id",  "user",        "job"};
  std::string out;
  for (std::string_view name : names) {
    if (!out.empty()) out += ", ";
    out += prefix;
    out += name;
  }
  return out;
}

}  // namespace representation

namespace sqlite {

namespace {

using representation::Bytes;
using representation::Id;

// The columns of a build and of a user row, in their stored order.
using BuildColumns =
    std::tuple<base::Uuid, base::Ptime, base::Ptime, vardek::execution_result, std::string, std::string,
               std::string, std::optional<Id<representation::BuildArtifactTag>>,
               std::optional<Bytes>, Id<representation::UserTag>, Id<representation::JobTag>>;
using UserColumns = std::tuple<std::string, Bytes, Bytes, std::int64_t, std::int64_t, std::int64_t, bool>;
using FileColumns = std::tuple<std::filesystem::path, Bytes, std::int64_t>;

// The names list and BuildColumns must keep the same width: uuid 1, the two times 2 each, result 2
// and seven single columns make 14.
static_assert(column_traits<BuildColumns>::width == 14);
// Username, hash, salt, the three scrypt parameters and restricted.
static_assert(column_traits<UserColumns>::width == 7);

// Used only to word decode errors.
std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "integer";
    case SQLITE_FLOAT: return "float";
    case SQLITE_TEXT: return "text";
    case SQLITE_BLOB: return "blob";
    case SQLITE_NULL: return "null";
    default: return "unknown";
  }
}

// input_id is passed as Bytes so it is stored as a blob, matching the blob decode of Bytes.
std::optional<Bytes> optional_bytes(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return Bytes{*s};
}

}  // namespace

void column_traits<Bytes>::encode(std::vector<Value>& out, const Bytes& b) {
  out.emplace_back(std::vector<unsigned char>(b.data.begin(), b.data.end()));
}

std::expected<Bytes, std::string> column_traits<Bytes>::decode(const Row& r, int col) {
  // Only a blob is accepted: a text column holding the same bytes fails, e.g. "column 3: expected
  // blob, found text".
  if (r.type(col) != SQLITE_BLOB)
    return std::unexpected(fmt::format("column {}: expected blob, found {}", col, type_name(r.type(col))));
  return Bytes{r.blob(col)};
}

// A UUID is stored as text; decode accepts whatever base::parse_uuid accepts and reports a failure
// without the column number.
void column_traits<base::Uuid>::encode(std::vector<Value>& out, const base::Uuid& u) {
  out.emplace_back(base::to_string(u));
}

std::expected<base::Uuid, std::string> column_traits<base::Uuid>::decode(const Row& r, int col) {
  auto text = VK_TRY(column_traits<std::string>::decode(r, col));
  auto u = base::parse_uuid(text);
  if (!u) return std::unexpected(std::string("failed to decode uuid"));
  return *u;
}

// Two columns, day then picoseconds; decode reads col and col + 1 and names both values when
// base::of_day_ps rejects the pair.
void column_traits<base::Ptime>::encode(std::vector<Value>& out, const base::Ptime& t) {
  out.emplace_back(t.day);
  out.emplace_back(t.ps);
}

std::expected<base::Ptime, std::string> column_traits<base::Ptime>::decode(const Row& r, int col) {
  auto day = VK_TRY(column_traits<std::int64_t>::decode(r, col));
  auto ps = VK_TRY(column_traits<std::int64_t>::decode(r, col + 1));
  auto t = base::of_day_ps(day, ps);
  if (!t) return std::unexpected(fmt::format("invalid time: day {}, picoseconds {}", day, ps));
  return *t;
}

// Stored as the native string; on decode the text must pass vardek::validate_path, so a stored
// path that fails it makes the whole row fail.
void column_traits<std::filesystem::path>::encode(std::vector<Value>& out, const std::filesystem::path& p) {
  out.emplace_back(p.native());
}

std::expected<std::filesystem::path, std::string> column_traits<std::filesystem::path>::decode(const Row& r,
                                                                                                int col) {
  auto text = VK_TRY(column_traits<std::string>::decode(r, col));
  VK_TRY(vardek::validate_path(text));
  return std::filesystem::path(std::move(text));
}

// Three columns: the file path, the SHA-256 digest as a blob and the size.
void column_traits<representation::file>::encode(std::vector<Value>& out, const representation::file& f) {
  column_traits<FileColumns>::encode(out, FileColumns{f.filepath, Bytes{f.sha256}, f.size});
}

std::expected<representation::file, std::string> column_traits<representation::file>::decode(const Row& r,
                                                                                             int col) {
  auto c = VK_TRY(column_traits<FileColumns>::decode(r, col));
  auto& [filepath, sha256, size] = c;
  return representation::file{std::move(filepath), std::move(sha256.data), size};
}

void column_traits<std::optional<representation::file>>::encode(std::vector<Value>& out,
                                                                 const std::optional<representation::file>& f) {
  // An absent file still writes width NULLs, so the columns after it keep their positions.
  if (f) column_traits<representation::file>::encode(out, *f);
  else
    out.insert(out.end(), width, Null{});
}

std::expected<std::optional<representation::file>, std::string>
column_traits<std::optional<representation::file>>::decode(const Row& r, int col) {
  int nulls = 0;
  // All NULL means no file; a partial row, such as a path and size with a NULL digest, is an error
  // rather than a file.
  for (int i = 0; i < width; ++i) nulls += r.is_null(col + i) ? 1 : 0;
  if (nulls == width) return std::optional<representation::file>{};
  if (nulls != 0) return std::unexpected(std::string("Some but not all fields NULL"));
  auto f = VK_TRY(column_traits<representation::file>::decode(r, col));
  return std::optional<representation::file>{std::move(f)};
}

// Two columns, a code and a message that is NULL except for Msg: Exited 3 is 3, Signalled 9 is 9 ×
// 256 = 2304, Stopped 2 is 2 × 65536 = 131072, and Msg is 65536 with its text.
void column_traits<vardek::execution_result>::encode(std::vector<Value>& out, const vardek::execution_result& res) {
  struct Encoder {
    std::vector<Value>& out;
    void operator()(const vardek::Exited& e) const { code(e.code); }
    void operator()(const vardek::Signalled& s) const { code(std::int64_t{s.signal} * 256); }
    void operator()(const vardek::Stopped& s) const { code(std::int64_t{s.signal} * 65536); }
    void operator()(const vardek::Msg& m) const {
      out.emplace_back(std::int64_t{65536});
      out.emplace_back(m.text);
    }
    void code(std::int64_t c) const {
      out.emplace_back(c);
      out.emplace_back(Null{});
    }
  };
  std::visit(Encoder{out}, res);
}

std::expected<vardek::execution_result, std::string> column_traits<vardek::execution_result>::decode(const Row& r,
                                                                                                    int col) {
  auto code = VK_TRY(column_traits<std::int64_t>::decode(r, col));
  const std::int64_t c = code;
  // Stopped 1 and an aborted execution share code 65536; only the message tells them apart.
  if (c == 65536 && !r.is_null(col + 1)) return vardek::Msg{r.text(col + 1)};
  // Codes below the int range cannot be narrowed; any other negative code decodes as Exited.
  if (c < std::numeric_limits<int>::min()) return std::unexpected(std::string("bad encoding (unknown number)"));
  // Ranges by code: up to 255 is an exit, 256 to 65535 is signal c / 256, and up to 16777215 is
  // stop c / 65536; 2304 gives Signalled 9, 131072 gives Stopped 2, and anything above 16777215 is
  // an error.
  if (c <= 255) return vardek::Exited{static_cast<int>(c)};
  if (c <= 65535) return vardek::Signalled{static_cast<int>(c / 256)};
  if (c <= 16777215) return vardek::Stopped{static_cast<int>(c / 65536)};
  return std::unexpected(std::string("bad encoding (unknown number)"));
}

void column_traits<representation::build>::encode(std::vector<Value>& out, const representation::build& b) {
  column_traits<BuildColumns>::encode(
      out, BuildColumns{b.uuid, b.start, b.finish, b.result, b.console, b.script, b.platform, b.main_binary,
                        optional_bytes(b.input_id), b.user_id, b.job_id});
}

std::expected<representation::build, std::string> column_traits<representation::build>::decode(const Row& r,
                                                                                               int col) {
  // After the columns decode, console and script must pass validate_path, and input_id's blob
  // becomes the optional string.
  auto c = VK_TRY(column_traits<BuildColumns>::decode(r, col));
  auto& [uuid, start, finish, result, console, script, platform, main_binary, input_id, user, job] = c;
  VK_TRY(vardek::validate_path(console));
  VK_TRY(vardek::validate_path(script));
  std::optional<std::string> input;
  if (input_id) input = std::move(input_id->data);
  return representation::build{uuid,
                               start,
                               finish,
                               std::move(result),
                               std::move(console),
                               std::move(script),
                               std::move(platform),
                               main_binary,
                               std::move(input),
                               user,
                               job};
}

void column_traits<representation::user_info>::encode(std::vector<Value>& out, const representation::user_info& u) {
  const auto* s = std::get_if<representation::Scrypt>(&u.password_hash);
  // Any other hash fills all width columns with Unbindable values whose message names the user, in
  // place of column values.
  if (s == nullptr) {
    out.insert(out.end(), width,
               Unbindable{fmt::format("user {}: only scrypt password hashes can be stored", u.username)});
    return;
  }
  column_traits<UserColumns>::encode(out, UserColumns{u.username, Bytes{s->hash}, Bytes{s->salt}, s->params.scrypt_n,
                                                      s->params.scrypt_r, s->params.scrypt_p, u.restricted});
}

std::expected<representation::user_info, std::string> column_traits<representation::user_info>::decode(const Row& r,
                                                                                                       int col) {
  // Every stored user decodes as a Scrypt hash; n, r and p are copied from their integer columns
  // into the parameters.
  auto c = VK_TRY(column_traits<UserColumns>::decode(r, col));
  auto& [username, hash, salt, n, rr, p, restricted] = c;
  representation::scrypt_params params;
  params.scrypt_n = n;
  params.scrypt_r = rr;
  params.scrypt_p = p;
  return representation::user_info{std::move(username),
                                   representation::Scrypt{std::move(hash.data), std::move(salt.data), params},
                                   restricted};
}

}  // namespace sqlite

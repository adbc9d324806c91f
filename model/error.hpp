#pragma once
// The one error vocabulary of the model and the administration tools, and
// the model's log source. Pass an error up with VK_TRY (platform/base/try.hpp):
// database errors convert to Error on the way.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "platform/base/try.hpp"
#include "platform/log/log.hpp"
#include "platform/sqlite/sqlite.hpp"

namespace model {

struct NotFound {};
struct FileError {
  std::string path;  // the full path
};
struct Msg {
  std::string text;
};
// The file system ran out of space (or of the bytes a file may have).
struct NoSpace {
  std::string text;
};
// What was to be added exists already (a build with the same UUID).
struct Conflict {
  std::string text;
};
using Error = std::variant<NotFound, FileError, Msg, NoSpace, Conflict, sqlite::Error>;

template <typename T = void>
using Result = std::expected<T, Error>;

// "value not found in database", "error reading file <path>", "error <text>"
// (Msg, NoSpace and Conflict) or the database layer's own text.
std::string describe(const Error& e);
// What the tools print of an error: a message as it is, anything else as
// describe says it.
std::string error_text(const Error& e);

// An error of a given kind, ready to return from a function giving Result.
inline std::unexpected<Error> not_found() { return std::unexpected(Error{NotFound{}}); }
inline std::unexpected<Error> message(std::string text) { return std::unexpected(Error{Msg{std::move(text)}}); }

// "<what> <path>: <strerror(errno)>", for a failed system call on a path.
std::string errno_text(std::string_view what, const std::filesystem::path& path);

// Runs f on a connection borrowed from the pool for the duration of the call;
// f returns a Result. Blocks while every connection is lent out.
template <typename F>
auto with_connection(sqlite::Pool& pool, F&& f) -> decltype(f(std::declval<sqlite::Connection&>())) {
  auto lease = pool.acquire();
  if (!lease) return std::unexpected(Error{lease.error()});
  return f(**lease);
}

logging::Source& log_source();  // "vardek-web.model"
// The server's own source, "vardek-web": what the pages report (a job listed
// without builds) is logged there, beside the handlers' lines.
logging::Source& server_log_source();

}  // namespace model

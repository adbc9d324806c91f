#pragma once
// Which names and paths an upload may bring: each becomes a directory, a
// file of the data directory, or text on pages and in logs.
#include <optional>
#include <string>
#include <string_view>

namespace model {

// A job name becomes a directory of the data directory: refused are "", ".",
// "..", names holding "/", and the data directory's own entries
// (_artifacts, _staging, _cache, the database file and SQLite's files
// beside it), which a build directory would otherwise clobber. Pages and
// logs show the name: control characters (C0, DEL) and Unicode's
// bidirectional controls, which would garble or reorder what is shown, are
// refused too.
bool is_valid_job_name(std::string_view name);
// A platform name: no control characters and no bidirectional controls.
bool is_valid_platform_name(std::string_view name);
// What is wrong with the path of an uploaded file, which becomes a link on
// the build's page: a leading "/", a control character (C0, DEL), or an
// empty, "." or ".." segment; none when it is fine.
std::optional<std::string> bad_upload_path(std::string_view path);

}  // namespace model

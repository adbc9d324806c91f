/*
 * Fixes where artifacts, staging and cache live below the data directory, and reads or writes
 * whole files there. Artifacts are spread over subdirectories named by the first two hex digits of
 * their SHA-256, so a digest whose hex starts "3f" lands in _artifacts/3f/<hex>.
 */
#include "model/layout.hpp"

#include "platform/base/hex.hpp"
#include "platform/fs/fs.hpp"

namespace model {


fs::path artifact_path(const representation::file& f) {
  std::string hex = base::hex_encode(f.sha256);
  return fs::path("_artifacts") / hex.substr(0, 2) / hex;
}

fs::path staging(const fs::path& datadir) { return datadir / "_staging"; }
fs::path cachedir(const fs::path& datadir) { return datadir / "_cache"; }


Result<std::string> read_file(const fs::path& datadir, const fs::path& rel) {
  // Large reads: this runs on the blocking pool, so there is nothing to yield to.
  const fs::path path = datadir / rel;
  auto contents = files::read_all(path.string());
  if (!contents) return std::unexpected(Error{FileError{path.string()}});
  return std::move(*contents);
}

Result<void> save(const fs::path& path, std::string_view data) {
  if (!files::write_file(path.string(), data)) return std::unexpected(Error{FileError{path.string()}});
  return {};
}

}  // namespace model

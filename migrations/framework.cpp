#include "migrations/framework.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/base/quote.hpp"

namespace migrations {

logging::Source& log_source() {
  // A function-local static reference, so the source is registered on the first call and every
  // later call returns the same one.
  static logging::Source& s = logging::source("vardek-migrations", "Vardek migration tool");
  return s;
}

model::Error wrong_version(std::int32_t application_id, std::int64_t user_version) {
  return model::Msg{fmt::format("wrong version {{ application_id: {}, user_version: {} }}", application_id,
                                user_version)};
}

Action forward_step(const Migration& m, const std::vector<std::string>& option_values) {
  return m.migrate_option ? m.migrate_option->step(option_values) : m.migrate;
}

Result<> check_version(sqlite::Connection& conn, std::int64_t version, std::int32_t application_id) {
  auto found_id = VK_TRY(conn.find(vardek_db::get_application_id));
  auto found_version = VK_TRY(conn.find(vardek_db::get_version));
  // Both values must match; a database with the right version but another application id is
  // refused too.
  if (found_id == application_id && found_version == version) return {};
  // The error carries the values actually found, not the expected ones.
  return std::unexpected(wrong_version(found_id, found_version));
}

Result<> set_version(sqlite::Connection& conn, std::int64_t version) {
  // The version is formatted into the statement text rather than bound as a parameter.
  VK_TRY(conn.exec_sql(fmt::format("PRAGMA user_version = {}", version)));
  return {};
}

Result<> foreign_keys(sqlite::Connection& conn, bool on) {
  VK_TRY(conn.exec_sql(fmt::format("PRAGMA foreign_keys = {}", on ? "ON" : "OFF")));
  return {};
}

Result<> exec_all(sqlite::Connection& conn, const std::vector<std::string>& statements) {
  for (const auto& sql : statements) VK_TRY(conn.exec_sql(sql));
  return {};
}

// The caller must already have created and filled new_<table>. Dropping the old table also drops
// its indexes, so `then` is where they are recreated under the final name.
Result<> replace_table(sqlite::Connection& conn, const std::string& table, const std::vector<std::string>& then) {
  VK_TRY(conn.exec_sql("DROP TABLE " + table));
  VK_TRY(conn.exec_sql("ALTER TABLE new_" + table + " RENAME TO " + table));
  return exec_all(conn, then);
}

std::string in_datadir(const std::string& datadir, std::string_view relative) {
  std::string path = datadir;
  // Adds a separator only when one is missing: "data" and "data/" both give "data/x" for "x". An
  // empty datadir gives "/x".
  if (path.empty() || path.back() != '/') path += '/';
  return path += relative;
}

std::string artifact_owner(vardek_db::Id<vardek_db::BuildArtifactTag> artifact,
                           vardek_db::Id<vardek_db::BuildTag> build) {
  return fmt::format("artifact id {} of build id {}", artifact.value, build.value);
}

Result<> remove_artifact(const std::string& datadir, sqlite::Connection& conn, const ArtifactFile& artifact,
                         Removals& removals) {
  const auto& [id, localpath, build] = artifact;
  removals.push_back(VK_TRY(inside_datadir(datadir, localpath, artifact_owner(std::get<0>(artifact), std::get<2>(artifact)))));
  VK_TRY(conn.exec(vardek_db::build_artifact::remove, id));
  return {};
}

Result<> check_artifact_paths(const std::vector<ArtifactFile>& artifacts) {
  for (const ArtifactFile& artifact : artifacts)
    VK_TRY(inside_datadir("", std::get<1>(artifact), artifact_owner(std::get<0>(artifact), std::get<2>(artifact))));
  return {};
}

Result<Removals> remove_artifacts(const std::string& datadir, sqlite::Connection& conn,
                                  const std::vector<ArtifactFile>& artifacts) {
  // All paths are validated before any row is deleted, so an invalid localpath stops the step
  // before it has changed anything.
  VK_TRY(check_artifact_paths(artifacts));
  Removals removals;
  for (const ArtifactFile& artifact : artifacts) VK_TRY(remove_artifact(datadir, conn, artifact, removals));
  return removals;
}

bool stays_below(std::string_view relative) {
  if (relative.starts_with('/')) return false;
  std::size_t begin = 0;
  // Using <= makes the text after the last '/' a segment too. For "a/..", the segments are "a" and
  // then "..", so the path is refused. "a/" ends with an empty segment, and "..." or "..x" pass
  // because only an exact ".." is refused.
  while (begin <= relative.size()) {
    const std::size_t end = std::min(relative.find('/', begin), relative.size());
    if (relative.substr(begin, end - begin) == "..") return false;
    begin = end + 1;
  }
  return true;
}

Result<std::string> inside_datadir(const std::string& datadir, std::string_view relative, std::string_view owner) {
  // An empty path is refused as well, since joining it would name the data directory itself.
  if (relative.empty() || !stays_below(relative))
    return model::message(fmt::format("{}: {} is not a path inside the data directory", owner, base::quoted(relative)));
  return in_datadir(datadir, relative);
}

Result<> write_via_temporary(const std::string& path, std::string_view data) {
  const std::string temporary = path + ".tmp";
  if (auto w = files::write_file(temporary, data); !w) {
    ::unlink(temporary.c_str());
    return model::message(std::move(w.error()));
  }
  return rename_or_discard(temporary, path);
}

Result<> rename_or_discard(const std::string& temporary, const std::string& path) {
  auto renamed = files::rename(temporary, path);
  if (renamed) return {};
  ::unlink(temporary.c_str());
  return model::message(std::move(renamed.error()));
}

Result<> sync_datadir(const std::string& datadir) {
  // The directory descriptor only serves to name the filesystem for syncfs. syncfs flushes that
  // entire filesystem, not just this directory. errno comes from whichever of open or syncfs
  // failed.
  files::UniqueFd fd(::open(datadir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || ::syncfs(fd.get()) != 0)
    return model::message(fmt::format("syncfs {}: {}", datadir, std::strerror(errno)));
  return {};
}

void remove_leftovers(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    logging::debug(log_source(), "removing {}", path);
    if (auto removed = files::remove_if_exists(path); !removed)
      logging::warn(log_source(), "could not remove {}: {}", path, files::reason(removed.error()));
  }
}

void NewFiles::before_creating(const std::string& path) {
  // Any nonzero result from access counts as absent, so the path is recorded and later discarded
  // if the step fails.
  if (::access(path.c_str(), F_OK) != 0) paths_.push_back(path);
}

void Progress::step() {
  ++done_;
  // With total 2500, lines are logged at 1000, 2000 and 2500. The final count is logged even when
  // it is not a multiple of 1000.
  if (done_ % 1000 == 0 || done_ == total_)
    logging::info(log_source(), "{}: {} of {}", what_, done_, total_);
}

}  // namespace migrations

namespace sqlite {

void column_traits<migrations::RawUuid>::encode(std::vector<Value>& out, const migrations::RawUuid& u) {
  // Binds the raw bytes as a std::string value, which the header describes as bound as text.
  out.emplace_back(std::string(reinterpret_cast<const char*>(u.uuid.bytes.data()), u.uuid.bytes.size()));
}

std::expected<migrations::RawUuid, std::string> column_traits<migrations::RawUuid>::decode(const Row& r, int col) {
  // Both storage classes are accepted because the bytes may have been stored either way. Any other
  // type fails.
  if (r.type(col) != SQLITE_TEXT && r.type(col) != SQLITE_BLOB) return std::unexpected(std::string("failed to decode uuid"));
  std::string bytes = r.type(col) == SQLITE_TEXT ? r.text(col) : r.blob(col);
  migrations::RawUuid u;
  // The length must equal the UUID's byte count exactly, so a 36-character textual UUID is refused
  // here.
  if (bytes.size() != u.uuid.bytes.size()) return std::unexpected(std::string("failed to decode uuid"));
  std::memcpy(u.uuid.bytes.data(), bytes.data(), bytes.size());
  return u;
}

}  // namespace sqlite

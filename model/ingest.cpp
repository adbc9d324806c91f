#include "model/ingest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "model/console.hpp"
#include "model/layout.hpp"
#include "model/outputs.hpp"
#include "platform/base/hex.hpp"
#include "platform/base/text.hpp"

namespace model {


namespace {

// A failed write: out of space (or past the size a file may have) is
// NoSpace, which the server answers 507; anything else a plain failure.
std::unexpected<Error> write_error(const fs::path& path, int err) {
  std::string text = fmt::format("write {}: {}", path.string(), std::strerror(err));
  if (err == ENOSPC || err == EDQUOT || err == EFBIG) return std::unexpected(Error{NoSpace{std::move(text)}});
  return message(std::move(text));
}

// The UUIDs this process is receiving: their staging directories belong to
// those uploads alone. Any other staging directory was left by a process
// that ended in the middle of an upload.
class Receiving {
 public:
  bool claim(const std::string& uuid) {
    std::lock_guard lock(mutex_);
    return uuids_.insert(uuid).second;
  }
  void release(const std::string& uuid) {
    std::lock_guard lock(mutex_);
    uuids_.erase(uuid);
  }

 private:
  std::mutex mutex_;
  std::set<std::string> uuids_;
};

Receiving& receiving() {
  static Receiving r;
  return r;
}

}  // namespace

Result<void> prepare_staging(const fs::path& staging_dir) {
  if (auto r = files::make_directories(staging_dir.parent_path().string()); !r) return message(std::move(r.error()));
  if (::mkdir(staging_dir.c_str(), 0755) == 0) return {};
  if (errno == EEXIST) return std::unexpected(Error{Msg{"build directory already exists"}});
  return std::unexpected(Error{Msg{errno_text("mkdir", staging_dir)}});
}

Result<ConsoleAndScript> save_console_and_script(const fs::path& staging_dir, std::string_view job_name,
                                                 const base::Uuid& uuid,
                                                 const std::vector<vardek::console_line>& console,
                                                 std::string_view script) {
  VK_TRY(save(staging_dir / "script.txt", script));
  VK_TRY(save(staging_dir / "console.txt", console_file(console)));
  const fs::path dir = fs::path(job_name) / base::to_string(uuid);
  return ConsoleAndScript{dir / "console.txt", dir / "script.txt"};
}

// The file is synced before the commit that names it; starting the disk
// writes as the bytes arrive leaves that sync little to wait for.
void Ingest::start_writeback(Current& c) {
  constexpr std::uint64_t step = 8u << 20;
  if (c.size - c.written_back < step) return;
#ifdef __linux__
  (void)::sync_file_range(c.fd.get(), static_cast<off_t>(c.written_back), static_cast<off_t>(c.size - c.written_back),
                          SYNC_FILE_RANGE_WRITE);
#endif
  c.written_back = c.size;
}

void remove_leftover_staging(const fs::path& datadir) {
  auto names = files::list_directory(staging(datadir).string());
  if (!names) return;  // no staging directory yet
  for (const auto& name : *names) {
    std::error_code ec;
    fs::remove_all(staging(datadir) / name, ec);
    if (ec) logging::warn(log_source(), "Failed to remove staging dir {}: {}", name, ec.message());
    else logging::info(log_source(), "Removed {}, left by an upload that did not finish", name);
  }
}

bool keeps_contents(std::string_view path) {
  const auto name = base::last_segment(path);
  return name == "README.md" || name == "opam-switch";
}

Result<std::unique_ptr<Ingest>> Ingest::open(const fs::path& datadir, const vardek::exec& head) {
  const std::string uuid = base::to_string(head.uuid);
  const fs::path dir = staging(datadir) / uuid;
  // Another upload of the UUID is under way: its directory is not ours.
  if (!receiving().claim(uuid)) return std::unexpected(Error{Conflict{"build with same uuid is being received"}});
  std::unique_ptr<Ingest> ingest(new Ingest(dir, uuid));
  // A directory in the way is a leftover of an upload that never ended:
  // dropping `ingest` removes it, so that the next attempt finds the place free.
  VK_TRY(prepare_staging(dir));
  ingest->paths_ = VK_TRY(save_console_and_script(dir, head.job.name, head.uuid, head.console, head.job.script));
  return ingest;
}

Ingest::~Ingest() {
  current_.reset();
  if (!stored_) {
    std::error_code ec;
    fs::remove_all(staging_dir_, ec);
    if (ec) logging::err(log_source(), "Failed to remove staging dir {}: {}", staging_dir_.string(), ec.message());
  }
  receiving().release(uuid_);
}

Result<void> Ingest::begin(std::string path, std::uint64_t size) {
  Current& c = current_.emplace();
  c.stored = !not_interesting(path);
  c.kept = keeps_contents(path);
  if (c.kept) {
    kept_.push_back({path, {}});
    kept_.back().contents.reserve(static_cast<std::size_t>(size));
  }
  if (c.stored) {
    c.part = staging_dir_ / fmt::format("part-{}", artifacts_.size());
    c.fd = files::UniqueFd(::open(c.part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!c.fd) {
      const int err = errno;
      const fs::path part = c.part;
      current_.reset();
      return write_error(part, err);
    }
  }
  c.path = std::move(path);
  return {};
}

Result<void> Ingest::write(std::string_view piece) {
  Current& c = *current_;
  c.size += piece.size();
  if (c.kept) kept_.back().contents += piece;
  if (!c.stored) return {};
  c.hash.update(piece);
  while (!piece.empty()) {
    const ssize_t n = ::write(c.fd.get(), piece.data(), piece.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return write_error(c.part, errno);
    }
    piece.remove_prefix(static_cast<std::size_t>(n));
  }
  start_writeback(c);
  return {};
}

Result<void> Ingest::end() {
  struct Done {
    std::optional<Current>& current;
    ~Done() { current.reset(); }
  } done{current_};
  Current& c = *current_;
  if (!c.stored) return {};
  if (::close(c.fd.release()) != 0) return write_error(c.part, errno);
  representation::file f{c.path, c.hash.finish(), static_cast<std::int64_t>(c.size)};
  // Each content is staged once, under its digest.
  const bool staged_before = !digests_.insert(f.sha256).second;
  const fs::path named = staging_dir_ / base::hex_encode(f.sha256);
  if (staged_before ? ::unlink(c.part.c_str()) != 0 : ::rename(c.part.c_str(), named.c_str()) != 0)
    return message(fmt::format("{} {}: {}", staged_before ? "unlink" : "rename", c.part.string(), std::strerror(errno)));
  artifacts_.push_back(std::move(f));
  return {};
}

}  // namespace model

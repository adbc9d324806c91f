#include "platform/fs/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <utility>

#include <fmt/format.h>

namespace files {

namespace {

std::unexpected<std::string> fail(std::string_view operation, std::string_view path, int err) {
  return std::unexpected(fmt::format("{} {}: {}", operation, path, std::strerror(err)));
}

std::string descriptor_name(int fd) { return fmt::format("descriptor {}", fd); }

// `what` names the file in error texts: its path, or the descriptor.
Result<std::string> read_fd(int fd, std::string_view what) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail("stat", what, errno);
  // A regular file's size is only a hint: the buffer has one byte more so
  // that the read that finds the end needs no reallocation, and it grows
  // when the file does.
  const std::size_t hint = S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  std::string out(hint + 1, '\0');
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) out.resize(out.size() + std::max<std::size_t>(out.size(), 64 * 1024));
    ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("read", what, errno);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  out.resize(used);
  return out;
}

Result<void> write_fd(int fd, std::string_view data, std::string_view what) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", what, errno);
    }
    // write() answers 0 only for a zero-length request; never spin on it.
    if (n == 0) return fail("write", what, EIO);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Closes and reports the error close() can give (NFS, quotas): the data may
// not have reached the file.
Result<void> close_checked(UniqueFd fd, std::string_view what) {
  if (::close(fd.release()) != 0 && errno != EINTR) return fail("close", what, errno);
  return {};
}

struct SplitPath {
  std::string dir;   // "." when the path has no slash
  std::string name;  // empty when the path ends in a slash
};

SplitPath split(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// Six characters from the same alphabet as mkstemp's.
std::string random_suffix() {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 engine{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string s(6, ' ');
  for (auto& c : s) c = alphabet[pick(engine)];
  return s;
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Unlinks the temporary file unless the rename took it.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }
  void keep() { path_.clear(); }

 private:
  std::string path_;
};

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

int UniqueFd::release() { return std::exchange(fd_, -1); }

Result<UniqueFd> open_read(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("open", path, errno);
  return UniqueFd(fd);
}

Result<std::string> read_all(const std::string& path) {
  auto fd = open_read(path);
  if (!fd) return std::unexpected(fd.error());
  return read_fd(fd->get(), path);
}

Result<std::string> read_all(const UniqueFd& fd) { return read_fd(fd.get(), descriptor_name(fd.get())); }

Result<void> write_all(int fd, std::string_view data) { return write_fd(fd, data, descriptor_name(fd)); }

Result<void> write_file(const std::string& path, std::string_view data, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return fail("open", path, errno);
  if (auto w = write_fd(fd.get(), data, path); !w) return w;
  return close_checked(std::move(fd), path);
}

Result<void> replace_file(const std::string& path, std::string_view data, mode_t mode) {
  auto [dir, name] = split(path);
  if (name.empty()) return fail("open", path, EISDIR);
  // O_EXCL with a random name, as mkstemp does, but created with `mode`
  // so that the umask applies as it would to a new file.
  UniqueFd fd;
  std::string temporary;
  for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
    temporary = fmt::format("{}/.{}.{}", dir, name, random_suffix());
    fd = UniqueFd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd && errno != EEXIST) return fail("open", temporary, errno);
  }
  if (!fd) return fail("open", temporary, EEXIST);
  TemporaryFile guard(temporary);
  if (auto w = write_fd(fd.get(), data, temporary); !w) return w;
  if (::fsync(fd.get()) != 0) return fail("fsync", temporary, errno);
  if (auto c = close_checked(std::move(fd), temporary); !c) return c;
  if (::rename(temporary.c_str(), path.c_str()) != 0)
    return std::unexpected(fmt::format("rename {} to {}: {}", temporary, path, std::strerror(errno)));
  guard.keep();
  // The rename itself lasts across a crash only once the directory is synced.
  return sync_path(dir);
}

Result<void> sync_path(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail("open", path, errno);
  // Some file systems cannot sync a directory (EINVAL).
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return fail("fsync", path, errno);
  return {};
}

Result<void> make_directories(const std::string& path, mode_t mode) {
  if (path.empty()) return fail("mkdir", "\"\"", ENOENT);
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = std::min(path.find('/', start), path.size());
    std::string_view component(path.data() + start, end - start);
    start = end + 1;
    // A leading slash, doubled or trailing slashes and "." add nothing.
    if (component.empty() || component == ".") continue;
    const std::string prefix = path.substr(0, end);
    if (::mkdir(prefix.c_str(), mode) == 0) continue;
    int err = errno;
    if (err == EEXIST) {
      struct stat st {};
      if (::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      err = ENOTDIR;
    }
    return fail("mkdir", prefix, err);
  }
  return {};
}

namespace {

std::unexpected<std::string> rename_error(const std::string& from, const std::string& to, int err) {
  if (err == EEXIST) return std::unexpected(fmt::format("rename {} to {}: {} already exists", from, to, to));
  return std::unexpected(fmt::format("rename {} to {}: {}", from, to, std::strerror(err)));
}

}  // namespace

Result<void> rename_noreplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int err = errno;
  // File systems without the flag answer EINVAL (or ENOSYS on old kernels).
  if (err == EINVAL || err == ENOSYS) return rename_noreplace_fallback(from, to);
  return rename_error(from, to, err);
}

Result<void> rename_noreplace_fallback(const std::string& from, const std::string& to) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return rename_error(from, to, errno);
  if (S_ISDIR(st.st_mode)) {
    // A directory cannot be linked: look, then rename. rename(2) would only
    // replace an empty directory made in between, never one with contents.
    if (::lstat(to.c_str(), &st) == 0) return rename_error(from, to, EEXIST);
    if (::rename(from.c_str(), to.c_str()) != 0) return rename_error(from, to, errno);
    return {};
  }
  // link() fails with EEXIST when `to` exists: that is the no-replace check.
  if (::link(from.c_str(), to.c_str()) != 0) return rename_error(from, to, errno);
  if (::unlink(from.c_str()) != 0) {
    const int err = errno;
    ::unlink(to.c_str());  // undo, so that the file keeps one name
    return fail("unlink", from, err);
  }
  return {};
}

Result<void> rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return rename_error(from, to, errno);
  return {};
}

Result<void> remove_if_exists(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail("unlink", path, errno);
  return {};
}

std::string path_and_reason(std::string_view error) {
  const auto space = error.find(' ');
  return std::string(space == std::string_view::npos ? error : error.substr(space + 1));
}

std::string reason(std::string_view error) {
  // The system's reasons hold no ": ", paths may.
  const auto colon = error.rfind(": ");
  return std::string(colon == std::string_view::npos ? error : error.substr(colon + 2));
}

Result<std::vector<std::string>> list_directory(const std::string& path) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
  if (!dir) return fail("opendir", path, errno);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;  // readdir answers nullptr both at the end and on error
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return fail("readdir", path, errno);
      break;
    }
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

WriteWatch WriteWatch::open(const std::string& directory, std::string prefix) {
  WriteWatch w;
  w.prefix_ = std::move(prefix);
  UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  constexpr std::uint32_t changes = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                    IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
  if (fd && ::inotify_add_watch(fd.get(), directory.c_str(), changes) >= 0) w.fd_ = std::move(fd);
  return w;
}

bool WriteWatch::written_since_last() {
  if (!fd_ || lost_) return true;
  bool written = false;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return written;
    if (n <= 0) {
      lost_ = true;
      return true;
    }
    for (std::size_t at = 0; at < static_cast<std::size_t>(n);) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += sizeof(inotify_event) + event->len;
      if (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) lost_ = true;
      if (event->mask & IN_Q_OVERFLOW) written = true;
      // The name is padded with NULs to its length.
      if (event->len > 0 && std::string_view(event->name).starts_with(prefix_)) written = true;
    }
    if (lost_) return true;
  }
}

}  // namespace files

#pragma once
// Files and directories through the POSIX calls. Every failure is a text
// naming the operation, the path and the system's reason, such as
// "open /x/y: No such file or directory".
#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace files {

template <typename T>
using Result = std::expected<T, std::string>;

// Owns a file descriptor and closes it when it goes; -1 means none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  int release();  // gives up ownership without closing
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

Result<UniqueFd> open_read(const std::string& path);

// The whole contents, however the file changes size while it is read.
Result<std::string> read_all(const std::string& path);
Result<std::string> read_all(const UniqueFd& fd);

// Writes every byte, through short writes and interruptions.
Result<void> write_all(int fd, std::string_view data);

// Creates or truncates `path` and writes `data`; `mode` is filtered by the umask.
Result<void> write_file(const std::string& path, std::string_view data, mode_t mode = 0666);

// Readers see either the old contents or the new, never a mixture: the data
// goes to a fresh temporary file beside `path` (".NAME.XXXXXX"), is synced,
// and the temporary is renamed over `path`, then the directory is synced.
// On a failure before the rename the temporary is gone and `path` is
// untouched.
Result<void> replace_file(const std::string& path, std::string_view data, mode_t mode = 0666);

// Flushes a file's contents, or a directory's entries, to the disk, so that
// they last across a crash (file systems that cannot sync a directory are
// let be).
Result<void> sync_path(const std::string& path);

// Like `mkdir -p`: creates the missing directories of `path`. Directories
// that exist are fine; anything else in the way is an error.
Result<void> make_directories(const std::string& path, mode_t mode = 0755);

// Renames `from` to `to` only when `to` does not exist, as one step; on file
// systems without that operation, through rename_noreplace_fallback.
Result<void> rename_noreplace(const std::string& from, const std::string& to);

// The fallback of rename_noreplace: a file is linked under the new name and
// unlinked under the old one; a directory is renamed after a look that the
// new name is free. Public so that it can be tested where the kernel's
// operation works.
Result<void> rename_noreplace_fallback(const std::string& from, const std::string& to);

// Renames `from` to `to` with one rename(2) call, replacing a file at `to`.
Result<void> rename(const std::string& from, const std::string& to);

// Deletes the file; one that does not exist is no error.
Result<void> remove_if_exists(const std::string& path);

// The parts of an error text "<operation> <path>: <reason>", for callers
// whose reports name only the path and the reason, or the reason alone.
std::string path_and_reason(std::string_view error);
std::string reason(std::string_view error);

// Entry names without "." and "..", in the order the directory yields them.
Result<std::vector<std::string>> list_directory(const std::string& path);

// Whether files of a directory whose names begin with a prefix were
// written, created, removed or renamed since the last question, by any
// process (inotify on the directory; reading it is one system call that
// finds nothing while nothing happened). In doubt it answers yes: without
// a watch (no inotify, or its limits reached), after the kernel's event
// queue overflowed, and for good once the directory itself goes. Writes
// through a shared memory map of a file are not seen.
class WriteWatch {
 public:
  WriteWatch() = default;  // no watch: always yes
  static WriteWatch open(const std::string& directory, std::string prefix);
  bool written_since_last();

 private:
  UniqueFd fd_;
  std::string prefix_;
  bool lost_ = false;
};

}  // namespace files

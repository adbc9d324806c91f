#include "admin/extract.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <string_view>

#include "admin/tool.hpp"
#include "model/read.hpp"
#include "platform/base/uuid.hpp"

namespace admin {

namespace {

namespace fs = std::filesystem;

// Replaces dest whole: the data goes to a temporary file beside it first.
std::expected<void, std::string> write_atomically(const fs::path& dest, std::string_view data) {
  const fs::path dir = dest.has_parent_path() ? dest.parent_path() : fs::path(".");
  std::string temp = (dir / ("." + dest.filename().string() + ".XXXXXX")).string();
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return std::unexpected(fmt::format("{}: {}", temp, std::strerror(errno)));
  auto fail = [&](const std::string& what) -> std::expected<void, std::string> {
    std::string message = fmt::format("{}: {}", what, std::strerror(errno));
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(message);
  };
  // mkstemp makes the file private; the output is an ordinary new file.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  if (::fchmod(fd, 0666 & ~mask) != 0) return fail(temp);
  for (std::size_t done = 0; done < data.size();) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(temp);
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(temp);
  const int closing = fd;
  fd = -1;
  if (::close(closing) != 0) return fail(temp);
  if (::rename(temp.c_str(), dest.c_str()) != 0) return fail(dest.string());
  return {};
}

model::Result<> write_to_stdout(std::string_view data) {
  if (std::fwrite(data.data(), 1, data.size(), stdout) != data.size() || std::fflush(stdout) != 0)
    return model::message(fmt::format("standard output: {}", std::strerror(errno)));
  return {};
}

}  // namespace

model::Result<> extract_build(const std::string& datadir, const std::string& build_text, const std::string& dest) {
  auto conn = VK_TRY(connect(datadir, false));
  const std::optional<base::Uuid> uuid = base::uuid_of_string(build_text);
  if (!uuid) return model::message("bad uuid");
  const model::RecordOptions stored_alone{.current_readme = false, .strict_console = true};
  auto record = model::exec_of_build(datadir, *uuid, stored_alone, *conn);
  if (!record && std::holds_alternative<model::NotFound>(record.error())) return model::message("build not found");
  const std::string encoded = VK_TRY(std::move(record));

  if (dest == "-") return write_to_stdout(encoded);
  if (auto r = write_atomically(dest, encoded); !r) return model::message(r.error());
  return {};
}

}  // namespace admin

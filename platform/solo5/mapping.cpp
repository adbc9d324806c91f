/*
 * Maps a whole file read-only. open checks that the path is a regular file and maps it private,
 * and the Descriptor guard closes the descriptor on every return, because the mapping stays valid
 * once the descriptor is closed. Mapping owns the address and length. A move hands both over and
 * zeroes the source, so release unmaps each region exactly once.
 */
#include "platform/solo5/mapping.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace solo5 {

namespace {

struct Descriptor {
  int fd;
  explicit Descriptor(int descriptor) : fd(descriptor) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  // Runs on every return from open, the error paths included.
  ~Descriptor() { ::close(fd); }
};

std::string failure(const std::filesystem::path& path, std::string_view what, int error) {
  return fmt::format("{}: {}: {}", path.string(), what, std::generic_category().message(error));
}

}  // namespace

std::expected<Mapping, std::string> Mapping::open(const std::filesystem::path& path) {
  // O_NONBLOCK keeps a FIFO at this path from blocking the caller forever; it
  // changes nothing for regular files.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::unexpected(failure(path, "cannot open", errno));
  const Descriptor descriptor{fd};

  struct stat status {};
  // fstat goes through the open descriptor rather than the path, so the file that is checked is
  // the one that gets mapped.
  if (::fstat(fd, &status) != 0) return std::unexpected(failure(path, "cannot stat", errno));
  if (!S_ISREG(status.st_mode)) return std::unexpected(fmt::format("{}: not a regular file", path.string()));
  // Mapping(nullptr, 0) makes bytes() an empty span, and release does nothing for it.
  if (status.st_size == 0) return Mapping(nullptr, 0);  // mmap refuses a zero length
  // st_size is a signed off_t. cmp_greater compares it with size_t without a sign conversion.
  if (std::cmp_greater(status.st_size, std::numeric_limits<std::size_t>::max()))
    return std::unexpected(fmt::format("{}: too large to map", path.string()));

  const auto size = static_cast<std::size_t>(status.st_size);
  void* address = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (address == MAP_FAILED) return std::unexpected(failure(path, "cannot map", errno));
  return Mapping(address, size);
}

Mapping::Mapping(Mapping&& other) noexcept
    : address_(std::exchange(other.address_, nullptr)), size_(std::exchange(other.size_, 0)) {}

Mapping& Mapping::operator=(Mapping&& other) noexcept {
  // Without this guard, self-assignment would unmap the region and then store null back.
  if (this != &other) {
    release();
    address_ = std::exchange(other.address_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

Mapping::~Mapping() { release(); }

void Mapping::release() noexcept {
  // The result of munmap is ignored.
  if (address_ != nullptr) ::munmap(address_, size_);
  address_ = nullptr;
  size_ = 0;
}

std::span<const std::byte> Mapping::bytes() const noexcept {
  return {static_cast<const std::byte*>(address_), size_};
}

}  // namespace solo5

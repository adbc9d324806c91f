#pragma once
// A whole file mapped read-only into memory, so that large binaries can be
// inspected without being read in. The descriptor is closed as soon as the
// mapping exists; the mapping lives until the object is destroyed.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace solo5 {

class Mapping {
 public:
  // Regular files only; an empty file gives an empty span without mapping.
  static std::expected<Mapping, std::string> open(const std::filesystem::path& path);

  Mapping(Mapping&& other) noexcept;
  Mapping& operator=(Mapping&& other) noexcept;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping();

  std::span<const std::byte> bytes() const noexcept;

 private:
  Mapping(void* address, std::size_t size) noexcept : address_(address), size_(size) {}
  void release() noexcept;

  void* address_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace solo5

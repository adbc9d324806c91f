#pragma once
// The Solo5 notes of stored artifacts, which the pages show.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "db/representation.hpp"
#include "platform/base/lru.hpp"
#include "platform/solo5/solo5.hpp"

namespace model {

namespace fs = std::filesystem;

// The Solo5 manifest and ABI note of a stored artifact, read through a
// read-only mapping; none (logged at debug) when either cannot be read.
std::optional<std::pair<solo5::Manifest, solo5::Abi>> solo5_manifest(const fs::path& datadir,
                                                                     const representation::file& f);

// solo5_manifest remembered by artifact digest: a stored file never changes
// its contents, so each is read once. Bounded by an estimate of the bytes
// held, least recently used out; a file that cannot be opened is not
// remembered, since it may be stored later. Thread-safe.
class Solo5Memo {
 public:
  using Notes = std::optional<std::pair<solo5::Manifest, solo5::Abi>>;
  static constexpr std::uint64_t default_capacity = 4u << 20;
  explicit Solo5Memo(std::uint64_t capacity_bytes = default_capacity) : memo_(capacity_bytes) {}
  Notes notes(const fs::path& datadir, const representation::file& f);
  std::uint64_t bytes() const;

 private:
  mutable std::mutex mutex_;
  base::Lru<std::string, Notes> memo_;
};

}  // namespace model

#include "model/solo5_memo.hpp"

#include <expected>

#include "model/error.hpp"
#include "model/layout.hpp"
#include "platform/solo5/mapping.hpp"

namespace model {


namespace {

// The notes of the file, or the reason it could not be opened.
std::expected<Solo5Memo::Notes, std::string> read_solo5_notes(const fs::path& path) {
  auto failed = [&](const std::string& why) {
    logging::debug(log_source(), "Failed to query solo5 manifest/ABI for {}: {}", path.string(), why);
    return Solo5Memo::Notes{};
  };
  auto mapping = solo5::Mapping::open(path);
  if (!mapping) {
    failed(mapping.error());
    return std::unexpected(mapping.error());
  }
  auto manifest = solo5::manifest(mapping->bytes());
  auto abi = solo5::abi(mapping->bytes());
  if (!manifest) return failed(manifest.error());
  if (!abi) return failed(abi.error());
  return std::pair{std::move(*manifest), *abi};
}

// What an entry of the memo holds, roughly: key, notes and bookkeeping.
std::uint64_t memo_cost(const Solo5Memo::Notes& notes) {
  std::uint64_t cost = 160;
  if (notes)
    for (const auto& device : notes->first.devices) cost += sizeof(device) + device.name.size();
  return cost;
}

}  // namespace

std::optional<std::pair<solo5::Manifest, solo5::Abi>> solo5_manifest(const fs::path& datadir, const representation::file& f) {
  return read_solo5_notes(datadir / artifact_path(f)).value_or(std::nullopt);
}

Solo5Memo::Notes Solo5Memo::notes(const fs::path& datadir, const representation::file& f) {
  {
    std::lock_guard lock(mutex_);
    if (const Notes* known = memo_.find(f.sha256)) return *known;
  }
  // Read outside the lock: two threads may read the same file once each.
  auto read = read_solo5_notes(datadir / artifact_path(f));
  if (!read) return std::nullopt;
  std::lock_guard lock(mutex_);
  memo_.put(f.sha256, *read, memo_cost(*read));
  return std::move(*read);
}

std::uint64_t Solo5Memo::bytes() const {
  std::lock_guard lock(mutex_);
  return memo_.cost();
}

}  // namespace model

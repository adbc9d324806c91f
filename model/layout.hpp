#pragma once
// Where the data directory keeps things, and whole-file access below it.
#include <filesystem>
#include <string>
#include <string_view>

#include "db/representation.hpp"
#include "model/error.hpp"

namespace model {

namespace fs = std::filesystem;

// "_artifacts/<hh>/<sha256 hex>", relative to the data directory.
fs::path artifact_path(const representation::file& f);
fs::path staging(const fs::path& datadir);   // datadir/_staging
fs::path cachedir(const fs::path& datadir);  // datadir/_cache

// The whole of datadir/rel; FileError with the full path on any failure.
Result<std::string> read_file(const fs::path& datadir, const fs::path& rel);
// Creates (mode 0666 before the umask) or truncates the file and writes data.
Result<void> save(const fs::path& path, std::string_view data);

}  // namespace model

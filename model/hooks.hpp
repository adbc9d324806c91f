#pragma once
// The upload hooks: programs of the configuration directory started, in
// the background, for each stored build with a main binary.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "db/representation.hpp"
#include "model/error.hpp"
#include "platform/base/ptime.hpp"
#include "platform/base/uuid.hpp"

namespace model {

namespace fs = std::filesystem;

// --build-time=, --sha256=, --job=, --uuid=, --platform=, --cache-dir=,
// --data-dir=, --main-binary-filepath= and the main binary's store path.
std::vector<std::string> hook_arguments(const fs::path& datadir, std::string_view job_name, const base::Uuid& uuid,
                                        std::string_view platform, base::Ptime start,
                                        const representation::file& main_binary);
// The hook and its arguments, each quoted, joined by single spaces.
std::string hook_command_line(std::string_view hook, const std::vector<std::string>& arguments);
// The hooks of configdir/upload-hooks, in directory order: the entries that
// are regular files after following links, have all three execute bits and
// the extension ".sh". None when the folder cannot be opened.
std::vector<fs::path> runnable_hooks(const fs::path& configdir);
// Starts every runnable hook through `sh -c "<command line> &"`, so that it
// runs in the background; waits for none.
Result<void> execute_hooks(const fs::path& datadir, const fs::path& configdir, std::string_view job_name,
                           const base::Uuid& uuid, std::string_view platform, base::Ptime start,
                           const representation::file& main_binary);

}  // namespace model

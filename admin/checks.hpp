#pragma once
// vardek-db verify-input-id, verify-data-dir and verify-cache-dir: the
// database read together with the files beside it. Findings are logged;
// only what stops a check is returned.
#include <optional>
#include <string>

#include "model/error.hpp"

namespace admin {

// Warns for every build whose main binary differs from that of the first
// build found with the same input id, and then fails if there was any.
model::Result<> verify_input_id(const std::string& datadir);
// Compares the files below the data directory with the artifact table and
// the builds' console and script paths, and checks every stored statement
// (its signature by a key of configdir, its subjects against the build's
// artifacts); fails ("N problem(s) found") after reporting them all when a
// file is missing or differs or a statement does not verify. Files nothing
// accounts for are only warned of.
model::Result<> verify_data_dir(const std::string& datadir, const std::string& configdir);
// Checks the visualisation cache against the renderers' versions and the
// successful builds. No cachedir means <datadir>/_cache.
model::Result<> verify_cache_dir(const std::string& datadir, const std::optional<std::string>& cachedir);
// Prints "KIND SHA256" for each input of a build page's visualisations
// ("treemap" or "dependencies", the stored content's hex digest), of the
// build with that UUID or of every build: what batch-viz.sh renders.
model::Result<> visualisation_inputs(const std::string& datadir, const std::optional<std::string>& uuid);

}  // namespace admin

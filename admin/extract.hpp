#pragma once
// vardek-db extract-build: a stored build written as its upload record.
#include <optional>
#include <string>

#include "model/error.hpp"

namespace admin {

// Writes the stored build (by its UUID's text) as its upload record to dest
// ("-" for standard output; none: <uuid>.exec in the working directory, as
// the server names the download), replacing an existing file whole. The record
// holds what was stored, without the job's README, and a console time that
// is not a number fails rather than lose its line.
model::Result<> extract_build(const std::string& datadir, const std::string& build,
                              const std::optional<std::string>& dest);

}  // namespace admin

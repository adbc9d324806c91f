#pragma once
// The table layouts of every schema version, as the CREATE TABLE statements
// the steps run. A table is created under the given name (`new_build` while
// a step rebuilds it) and keeps its layout's columns and constraints.
#include <string>
#include <string_view>
#include <vector>

namespace migrations::layouts {

// The build table: B0 at version 0, B1 after adding main_binary (versions 1
// to 4), B4 as the backward step of 2021-06-02 writes it, B5 (main binary by
// artifact id), B7 (with user), B10 and B11 (the main binary's reference
// immediate, then deferred), B12 (with input_id appended), B12r as the
// backward step of 2021-07-12a writes it, B13 (one result code), B14
// (console and script as paths) and B15 (with platform: the current table).
enum class Build { B0, B1, B4, B5, B7, B10, B11, B12, B12r, B13, B14, B15 };
// build_artifact (and build_file while it existed): A0 at versions 0 to 2,
// A3 with size, A18 without localpath.
enum class Artifact { A0, A3, A18 };
// user: U0 (PBKDF2), U2 (scrypt), U6 (with restricted).
enum class User { U0, U2, U6 };

std::string create_build(Build layout, std::string_view name = "build");
std::string create_artifact(Artifact layout, std::string_view name = "build_artifact");
std::string create_user(User layout, std::string_view name = "user");

// Indexes older than the current schema's statements.
inline constexpr std::string_view job_build_idx = "CREATE INDEX job_build_idx ON build(job)";
inline constexpr std::string_view idx_build_failed_on_result =
    "CREATE INDEX idx_build_failed ON build(job, start_d DESC, start_ps DESC) WHERE result_code <> 0";

// The indexes on build from version 13 to 16, in the order a rebuild of
// the table creates them.
std::vector<std::string> build_indexes_v13();

}  // namespace migrations::layouts

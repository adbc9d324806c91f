#pragma once
// The database file: its schema, the statements that create it, and every
// request the programs run against it, grouped by table.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/sqlite/sqlite.hpp"

namespace vardek_db {

inline constexpr std::int32_t application_id = 1234839235;  // 0x499A26C3
inline constexpr std::int64_t current_version = 18;

// The data directory joined with the database file name.
std::string database_path(const std::string& datadir);

// The statements that turn an empty file into one of the current schema, in
// the order they run.
const std::vector<std::string>& migrate();

inline const sqlite::Find<std::int32_t> get_application_id{"PRAGMA application_id"};
inline const sqlite::Find<std::int64_t> get_version{"PRAGMA user_version"};
inline const sqlite::Exec<> set_application_id{"PRAGMA application_id = " + std::to_string(application_id)};
inline const sqlite::Exec<> set_current_version{"PRAGMA user_version = " + std::to_string(current_version)};

}  // namespace vardek_db

#pragma once
// A database's schema as comparable text: every table with its columns,
// foreign keys (and whether the main binary's is deferred) and indexes.
#include <map>
#include <string>
#include <vector>

#include "platform/sqlite/sqlite.hpp"

namespace schema_text {

// Every row of the query as text, columns joined by "|", NULL as "NULL".
std::vector<std::string> rows(sqlite::Connection& conn, const std::string& sql);

std::string describe(sqlite::Connection& conn);
// The description of a fresh database made by the statements.
std::string describe_statements(const std::vector<std::string>& statements);
// "ok" results of PRAGMA integrity_check and an empty foreign_key_check, or
// what they report.
std::string problems(sqlite::Connection& conn);

// The rows of a query, one line each, its columns as text ("NULL" for
// none) joined by "|".
std::vector<std::string> rows(sqlite::Connection& conn, const std::string& sql);
// Every row of every table but sqlite_sequence, by table name and rowid,
// each value as its type and (text and blobs) its bytes in hex.
std::string table_rows(sqlite::Connection& conn);
// Everything a database holds: application id, version, the schema's
// statements and every table's rows, for checking that a failed step left
// the database as it was.
std::string contents(sqlite::Connection& conn);

// The regular files below a data directory by relative path, with their
// contents; the database and the files beside it named after it (backups,
// journals) are left out.
std::map<std::string, std::string> data_files(const std::string& datadir);

}  // namespace schema_text

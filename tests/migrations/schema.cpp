#include "tests/migrations/schema.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <stdexcept>

#include "db/vardek_db.hpp"
#include "tests/support/harness.hpp"

namespace schema_text {

namespace {

// Unwraps a sqlite::Result or throws with the library's description of its error. For a void
// result nothing is returned, so the same helper serves both Connection::open and exec_sql.
template <typename T>
T ok(sqlite::Result<T> r) {
  if (!r) throw std::runtime_error(sqlite::describe(r.error()));
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

}  // namespace

using Texts = std::vector<std::string>;

// Only the first statement in sql is prepared, because the tail pointer is discarded. Rows are
// read until sqlite3_step stops returning SQLITE_ROW.
Texts rows(sqlite::Connection& conn, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(conn.handle(), sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
    throw std::runtime_error(sqlite3_errmsg(conn.handle()));
  Texts out;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    std::string line;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      // sqlite3_column_text is called before sqlite3_column_bytes, so the size is that of the text
      // form, and bytes after an embedded NUL are kept.
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, i));
      // The separator goes only before the second and later columns. A SQL NULL has no text
      // pointer and becomes the word NULL, so a row (1, NULL, 'x') reads "1|NULL|x".
      line += (i ? "|" : "") + (text ? std::string(text, size) : std::string("NULL"));
    }
    out.push_back(line);
  }
  sqlite3_finalize(stmt);
  return out;
}

namespace {

// Whitespace runs become one space, so that statements compare by content.
std::string squeeze(const std::string& s) {
  std::string out;
  for (char c : s) {
    // Only space, newline and tab count as whitespace. Leading whitespace is dropped, while a
    // single trailing space can remain; "CREATE  INDEX\n  i" becomes "CREATE INDEX i".
    bool space = c == ' ' || c == '\n' || c == '\t';
    if (space && (out.empty() || out.back() == ' ')) continue;
    out += space ? ' ' : c;
  }
  return out;
}

}  // namespace

// Tables are taken in name order, and every query below is keyed by the table's name, so two
// databases with the same schema give identical text.
std::string describe(sqlite::Connection& conn) {
  std::string out;
  for (const std::string& table :
       rows(conn, "SELECT name FROM sqlite_master WHERE type = 'table' AND name <> 'sqlite_sequence' ORDER BY name")) {
    out += "table " + table + "\n";
    // Each column line reads "name|type|notnull|default|pk", with NULL for a missing default.
    for (const auto& c : rows(conn, fmt::format("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('{}')", table)))
      out += "  column " + c + "\n";
    // Foreign keys are listed by descending id so that their order is fixed.
    for (const auto& f : rows(conn, fmt::format("SELECT \"table\", \"from\", \"to\", on_update, on_delete FROM pragma_foreign_key_list('{}') ORDER BY id DESC", table)))
      out += "  foreign key " + f + "\n";
    // This is a plain substring test on the table's whole CREATE statement, so any deferred clause
    // in any table is reported with this one label.
    auto sql = rows(conn, fmt::format("SELECT sql FROM sqlite_master WHERE name = '{}'", table));
    if (!sql.empty() && sql.front().find("DEFERRABLE INITIALLY DEFERRED") != std::string::npos)
      out += "  deferred main binary\n";
    for (const auto& index : rows(conn, fmt::format("SELECT name, \"unique\", origin, partial FROM pragma_index_list('{}') ORDER BY name", table))) {
      std::string name = index.substr(0, index.find('|'));
      std::string columns;
      // Column names are joined with a trailing comma, as in "job,start,".
      for (const auto& c : rows(conn, fmt::format("SELECT name FROM pragma_index_info('{}')", name))) columns += c + ",";
      // Automatic indexes (UNIQUE constraints) take their names from the
      // table; only the named ones are compared by name and statement.
      if (name.starts_with("sqlite_autoindex_")) {
        out += "  unique constraint (" + columns + ")\n";
        continue;
      }
      auto text = rows(conn, fmt::format("SELECT sql FROM sqlite_master WHERE name = '{}'", name));
      out += "  index " + index + " (" + columns + ") " + (text.empty() ? "" : squeeze(text.front())) + "\n";
    }
  }
  return out;
}

// The database lives in a temporary directory that goes away with dir. Any statement that fails
// throws through ok instead of producing a partial description.
std::string describe_statements(const std::vector<std::string>& statements) {
  harness::TempDir dir;
  auto conn = ok(sqlite::Connection::open(dir / "expected.sqlite3", true));
  for (const auto& s : statements) ok(conn->exec_sql(s));
  return describe(*conn);
}

std::string problems(sqlite::Connection& conn) {
  std::string out;
  for (const auto& line : rows(conn, "PRAGMA integrity_check"))
    if (line != "ok") out += "integrity: " + line + "\n";
  for (const auto& line : rows(conn, "PRAGMA foreign_key_check")) out += "foreign key: " + line + "\n";
  return out;
}

// For each table this builds one SQL expression that concatenates every column. A column n holding
// the integer 5 gives "integer:5", and the text 'ab' gives "text:6162". Ordering by rowid requires
// each table to have a rowid.
std::string table_rows(sqlite::Connection& conn) {
  std::string out;
  for (const std::string& table : rows(conn, "SELECT name FROM sqlite_master WHERE type = 'table' AND "
                                             "name <> 'sqlite_sequence' ORDER BY name")) {
    std::string columns;
    // Type and bytes of each value: text holding raw bytes compares exactly.
    for (const auto& c : rows(conn, fmt::format("SELECT name FROM pragma_table_info('{}')", table)))
      columns += fmt::format(
          "{0}typeof(\"{1}\") || ':' || CASE WHEN typeof(\"{1}\") IN ('text', 'blob') THEN hex(\"{1}\") "
          "ELSE quote(\"{1}\") END",
          columns.empty() ? "" : " || '|' || ", c);
    out += "table " + table + "\n";
    for (const auto& row : rows(conn, fmt::format("SELECT {} FROM \"{}\" ORDER BY rowid", columns, table)))
      out += "  " + row + "\n";
  }
  return out;
}

// The sqlite_sequence query throws through rows when that table does not exist in the database.
std::string contents(sqlite::Connection& conn) {
  std::string out;
  for (const auto& line : rows(conn, "PRAGMA application_id")) out += "application id " + line + "\n";
  for (const auto& line : rows(conn, "PRAGMA user_version")) out += "version " + line + "\n";
  for (const auto& line : rows(conn, "SELECT type, name, sql FROM sqlite_master ORDER BY type, name"))
    out += line + "\n";
  for (const auto& line : rows(conn, "SELECT name, seq FROM sqlite_sequence ORDER BY name")) out += line + "\n";
  return out + table_rows(conn);
}

// Paths are relative to datadir and the map keeps them sorted, so two snapshots compare directly.
// Any file whose path starts with the database's name is skipped, which covers files named after
// it. The directory iterator throws if datadir does not exist.
std::map<std::string, std::string> data_files(const std::string& datadir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(datadir)) {
    const std::string relative = std::filesystem::relative(e.path(), datadir).string();
    if (e.is_regular_file() && !relative.starts_with(vardek_db::database_file))
      out[relative] = harness::read_file(e.path().string());
  }
  return out;
}

}  // namespace schema_text

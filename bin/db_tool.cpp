#include "bin/db_tool.hpp"

#include <iostream>

#include "db/vardek_db.hpp"

namespace db_tool {

logging::Source& src() {
  static logging::Source& s = logging::source("vardek-db", "Vardek database tool");
  return s;
}

void setup_log(logging::Level level) {
  logging::set_all_levels(level);
  logging::set_reporter(logging::console_reporter("vardek-db", false));
  std::string name(logging::level_name(level));
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  logging::debug(src(), "Set log level {}", name);
}

Outcome<std::unique_ptr<sqlite::Connection>> connect(const std::string& datadir, bool create) {
  auto conn = sqlite::Connection::open(vardek_db::database_path(datadir), create);
  if (!conn) return std::unexpected(conn.error());
  if (auto r = (*conn)->exec_sql("PRAGMA defer_foreign_keys = ON"); !r) return std::unexpected(r.error());
  return std::move(*conn);
}

int or_die(const Outcome<>& result) {
  if (result) return 0;
  if (auto* m = std::get_if<Msg>(&result.error()))
    std::cerr << "Error: " << m->text << "\n";
  else
    std::cerr << "Database error: " << sqlite::pp_error(std::get<sqlite::Error>(result.error())) << "\n";
  return 1;
}

Outcome<> migrate(const std::string& datadir) {
  auto conn = connect(datadir, true);
  if (!conn) return std::unexpected(conn.error());
  for (const auto& statement : vardek_db::migrate()) {
    logging::debug(src(), "Executing migration query: {}", statement);
    if (auto r = (*conn)->exec_sql(statement); !r) return std::unexpected(r.error());
  }
  return {};
}

}  // namespace db_tool

// 15 -> 16: build UUIDs stored as their 36-character lower-case text
// instead of 16 raw bytes.
#include "migrations/steps/steps.hpp"

namespace migrations::steps::m20220509 {

namespace {


// A value in the other form fails to decode with "failed to decode uuid".
const sqlite::Collect<std::tuple<std::int64_t, RawUuid>> raw_uuids{"SELECT id, uuid FROM build"};
// This has the same SQL as set_raw_uuid. The bound C++ type decides which form is written:
// base::Uuid for the text form, RawUuid for 16 raw bytes.
const sqlite::Exec<std::int64_t, base::Uuid> set_text_uuid{"UPDATE build SET uuid = $2 WHERE id = $1"};
const sqlite::Collect<std::tuple<std::int64_t, base::Uuid>> text_uuids{"SELECT id, uuid FROM build"};
const sqlite::Exec<std::int64_t, RawUuid> set_raw_uuid{"UPDATE build SET uuid = $2 WHERE id = $1"};

// collect reads every row in its raw form before the first UPDATE runs. If an update fails, VK_TRY
// returns before set_version, so the version stays 15.
Result<> migrate(const std::string&, sqlite::Connection& conn) {
  VK_TRY(check_version(conn, 15));
  auto rows = VK_TRY(conn.collect(raw_uuids));
  VK_TRY(list_iter_result(
      [&](const auto& row) -> Result<> { return conn.exec(set_text_uuid, std::get<0>(row), std::get<1>(row).uuid); },
      rows));
  return set_version(conn, 16);
}

Result<> rollback(const std::string&, sqlite::Connection& conn) {
  VK_TRY(check_version(conn, 16));
  auto rows = VK_TRY(conn.collect(text_uuids));
  VK_TRY(list_iter_result(
      [&](const auto& row) -> Result<> {
        // Wrapping the parsed text UUID in RawUuid makes the UPDATE store it as 16 bytes again.
        return conn.exec(set_raw_uuid, std::get<0>(row), RawUuid{std::get<1>(row)});
      },
      rows));
  return set_version(conn, 15);
}

}  // namespace

// A function-local static: the descriptor is built on the first call, and every later call returns
// the same object.
const Migration& migration() {
  static const Migration m{16, 15, "2022-05-09", "switch uuid encoding to hex",
                                 "switch uuid encoding back to binary", migrate, rollback};
  return m;
}

}  // namespace migrations::steps::m20220509

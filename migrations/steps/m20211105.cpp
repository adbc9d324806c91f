/*
 * Moves the schema from version 14 to 15 by giving every build a platform, looked up from the id
 * of the user that uploaded it. migrate copies build into a version 15 layout with a placeholder
 * platform, then overwrites each row's platform from a user-id map, stopping on any user the map
 * lacks. migrate_with builds that map from the built-in table plus command-line values and
 * captures it in the action it returns. parse_platform_of_user reads each ID=PLATFORM value, both
 * when the option is checked and when the action is made. rollback copies every column except
 * platform back into the version 14 layout.
 */
#include "migrations/steps/m20211105.hpp"

#include <charconv>

#include "migrations/layouts.hpp"

namespace migrations::steps::m20211105 {

namespace {

using layouts::Build;

constexpr std::string_view option_name = "--platform-of-user";

const sqlite::Collect<std::tuple<std::int64_t, std::int64_t>> build_users{"SELECT id, user FROM build"};
const sqlite::Exec<std::int64_t, std::string> set_platform{"UPDATE new_build SET platform = $2 WHERE id = $1"};

// The accounts the servers of that time uploaded with.
const PlatformOfUser& platform_of_user_id() {
  static const PlatformOfUser table = {{2, "freebsd-12"}, {3, "ubuntu-20.04"}, {6, "debian-10"}, {7, "debian-11"}};
  return table;
}

Result<> migrate(const std::string&, sqlite::Connection& conn, const PlatformOfUser& platforms) {
  VK_TRY(check_version(conn, 14));
  VK_TRY(conn.exec_sql(layouts::create_build(Build::B15, "new_build")));
  VK_TRY(conn.exec_sql(
      "INSERT INTO new_build(id, uuid, start_d, start_ps, finish_d, finish_ps, result_code, result_msg, console, "
      "script, platform, main_binary, user, job, input_id) SELECT id, uuid, start_d, start_ps, finish_d, finish_ps, "
      "result_code, result_msg, console, script, 'PLACEHOLDER-PLATFORM', main_binary, user, job, input_id FROM build"));
  auto rows = VK_TRY(conn.collect(build_users));
  VK_TRY(list_iter_result(
      [&](const auto& row) -> Result<> {
        const auto& [id, user] = row;
        const auto found = platforms.find(user);
        // A missing user is an error, not a default, and the message names the option and the id
        // to pass.
        if (found == platforms.end())
          return model::message(fmt::format(
              "build id {} was uploaded by user id {}, whose platform is unknown: give it with {} {}=PLATFORM", id,
              user, option_name, user));
        return conn.exec(set_platform, id, found->second);
      },
      rows));
  VK_TRY(replace_table(conn, "build", layouts::build_indexes_v13()));
  return set_version(conn, 15);
}

// The platform values are dropped, so migrating forward again needs the user map anew.
Result<> rollback(const std::string&, sqlite::Connection& conn) {
  VK_TRY(check_version(conn, 15));
  VK_TRY(conn.exec_sql(layouts::create_build(Build::B14, "new_build")));
  VK_TRY(conn.exec_sql(
      "INSERT INTO new_build(id, uuid, start_d, start_ps, finish_d, finish_ps, result_code, result_msg, console, "
      "script, main_binary, user, job, input_id) SELECT id, uuid, start_d, start_ps, finish_d, finish_ps, "
      "result_code, result_msg, console, script, main_binary, user, job, input_id FROM build"));
  VK_TRY(replace_table(conn, "build", layouts::build_indexes_v13()));
  return set_version(conn, 14);
}

// The option's values, already checked by the command line.
Action migrate_with_values(const std::vector<std::string>& values) {
  // Values that fail to parse are skipped, since the option's check has already rejected them; for
  // a repeated id the last value wins.
  PlatformOfUser extra;
  for (const std::string& value : values) {
    auto parsed = parse_platform_of_user(value);
    if (parsed) extra.insert_or_assign(parsed->first, parsed->second);
  }
  return migrate_with(std::move(extra));
}

}  // namespace

Action migrate_with(PlatformOfUser extra) {
  PlatformOfUser platforms = platform_of_user_id();
  // A command-line value replaces a built-in one: 3=debian-12 gives user 3 debian-12 instead of
  // ubuntu-20.04.
  for (auto& [user, platform] : extra) platforms.insert_or_assign(user, std::move(platform));
  // The merged map is moved into the returned action, which owns it.
  return [platforms = std::move(platforms)](const std::string& datadir, sqlite::Connection& conn) {
    return migrate(datadir, conn, platforms);
  };
}

std::expected<std::pair<std::int64_t, std::string>, std::string> parse_platform_of_user(std::string_view value) {
  const auto equals = value.find('=');
  if (equals == std::string_view::npos)
    return std::unexpected(fmt::format("{} is not of the form ID=PLATFORM", value));
  const std::string_view id_text = value.substr(0, equals);
  std::int64_t id = 0;
  const auto [end, ec] = std::from_chars(id_text.data(), id_text.data() + id_text.size(), id);
  // from_chars would accept a leading '-', so it is refused here; the digits must fill all the
  // text before the first '=', so "7x=debian-11" fails.
  if (id_text.empty() || ec != std::errc{} || end != id_text.data() + id_text.size() || id_text.front() == '-')
    return std::unexpected(fmt::format("{}: the user id {} is not a decimal number", value, id_text));
  // The platform is everything after the first '=' and must not be empty: "5=" fails, while
  // "5=a=b" gives platform "a=b".
  if (equals + 1 == value.size()) return std::unexpected(fmt::format("{}: the platform is empty", value));
  return std::pair{id, std::string(value.substr(equals + 1))};
}

const Migration& migration() {
  // With no option given, migrate_with({}) supplies just the built-in table.
  static const Migration m{
      15,
      14,
      "2021-11-05",
      "add platform to build",
      "remove platform from build",
      migrate_with({}),
      rollback,
      StepOption{
          std::string(option_name),
          "ID=PLATFORM",
          "the platform of the builds uploaded by user id ID, on top of (or instead of) the built-in "
          "2=freebsd-12, 3=ubuntu-20.04, 6=debian-10 and 7=debian-11; repeatable",
          [](const std::string& value) {
            auto parsed = parse_platform_of_user(value);
            return parsed ? std::string{} : parsed.error();
          },
          migrate_with_values,
      }};
  return m;
}

}  // namespace migrations::steps::m20211105

/*
 * Checks how domain values map to SQLite columns and back. Queries such as "SELECT ?, ?" bind one
 * type and read another, which shows the encoding without a table. In a `sqlite::Find<Out, In>`,
 * In is the bound parameter type and Out the decoded row, so swapping the two checks decoding. The
 * later tests go through the real build and user tables. They check blob binding of digests, the
 * all-or-nothing optional file, and that decode errors carry the query's SQL.
 */
#include "db/representation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "platform/base/hex.hpp"
#include "tests/support/fixture.hpp"

namespace {

using dbtest::digest;
using dbtest::value;
using representation::Bytes;
using representation::file;
using ::testing::HasSubstr;
using Code = std::tuple<std::int64_t, std::optional<std::string>>;

class Representation : public dbtest::Database {};

// Exited n encodes as n, Signalled s as s·256 (9 gives 2304), and Stopped s as s·65536. Msg
// encodes as 65536 with its text in the second column, so only that text tells it from Stopped{1}.
TEST_F(Representation, ExecutionResultsEncodeToTheirCodes) {
  const sqlite::Find<Code, vardek::execution_result> stored{"SELECT ?, ?"};
  const sqlite::Find<vardek::execution_result, vardek::execution_result> round_trip{"SELECT ?, ?"};
  const std::vector<std::pair<vardek::execution_result, Code>> cases = {
      {vardek::Exited{0}, {0, std::nullopt}},
      {vardek::Exited{255}, {255, std::nullopt}},
      {vardek::Signalled{9}, {2304, std::nullopt}},
      {vardek::Stopped{1}, {65536, std::nullopt}},
      {vardek::Stopped{255}, {255 * 65536, std::nullopt}},
      {vardek::Msg{"timeout"}, {65536, "timeout"}},
      {vardek::Msg{""}, {65536, ""}},
  };
  for (const auto& [result, code] : cases) {
    SCOPED_TRACE(vardek::pp_execution_result(result));
    EXPECT_EQ(value(db.find(stored, result)), code);
    EXPECT_EQ(value(db.find(round_trip, result)), result);
  }
}

// Decoding works by range. Below 256 it is Exited, even -1, and any text is ignored. From 256 to
// 65535 it is Signalled with code/256, so 65535 gives 255. 65536 is Msg with text, or Stopped{1}
// without. Above that it is Stopped with code/65536, so 65537 gives 1 with its text ignored, and
// 16777215 gives 255. From 256·65536 = 16777216 on, the number is unknown whatever the text.
TEST_F(Representation, ExecutionResultCodesDecodeByRange) {
  const sqlite::Find<vardek::execution_result, std::int64_t, std::optional<std::string>> decode{"SELECT ?, ?"};
  struct Case {
    Code stored;
    std::optional<vardek::execution_result> expected;  // none: "bad encoding (unknown number)"
  };
  const std::vector<Case> cases = {
      {{-1, std::nullopt}, vardek::Exited{-1}},
      {{255, "ignored"}, vardek::Exited{255}},
      {{256, std::nullopt}, vardek::Signalled{1}},
      {{65535, std::nullopt}, vardek::Signalled{255}},
      {{65536, std::nullopt}, vardek::Stopped{1}},
      {{65536, "aborted"}, vardek::Msg{"aborted"}},
      {{65537, "ignored"}, vardek::Stopped{1}},
      {{16777215, std::nullopt}, vardek::Stopped{255}},
      {{16777216, std::nullopt}, std::nullopt},
      {{16777216, "msg"}, std::nullopt},
      {{70000000, std::nullopt}, std::nullopt},
  };
  for (const auto& [stored, expected] : cases) {
    SCOPED_TRACE(std::get<0>(stored));
    auto r = db.find(decode, std::get<0>(stored), std::get<1>(stored));
    if (expected) {
      EXPECT_EQ(value(std::move(r)), *expected);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, "bad encoding (unknown number)");
    }
  }
}

// A time is stored as (day since 1970-01-01, picoseconds into that day). For example, 23:59:59
// plus ps_per_second − 1 is 86399·10^12 + 999999999999. The day before the epoch is −1.
TEST_F(Representation, TimesAreDayAndPicosecondPairs) {
  const sqlite::Find<std::tuple<std::int64_t, std::int64_t>, base::Ptime> stored{"SELECT ?, ?"};
  const std::vector<std::pair<base::Ptime, std::tuple<std::int64_t, std::int64_t>>> cases = {
      {*base::of_date_time({1970, 1, 1, 0, 0, 0}, base::ps_per_second / 2), {0, 500'000'000'000}},
      {*base::of_date_time({2024, 5, 1, 23, 59, 59}, base::ps_per_second - 1), {19844, 86'399'999'999'999'999}},
      {*base::of_date_time({1969, 12, 31, 0, 0, 0}), {-1, 0}},
  };
  for (const auto& [time, pair] : cases) {
    SCOPED_TRACE(base::to_rfc3339(time, 0, 12));
    EXPECT_EQ(value(db.find(stored, time)), pair);
  }
}

// The last picosecond of max_day still decodes. A picosecond count of ps_per_day or below 0, or a
// day outside min_day..max_day, is refused with a message naming both numbers.
TEST_F(Representation, OutOfRangeTimePairsFailToDecode) {
  const sqlite::Find<base::Ptime, std::int64_t, std::int64_t> decode{"SELECT ?, ?"};
  EXPECT_EQ(value(db.find(decode, base::max_day, base::ps_per_day - 1)), (base::Ptime{base::max_day, base::ps_per_day - 1}));
  for (auto [day, ps] : {std::pair<std::int64_t, std::int64_t>{0, base::ps_per_day},
                         {0, -1},
                         {base::max_day + 1, 0},
                         {base::min_day - 1, 0}}) {
    auto r = db.find(decode, day, ps);
    ASSERT_FALSE(r) << day << " " << ps;
    EXPECT_THAT(r.error().message, HasSubstr(std::to_string(day)));
    EXPECT_THAT(r.error().message, HasSubstr(std::to_string(ps)));
  }
}

// Upper-case input parses, but the UUID binds as lower-case hyphenated text. Decoding refuses
// empty text, text without hyphens and text one digit short, all with the same message.
TEST_F(Representation, UuidsAreLowerCaseTextAndOnlyUuidsDecode) {
  const auto u = base::parse_uuid("F47AC10B-58CC-4372-A567-0E02B2C3D479").value();
  EXPECT_EQ(value(db.find(sqlite::Find<std::string, base::Uuid>{"SELECT ?"}, u)),
            "f47ac10b-58cc-4372-a567-0e02b2c3d479");

  const sqlite::Find<base::Uuid, std::string> decode{"SELECT ?"};
  EXPECT_EQ(value(db.find(decode, "f47ac10b-58cc-4372-a567-0e02b2c3d479")), u);
  for (const char* bad : {"", "not-a-uuid", "f47ac10b58cc4372a5670e02b2c3d479", "f47ac10b-58cc-4372-a567-0e02b2c3d47"}) {
    auto r = db.find(decode, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "failed to decode uuid");
  }
}

// Decoding reuses validate_path, so its message is passed on unchanged. The second bad value holds
// an embedded NUL, built with an explicit length of 7.
TEST_F(Representation, PathsMustBeNonEmptyWithoutNul) {
  const sqlite::Find<std::filesystem::path, std::string> decode{"SELECT ?"};
  EXPECT_EQ(value(db.find(decode, "bin/unikernel.hvt")), std::filesystem::path("bin/unikernel.hvt"));
  for (const std::string& bad : {std::string(), std::string("bin/a\0b", 7)}) {
    auto r = db.find(decode, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, vardek::validate_path(bad).error());
  }
}

// A file spans three columns: path, digest and size. All NULL decodes to no file and all set to a
// file, while any mix is an error.
TEST_F(Representation, OptionalFileIsAllOrNothing) {
  using Parts = std::tuple<std::optional<std::string>, std::optional<Bytes>, std::optional<std::int64_t>>;
  const sqlite::Find<std::optional<file>, Parts> decode{"SELECT ?, ?, ?"};
  struct Case {
    Parts stored;
    std::optional<std::optional<file>> expected;  // none: the decoding fails
  };
  const std::vector<Case> cases = {
      {{std::nullopt, std::nullopt, std::nullopt}, std::optional<file>{}},
      {{"bin/x", digest('a'), 7}, file{"bin/x", digest('a'), 7}},
      {{"bin/x", std::nullopt, 7}, std::nullopt},
      {{std::nullopt, digest('a'), std::nullopt}, std::nullopt},
      {{std::nullopt, std::nullopt, 0}, std::nullopt},
  };
  for (const auto& [stored, expected] : cases) {
    auto r = db.find(decode, stored);
    if (expected) {
      EXPECT_EQ(value(std::move(r)), *expected);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, "Some but not all fields NULL");
    }
  }
  const sqlite::Find<Parts, std::optional<file>> encode{"SELECT ?, ?, ?"};
  EXPECT_EQ(value(db.find(encode, std::optional<file>{})), (Parts{std::nullopt, std::nullopt, std::nullopt}));
}

// Bytes bind as BLOB even when empty. A file's digest is its second parameter (?2) and binds the
// same way. Reading TEXT into Bytes fails, and the error names the column index.
TEST_F(Representation, BytesBindAsBlobsEvenWhenEmpty) {
  const sqlite::Find<std::string, Bytes> type_of{"SELECT typeof(?)"};
  EXPECT_EQ(value(db.find(type_of, Bytes{digest('a')})), "blob");
  EXPECT_EQ(value(db.find(type_of, Bytes{""})), "blob");
  EXPECT_EQ(value(db.find(sqlite::Find<std::string, file>{"SELECT typeof(?2)"}, file{"x", "", 0})), "blob");

  auto text = db.find(sqlite::Find<Bytes, std::string>{"SELECT ?"}, "abc");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message, "column 0: expected blob, found text");
}

// SQLite never finds a TEXT value equal to a BLOB: a digest must be bound raw.
TEST_F(Representation, DigestsMatchOnlyAsRawBytes) {
  // The same digest matches as raw bytes but not as its hex text. For get_one_by_input_id, a
  // missing row makes find fail.
  const auto job = add_job("hello");
  const auto b = add_build({.job = job, .start = dbtest::at(1, 0), .main_binary = digest('a'), .input_id = digest('i')});
  const std::string hex = base::hex_encode(digest('a'));
  EXPECT_TRUE(value(db.find(vardek_db::build_artifact::exists, digest('a'))));
  EXPECT_FALSE(value(db.find(vardek_db::build_artifact::exists, hex)));
  EXPECT_TRUE(value(db.find(vardek_db::build::get_one_by_input_id, digest('i'))).uuid == b.uuid);
  EXPECT_FALSE(db.find(vardek_db::build::get_one_by_input_id, base::hex_encode(digest('i'))));
}

TEST_F(Representation, BuildRowsRoundTripThroughTheTable) {
  const auto job = add_job("hello");
  const auto uuid = base::parse_uuid("F47AC10B-58CC-4372-A567-0E02B2C3D479").value();
  // Every field is set, including a Msg result and a missing main binary, so the round trip covers
  // nullable and variant columns.
  const representation::build row{
      .uuid = uuid,
      .start = {19844, 1},
      .finish = {19845, base::ps_per_day - 1},
      .result = vardek::Msg{"build timed out"},
      .console = "console/x.txt",
      .script = "script/x.sh",
      .platform = "freebsd-14",
      .main_binary = std::nullopt,
      .input_id = digest('i'),
      .user_id = builder,
      .job_id = job,
  };
  value(db.exec(vardek_db::build::add, row));
  const auto id = value(db.find(representation::last_insert_rowid<dbtest::BuildTag>));

  // get_by_uuid returns the row id together with the row.
  const auto found = value(db.find_opt(vardek_db::build::get_by_uuid, uuid));
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, std::make_tuple(id, row));
  EXPECT_EQ(value(db.find(sqlite::Find<std::string>{"SELECT uuid FROM build"})), base::to_string(uuid));

  // A UUID corrupted in the table fails the whole get_all. The error carries the failing query's
  // SQL as well as the message.
  value(db.exec_sql("UPDATE build SET uuid = 'garbage'"));
  auto broken = db.collect(vardek_db::build::get_all, job);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "failed to decode uuid");
  EXPECT_EQ(broken.error().sql, vardek_db::build::get_all.sql);
}

// A record whose scrypt hash and salt are empty round-trips unchanged. update_user replaces the
// hash, salt and parameters. A PBKDF2 record is refused both on add, which leaves no row, and on
// update, which leaves the stored record as it was.
TEST_F(Representation, UserRowsKeepTheScryptFormOnly) {
  const representation::user_info disabled{"gone", representation::Scrypt{"", "", {}}, true};
  value(db.exec(vardek_db::user::add, disabled));
  const auto found = value(db.find_opt(vardek_db::user::get_user, "gone"));
  ASSERT_TRUE(found);
  EXPECT_EQ(std::get<1>(*found), disabled);

  const representation::user_info changed{"gone", representation::Scrypt{digest('h'), "0123456789abcdef", {1024, 4, 2}},
                                          false};
  value(db.exec(vardek_db::user::update_user, changed));
  EXPECT_EQ(std::get<1>(value(db.find_opt(vardek_db::user::get_user, "gone")).value()), changed);

  const representation::user_info pbkdf2{"other", representation::Pbkdf2_sha256{digest('h'), "salt", 1}, false};
  auto refused = db.exec(vardek_db::user::add, pbkdf2);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message, HasSubstr("only scrypt password hashes can be stored"));
  EXPECT_FALSE(value(db.find_opt(vardek_db::user::get_user, "other")));
  EXPECT_FALSE(db.exec(vardek_db::user::update_user, representation::user_info{"gone", pbkdf2.password_hash, false}));
  EXPECT_EQ(std::get<1>(value(db.find_opt(vardek_db::user::get_user, "gone")).value()), changed);
}

}  // namespace

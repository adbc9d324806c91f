#pragma once
// A real database file in a temporary directory, created by the same
// statements as `vardek-db migrate`, and a few builders for its rows.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "db/vardek_db.hpp"
#include "tests/support/harness.hpp"

namespace dbtest {

using representation::Id;
using representation::BuildArtifactTag;
using representation::BuildTag;
using representation::JobTag;
using representation::UserTag;

// The value of a request that must succeed; a failure ends the test with the
// statement and SQLite's message.
template <typename T>
T value(sqlite::Result<T> r) {
  if (!r) throw std::runtime_error(sqlite::describe(r.error()));
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// 32 bytes, all `c`: distinct characters give distinct digests.
std::string digest(char c);
base::Ptime at(std::int64_t day, std::int64_t seconds);

struct BuildSpec {
  Id<JobTag> job;
  base::Ptime start;
  std::optional<std::string> main_binary;  // its digest; none for a failed build
  std::string platform = "debian-12";
  std::optional<std::string> input_id;
  std::optional<base::Ptime> finish;  // an hour after the start when absent
};

struct Added {
  Id<BuildTag> id;
  base::Uuid uuid;
  std::optional<Id<BuildArtifactTag>> main_binary;
};

class Database : public ::testing::Test {
 protected:
  Database();

  Id<JobTag> add_job(const std::string& name);
  Id<UserTag> add_user(const std::string& name);
  // Inserts the build and, for a successful one, its main binary
  // "bin/unikernel.hvt", in one transaction.
  Added add_build(const BuildSpec& spec);

  harness::TempDir dir;
  std::unique_ptr<sqlite::Connection> conn;
  sqlite::Connection& db = *conn;
  Id<UserTag> builder;
};

}  // namespace dbtest

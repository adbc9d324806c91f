/*
 * Exercises the sqlite wrapper through a fixture that opens a fresh database file in a temporary
 * directory for each test. Statements are typed values: Exec, Find, FindOpt and Collect carry
 * their SQL together with their result and parameter types. A Connection runs them and returns an
 * expected whose error has a code and a message, which describe renders together with the
 * statement. Later tests cover transactions, one-statement requests, opening without creation and
 * a bounded Pool of connections shared across threads.
 */
#include "platform/sqlite/sqlite.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "tests/support/harness.hpp"

namespace {

using ::testing::HasSubstr;
using std::int64_t;

// Members are initialised in declaration order: dir, then path inside it, then db opened on path.
// Moving db above path would make open() run before path is set.
class Sqlite : public ::testing::Test {
 protected:
  harness::TempDir dir;
  std::string path = dir / "test.sqlite3";
  std::unique_ptr<sqlite::Connection> db = open();

  std::unique_ptr<sqlite::Connection> open() {
    // The second argument lets open create a missing file, as the SqliteOpen test shows. Failures
    // become exceptions, so a broken fixture stops the test during construction.
    auto c = sqlite::Connection::open(path, true);
    if (!c) throw std::runtime_error(sqlite::describe(c.error()));
    return std::move(*c);
  }

  void sql(const std::string& text) {
    auto r = db->exec_sql(text);
    ASSERT_TRUE(r) << sqlite::describe(r.error());
  }

  int64_t count(const std::string& table) {
    // The argument is pasted into the SQL text, so callers may pass a table name followed by a
    // WHERE clause, as OptionalAndTupleColumns does.
    auto n = db->find(sqlite::Find<int64_t>{"SELECT count(*) FROM " + table});
    if (!n) throw std::runtime_error(sqlite::describe(n.error()));
    return *n;
  }
};

// Each multiplicity against keys with no, one and two matching rows.
TEST_F(Sqlite, Multiplicities) {
  sql("CREATE TABLE t (k INTEGER NOT NULL, v TEXT NOT NULL)");
  // Exec's template arguments are the parameter types, bound to $1 and $2 in order.
  const sqlite::Exec<int64_t, std::string> insert{"INSERT INTO t (k, v) VALUES ($1, $2)"};
  // The rows are (1,a), (2,b) and (2,c), so key 0 matches none, key 1 matches one row and key 2
  // matches two.
  for (auto [k, v] : {std::pair<int64_t, const char*>{1, "a"}, {2, "b"}, {2, "c"}}) ASSERT_TRUE(db->exec(insert, k, v));

  // Find's first template argument is the result type and the rest are parameters. The three
  // statements share their SQL and differ in how many rows they accept: Find exactly one, FindOpt
  // zero or one, Collect any number.
  const sqlite::Find<std::string, int64_t> find{"SELECT v FROM t WHERE k = $1 ORDER BY v"};
  const sqlite::FindOpt<std::string, int64_t> find_opt{"SELECT v FROM t WHERE k = $1 ORDER BY v"};
  const sqlite::Collect<std::string, int64_t> collect{"SELECT v FROM t WHERE k = $1 ORDER BY v"};

  struct Case {
    int64_t key;
    std::string find;      // the value, or "!" and the error
    std::string find_opt;  // the value, "-" for none, or "!" and the error
    std::vector<std::string> all;
  };
  const std::vector<Case> cases = {
      {0, "!no row", "-", {}},
      {1, "a", "a", {"a"}},
      {2, "!more than one row", "!more than one row", {"b", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto one = db->find(find, c.key);
    EXPECT_EQ(one ? *one : "!" + one.error().message, c.find);
    auto opt = db->find_opt(find_opt, c.key);
    EXPECT_EQ(!opt ? "!" + opt.error().message : opt->value_or("-"), c.find_opt);
    auto all = db->collect(collect, c.key);
    ASSERT_TRUE(all);
    EXPECT_EQ(*all, c.all);
  }

  // The statement is reset after an early stop: it runs again from the start.
  EXPECT_FALSE(db->find(find, int64_t{2}));
  // The lookup of key 2 stopped at its second row. If the statement were left mid-run, this lookup
  // of key 1 would not start from the first row and return "a".
  EXPECT_EQ(db->find(find, int64_t{1}).value(), "a");

  // Errors name the statement on one line.
  auto err = db->find(sqlite::Find<int64_t>{"SELECT k\n  FROM t\n  WHERE k = 5"});
  ASSERT_FALSE(err);
  // describe collapses each newline and its indentation into a single space and appends the SQL
  // after the message.
  EXPECT_EQ(sqlite::describe(err.error()), "no row (query: SELECT k FROM t WHERE k = 5)");
}

TEST_F(Sqlite, NumberedParametersMayRepeatAndComeInAnyOrder) {
  // A numbered $N takes the Nth argument wherever it appears, so $2 is used twice: with "a" and
  // "b" the result reads b-a-b.
  const sqlite::Find<std::string, std::string, std::string> q{"SELECT $2 || '-' || $1 || '-' || $2"};
  EXPECT_EQ(db->find(q, std::string("a"), std::string("b")).value(), "b-a-b");

  // Anonymous ? placeholders take the arguments in order of appearance.
  const sqlite::Find<std::string, std::string, std::string> plain{"SELECT ? || ?"};
  EXPECT_EQ(db->find(plain, std::string("x"), std::string("y")).value(), "xy");

  const sqlite::Find<std::string, std::string> beyond{"SELECT $2"};
  // Only one argument is given but the SQL refers to $2, so the call fails with an error instead
  // of binding NULL.
  auto r = db->find(beyond, std::string("a"));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, HasSubstr("no value for parameter"));
}

TEST_F(Sqlite, OptionalAndTupleColumns) {
  sql("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, size INTEGER, ok INTEGER NOT NULL)");
  using Row = std::tuple<std::optional<std::string>, std::optional<int64_t>, bool>;
  // The Row tuple fills the consecutive parameters $2 to $4 after the id, and nullopt members bind
  // as NULL.
  const sqlite::Exec<int64_t, Row> insert{"INSERT INTO t (id, name, size, ok) VALUES ($1, $2, $3, $4)"};
  const std::vector<Row> rows = {
      {"x", 10, true},
      {std::nullopt, std::nullopt, false},
      {"", 0, true},  // empty text and zero are values, not absence
  };
  for (std::size_t i = 0; i < rows.size(); ++i) ASSERT_TRUE(db->exec(insert, static_cast<int64_t>(i), rows[i]));

  // Only the second row, whose optionals are both empty, stores NULLs.
  EXPECT_EQ(count("t WHERE name IS NULL AND size IS NULL"), 1);
  const sqlite::Collect<Row> all{"SELECT name, size, ok FROM t ORDER BY id"};
  EXPECT_EQ(db->collect(all).value(), rows);

  // An optional tuple is absent only when all its columns are NULL.
  const sqlite::Find<std::tuple<int64_t, std::optional<std::tuple<std::string, int64_t>>>, int64_t> nested{
      "SELECT id, name, size FROM t WHERE id = $1"};
  // Row 0 has both name and size, so the inner tuple is present. Row 1 has both as NULL, so it
  // decodes as nullopt.
  auto present = db->find(nested, int64_t{0}).value();
  EXPECT_EQ(std::get<1>(present), std::make_optional(std::tuple<std::string, int64_t>{"x", 10}));
  EXPECT_EQ(std::get<1>(db->find(nested, int64_t{1}).value()), std::nullopt);
  ASSERT_TRUE(db->exec(sqlite::Exec<>{"UPDATE t SET size = NULL WHERE id = 2"}));
  // After the update, row 2 has name "" but a NULL size. A partly NULL optional tuple is an error
  // naming column 2, the size, by its zero-based position in the SELECT.
  auto half = db->find(nested, int64_t{2});
  ASSERT_FALSE(half);
  EXPECT_EQ(half.error().message, "column 2: expected integer, found null");
}

template <typename T>
std::string decode_error(sqlite::Connection& db, const std::string& sql) {
  auto r = db.find(sqlite::Find<T>{sql});
  return r ? "decoded" : r.error().message;
}

TEST_F(Sqlite, DecodeErrors) {
  struct Case {
    const char* sql;
    std::string (*decode)(sqlite::Connection&, const std::string&);
    const char* error;
  };
  // Errors give the zero-based column with the expected and the stored type. std::int32_t accepts
  // exactly its range: -2147483648 decodes, while one step beyond either end fails. An optional
  // tuple member accepts NULL.
  const std::vector<Case> cases = {
      {"SELECT 'x'", decode_error<int64_t>, "column 0: expected integer, found text"},
      {"SELECT NULL", decode_error<int64_t>, "column 0: expected integer, found null"},
      {"SELECT 1.5", decode_error<bool>, "column 0: expected boolean, found float"},
      {"SELECT 1", decode_error<std::string>, "column 0: expected text, found integer"},
      {"SELECT x'00'", decode_error<std::string>, "column 0: expected text, found blob"},
      {"SELECT 2147483648", decode_error<std::int32_t>, "column 0: integer 2147483648 out of 32-bit range"},
      {"SELECT -2147483649", decode_error<std::int32_t>, "column 0: integer -2147483649 out of 32-bit range"},
      {"SELECT -2147483648", decode_error<std::int32_t>, "decoded"},
      {"SELECT 1, 'x'", decode_error<std::tuple<int64_t, int64_t>>, "column 1: expected integer, found text"},
      {"SELECT 'x', NULL", decode_error<std::tuple<std::string, std::optional<int64_t>>>, "decoded"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.decode(*db, c.sql), c.error) << c.sql;
}

TEST_F(Sqlite, IterStopsAtTheFirstError) {
  sql("CREATE TABLE t (k INTEGER)");
  sql("INSERT INTO t VALUES (1), (2), (3)");
  std::vector<int64_t> seen;
  // Returning a string from the callback ends the iteration and becomes the error message;
  // returning nullopt continues.
  auto r = db->iter(sqlite::Collect<int64_t>{"SELECT k FROM t ORDER BY k"}, [&](int64_t k) -> std::optional<std::string> {
    seen.push_back(k);
    if (k == 2) return "two is enough";
    return std::nullopt;
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "two is enough");
  // Row 3 is never handed to the callback.
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 2}));
}

TEST_F(Sqlite, TransactionCommitsOrRollsBack) {
  sql("CREATE TABLE t (k INTEGER)");
  const sqlite::Exec<int64_t> insert{"INSERT INTO t VALUES ($1)"};
  {
    auto tx = sqlite::Transaction::begin(*db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db->exec(insert, int64_t{1}));
  }  // dropped without commit
  // The first block's insert is gone: dropping the transaction without a commit rolled it back.
  EXPECT_EQ(count("t"), 0);
  {
    auto tx = sqlite::Transaction::begin(*db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db->exec(insert, int64_t{2}));
    ASSERT_TRUE(tx->rollback());
  }
  EXPECT_EQ(count("t"), 0);
  {
    auto tx = sqlite::Transaction::begin(*db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db->exec(insert, int64_t{3}));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(count("t"), 1);
  // A nonzero autocommit means no transaction is left open on the connection after the commit.
  EXPECT_NE(sqlite3_get_autocommit(db->handle()), 0);
  // Another connection sees the committed row.
  auto other = open();
  // open() makes a second connection to the same file.
  EXPECT_EQ(other->find(sqlite::Find<int64_t>{"SELECT k FROM t"}).value(), 3);
}

TEST_F(Sqlite, DeferredForeignKeyFailsTheCommitAndLeavesTheConnectionUsable) {
  sql("CREATE TABLE parent (id INTEGER PRIMARY KEY)");
  sql("CREATE TABLE child (parent INTEGER NOT NULL REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)");
  const sqlite::Exec<int64_t> add_parent{"INSERT INTO parent (id) VALUES ($1)"};
  const sqlite::Exec<int64_t> add_child{"INSERT INTO child (parent) VALUES ($1)"};

  // Outside a transaction the check runs at once: foreign keys are on.
  auto direct = db->exec(add_child, int64_t{7});
  ASSERT_FALSE(direct);
  // SQLITE_CONSTRAINT_FOREIGNKEY is an extended result code, so error().code carries extended
  // codes rather than the primary SQLITE_CONSTRAINT.
  EXPECT_EQ(direct.error().code, SQLITE_CONSTRAINT_FOREIGNKEY);

  {
    auto tx = sqlite::Transaction::begin(*db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db->exec(add_child, int64_t{7}));  // deferred to the commit
    auto committed = tx->commit();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().code, SQLITE_CONSTRAINT_FOREIGNKEY);
  }
  // After the failed commit and the end of the block, the connection is back in autocommit mode,
  // so no transaction lingers and the rejected child row was not kept.
  EXPECT_NE(sqlite3_get_autocommit(db->handle()), 0) << "the failed transaction is still open";
  EXPECT_EQ(count("child"), 0);

  // Within one transaction a child may come before its parent, because the deferred check runs
  // only at commit, when the parent exists.
  auto tx = sqlite::Transaction::begin(*db);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(db->exec(add_child, int64_t{7}));
  ASSERT_TRUE(db->exec(add_parent, int64_t{7}));
  ASSERT_TRUE(tx->commit());
  EXPECT_EQ(count("child"), 1);
}

TEST_F(Sqlite, ARequestIsOneStatement) {
  sql("CREATE TABLE t (k INTEGER)");
  // Two statements in one request are refused before either runs, so the table stays empty.
  auto two = db->exec_sql("INSERT INTO t VALUES (1); INSERT INTO t VALUES (2)");
  ASSERT_FALSE(two);
  EXPECT_THAT(two.error().message, HasSubstr("more than one statement"));
  EXPECT_EQ(count("t"), 0);
  // A single statement followed by a semicolon and spaces still counts as one.
  sql("INSERT INTO t VALUES (3);  ");
  EXPECT_EQ(count("t"), 1);
}

TEST(SqliteOpen, WithoutCreateAMissingFileFailsAndStaysMissing) {
  harness::TempDir dir;
  const std::string path = dir / "missing.sqlite3";
  auto c = sqlite::Connection::open(path, false);
  ASSERT_FALSE(c);
  // The open error includes the file path, and the failed open left nothing in the directory.
  EXPECT_THAT(sqlite::describe(c.error()), HasSubstr(path));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

  ASSERT_TRUE(sqlite::Connection::open(path, true));
  EXPECT_TRUE(std::filesystem::exists(path));
  // Once the file exists, opening without create succeeds.
  EXPECT_TRUE(sqlite::Connection::open(path, false));
}

TEST(SqlitePool, AFailedOpenGivesItsPlaceBack) {
  harness::TempDir dir;
  const std::string path = dir / "pool.sqlite3";
  // The arguments are the path, whether to create the file, and how many connections the pool may
  // lend at once (one here).
  sqlite::Pool pool(path, false, 1);
  // Twice: a place lost by the first failure would make the second wait forever.
  EXPECT_FALSE(pool.acquire());
  EXPECT_FALSE(pool.acquire());
  // Creating the file lets the pool's next open succeed.
  ASSERT_TRUE(sqlite::Connection::open(path, true));
  EXPECT_TRUE(pool.acquire());
}

TEST(SqlitePool, LendsAtMostItsSizeAndReusesConnections) {
  harness::TempDir dir;
  sqlite::Pool pool(dir / "pool.sqlite3", true, 2);
  auto a = pool.acquire();
  auto b = pool.acquire();
  ASSERT_TRUE(a && b);
  // acquire returns an expected lease, and the lease dereferences to the Connection, so this is
  // the connection's address.
  sqlite::Connection* first = &**a;
  EXPECT_NE(first, &**b);

  // With both lent out the third borrower gets the one returned next.
  sqlite::Connection* third = nullptr;
  // This acquire blocks while both connections are lent out and returns when one comes back.
  std::thread waiter([&] {
    auto c = pool.acquire();
    if (c) third = &**c;
  });
  { auto returned = std::move(*a); }
  waiter.join();
  EXPECT_EQ(third, first);

  // Many borrowers on several threads never hold more than two, and only
  // two connections are ever made.
  std::mutex mutex;
  // seen starts with the two known connections, so any third connection made later would grow the
  // set.
  std::set<sqlite::Connection*> seen{first, &**b};
  { auto returned = std::move(*b); }
  std::atomic<int> held{0}, most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto lease = pool.acquire();
        if (!lease) continue;
        // held counts the leases currently in hand, and most records its peak.
        int now = ++held;
        int prev = most.load();
        // This raises most to now unless another thread already stored a higher value.
        // compare_exchange_weak reloads prev on failure, including a spurious one, so the loop
        // retries.
        while (now > prev && !most.compare_exchange_weak(prev, now)) {
        }
        (void)(*lease)->find(sqlite::Find<int64_t>{"SELECT 1"});
        {
          std::lock_guard lock(mutex);
          seen.insert(&**lease);
        }
        // held drops before the lease is returned at the end of the loop body, so it never exceeds
        // the number of leases actually out.
        --held;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_LE(most.load(), 2);
  EXPECT_EQ(seen.size(), 2u);
}

}  // namespace

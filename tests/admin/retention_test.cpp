// The retention rules of vacuum and the parsers of their values, called
// directly on a real database file.
#include "admin/retention.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/fixture.hpp"

namespace {

using dbtest::at;
using dbtest::digest;

TEST(RetentionValues, CutOffIsAnRfc3339TimeInUtc) {
  struct Case {
    std::string text;
    std::optional<base::Ptime> time;
    std::string error;  // the start of the message when there is no time
  };
  // Each case gives either the time the text must parse to or the start of the error it must give.
  // The error is checked only as a prefix, so messages may carry more text after it. The fraction
  // .000000000001 adds ps_per_second + 1 picoseconds, so twelve fractional digits are kept
  // exactly. "+00:00" and "-00:00" count as UTC, like Z, but any other offset is refused, even one
  // minute. "2024-01-01" fails at character 11, just past its ten characters.
  const std::int64_t jan_1_2024 = 19'723;  // days since 1970-01-01
  const std::vector<Case> cases = {
      {"2024-01-01T00:00:00Z", base::Ptime{jan_1_2024, 0}, ""},
      {"2024-01-01T00:00:00+00:00", base::Ptime{jan_1_2024, 0}, ""},
      {"2024-01-01T00:00:00-00:00", base::Ptime{jan_1_2024, 0}, ""},
      {"2024-01-01T00:00:01.000000000001Z", base::Ptime{jan_1_2024, base::ps_per_second + 1}, ""},
      {"2024-01-01T01:00:00+01:00", std::nullopt,
       "\"2024-01-01T01:00:00+01:00\" is at the offset +01:00 from UTC: only UTC is allowed, a date-time in UTC as "
       "RFC 3339 writes it, YYYY-MM-DDThh:mm:ssZ (for example 2024-01-31T23:59:59Z)"},
      {"2023-12-31T23:59:59-00:01", std::nullopt, "\"2023-12-31T23:59:59-00:01\" is at the offset -00:01 from UTC"},
      {"2024-01-01", std::nullopt,
       "\"2024-01-01\" is not a date-time in UTC as RFC 3339 writes it, YYYY-MM-DDThh:mm:ssZ (for example "
       "2024-01-31T23:59:59Z): unexpected end of input at character 11"},
      {"2024-13-01T00:00:00Z", std::nullopt, "\"2024-13-01T00:00:00Z\" is not a date-time in UTC"},
      {"", std::nullopt, "\"\" is not a date-time in UTC"},
  };
  // ASSERT_TRUE returns from the whole test on failure, so `*cutoff` is never read from an error
  // value. The cases after a failing one are not run.
  for (const auto& c : cases) {
    auto cutoff = admin::parse_cutoff(c.text);
    if (c.time) {
      ASSERT_TRUE(cutoff) << c.text << ": " << cutoff.error();
      EXPECT_EQ(*cutoff, *c.time) << c.text;
    } else {
      ASSERT_FALSE(cutoff) << c.text;
      EXPECT_TRUE(cutoff.error().starts_with(c.error)) << c.text << ": " << cutoff.error();
    }
  }
}

// Unlike the cut-off, these errors are compared whole. Leading zeros are accepted ("007" gives 7),
// and the int64 maximum parses while one more is refused as not an integer. "0" and "-1" do parse
// as integers but fail the separate positivity check, which has its own message. A plus sign,
// surrounding spaces and a hex prefix are all refused.
TEST(RetentionValues, LatestNIsAPositiveDecimalInteger) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> n;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"1", 1, ""},
      {"007", 7, ""},
      {"9223372036854775807", 9'223'372'036'854'775'807, ""},
      {"9223372036854775808", std::nullopt, "\"9223372036854775808\" is not a decimal integer"},
      {"0", std::nullopt, "must be positive integer"},
      {"-1", std::nullopt, "must be positive integer"},
      {"+3", std::nullopt, "\"+3\" is not a decimal integer"},
      {" 3", std::nullopt, "\" 3\" is not a decimal integer"},
      {"3 ", std::nullopt, "\"3 \" is not a decimal integer"},
      {"0x10", std::nullopt, "\"0x10\" is not a decimal integer"},
      {"", std::nullopt, "\"\" is not a decimal integer"},
  };
  for (const auto& c : cases) {
    auto n = admin::parse_latest_n(c.text);
    if (c.n) {
      ASSERT_TRUE(n) << c.text << ": " << n.error();
      EXPECT_EQ(*n, *c.n) << c.text;
    } else {
      ASSERT_FALSE(n) << c.text;
      EXPECT_EQ(n.error(), c.error) << c.text;
    }
  }
}

// Builds of one job, named; their starts and finishes are hours of day 100.
class Selection : public dbtest::Database {
 protected:
  // A build to add: `label` names it in the expected selections, the hours are on day 100, and
  // `successful` decides whether it gets a main binary.
  struct Planned {
    std::string label;
    int start_hour;
    int finish_hour;
    bool successful;
    std::string platform = "debian-12";
  };

  // Set up as a member initialiser, so the job exists before any test body calls plan.
  dbtest::Id<dbtest::JobTag> job = add_job("job");

  void plan(const std::vector<Planned>& builds) {
    for (const auto& b : builds) {
      // Success is stored as having a main binary digest, and a failed build has none. Start and
      // finish are hour × 3600 seconds into day 100.
      auto added = add_build({.job = job,
                              .start = at(100, b.start_hour * 3600),
                              .main_binary = b.successful ? std::optional(digest('a')) : std::nullopt,
                              .platform = b.platform,
                              .finish = at(100, b.finish_hour * 3600)});
      // Maps the build's UUID text to its label, so selected() can turn the selection back into
      // labels.
      labels_[base::to_string(added.uuid)] = b.label;
    }
  }

  // The labels of the selected builds, in the selection's order.
  std::vector<std::string> selected(const admin::Retention& rule, const std::optional<std::string>& platform,
                                    std::string* reason = nullptr) {
    // A nullopt platform makes the rule count builds of every platform. A selection error is
    // thrown with its description so the test fails with it.
    auto selection = admin::select_builds(rule, job, platform, db);
    if (!selection) throw std::runtime_error(model::describe(selection.error()));
    if (reason != nullptr) *reason = selection->reason;
    std::vector<std::string> labels;
    // labels_.at throws for a build not added through plan, such as the other job's build. A
    // selection of that build would make the test fail.
    for (const auto& [id, build] : selection->builds) labels.push_back(labels_.at(base::to_string(build.uuid)));
    return labels;
  }

 private:
  std::map<std::string, std::string> labels_;  // by UUID
};

// The cases show that OlderThan takes finishes at or before the cut-off. At 8 h this is s1, f1, s2
// and s3, but not f2, which finishes at 9. Each list is in newest-start-first order. With
// ExceptLatestSuccessful{N}, the success at zero-based index N among the newest successes is kept.
// Every build that finished after it is kept too. For example, N = 1 on debian-12 keeps s4 and s3,
// and also keeps f2, which finished at 9, after s3 at 8.
TEST_F(Selection, RulesSelectNewestStartFirst) {
  // Builds of another job and on another platform never count.
  add_build({.job = add_job("other"), .start = at(100, 0), .main_binary = digest('b')});
  plan({
      {"s1", 1, 2, true},
      {"f1", 3, 4, false},
      {"s2", 5, 6, true},
      // Starts before s3 and finishes after it.
      {"f2", 6, 9, false},
      {"s3", 7, 8, true},
      {"s4", 10, 11, true},
      {"x1", 12, 13, true, "freebsd-14"},
  });
  struct Case {
    std::string what;
    admin::Retention rule;
    std::optional<std::string> platform;
    std::vector<std::string> selected;
  };
  const std::vector<Case> cases = {
      {"older-than takes finishes at the cut-off", admin::OlderThan{at(100, 8 * 3600)}, "debian-12",
       {"s3", "s2", "f1", "s1"}},
      {"older-than on every platform", admin::OlderThan{at(100, 13 * 3600)}, std::nullopt,
       {"x1", "s4", "s3", "f2", "s2", "f1", "s1"}},
      {"except-latest keeps the newest starts", admin::ExceptLatest{4}, "debian-12", {"f1", "s1"}},
      {"except-latest counts every platform without a filter", admin::ExceptLatest{6}, std::nullopt, {"s1"}},
      // The second newest success is s3; f2 started before it but finished
      // after it, and stays.
      {"except-latest-successful keeps a build that finished after the kept one", admin::ExceptLatestSuccessful{1},
       "debian-12", {"s2", "f1", "s1"}},
      {"except-latest-successful counts successes of every platform without a filter",
       admin::ExceptLatestSuccessful{1}, std::nullopt, {"s3", "f2", "s2", "f1", "s1"}},
      {"except-latest-successful on the oldest success", admin::ExceptLatestSuccessful{3}, "debian-12", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(selected(c.rule, c.platform), c.selected) << c.what;
}

// A build that started together with the kept success but finished first
// is not newer than it, and goes.
TEST_F(Selection, ABuildStartedWithTheKeptOneGoesWhenItFinishedFirst) {
  // "tie" and "kept" both start at hour 5, but tie finishes at 5, before kept at 6.
  plan({{"s1", 1, 2, true}, {"tie", 5, 5, false}, {"kept", 5, 6, true}, {"later", 7, 8, false}});
  EXPECT_EQ(selected(admin::ExceptLatestSuccessful{0}, "debian-12"), (std::vector<std::string>{"tie", "s1"}));
}

// An empty selection still succeeds, and carries a reason that names the rule's value. The reason
// is compared exactly.
TEST_F(Selection, EmptySelectionsGiveTheirReason) {
  plan({{"s1", 1, 2, true}, {"f1", 3, 4, false}});
  struct Case {
    admin::Retention rule;
    std::string reason;
  };
  // Day 100 since 1970-01-01 is 1970-04-11, so at(100, 3600) prints as 01:00 that day. No build
  // finishes by then, since s1 finishes at 2 h.
  const std::vector<Case> cases = {
      {admin::OlderThan{at(100, 3600)}, "has no builds older than 1970-04-11T01:00:00-00:00"},
      {admin::ExceptLatest{2}, "has fewer than 2 builds"},
      {admin::ExceptLatestSuccessful{1}, "has fewer than 1 successful builds"},
  };
  for (const auto& c : cases) {
    std::string reason;
    EXPECT_EQ(selected(c.rule, std::nullopt, &reason), std::vector<std::string>{}) << c.reason;
    EXPECT_EQ(reason, c.reason);
  }
}

}  // namespace

// The caps on open connections, and which idle connection makes room past them.
#include "platform/http/connection_limits.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

// Named connections entered into the limits, and the closes they received.
struct Connections {
  http::ConnectionLimits limits;
  std::map<std::string, http::ConnectionLimits::Place> open;
  std::vector<std::string> closed;  // in the order closed

  Connections(std::size_t total, std::size_t per_address) : limits(total, per_address) {}

  // Whether `name`, from `address`, got a place; `reclaimed` is the address
  // of the connection closed for it, if any.
  bool enter(const std::string& name, const std::string& address = "a",
             std::optional<std::string>* reclaimed = nullptr, bool per_address_capped = true) {
    auto entered = limits.enter(address, per_address_capped);
    if (reclaimed) *reclaimed = entered.reclaimed;
    if (!entered.place) return false;
    open.emplace(name, std::move(*entered.place));
    return true;
  }
  void idle(const std::string& name) { open.at(name).idle([this, name] { closed.push_back(name); }); }
  bool busy(const std::string& name) { return open.at(name).busy(); }
  // The connection's session ends: its Place goes.
  void end(const std::string& name) { open.erase(name); }
};

TEST(ConnectionLimits, PastTheCapTheOldestIdleConnectionMakesRoom) {
  Connections c(3, 10);
  ASSERT_TRUE(c.enter("old"));
  ASSERT_TRUE(c.enter("newer"));
  ASSERT_TRUE(c.enter("inside a request"));
  c.idle("old");
  c.idle("newer");
  EXPECT_TRUE(c.enter("first"));
  EXPECT_EQ(c.closed, std::vector<std::string>{"old"});
  EXPECT_TRUE(c.enter("second"));
  EXPECT_EQ(c.closed, (std::vector<std::string>{"old", "newer"}));
  EXPECT_FALSE(c.enter("third")) << "none idle: a connection inside a request is never closed for another";
  EXPECT_EQ(c.closed.size(), 2u);

  // The closed ones learn it when their wait ends, and leave without
  // counting out twice.
  EXPECT_FALSE(c.busy("old"));
  c.end("old");
  c.end("newer");
  EXPECT_FALSE(c.enter("fourth")) << "the places of the closed ones went to first and second";
  c.idle("second");
  EXPECT_TRUE(c.enter("fifth"));
  EXPECT_EQ(c.closed.back(), "second");
}

TEST(ConnectionLimits, IdleAgainCountsFromTheNewWait) {
  Connections c(2, 10);
  ASSERT_TRUE(c.enter("x"));
  ASSERT_TRUE(c.enter("y"));
  c.idle("x");
  c.idle("y");
  ASSERT_TRUE(c.busy("x"));  // a request on x, answered
  c.idle("x");
  EXPECT_TRUE(c.enter("z"));
  EXPECT_EQ(c.closed, std::vector<std::string>{"y"});
  ASSERT_TRUE(c.busy("x"));
  EXPECT_FALSE(c.enter("w")) << "x is inside a request, z has not waited yet";
}

TEST(ConnectionLimits, PastTheCapOfAnAddressOnlyItsOwnIdleConnectionsMakeRoom) {
  Connections c(10, 2);
  ASSERT_TRUE(c.enter("other", "b"));
  ASSERT_TRUE(c.enter("a1", "a"));
  ASSERT_TRUE(c.enter("a2", "a"));
  c.idle("other");
  c.idle("a1");
  c.idle("a2");
  std::optional<std::string> reclaimed;
  EXPECT_TRUE(c.enter("a3", "a", &reclaimed));
  EXPECT_EQ(c.closed, std::vector<std::string>{"a1"});
  EXPECT_EQ(reclaimed, "a");
  EXPECT_TRUE(c.enter("b2", "b", &reclaimed)) << "room below both caps";
  EXPECT_EQ(reclaimed, std::nullopt);
  EXPECT_EQ(c.closed.size(), 1u);
  ASSERT_TRUE(c.busy("a2"));
  EXPECT_FALSE(c.enter("a4", "a")) << "only other addresses have idle connections";
}

TEST(ConnectionLimits, AnAddressExemptFromItsCapCountsInAllOnly) {
  Connections c(5, 1);
  // A trusted proxy, speaking for many clients, past the cap of one address.
  for (const char* name : {"p1", "p2", "p3"}) ASSERT_TRUE(c.enter(name, "proxy", nullptr, false)) << name;
  ASSERT_TRUE(c.enter("a1", "a"));
  EXPECT_FALSE(c.enter("a2", "a")) << "a capped address still stops at its own cap";
  ASSERT_TRUE(c.enter("p4", "proxy", nullptr, false));
  EXPECT_FALSE(c.enter("p5", "proxy", nullptr, false)) << "the cap in all holds for the exempt address";
  c.idle("p1");
  EXPECT_TRUE(c.enter("p6", "proxy", nullptr, false));
  EXPECT_EQ(c.closed, std::vector<std::string>{"p1"});
}

}  // namespace

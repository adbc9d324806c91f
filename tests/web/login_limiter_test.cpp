// Failed logins per address: the bound, the wait it announces, the window
// that ends it, and logins that do not count.
#include "web/login_limiter.hpp"

#include <gtest/gtest.h>

namespace {

using vardek_web::LoginLimiter;
using namespace std::chrono_literals;

TEST(LoginLimiter, AnAddressWaitsOutTheWindowOfItsFailures) {
  LoginLimiter limiter;
  const LoginLimiter::Clock::time_point t0{};
  for (unsigned i = 0; i < LoginLimiter::max_failures; ++i) EXPECT_FALSE(limiter.attempt("a", t0 + 1s)) << i;
  EXPECT_EQ(limiter.attempt("a", t0 + 1s), 60s);
  EXPECT_EQ(limiter.attempt("a", t0 + 30s + 500ms), 31s);
  EXPECT_EQ(limiter.attempt("a", t0 + 60s + 999ms), 1s);
  // Another address is not held up.
  EXPECT_FALSE(limiter.attempt("b", t0 + 2s));
  // A new window.
  EXPECT_FALSE(limiter.attempt("a", t0 + 61s));
}

TEST(LoginLimiter, LoginsDoNotCount) {
  LoginLimiter limiter;
  const LoginLimiter::Clock::time_point t0{};
  for (unsigned i = 0; i < 3 * LoginLimiter::max_failures; ++i) {
    ASSERT_FALSE(limiter.attempt("a", t0)) << i;
    limiter.succeeded("a");
  }
  for (unsigned i = 0; i < LoginLimiter::max_failures; ++i) EXPECT_FALSE(limiter.attempt("a", t0)) << i;
  EXPECT_TRUE(limiter.attempt("a", t0));
}

TEST(LoginLimiter, TheTableForgetsTheLeastRecentAddressesBeyondItsBound) {
  LoginLimiter limiter;
  const LoginLimiter::Clock::time_point t0{};
  for (unsigned i = 0; i < LoginLimiter::max_failures; ++i) limiter.attempt("first", t0);
  ASSERT_TRUE(limiter.attempt("first", t0));
  for (std::size_t i = 0; i < LoginLimiter::max_addresses; ++i) limiter.attempt("other " + std::to_string(i), t0);
  EXPECT_FALSE(limiter.attempt("first", t0));
}

}  // namespace

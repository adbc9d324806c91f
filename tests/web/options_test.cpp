// vardek-web's command line read into its options, without a server.
#include "web/options.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

// The options a command line gives, or the parse error's text.
std::expected<vardek_web::Options, std::string> parse(std::vector<std::string> args) {
  // A new app and options object is made for each parse, so nothing carries over between cases.
  // datadir and configdir get their defaults before `add_options` binds them.
  CLI::App app{"Vardek web", "vardek-spool"};
  vardek_web::Options o{.datadir = "/var/lib/vardek-web", .configdir = "/etc/vardek-web"};
  vardek_web::add_options(app, o);
  // CLI11 skips argv[0], so the program name goes first.
  args.insert(args.begin(), "vardek-web");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::ParseError& e) {
    return std::unexpected(std::string(e.what()));
  }
  return o;
}

TEST(WebOptions, DefaultsAndValuesGiven) {
  const auto defaults = parse({}).value();
  EXPECT_EQ(defaults.port, 3000);
  EXPECT_EQ(defaults.host, "127.0.0.1");
  EXPECT_EQ(defaults.datadir, "/var/lib/vardek-web");
  EXPECT_TRUE(defaults.trusted_proxies.empty());
  EXPECT_FALSE(defaults.prometheus);

  // An existing directory is used because datadir must exist; a path that does not exist is
  // refused in the next test.
  const std::string dir = std::filesystem::temp_directory_path().string();
  const auto given = parse({"-p", "8080", "--host", "::1", "-d", dir, "--trusted-proxy", "127.0.0.1",
                            "--trusted-proxy", "fd00::/8", "-l", "*:info,vardek-web.url:-", "--prometheus"})
                         .value();
  EXPECT_EQ(given.port, 8080);
  EXPECT_EQ(given.host, "::1");
  EXPECT_EQ(given.datadir, dir);
  EXPECT_EQ(given.trusted_proxies, (std::vector<std::string>{"127.0.0.1", "fd00::/8"}));
  // A comma separates thresholds, and the level "-" reads as Quiet.
  EXPECT_EQ(given.thresholds, (std::vector<vardek_web::LogThreshold>{{"*", logging::Level::Info},
                                                                     {"vardek-web.url", logging::Level::Quiet}}));
  EXPECT_TRUE(given.prometheus);
}

TEST(WebOptions, BadValuesAreRefusedWithTheirReason) {
  // Each error only has to contain its reason. The port must fit in 16 bits, the host must be a
  // numeric address, and an idle timeout of 0 is refused.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--port", "65536"}, "65536"},
      {{"--host", "localhost"}, "Invalid inet-addr: \"localhost\""},
      {{"--trusted-proxy", "10.0.0.1/8"}, "Invalid trusted proxy"},
      {{"-l", "vardek-web:loud"}, "\"loud\": unknown log level"},
      {{"-l", "nocolon"}, "Can't parse log threshold: nocolon"},
      {{"--datadir", "/nonexistent/vardek"}, "/nonexistent/vardek"},
      {{"--idle-timeout", "0"}, "0"},
  };
  for (const auto& [args, reason] : cases) {
    const auto parsed = parse(args);
    ASSERT_FALSE(parsed) << args[0];
    EXPECT_NE(parsed.error().find(reason), std::string::npos) << parsed.error();
  }
}

}  // namespace

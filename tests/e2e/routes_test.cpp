// Every route of the server's table, asked once: the handlers read their
// captures by name, and a name that the route's pattern does not have is a
// server error at the first request, which this finds for every route.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>

#include "assets/assets.hpp"
#include "platform/base/sha256.hpp"
#include "tests/e2e/db_store.hpp"
#include "url/route.hpp"
#include "web/routes.hpp"

namespace {

// A value of the capture's kind that names what the store holds, so that
// a handler gets as far as it can.
url::Value sample(url::Kind kind, const base::Uuid& build) {
  switch (kind) {
    case url::Kind::Text: return std::string("job-x");
    case url::Kind::Uuid: return build;
    case url::Kind::Rest: return std::string("bin/job-x");
    case url::Kind::ScriptOrConsole: return url::ScriptOrConsole::Script;
    case url::Kind::Viz: return url::Viz::Treemap;
    case url::Kind::Hex: return url::Bytes{base::sha256("BINARY")};
    case url::Kind::Literal: break;
  }
  throw std::logic_error("a literal is no capture");
}

std::string sample_target(const url::Route& route, const base::Uuid& build) {
  std::vector<url::Value> values;
  for (const url::Path* part : {&route.path, &route.params})
    for (const url::Segment& seg : part->segments())
      if (seg.kind != url::Kind::Literal) values.push_back(sample(seg.kind, build));
  return url::build(route, values);
}

// The route's path as the OpenAPI document writes it: captures as {name}.
std::string path_template(const url::Route& route) {
  std::string out;
  for (const url::Segment& seg : route.path.segments())
    out += "/" + (seg.kind == url::Kind::Literal ? std::string(seg.text) : "{" + std::string(seg.text) + "}");
  return out.empty() ? "/" : out;
}

TEST(Routes, TheOpenApiDocumentDescribesEveryRouteAndNoOther) {
  // Every route the server can have (with a site's logo) but the metrics,
  // which no answer of the server names.
  vardek_web::ServerSettings settings{};
  settings.site = std::make_shared<const vardek_web::Site>(vardek_web::Site{{}, vardek_web::SiteLogo{}});
  const auto document = nlohmann::json::parse(assets::openapi_json());
  std::set<std::string> routes;
  for (const auto& entry : vardek_web::routes(settings)) {
    const std::string path = path_template(entry.route);
    const std::string method = entry.route.method == url::Method::Get ? "get" : "post";
    routes.insert(path);
    EXPECT_TRUE(document["paths"].contains(path) && document["paths"][path].contains(method)) << method << " " << path;
  }
  for (const auto& [path, item] : document["paths"].items()) EXPECT_TRUE(routes.contains(path)) << path;
}

TEST(Routes, EveryDeclaredRouteAnswersWithoutAServerError) {
  db_store::Store store;
  const base::Uuid build = store.upload(db_store::record("job-x", 0, 1, "BINARY"));
  // The table alone: its handlers run in the real server, not here.
  const vardek_web::ServerSettings settings{};
  const auto table = vardek_web::routes(settings);
  ASSERT_GT(table.size(), 20u);
  for (const auto& entry : table) {
    const std::string target = sample_target(entry.route, build);
    SCOPED_TRACE(target);
    harness::RequestOptions request;
    // A body every upload route takes (a record that is not bad input; the
    // binary upload stores it as a file).
    if (entry.route.method == url::Method::Post)
      request = {.method = "POST",
                 .headers = {{"Authorization", "Basic YWxpY2U6c2VjcmV0"}},
                 .body = vardek::encode_exec(db_store::record("job-x", 2, 3, "BINARY"))};
    const auto answer = store.server().get(target, request);
    EXPECT_NE(answer.status, 500) << answer.body;
    EXPECT_NE(answer.status, 0);
  }
}

}  // namespace

#pragma once
// The URLs that pages and redirects point to, built from the route
// declarations so that each one is taken by a route of the server.
//
// The namespace is "links" because a global namespace "link" would collide
// with POSIX link(2), which <unistd.h> declares in every program that uses it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/base/uuid.hpp"

namespace links {

inline constexpr std::string_view root = "/";

// One path segment with every byte outside RFC 3986's pchar encoded as %XX;
// "/" is encoded too, so a job name stays one segment.
std::string pctencode(std::string_view segment);
// A relative file path: its segments encoded one by one, joined by "/".
std::string pp_path(std::string_view path);

namespace queries_aux {

using Params = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Appends the parameters, in order, to the query of the URL reference; an
// empty list leaves the text as it is. A key with several values prints them
// joined by ",".
std::string add_raw(std::string_view url, const Params& params);

template <typename Q, typename Encode>
std::string add(Encode encode, const std::vector<Q>& queries, std::string_view text) {
  Params params;
  params.reserve(queries.size());
  for (const Q& q : queries) params.push_back(encode(q));
  return add_raw(text, params);
}

}  // namespace queries_aux

namespace job {

struct Platform {
  std::string name;
};
using Query = std::variant<Platform>;

std::pair<std::string, std::vector<std::string>> encode_query(const Query& query);
std::string make(std::string_view job_name, const std::vector<Query>& queries = {});
std::string make_failed(std::string_view job_name, const std::vector<Query>& queries = {});
std::string make_feed(std::string_view job_name, const std::vector<Query>& queries = {});

}  // namespace job

namespace job_build {
std::string make(std::string_view job_name, const base::Uuid& build);
}

namespace job_build_artifact {

struct MainBinary {};
struct Script {};
struct Console {};
struct VizTreemap {};
struct VizDependencies {};
struct Attestation {};   // the server's signed statement
struct Attestations {};  // every signed statement of the build
struct File {
  std::string path;  // relative
};
using Artifact =
    std::variant<MainBinary, Script, Console, VizTreemap, VizDependencies, Attestation, Attestations, File>;

std::string encode_artifact(const Artifact& artifact);
// The suffix is appended unchanged.
std::string make_from_string(std::string_view job_name, const base::Uuid& build, std::string_view suffix);
std::string make(std::string_view job_name, const base::Uuid& build, const Artifact& artifact);

}  // namespace job_build_artifact

namespace compare_builds {
std::string make(const base::Uuid& left, const base::Uuid& right);
// The diffoscope report of the main binaries, or of the artifact at `path`.
std::string make_diffoscope(const base::Uuid& left, const base::Uuid& right,
                            const std::optional<std::string>& path = std::nullopt);
}

namespace all_builds {
std::string make();  // "/all-builds"
}
namespace failed_builds {
std::string make();  // "/failed-builds"
std::string make(std::int64_t count, std::int64_t start);
// "/failed-builds/feed.atom", with "?platform=" when given.
std::string make_feed(const std::optional<std::string>& platform = std::nullopt);
}
namespace feed {
std::string make();  // "/feed.atom"
}

const std::string& tamsor_logo();                // "/img/tamsor-logo.png"
const std::string& tamsor_logo_black_writing();  // "/img/tamsor-logo-black-writing.png"

}  // namespace links

/*
 * Turns route declarations and typed values into URL strings. build forwards its arguments as
 * url::Value items to url::build for a route. Path segments are percent-encoded with pctencode or
 * pp_path, and add_raw appends query parameters while keeping any fragment last. Each namespace
 * wraps one route family. Job URLs take optional Query variants encoded by encode_query, artifact
 * URLs are the build URL plus a suffix chosen by Encoder, and the two logo URLs are computed once
 * and cached.
 */
#include "views/links.hpp"

#include <array>

#include "url/pct.hpp"
#include "url/url.hpp"

namespace links {

namespace {

template <typename... Vs>
std::string build(const url::Route& route, Vs&&... values) {
  // One url::Value per argument, in order. With no arguments the array is empty, for routes that
  // take no values.
  const std::array<url::Value, sizeof...(Vs)> vs{url::Value(std::forward<Vs>(values))...};
  return url::build(route, vs);
}

}  // namespace

std::string pctencode(std::string_view segment) { return url::pct::encode(segment, url::pct::segment_chars); }

std::string pp_path(std::string_view path) {
  std::string out;
  // Splits at each "/" and encodes each piece: "a b/c" gives "a%20b/c". A path without "/" is one
  // segment, and empty pieces stay empty, so "a//b" keeps both slashes.
  for (;;) {
    const auto slash = path.find('/');
    out += pctencode(path.substr(0, slash));
    // Checked after appending, so the last segment is encoded before returning.
    if (slash == std::string_view::npos) return out;
    out += '/';
    path.remove_prefix(slash + 1);
  }
}

namespace queries_aux {

std::string add_raw(std::string_view text, const Params& params) {
  if (params.empty()) return std::string(text);
  // Parameters go before the fragment: the text from "#" on is cut off here and put back at the
  // end.
  const auto hash = text.find('#');
  const auto before_fragment = text.substr(0, hash);
  std::string out(before_fragment);
  const auto qm = before_fragment.find('?');
  // Adds "?" when there is no query, "&" when the query already has text, and nothing when the URL
  // ends in "?". So "/x?a=1#f" with b=2 gives "/x?a=1&b=2#f".
  if (qm == std::string_view::npos)
    out += '?';
  else if (qm + 1 < before_fragment.size())
    out += '&';
  bool first = true;
  for (const auto& [key, values] : params) {
    if (!first) out += '&';
    first = false;
    out += url::pct::encode(key, url::pct::query_key_chars);
    // A key with values {"1","2"} prints "k=1,2"; a key with no values prints just "k".
    for (std::size_t i = 0; i < values.size(); ++i) {
      out += i == 0 ? '=' : ',';
      out += url::pct::encode(values[i], url::pct::query_value_chars);
    }
  }
  if (hash != std::string_view::npos) out += text.substr(hash);
  return out;
}

}  // namespace queries_aux

namespace job {

std::pair<std::string, std::vector<std::string>> encode_query(const Query& query) {
  // Platform is the only alternative of Query, so a single lambda covers the visit.
  return std::visit([](const Platform& p) { return std::pair{std::string("platform"), std::vector{p.name}}; },
                    query);
}

std::string make(std::string_view job_name, const std::vector<Query>& queries) {
  // The job name is encoded as one segment, and the queries are then appended in order, as in
  // "?platform=p".
  return queries_aux::add(encode_query, queries, build(url::job, pctencode(job_name)));
}

std::string make_failed(std::string_view job_name, const std::vector<Query>& queries) {
  return queries_aux::add(encode_query, queries, build(url::job_with_failed, pctencode(job_name)));
}

std::string make_feed(std::string_view job_name, const std::vector<Query>& queries) {
  return queries_aux::add(encode_query, queries, build(url::job_feed, pctencode(job_name)));
}

}  // namespace job

namespace job_build {

std::string make(std::string_view job_name, const base::Uuid& build_uuid) {
  return build(url::job_build, pctencode(job_name), build_uuid);
}

}  // namespace job_build

namespace job_build_artifact {

namespace {

struct Encoder {
  // Each artifact kind maps to the suffix its route takes. Script, console and the two
  // visualisations get their text from url::to_string of the matching enum value.
  std::string operator()(MainBinary) const { return "main-binary"; }
  std::string operator()(Script) const { return std::string(url::to_string(url::ScriptOrConsole::Script)); }
  std::string operator()(Console) const { return std::string(url::to_string(url::ScriptOrConsole::Console)); }
  std::string operator()(VizTreemap) const { return std::string(url::to_string(url::Viz::Treemap)); }
  std::string operator()(VizDependencies) const { return std::string(url::to_string(url::Viz::Dependencies)); }
  std::string operator()(Attestation) const { return "attestation"; }
  std::string operator()(Attestations) const { return "attestations"; }
  // Files go under "f/" with each segment of their path encoded: "bin/x.hvt" gives "f/bin/x.hvt".
  std::string operator()(const File& f) const { return "f/" + pp_path(f.path); }
};

}  // namespace

std::string encode_artifact(const Artifact& artifact) { return std::visit(Encoder{}, artifact); }

std::string make_from_string(std::string_view job_name, const base::Uuid& build_uuid, std::string_view suffix) {
  std::string out = job_build::make(job_name, build_uuid);
  // A single "/" joins the build URL and the suffix.
  out += '/';
  out += suffix;
  return out;
}

std::string make(std::string_view job_name, const base::Uuid& build_uuid, const Artifact& artifact) {
  return make_from_string(job_name, build_uuid, encode_artifact(artifact));
}

}  // namespace job_build_artifact

namespace compare_builds {

std::string make(const base::Uuid& left, const base::Uuid& right) { return build(url::compare_builds, left, right); }

std::string make_diffoscope(const base::Uuid& left, const base::Uuid& right, const std::optional<std::string>& path) {
  const std::string report = build(url::compare_diffoscope, left, right);
  // Without a path the report URL is returned bare. With one, the path is added as the encoded
  // "path" query parameter.
  if (!path) return report;
  return queries_aux::add_raw(report, {{"path", {*path}}});
}

}  // namespace compare_builds

namespace all_builds {
std::string make() { return build(url::all_builds); }
}  // namespace all_builds

namespace failed_builds {

std::string make() { return build(url::failed_builds); }

std::string make(std::int64_t count, std::int64_t start) {
  // Gives "?count=50&start=100" for count 50 and start 100, in that order.
  return queries_aux::add_raw(build(url::failed_builds),
                              {{"count", {std::to_string(count)}}, {"start", {std::to_string(start)}}});
}

std::string make_feed(const std::optional<std::string>& platform) {
  queries_aux::Params params;
  if (platform) params.push_back({"platform", {*platform}});
  // With no platform the list is empty, and add_raw returns the feed URL unchanged.
  return queries_aux::add_raw(build(url::failed_builds_feed), params);
}

}  // namespace failed_builds

namespace feed {
std::string make() { return build(url::feed); }
}  // namespace feed

const std::string& tamsor_logo() {
  // Built on first use and kept for the program's lifetime, so the returned reference stays valid
  // for every caller.
  static const std::string link = build(url::img_tamsor_logo);
  return link;
}

const std::string& tamsor_logo_black_writing() {
  static const std::string link = build(url::img_tamsor_logo_black_writing);
  return link;
}

}  // namespace links

// The URL router over the url layer's route declarations (url/url.hpp), in
// the order of the server's table (web/routes.cpp, whose handlers need the
// whole server). Preparing a target twice changes nothing more; a route
// that takes a target rebuilds, from its captures, a URL (as the server's
// links are made) that the table gives to the same route with the same
// captures.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.hpp"
#include "platform/log/log.hpp"
#include "url/dispatch.hpp"
#include "url/url.hpp"

namespace {

const std::vector<url::Entry<int>>& table() {
  static const std::vector<url::Entry<int>> entries = [] {
    const url::Route* routes[] = {
        &url::root, &url::all_builds, &url::failed_builds, &url::job, &url::job_with_failed,
        &url::redirect_latest, &url::redirect_latest_empty, &url::job_build, &url::job_build_file,
        &url::job_build_static_file, &url::job_build_viz, &url::exec, &url::redirect_main_binary,
        &url::compare_builds, &url::hash, &url::robots, &url::upload, &url::upload_binary,
        &url::img_tamsor_logo, &url::img_tamsor_logo_black_writing, &url::attestation, &url::attestations,
        &url::post_attestation, &url::attestations_by_digest, &url::keys};
    std::vector<url::Entry<int>> out;
    for (const url::Route* r : routes) out.push_back({*r, static_cast<int>(out.size())});
    return out;
  }();
  return entries;
}

void route(url::Method method, const url::Target& target) {
  auto selected = url::dispatch(std::optional(method), target, table());
  if (!selected) return;
  const url::Route& r = selected->entry->route;
  const std::string rebuilt = url::build(r, selected->captures);
  auto again = url::dispatch(std::optional(method), url::prepare(rebuilt), table());
  if (!again || again->entry != selected->entry) fuzz::fail("the URL a route built goes elsewhere: " + rebuilt);
  fuzz::check(again->captures == selected->captures, "the rebuilt URL gives other captures");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A bad UUID is logged at error level; thousands of lines would only slow the run.
  url::log_source().set_level(logging::Level::Quiet);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const url::Target target = url::prepare(text);
  fuzz::check(target.text.starts_with(target.path), "the prepared target does not start with its path");
  const url::Target twice = url::prepare(target.text);
  fuzz::check(twice.text == target.text, "preparing a prepared target changes it");
  route(url::Method::Get, target);
  route(url::Method::Post, target);
  fuzz::check(!url::dispatch(std::optional<url::Method>(), target, table()), "a method without routes matched");
  return 0;
}

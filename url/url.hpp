#pragma once
// The server's whole URL space. Every route and every link the server emits
// is built from these declarations.
#include <string_view>

#include "url/route.hpp"

namespace url {

// /job/:job, shared by the job routes.
inline constexpr Path prefix_job = Path{} / lit("job") / text("job");

namespace detail {
inline constexpr Path job_latest = prefix_job / lit("build") / lit("latest");
inline constexpr Path job_build = prefix_job / lit("build") / uuid("build");
}  // namespace detail

inline constexpr Route root = route(Method::Get, Path{}, QueryRule::None);
inline constexpr Route all_builds = route(Method::Get, Path{} / lit("all-builds"), QueryRule::None);
inline constexpr Route failed_builds = route(Method::Get, Path{} / lit("failed-builds"), QueryRule::Any);
inline constexpr Route job = route(Method::Get, prefix_job, QueryRule::Any);
inline constexpr Route job_with_failed = route(Method::Get, prefix_job / lit("failed"), QueryRule::Any);
inline constexpr Route redirect_latest = route(Method::Get, detail::job_latest / rest("rest"), QueryRule::Any);
inline constexpr Route redirect_latest_empty = route(Method::Get, detail::job_latest, QueryRule::Any);
inline constexpr Route job_build = route(Method::Get, detail::job_build, QueryRule::Any);
inline constexpr Route job_build_file =
    route(Method::Get, detail::job_build / lit("f") / rest("filepath"), QueryRule::Any);
inline constexpr Route job_build_static_file =
    route(Method::Get, detail::job_build / script_or_console(), QueryRule::Any);
inline constexpr Route job_build_viz = route(Method::Get, detail::job_build / viz(), QueryRule::Any);
inline constexpr Route exec = route(Method::Get, detail::job_build / lit("exec"), QueryRule::Any);
// The build's signed statements: the server's, every one (the builders'
// too), and a builder's posted by the build's uploader.
inline constexpr Route attestation = route(Method::Get, detail::job_build / lit("attestation"), QueryRule::Any);
inline constexpr Route attestations = route(Method::Get, detail::job_build / lit("attestations"), QueryRule::Any);
inline constexpr Route post_attestation =
    route(Method::Post, detail::job_build / lit("attestation"), QueryRule::None);
// Every signed statement naming a file of that digest.
inline constexpr Route attestations_by_digest =
    route(Method::Get, Path{} / lit("attestations"), QueryRule::Named, Path{} / hex("sha256"));
// The server's public keys of its statements.
inline constexpr Route keys = route(Method::Get, Path{} / lit("keys"), QueryRule::None);
inline constexpr Route redirect_main_binary =
    route(Method::Get, detail::job_build / lit("main-binary"), QueryRule::Any);
inline constexpr Route compare_builds =
    route(Method::Get, Path{} / lit("compare") / uuid("left") / uuid("right"), QueryRule::None);
// The diffoscope report of the two builds' main binaries, or with "path" of
// another artifact both hold.
inline constexpr Route compare_diffoscope =
    route(Method::Get, Path{} / lit("compare") / uuid("left") / uuid("right") / lit("diffoscope"), QueryRule::Any);
inline constexpr Route hash = route(Method::Get, Path{} / lit("hash"), QueryRule::Named, Path{} / hex("sha256"));
// The Atom feeds of builds: all jobs', one job's (optional "platform") and
// the failed builds (optional "platform").
inline constexpr Route feed = route(Method::Get, Path{} / lit("feed.atom"), QueryRule::None);
inline constexpr Route job_feed = route(Method::Get, prefix_job / lit("feed.atom"), QueryRule::Any);
inline constexpr Route failed_builds_feed =
    route(Method::Get, Path{} / lit("failed-builds") / lit("feed.atom"), QueryRule::Any);
// The OpenAPI description of the JSON answers.
inline constexpr Route openapi = route(Method::Get, Path{} / lit("api") / lit("openapi.json"), QueryRule::None);
inline constexpr Route robots = route(Method::Get, Path{} / lit("robots.txt"), QueryRule::Any);
// The operational figures in the Prometheus text format, served only with
// --prometheus; no page links it.
inline constexpr Route metrics = route(Method::Get, Path{} / lit("metrics"), QueryRule::Any);
inline constexpr Route upload = route(Method::Post, Path{} / lit("upload"), QueryRule::None);
inline constexpr Route upload_binary =
    route(Method::Post, prefix_job / lit("platform") / text("platform") / lit("upload"), QueryRule::Any);
inline constexpr Route img_tamsor_logo =
    route(Method::Get, Path{} / lit("img") / lit("tamsor-logo.png"), QueryRule::None);
inline constexpr Route img_tamsor_logo_black_writing =
    route(Method::Get, Path{} / lit("img") / lit("tamsor-logo-black-writing.png"), QueryRule::None);
// The logo of the operator's site, served only when the site names one.
inline constexpr Route img_site_logo = route(Method::Get, Path{} / lit("img") / lit("site-logo"), QueryRule::None);

// The body served at /robots.txt. The all.tar.gz line stays although no
// route serves such a path.
inline constexpr std::string_view robots_txt =
    "User-agent: *\n"
    "Disallow: /job/*/build/*/f/\n"
    "Disallow: /job/*/build/*/main-binary\n"
    "Disallow: /job/*/build/*/script\n"
    "Disallow: /job/*/build/*/console\n"
    "Disallow: /job/*/build/*/all.tar.gz\n"
    "Disallow: /job/*/build/*/exec\n"
    "Disallow: /compare/\n";

}  // namespace url

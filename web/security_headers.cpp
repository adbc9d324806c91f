/*
 * Sets the security headers of each answer: nosniff always, a strict page policy for the server's
 * own HTML, and sandboxing policies for artifacts, visualisation frames and diffoscope reports.
 * Handlers set their specific policy first; add_security_headers, run by the middleware after the
 * handler, leaves any policy already present untouched.
 */
#include "web/security_headers.hpp"

#include <algorithm>

#include "platform/base/base64.hpp"
#include "platform/base/sha256.hpp"
#include "platform/base/text.hpp"
#include "views/layout.hpp"

namespace vardek_web {

namespace {

constexpr std::string_view csp = "content-security-policy";

bool has_header(const http::Response& res, std::string_view name) {
  // Header names are compared exactly, so a lookup finds only names spelled as they were set.
  return std::any_of(res.headers.begin(), res.headers.end(), [&](const auto& h) { return h.first == name; });
}

std::string_view header_value(const http::Response& res, std::string_view name) {
  for (const auto& [n, v] : res.headers)
    if (n == name) return v;
  return {};
}

// The media type without its parameters, in lower case.
std::string essence(std::string_view content_type) {
  // "Image/PNG; charset=x" yields "image/png"; without a semicolon the whole value is trimmed and
  // lowered.
  return base::ascii_lower(base::trim_blanks(content_type.substr(0, content_type.find(';'))));
}

// Types a browser only displays: it runs nothing of theirs.
bool displayed_only(std::string_view content_type) {
  constexpr std::string_view passive[] = {"image/png",  "image/jpeg", "image/gif",
                                          "image/webp", "image/vnd.microsoft.icon", "application/pdf"};
  const std::string type = essence(content_type);
  // Any type not listed, the empty one included, counts as runnable.
  return std::find(std::begin(passive), std::end(passive), type) != std::end(passive);
}

}  // namespace

const std::string& page_policy() {
  // Built on the first call and kept; the hash lets only the theme script of that exact content
  // run.
  static const std::string policy =
      "default-src 'none'; script-src 'sha256-" + base::base64_encode(base::sha256(views::theme_script())) +
      "'; style-src 'unsafe-inline'; img-src * data:; frame-src 'self'; form-action 'self'; base-uri 'none'; "
      "frame-ancestors 'self'";
  return policy;
}

void add_artifact_headers(http::Response& res, std::string_view content_type) {
  if (!displayed_only(content_type)) res.set(std::string(csp), "sandbox");
}

void add_frame_headers(http::Response& res) {
  res.set(std::string(csp), "sandbox allow-scripts; frame-ancestors 'self'");
  res.set("x-frame-options", "SAMEORIGIN");
}

void add_report_headers(http::Response& res) {
  res.set(std::string(csp),
          "default-src 'none'; style-src 'unsafe-inline'; img-src data:; sandbox; base-uri 'none'; "
          "form-action 'none'; frame-ancestors 'self'");
  res.set("x-frame-options", "SAMEORIGIN");
}

void add_security_headers(http::Response& res) {
  res.set("x-content-type-options", "nosniff");
  // A policy that a handler already set wins, and answers other than HTML get no page policy.
  if (has_header(res, csp) || essence(header_value(res, "content-type")) != "text/html") return;
  // Appended rather than set, since the check above found none present.
  res.headers.emplace_back(std::string(csp), page_policy());
  res.set("x-frame-options", "SAMEORIGIN");
}

}  // namespace vardek_web

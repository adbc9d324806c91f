/*
 * Renders an Atom feed as one string. make writes the feed's head first: an id from feed_id, the
 * title, the newest finish time as updated, the author, and the self and alternate links. It then
 * writes one entry per build, in the order given. Each entry's title ends in the text from status,
 * and its content is the plain-text summary. The helper functions escape their text while building
 * elements, so callers pass raw strings.
 */
#include "views/feeds.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/base/ptime.hpp"
#include "platform/base/sha256.hpp"
#include "platform/html/html.hpp"
#include "records/vardek.hpp"
#include "views/layout.hpp"
#include "views/links.hpp"

namespace views::feed {

namespace {

using html::xml_escape;

// <name>text</name>, the text escaped.
std::string element(std::string_view name, std::string_view content) {
  // {0} is used twice, so the closing tag always matches the opening one. The name itself is not
  // escaped, so it must be a literal element name.
  return fmt::format("<{0}>{1}</{0}>", name, xml_escape(content));
}

std::string link(std::string_view rel, std::string_view type, std::string_view href) {
  // Only href is escaped. rel and type are passed as fixed strings from this file.
  return fmt::format(R"(<link rel="{}" type="{}" href="{}"/>)", rel, type, xml_escape(href));
}

// What the entry says beyond its title: the build's times and result, and
// for a failed build the end of its console.
std::string summary(const model::feed::Entry& e) {
  const auto& b = e.build;
  std::string out = fmt::format("Job {} {}\nStarted {}, finished {}\nResult: {}\n", e.job_name,
                                pp_platform(b.platform), pp_ptime(b.start), pp_ptime(b.finish),
                                vardek::pp_execution_result(b.result));
  // Only entries with console lines get the console block. Each line gets its own newline, so the
  // text always ends in one.
  if (!e.console_tail.empty()) {
    out += "\nEnd of the console:\n";
    for (const std::string& line : e.console_tail) out += line + "\n";
  }
  return out;
}

std::string entry(const model::feed::Entry& e) {
  const auto& b = e.build;
  std::string out = "<entry>";
  // The id is fixed by the build's UUID, so a reader sees the same build as the same entry on
  // every fetch.
  out += element("id", "urn:uuid:" + base::to_string(b.uuid));
  out += element("title", fmt::format("{} {}, {}: {}", e.job_name, pp_platform(b.platform), pp_ptime(b.start),
                                      status(e)));
  // The entry's updated is the build's finish, not its start; make takes the newest of these for
  // the whole feed.
  out += element("updated", base::to_rfc3339(b.finish, 0));
  out += link("alternate", "text/html", links::job_build::make(e.job_name, b.uuid));
  // summary yields plain text with newlines. It is escaped here as a whole, and type text tells
  // readers to show it as written.
  out += R"(<content type="text">)" + xml_escape(summary(e)) + "</content>";
  out += "</entry>\n";
  return out;
}

}  // namespace

std::string status(const model::feed::Entry& e) {
  // A build without a main binary counts as failed whatever else is known, so this check comes
  // first.
  if (!e.build.main_binary) return "failed: " + vardek::pp_execution_result(e.build.result);
  // Both must hold. A count without a build to name, or a named build with a zero count, falls
  // through to the reproduced text.
  if (e.other_binaries > 0 && e.latest_other) {
    const auto& [start, platform] = *e.latest_other;
    std::string out = fmt::format("not reproducible: same input as the build of {} {}", pp_ptime(start),
                                  pp_platform(platform));
    // The named build is one of the others, so the rest is one less: 3 other binaries give " and 2
    // other binaries".
    if (e.other_binaries > 1) out += fmt::format(" and {} other binaries", e.other_binaries - 1);
    return out;
  }
  return fmt::format("reproduced by {} builds", e.reproduced_by);
}

base::Uuid feed_id(std::string_view self) {
  // The fixed prefix keeps this digest apart from a plain SHA-256 of the same URL. The same self
  // always yields the same id.
  const std::string digest = base::sha256("vardek-web feed " + std::string(self));
  base::Uuid u;
  // Fills the UUID with as many leading digest bytes as it holds. The version and variant bits are
  // then overwritten.
  std::copy_n(digest.begin(), u.bytes.size(), u.bytes.begin());
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x80);  // version 8
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);  // the RFC's variant
  return u;
}

std::string make(const Meta& meta, const std::vector<model::feed::Entry>& entries) {
  base::Ptime updated{};
  // Entries need no order, since the maximum is taken over all of them.
  for (const auto& e : entries) updated = std::max(updated, e.build.finish);
  std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<feed xmlns=\"http://www.w3.org/2005/Atom\">\n";
  out += element("id", "urn:uuid:" + base::to_string(feed_id(meta.self)));
  out += element("title", meta.title);
  out += element("updated", base::to_rfc3339(updated, 0));
  out += "<author>" + element("name", "vardek-web") + "</author>";
  out += link("self", "application/atom+xml", meta.self);
  out += link("alternate", "text/html", meta.page);
  out += "\n";
  for (const auto& e : entries) out += entry(e);
  out += "</feed>\n";
  return out;
}

}  // namespace views::feed

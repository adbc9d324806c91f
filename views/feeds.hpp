#pragma once
// The Atom feeds (RFC 4287) of builds, as pure functions of the entries the
// model read. Every text is escaped for XML (html::xml_escape), links are
// relative to the server, and the ids never change: a build's is its UUID as
// a URN, a feed's a UUID derived from the feed's own URL.
#include <string>
#include <string_view>
#include <vector>

#include "model/pages.hpp"
#include "platform/base/uuid.hpp"

namespace views::feed {

struct Meta {
  std::string title;
  std::string self;  // the feed's own URL, path and query
  std::string page;  // the page the feed follows
};

// The build's result and reproducibility as served now: "reproduced by 2
// builds", "not reproducible: same input as the build of <start> on
// <platform>" (and how many other binaries more), "failed: exited 2".
std::string status(const model::feed::Entry& entry);

// A version 8 UUID (RFC 9562) from the SHA-256 of the feed's URL.
base::Uuid feed_id(std::string_view self);

// The whole document; its "updated" is the newest entry's finish, the epoch
// for a feed without entries.
std::string make(const Meta& meta, const std::vector<model::feed::Entry>& entries);

}  // namespace views::feed

#pragma once
// The site's style sheet. It has no URL: the page layout copies it into a
// `style` element of every page, so a page never waits for a second request.
#include <string_view>

namespace styles {

// Class names are the ones the views use; a class with a variant prefix is
// written escaped in selectors (`md:block` as `.md\:block`).
std::string_view css();

}  // namespace styles

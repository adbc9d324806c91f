#pragma once
// The operator's own site (vardek-web --site-config FILE): the front page's
// title, introduction and contact, and the logo of the pages, read and
// checked once when the server starts.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "views/layout.hpp"

namespace vardek_web {

// A site configuration's fields as written: "NAME: VALUE" lines (title,
// contact, logo; "#" starts a comment line), then an empty line and the
// introduction in Markdown, to the end of the file.
struct SiteFields {
  std::string title;
  std::string contact;
  std::string logo;  // a path, relative to the file's directory unless absolute
  std::string introduction;
};

// The fields, or "line N: <problem>": an unknown or repeated field, a line
// that is no field, a field without a value, no title.
std::expected<SiteFields, std::string> parse_site_fields(std::string_view text);

// A logo as served: its bytes, media type (by its first bytes) and entity tag.
struct SiteLogo {
  std::string image;
  std::string content_type;  // image/png or image/jpeg
  std::string etag;
};

struct Site {
  views::Site page;
  std::optional<SiteLogo> logo;
};

inline constexpr std::uint64_t max_site_config_size = 1u << 20;
inline constexpr std::uint64_t max_logo_size = 1u << 20;

// The image's media type when it is a PNG or a JPEG file; none otherwise.
std::optional<std::string> logo_type(std::string_view image);

// The file read and checked, the introduction rendered in safe mode; the
// logo must be a regular PNG or JPEG file of at most max_logo_size bytes.
// The error names the file (the configuration or the logo) and the problem.
std::expected<Site, std::string> load_site(const std::string& path);

}  // namespace vardek_web

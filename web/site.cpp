/*
 * Loads the operator's site configuration. read_bounded checks and reads the file within a size
 * bound, and parse_site_fields splits it into header fields and a Markdown introduction. load_site
 * then renders the introduction and, when a logo is named, loads the logo from beside the file.
 * Failures come back as message strings, and load_site prefixes them with the configuration's
 * path.
 */
#include "web/site.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "markdown/markdown.hpp"
#include "platform/base/hex.hpp"
#include "platform/base/sha256.hpp"
#include "platform/fs/fs.hpp"
#include "url/url.hpp"
#include "web/file_response.hpp"

namespace vardek_web {

namespace {

namespace fs = std::filesystem;

// Strips spaces and tabs at both ends and a carriage return at the end, so CRLF lines parse like
// LF lines.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The field a name stands for; none for an unknown name.
std::string* field(SiteFields& fields, std::string_view name) {
  if (name == "title") return &fields.title;
  if (name == "contact") return &fields.contact;
  if (name == "logo") return &fields.logo;
  return nullptr;
}

// Refuses a missing file, anything but a regular file, or a size stat reports above bound, all
// before reading; errors are bare reasons for the caller to prefix.
std::expected<std::string, std::string> read_bounded(const std::string& path, std::uint64_t bound) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  if (static_cast<std::uint64_t>(st.st_size) > bound)
    return std::unexpected(fmt::format("larger than {} bytes", bound));
  auto text = files::read_all(path);
  if (!text) return std::unexpected(files::reason(text.error()));
  return std::move(*text);
}

std::expected<SiteLogo, std::string> load_logo(const std::string& path) {
  auto image = read_bounded(path, max_logo_size);
  if (!image) return std::unexpected(fmt::format("logo {}: {}", path, image.error()));
  auto type = logo_type(*image);
  if (!type) return std::unexpected(fmt::format("logo {}: neither a PNG nor a JPEG image", path));
  return SiteLogo{*image, *type, png_etag(base::sha256(*image))};
}

}  // namespace

std::expected<SiteFields, std::string> parse_site_fields(std::string_view text) {
  SiteFields fields;
  std::size_t number = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    // A last line without a newline ends at the text's end; at then passes the size by one, which
    // ends the loop.
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = trim(text.substr(at, end - at));
    at = end + 1;
    ++number;
    // The first blank or whitespace-only line ends the header, and at already points past it.
    if (line.empty()) break;
    if (line.front() == '#') continue;
    const auto problem = [&](std::string what) { return std::unexpected(fmt::format("line {}: {}", number, what)); };
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos)
      return problem("NAME: VALUE expected (or an empty line before the introduction)");
    const std::string_view name = trim(line.substr(0, colon));
    const std::string_view value = trim(line.substr(colon + 1));
    std::string* slot = field(fields, name);
    if (!slot) return problem(fmt::format("unknown field \"{}\" (title, contact or logo)", name));
    // Empty values are refused below, so a non-empty slot can only mean the name came earlier.
    if (!slot->empty()) return problem(fmt::format("\"{}\" given twice", name));
    if (value.empty()) return problem(fmt::format("\"{}\" has no value", name));
    *slot = std::string(value);
  }
  if (fields.title.empty()) return std::unexpected(std::string("no title"));
  // Without an empty line, or with nothing after it, the introduction stays empty.
  if (at < text.size()) fields.introduction = std::string(text.substr(at));
  return fields;
}

std::optional<std::string> logo_type(std::string_view image) {
  if (image.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "image/png";
  if (image.starts_with("\xff\xd8\xff")) return "image/jpeg";
  return std::nullopt;
}

std::expected<Site, std::string> load_site(const std::string& path) {
  const auto failed = [&](const std::string& problem) { return std::unexpected(fmt::format("{}: {}", path, problem)); };
  auto text = read_bounded(path, max_site_config_size);
  if (!text) return failed(text.error());
  auto fields = parse_site_fields(*text);
  if (!fields) return failed(fields.error());
  Site site{.page = {.title = fields->title,
                     .introduction_html = markdown::md_to_html(fields->introduction, 1, true),
                     .contact = fields->contact,
                     .logo_href = {}},
            .logo = std::nullopt};
  if (!fields->logo.empty()) {
    // With operator/, an absolute logo path replaces the directory; a relative one is taken from
    // the configuration's directory, not the working directory.
    const fs::path logo = fs::path(path).parent_path() / fields->logo;
    auto loaded = load_logo(logo.string());
    if (!loaded) return failed(loaded.error());
    site.logo = std::move(*loaded);
    // logo_href stays empty unless a logo was loaded. A named logo that fails to load fails the
    // whole site.
    site.page.logo_href = url::build(url::img_site_logo);
  }
  return site;
}

}  // namespace vardek_web

// The README renderer. In safe mode (the one for uploaded READMEs) no input
// yields a script or iframe element, or a link or image destination that
// is_unsafe_destination rejects, or a heading level outside 1..6; the other
// mode passes raw HTML on and is only run. The first byte picks the heading shift and the mode; the rest is
// the document.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "markdown/markdown.hpp"

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Every value of `attribute="…"` in the HTML.
void check_destinations(const std::string& html, std::string_view attribute) {
  const std::string opening = " " + std::string(attribute) + "=\"";
  for (auto at = html.find(opening); at != std::string::npos; at = html.find(opening, at + 1)) {
    const auto begin = at + opening.size();
    const auto end = html.find('"', begin);
    if (end == std::string::npos) fuzz::fail("an unterminated attribute");
    if (markdown::is_unsafe_destination(std::string_view(html).substr(begin, end - begin)))
      fuzz::fail("an unsafe destination in the output: " + html.substr(begin, end - begin));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t control = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::optional<int> shift = control & 1 ? std::optional<int>((control >> 2) % 9 - 4) : std::nullopt;
  const bool safe = (control & 2) == 0;
  const std::string html = markdown::md_to_html(text, shift, safe);
  if (!safe) return 0;
  fuzz::check(html.find("<h0") == std::string::npos && html.find("<h7") == std::string::npos,
              "a heading level outside 1..6");
  check_destinations(html, "href");
  check_destinations(html, "src");
  const std::string folded = lower(html);
  fuzz::check(folded.find("<script") == std::string::npos, "a script element in safe mode");
  fuzz::check(folded.find("<iframe") == std::string::npos, "an iframe in safe mode");
  return 0;
}

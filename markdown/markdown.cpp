#include "markdown/markdown.hpp"

#include <cmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>
#include <unordered_set>
#include <vector>

namespace markdown {

namespace {

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

struct NodeFree {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};
using NodePtr = std::unique_ptr<cmark_node, NodeFree>;

struct IterFree {
  void operator()(cmark_iter* it) const { cmark_iter_free(it); }
};

// Our transforms decide what is safe, so cmark's own filter stays off.
constexpr int render_options = CMARK_OPT_UNSAFE;

std::string render(cmark_node* node) {
  char* html = cmark_render_html(node, render_options);
  std::string out(html);
  cmark_get_default_mem_allocator()->free(html);
  return out;
}

// A node that renders as `html` verbatim, whatever the mode.
cmark_node* custom_node(cmark_node_type type, const std::string& html) {
  cmark_node* n = cmark_node_new(type);
  cmark_node_set_on_enter(n, html.c_str());
  cmark_node_set_on_exit(n, "");
  return n;
}

void replace(cmark_node* old_node, cmark_node* new_node) {
  cmark_node_replace(old_node, new_node);
  cmark_node_free(old_node);
}

// The text a reader sees in a heading: text and code literals, line breaks
// as spaces; raw HTML does not count.
std::string plain_text(cmark_node* heading) {
  std::string text;
  std::unique_ptr<cmark_iter, IterFree> it(cmark_iter_new(heading));
  for (cmark_event_type ev; (ev = cmark_iter_next(it.get())) != CMARK_EVENT_DONE;) {
    if (ev != CMARK_EVENT_ENTER) continue;
    cmark_node* n = cmark_iter_get_node(it.get());
    switch (cmark_node_get_type(n)) {
      case CMARK_NODE_TEXT:
      case CMARK_NODE_CODE: text += cmark_node_get_literal(n); break;
      case CMARK_NODE_SOFTBREAK:
      case CMARK_NODE_LINEBREAK: text += ' '; break;
      default: break;
    }
  }
  return text;
}

// Lower-case ASCII letters and digits, "-", "_" and non-ASCII bytes; each run
// of white space becomes one "-", other ASCII characters go. The alphabet
// needs no escaping inside an attribute.
std::string slug(std::string_view text) {
  std::string id;
  bool pending_dash = false;
  for (unsigned char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      pending_dash = !id.empty();
      continue;
    }
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c >= 0x80;
    const bool upper = c >= 'A' && c <= 'Z';
    if (!keep && !upper) continue;
    if (pending_dash) id += '-';
    pending_dash = false;
    id += static_cast<char>(upper ? c - 'A' + 'a' : c);
  }
  return id.empty() ? "heading" : id;
}

// Repeated identifiers get "-1", "-2", ... in document order.
std::string unique_id(std::string base, std::unordered_set<std::string>& taken) {
  std::string id = base;
  for (int n = 1; taken.contains(id); ++n) id = fmt::format("{}-{}", base, n);
  taken.insert(id);
  return id;
}

// Only top-level headings move; underlined ones cannot go past level 2.
int heading_level(cmark_node* heading, std::optional<int> shift) {
  const int level = cmark_node_get_heading_level(heading);
  if (!shift || cmark_node_get_type(cmark_node_parent(heading)) != CMARK_NODE_DOCUMENT) return level;
  // An ATX heading is one line; an underlined one spans its text and the underline.
  const bool underlined = cmark_node_get_end_line(heading) > cmark_node_get_start_line(heading);
  const long long wanted = static_cast<long long>(level) + *shift;
  return static_cast<int>(std::clamp<long long>(wanted, 1, underlined ? 2 : 6));
}

std::string heading_html(cmark_node* heading, int level, const std::string& id) {
  std::string content;
  for (cmark_node* child = cmark_node_first_child(heading); child; child = cmark_node_next(child))
    content += render(child);
  return fmt::format(R"(<h{0} id="{1}"><a class="anchor" aria-hidden="true" href="#{1}"></a>{2}</h{0}>)", level,
                     id, content);
}

}  // namespace

bool is_unsafe_destination(std::string_view url) {
  for (std::string_view scheme : {"javascript:", "vbscript:", "file:"})
    if (starts_with_nocase(url, scheme)) return true;
  if (!starts_with_nocase(url, "data:")) return false;
  const std::string_view rest = url.substr(5);
  if (rest.find(',') == std::string_view::npos) return true;
  const std::string_view media_type = rest.substr(0, rest.find_first_of(";,"));
  constexpr std::array<std::string_view, 4> images = {"image/gif", "image/png", "image/jpeg", "image/webp"};
  return std::find(images.begin(), images.end(), media_type) == images.end();
}

std::string md_to_html(std::string_view markdown, std::optional<int> heading_shift, bool safe) {
  NodePtr doc(cmark_parse_document(markdown.data(), markdown.size(), CMARK_OPT_VALIDATE_UTF8));

  // cmark allows structural edits only after the walk.
  std::vector<cmark_node*> headings;
  std::vector<cmark_node*> html_nodes;
  {
    std::unique_ptr<cmark_iter, IterFree> it(cmark_iter_new(doc.get()));
    for (cmark_event_type ev; (ev = cmark_iter_next(it.get())) != CMARK_EVENT_DONE;) {
      if (ev != CMARK_EVENT_ENTER) continue;
      cmark_node* n = cmark_iter_get_node(it.get());
      switch (cmark_node_get_type(n)) {
        case CMARK_NODE_LINK:
        case CMARK_NODE_IMAGE:
          if (is_unsafe_destination(cmark_node_get_url(n))) cmark_node_set_url(n, "");
          break;
        case CMARK_NODE_HEADING: headings.push_back(n); break;
        case CMARK_NODE_HTML_BLOCK:
        case CMARK_NODE_HTML_INLINE:
          if (safe) html_nodes.push_back(n);
          break;
        default: break;
      }
    }
  }

  for (cmark_node* n : html_nodes) {
    if (cmark_node_get_type(n) == CMARK_NODE_HTML_BLOCK)
      replace(n, custom_node(CMARK_NODE_CUSTOM_BLOCK, "<!-- CommonMark HTML block omitted -->"));
    else
      replace(n, custom_node(CMARK_NODE_CUSTOM_INLINE, "<!-- CommonMark raw HTML omitted -->"));
  }

  // cmark's heading element takes no attributes: a custom block stands in
  // for each heading, its inlines rendered in place.
  std::unordered_set<std::string> taken;
  for (cmark_node* h : headings) {
    const std::string id = unique_id(slug(plain_text(h)), taken);
    replace(h, custom_node(CMARK_NODE_CUSTOM_BLOCK, heading_html(h, heading_level(h, heading_shift), id)));
  }

  return render(doc.get());
}

}  // namespace markdown

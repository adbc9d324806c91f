#include "platform/html/html.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace html {

struct Node::Data {
  enum class Kind { Element, Text, Raw } kind;
  std::string content;  // the element name, the text or the markup
  Attrs attrs;
  Nodes children;
};

namespace {

constexpr std::array<std::string_view, 13> void_elements{"area",  "base", "br",   "col",  "embed",  "hr",  "img",
                                                         "input", "link", "meta", "source", "track", "wbr"};

bool is_raw_text_element(std::string_view name) { return name == "script" || name == "style"; }

bool iequals_prefix(std::string_view s, std::size_t pos, std::string_view lower) {
  if (s.size() - pos < lower.size()) return false;
  for (std::size_t i = 0; i < lower.size(); ++i) {
    char c = s[pos + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// The content of a script or style element ends at the first "</name", in
// any letter case; break each such sequence with a backslash.
void write_raw_text(std::string& out, std::string_view content, std::string_view element) {
  for (std::size_t i = 0; i < content.size(); ++i) {
    out.push_back(content[i]);
    if (content[i] == '<' && i + 1 < content.size() && content[i + 1] == '/' &&
        iequals_prefix(content, i + 2, element))
      out.push_back('\\');
  }
}

void escape_into(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"':
        if (quote) {
          out += "&quot;";
          break;
        }
        [[fallthrough]];
      default: out.push_back(c);
    }
  }
}

}  // namespace

Attr flag(std::string name) { return Attr{std::move(name), std::nullopt}; }

bool is_void_element(std::string_view name) {
  return std::find(void_elements.begin(), void_elements.end(), name) != void_elements.end();
}

Node el(std::string name, Attrs attrs, Nodes children) {
  if (is_void_element(name) && !children.empty())
    throw std::invalid_argument("<" + name + "> cannot have children");
  return Node(std::make_shared<const Node::Data>(
      Node::Data{Node::Data::Kind::Element, std::move(name), std::move(attrs), std::move(children)}));
}

Node text(std::string content) {
  return Node(std::make_shared<const Node::Data>(Node::Data{Node::Data::Kind::Text, std::move(content), {}, {}}));
}

Node raw(std::string markup) {
  return Node(std::make_shared<const Node::Data>(Node::Data{Node::Data::Kind::Raw, std::move(markup), {}, {}}));
}

std::string escape_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  escape_into(out, s, false);
  return out;
}

std::string escape_attribute(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  escape_into(out, s, true);
  return out;
}

void write(std::string& out, const Node& node) {
  const Node::Data& d = *node.data_;
  switch (d.kind) {
    case Node::Data::Kind::Text: escape_into(out, d.content, false); return;
    case Node::Data::Kind::Raw: out += d.content; return;
    case Node::Data::Kind::Element: break;
  }
  out.push_back('<');
  out += d.content;
  for (const Attr& a : d.attrs) {
    out.push_back(' ');
    out += a.name;
    if (a.value) {
      out += "=\"";
      escape_into(out, *a.value, true);
      out.push_back('"');
    }
  }
  out.push_back('>');
  if (is_void_element(d.content)) return;
  const bool raw_text = is_raw_text_element(d.content);
  for (const Node& child : d.children) {
    if (raw_text && child.data_->kind == Node::Data::Kind::Text)
      write_raw_text(out, child.data_->content, d.content);
    else
      write(out, child);
  }
  out += "</";
  out += d.content;
  out.push_back('>');
}

std::string to_string(const Node& node) {
  std::string out;
  write(out, node);
  return out;
}

std::string document(const Node& root) {
  std::string out = "<!DOCTYPE html>\n";
  write(out, root);
  return out;
}

}  // namespace html

/*
 * Builds HTML as trees of immutable, shared nodes and serializes them, with escaping matched to
 * where the text lands. el, text and raw wrap a Node::Data in a shared pointer to const, so
 * copying a Node shares its subtree. write walks the tree recursively: it escapes text and
 * attribute values through escape_into, copies raw markup as is, emits no children or end tag for
 * void elements, and guards script and style content with write_raw_text. Writer emits the same
 * markup piece by piece into a caller's string, and matching its open and close calls is up to the
 * caller. xml_escape also replaces invalid UTF-8 and the characters XML forbids.
 */
#include "platform/html/html.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace html {

// Kind decides which fields count: only elements use attrs and children.
struct Node::Data {
  enum class Kind { Element, Text, Raw } kind;
  std::string content;  // the element name, the text or the markup
  Attrs attrs;
  Nodes children;
};

namespace {

// These elements are written without children or an end tag, and el rejects children for them.
constexpr std::array<std::string_view, 13> void_elements{"area",  "base", "br",   "col",  "embed",  "hr",  "img",
                                                         "input", "link", "meta", "source", "track", "wbr"};

bool is_raw_text_element(std::string_view name) { return name == "script" || name == "style"; }

// Compares against a pattern that is already lowercase, folding only the ASCII capitals of s. pos
// may equal s.size() but must not exceed it.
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
  // The backslash goes between '<' and '/', so "</SCRIPT" inside a script becomes "<\/SCRIPT". It
  // is added only when the full element name follows "</", so "</scr" alone is kept.
  for (std::size_t i = 0; i < content.size(); ++i) {
    out.push_back(content[i]);
    if (content[i] == '<' && i + 1 < content.size() && content[i + 1] == '/' &&
        iequals_prefix(content, i + 2, element))
      out.push_back('\\');
  }
}

// Runs without special characters, nearly all of a page, are copied whole.
void escape_into(std::string& out, std::string_view s, bool quote) {
  // The default case below can only be '"', the one other character plain rejects, and only when
  // quote is set. Single quotes are left alone, since every attribute value here is written inside
  // double quotes.
  const auto plain = [quote](char c) { return c != '&' && c != '<' && c != '>' && (!quote || c != '"'); };
  for (std::size_t from = 0;;) {
    std::size_t at = from;
    while (at < s.size() && plain(s[at])) ++at;
    out.append(s.data() + from, at - from);
    if (at == s.size()) return;
    switch (s[at]) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += "&quot;"; break;
    }
    from = at + 1;
  }
}

}  // namespace

Attr flag(std::string name) { return Attr{std::move(name), std::nullopt}; }

bool is_void_element(std::string_view name) {
  return std::find(void_elements.begin(), void_elements.end(), name) != void_elements.end();
}

Node el(std::string name, Attrs attrs, Nodes children) {
  // Throws std::invalid_argument instead of keeping children that write would never emit.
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

namespace {

// The length of the well-formed UTF-8 sequence at the start of `s`, 0 when
// there is none (RFC 3629: no overlong forms, no surrogates).
std::size_t utf8_length(std::string_view s) {
  // Bytes past the end read as 0, which no continuation range accepts, so a sequence cut short by
  // the end of s gives 0.
  const auto at = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  const auto cont = [&](std::size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) { return at(i) >= lo && at(i) <= hi; };
  const unsigned c = at(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    // The second-byte ranges exclude overlong and out-of-range forms: E0 needs A0..BF, ED needs
    // 80..9F to keep out surrogates, F0 needs 90..BF, and F4 needs 80..8F so that nothing passes
    // U+10FFFF. C0, C1 and F5..FF fall to the final 0.
    const bool second = c == 0xE0 ? cont(1, 0xA0) : c == 0xED ? cont(1, 0x80, 0x9F) : cont(1);
    return second && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const bool second = c == 0xF0 ? cont(1, 0x90) : c == 0xF4 ? cont(1, 0x80, 0x8F) : cont(1);
    return second && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

}  // namespace

std::string xml_escape(std::string_view s) {
  constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  // An invalid byte is replaced and skipped on its own, so decoding resumes at the next byte: C3
  // followed by '(' gives U+FFFD and then '('.
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_length(s.substr(i));
    const std::string_view seq = s.substr(i, n);
    if (n == 0) {
      out += replacement;
      i += 1;
      continue;
    }
    i += n;
    if (n == 1) {
      const char c = seq[0];
      switch (c) {
        case '&': out += "&amp;"; continue;
        case '<': out += "&lt;"; continue;
        case '>': out += "&gt;"; continue;
        case '"': out += "&quot;"; continue;
        case '\'': out += "&#39;"; continue;
        case '\t':
        case '\n':
        case '\r': out.push_back(c); continue;
        default: break;
      }
      // Control characters other than tab, newline and carriage return are not allowed in XML 1.0
      // and become U+FFFD; 0x7F passes through.
      if (static_cast<unsigned char>(c) < 0x20) out += replacement;
      else out.push_back(c);
      continue;
    }
    // U+FFFE and U+FFFF: EF BF BE, EF BF BF.
    if (seq == "\xEF\xBF\xBE" || seq == "\xEF\xBF\xBF") out += replacement;
    else out += seq;
  }
  return out;
}

void write(std::string& out, const Node& node) {
  // Text gets the same escaping as escape_text, and raw markup is copied verbatim.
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
    // An attribute made by flag has no value and is written as a bare name.
    if (a.value) {
      out += "=\"";
      escape_into(out, *a.value, true);
      out.push_back('"');
    }
  }
  out.push_back('>');
  if (is_void_element(d.content)) return;
  // Inside script and style, text children skip HTML escaping, because those elements do not
  // decode entities; they get the end-tag guard instead. Other children are written as usual.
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

// Every attribute written here has a value, and no void-element check is made.
Writer& Writer::open(std::string_view name, std::initializer_list<Attribute> attrs) {
  out_.push_back('<');
  out_ += name;
  for (const Attribute& a : attrs) {
    out_.push_back(' ');
    out_ += a.name;
    out_ += "=\"";
    escape_into(out_, a.value, true);
    out_.push_back('"');
  }
  out_.push_back('>');
  return *this;
}

Writer& Writer::close(std::string_view name) {
  out_ += "</";
  out_ += name;
  out_.push_back('>');
  return *this;
}

Writer& Writer::text(std::string_view content) {
  escape_into(out_, content, false);
  return *this;
}

Writer& Writer::node(const Node& node) {
  write(out_, node);
  return *this;
}

std::string to_string(const Node& node) {
  std::string out;
  write(out, node);
  return out;
}

// The doctype line comes first, then the root element.
std::string document(const Node& root) {
  std::string out;
  out.reserve(64 << 10);  // a page's usual size: few regrowths for the large ones
  out = "<!DOCTYPE html>\n";
  write(out, root);
  return out;
}

}  // namespace html

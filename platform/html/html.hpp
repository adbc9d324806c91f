#pragma once
// An immutable HTML element tree and its serialiser. Text is escaped when it
// is written; markup that must pass unescaped is a separate `raw` node, so
// every unescaped byte of a page is visible at the place that makes it.
//
// Nodes share their subtrees: copying a node (as initializer lists do) costs
// a reference count, and a constant fragment built once may be reused by
// any number of pages on any thread.
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace html {

// An attribute without value is a boolean attribute written by name alone
// (`required`, `checked`).
struct Attr {
  std::string name;
  std::optional<std::string> value;
};
using Attrs = std::vector<Attr>;

Attr flag(std::string name);

class Node;
using Nodes = std::vector<Node>;

class Node {
 public:
  struct Data;  // defined by the serialiser

 private:
  explicit Node(std::shared_ptr<const Data> data) : data_(std::move(data)) {}
  std::shared_ptr<const Data> data_;

  friend Node el(std::string name, Attrs attrs, Nodes children);
  friend Node text(std::string content);
  friend Node raw(std::string markup);
  friend void write(std::string& out, const Node& node);
};

// An element; attributes are written in the given order. A void element
// (br, img, input, meta, ...) takes no children: giving it some throws
// std::invalid_argument.
Node el(std::string name, Attrs attrs = {}, Nodes children = {});
Node text(std::string content);
// Written exactly as given. Only for markup this program produced itself
// (the rendered README).
Node raw(std::string markup);

bool is_void_element(std::string_view name);

// Text content: & < > escaped. Attribute values: & < > " escaped.
std::string escape_text(std::string_view s);
std::string escape_attribute(std::string_view s);

// Text for XML 1.0 character data and attribute values alike: & < > " '
// escaped; bytes that are not UTF-8 and characters XML 1.0 cannot hold at
// all (C0 controls other than tab, line feed and carriage return; U+FFFE,
// U+FFFF) become U+FFFD, so that any text gives a well-formed document.
std::string xml_escape(std::string_view s);

// Writes elements straight into a string, giving the bytes `write` gives
// for the same elements without a node for each: for the rows of the
// largest pages. Attribute values and text are escaped as there; a void
// element is opened and never closed. Not for the text of script or style
// elements, which `write` treats apart.
class Writer {
 public:
  struct Attribute {
    std::string_view name;
    std::string_view value;
  };
  explicit Writer(std::string& out) : out_(out) {}
  Writer& open(std::string_view name, std::initializer_list<Attribute> attrs = {});
  Writer& close(std::string_view name);
  Writer& text(std::string_view content);
  Writer& node(const Node& node);

 private:
  std::string& out_;
};

// What `write(w)` writes, as one node of a tree.
template <typename F>
Node written(F&& write) {
  std::string markup;
  Writer w(markup);
  write(w);
  return raw(std::move(markup));
}

// The node in HTML syntax, without line breaks or indentation. Text inside
// `script` and `style` is written unescaped, as browsers read those
// elements' contents literally, but a "</" that would close the element
// early is written "<\/" (the same text in CSS and JavaScript).
std::string to_string(const Node& node);
void write(std::string& out, const Node& node);
// "<!DOCTYPE html>\n" followed by the node (the `html` element).
std::string document(const Node& root);

}  // namespace html

/*
 * Turns a value tree back into opam text, and can reorder a file's items into a fixed field order.
 * print_value writes one value on one line, except for multi-line strings, adding parentheses only
 * where the parser would otherwise group differently. print_items, print_item, print_variable and
 * print_list lay out fields and sections, spreading a field over several lines only when it does
 * not fit in kWidth columns. canonical_order works on the tree alone and prints nothing; its
 * result is printed through print_file like any other file.
 */
#include "platform/opam/printer.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <tuple>

namespace opam {

namespace {

// The widest line, in bytes, a field may take before its value moves to lines of its own.
constexpr std::size_t kWidth = 77;

std::string spaces(int n) { return std::string(static_cast<std::size_t>(n), ' '); }

bool multiline(std::string_view text) { return text.find('\n') != std::string_view::npos; }

// Binding strength as the parser sees it: higher binds tighter.
int strength(const Value& v) {
  // Mirrors the parser's levels: `|` 1, `&` 2, prefix 3, option 4, and everything else (atoms,
  // lists, groups, relations, bindings) 5.
  if (const auto* l = as<Logical>(v)) return l->op == Logop::Or ? 1 : 2;
  if (as<Prefix>(v)) return 3;
  if (as<Option>(v)) return 4;
  return 5;
}

std::string operand(const Value& v, int needed) {
  std::string text = print_value(v);
  // For example, `a | b` as an option's value prints as `(a | b) {x}`.
  return strength(v) < needed ? fmt::format("({})", text) : text;
}

std::string join(const Values& values) {
  std::string out;
  for (const auto& v : values) {
    if (!out.empty()) out += ' ';
    out += print_value(v);
  }
  return out;
}

void escape_common(char c, std::string& out) {
  if (c == '\\') {
    out += "\\\\";
  } else if (c == '\r') {
    // A raw CR before a LF would read back as a plain line break.
    out += "\\r";
  } else {
    out += c;
  }
}

}  // namespace

std::string print_string(std::string_view text) {
  std::string out;
  // Single-line texts use plain quotes; any LF switches to the triple-quoted form, where line
  // breaks stay raw.
  if (!multiline(text)) {
    out += '"';
    for (char c : text) {
      if (c == '"') {
        out += "\\\"";
      } else {
        escape_common(c, out);
      }
    }
    out += '"';
    return out;
  }
  out += "\"\"\"";
  std::size_t start = 0;
  // A text that already starts with a line break keeps it raw right after the opening quotes, and
  // nothing is added.
  if (text.front() != '\n') {
    // Break the line after the opening quotes; the escaped line break drops
    // the blanks that follow it, so a leading blank must be escaped.
    out += "\\\n";
    if (text.front() == ' ' || text.front() == '\t') {
      out += text.front() == ' ' ? "\\ " : "\\t";
      start = 1;
    }
  }
  for (std::size_t i = start; i < text.size(); ++i) {
    char c = text[i];
    // A quote is escaped when it starts three in a row or is the last byte, the two places where
    // it would close the string early or merge with the closing quotes.
    bool closes = c == '"' && ((i + 2 < text.size() && text[i + 1] == '"' && text[i + 2] == '"') ||
                               i + 1 == text.size());
    if (closes) {
      out += "\\\"";
    } else {
      escape_common(c, out);
    }
  }
  out += "\"\"\"";
  return out;
}

std::string print_value(const Value& value) {
  struct Visitor {
    std::string operator()(const Bool& b) const { return b.value ? "true" : "false"; }
    std::string operator()(const Int& i) const { return fmt::format("{}", i.value); }
    std::string operator()(const String& s) const { return print_string(s.value); }
    std::string operator()(const Ident& i) const { return i.name; }
    std::string operator()(const List& l) const { return fmt::format("[{}]", join(l.items)); }
    std::string operator()(const Group& g) const { return fmt::format("({})", join(g.items)); }
    std::string operator()(const Option& o) const {
      // Needing 4 keeps nested options bare, since `a {x} {y}` parses back to the same left
      // nesting.
      return operand(*o.value, 4) + " {" + join(o.args) + "}";
    }
    std::string operator()(const Relation& r) const {
      // Operands need no parentheses, because the parser builds relations only from atoms.
      return fmt::format("{} {} {}", print_value(*r.lhs), op_text(r.op), print_value(*r.rhs));
    }
    std::string operator()(const PrefixRelation& r) const {
      return fmt::format("{} {}", op_text(r.op), print_value(*r.operand));
    }
    std::string operator()(const Logical& l) const {
      int own = l.op == Logop::Or ? 1 : 2;
      // The right side needs one more than the operator's own strength, so left-grouped chains
      // print bare (`a & b & c`), while a right-grouped `a & (b & c)` keeps its parentheses and
      // reads back unchanged.
      return fmt::format("{} {} {}", operand(*l.lhs, own), op_text(l.op), operand(*l.rhs, own + 1));
    }
    std::string operator()(const Prefix& p) const {
      // Needing 3 parenthesises a logical operand, as in `!(a & b)`, but not an option.
      std::string text = operand(*p.operand, 3);
      // `!` directly before `=` would read back as `!=`.
      return std::string(op_text(p.op)) + (text.starts_with('=') ? " " : "") + text;
    }
    std::string operator()(const EnvBinding& e) const {
      return fmt::format("{} {} {}", print_value(*e.lhs), op_text(e.op), print_value(*e.rhs));
    }
  };
  return std::visit(Visitor{}, value.node);
}

namespace {

bool fits(std::size_t width, std::string_view text) {
  // Multi-line text never fits; otherwise the text must end by column 77 after the `width` bytes
  // already on the line.
  return !multiline(text) && width + text.size() <= kWidth;
}

// A list whose first line starts with `head` (the indentation and, for a
// field, its name). A field's list goes vertical as soon as it holds a list
// or an option with arguments; otherwise it stays on one line if it fits, then
// tries its elements on one line of their own, then one element per line.
void print_list(std::string& out, const std::string& head, const List& list, int indent,
                bool field) {
  // For example, after the head `depends: ` (9 bytes) the flat list may be at most 68 bytes to
  // stay on the field's line.
  std::string flat = fmt::format("[{}]", join(list.items));
  bool vertical = field && std::any_of(list.items.begin(), list.items.end(), [](const Value& v) {
                    const auto* o = as<Option>(v);
                    return as<List>(v) || (o && !o->args.empty());
                  });
  if (!vertical && fits(head.size(), flat)) {
    out += head + flat + "\n";
    return;
  }
  std::string inner = join(list.items);
  // The second layout, for fields only: `[` on the head line, all elements on one line indented by
  // 2, then `]` alone.
  if (!vertical && field && fits(static_cast<std::size_t>(indent) + 2, inner)) {
    out += head + "[\n" + spaces(indent + 2) + inner + "\n" + spaces(indent) + "]\n";
    return;
  }
  out += head + "[\n";
  for (const auto& element : list.items) {
    // Nested lists recurse with field false, so they skip the middle layout and are never forced
    // vertical by their own contents.
    if (const auto* nested = as<List>(element)) {
      print_list(out, spaces(indent + 2), *nested, indent + 2, false);
    } else {
      out += spaces(indent + 2) + print_value(element) + "\n";
    }
  }
  out += spaces(indent) + "]\n";
}

void print_variable(std::string& out, const Variable& var, int indent) {
  std::string head = fmt::format("{}{}:", spaces(indent), var.name);
  if (const auto* list = as<List>(var.value)) {
    print_list(out, fmt::format("{} ", head), *list, indent, true);
    return;
  }
  std::string flat = print_value(var.value);
  // A triple-quoted string stays on the field's line.
  if (multiline(flat) || fits(head.size() + 1, flat)) {
    out += head + " " + flat + "\n";
  } else {
    // Otherwise the value moves to its own line, indented two past the field name.
    out += head + "\n" + spaces(indent + 2) + flat + "\n";
  }
}

void print_item(std::string& out, const Item& item, int indent) {
  if (const auto* var = as_variable(item)) {
    print_variable(out, *var, indent);
    return;
  }
  const auto& section = std::get<Section>(item.node);
  out += spaces(indent) + section.kind;
  // The label goes through print_string, so it is quoted and escaped like any string value.
  if (section.label) out += fmt::format(" {}", print_string(*section.label));
  out += " {\n";
  // print_items and print_item call each other, indenting each nested section by two more.
  out += print_items(section.items, indent + 2);
  out += spaces(indent) + "}\n";
}

constexpr std::array<std::string_view, 36> kFieldOrder = {
    "opam-version", "name",        "version",      "synopsis",    "description",
    "maintainer",   "authors",     "license",      "tags",        "homepage",
    "doc",          "bug-reports", "depends",      "depopts",     "conflicts",
    "conflict-class", "available", "flags",        "setenv",      "build",
    "run-test",     "install",     "remove",       "substs",      "patches",
    "build-env",    "features",    "messages",     "post-messages", "depexts",
    "libraries",    "syntax",      "dev-repo",     "pin-depends", "extra-files",
    "build-doc"};

constexpr std::array<std::string_view, 4> kUrlFieldOrder = {"src", "checksum", "mirrors",
                                                            "subpath"};

template <std::size_t N>
std::size_t rank_in(const std::array<std::string_view, N>& order, std::string_view name) {
  // A name not in the array gets N, one past the last rank.
  return static_cast<std::size_t>(std::find(order.begin(), order.end(), name) - order.begin());
}

// Sort key: (group, rank in the known order, kind or name, label).
using Key = std::tuple<int, std::size_t, std::string_view, std::string_view>;

template <std::size_t N>
Items ordered(Items items, const std::array<std::string_view, N>& known) {
  // Groups in order: known fields by array position; then sections, with `url` first and the rest
  // by kind, then label; then `x-` fields by name; then other unknown fields by name. For example,
  // `x-ci`, `build`, `url`, `foo` sort to build, url, x-ci, foo.
  auto key = [&](const Item& item) -> Key {
    if (const auto* var = as_variable(item)) {
      std::size_t rank = rank_in(known, var->name);
      if (rank < N) return {0, rank, {}, {}};
      if (var->name.starts_with("x-")) return {2, 0, var->name, {}};
      return {3, 0, var->name, {}};
    }
    const auto& s = std::get<Section>(item.node);
    return {1, s.kind == "url" ? 0 : 1, s.kind, s.label ? std::string_view(*s.label) : ""};
  };
  // Stable, so items with equal keys, such as a repeated field, keep their written order.
  std::stable_sort(items.begin(), items.end(),
                   [&](const Item& a, const Item& b) { return key(a) < key(b); });
  return items;
}

}  // namespace

std::string print_items(const Items& items, int indent) {
  std::string out;
  for (const auto& item : items) print_item(out, item, indent);
  return out;
}

std::string print_file(const File& file) { return print_items(file.items, 0); }

File canonical_order(File file) {
  for (auto& item : file.items) {
    // Only top-level `url` and `extra-source` sections get their bodies reordered; other sections
    // and deeper levels keep their order.
    if (auto* s = std::get_if<Section>(&item.node); s && (s->kind == "url" || s->kind == "extra-source")) {
      s->items = ordered(std::move(s->items), kUrlFieldOrder);
    }
  }
  file.items = ordered(std::move(file.items), kFieldOrder);
  return file;
}

}  // namespace opam

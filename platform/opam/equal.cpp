/*
 * Builds a normal text from the fields of an opam file that affect building and installing, and
 * compares two files by that text. effective_part walks a fixed table of field names, each paired
 * with a normaliser that returns nullopt for a malformed value. Normalisers use with_depth to add
 * left-out brackets, quote strings, lower-case checksums, and render formulas and filters through
 * formula_text and filter_text. As a result, bracket omission, checksum case and filter grouping
 * do not change the output. Line order comes from the table, never from the file.
 */
#include "platform/opam/equal.hpp"

#include <fmt/core.h>

#include <functional>
#include <optional>
#include <vector>

#include "platform/base/quote.hpp"
#include "platform/opam/checksum.hpp"
#include "platform/opam/fields.hpp"
#include "platform/opam/formula.hpp"
#include "platform/opam/printer.hpp"

namespace opam {

namespace {

using Text = std::optional<std::string>;
using Kind = Formula::Kind;

// The elements of a list field brought to `depth`, each in normal form and
// ended by ';'; nothing if any element is malformed.
Text each(const Value& v, int depth, const std::function<Text(const Value&)>& element) {
  // Wrapping to `depth` makes a bare value and its bracketed form agree: at depth 1, "a" becomes
  // ["a"]. One element that fails to normalise makes the whole field malformed.
  Value normal = with_depth(v, depth);
  const auto* list = as<List>(normal);
  if (!list) return std::nullopt;
  std::string out;
  for (const auto& e : list->items) {
    auto text = element(e);
    if (!text) return std::nullopt;
    out += *text + ";";
  }
  return out;
}

Text string_text(const Value& v) {
  const auto* s = as<String>(v);
  if (!s) return std::nullopt;
  return base::quoted(s->value);
}

// `{filter}` after a command or argument; empty braces are the same as none.
Text optional_filter(const Values& args) {
  // Returning "" for no arguments makes `"x" {}` equal `"x"`. More than one filter in the braces
  // is malformed.
  if (args.empty()) return "";
  if (args.size() != 1) return std::nullopt;
  auto f = filter_text(args.front());
  if (!f) return std::nullopt;
  return fmt::format("{{{}}}", *f);
}

// A value in normal form by `head`, followed by its optional filter.
Text with_filter(const Value& v, const std::function<Text(const Value&)>& head) {
  const auto* o = as<Option>(v);
  // A value given as an Option splits into its head and its filter; a plain value gets an empty
  // filter.
  Text text = head(o ? *o->value : v);
  Text filter = o ? optional_filter(o->args) : "";
  if (!text || !filter) return std::nullopt;
  return *text + *filter;
}

// A string or an identifier (kept apart).
Text word(const Value& v) {
  if (const auto* s = as<String>(v)) return base::quoted(s->value);
  if (const auto* id = as<Ident>(v)) return "%" + id->name;
  return std::nullopt;
}

Text arguments(const Value& v) {
  const auto* args = as<List>(v);
  if (!args) return std::nullopt;
  // Each argument is followed by a space, so ["make" "all"] renders as ("make" "all" ) with
  // quoting per base::quoted.
  std::string out = "(";
  for (const auto& a : args->items) {
    auto text = with_filter(a, word);
    if (!text) return std::nullopt;
    out += *text + " ";
  }
  return out + ")";
}

Text command(const Value& v) { return with_filter(v, arguments); }

// Depth 2 lets a file write one command as ["make"]; it is read as [["make"]].
Text commands(const Value& v) { return each(v, 2, command); }

// `NAME OP "value"`; the relational `=` is the plain assignment.
Text env_update(const Value& v) {
  const Value* lhs = nullptr;
  const Value* rhs = nullptr;
  std::string_view op;
  if (const auto* e = as<EnvBinding>(v)) {
    lhs = &*e->lhs;
    rhs = &*e->rhs;
    op = op_text(e->op);
  } else if (const auto* r = as<Relation>(v); r && r->op == Relop::Eq) {
    lhs = &*r->lhs;
    rhs = &*r->rhs;
    op = "=";
  } else {
    return std::nullopt;
  }
  const auto* name = as<Ident>(*lhs);
  const auto* value = as<String>(*rhs);
  if (!name || !value) return std::nullopt;
  return fmt::format("{}{}{}", name->name, op, base::quoted(value->value));
}

// Updates may come one per inner list or several in one; only their sequence counts.
Text env_updates(const Value& v) {
  // Both [[A="1"] [B="2"]] and [[A="1" B="2"]] render as A="1";B="2";. An inner list is expanded,
  // and a bare update counts as one.
  Value normal = with_depth(v, 2);
  const auto* outer = as<List>(normal);
  if (!outer) return std::nullopt;
  std::string out;
  for (const auto& element : outer->items) {
    const auto* inner = as<List>(element);
    // The conditional yields a Values prvalue, so both branches are iterated as a temporary copy.
    for (const auto& update : inner ? inner->items : Values{element}) {
      auto text = env_update(update);
      if (!text) return std::nullopt;
      out += *text + ";";
    }
  }
  return out;
}

Text filtered_string(const Value& v) { return with_filter(v, string_text); }

Text checksum_text(const Value& v) {
  const auto* s = as<String>(v);
  if (!s) return std::nullopt;
  auto sum = parse_checksum(s->value);
  // An unparsable checksum fails the element, and so the whole field. Parsed ones are rewritten in
  // lower case, so "MD5=AB…" and "md5=ab…" match.
  if (!sum) return std::nullopt;
  return to_string(*sum);
}

Text extra_file(const Value& v) {
  const auto* pair = as<List>(v);
  // Each extra file must be exactly a two-element [file checksum] list.
  if (!pair || pair->items.size() != 2) return std::nullopt;
  auto file = string_text(pair->items[0]);
  auto sum = checksum_text(pair->items[1]);
  if (!file || !sum) return std::nullopt;
  return *file + " " + *sum;
}

// `available` is a list of filters joined by `&`; absent or malformed means true.
std::string available(const Value* v) {
  // A missing field, an empty list and `available: true` all give "true", since the Bool true
  // renders as true.
  const std::string always = "true";
  if (!v) return always;
  Value normal = with_depth(*v, 1);
  const auto* list = as<List>(normal);
  if (!list || list->items.empty()) return always;
  // Filters are joined with '&' and flattened, so [a b] and `a & b` both render as &[a,b].
  return all_filters_text(list->items).value_or(always);
}

Text trimmed_string(const Value& v) {
  const auto* s = as<String>(v);
  if (!s) return std::nullopt;
  // Trimming makes " foo " equal "foo".
  return base::quoted(trim(s->value));
}

// These fields are compared by their print_value text, with no further normalisation.
Text raw(const Value& v) { return print_value(v); }

// Collects atoms in pre-order, left to right, dropping all And, Or and Block structure.
void collect_atoms(const Formula& f, std::vector<Formula>& out) {
  if (f.kind == Kind::Atom) out.push_back(f);
  for (const auto& child : f.children) collect_atoms(child, out);
}

// For depopts only the set and order of packages counts: `"a" & ("b" | "c")` becomes one Or of a,
// b and c, because combine appends to an existing Or.
Formula atoms_joined_by_or(const Formula& f) {
  std::vector<Formula> atoms;
  collect_atoms(f, atoms);
  Formula out;
  for (auto& atom : atoms) out = combine(Logop::Or, std::move(out), std::move(atom));
  return out;
}

// Holds for a single atom, for an empty formula, and for an Or whose children are all atoms.
bool plain_or(const Formula& f) {
  if (f.kind == Kind::Atom || f.kind == Kind::Empty) return true;
  if (f.kind != Kind::Or) return false;
  for (const auto& child : f.children) {
    if (child.kind != Kind::Atom) return false;
  }
  return true;
}

// Every And becomes an Or, so conflicts written as "a" & "b" compare equal to "a" | "b".
Formula and_to_or(const Formula& f) {
  if (f.kind == Kind::Atom || f.kind == Kind::Empty) return f;
  // The block is kept so grouping still shows in the text; only its inner formula is converted.
  if (f.kind == Kind::Block) return Formula{Kind::Block, {}, {}, {and_to_or(f.children.front())}};
  Formula out;
  for (const auto& child : f.children) out = combine(Logop::Or, std::move(out), and_to_or(child));
  return out;
}

// The formula is parsed with the field's default join for list items, passed through `clean`, then
// rendered. A parse failure drops the field.
Text formula(const Value& v, Logop join, const std::function<Formula(const Formula&)>& clean) {
  auto f = parse_formula(v, join);
  if (!f) return std::nullopt;
  return formula_text(clean(*f));
}

Formula unchanged(const Formula& f) { return f; }

// A `url` section: its first checksum if it has any, else its source.
Text reduced_url(const Section& s) {
  // Two files whose url sections share a first checksum compare equal even when their src or
  // mirrors differ.
  auto u = url_of(s);
  if (!u) return std::nullopt;
  if (!u->checksums.empty()) return to_string(u->checksums.front());
  return base::quoted(u->src);
}

Text full_url(const Section& s) {
  auto u = url_of(s);
  if (!u) return std::nullopt;
  // All checksums and mirrors count, in file order.
  std::string out = base::quoted(u->src);
  for (const auto& sum : u->checksums) out += fmt::format(" {}", to_string(sum));
  for (const auto& mirror : u->mirrors) out += fmt::format(" {}", base::quoted(mirror));
  return out;
}

struct Part {
  std::string_view field;
  std::function<Text(const Value&)> normal;
};

}  // namespace

// `add` skips both nullopt and empty text, so a field that renders empty counts as absent. For
// example, `depends: []` folds to an Empty formula and matches a file with no depends.
std::string effective_part(const File& file) {
  std::string out;
  auto add = [&](std::string_view key, const Text& text) {
    if (text && !text->empty()) out += fmt::format("{}: {}\n", key, *text);
  };
  auto of = [&](std::string_view name, const std::function<Text(const Value&)>& normal) -> Text {
    const Value* v = field(file, name);
    // `field` returns the first occurrence, so later duplicates of a field are ignored.
    return v ? normal(*v) : std::nullopt;
  };

  const Part parts[] = {
      {"name", trimmed_string},
      {"version", trimmed_string},
      {"depends", [](const Value& v) { return formula(v, Logop::And, unchanged); }},
      {"depopts", [](const Value& v) { return formula(v, Logop::Or, atoms_joined_by_or); }},
      {"conflicts",
       [](const Value& v) {
         return formula(v, Logop::Or, [](const Formula& f) { return plain_or(f) ? f : and_to_or(f); });
       }},
      {"conflict-class", [](const Value& v) { return each(v, 1, string_text); }},
      {"setenv", env_updates},
      {"build", commands},
      {"install", commands},
      {"remove", commands},
      {"build-doc", commands},
      {"substs", [](const Value& v) { return each(v, 1, string_text); }},
      {"patches", [](const Value& v) { return each(v, 1, filtered_string); }},
      {"build-env", env_updates},
      {"extra-files", [](const Value& v) { return each(v, 2, extra_file); }},
      {"features", [](const Value& v) -> Text { return raw(with_depth(v, 1)); }},
      {"extra-sources", raw},
      // Deprecated fields that opam folds into `available`; kept apart here.
      {"os", raw},
      {"ocaml-version", raw},
  };
  // Iterating the fixed table fixes the output order, so field order in the file does not matter.
  for (const auto& part : parts) add(part.field, of(part.field, part.normal));
  // Kept out of the table because an absent or malformed value must read as "true" instead of
  // being dropped.
  add("available", available(field(file, "available")));
  // `build-test` is an old name for tests that run before those of `run-test`.
  add("run-test", of("build-test", commands).value_or("") + of("run-test", commands).value_or(""));

  // Only the first url section is read.
  if (const Section* u = section(file.items, "url")) add("url", reduced_url(*u));
  for (const auto& item : file.items) {
    const auto* s = as_section(item);
    if (!s || s->kind != "extra-source") continue;
    // Each extra-source section counts, in file order, under its label, or under an empty quoted
    // label when it has none. Sections without a string src are skipped.
    if (auto text = full_url(*s)) add("extra-source", fmt::format("{} {}", base::quoted(s->label.value_or("")), *text));
  }
  return out;
}

// Both files are fully normalised on every call.
bool effectively_equal(const File& a, const File& b) { return effective_part(a) == effective_part(b); }

}  // namespace opam

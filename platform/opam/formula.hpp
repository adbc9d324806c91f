#pragma once
// Package formulas (`depends`, `depopts`, `conflicts`) and their normal forms.
//
// Items written one after another are joined by the field's operator with a
// left fold, and a written `&`/`|` keeps its own left-grouped shape; both are
// held here as n-ary nodes whose first child never has the node's own kind,
// so `[a b c]`, `a & b & c` and `[a & b c]` are one formula, while `[a b & c]`
// and `a & (b & c)` are others.
#include <optional>
#include <string>
#include <vector>

#include "platform/opam/syntax.hpp"

namespace opam {

struct Formula {
  enum class Kind { Empty, Atom, Block, And, Or };
  Kind kind = Kind::Empty;
  std::string name;               // Atom: the package name
  Values constraints;             // Atom: the values between its braces, as written
  std::vector<Formula> children;  // Block: one; And, Or: two or more
  friend bool operator==(const Formula&, const Formula&) = default;
};

// The formula a field's value writes, its items joined by `join` (And for
// `depends`, Or for `depopts` and `conflicts`). Nothing when the value is not
// a formula: an item that is not a package name (with optional constraints),
// a group or an `&`/`|` of items; an invalid name; malformed constraints.
std::optional<Formula> parse_formula(const Value& value, Logop join);

// The names of all atoms, in order and with repetitions.
std::vector<std::string> package_names(const Formula& formula);

// Joins two formulas, skipping an Empty side and extending `lhs` in place when
// it already has the kind of `op`.
Formula combine(Logop op, Formula lhs, Formula rhs);

// Normal forms as texts, equal exactly when opam treats the values as equal.
// Nothing when the value is malformed.
//  - filter: ints read as their decimal strings, parentheses around a single
//    filter are transparent;
//  - constraints (between an atom's braces): left-folded with `&`, `RELOP
//    version` atoms beside filter atoms, groups kept;
//  - formula: atoms with their constraints.
std::optional<std::string> filter_text(const Value& filter);
std::optional<std::string> all_filters_text(const Values& filters);  // joined by `&`
std::optional<std::string> constraint_text(const Values& constraints);
std::string formula_text(const Formula& formula);

}  // namespace opam

/*
 * Parses dependency formulas from opam values into Formula trees, and renders formulas,
 * constraints and filters as comparable text. item and fold recurse over strings, options, groups
 * and logical operators, building atoms, blocks and And/Or nodes; combine merges a node into a
 * left operand of the same operator. Constraints and filters are turned into a private Norm tree,
 * with join_norm merging runs of the same operator in the same way, and render prints it in prefix
 * form such as &[a,b]. Any shape not recognised makes the whole result nullopt.
 */
#include "platform/opam/formula.hpp"

#include <fmt/core.h>

#include "platform/base/quote.hpp"
#include "platform/opam/version.hpp"

namespace opam {

namespace {

using Kind = Formula::Kind;

Kind kind_of(Logop op) { return op == Logop::And ? Kind::And : Kind::Or; }

std::optional<Formula> item(const Value& v, Logop join);

// Starting from Empty, which combine drops, an empty list gives an Empty formula, and one element
// gives that element with no wrapper.
std::optional<Formula> fold(const Values& items, Logop join) {
  Formula out;
  for (const auto& v : items) {
    auto f = item(v, join);
    if (!f) return std::nullopt;
    out = combine(join, std::move(out), std::move(*f));
  }
  return out;
}

std::optional<Formula> atom(const Value& head, const Values& constraints) {
  const auto* name = as<String>(head);
  // The constraints are rendered only to check them. They are stored as given, and formula_text
  // renders them again.
  if (!name || !is_valid_name(name->value) || !constraint_text(constraints)) return std::nullopt;
  return Formula{Kind::Atom, name->value, constraints, {}};
}

std::optional<Formula> item(const Value& v, Logop join) {
  if (as<String>(v)) return atom(v, {});
  if (const auto* o = as<Option>(v)) return atom(*o->value, o->args);
  if (const auto* g = as<Group>(v)) {
    auto inner = fold(g->items, join);
    // An empty group yields Empty, not an empty Block.
    if (!inner || inner->kind == Kind::Empty) return inner;
    return Formula{Kind::Block, {}, {}, {std::move(*inner)}};
  }
  if (const auto* l = as<Logical>(v)) {
    auto lhs = item(*l->lhs, join);
    auto rhs = lhs ? item(*l->rhs, join) : std::nullopt;
    if (!rhs) return std::nullopt;
    // A written `&` or `|` uses its own operator; `join` applies only between list items.
    return combine(l->op, std::move(*lhs), std::move(*rhs));
  }
  return std::nullopt;
}

void collect_names(const Formula& f, std::vector<std::string>& out) {
  if (f.kind == Kind::Atom) out.push_back(f.name);
  for (const auto& child : f.children) collect_names(child, out);
}

// A normal-form tree of constraints and filters; printed, it gives the text
// that compares them.
struct Norm {
  // Which character is set decides which of `text` and `kids` render reads.
  char op = 'a';  // 'a' atom, '(' block, '&', '|', '!', '?'
  std::string text;
  std::vector<Norm> kids;
};

// Only the left operand is merged into: (a&b)&c gives &[a,b,c], while a&(b&c) gives &[a,&[b,c]].
Norm join_norm(char op, Norm lhs, Norm rhs) {
  if (lhs.op == op) {
    lhs.kids.push_back(std::move(rhs));
    return lhs;
  }
  return Norm{op, {}, {std::move(lhs), std::move(rhs)}};
}

std::string render(const Norm& n) {
  switch (n.op) {
    case 'a': return n.text;
    case '(': return fmt::format("({})", render(n.kids.front()));
    case '!': case '?': return fmt::format("{}{}", n.op, render(n.kids.front()));
    default: {
      std::string out = std::string(1, n.op) + "[";
      for (std::size_t i = 0; i < n.kids.size(); ++i) out += fmt::format("{}{}", i ? "," : "", render(n.kids[i]));
      return out + "]";
    }
  }
}

char logop_char(Logop op) { return op == Logop::And ? '&' : '|'; }

std::optional<std::string> filter_atom(const Value& v) {
  if (const auto* b = as<Bool>(v)) return b->value ? "true" : "false";
  // Int and string values are both quoted, so 3 and "3" render the same, while identifiers stay
  // unquoted.
  if (const auto* i = as<Int>(v)) return base::quoted(fmt::format("{}", i->value));
  if (const auto* s = as<String>(v)) return base::quoted(s->value);
  if (const auto* id = as<Ident>(v)) return id->name;
  return std::nullopt;
}

std::optional<Norm> filter_norm(const Value& v) {
  if (auto a = filter_atom(v)) return Norm{'a', *a, {}};
  if (const auto* r = as<Relation>(v)) {
    auto lhs = filter_atom(*r->lhs);
    auto rhs = filter_atom(*r->rhs);
    if (!lhs || !rhs) return std::nullopt;
    return Norm{'a', fmt::format("{}{}{}", *lhs, op_text(r->op), *rhs), {}};
  }
  if (const auto* l = as<Logical>(v)) {
    auto lhs = filter_norm(*l->lhs);
    auto rhs = lhs ? filter_norm(*l->rhs) : std::nullopt;
    if (!rhs) return std::nullopt;
    return join_norm(logop_char(l->op), std::move(*lhs), std::move(*rhs));
  }
  if (const auto* p = as<Prefix>(v)) {
    auto operand = filter_norm(*p->operand);
    if (!operand) return std::nullopt;
    return Norm{p->op == Pfxop::Not ? '!' : '?', {}, {std::move(*operand)}};
  }
  // A group of exactly one item is transparent, so (a) renders like a; larger groups are not
  // filters.
  if (const auto* g = as<Group>(v); g && g->items.size() == 1) return filter_norm(g->items.front());
  return std::nullopt;
}

std::optional<Norm> constraint_norm(const Value& v);

std::optional<Norm> constraint_fold(const Values& items) {
  std::optional<Norm> out;
  for (const auto& v : items) {
    auto n = constraint_norm(v);
    if (!n) return std::nullopt;
    out = out ? join_norm('&', std::move(*out), std::move(*n)) : std::move(*n);
  }
  // An empty constraint list gives an atom with empty text rather than nullopt, so atoms with no
  // constraints stay valid.
  return out ? out : Norm{'a', "", {}};
}

std::optional<Norm> constraint_norm(const Value& v) {
  if (const auto* l = as<Logical>(v)) {
    auto lhs = constraint_norm(*l->lhs);
    auto rhs = lhs ? constraint_norm(*l->rhs) : std::nullopt;
    if (!rhs) return std::nullopt;
    return join_norm(logop_char(l->op), std::move(*lhs), std::move(*rhs));
  }
  if (const auto* g = as<Group>(v)) {
    auto inner = constraint_fold(g->items);
    if (!inner) return std::nullopt;
    return Norm{'(', {}, {std::move(*inner)}};
  }
  if (const auto* p = as<Prefix>(v); p && p->op == Pfxop::Not) {
    auto operand = constraint_norm(*p->operand);
    if (!operand) return std::nullopt;
    return Norm{'!', {}, {std::move(*operand)}};
  }
  if (const auto* r = as<PrefixRelation>(v)) {
    // A version, or a variable standing for one.
    if (const auto* s = as<String>(*r->operand); s && is_valid_version(s->value)) {
      return Norm{'a', fmt::format("{}{}", op_text(r->op), base::quoted(s->value)), {}};
    }
    if (const auto* id = as<Ident>(*r->operand)) {
      return Norm{'a', fmt::format("{}{}", op_text(r->op), id->name), {}};
    }
    return std::nullopt;
  }
  // Any other shape is read as a filter. The "filter:" prefix keeps {build} apart from a version
  // constraint whose rendered text might otherwise match.
  auto filter = filter_norm(v);
  if (!filter) return std::nullopt;
  return Norm{'a', "filter:" + render(*filter), {}};
}

}  // namespace

Formula combine(Logop op, Formula lhs, Formula rhs) {
  // Empty acts as an identity, so folds can start from a default-built Formula.
  if (lhs.kind == Kind::Empty) return rhs;
  if (rhs.kind == Kind::Empty) return lhs;
  // Merging happens only into the left operand; a right operand of the same kind stays nested.
  if (lhs.kind == kind_of(op)) {
    lhs.children.push_back(std::move(rhs));
    return lhs;
  }
  return Formula{kind_of(op), {}, {}, {std::move(lhs), std::move(rhs)}};
}

std::optional<Formula> parse_formula(const Value& value, Logop join) {
  // A top-level list joins its items by `join`; any other value is a single item.
  if (const auto* list = as<List>(value)) return fold(list->items, join);
  return item(value, join);
}

std::vector<std::string> package_names(const Formula& formula) {
  std::vector<std::string> out;
  collect_names(formula, out);
  return out;
}

std::optional<std::string> filter_text(const Value& filter) {
  auto n = filter_norm(filter);
  if (!n) return std::nullopt;
  return render(*n);
}

std::optional<std::string> all_filters_text(const Values& filters) {
  std::optional<Norm> out;
  for (const auto& f : filters) {
    auto n = filter_norm(f);
    if (!n) return std::nullopt;
    out = out ? join_norm('&', std::move(*out), std::move(*n)) : std::move(*n);
  }
  // An empty filter list gives nullopt, unlike constraint_fold, which gives an empty atom.
  if (!out) return std::nullopt;
  return render(*out);
}

std::optional<std::string> constraint_text(const Values& constraints) {
  auto n = constraint_fold(constraints);
  if (!n) return std::nullopt;
  return render(*n);
}

std::string formula_text(const Formula& formula) {
  switch (formula.kind) {
    case Kind::Empty: return "";
    case Kind::Atom: {
      std::string out = base::quoted(formula.name);
      // Atoms built by `atom` have already passed constraint_text, so "?" appears only for atoms
      // whose constraints never went through that check.
      if (!formula.constraints.empty()) out += fmt::format("{{{}}}", constraint_text(formula.constraints).value_or("?"));
      return out;
    }
    case Kind::Block: return fmt::format("({})", formula_text(formula.children.front()));
    case Kind::And:
    case Kind::Or: {
      std::string out = formula.kind == Kind::And ? "&[" : "|[";
      for (std::size_t i = 0; i < formula.children.size(); ++i) {
        out += fmt::format("{}{}", i ? "," : "", formula_text(formula.children[i]));
      }
      return out + "]";
    }
  }
  // Reached only for a `kind` value outside the listed enumerators.
  return "";
}

}  // namespace opam

/*
 * Small helpers over the opam value tree: typed accessors on items, the source spelling of each
 * operator, and reading the (major, minor) pair from an opam-version string.
 */
#include "platform/opam/syntax.hpp"

#include <charconv>

namespace opam {

const Variable* as_variable(const Item& item) { return std::get_if<Variable>(&item.node); }
const Section* as_section(const Item& item) { return std::get_if<Section>(&item.node); }

bool is_atom(const Value& v) {
  return as<Bool>(v) || as<Int>(v) || as<String>(v) || as<Ident>(v);
}

std::string_view op_text(Relop op) {
  switch (op) {
    case Relop::Eq: return "=";
    case Relop::Neq: return "!=";
    case Relop::Lt: return "<";
    case Relop::Leq: return "<=";
    case Relop::Gt: return ">";
    case Relop::Geq: return ">=";
  }
  // Reached only for a value that is none of the listed enumerators.
  return "?";
}

std::string_view op_text(Logop op) { return op == Logop::And ? "&" : "|"; }
std::string_view op_text(Pfxop op) { return op == Pfxop::Not ? "!" : "?"; }

std::string_view op_text(Envop op) {
  switch (op) {
    case Envop::PlusEq: return "+=";
    case Envop::EqPlus: return "=+";
    case Envop::EqPlusEq: return "=+=";
    case Envop::ColonEq: return ":=";
    case Envop::EqColon: return "=:";
  }
  return "?";
}

namespace {

std::optional<int> small_number(std::string_view digits) {
  for (char c : digits) {
    // Checking the digits first keeps from_chars from accepting a leading minus sign.
    if (c < '0' || c > '9') return std::nullopt;
  }
  int n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // An empty run or a number too large for int gives nothing; leading zeros are accepted, so "01"
  // reads as 1.
  if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return n;
}

}  // namespace

std::optional<std::pair<int, int>> format_version(std::string_view v) {
  std::string_view head;
  auto first = v.find('.');
  auto second = first == std::string_view::npos ? first : v.find('.', first + 1);
  // E.g. "2.1.3" is cut at its second dot to "2.1"; "2.1~rc" has only one dot and keeps the run
  // "2.1".
  if (second != std::string_view::npos) {
    head = v.substr(0, second);
  } else {
    std::size_t n = 0;
    while (n < v.size() && ((v[n] >= '0' && v[n] <= '9') || v[n] == '.')) ++n;
    head = v.substr(0, n);
  }
  auto dot = head.find('.');
  auto major = small_number(head.substr(0, dot));
  if (!major) return std::nullopt;
  // A bare major or a trailing dot gives minor 0: "2" and "2." both read as (2,0).
  if (dot == std::string_view::npos || dot + 1 == head.size()) return std::pair{*major, 0};
  auto minor = small_number(head.substr(dot + 1));
  if (!minor) return std::nullopt;
  return std::pair{*major, *minor};
}

}  // namespace opam

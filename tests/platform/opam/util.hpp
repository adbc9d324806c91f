/*
 * Helpers shared by the opam format tests: reading fixture files, rendering a parsed value in a
 * fully tagged notation, and a parse that throws instead of returning an error. sexp and sexps
 * call each other to walk a value tree, so sexp is declared before sexps and defined after it.
 */
#pragma once
// Shared helpers of the opam format tests.
#include <fmt/core.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/opam/parser.hpp"
#include "platform/opam/printer.hpp"
#include "platform/opam/syntax.hpp"

namespace opam_test {

// Names of files under tests/fixtures/opam that fixture() can read.
inline const std::vector<std::string> kFixtures = {
    "switch-export", "library.opam", "compiler.opam", "conf-gmp.opam",
    "legacy.opam",   "unikernel.opam", "crlf.opam"};

// Binary mode keeps CRLF line endings as they are, so the parser sees them. A file that cannot be
// opened gives an empty string rather than an error.
inline std::string fixture(const std::string& name) {
  std::ifstream in(std::string(VARDEK_SOURCE_DIR) + "/tests/fixtures/opam/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The tree in an explicit notation, so tests can state its grouping.
inline std::string sexp(const opam::Value& v);

// Joins the renderings with single spaces, so an empty sequence gives an empty string.
inline std::string sexps(const opam::Values& values) {
  std::string out;
  for (const auto& v : values) {
    if (!out.empty()) out += ' ';
    out += sexp(v);
  }
  return out;
}

// Atoms come back as print_value prints them. Each compound kind gets an explicit tag so that
// grouping is visible: lists, grp, opt(value; args), rel, pre, and/or, not/def, env. A value that
// matches none of the earlier kinds is read as an EnvBinding, and std::get throws if the node
// holds something else.
inline std::string sexp(const opam::Value& v) {
  using namespace opam;
  if (is_atom(v)) return print_value(v);
  if (const auto* l = as<List>(v)) return fmt::format("[{}]", sexps(l->items));
  if (const auto* g = as<Group>(v)) return fmt::format("grp({})", sexps(g->items));
  if (const auto* o = as<Option>(v)) return fmt::format("opt({}; {})", sexp(*o->value), sexps(o->args));
  if (const auto* r = as<Relation>(v)) return fmt::format("rel({} {} {})", sexp(*r->lhs), op_text(r->op), sexp(*r->rhs));
  if (const auto* r = as<PrefixRelation>(v)) return fmt::format("pre({} {})", op_text(r->op), sexp(*r->operand));
  if (const auto* l = as<Logical>(v)) {
    return fmt::format("{}({}, {})", l->op == Logop::And ? "and" : "or", sexp(*l->lhs), sexp(*l->rhs));
  }
  if (const auto* p = as<Prefix>(v)) return fmt::format("{}({})", p->op == Pfxop::Not ? "not" : "def", sexp(*p->operand));
  const auto& e = std::get<EnvBinding>(v.node);
  return fmt::format("env({} {} {})", sexp(*e.lhs), op_text(e.op), sexp(*e.rhs));
}

// Parses a text that the test expects to be valid.
inline opam::File must_parse(std::string_view text) {
  // Throwing with the error text makes gtest report the parse failure as an unexpected exception
  // naming the line and column.
  auto file = opam::parse(text);
  if (!file) throw std::runtime_error("unexpected parse error: " + opam::to_string(file.error()));
  return *file;
}

}  // namespace opam_test

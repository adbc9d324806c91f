/*
 * Builds the value tree of syntax.hpp by recursive descent, with one token of lookahead in tok_
 * that the constructor primes and advance() refills. Any lexer or grammar error is thrown as a
 * Failure and turned into an error value by parse() or parse_value(), which wrap every entry into
 * the parser. Values descend through logical, unary, postfix, primary and atom in order of
 * binding, and items and sections go through item() and items_until(). Two separate limits of
 * kMaxDepth apply: make() bounds the depth of the tree being built, and Nest bounds how many
 * bracket, brace and prefix levels are open at once.
 */
#include "platform/opam/parser.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <utility>

namespace opam {

namespace {

// Thrown inside the recursive descent only, to unwind it to parse(), which
// returns it as an error value.
struct Failure {
  ParseError error;
};

// A value with the depth of its tree, to keep that depth bounded.
struct Node {
  Value value;
  // An atom counts 1; make() gives a parent one more than its deepest child.
  int depth = 1;
};

class Parser {
 public:
  // Loads the first token, so tok_ is valid before any rule runs; a lexer error here is thrown
  // like any other.
  explicit Parser(std::string_view text) : lexer_(text) { advance(); }

  File file();
  Value single_value();

 private:
  void advance() {
    auto t = lexer_.next();
    // Lexer errors also leave by exception, so every rule can call advance() without checking a
    // result.
    if (!t) throw Failure{t.error()};
    tok_ = std::move(*t);
  }
  Token take() {
    Token t = std::move(tok_);
    advance();
    return t;
  }
  [[noreturn]] void fail(Position at, std::string message) const {
    throw Failure{ParseError{at, std::move(message)}};
  }
  [[noreturn]] void unexpected(const std::string& wanted) const {
    fail(tok_.position, fmt::format("unexpected {}, expected {}", describe(tok_), wanted));
  }
  bool at(TokenKind kind) const { return tok_.kind == kind; }
  bool starts_value() const;

  Item item();
  Items items_until(TokenKind close);
  Node value();
  Node logical(int level);
  Node unary();
  Node postfix();
  Node primary();
  Node atom();
  Values values_until(TokenKind close, const char* closing, int& depth);
  Node make(Value v, int child_depth, Position at) const;

  // Guards the recursion of the parser itself, independently of tree depth.
  struct Nest {
    Parser& p;
    Nest(Parser& parser, Position at) : p(parser) {
      // Raised on entering a bracket, brace or prefix operator and lowered when the guard leaves
      // scope.
      if (++p.nesting_ > kMaxDepth) p.fail(at, "values or sections are nested too deeply");
    }
    ~Nest() { --p.nesting_; }
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;
  };

  Lexer lexer_;
  Token tok_;
  int nesting_ = 0;
};

Node Parser::make(Value v, int child_depth, Position at) const {
  // A leaf has depth 1, so `[a]` has depth 2 and `[[a]]` depth 3; anything deeper than kMaxDepth
  // fails at the position of the outer construct.
  if (child_depth + 1 > kMaxDepth) fail(at, "values are nested too deeply");
  return Node{std::move(v), child_depth + 1};
}

bool Parser::starts_value() const {
  // These are all the tokens that unary() and primary() can start with; Relop is among them for
  // prefix relations such as `>= "1"`.
  switch (tok_.kind) {
    case TokenKind::String: case TokenKind::Bool: case TokenKind::Int: case TokenKind::Ident:
    case TokenKind::LParen: case TokenKind::LBracket: case TokenKind::Pfxop: case TokenKind::Relop:
      return true;
    default:
      return false;
  }
}

// Binding strength, weakest first: `|`, `&`, prefix `!`/`?`, option braces,
// then relations and env bindings, whose operands are atoms.
Node Parser::value() { return logical(0); }

Node Parser::logical(int level) {
  // Level 0 handles `|`, level 1 `&`, level 2 the operands; because `&` sits at the higher level,
  // `a | b & c` parses as `a | (b & c)`.
  if (level == 2) return unary();
  Logop op = level == 0 ? Logop::Or : Logop::And;
  Node lhs = logical(level + 1);
  // A loop rather than right recursion keeps chains left-grouped: `a & b & c` becomes `(a & b) &
  // c`.
  while (at(TokenKind::Logop) && tok_.logop == op) {
    Position pos = take().position;
    Node rhs = logical(level + 1);
    lhs = make(Value{Logical{op, std::move(lhs.value), std::move(rhs.value)}},
               std::max(lhs.depth, rhs.depth), pos);
  }
  return lhs;
}

Node Parser::unary() {
  if (!at(TokenKind::Pfxop)) return postfix();
  Token op = take();
  Nest nest(*this, op.position);
  // Recursion lets prefixes stack, as in `!!x` or `?!x`, with the Nest guard limiting how many.
  Node operand = unary();
  return make(Value{Prefix{op.pfxop, std::move(operand.value)}}, operand.depth, op.position);
}

Node Parser::postfix() {
  Node v = primary();
  // Brace groups may follow one another, each wrapping the previous result: `a {x} {y}` is an
  // Option whose value is the Option `a {x}`.
  while (at(TokenKind::LBrace)) {
    Position pos = take().position;
    Nest nest(*this, pos);
    // Starts from the operand's depth so that the Option ends deeper than both its value and its
    // arguments.
    int depth = v.depth;
    Values args = values_until(TokenKind::RBrace, "'}'", depth);
    v = make(Value{Option{std::move(v.value), std::move(args)}}, depth, pos);
  }
  return v;
}

Node Parser::primary() {
  Position pos = tok_.position;
  if (at(TokenKind::LBracket) || at(TokenKind::LParen)) {
    bool list = at(TokenKind::LBracket);
    advance();
    Nest nest(*this, pos);
    // Zero, so an empty list or group still gets depth 1 from make().
    int depth = 0;
    Values items = list ? values_until(TokenKind::RBracket, "']'", depth)
                        : values_until(TokenKind::RParen, "')'", depth);
    return make(list ? Value{List{std::move(items)}} : Value{Group{std::move(items)}}, depth, pos);
  }
  if (at(TokenKind::Relop)) {
    Relop op = take().relop;
    Node operand = atom();
    return make(Value{PrefixRelation{op, std::move(operand.value)}}, operand.depth, pos);
  }
  Node lhs = atom();
  if (at(TokenKind::Relop)) {
    Relop op = take().relop;
    Node rhs = atom();
    // Both operands are atoms of depth 1, so a relation, like the env binding below, has depth 2.
    return make(Value{Relation{op, std::move(lhs.value), std::move(rhs.value)}}, 1, pos);
  }
  if (at(TokenKind::Envop)) {
    Envop op = take().envop;
    Node rhs = atom();
    return make(Value{EnvBinding{std::move(lhs.value), op, std::move(rhs.value)}}, 1, pos);
  }
  return lhs;
}

Node Parser::atom() {
  switch (tok_.kind) {
    case TokenKind::String: return Node{Value{String{take().text}}};
    case TokenKind::Bool: return Node{Value{Bool{take().boolean}}};
    case TokenKind::Int: return Node{Value{Int{take().integer}}};
    case TokenKind::Ident: return Node{Value{Ident{take().text}}};
    // Throws, so this path returns no value.
    default: unexpected("a string, identifier, boolean or integer");
  }
}

Values Parser::values_until(TokenKind close, const char* closing, int& depth) {
  Values out;
  while (!at(close)) {
    // Checking here yields an error naming the awaited closer, such as "expected a value or ']'",
    // rather than atom()'s message.
    if (!starts_value()) unexpected(fmt::format("a value or {}", closing));
    Node v = value();
    depth = std::max(depth, v.depth);
    out.push_back(std::move(v.value));
  }
  advance();
  return out;
}

Item Parser::item() {
  if (!at(TokenKind::Ident)) unexpected("a field or section name");
  Token name = take();
  if (at(TokenKind::Colon)) {
    advance();
    if (!starts_value()) unexpected("a value");
    // A field is `name: value`; otherwise the name must be followed by an optional string label
    // and then `{` for a section.
    return Item{Variable{std::move(name.text), value().value}};
  }
  std::optional<std::string> label;
  if (at(TokenKind::String)) label = take().text;
  if (!at(TokenKind::LBrace)) unexpected(label ? "'{'" : "':' or '{'");
  // The guard spans the whole body, since items_until() can recurse into nested sections.
  Nest nest(*this, tok_.position);
  advance();
  Items body = items_until(TokenKind::RBrace);
  return Item{Section{std::move(name.text), std::move(label), std::move(body)}};
}

Items Parser::items_until(TokenKind close) {
  Items out;
  while (!at(close)) out.push_back(item());
  advance();
  return out;
}

File Parser::file() {
  File out;
  bool version_first = false;  // the first item announces 2.1 or later
  bool newer = false;          // ... later than 2.1
  try {
    while (!at(TokenKind::End)) {
      Position pos = tok_.position;
      Item it = item();
      // Only top-level items are checked; an opam-version whose value is not a string or does not
      // read as a version announces nothing.
      if (const auto* var = as_variable(it); var && var->name == "opam-version") {
        const auto* text = as<String>(var->value);
        auto announced = text ? format_version(text->value) : std::nullopt;
        // For example, a first `"2.0"` followed later by another `"2.0"` passes, since neither
        // check applies, while a later `"2.1"` after other items is refused as misplaced.
        if (out.items.empty()) {
          version_first = announced && *announced >= std::pair{2, 1};
          newer = announced && *announced > std::pair{2, 1};
        } else if (version_first) {
          fail(pos, "opam-version cannot be repeated");
        } else if (announced && *announced > std::pair{2, 0}) {
          fail(pos, "opam-version must be the first non-comment line");
        }
      }
      out.items.push_back(std::move(it));
    }
  } catch (const Failure&) {
    // newer is true only when the first item was an opam-version above 2.1, so items holds at
    // least that item and the erase keeps exactly it, whatever later item or token failed.
    if (!newer) throw;
    out.items.erase(out.items.begin() + 1, out.items.end());
  }
  return out;
}

Value Parser::single_value() {
  if (!starts_value()) unexpected("a value");
  Value v = value().value;
  // Tokens left after the one value are an error, so `a b` is refused.
  if (!at(TokenKind::End)) unexpected("end of input");
  return v;
}

}  // namespace

std::expected<File, ParseError> parse(std::string_view text) {
  try {
    Parser p(text);
    return p.file();
  } catch (const Failure& f) {
    return std::unexpected(f.error);
  }
}

std::expected<Value, ParseError> parse_value(std::string_view text) {
  try {
    Parser p(text);
    return p.single_value();
  } catch (const Failure& f) {
    return std::unexpected(f.error);
  }
}

}  // namespace opam

/*
 * Turns opam file text into tokens one at a time. next() skips blanks, line comments and nested
 * block comments, then picks a token by its first character. It hands strings to lex_string, which
 * calls lex_escape at each backslash, and words to lex_word, which weighs an int reading against
 * an identifier reading from ident_length and ident_part. The lexer keeps one cursor, pos_, plus
 * the current line number and the offset where that line starts. Every line break it consumes goes
 * through newline(), so here() yields the right line and byte column, and errors come back as
 * values carrying the position where the offending token or comment starts.
 */
#include "platform/opam/lexer.hpp"

#include <fmt/core.h>

#include <algorithm>

#include "platform/base/hex.hpp"
#include "platform/base/quote.hpp"

namespace opam {

namespace {

// The int range of the OCaml runtime opam files were designed for: 63 bits.
constexpr std::int64_t kMaxInt = (std::int64_t{1} << 62) - 1;
// The range is asymmetric: 2^62 - 1 down to -2^62, so lex_word checks each sign against its own
// bound.
constexpr std::int64_t kMinInt = -(std::int64_t{1} << 62);

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// `-` and digits count as identifier characters, so a word may start with either; lex_word then
// decides whether it is an int.
bool is_ident_char(char c) { return is_letter(c) || is_digit(c) || c == '_' || c == '-'; }

std::string show_char(char c) { return fmt::format("'{}'", base::escaped(std::string_view(&c, 1))); }

}  // namespace

std::string to_string(const ParseError& error) {
  return fmt::format("line {}, column {}: {}", error.position.line, error.position.column,
                     error.message);
}

std::string describe(const Token& token) {
  switch (token.kind) {
    case TokenKind::Colon: return "':'";
    case TokenKind::LBrace: return "'{'";
    case TokenKind::RBrace: return "'}'";
    case TokenKind::LBracket: return "'['";
    case TokenKind::RBracket: return "']'";
    case TokenKind::LParen: return "'('";
    case TokenKind::RParen: return "')'";
    case TokenKind::String: {
      // Long strings are cut to their first 20 bytes with a trailing `...`, so an error about a
      // huge string stays short.
      constexpr std::size_t kShown = 20;
      auto shown = std::string_view(token.text).substr(0, kShown);
      return "string " + base::quoted(shown) + (token.text.size() > kShown ? "..." : "");
    }
    case TokenKind::Bool: return token.boolean ? "'true'" : "'false'";
    case TokenKind::Int: return fmt::format("'{}'", token.integer);
    case TokenKind::Ident: return "'" + token.text + "'";
    case TokenKind::Relop: return fmt::format("'{}'", op_text(token.relop));
    case TokenKind::Logop: return fmt::format("'{}'", op_text(token.logop));
    case TokenKind::Pfxop: return fmt::format("'{}'", op_text(token.pfxop));
    case TokenKind::Envop: return fmt::format("'{}'", op_text(token.envop));
    case TokenKind::End: return "end of input";
  }
  // Reached only for a kind outside the enumerators listed above.
  return "token";
}

Position Lexer::here() const {
  // Columns count bytes from 1: pos_ at line_start_ is column 1, so a multi-byte UTF-8 character
  // advances the column by its byte count.
  return Position{line_, static_cast<int>(pos_ - line_start_) + 1};
}

ParseError Lexer::error_at(Position at, std::string message) const {
  return ParseError{at, std::move(message)};
}

char Lexer::peek(std::size_t ahead) const {
  // Reads past the end as NUL, which lets callers look ahead two or three bytes without bounds
  // checks of their own.
  return pos_ + ahead < in_.size() ? in_[pos_ + ahead] : '\0';
}

void Lexer::newline(std::size_t width) {
  // line_start_ must move past the break itself so that the next byte gets column 1.
  pos_ += width;
  ++line_;
  line_start_ = pos_;
}

std::expected<void, ParseError> Lexer::skip_blanks() {
  while (pos_ < in_.size()) {
    char c = in_[pos_];
    if (c == ' ' || c == '\t') {
      ++pos_;
    } else if (c == '\n') {
      newline(1);
    } else if (c == '\r') {
      // A lone CR is refused outside strings; CRLF counts as one line break of two bytes.
      if (peek(1) != '\n') return std::unexpected(error_at(here(), "carriage return not followed by a line feed"));
      newline(2);
    } else if (c == '#') {
      while (pos_ < in_.size() && in_[pos_] != '\n') ++pos_;
    } else if (c == '(' && peek(1) == '*') {
      // Block comments nest: each `(*` inside raises depth and each `*)` lowers it, so `(* a (* b
      // *) c *)` ends at the last `*)`. An unterminated comment is reported at its outermost
      // opener.
      Position start = here();
      pos_ += 2;
      int depth = 1;
      while (depth > 0) {
        if (pos_ >= in_.size()) return std::unexpected(error_at(start, "unterminated comment"));
        if (in_[pos_] == '(' && peek(1) == '*') {
          ++depth;
          pos_ += 2;
        } else if (in_[pos_] == '*' && peek(1) == ')') {
          --depth;
          pos_ += 2;
        } else if (in_[pos_] == '\n') {
          // Only LF advances the line count here; a CR inside a comment is skipped as an ordinary
          // byte.
          newline(1);
        } else {
          ++pos_;
        }
      }
    } else {
      break;
    }
  }
  return {};
}

std::expected<Token, ParseError> Lexer::next() {
  // Blanks are skipped first, so t.position is where the token itself starts.
  if (auto blanks = skip_blanks(); !blanks) return std::unexpected(blanks.error());
  Token t;
  t.position = here();
  // At end of input the default kind End is returned, and again on every later call, since pos_ no
  // longer moves.
  if (pos_ >= in_.size()) return t;

  // Each helper sets the kind (and operator) on t, advances pos_ by the token's byte width, and
  // returns a copy of t.
  auto simple = [&](TokenKind kind, std::size_t width) {
    t.kind = kind;
    pos_ += width;
    return t;
  };
  auto relop = [&](Relop op, std::size_t width) {
    t.relop = op;
    return simple(TokenKind::Relop, width);
  };
  auto envop = [&](Envop op, std::size_t width) {
    t.envop = op;
    return simple(TokenKind::Envop, width);
  };

  char c = in_[pos_];
  switch (c) {
    case ':': return peek(1) == '=' ? envop(Envop::ColonEq, 2) : simple(TokenKind::Colon, 1);
    case '{': return simple(TokenKind::LBrace, 1);
    case '}': return simple(TokenKind::RBrace, 1);
    case '[': return simple(TokenKind::LBracket, 1);
    case ']': return simple(TokenKind::RBracket, 1);
    case '(': return simple(TokenKind::LParen, 1);
    case ')': return simple(TokenKind::RParen, 1);
    case '"': return lex_string(std::move(t));
    case '=':
      // Longest match: `=+=` is tried before `=+`, and both before a plain `=` relation.
      if (peek(1) == '+') return peek(2) == '=' ? envop(Envop::EqPlusEq, 3) : envop(Envop::EqPlus, 2);
      if (peek(1) == ':') return envop(Envop::EqColon, 2);
      return relop(Relop::Eq, 1);
    case '!':
      if (peek(1) == '=') return relop(Relop::Neq, 2);
      t.pfxop = Pfxop::Not;
      return simple(TokenKind::Pfxop, 1);
    case '?':
      t.pfxop = Pfxop::Defined;
      return simple(TokenKind::Pfxop, 1);
    case '<': return peek(1) == '=' ? relop(Relop::Leq, 2) : relop(Relop::Lt, 1);
    case '>': return peek(1) == '=' ? relop(Relop::Geq, 2) : relop(Relop::Gt, 1);
    // `~` lexes to the same relation as `>=`.
    case '~': return relop(Relop::Geq, 1);
    case '+':
      if (peek(1) == '=') return envop(Envop::PlusEq, 2);
      // A `+` not followed by `=` leaves the switch and ends in the invalid-token error below.
      break;
    case '&':
      t.logop = Logop::And;
      return simple(TokenKind::Logop, 1);
    case '|':
      t.logop = Logop::Or;
      return simple(TokenKind::Logop, 1);
    default:
      if (is_ident_char(c)) return lex_word(std::move(t));
  }
  return std::unexpected(error_at(t.position, show_char(c) + " is not a valid token"));
}

// One `+`-separated part of an identifier: a run of identifier characters
// holding a letter, or (where allowed) a lone `_`. Returns its length, 0 if none.
std::size_t Lexer::ident_part(std::size_t at, bool allow_underscore) const {
  std::size_t end = at;
  bool letter = false;
  while (end < in_.size() && is_ident_char(in_[end])) letter |= is_letter(in_[end++]);
  // A run of digits, `-` and `_` without a letter is not a part, except a lone `_` where allowed:
  // for `_x` the whole run counts, for `__` only one byte does.
  if (letter) return end - at;
  if (allow_underscore && at < in_.size() && in_[at] == '_') return 1;
  return 0;
}

// Parts joined by `+`, then optionally `:` and one more part that may not be a lone `_`. For
// `a+b:c d` this is 5; a trailing `+` or `:` with no part after it is left out, so `a+` gives 1.
std::size_t Lexer::ident_length(std::size_t at) const {
  std::size_t p = at;
  std::size_t part = ident_part(p, true);
  if (part == 0) return 0;
  p += part;
  while (p < in_.size() && in_[p] == '+') {
    part = ident_part(p + 1, true);
    if (part == 0) break;
    p += 1 + part;
  }
  if (p < in_.size() && in_[p] == ':') {
    part = ident_part(p + 1, false);
    if (part > 0) p += 1 + part;
  }
  return p - at;
}

std::expected<Token, ParseError> Lexer::lex_word(Token t) {
  // Longest int reading: an optional `-`, then digits and underscores; zero when neither follows.
  std::size_t int_length = 0;
  {
    std::size_t p = pos_;
    if (p < in_.size() && in_[p] == '-') ++p;
    std::size_t digits_start = p;
    while (p < in_.size() && (is_digit(in_[p]) || in_[p] == '_')) ++p;
    if (p > digits_start) int_length = p - pos_;
  }
  std::size_t id_length = ident_length(pos_);
  if (int_length == 0 && id_length == 0) {
    return std::unexpected(error_at(t.position, show_char(in_[pos_]) + " is not a valid token"));
  }
  // The longer reading wins, and a tie goes to the int. Thus `123abc` is an Ident (6 over 3),
  // `-12` an Int (the identifier reading is 0), and `_` takes the int path and is rejected there
  // for having no digit.
  std::string_view word = in_.substr(pos_, std::max(int_length, id_length));
  pos_ += word.size();
  if (id_length > int_length) {
    if (word == "true" || word == "false") {
      t.kind = TokenKind::Bool;
      t.boolean = word == "true";
    } else {
      t.kind = TokenKind::Ident;
      t.text = std::string(word);
    }
    return t;
  }
  // An int: accumulate towards the sign so that the most negative value fits.
  bool negative = word.front() == '-';
  bool any_digit = false;
  std::int64_t n = 0;
  for (char d : word.substr(negative ? 1 : 0)) {
    if (d == '_') continue;
    any_digit = true;
    int digit = d - '0';
    // Checks before multiplying that n * 10 plus the digit stays in range; negatives accumulate
    // downwards, so -2^62 is reachable although 2^62 is not.
    if (negative ? n < (kMinInt + digit) / 10 : n > (kMaxInt - digit) / 10) {
      return std::unexpected(error_at(t.position, fmt::format("integer {} is out of range", word)));
    }
    n = n * 10 + (negative ? -digit : digit);
  }
  if (!any_digit) {
    return std::unexpected(error_at(t.position, fmt::format("'{}' is not a valid integer", word)));
  }
  t.kind = TokenKind::Int;
  t.integer = n;
  return t;
}

std::expected<Token, ParseError> Lexer::lex_string(Token t) {
  // A triple quote opens a string closed only by another triple quote, so single quote bytes
  // inside it are content.
  bool triple = in_.substr(pos_, 3) == "\"\"\"";
  pos_ += triple ? 3 : 1;
  t.kind = TokenKind::String;
  while (true) {
    if (pos_ >= in_.size()) return std::unexpected(error_at(t.position, "unterminated string"));
    char c = in_[pos_];
    if (triple ? in_.substr(pos_, 3) == "\"\"\"" : c == '"') {
      pos_ += triple ? 3 : 1;
      return t;
    }
    if (c == '\\') {
      // lex_escape appends the decoded bytes and moves pos_ past the whole escape itself.
      if (auto escape = lex_escape(t.text); !escape) return std::unexpected(escape.error());
    } else if (c == '\n' || (c == '\r' && peek(1) == '\n')) {
      // A raw line break is stored as LF whatever the file uses.
      t.text += '\n';
      newline(c == '\n' ? 1 : 2);
    } else {
      // A CR not followed by LF is kept as a plain byte.
      t.text += c;
      ++pos_;
    }
  }
}

std::expected<void, ParseError> Lexer::lex_escape(std::string& out) {
  // Errors point at the backslash; pos_ stays there until a valid escape is consumed.
  Position start = here();
  auto illegal = [&](std::size_t width) {
    return std::unexpected(error_at(
        start, fmt::format("illegal escape sequence {}",
                           base::quoted(in_.substr(pos_, std::min(width, in_.size() - pos_))))));
  };
  char c = peek(1);
  switch (c) {
    case '\\': case '"': case '\'': out += c; pos_ += 2; return {};
    case 'n': out += '\n'; pos_ += 2; return {};
    case 'r': out += '\r'; pos_ += 2; return {};
    case 't': out += '\t'; pos_ += 2; return {};
    case 'b': out += '\b'; pos_ += 2; return {};
    case ' ': out += ' '; pos_ += 2; return {};
    // peek yields NUL both past the end and on a real NUL byte; only the first means the backslash
    // ends the input.
    case '\0':
      if (pos_ + 1 >= in_.size()) return std::unexpected(error_at(start, "unterminated string"));
      return illegal(2);
    // An escaped line break: the backslash, the break and the blanks that start the next line all
    // vanish from the string.
    case '\n':
    case '\r':
      if (c == '\r' && peek(2) != '\n') return illegal(2);
      // Steps over the backslash so that newline() consumes exactly the break bytes.
      ++pos_;
      newline(c == '\n' ? 1 : 2);
      while (pos_ < in_.size() && (in_[pos_] == ' ' || in_[pos_] == '\t')) ++pos_;
      return {};
    case 'x': {
      int hi = base::hex_digit_value(peek(2));
      int lo = base::hex_digit_value(peek(3));
      if (hi < 0 || lo < 0) return illegal(4);
      // Two hex digits give one byte, e.g. `7e` gives 7 * 16 + 14 = 126.
      out += static_cast<char>(hi * 16 + lo);
      pos_ += 4;
      return {};
    }
    default:
      // Exactly three decimal digits form a byte from 000 to 255, e.g. `065` gives 65; `256` is
      // refused, and `65x` falls to the two-byte error.
      if (is_digit(c) && is_digit(peek(2)) && is_digit(peek(3))) {
        int value = (c - '0') * 100 + (peek(2) - '0') * 10 + (peek(3) - '0');
        if (value > 255) return illegal(4);
        out += static_cast<char>(value);
        pos_ += 4;
        return {};
      }
      return illegal(2);
  }
}

}  // namespace opam

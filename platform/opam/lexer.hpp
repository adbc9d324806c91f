#pragma once
// Tokens of the opam file format. Longest match wins; between rules matching
// the same length the earlier kind in TokenKind wins (so `true` is a Bool,
// `_` an invalid Int, `123abc` an Ident).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/opam/syntax.hpp"

namespace opam {

struct Position {
  int line = 1;    // from 1
  int column = 1;  // from 1, counted in bytes
};

struct ParseError {
  Position position;
  std::string message;
};

// "line L, column C: message"
std::string to_string(const ParseError& error);

enum class TokenKind {
  Colon, LBrace, RBrace, LBracket, RBracket, LParen, RParen,
  String, Bool, Int, Ident, Relop, Logop, Pfxop, Envop, End
};

struct Token {
  TokenKind kind = TokenKind::End;
  Position position;
  std::string text;           // String: the unescaped contents; Ident: the name
  std::int64_t integer = 0;   // Int
  bool boolean = false;       // Bool
  Relop relop{};
  Logop logop{};
  Pfxop pfxop{};
  Envop envop{};
};

// How a token is named in error messages, e.g. "'{'" or "string \"abc\"".
std::string describe(const Token& token);

class Lexer {
 public:
  explicit Lexer(std::string_view input) : in_(input) {}
  // The next token; End at the end of the input, and again after that.
  std::expected<Token, ParseError> next();

 private:
  std::expected<void, ParseError> skip_blanks();
  std::expected<Token, ParseError> lex_string(Token token);
  std::expected<Token, ParseError> lex_word(Token token);
  std::expected<void, ParseError> lex_escape(std::string& out);
  std::size_t ident_length(std::size_t at) const;
  std::size_t ident_part(std::size_t at, bool allow_underscore) const;
  Position here() const;
  ParseError error_at(Position at, std::string message) const;
  char peek(std::size_t ahead = 0) const;
  void newline(std::size_t width);  // consume a line break of `width` bytes

  std::string_view in_;
  std::size_t pos_ = 0;
  int line_ = 1;
  std::size_t line_start_ = 0;
};

}  // namespace opam

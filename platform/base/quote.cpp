#include "platform/base/quote.hpp"

namespace base {

namespace {

// One byte as `escaped` writes it, printable ASCII as itself.
void escape_byte(std::string& out, unsigned char c, bool escape_quote) {
  switch (c) {
    case '"': out += escape_quote ? "\\\"" : "\""; break;
    case '\\': out += "\\\\"; break;
    case '\n': out += "\\n"; break;
    case '\t': out += "\\t"; break;
    case '\r': out += "\\r"; break;
    case '\b': out += "\\b"; break;
    default:
      if (c >= 0x20 && c <= 0x7e) {
        out.push_back(static_cast<char>(c));
      } else {
        out.push_back('\\');
        out.push_back(static_cast<char>('0' + c / 100));
        out.push_back(static_cast<char>('0' + c / 10 % 10));
        out.push_back(static_cast<char>('0' + c % 10));
      }
  }
}

// The length of the valid UTF-8 sequence of two or more bytes at the start
// of `text` that is no C1 control, or 0.
std::size_t printable_sequence(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  // The sequence's length, and the range of its second byte, which rules out
  // overlong forms, surrogates and code points past U+10FFFF.
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  }
  if (length == 0 || text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i)
    if (byte(i) < 0x80 || byte(i) > 0xbf) return 0;
  if (lead == 0xc2 && byte(1) <= 0x9f) return 0;  // U+0080..U+009F, the C1 controls
  return length;
}

std::string escape_utf8(std::string_view text, bool escape_quote) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::size_t n = static_cast<unsigned char>(text[0]) < 0x80 ? 0 : printable_sequence(text);
    if (n > 0) out.append(text.substr(0, n));
    else escape_byte(out, static_cast<unsigned char>(text[0]), escape_quote);
    text.remove_prefix(n > 0 ? n : 1);
  }
  return out;
}

}  // namespace

std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) escape_byte(out, c, true);
  return out;
}

std::string quoted(std::string_view text) {
  std::string out = escaped(text);
  out.insert(out.begin(), '"');
  out.push_back('"');
  return out;
}

std::string escaped_utf8(std::string_view text) { return escape_utf8(text, false); }

std::string quoted_utf8(std::string_view text) { return "\"" + escape_utf8(text, true) + "\""; }

}  // namespace base

#include "platform/base/quote.hpp"

namespace base {

std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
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
  return out;
}

std::string quoted(std::string_view text) {
  std::string out = escaped(text);
  out.insert(out.begin(), '"');
  out.push_back('"');
  return out;
}

}  // namespace base

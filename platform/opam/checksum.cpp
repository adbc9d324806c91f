/*
 * Parses opam checksum text into a hash kind and a lower-case hex string, and prints it back.
 * parse_checksum splits at the first '=', maps the prefix case-insensitively through kind_of (md5
 * when there is no '='), checks the digit count against hex_length, then copies each digit in
 * lower case. to_string joins kind_name and the stored hex with '='. Because the stored hex is
 * normalised, two checksums that differ only in letter case compare equal.
 */
#include "platform/opam/checksum.hpp"

#include <fmt/core.h>

#include <optional>

#include "platform/base/hex.hpp"
#include "platform/base/quote.hpp"

namespace opam {

namespace {

std::optional<HashKind> kind_of(std::string_view name) {
  std::string lower;
  for (char c : name) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (lower == "md5") return HashKind::Md5;
  if (lower == "sha256") return HashKind::Sha256;
  if (lower == "sha512") return HashKind::Sha512;
  return std::nullopt;
}

std::size_t hex_length(HashKind kind) {
  switch (kind) {
    case HashKind::Md5: return 32;
    case HashKind::Sha256: return 64;
    case HashKind::Sha512: return 128;
  }
  return 0;
}

}  // namespace

std::string_view kind_name(HashKind kind) {
  switch (kind) {
    case HashKind::Md5: return "md5";
    case HashKind::Sha256: return "sha256";
    case HashKind::Sha512: return "sha512";
  }
  return "unknown";
}

// With no '=', the whole text is taken as md5 hex, so 32 hex digits parse as md5. "SHA256=ab" is
// rejected because 2 digits is not the 64 that sha256 needs.
std::expected<Checksum, std::string> parse_checksum(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return std::unexpected(fmt::format("invalid checksum {}: {}", base::quoted(text), why));
  };
  auto eq = text.find('=');
  std::optional<HashKind> kind = HashKind::Md5;
  std::string_view hex = text;
  if (eq != std::string_view::npos) {
    kind = kind_of(text.substr(0, eq));
    if (!kind) return fail("unknown hash kind, expected md5, sha256 or sha512");
    hex = text.substr(eq + 1);
  }
  std::size_t wanted = hex_length(*kind);
  if (hex.size() != wanted) {
    return fail(fmt::format("{} needs {} hexadecimal digits", kind_name(*kind), wanted));
  }
  Checksum out{*kind, {}};
  for (char c : hex) {
    int digit = base::hex_digit_value(c);
    if (digit < 0) return fail("not a hexadecimal digit: " + base::quoted(std::string_view(&c, 1)));
    // The digit is rebuilt from its value, so 'A' and 'a' both store 'a'. This is what keeps the
    // hex lower case for to_string and for comparison.
    out.hex += "0123456789abcdef"[digit];
  }
  return out;
}

std::string to_string(const Checksum& checksum) {
  return fmt::format("{}={}", kind_name(checksum.kind), checksum.hex);
}

}  // namespace opam

#pragma once
// Checksums in opam's notation `KIND=HEX` (a bare HEX is md5).
#include <compare>
#include <expected>
#include <string>
#include <string_view>

namespace opam {

enum class HashKind { Md5, Sha256, Sha512 };

struct Checksum {
  HashKind kind;
  std::string hex;  // lower case, of the kind's exact length
  friend auto operator<=>(const Checksum&, const Checksum&) = default;
};

// Accepts the kind in any case and the hex digits in any case; the error
// says what is wrong.
std::expected<Checksum, std::string> parse_checksum(std::string_view text);

std::string_view kind_name(HashKind kind);  // "md5", "sha256", "sha512"
std::string to_string(const Checksum& checksum);  // "sha256=…", lower case

}  // namespace opam

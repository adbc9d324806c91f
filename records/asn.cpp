/*
 * Encodes build records and console lists to DER and decodes them strictly. An exec is encoded
 * with build_codec but decoded with record_codec, whose alternative 0 is the build. Any other
 * alternative is refused with the reserved_is_no_build text.
 */
#include "records/asn.hpp"

#include "records/schema.hpp"

namespace vardek {

using namespace schema;

std::string encode_exec(const exec& e) { return der::encode(build_codec, e); }

namespace asn {

std::expected<exec, std::string> decode_exec(std::string_view bytes) {
  auto record = der::decode_strict(record_codec, bytes);
  if (!record) return std::unexpected(std::move(record.error()));
  if (record->index() != 0)
    return std::unexpected(std::string(reserved_is_no_build));
  return std::move(std::get<0>(*record));
}

std::string console_to_str(const std::vector<console_line>& console) {
  return der::encode(console_codec, console);
}

std::expected<std::vector<console_line>, std::string> decode_console(std::string_view bytes) {
  return der::decode_strict(console_codec, bytes);
}

}  // namespace asn
}  // namespace vardek

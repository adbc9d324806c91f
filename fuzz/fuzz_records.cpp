// The build record decoders: the whole-record one (asn::decode_exec) and the
// streaming one (asn::ExecDecoder) fed the same bytes in pieces of several
// sizes. Both must agree on acceptance; given the length in advance, on the
// value or the error text too. An accepted record is strict DER, so encoding
// it again gives the input back. Under a small bound on what it holds, the
// streaming decoder either stops at the bound or still agrees.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "records/asn.hpp"
#include "records/stream.hpp"

namespace {

using namespace vardek;

// Fed in pieces of one size. A sink that stops can only mean that a file's
// pieces did not add up to its declared size.
std::expected<exec, asn::StreamError> stream_decode(std::string_view bytes, std::size_t piece, bool length_known,
                                                    std::uint64_t hold_limit = 1u << 30) {
  const std::array<std::size_t, 1> pieces = {piece};
  auto decoded = asn::exec_of_pieces(bytes, pieces, length_known, hold_limit);
  fuzz::check(decoded || decoded.error().kind != asn::StreamError::Kind::Stopped,
              "a file's pieces do not add up to its declared size");
  return decoded;
}

std::string describe(const std::expected<exec, std::string>& result) {
  return result ? std::string("a record") : result.error();
}
std::string describe(const std::expected<exec, asn::StreamError>& result) {
  return result ? std::string("a record") : result.error().text;
}

void expect_same(const std::expected<exec, asn::StreamError>& streamed, const std::expected<exec, std::string>& whole,
                 const char* how) {
  const bool same = streamed ? whole && *streamed == *whole : !whole && streamed.error().text == whole.error();
  if (!same) fuzz::fail(std::string(how) + ", the streaming decoder gives \"" + describe(streamed) +
                        "\", the whole-record one \"" + describe(whole) + "\"");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto whole = asn::decode_exec(bytes);
  if (whole) fuzz::check(encode_exec(*whole) == bytes, "an accepted record encodes to other bytes");

  constexpr std::array<std::size_t, 3> pieces = {1, 3, 1u << 30};
  for (std::size_t piece : pieces) {
    expect_same(stream_decode(bytes, piece, true), whole, "with the length known");
    const auto unknown = stream_decode(bytes, piece, false);
    fuzz::check(unknown.has_value() == whole.has_value(), "without the length, the decoders disagree on acceptance");
    if (whole) fuzz::check(*unknown == *whole, "without the length, the decoders give different records");
  }
  const auto bounded = stream_decode(bytes, 1u << 30, true, 64);
  if (bounded || bounded.error().kind != asn::StreamError::Kind::TooLarge)
    expect_same(bounded, whole, "holding at most 64 bytes");
  return 0;
}

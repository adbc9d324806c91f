// The strict base64 decoder: whatever it accepts is exactly what the encoder
// writes for the decoded bytes, and whatever the encoder writes decodes back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "platform/base/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto decoded = base::base64_decode(text))
    fuzz::check(base::base64_encode(*decoded) == text, "two texts decode to the same bytes");
  const std::string encoded = base::base64_encode(text);
  auto back = base::base64_decode(encoded);
  if (!back) fuzz::fail("the encoder's text fails to decode: " + back.error());
  fuzz::check(*back == text, "the encoder's text decodes to other bytes");
  return 0;
}

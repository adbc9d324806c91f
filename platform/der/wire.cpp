/*
 * Decodes and encodes the identifier and length octets of DER elements. read_header checks the
 * distinguished length rules on raw bytes. Reader::read adds the identifier check through
 * identifier_problem and a bound against the remaining input, then steps past the element; enter
 * makes a child reader over its content. The outermost reader owns a Context holding the depth
 * limit and the path of scope labels, and every reader made by enter points at that same Context,
 * so child readers must not outlive the outermost one. Writer::header emits the minimal form that
 * read_header accepts.
 */
#include "platform/der/wire.hpp"

#include <fmt/format.h>

namespace der {

// Only the class bits and the low five number bits are looked at, so the constructed bit never
// changes the name: 0x30 and 0x10 both give SEQUENCE, and 0xA2 and 0x82 both give "[2]". Number 31
// and the application and private classes fall to the hex form.
std::string tag_name(std::uint8_t identifier) {
  const unsigned number = identifier & 0x1F;
  switch (identifier & 0xC0) {
    case 0x00:
      switch (number) {
        case 2: return "INTEGER";
        case 5: return "NULL";
        case 12: return "UTF8String";
        case 16: return "SEQUENCE";
        case 23: return "UTCTime";
        case 24: return "GeneralizedTime";
        default: break;
      }
      break;
    case 0x80:
      if (number < 31) return fmt::format("[{}]", number);
      break;
    default:
      break;
  }
  return fmt::format("tag 0x{:02X}", identifier);
}

Reader::Reader(std::string_view input, std::size_t max_depth)
    : input_(input), owned_(std::make_shared<Context>(Context{{}, max_depth})), ctx_(owned_.get()) {}

std::optional<std::uint8_t> Reader::peek() const {
  if (at_end()) return std::nullopt;
  return static_cast<std::uint8_t>(input_[pos_]);
}

std::optional<std::string> identifier_problem(std::uint8_t got, std::uint8_t expected) {
  if (got == expected) return std::nullopt;
  // same_tag ignores the constructed bit, so only a mismatch of that bit alone reaches the second
  // text: expecting 0xA0 and finding 0x80 gives "[0] must be constructed".
  if (!same_tag(got, expected)) return fmt::format("expected {}, found {}", tag_name(expected), tag_name(got));
  const bool constructed = (expected & id::constructed) != 0;
  return fmt::format("{} must be {}", tag_name(expected), constructed ? "constructed" : "primitive");
}

std::expected<Header, HeaderProblem> read_header(std::string_view input) {
  const auto fail = [](std::string text, bool truncated = false) {
    return std::unexpected(HeaderProblem{std::move(text), truncated});
  };
  // Offset 0 is the identifier octet, which the caller guarantees, and p ends as the header size.
  // In short form 0x05 gives length 5 and size 2; in long form 0x82 0x01 0x2C gives length 300 and
  // size 4. Only the two cut-short cases set truncated.
  std::size_t p = 1;
  if (p >= input.size()) return fail("length octets missing", true);
  const auto first = static_cast<std::uint8_t>(input[p++]);
  std::uint64_t length = first;
  if (first == 0x80) return fail("indefinite length is not allowed");
  if (first == 0xFF) return fail("reserved length octet 0xFF");
  // The long form must be minimal: at most eight octets so that the value fits in 64 bits, no
  // leading zero octet, and a value of at least 0x80, which the short form could not hold.
  if (first > 0x80) {
    const std::size_t n = first & 0x7F;
    if (n > 8) return fail(fmt::format("length of {} octets is too long", n));
    if (input.size() - p < n) return fail("length octets truncated", true);
    if (input[p] == 0) return fail("length has a leading zero octet");
    length = 0;
    for (std::size_t k = 0; k < n; ++k) length = length << 8 | static_cast<std::uint8_t>(input[p++]);
    if (length < 0x80) return fail(fmt::format("long form for the short length {}", length));
  }
  return Header{static_cast<std::uint8_t>(input[0]), length, p};
}

Reader::Reader(std::string_view input, std::size_t base, std::size_t max_depth)
    : input_(input), base_(base), owned_(std::make_shared<Context>(Context{{}, max_depth})), ctx_(owned_.get()) {}

// The element's offset is taken before anything is read. On every failure pos_ is left unchanged,
// so the reader still points at the bad element.
Result<Element> Reader::read(std::uint8_t identifier) {
  const std::size_t start = offset();
  const auto fail = [&](std::string_view problem) {
    return std::unexpected(error(start, problem));
  };
  if (at_end()) return fail(fmt::format("expected {}, found end of input", tag_name(identifier)));
  if (auto wrong = identifier_problem(static_cast<std::uint8_t>(input_[pos_]), identifier)) return fail(*wrong);
  auto header = read_header(input_.substr(pos_));
  if (!header) return fail(header.error().text);
  const std::size_t p = pos_ + header->size;
  // header->length is 64-bit and may exceed size_t, so it is compared against the bytes left
  // before it is narrowed below.
  if (header->length > input_.size() - p)
    return fail(fmt::format("length {} exceeds the {} bytes left", header->length, input_.size() - p));
  const auto length = static_cast<std::size_t>(header->length);
  pos_ = p + length;
  return Element{identifier, input_.substr(p, length), start};
}

Result<Reader> Reader::enter(const Element& e) const {
  // Depth counts the readers made by enter, and the outermost is at 0. With the default of 32, a
  // reader at depth 32 may exist but cannot enter further.
  if (depth_ + 1 > ctx_->max_depth)
    return std::unexpected(error(e.offset, fmt::format("nested deeper than {} levels", ctx_->max_depth)));
  // e.content must lie inside this reader's input. Its distance from the start of input_, plus
  // base_, keeps offsets in the child counting from the whole input.
  const auto base = base_ + static_cast<std::size_t>(e.content.data() - input_.data());
  return Reader(e.content, base, depth_ + 1, ctx_);
}

Reader::Scope::~Scope() {
  if (path_ != nullptr) path_->pop_back();
}

// An empty label pushes nothing and yields a scope that pops nothing. Scopes must end in the
// reverse order of their creation, since each pops the last segment.
Reader::Scope Reader::scope(std::string_view label) const {
  if (label.empty()) return Scope(nullptr);
  ctx_->path.push_back({label, 0});
  return Scope(&ctx_->path);
}

Reader::Scope Reader::scope_index(std::size_t index) const {
  ctx_->path.push_back({{}, index});
  return Scope(&ctx_->path);
}

// Labels are joined with dots and indexes attach without one: the segments job, 3 and delta give
// "job[3].delta".
std::string Reader::path_text() const {
  std::string path;
  for (const auto& s : ctx_->path) {
    if (s.label.empty()) {
      path += fmt::format("[{}]", s.index);
    } else {
      if (!path.empty()) path += '.';
      path += s.label;
    }
  }
  return path;
}

std::string Reader::where(std::size_t offset) const {
  const std::string path = path_text();
  if (path.empty()) return fmt::format("byte {}", offset);
  return fmt::format("{} at byte {}", path, offset);
}

Error Reader::error(std::size_t offset, std::string_view problem) const {
  const std::string path = path_text();
  if (path.empty()) return fmt::format("{} at byte {}", problem, offset);
  return fmt::format("{}: {} at byte {}", path, problem, offset);
}

// A long-form length adds one octet per significant byte: 0x7F gives 2, 0x80 gives 3 and 0x100
// gives 4.
std::size_t header_size(std::size_t length) {
  std::size_t n = 2;
  if (length >= 0x80)
    for (std::size_t l = length; l != 0; l >>= 8) ++n;
  return n;
}

void Writer::header(std::uint8_t identifier, std::size_t length) {
  byte(identifier);
  if (length < 0x80) {
    byte(static_cast<std::uint8_t>(length));
    return;
  }
  // Writes the count octet, then the length big-endian without leading zeros, matching the minimal
  // form read_header requires: 300 gives 0x82 0x01 0x2C.
  const std::size_t n = header_size(length) - 2;
  byte(static_cast<std::uint8_t>(0x80 | n));
  for (std::size_t k = n; k-- > 0;) byte(static_cast<std::uint8_t>(length >> (8 * k)));
}

}  // namespace der

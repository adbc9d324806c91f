#pragma once
// DER identifier and length octets: a reader that enforces the distinguished
// rules and never reads past its input, and the matching writer.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace der {

using Error = std::string;
template <class T>
using Result = std::expected<T, Error>;

// Identifier octets of the types in use. Every tag number is below 31, so an
// identifier is always one byte.
namespace id {
inline constexpr std::uint8_t integer = 0x02;
inline constexpr std::uint8_t null = 0x05;
inline constexpr std::uint8_t utf8_string = 0x0C;
inline constexpr std::uint8_t utc_time = 0x17;
inline constexpr std::uint8_t generalized_time = 0x18;
inline constexpr std::uint8_t sequence = 0x30;
inline constexpr std::uint8_t constructed = 0x20;
constexpr std::uint8_t context(unsigned number) { return static_cast<std::uint8_t>(0xA0 | number); }
}  // namespace id

// Class and number agree; the constructed bit is checked once a type is chosen.
constexpr bool same_tag(std::uint8_t a, std::uint8_t b) { return (a & 0xDF) == (b & 0xDF); }
// "INTEGER", "UTF8String", "[2]", ... or "tag 0xNN" for the others.
std::string tag_name(std::uint8_t identifier);

// Why an element's identifier is not `expected` ("expected INTEGER, found
// NULL", "[0] must be constructed"); none when it is.
std::optional<std::string> identifier_problem(std::uint8_t got, std::uint8_t expected);

// The identifier and length octets at the start of some input.
struct Header {
  std::uint8_t identifier = 0;
  std::uint64_t length = 0;  // of the content
  std::size_t size = 0;      // of the identifier and length octets
};
struct HeaderProblem {
  std::string text;        // "indefinite length is not allowed", ...
  bool truncated = false;  // the octets are cut short: more input may mend it
};
// Reads the header at the start of `input` (at least one byte), checking the
// distinguished length rules but not the identifier.
std::expected<Header, HeaderProblem> read_header(std::string_view input);

// One element read from the input: its identifier, its content and the
// offset of its first byte in the whole input.
struct Element {
  std::uint8_t identifier = 0;
  std::string_view content;
  std::size_t offset = 0;
};

class Reader {
 public:
  static constexpr std::size_t default_max_depth = 32;

  explicit Reader(std::string_view input, std::size_t max_depth = default_max_depth);
  // Over a part of a larger input that starts at `base` of it: offsets in
  // error texts count from the start of the larger input.
  Reader(std::string_view input, std::size_t base, std::size_t max_depth);

  bool at_end() const { return pos_ == input_.size(); }
  std::size_t offset() const { return base_ + pos_; }  // in the whole input
  std::optional<std::uint8_t> peek() const;

  // Reads the next element, which must carry `identifier`, with a definite
  // minimal length that fits the remaining input.
  Result<Element> read(std::uint8_t identifier);
  // A reader over the content of a constructed element, one level deeper.
  Result<Reader> enter(const Element& e) const;

  // Names of the elements being decoded, for error texts ("job.name",
  // "console[3].delta"); a scope pops its name when it ends. Labels are not
  // copied and must outlive the scope.
  class Scope {
   public:
    Scope(Scope&&) = delete;
    ~Scope();

   private:
    friend class Reader;
    struct Segment {
      std::string_view label;  // empty for an index
      std::size_t index;
    };
    explicit Scope(std::vector<Segment>* path) : path_(path) {}
    std::vector<Segment>* path_;
  };
  [[nodiscard]] Scope scope(std::string_view label) const;
  [[nodiscard]] Scope scope_index(std::size_t index) const;

  std::string where(std::size_t offset) const;  // "job.name at byte 12"
  // "job.name: <problem> at byte 12".
  Error error(std::size_t offset, std::string_view problem) const;

 private:
  struct Context {
    std::vector<Scope::Segment> path;
    std::size_t max_depth;
  };
  Reader(std::string_view input, std::size_t base, std::size_t depth, Context* ctx)
      : input_(input), base_(base), depth_(depth), ctx_(ctx) {}
  std::string path_text() const;

  std::string_view input_;
  std::size_t pos_ = 0;
  std::size_t base_ = 0;
  std::size_t depth_ = 0;
  std::shared_ptr<Context> owned_;  // set in the outermost reader only
  Context* ctx_;
};

// Number of identifier and length octets in front of content of this length.
std::size_t header_size(std::size_t length);

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  void header(std::uint8_t identifier, std::size_t length);
  void bytes(std::string_view b) { out_.append(b); }
  void byte(std::uint8_t b) { out_.push_back(static_cast<char>(b)); }

 private:
  std::string& out_;
};

}  // namespace der

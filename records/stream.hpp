#pragma once
// Decodes an `exec` record as its bytes arrive, for uploads of any size: the
// small parts (job, UUID, console, times, result, each file's path) are held
// until they are complete and decoded with the schema of asn.hpp; each
// file's contents pass through to a sink piece by piece and are never held.
// What the whole-record decoder refuses, this one refuses too; given the
// input's length in advance, with the same text.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/der/wire.hpp"
#include "records/vardek.hpp"

namespace vardek::asn {

// Receives a record's parts in order. Each call returns false to stop the
// decoding; the sink keeps its own reason.
class ExecSink {
 public:
  virtual ~ExecSink() = default;
  // Everything before the output files (`head.data` is empty).
  virtual bool head(exec&& head) = 0;
  // One output file: its path and size, its contents in pieces, its end.
  virtual bool file_begin(std::string&& path, std::uint64_t size) = 0;
  virtual bool file_data(std::string_view piece) = 0;
  virtual bool file_end() = 0;
};

struct StreamError {
  enum class Kind {
    Malformed,  // the record breaks the schema or the DER rules
    TooLarge,   // the parts held in memory would pass the bound
    Stopped,    // the sink stopped the decoding
  };
  Kind kind;
  std::string text;
};

class ExecDecoder {
 public:
  // `total`: the input's length, when known before it arrives. `hold_limit`
  // bounds the bytes held in memory for the small parts, all together.
  ExecDecoder(ExecSink& sink, std::optional<std::uint64_t> total, std::uint64_t hold_limit);

  // The next bytes of the input. After a failure the decoder takes nothing more.
  std::expected<void, StreamError> feed(std::string_view bytes);
  // The input is over: fails unless it held exactly one record.
  std::expected<void, StreamError> finish();

 private:
  enum class Step { Record, Reserved, Exec, Field, Output, Item, Path, Data, Contents, ItemEnd, ExecEnd, RecordEnd, Done };
  enum class Progress { Next, NeedInput, Failed };

  Progress advance(std::string_view& in);
  Progress header(std::string_view& in, std::uint8_t identifier, std::string_view path, std::uint64_t end,
                  der::Header& out);
  Progress enter(std::string_view& in, std::uint8_t identifier, std::string_view path, std::uint64_t end,
                 std::uint64_t& element_end, Step next);
  Progress hold(std::string_view& in, std::string_view path);
  Progress field(std::string_view& in);
  Progress path(std::string_view& in);
  Progress leftover(std::string_view& in, std::uint64_t end, std::string_view path, std::string_view where,
                    Step next);
  Progress fail(StreamError::Kind kind, std::string text);
  Progress malformed(std::string_view path, std::uint64_t offset, std::string_view problem);
  std::string output_path() const;  // "build.output[3]"
  std::uint64_t bound() const;      // where the record's input ends, as far as known

  ExecSink& sink_;
  std::optional<std::uint64_t> total_;
  std::uint64_t hold_left_;
  Step step_ = Step::Record;
  std::optional<StreamError> failure_;
  std::uint64_t offset_ = 0;  // bytes taken so far
  std::uint64_t start_ = 0;   // where the element being read begins
  std::string pending_;       // header octets, then a held element
  der::Header header_;        // of the held element, once read
  bool header_done_ = false;
  bool reserved_ = false;     // the record is the reserved alternative
  std::size_t record_header_ = 0;
  std::uint64_t record_end_ = 0, exec_end_ = 0, output_end_ = 0, item_end_ = 0;
  std::size_t field_ = 0;  // job, uuid, console, timestamps, result
  unsigned result_case_ = 0;
  std::size_t index_ = 0;  // of the output file
  std::string path_;
  std::uint64_t contents_left_ = 0;
  exec head_;
};

// A sink that rebuilds the whole record, files included; it stops when a
// file's pieces do not add up to its declared size.
class ExecCollector : public ExecSink {
 public:
  bool head(exec&& head) override;
  bool file_begin(std::string&& path, std::uint64_t size) override;
  bool file_data(std::string_view piece) override;
  bool file_end() override;
  exec& record() { return record_; }

 private:
  exec record_;
  std::uint64_t declared_ = 0;
};

// The streaming decoder over bytes already in memory, fed in pieces of the
// given sizes in turn (each at least 1), with the length given in advance
// or not: what checks compare with decode_exec.
std::expected<exec, StreamError> exec_of_pieces(std::string_view bytes, std::span<const std::size_t> pieces,
                                                bool length_known, std::uint64_t hold_limit);

}  // namespace vardek::asn

/*
 * Implements ExecDecoder as a state machine over step_. Each advance call consumes what it can
 * from the input view and reports Next, NeedInput or Failed; feed keeps calling it until the input
 * runs out or decoding fails. Constructed elements (the [0] wrapper, the exec SEQUENCE, the output
 * list and each output item) are only entered, and their ends are recorded in record_end_,
 * exec_end_, output_end_ and item_end_. Small elements are gathered whole in pending_ and decoded
 * with the schema's codecs, while file contents go straight to the sink. offset_ counts every byte
 * taken, and every end check compares against it.
 */
#include "records/stream.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

#include "records/schema.hpp"

namespace vardek::asn {

namespace {

using namespace schema;

// Used as the record's end when its length is unknown, so the length check in header accepts any
// length up to 64 bits.
constexpr std::uint64_t unbounded = std::numeric_limits<std::uint64_t>::max();

// The fields before the output files, in order; the result is a CHOICE.
struct FieldInfo {
  // The label builds the error path "build.<label>".
  std::string_view label;
  // 0 for the result is only a placeholder: field() picks the identifier from the first octet of
  // the CHOICE.
  std::uint8_t identifier;
};
constexpr std::array<FieldInfo, 5> fields = {{
    {"job", der::id::sequence},
    {"uuid", der::id::utf8_string},
    {"console", der::id::sequence},
    {"timestamps", der::id::sequence},
    {"result", 0},
}};
constexpr std::size_t result_field = 4;
// The index is the context tag number, 0 to 3, as in result_codec.
constexpr std::array<std::string_view, 4> result_cases = {"Exited", "Signalled", "Stopped", "Msg"};

// "build.job: <problem> at byte N", as the whole-record decoder words it.
std::string located(std::string_view path, std::uint64_t offset, std::string_view problem) {
  // An empty path gives the record-level wording, with no "path:" prefix.
  if (path.empty()) return fmt::format("{} at byte {}", problem, offset);
  return fmt::format("{}: {} at byte {}", path, problem, offset);
}

}  // namespace

ExecDecoder::ExecDecoder(ExecSink& sink, std::optional<std::uint64_t> total, std::uint64_t hold_limit)
    : sink_(sink), total_(total), hold_left_(hold_limit) {}

std::expected<void, StreamError> ExecDecoder::feed(std::string_view bytes) {
  // Once failed, every later call returns the same stored error.
  if (failure_) return std::unexpected(*failure_);
  for (;;) {
    // Next means a step made progress or changed state, so the loop runs again. NeedInput means
    // the bytes given so far are used up, which counts as success.
    switch (advance(bytes)) {
      case Progress::Next: break;
      case Progress::NeedInput: return {};
      case Progress::Failed: return std::unexpected(*failure_);
    }
  }
}

std::expected<void, StreamError> ExecDecoder::finish() {
  if (failure_) return std::unexpected(*failure_);
  if (step_ == Step::Done) {
    // A complete reserved record is still an error, but only once the input is known to be over.
    if (reserved_) return std::unexpected(StreamError{StreamError::Kind::Malformed, std::string(reserved_is_no_build)});
    return {};
  }
  // The input ended inside the record: the text the whole-record decoder
  // gives for the input as it is.
  std::string text;
  // Not a single byte arrived.
  if (step_ == Step::Record && pending_.empty()) {
    text = located("", 0, "expected a CHOICE, found end of input");
  } else if (step_ == Step::Reserved) {
    // Decoding the held prefix with the whole-record codec yields that decoder's own message for
    // the input as it was cut.
    der::Reader r(pending_);
    auto decoded = record_codec.decode(r);
    text = decoded ? std::string("trailing bytes") : std::move(decoded.error());
  } else if (step_ == Step::Record) {
    // pending_ holds an incomplete [0] header, so read_header fails, and its text is what gets
    // reported.
    text = located("build", 0, der::read_header(pending_).error().text);
  } else {
    // The input ended after the [0] header. For example, a 2-byte header declaring 100 bytes with
    // 50 bytes of input in total gives "length 100 exceeds the 48 bytes left".
    text = located("build", 0,
                   fmt::format("length {} exceeds the {} bytes left", record_end_ - record_header_,
                               offset_ - record_header_));
  }
  failure_ = StreamError{StreamError::Kind::Malformed, std::move(text)};
  return std::unexpected(*failure_);
}

ExecDecoder::Progress ExecDecoder::fail(StreamError::Kind kind, std::string text) {
  failure_ = StreamError{kind, std::move(text)};
  return Progress::Failed;
}

ExecDecoder::Progress ExecDecoder::malformed(std::string_view path, std::uint64_t offset, std::string_view problem) {
  return fail(StreamError::Kind::Malformed, located(path, offset, problem));
}

std::string ExecDecoder::output_path() const { return fmt::format("build.output[{}]", index_); }

std::uint64_t ExecDecoder::bound() const { return total_.value_or(unbounded); }

// The header of the next element inside an enclosing one that ends at
// `end`; its octets stay in pending_.
ExecDecoder::Progress ExecDecoder::header(std::string_view& in, std::uint8_t identifier, std::string_view path,
                                          std::uint64_t end, der::Header& out) {
  // At the start of a new element, record where it begins and check the first octet right away, so
  // a wrong tag is reported at its own offset.
  if (pending_.empty()) {
    start_ = offset_;
    // The enclosing element has no bytes left for this one.
    if (offset_ == end)
      return malformed(path, offset_, fmt::format("expected {}, found end of input", der::tag_name(identifier)));
    if (in.empty()) return Progress::NeedInput;
    if (auto wrong = der::identifier_problem(static_cast<std::uint8_t>(in.front()), identifier))
      return malformed(path, offset_, *wrong);
  }
  // Bytes are moved into pending_ one at a time until read_header succeeds, so on success pending_
  // holds exactly the header octets; hold depends on this.
  for (;;) {
    if (!pending_.empty()) {
      auto h = der::read_header(pending_);
      if (h) {
        // The declared length must fit in what is left of the enclosing element. For example, with
        // end 10 and offset_ 4 just after the header, a length of 7 is refused because only 6
        // bytes remain.
        if (h->length > end - offset_)
          return malformed(path, start_,
                           fmt::format("length {} exceeds the {} bytes left", h->length, end - offset_));
        out = *h;
        return Progress::Next;
      }
      // A truncated header can still be completed unless the enclosing element has already ended.
      if (!h.error().truncated || offset_ == end) return malformed(path, start_, h.error().text);
    }
    if (in.empty()) return Progress::NeedInput;
    pending_ += in.front();
    in.remove_prefix(1);
    ++offset_;
  }
}

// Opens a constructed element inside one that ends at `end`: notes where it
// ends and moves on to `next`, the first step inside it.
ExecDecoder::Progress ExecDecoder::enter(std::string_view& in, std::uint8_t identifier, std::string_view path,
                                         std::uint64_t end, std::uint64_t& element_end, Step next) {
  der::Header h;
  if (auto p = header(in, identifier, path, end, h); p != Progress::Next) return p;
  // offset_ is just past the header here, so this sum is the element's end.
  element_end = offset_ + h.length;
  pending_.clear();
  step_ = next;
  return Progress::Next;
}

// Collects the element whose header is header_ into pending_, within the
// bound on what is held.
ExecDecoder::Progress ExecDecoder::hold(std::string_view& in, std::string_view path) {
  // header_done_ marks that the budget was already charged, so an element resumed across feed
  // calls is counted only once.
  if (!header_done_) {
    // hold_left_ is shared by all held parts of the record. For example, with a limit of 1000, a
    // 600-byte job followed by a 500-byte console fails at the console. Header octets are not
    // counted.
    if (header_.length > hold_left_)
      return fail(StreamError::Kind::TooLarge,
                  located(path, start_,
                          fmt::format("{} bytes would pass the {} bytes a record may hold in memory",
                                      header_.length, hold_left_)));
    hold_left_ -= header_.length;
    header_done_ = true;
  }
  // pending_ already holds the header octets, so the element's complete size includes them.
  const std::size_t whole = header_.size + static_cast<std::size_t>(header_.length);
  const std::size_t take = std::min(whole - pending_.size(), in.size());
  pending_.append(in.substr(0, take));
  in.remove_prefix(take);
  offset_ += take;
  if (pending_.size() < whole) return Progress::NeedInput;
  // Reset for the next held element.
  header_done_ = false;
  return Progress::Next;
}

// One of the fields before the output files, held whole and decoded with
// the record's schema at its place ("build.<field>").
ExecDecoder::Progress ExecDecoder::field(std::string_view& in) {
  std::string path = fmt::format("build.{}", fields[field_].label);
  std::uint8_t identifier = fields[field_].identifier;
  if (field_ == result_field) {
    if (pending_.empty()) {
      if (offset_ == exec_end_) return malformed(path, offset_, "expected a CHOICE, found end of input");
      if (in.empty()) return Progress::NeedInput;
      const auto first = static_cast<std::uint8_t>(in.front());
      // In DER's first identifier octet, the top two bits give the class and the low five give the
      // tag number. For example, 0xA1 is context class, tag 1, so Signalled, with the path
      // "build.result.Signalled".
      result_case_ = first & 0x1F;
      if ((first & 0xC0) != 0x80 || result_case_ >= result_cases.size())
        return malformed(path, offset_, "no alternative of the CHOICE matches " + der::tag_name(first));
    }
    // On a resumed call pending_ is not empty, so result_case_ comes from the first octet seen
    // earlier.
    path += fmt::format(".{}", result_cases[result_case_]);
    identifier = der::id::context(result_case_);
  }
  if (!header_done_) {
    if (auto p = header(in, identifier, path, exec_end_, header_); p != Progress::Next) return p;
  }
  if (auto p = hold(in, path); p != Progress::Next) return p;

  // The reader is given start_ and the build scope, so its errors place the element where it sits
  // in the whole record.
  der::Reader r(pending_, start_, der::Reader::default_max_depth);
  auto at = r.scope("build");
  std::optional<std::string> error;
  // Stores the value on success and keeps the codec's error otherwise.
  const auto take = [&](auto decoded, auto store) {
    if (decoded) store(std::move(*decoded));
    else error = std::move(decoded.error());
  };
  switch (field_) {
    case 0: take(job_codec.decode(r), [&](script_job&& j) { head_.job = std::move(j); }); break;
    case 1: take(uuid_codec.decode(r), [&](base::Uuid u) { head_.uuid = u; }); break;
    case 2: take(console_codec.decode(r), [&](std::vector<console_line>&& c) { head_.console = std::move(c); }); break;
    case 3:
      take(timestamps_codec.decode(r), [&](timestamps t) {
        head_.start = t.started;
        head_.finish = t.finished;
      });
      break;
    default: take(result_codec.decode(r), [&](execution_result&& x) { head_.result = std::move(x); }); break;
  }
  if (error) return fail(StreamError::Kind::Malformed, std::move(*error));
  pending_.clear();
  // After the fifth field (the result), the head, with its data still empty, goes to the sink and
  // the output list comes next.
  if (++field_ < fields.size()) return Progress::Next;
  if (!sink_.head(std::move(head_))) return fail(StreamError::Kind::Stopped, "stopped after the record's head");
  step_ = Step::Output;
  return Progress::Next;
}

ExecDecoder::Progress ExecDecoder::path(std::string_view& in) {
  // Follows the same header-then-hold pattern as field(). path_ is kept until the Data step passes
  // it to file_begin.
  const std::string where = output_path() + ".path";
  if (!header_done_) {
    if (auto p = header(in, der::id::utf8_string, where, item_end_, header_); p != Progress::Next) return p;
  }
  if (auto p = hold(in, where); p != Progress::Next) return p;
  der::Reader r(pending_, start_, der::Reader::default_max_depth);
  auto build = r.scope("build");
  auto output = r.scope("output");
  auto index = r.scope_index(index_);
  auto decoded = output_path_codec.decode(r);
  if (!decoded) return fail(StreamError::Kind::Malformed, std::move(decoded.error()));
  path_ = std::move(*decoded);
  pending_.clear();
  step_ = Step::Data;
  return Progress::Next;
}

// The end of an element that must hold nothing more.
ExecDecoder::Progress ExecDecoder::leftover(std::string_view& in, std::uint64_t end, std::string_view path,
                                            std::string_view where, Step next) {
  // Reaching the end exactly is the only way to move on. Any byte before it is reported by its
  // tag.
  if (offset_ == end) {
    step_ = next;
    return Progress::Next;
  }
  if (in.empty()) return Progress::NeedInput;
  return malformed(path, offset_,
                   fmt::format("unexpected {} {}", der::tag_name(static_cast<std::uint8_t>(in.front())), where));
}

ExecDecoder::Progress ExecDecoder::advance(std::string_view& in) {
  der::Header h;
  switch (step_) {
    case Step::Record: {
      // The first octet picks the alternative without consuming it: [1] moves to Reserved, and
      // anything other than [0] fails at byte 0.
      if (pending_.empty()) {
        if (in.empty()) return Progress::NeedInput;
        const auto first = static_cast<std::uint8_t>(in.front());
        if (der::same_tag(first, der::id::context(1))) {
          step_ = Step::Reserved;
          return Progress::Next;
        }
        if (!der::same_tag(first, der::id::context(0)))
          return malformed("", 0, "no alternative of the CHOICE matches " + der::tag_name(first));
      }
      auto p = enter(in, der::id::context(0), "build", bound(), record_end_, Step::Exec);
      // The record starts at byte 0, so offset_ here is the size of the [0] header.
      if (p == Progress::Next) record_header_ = static_cast<std::size_t>(offset_);  // the record starts at byte 0
      return p;
    }
    case Step::Reserved: {
      // The reserved alternative is held whole, counting against the hold limit, and decoded with
      // record_codec so its errors match the whole-record decoder. Success only marks it, and
      // finish refuses it.
      if (!header_done_) {
        if (auto p = header(in, der::id::context(1), "reserved", bound(), header_); p != Progress::Next) return p;
      }
      if (auto p = hold(in, "reserved"); p != Progress::Next) return p;
      der::Reader r(pending_);
      if (auto decoded = record_codec.decode(r); !decoded)
        return fail(StreamError::Kind::Malformed, std::move(decoded.error()));
      pending_.clear();
      reserved_ = true;
      step_ = Step::Done;
      return Progress::Next;
    }
    case Step::Exec: return enter(in, der::id::sequence, "build", record_end_, exec_end_, Step::Field);
    case Step::Field: return field(in);
    case Step::Output: return enter(in, der::id::sequence, "build.output", exec_end_, output_end_, Step::Item);
    case Step::Item:
      // A list with no items moves straight to its end check.
      if (offset_ == output_end_) {
        step_ = Step::ExecEnd;
        return Progress::Next;
      }
      return enter(in, der::id::sequence, output_path(), output_end_, item_end_, Step::Path);
    case Step::Path: return path(in);
    case Step::Data:
      // Only the header is read here. The contents are neither held nor charged against
      // hold_left_.
      if (auto p = header(in, der::id::utf8_string, output_path() + ".data", item_end_, h); p != Progress::Next)
        return p;
      pending_.clear();
      contents_left_ = h.length;
      if (!sink_.file_begin(std::move(path_), h.length))
        return fail(StreamError::Kind::Stopped, "stopped at " + output_path());
      step_ = Step::Contents;
      return Progress::Next;
    case Step::Contents: {
      // The cast cannot truncate, because the minimum is at most in.size().
      const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(contents_left_, in.size()));
      // The sink is never given an empty piece. A zero-length file goes straight from file_begin
      // to file_end.
      if (take > 0) {
        if (!sink_.file_data(in.substr(0, take))) return fail(StreamError::Kind::Stopped, "stopped in " + output_path());
        in.remove_prefix(take);
        offset_ += take;
        contents_left_ -= take;
      }
      if (contents_left_ > 0) return Progress::NeedInput;
      if (!sink_.file_end()) return fail(StreamError::Kind::Stopped, "stopped after " + output_path());
      step_ = Step::ItemEnd;
      return Progress::Next;
    }
    case Step::ItemEnd: {
      auto p = leftover(in, item_end_, output_path(), "after the last component", Step::Item);
      // index_ advances only once the item closes, so every error inside an item names that item's
      // index.
      if (p == Progress::Next) ++index_;
      return p;
    }
    case Step::ExecEnd: return leftover(in, exec_end_, "build", "after the last component", Step::RecordEnd);
    case Step::RecordEnd: return leftover(in, record_end_, "build", "after the value of [0]", Step::Done);
    case Step::Done:
      // Any byte after a complete record is trailing data.
      if (in.empty()) return Progress::NeedInput;
      return fail(StreamError::Kind::Malformed, "trailing bytes");
  }
  return Progress::Failed;
}

bool ExecCollector::head(exec&& head) {
  record_ = std::move(head);
  return true;
}

bool ExecCollector::file_begin(std::string&& path, std::uint64_t size) {
  // The declared size is remembered so the file's pieces can be checked against it.
  record_.data.push_back({std::move(path), {}});
  declared_ = size;
  return true;
}

bool ExecCollector::file_data(std::string_view piece) {
  record_.data.back().contents += piece;
  // Stops decoding as soon as the contents grow past the declared size.
  return record_.data.back().contents.size() <= declared_;
}

bool ExecCollector::file_end() { return record_.data.back().contents.size() == declared_; }

std::expected<exec, StreamError> exec_of_pieces(std::string_view bytes, std::span<const std::size_t> pieces,
                                                bool length_known, std::uint64_t hold_limit) {
  ExecCollector sink;
  ExecDecoder decoder(sink, length_known ? std::optional<std::uint64_t>(bytes.size()) : std::nullopt, hold_limit);
  for (std::size_t at = 0, k = 0; at < bytes.size(); ++k) {
    // Piece sizes are used in turn, with 0 treated as 1 and the last piece clipped. For example,
    // pieces {3, 1} over 7 bytes feed 3, 1 and 3 bytes.
    const std::size_t n = std::min(std::max<std::size_t>(pieces[k % pieces.size()], 1), bytes.size() - at);
    if (auto fed = decoder.feed(bytes.substr(at, n)); !fed) return std::unexpected(std::move(fed.error()));
    at += n;
  }
  if (auto done = decoder.finish(); !done) return std::unexpected(std::move(done.error()));
  return std::move(sink.record());
}

}  // namespace vardek::asn

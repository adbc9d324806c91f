/*
 * Defines the DER layout of a build record as immutable codec values composed bottom-up. A record
 * is a CHOICE: [0] wraps a SEQUENCE of job, UUID, console lines, timestamps, result and output
 * files, and [1] is a NULL reserved slot. checked_path runs validate_path on a string codec.
 * numbered_case maps an explicitly tagged INTEGER onto one field of a result struct. der::map
 * converts between wire values and the record's own types. Each field codec is a separate global,
 * so stream.cpp can decode one field at a time.
 */
#pragma once
// The DER schema of a build record, shared by the decoder of whole records
// (asn.cpp) and the one that decodes a record as it arrives (stream.cpp).
#include <array>
#include <cstring>
#include <optional>

#include "platform/der/combinator.hpp"
#include "records/vardek.hpp"

namespace vardek::schema {

using der::Utf8String;
using der::Utf8View;

// A path codec over either string codec: the value must be a valid path.
template <der::Codec C>
auto checked_path(C text) {
  using T = typename C::value_type;
  // Decoding validates the decoded value and turns a failure into the codec's error. Encoding
  // hands the value back by reference without checking it.
  return der::map(
      std::move(text),
      [](T&& p) -> der::Result<T> {
        if (auto ok = validate_path(p); !ok) return std::unexpected(std::move(ok.error()));
        return std::move(p);
      },
      [](const T& p) -> const T& { return p; });
}

// The job's files are checked and dropped, so they are only viewed.
struct file_view {
  std::string_view path;
  std::string_view data;
};

// The paths are still validated even though the files are then dropped, so one bad path makes the
// whole job fail to decode.
inline const auto job_file_codec = der::sequence<file_view>(
    "", der::field(&file_view::path, checked_path(Utf8View{"path"})),
    der::field(&file_view::data, Utf8View{"data"}));

// On encode, the files field is always written as an empty SEQUENCE OF. On decode, each file is
// checked by job_file_codec and then discarded, since script_job has no place for files.
inline const auto job_codec = der::sequence<script_job>(
    "job", der::field(&script_job::name, Utf8String{"name"}),
    der::field(&script_job::script, Utf8String{"script"}),
    der::field<script_job>(
        der::sequence_of("files", job_file_codec),
        [](const script_job&) { return std::array<file_view, 0>{}; },
        [](script_job&, std::vector<file_view>&&) {}),
    der::optional_field<script_job>(
        Utf8String{"platform"},
        [](const script_job& j) { return std::optional<std::string_view>(j.platform); },
        [](script_job& j, std::optional<std::string>&& p) {
          // An absent platform decodes as "no-platform". The encode getter always returns a value,
          // so the field is always written, even when it holds that default.
          j.platform = p ? std::move(*p) : std::string("no-platform");
        }));

// The UUID travels as its 16 bytes, not as text.
inline const auto uuid_codec = der::map(
    Utf8View{"uuid"},
    [](std::string_view s) -> der::Result<base::Uuid> {
      base::Uuid u;
      // Any length other than u.bytes.size() is refused, so a UUID sent in its textual form fails
      // here.
      if (s.size() != u.bytes.size()) return std::unexpected(std::string("couldn't decode UUID"));
      std::memcpy(u.bytes.data(), s.data(), s.size());
      return u;
    },
    [](const base::Uuid& u) {
      // The view points at the Uuid's own storage and is valid only while `u` lives.
      return std::string_view(reinterpret_cast<const char*>(u.bytes.data()), u.bytes.size());
    });

inline const auto console_codec = der::sequence_of(
    "console", der::sequence<console_line>(
                   "", der::field(&console_line::delta, der::Integer<std::int64_t>{"delta"}),
                   der::field(&console_line::text, Utf8String{"data"})));

// Groups start and finish so they travel as one SEQUENCE, while exec keeps them as two separate
// members (see build_codec).
struct timestamps {
  base::Ptime started;
  base::Ptime finished;
};

inline const auto timestamps_codec = der::sequence<timestamps>(
    "timestamps", der::field(&timestamps::started, der::Time{"started"}),
    der::field(&timestamps::finished, der::Time{"finished"}));

// Exit codes and signal numbers share one shape: [n] EXPLICIT INTEGER.
template <class Case>
auto numbered_case(unsigned number, std::string_view label, int Case::*member) {
  // Decoding value-initialises a Case and sets only `member`. For example, numbered_case(1,
  // "Signalled", &Signalled::signal) reads [1] { INTEGER 9 } as Signalled{9}.
  return der::map(
      der::explicit_tag(number, der::Integer<int>{}, label),
      [member](int n) {
        Case c{};
        c.*member = n;
        return c;
      },
      [member](const Case& c) { return c.*member; });
}

// Tags 0 to 3 select Exited, Signalled, Stopped and Msg. stream.cpp's result_cases relies on these
// same labels in this same order.
inline const auto result_codec = der::choice(
    "result", numbered_case(0, "Exited", &Exited::code),
    numbered_case(1, "Signalled", &Signalled::signal), numbered_case(2, "Stopped", &Stopped::signal),
    der::map(
        der::explicit_tag(3, Utf8String{}, "Msg"), [](std::string&& s) { return Msg{std::move(s)}; },
        [](const Msg& m) -> const std::string& { return m.text; }));

// Kept as its own codec so each output file's path can be decoded on its own as it arrives.
inline const auto output_path_codec = checked_path(Utf8String{"path"});

inline const auto output_codec = der::sequence_of(
    "output", der::sequence<output_file>(
                  "", der::field(&output_file::path, output_path_codec),
                  der::field(&output_file::contents, Utf8String{"data"})));

// The order of these fields is the wire order. stream.cpp's fields table repeats the first five in
// the same order.
inline const auto build_codec = der::explicit_tag(
    0,
    der::sequence<exec>(
        "", der::field(&exec::job, job_codec), der::field(&exec::uuid, uuid_codec),
        der::field(&exec::console, console_codec),
        der::field<exec>(
            timestamps_codec, [](const exec& e) { return timestamps{e.start, e.finish}; },
            [](exec& e, timestamps&& t) {
              e.start = t.started;
              e.finish = t.finished;
            }),
        der::field(&exec::result, result_codec), der::field(&exec::data, output_codec)),
    "build");

inline constexpr std::string_view reserved_is_no_build = "the reserved alternative [1] is not a build";

// A [1] NULL decodes without error here. A caller that needs a build must refuse it itself, using
// reserved_is_no_build.
inline const auto record_codec = der::choice("", build_codec, der::explicit_tag(1, der::Null{}, "reserved"));


}  // namespace vardek::schema

/*
 * Checks the DER encoding and decoding of an exec record against layouts built by hand with small
 * TLV helpers that do not use the library. Parts holds the encoded pieces of one valid record, and
 * parts_exec holds the value that record stands for. Each case edits some pieces and compares
 * encode_exec, asn::decode_exec and the streaming decoder fed in several piece patterns. Further
 * tests check time truncation, round trips, the openssl asn1parse view of an encoding, randomly
 * mutated records, the streaming decoder's bound on held bytes and a sink that stops the decoding.
 */
#include "records/asn.hpp"
#include "records/stream.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace vardek;
// These are the units of base::Ptime's ps field in one millisecond and in one microsecond, used to
// build fractional times.
constexpr std::int64_t ms = base::ps_per_second / 1000;
constexpr std::int64_t us = base::ps_per_second / 1'000'000;

// DER written by hand, independently of the library under test.
std::string tlv(std::uint8_t identifier, std::string_view content) {
  // The output is the identifier byte, then a DER length in short form below 0x80, or 0x80 plus
  // the count of big-endian length bytes. For 516 bytes of content the length bytes are 02 04, so
  // the header is the identifier, 0x82, 0x02, 0x04.
  std::string out(1, static_cast<char>(identifier));
  if (content.size() < 0x80) {
    out += static_cast<char>(content.size());
  } else {
    std::string length;
    // Each step prepends the low byte and shifts until n is zero, so the length has no leading
    // zero byte.
    for (std::size_t n = content.size(); n != 0; n >>= 8) length.insert(length.begin(), static_cast<char>(n & 0xff));
    out += static_cast<char>(0x80 | length.size());
    out += length;
  }
  out += content;
  return out;
}
std::string seq(std::initializer_list<std::string> parts) {
  std::string content;
  for (const auto& p : parts) content += p;
  return tlv(0x30, content);
}
std::string utf8(std::string_view s) { return tlv(0x0c, s); }
std::string gtime(std::string_view s) { return tlv(0x18, s); }
std::string utime(std::string_view s) { return tlv(0x17, s); }
std::string ctx(unsigned n, std::string_view inner) { return tlv(static_cast<std::uint8_t>(0xa0 | n), inner); }
std::string integer(std::int64_t v) {
  // Builds the minimal two's-complement content from the low byte up. It stops once the bytes so
  // far hold the value with the right sign bit. For example, 127 gives 7f; 128 gives 00 80, since
  // 80 alone would read as negative; 2000 gives 07 d0; and -129 gives ff 7f.
  std::string content;
  for (;;) {
    content.insert(content.begin(), static_cast<char>(v & 0xff));
    const bool negative = (content.front() & 0x80) != 0;
    if ((v >= -128 && v < 0 && negative) || (v >= 0 && v < 128 && !negative)) break;
    v >>= 8;
  }
  return tlv(0x02, content);
}

// These output contents are not text: 516 bytes, enough to need a long-form length.
std::string binary_contents() {
  std::string b;
  for (int i = 0; i < 512; ++i) b.push_back(static_cast<char>((i * 7) & 0xff));
  b += "\xff\xfe\xc3\x28";  // never valid UTF-8
  return b;
}

const base::Uuid uuid = *base::parse_uuid("6f1b2a3c-4d5e-4f60-8a7b-9c0d1e2f3a4b");
// These are the UUID's 16 raw bytes, which the record stores inside a UTF8String.
std::string uuid_octets() { return std::string(reinterpret_cast<const char*>(uuid.bytes.data()), 16); }

// The pieces of a valid record; each case changes some of them.
struct Parts {
  std::string name = utf8("mirage-hello");
  std::string script = utf8("#!/bin/sh\necho hi\n");
  std::string files = seq({});
  std::string platform = utf8("debian-12");
  std::string uuid = utf8(uuid_octets());
  // Console lines are kept in list order rather than sorted by their first number, so the larger
  // number comes first.
  std::string console = seq({seq({integer(2'000'000), utf8("second line")}), seq({integer(1'000), utf8("first line")})});
  // Only the finish time has a fraction, and its .250 matches the 250 ms in parts_exec.
  std::string timestamps = seq({gtime("20240501102030Z"), gtime("20240501102545.250Z")});
  // Context tag [0] around an INTEGER is the exit alternative of the result, as ResultCases shows.
  std::string result = ctx(0, integer(0));
  std::string output = seq({seq({utf8("bin/hello.hvt"), utf8(binary_contents())}), seq({utf8("sha256"), utf8("x")})});

  // The job is encoded as name, script, files, platform, an order unlike the exec struct's. files
  // has no counterpart in exec.
  std::string job() const { return tlv(0x30, name + script + files + platform); }
  std::string build() const { return seq({job(), uuid, console, timestamps, result, output}); }
  // A whole record is the build wrapped in context tag [0]; tag [1] is the reserved alternative
  // tested below.
  std::string record() const { return ctx(0, build()); }
};

exec parts_exec() {
  return exec{
      .job = {.name = "mirage-hello", .platform = "debian-12", .script = "#!/bin/sh\necho hi\n"},
      .uuid = uuid,
      .console = {{2'000'000, "second line"}, {1'000, "first line"}},
      .start = *base::of_date_time({2024, 5, 1, 10, 20, 30}),
      .finish = *base::of_date_time({2024, 5, 1, 10, 25, 45}, 250 * ms),
      .result = Exited{0},
      .data = {{"bin/hello.hvt", binary_contents()}, {"sha256", "x"}},
  };
}

// The streaming decoder's result, fed in pieces of the given sizes in turn,
// with or without the input's length in advance.
std::expected<exec, std::string> stream_decode(std::string_view bytes, const std::vector<std::size_t>& pieces,
                                               bool length_known) {
  // The bound of 1 << 30 bytes is far above any input here, so the limit on held bytes never
  // decides these results.
  auto decoded = asn::exec_of_pieces(bytes, pieces, length_known, 1u << 30);
  if (!decoded) return std::unexpected(decoded.error().text);
  return std::move(*decoded);
}

const std::vector<std::vector<std::size_t>> piece_patterns = {{1u << 30}, {1}, {7, 1, 3}, {64}};

// Streamed, the record decodes to the same value or fails with the same
// text; without its length in advance, a failure may be worded otherwise.
void expect_stream_agrees(const std::string& input, const std::expected<exec, std::string>& whole) {
  // When the length is known, the streamed result (value or error text) must equal the whole-input
  // result. When it is not, only success and the value on success must agree.
  for (const auto& pieces : piece_patterns) {
    SCOPED_TRACE(::testing::Message() << "pieces of " << pieces.front() << (pieces.size() > 1 ? ", ..." : ""));
    EXPECT_EQ(stream_decode(input, pieces, true), whole);
    const auto unknown = stream_decode(input, pieces, false);
    // The failure message shows whichever side failed: if unknown succeeded, then whole holds the
    // error.
    ASSERT_EQ(unknown.has_value(), whole.has_value()) << (unknown ? whole.error() : unknown.error());
    if (whole) {
      EXPECT_EQ(*unknown, *whole);
    }
  }
}

TEST(ExecEncoding, MatchesTheLayoutWrittenByHand) {
  // Encoding parts_exec gives exactly the hand-built bytes, and decoding those bytes gives
  // parts_exec back.
  EXPECT_EQ(encode_exec(parts_exec()), Parts{}.record());
  const auto back = asn::decode_exec(Parts{}.record());
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, parts_exec());
}

struct EdgeCase {
  const char* name;
  std::function<std::string()> input;
  std::string error;                       // empty: the record decodes
  std::function<void(const exec&)> check;  // for records that decode
  bool error_is_prefix = false;
};

TEST(ExecDecoding, EdgeCases) {
  // with builds an input function that applies one edit to a fresh Parts and returns the whole
  // record, so each case starts from the valid layout.
  const auto with = [](std::function<void(Parts&)> change) {
    return [change] {
      Parts p;
      change(p);
      return p.record();
    };
  };
  // Error texts are compared whole unless error_is_prefix is set, in which case only the start is
  // fixed. A NUL in a path appears in the message as the escape \000.
  const std::vector<EdgeCase> cases = {
      {"absent platform", with([](Parts& p) { p.platform.clear(); }), "",
       [](const exec& e) {
         // An absent platform decodes to "no-platform", and encoding then writes that name out
         // explicitly.
         EXPECT_EQ(e.job.platform, "no-platform");
         Parts expected;
         expected.platform = utf8("no-platform");
         EXPECT_EQ(encode_exec(e), expected.record());
       }},
      {"job files are checked and dropped",
       with([](Parts& p) { p.files = seq({seq({utf8("etc/a"), utf8("xyz")}), seq({utf8("b"), utf8("")})}); }), "",
       [](const exec& e) {
         // The files are validated as paths but not kept, so the decoded value equals parts_exec.
         EXPECT_EQ(e, parts_exec());
         EXPECT_EQ(encode_exec(e), Parts{}.record());  // an empty "files" sequence again
       }},
      {"one extra zero byte", [] { return Parts{}.record() + '\0'; }, "trailing bytes"},
      {"UUID in its 36-byte text form", with([](Parts& p) { p.uuid = utf8(base::to_string(uuid)); }),
       "couldn't decode UUID"},
      {"UUID of 15 bytes", with([](Parts& p) { p.uuid = utf8(uuid_octets().substr(1)); }), "couldn't decode UUID"},
      {"empty output path", with([](Parts& p) { p.output = seq({seq({utf8(""), utf8("x")})}); }),
       "invalid path \"\": empty"},
      {"NUL in an output path", with([](Parts& p) { p.output = seq({seq({utf8(std::string("a\0b", 3)), utf8("x")})}); }),
       "invalid path \"a\\000b\": contains a NUL byte"},
      {"empty path among the job files", with([](Parts& p) { p.files = seq({seq({utf8(""), utf8("x")})}); }),
       "invalid path \"\": empty"},
      {"UTCTime timestamps",
       with([](Parts& p) { p.timestamps = seq({utime("240501102030Z"), utime("240501102545Z")}); }), "",
       [](const exec& e) {
         EXPECT_EQ(e.start, parts_exec().start);
         // UTCTime here has no fraction, so the finish loses the .250 that parts_exec has.
         // Re-encoding writes GeneralizedTime and leaves out the zero fraction.
         EXPECT_EQ(e.finish, *base::of_date_time({2024, 5, 1, 10, 25, 45}));
         Parts expected;
         expected.timestamps = seq({gtime("20240501102030Z"), gtime("20240501102545Z")});
         EXPECT_EQ(encode_exec(e), expected.record());
       }},
      {"times mixing both forms", with([](Parts& p) { p.timestamps = seq({utime("240501102030Z"), gtime("20240501102545.250Z")}); }),
       "", [](const exec& e) { EXPECT_EQ(e, parts_exec()); }},
      {"reserved alternative", [] { return ctx(1, tlv(0x05, "")); }, "the reserved alternative [1] is not a build"},
      {"reserved alternative, trailing byte", [] { return ctx(1, tlv(0x05, "")) + '\0'; }, "trailing bytes"},
      {"delta beyond 64 bits",
       with([](Parts& p) { p.console = seq({seq({tlv(0x02, std::string("\x01\0\0\0\0\0\0\0\0", 9)), utf8("x")})}); }),
       "INTEGER: int overflow: ", nullptr, true},
      {"exit code beyond int", with([](Parts& p) { p.result = ctx(0, integer(std::int64_t{1} << 31)); }),
       "INTEGER: int overflow: ", nullptr, true},
      {"empty console and output", with([](Parts& p) { p.console = seq({}); p.output = seq({}); }), "",
       [](const exec& e) {
         // An empty console and an empty output list both decode to empty vectors.
         EXPECT_TRUE(e.console.empty());
         EXPECT_TRUE(e.data.empty());
       }},
      {"output missing", [] { Parts p; return ctx(0, tlv(0x30, p.job() + p.uuid + p.console + p.timestamps + p.result)); },
       "build.output: expected SEQUENCE, found end of input", nullptr, true},
      {"element after output",
       [] {
         // The build sequence gets an INTEGER after output, which the decoder rejects as an extra
         // component.
         Parts p;
         return ctx(0, tlv(0x30, p.job() + p.uuid + p.console + p.timestamps + p.result + p.output + integer(1)));
       },
       "build: unexpected INTEGER after the last component", nullptr, true},
      {"platform of another type", with([](Parts& p) { p.platform = integer(1); }),
       "build.job: unexpected INTEGER after the last component", nullptr, true},
      {"result outside the CHOICE", with([](Parts& p) { p.result = ctx(4, integer(0)); }),
       "build.result: no alternative of the CHOICE matches [4]", nullptr, true},
      {"build without its [0]", [] { return Parts{}.build(); }, "no alternative of the CHOICE matches SEQUENCE",
       nullptr, true},
      {"empty input", [] { return std::string(); }, "expected a CHOICE, found end of input", nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // input() is called again for the streamed runs; each call rebuilds the same bytes.
    const auto r = asn::decode_exec(c.input());
    expect_stream_agrees(c.input(), r);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error();
      if (c.check) c.check(*r);
    } else if (c.error_is_prefix) {
      ASSERT_FALSE(r.has_value());
      // rfind from position 0 can only match at the start, so this checks that c.error is a
      // prefix.
      EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(ExecDecoding, ResultCases) {
  // The context tag selects the alternative: [0] Exited, [1] Signalled, [2] Stopped and [3] Msg
  // carrying a UTF8String. The empty message counts as a value.
  const std::vector<std::pair<std::string, execution_result>> cases = {
      {ctx(0, integer(0)), Exited{0}},       {ctx(0, integer(-1)), Exited{-1}},
      {ctx(0, integer(255)), Exited{255}},   {ctx(1, integer(9)), Signalled{9}},
      {ctx(2, integer(1)), Stopped{1}},      {ctx(3, utf8("timeout")), Msg{"timeout"}},
      {ctx(3, utf8("")), Msg{""}},
  };
  for (const auto& [encoded, result] : cases) {
    SCOPED_TRACE(pp_execution_result(result));
    Parts p;
    p.result = encoded;
    const auto r = asn::decode_exec(p.record());
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->result, result);
    // Re-encoding reproduces the input bytes, so decoding and encoding agree byte for byte on
    // every alternative listed.
    EXPECT_EQ(encode_exec(*r), p.record());
  }
}

TEST(ExecEncoding, TimesCarryTruncatedMillisecondsOnlyWhenFractional) {
  exec e = parts_exec();
  const base::Ptime second = *base::of_date_time({2024, 5, 1, 10, 20, 30});
  // 123,456 microseconds past the second is written as .123, so milliseconds are truncated, not
  // rounded. The finish, exactly on the second, gets no fraction.
  e.start = {second.day, second.ps + 123'456 * us};
  e.finish = second;
  const std::string b = encode_exec(e);
  // Start and finish are adjacent in the timestamps sequence, so their concatenation must appear
  // in the encoding.
  EXPECT_NE(b.find(gtime("20240501102030.123Z") + gtime("20240501102030Z")), std::string::npos);
}

TEST(ExecEncoding, RoundTripKeepsEverythingButSubMillisecondParts) {
  exec e = parts_exec();
  // The explicit length of 21 keeps the embedded NUL byte and the other raw bytes in the script.
  e.job.script = std::string("bytes \x00\x01\xfe" " as they are", 21);
  e.console.clear();
  // Fifty lines in decreasing order of their first number show that the order is kept as given.
  for (int i = 50; i > 0; --i) e.console.push_back({i * 1'000'000'000LL, "line " + std::to_string(i)});
  std::mt19937 rng(7);
  // These are 3 MiB of pseudo-random bytes from a fixed seed, so the output file needs a
  // multi-byte length and every run sees the same bytes.
  std::string big(3 << 20, '\0');
  for (auto& c : big) c = static_cast<char>(rng());
  e.data.push_back({"bin/big.bin", big});
  e.result = Msg{"out of time"};
  const base::Ptime start = *base::of_date_time({1999, 12, 31, 23, 59, 59}, 999'999'999'999);
  const base::Ptime finish = *base::of_date_time({2000, 1, 1, 0, 0, 0}, 400 * us + 17);
  e.start = start;
  e.finish = finish;

  const auto back = asn::decode_exec(encode_exec(e));
  ASSERT_TRUE(back.has_value()) << back.error();
  // Times keep whole milliseconds. start drops its sub-millisecond remainder, start.ps % ms.
  // finish lies 400 us plus 17 units into its day, below one millisecond, so it comes back as ps 0
  // on the same day.
  EXPECT_EQ(back->start, (base::Ptime{start.day, start.ps - start.ps % ms}));
  EXPECT_EQ(back->finish, (base::Ptime{finish.day, 0}));
  // Everything else, including the script's raw bytes and the Msg result, must survive unchanged.
  exec expected = e;
  expected.start = back->start;
  expected.finish = back->finish;
  EXPECT_EQ(*back, expected);  // console order and binary contents included
}

TEST(ConsoleEncoding, RoundTripInListOrder) {
  const std::vector<console_line> console = {{30, "c"}, {20, "b"}, {10, ""}, {-5, "\xff"}};
  // console_to_str encodes a console list on its own, as a sequence of (INTEGER, UTF8String) pairs
  // in list order, including negative numbers and empty text.
  const std::string b = asn::console_to_str(console);
  EXPECT_EQ(b, seq({seq({integer(30), utf8("c")}), seq({integer(20), utf8("b")}), seq({integer(10), utf8("")}),
                    seq({integer(-5), utf8("\xff")})}));
  EXPECT_EQ(asn::decode_console(b), console);
  // Decoding rejects a trailing byte and accepts an empty sequence as an empty list.
  EXPECT_EQ(asn::decode_console(b + '\0').error(), "trailing bytes");
  EXPECT_EQ(asn::decode_console(seq({})), std::vector<console_line>{});
}

// One line of `openssl asn1parse` output.
struct Parsed {
  // The fields hold the byte offset, nesting depth, header length, content length, whether the
  // element is constructed, the type name, and the text after the second colon (empty when there
  // is none).
  std::size_t offset, depth, header, length;
  bool constructed;
  std::string type, value;
};

std::vector<Parsed> asn1parse(const std::string& der) {
  // The DER goes to a file under the build directory named after the process id, so concurrent
  // test processes use separate files. The file is removed after the run.
  const std::filesystem::path dir = std::filesystem::path(VARDEK_BINARY_DIR) / "tests" / "records";
  std::filesystem::create_directories(dir);
  const std::filesystem::path file = dir / ("record-" + std::to_string(::getpid()) + ".der");
  std::ofstream(file, std::ios::binary) << der;
  // stderr is merged into the pipe, so openssl's own message reaches the exception text. The test
  // needs openssl on the PATH.
  const std::string command = "openssl asn1parse -inform DER -in '" + file.string() + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run: " + command);
  std::string out;
  char buffer[4096];
  // Reading continues until fread returns 0; pclose then yields the command's exit status.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  const int status = ::pclose(pipe);
  std::filesystem::remove(file);
  if (status != 0) throw std::runtime_error("openssl asn1parse failed:\n" + out);
  // Captures offset, d=, hl=, l=, cons or prim, the type with trailing spaces trimmed by the lazy
  // match, and the optional value after a second colon. Any other line throws.
  static const std::regex line(R"(^\s*(\d+):d=(\d+)\s+hl=(\d+)\s+l=\s*(\d+)\s+(cons|prim):\s+(.*?)\s*(?::(.*))?$)");
  std::vector<Parsed> parsed;
  std::istringstream lines(out);
  for (std::string l; std::getline(lines, l);) {
    std::smatch m;
    if (!std::regex_match(l, m, line)) throw std::runtime_error("unexpected asn1parse line: " + l);
    parsed.push_back({std::stoul(m[1]), std::stoul(m[2]), std::stoul(m[3]), std::stoul(m[4]), m[5] == "cons",
                      m[6], m[7]});
  }
  return parsed;
}

TEST(ExecEncoding, AnIndependentDecoderAgrees) {
  const exec e{
      .job = {.name = "hello", .platform = "linux", .script = "echo"},
      .uuid = *base::parse_uuid("30313233-3435-3637-3839-616263646566"),  // printable octets
      .console = {{2000, "second"}, {1000, "first"}},
      .start = *base::of_date_time({2024, 5, 1, 10, 20, 30}, 123'456 * us),
      .finish = *base::of_date_time({2024, 5, 1, 10, 25, 45}),
      .result = Exited{0},
      .data = {{"bin/hello", "hi"}},
  };
  const std::string der = encode_exec(e);
  const std::vector<Parsed> parsed = asn1parse(der);

  // Each line becomes its depth and type, plus length and value for primitive elements.
  // Constructed lengths are checked separately below.
  std::vector<std::string> shape;
  for (const auto& p : parsed)
    shape.push_back(std::to_string(p.depth) + " " + p.type + (p.constructed ? "" : " " + std::to_string(p.length) + " :" + p.value));
  const std::vector<std::string> expected = {
      "0 cont [ 0 ]",
      "1 SEQUENCE",
      "2 SEQUENCE",
      "3 UTF8STRING 5 :hello",
      "3 UTF8STRING 4 :echo",
      "3 SEQUENCE",
      "3 UTF8STRING 5 :linux",
      "2 UTF8STRING 16 :0123456789abcdef",
      "2 SEQUENCE",
      "3 SEQUENCE",
      "4 INTEGER 2 :07D0",
      "4 UTF8STRING 6 :second",
      "3 SEQUENCE",
      "4 INTEGER 2 :03E8",
      "4 UTF8STRING 5 :first",
      "2 SEQUENCE",
      "3 GENERALIZEDTIME 19 :20240501102030.123Z",
      "3 GENERALIZEDTIME 15 :20240501102545Z",
      "2 cont [ 0 ]",
      "3 INTEGER 1 :00",
      "2 SEQUENCE",
      "3 SEQUENCE",
      "4 UTF8STRING 9 :bin/hello",
      "4 UTF8STRING 2 :hi",
  };
  EXPECT_EQ(shape, expected);

  // Lengths: the record fills the file, and every constructed element is
  // exactly filled by its children.
  ASSERT_FALSE(parsed.empty());
  EXPECT_EQ(parsed[0].header + parsed[0].length, der.size());
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    if (!parsed[i].constructed) continue;
    std::size_t children = 0;
    // The children of element i are the following lines deeper than it, up to the first line that
    // is not. Only direct children, one level deeper, are summed, each as header plus length.
    for (std::size_t j = i + 1; j < parsed.size() && parsed[j].depth > parsed[i].depth; ++j)
      if (parsed[j].depth == parsed[i].depth + 1) children += parsed[j].header + parsed[j].length;
    EXPECT_EQ(children, parsed[i].length) << "element at offset " << parsed[i].offset;
  }
  // Index 5 is the files SEQUENCE, after the record tag, the build, the job, the job's name and
  // its script.
  EXPECT_EQ(parsed[5].length, 0u);  // the empty "files" sequence
}

std::string mutate(std::string s, std::mt19937& rng) {
  // pick returns a uniform index below n, and 0 when n is 0, so the distribution is never built
  // with n - 1 wrapped around.
  const auto pick = [&](std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  // Applies one to three edits, stopping early if the string becomes empty.
  const int rounds = 1 + static_cast<int>(pick(3));
  for (int k = 0; k < rounds && !s.empty(); ++k) {
    const std::size_t at = pick(s.size());
    // The edits are: flip one bit, replace a byte, erase one to four bytes, insert one to three
    // copies of one byte, truncate at the position, or copy up to eight bytes from elsewhere to
    // the position.
    switch (pick(6)) {
      case 0: s[at] = static_cast<char>(s[at] ^ (1 << pick(8))); break;
      case 1: s[at] = static_cast<char>(pick(256)); break;
      case 2: s.erase(at, 1 + pick(4)); break;
      case 3: s.insert(at, 1 + pick(3), static_cast<char>(pick(256))); break;
      case 4: s.resize(at); break;
      default: s.insert(at, s.substr(pick(s.size()), 1 + pick(8))); break;
    }
  }
  return s;
}

TEST(ExecDecoding, MutatedRecordsNeverCrashNorPassWithTrailingBytes) {
  Parts msg;
  msg.result = ctx(3, utf8("killed"));
  msg.timestamps = seq({utime("240501102030Z"), gtime("20240501102545.250Z")});
  msg.files = seq({seq({utf8("a"), utf8("b")})});
  msg.output = seq({seq({utf8("a"), utf8("")})});
  // The seeds are the plain record, a variant with a Msg result, mixed time forms and non-empty
  // files, and the reserved alternative. Mutants rotate through them.
  const std::vector<std::string> seeds = {Parts{}.record(), msg.record(), ctx(1, tlv(0x05, ""))};
  // The fixed seed keeps the 4000 mutants the same on every run.
  std::mt19937 rng(20240501);
  int accepted = 0;
  for (int i = 0; i < 4000; ++i) {
    const std::string m = mutate(seeds[static_cast<std::size_t>(i) % seeds.size()], rng);
    const auto r = asn::decode_exec(m);
    // Random piece sizes of 1 to 40 bytes, then 1 to 3, vary where the stream is split.
    const std::vector<std::size_t> pieces = {1 + rng() % 40, 1 + rng() % 3};
    EXPECT_EQ(stream_decode(m, pieces, true), r) << i;
    EXPECT_EQ(stream_decode(m, pieces, false).has_value(), r.has_value()) << i;
    if (!r) {
      EXPECT_FALSE(r.error().empty());
      continue;
    }
    ++accepted;
    // Any accepted mutant must still reject one extra byte with exactly this message.
    EXPECT_EQ(asn::decode_exec(m + '\0').error(), "trailing bytes") << i;
    // What decodes, encodes back to a record that decodes to the same value.
    EXPECT_EQ(asn::decode_exec(encode_exec(*r)), *r) << i;
  }
  // The number of accepted mutants is recorded as a test property, with no expected value.
  RecordProperty("accepted", accepted);
}

TEST(ExecStreaming, HoldsOnlyTheSmallPartsWithinItsBound) {
  Parts p;
  // The record has a 5000-byte console line and a 100,000-byte output file.
  p.console = seq({seq({integer(1), utf8(std::string(5000, 'c'))})});
  p.output = seq({seq({utf8("bin/big"), utf8(std::string(100000, 'b'))})});
  const std::string record = p.record();
  struct Case {
    std::uint64_t limit;
    bool accepted;
  };
  // The console and the job are held; the 100,000 bytes of the file never are.
  for (const Case& k : std::vector<Case>{{6000, true}, {4000, false}}) {
    // A limit of 6000 bytes fits the job and the console line, while 4000 does not. The failure
    // then names build.console as the part that would not fit.
    asn::ExecCollector sink;
    // The decoder gets the record's length in advance and the limit as its bound on held bytes.
    asn::ExecDecoder decoder(sink, record.size(), k.limit);
    auto fed = decoder.feed(record);
    // finish runs only after a successful feed, to report a record that is still incomplete.
    if (fed) fed = decoder.finish();
    EXPECT_EQ(fed.has_value(), k.accepted) << k.limit;
    if (!k.accepted) {
      EXPECT_EQ(fed.error().kind, asn::StreamError::Kind::TooLarge);
      EXPECT_EQ(fed.error().text.rfind("build.console: ", 0), 0u) << fed.error().text;
    }
  }
}

TEST(ExecStreaming, ASinkThatStopsEndsTheDecoding) {
  // This sink collects as usual but counts file_data calls and refuses to go on at the end of the
  // first file.
  struct StopAtData final : asn::ExecCollector {
    int pieces = 0;
    bool file_data(std::string_view piece) override {
      ++pieces;
      return ExecCollector::file_data(piece);
    }
    bool file_end() override { return false; }
  } sink;
  asn::ExecDecoder decoder(sink, std::nullopt, 1u << 20);
  // Fed whole, the first file's contents arrive as one piece. Then file_end returns false, and
  // decoding stops with Kind::Stopped.
  const auto fed = decoder.feed(Parts{}.record());
  ASSERT_FALSE(fed);
  EXPECT_EQ(fed.error().kind, asn::StreamError::Kind::Stopped);
  EXPECT_EQ(sink.pieces, 1);
  // The collector keeps the file it finished before stopping.
  EXPECT_EQ(sink.record().data.size(), 1u);
  EXPECT_FALSE(decoder.feed("more")) << "nothing is taken after a failure";
}

}  // namespace

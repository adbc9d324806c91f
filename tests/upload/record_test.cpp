// The streamed record against the whole-record encoder and the server's
// decoders, and the collection of output files from a real directory.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "records/asn.hpp"
#include "records/stream.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/param_names.hpp"
#include "upload/record.hpp"

namespace {

namespace fs = std::filesystem;

std::string patterned(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed + i / 257) % 256);
  return s;
}

vardek::exec head() {
  return vardek::exec{
      .job = {.name = "hello", .platform = "debian-12", .script = "make all\n"},
      .uuid = base::uuid_v4(),
      .console = {{.delta = 2'000'000, .text = "done"}, {.delta = 1'000, .text = "building"}},
      .start = *base::of_date_time({2026, 1, 2, 3, 4, 5}, 123'000'000'000),  // records keep milliseconds
      .finish = *base::of_date_time({2026, 1, 2, 3, 5, 0}),
      .result = vardek::Exited{3},
      .data = {},
  };
}

// Reads the whole body in pieces of the given size.
std::string drain(upload::Body& body, std::size_t piece) {
  std::string out;
  std::vector<char> buffer(piece);
  for (;;) {
    auto n = body.read(buffer);
    if (!n) throw std::runtime_error(model::error_text(n.error()));
    if (*n == 0) return out;
    out.append(buffer.data(), *n);
  }
}

struct FilesCase {
  std::string name;
  std::vector<std::pair<std::string, std::size_t>> files;  // path, size
};

class StreamedRecord : public ::testing::TestWithParam<FilesCase> {};

// The sizes straddle the length forms of DER (short, one, two and three
// length octets), so every header the stream computes is checked.
TEST_P(StreamedRecord, IsTheWholeRecordEncodingByteForByte) {
  harness::TempDir dir;
  vardek::exec whole = head();
  unsigned seed = 0;
  for (const auto& [path, size] : GetParam().files) {
    fs::create_directories(fs::path(dir.path() + "/" + path).parent_path());
    std::string contents = patterned(size, seed++);
    harness::write_file(dir / path, contents);
    whole.data.push_back({.path = path, .contents = std::move(contents)});
  }
  std::ranges::sort(whole.data, {}, &vardek::output_file::path);
  auto files = upload::collect_outputs(dir.path());
  ASSERT_TRUE(files) << model::error_text(files.error());
  auto body = upload::Body::record(whole, *files);
  const std::string expected = vardek::encode_exec(whole);
  EXPECT_EQ(body.size(), expected.size());
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 16}) {
    body.rewind();
    ASSERT_EQ(drain(body, piece), expected) << "pieces of " << piece;
  }
  auto decoded = vardek::asn::decode_exec(expected);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, whole);
}

INSTANTIATE_TEST_SUITE_P(
    All, StreamedRecord,
    ::testing::Values(FilesCase{"no_files", {}}, FilesCase{"empty_file", {{"empty", 0}}},
                      FilesCase{"short_lengths", {{"bin/hello.hvt", 100}, {"a", 127}}},
                      FilesCase{"one_length_octet", {{"x/128", 128}, {"x/255", 255}}},
                      FilesCase{"two_length_octets", {{"big/256", 256}, {"big/65535", 65535}}},
                      FilesCase{"three_length_octets", {{"bin/app", 65536}, {"deep/er/still/f", 70000}}}),
    test_support::param_names([](const FilesCase& c) { return c.name; }));

// A file that changes size between measuring and sending would make the
// lengths lie; the body stops with the file's name instead.
TEST(StreamedRecord, AFileThatChangedSizeFailsTheBody) {
  struct Case {
    std::string change;
    std::size_t new_size;
  };
  for (const Case& c : {Case{"grew", 20}, Case{"shrank", 5}}) {
    harness::TempDir dir;
    harness::write_file(dir / "f", std::string(10, 'a'));
    auto files = upload::collect_outputs(dir.path());
    ASSERT_TRUE(files);
    harness::write_file(dir / "f", std::string(c.new_size, 'b'));
    auto body = upload::Body::record(head(), *files);
    std::vector<char> buffer(4096);
    model::Result<std::size_t> n = 1;
    while (n && *n > 0) n = body.read(buffer);
    ASSERT_FALSE(n) << c.change;
    EXPECT_NE(model::error_text(n.error()).find(c.change), std::string::npos) << model::error_text(n.error());
  }
}

TEST(CollectOutputs, TakesRegularFilesOnlySortedByRelativePath) {
  harness::TempDir dir;
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "sub/empty");
  harness::write_file(dir / "bin/z", "z");
  harness::write_file(dir / "a.txt", "aa");
  harness::write_file(dir / "sub/b", "bbb");
  fs::create_symlink(dir / "a.txt", dir / "link");
  fs::create_symlink(dir / "sub", dir / "dirlink");
  ::mkfifo((dir / "fifo").c_str(), 0600);
  auto files = upload::collect_outputs(dir.path());
  ASSERT_TRUE(files) << model::error_text(files.error());
  std::vector<std::pair<std::string, std::uint64_t>> got;
  for (const auto& f : *files) got.emplace_back(f.path, f.size);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::uint64_t>>{{"a.txt", 2}, {"bin/z", 1}, {"sub/b", 3}}));
}

TEST(CollectOutputs, AMissingDirectoryHoldsNoFiles) {
  harness::TempDir dir;
  auto files = upload::collect_outputs(dir / "absent");
  ASSERT_TRUE(files);
  EXPECT_TRUE(files->empty());
}

TEST(CollectOutputs, ANameTheServerWouldRefuseIsNamed) {
  harness::TempDir dir;
  harness::write_file(dir / "bad\nname", "x");
  auto files = upload::collect_outputs(dir.path());
  ASSERT_FALSE(files);
  EXPECT_NE(model::error_text(files.error()).find("control character"), std::string::npos);
}

// A record body written to a file decodes with the server's streaming
// decoder, which is what `vardek-upload send` checks before sending.
TEST(StreamedRecord, WrittenToAFileDecodesAsItArrives) {
  harness::TempDir dir;
  fs::create_directories(dir / "out/bin");
  harness::write_file(dir / "out/bin/app", patterned(300'000, 1));
  auto files = upload::collect_outputs(dir / "out");
  ASSERT_TRUE(files);
  auto body = upload::Body::record(head(), *files);
  const int fd = ::open((dir / "rec").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  auto written = upload::write_body(body, fd);
  ::close(fd);
  ASSERT_TRUE(written);
  const std::string bytes = harness::read_file(dir / "rec");
  const std::size_t pieces[] = {4096};
  auto decoded = vardek::asn::exec_of_pieces(bytes, pieces, true, 1 << 20);
  ASSERT_TRUE(decoded) << decoded.error().text;
  ASSERT_EQ(decoded->data.size(), 1u);
  EXPECT_EQ(decoded->data[0].contents, patterned(300'000, 1));
}

}  // namespace

#pragma once
// The body of an upload, produced piece by piece: a build record whose
// output files are read from disk only as the bytes are sent, or one file
// alone. Every length is computed from the files' sizes first, so memory
// does not grow with the artifacts; a file that changes size in between
// fails the reading instead of sending a record that lies.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "db/representation.hpp"
#include "model/error.hpp"
#include "records/vardek.hpp"

namespace upload {

// A regular file under the output directory.
struct OutputFile {
  std::string path;              // relative to the output directory, as the record carries it
  std::filesystem::path source;  // where it is read from
  std::uint64_t size = 0;
};

// Bounds on what is collected, which a build could push without end.
inline constexpr std::size_t max_output_files = 100'000;

// Every regular file under `dir` (symbolic links are not followed), sorted
// by path. A directory that does not exist holds no files; a path the
// record cannot carry, or one the server would refuse, fails with its name.
model::Result<std::vector<OutputFile>> collect_outputs(const std::filesystem::path& dir);

// The files the server keeps as the build's artifacts (model::not_interesting
// left out), each read once to hash it: the subjects of a signed statement.
model::Result<std::vector<representation::file>> artifact_digests(const std::vector<OutputFile>& files);

// A body read piece by piece, from the start again for each attempt.
class Body {
 public:
  // The record: `head` with its data empty, then the files in order.
  static Body record(const vardek::exec& head, std::vector<OutputFile> files);
  // One file's bytes.
  static Body file(OutputFile file);
  // Bytes held in memory.
  static Body text(std::string bytes);

  std::uint64_t size() const { return size_; }
  // Back to the first byte.
  void rewind();
  // Fills `out` with the next bytes; 0 at the end. Fails when a file cannot
  // be read, or holds more or fewer bytes than when it was measured.
  model::Result<std::size_t> read(std::span<char> out);

 private:
  using Part = std::variant<std::string, OutputFile>;
  explicit Body(std::vector<Part> parts);
  model::Result<std::size_t> read_file(const OutputFile& f, std::span<char> out);
  model::Result<void> check_file_end(const OutputFile& f);

  std::vector<Part> parts_;
  std::uint64_t size_ = 0;
  std::size_t part_ = 0;         // the part being read
  std::uint64_t part_offset_ = 0;
  int fd_ = -1;                  // of the file part being read
  std::shared_ptr<void> closer_;  // closes fd_
};

// Writes the body to a file descriptor; fails on the first read or write error.
model::Result<void> write_body(Body& body, int fd);

}  // namespace upload

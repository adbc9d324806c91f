/*
 * Builds upload bodies whose DER framing is computed in advance from file sizes, so file bytes are
 * streamed rather than loaded. collect_outputs lists and measures the output files. Body::record
 * wraps them in one front string plus, for each file, a header string followed by the file itself.
 * Body::read walks these parts in order, opening each file only when it is reached and checking
 * that it ends exactly at its measured size. write_body rewinds a body and copies it to a
 * descriptor; artifact_digests hashes the files in a separate pass.
 */
#include "upload/record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "model/error.hpp"
#include "model/outputs.hpp"
#include "platform/base/quote.hpp"
#include "platform/base/sha256.hpp"
#include "platform/fs/fs.hpp"
#include "platform/der/wire.hpp"
#include "records/asn.hpp"

namespace upload {

namespace fs = std::filesystem;

namespace {

// What the server refuses in a path beyond what the record can carry: a
// control character (segments are never empty, "." or ".." here).
std::optional<std::string> path_problem(const std::string& path) {
  // The record's own path rules are checked first and their message wins over the
  // control-character check.
  if (auto ok = vardek::validate_path(path); !ok) return ok.error();
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7f) return std::string("a control character");
  return std::nullopt;
}

std::string header(std::uint8_t identifier, std::uint64_t length) {
  std::string out;
  der::Writer(out).header(identifier, static_cast<std::size_t>(length));
  return out;
}

// The full encoded size of an element is its header plus its content; under DER's short form, a
// 5-byte content takes 2 header bytes, giving 7.
std::uint64_t element_size(std::uint64_t content) { return der::header_size(content) + content; }

// The encoded head fields (job to result) of a record: its encoding with no
// files, less the two outer headers and the empty output list.
std::string head_fields(const vardek::exec& head) {
  // Encoding with no data leaves the output list last as an empty SEQUENCE OF; cutting away the
  // two outer headers and those trailing bytes leaves only the head fields, which record then
  // re-wraps with lengths that include the files.
  vardek::exec empty = head;
  empty.data.clear();
  const std::string whole = vardek::encode_exec(empty);
  const auto outer = der::read_header(whole).value();
  const auto inner = der::read_header(std::string_view(whole).substr(outer.size)).value();
  const std::size_t begin = outer.size + inner.size;
  return whole.substr(begin, whole.size() - begin - 2);  // the last two bytes: 30 00
}

}  // namespace

model::Result<std::vector<OutputFile>> collect_outputs(const fs::path& dir) {
  std::vector<OutputFile> files;
  std::error_code ec;
  // symlink_status does not follow a link, and a missing directory gives an empty list rather than
  // an error.
  if (!fs::exists(fs::symlink_status(dir, ec))) return files;
  fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec);
  if (ec) return model::message(fmt::format("cannot read {}: {}", base::quoted_utf8(dir.string()), ec.message()));
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Iteration errors leave the loop and are reported after it.
    if (ec) break;
    const auto status = it->symlink_status(ec);
    // Symbolic links, directories and special files are skipped.
    if (ec || !fs::is_regular_file(status)) continue;
    OutputFile f{.path = it->path().lexically_relative(dir).generic_string(), .source = it->path(), .size = 0};
    f.size = it->file_size(ec);
    if (ec) break;
    if (auto problem = path_problem(f.path))
      return model::message(fmt::format("output file {} cannot be uploaded: {}", base::quoted_utf8(f.path), *problem));
    // Checked before the push, so the 100,000th file is accepted and the next one fails.
    if (files.size() == max_output_files)
      return model::message(fmt::format("more than {} files under {}", max_output_files, base::quoted_utf8(dir.string())));
    files.push_back(std::move(f));
  }
  if (ec) return model::message(fmt::format("cannot read {}: {}", base::quoted_utf8(dir.string()), ec.message()));
  // Sorting makes the record independent of the order the directory is read in.
  std::ranges::sort(files, {}, &OutputFile::path);
  return files;
}

// size_ adds string lengths and measured file sizes; read delivers exactly this many bytes or
// fails.
Body::Body(std::vector<Part> parts) : parts_(std::move(parts)) {
  for (const auto& p : parts_)
    size_ += std::visit([](const auto& x) -> std::uint64_t {
      if constexpr (std::is_same_v<std::decay_t<decltype(x)>, std::string>) return x.size();
      else return x.size;
    }, p);
}

Body Body::record(const vardek::exec& head, std::vector<OutputFile> files) {
  // Each file is SEQUENCE { UTF8String path, UTF8String data }, in a
  // SEQUENCE OF after the head fields, inside SEQUENCE and [0].
  std::vector<Part> parts;
  std::uint64_t outputs = 0;
  std::vector<std::string> item_heads;
  for (const auto& f : files) {
    // For path "a" and a 3-byte file, the item content is 3 + 5 = 8 bytes and its element is 10.
    // item_head carries only the data string's header; the file's bytes follow as their own part.
    const std::uint64_t item = element_size(f.path.size()) + element_size(f.size);
    std::string item_head = header(der::id::sequence, item) + header(der::id::utf8_string, f.path.size()) + f.path +
                            header(der::id::utf8_string, f.size);
    outputs += element_size(item);
    item_heads.push_back(std::move(item_head));
  }
  std::string fields = head_fields(head);
  // The SEQUENCE holds the head fields plus the whole SEQUENCE OF outputs, and [0] wraps that
  // SEQUENCE.
  const std::uint64_t exec_content = fields.size() + element_size(outputs);
  std::string front = header(der::id::context(0), element_size(exec_content)) + header(der::id::sequence, exec_content) +
                      std::move(fields) + header(der::id::sequence, outputs);
  parts.emplace_back(std::move(front));
  // The parts are the front, then each file's header string followed by the file part.
  for (std::size_t i = 0; i < files.size(); ++i) {
    parts.emplace_back(std::move(item_heads[i]));
    parts.emplace_back(std::move(files[i]));
  }
  return Body(std::move(parts));
}

Body Body::file(OutputFile file) {
  std::vector<Part> parts;
  parts.emplace_back(std::move(file));
  return Body(std::move(parts));
}

Body Body::text(std::string bytes) {
  std::vector<Part> parts;
  parts.emplace_back(std::move(bytes));
  return Body(std::move(parts));
}

model::Result<std::vector<representation::file>> artifact_digests(const std::vector<OutputFile>& files) {
  std::vector<representation::file> out;
  for (const OutputFile& f : files) {
    if (model::not_interesting(f.path)) continue;
    auto fd = files::open_read(f.source.string());
    if (!fd) return model::message(fd.error());
    base::Sha256 hash;
    std::vector<char> piece(1 << 18);
    std::uint64_t size = 0;
    for (;;) {
      const ssize_t n = ::read(fd->get(), piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return model::message(fmt::format("cannot read {}: {}", base::quoted(f.source.string()), std::strerror(errno)));
      if (n == 0) break;
      hash.update({piece.data(), static_cast<std::size_t>(n)});
      size += static_cast<std::uint64_t>(n);
    }
    // The size is counted from the bytes actually read, not taken from the measured size.
    out.push_back({f.path, hash.finish(), static_cast<std::int64_t>(size)});
  }
  return out;
}

void Body::rewind() {
  // Releasing closer_ lets its deleter close the descriptor of a partly read file, so the next
  // read reopens from the start.
  closer_.reset();
  fd_ = -1;
  part_ = 0;
  part_offset_ = 0;
}

model::Result<std::size_t> Body::read(std::span<char> out) {
  while (part_ < parts_.size()) {
    const Part& part = parts_[part_];
    if (const auto* bytes = std::get_if<std::string>(&part)) {
      const std::size_t n = std::min<std::uint64_t>(out.size(), bytes->size() - part_offset_);
      std::memcpy(out.data(), bytes->data() + part_offset_, n);
      part_offset_ += n;
      if (part_offset_ == bytes->size()) {
        ++part_;
        part_offset_ = 0;
      }
      // An empty string part gives n == 0 and is skipped, so 0 comes back only at the end or for
      // an empty out.
      if (n > 0 || out.empty()) return n;
      continue;
    }
    const auto& f = std::get<OutputFile>(part);
    // Once the measured size is reached, the file must end there.
    if (part_offset_ == f.size) {
      VK_TRY(check_file_end(f));
      ++part_;
      part_offset_ = 0;
      continue;
    }
    // Reads are capped at the measured size, so bytes added to a file are never sent.
    const std::size_t n = VK_TRY(read_file(f, out.first(std::min<std::uint64_t>(out.size(), f.size - part_offset_))));
    part_offset_ += n;
    return n;
  }
  return 0;
}

model::Result<std::size_t> Body::read_file(const OutputFile& f, std::span<char> out) {
  if (fd_ < 0) {
    fd_ = ::open(f.source.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0)
      return model::message(fmt::format("cannot open {}: {}", base::quoted_utf8(f.source.string()), std::strerror(errno)));
    // The pointer is null; only the deleter matters, closing the captured descriptor on release.
    closer_ = std::shared_ptr<void>(nullptr, [fd = fd_](void*) { ::close(fd); });
  }
  for (;;) {
    const ssize_t n = ::read(fd_, out.data(), out.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return model::message(fmt::format("cannot read {}: {}", base::quoted_utf8(f.source.string()), std::strerror(errno)));
    // An end of file before the measured size means the file shrank; an empty out skips this
    // check, so check_file_end can use the call just to open the file.
    if (n == 0 && !out.empty())
      return model::message(fmt::format("{} shrank while it was being sent", base::quoted_utf8(f.source.string())));
    return static_cast<std::size_t>(n);
  }
}

model::Result<void> Body::check_file_end(const OutputFile& f) {
  VK_TRY(read_file(f, {}));  // opens the file when none of it was read
  char extra;
  ssize_t n;
  // A single byte read past the measured end detects growth; the descriptor is closed before
  // either result is returned.
  while ((n = ::read(fd_, &extra, 1)) < 0 && errno == EINTR) {
  }
  closer_.reset();
  fd_ = -1;
  if (n > 0) return model::message(fmt::format("{} grew while it was being sent", base::quoted_utf8(f.source.string())));
  return {};
}

model::Result<void> write_body(Body& body, int fd) {
  // Rewinding first lets the same body be written again after an earlier attempt.
  body.rewind();
  std::vector<char> buffer(1 << 18);
  for (;;) {
    const std::size_t n = VK_TRY(body.read(buffer));
    if (n == 0) return {};
    std::string_view rest(buffer.data(), n);
    while (!rest.empty()) {
      const ssize_t w = ::write(fd, rest.data(), rest.size());
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return model::message(fmt::format("cannot write the record: {}", std::strerror(errno)));
      rest.remove_prefix(static_cast<std::size_t>(w));
    }
  }
}

}  // namespace upload

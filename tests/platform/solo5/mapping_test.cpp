/*
 * Checks that solo5::Mapping::open exposes a file's bytes as a span and closes the descriptor it
 * used, and that the Solo5 readers work on that span. Each test writes files into a TempDir that
 * removes itself. The lowest free descriptor is compared before and after opening, to show that no
 * descriptor is left open. Other cases cover an empty file, moves between mappings, and paths that
 * cannot be mapped, whose errors must name both the path and the reason.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "platform/solo5/mapping.hpp"
#include "platform/solo5/solo5.hpp"
#include "tests/support/elf_image.hpp"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

// Owns a new directory under the system temporary path and removes it, with its contents, on
// destruction. Copying is deleted so that only one object removes it.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the trailing XXXXXX in place, so it needs the string's own writable buffer.
    std::string name = (fs::temp_directory_path() / "vardek-solo5-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = name;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    // The error_code form of remove_all keeps a failed cleanup from throwing out of the
    // destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  fs::path write(const std::string& name, const elf_image::Bytes& contents) const {
    const fs::path file = path_ / name;
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(contents.data()), static_cast<std::streamsize>(contents.size()));
    // Checked after writing, so a failed open and a failed write both throw here.
    if (!out) throw std::runtime_error("cannot write " + file.string());
    return file;
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The lowest free descriptor number: unchanged after an operation that
// closed everything it opened.
int lowest_free_descriptor() {
  // open hands out the lowest unused descriptor number, which is why this probe finds it.
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open /dev/null");
  ::close(fd);
  return fd;
}

bool same_bytes(std::span<const std::byte> a, const elf_image::Bytes& b) { return std::ranges::equal(a, b); }

TEST(Solo5Mapping, MapsAFileAndClosesItsDescriptor) {
  const TempDir dir;
  const elf_image::Bytes contents =
      elf_image::unikernel(elf_image::manifest_desc({{"net0", 2}}), elf_image::abi_desc(3, 1)).bytes;
  const fs::path file = dir.write("unikernel.hvt", contents);

  const int free_before = lowest_free_descriptor();
  // If open left a descriptor open, it would occupy the number found before, and the second probe
  // would return a different one.
  const auto mapping = solo5::Mapping::open(file);
  ASSERT_TRUE(mapping) << mapping.error();
  EXPECT_EQ(lowest_free_descriptor(), free_before);
  EXPECT_TRUE(same_bytes(mapping->bytes(), contents));

  const auto manifest = solo5::manifest(mapping->bytes());
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->devices, (std::vector<solo5::Device>{{"net0", solo5::DeviceType::net_basic}}));
  const auto abi = solo5::abi(mapping->bytes());
  ASSERT_TRUE(abi) << abi.error();
  EXPECT_EQ(*abi, (solo5::Abi{solo5::Target::virtio, 1}));
}

TEST(Solo5Mapping, EmptyFileGivesAnEmptySpan) {
  const TempDir dir;
  const auto mapping = solo5::Mapping::open(dir.write("empty", {}));
  ASSERT_TRUE(mapping) << mapping.error();
  EXPECT_TRUE(mapping->bytes().empty());
  EXPECT_EQ(solo5::manifest(mapping->bytes()).error(), "not an ELF file");
}

TEST(Solo5Mapping, MovesKeepTheMappingAlive) {
  const TempDir dir;
  const elf_image::Bytes first(100, std::byte{1});
  const elf_image::Bytes second(5000, std::byte{2});
  auto a = solo5::Mapping::open(dir.write("a", first));
  auto b = solo5::Mapping::open(dir.write("b", second));
  ASSERT_TRUE(a && b);

  solo5::Mapping moved(std::move(*a));
  // A moved-from Mapping shows an empty span, and the new object reads the first file's bytes.
  EXPECT_TRUE(a->bytes().empty());
  EXPECT_TRUE(same_bytes(moved.bytes(), first));

  moved = std::move(*b);  // unmaps the first file
  EXPECT_TRUE(b->bytes().empty());
  EXPECT_TRUE(same_bytes(moved.bytes(), second));
}

TEST(Solo5Mapping, ReportsWhatCannotBeMapped) {
  const TempDir dir;
  const fs::path fifo = dir.path() / "fifo";
  // Opening a FIFO for reading can block until a writer appears, and nothing here writes to it, so
  // this case would hang unless open refuses the FIFO before waiting.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    fs::path path;
    const char* message;
  };
  const Case cases[] = {
      {"missing file", dir.path() / "missing", "cannot open: No such file or directory"},
      {"directory", dir.path(), "not a regular file"},
      {"FIFO, without waiting for a writer", fifo, "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int free_before = lowest_free_descriptor();
    const auto mapping = solo5::Mapping::open(c.path);
    ASSERT_FALSE(mapping);
    EXPECT_THAT(mapping.error(), HasSubstr(c.path.string()));
    EXPECT_THAT(mapping.error(), HasSubstr(c.message));
    // A failed open must also leave no descriptor behind.
    EXPECT_EQ(lowest_free_descriptor(), free_before);
  }
}

}  // namespace

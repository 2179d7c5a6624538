#include "core/mappedfile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <system_error>

#include "core/atomicio.h"

namespace fs = std::filesystem;
using quorvel::core::MappedFile;
using quorvel::core::MappedOutput;

namespace {

fs::path fresh_dir(const char* name) {
  fs::path d = fs::temp_directory_path() / ("qmapped-" + std::to_string(::getpid()) + "-" + name);
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

}  // namespace

TEST(MappedFiles, WrittenThroughTheMappingAndReadBackInPlace) {
  auto dir = fresh_dir("roundtrip");
  const fs::path p = dir / "pixels.part";
  // A size that is not a multiple of the page size, over several pages.
  const size_t n = 3 * 4096 + 17;
  std::ofstream(p) << "an older, longer file that must be replaced whole" << std::string(n, 'x');
  {
    MappedOutput out(p, n);
    ASSERT_EQ(out.size(), n);
    for (size_t i = 0; i < n; ++i) out.data()[i] = static_cast<unsigned char>(i * 7);
    out.close();
  }
  std::string back = quorvel::atomicio::read_file(p);
  ASSERT_EQ(back.size(), n);
  for (size_t i = 0; i < n; i += 811) EXPECT_EQ(static_cast<unsigned char>(back[i]), static_cast<unsigned char>(i * 7));
  EXPECT_EQ(static_cast<unsigned char>(back[n - 1]), static_cast<unsigned char>((n - 1) * 7));

  // The read-only view keeps the bytes after the file is gone.
  auto view = std::make_unique<MappedFile>(p);
  fs::remove(p);
  EXPECT_EQ(view->bytes(), back);
  fs::remove_all(dir);
}

TEST(MappedFiles, EmptyFilesAndFailures) {
  auto dir = fresh_dir("edges");
  {
    MappedOutput empty(dir / "empty", 0);
    empty.close();
  }
  EXPECT_EQ(fs::file_size(dir / "empty"), 0u);
  EXPECT_TRUE(MappedFile(dir / "empty").bytes().empty());
  EXPECT_THROW(MappedFile(dir / "missing"), std::system_error);
  EXPECT_THROW(MappedOutput(dir / "no" / "such" / "folder", 10), std::system_error);
  // An output abandoned without close() still leaves a file of its size.
  { MappedOutput abandoned(dir / "abandoned", 100); }
  EXPECT_EQ(fs::file_size(dir / "abandoned"), 100u);
  fs::remove_all(dir);
}

// Making a buffer's pages present changes none of its bytes, whatever the
// range: empty, smaller than a page, unaligned, or many pages of a buffer
// partly written already; what is written afterwards reads back.
TEST(PrefaultForWrite, KeepsEveryByteAndTheBufferStaysWritable) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{4095}, size_t{4097}, size_t{3} << 20}) {
    std::string buffer;
    buffer.reserve(size + 1);
    buffer.assign(size / 2, 'a');
    const std::string before = buffer;
    quorvel::core::prefault_for_write(buffer.data() + 1, size);
    EXPECT_EQ(buffer, before) << size;
    buffer.append(size - size / 2, 'b');
    ASSERT_EQ(buffer.size(), size);
    EXPECT_EQ(buffer.find('b'), size == 0 ? std::string::npos : size / 2) << size;
  }
  quorvel::core::prefault_for_write(nullptr, 100);  // nothing to do
}

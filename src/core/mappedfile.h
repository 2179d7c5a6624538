// Read-only views of whole files through the page cache, and a file written
// in place through a shared mapping: large files (font collections, pixel
// files passed between processes) are used without copying them into the
// process.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace quorvel::core {

// A read-only view of a whole file. The view stays valid after the file is
// removed or renamed; it ends with the object. Throws std::system_error.
class MappedFile {
 public:
  explicit MappedFile(const std::filesystem::path& path);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

 private:
  void* data_ = nullptr;
  size_t size_ = 0;
};

// A new file of a fixed size, written through a shared mapping: the bytes
// written into data() are the file's bytes once close() has returned.
// The file is created (mode 0644, replacing a file of that name) by the
// constructor; an object destroyed without close() unmaps and closes it and
// leaves the file as it is. Throws std::system_error.
class MappedOutput {
 public:
  MappedOutput(const std::filesystem::path& path, size_t size);
  ~MappedOutput();
  MappedOutput(const MappedOutput&) = delete;
  MappedOutput& operator=(const MappedOutput&) = delete;
  unsigned char* data() { return static_cast<unsigned char*>(data_); }
  size_t size() const { return size_; }
  // Unmaps and closes; reports a failure to close the file.
  void close();

 private:
  void release();
  int fd_ = -1;
  void* data_ = nullptr;
  size_t size_ = 0;
};

// Makes the pages of [data, data + size) present and writable in one call
// where the kernel offers it, instead of one page fault per page as a large
// buffer that is about to be written in full is filled. Only whole pages
// inside the range are touched; a kernel without the call leaves them as
// they are. Nothing else changes: the bytes are not written.
void prefault_for_write(char* data, size_t size);

}  // namespace quorvel::core

/*
 * Maps files into memory with mmap, for reading whole or for writing at a fixed size, and turns
 * failed system calls into std::system_error. The reader drops its descriptor once the mapping
 * exists, since a mapping outlives it; the writer keeps its own until close() or the destructor.
 * Both run through release() on their error or abandon paths, so its fields are reset to make a
 * second pass harmless.
 */
#include "core/mappedfile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace quorvel::core {

namespace fs = std::filesystem;

namespace {
[[noreturn]] void fail(int e, const fs::path& path) { throw std::system_error(e, std::generic_category(), path.string()); }
}  // namespace

MappedFile::MappedFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(errno, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close() may overwrite errno.
    int e = errno;
    ::close(fd);
    fail(e, path);
  }
  size_ = static_cast<size_t>(st.st_size);
  // mmap rejects a length of zero, so an empty file keeps a null data_ and bytes() is an empty
  // view.
  if (size_ > 0) {
    data_ = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (data_ == MAP_FAILED) {
      int e = errno;
      ::close(fd);
      data_ = nullptr;
      fail(e, path);
    }
  }
  ::close(fd);
}

MappedFile::~MappedFile() {
  if (data_) ::munmap(data_, size_);
}

MappedOutput::MappedOutput(const fs::path& path, size_t size) : size_(size) {
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) fail(errno, path);
  if (size_ > 0) {
    // posix_fallocate reserves the blocks, so that a full disk is an error
    // here rather than a SIGBUS while the mapping is written.
    int e = ::posix_fallocate(fd_, 0, static_cast<off_t>(size_));
    // posix_fallocate returns its error instead of setting errno. Where it is unsupported,
    // ftruncate sets the length but reserves no blocks.
    if (e == EOPNOTSUPP || e == EINVAL) e = ::ftruncate(fd_, static_cast<off_t>(size_)) == 0 ? 0 : errno;
    if (e == 0) {
      data_ = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
      if (data_ == MAP_FAILED) {
        e = errno;
        data_ = nullptr;
      }
    }
    if (e != 0) {
      ::close(fd_);
      fd_ = -1;
      fail(e, path);
    }
  }
}

void MappedOutput::release() {
  if (data_) ::munmap(data_, size_);
  data_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void MappedOutput::close() {
  if (data_ && ::munmap(data_, size_) != 0) {
    int e = errno;
    data_ = nullptr;
    release();
    throw std::system_error(e, std::generic_category(), "munmap");
  }
  data_ = nullptr;
  if (fd_ >= 0) {
    int fd = fd_;
    // Cleared before closing, so the destructor can't close a descriptor number that has since
    // been reused.
    fd_ = -1;
    if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "close");
  }
}

MappedOutput::~MappedOutput() { release(); }

void prefault_for_write(char* data, size_t size) {
#ifdef MADV_POPULATE_WRITE
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (!data || page_size <= 0) return;
  const uintptr_t page = static_cast<uintptr_t>(page_size);
  // Start rounds up, end rounds down: with 4096-byte pages, address 4097 and size 10000 give 8192
  // to 12288, one page.
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(page - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
  (void)data;
  (void)size;
#endif
}

}  // namespace quorvel::core

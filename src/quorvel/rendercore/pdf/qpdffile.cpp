#include "quorvel/rendercore/pdf/qpdffile.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <qpdf/Pipeline.hh>
#include <qpdf/QPDFWriter.hh>

#include <string>
#include <system_error>

namespace quorvel::rendercore::qpdffile {

namespace {

// qpdf hands its output over in small pieces: they are gathered into
// blocks, and each block is written whole. qpdf calls the pipeline from
// destructors too (while it unwinds), so the pipeline never throws: it keeps
// the first failure, writes nothing after it, and close() throws it.
constexpr size_t BLOCK_BYTES = 1 << 20;

class FileOut : public Pipeline {
 public:
  explicit FileOut(const std::filesystem::path& path) : Pipeline("file", nullptr), path_(path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) fail(errno);
    block_.reserve(BLOCK_BYTES);
  }
  ~FileOut() override {
    if (fd_ >= 0) ::close(fd_);
  }
  void write(unsigned char const* data, size_t len) override {
    if (error_) return;
    block_.append(reinterpret_cast<const char*>(data), len);
    if (block_.size() >= BLOCK_BYTES) drain();
  }
  void finish() override { drain(); }
  // Writes what is left and closes the file; throws the first failure.
  void close() {
    drain();
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && !error_) error_ = errno;
    if (error_) fail(error_);
  }

 private:
  [[noreturn]] void fail(int e) { throw std::system_error(e, std::generic_category(), path_.string()); }
  void drain() {
    size_t done = 0;
    while (!error_ && done < block_.size()) {
      ssize_t n = ::write(fd_, block_.data() + done, block_.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) error_ = n < 0 ? errno : EIO;
      else done += static_cast<size_t>(n);
    }
    block_.clear();
  }

  std::filesystem::path path_;
  int fd_ = -1;
  int error_ = 0;
  std::string block_;
};

}  // namespace

void write(QPDFWriter& writer, const std::filesystem::path& path) {
  FileOut out(path);
  writer.setOutputPipeline(&out);
  writer.write();
  out.close();
}

}  // namespace quorvel::rendercore::qpdffile

// The coding-agent failure classifier: turns the standard error of a
// coding-agent program that ended badly into one coarse category, reading
// it in bounded chunks and keeping nothing of its content beyond a short
// overlap. The category is evidence for the user interface and the
// records, never an authority: a program may quote any text, so nothing
// changes a task's state because of it.
#pragma once

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace quorvel::cli_failure {

inline constexpr std::array<const char*, 6> CATEGORIES = {"auth",       "network", "not_installed",
                                                          "bad_config", "crash",   "other"};
constexpr size_t CHUNK_CHARS = 4096;
constexpr size_t OVERLAP_CHARS = 128;

// Holds only the categories seen so far and the last 128 characters fed.
class Classifier {
 public:
  void feed(std::string_view chunk);
  // The one category seen, or "other" for none or several; clears the
  // overlap.
  std::string result();

 private:
  std::set<std::string> seen_;
  std::string overlap_;
};

// A readable text stream: `read` gives up to n characters, an empty text
// at the end, or nothing when reading failed.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual std::optional<std::string> read(size_t n) = 0;
  virtual void close() = 0;
};

// A file descriptor as a stream (a pipe, or a log file opened for reading);
// the stream owns it.
class FdStream : public Stream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  ~FdStream() override;
  std::optional<std::string> read(size_t n) override;
  void close() override;

 private:
  int fd_;
};

// Reads the stream to its end in chunks of at most 4096 characters and
// gives the category; a failed read gives "other". The stream is closed in
// every case.
std::string consume(Stream& stream);

}  // namespace quorvel::cli_failure

/*
 * Reduces a stream of text to one failure category by matching it against a fixed table of
 * case-insensitive phrases. consume reads chunk by chunk, feeds a Classifier and asks for its
 * result at the empty chunk that marks the end; a failed read or an exception gives "other"
 * instead. The classifier carries the tail of its text into the next feed, so a phrase cut by a
 * chunk boundary still matches.
 */
#include "quorvel/ai/agents/cli_failure.h"

#include <re2/re2.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

namespace quorvel::cli_failure {

namespace {

struct Pattern {
  const char* category;
  std::unique_ptr<re2::RE2> re;
};

const std::vector<Pattern>& patterns() {
  static const std::vector<Pattern>* all = [] {
    auto* out = new std::vector<Pattern>();
    auto add = [&](const char* category, const char* alternatives) {
      re2::RE2::Options o;
      o.set_case_sensitive(false);
      o.set_log_errors(false);
      out->push_back({category, std::make_unique<re2::RE2>(std::string("\\b(?:") + alternatives + ")\\b", o)});
    };
    add("auth", "authentication_error|invalid_api_key|unauthorized|invalid api key");
    add("network", "econnrefused|enotfound|network is unreachable|connection refused");
    add("not_installed", "(?:claude|codex|node): command not found");
    add("bad_config", "invalid configuration|invalid config|unknown option");
    add("crash", "segmentation fault|fatal error|uncaught exception");
    return out;
  }();
  return *all;
}

}  // namespace

void Classifier::feed(std::string_view chunk) {
  std::string joined = overlap_;
  joined.append(chunk);
  for (const auto& p : patterns())
    if (!seen_.count(p.category) && re2::RE2::PartialMatch(joined, *p.re)) seen_.insert(p.category);
  // The 128 characters kept exceed the longest phrase in the table, so whatever half of a phrase
  // ends this chunk is whole in the next joined text.
  overlap_ = joined.size() > OVERLAP_CHARS ? joined.substr(joined.size() - OVERLAP_CHARS) : joined;
}

std::string Classifier::result() {
  overlap_.clear();
  return seen_.size() == 1 ? *seen_.begin() : "other";
}

FdStream::~FdStream() { close(); }

std::optional<std::string> FdStream::read(size_t n) {
  if (fd_ < 0) return std::nullopt;
  std::string buf(n, '\0');
  while (true) {
    const ssize_t got = ::read(fd_, buf.data(), n);
    // A signal may interrupt the read before data arrives; that is neither an end nor a failure.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(got));
    return buf;
  }
}

void FdStream::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string consume(Stream& stream) {
  Classifier c;
  std::string answer;
  try {
    while (true) {
      auto chunk = stream.read(CHUNK_CHARS);
      if (!chunk) {
        answer = "other";
        break;
      }
      if (chunk->empty()) {
        answer = c.result();
        break;
      }
      c.feed(*chunk);
    }
  } catch (...) {
    answer = "other";
  }
  try {
    stream.close();
  } catch (...) {
  }
  return answer;
}

}  // namespace quorvel::cli_failure

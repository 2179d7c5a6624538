#include "quorvel/publication/labelpattern.h"

#include "core/strutil.h"

#include <re2/re2.h>

namespace quorvel::labelpattern {

namespace {
// Memory budget of one compiled program; patterns that need more (deeply
// nested counted repetitions) are refused instead of built.
constexpr int64_t MAX_PROGRAM_BYTES = 2 << 20;
}  // namespace

struct Pattern::Impl {
  std::unique_ptr<RE2> re;
};

Pattern Pattern::compile(std::string_view pattern) {
  Pattern p;
  if (pattern.size() > MAX_PATTERN_BYTES) {
    p.error_ = "pattern too long";
    return p;
  }
  if (!core::is_utf8(pattern)) {
    p.error_ = "pattern is not UTF-8 text";
    return p;
  }
  RE2::Options opts;
  opts.set_log_errors(false);
  opts.set_encoding(RE2::Options::EncodingUTF8);
  opts.set_max_mem(MAX_PROGRAM_BYTES);
  auto impl = std::make_shared<Impl>();
  impl->re = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!impl->re->ok()) {
    p.error_ = impl->re->error();
    if (p.error_.empty()) p.error_ = "pattern refused";
    return p;
  }
  p.ok_ = true;
  p.impl_ = std::move(impl);
  return p;
}

Outcome Pattern::match_start(std::string_view label) const {
  if (!ok_) return Outcome::BadPattern;
  const std::string text = core::utf8_prefix(label, MAX_LABEL_CHARS);
  re2::StringPiece input(text);
  return impl_->re->Match(input, 0, input.size(), RE2::ANCHOR_START, nullptr, 0) ? Outcome::Match : Outcome::NoMatch;
}

Outcome match_start(std::string_view pattern, std::string_view label) {
  return Pattern::compile(pattern).match_start(label);
}

}  // namespace quorvel::labelpattern

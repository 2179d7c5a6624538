// The axis-label pattern of a profile (`axis_policy.label_format_regex`)
// and its match against one label. Patterns come from imported profiles and
// journal overrides, so they are compiled with RE2, whose matching time is
// linear in the label: no pattern can stall a request thread. The dialect is
// RE2's (Perl-like, without back-references or look-around); a pattern RE2
// refuses, or one whose compiled program exceeds the memory budget, is a bad
// pattern that the caller reports as a failed check.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace quorvel::labelpattern {

// Labels are judged on at most this many characters (code points).
constexpr size_t MAX_LABEL_CHARS = 1000;
// Patterns longer than this many bytes are refused as bad.
constexpr size_t MAX_PATTERN_BYTES = 4096;

enum class Outcome { Match, NoMatch, BadPattern };

class Pattern {
 public:
  // Compiles a pattern; never throws (a refused pattern gives a Pattern
  // whose ok() is false and whose error() says why).
  static Pattern compile(std::string_view pattern);

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  // Whether the pattern matches at the start of the label (the match need
  // not reach its end). The label is cut to MAX_LABEL_CHARS characters
  // first. BadPattern for a pattern that did not compile.
  Outcome match_start(std::string_view label) const;

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
  bool ok_ = false;
  std::string error_;
};

// One-shot form of compile and match_start.
Outcome match_start(std::string_view pattern, std::string_view label);

}  // namespace quorvel::labelpattern

/*
 * Turns text into log arguments and marks as plain only what matches an allowed set, a registered
 * route rule or the shape of a version. Text that fails its check is still returned, as an
 * ordinary unmarked argument. The route rules are the only shared state: note_route_rule fills
 * them and route reads them, both under one mutex, so a rule must be noted before its route is
 * logged to get the mark.
 */
#include "quorvel/base/logsafe.h"

#include <algorithm>
#include <mutex>

namespace quorvel::logsafe {

// The one place that makes marks.
class Marks {
 public:
  static log::Arg make(std::string text) { return log::Arg(std::move(text), log::PlainKey()); }
};

namespace {

// Converting each element to a string_view makes C strings compare by content; comparing the
// pointers themselves would not.
template <class Set>
bool member(std::string_view value, const Set& allowed) {
  return std::any_of(allowed.begin(), allowed.end(), [&](const auto& a) { return std::string_view(a) == value; });
}

template <class Set>
log::Arg known_in(std::string_view value, const Set& allowed) {
  if (member(value, allowed)) return Marks::make(std::string(value));
  return log::Arg(std::string(value));
}

// A single unknown value withholds the mark from the whole text: "a, x" stays unmarked when only
// "a" is allowed. An empty list gives a marked empty string.
template <class Set>
log::Arg known_each_in(const std::vector<std::string>& values, const Set& allowed) {
  std::string joined;
  bool all = true;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) joined += ", ";
    joined += values[i];
    all = all && member(values[i], allowed);
  }
  if (all) return Marks::make(std::move(joined));
  return log::Arg(std::move(joined));
}

struct Rules {
  std::mutex mu;
  std::set<std::string, std::less<>> texts;
};
Rules& rules() {
  // Allocated once and never deleted, so logging during program shutdown still finds the set and
  // its mutex alive.
  static Rules* r = new Rules();
  return *r;
}

// Reads one digit more than max so that an overlong run is noticed: with max 6, "1234567" yields 7
// and fails. The index moves even on failure.
bool digits(std::string_view s, size_t& i, size_t max) {
  size_t start = i;
  while (i < s.size() && i - start < max + 1 && s[i] >= '0' && s[i] <= '9') ++i;
  size_t n = i - start;
  return n >= 1 && n <= max;
}

}  // namespace

log::Arg known(std::string_view value, std::span<const std::string_view> allowed) { return known_in(value, allowed); }
log::Arg known(std::string_view value, std::span<const std::string> allowed) { return known_in(value, allowed); }
log::Arg known(std::string_view value, std::initializer_list<std::string_view> allowed) {
  return known_in(value, allowed);
}
log::Arg known(std::string_view value, std::span<const char* const> allowed) { return known_in(value, allowed); }
log::Arg known(std::string_view value, const std::set<std::string>& allowed) {
  if (allowed.count(std::string(value))) return Marks::make(std::string(value));
  return log::Arg(std::string(value));
}

log::Arg known_each(const std::vector<std::string>& values, std::span<const std::string_view> allowed) {
  return known_each_in(values, allowed);
}
log::Arg known_each(const std::vector<std::string>& values, std::span<const std::string> allowed) {
  return known_each_in(values, allowed);
}
log::Arg known_each(const std::vector<std::string>& values, std::initializer_list<std::string_view> allowed) {
  return known_each_in(values, allowed);
}

void note_route_rule(const std::string& rule) {
  std::lock_guard<std::mutex> g(rules().mu);
  rules().texts.insert(rule);
}

log::Arg route(const std::optional<std::string>& rule) {
  if (!rule) return Marks::make(NO_ROUTE);
  bool registered;
  {
    // The lock covers only the lookup; the argument is built after its release.
    std::lock_guard<std::mutex> g(rules().mu);
    registered = rules().texts.count(*rule) > 0;
  }
  if (registered) return Marks::make(*rule);
  return log::Arg(*rule);
}

// Accepts an optional "v", one to four dotted numbers and at most one numbered tag. "v0.21.1" and
// "1.2rc3" pass; "1.2.3.4.5" leaves ".5" over and fails.
bool version_shaped(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && s[i] == 'v') ++i;
  if (!digits(s, i, 6)) return false;
  // A dot is consumed only when a digit follows, which leaves the ".dev2" of "1.0.dev2" for the
  // tag check.
  for (int groups = 0; groups < 3 && i < s.size() && s[i] == '.' && i + 1 < s.size() && s[i + 1] >= '0' &&
                       s[i + 1] <= '9';
       ++groups) {
    ++i;
    if (!digits(s, i, 6)) return false;
  }
  if (i == s.size()) return true;
  for (std::string_view tag : {"a", "b", "rc", ".post", ".dev"}) {
    if (s.substr(i, tag.size()) == tag) {
      size_t j = i + tag.size();
      // The tag's number must end the text, so "1.0rc" and "1.0rc1.dev2" are both refused.
      if (digits(s, j, 6) && j == s.size()) return true;
    }
  }
  return false;
}

log::Arg version(std::string_view value) {
  if (version_shaped(value)) return Marks::make(std::string(value));
  return log::Arg(std::string(value));
}

}  // namespace quorvel::logsafe

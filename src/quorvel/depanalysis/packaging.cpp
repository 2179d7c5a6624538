/*
 * Parses and compares Python package versions, version specifiers, environment markers and
 * requirement strings, following PEP 440 and PEP 508. Requirement::parse drives a Tokenizer over
 * the text, gathers the specifier clauses and marker nodes, then hands them to SpecifierSet::parse
 * and marker_of. Specifiers keep their version as text and parse it again when asked whether they
 * contain a version; marker evaluation tries the same specifier check before it falls back to
 * comparing strings. Malformed text gives an empty optional, and for contains and evaluate an
 * empty optional means that no answer could be worked out, which differs from false.
 */
#include "quorvel/depanalysis/packaging.h"

#include "core/strutil.h"
#include "quorvel/pyast/unicode.h"
#include "quorvel/pyast/values.h"

#include <re2/re2.h>

#include <algorithm>
#include <set>

namespace quorvel::packaging {

namespace {

// ------------------------------------------------------------ numbers

// Decimal digits without leading zeros ("0" for zero).
std::string number(std::string_view digits) {
  size_t i = 0;
  while (i + 1 < digits.size() && digits[i] == '0') ++i;
  return std::string(digits.substr(i));
}

// Both arguments must already have gone through number(). Without leading zeros the longer text is
// the larger number, so "9" sorts before "10" on length alone, and texts of equal length compare
// digit by digit.
int compare_numbers(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Empty text is not a number here, which keeps an empty segment from being treated as a numeric
// one.
bool ascii_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// ------------------------------------------------------------ patterns

RE2::Options case_insensitive() {
  RE2::Options o;
  o.set_case_sensitive(false);
  o.set_log_errors(false);
  return o;
}

// The version pattern of PEP 440 as `packaging` writes it (its group
// order kept), matched against a text without surrounding blanks.
const RE2& version_pattern() {
  // Compiled once, on the first call. Version::parse reads the groups by their index, so adding or
  // removing a capturing group here means renumbering every g[...] there.
  static const RE2 re(
      "v?"
      "(?:"
      "(?:([0-9]+)!)?"                                                    // 1 epoch
      "([0-9]+(?:\\.[0-9]+)*)"                                            // 2 release
      "([-_\\.]?(a|b|c|rc|alpha|beta|pre|preview)[-_\\.]?([0-9]+)?)?"     // 3 pre, 4 letter, 5 number
      "((?:-([0-9]+))|(?:[-_\\.]?(post|rev|r)[-_\\.]?([0-9]+)?))?"        // 6 post, 7 n1, 8 letter, 9 n2
      "([-_\\.]?(dev)[-_\\.]?([0-9]+)?)?"                                 // 10 dev, 11 letter, 12 number
      ")"
      "(?:\\+([a-z0-9]+(?:[-_\\.][a-z0-9]+)*))?",                         // 13 local
      case_insensitive());
  return re;
}

// The version part of a specifier clause, by operator.
const char* const PRE = "(?:[-_\\.]?(?:alpha|beta|preview|pre|a|b|c|rc)[-_\\.]?[0-9]*)?";
const char* const POST = "(?:(?:-[0-9]+)|(?:[-_\\.]?(?:post|rev|r)[-_\\.]?[0-9]*))?";
const char* const DEV = "(?:[-_\\.]?dev[-_\\.]?[0-9]*)?";

// A version may end in ".*" or carry pre, post, dev and local parts, but not both: "1.0.*" and
// "1.0rc1+x" match in full, "1.0rc1.*" does not.
const RE2& equal_pattern() {  // == and !=
  static const RE2 re(std::string("v?(?:[0-9]+!)?[0-9]+(?:\\.[0-9]+)*(?:\\.\\*|") + PRE + POST + DEV +
                          "(?:\\+[a-z0-9]+(?:[-_\\.][a-z0-9]+)*)?)?",
                      case_insensitive());
  return re;
}
// The release needs at least two numbers, so "~=1" is no clause. Specifier::contains depends on
// this: it drops the last release number and still needs one left for the prefix.
const RE2& compatible_pattern() {  // ~=
  static const RE2 re(std::string("v?(?:[0-9]+!)?[0-9]+(?:\\.[0-9]+)+") + PRE + POST + DEV, case_insensitive());
  return re;
}
// Neither a ".*" ending nor a local part is accepted with the ordering operators.
const RE2& ordered_pattern() {  // <= >= < >
  static const RE2 re(std::string("v?(?:[0-9]+!)?[0-9]+(?:\\.[0-9]+)*") + PRE + POST + DEV, case_insensitive());
  return re;
}

// Operators in the order the clause pattern tries them.
constexpr std::string_view OPERATORS[] = {"~=", "==", "!=", "<=", ">=", "<", ">", "==="};

size_t skip_spaces(std::string_view s, size_t i) {
  size_t len = 0;
  while (i < s.size() && core::py_space_at(s, i, &len)) i += len;
  return i;
}

// Relies on py_space_at storing the character's byte length in len even when it returns false,
// since match_clause advances by that length. Stopping at ";" and ")" lets an arbitrary version be
// followed by a marker or a closing parenthesis inside a requirement.
bool arbitrary_char(std::string_view s, size_t i, size_t* len) {
  if (core::py_space_at(s, i, len)) return false;
  return s[i] != ';' && s[i] != ')';
}

// The end of one clause (operator, blanks, version) starting at `p`, as
// the clause pattern matches it there: the first operator whose version
// alternative matches, the version as long as that alternative takes it.
// With `whole`, only a match that reaches the end of `s` counts.
std::optional<std::pair<std::string, size_t>> match_clause(std::string_view s, size_t p, bool whole) {
  for (std::string_view op : OPERATORS) {
    if (s.substr(p, op.size()) != op) continue;
    const size_t q = p + op.size();
    // Looks back from the end of the operator, possibly to before `p`, so the version pattern is
    // chosen by the characters that really precede the version and not just by `op`.
    auto before = [&](std::string_view t) { return q >= t.size() && s.substr(q - t.size(), t.size()) == t; };
    const size_t v = skip_spaces(s, q);
    // The arbitrary equality: anything without blanks, ";" or ")".
    if (before("===")) {
      size_t e = v, len = 0;
      while (e < s.size() && arbitrary_char(s, e, &len)) e += len;
      // If the whole text must match and a blank, ";" or ")" stopped the scan early, this operator
      // is given up and the next one is tried.
      if (!whole || e == s.size()) return std::make_pair(std::string(op), e);
      continue;
    }
    const RE2* re = nullptr;
    if (before("==") || before("!=")) re = &equal_pattern();
    else if (before("~=")) re = &compatible_pattern();
    else re = &ordered_pattern();
    re2::StringPiece rest(s.data() + v, s.size() - v);
    re2::StringPiece m;
    // ANCHOR_START lets the tokenizer take a clause from the front of a longer text, while
    // ANCHOR_BOTH makes Specifier::parse reject leftovers. Group 0 holds the matched version, and
    // its size gives the end of the clause.
    if (!re->Match(rest, 0, rest.size(), whole ? RE2::ANCHOR_BOTH : RE2::ANCHOR_START, &m, 1)) continue;
    return std::make_pair(std::string(op), v + m.size());
  }
  return std::nullopt;
}

// ------------------------------------------------------------ version helpers

std::vector<std::string> version_split(std::string_view version) {
  static const RE2 prefix("([0-9]+)((?:a|b|c|rc)[0-9]+)");
  std::vector<std::string> out;
  for (const auto& item : core::split(version, '.')) {
    std::string head, tail;
    if (RE2::FullMatch(item, prefix, &head, &tail)) {
      out.push_back(head);
      out.push_back(tail);
    } else {
      out.push_back(item);
    }
  }
  return out;
}

// Tells release segments from pre, post and dev segments by how they begin; the "~=" check stops
// collecting at the first suffix.
bool is_not_suffix(const std::string& segment) {
  for (const char* p : {"dev", "a", "b", "rc", "post"})
    if (core::starts_with(segment, p)) return false;
  return true;
}

// Zeros go in after the leading numeric segments and before any suffix. Padding ["1", "rc1"]
// against ["1", "0"] gives ["1", "0", "rc1"] on the left, so the release numbers line up position
// by position.
std::pair<std::vector<std::string>, std::vector<std::string>> pad_version(const std::vector<std::string>& left,
                                                                          const std::vector<std::string>& right) {
  auto digits_prefix = [](const std::vector<std::string>& v) {
    size_t n = 0;
    while (n < v.size() && ascii_digits(v[n])) ++n;
    return n;
  };
  const size_t ln = digits_prefix(left), rn = digits_prefix(right);
  std::vector<std::string> l(left.begin(), left.begin() + ln), r(right.begin(), right.begin() + rn);
  if (rn > ln) l.insert(l.end(), rn - ln, "0");
  if (ln > rn) r.insert(r.end(), ln - rn, "0");
  l.insert(l.end(), left.begin() + ln, left.end());
  r.insert(r.end(), right.begin() + rn, right.end());
  return {l, r};
}

}  // namespace

// ------------------------------------------------------------------ names

std::string canonicalize_name(std::string_view name) {
  std::string out;
  bool in_run = false;
  for (char c : name) {
    if (c == '-' || c == '_' || c == '.') {
      if (!in_run) out += '-';
      in_run = true;
    } else {
      out += c;
      in_run = false;
    }
  }
  return core::to_lower_unicode(out);
}

// --------------------------------------------------------------- versions

std::optional<Version> Version::parse(std::string_view text) {
  const std::string_view body = core::py_strip(text);
  // Slot 0 is the whole match and slots 1 to 13 are the pattern's groups. The pieces point into
  // `text`, so str() copies what is kept.
  re2::StringPiece g[14];
  if (!version_pattern().Match(re2::StringPiece(body.data(), body.size()), 0, body.size(), RE2::ANCHOR_BOTH, g, 14))
    return std::nullopt;
  auto str = [&](int i) { return std::string(g[i].data() ? std::string_view(g[i].data(), g[i].size()) : ""); };
  Version v;
  if (!g[1].empty()) v.epoch_ = number(str(1));
  for (const auto& part : core::split(str(2), '.')) v.release_.push_back(number(part));
  if (!g[4].empty()) {
    std::string letter = core::to_lower_unicode(str(4));
    // The different spellings are folded to "a", "b" and "rc", whose alphabetical order is also
    // their release order; compare() relies on that.
    if (letter == "alpha") letter = "a";
    else if (letter == "beta") letter = "b";
    else if (letter == "c" || letter == "pre" || letter == "preview") letter = "rc";
    v.pre_letter_ = letter;
    // A letter without a number counts as zero, so "1.0rc" equals "1.0rc0". Post and dev parts
    // follow the same rule.
    v.pre_number_ = g[5].empty() ? "0" : number(str(5));
  }
  // There are two ways to write a post-release: with a letter, as in "1.0.post2", or as a bare
  // dash and number, as in "1.0-2". The letter form may lack its number, the dash form cannot.
  if (!g[8].empty()) {
    v.has_post_ = true;
    v.post_ = g[9].empty() ? "0" : number(str(9));
  } else if (!g[7].empty()) {
    v.has_post_ = true;
    v.post_ = number(str(7));
  }
  if (!g[11].empty()) {
    v.has_dev_ = true;
    v.dev_ = g[12].empty() ? "0" : number(str(12));
  }
  // A null data pointer means the group took no part in the match, so only a version with a "+"
  // part gets local segments.
  if (g[13].data()) {
    v.has_local_ = true;
    std::string part;
    auto flush = [&] {
      Local l;
      // Numeric segments lose leading zeros and others are lowercased, so "1.0+ABC.01" stores
      // "abc" and "1". The numeric flag decides how compare() treats the segment.
      l.numeric = ascii_digits(part);
      l.text = l.numeric ? number(part) : core::to_lower_unicode(part);
      v.local_.push_back(std::move(l));
      part.clear();
    };
    for (char c : str(13)) {
      if (c == '.' || c == '_' || c == '-') flush();
      else part += c;
    }
    // The last segment has no separator after it, so it must be flushed here or it would be lost.
    flush();
  }
  return v;
}

// Gives the normalised spelling, not the input: "v1.0-ALPHA" is written "1.0a0". The release keeps
// its trailing zeros.
std::string Version::str() const {
  std::string out = public_version();
  if (has_local_) out += "+" + local();
  return out;
}

std::string Version::public_version() const {
  std::string out = base_version();
  if (!pre_letter_.empty()) out += pre_letter_ + pre_number_;
  if (has_post_) out += ".post" + post_;
  if (has_dev_) out += ".dev" + dev_;
  return out;
}

// Epoch and release only. The "<" and ">" checks use it to see whether two versions belong to the
// same release.
std::string Version::base_version() const {
  std::string out;
  if (epoch_ != "0") out += epoch_ + "!";
  return out + core::join(release_, ".");
}

std::string Version::local() const {
  std::vector<std::string> parts;
  for (const auto& l : local_) parts.push_back(l.text);
  return core::join(parts, ".");
}

bool Version::is_prerelease() const { return has_dev_ || !pre_letter_.empty(); }
bool Version::is_postrelease() const { return has_post_; }

// Returns -1, 0 or 1. The fields are compared in order of weight: epoch, release, pre, post, dev,
// local. That yields 1.0.dev1 < 1.0a1.dev1 < 1.0a1 < 1.0 < 1.0+abc < 1.0+5 < 1.0.post1.
int Version::compare(const Version& a, const Version& b) {
  if (int c = compare_numbers(a.epoch_, b.epoch_)) return c;
  // The release without trailing zeros.
  auto trimmed = [](const std::vector<std::string>& r) {
    size_t n = r.size();
    while (n > 0 && r[n - 1] == "0") --n;
    return n;
  };
  const size_t an = trimmed(a.release_), bn = trimmed(b.release_);
  for (size_t i = 0; i < an && i < bn; ++i)
    if (int c = compare_numbers(a.release_[i], b.release_[i])) return c;
  // All shared numbers are equal here and the longer trimmed release ends in a non-zero number, so
  // it is the later one: 1.0.1 sorts after 1.
  if (an != bn) return an < bn ? -1 : 1;
  // Pre-release: a development release without pre or post sorts first;
  // no pre-release sorts after every pre-release.
  auto pre_rank = [](const Version& v) {
    // A dev release of a pre or post release is left out of this rank, as it belongs next to that
    // release: 1.0.post1.dev1 gets rank 1 and sorts after 1.0.
    if (v.pre_letter_.empty() && !v.has_post_ && v.has_dev_) return -1;
    return v.pre_letter_.empty() ? 1 : 0;
  };
  const int ar = pre_rank(a), br = pre_rank(b);
  if (ar != br) return ar < br ? -1 : 1;
  if (ar == 0) {
    if (int c = a.pre_letter_.compare(b.pre_letter_)) return c < 0 ? -1 : 1;
    if (int c = compare_numbers(a.pre_number_, b.pre_number_)) return c;
  }
  if (a.has_post_ != b.has_post_) return a.has_post_ ? 1 : -1;
  if (a.has_post_)
    if (int c = compare_numbers(a.post_, b.post_)) return c;
  // The order is turned round compared with post: having a dev part makes a version earlier than
  // the same version without one.
  if (a.has_dev_ != b.has_dev_) return a.has_dev_ ? -1 : 1;
  if (a.has_dev_)
    if (int c = compare_numbers(a.dev_, b.dev_)) return c;
  if (a.has_local_ != b.has_local_) return a.has_local_ ? 1 : -1;
  for (size_t i = 0; i < a.local_.size() && i < b.local_.size(); ++i) {
    const Local &x = a.local_[i], &y = b.local_[i];
    if (x.numeric != y.numeric) return x.numeric ? 1 : -1;  // letters before numbers
    int c = x.numeric ? compare_numbers(x.text, y.text) : x.text.compare(y.text);
    if (c) return c < 0 ? -1 : 1;
  }
  // With equal leading segments the longer local part wins, so 1.0+a.1 sorts after 1.0+a.
  if (a.local_.size() != b.local_.size()) return a.local_.size() < b.local_.size() ? -1 : 1;
  return 0;
}

// Text that is no valid version, such as "1.0.*", comes back unchanged instead of failing, so
// callers can use the result as a key for any input.
std::string canonicalize_version(std::string_view version, bool strip_trailing_zero) {
  auto v = Version::parse(version);
  if (!v) return std::string(version);
  std::string out;
  if (v->epoch_ != "0") out += v->epoch_ + "!";
  std::vector<std::string> release = v->release_;
  // At least one number is kept, so "0.0" becomes "0" and not an empty release.
  if (strip_trailing_zero)
    while (release.size() > 1 && release.back() == "0") release.pop_back();
  out += core::join(release, ".");
  if (!v->pre_letter_.empty()) out += v->pre_letter_ + v->pre_number_;
  if (v->has_post_) out += ".post" + v->post_;
  if (v->has_dev_) out += ".dev" + v->dev_;
  if (v->has_local_) out += "+" + v->local();
  return out;
}

// ------------------------------------------------------------- specifiers

std::optional<Specifier> Specifier::parse(std::string_view text) {
  const std::string_view body = core::py_strip(text);
  // The blanks around the clause are already gone, and the match must cover the rest, so "==1.0 x"
  // is refused.
  auto m = match_clause(body, 0, true);
  if (!m) return std::nullopt;
  Specifier s;
  s.op_ = m->first;
  s.version_ = std::string(core::py_strip(body.substr(s.op_.size())));
  return s;
}

// Clauses with equal keys count as duplicates in a set: "==1.0" and "==1" share one. For "~=" the
// zeros are kept because they change the meaning: "~=1.4" accepts 1.5, "~=1.4.0" does not.
std::string Specifier::canonical_key() const {
  return op_ + " " + canonicalize_version(version_, op_ != "~=");
}

// Tells whether the clause opts in to pre-releases by naming one itself, as ">=1.0a1" does. The
// other operators do not opt in, so "<2.0a1" gives false. The result is empty when the version
// cannot be parsed, which "===" allows.
std::optional<bool> Specifier::prereleases() const {
  if (op_ != "==" && op_ != ">=" && op_ != "<=" && op_ != "~=" && op_ != "===") return false;
  std::string_view version = version_;
  if (op_ == "==" && core::ends_with(version, ".*")) version.remove_suffix(2);
  auto v = Version::parse(version);
  if (!v) return std::nullopt;
  return v->is_prerelease();
}

// An explicit `prereleases` overrides the clause's own setting. If neither gives an answer the
// result is empty, and a pre-release that is not admitted is refused before the operator is looked
// at.
std::optional<bool> Specifier::contains(const Version& item, std::optional<bool> prereleases) const {
  if (!prereleases) prereleases = this->prereleases();
  if (!prereleases) return std::nullopt;
  if (item.is_prerelease() && !*prereleases) return false;

  auto parsed = [](std::string_view t) { return Version::parse(t); };
  // Drops the local part by writing the version out and parsing it again. The dereference depends
  // on public_version() producing text that Version::parse accepts.
  auto public_of = [&](const Version& v) { return *parsed(v.public_version()); };
  auto equal = [&](const Version& prospective, const std::string& spec) -> std::optional<bool> {
    if (core::ends_with(spec, ".*")) {
      // Trailing zeros of the prefix must survive: "==1.0.*" has to stay "1", "0", because a
      // stripped "1" would also accept 1.5.
      const auto split_spec = version_split(canonicalize_version(spec.substr(0, spec.size() - 2), false));
      const auto split_prospective = version_split(canonicalize_version(prospective.public_version()));
      auto padded = pad_version(split_prospective, split_spec).first;
      // Cuts the padded version to the length of the prefix. For item 1 and "==1.0.*", ["1"] is
      // padded to ["1", "0"] and equals the prefix; item 1.0.3 is cut to the same two segments.
      padded.resize(std::min(padded.size(), split_spec.size()));
      return padded == split_spec;
    }
    auto sv = parsed(spec);
    if (!sv) return std::nullopt;
    // A clause without a local part ignores the item's, so "==1.0" accepts 1.0+abc, while
    // "==1.0+abc" requires it.
    if (!sv->has_local()) return public_of(prospective) == *sv;
    return prospective == *sv;
  };
  auto ge = [&](const Version& prospective, const std::string& spec) -> std::optional<bool> {
    auto sv = parsed(spec);
    if (!sv) return std::nullopt;
    return !(public_of(prospective) < *sv);
  };

  const std::string& spec = version_;
  // Means at least this version and the same release prefix without its last number. "~=2.2.post3"
  // splits into "2", "2", "post3"; the suffix ends the loop, one number is dropped, and the item
  // must be >= 2.2.post3 and match "2.*".
  if (op_ == "~=") {
    std::vector<std::string> prefix;
    for (const auto& seg : version_split(spec)) {
      if (!is_not_suffix(seg)) break;
      prefix.push_back(seg);
    }
    if (!prefix.empty()) prefix.pop_back();
    auto a = ge(item, spec);
    if (!a) return std::nullopt;
    if (!*a) return false;
    return equal(item, core::join(prefix, ".") + ".*");
  }
  if (op_ == "==") return equal(item, spec);
  if (op_ == "!=") {
    auto e = equal(item, spec);
    if (!e) return std::nullopt;
    return !*e;
  }
  if (op_ == ">=") return ge(item, spec);
  // Compares text and not value: the item's normalised spelling against the clause as written,
  // ignoring case. "===1.0" therefore refuses 1.0.0.
  if (op_ == "===") return core::to_lower_unicode(item.str()) == core::to_lower_unicode(spec);
  auto sv = parsed(spec);
  if (!sv) return std::nullopt;
  // The item's local part is dropped first, so "<=1.0" accepts 1.0+abc although that sorts after
  // 1.0.
  if (op_ == "<=") return !(*sv < public_of(item));
  auto same_base = [&] { return *parsed(item.base_version()) == *parsed(sv->base_version()); };
  if (op_ == "<") {
    if (!(item < *sv)) return false;
    // "<2.0" refuses 2.0a1 even where pre-releases are admitted, since it belongs to the excluded
    // release. "<2.0rc1" names a pre-release itself and so accepts 2.0a1.
    if (!sv->is_prerelease() && item.is_prerelease() && same_base()) return false;
    return true;
  }
  // ">"
  if (!(*sv < item)) return false;
  // Likewise ">1.7" refuses 1.7.post1, while ">1.7.post1" accepts 1.7.post2. The next check
  // refuses 1.7+abc for ">1.7", a local build of the same release.
  if (!sv->is_postrelease() && item.is_postrelease() && same_base()) return false;
  if (item.has_local() && same_base()) return false;
  return true;
}

// Empty pieces are skipped, so a trailing comma is harmless and empty text gives a set without
// clauses. One bad clause fails the whole set.
std::optional<SpecifierSet> SpecifierSet::parse(std::string_view text) {
  SpecifierSet out;
  std::set<std::string> keys;
  for (const auto& piece : core::split(text, ',')) {
    const std::string_view clause = core::py_strip(piece);
    if (clause.empty()) continue;
    auto s = Specifier::parse(clause);
    if (!s) return std::nullopt;
    // Of clauses with the same key the first spelling stays, so "==1.0,==1" keeps "==1.0".
    if (keys.insert(s->canonical_key()).second) out.specs_.push_back(std::move(*s));
  }
  // Sorting by text makes the result of str() independent of the order in which distinct clauses
  // were written.
  std::stable_sort(out.specs_.begin(), out.specs_.end(),
                   [](const Specifier& a, const Specifier& b) { return a.str() < b.str(); });
  return out;
}

std::string SpecifierSet::str() const {
  std::vector<std::string> parts;
  for (const auto& s : specs_) parts.push_back(s.str());
  return core::join(parts, ",");
}

std::optional<bool> SpecifierSet::contains(const Version& item, std::optional<bool> prereleases) const {
  if (!prereleases) {
    // Any clause that admits pre-releases admits them for the set; a set
    // without clauses admits none.
    bool any = false, unknown = false;
    for (const auto& s : specs_) {
      auto p = s.prereleases();
      if (!p) unknown = true;
      else if (*p) any = true;
    }
    // One clause that opts in settles the question, so a clause with an unknown answer matters
    // only when no other clause says yes.
    if (!any && unknown) return std::nullopt;
    prereleases = any;
  }
  if (!*prereleases && item.is_prerelease()) return false;
  bool unknown = false;
  for (const auto& s : specs_) {
    // The decision made for the set is passed down. With ">=1.0a1,<2.0" the second clause would
    // refuse 1.0a2 on its own setting, but the first one admits pre-releases for both.
    auto c = s.contains(item, prereleases);
    if (!c) unknown = true;
    else if (!*c) return false;
  }
  // A definite false from any clause has already returned, so the result is unknown only when no
  // clause refused the item.
  if (unknown) return std::nullopt;
  return true;
}

std::optional<bool> SpecifierSet::contains(std::string_view item, std::optional<bool> prereleases) const {
  auto v = Version::parse(item);
  if (!v) return std::nullopt;
  return contains(*v, prereleases);
}

// -------------------------------------------------------- the tokenizer

namespace {

// Python's \w for the character at `i` (letters and digits of any script
// by their identifier class, and "_").
bool word_at(std::string_view s, size_t i) {
  if (i >= s.size()) return false;
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return std::isalnum(c) || c == '_';
  uint32_t cp = 0;
  pyast::decode_utf8(s, i, &cp);
  return pyast::is_xid_continue(cp);
}

// Steps back over UTF-8 continuation bytes to the start of the previous character before
// classifying it.
bool word_before(std::string_view s, size_t i) {
  if (i == 0) return false;
  size_t k = i - 1;
  while (k > 0 && (static_cast<unsigned char>(s[k]) & 0xc0) == 0x80 && i - k < 4) --k;
  return word_at(s, k);
}

// The \b of a Python pattern: true where a word character meets a non-word character or an end of
// the text.
bool boundary(std::string_view s, size_t i) { return word_before(s, i) != word_at(s, i); }

// Thrown by Tokenizer::fail() to leave the nested parse functions at once. Marker::parse and
// Requirement::parse catch it and return an empty optional.
struct SyntaxError {};

// The context-sensitive tokenizer of PEP 508 texts: each check matches
// one kind of token at the current position.
class Tokenizer {
 public:
  explicit Tokenizer(std::string_view s) : s_(s) {}

  size_t pos() const { return pos_; }
  // One trailing newline also counts as the end, as "$" does in a Python pattern.
  bool at_end() const { return pos_ == s_.size() || (pos_ + 1 == s_.size() && s_[pos_] == '\n'); }

  // Each gives the token's length at the position, or 0.
  size_t ws() const {
    size_t i = pos_;
    while (i < s_.size() && (s_[i] == ' ' || s_[i] == '\t')) ++i;
    return i - pos_;
  }
  size_t literal(std::string_view t) const { return s_.substr(pos_, t.size()) == t ? t.size() : 0; }
  size_t word(std::string_view t) const {
    // The boundaries on both sides keep "or" from matching in "order" and "extra" from matching in
    // "extras".
    if (!boundary(s_, pos_) || s_.substr(pos_, t.size()) != t || !boundary(s_, pos_ + t.size())) return 0;
    return t.size();
  }
  size_t identifier() const {
    auto start = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
    if (pos_ >= s_.size() || !start(s_[pos_]) || !boundary(s_, pos_)) return 0;
    // Takes as many characters as it can, then backs up until the end is a word boundary. "foo-"
    // gives "foo", but "foo_" stays whole because "_" is a word character.
    size_t e = pos_ + 1;
    while (e < s_.size() && (start(s_[e]) || s_[e] == '.' || s_[e] == '_' || s_[e] == '-')) ++e;
    while (e > pos_ + 1 && !boundary(s_, e)) --e;
    return boundary(s_, e) ? e - pos_ : 0;
  }
  size_t quoted() const {
    if (pos_ >= s_.size() || (s_[pos_] != '\'' && s_[pos_] != '"')) return 0;
    // The token ends at the next quote of the same kind; a backslash does not protect a quote.
    size_t close = s_.find(s_[pos_], pos_ + 1);
    return close == std::string_view::npos ? 0 : close + 1 - pos_;
  }
  size_t variable() const {
    static const std::vector<std::string> names = {
        "python_version", "python_full_version", "os.name", "os_name", "sys.platform", "sys_platform",
        "platform_release", "platform_system", "platform.version", "platform_version", "platform.machine",
        "platform_machine", "platform.python_implementation", "platform_python_implementation",
        "python_implementation", "implementation_name", "implementation_version", "extra"};
    for (const auto& n : names)
      if (size_t len = word(n)) return len;
    return 0;
  }
  size_t op() const {
    // Longer operators must be tried before their own prefixes, or "<=" would be read as "<".
    for (std::string_view o : {"===", "==", "~=", "!=", "<=", ">=", "<", ">"})
      if (size_t len = literal(o)) return len;
    return 0;
  }
  size_t specifier() const {
    auto m = match_clause(s_, pos_, false);
    return m ? m->second - pos_ : 0;
  }
  // Runs to the next space or tab, so a ";" written directly after the URL becomes part of it.
  size_t url() const {
    size_t i = pos_;
    while (i < s_.size() && s_[i] != ' ' && s_[i] != '\t') ++i;
    return i - pos_;
  }

  // Consumes a token whose length one of the checks returned. The view points into the tokenized
  // text and is valid only as long as that text.
  std::string_view take(size_t len) {
    std::string_view t = s_.substr(pos_, len);
    pos_ += len;
    return t;
  }
  void skip_ws() { pos_ += ws(); }
  [[noreturn]] void fail() const { throw SyntaxError{}; }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

using Node = Marker::Node;

}  // namespace

// An Item is one comparison, with the flags telling which sides are variables and which are plain
// values. A List is a parenthesised group, and in any list the BoolOp nodes stand between the
// operands.
struct Marker::Node {
  enum class Kind { Item, List, BoolOp } kind = Kind::Item;
  bool lhs_var = false, rhs_var = false;
  std::string lhs, op, rhs;
  std::vector<Node> children;  // List
  std::string text;             // BoolOp: "and" / "or"
};

namespace {

void parse_marker_list(Tokenizer& t, std::vector<Node>& out);

// A variable or a quoted value.
void parse_marker_var(Tokenizer& t, bool* is_var, std::string* value) {
  if (size_t len = t.variable()) {
    std::string name(t.take(len));
    // Dotted names are older spellings, so "os.name" becomes "os_name" and "python_implementation"
    // gets its full name. The environment then needs just one key for each variable.
    std::replace(name.begin(), name.end(), '.', '_');
    if (name == "python_implementation") name = "platform_python_implementation";
    *is_var = true;
    *value = name;
    return;
  }
  if (size_t len = t.quoted()) {
    auto v = pyast::literal_eval_text(t.take(len));
    // The quoted token is evaluated as a Python literal, and anything but a string is a syntax
    // error.
    if (!v || v->type != pyast::PyObj::Type::Str) t.fail();
    *is_var = false;
    *value = v->text;
    return;
  }
  t.fail();
}

std::string parse_marker_op(Tokenizer& t) {
  if (size_t len = t.word("in")) {
    t.take(len);
    return "in";
  }
  if (size_t len = t.word("not")) {
    t.take(len);
    // "not" and "in" need at least one blank between them. The blanks may be many, but the stored
    // operator is "not in" with one space, which eval_op compares against.
    if (!t.ws()) t.fail();
    t.skip_ws();
    if (size_t in = t.word("in")) {
      t.take(in);
      return "not in";
    }
    t.fail();
  }
  if (size_t len = t.op()) return std::string(t.take(len));
  t.fail();
}

Node parse_marker_atom(Tokenizer& t) {
  t.skip_ws();
  Node node;
  if (t.literal("(")) {
    t.take(1);
    t.skip_ws();
    node.kind = Node::Kind::List;
    parse_marker_list(t, node.children);
    t.skip_ws();
    if (!t.literal(")")) t.fail();
    t.take(1);
  } else {
    t.skip_ws();
    parse_marker_var(t, &node.lhs_var, &node.lhs);
    t.skip_ws();
    node.op = parse_marker_op(t);
    t.skip_ws();
    parse_marker_var(t, &node.rhs_var, &node.rhs);
    t.skip_ws();
  }
  t.skip_ws();
  return node;
}

// Builds a flat list of operand, word, operand and so on, without applying precedence;
// evaluate_list does that. It stops at the first token that is neither "and" nor "or" and leaves
// it to the caller.
void parse_marker_list(Tokenizer& t, std::vector<Node>& out) {
  out.push_back(parse_marker_atom(t));
  for (;;) {
    size_t len = t.word("or");
    if (!len) len = t.word("and");
    if (!len) break;
    Node b;
    b.kind = Node::Kind::BoolOp;
    b.text = std::string(t.take(len));
    out.push_back(std::move(b));
    out.push_back(parse_marker_atom(t));
  }
}

// Extras named against the marker's first item are compared by their
// normalised names.
void normalize_extra_values(std::vector<Node>& items) {
  if (items.empty() || items[0].kind != Node::Kind::Item) return;
  Node& n = items[0];
  if (n.lhs_var && n.lhs == "extra") {
    n.rhs = canonicalize_name(n.rhs);
    n.rhs_var = false;
  } else if (n.rhs_var && n.rhs == "extra") {
    n.lhs = canonicalize_name(n.lhs);
    n.lhs_var = false;
  }
}

std::optional<Marker> marker_of(std::vector<Node> items) {
  normalize_extra_values(items);
  Marker m;
  // The nodes are immutable once shared, so copies of a Marker can point to the same list.
  m.items = std::make_shared<const std::vector<Node>>(std::move(items));
  return m;
}

std::string format_list(const std::vector<Node>& items, bool first);

std::string format_node(const Node& n, bool first) {
  if (n.kind == Node::Kind::BoolOp) return n.text;
  if (n.kind == Node::Kind::List) return format_list(n.children, first);
  // Variables are written bare and values in double quotes, whichever quote the input used.
  auto side = [](bool var, const std::string& v) { return var ? v : "\"" + v + "\""; };
  return side(n.lhs_var, n.lhs) + " " + n.op + " " + side(n.rhs_var, n.rhs);
}

std::string format_list(const std::vector<Node>& items, bool first) {
  if (items.size() == 1 && items[0].kind != Node::Kind::BoolOp) return format_node(items[0], true);
  std::vector<std::string> inner;
  for (const auto& n : items) inner.push_back(format_node(n, false));
  return first ? core::join(inner, " ") : "(" + core::join(inner, " ") + ")";
}

std::optional<bool> eval_op(const std::string& lhs, const std::string& op, const std::string& rhs) {
  // A version comparison is tried first. For python_version >= "3.8" and 3.10 the clause ">=3.8"
  // parses and gives true, where comparing the strings would give false. "==posix" is no clause,
  // so os_name == "posix" compares as text.
  if (auto spec = Specifier::parse(op + rhs)) {
    auto v = Version::parse(lhs);
    // The right side is a version clause but the left side is no version, so there is no answer
    // and no fallback to strings.
    if (!v) return std::nullopt;
    return spec->contains(*v, true);
  }
  if (op == "in") return rhs.find(lhs) != std::string::npos;
  if (op == "not in") return rhs.find(lhs) == std::string::npos;
  if (op == "<") return lhs < rhs;
  if (op == "<=") return lhs <= rhs;
  if (op == "==") return lhs == rhs;
  if (op == "!=") return lhs != rhs;
  if (op == ">=") return lhs >= rhs;
  if (op == ">") return lhs > rhs;
  return std::nullopt;  // an undefined comparison
}

// Every item is evaluated (as `packaging` does), so a comparison that
// cannot be made spoils the whole marker.
std::optional<bool> evaluate_list(const std::vector<Node>& items, const MarkerEnvironment& env) {
  // Each group holds operands joined by "and", and "or" opens a new group, which gives "and" the
  // tighter binding. "a or b and c" gives the groups [a] and [b, c], and one group that is all
  // true makes the list true.
  std::vector<std::vector<bool>> groups(1);
  bool failed = false;
  for (const auto& n : items) {
    if (n.kind == Node::Kind::BoolOp) {
      if (n.text == "or") groups.emplace_back();
      continue;
    }
    std::optional<bool> r;
    if (n.kind == Node::Kind::List) {
      r = evaluate_list(n.children, env);
    } else {
      const std::string& key = n.lhs_var ? n.lhs : n.rhs;
      auto it = env.find(key);
      std::string found;
      // An environment without "extra" is normal and reads as an empty value; any other missing
      // variable leaves the marker undecided at once.
      if (it != env.end()) found = it->second;
      else if (key == "extra") found = "";
      else return std::nullopt;
      std::string l = n.lhs_var ? found : n.lhs;
      std::string r2 = n.lhs_var ? n.rhs : found;
      if (key == "extra") {
        l = canonicalize_name(l);
        r2 = canonicalize_name(r2);
      }
      r = eval_op(l, n.op, r2);
    }
    if (!r) failed = true;
    else groups.back().push_back(*r);
  }
  if (failed) return std::nullopt;
  for (const auto& g : groups)
    if (std::all_of(g.begin(), g.end(), [](bool b) { return b; })) return true;
  return false;
}

// The URL of a direct reference as `packaging` admits it: a file URL
// that survives a round trip, or any other URL with a scheme and a host.
bool url_admitted(std::string_view raw) {
  std::string url(raw);
  size_t lead = 0;
  while (lead < url.size() && static_cast<unsigned char>(url[lead]) <= 0x20) ++lead;
  // Leading blanks and control characters go, then tabs and line breaks anywhere. The checks below
  // work on this copy, but the file case compares with `raw`, so a file URL changed here is
  // refused.
  url.erase(0, lead);
  url.erase(std::remove_if(url.begin(), url.end(), [](char c) { return c == '\t' || c == '\r' || c == '\n'; }),
            url.end());
  std::string scheme, netloc, path = url, query, fragment;
  size_t colon = url.find(':');
  // A scheme starts with a letter and holds only letters, digits, "+", "-" and "."; otherwise the
  // whole text stays a path and the scheme stays empty.
  if (colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(url[0]))) {
    bool ok = true;
    for (size_t i = 0; i < colon; ++i) {
      char c = url[i];
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') ok = false;
    }
    if (ok) {
      scheme = core::to_lower_ascii(url.substr(0, colon));
      path = url.substr(colon + 1);
    }
  }
  if (path.substr(0, 2) == "//") {
    size_t delim = path.size();
    // The host ends at whichever of "/", "?" and "#" comes first, or at the end of the text.
    for (char c : {'/', '?', '#'}) {
      size_t d = path.find(c, 2);
      if (d != std::string::npos) delim = std::min(delim, d);
    }
    netloc = path.substr(2, delim - 2);
    path = path.substr(delim);
    const bool open = netloc.find('[') != std::string::npos, close = netloc.find(']') != std::string::npos;
    // A "[" without a "]", or the reverse, marks a broken IPv6 host.
    if (open != close) return false;
  }
  // The fragment is cut off before the query, so a "?" after the "#" stays in the fragment.
  if (auto h = path.find('#'); h != std::string::npos) {
    fragment = path.substr(h + 1);
    path = path.substr(0, h);
  }
  if (auto q = path.find('?'); q != std::string::npos) {
    query = path.substr(q + 1);
    path = path.substr(0, q);
  }
  if (scheme == "file") {
    std::string back = path;
    if (!netloc.empty() || back.substr(0, 2) != "//") {
      if (!back.empty() && back[0] != '/') back = "/" + back;
      back = "//" + netloc + back;
    }
    back = scheme + ":" + back;
    if (!query.empty()) back += "?" + query;
    if (!fragment.empty()) back += "#" + fragment;
    return back == raw;
  }
  return !scheme.empty() && !netloc.empty();
}

}  // namespace

std::optional<Marker> Marker::parse(std::string_view text) {
  Tokenizer t(text);
  std::vector<Node> items;
  try {
    parse_marker_list(t, items);
  } catch (const SyntaxError&) {
    return std::nullopt;
  }
  return marker_of(std::move(items));
}

std::string Marker::str() const { return items ? format_list(*items, true) : ""; }

std::optional<bool> Marker::evaluate(const MarkerEnvironment& environment) const {
  if (!items) return std::nullopt;
  return evaluate_list(*items, environment);
}

// ----------------------------------------------------------- requirements

std::optional<Requirement> Requirement::parse(std::string_view text) {
  Tokenizer t(text);
  Requirement r;
  std::string specifier;
  std::vector<Node> marker;
  bool has_marker = false;
  try {
    t.skip_ws();
    size_t len = t.identifier();
    if (!len) t.fail();
    r.name = std::string(t.take(len));
    t.skip_ws();
    // Extras.
    if (t.literal("[")) {
      t.take(1);
      t.skip_ws();
      // The set drops repeated extras and sorts them, so str() does not depend on their order in
      // the text.
      std::set<std::string> extras;
      if (size_t e = t.identifier()) {
        extras.insert(std::string(t.take(e)));
        for (;;) {
          t.skip_ws();
          if (t.identifier()) t.fail();  // two names without a comma
          if (!t.literal(",")) break;
          t.take(1);
          t.skip_ws();
          size_t n = t.identifier();
          if (!n) t.fail();
          extras.insert(std::string(t.take(n)));
        }
      }
      t.skip_ws();
      if (!t.literal("]")) t.fail();
      t.take(1);
      r.extras.assign(extras.begin(), extras.end());
    }
    t.skip_ws();
    auto parse_marker_part = [&] {
      if (!t.literal(";")) t.fail();
      t.take(1);
      parse_marker_list(t, marker);
      has_marker = true;
      t.skip_ws();
    };
    if (t.literal("@")) {
      t.take(1);
      t.skip_ws();
      size_t u = t.url();
      if (!u) t.fail();
      r.url = std::string(t.take(u));
      // The URL token stops only at a blank or the end, so a marker after it must be set off by a
      // blank before its ";".
      if (!t.at_end()) {
        if (!t.ws()) t.fail();
        t.skip_ws();
        if (!t.at_end()) parse_marker_part();
      }
    } else {
      const bool paren = t.literal("(") > 0;
      if (paren) t.take(1);
      t.skip_ws();
      // Clauses are gathered as raw text and parsed later by SpecifierSet::parse. A comma may be
      // followed by no clause, as in "foo>=1.0,", because the set skips empty pieces.
      while (size_t s = t.specifier()) {
        specifier += t.take(s);
        t.skip_ws();
        if (!t.literal(",")) break;
        specifier += t.take(1);
        t.skip_ws();
      }
      t.skip_ws();
      if (paren) {
        if (!t.literal(")")) t.fail();
        t.take(1);
      }
      t.skip_ws();
      if (!t.at_end()) parse_marker_part();
    }
    // Text left over after the last part makes the requirement invalid, for example an unknown
    // word after the name.
    if (!t.at_end()) t.fail();
  } catch (const SyntaxError&) {
    return std::nullopt;
  }
  if (!r.url.empty() && !url_admitted(r.url)) return std::nullopt;
  auto spec = SpecifierSet::parse(specifier);
  if (!spec) return std::nullopt;
  r.specifier = std::move(*spec);
  if (has_marker) r.marker = marker_of(std::move(marker));
  return r;
}

std::string Requirement::str() const {
  std::string out = name;
  if (!extras.empty()) out += "[" + core::join(extras, ",") + "]";
  if (!specifier.empty()) out += specifier.str();
  if (!url.empty()) {
    out += "@ " + url;
    // The blank keeps the ";" out of the URL when the text is parsed again.
    if (marker) out += " ";
  }
  if (marker) out += "; " + marker->str();
  return out;
}

}  // namespace quorvel::packaging

#include "core/secretshapes.h"

#include "core/strutil.h"

#include <array>

namespace quorvel::core::secretshapes {

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }
bool upper(char c) { return c >= 'A' && c <= 'Z'; }
bool alnum(char c) { return digit(c) || upper(c) || (c >= 'a' && c <= 'z'); }
bool hex(char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool b64url(char c) { return alnum(c) || c == '_' || c == '-'; }

// What may follow a prefix.
enum class Body {
  upper_digits,     // capitals and digits
  alnum,            // letters and digits
  alnum_us,         // letters, digits, "_"
  alnum_dash,       // letters, digits, "-"
  alnum_us_dash,    // letters, digits, "_", "-"
  dotted,           // base64url parts joined by dots (web tokens)
  hex_run,          // the hexadecimal run itself
};

struct Entry {
  Shape shape;
  Body body;
  std::size_t min;        // characters of the body at least
  std::size_t exact = 0;  // the body is exactly this long (0: as far as it goes)
};

const std::vector<Entry>& entries() {
  static const std::vector<Entry> e = {
      // Cloud access key ids: a four-capital prefix and 16 capitals or digits.
      {{"aws_access_key_id", Kind::token, "AKIA"}, Body::upper_digits, 16, 16},
      {{"aws_temporary_key_id", Kind::token, "ASIA"}, Body::upper_digits, 16, 16},
      // Code host tokens: fine-grained, then the classic family.
      {{"github_fine_grained", Kind::token, "github_pat_"}, Body::alnum_us, 20},
      {{"github_personal", Kind::token, "ghp_"}, Body::alnum_us, 10},
      {{"github_oauth", Kind::token, "gho_"}, Body::alnum_us, 10},
      {{"github_user_to_server", Kind::token, "ghu_"}, Body::alnum_us, 10},
      {{"github_server_to_server", Kind::token, "ghs_"}, Body::alnum_us, 10},
      {{"github_refresh", Kind::token, "ghr_"}, Body::alnum_us, 10},
      {{"gitlab_personal", Kind::token, "glpat-"}, Body::alnum_us_dash, 20},
      // Payment service live secret and restricted keys.
      {{"stripe_live_secret", Kind::token, "sk_live_"}, Body::alnum, 16},
      {{"stripe_live_restricted", Kind::token, "rk_live_"}, Body::alnum, 16},
      // Model API keys in the common "sk-" form.
      {{"model_api_key", Kind::token, "sk-"}, Body::alnum_us_dash, 8},
      // Chat workspace tokens.
      {{"slack_bot", Kind::token, "xoxb-"}, Body::alnum_dash, 10},
      {{"slack_user", Kind::token, "xoxp-"}, Body::alnum_dash, 10},
      {{"slack_app", Kind::token, "xoxa-"}, Body::alnum_dash, 10},
      {{"slack_refresh", Kind::token, "xoxr-"}, Body::alnum_dash, 10},
      {{"slack_session", Kind::token, "xoxs-"}, Body::alnum_dash, 10},
      {{"slack_legacy", Kind::token, "xoxo-"}, Body::alnum_dash, 10},
      // Cloud API keys and OAuth access tokens.
      {{"google_api_key", Kind::token, "AIza"}, Body::alnum_us_dash, 30},
      {{"google_oauth", Kind::token, "ya29."}, Body::alnum_us_dash, 20},
      // Package registry and model hub tokens.
      {{"huggingface", Kind::token, "hf_"}, Body::alnum, 20},
      {{"npm", Kind::token, "npm_"}, Body::alnum, 20},
      {{"pypi", Kind::token, "pypi-"}, Body::alnum_us_dash, 20},
      // Mail service keys: "SG.", then two base64url parts of 16 or more.
      {{"sendgrid", Kind::token, "SG."}, Body::dotted, 16},
      // Web tokens: a JSON header in base64url ("eyJ") and two more parts.
      {{"json_web_token", Kind::token, "eyJ"}, Body::dotted, 8},
      // 32 or more hexadecimal digits, a whole word.
      {{"hex_run", Kind::random, ""}, Body::hex_run, 32},
  };
  return e;
}

bool body_char(Body b, char c) {
  switch (b) {
    case Body::upper_digits: return upper(c) || digit(c);
    case Body::alnum: return alnum(c);
    case Body::alnum_us: return alnum(c) || c == '_';
    case Body::alnum_dash: return alnum(c) || c == '-';
    case Body::alnum_us_dash: return b64url(c);
    case Body::dotted: return b64url(c);
    case Body::hex_run: return hex(c);
  }
  return false;
}

std::size_t run(std::string_view s, std::size_t from, Body b) {
  std::size_t k = from;
  while (k < s.size() && body_char(b, s[k])) ++k;
  return k;
}

bool word_before(std::string_view s, std::size_t i, const Options& opt) {
  if (i == 0) return false;
  if (!opt.word_char || static_cast<unsigned char>(s[i - 1]) < 0x80) return alnum(s[i - 1]) || s[i - 1] == '_';
  std::size_t start = i - 1;
  while (start > 0 && i - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  std::size_t k = start;
  const long cp = decode_utf8(s, k);
  return cp >= 0 && k == i && opt.word_char(static_cast<char32_t>(cp));
}

bool word_at(std::string_view s, std::size_t i, const Options& opt) {
  if (i >= s.size()) return false;
  if (!opt.word_char || static_cast<unsigned char>(s[i]) < 0x80) return alnum(s[i]) || s[i] == '_';
  std::size_t k = i;
  const long cp = decode_utf8(s, k);
  return cp >= 0 && opt.word_char(static_cast<char32_t>(cp));
}

// The end of a match of `e` at i, or 0. `first_run_end` receives where the
// first run after the prefix stopped (for skipping starts inside it).
std::size_t match(std::string_view s, std::size_t i, const Entry& e, const Options& opt,
                  std::size_t* first_run_end) {
  if (s.compare(i, e.shape.prefix.size(), e.shape.prefix) != 0) return 0;
  const std::size_t from = i + e.shape.prefix.size();
  if (e.exact) {
    std::size_t k = from;
    while (k < s.size() && k - from < e.exact && body_char(e.body, s[k])) ++k;
    return k - from == e.exact ? k : 0;
  }
  std::size_t end = run(s, from, e.body);
  if (first_run_end) *first_run_end = end;
  if (end - from < e.min) return 0;
  if (e.body == Body::hex_run) {
    if (word_before(s, i, opt) || word_at(s, end, opt)) return 0;
    return end;
  }
  // A hyphen after a token is punctuation, not part of it.
  auto give_back = [&](std::size_t start, std::size_t stop) {
    while (stop > start && s[stop - 1] == '-') --stop;
    return stop;
  };
  if (e.body != Body::dotted) return give_back(from, end);
  // The later parts of a dotted token: the mail key has one more of the
  // same length, the web token two of 4 or more.
  const bool web = e.shape.prefix == "eyJ";
  const int parts = web ? 2 : 1;
  const std::size_t part_min = web ? 4 : e.min;
  std::size_t p = from;
  for (int n = 0; n < parts; ++n) {
    if (end >= s.size() || s[end] != '.') return 0;
    p = end + 1;
    end = run(s, p, e.body);
    if (end - p < part_min) return 0;
  }
  return give_back(p, end);
}

// Whether a shape of the table can begin with c: the first character of a
// prefix, or a hexadecimal digit. Most characters of a text are passed over
// on this alone.
bool can_start(char c) {
  static const std::array<bool, 256> first = [] {
    std::array<bool, 256> t{};
    for (const Entry& e : entries()) {
      if (!e.shape.prefix.empty()) t[static_cast<unsigned char>(e.shape.prefix[0])] = true;
      if (e.body == Body::hex_run)
        for (int c = 0; c < 256; ++c)
          if (hex(static_cast<char>(c))) t[c] = true;
    }
    return t;
  }();
  return first[static_cast<unsigned char>(c)];
}

struct Scanner {
  const Options& opt;
  std::size_t dotted_skip = 0;  // no web token starts before this

  std::size_t at(std::string_view s, std::size_t i) {
    if (i >= s.size() || !can_start(s[i]) || (i > 0 && alnum(s[i - 1]))) return 0;
    for (const Entry& e : entries()) {
      if (opt.tokens_only && e.shape.kind != Kind::token) continue;
      const bool web = e.body == Body::dotted && e.shape.prefix == "eyJ";
      if (web && i < dotted_skip) continue;
      std::size_t first = 0;
      if (std::size_t end = match(s, i, e, opt, web ? &first : nullptr)) return end - i;
      // Every later start inside the same first run reaches the same ends.
      if (web && first > i) dotted_skip = first;
    }
    return 0;
  }
};

}  // namespace

const std::vector<Shape>& table() {
  static const std::vector<Shape> t = [] {
    std::vector<Shape> v;
    for (const Entry& e : entries()) v.push_back(e.shape);
    return v;
  }();
  return t;
}

std::size_t shape_at(std::string_view s, std::size_t i, const Options& opt) {
  Scanner sc{opt};
  return sc.at(s, i);
}

bool has_shape(std::string_view s, const Options& opt) {
  Scanner sc{opt};
  for (std::size_t i = 0; i < s.size(); ++i)
    if (sc.at(s, i)) return true;
  return false;
}

std::string mask(std::string_view s, std::string_view with, const Options& opt) {
  Scanner sc{opt};
  std::string out;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (std::size_t n = sc.at(s, i)) {
      out.append(s.substr(copied, i - copied));
      out.append(with);
      i += n;
      copied = i;
    } else {
      ++i;
    }
  }
  if (copied == 0) return std::string(s);
  out.append(s.substr(copied));
  return out;
}

}  // namespace quorvel::core::secretshapes

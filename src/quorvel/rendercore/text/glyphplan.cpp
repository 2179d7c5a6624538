/*
 * Assigns characters to face layers and derives everything else from that one decision. Text is
 * decoded to code points, layer_of picks a layer for each, and plan, missing_chars and
 * substituted_chars group or filter the result. text_diagnostics does the same per styled run,
 * after the rich text code has turned markup into drawn text. Coverage can come from live
 * predicates or from a JSON table of ranges; canvas_coverage keeps the parsed table in
 * process-wide state that is filled once.
 */
#include "quorvel/rendercore/text/glyphplan.h"

#include <algorithm>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>

#include "core/strutil.h"
#include "quorvel/rendercore/text/fonts.h"
#include "quorvel/rendercore/text/richtext.h"

namespace quorvel::rendercore::glyphplan {

std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Sequence length from the lead byte's top bits; 0 marks a stray continuation byte or an
    // impossible lead. For 图, E5 9B BE, the lead gives length 3 and 5, then 0x15B, then 0x56FE.
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    // The length is checked before the loop reads ahead, so a sequence cut off at the end of the
    // text is never read past its end.
    bool ok = len > 0 && i + len <= s.size();
    for (int k = 1; ok && k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Smallest code point that needs each length. It rejects overlong forms: C0 80 decodes to 0,
    // which is below 0x80.
    static constexpr char32_t MIN[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (ok && (cp < MIN[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000))) ok = false;
    // Only one byte is skipped, so valid text after a broken lead survives: E4 41 gives U+FFFD and
    // 'A'. A character cut to E4 B8 gives two U+FFFD.
    if (!ok) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

namespace {

// Calling an empty std::function throws, so an unset layer is tested first and counts as not
// covering.
bool holds(const Predicate& p, char32_t cp) { return p && p(cp); }

std::string utf8_of(char32_t cp) {
  std::string s;
  core::append_utf8(s, cp);
  return s;
}

std::vector<std::string> chars_in(std::string_view text, const Coverage& coverage, std::string_view layer) {
  std::vector<std::string> out;
  std::set<char32_t> seen;
  for (char32_t cp : decode_utf8(text))
    if (layer == layer_of(cp, coverage) && seen.insert(cp).second) out.push_back(utf8_of(cp));
  return out;
}

}  // namespace

// The order matters when several layers cover a character. If both fallback and cjk hold, U+56FE
// goes to cjk, but U+2500 lies below CJK_START and goes to fallback.
const char* layer_of(char32_t cp, const Coverage& c) {
  if (holds(c.primary, cp)) return "primary";
  if (cp > CJK_START && holds(c.cjk, cp)) return "cjk";
  if (holds(c.fallback, cp)) return "fallback";
  if (holds(c.cjk, cp)) return "cjk";
  return "missing";
}

std::vector<GlyphRun> plan(std::string_view text, const Coverage& coverage) {
  std::vector<GlyphRun> out;
  for (char32_t cp : decode_utf8(text)) {
    const char* layer = layer_of(cp, coverage);
    if (out.empty() || out.back().layer != layer) out.push_back({"", layer});
    core::append_utf8(out.back().text, cp);
  }
  return out;
}

std::pair<std::vector<std::string>, std::vector<std::string>> text_diagnostics(std::string_view text,
                                                                              const Coverage& coverage,
                                                                              std::string_view interpretation,
                                                                              std::string_view text_format,
                                                                              const StyledCoverage& styled) {
  std::vector<std::string> missing, substituted;
  std::set<std::string> seen_missing, seen_substituted;
  for (const auto& run : richtext::parse_runs(text, text_format)) {
    if (run.math) continue;
    // Taken per run, since a bold face may lack a character that the regular one has. The two
    // lambdas below refer to this local, so they must not outlive the iteration.
    Coverage cov = (styled && (run.italic || run.bold)) ? styled(run.italic, run.bold) : coverage;
    auto drawable = [&cov](char32_t cp) { return std::string_view(layer_of(cp, cov)) != "missing"; };
    auto primary = [&cov](char32_t cp) { return holds(cov.primary, cp); };
    for (auto drawn : richtext::interpret_runs({run}, primary, drawable, interpretation)) {
      // A line feed breaks the line; it is never drawn, so never missing.
      drawn.text.erase(std::remove(drawn.text.begin(), drawn.text.end(), '\n'), drawn.text.end());
      // The seen sets span all runs, so a character missing in several styles is listed once, at
      // its first place.
      for (auto& c : missing_chars(drawn.text, cov))
        if (seen_missing.insert(c).second) missing.push_back(c);
      for (auto& c : substituted_chars(drawn.text, cov))
        if (seen_substituted.insert(c).second) substituted.push_back(c);
    }
  }
  return {missing, substituted};
}

std::vector<std::string> missing_chars(std::string_view text, const Coverage& coverage) {
  return chars_in(text, coverage, "missing");
}

std::vector<std::string> substituted_chars(std::string_view text, const Coverage& coverage) {
  return chars_in(text, coverage, "fallback");
}

// Asks about every code point in turn, so the cost follows the width of the interval. pred is
// called directly and must not be empty.
std::vector<Range> ranges_of(const Predicate& pred, char32_t low, char32_t high) {
  std::vector<Range> out;
  for (char32_t cp = low; cp < high; ++cp) {
    if (!pred(cp)) continue;
    if (!out.empty() && out.back().second + 1 == cp) out.back().second = cp;
    else out.push_back({cp, cp});
  }
  return out;
}

Predicate in_ranges(std::vector<Range> ranges) {
  // Shared ownership lets copies of the predicate use one range list instead of copying it.
  auto r = std::make_shared<const std::vector<Range>>(std::move(ranges));
  return [r](char32_t cp) {
    // Finds the first range that starts after cp; only the one before it can contain cp. With
    // {32,34},{36,36} and cp 35 that is {32,34}, and 35 > 34 gives false.
    auto it = std::upper_bound(r->begin(), r->end(), cp, [](char32_t v, const Range& x) { return v < x.first; });
    if (it == r->begin()) return false;
    return cp <= std::prev(it)->second;
  };
}

Coverage coverage_from_table(const core::Json& table) {
  if (!table.is_object() || !table.contains("layers") || !table.at("layers").is_object())
    throw std::invalid_argument("coverage table without a layers object");
  const auto& layers = table.at("layers");
  auto read = [&](const char* name) {
    std::vector<Range> out;
    if (!layers.contains(name) || !layers.at(name).is_array())
      throw std::invalid_argument(std::string("coverage layer missing: ") + name);
    for (const auto& r : layers.at(name)) {
      if (!r.is_array() || r.size() != 2 || !r[0].is_number_unsigned() || !r[1].is_number_unsigned())
        throw std::invalid_argument(std::string("malformed range in ") + name);
      out.push_back({static_cast<char32_t>(r[0].get<uint64_t>()), static_cast<char32_t>(r[1].get<uint64_t>())});
    }
    // The binary search in in_ranges relies on this order. Ranges may touch but not overlap, and
    // [5,1] is refused as reversed.
    for (size_t i = 0; i < out.size(); ++i)
      if (out[i].second < out[i].first || (i > 0 && out[i].first <= out[i - 1].second))
        throw std::invalid_argument(std::string("ranges not sorted in ") + name);
    return in_ranges(std::move(out));
  };
  return {read("primary"), read("cjk"), read("fallback")};
}

std::filesystem::path coverage_path() { return fonts::allowlist_path().parent_path() / COVERAGE_FILE; }

Coverage canvas_coverage() {
  static std::once_flag once;
  static std::shared_ptr<const core::Json> table;
  static std::string failure;
  // Exceptions are caught inside the callback because call_once would run it again after one
  // escaped. This way the first failure is kept and repeated to later callers.
  std::call_once(once, [] {
    try {
      std::ifstream in(coverage_path(), std::ios::binary);
      if (!in) throw std::runtime_error("cannot open " + coverage_path().string());
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      auto doc = std::make_shared<core::Json>(core::parse_json(text));
      coverage_from_table(*doc);  // refuse a malformed table once
      table = doc;
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
  if (!table) throw std::runtime_error("canvas_coverage.json: " + failure);
  // The predicates are rebuilt for each caller; only the parsed JSON is shared.
  return coverage_from_table(*table);
}

}  // namespace quorvel::rendercore::glyphplan

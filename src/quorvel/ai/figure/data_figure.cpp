/*
 * Turns CSV bytes and an instruction into a chart mapping, the points to be drawn with their
 * digests, and a matplotlib script as text. inspect_data_source reads the file and passes its
 * bytes to inspect_bytes, which parses and checks them into a DataSummary; plan_mapping then picks
 * columns from that summary. plotted_data and render_script both take the same summary and
 * mapping, and describe one drawing in two forms, so a change to one usually needs its twin in the
 * other. Calls share no mutable state; the order comes from the values handed on. Bad data leaves
 * as DataSourceError, while a request that can't be charted is returned as NeedsInput or
 * Unsupported.
 */
#include "quorvel/ai/figure/data_figure.h"

#include "core/atomicio.h"
#include "core/hashing.h"
#include "core/strutil.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

namespace quorvel::ai_data_figure {

namespace {

// The DataSourceError constructor looks its code up here, so a new code must be added to this set
// before anything throws it.
const std::set<std::string> CODES = {
    "data_path_outside_project", "data_not_found",    "data_not_csv",        "data_too_large",
    "data_unreadable",           "data_decode_error", "data_malformed",      "data_empty",
    "data_too_wide",             "data_header_invalid", "data_too_long",     "data_ragged",
    "figure_name_exhausted"};

// Maps a column name's suffix to the unit text shown on an axis. Lookup is case-sensitive because
// case carries meaning here: "mW" and "MPa", or "m" and "M", are different units. The map is built
// on the first call and then reused.
const std::map<std::string, std::string>& units() {
  static const std::map<std::string, std::string> m = [] {
    std::map<std::string, std::string> u;
    for (const char* s : {"s", "ms", "us", "ns", "min", "h", "d", "V", "mV", "uV", "A", "mA", "uA", "W", "mW", "Ohm",
                          "Hz", "kHz", "MHz", "GHz", "m", "cm", "mm", "um", "nm", "km", "g", "mg", "ug", "kg", "mol",
                          "mM", "uM", "nM", "M", "Pa", "kPa", "MPa", "bar", "K", "J", "kJ", "eV", "dB", "rpm"})
      u[s] = s;
    // Two spellings share one label, so "temp_C" and "temp_degC" both become "temp (°C)".
    u["C"] = u["degC"] = "°C";
    u["pct"] = u["percent"] = "%";
    return u;
  }();
  return m;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Takes unsigned char because std::isalnum is undefined for negative values other than EOF, which
// plain char bytes from 0x80 up may be.
bool is_word(unsigned char c) { return std::isalnum(c) || c == '_'; }

// digit (["_"] digit)* starting at i; the end, or npos when none.
size_t digitpart(std::string_view s, size_t i) {
  // An index at or past the end counts as "no digits", so callers may pass the position after a
  // sign or a dot without checking it first.
  if (i >= s.size() || !is_digit(s[i])) return std::string_view::npos;
  ++i;
  while (i < s.size()) {
    if (is_digit(s[i])) {
      ++i;
    } else if (s[i] == '_' && i + 1 < s.size() && is_digit(s[i + 1])) {
      // An underscore is consumed together with the digit after it. "1_000" is taken whole, while
      // "1_" and "1__0" stop after the 1 and leave a rest that makes py_float refuse the text.
      i += 2;
    } else {
      break;
    }
  }
  return i;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && core::to_lower_ascii(a) == core::to_lower_ascii(b);
}

// Python's float() grammar on an ASCII text without surrounding space.
std::optional<double> py_float(std::string_view s) {
  // Walks the grammar by index and calls strtod last, since strtod alone would also take
  // hexadecimal text and ignore trailing characters. nullopt means the text is not a number.
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const std::string_view word = s.substr(i);
  const bool neg = i > 0 && s[0] == '-';
  if (iequals(word, "nan")) return std::nan("");
  if (iequals(word, "inf") || iequals(word, "infinity")) return neg ? -HUGE_VAL : HUGE_VAL;
  size_t j = digitpart(s, i);
  bool mantissa = j != std::string_view::npos;
  // Without leading digits, scanning resumes right after the sign, which lets ".5" find its
  // mantissa behind the dot.
  if (!mantissa) j = i;
  if (j < s.size() && s[j] == '.') {
    const size_t k = digitpart(s, j + 1);
    if (k != std::string_view::npos) {
      j = k;
      mantissa = true;
    } else {
      // A dot with no digits after it is still consumed: "5." passes because the mantissa was
      // already found, while "." alone fails at the next check.
      ++j;
    }
  }
  if (!mantissa) return std::nullopt;
  if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
    size_t k = j + 1;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
    k = digitpart(s, k);
    // An exponent mark must be followed by digits, so "1e" and "1e+" are text and not the number
    // 1.
    if (k == std::string_view::npos) return std::nullopt;
    j = k;
  }
  if (j != s.size()) return std::nullopt;
  // strtod would stop at an underscore, so "1_000" is passed on as "1000". A value too large for a
  // double, such as "1e999", comes back as infinity, which parse_cell then classes as text.
  std::string plain;
  plain.reserve(s.size());
  for (char c : s)
    if (c != '_') plain.push_back(c);
  return std::strtod(plain.c_str(), nullptr);
}

size_t code_points(std::string_view s) { return core::utf8_code_points(s); }

// Builds the prefix that digest hashes ahead of the values: {3, 2} gives "3x2:". Equal numbers
// under another shape therefore hash differently, and a change of this format changes the digests.
std::string join_shape(const std::vector<size_t>& shape) {
  std::string out;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) out += 'x';
    out += std::to_string(shape[i]);
  }
  return out + ":";
}

}  // namespace

DataSourceError::DataSourceError(const std::string& code, const std::string& detail)
    : std::runtime_error(detail.empty() ? code : code + ": " + detail), code_(code) {
  // The base class is built before this check runs, so a misspelt code surfaces as
  // std::logic_error and no DataSourceError with that code ever exists.
  if (!CODES.count(code)) throw std::logic_error("unknown data source error code: " + code);
}

// ------------------------------------------------------------------ cells

Cell parse_cell(std::string_view raw) {
  const std::string_view s = core::py_strip(raw);
  const double nan = std::nan("");
  if (s.empty()) return {CellClass::empty, nan};
  // Python's float() accepts non-ASCII digits too, so such text is turned away before py_float.
  // The generated _cell does the same with isascii().
  for (unsigned char c : s)
    if (c >= 0x80) return {CellClass::text, nan};
  const auto v = py_float(s);
  if (!v) return {CellClass::text, nan};
  if (std::isnan(*v)) return {CellClass::nan, nan};
  // Covers both a spelled "inf" and a finite-looking text that overflowed, matching the isinf test
  // in the generated _cell.
  if (std::isinf(*v)) return {CellClass::text, nan};
  return {CellClass::numeric, *v};
}

// Counts years from March, which puts the leap day at the end of a year, in eras of 400 years or
// 146097 days. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097
// + 135080 is 719468, so the result is 0. The arguments are not range-checked here; parse_date
// does that before calling.
double date_number(int y, int m, int d) {
  // Days from the civil date to 1970-01-01 (proleptic Gregorian).
  y -= m <= 2;
  // Integer division rounds toward zero, so negative years are shifted by 399 to round down and
  // keep yoe within 0 to 399.
  const long era = (y >= 0 ? y : y - 399) / 400;
  const long yoe = y - era * 400;
  // Gives the days before a month counted from March: May has month index 2, and (153 * 2 + 2) / 5
  // is 61, the days of March and April.
  const long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return static_cast<double>(era * 146097 + doe - 719468);
}

std::optional<double> parse_date(std::string_view raw) {
  const std::string_view s = core::py_strip(raw);
  // The fixed layout is checked before any conversion, so atoi below sees four or two digits and
  // can neither fail nor overflow.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (!is_digit(s[i])) return std::nullopt;
  const int y = std::atoi(std::string(s.substr(0, 4)).c_str());
  const int m = std::atoi(std::string(s.substr(5, 2)).c_str());
  const int d = std::atoi(std::string(s.substr(8, 2)).c_str());
  // The month must be in range before it indexes days below. Year 0 is refused, as Python's
  // datetime.date refuses it in the generated script.
  if (y < 1 || m < 1 || m > 12 || d < 1) return std::nullopt;
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // 2000-02-29 passes because 2000 is divisible by 400; 1900-02-29 does not.
  if (d > days[m - 1] + (m == 2 && leap ? 1 : 0)) return std::nullopt;
  return date_number(y, m, d);
}

// Empty and NaN cells have no say, so dates with gaps still make a "date" column. dates is a
// subset of text_count, because parse_cell classes "2024-01-05" as text. A column with nothing but
// empty or NaN cells ends as "text".
std::string ColumnSummary::kind() const {
  if (text_count > 0 && dates == text_count && numeric == 0) return "date";
  if (numeric > 0 && text_count == 0) return "numeric";
  if (numeric > 0) return "mixed";
  return "text";
}

// text holds a few samples while text_count is the full count, so the two differ in long text
// columns.
Json ColumnSummary::to_json() const {
  return Json{{"numeric", numeric}, {"empty", empty},           {"nan", nan},
              {"text", text},       {"text_count", text_count}, {"kind", kind()}};
}

// Rows appear as a count, not as content. per is keyed by column name, which works because
// inspect_bytes refuses duplicate headers.
Json DataSummary::to_json() const {
  Json per = Json::object();
  for (const auto& c : per_column) per[c.name] = c.to_json();
  return Json{{"file", path_name}, {"sha256", sha256},     {"size", size},
              {"columns", columns}, {"rows", rows.size()}, {"per_column", per}};
}

// The returned reference points into this summary and must not outlive it.
const ColumnSummary& DataSummary::column(const std::string& name) const {
  for (const auto& c : per_column)
    if (c.name == name) return c;
  throw std::out_of_range("no column " + name);
}

// -------------------------------------------------------------------- csv

std::vector<std::vector<std::string>> parse_csv(std::string_view text) {
  // process takes one byte, or -1 at a line end, and moves between these states; save closes a
  // field and end_record closes a row. A row is closed when a line end leaves the state at
  // START_RECORD, so a line break inside quotes keeps it open: a,"b\nc" gives one row with the
  // fields a and b\nc.
  enum State { START_RECORD, START_FIELD, IN_FIELD, IN_QUOTED, QUOTE_IN_QUOTED, EAT_CRNL };
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  size_t field_chars = 0;
  State st = START_RECORD;
  auto add = [&](char c) {
    // UTF-8 continuation bytes are stored but not counted, so the limit is in characters and "é"
    // counts once. A field of exactly MAX_FIELD_CHARS is accepted.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      if (field_chars >= MAX_FIELD_CHARS)
        throw DataSourceError("data_malformed",
                              "field larger than field limit (" + std::to_string(MAX_FIELD_CHARS) + ")");
      ++field_chars;
    }
    field.push_back(c);
  };
  auto save = [&] {
    row.push_back(std::move(field));
    // A moved-from string has an unspecified value, so it is cleared before the next field is
    // collected. end_record does the same with row.
    field.clear();
    field_chars = 0;
  };
  auto end_record = [&] {
    rows.push_back(std::move(row));
    row.clear();
  };
  // The reader sees the text line by line (a line ends after \n, after \r
  // not followed by \n, or at the end); `eol` is the end of one line.
  auto process = [&](int c) {
    // Bytes arrive as unsigned values, so the -1 sent at a line end can't be confused with a byte
    // from 0x80 up.
    const bool eol = c < 0;
    switch (st) {
      case START_RECORD:
        if (eol) return;
        if (c == '\n' || c == '\r') {
          // A blank line saves no field and so yields a row without fields, which inspect_bytes
          // later drops as blank.
          st = EAT_CRNL;
          return;
        }
        // The first character of a record is also the first of a field, so it goes through the
        // next case as well.
        st = START_FIELD;
        [[fallthrough]];
      case START_FIELD:
        if (eol || c == '\n' || c == '\r') {
          save();
          st = eol ? START_RECORD : EAT_CRNL;
        } else if (c == '"') {
          st = IN_QUOTED;
        } else if (c == ',') {
          // The state stays START_FIELD, so each comma closes an empty field: the line ",," gives
          // three.
          save();
        } else {
          add(static_cast<char>(c));
          st = IN_FIELD;
        }
        return;
      case IN_FIELD:
        if (eol || c == '\n' || c == '\r') {
          save();
          st = eol ? START_RECORD : EAT_CRNL;
        } else if (c == ',') {
          save();
          st = START_FIELD;
        } else {
          add(static_cast<char>(c));
        }
        return;
      case IN_QUOTED:
        // The line break itself was already added as a character; the open quote carries the
        // record into the next line.
        if (eol) return;
        if (c == '"')
          st = QUOTE_IN_QUOTED;
        else
          add(static_cast<char>(c));
        return;
      case QUOTE_IN_QUOTED:
        if (c == '"') {
          // A doubled quote inside a quoted field stands for one quote character.
          add('"');
          st = IN_QUOTED;
        } else if (c == ',') {
          save();
          st = START_FIELD;
        } else if (eol || c == '\n' || c == '\r') {
          save();
          st = eol ? START_RECORD : EAT_CRNL;
        } else {
          // Text after a closing quote joins the same field, so "ab"c reads as abc. From here on
          // quotes are ordinary characters, as IN_FIELD has no case for them.
          add(static_cast<char>(c));
          st = IN_FIELD;
        }
        return;
      case EAT_CRNL:
        // In a \r\n pair the \r has already saved the field, so the \n is swallowed here.
        if (c == '\n' || c == '\r') return;
        if (eol) {
          st = START_RECORD;
          return;
        }
        throw DataSourceError("data_malformed", "new-line character seen in unquoted field");
    }
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    process(static_cast<unsigned char>(c));
    // The \r of a \r\n pair does not end the line, otherwise the pair would produce an extra empty
    // record.
    const bool line_end = c == '\n' || (c == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n'));
    if (line_end) {
      process(-1);
      if (st == START_RECORD) end_record();
    }
  }
  // A last line without a line break still needs its -1, or its final field would not be saved by
  // the normal path.
  const bool tail = !text.empty() && text.back() != '\n' && text.back() != '\r';
  if (tail) {
    process(-1);
    if (st == START_RECORD) end_record();
  }
  if (st != START_RECORD) {
    // An open quoted field at the end of the data: its text so far.
    if (!field.empty() || st == IN_QUOTED) {
      save();
      end_record();
    } else if (!row.empty()) {
      end_record();
    }
  }
  return rows;
}

DataSummary inspect_bytes(const std::string& file_name, const std::string& bytes) {
  if (bytes.size() > MAX_BYTES) throw DataSourceError("data_too_large", std::to_string(bytes.size()));
  std::string_view text(bytes);
  // The byte order mark would otherwise become part of the first column name. The script drops it
  // too, through "utf-8-sig".
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  if (!core::is_utf8(text)) throw DataSourceError("data_decode_error");
  auto all = parse_csv(text);
  std::vector<std::vector<std::string>> kept;
  // Rows whose cells are all empty or spaces are dropped wherever they stand, by the same test as
  // in the script. Row numbers in errors and reports therefore count the kept rows, not the lines
  // of the file.
  for (auto& r : all) {
    bool blank = true;
    for (const auto& c : r)
      if (!core::py_strip(c).empty()) blank = false;
    if (!blank) kept.push_back(std::move(r));
  }
  // Must precede the use of kept[0] and the subtraction for n_rows, which would wrap on an empty
  // list.
  if (kept.empty()) throw DataSourceError("data_empty");
  DataSummary s;
  s.path_name = file_name;
  // The hash and size cover the original bytes, including a byte order mark.
  s.sha256 = core::sha256_hex(bytes);
  s.size = bytes.size();
  // Headers are stored stripped while data cells stay raw. The script strips its header too, so
  // header.index finds these names.
  for (const auto& h : kept[0]) s.columns.emplace_back(core::py_strip(h));
  if (s.columns.size() > MAX_COLUMNS) throw DataSourceError("data_too_wide", std::to_string(s.columns.size()));
  // Columns are looked up by name from here on, so names must be present and unique after
  // stripping: "a" and " a " collide.
  std::set<std::string> seen;
  for (const auto& n : s.columns)
    if (n.empty() || !seen.insert(n).second) throw DataSourceError("data_header_invalid");
  const size_t n_rows = kept.size() - 1;
  if (n_rows > MAX_ROWS) throw DataSourceError("data_too_long", std::to_string(n_rows));
  if (n_rows == 0) throw DataSourceError("data_empty");
  // The header is row 1, so kept[1] is reported as "row 2". Equal widths are what allow cells to
  // be indexed by column below and in plotted_data without further checks.
  for (size_t i = 1; i < kept.size(); ++i)
    if (kept[i].size() != s.columns.size()) throw DataSourceError("data_ragged", "row " + std::to_string(i + 1));
  s.rows.assign(std::make_move_iterator(kept.begin() + 1), std::make_move_iterator(kept.end()));
  s.per_column.resize(s.columns.size());
  for (size_t c = 0; c < s.columns.size(); ++c) {
    ColumnSummary& cs = s.per_column[c];
    cs.name = s.columns[c];
    for (const auto& r : s.rows) {
      switch (parse_cell(r[c]).cls) {
        case CellClass::empty: ++cs.empty; break;
        case CellClass::nan: ++cs.nan; break;
        case CellClass::numeric: ++cs.numeric; break;
        case CellClass::text:
          ++cs.text_count;
          // A date cell counts in both text_count and dates; kind() compares the two.
          if (parse_date(r[c])) ++cs.dates;
          if (cs.text.size() < MAX_TEXT_SAMPLES) cs.text.emplace_back(core::py_strip(r[c]));
          break;
      }
    }
  }
  return s;
}

// The size is checked on disk first, so an oversized file is not loaded. If the size can't be had,
// the read decides, and inspect_bytes applies the limit again to the bytes actually read.
DataSummary inspect_data_source(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (!ec && size > MAX_BYTES) throw DataSourceError("data_too_large", std::to_string(size));
  std::string bytes;
  try {
    bytes = atomicio::read_file(path);
  } catch (const std::exception&) {
    // A read failure of any standard exception type becomes this one code with a fixed detail; the
    // original message is not passed on.
    throw DataSourceError("data_unreadable", "OSError");
  }
  return inspect_bytes(path.filename().string(), bytes);
}

// ---------------------------------------------------------------- mapping

Json Mapping::to_json() const { return Json{{"x", x}, {"y", ys}, {"kind", kind}, {"x_is_date", x_is_date}}; }

// Collects whole-word, case-sensitive occurrences of the names, then ignores those lying inside an
// occurrence of a longer name. With columns "temp" and "temp max", the text "temp max" mentions
// just the longer one, while "temp max and temp" mentions both.
std::vector<std::string> mentioned_columns(const std::vector<std::string>& columns, std::string_view text) {
  struct Occ {
    size_t begin, end;
    size_t col;
  };
  std::vector<Occ> occ;
  for (size_t c = 0; c < columns.size(); ++c) {
    const std::string& name = columns[c];
    if (name.empty()) continue;
    for (size_t p = text.find(name); p != std::string_view::npos; p = text.find(name, p + 1)) {
      const size_t e = p + name.size();
      // An underscore or letter on either side rules a match out, so "temp" is not found in
      // "temp_max" or "temperature".
      if (p > 0 && is_word(static_cast<unsigned char>(text[p - 1]))) continue;
      if (e < text.size() && is_word(static_cast<unsigned char>(text[e]))) continue;
      occ.push_back({p, e, c});
    }
  }
  std::map<size_t, size_t> first;  // column -> first counting position
  for (const auto& o : occ) {
    bool inside = false;
    for (const auto& l : occ)
      if (columns[l.col].size() > columns[o.col].size() && l.begin <= o.begin && o.end <= l.end) inside = true;
    if (inside) continue;
    auto it = first.find(o.col);
    if (it == first.end() || o.begin < it->second) first[o.col] = o.begin;
  }
  std::vector<std::pair<size_t, std::string>> order;
  for (const auto& [c, p] : first) order.emplace_back(p, columns[c]);
  std::sort(order.begin(), order.end());
  std::vector<std::string> out;
  for (auto& [p, n] : order) out.push_back(n);
  return out;
}

namespace {

bool space_at(std::string_view s, size_t i, size_t* len) { return i < s.size() && core::py_space_at(s, i, len); }

// len is the width of the space in bytes, so a multi-byte space is stepped over whole.
size_t skip_spaces(std::string_view s, size_t i) {
  size_t len = 0;
  while (space_at(s, i, &len)) i += len;
  return i;
}

// Moves on by one UTF-8 character, which keeps captures from being cut inside one. At the end of
// the text it returns a position past the end, which stops the caller's loop.
size_t next_char(std::string_view s, size_t i) {
  ++i;
  while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  return i;
}

// The text of the phrase that names the x axis, tried pattern by pattern.
std::vector<std::string> phrase_captures(std::string_view t) {
  // Tries the Chinese pattern, then the English one, and may return a capture from both;
  // plan_mapping uses the first that names a column.
  std::vector<std::string> out;
  const std::string_view sui = "随", de = "的", change = "变化";
  for (size_t p = t.find(sui); p != std::string_view::npos; p = t.find(sui, p + 1)) {
    const size_t start = p + sui.size();
    bool found = false;
    // q starts one character after 随, so a capture is never empty, and grows a character at a
    // time, so the shortest one wins: "电压随时间的变化" gives "时间".
    for (size_t q = next_char(t, start); q <= t.size() && start < t.size(); q = next_char(t, q)) {
      size_t r = skip_spaces(t, q);
      // The second substr runs only once 的 has matched; its start is then within the text, where
      // substr does not throw.
      if (t.substr(r, de.size()) == de && t.substr(r + de.size(), change.size()) == change) r += de.size();
      if (t.substr(r, change.size()) == change) {
        out.emplace_back(t.substr(start, q - start));
        found = true;
        break;
      }
      if (q >= t.size()) break;
    }
    if (found) break;
  }
  std::string second;
  for (size_t i = 0; i < t.size() && second.empty(); ++i) {
    if (i > 0 && is_word(static_cast<unsigned char>(t[i - 1]))) continue;
    for (std::string_view w : {"versus", "against", "vs.", "vs"}) {
      if (t.substr(i, w.size()) != w) continue;
      const size_t e = i + w.size();
      // "vs" must end at a word boundary, so "vsx" is no match; "vs." already ends in a dot and
      // needs no such test.
      if (w.back() != '.' && e < t.size() && is_word(static_cast<unsigned char>(t[e]))) continue;
      const size_t s = skip_spaces(t, e);
      // A space and some text must follow. The capture is then the one word up to the next space:
      // "V vs time, please" gives "time,", in which mentioned_columns still finds "time".
      if (s == e || s >= t.size()) continue;
      size_t k = s, len = 0;
      while (k < t.size() && !space_at(t, k, &len)) k = next_char(t, k);
      second = std::string(t.substr(s, k - s));
      break;
    }
  }
  if (!second.empty()) out.push_back(second);
  return out;
}

// Counts characters, not bytes, so a short non-ASCII name does not pass because of its encoding.
bool descriptive(const std::string& n) { return code_points(n) > 2 || n == "x" || n == "y" || n == "t"; }

}  // namespace

// Chooses x from the phrase, else the single date column, else the first column. The y columns are
// the other mentioned ones, or without any, the numeric and mixed columns except x. The checks at
// the end run in a fixed order, and the first that applies decides the outcome. The summary needs
// at least one column, which inspect_bytes ensures.
MappingOutcome plan_mapping(const DataSummary& summary, const std::string& instruction) {
  const auto mentions = mentioned_columns(summary.columns, instruction);
  std::vector<std::string> plottable;
  for (const auto& c : summary.per_column)
    if (c.kind() == "numeric" || c.kind() == "mixed") plottable.push_back(c.name);
  std::optional<std::string> x;
  for (const auto& cap : phrase_captures(instruction)) {
    const auto m = mentioned_columns(summary.columns, cap);
    if (!m.empty()) {
      x = m.front();
      break;
    }
  }
  if (!x) {
    std::vector<std::string> dates;
    for (const auto& c : summary.per_column)
      if (c.kind() == "date") dates.push_back(c.name);
    // Several date columns are treated like none, since nothing tells which one is meant.
    x = dates.size() == 1 ? dates.front() : summary.columns.front();
  }
  Mapping m;
  m.x = *x;
  std::vector<std::string> requested;
  for (const auto& c : mentions)
    if (c != m.x) requested.push_back(c);
  if (!requested.empty()) {
    // One unsuitable column refuses the whole request, so the user never gets a chart that
    // silently lacks a requested column.
    for (const auto& r : requested)
      if (!core::contains(plottable, r)) return Unsupported{"requested_column_not_numeric"};
    m.ys = requested;
  } else {
    for (const auto& p : plottable)
      if (p != m.x) m.ys.push_back(p);
  }
  // Reached, for example, when the sole numeric column already serves as x.
  if (m.ys.empty()) return Unsupported{"no_numeric_column"};
  const ColumnSummary& xc = summary.column(m.x);
  m.kind = xc.kind() == "text" ? "bar" : "line";
  m.x_is_date = xc.kind() == "date";
  // Dates mixed with other text make kind() return "text", which would otherwise become a bar
  // chart: three dates and one "n/a" give dates 3 and text_count 4, so the user is asked. The
  // mapping goes along as a preview.
  if (xc.kind() == "mixed" || (xc.dates > 0 && xc.dates < xc.text_count)) return NeedsInput{"x_column_mixed", m};
  bool any_descriptive = false;
  for (const auto& c : summary.columns) any_descriptive = any_descriptive || descriptive(c);
  // With no column mentioned and headers like "a" and "b", the mapping is a guess, so it is
  // returned for confirmation.
  if (mentions.empty() && !any_descriptive) return NeedsInput{"column_mapping_ambiguous", m};
  // plotted_data and render_script use only the first y column for bars, so more than one must be
  // stopped here.
  if (m.kind == "bar" && m.ys.size() > 1) return Unsupported{"grouped_bars_unsupported"};
  return m;
}

// Splits at the last underscore when the rest is a known unit: "flow_rate_mm" becomes "flow_rate
// (mm)", while "flow_rate" and "_s" stay as they are.
std::string axis_label(const std::string& column) {
  const size_t u = column.rfind('_');
  if (u == std::string::npos || u == 0) return column;
  const auto it = units().find(column.substr(u + 1));
  if (it == units().end()) return column;
  return column.substr(0, u) + " (" + it->second + ")";
}

// ---------------------------------------------------------------- plotted

Plotted plotted_data(const DataSummary& summary, const Mapping& mapping) {
  // Computes in C++ the points the generated script will draw. The mapping must name columns of
  // this same summary, because index returns an out-of-range position for an unknown name, and
  // bars need at least one y column.
  Plotted out;
  auto index = [&](const std::string& n) {
    return static_cast<size_t>(std::find(summary.columns.begin(), summary.columns.end(), n) - summary.columns.begin());
  };
  const size_t xi = index(mapping.x);
  std::vector<size_t> yis;
  for (const auto& y : mapping.ys) yis.push_back(index(y));
  auto report = [&](size_t row, const std::string& col, const char* reason) {
    out.not_plotted.push_back(Json{{"row", row}, {"column", col}, {"reason", reason}});
  };
  const double nan = std::nan("");
  if (mapping.kind == "bar") {
    Series s{mapping.ys.front(), "bars", {}, {}};
    for (size_t r = 0; r < summary.rows.size(); ++r) {
      const Cell c = parse_cell(summary.rows[r][yis.front()]);
      if (c.cls == CellClass::numeric) {
        // A bar is stored as the pair 0.0 and height, so heights 4 and 7 give 0, 4, 0, 7 with
        // shape {2, 2}.
        s.values.push_back(0.0);
        s.values.push_back(c.value);
      } else {
        // rows[0] is row 2, as the header is row 1; inspect_bytes numbers rows the same way.
        report(r + 2, mapping.ys.front(), c.cls == CellClass::text ? "not_a_number" : "missing");
      }
    }
    s.shape = {s.values.size() / 2, 2};
    out.series.push_back(std::move(s));
    return out;
  }
  std::vector<Series> series;
  for (const auto& y : mapping.ys) series.push_back(Series{y, "xy", {}, {}});
  for (size_t r = 0; r < summary.rows.size(); ++r) {
    const auto& row = summary.rows[r];
    std::optional<double> xv;
    if (mapping.x_is_date) {
      xv = parse_date(row[xi]);
    } else {
      const Cell c = parse_cell(row[xi]);
      if (c.cls == CellClass::numeric) xv = c.value;
    }
    if (!xv) {
      // Without an x value the row is dropped for all series and reported once, under the x
      // column.
      report(r + 2, mapping.x, "x_not_a_value");
      continue;
    }
    for (size_t k = 0; k < yis.size(); ++k) {
      const Cell c = parse_cell(row[yis[k]]);
      double v = c.value;
      // An unusable y keeps its point with NaN, so the series stay equally long and the line
      // breaks there. Text is reported row by row; empty and NaN cells are just counted.
      if (c.cls == CellClass::text) {
        report(r + 2, mapping.ys[k], "not_a_number");
        v = nan;
      } else if (c.cls != CellClass::numeric) {
        ++out.missing;
        v = nan;
      }
      series[k].values.push_back(*xv);
      series[k].values.push_back(v);
    }
  }
  for (auto& s : series) {
    s.shape = {s.values.size() / 2, 2};
    out.series.push_back(std::move(s));
  }
  return out;
}

Json digest(const std::vector<double>& values, const std::vector<size_t>& shape) {
  std::string buf = join_shape(shape);
  const size_t head = buf.size();
  buf.resize(head + values.size() * 8);
  // NaN has many bit patterns, so one fixed pattern is written for all of them; otherwise equal
  // data could give different digests.
  static const unsigned char canonical_nan[8] = {0, 0, 0, 0, 0, 0, 0xF8, 0x7F};
  size_t finite = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    unsigned char bytes[8];
    if (std::isnan(values[i])) {
      std::memcpy(bytes, canonical_nan, 8);
    } else {
      uint64_t bits;
      std::memcpy(&bits, &values[i], 8);
      // Shifting writes the lowest byte first whatever the byte order of the machine, which keeps
      // digests portable.
      for (int b = 0; b < 8; ++b) bytes[b] = static_cast<unsigned char>(bits >> (8 * b));
      if (std::isfinite(values[i])) ++finite;
    }
    std::memcpy(&buf[head + i * 8], bytes, 8);
  }
  return Json{{"sha256", core::sha256_hex(buf)}, {"shape", shape}, {"finite", finite}};
}

// Entries follow the order of the series, which is the order of mapping.ys and of the script's
// plot calls.
Json expected_fingerprints(const Plotted& plotted) {
  Json out = Json::array();
  for (const auto& s : plotted.series)
    out.push_back(Json{{"label", s.label}, {"part", s.part}, {"digest", digest(s.values, s.shape)}});
  return out;
}

// ----------------------------------------------------------------- script

std::string stem_for(const std::string& file_name) {
  // Reduces a file name to ASCII letters, digits, "_" and "-", with a run of other characters
  // becoming one "_". "run 1 (a).csv" becomes "run_1_a_", is trimmed to "run_1_a" and returned as
  // "run_1_a_figure".
  std::string base = file_name;
  const size_t dot = base.rfind('.');
  // A dot in first place is not an extension, so ".csv" keeps its letters and gives "csv_figure".
  if (dot != std::string::npos && dot > 0) base = base.substr(0, dot);
  std::string out;
  bool run = false;
  for (unsigned char c : base) {
    if (std::isalnum(c) && c < 0x80) {
      out.push_back(static_cast<char>(c));
      run = false;
    } else if (c == '_' || c == '-') {
      out.push_back(static_cast<char>(c));
      run = false;
    } else {
      // A multi-byte character is one run with its neighbours.
      if (!run) out.push_back('_');
      run = true;
    }
  }
  const size_t b = out.find_first_not_of("_-");
  // Nothing usable is left, as with a name written wholly in Chinese characters.
  if (b == std::string::npos) return "data_figure";
  out = out.substr(b, out.find_last_not_of("_-") - b + 1);
  return out + "_figure";
}

std::string py_literal(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  // Double quotes are used when the text has a single quote and no double one, so "it's" needs no
  // escape; with both kinds, the single quotes are escaped.
  const char q = has_single && !has_double ? '"' : '\'';
  std::string out(1, q);
  char hex[12];
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = text[i];
    if (c == '\\') {
      out += "\\\\";
    } else if (c == static_cast<unsigned char>(q)) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else if (c >= 0x80) {
      size_t j = i;
      const long cp = core::decode_utf8(text, j);
      // Characters that some readers take for a line end, and invisible
      // ones, are written as escapes.
      if (cp < 0) {
        // A byte that can't be decoded is escaped alone, and scanning resumes at the next byte.
        std::snprintf(hex, sizeof hex, "\\x%02x", c);
        out += hex;
        ++i;
        continue;
      }
      if ((cp >= 0x80 && cp <= 0xA0) || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF || (cp >= 0x200B && cp <= 0x200F)) {
        // The code points of this branch stay below 0x10000, so four hex digits suffice.
        std::snprintf(hex, sizeof hex, "\\u%04lx", cp);
        out += hex;
      } else {
        out.append(text.substr(i, j - i));
      }
      i = j;
      continue;
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
  out += q;
  return out;
}

// Assembles the script from fixed pieces chosen by kind and x_is_date. In it, _cell mirrors
// parse_cell, _x mirrors how plotted_data reads x, and the row filter mirrors inspect_bytes.
std::string render_script(const DataSummary& summary, const Mapping& mapping, const std::string& data_rel,
                          const std::string& stem) {
  if (mapping.kind != "line" && mapping.kind != "bar") throw std::logic_error("chart kind " + mapping.kind);
  core::DumpOptions o;
  // These options keep the provenance line ASCII and its keys in a stable order, so equal inputs
  // give an equal line.
  o.ensure_ascii = true;
  o.sort_keys = true;
  const Json provenance{
      {"data", data_rel}, {"generator", "data_to_figure/v1"}, {"mapping", mapping.to_json()}, {"sha256", summary.sha256}};
  std::string ys = "[";
  std::vector<std::string> ylabels;
  for (size_t i = 0; i < mapping.ys.size(); ++i) {
    if (i) ys += ", ";
    ys += py_literal(mapping.ys[i]);
    ylabels.push_back(axis_label(mapping.ys[i]));
  }
  ys += "]";
  std::string s;
  s += "\"\"\"由 Quorvel 根据数据生成的图（data_to_figure v1）。之后就是一份普通的绘图脚本，可以随意修改。\"\"\"\n";
  s += "# quorvel-source: " + core::dump_json(provenance, o) + "\n";
  s += "import csv\n";
  if (mapping.x_is_date) s += "import datetime\n";
  s += "import math\n";
  if (mapping.x_is_date) s += "import re\n";
  s += "from pathlib import Path\n\nimport matplotlib.pyplot as plt\n\n";
  // data_rel is resolved from the script's own folder, not from the working directory.
  s += "DATA = Path(__file__).resolve().parent / " + py_literal(data_rel) + "\n";
  s += "X = " + py_literal(mapping.x) + "\n";
  s += "YS = " + ys + "\n\n\n";
  s += "def _cell(text):\n"
       "    \"\"\"空 / NaN → 缺失（NaN，折线在这里断开）；有限数 → 数；其余（含 inf、文字）→ None（不画）。\"\"\"\n"
       "    s = text.strip()\n"
       "    if not s:\n"
       "        return math.nan\n"
       "    if not s.isascii():\n"
       "        return None\n"
       "    try:\n"
       "        v = float(s)\n"
       "    except ValueError:\n"
       "        return None\n"
       "    if math.isinf(v):\n"
       "        return None\n"
       "    return v\n\n\n";
  if (mapping.x_is_date) {
    // The pattern spells out [0-9] because \d would also match non-ASCII digits, which parse_date
    // refuses. datetime.date rejects impossible days with ValueError, so both sides drop the same
    // rows.
    s += "def _x(text):\n"
         "    s = text.strip()\n"
         "    if not re.fullmatch(r\"[0-9]{4}-[0-9]{2}-[0-9]{2}\", s):\n"
         "        return None\n"
         "    try:\n"
         "        return datetime.date(int(s[0:4]), int(s[5:7]), int(s[8:10]))\n"
         "    except ValueError:\n"
         "        return None\n\n\n";
  } else {
    s += "def _x(text):\n"
         "    v = _cell(text)\n"
         "    if v is None or math.isnan(v):\n"
         "        return None\n"
         "    return v\n\n\n";
  }
  s += "def main():\n";
  // The epoch has to be set before matplotlib converts any date, hence ahead of the plotting code.
  // It is the day parse_date counts from.
  if (mapping.x_is_date) {
    s += "    # 日期数值按 1970 纪元算（与 Quorvel 的期望值一致）；本进程已用过别的纪元时 matplotlib 会拒绝，保持原状\n"
         "    import matplotlib.dates as mdates\n"
         "    try:\n"
         "        mdates.set_epoch(\"1970-01-01T00:00:00\")\n"
         "    except RuntimeError:\n"
         "        pass\n";
  }
  // newline="" leaves line ends to the csv module, so breaks inside quoted fields reach it
  // unchanged.
  s += "    with open(DATA, encoding=\"utf-8-sig\", newline=\"\") as f:\n"
       "        rows = [r for r in csv.reader(f) if any(c.strip() for c in r)]\n"
       "    header = [h.strip() for h in rows[0]]\n"
       "    xi = header.index(X)\n"
       "    yis = [header.index(y) for y in YS]\n"
       "    fig, ax = plt.subplots(figsize=(4.0, 3.0))\n";
  if (mapping.kind == "line") {
    // Follows the line branch of plotted_data: a row without x is skipped, and a y that is no
    // number becomes NaN.
    s += "    xs = []\n"
         "    values = [[] for _ in YS]\n"
         "    for row in rows[1:]:\n"
         "        x = _x(row[xi])\n"
         "        if x is None:\n"
         "            continue\n"
         "        xs.append(x)\n"
         "        for k, yi in enumerate(yis):\n"
         "            v = _cell(row[yi])\n"
         "            values[k].append(math.nan if v is None else v)\n"
         "    for k, y in enumerate(YS):\n"
         "        ax.plot(xs, values[k], marker=\"o\", label=y)\n"
         "    if len(YS) > 1:\n"
         "        ax.legend()\n";
  } else {
    // Skips the rows that plotted_data leaves out for bars. The category text is not tested, so an
    // empty one still gets its bar.
    s += "    categories = []\n"
         "    heights = []\n"
         "    for row in rows[1:]:\n"
         "        v = _cell(row[yis[0]])\n"
         "        if v is None or math.isnan(v):\n"
         "            continue\n"
         "        categories.append(row[xi].strip())\n"
         "        heights.append(v)\n"
         "    # 按行位置画：同名类别不叠在一起\n"
         "    positions = list(range(len(heights)))\n"
         "    ax.bar(positions, heights, label=YS[0])\n"
         "    ax.set_xticks(positions)\n"
         "    ax.set_xticklabels(categories)\n";
  }
  s += "    ax.set_xlabel(" + py_literal(axis_label(mapping.x)) + ")\n";
  // Several y columns share one axis, so their labels are joined, as in "temp (°C), rain (mm)".
  s += "    ax.set_ylabel(" + py_literal(core::join(ylabels, ", ")) + ")\n";
  s += "    fig.tight_layout()\n";
  s += "    fig.savefig(Path(__file__).resolve().parent / " + py_literal(stem + ".pdf") + ")\n";
  return s;
}

}  // namespace quorvel::ai_data_figure

/*
 * Turns marked-up label text into styled runs and back, and into a plain Unicode reading. Input is
 * decoded from UTF-8 to code points first, so parsers index characters, and each piece is encoded
 * again when it is stored in a run. parse_runs chooses between the legacy syntax and a LaTeX
 * subset; serialize_latex writes runs back as LaTeX, using escapes the parser understands.
 * interpret_runs rewrites Unicode script characters as scripted runs according to what the faces
 * can draw, and glance_text flattens runs and formulas to one line. The constant tables in the
 * lower half drive all of these.
 */
#include "quorvel/rendercore/text/richtext.h"

#include <algorithm>

#include "core/strutil.h"

namespace quorvel::rendercore::richtext {

namespace {

using U32 = std::u32string;

// Never fails: a byte that does not decode becomes U+FFFD and reading moves on by that one byte,
// so the loop ends on malformed input too. On success the decoder itself moves `i`.
U32 decode(std::string_view s) {
  U32 out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    long cp = core::decode_utf8(s, i);
    if (cp < 0) {
      out.push_back(0xFFFD);
      ++i;
    } else {
      out.push_back(char32_t(cp));
    }
  }
  return out;
}

std::string encode(const U32& s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) core::append_utf8(out, c);
  return out;
}

std::string encode1(char32_t c) {
  std::string out;
  core::append_utf8(out, c);
  return out;
}

// Linear search of a list of pairs; the first match wins. The result points into the table, so the
// table must outlive it, which holds for the static tables below. A null result means the key is
// absent.
template <typename Map, typename K>
auto find_in(const Map& map, const K& key) -> decltype(&map.front().second) {
  for (const auto& [k, v] : map)
    if (k == key) return &v;
  return nullptr;
}

bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The index of the brace that closes the one at `open`, counting nesting
// and skipping the character after every backslash; npos when none.
size_t matching_brace(const U32& s, size_t open, size_t end) {
  // The brace at `open` is itself counted, so depth is 1 after the first step. In `{a\}b}` the
  // escaped brace at index 3 is skipped and the result is 5.
  int depth = 0;
  for (size_t j = open; j < end; ++j) {
    char32_t c = s[j];
    if (c == '\\') {
      ++j;
      continue;
    }
    if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (--depth == 0) return j;
    }
  }
  return U32::npos;
}

// ---------------------------------------------------------------- legacy

std::vector<TextRun> parse_legacy(const U32& s) {
  // Splits `x^{2}y` into "x", a "sup" run "2" and "y". Plain characters gather in `buf` until a
  // script group or the end of the text flushes them.
  std::vector<TextRun> runs;
  U32 buf;
  auto flush = [&] {
    if (!buf.empty()) runs.push_back(TextRun{encode(buf), ""});
    buf.clear();
  };
  size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    char32_t c = s[i];
    // A backslash escapes just `^`, `_` and itself here; before any other character it stays in
    // the text.
    if (c == '\\' && i + 1 < n && (s[i + 1] == '^' || s[i + 1] == '_' || s[i + 1] == '\\')) {
      buf.push_back(s[i + 1]);
      i += 2;
      continue;
    }
    // The brace is required, so `x^2` stays literal, as does a group whose brace is never closed.
    if ((c == '^' || c == '_') && i + 1 < n && s[i + 1] == '{') {
      size_t close = matching_brace(s, i + 1, n);
      if (close != U32::npos) {
        flush();
        // The inside is copied verbatim and not parsed again: `a^{b_{c}}` gives one "sup" run with
        // the text `b_{c}`.
        U32 inner = s.substr(i + 2, close - i - 2);
        if (!inner.empty()) runs.push_back(TextRun{encode(inner), c == '^' ? "sup" : "sub"});
        i = close + 1;
        continue;
      }
    }
    buf.push_back(c);
    ++i;
  }
  flush();
  return runs;
}

// ----------------------------------------------------------------- LaTeX

struct St {
  std::string script;
  bool italic = false, bold = false;
};

// Recursive descent over a range of the text, collecting runs in reading order. It keeps a
// reference to the text, which must outlive it, and run() moves the result out, so one object
// serves one parse.
class LatexParser {
 public:
  explicit LatexParser(const U32& s) : s_(s) {}

  std::vector<TextRun> run() {
    parse(0, s_.size(), St{});
    return std::move(runs_);
  }

 private:
  // Parsing emits mostly one character at a time; joining each piece to a previous run of the same
  // style keeps the list short. Formulas are never joined, so two adjacent ones stay two runs, and
  // raw commands join just with raw ones. An empty piece adds nothing, so `$$$$` leaves no run.
  void emit(const U32& piece, const St& st, bool math = false, bool raw = false) {
    if (piece.empty()) return;
    if (!math && !runs_.empty()) {
      TextRun& last = runs_.back();
      if (!last.math && last.raw == raw && last.script == st.script && last.italic == st.italic &&
          last.bold == st.bold) {
        last.text += encode(piece);
        return;
      }
    }
    runs_.push_back(TextRun{encode(piece), st.script, st.italic, st.bold, math, raw});
  }
  void emit1(char32_t c, const St& st) { emit(U32(1, c), st); }

  // The start of the closer of a formula opened before `from`: `closer`
  // is "$", "$$", "\\)" or "\\]".
  size_t find_closer(size_t from, size_t end, const U32& closer) const {
    size_t j = from;
    while (j < end) {
      // The closer is tested before the backslash skip, because `\)` and `\]` begin with a
      // backslash themselves. The range check stops a match that would reach past the enclosing
      // group. For `$`, the text `a\$b$` passes over the escaped sign and gives 4.
      if (s_.compare(j, closer.size(), closer) == 0 && j + closer.size() <= end) return j;
      if (s_[j] == '\\') {
        j += 2;
        continue;
      }
      ++j;
    }
    return U32::npos;
  }

  // Reads the characters from `i` up to `end` in one style. Every branch moves `i` forward, and an
  // opener without its closer is emitted as an ordinary character, so malformed input still shows
  // up in the result instead of failing.
  void parse(size_t i, size_t end, const St& st) {
    while (i < end) {
      char32_t c = s_[i];
      if (c == '\\') {
        i = command(i, end, st);
      } else if (c == '$') {
        // The double sign is tried first, otherwise `$$x$$` would read as an empty formula
        // followed by text.
        U32 delim = (i + 1 < end && s_[i + 1] == '$') ? U"$$" : U"$";
        size_t close = find_closer(i + delim.size(), end, delim);
        if (close == U32::npos) {
          emit1('$', st);
          ++i;
        } else {
          emit(s_.substr(i + delim.size(), close - i - delim.size()), st, true);
          i = close + delim.size();
        }
      } else if (c == '{') {
        size_t close = matching_brace(s_, i, end);
        if (close == U32::npos) {
          emit1('{', st);
          ++i;
        } else {
          // A plain group changes no style; its braces vanish and its content is read as if they
          // were not there.
          parse(i + 1, close, st);
          i = close + 1;
        }
      } else if (c == '~') {
        // The tie becomes a no-break space, which latex_escapes() turns back into `~`.
        emit1(0xA0, st);
        ++i;
      } else {
        emit1(c, st);
        ++i;
      }
    }
  }

  // Reads the command at `i` (a backslash); returns where reading goes on.
  size_t command(size_t i, size_t end, const St& st) {
    if (i + 1 >= end) {
      emit1('\\', st);
      return i + 1;
    }
    char32_t next = s_[i + 1];
    if (is_ascii_letter(next)) {
      // The name is the longest stretch of letters. An argument counts only when its brace follows
      // directly, with no space between; otherwise `close` stays npos.
      size_t j = i + 1;
      while (j < end && is_ascii_letter(s_[j])) ++j;
      std::string name = encode(s_.substr(i + 1, j - i - 1));
      size_t close = (j < end && s_[j] == '{') ? matching_brace(s_, j, end) : U32::npos;
      if (name == "textbackslash") {
        emit1('\\', st);
        // Uses up the empty group that ends the name, or else the spaces after it.
        // `\textbackslash{}n` therefore reads as a backslash and n, which is the spelling
        // escape_text writes.
        if (j + 1 < end && s_[j] == '{' && s_[j + 1] == '}') return j + 2;
        while (j < end && s_[j] == ' ') ++j;
        return j;
      }
      if (close != U32::npos) {
        // Styles nest by changing a copy: in `\textit{a\textup{b}}` a is italic and b upright.
        // \textnormal clears italic and bold but leaves the script as it is.
        St inner = st;
        bool style = true;
        if (name == "textit" || name == "emph") inner.italic = true;
        else if (name == "textup") inner.italic = false;
        else if (name == "textbf") inner.bold = true;
        else if (name == "textmd") inner.bold = false;
        else if (name == "textsuperscript") inner.script = "sup";
        else if (name == "textsubscript") inner.script = "sub";
        else if (name == "textnormal") inner.italic = inner.bold = false;
        else style = false;
        if (style) {
          parse(j + 1, close, inner);
          return close + 1;
        }
        // An unknown command is kept as spelled, together with its first argument, in a raw run
        // that the serialiser writes without escaping. In `\foo{a}{b}` the raw run is `\foo{a}`,
        // and b is then read as an ordinary group.
        emit(s_.substr(i, close + 1 - i), st, false, true);
        return close + 1;
      }
      // Reached by an unknown command without an argument and also by a known style command with
      // no closed brace after it, so `\textbf x` keeps its name as raw text.
      emit(s_.substr(i, j - i), st, false, true);
      return j;
    }
    switch (next) {
      case '$': case '%': case '&': case '#': case '_': case '{': case '}':
        emit1(next, st);
        return i + 2;
      case '^': case '~':
        emit1(next, st);
        // In `\^{}` and `\~{}` the empty group belongs to the escape and must be used up with it.
        if (i + 3 < end && s_[i + 2] == '{' && s_[i + 3] == '}') return i + 4;
        return i + 2;
      case '\\':
        emit1('\n', st);
        return i + 2;
      case ' ':
        emit1(' ', st);
        return i + 2;
      case '(': case '[': {
        U32 closer = next == '(' ? U"\\)" : U"\\]";
        size_t close = find_closer(i + 2, end, closer);
        if (close != U32::npos) {
          emit(s_.substr(i + 2, close - i - 2), st, true);
          return close + 2;
        }
        break;
      }
      default:
        break;
    }
    // A backslash that starts nothing known is literal, and reading goes on at the character after
    // it, which is then parsed in its own right.
    emit1('\\', st);
    return i + 1;
  }

  const U32& s_;
  std::vector<TextRun> runs_;
};

// ------------------------------------------------------------- serialise

std::string escape_text(const std::string& text) {
  std::string out;
  // Works on code points, since the table has a key outside ASCII: U+00A0 is written as `~`.
  for (char32_t c : decode(text)) {
    if (const std::string* e = find_in(latex_escapes(), c)) out += *e;
    else core::append_utf8(out, c);
  }
  return out;
}

// Whether `open` + source + `close` reads back as this one formula: the
// closer search (a backslash skips the next character, a closer that
// starts with a backslash is found at it) meets nothing inside the source.
bool formula_reads_back(const U32& src, const U32& close) {
  if (src.empty()) return false;
  if (close == U"$" && src[0] == '$') return false;  // would open "$$"
  for (size_t j = 0; j < src.size();) {
    if (src.compare(j, close.size(), close) == 0) return false;
    if (src[j] == '\\') {
      if (j + 1 >= src.size()) return false;  // would escape the closer
      j += 2;
      continue;
    }
    ++j;
  }
  return true;
}

std::string write_formula(const std::string& source) {
  U32 src = decode(source);
  // `$…$` is the canonical spelling; a source that cannot be read back
  // from it (it holds a `$`) keeps one of the other two delimiters.
  if (formula_reads_back(src, U"$")) return "$" + source + "$";
  if (formula_reads_back(src, U"\\)")) return "\\(" + source + "\\)";
  if (formula_reads_back(src, U"\\]")) return "\\[" + source + "\\]";
  return "$" + source + "$";
}

bool ends_in_letter(const std::string& s) {
  return !s.empty() && ((s.back() >= 'a' && s.back() <= 'z') || (s.back() >= 'A' && s.back() <= 'Z'));
}

bool starts_with_letter(const std::string& s) {
  return !s.empty() && ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'));
}

// Each level splits its range into the longest stretches with the same wrapper and hands them to
// the next level: bold, then italic, then script, then the text itself. Bold "a" followed by bold
// italic "b" gives `\textbf{a\textit{b}}`, with one \textbf around both. The fixed order means
// that equal run lists are written the same way.
void serialize_level(const std::vector<TextRun>& runs, size_t begin, size_t end, int level, std::string& out) {
  if (level == 3) {
    for (size_t k = begin; k < end; ++k) {
      const TextRun& r = runs[k];
      if (r.math) {
        out += write_formula(r.text);
      } else if (r.raw) {
        // A command name followed by letters would read as a longer name;
        // a group around the command keeps it apart.
        bool letter_follows = k + 1 < end && !runs[k + 1].math && starts_with_letter(runs[k + 1].text);
        // A raw `\foo` before the text "bar" is written `{\foo}bar`; the parser drops such a group
        // again on reading.
        out += letter_follows && ends_in_letter(r.text) ? "{" + r.text + "}" : r.text;
      } else {
        out += escape_text(r.text);
      }
    }
    return;
  }
  auto key = [&](const TextRun& r) -> std::string {
    if (level == 0) return r.bold ? "\\textbf" : "";
    if (level == 1) return r.italic ? "\\textit" : "";
    if (r.script == "sup") return "\\textsuperscript";
    if (r.script == "sub") return "\\textsubscript";
    return "";
  };
  size_t k = begin;
  while (k < end) {
    std::string wrap = key(runs[k]);
    size_t m = k + 1;
    while (m < end && key(runs[m]) == wrap) ++m;
    if (!wrap.empty()) out += wrap + "{";
    serialize_level(runs, k, m, level + 1, out);
    if (!wrap.empty()) out += "}";
    k = m;
  }
}

// ------------------------------------------------------------- interpret

const char32_t* map_of(const CharMap& map, char32_t c) { return find_in(map, c); }

// ----------------------------------------------------------------- glance

// The Unicode script form of each character, or none when one lacks it.
std::optional<U32> to_script_chars(const U32& text, bool sup) {
  // The tables map script form to base character, so this searches them backwards by value. It is
  // all or nothing: "2-" has a superscript form for both characters, while "2a" gives none because
  // a is missing from the superscript table.
  const CharMap& map = sup ? superscript_base() : subscript_base();
  U32 out;
  for (char32_t c : text) {
    auto it = std::find_if(map.begin(), map.end(), [&](const auto& e) { return e.second == c; });
    if (it == map.end()) return std::nullopt;
    out.push_back(it->first);
  }
  return out;
}

U32 trim32(const U32& s) {
  size_t a = 0, b = s.size();
  while (a < b && is_white_space(s[a])) ++a;
  while (b > a && is_white_space(s[b - 1])) --b;
  return s.substr(a, b - a);
}

// Script form of an argument (rule shared by text runs and formulas).
U32 script_form(const U32& raw_arg, bool sup, bool text_run, const U32& run_text) {
  // Steps run from the most readable form to the least. In a formula, `x^{ab}` has no full Unicode
  // form and becomes `x^(ab)`, while a single character such as in `x_q` needs no parentheses. A
  // text run with no Unicode form returns `run_text` unchanged, without a caret or underscore.
  U32 arg = trim32(raw_arg);
  if (arg.empty()) return U"";
  if (sup) {
    // A raised ring operator is how a formula spells degrees, so `90^\circ` reads 90°. Primes are
    // already raised characters and are kept as they are.
    if (arg == U"\u2218") return U"\u00B0";
    if (std::all_of(arg.begin(), arg.end(), [](char32_t c) { return c == 0x2032 || c == 0x2033; })) return arg;
  }
  if (auto conv = to_script_chars(arg, sup)) return *conv;
  if (text_run) return run_text;
  U32 out(1, sup ? U'^' : U'_');
  if (arg.size() > 1) out += U"(" + arg + U")";
  else out += arg;
  return out;
}

bool contains_str(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Reads one formula into a line of plain Unicode. The methods share the cursor `i`, passed by
// reference, and each returns the text of what it used up. The formula is held by reference and
// must outlive the object.
class Glance {
 public:
  explicit Glance(const U32& s) : s_(s) {}

  U32 all() {
    size_t i = 0;
    U32 out = items(i, s_.size());
    return normalise(out);
  }

  // Runs of white space become one space, and none is left at either end, because a space is
  // written just before the next visible character. The second pass removes the space inside
  // parentheses: `( a )` becomes `(a)`. Commands can therefore add spaces freely and leave the
  // tidying to this method.
  static U32 normalise(const U32& text) {
    U32 out;
    bool in_space = false;
    for (char32_t c : text) {
      if (is_white_space(c)) {
        in_space = true;
        continue;
      }
      if (in_space && !out.empty()) out.push_back(' ');
      in_space = false;
      out.push_back(c);
    }
    U32 fixed;
    for (size_t k = 0; k < out.size(); ++k) {
      if (out[k] == '(' && k + 1 < out.size() && out[k + 1] == ' ') {
        fixed.push_back('(');
        ++k;
      } else if (out[k] == ' ' && k + 1 < out.size() && out[k + 1] == ')') {
        continue;
      } else {
        fixed.push_back(out[k]);
      }
    }
    return fixed;
  }

 private:
  U32 items(size_t& i, size_t end) {
    U32 out;
    while (i < end) out += item(i, end);
    return out;
  }

  void skip_space(size_t& i, size_t end) const {
    while (i < end && is_white_space(s_[i])) ++i;
  }

  // The next item after white space, as a trimmed, normalised argument.
  U32 argument(size_t& i, size_t end) {
    skip_space(i, end);
    if (i >= end) return U"";
    return normalise(item(i, end));
  }

  // Requires i < end and moves `i` by at least one, which is what ends the loop in items(). Source
  // white space gives nothing, as in TeX math, so `a + b` reads `a+b`; visible gaps come from
  // spacing commands, `~`, `\\` and function names. A brace without its partner is dropped.
  U32 item(size_t& i, size_t end) {
    char32_t c = s_[i];
    if (is_white_space(c) || c == '}') {
      ++i;
      return U"";
    }
    if (c == '{') {
      size_t close = matching_brace(s_, i, end);
      if (close == U32::npos) {
        ++i;
        return U"";
      }
      // A second cursor walks the inside up to the closing brace; `i` then jumps past that brace.
      size_t k = i + 1;
      U32 inner = items(k, close);
      i = close + 1;
      return inner;
    }
    if (c == '^' || c == '_') {
      ++i;
      U32 arg = argument(i, end);
      return script_form(arg, c == '^', false, U"");
    }
    if (c == '\\') return command(i, end);
    ++i;
    if (c == '~') return U" ";
    return U32(1, c);
  }

  static U32 paren_fraction_part(const U32& part) {
    // Keeps the grouping that the fraction bar showed: `\frac{a+b}{2}` becomes `(a+b)/2`. A part
    // of one character is never wrapped.
    if (part.size() > 1 && part.find_first_of(fraction_operators()) != U32::npos) return U"(" + part + U")";
    return part;
  }

  U32 command(size_t& i, size_t end) {
    if (i + 1 >= end) {
      i = end;
      return U"";
    }
    char32_t next = s_[i + 1];
    if (!is_ascii_letter(next)) {
      i += 2;
      if (next == '\\') return U" ";
      // Punctuation commands such as `\,` are looked up as spacing first; any other, such as `\{`,
      // stands for the character itself.
      if (const std::string* v = find_in(glance_spaces(), encode1(next))) return decode(*v);
      return U32(1, next);
    }
    size_t j = i + 1;
    while (j < end && is_ascii_letter(s_[j])) ++j;
    std::string name = encode(s_.substr(i + 1, j - i - 1));
    i = j;
    if (contains_str(glance_fractions(), name)) {
      // An argument is one item, braced or not, so `\frac12` gives `1/2`. The two reads must stay
      // separate statements in this order, since each moves the cursor.
      U32 num = argument(i, end);
      U32 den = argument(i, end);
      return paren_fraction_part(num) + U"/" + paren_fraction_part(den);
    }
    if (name == "sqrt") {
      // Looks for a bracketed index with a copy of the cursor, so `i` is unchanged when there is
      // none or when its bracket closes outside this range. The index itself is passed over:
      // `\sqrt[3]{x}` gives √x.
      size_t k = i;
      skip_space(k, end);
      if (k < end && s_[k] == '[') {
        size_t close = s_.find(']', k);
        if (close != U32::npos && close < end) i = close + 1;
      }
      return U"\u221A" + paren_fraction_part(argument(i, end));
    }
    if (contains_str(glance_unwrap(), name)) return argument(i, end);
    if (const char32_t* mark = find_in(glance_accents(), name)) {
      U32 arg = argument(i, end);
      // A combining mark follows the character it sits on. It would cover just the last character
      // of a longer argument, so that is returned without the mark.
      if (arg.size() == 1) return arg + U32(1, *mark);
      return arg;
    }
    if (const std::string* v = find_in(glance_spaces(), name)) return decode(*v);
    if (contains_str(glance_drop(), name)) {
      // In `\left.` the dot is an invisible delimiter and goes with the command; a visible one, as
      // in `\left(`, is left for the next item.
      if ((name == "left" || name == "right") && i < end && s_[i] == '.') ++i;
      return U"";
    }
    if (const char32_t* sym = find_in(glance_symbols(), name)) return U32(1, *sym);
    if (contains_str(glance_funcs(), name)) {
      size_t k = i;
      skip_space(k, end);
      // The source's own spaces are lost in item(), so the name brings its own. `\sin x` reads
      // `sin x`, but no space is put before a bracket, a script or the end of the range: `\sin(x)`
      // reads `sin(x)`. The end test comes first and guards the indexing after it.
      bool tight = k >= end || s_[k] == '(' || s_[k] == '[' || s_[k] == '^' || s_[k] == '_' ||
                   s_.compare(k, 5, U"\\left") == 0;
      return U" " + decode(name) + (tight ? U"" : U" ");
    }
    // An unknown command reads as its bare name.
    return decode(name);
  }

  const U32& s_;
};

}  // namespace

// ------------------------------------------------------------------ tables

const CharMap& superscript_base() {
  // Written out in full because the superscript digits are not contiguous: 1, 2 and 3 sit apart in
  // Latin-1.
  static const CharMap m = {{0x2070, '0'}, {0x00B9, '1'}, {0x00B2, '2'}, {0x00B3, '3'}, {0x2074, '4'},
                            {0x2075, '5'}, {0x2076, '6'}, {0x2077, '7'}, {0x2078, '8'}, {0x2079, '9'},
                            {0x207A, '+'}, {0x207B, '-'}, {0x207C, '='}, {0x207D, '('}, {0x207E, ')'},
                            {0x207F, 'n'}, {0x2071, 'i'}};
  return m;
}

const CharMap& subscript_base() {
  static const CharMap m = [] {
    CharMap v;
    // Subscript digits are contiguous from U+2080, so the code point is that plus the digit.
    for (int k = 0; k < 10; ++k) v.push_back({char32_t(0x2080 + k), char32_t('0' + k)});
    const std::pair<char32_t, char32_t> rest[] = {
        {0x208A, '+'}, {0x208B, '-'}, {0x208C, '='}, {0x208D, '('}, {0x208E, ')'}, {0x2090, 'a'},
        {0x2091, 'e'}, {0x2092, 'o'}, {0x2093, 'x'}, {0x2095, 'h'}, {0x2096, 'k'}, {0x2097, 'l'},
        {0x2098, 'm'}, {0x2099, 'n'}, {0x209A, 'p'}, {0x209B, 's'}, {0x209C, 't'}};
    for (const auto& e : rest) v.push_back(e);
    return v;
  }();
  return m;
}

const std::vector<std::pair<char32_t, std::u32string>>& letterlike_expansion() {
  static const std::vector<std::pair<char32_t, std::u32string>> m = {
      {0x2103, U"\u00B0C"}, {0x2109, U"\u00B0F"}, {0x212A, U"K"}, {0x212B, U"\u00C5"}};
  return m;
}

const std::vector<std::pair<char32_t, std::string>>& latex_escapes() {
  // These spellings must match what LatexParser::command reads. The empty group after a backslash,
  // caret or tilde ends the command, so that letters after it are not taken into the name.
  static const std::vector<std::pair<char32_t, std::string>> m = {
      {'\\', "\\textbackslash{}"}, {'$', "\\$"}, {'%', "\\%"},    {'&', "\\&"},
      {'#', "\\#"},                {'_', "\\_"}, {'{', "\\{"},    {'}', "\\}"},
      {'^', "\\^{}"},              {'~', "\\~{}"}, {0xA0, "~"}};
  return m;
}

const std::vector<std::pair<std::string, char32_t>>& glance_symbols() {
  static const std::vector<std::pair<std::string, char32_t>> m = [] {
    std::vector<std::pair<std::string, char32_t>> v;
    // The position in the list is the offset from U+03B1, so a null keeps the place of a letter
    // that has no entry here: omicron at 14 and final sigma at 17. For example, "pi" at 15 gives
    // U+03C0. Removing a null would shift every letter after it.
    const char* lower[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta",   "eta",     "theta",
                           "iota",  "kappa", "lambda", "mu",  "nu",      "xi",     nullptr,   "pi",
                           "rho",   nullptr, "sigma", "tau", "upsilon", "phi",    "chi",     "psi",
                           "omega"};
    for (int k = 0; k < 25; ++k)
      if (lower[k]) v.push_back({lower[k], char32_t(0x03B1 + k)});
    // The same scheme from U+0393. Nulls stand for the capitals without an entry, and for the
    // unassigned code point U+03A2 just before Sigma.
    const char* upper[] = {"Gamma", "Delta", nullptr, nullptr, nullptr, "Theta", nullptr, nullptr, "Lambda",
                           nullptr, nullptr, "Xi",    nullptr, "Pi",    nullptr, nullptr, "Sigma", nullptr,
                           "Upsilon", "Phi", nullptr, "Psi", "Omega"};
    for (int k = 0; k < 23; ++k)
      if (upper[k]) v.push_back({upper[k], char32_t(0x0393 + k)});
    const std::pair<const char*, char32_t> rest[] = {
        {"varepsilon", 0x03B5}, {"varphi", 0x03C6}, {"vartheta", 0x03D1}, {"varpi", 0x03D6},
        {"varrho", 0x03F1}, {"varsigma", 0x03C2},
        {"times", 0x00D7}, {"cdot", 0x00B7}, {"div", 0x00F7}, {"pm", 0x00B1}, {"mp", 0x2213},
        {"le", 0x2264}, {"leq", 0x2264}, {"ge", 0x2265}, {"geq", 0x2265}, {"ne", 0x2260}, {"neq", 0x2260},
        {"approx", 0x2248}, {"sim", 0x223C}, {"simeq", 0x2243}, {"equiv", 0x2261}, {"propto", 0x221D},
        {"ll", 0x226A}, {"gg", 0x226B}, {"infty", 0x221E}, {"partial", 0x2202}, {"nabla", 0x2207},
        {"sum", 0x2211}, {"prod", 0x220F}, {"int", 0x222B}, {"oint", 0x222E}, {"to", 0x2192},
        {"rightarrow", 0x2192}, {"leftarrow", 0x2190}, {"Rightarrow", 0x21D2}, {"leftrightarrow", 0x2194},
        {"uparrow", 0x2191}, {"downarrow", 0x2193}, {"degree", 0x00B0}, {"circ", 0x2218}, {"prime", 0x2032},
        {"AA", 0x00C5}, {"hbar", 0x210F}, {"ell", 0x2113}, {"cdots", 0x22EF}, {"ldots", 0x2026},
        {"dots", 0x2026}, {"langle", 0x27E8}, {"rangle", 0x27E9}, {"lbrace", 0x007B}, {"rbrace", 0x007D},
        {"vert", 0x007C}, {"mid", 0x007C}, {"Vert", 0x2016}, {"in", 0x2208}, {"notin", 0x2209},
        {"subset", 0x2282}, {"cup", 0x222A}, {"cap", 0x2229}, {"forall", 0x2200}, {"exists", 0x2203},
        {"perp", 0x22A5}, {"parallel", 0x2225}, {"angle", 0x2220}, {"star", 0x22C6}, {"ast", 0x2217},
        {"bullet", 0x2022}, {"dagger", 0x2020}, {"emptyset", 0x2205}, {"Re", 0x211C}, {"Im", 0x2111},
        {"aleph", 0x2135}, {"wedge", 0x2227}, {"vee", 0x2228}, {"neg", 0x00AC}};
    for (const auto& [k, c] : rest) v.push_back({k, c});
    return v;
  }();
  return m;
}

const std::vector<std::string>& glance_funcs() {
  static const std::vector<std::string> m = {
      "arccos", "arcsin", "arctan", "arg", "cos", "cosh",   "cot",    "coth", "csc", "deg", "det",
      "dim",    "exp",    "gcd",    "hom", "inf", "ker",    "lg",     "lim",  "liminf", "limsup", "ln",
      "log",    "max",    "min",    "Pr",  "sec", "sin",    "sinh",   "sup",  "tan",  "tanh"};
  return m;
}

const std::vector<std::string>& glance_unwrap() {
  static const std::vector<std::string> m = {"mathrm",   "mathit",   "mathbf", "mathsf",      "mathtt", "mathcal",
                                             "mathbb",   "mathfrak", "mathscr", "mathdefault", "text",   "textrm",
                                             "textit",   "textbf",   "operatorname", "boldsymbol"};
  return m;
}

const std::vector<std::pair<std::string, char32_t>>& glance_accents() {
  static const std::vector<std::pair<std::string, char32_t>> m = {
      {"hat", 0x0302}, {"widehat", 0x0302}, {"bar", 0x0304},   {"overline", 0x0305},  {"vec", 0x20D7},
      {"dot", 0x0307}, {"ddot", 0x0308},    {"tilde", 0x0303}, {"widetilde", 0x0303}};
  return m;
}

const std::vector<std::pair<std::string, std::string>>& glance_spaces() {
  // The different widths all become one space, which normalise() would reduce them to anyway; `\!`
  // has an empty entry, so it vanishes instead of showing an exclamation mark.
  static const std::vector<std::pair<std::string, std::string>> m = {
      {",", " "}, {":", " "}, {";", " "}, {" ", " "}, {"!", ""}, {"quad", " "}, {"qquad", " "}};
  return m;
}

const std::vector<std::string>& glance_drop() {
  static const std::vector<std::string> m = {"left",     "right",   "displaystyle", "textstyle", "scriptstyle", "limits",
                                             "nolimits", "big",     "Big",          "bigg",      "Bigg"};
  return m;
}

const std::vector<std::string>& glance_fractions() {
  static const std::vector<std::string> m = {"frac", "dfrac", "tfrac", "cfrac"};
  return m;
}

const std::u32string& fraction_operators() {
  // The space is on the list too, so a part such as `sin x` is put in parentheses inside a
  // fraction.
  static const std::u32string s = U"+-=/ \u00D7\u00B7\u00B1<>\u2264\u2265\u2248\u2260";
  return s;
}

bool is_white_space(char32_t c) {
  // Includes the no-break space U+00A0, so trimming and normalising treat it like any other space.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// ---------------------------------------------------------------- operations

std::vector<TextRun> parse_runs(std::string_view text, std::string_view text_format) {
  U32 s = decode(text);
  // Any format name other than exactly "latex" is read as legacy text. The decoded string is a
  // local that the parser refers to, while the returned runs own their text.
  if (text_format == "latex") return LatexParser(s).run();
  return parse_legacy(s);
}

std::string plain_text(std::string_view text, std::string_view text_format) {
  std::string out;
  // A formula adds its source without the delimiters, and a raw command its spelling: `a$x^2$`
  // gives `ax^2`.
  for (const auto& r : parse_runs(text, text_format)) out += r.text;
  return out;
}

bool has_scripts(std::string_view text, std::string_view text_format) {
  // Looks at the style of runs, not into formulas, so `$x^2$` alone does not count.
  for (const auto& r : parse_runs(text, text_format))
    if (!r.script.empty()) return true;
  return false;
}

std::string serialize_latex(const std::vector<TextRun>& runs) {
  std::string out;
  serialize_level(runs, 0, runs.size(), 0, out);
  return out;
}

bool has_scientific_chars(std::string_view text) {
  // Tests for characters that are script forms themselves: ² counts, a plain 2 does not.
  for (char32_t c : decode(text))
    if (map_of(superscript_base(), c) || map_of(subscript_base(), c)) return true;
  return false;
}

std::vector<TextRun> interpret_runs(const std::vector<TextRun>& runs, const CodePointTest& body_face,
                                    const CodePointTest& drawable, std::string_view mode,
                                    const CodePointTest& letterlike) {
  // Without both tests nothing can be decided, so the runs are returned as they came. A missing
  // `letterlike` test falls back to the body face.
  if (!body_face || !drawable) return runs;
  const CodePointTest& letter = letterlike ? letterlike : body_face;
  bool scientific = mode == "scientific";
  std::vector<TextRun> out;
  // Joins neighbours of equal style, as the parser does, so text taken apart below becomes whole
  // again. Runs made here have neither the math nor the raw mark.
  auto push = [&](const U32& piece, const std::string& script, const TextRun& src) {
    if (piece.empty()) return;
    if (!out.empty()) {
      TextRun& last = out.back();
      if (!last.math && last.script == script && last.italic == src.italic && last.bold == src.bold) {
        last.text += encode(piece);
        return;
      }
    }
    out.push_back(TextRun{encode(piece), script, src.italic, src.bold, false, false});
  };
  for (const TextRun& run : runs) {
    if (run.math) {
      out.push_back(run);
      continue;
    }
    if (!run.script.empty()) {
      // A run that already has a script is kept as it is, because a script cannot be raised a
      // second time.
      push(decode(run.text), run.script, run);
      continue;
    }
    U32 u = decode(run.text);
    size_t k = 0;
    while (k < u.size()) {
      char32_t c = u[k];
      if (const U32* exp = find_in(letterlike_expansion(), c)) {
        // Replaced just when the character itself is missing and every part of its expansion is
        // present: ℃ becomes °C, in the style of its run.
        if (!letter(c) && std::all_of(exp->begin(), exp->end(), [&](char32_t e) { return letter(e); })) {
          push(*exp, "", run);
          ++k;
          continue;
        }
      }
      // No character is in both tables, so the order of the passes does not affect the result.
      for (int pass = 0; pass < 2; ++pass) {
        const CharMap& map = pass == 0 ? superscript_base() : subscript_base();
        if (!map_of(map, c)) continue;
        size_t j = k;
        // Takes the longest stretch from one table and decides for it as a whole, so that a group
        // like ⁻³ is never half converted. Here `chunk` is "⁻³" and `base` is "-3", which becomes
        // one "sup" run if the conversion is both wanted and possible.
        U32 base;
        while (j < u.size() && map_of(map, u[j])) base.push_back(*map_of(map, u[j++]));
        U32 chunk = u.substr(k, j - k);
        // In scientific mode one character missing from the body face is enough to convert; in
        // other modes a character must not be drawable at all.
        bool worth = std::any_of(chunk.begin(), chunk.end(),
                                 [&](char32_t x) { return scientific ? !body_face(x) : !drawable(x); });
        // Converting helps only if the body face has every base character; otherwise the original
        // characters stay.
        bool possible = std::all_of(base.begin(), base.end(), [&](char32_t x) { return body_face(x); });
        if (worth && possible) push(base, pass == 0 ? "sup" : "sub", run);
        else push(chunk, "", run);
        k = j;
        // Leaves the pass loop and skips the single-character push below, since `k` already stands
        // after the stretch.
        goto next_char;
      }
      push(U32(1, c), "", run);
      ++k;
    next_char:;
    }
  }
  return out;
}

RunMetrics run_metrics(std::string_view script, double size) {
  // The second value is the baseline shift, positive for a superscript and negative for a
  // subscript. Both values scale with the size given.
  if (script == "sup") return {size * SCRIPT_SIZE, size * SUP_RISE};
  if (script == "sub") return {size * SCRIPT_SIZE, -size * SUB_DROP};
  return {size, 0};
}

std::string glance_text(std::string_view text, std::string_view text_format) {
  U32 out;
  for (const TextRun& r : parse_runs(text, text_format)) {
    U32 t = decode(r.text);
    // Each kind of run has its own path: a formula is read by Glance, a scripted run becomes
    // script characters or stays plain, and other text passes unchanged, spaces included.
    // `E=mc$^2$` reads `E=mc²`, while `\textsuperscript{ab}` reads `ab`.
    if (r.math) out += Glance(t).all();
    else if (!r.script.empty()) out += script_form(t, r.script == "sup", true, t);
    else out += t;
  }
  return encode(out);
}

}  // namespace quorvel::rendercore::richtext

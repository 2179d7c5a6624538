// The diagnostics module's worker log evidence: the structure of
// tracebacks and crash stacks (never their text), the ownership of worker
// logs and their bounded tail reads.
#include "quorvel/diag/diagnostics.h"

#include "core/hashing.h"
#include "core/strutil.h"
#include "quorvel/depanalysis/stdlibnames.h"
#include "quorvel/workers/pool/pool.h"
#include "quorvel/workers/wire/sessionlog.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <fstream>
#include <map>

namespace quorvel::diagnostics {

namespace {

constexpr std::string_view HEADER = "Traceback (most recent call last):";
// Compared by is_chain with a whole right-trimmed line, so a log line that merely contains one of
// these sentences does not link two tracebacks.
constexpr std::array<std::string_view, 2> CHAIN_LINES = {
    "The above exception was the direct cause of the following exception:",
    "During handling of the above exception, another exception occurred:"};
// Matched exactly and with case by export_crash_header, which is why two spellings of the stack
// overflow are listed. A fault text outside this list is replaced by an ellipsis unless it is a
// hexadecimal code.
constexpr std::array<std::string_view, 10> KNOWN_FAULTS = {
    "Segmentation fault", "Bus error",        "Illegal instruction", "Floating-point exception", "Aborted",
    "Stack overflow",     "access violation", "stack overflow",      "int divide by zero",       "float divide by zero"};

// Returns a view into the caller's storage and cuts the end alone. Leading spaces must survive,
// because indented and frame_of tell frames from closing lines by them.
std::string_view rtrim(std::string_view s) {
  size_t e = s.size();
  while (e > 0 && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n' || s[e - 1] == '\f' ||
                   s[e - 1] == '\v'))
    --e;
  return s.substr(0, e);
}

bool blank(std::string_view s) { return rtrim(s).empty(); }

// Hand-written matchers: worker logs hold lines of any length, which a
// backtracking matcher would take on with a recursion per character.
bool ident_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
// The cast matters: the ctype functions are undefined for negative values, which bytes above 0x7F
// give where char is signed.
bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool hex_c(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// The length of an identifier at the start of s, or 0.
size_t ident_len(std::string_view s) {
  if (s.empty() || !ident_start(s[0])) return 0;
  size_t i = 1;
  while (i < s.size() && ident_char(s[i])) ++i;
  return i;
}

// The length of a dotted name (identifiers joined by dots) at the start of s, or 0.
size_t dotted_len(std::string_view s) {
  size_t n = ident_len(s);
  if (!n) return 0;
  // A dot counts when an identifier follows it, so "a.b." gives 3 and "a..b" gives 1. The caller
  // then finds the leftover dot as its next character.
  while (n < s.size() && s[n] == '.') {
    size_t m = ident_len(s.substr(n + 1));
    if (!m) break;
    n += 1 + m;
  }
  return n;
}

// A quoted name at the start of s ("'" name "'"): the name's length, or 0.
size_t quoted_len(std::string_view s, bool dotted) {
  if (s.empty() || s[0] != '\'') return 0;
  size_t n = dotted ? dotted_len(s.substr(1)) : ident_len(s.substr(1));
  // The opening quote sits at 0, so the closing one must be at n + 1. For "'numpy' from" n is 5,
  // s[6] is the quote, and callers resume at n + 2.
  if (!n || n + 1 >= s.size() || s[n + 1] != '\'') return 0;
  return n;
}
bool indented(std::string_view s) { return !s.empty() && (s[0] == ' ' || s[0] == '\t'); }
bool is_chain(std::string_view s) { return std::find(CHAIN_LINES.begin(), CHAIN_LINES.end(), s) != CHAIN_LINES.end(); }

// The path and line number of a frame line.
std::optional<std::pair<std::string, std::string>> frame_of(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  // At least one blank must come first; text at column 0 is left for the closing-line and orphan
  // checks.
  if (i == 0 || s.compare(i, 6, "File \"") != 0) return std::nullopt;
  size_t p = i + 6;
  size_t q = s.find('"', p);
  if (q == std::string_view::npos || s.compare(q, 8, "\", line ") != 0) return std::nullopt;
  size_t d = q + 8, e = d;
  while (e < s.size() && s[e] >= '0' && s[e] <= '9') ++e;
  if (e == d) return std::nullopt;
  return std::make_pair(std::string(s.substr(p, q - p)), std::string(s.substr(d, e - d)));
}

bool is_closing(std::string_view s) {
  if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  size_t i = 1;
  while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_' || s[i] == '.')) ++i;
  if (i == s.size()) return true;
  if (s[i] != ':') return false;
  if (i + 1 == s.size()) return true;
  return std::isspace(static_cast<unsigned char>(s[i + 1])) != 0;
}

// Requires a non-blank fault after the ": ", which export_crash_header relies on when it cuts the
// line at that separator without checking that it exists.
bool is_crash_header(std::string_view s) {
  for (std::string_view lead : {std::string_view("Fatal Python error"), std::string_view("Windows fatal exception")})
    if (s.substr(0, lead.size()) == lead && s.compare(lead.size(), 2, ": ") == 0 && s.size() > lead.size() + 2 &&
        !std::isspace(static_cast<unsigned char>(s[lead.size() + 2])))
      return true;
  return false;
}

// The "Current thread 0x…" or "Thread 0x…" prefix of a thread line.
std::optional<std::string> thread_prefix(std::string_view s) {
  for (std::string_view lead : {std::string_view("Current thread 0x"), std::string_view("Thread 0x")}) {
    if (s.substr(0, lead.size()) != lead) continue;
    // Hexadecimal digits are consumed and the rest of the line is ignored; scan_evidence appends a
    // fixed ending instead of copying what the log had there. With no digit after "0x" the prefix
    // does not count.
    size_t e = lead.size();
    while (e < s.size() && std::isxdigit(static_cast<unsigned char>(s[e]))) ++e;
    if (e > lead.size()) return std::string(s.substr(0, e));
  }
  return std::nullopt;
}

// The 18th character may not be a letter or digit, so "Extension modules: a" is a footer and
// "Extension modules2" is not.
bool is_footer(std::string_view s) {
  return s.substr(0, 17) == "Extension modules" && (s.size() == 17 || !std::isalnum(static_cast<unsigned char>(s[17])));
}

// Rebuilds the line from its two parts instead of copying it, so whatever followed the line number
// is gone. An empty path skips shorten_path_text.
std::string export_frame(const std::string& path, const std::string& line) {
  return "  File \"" + (path.empty() ? path : shorten_path_text(path)) + "\", line " + line;
}

std::string export_crash_header(std::string_view s) {
  // Callers must have passed the line through is_crash_header: sep is used unchecked, and npos
  // would break both cuts below.
  size_t sep = s.find(": ");
  std::string head(s.substr(0, sep));
  std::string fault = core::trim(s.substr(sep + 2));
  // "code 0xc0000005" is kept because everything after the 7-character lead is hexadecimal. The
  // size test demands at least one digit, since all_of is true on an empty range.
  const bool code = fault.size() > 7 && fault.compare(0, 7, "code 0x") == 0 &&
                    std::all_of(fault.begin() + 7, fault.end(), hex_c);
  bool known = std::find(KNOWN_FAULTS.begin(), KNOWN_FAULTS.end(), fault) != KNOWN_FAULTS.end() || code;
  return head + ": " + (known ? fault : "\xE2\x80\xA6");
}

std::string export_footer(std::string_view s) {
  std::string out = "Extension modules: \xE2\x80\xA6";
  if (!s.empty() && s.back() == ')') {
    size_t open = s.rfind("(total: ");
    if (open != std::string_view::npos) {
      // The lead "(total: " is 8 characters long, so for "(total: 3)" this is the "3" between it
      // and the closing parenthesis. The module names before it are not copied; a total that is
      // not purely digits is left out too.
      std::string_view digits = s.substr(open + 8, s.size() - 1 - (open + 8));
      if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        out += " " + std::string(s.substr(open));
    }
  }
  return out;
}

// The views point into text, which must outlive them. A final newline adds no empty line: "a\n"
// gives one line and "a\nb" two. A carriage return stays on the line until rtrim removes it.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n') {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

// Modification time in seconds with its fraction. On failure ok is false and the 0 returned is no
// time at all, so callers test ok first.
double mtime_of(const fs::path& p, bool& ok) {
  struct stat st;
  ok = ::stat(p.c_str(), &st) == 0;
  if (!ok) return 0;
  return static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
}

// Drops the fraction and formats in the machine's local zone, without an offset in the text.
std::string local_seconds(double t) {
  std::time_t secs = static_cast<std::time_t>(t);
  std::tm tm;
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

bool lower_hex(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Whether a session folder's name belongs to the project of `digest`.
bool owned_folder(std::string_view name, const std::string& digest) {
  // A replay folder carries a lower-case hex part before the usual name:
  // "_replay-0a1b2c3d-<digest>-plot.py" is cut to "<digest>-plot.py" and then judged like any
  // other. An empty or non-hex part means the folder is not owned.
  if (name.substr(0, 8) == "_replay-") {
    size_t dash = name.find('-', 8);
    if (dash == std::string_view::npos || !lower_hex(name.substr(8, dash - 8))) return false;
    name = name.substr(dash + 1);
  }
  // The dash right after the digest is required, so a longer name part that merely begins with the
  // digest does not match.
  return name.size() > digest.size() && name.substr(0, digest.size()) == digest && name[digest.size()] == '-';
}

std::string frame_breakdown(const std::vector<std::string>& classes) {
  std::map<std::string, int> counts;
  for (const auto& c : classes) ++counts[c];
  std::vector<std::string> parts;
  // These three come first in a fixed order and are erased once written, so the loop below lists
  // just the remaining classes, sorted by the map. One frame each of numpy, user and runtime gives
  // "user=1, runtime=1, site:numpy=1".
  for (const char* first : {"user", "engine", "runtime"})
    if (counts.count(first)) {
      parts.push_back(std::string(first) + "=" + std::to_string(counts[first]));
      counts.erase(first);
    }
  for (const auto& [name, n] : counts) parts.push_back(name + "=" + std::to_string(n));
  return core::join(parts, ", ");
}

// The loader shapes of an import failure's message, each with its names
// replaced by their module-name projection; nothing for another message.
// `first_only` asks only for the first shape as the whole message and then
// gives the module it names.
std::optional<std::string> loader_shape(std::string_view m, bool first_only = false) {
  constexpr std::string_view NO_MODULE = "No module named ";
  constexpr std::string_view NOT_PACKAGE = " is not a package";
  if (m.substr(0, NO_MODULE.size()) == NO_MODULE) {
    std::string_view rest = m.substr(NO_MODULE.size());
    size_t a = quoted_len(rest, true);
    if (a) {
      std::string a_name(rest.substr(1, a));
      // Both quotes are skipped with the name, hence a + 2. What remains must be empty or the
      // exact "not a package" ending; any other tail rejects the message, since it could hold free
      // text.
      std::string_view tail = rest.substr(a + 2);
      std::optional<std::string> b_name;
      if (!tail.empty()) {
        // For "; 'a' is not a package" the quote is at 2, the name at 3 and b is 1, so the ending
        // starts at 2 + b + 2 = 5. A nonzero b proves the closing quote exists, which keeps that
        // substr in range.
        size_t b = tail.substr(0, 2) == "; " ? quoted_len(tail.substr(2), true) : 0;
        if (b && tail.substr(2 + b + 2) == NOT_PACKAGE) b_name = std::string(tail.substr(3, b));
        else return std::nullopt;
      }
      if (first_only) return a_name;
      std::string out = "No module named '" + module_name_for_export(a_name) + "'";
      if (b_name) out += "; '" + module_name_for_export(*b_name) + "'" + std::string(NOT_PACKAGE);
      return out;
    }
    return std::nullopt;
  }
  if (first_only) return std::nullopt;
  constexpr std::string_view CANNOT = "cannot import name ";
  if (m.substr(0, CANNOT.size()) == CANNOT) {
    std::string_view rest = m.substr(CANNOT.size());
    // The imported name must be a plain identifier, while the module after " from " may be dotted.
    // Text behind the module's closing quote, such as a path in parentheses, is not looked at and
    // not copied.
    size_t a = quoted_len(rest, false);
    if (!a) return std::nullopt;
    std::string_view after = rest.substr(a + 2);
    if (after.substr(0, 6) != " from ") return std::nullopt;
    size_t b = quoted_len(after.substr(6), true);
    if (!b) return std::nullopt;
    return "cannot import name '" + module_name_for_export(rest.substr(1, a)) + "' from '" +
           module_name_for_export(after.substr(7, b)) + "'";
  }
  constexpr std::string_view DLL = "DLL load failed while importing ";
  if (m.substr(0, DLL.size()) == DLL) {
    // The name here is unquoted, so it ends at the first non-identifier character; the system's
    // explanation after it is dropped.
    size_t a = ident_len(m.substr(DLL.size()));
    if (!a) return std::nullopt;
    return std::string(DLL) + module_name_for_export(m.substr(DLL.size(), a));
  }
  return std::nullopt;
}

std::string summary_of(const std::optional<std::string>& name, const std::optional<std::string>& message,
                       const std::vector<std::string>& frames, bool sensitive) {
  // Builds one line from the exception name, the module of a failed import and the frame classes.
  // A missing name becomes "no-exception-line".
  std::string out = STRUCTURE_PREFIX;
  out += name ? *name : "no-exception-line";
  // Returning here keeps both the module and the frame counts of a sensitive run out of the
  // summary; the name is the one detail left.
  if (sensitive) return out + " (sensitive run: details withheld)";
  if (name && (*name == "ModuleNotFoundError" || *name == "ImportError") && message)
    if (auto module = loader_shape(core::trim(*message), true)) out += " module=" + import_name_for_export(*module);
  if (!frames.empty()) out += " frames=" + std::to_string(frames.size()) + " (" + frame_breakdown(frames) + ")";
  return out;
}

}  // namespace

// ------------------------------------------------------------------ closers

std::string closer_for_export(std::string_view raw) {
  const std::string line = core::trim(raw);
  // An already exported type: an optional identifier and dot, "exc:" and
  // 10 hex digits, optionally a colon and anything.
  {
    std::string_view v = line;
    size_t p = ident_len(v);
    // For "numpy.exc:0123456789" p is 5 and start becomes 6; for "exc:0123456789" the identifier
    // is followed by a colon, not a dot, so start stays 0. Recognising this form keeps an exported
    // type from being hashed a second time.
    size_t start = p && p < v.size() && v[p] == '.' ? p + 1 : 0;
    if (v.substr(start, 4) == "exc:" && v.size() >= start + 14 &&
        std::all_of(v.begin() + static_cast<long>(start + 4), v.begin() + static_cast<long>(start + 14),
                    [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }) &&
        (v.size() == start + 14 || v[start + 14] == ':'))
      return v.size() == start + 14 ? line : line.substr(0, start + 14) + ": \xE2\x80\xA6";
  }
  // The first colon splits type from message, so later colons belong to the message. No colon, or
  // nothing but blanks behind it, exports the type alone, without an ellipsis that would suggest
  // withheld text.
  const size_t colon = line.find(':');
  const std::string head = colon == std::string::npos ? line : line.substr(0, colon);
  const std::string type = exception_type_for_export(head);
  if (colon == std::string::npos) return type;
  const std::string message = core::trim(line.substr(colon + 1));
  if (message.empty()) return type;
  const std::string trimmed_head = core::trim(head);
  // Import failures are the one case where part of the message survives, and just in the fixed
  // wordings loader_shape knows. Other messages shrink to the ellipsis.
  if (trimmed_head == "ImportError" || trimmed_head == "ModuleNotFoundError")
    if (auto shape = loader_shape(message)) return type + ": " + *shape;
  return type + ": \xE2\x80\xA6";
}

// --------------------------------------------------------------- the scan

EvidenceScan scan_evidence(const std::vector<std::string_view>& lines) {
  // One forward pass with three outcomes per non-blank line: it joins a block, becomes an orphan
  // for structure_summaries, or is just counted in dropped. Each path through the loop either
  // advances i or leaves the line to another branch, so it ends.
  EvidenceScan out;
  bool after_traceback = false;  // the last non-blank thing was a completed traceback block
  size_t i = 0;
  const size_t n = lines.size();
  while (i < n) {
    const std::string_view line = rtrim(lines[i]);
    if (line.empty()) {
      ++i;
      continue;
    }
    if (line == HEADER) {
      Block block{std::string(HEADER)};
      std::vector<std::string> raw_frames;
      // Counts the lines this block has taken in. They are added to dropped only if the block is
      // thrown away; a frame's source text is not among them, because it goes to dropped at once.
      int counted = 1, frames = 0;
      bool closed = false;
      ++i;
      while (i < n) {
        const std::string_view l = rtrim(lines[i]);
        if (l.empty()) {
          ++i;
          continue;
        }
        if (indented(l)) {
          if (auto f = frame_of(l)) {
            block.push_back(export_frame(f->first, f->second));
            raw_frames.push_back(f->first);
            ++counted;
            ++frames;
          } else {
            ++out.dropped;  // source text of a frame
          }
          ++i;
          continue;
        }
        // A column 0 line ends the traceback either way. A closing line is consumed; any other
        // stays at i, so the outer loop can still see it as a header, a crash or an orphan.
        if (is_closing(l)) {
          block.push_back(closer_for_export(l));
          ++counted;
          closed = true;
          ++i;
        }
        break;
      }
      // Without both a closing line and a frame the block is not evidence. Its frames move to the
      // orphans under their raw paths, so a later exception line can still be tied to them in a
      // summary.
      if (!closed || frames == 0) {
        out.dropped += counted;
        for (auto& f : raw_frames) out.orphans.push_back({Orphan::Kind::Frame, std::move(f)});
        after_traceback = false;
        continue;
      }
      // A last block that ends in a chain line is waiting for this traceback, so the lines are
      // appended there. A cause and its consequence thus stay one block, which last_blocks_within
      // keeps or drops as a whole.
      if (!out.blocks.empty() && !out.blocks.back().empty() && is_chain(out.blocks.back().back()))
        out.blocks.back().insert(out.blocks.back().end(), block.begin(), block.end());
      else out.blocks.push_back(std::move(block));
      // The marker makes structure_summaries close any frames collected so far; otherwise they
      // would be credited to an exception printed after this complete block.
      out.orphans.push_back({Orphan::Kind::Boundary, ""});
      after_traceback = true;
      continue;
    }
    if (is_crash_header(line)) {
      Block block{export_crash_header(line)};
      int counted = 1, threads = 0, frames = 0;
      ++i;
      while (i < n) {
        const std::string_view l = rtrim(lines[i]);
        if (l.empty()) {
          ++i;
          continue;
        }
        // The order of these tests is free of overlap: thread lines and footers start at column 0,
        // frames are indented. The first line that fits none ends the stack and is left for the
        // outer loop.
        if (auto t = thread_prefix(l)) {
          block.push_back(*t + " (most recent call first):");
          ++threads;
        } else if (auto f = frame_of(l)) {
          block.push_back(export_frame(f->first, f->second));
          ++frames;
        } else if (is_footer(l)) {
          block.push_back(export_footer(l));
          // The footer is the last line of a crash stack. The break skips the shared increments
          // below, so counted and i are advanced here.
          ++counted;
          ++i;
          break;
        } else {
          break;
        }
        ++counted;
        ++i;
      }
      // A header needs at least one thread and one frame to be kept. Here the frames are counted
      // as dropped and, unlike those of a cut traceback, do not become orphans.
      if (threads == 0 || frames == 0) {
        out.dropped += counted;
      } else {
        out.blocks.push_back(std::move(block));
        out.orphans.push_back({Orphan::Kind::Boundary, ""});
      }
      after_traceback = false;
      continue;
    }
    // The flag is true just after a traceback was stored, so blocks.back() exists. The same
    // sentence anywhere else falls through and is counted as an ordinary line.
    if (is_chain(line) && after_traceback) {
      out.blocks.back().emplace_back(line);
      after_traceback = false;
      ++i;
      continue;
    }
    // Indented text that is no frame is counted but not kept as an orphan. An orphan holds its own
    // copy of the text, so it does not depend on the log buffer.
    ++out.dropped;
    if (auto f = frame_of(line)) out.orphans.push_back({Orphan::Kind::Frame, f->first});
    else if (!indented(line)) out.orphans.push_back({Orphan::Kind::Line, std::string(line)});
    after_traceback = false;
    ++i;
  }
  // A chain line at the very end announced a traceback that did not follow, so it is taken back
  // and counted as dropped.
  if (!out.blocks.empty() && !out.blocks.back().empty() && is_chain(out.blocks.back().back())) {
    out.blocks.back().pop_back();
    ++out.dropped;
  }
  return out;
}

std::pair<std::vector<Block>, int> evidence_blocks(const std::vector<std::string_view>& lines) {
  EvidenceScan s = scan_evidence(lines);
  return {std::move(s.blocks), s.dropped};
}

std::vector<std::string> evidence_lines(const std::vector<std::string_view>& lines) {
  std::vector<std::string> out;
  // Binding to a member of the returned temporary keeps the whole pair alive for the loop, so
  // moving the lines out is fine.
  for (auto& b : evidence_blocks(lines).first)
    for (auto& l : b) out.push_back(std::move(l));
  return out;
}

std::vector<Block> last_blocks_within(const std::vector<Block>& blocks, int budget) {
  std::vector<Block> kept;
  size_t used = 0;
  // Walks from the newest block back and stops at the first that does not fit. The newest is kept
  // even when it alone exceeds the budget: sizes 10, 30, 25 with budget 60 keep the last two (55),
  // and 5, 90 keep the 90.
  for (size_t k = blocks.size(); k > 0; --k) {
    const Block& b = blocks[k - 1];
    if (!kept.empty() && used + b.size() > static_cast<size_t>(std::max(budget, 0))) break;
    kept.push_back(b);
    used += b.size();
  }
  std::reverse(kept.begin(), kept.end());
  return kept;
}

std::string frame_class(std::string_view raw) {
  if (raw.substr(0, 7) == "<frozen") return "runtime";
  const std::vector<std::string> segs = path_segments(raw);
  std::optional<size_t> site;
  // The last match wins, so with nested environments the innermost site-packages decides. This
  // check precedes the python directory test, because "python3.11/site-packages/numpy" would
  // otherwise count as runtime.
  for (size_t k = 0; k < segs.size(); ++k)
    if (core::to_lower_ascii(segs[k]) == "site-packages") site = k;
  if (site) {
    if (*site + 1 >= segs.size()) return "site:other";
    std::string top = segs[*site + 1];
    // A module file directly in site-packages loses its extension, so "six.py" becomes "six". A
    // leading dot is not treated as an extension.
    if (*site + 1 == segs.size() - 1) {
      size_t dot = top.rfind('.');
      if (dot != std::string::npos && dot > 0) top = top.substr(0, dot);
    }
    // A package that is_trusted_import does not accept is reported as "site:other", so its name
    // does not reach the output.
    return is_trusted_import(top) ? "site:" + top : "site:other";
  }
  if (segs.size() >= 3 && core::to_lower_ascii(segs[segs.size() - 3]) == "quorvel" &&
      core::to_lower_ascii(segs[segs.size() - 2]) == "engine")
    return "engine";
  // Expects lower-case input and accepts "python3", "python3.11" and "python3.13t". "python3."
  // fails for lack of digits, and "python311" fails because a digit follows the 3 without a dot.
  auto python_dir = [](const std::string& l) {
    if (l.compare(0, 7, "python3") != 0) return false;
    size_t i = 7;
    if (i < l.size() && l[i] == '.') {
      size_t d = ++i;
      while (i < l.size() && l[i] >= '0' && l[i] <= '9') ++i;
      if (i == d) return false;
    }
    if (i < l.size() && l[i] == 't') ++i;
    return i == l.size();
  };
  for (size_t k = 0; k + 1 < segs.size(); ++k) {
    const std::string lower = core::to_lower_ascii(segs[k]);
    if (python_dir(lower)) return "runtime";
    // Covers layouts without such a directory: in "C:\Python311\Lib\json\decoder.py" the segment
    // after "lib" is "json". Cutting at the first dot lets a single file like "os.py" match as
    // well.
    if (lower == "lib" && k + 1 < segs.size()) {
      const std::string next = segs[k + 1].substr(0, segs[k + 1].find('.'));
      if (stdlibnames::is_published_stdlib(next)) return "runtime";
    }
  }
  return "user";
}

std::vector<std::string> structure_summaries(const std::vector<Orphan>& orphans, bool sensitive) {
  // Classes of the frames seen since the last summary. They wait here until an exception line, a
  // boundary or the end of the orphans closes them.
  std::vector<std::string> pending;
  std::vector<std::string> out;
  auto close = [&](const std::optional<std::string>& name, const std::optional<std::string>& message) {
    out.push_back(summary_of(name, message, pending, sensitive));
    pending.clear();
  };
  for (const auto& o : orphans) {
    if (o.kind == Orphan::Kind::Frame) {
      pending.push_back(frame_class(o.text));
      continue;
    }
    if (o.kind == Orphan::Kind::Boundary) {
      if (!pending.empty()) close(std::nullopt, std::nullopt);
      continue;
    }
    const std::string t = core::trim(o.text);
    const size_t n = dotted_len(t);
    // Ordinary output such as "progress 50%" is skipped without touching pending, so frames and
    // their exception are still joined when prints come between them.
    if (!n || (n < t.size() && t[n] != ':')) continue;
    std::string full = t.substr(0, n);
    std::optional<std::string> message;
    if (n < t.size()) message = t.substr(n + 1);
    std::string name = full.substr(full.rfind('.') == std::string::npos ? 0 : full.rfind('.') + 1);
    const bool warning = core::ends_with(name, "Warning");
    // An unknown exception name must not be printed, so its frames are closed as
    // "omitted-exception". With no frames pending, nothing is reported for it; a built-in name
    // gets a summary even without frames.
    if (!is_builtin_exception(name) || warning) {
      if (!pending.empty()) close(std::string("omitted-exception"), std::nullopt);
      continue;
    }
    close(name, message);
  }
  if (!pending.empty()) close(std::nullopt, std::nullopt);
  std::vector<std::string> unique;
  // Merges neighbouring equal summaries only; the same one returning after a different one is
  // kept. The cap below then discards the oldest.
  for (auto& s : out)
    if (unique.empty() || unique.back() != s) unique.push_back(std::move(s));
  if (unique.size() > STRUCTURE_MAX_SUMMARIES)
    unique.erase(unique.begin(), unique.end() - STRUCTURE_MAX_SUMMARIES);
  return unique;
}

// -------------------------------------------------------------- the logs

std::vector<OwnedLog> owned_worker_logs(const std::optional<std::string>& figures_dir,
                                        const std::optional<fs::path>& cache_root) {
  std::vector<OwnedLog> out;
  if (!figures_dir || figures_dir->empty()) return out;
  const std::string digest = pool::cache_digest(*figures_dir);
  const fs::path root = cache_root ? *cache_root : pool::engine_cache_dir();
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return {};
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return {};
    const std::string name = it->path().filename().string();
    if (!owned_folder(name, digest)) continue;
    // Kept apart from ec, so a problem with one entry skips that entry and does not end the
    // listing.
    std::error_code dec;
    if (!it->is_directory(dec)) continue;
    const fs::path log = it->path() / "worker.log";
    if (!fs::is_regular_file(log, dec)) continue;
    bool ok = false;
    double t = mtime_of(log, ok);
    if (!ok) continue;
    bool gen_ok = false;
    double g = mtime_of(it->path() / pool::LOG_GENERATION_FILE, gen_ok);
    // The later of the two times counts, so a worker that started but wrote nothing still ranks by
    // its start. Without a generation file the log's own time is used.
    out.push_back({gen_ok ? std::max(t, g) : t, log});
  }
  std::stable_sort(out.begin(), out.end(), [](const OwnedLog& a, const OwnedLog& b) { return a.modified > b.modified; });
  return out;
}

std::string read_tail_bytes(const fs::path& path, long long limit, long long start, long long end) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("unreadable");
  if (end < 0) {
    in.seekg(0, std::ios::end);
    end = static_cast<long long>(in.tellg());
  }
  // Takes at most limit bytes and never reaches before start: with end 1000 and limit 100, start 0
  // reads from 900 and start 950 from 950. A negative end stands for the file's current end.
  long long from = std::max(start, end - limit);
  if (from >= end) return "";
  in.seekg(from);
  std::string out(static_cast<size_t>(end - from), '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  // The file can have shrunk since end was taken, so the buffer is cut to what was really read.
  out.resize(static_cast<size_t>(in.gcount()));
  return out;
}

bool sensitive_generation(const fs::path& path, long long start, long long end) {
  const std::string_view notice = SENSITIVE_RUN_NOTICE;
  std::ifstream in(path, std::ios::binary);
  // Doubt counts as sensitive throughout: a file that cannot be opened, sought or read up to end
  // gives true, as does a range longer than the scan budget.
  if (!in) return true;
  in.seekg(start);
  if (!in) return true;
  long long pos = start, budget = WORKER_LOG_SENSITIVE_SCAN_BYTES;
  std::string carry, chunk(static_cast<size_t>(WORKER_LOG_SENSITIVE_CHUNK), '\0');
  while (pos < end) {
    if (budget <= 0) return true;
    const long long want = std::min({end - pos, budget, WORKER_LOG_SENSITIVE_CHUNK});
    in.read(chunk.data(), static_cast<std::streamsize>(want));
    const long long got = in.gcount();
    if (got <= 0) return true;
    std::string joined = carry;
    joined.append(chunk.data(), static_cast<size_t>(got));
    if (joined.find(notice) != std::string::npos) return true;
    // Keeps the last notice.size() - 1 bytes, enough to complete a notice split between two chunks
    // and too few to hold a whole one.
    carry = joined.size() >= notice.size() - 1 ? joined.substr(joined.size() - (notice.size() - 1)) : joined;
    pos += got;
    budget -= got;
  }
  return false;
}

Json worker_log_tails(const std::optional<fs::path>& cache_root, const std::optional<std::string>& figures_dir,
                      int files, int max_lines) {
  Json out = Json::array();
  int taken = 0;
  for (const auto& owned : owned_worker_logs(figures_dir, cache_root)) {
    if (taken >= files) break;
    // Counted before the log is opened, so an unreadable log uses up one of the files slots.
    ++taken;
    try {
      std::error_code ec;
      // Taken once and passed to both the tail read and the sensitivity scan, so the two agree on
      // the end even if a worker is still appending.
      const long long size = static_cast<long long>(fs::file_size(owned.path, ec));
      if (ec) continue;
      long long start = pool::log_generation_start(owned.path);
      // An offset outside the file, as after the log was cut short, falls back to the whole file.
      if (start < 0 || start > size) start = 0;
      const std::string text = core::decode_utf8_lossy(read_tail_bytes(owned.path, WORKER_LOG_SCAN_BYTES, start, size));
      const std::vector<std::string_view> lines = split_lines(text);
      size_t scan = lines.size() > static_cast<size_t>(WORKER_LOG_SCAN_LINES) ? lines.size() - WORKER_LOG_SCAN_LINES : 0;
      // Searches back for the newest header and widens the window to include it. A crash stack
      // longer than the line limit would otherwise lose its header and fall apart into orphans.
      for (size_t k = lines.size(); k > 0; --k) {
        const std::string_view l = rtrim(lines[k - 1]);
        if (l == HEADER || is_crash_header(l)) {
          scan = std::min(scan, k - 1);
          break;
        }
      }
      // Scans from the generation's start, not just the tail, because the notice may lie far
      // before the lines that were read.
      const bool sensitive = sensitive_generation(owned.path, start, size);
      const std::vector<std::string_view> scanned(lines.begin() + static_cast<long>(scan), lines.end());
      EvidenceScan s = scan_evidence(scanned);
      std::vector<std::string> tail;
      for (auto& b : last_blocks_within(s.blocks, max_lines))
        for (auto& l : b) tail.push_back(std::move(l));
      for (auto& summary : structure_summaries(s.orphans, sensitive)) tail.push_back(std::move(summary));
      const std::string folder = owned.path.parent_path().filename().string();
      Json entry = Json::object();
      // The folder name contains the figure's name, so a shortened hash identifies the session
      // instead.
      entry["session"] = "session:" + core::sha1_hex(folder).substr(0, 12);
      entry["replay"] = core::starts_with(folder, "_replay-");
      entry["modified"] = local_seconds(owned.modified);
      // True for blank lines alone and also for no lines at all, as all_of holds on an empty
      // range.
      entry["empty"] = std::all_of(scanned.begin(), scanned.end(), blank);
      entry["omitted"] = s.dropped;
      entry["tail"] = core::join(tail, "\n");
      out.push_back(std::move(entry));
    } catch (...) {
      // An unreadable log is left out.
    }
  }
  return out;
}

}  // namespace quorvel::diagnostics

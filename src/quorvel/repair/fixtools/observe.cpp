/*
 * Implements the tools that let a repair session look around, and hands them out through tools(),
 * which pairs a name, a description and an argument schema with a handler taking the FixContext
 * and the JSON arguments. Handlers that take a path or root first pass it to resolve_or_error and
 * return its error as their answer. The two searches share walk(), which reads directories through
 * scan_dir under one deadline and leaves the name and content tests to a callback.
 * list_environments has to run before inspect_environment, because it records in the context the
 * ids that the latter asks for. read_logs depends on set_services having been called to find a
 * worker log that the context does not name itself.
 */
#include "quorvel/repair/fixtools/observe.h"

#include "core/strutil.h"
#include "quorvel/base/config.h"
#include "quorvel/depanalysis/depresolve.h"
#include "quorvel/envs/projectenv.h"
#include "quorvel/envs/userenvs.h"
#include "quorvel/repair/fixtools/runreport.h"
#include "quorvel/repair/fixtools/trial.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <set>

namespace quorvel::fixtools::observe {

using Clock = std::chrono::steady_clock;

// Compared with the whole directory name, and only by walk(): the searches do not descend into
// these, while list_dir still shows them and a search may start inside one, since the root itself
// is not tested.
const std::vector<std::string> SKIP_DIRS = {"__pycache__", "node_modules", ".hg",          ".git",
                                            ".svn",        ".tox",         ".mypy_cache", ".pytest_cache"};
// Spells out the value of DIR_ENTRY_CAP as text, so a change to the cap has to be made here too.
const char* const PARTIAL_NOTE =
    "\n[incomplete: some directories have more than 5000 entries and were only partly scanned; a missing result "
    "does not mean the file / text is absent — narrow the root]";

// Prints one JSON object as its last line, which inspect_environment relies on. The package and
// matplotlib sections each catch their own failure and store the exception's type name, so one
// broken part still leaves the rest of the answer. Names go through a set, so a distribution found
// twice in the same version counts once. MPLBACKEND is set before matplotlib is imported and only
// if the variable is absent, so that asking for the backend does not try to pick a graphical one.
const char* const ENV_PROBE = R"PY(import json, os, platform, sys
out = {"python_version": platform.python_version(),
       "platform": "-".join([platform.system(), platform.release(), platform.machine()]),
       "implementation": platform.python_implementation()}
try:
    from importlib import metadata
    names = set()
    for d in metadata.distributions():
        try:
            n = d.metadata["Name"]
        except Exception:
            n = None
        if n:
            names.add("%s==%s" % (n, d.version))
    pk = sorted(names)
    out["packages"] = pk[:400]
    out["package_total"] = len(pk)
    if len(pk) > 400:
        out["packages_truncated"] = "only the first 400 (alphabetical) are listed; use try_import to check a specific package"
except Exception as e:
    out["packages_error"] = type(e).__name__
os.environ.setdefault("MPLBACKEND", "Agg")
try:
    import matplotlib
    out["matplotlib_version"] = matplotlib.__version__
    out["matplotlib_backend"] = matplotlib.get_backend()
except Exception as e:
    out["matplotlib_error"] = type(e).__name__
print(json.dumps(out))
)PY";

namespace {

// Holds empty std::function members until set_services runs, so callers test a member before
// calling it, as read_logs does.
Services g_services;

const char* const PATH_DESC = "Absolute path, `~/...` (your home folder), or a path relative to the project.";

// Leaves the description key out when there is no text, rather than putting an empty one in the
// schema.
Json str_prop(const std::string& desc = "") {
  Json p{{"type", "string"}};
  if (!desc.empty()) p["description"] = desc;
  return p;
}
Json int_prop(const std::string& desc) { return Json{{"type", "integer"}, {"description", desc}}; }

// Absent, a boolean or a non-integer: the default; else clamped.
std::optional<long> int_arg(const Json& args, const char* key, std::optional<long> def, long lo, long hi) {
  // On a JSON value that is not an object, find gives end(), so malformed arguments lead to the
  // default as well. A number written as 20.0 is a float and is treated as absent too.
  auto it = args.find(key);
  if (it == args.end() || it->is_boolean() || !it->is_number_integer()) return def;
  // An unsigned value is cut to hi before the cast, since one beyond the signed range would turn
  // negative and then be clamped to lo. With hi = 500, the largest 64-bit value thus gives 500 and
  // not 1.
  long long v;
  if (it->is_number_unsigned()) v = static_cast<long long>(std::min<unsigned long long>(it->get<unsigned long long>(), hi));
  else v = it->get<long long>();
  // Out-of-range numbers are adjusted without an error: for a range of 1 to 500, 0 becomes 1 and
  // 9999 becomes 500.
  return static_cast<long>(std::clamp<long long>(v, lo, hi));
}

// A missing key, a value of another type and an empty string all come back as "", so a caller that
// must tell them apart has to look at args itself, as list_environments does for `match`.
std::string str_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Describes a symbolic link itself and not its target, which is what lets list_dir label links and
// walk() treat them apart from real directories.
std::optional<struct stat> lstat_of(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  return st;
}

bool glob_match(const std::string& glob, const std::string& text) { return ::fnmatch(glob.c_str(), text.c_str(), 0) == 0; }

// ------------------------------------------------------------ read_file

ToolResult read_file(FixContext& ctx, const Json& args) {
  // operator[] on a const Json requires the key to exist, hence the contains test first. A missing
  // path goes on as a null value, and resolve_or_error produces the answer for it.
  auto resolved = resolve_or_error(ctx, args.contains("path") ? args["path"] : Json(), "read_file");
  if (auto* e = std::get_if<ToolResult>(&resolved)) return *e;
  const std::string path = std::get<std::string>(resolved);
  // Dereferencing is fine here because a default is given, so int_arg cannot return an empty
  // optional. The next call passes no default: an empty max_lines means the caller set no line
  // limit.
  const long start = *int_arg(args, "start_line", 1L, 1, 1000000000);
  const auto max_lines = int_arg(args, "max_lines", std::nullopt, 1, 1000000);
  const auto r = readscope::read_text_capped(path, start, max_lines);
  // Only not_a_file gets an explanation of its own, since the model can act on it by calling
  // list_dir; the other codes are folded into read_failed.
  if (r.kind == "error") {
    if (r.code == "not_a_file") return err("not_a_file", "Not a regular file (use list_dir for directories).");
    return err("read_failed", "The file could not be read.");
  }
  const std::string shown = home_relative(ctx, path);
  if (r.kind == "binary")
    return ok(shown + ": " + r.note + ", " + std::to_string(r.size) + " bytes. Binary files are not shown.", "binary file");
  // An empty result is spelled out, so it cannot be mistaken for a failed call. A note from the
  // reader is added after the text, on a line of its own.
  std::string text = r.text.empty() ? "(empty)" : r.text;
  if (!r.note.empty()) text += "\n" + r.note;
  // Built from the lines actually returned and not from those asked for, so the reminder below
  // names a range that can be requested again.
  const std::string range = std::to_string(r.start_line) + "-" + std::to_string(r.end_line);
  return ok(text, "read lines " + range,
            "[already read " + shown + " lines " + range + "; read it again if you need the text]");
}

}  // namespace

// `ok` stays false only if the directory cannot be opened; an empty one gives ok with no entries,
// and one cut short gives ok together with partial. Sorting comes after the cap, so in a larger
// directory the 5000 entries kept are the first ones the system returned, not the first by name.
Scan scan_dir(const fs::path& dir, Clock::time_point deadline) {
  Scan s;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return s;
  s.ok = true;
  size_t i = 0;
  while (true) {
    // The clock is looked at after 256, 512, 768 and so on stored entries. A directory with fewer
    // than 256 entries is therefore read to its end even if the deadline has already passed.
    if (s.entries.size() >= DIR_ENTRY_CAP || (i % 256 == 0 && i > 0 && Clock::now() > deadline)) {
      // Only partial when something is left to read.
      if (::readdir(d)) s.partial = true;
      break;
    }
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) break;
    const std::string name = e->d_name;
    // Without this, walk() would queue the directory itself and its parent again and keep circling
    // until the deadline. They are skipped before the counter, so they do not use up the cap
    // either.
    if (name == "." || name == "..") continue;
    ++i;
    s.entries.push_back({name, dir / name});
  }
  ::closedir(d);
  // Directory order is arbitrary, so sorting gives listings and searches a repeatable order.
  std::sort(s.entries.begin(), s.entries.end(), [](const ScanEntry& a, const ScanEntry& b) { return a.name < b.name; });
  return s;
}

namespace {

// ------------------------------------------------------------ list_dir

ToolResult list_dir(FixContext& ctx, const Json& args) {
  auto resolved = resolve_or_error(ctx, args.contains("path") ? args["path"] : Json(), "list_dir");
  if (auto* e = std::get_if<ToolResult>(&resolved)) return *e;
  const fs::path dir = std::get<std::string>(resolved);
  std::error_code ec;
  // Uses the error_code form, so a path that cannot be examined yields an error result instead of
  // an exception.
  if (!fs::is_directory(dir, ec)) return err("not_a_dir", "Could not list that path (is it a directory?).");
  const Scan s = scan_dir(dir, Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(SCAN_SECONDS)));
  // Reached when the path is a directory but cannot be opened, for instance for lack of read
  // permission.
  if (!s.ok) return err("not_a_dir", "Could not list that path (is it a directory?).");
  std::vector<std::string> rows;
  size_t hidden = 0, examined = 0;
  for (const auto& e : s.entries) {
    // The limit counts rows shown, not entries looked at, so protected entries do not shorten the
    // listing.
    if (rows.size() >= LIST_LIMIT) break;
    ++examined;
    if (ctx.scope.is_denied(e.path.string())) {
      ++hidden;
      continue;
    }
    // An entry may disappear between the scan and this call, or be impossible to examine; it is
    // then listed by its bare name.
    const auto st = lstat_of(e.path);
    if (st && S_ISLNK(st->st_mode)) rows.push_back(e.name + "  (symlink)");
    else if (st && S_ISDIR(st->st_mode)) rows.push_back(e.name + "/");
    else if (st) rows.push_back(e.name + "  (" + std::to_string(st->st_size) + " bytes)");
    else rows.push_back(e.name);
  }
  std::string text = rows.empty() ? "(empty)" : core::join(rows, "\n");
  // Entries not reached by the loop. With 250 entries of which 10 denied ones lie among the first
  // 210, the loop stops at 200 rows and this gives 250 - 10 - 200 = 40. It cannot underflow,
  // because an entry that was looked at adds to either hidden or rows, not to both.
  const size_t more = s.entries.size() - hidden - rows.size();
  if (more > 0) text += "\n... and " + std::to_string(more) + " more";
  if (hidden > 0) text += "\n(" + std::to_string(hidden) + " protected entries not shown)";
  if (s.partial) text += PARTIAL_NOTE;
  return ok(text, "listed " + std::to_string(rows.size()) + " entries");
}

// ------------------------------------------------------------ walks

struct Found {
  fs::path path;                   // as found under the root
  std::optional<std::string> real; // a link's resolution
};

// Tells the two kinds of incomplete search apart: partial means that some directory was read only
// in part, timed_out that the deadline passed while directories were still queued. Both stay false
// when the callback ends the walk, so callers check their own limits as well.
struct Walk {
  bool partial = false;
  bool timed_out = false;
};

// Breadth-first; `visit` returns false to stop the walk.
void walk(const FixContext& ctx, const fs::path& root, Clock::time_point deadline, Walk& w,
          const std::function<bool(const Found&)>& visit) {
  // The number is the depth below the nearest site-packages directory, with -1 meaning that none
  // was met on the way down. The root starts at -1 even if it is itself called site-packages.
  std::deque<std::pair<fs::path, int>> queue{{root, -1}};
  while (!queue.empty()) {
    if (Clock::now() > deadline) {
      w.timed_out = true;
      return;
    }
    // Copied out rather than bound by reference, since pop_front destroys the element while both
    // values are still needed below.
    auto [dir, depth] = queue.front();
    queue.pop_front();
    const Scan s = scan_dir(dir, deadline);
    if (!s.ok) continue;
    if (s.partial) w.partial = true;
    for (const auto& e : s.entries) {
      // Taken without following links, so a link to a directory does not count as a directory and
      // is not queued. That keeps link cycles from making the walk endless.
      const auto st = lstat_of(e.path);
      if (!st) continue;
      if (S_ISDIR(st->st_mode)) {
        if (std::find(SKIP_DIRS.begin(), SKIP_DIRS.end(), e.name) != SKIP_DIRS.end()) continue;
        // Denied directories are dropped here, so nothing below them reaches the callback. Denied
        // files are left to the callbacks, which test the path themselves.
        if (ctx.scope.is_denied(e.path.string())) continue;
        // Under `site-packages` (0), `a` gets 1, `a/b` gets 2 and `a/b/c` gets 3, which exceeds
        // SITE_PACKAGES_DEPTH and is not entered. Files directly in `a/b` are still visited.
        // Outside site-packages the value remains -1 and depth has no limit.
        const int d = e.name == "site-packages" ? 0 : (depth >= 0 ? depth + 1 : -1);
        if (d > SITE_PACKAGES_DEPTH) continue;
        queue.emplace_back(e.path, d);
      } else if (S_ISREG(st->st_mode)) {
        if (!visit({e.path, std::nullopt})) return;
      } else if (S_ISLNK(st->st_mode)) {
        // A link is followed only if the scope check accepts it and its target is a regular file.
        // The resolved path travels along in Found, so that a callback can open the very target
        // that was judged.
        const auto r = ctx.scope.check(Json(e.path.string()));
        std::error_code ec;
        if (r.ok && fs::is_regular_file(r.real, ec))
          if (!visit({e.path, r.real})) return;
      }
    }
  }
}

// Works on the text of the paths alone and does not resolve links, so a link is reported under the
// place where it was found.
std::string rel_of(const fs::path& p, const fs::path& root) { return p.lexically_relative(root).generic_string(); }

ToolResult find_files(FixContext& ctx, const Json& args) {
  auto resolved = resolve_or_error(ctx, args.contains("root") ? args["root"] : Json(), "find_files");
  if (auto* e = std::get_if<ToolResult>(&resolved)) return *e;
  const fs::path root = std::get<std::string>(resolved);
  std::string glob = str_arg(args, "glob");
  // A missing, empty or non-string glob lists everything.
  if (glob.empty()) glob = "*";
  const long limit = *int_arg(args, "limit", 100L, 1, FIND_LIMIT_MAX);
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(SCAN_SECONDS));
  Walk w;
  std::vector<std::string> hits;
  walk(ctx, root, deadline, w, [&](const Found& f) {
    const std::string rel = rel_of(f.path, root);
    if (ctx.scope.is_denied(f.path.string())) return true;
    if (!glob_match(glob, f.path.filename().string()) && !glob_match(glob, rel)) return true;
    hits.push_back(rel);
    // Returning false as soon as the limit is reached ends the whole walk: with limit 1 the first
    // hit gives 1 < 1 and stops it. The callbacks return true to skip a file and go on.
    return static_cast<long>(hits.size()) < limit;
  });
  std::string note;
  // The clock is tested again because the time can also run out inside the last directory, when
  // walk() has no further directory at which to set timed_out.
  if (Clock::now() > deadline || w.timed_out) note = "\n[stopped at the time limit; narrow the root or the glob]";
  // Assigned and not appended: when both limits apply, the count note replaces the time note. It
  // also appears when the number of files equals the limit exactly, since the walk stopped there
  // without looking further. The partial note is added to whichever remains.
  if (static_cast<long>(hits.size()) >= limit) note = "\n[showing the first " + std::to_string(limit) + "; narrow the glob for more]";
  if (w.partial) note += PARTIAL_NOTE;
  const std::string text = (hits.empty() ? std::string("(no matches)") : core::join(hits, "\n")) + note;
  return ok(text, std::to_string(hits.size()) + " files");
}

ToolResult grep_files(FixContext& ctx, const Json& args) {
  const auto pat_it = args.find("pattern");
  // The type test has to come first, because get<std::string>() throws on other types. Length is
  // counted in code points, so 500 accented letters pass although they take more than 500 bytes. A
  // pattern with a line break is refused because matching is done line by line and it could not be
  // found.
  const bool good = pat_it != args.end() && pat_it->is_string() && !pat_it->get<std::string>().empty() &&
                    core::utf8_code_points(pat_it->get<std::string>()) <= 500 &&
                    pat_it->get<std::string>().find('\n') == std::string::npos;
  if (!good)
    return err("bad_arguments", "`pattern` must be a non-empty single-line text to search for (at most 500 chars).");
  // Only the JSON value true switches folding on; 1 or "true" compares unequal.
  const bool fold = args.contains("ignore_case") && args["ignore_case"] == true;
  std::string pattern = pat_it->get<std::string>();
  // Pattern and lines go through the same folding, so both sides must keep using the same
  // function. The hit itself shows the line unfolded.
  if (fold) pattern = core::to_lower_unicode(pattern);
  auto resolved = resolve_or_error(ctx, args.contains("root") ? args["root"] : Json(), "grep_files");
  if (auto* e = std::get_if<ToolResult>(&resolved)) return *e;
  const fs::path root = std::get<std::string>(resolved);
  const std::string glob = str_arg(args, "glob");
  const long limit = *int_arg(args, "limit", 50L, 1, GREP_LIMIT_MAX);
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(SCAN_SECONDS));
  Walk w;
  std::vector<std::string> hits;
  // Resolved link targets already recorded, so several links to one file lead to a single
  // note_read.
  std::set<std::string> noted;
  size_t searched = 0, masked = 0;
  unsigned long long masked_bytes = 0;
  walk(ctx, root, deadline, w, [&](const Found& f) {
    const std::string rel = rel_of(f.path, root);
    if (ctx.scope.is_denied(f.path.string())) return true;
    // The glob is optional here: an empty one lets all files through. Otherwise it may match
    // either the file name or the path relative to the root.
    if (!glob.empty() && !glob_match(glob, f.path.filename().string()) && !glob_match(glob, rel)) return true;
    std::error_code ec;
    // For a link, size and content come from the resolved target that walk() had checked. Files
    // over GREP_FILE_BYTES (2 MiB) are left out whole instead of being searched in part.
    const auto size = fs::file_size(f.real ? fs::path(*f.real) : f.path, ec);
    if (ec || size > GREP_FILE_BYTES) return true;
    std::ifstream in(f.real ? fs::path(*f.real) : f.path, std::ios::binary);
    if (!in) return true;
    std::string data(GREP_FILE_BYTES, '\0');
    // The buffer bounds the read even if the file has grown since its size was taken, and gcount
    // cuts it back to what was really read. A short file sets the stream's fail state, which is
    // expected and not tested.
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    data.resize(static_cast<size_t>(in.gcount()));
    if (f.real && noted.insert(*f.real).second) ctx.note_read(*f.real, "grep_files");
    // A zero byte near the start marks the file as binary. It is then left out of the searched
    // count that the summary reports.
    if (data.substr(0, readscope::SNIFF_BYTES).find('\0') != std::string::npos) return true;
    ++searched;
    // Matched on the text as read_file shows it, secrets masked: a hit
    // never depends on a character the mask hides, so no guess at a
    // secret can be confirmed one character at a time. Every file is
    // masked whatever the pattern, so that neither the time a search
    // takes nor where its time limit stops it tells whether the pattern
    // occurs in the unmasked text.
    const std::string text = readscope::scrub(core::decode_utf8_lossy(data));
    ++masked;
    masked_bytes += data.size();
    long line_no = 0;
    // A line gives at most one hit, however often the pattern occurs in it. Numbering starts at 1,
    // like start_line of read_file, so a hit can be opened directly at its line.
    for (const auto line : core::py_splitlines(text)) {
      ++line_no;
      const std::string hay = fold ? core::to_lower_unicode(line) : std::string(line);
      if (hay.find(pattern) == std::string::npos) continue;
      hits.push_back(rel + ":" + std::to_string(line_no) + ": " + core::utf8_prefix(line, 300));
      if (static_cast<long>(hits.size()) >= limit) break;
    }
    // walk() looks at the clock only between directories, so without this test a single directory
    // full of large files could run far past the deadline.
    return static_cast<long>(hits.size()) < limit && Clock::now() <= deadline;
  });
  std::string note;
  // The count note takes precedence. The clock test matters because the callback can end the walk
  // on time without timed_out being set; a steady clock does not run backwards, so the test still
  // holds here.
  if (static_cast<long>(hits.size()) >= limit) note = "\n[showing the first " + std::to_string(limit) + " matches]";
  else if (Clock::now() > deadline || w.timed_out) note = "\n[stopped at the time limit; narrow the root or the glob]";
  if (w.partial) note += PARTIAL_NOTE;
  // Records how much text was masked, as call metadata beside the result and not in the text
  // returned.
  ctx.call_meta["grep_masked"] = Json{{"files", masked}, {"bytes", masked_bytes}};
  const std::string text = (hits.empty() ? std::string("(no matches)") : core::join(hits, "\n")) + note;
  return ok(text, std::to_string(hits.size()) + " matches in " + std::to_string(searched) + " files");
}

// ------------------------------------------------------------ environments

ToolResult list_environments(FixContext& ctx, const Json& args) {
  // A wrong type is rejected rather than ignored, since str_arg would turn it into "" and the full
  // list would look like the answer to a narrowed request.
  if (args.contains("match") && !args["match"].is_string())
    return err("bad_arguments", "`match` must be a text fragment such as `conda` or `lab`.");
  const std::string match = core::trim(str_arg(args, "match"));
  Json entries = Json::array();
  try {
    // A source set in the context replaces discovery completely; its entries are neither merged
    // with found ones nor freed of duplicates here.
    if (ctx.environment_source) {
      entries = ctx.environment_source();
      if (!entries.is_array()) entries = Json::array();
    } else {
      std::set<std::pair<std::string, std::string>> keys;
      // The first entry for an interpreter wins and later ones with the same env_key are dropped.
      // The order of the calls below therefore matters: the current environment comes first so
      // that it keeps its `current` mark, then the project's own environments so that they keep
      // the source project_venv, which rank() looks at.
      auto add = [&](Json e) {
        const std::string py = e.value("python", "");
        if (py.empty()) return;
        const auto key = projectenv::env_key(py);
        if (!keys.insert(key).second) return;
        entries.push_back(std::move(e));
      };
      if (ctx.current_environment.is_object() && !ctx.current_environment.value("python", "").empty()) {
        Json c = ctx.current_environment;
        c["current"] = true;
        add(c);
      }
      std::optional<std::string> script;
      if (ctx.script_path) script = ctx.script_path->string();
      for (const auto& venv : projectenv::discover(ctx.project_root, script))
        if (auto py = projectenv::interpreter_of(venv, ctx.project_root))
          add(Json{{"python", py->string()}, {"source", "project_venv"}, {"label", venv.filename().string()}});
      userenvs::DiscoverOptions o;
      o.script = script;
      o.login_shell = userenvs::LoginShell::CachedOnly;
      for (const auto& c : userenvs::discover(ctx.project_root, o))
        add(Json{{"python", c.python}, {"source", c.source}, {"label", c.label}});
    }
  } catch (const std::exception& e) {
    return err("discover_failed", "Could not list environments (" + (tools::failure_kind(e).empty() ? std::string("Exception") : tools::failure_kind(e)) + ").");
  }
  // Entries may come from a source that promises no shape, and the code below reads e["python"] as
  // a string without testing, so entries lacking a non-empty one are removed here.
  Json kept = Json::array();
  for (const auto& e : entries)
    if (e.is_object() && e.value("python", Json()).is_string() && !e["python"].get<std::string>().empty()) kept.push_back(e);
  // Counted before `match` is applied, so the messages can tell a search without hits from a
  // computer without environments.
  const size_t total = kept.size();
  Json matched = Json::array();
  const std::string needle = core::to_lower_unicode(match);
  for (const auto& e : kept) {
    if (!match.empty()) {
      // Label, source and path are joined with spaces into one text, so a single fragment can
      // match any of the three.
      const std::string hay = core::to_lower_unicode(e.value("label", "") + " " + e.value("source", "") + " " +
                                                     e.value("python", ""));
      if (hay.find(needle) == std::string::npos) continue;
    }
    matched.push_back(e);
  }
  // The remembered choice affects only the order; if reading it fails, the list is still produced
  // without it.
  std::optional<std::pair<std::string, std::string>> remembered;
  try {
    if (auto r = projectenv::remembered(ctx.project_root)) remembered = projectenv::env_key(*r);
  } catch (...) {
  }
  // Lower comes first: -1 for the current environment, 0 for one under a prefix from the context
  // or the remembered one, 1 for a project environment, 2 for the rest. An environment that is
  // both remembered and a project_venv gets 0, because the tests run in that order.
  auto rank = [&](const Json& e) {
    if (e.value("current", false)) return -1;
    const std::string py = e["python"];
    for (const auto& p : ctx.env_prefixes)
      if (!p.empty() && core::starts_with(py, p)) return 0;
    if (remembered && projectenv::env_key(py) == *remembered) return 0;
    if (e.value("source", "") == "project_venv") return 1;
    return 2;
  };
  std::vector<Json> ordered(matched.begin(), matched.end());
  // The stable sort keeps the discovery order within a rank. Ranking has to happen before the cut
  // to ENV_LIST_LIMIT, or the current environment could fall off the list.
  std::stable_sort(ordered.begin(), ordered.end(), [&](const Json& a, const Json& b) { return rank(a) < rank(b); });
  if (ordered.empty()) {
    if (total > 0 && !match.empty())
      return ok("(none of the " + std::to_string(total) + " environments matches `" + core::utf8_prefix(match, 60) + "`)",
                "0 environments");
    return ok("(no Python environments found). This project has no environment that can run scripts yet: after the "
              "user agrees (propose_fix), create a Quorvel-managed one with change_python.",
              "0 environments");
  }
  Json rows = Json::array();
  for (size_t i = 0; i < ordered.size() && i < ENV_LIST_LIMIT; ++i) {
    const Json& e = ordered[i];
    const Json overlay = e.value("overlay", Json());
    const std::string id = projectenv::env_id(e["python"], overlay.is_object() ? overlay : Json());
    // Only environments within the limit are recorded, which is why the closing note says that the
    // others have no id yet. An overlay is stored under the same id, and it also went into
    // computing that id.
    ctx.environments[id] = e["python"];
    if (overlay.is_object()) ctx.environment_overlays[id] = overlay;
    Json row{{"id", id}, {"source", e.value("source", "")}, {"label", e.value("label", "")},
             {"current", e.value("current", false)}};
    // A status is given only if the entry was judged. Without `satisfies` being true it shows the
    // entry's reason, or "unusable" if there is none; an unjudged entry has no status, so it is
    // not taken for a bad one.
    if (e.contains("satisfies") || e.contains("checked")) {
      row["status"] = e.value("satisfies", false) ? std::string("usable") : e.value("reason", std::string("unusable"));
      for (const char* k : {"missing", "import_failed"})
        if (e.contains(k) && e[k].is_array() && !e[k].empty()) row[k] = e[k];
    }
    rows.push_back(row);
  }
  // Paths and labels may contain bytes that are not valid UTF-8. The replace handler substitutes
  // them, where the default one would throw.
  std::string text = rows.dump(2, ' ', false, Json::error_handler_t::replace);
  // With 42 environments and no `match` this reads "showing 30 of 42 environments". If the limit
  // was not reached, a note is added only when `match` narrowed the list.
  if (ordered.size() > rows.size()) {
    text += "\n[showing " + std::to_string(rows.size()) + " of " + std::to_string(ordered.size()) +
            (match.empty() ? std::string(" environments")
                           : " matching environments (" + std::to_string(total) + " found in all)") +
            "; the others are not listed and have no id yet. The project's current and previously chosen "
            "environments come first. Pass `match` (part of a name, source or path) to list the rest.]";
  } else if (!match.empty()) {
    text += "\n[" + std::to_string(rows.size()) + " of " + std::to_string(total) + " environments match `" + match + "`]";
  }
  return ok(text, std::to_string(rows.size()) + " of " + std::to_string(ordered.size()) + " environments");
}

ToolResult inspect_environment(FixContext& ctx, const Json& args) {
  // A missing `env` is passed on as null; a result without an interpreter is answered with a
  // pointer to list_environments.
  const auto python = ctx.python_of(args.contains("env") ? args["env"] : Json());
  if (!python) return err("env_unknown", "Unknown environment id. Call list_environments first and use one of its ids.");
  trial::RunArgs a;
  a.python = *python;
  a.code = ENV_PROBE;
  a.timeout = trial::INSPECT_TIMEOUT_S;
  a.session_id = ctx.session_id;
  const Json res = trial::run_python(a);
  // A result without a status counts as a failed start. The status then serves directly as the
  // error code, so the names used by the trial runner reach the model unchanged.
  const std::string status = res.value("status", "spawn_failed");
  const std::string note = trial::guard_note(res);
  auto with_note = [](std::string text, const std::string& n) { return n.empty() ? text : text + "\n" + n; };
  if (status != "ok") return err(status, with_note("Could not inspect the environment (" + status + ").", note));
  std::string out = core::trim(res.value("stdout", ""));
  // Importing packages can print text of its own before the answer, so only the last line is
  // parsed. Trimming first matters, because print ends with a line break and the last line would
  // otherwise be empty.
  const auto nl = out.rfind('\n');
  if (nl != std::string::npos) out = out.substr(nl + 1);
  Json probe;
  try {
    probe = Json::parse(out);
  } catch (...) {
  }
  // Covers both output that does not parse, which leaves probe null, and valid JSON that is not an
  // object.
  if (!probe.is_object())
    return err("inspect_failed", with_note("The environment did not answer in the expected form.", note));
  // Renames the total to package_count. For 523 packages the list holds 400 and the count says
  // 523; if the total is not an integer, the length of the list is used. When reading the packages
  // failed, the block is skipped and packages_error stays in the answer.
  if (probe.contains("packages") && probe["packages"].is_array()) {
    const Json total = probe.value("package_total", Json());
    probe.erase("package_total");
    probe["package_count"] = total.is_number_integer() ? total : Json(probe["packages"].size());
  }
  probe["os_sandbox"] = res.value("os_sandbox", "none");
  if (res.value("activation", "") == "skipped")
    probe["activation"] = "skipped (Conda activation not cached; activate scripts were not run)";
  return ok(with_note(probe.dump(2, ' ', false, Json::error_handler_t::replace), trial::guard_note(res, false)),
            "inspected environment");
}

// ------------------------------------------------------------ logs, packages

ToolResult read_logs(FixContext& ctx, const Json& args) {
  const std::string source = str_arg(args, "source");
  // Has to match the `enum` in the schema that tools() declares for `source`.
  if (source != "app" && source != "worker") return err("bad_arguments", "`source` must be one of ['app', 'worker'].");
  const long lines = *int_arg(args, "lines", 80L, 1, LOG_LINES_MAX);
  std::optional<fs::path> path;
  // A path given in the context wins; otherwise the app log has a fixed place under the data
  // directory, and the worker log is looked up through the installed service.
  if (auto it = ctx.log_paths.find(source); it != ctx.log_paths.end()) path = it->second;
  else if (source == "app") path = config::data_dir() / "cache" / "app.log";
  else {
    try {
      if (g_services.latest_worker_log) path = g_services.latest_worker_log(ctx.project_root);
    } catch (...) {
      // A lookup that throws is treated like one that finds nothing, so the model gets the no_log
      // answer with its hint to read_run_report.
      path.reset();
    }
  }
  std::error_code ec;
  if (!path || !fs::is_regular_file(*path, ec)) {
    std::string msg = "There is no " + source + " log to read.";
    if (source == "worker")
      msg += " Quorvel's render worker has not written a log for this project yet (it only exists after the script "
             "was started at least once); use read_run_report for the error instead.";
    return err("no_log", msg);
  }
  const auto judged = ctx.scope.check(Json(path->string()));
  ctx.note_read(judged.ok ? judged.real : fs::weakly_canonical(*path, ec).string(), "read_logs");
  std::ifstream in(*path, std::ios::binary);
  if (!in) return err("read_failed", "The log could not be read.");
  in.seekg(0, std::ios::end);
  const auto size = static_cast<long long>(in.tellg());
  // Bounds memory for a large log: at 300000 bytes, reading starts at 37856 and covers the last
  // 262144. The cut may fall in the middle of a line, so the first line of the tail can be
  // incomplete.
  const long long from = std::max<long long>(0, size - static_cast<long long>(LOG_TAIL_BYTES));
  in.seekg(from);
  std::string data(static_cast<size_t>(size - from), '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  if (in.bad()) return err("read_failed", "The log could not be read.");
  data.resize(static_cast<size_t>(in.gcount()));
  const std::string text = core::decode_utf8_lossy(data);
  auto all = core::py_splitlines(text);
  std::vector<std::string> kept;
  // Starts at the index that leaves `lines` lines, for example at 20 for 100 lines and the default
  // 80. The comparison comes first because the subtraction is unsigned and would wrap around for a
  // shorter log.
  for (size_t i = all.size() > static_cast<size_t>(lines) ? all.size() - lines : 0; i < all.size(); ++i)
    kept.emplace_back(all[i]);
  return ok(kept.empty() ? "(empty log)" : core::join(kept, "\n"), std::to_string(kept.size()) + " log lines");
}

ToolResult lookup_package(FixContext&, const Json& args) {
  const auto it = args.find("name");
  // The type is tested before get<std::string>(), which would otherwise throw.
  if (it == args.end() || !it->is_string() || !depresolve::valid_import_name(it->get<std::string>()))
    return err("bad_arguments", "`name` must be a valid Python import name such as `cv2` or `yaml`.");
  const std::string name = *it;
  Json o{{"import_name", name}};
  if (auto d = depresolve::curated_distribution(name)) {
    o["distribution"] = *d;
    o["source"] = "curated table";
  } else {
    // An explicit null together with the note tells the model that the name is unknown to the
    // table, so that it does not take the import name for a confirmed package name.
    o["distribution"] = nullptr;
    o["note"] = "Not in Quorvel's table of known import-name to package-name mappings; the package name may equal the "
                "import name or differ (not looked up online).";
  }
  // Added independently of the table lookup, and present only when true.
  if (depresolve::not_pip_installable(name)) o["not_pip_installable"] = true;
  return ok(o.dump(2, ' ', false, Json::error_handler_t::replace), "package lookup");
}

ToolResult read_run_report(FixContext& ctx, const Json&) {
  Json report;
  // Without a report callback, the null value goes to project_run_report, which then decides what
  // to answer.
  if (ctx.report) report = ctx.report();
  return runreport::project_run_report(report, ctx);
}

}  // namespace

// Replaces the whole set of services, so a member left empty in `s` clears one installed earlier.
void set_services(Services s) { g_services = std::move(s); }
const Services& installed_services() { return g_services; }

// The descriptions repeat numbers kept elsewhere: the defaults 100, 50 and 80 stand in the int_arg
// calls and the 30 in ENV_LIST_LIMIT, so they have to change together. The required-argument lists
// only inform the caller; the handlers check their arguments themselves. inspect_environment is
// the one entry that sets a fifth member, "run", as it starts a process.
std::vector<FixTool> tools() {
  const Json path = str_prop(PATH_DESC);
  return {
      FixTool{"read_run_report",
              "Read a short version of the current preparation report: failure code, error tail, attempt history "
              "and the suggested remedy if there is one. Use it first, before guessing. It takes no arguments and "
              "changes nothing.",
              obj(Json::object()), read_run_report},
      FixTool{"read_file",
              "Read a text file (at most 256 KiB per call; longer files are cut with a note, use start_line / "
              "max_lines to continue). Allowed: your home folder, the project and the Python environment in use. "
              "Credentials, .env files, private keys and browser data are refused. Secrets in the text are masked. "
              "Binary files only report type and size.",
              obj({{"path", path},
                   {"start_line", int_prop("First line to show (1-based).")},
                   {"max_lines", int_prop("How many lines at most.")}},
                  {"path"}),
              read_file},
      FixTool{"list_dir", "List the entries directly inside a directory (one level). Same read rules as read_file.",
              obj({{"path", path}}, {"path"}), list_dir},
      FixTool{"find_files",
              "Find files by glob (for example `*.py` or `requirements*.txt`) under a root directory. Skips "
              "node_modules, .git and deep site-packages; has a count and time limit.",
              obj({{"root", path},
                   {"glob", str_prop("Glob on the file name or relative path.")},
                   {"limit", int_prop("Maximum results (default 100).")}},
                  {"root"}),
              find_files},
      FixTool{"grep_files",
              "Search text files under a root directory for a literal piece of text (NOT a regular expression: every "
              "character, including `.` `*` `(` `[`, is matched as itself). Returns `file:line: text`. Skips "
              "binaries, large files, node_modules, .git; has a count and time limit.",
              obj({{"root", path},
                   {"pattern", str_prop("Literal text to look for in a single line (not a regular expression).")},
                   {"ignore_case", Json{{"type", "boolean"}, {"description", "Match upper and lower case alike (default false)."}}},
                   {"glob", str_prop("Only files matching this glob.")},
                   {"limit", int_prop("Maximum matches (default 50).")}},
                  {"root", "pattern"}),
              grep_files},
      FixTool{"inspect_environment",
              "Report one Python environment: version, platform, installed packages and the matplotlib backend. It "
              "starts a short-lived process in that environment under the same protection as try_run (writes "
              "outside a scratch folder blocked, no other processes, OS sandbox where available). `env` must be an "
              "id returned by list_environments.",
              obj({{"env", str_prop("Environment id from list_environments.")}}, {"env"}), inspect_environment, "run"},
      FixTool{"list_environments",
              "List the Python environments Quorvel found on this computer (id, source, label), with the reason one "
              "was not usable for this project when known. At most 30 are listed (the project's current and "
              "previously chosen ones first) and the result says how many there are in all; pass `match` to narrow "
              "the list by part of a name, source or path, and the matching ones are listed with ids.",
              obj({{"match", str_prop("Only environments whose name, source or path contains this text.")}}),
              list_environments},
      FixTool{"read_logs", "Read the end of the Quorvel app log or the render worker log (secrets are masked).",
              obj({{"source", Json{{"type", "string"}, {"enum", {"app", "worker"}}}},
                   {"lines", int_prop("How many lines from the end (default 80).")}},
                  {"source"}),
              read_logs},
      FixTool{"lookup_package",
              "Map a Python import name to the package name to install, from Quorvel's built-in table (for example "
              "`cv2` -> `opencv-python`). Offline; it does not query PyPI.",
              obj({{"name", str_prop("Import name, for example `yaml`.")}}, {"name"}), lookup_package},
  };
}

}  // namespace quorvel::fixtools::observe

/*
 * Turns a script failure caused by the Python version into a plan for moving the project to
 * another minor version, and carries that plan out. failure_from_report reduces an error report to
 * a small failure object, required_span intersects the version limits that apply to it, and
 * plan_python_change picks a system or private interpreter inside the result. The plan holds what
 * apply_python_change needs later: that call waits for running installs, provides the interpreter
 * if it is private, and has jointprep build a new generation on it. Planning answers nullopt when
 * in doubt, while applying reports ok and a code. One shared cancel flag is polled through the
 * applying steps.
 */
#include "quorvel/deprepair/pyversionfix.h"

#include "core/log.h"
#include "core/strutil.h"
#include "quorvel/deprepair/depprogress.h"
#include "quorvel/deprepair/deprepair.h"
#include "quorvel/deprepair/jointprep.h"
#include "quorvel/deprepair/managedenv.h"
#include "quorvel/depanalysis/packaging.h"
#include "quorvel/deprepair/privatepython.h"
#include "quorvel/envs/healthprobe.h"
#include "quorvel/envs/projectenv.h"
#include "quorvel/workers/interp/workerpython.h"

#include <toml++/toml.h>

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>
#include <cstdlib>
#include <fstream>
#include <regex>

namespace quorvel::pyversionfix {

// The gate for the whole flow: failure_from_report passes these codes through and required_span
// refuses codes outside the list, so a new code must be added here before it can lead to a change.
const std::vector<std::string> FAILURE_CODES = {CODE_UNSUPPORTED, CODE_OUT_OF_RANGE, CODE_ROOT_MISMATCH,
                                                CODE_UNSUPPORTED_VERSION};

namespace {

bool is_failure_code(const std::string& code) { return core::contains(FAILURE_CODES, code); }

// Start of the intersection in required_span, so a project's own declaration can narrow the range
// but not widen it. The upper bound is exclusive, as in each Span here.
Span supported_span() {
  Span s;
  s.lo = {3, healthprobe::PYTHON_MIN_MINOR};
  s.hi = {3, healthprobe::PYTHON_MAX_EXCLUSIVE_MINOR};
  return s;
}

Span range_of(Minor lo, Minor hi) {
  Span s;
  s.lo = lo;
  s.hi = hi;
  return s;
}

// A JSON value as text: strings as they are, numbers printed, else empty.
std::string text_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  if (v.is_number_float()) {
    std::string t = v.dump();
    return t;
  }
  return "";
}

// A non-object, an absent key and a value that is neither string nor number all give "", so
// callers test for empty and need no type checks of their own.
std::string member_text(const Json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains(key)) return "";
  return text_of(obj[key]);
}

// The first two dot-separated parts of a version text.
std::string major_minor_text(const std::string& version) {
  auto parts = core::split(core::trim(version), '.');
  if (parts.size() < 2) return core::trim(version);
  return parts[0] + "." + parts[1];
}

// `env_python` wins; `python_version` is the fallback for failure objects that carry just that
// key. Empty when neither is there.
std::string failing_version(const Json& failure) {
  std::string v = member_text(failure, "env_python");
  if (v.empty()) v = member_text(failure, "python_version");
  return v;
}

// The first READ_LIMIT bytes of a file inside the project, decoded with
// bad bytes replaced; nothing when it is outside, absent or unreadable.
std::optional<std::string> read_inside(const fs::path& project, const fs::path& path) {
  // Containment is checked before the file is opened, and the resolved path is what gets opened,
  // so a path leading out of the project is not read.
  auto real = projectenv::contained_path(project, path);
  if (!real) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(*real, ec)) return std::nullopt;
  std::ifstream in(*real, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data(READ_LIMIT, '\0');
  in.read(data.data(), static_cast<std::streamsize>(READ_LIMIT));
  // A file shorter than READ_LIMIT sets eof and fail on the stream, which is normal here. Testing
  // bad() alone lets that pass, and gcount() then cuts the buffer to the bytes really read.
  if (in.bad()) return std::nullopt;
  data.resize(static_cast<size_t>(in.gcount()));
  return core::decode_utf8_lossy(data);
}

// Drops '\r' as well, so the block markers are recognised in files with CRLF line ends.
std::string rstrip_blanks(std::string_view s) {
  size_t n = s.size();
  while (n && (s[n - 1] == ' ' || s[n - 1] == '\t' || s[n - 1] == '\r')) --n;
  return std::string(s.substr(0, n));
}

// The `requires-python` of the script's first inline `script` block.
std::optional<std::string> inline_requires_python(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t start = 0; start <= text.size();) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  static const std::regex decl(R"re(^requires-python\s*=\s*(?:"([^"]*)"|'([^']*)')\s*$)re");
  for (size_t i = 0; i < lines.size(); ++i) {
    if (rstrip_blanks(lines[i]) != "# /// script") continue;
    std::vector<std::string> content;
    bool closed = false;
    size_t j = i + 1;
    for (; j < lines.size(); ++j) {
      std::string line = lines[j];
      // Without this, a bare "#\r" in a CRLF file would match neither "#" nor the "# " prefix, and
      // the block would count as broken off.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (rstrip_blanks(line) == "# ///") {
        closed = true;
        break;
      }
      if (line == "#") content.emplace_back();
      else if (core::starts_with(line, "# ")) content.push_back(line.substr(2));
      else break;
    }
    // A block that meets a line which is no comment, or the end of the file, before its closing
    // marker does not count; the search goes on with the line after its opening marker.
    if (!closed) continue;
    for (const auto& c : content) {
      std::smatch m;
      if (std::regex_match(c, m, decl)) return m[1].matched ? m[1].str() : m[2].str();
    }
    return std::nullopt;  // the first block decides
  }
  return std::nullopt;
}

}  // namespace

// ------------------------------------------------------------------ spans

Span Span::meet(const Span& other) const {
  // Intersects two half-open ranges: [3.9, 3.14) with [3.11, 4.0) gives [3.11, 3.14). Exclusions
  // and patch clauses add up, the latter without duplicates. Ranges that do not overlap end with
  // lo >= hi, for which contains() is false for every minor, so no special empty value is needed.
  Span s;
  s.lo = std::max(lo, other.lo);
  s.hi = std::min(hi, other.hi);
  s.excluded = excluded;
  s.excluded.insert(other.excluded.begin(), other.excluded.end());
  s.patches = patches;
  for (const auto& p : other.patches)
    if (!core::contains(s.patches, p)) s.patches.push_back(p);
  return s;
}

// The clauses with three or more numbers, joined to one specifier such as ">=3.10.2,!=3.11.4".
// Empty means no limit at patch level.
std::string Span::patch_spec() const { return core::join(patches, ","); }

bool Span::contains(const Minor& m) const { return m >= lo && m < hi && !excluded.count(m); }

// Lists the allowed minors, newest first; plan_python_change relies on that order for front() and
// back(). [3.10, 3.13) without 3.11 gives 3.12, 3.10. An upper bound in a lower major, or more
// than one major above, gives an empty list.
std::vector<Minor> Span::minors() const {
  std::vector<Minor> out;
  if (hi.first != lo.first && hi.first != lo.first + 1) return out;
  // With an upper bound in the next major, as in [3.10, 4.0), there is no last minor to start
  // from, so counting begins at 99.
  int top = hi.first == lo.first ? hi.second - 1 : 99;
  for (int m = top; m >= lo.second; --m) {
    Minor v{lo.first, m};
    if (contains(v)) out.push_back(v);
  }
  return out;
}

std::string minor_text(const Minor& m) { return std::to_string(m.first) + "." + std::to_string(m.second); }

// Takes plain dotted numbers and keeps the first two: "3.11.4" gives {3, 11}. "3" and "3.12rc1" do
// not match, and a number too large for int makes stoi throw, which also ends in nullopt.
std::optional<Minor> read_minor(const std::string& text) {
  static const std::regex shape(R"(^\s*(\d+)\.(\d+)(\.\d+)*\s*$)");
  std::smatch m;
  if (!std::regex_match(text, m, shape)) return std::nullopt;
  try {
    return Minor{std::stoi(m[1].str()), std::stoi(m[2].str())};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// On unless switched off: an unset variable counts as on, and so does a value other than the four
// listed words, which are compared without regard to case or surrounding blanks.
bool auto_change_enabled() {
  const char* v = std::getenv(ENABLE_ENV);
  if (!v) return true;
  std::string t = core::to_lower_ascii(core::trim(v));
  return !(t == "0" || t == "no" || t == "off" || t == "false");
}

// ------------------------------------------------------- requires-python

std::optional<Span> parse_requires_python(const std::string& text) {
  static const std::regex clause(R"(^(~=|==|!=|>=|<=|>|<)\s*(\d+(?:\.\d+)*)(\.\*)?$)");
  std::vector<std::string> parts;
  for (const auto& p : core::split(core::trim(text), ',')) {
    std::string t = core::trim(p);
    if (!t.empty()) parts.push_back(t);
  }
  // Empty parts were dropped above, so ">=3.9," is fine, but a blank text is refused like an
  // unreadable one and does not mean "no limit".
  if (parts.empty()) return std::nullopt;
  Span out;
  for (const auto& part : parts) {
    std::smatch m;
    // One clause that cannot be read, such as "===3.11" or ">=3.11rc1", rejects the whole text;
    // skipping it would give a range wider than the one declared.
    if (!std::regex_match(part, m, clause)) return std::nullopt;
    const std::string op = m[1].str();
    const std::string version = m[2].str();
    const bool star = m[3].matched;
    std::vector<int> nums;
    try {
      for (const auto& n : core::split(version, '.')) nums.push_back(std::stoi(n));
    } catch (const std::exception&) {
      return std::nullopt;
    }
    Span r;
    // A Span counts in minors and cannot express a patch number, so the clause is also kept as
    // text. ">=3.11.4" sets lo to 3.11 and leaves ">=3.11.4" in patches for the later check of the
    // full version.
    if (nums.size() >= 3) {
      std::string patch = op + version + (star ? ".*" : "");
      r.patches.push_back(patch);
    }
    const int M = nums[0];
    if (nums.size() == 1) {
      // A lone major number works with few operators: ">=3" sets lo to 3.0, "<4" sets hi to 4.0,
      // and "==3.*" gives [3.0, 4.0). Others, such as "~=3", are refused.
      if (op == ">=") r.lo = {M, 0};
      else if (op == "<") r.hi = {M, 0};
      else if (op == "<=") r.hi = {M + 1, 0};
      else if (op == "==" && star) r = range_of({M, 0}, {M + 1, 0});
      else return std::nullopt;
    } else {
      const int m2 = nums[1];
      if (op == ">=") r.lo = {M, m2};
      else if (op == ">") r.lo = {M, m2 + 1};
      else if (op == "<") r.hi = {M, m2};
      else if (op == "<=") r.hi = {M, m2 + 1};
      else if (op == "==") {
        r.lo = {M, m2};
        r.hi = {M, m2 + 1};
      } else if (op == "~=") {
        r.lo = {M, m2};
        // The compatible release clause frees the last number given: "~=3.10" reaches up to 4.0,
        // while "~=3.10.2" stays within 3.10.
        r.hi = nums.size() == 2 ? Minor{M + 1, 0} : Minor{M, m2 + 1};
      } else if (op == "!=") {
        // "!=3.11.*" removes the minor. "!=3.11.4" rules out a single release, so 3.11 stays in
        // the span and the clause takes effect through patches.
        if (nums.size() == 2 || star) r.excluded.insert({M, m2});
      }
    }
    out = out.meet(r);
  }
  return out;
}

// Collects the script's inline declaration and that of the nearest pyproject.toml that has one,
// walking from the script's folder up to the project root. Both are returned, since both must
// hold. An empty list means nothing was found; nullopt means a pyproject.toml could not be
// understood, which makes required_span give up.
std::optional<std::vector<std::string>> declared_requires_python(const fs::path& project, const std::string& script) {
  std::vector<std::string> found;
  std::error_code ec;
  fs::path root = fs::weakly_canonical(project, ec);
  if (ec) return found;
  fs::path start = root;
  if (!script.empty()) {
    fs::path script_path = fs::path(script).is_absolute() ? fs::path(script) : project / script;
    if (auto text = read_inside(project, script_path))
      if (auto decl = inline_requires_python(*text)) found.push_back(*decl);
    start = fs::weakly_canonical(script_path.parent_path(), ec);
    if (ec) return found;
  }
  for (fs::path dir = start;; dir = dir.parent_path()) {
    if (!projectenv::within(root, dir)) break;
    fs::path candidate = dir / "pyproject.toml";
    if (fs::exists(candidate, ec)) {
      // A file that cannot be read is passed over and the walk goes on in the parent folder,
      // unlike one that is read but does not parse.
      auto text = read_inside(project, candidate);
      if (text) {
        toml::table doc;
        try {
          doc = toml::parse(*text);
        } catch (const toml::parse_error&) {
          return std::nullopt;
        }
        if (const toml::node* p = doc.get("project")) {
          const toml::table* t = p->as_table();
          if (!t) return std::nullopt;
          if (const toml::node* rp = t->get("requires-python")) {
            auto s = rp->value<std::string>();
            if (!rp->is_string() || !s) return std::nullopt;
            found.push_back(*s);
            // The nearest declaration wins. A pyproject.toml without `requires-python` does not
            // get here, so the search moves further up.
            break;
          }
        }
      }
    }
    // The second test ends the loop at the top of the file system, where parent_path() returns the
    // path itself.
    if (dir == root || dir == dir.parent_path()) break;
  }
  return found;
}

// --------------------------------------------------------------- failures

std::optional<Json> failure_from_report(const std::string& script, const Json& error, const Json& not_used) {
  // Knows two shapes of report: an error that carries a failure code itself, and a missing ROOT
  // module explained by a mismatch row in `not_used`. Other errors give nullopt.
  if (!error.is_object()) return std::nullopt;
  std::vector<Json> rows;
  if (not_used.is_array())
    for (const auto& r : not_used)
      if (r.is_object()) rows.push_back(r);
  const Json params = error.contains("params") && error["params"].is_object() ? error["params"] : Json::object();
  const std::string code = member_text(error, "code");
  if (is_failure_code(code)) {
    // The version comes from the error's own params if possible, then from the first row that
    // names one. It may stay empty; the failure is still returned.
    std::string env = member_text(params, "version");
    if (env.empty()) env = member_text(params, "env_python");
    if (env.empty())
      for (const auto& r : rows) {
        env = member_text(r, "env_python");
        if (!env.empty()) break;
      }
    return Json{{"code", code}, {"script", script}, {"env_python", env}};
  }
  // A missing ROOT module alone says nothing about versions. It becomes a version failure if a row
  // gives the mismatch as its reason and names both versions; rows lacking either are skipped.
  if (code == "missing_dependency" && member_text(error, "module") == "ROOT") {
    for (const auto& r : rows) {
      if (member_text(r, "reason") != CODE_ROOT_MISMATCH) continue;
      std::string root_py = member_text(r, "root_python"), env = member_text(r, "env_python");
      if (root_py.empty() || env.empty()) continue;
      return Json{{"code", CODE_ROOT_MISMATCH}, {"script", script}, {"root_python", root_py}, {"env_python", env}};
    }
  }
  return std::nullopt;
}

// Intersects the supported range, the ROOT version and the declared limits. A result is guaranteed
// to hold at least one minor, which lets the caller use front() and back() unchecked.
std::optional<Span> required_span(const Json& failure, const fs::path& project) {
  const std::string code = member_text(failure, "code");
  if (!is_failure_code(code)) return std::nullopt;
  Span span = supported_span();
  if (code == CODE_ROOT_MISMATCH) {
    auto m = read_minor(member_text(failure, "root_python"));
    if (!m) return std::nullopt;
    // ROOT modules must match its minor exactly, so "3.12.1" narrows the span to [3.12, 3.13).
    span = span.meet(range_of(*m, {m->first, m->second + 1}));
  }
  std::vector<std::string> texts;
  std::string known = member_text(failure, "requires_python");
  if (!core::trim(known).empty()) texts.push_back(known);
  auto declared = declared_requires_python(project, member_text(failure, "script"));
  if (!declared) return std::nullopt;
  texts.insert(texts.end(), declared->begin(), declared->end());
  for (const auto& t : texts) {
    auto s = parse_requires_python(t);
    if (!s) return std::nullopt;
    span = span.meet(*s);
  }
  if (span.minors().empty()) return std::nullopt;
  // If the current version already lies in the span, changing it would not cure the failure, so
  // there is nothing to plan. CODE_UNSUPPORTED_VERSION is exempt from this test.
  if (code != CODE_UNSUPPORTED_VERSION) {
    auto env = read_minor(failing_version(failure));
    if (env && span.contains(*env)) return std::nullopt;
  }
  return span;
}

// Checks a complete version against the patch clauses. A blank spec accepts any version; otherwise
// the version needs exactly three numbers, because "3.12" cannot be judged against ">=3.12.4". An
// undecided answer from contains() counts as no.
bool full_version_ok(const std::string& version, const std::string& spec) {
  if (core::trim(spec).empty()) return true;
  static const std::regex shape(R"(^\d+\.\d+\.\d+$)");
  if (!std::regex_match(version, shape)) return false;
  auto set = packaging::SpecifierSet::parse(spec);
  if (!set) return false;
  return set->contains(version, true) == std::optional<bool>(true);
}

// ----------------------------------------------------------------- plans

Json PythonChangePlan::public_payload() const {
  // Leaves out the interpreter path, the project and the script, which the plan keeps for
  // apply_python_change.
  return Json{{"from", from_version}, {"to", to_version}, {"base", base}, {"download_bytes", download_bytes}};
}

// Prefers a system interpreter, which needs no download, and falls back to the private one.
// Nothing is installed here. It declines at once when the change is switched off or the worker
// Python was set explicitly.
std::optional<PythonChangePlan> plan_python_change(const Json& failure, const fs::path& project) {
  if (!auto_change_enabled()) return std::nullopt;
  if (workerpython::explicit_worker_python()) return std::nullopt;
  auto span = required_span(failure, project);
  if (!span) return std::nullopt;
  auto minors = span->minors();
  const Minor highest = minors.front(), lowest = minors.back();
  // A plain range cannot carry exclusions: with 3.10 and 3.12 allowed but 3.11 excluded it becomes
  // [3.10, 3.13). That is why a pick is tested against the span again below.
  managedenv::MinorRange pick_range{lowest, {highest.first, highest.second + 1}};

  PythonChangePlan plan;
  std::string env = failing_version(failure);
  plan.from_version = env.empty() ? "" : major_minor_text(env);
  plan.code = member_text(failure, "code");
  plan.project = project.string();
  plan.script = member_text(failure, "script");

  const std::string patch = span->patch_spec();
  if (!patch.empty() && !packaging::SpecifierSet::parse(patch)) return std::nullopt;

  auto source = privatepython::host_source();
  std::optional<fs::path> private_python;
  if (source) private_python = privatepython::python_of(source);

  if (auto pick = managedenv::base_pick(pick_range, true, patch)) {
    auto m = read_minor(pick->second);
    std::error_code ec;
    // The pick may turn out to be the private interpreter. Comparing canonical paths sees through
    // symbolic links, and such a pick is left to the private branch, so that the plan names the
    // right base.
    bool is_private = private_python && fs::weakly_canonical(*private_python, ec) == fs::weakly_canonical(pick->first, ec);
    if (m && span->contains(*m) && !is_private) {
      plan.base = BASE_SYSTEM;
      plan.to_version = minor_text(*m);
      plan.download_bytes = 0;
      plan.base_python = pick->first.string();
      return plan;
    }
  }

  if (!source || !privatepython::offered(source)) return std::nullopt;
  auto m = read_minor(source->version);
  if (!m || !span->contains(*m)) return std::nullopt;
  // A matching minor is not enough: with ">=3.12.4" declared, a source of 3.12.2 is refused here.
  if (!full_version_ok(source->version, patch)) return std::nullopt;
  plan.base = BASE_PRIVATE;
  plan.to_version = minor_text(*m);
  // Already on disk, so nothing has to be fetched and no offer is needed.
  if (private_python) {
    plan.private_origin = "present";
    plan.download_bytes = 0;
    return plan;
  }
  auto offer = privatepython::offer_payload(source);
  if (!offer || !offer->is_object()) return std::nullopt;
  plan.private_origin = core::json_str(*offer, "origin");
  plan.download_bytes = offer->value("download_bytes", 0LL);
  return plan;
}

}  // namespace quorvel::pyversionfix

// ------------------------------------------------------------- carrying out

namespace quorvel::pyversionfix {

namespace {

// Wraps the progress callback so that it may be empty, and so that an exception thrown in it is
// logged and does not stop the change.
struct Notes {
  ProgressNote fn;
  void operator()(const std::string& stage, long long done = 0, long long total = 0) const {
    if (!fn) return;
    try {
      fn(Json{{"stage", stage}, {"done", done}, {"total", total}});
    } catch (const std::exception& e) {
      log::debug(LOGGER, "进度回调失败: %s", e.what());
    }
  }
};

Json result(bool ok, const std::string& code, const PythonChangePlan& plan) {
  return Json{{"ok", ok}, {"code", code}, {"to", plan.to_version}};
}

// Waits while another install of the project runs; false when cancelled
// or when it showed no progress for INSTALL_STALL_SECONDS.
bool wait_for_installs(const fs::path& project, const Notes& note, const std::atomic<bool>& cancel) {
  if (!deprepair::installing(project)) return true;
  note(STAGE_WAITING);
  // The time limit measures standstill, not total duration: each change in the reported progress
  // restarts it, so a long install that moves on is waited for.
  auto state = depprogress::project_progress(project);
  double since = core::monotonic_seconds();
  while (deprepair::installing(project)) {
    if (cancel.load()) return false;
    auto now_state = depprogress::project_progress(project);
    if (now_state != state) {
      state = now_state;
      since = core::monotonic_seconds();
    } else if (core::monotonic_seconds() - since >= INSTALL_STALL_SECONDS) {
      return false;
    }
    // Five naps of a fifth of the poll interval each, so a cancel is noticed without waiting for
    // the whole interval.
    for (int i = 0; i < 5 && !cancel.load(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(INSTALL_WAIT_POLL * 200)));
  }
  note(STAGE_PREPARING);
  return true;
}

// What a failed or cancelled change leaves of the generations it began
// (a half-built venv of tens of megabytes) is removed again; the
// environment itself goes too when the change was its first.
struct NewGenerationsGuard {
  fs::path project;
  bool had_environment = false;
  std::set<std::string> before;
  bool keep = false;
  explicit NewGenerationsGuard(const fs::path& p) : project(p) {
    try {
      had_environment = managedenv::read_manifest(p).has_value();
      for (const auto& [id, rec] : managedenv::generations(p)) before.insert(id);
    } catch (...) {
      keep = true;  // what was there cannot be told apart: touch nothing
    }
  }
  ~NewGenerationsGuard() {
    if (keep) return;
    try {
      std::set<fs::path> old;
      // Ids are turned into interpreter paths because retire_unused asks its callback about paths.
      for (const auto& id : before) old.insert(managedenv::generation_python(project, id));
      managedenv::retire_unused(project, [&](const fs::path& python) { return old.count(python) > 0; });
      if (!had_environment && !managedenv::active_generation(project)) managedenv::remove(project);
    } catch (const std::exception& e) {
      log::warning(LOGGER, "incomplete environment of a failed Python change left behind: %s", std::string(e.what()));
    }
  }
};

Json build_generation(const PythonChangePlan& plan, const std::string& base, const Notes& note,
                      const std::shared_ptr<std::atomic<bool>>& cancel) {
  if (cancel->load()) return result(false, ERROR_CANCELLED, plan);
  // Declared outside the try block, so on each way out the watcher has been joined and the pinned
  // base released before the clean-up runs.
  NewGenerationsGuard leftovers(plan.project);
  Json outcome;
  try {
    deprepair::PinnedBase pinned(base);
    jointprep::CreateOptions o;
    o.target_kind = deprepair::TARGET_MANAGED;
    auto joint = jointprep::create_joint_plan(plan.project, plan.script, o);
    if (cancel->load()) return result(false, ERROR_CANCELLED, plan);
    auto done = std::make_shared<std::atomic<bool>>(false);
    // prepare() blocks this thread, so a second one watches the flag every 200 ms and passes a
    // cancel on by plan id. It holds its own copies of the id and both shared flags.
    std::thread watcher([cancel, done, id = joint->plan_id] {
      // Linux limits a thread name to 16 bytes with the terminator and rejects longer ones, hence
      // the cut to 15.
      pthread_setname_np(pthread_self(), std::string(CANCEL_THREAD).substr(0, 15).c_str());
      while (!done->load()) {
        if (cancel->load()) {
          jointprep::cancel_status(id);
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
    // Destroying a joinable std::thread ends the process. This object is declared after the thread
    // and so is destroyed first, which stops and joins the watcher even when prepare() throws.
    struct Join {
      std::thread& t;
      std::shared_ptr<std::atomic<bool>> done;
      ~Join() {
        done->store(true);
        if (t.joinable()) t.join();
      }
    } join{watcher, done};
    auto listener = [note](const Json& snapshot) {
      const std::string state = core::json_str(snapshot, "state");
      if (state == deprepair::STATE_PREPARING) note(STAGE_PREPARING);
      else if (state == deprepair::STATE_CREATING_ENV) note(STAGE_CREATING);
      else if (state == deprepair::STATE_INSTALLING) note(STAGE_INSTALLING);
      else if (state == deprepair::STATE_VERIFYING) note(STAGE_VERIFYING);
    };
    outcome = jointprep::prepare(joint->plan_id, listener, false, Json(joint->impact_digest()));
  } catch (const deprepair::RepairError& e) {
    log::warning(LOGGER, "换 Python 版本失败: %s", e.code().c_str());
    return result(false, e.code(), plan);
  }
  if (!outcome.is_object() || !core::json_bool(outcome, "ok")) {
    const std::string code = outcome.is_object() ? core::json_str(outcome, "code") : "";
    // The code is mapped from deprepair's cancel code to this module's own, so callers have one
    // value to test.
    if (code == deprepair::ERROR_CANCELLED) return result(false, ERROR_CANCELLED, plan);
    return result(false, code.empty() ? ERROR_FAILED : code, plan);
  }
  // Reached on success alone; each earlier return leaves keep as the constructor set it, so the
  // clean-up can remove what was begun.
  leftovers.keep = true;
  return result(true, "", plan);
}

}  // namespace

// Runs the plan to its end on the calling thread and returns ok, a code and the target version. A
// null cancel pointer gets a flag of its own, so later steps can read it unchecked.
Json apply_python_change(const PythonChangePlan& plan, const ProgressNote& progress,
                         std::shared_ptr<std::atomic<bool>> cancel) {
  if (!cancel) cancel = std::make_shared<std::atomic<bool>>(false);
  const Notes note{progress};
  if (cancel->load()) return result(false, ERROR_CANCELLED, plan);
  note(STAGE_PREPARING);
  if (!wait_for_installs(plan.project, note, *cancel))
    return result(false, cancel->load() ? ERROR_CANCELLED : deprepair::ERROR_BUSY, plan);
  std::string base;
  if (plan.base == BASE_PRIVATE) {
    privatepython::ProvisionOptions o;
    o.cancelled = [cancel] { return cancel->load(); };
    o.progress = [note](const std::string& stage, int64_t done, int64_t total) { note(stage, done, total); };
    // Hands over the origin recorded in the plan, so provisioning is tied to what was planned.
    o.required_origin = plan.private_origin;
    try {
      base = privatepython::provision(privatepython::host_source(), o).string();
    } catch (const privatepython::ProvisionError& e) {
      if (e.code() == privatepython::CODE_CANCELLED) return result(false, ERROR_CANCELLED, plan);
      log::warning(LOGGER, "私有 Python 就位失败: %s", e.code().c_str());
      return result(false, e.code(), plan);
    }
  } else {
    base = plan.base_python;
  }
  if (base.empty()) return result(false, ERROR_UNAVAILABLE, plan);
  if (cancel->load()) return result(false, ERROR_CANCELLED, plan);
  return build_generation(plan, base, note, cancel);
}

}  // namespace quorvel::pyversionfix

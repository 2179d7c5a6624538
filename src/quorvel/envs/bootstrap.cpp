/*
 * Finds the Python that runs workers, reports on it, and on request builds a private virtual
 * environment with matplotlib. status() asks the installed services for an interpreter and
 * measures its matplotlib, or tells why there is none and whether an install is possible.
 * install() and install_async() share one claim, then find a base Python, make the environment,
 * run pip, prove the import and store the new interpreter. Progress and log live in one
 * process-wide State behind mutexes, and listeners get snapshots through emit(). Output of the
 * install commands passes through sanitize() before it is logged.
 */
#include "quorvel/envs/bootstrap.h"
#include "quorvel/envs/factrecord.h"

#include "core/error.h"
#include "core/hashing.h"
#include "core/makefolders.h"
#include "core/process.h"
#include "core/strutil.h"
#include "quorvel/base/config.h"
#include "quorvel/base/sysprobe.h"
#include "quorvel/envs/interpreterpath.h"
#include "quorvel/envs/runtime.h"
#include "quorvel/maker/diagnostictext.h"

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace quorvel::bootstrap {

// For these codes status() shows the error's own text instead of the repair hint or the last
// installation's error.
const std::vector<std::string> USER_ENVIRONMENT_CODES = {"project_python_unusable", "explicit_python_unusable",
                                                         "conda_launcher_unavailable"};

namespace {

// Guarded by progress_mu. attempt goes up when a run starts, so a reader can tell a new run from
// the last one even if both end in the same state.
struct Progress {
  std::string state = "idle";
  std::string log;
  std::optional<std::string> error;
  int attempt = 0;
};

// Each mutex guards the data declared right after it. std::mutex is not recursive, so code that
// holds progress_mu must not call progress(), emit() or append_log().
struct State {
  std::mutex services_mu;
  std::shared_ptr<const Services> services;
  std::mutex progress_mu;
  Progress progress;
  // Claimed without waiting, one installation at a time; an asynchronous
  // install claims it on the caller's thread and its thread releases it.
  std::atomic<bool> installing{false};
  std::mutex idle_mu;
  std::condition_variable idle_cv;
  int running_threads = 0;
  int install_timeout_s = INSTALL_TIMEOUT_S;
  std::mutex versions_mu;
  std::map<std::string, std::string> versions;
};

State& S() {
  static State s;
  return s;
}

// Output of this thread's last probe that ran and exited with an error. A probe empties it first,
// so after a timeout or a failed start it stays empty.
thread_local std::string probe_excerpt;

// Joins inode, size and modification time. A path that cannot be read gives "-", so a file that
// appears or goes away changes the key as well.
std::string stat_text(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return "-";
  return std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) +
         "." + std::to_string(st.st_mtim.tv_nsec);
}

// The interpreter file, its folder and the folders that hold its packages
// (installing or removing a package changes its site folder's entry).
std::string version_key(const std::string& python, bool bundled) {
  fs::path bin = fs::path(python).parent_path();
  // The b or u mark keeps two answers for one interpreter apart, because probe() chooses its
  // arguments and environment by the same flag.
  std::string key = python + (bundled ? "|b|" : "|u|") + stat_text(python) + "|" + stat_text(bin);
  std::error_code ec;
  // Matches folders such as lib/python3.12/site-packages. A missing lib folder sets ec, which ends
  // the inner loop without an exception.
  for (const auto& lib : {bin.parent_path() / "lib", bin.parent_path() / "Lib"}) {
    for (fs::directory_iterator it(lib, ec), end; !ec && it != end; it.increment(ec)) {
      fs::path site = it->path() / "site-packages";
      std::error_code e2;
      if (fs::is_directory(site, e2)) key += "|" + stat_text(site);
    }
    ec.clear();
  }
  return key;
}

bool windows() { return sysprobe::host_os() == "windows"; }

// Services for a process that installed none: the bundled runtime is the one worker candidate, and
// its absence is thrown as an Error that status() turns into a report. The candidate chain is
// empty, so with these defaults find_base_python() finds nothing.
Services defaults() {
  Services s;
  s.find_worker_python = []() -> Chosen {
    runtime::Status st = runtime::status();
    if (st.valid && st.python) return {*st.python, "bundled"};
    throw Error(st.code.empty() ? "no_worker_python" : st.code,
                st.code.empty() ? "找不到装有 matplotlib 的 Python。" : runtime::repair_hint(), 500);
  };
  s.chain_candidates = [] { return std::vector<ChainCandidate>{}; };
  s.control_plane = [] { return Json::object(); };
  s.reset_worker_python = [] {};
  s.set_worker_python = [](const std::string& p) { config::set_worker_python(p); };
  s.ships_bundled_runtime = [] { return runtime::ships_bundled_runtime(); };
  return s;
}

// Creates the defaults on first use. The caller gets a shared pointer to an immutable set, so
// set_services() can swap in another one while the old set is still in use.
std::shared_ptr<const Services> svc() {
  std::lock_guard<std::mutex> g(S().services_mu);
  if (!S().services) S().services = std::make_shared<const Services>(defaults());
  return S().services;
}

// The last `n` code points of a text.
std::string last_chars(const std::string& s, size_t n) {
  size_t count = core::utf8_code_points(s);
  if (count <= n) return s;
  // Moves past whole characters: one lead byte, then its continuation bytes (10xxxxxx). For "aéb"
  // and n = 2 one of three code points is skipped, i becomes 1 and "éb" is left, never half a
  // character.
  size_t skip = count - n, i = 0;
  while (skip > 0 && i < s.size()) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    --skip;
  }
  return s.substr(i);
}

// Sanitizes before it cuts. The other way round, the cut could take the head off a URL or a data
// path, and the remainder would no longer be recognized.
std::string excerpt(const std::string& bytes) { return last_chars(sanitize(core::decode_utf8_lossy(bytes)), EXCERPT_CHARS); }

void replace_all(std::string& s, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  // Continues behind the inserted text, so a replacement that contains the searched text is not
  // replaced again.
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The cast is needed because std::isalnum is undefined for negative char values, which UTF-8 bytes
// can be.
bool scheme_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '.' || c == '-'; }

bool url_end(char c) { return blank(c) || c == '"' || c == '\'' || c == '<' || c == '>'; }

// URLs keep scheme, host and path; user info, query and fragment go.
std::string strip_urls(const std::string& s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    size_t sep = s.find("://", i);
    if (sep == std::string::npos) break;
    // Walks back from "://" over scheme characters, but not before i, where text is already
    // copied. Then it steps forward to a letter, since a scheme has to begin with one.
    size_t start = sep;
    while (start > i && scheme_char(s[start - 1])) --start;
    while (start < sep && !std::isalpha(static_cast<unsigned char>(s[start]))) ++start;
    const bool word_start = start == 0 || !std::isalnum(static_cast<unsigned char>(s[start - 1]));
    // Without an accepted scheme the text is copied up to the end of the separator and the search
    // goes on behind it, so i moves forward on this path too.
    if (start == sep || !word_start) {
      out.append(s, i, sep + 3 - i);
      i = sep + 3;
      continue;
    }
    out.append(s, i, start - i);
    size_t end = sep + 3;
    while (end < s.size() && !url_end(s[end])) ++end;
    std::string rest = s.substr(sep + 3, end - sep - 3);
    // Host and user info end at the first of these characters. After the scheme, u:p@h/a?x=1#f
    // splits into u:p@h and /a?x=1#f, and h/a is what stays.
    size_t auth_end = rest.find_first_of("/?#");
    std::string authority = rest.substr(0, auth_end);
    std::string tail = auth_end == std::string::npos ? "" : rest.substr(auth_end);
    // The last "@" divides, so a password that holds an "@" itself goes completely.
    size_t at = authority.rfind('@');
    if (at != std::string::npos) authority = authority.substr(at + 1);
    size_t q = tail.find_first_of("?#");
    if (q != std::string::npos) tail = tail.substr(0, q);
    out += s.substr(start, sep + 3 - start) + authority + tail;
    i = end;
  }
  out.append(s, i, std::string::npos);
  return out;
}

// In a blank-delimited token holding "/", a "?" query up to "#" goes.
std::string strip_path_queries(const std::string& s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (blank(s[i])) {
      out += s[i++];
      continue;
    }
    size_t end = i;
    while (end < s.size() && !blank(s[end])) ++end;
    std::string tok = s.substr(i, end - i);
    if (tok.find('/') != std::string::npos) {
      size_t q = tok.find('?');
      // A "?" at the end of the token or right before "#" has no query and stays. /a/b?k=v#top
      // becomes /a/b#top.
      if (q != std::string::npos && q + 1 < tok.size() && tok[q + 1] != '#') {
        size_t h = tok.find('#', q);
        tok = tok.substr(0, q) + (h == std::string::npos ? "" : tok.substr(h));
      }
    }
    out += tok;
    i = end;
  }
  return out;
}

// "?key=value…" right after a non-blank character other than "?" goes.
std::string strip_key_values(const std::string& s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '?' && i > 0 && !blank(s[i - 1]) && s[i - 1] != '?') {
      size_t j = i + 1;
      size_t key_start = j;
      while (j < s.size() && !blank(s[j]) && s[j] != '=' && s[j] != '#') ++j;
      // A key of at least one character followed by "=" is required: load?id=7 next becomes "load
      // next", while what?yes stays as it is.
      if (j > key_start && j < s.size() && s[j] == '=') {
        while (j < s.size() && !blank(s[j]) && s[j] != '#') ++j;
        i = j;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

// Takes progress_mu through progress(), so it must be called with that mutex free. The listener
// then runs without the lock and may call progress() itself.
void emit(const OnEvent& on_event) {
  if (on_event) on_event(progress());
}

// Adds the text as it stands and keeps the last LOG_CHARS characters. append_child() is the
// variant that sanitizes first.
void append_log(const std::string& text) {
  std::lock_guard<std::mutex> g(S().progress_mu);
  S().progress.log = last_chars(S().progress.log + text, LOG_CHARS);
}

void append_child(const std::string& text) { append_log(sanitize(text)); }

// Writes a line such as "[bootstrap] stage=pip class=exit:1". It holds the lock itself because it
// must look at the end of the log and append in one step, to start on a new line.
void classification(const std::string& stage, const std::string& cls) {
  std::lock_guard<std::mutex> g(S().progress_mu);
  std::string& log = S().progress.log;
  std::string line = "[bootstrap] stage=" + stage + " class=" + cls + "\n";
  if (!log.empty() && log.back() != '\n') line = "\n" + line;
  log = last_chars(log + line, LOG_CHARS);
}

std::string exit_class(int code) { return code == TIMEOUT_EXIT ? "timeout" : "exit:" + std::to_string(code); }

// Runs one install command; appends its output and gives its exit code.
// The command and what it starts (`-m venv` starts ensurepip, and that one
// pip) stay in the keeper's container, which ends them with the command
// and with the engine, whatever group or session they move to.
int run_command(const std::vector<std::string>& argv, const std::string& python) {
  core::SpawnOptions o;
  o.argv = argv;
  o.env = runtime::owned_env(python);
  o.stdin_mode = core::Stdio::Null;
  o.contain_descendants = true;
  int timeout = S().install_timeout_s;
  core::RunResult r = core::run_process(o, std::chrono::seconds(timeout));
  // A command that could not start is reported as exit code 1, so callers treat it like one that
  // ran and failed.
  if (!r.started) {
    append_log("\n无法执行: " + sanitize(r.start_error) + "\n");
    return 1;
  }
  // The output is added once the command has ended, so the log does not grow while pip is running.
  append_log(excerpt(r.out) + excerpt(r.err));
  if (r.timed_out) return TIMEOUT_EXIT;
  return r.status;
}

// The lock ends with the inner block because emit() takes the same mutex again and would otherwise
// deadlock.
Json fail(const std::string& message, const OnEvent& on_event) {
  {
    std::lock_guard<std::mutex> g(S().progress_mu);
    S().progress.state = "failed";
    S().progress.error = message;
  }
  emit(on_event);
  return Json{{"ok", false}, {"error", message}};
}

// Runs a short Python program and gives its trimmed output, or nothing if it did not start, timed
// out or failed. An empty text is still a success: "import pip" prints nothing, and the installer
// tests just whether there is a value.
std::optional<std::string> probe(const std::string& python, bool bundled, const std::string& program) {
  probe_excerpt.clear();
  core::SpawnOptions o;
  o.argv = {python};
  for (const auto& a : runtime::probe_args(bundled)) o.argv.push_back(a);
  o.argv.push_back("-c");
  o.argv.push_back(program);
  o.env = runtime::probe_env(python, bundled);
  o.stdin_mode = core::Stdio::Null;
  core::RunResult r = core::run_process(o, std::chrono::seconds(PROBE_TIMEOUT_S));
  if (!r.started || r.timed_out) return std::nullopt;
  if (r.status != 0) {
    probe_excerpt = excerpt(r.out) + excerpt(r.err);
    return std::nullopt;
  }
  return core::trim(core::decode_utf8_lossy(r.out));
}

Json runtime_block() {
  runtime::Status st = runtime::status();
  Json b = Json::object();
  b["present"] = st.present;
  b["valid"] = st.valid;
  b["expected"] = svc()->ships_bundled_runtime();
  Json python = nullptr, packages = Json::object(), build = Json::object();
  // The shape of the manifest is checked piece by piece. A part that is missing or has another
  // type leaves its default: null for python, an empty object for packages and build.
  if (st.manifest && st.manifest->is_object()) {
    const Json& m = *st.manifest;
    if (m.contains("python") && m["python"].is_object() && m["python"].contains("version")) python = m["python"]["version"];
    if (m.contains("packages") && m["packages"].is_object()) packages = m["packages"];
    if (m.contains("build") && m["build"].is_object()) build = m["build"];
  }
  b["python"] = python;
  b["packages"] = packages;
  b["build"] = build;
  b["code"] = st.code;
  b["error"] = st.error ? Json(*st.error) : Json(nullptr);
  return b;
}

// Called before the thread is created, so a wait_idle() right after install_async() already counts
// it.
void thread_started() {
  std::lock_guard<std::mutex> g(S().idle_mu);
  ++S().running_threads;
}

void thread_ended() {
  std::lock_guard<std::mutex> g(S().idle_mu);
  --S().running_threads;
  S().idle_cv.notify_all();
}

}  // namespace

// Services left empty are filled from the defaults, so code that takes the set from svc() can call
// its members without testing them. The finished set is swapped in whole under the lock.
void set_services(Services s) {
  Services d = defaults();
  if (!s.find_worker_python) s.find_worker_python = d.find_worker_python;
  if (!s.chain_candidates) s.chain_candidates = d.chain_candidates;
  if (!s.control_plane) s.control_plane = d.control_plane;
  if (!s.reset_worker_python) s.reset_worker_python = d.reset_worker_python;
  if (!s.set_worker_python) s.set_worker_python = d.set_worker_python;
  if (!s.ships_bundled_runtime) s.ships_bundled_runtime = d.ships_bundled_runtime;
  std::lock_guard<std::mutex> g(S().services_mu);
  S().services = std::make_shared<const Services>(std::move(s));
}

Services installed_services() { return *svc(); }

// The one place that knows where the interpreter sits in the private environment. The installer
// checks this path, and status() compares with it to report managed.
fs::path venv_python() {
  fs::path root = config::data_dir() / VENV_DIR_NAME;
  return windows() ? root / "Scripts" / "python.exe" : root / "bin" / "python3";
}

// Replaces the data folder by <data>, then strips URLs, path queries and key-value queries, and
// ends with redact_text. The data folder goes first, while its path is still unchanged by the
// other steps.
std::string sanitize(const std::string& input) {
  try {
    std::string s = input;
    std::vector<std::string> spellings;
    std::string data = config::data_dir().string();
    while (data.size() > 1 && (data.back() == '/' || data.back() == '\\')) data.pop_back();
    std::error_code ec;
    std::string real = fs::weakly_canonical(data, ec).string();
    // The configured path and its resolved form are both covered, each with slashes and with
    // backslashes, since a tool may print either. If resolving fails, the configured path alone is
    // used.
    for (const auto& base : {data, ec ? std::string() : real}) {
      if (base.empty()) continue;
      spellings.push_back(base);
      std::string other = base;
      if (other.find('\\') != std::string::npos) std::replace(other.begin(), other.end(), '\\', '/');
      else std::replace(other.begin(), other.end(), '/', '\\');
      spellings.push_back(other);
    }
    // Longest first: a shorter spelling that is the start of a longer one would otherwise replace
    // just that part and leave the rest of the path visible.
    std::sort(spellings.begin(), spellings.end(), [](const std::string& a, const std::string& b) {
      return a.size() > b.size();
    });
    // A one-character path such as "/" is passed over, or each slash in the text would become
    // <data>.
    for (const auto& sp : spellings)
      if (sp.size() > 1) replace_all(s, sp, "<data>");
    s = strip_urls(s);
    s = strip_path_queries(s);
    s = strip_key_values(s);
    return diagnostictext::redact_text(s);
  } catch (...) {
    // If a step throws, the text is dropped and not passed on unredacted.
    return "[bootstrap] output omitted: redaction failed\n";
  }
}

// Drawn once per process. Attempt numbers start again at 0 in a new process, so a reader needs
// both values to identify a run.
std::string boot_id() {
  static const std::string id = core::random_hex(8);
  return id;
}

std::optional<std::string> matplotlib_version(const std::string& python, bool bundled) {
  // A found version is kept while the interpreter file and its
  // environment's site folder look as they did.
  const std::string key = version_key(python, bundled);
  {
    std::lock_guard<std::mutex> g(S().versions_mu);
    auto it = S().versions.find(key);
    if (it != S().versions.end()) return it->second;
  }
  // Runs without the lock, so a slow import does not block other callers. Two of them may then
  // probe the same interpreter at once and store what each found. Failures and empty answers are
  // not kept, so the next call tries again.
  auto v = probe(python, bundled, "import matplotlib; print(matplotlib.__version__)");
  if (v && !v->empty()) {
    std::lock_guard<std::mutex> g(S().versions_mu);
    S().versions[key] = *v;
  }
  return v;
}

// Keeps the order of the chain. Two spellings that normalize() makes equal count once, and the
// bundled interpreter is left out because it does not serve as a base for a virtual environment.
std::vector<std::string> base_python_candidates() {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& c : svc()->chain_candidates()) {
    if (c.source == "bundled" || c.python.empty()) continue;
    std::string key = interpreterpath::normalize(c.python);
    if (!seen.insert(key).second) continue;
    std::error_code ec;
    if (!fs::exists(c.python, ec)) continue;
    out.push_back(c.python);
  }
  return out;
}

namespace {

constexpr const char* VERSION_RECORD = "venv_python_version";

// Says the version of a base interpreter that can make venvs, with the
// interpreter that ran and the state of its files, as one JSON line.
const std::string& base_version_program() {
  // The watch program comes first because the lines after it call _said and _watched. Importing
  // venv makes an interpreter without that module exit with an error, which drops it as a
  // candidate.
  static const std::string text = factrecord::watch_program() +
                                  "\nimport sys, venv\n"
                                  "_said({'version': '%d.%d.%d' % sys.version_info[:3], "
                                  "'executable': sys.executable or '', 'watched': _watched(False)})\n";
  return text;
}

// The version said by the base version program, recorded with where the
// interpreter led when the kernel could say it; nothing when it did not
// start or said no version.
std::optional<std::string> measure_base_version(const std::string& python) {
  // Taken before the run, so that recorded_identity() has the earlier state of the interpreter to
  // work with.
  const Json before = factrecord::identity(python);
  core::SpawnOptions o;
  o.argv = {python};
  for (const auto& a : runtime::probe_args(false)) o.argv.push_back(a);
  o.argv.push_back("-c");
  o.argv.push_back(base_version_program());
  o.env = runtime::probe_env(python, false);
  o.stderr_mode = core::Stdio::Pipe;
  probe_excerpt.clear();
  const factrecord::Probed p = factrecord::run_probe(o, std::chrono::seconds(PROBE_TIMEOUT_S));
  if (!p.run.started || p.run.timed_out) return std::nullopt;
  if (p.run.status != 0) {
    probe_excerpt = excerpt(p.run.out) + excerpt(p.run.err);
    return std::nullopt;
  }
  const std::string out = core::trim(core::decode_utf8_lossy(p.run.out));
  // The answer is the last line, so text that the interpreter's startup prints before it does no
  // harm.
  const size_t nl = out.find_last_of('\n');
  auto said = core::try_parse_json(nl == std::string::npos ? out : out.substr(nl + 1));
  // An answer of the version alone is taken, not recorded.
  if (!said || !said->is_object()) return out.empty() ? std::nullopt : std::optional<std::string>(out);
  const std::string version = core::json_str(*said, "version");
  if (version.empty()) return std::nullopt;
  // Without an identity object nothing is remembered, and the version is measured again next time.
  if (Json identity = factrecord::recorded_identity(before, *said, p); identity.is_object())
    factrecord::remember(VERSION_RECORD, python, identity, Json{{"version", version}});
  return version;
}

}  // namespace

// Returns the first candidate that has a version and passes accept; an empty accept takes the
// first with a version. A recorded version saves starting the interpreter.
std::optional<std::string> find_base_python(
    const std::function<bool(const std::string&, const std::string&)>& accept) {
  for (const auto& python : base_python_candidates()) {
    // A version an earlier engine process recorded holds while the
    // interpreter's files, and those of the program that really ran
    // (behind a launcher), are unchanged and a launcher still leads there.
    std::optional<std::string> version;
    if (auto kept = factrecord::recall(VERSION_RECORD, python, [&](const Json& facts, const Json& identity) {
          return facts.is_object() && factrecord::identity_holds(python, identity);
        });
        kept && kept->is_object())
      version = core::json_str(*kept, "version");
    // Reached with no usable record, which includes a record that has an empty version.
    if (!version || version->empty()) version = measure_base_version(python);
    if (!version || version->empty()) continue;
    if (accept && !accept(python, *version)) continue;
    return python;
  }
  return std::nullopt;
}

Json progress() {
  std::lock_guard<std::mutex> g(S().progress_mu);
  const Progress& p = S().progress;
  return Json{{"state", p.state},
              {"log", p.log},
              {"error", p.error ? Json(*p.error) : Json(nullptr)},
              {"attempt", p.attempt},
              {"boot", boot_id()}};
}

// ok means that an interpreter was chosen; matplotlib can still be null if its import failed.
// Without an interpreter the call looks for a base Python, which can start processes and take
// time.
Json status() {
  auto sv = svc();
  Json st = Json::object();
  Json prog = progress();
  Json runtime = runtime_block();
  try {
    Chosen c = sv->find_worker_python();
    const bool bundled = c.source == "bundled";
    auto mpl = matplotlib_version(c.python, bundled);
    st["ok"] = true;
    st["python"] = c.python;
    st["source"] = c.source;
    st["matplotlib"] = mpl ? Json(*mpl) : Json(nullptr);
    st["managed"] = interpreterpath::same_python(c.python, venv_python().string());
    st["bundled"] = bundled;
  } catch (const Error& e) {
    const bool ships = sv->ships_bundled_runtime();
    auto base = find_base_python();
    st["ok"] = false;
    st["python"] = nullptr;
    st["source"] = "";
    st["matplotlib"] = nullptr;
    st["managed"] = false;
    st["bundled"] = false;
    st["code"] = e.code();
    // A build that ships its own runtime does not offer an install, just as install_claimed()
    // refuses one.
    st["can_install"] = base.has_value() && !ships;
    st["base_python"] = base ? Json(*base) : Json(nullptr);
    // The order matters: trouble in an environment the user chose comes first, then the repair
    // hint for a shipped runtime, then the error of the last installation, which is null if there
    // was none.
    if (core::contains(USER_ENVIRONMENT_CODES, e.code())) st["error"] = e.what();
    else if (ships) st["error"] = runtime::repair_hint();
    else st["error"] = prog["error"];
  }
  st["runtime"] = runtime;
  st["control_plane"] = sv->control_plane();
  st["state"] = prog["state"];
  st["attempt"] = prog["attempt"];
  st["boot"] = prog["boot"];
  // The field order of the failure table: code, can_install, base_python, error last.
  if (!st["ok"].get<bool>()) {
    for (const char* k : {"code", "can_install", "base_python", "error"}) {
      // The value is copied before its key is erased. Setting the key again puts it behind the
      // others.
      Json v = st[k];
      st.erase(k);
      st[k] = v;
    }
  }
  return st;
}

namespace {

// Tests and sets in one atomic step, so of two callers at the same time just one gets true.
bool try_claim() {
  bool expected = false;
  return S().installing.compare_exchange_strong(expected, true);
}

Json install_claimed(const OnEvent& on_event);

}  // namespace

// Runs the whole installation on the caller's thread. While another one holds the claim it answers
// at once and leaves progress and log untouched.
Json install(const OnEvent& on_event) {
  if (!try_claim()) return Json{{"ok", false}, {"error", BUSY_MESSAGE}};
  return install_claimed(on_event);
}

namespace {

// The caller must already hold the claim. Release gives it back on each return and also when an
// exception leaves the function.
Json install_claimed(const OnEvent& on_event) {
  struct Release {
    ~Release() { S().installing = false; }
  } release;
  auto sv = svc();
  {
    std::lock_guard<std::mutex> g(S().progress_mu);
    // install_async() has already counted the run and set "running", so the count stays at 1 there
    // and is not raised to 2. A direct install() is counted here.
    if (S().progress.state != "running") S().progress.attempt += 1;
    S().progress.state = "running";
    S().progress.log.clear();
    S().progress.error.reset();
  }
  probe_excerpt.clear();
  emit(on_event);
  if (sv->ships_bundled_runtime()) return fail(runtime::repair_hint(), on_event);
  auto base = find_base_python();
  if (!base)
    return fail(
        "这台机器上没找到可用的 Python。请先安装 Python 3.10 或更高版本（python.org 的官方安装包或 "
        "Anaconda 均可），然后再试一次。",
        on_event);
  const fs::path env_dir = config::data_dir() / VENV_DIR_NAME;
  const std::string vpy = venv_python().string();
  append_child("基础解释器: " + *base + "\n目标环境: " + env_dir.string() + "\n");
  emit(on_event);
  std::error_code ec;
  // The making of an environment that has its interpreter but no pip was
  // cut short (its engine ended during `-m venv`): it is made again.
  if (fs::exists(vpy, ec) && !probe(vpy, false, "import pip")) fs::remove_all(env_dir, ec);
  // Asked again because the step above may have removed the environment. A folder without an
  // interpreter is cleared too, so venv starts from nothing.
  if (!fs::exists(vpy, ec)) {
    fs::remove_all(env_dir, ec);
    core::makefolders::make(env_dir.parent_path(), ec);
    int code = run_command({*base, "-m", "venv", env_dir.string()}, *base);
    // Exit code 0 without an interpreter file is a failure as well, but it has no exit class to
    // log.
    if (code != 0 || !fs::exists(vpy, ec)) {
      if (code != 0) classification("venv", exit_class(code));
      return fail("创建虚拟环境失败（" + *base + "）", on_event);
    }
    emit(on_event);
  }
  append_log("\n正在安装 matplotlib（首次需要下载几十 MB）…\n");
  emit(on_event);
  // pip is started through the environment's own interpreter, so the packages land there and not
  // in the base Python.
  int code = run_command({vpy, "-m", "pip", "install", "--upgrade", "--disable-pip-version-check", "matplotlib"}, vpy);
  if (code != 0) {
    classification("pip", exit_class(code));
    return fail("安装 matplotlib 失败，日志见下方。", on_event);
  }
  // pip's success is not taken as proof: matplotlib must import in a fresh process. If pip changed
  // the site folder, the cache key differs and an older answer is not used.
  auto version = matplotlib_version(vpy, false);
  if (!version || version->empty()) {
    if (!probe_excerpt.empty()) append_log(probe_excerpt);
    classification("import", "import_failed");
    return fail("装完仍然 import 不到 matplotlib。", on_event);
  }
  // The new path is set before the reset, so a lookup after the reset meets the new setting. Both
  // come before "done", so whoever sees that state can ask for the interpreter.
  sv->set_worker_python(vpy);
  sv->reset_worker_python();
  {
    std::lock_guard<std::mutex> g(S().progress_mu);
    S().progress.state = "done";
    S().progress.error.reset();
  }
  append_log("\n✓ 完成，matplotlib " + *version + "\n");
  emit(on_event);
  return Json{{"ok", true}, {"python", vpy}, {"matplotlib", *version}};
}

}  // namespace

void install_async(const OnEvent& on_event) {
  // Claimed and marked "running" before the thread exists, so a caller that reads progress() right
  // after this returns does not see the result of an earlier run.
  const bool claimed = try_claim();
  if (claimed) {
    std::lock_guard<std::mutex> g(S().progress_mu);
    if (S().progress.state != "running") {
      S().progress.attempt += 1;
      S().progress.state = "running";
      S().progress.log.clear();
      S().progress.error.reset();
    }
  }
  thread_started();
  std::thread([claimed, on_event] {
    // Linux allows 15 characters for a thread name.
    pthread_setname_np(pthread_self(), "zr-bootstrap");
    // A thread started while another installation runs ends at once.
    if (claimed) {
      // An exception that left the thread function would end the whole process. Here the claim is
      // released on the way out and the thread is still counted as ended.
      try {
        install_claimed(on_event);
      } catch (...) {
      }
    }
    thread_ended();
  }).detach();
}

// Waits for threads of install_async(); an install() on another thread is not counted. The claim
// is released before a thread ends its count, so after this returns those threads no longer hold
// it.
void wait_idle() {
  std::unique_lock<std::mutex> g(S().idle_mu);
  S().idle_cv.wait(g, [] { return S().running_threads == 0; });
}

// run_command() reads the value when a command starts, so a change applies from the next command
// on.
void set_install_timeout_for_tests(int seconds) { S().install_timeout_s = seconds; }

// Waits first, so that no installation thread writes progress after it is cleared. Installed
// services and recorded interpreter versions are left as they are.
void reset_for_tests() {
  wait_idle();
  {
    std::lock_guard<std::mutex> g(S().versions_mu);
    S().versions.clear();
  }
  std::lock_guard<std::mutex> g(S().progress_mu);
  S().progress = Progress{};
  S().install_timeout_s = INSTALL_TIMEOUT_S;
}

}  // namespace quorvel::bootstrap

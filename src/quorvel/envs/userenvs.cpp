#include "quorvel/envs/userenvs.h"

#include "core/hashing.h"
#include "core/log.h"
#include "core/process.h"
#include "core/strutil.h"
#include "quorvel/base/sysprobe.h"
#include "quorvel/envs/projectenv.h"
#include "quorvel/project/common/scanbudget.h"
#include "quorvel/base/logsafe.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>

namespace quorvel::userenvs {

const std::vector<std::string> SOURCES = {SRC_PROJECT_VENV, SRC_VSCODE, SRC_PYTHON_VERSION_FILE,
                                          SRC_ENVIRONMENT_YML, SRC_SHEBANG, SRC_LOGIN_SHELL,
                                          SRC_CONDA, SRC_PYENV, SRC_WINDOWS_REGISTRY};
const std::vector<std::string> PROJECT_SOURCES = {SRC_PROJECT_VENV, SRC_VSCODE, SRC_PYTHON_VERSION_FILE,
                                                  SRC_ENVIRONMENT_YML, SRC_SHEBANG};
const std::vector<std::string> PROJECT_PATH_SOURCES = {SRC_PROJECT_VENV, SRC_VSCODE, SRC_SHEBANG};

namespace {

using scanbudget::Budget;

struct ModuleState {
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> answers;
  std::map<std::string, double> empty_at;
  std::vector<std::function<void()>> reset_hooks;
  SystemCandidates system;
  double shell_timeout = LOGIN_SHELL_TIMEOUT_S;
};

ModuleState& S() {
  static ModuleState s;
  return s;
}

bool windows() { return sysprobe::host_os() == "windows"; }
bool folds_case() { return windows() || sysprobe::host_os() == "macos"; }

std::string case_normal(const std::string& p) { return folds_case() ? core::to_lower_unicode(p) : p; }

std::string home() {
  if (auto h = core::env_nonempty("HOME")) return *h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

std::string expand_home(const std::string& p) {
  if (p == "~") return home();
  if (core::starts_with(p, "~/") || core::starts_with(p, "~\\")) return home() + p.substr(1);
  return p;
}

bool is_regular_followed(const std::string& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool is_dir_followed(const std::string& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Entries of a folder not beginning with ".", as full paths in ascending
// text order; each charges the budget, and a refusal keeps what was found.
std::vector<std::string> children(const std::string& folder, scanbudget::PathWalker& walker, Budget* budget) {
  std::vector<std::string> out;
  if (!local_path_ok(folder) || walker.redirected(folder)) return out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (budget && !budget->charge_entry()) break;
    std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    out.push_back(it->path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The walk and the local-path rule for one machine path.
bool machine_ok(const std::string& p, scanbudget::PathWalker& walker) {
  return local_path_ok(p) && !walker.redirected(p);
}

bool interpreter_file(const std::string& p, scanbudget::PathWalker& walker) {
  try {
    if (!machine_ok(p, walker)) return false;
    std::string last = fs::path(p).filename().string();
    if (!core::starts_with(core::to_lower_ascii(last), "python")) return false;
    return is_regular_followed(p);
  } catch (...) {
    return false;
  }
}

std::optional<std::string> prefix_interp(const std::string& prefix, scanbudget::PathWalker& walker) {
  if (!machine_ok(prefix, walker)) return std::nullopt;
  const std::vector<std::string> tails =
      windows() ? std::vector<std::string>{"python.exe", "Scripts\\python.exe"}
                : std::vector<std::string>{"bin/python3", "bin/python"};
  for (const auto& t : tails) {
    std::string p = (fs::path(prefix) / t).string();
    if (interpreter_file(p, walker)) return p;
  }
  return std::nullopt;
}

std::string strip_quotes_ws(std::string s) {
  s = core::trim(s);
  while (!s.empty() && s.front() == '"') s.erase(0, 1);
  while (!s.empty() && s.back() == '"') s.pop_back();
  return core::trim(s);
}

// ---- Hint folders ---------------------------------------------------------

fs::path real_root_of(const fs::path& figures_dir) {
  std::error_code ec;
  fs::path abs = fs::absolute(figures_dir, ec);
  if (ec) abs = figures_dir;
  fs::path real = fs::weakly_canonical(abs, ec);
  return ec ? abs.lexically_normal() : real;
}

std::string strip_trailing(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool inside(const std::string& root, const std::string& path) {
  const std::string r = case_normal(strip_trailing(root));
  const std::string p = case_normal(strip_trailing(path));
  return p == r || core::starts_with(p, r == "/" ? "/" : r + "/");
}

// The script resolved and required to lie inside the project; nothing otherwise.
std::optional<fs::path> contained_script(const fs::path& real_root, const std::string& script) {
  if (script.empty()) return std::nullopt;
  std::error_code ec;
  fs::path joined = fs::path(script).is_absolute() ? fs::path(script) : real_root / script;
  fs::path resolved = fs::weakly_canonical(joined, ec);
  if (ec) return std::nullopt;
  resolved = resolved.lexically_normal();
  if (!inside(real_root.string(), resolved.string()) || resolved == real_root) return std::nullopt;
  return resolved;
}

std::vector<fs::path> hint_folders(const fs::path& real_root, const std::optional<fs::path>& script) {
  std::vector<fs::path> out;
  if (!script) return {real_root};
  const std::string root_text = strip_trailing(real_root.string());
  std::string cur = script->parent_path().string();
  while (static_cast<int>(out.size()) < HINT_FOLDER_CHAIN) {
    out.emplace_back(cur);
    if (strip_trailing(cur) == root_text || cur.size() <= root_text.size()) break;
    std::string::size_type slash = cur.find_last_of('/');
    if (slash == std::string::npos) break;
    cur = slash == 0 ? "/" : cur.substr(0, slash);
  }
  return out;
}

std::optional<std::string> read_hint(const fs::path& folder, const std::vector<std::string>& parts, bool no_follow) {
  try {
    scanbudget::ReadOptions o;
    o.no_follow = no_follow;
    o.max_bytes = MAX_HINT_BYTES;
    return scanbudget::read_regular_text(folder, parts, o);
  } catch (...) {
    return std::nullopt;
  }
}

// ---- Sources ---------------------------------------------------------------

std::vector<Candidate> vscode_values(const fs::path& folder, bool no_follow) {
  std::vector<Candidate> out;
  auto text = read_hint(folder, {".vscode", "settings.json"}, no_follow);
  if (!text) return out;
  static const std::regex re(R"re("(python\.defaultInterpreterPath|python\.pythonPath)"\s*:\s*"([^"]*)")re");
  for (std::sregex_iterator it(text->begin(), text->end(), re), end; it != end; ++it) {
    std::string v = (*it)[2].str();
    for (std::string::size_type at; (at = v.find("${workspaceFolder}")) != std::string::npos;)
      v.replace(at, 18, folder.string());
    for (std::string::size_type at = 0; (at = v.find("\\\\", at)) != std::string::npos; ++at) v.replace(at, 2, "\\");
    v = expand_home(v);
    if (v.empty() || !local_path_ok(v)) continue;
    bool absolute = fs::path(v).is_absolute() || (v.size() > 2 && v[1] == ':');
    if (!absolute) v = (folder / v).lexically_normal().string();
    out.push_back({v, SRC_VSCODE, ""});
  }
  return out;
}

std::string pyenv_versions_dir() {
  if (windows()) {
    std::string root = core::env_nonempty("PYENV_ROOT").value_or((fs::path(home()) / ".pyenv").string());
    while (!root.empty() && (root.back() == '/' || root.back() == '\\')) root.pop_back();
    std::string last = core::to_lower_ascii(fs::path(root).filename().string());
    if (last == "pyenv-win") return (fs::path(root) / "versions").string();
    return (fs::path(root) / "pyenv-win" / "versions").string();
  }
  if (auto r = core::env_nonempty("PYENV_ROOT")) return (fs::path(*r) / "versions").string();
  return (fs::path(home()) / ".pyenv" / "versions").string();
}

std::vector<Candidate> python_version_file(const std::vector<fs::path>& folders, bool no_follow,
                                           scanbudget::PathWalker& walker) {
  std::vector<Candidate> out;
  for (const auto& f : folders) {
    auto text = read_hint(f, {".python-version"}, no_follow);
    if (!text) continue;
    std::string versions = pyenv_versions_dir();
    std::istringstream words(*text);
    for (std::string name; words >> name;) {
      if (name.empty() || name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
          name[0] == '.')
        continue;
      if (auto p = prefix_interp((fs::path(versions) / name).string(), walker)) out.push_back({*p, SRC_PYTHON_VERSION_FILE, name});
    }
    break;  // only the nearest readable file counts
  }
  return out;
}

std::optional<std::string> environment_name(const std::string& text) {
  static const std::regex line_re(R"re(^name:\s*["']?([A-Za-z0-9_.\-]+)["']?\s*$)re");
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::smatch m;
    if (std::regex_match(line, m, line_re)) return m[1].str();
  }
  return std::nullopt;
}

std::optional<std::string> shebang_interpreter(const fs::path& script, bool no_follow) {
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
  if (no_follow) flags |= O_NOFOLLOW;
  int fd = ::open(script.c_str(), flags);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  char buf[SHEBANG_BYTES];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n < 2) return std::nullopt;
  std::string head(buf, static_cast<size_t>(n));
  if (head.compare(0, 2, "#!") != 0) return std::nullopt;
  std::string line = head.substr(2, head.find('\n') == std::string::npos ? std::string::npos : head.find('\n') - 2);
  line = core::trim(core::decode_utf8_lossy(line));
  std::istringstream words(line);
  std::string first;
  if (!(words >> first)) return std::nullopt;
  std::string last = first.substr(first.find_last_of("/\\") == std::string::npos ? 0 : first.find_last_of("/\\") + 1);
  if (last == "env") return std::nullopt;
  return first;
}

// ---- Login shell -----------------------------------------------------------

std::vector<std::string> ask_login_shell(const std::string& shell) {
  const bool fish = fs::path(shell).filename() == "fish";
  const std::string m = LOGIN_SHELL_MARKER;
  const std::string cmd =
      fish ? "printf '" + m + "%s\\n' (command -v python3); printf '" + m + "%s\\n' (command -v python)"
           : "printf '" + m + "%s\\n' \"$(command -v python3)\"; printf '" + m + "%s\\n' \"$(command -v python)\"";
  core::SpawnOptions o;
  o.argv = {shell, "-l", "-i", "-c", cmd};
  o.stdin_mode = core::Stdio::Null;
  o.cwd = home();
  double timeout;
  {
    std::lock_guard<std::mutex> g(S().mu);
    timeout = S().shell_timeout;
  }
  core::RunResult r = core::run_process(o, std::chrono::milliseconds(static_cast<long long>(timeout * 1000)));
  if (!r.started || r.timed_out) {
    log::info("quorvel.userenvs", "login shell %s gave no answer: %s", shell,
              r.timed_out ? logsafe::known("timed out", {"timed out"}) : log::Arg(r.start_error));
    return {};
  }
  return parse_login_shell_output(core::decode_utf8_lossy(r.out));
}

bool answer_valid(const std::string& shell) {
  auto it = S().answers.find(shell);
  if (it == S().answers.end()) return false;
  if (!it->second.empty()) return true;
  auto t = S().empty_at.find(shell);
  return t != S().empty_at.end() && core::monotonic_seconds() - t->second < EMPTY_LOGIN_SHELL_TTL_S;
}

// ---- Conda -----------------------------------------------------------------

std::string expand_vars(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '$') {
      size_t j = i + 1;
      bool braced = j < s.size() && s[j] == '{';
      if (braced) ++j;
      size_t k = j;
      while (k < s.size() && (std::isalnum(static_cast<unsigned char>(s[k])) || s[k] == '_')) ++k;
      if (k > j && (!braced || (k < s.size() && s[k] == '}'))) {
        std::string name = s.substr(j, k - j);
        if (auto v = core::env_get(name.c_str())) {
          out += *v;
          i = braced ? k : k - 1;
          continue;
        }
      }
    }
    out += s[i];
  }
  return expand_home(out);
}

bool absolute_any(const std::string& p) {
  if (!p.empty() && (p[0] == '/' || p[0] == '\\')) return true;
  return p.size() > 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' && (p[2] == '\\' || p[2] == '/');
}

std::string condarc_item(std::string item) {
  item = core::trim(item);
  if (!item.empty() && (item[0] == '"' || item[0] == '\'')) {
    char q = item[0];
    auto close = item.find(q, 1);
    return close == std::string::npos ? item.substr(1) : item.substr(1, close - 1);
  }
  auto hash = item.find(" #");
  if (hash != std::string::npos) item = item.substr(0, hash);
  return core::trim(item);
}

}  // namespace

// ---- Public ----------------------------------------------------------------

bool local_path_ok(const std::string& path) {
  std::string p = path;
  std::replace(p.begin(), p.end(), '\\', '/');
  return !(core::starts_with(p, "//") || core::starts_with(p, "/??/"));
}

std::optional<std::string> prefix_interpreter(const std::string& prefix) {
  scanbudget::PathWalker walker;
  return prefix_interp(prefix, walker);
}

std::optional<std::string> login_shell_path() {
  if (windows()) return std::nullopt;
  std::string shell = core::env_get("SHELL").value_or("");
  if (shell.empty()) {
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_shell) shell = pw->pw_shell;
  }
  if (shell.empty() || shell[0] != '/') return std::nullopt;
  if (!is_regular_followed(shell) || ::access(shell.c_str(), X_OK) != 0) return std::nullopt;
  return shell;
}

std::vector<std::string> parse_login_shell_output(const std::string& out) {
  std::vector<std::string> found;
  std::istringstream in(out);
  const std::string m = LOGIN_SHELL_MARKER;
  for (std::string line; std::getline(in, line);) {
    if (!core::starts_with(line, m)) continue;
    std::string rest = core::trim(line.substr(m.size()));
    if (!rest.empty() && absolute_any(rest)) found.push_back(rest);
  }
  return found;
}

std::vector<std::string> login_shell_pythons() {
  auto shell = login_shell_path();
  if (!shell) return {};
  {
    std::lock_guard<std::mutex> g(S().mu);
    if (answer_valid(*shell)) return S().answers[*shell];
  }
  std::vector<std::string> answer = ask_login_shell(*shell);
  std::lock_guard<std::mutex> g(S().mu);
  S().answers[*shell] = answer;
  if (answer.empty()) S().empty_at[*shell] = core::monotonic_seconds();
  else S().empty_at.erase(*shell);
  return answer;
}

std::vector<std::string> cached_login_shell_pythons() {
  auto shell = login_shell_path();
  if (!shell) return {};
  std::lock_guard<std::mutex> g(S().mu);
  auto it = S().answers.find(*shell);
  return it == S().answers.end() ? std::vector<std::string>{} : it->second;
}

bool login_shell_needs_ask() {
  auto shell = login_shell_path();
  if (!shell) return false;
  std::lock_guard<std::mutex> g(S().mu);
  return !answer_valid(*shell);
}

void forget_empty_login_shell() {
  std::lock_guard<std::mutex> g(S().mu);
  for (auto it = S().answers.begin(); it != S().answers.end();) {
    if (it->second.empty()) {
      S().empty_at.erase(it->first);
      it = S().answers.erase(it);
    } else {
      ++it;
    }
  }
}

CondaRc parse_condarc(const std::string& text) {
  CondaRc rc;
  std::vector<std::string>* open = nullptr;
  auto add = [](std::vector<std::string>& list, int& count, const std::string& raw) {
    std::string item = condarc_item(raw);
    if (item.empty() || count >= CONDARC_MAX_ITEMS) return;
    list.push_back(item);
    ++count;
  };
  int envs_count = 0, pkgs_count = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string t = core::trim(line);
    if (t.empty() || t[0] == '#') continue;
    const bool key_line = !(line[0] == ' ' || line[0] == '\t' || line[0] == '-');
    if (!key_line) {
      if (open && t[0] == '-') add(*open, open == &rc.envs_dirs ? envs_count : pkgs_count, t.substr(1));
      continue;
    }
    open = nullptr;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = core::trim(line.substr(0, colon));
    std::vector<std::string>* list = key == "envs_dirs" ? &rc.envs_dirs : key == "pkgs_dirs" ? &rc.pkgs_dirs : nullptr;
    if (!list) continue;
    int& count = list == &rc.envs_dirs ? envs_count : pkgs_count;
    std::string rest = core::trim(line.substr(colon + 1));
    if (rest.empty() || rest[0] == '#') {
      open = list;
    } else if (rest[0] == '[') {
      auto close = rest.find(']');
      std::string inner = rest.substr(1, close == std::string::npos ? std::string::npos : close - 1);
      for (const auto& item : core::split(inner, ',')) add(*list, count, item);
    }
  }
  return rc;
}

std::vector<std::string> conda_prefixes(Budget* budget) {
  scanbudget::PathWalker walker(std::nullopt, budget);
  std::vector<std::string> found;
  const fs::path h = home();
  const std::string dot_conda = (h / ".conda").string();
  const bool dot_conda_ok = machine_ok(dot_conda, walker);
  auto stopped = [&] { return budget && budget->stopped().has_value(); };
  auto asked_stop = [&] { return budget && budget->stop_reason().has_value(); };

  // 1. environments.txt
  if (dot_conda_ok) {
    std::optional<std::string> text;
    if (budget) {
      try {
        text = scanbudget::read_regular_text(h, {".conda", "environments.txt"}, {false, MAX_HINT_BYTES, false});
      } catch (...) {
      }
    } else {
      try {
        text = scanbudget::read_regular_text(h, {".conda", "environments.txt"}, {false, std::nullopt, false});
      } catch (...) {
      }
    }
    if (text) {
      std::istringstream in(*text);
      for (std::string line; std::getline(in, line);) {
        line = core::trim(line);
        if (line.empty()) continue;
        if (budget && !budget->charge_entry()) break;
        found.push_back(line);
      }
    }
  }

  // Conda settings files, read while the budget has not stopped.
  CondaRc rc;
  std::vector<std::string> rc_files;
  if (auto c = core::env_nonempty("CONDARC")) rc_files.push_back(*c);
  rc_files.push_back((h / ".condarc").string());
  if (windows()) rc_files.push_back("C:\\ProgramData\\conda\\.condarc");
  for (const auto& f : rc_files) {
    if (stopped()) break;
    if (!machine_ok(f, walker)) continue;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(f, ec)) && !fs::exists(f, ec)) continue;
    try {
      fs::path p(f);
      std::string text = scanbudget::read_regular_text(p.parent_path(), {p.filename().string()},
                                                       {false, MAX_HINT_BYTES, false});
      CondaRc one = parse_condarc(text);
      rc.envs_dirs.insert(rc.envs_dirs.end(), one.envs_dirs.begin(), one.envs_dirs.end());
      rc.pkgs_dirs.insert(rc.pkgs_dirs.end(), one.pkgs_dirs.begin(), one.pkgs_dirs.end());
    } catch (...) {
      if (budget) budget->note(scanbudget::ISSUE_UNREADABLE_FILE, scanbudget::SEVERITY_PARTIAL, "environment");
    }
  }

  // 2. install roots, then the roots of pkgs_dirs
  static const std::vector<std::string> NAMES = {"anaconda3", "miniconda3", "miniforge3", "mambaforge", "micromamba"};
  std::vector<std::string> roots;
  if (windows()) {
    for (const auto& n : NAMES) roots.push_back((h / n).string());
    if (auto l = core::env_nonempty("LOCALAPPDATA"))
      for (const auto& n : NAMES) roots.push_back((fs::path(*l) / n).string());
    for (const auto& n : NAMES) roots.push_back("C:\\ProgramData\\" + n);
    if (auto m = core::env_nonempty("MAMBA_ROOT_PREFIX")) roots.push_back(*m);
  } else {
    for (const auto& n : NAMES) roots.push_back((h / n).string());
    for (const auto& n : NAMES) roots.push_back((h / "opt" / n).string());
    for (const auto& n : NAMES) roots.push_back("/opt/" + n);
    for (const auto& n : NAMES) roots.push_back("/opt/homebrew/" + n);
    for (const char* r : {"/opt/homebrew/Caskroom/miniforge/base", "/opt/homebrew/Caskroom/miniconda/base",
                          "/usr/local/Caskroom/miniforge/base", "/usr/local/Caskroom/miniconda/base",
                          "/usr/local/anaconda3", "/usr/local/miniconda3"})
      roots.push_back(r);
  }
  for (const auto& item : rc.pkgs_dirs) {
    std::string p = expand_vars(item);
    std::replace(p.begin(), p.end(), '\\', '/');
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    auto slash = p.find_last_of('/');
    if (slash == std::string::npos) continue;
    std::string last = p.substr(slash + 1), before = p.substr(0, slash);
    if (core::to_lower_ascii(last) != "pkgs" || !absolute_any(p) || before.empty() || before.back() == ':') continue;
    roots.push_back(before);
  }
  for (const auto& root : roots) {
    if (asked_stop()) break;
    if (!machine_ok(root, walker) || !is_dir_followed(root)) continue;
    found.push_back(root);
    for (auto& c : children((fs::path(root) / "envs").string(), walker, budget)) found.push_back(c);
  }

  // 3. ~/.conda/envs
  if (!stopped() && dot_conda_ok)
    for (auto& c : children((h / ".conda" / "envs").string(), walker, budget)) found.push_back(c);

  // 4. envs_dirs folders
  for (const auto& item : rc.envs_dirs) {
    if (asked_stop()) break;
    std::string p = expand_vars(item);
    if (!absolute_any(p) || !machine_ok(p, walker) || !is_dir_followed(p)) continue;
    for (auto& c : children(p, walker, budget)) found.push_back(c);
  }

  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& p : found) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    std::string key = case_normal((ec ? fs::path(p) : abs).lexically_normal().string());
    if (seen.insert(key).second) out.push_back(p);
  }
  return out;
}

void set_system_candidates(SystemCandidates f) {
  std::lock_guard<std::mutex> g(S().mu);
  S().system = std::move(f);
}

SystemCandidates installed_system_candidates() {
  std::lock_guard<std::mutex> g(S().mu);
  return S().system;
}

std::vector<Candidate> system_candidates(Budget* budget) {
  SystemCandidates f;
  {
    std::lock_guard<std::mutex> g(S().mu);
    f = S().system;
  }
  std::vector<Candidate> out;
  if (!f) return out;
  for (auto& p : f(budget)) out.push_back({p, SRC_SYSTEM, ""});
  return out;
}

std::vector<Candidate> discover(const fs::path& figures_dir, const DiscoverOptions& options) {
  Budget* budget = options.budget;
  scanbudget::PathWalker walker(std::nullopt, budget);
  const fs::path real_root = real_root_of(figures_dir);
  const std::optional<fs::path> script =
      options.script ? contained_script(real_root, *options.script) : std::optional<fs::path>();
  const std::vector<fs::path> folders = hint_folders(real_root, script);
  auto stopped = [&] { return budget && budget->stopped().has_value(); };

  std::vector<Candidate> collected;
  // 1. VS Code
  for (const auto& f : folders)
    for (auto& c : vscode_values(f, options.no_follow)) collected.push_back(c);
  // 2. .python-version
  for (auto& c : python_version_file(folders, options.no_follow, walker)) collected.push_back(c);
  // 3. environment.yml
  std::optional<std::vector<std::string>> prefixes;
  auto conda = [&]() -> const std::vector<std::string>& {
    if (!prefixes) prefixes = conda_prefixes(budget);
    return *prefixes;
  };
  for (const auto& f : folders) {
    for (const char* name : {"environment.yml", "environment.yaml"}) {
      auto text = read_hint(f, {name}, options.no_follow);
      if (!text) continue;
      auto env = environment_name(*text);
      if (!env) continue;
      for (const auto& prefix : conda())
        if (fs::path(prefix).filename().string() == *env)
          if (auto p = prefix_interp(prefix, walker)) collected.push_back({*p, SRC_ENVIRONMENT_YML, *env});
    }
  }
  // 4. shebang
  if (script)
    if (auto first = shebang_interpreter(*script, options.no_follow)) collected.push_back({*first, SRC_SHEBANG, ""});
  // 5. login shell
  if (options.login_shell != LoginShell::Never) {
    auto answer = options.login_shell == LoginShell::Ask ? login_shell_pythons() : cached_login_shell_pythons();
    for (auto& p : answer) collected.push_back({p, SRC_LOGIN_SHELL, ""});
  }
  // 6. conda
  for (const auto& prefix : conda()) {
    auto p = prefix_interp(prefix, walker);
    if (!p) continue;
    fs::path pp(prefix);
    std::string label = pp.parent_path().filename() == "envs" ? pp.filename().string() : "base";
    collected.push_back({*p, SRC_CONDA, label});
  }
  // 7. pyenv
  if (!stopped()) {
    std::vector<std::string> versions = children(pyenv_versions_dir(), walker, budget);
    std::sort(versions.rbegin(), versions.rend());
    for (const auto& v : versions) {
      if (stopped()) break;
      if (auto p = prefix_interp(v, walker)) collected.push_back({*p, SRC_PYENV, fs::path(v).filename().string()});
    }
  }
  // 8. The Windows registry is read only on Windows; this build has none.

  std::vector<Candidate> out;
  std::set<std::pair<std::string, std::string>> seen;
  const bool final_link_ok = !windows();
  for (auto c : collected) {
    if (stopped()) break;
    try {
      if (auto bad = scanbudget::redirected_component(real_root, c.python, final_link_ok)) {
        if (budget) budget->note(scanbudget::ISSUE_SYMLINK_DIR, scanbudget::SEVERITY_PARTIAL, "file", *bad);
        continue;
      }
      if (c.source == SRC_VSCODE) {
        if (walker.redirected(c.python)) continue;
        if (is_dir_followed(c.python)) {
          auto p = prefix_interp(c.python, walker);
          if (!p) continue;
          if (auto bad = scanbudget::redirected_component(real_root, *p, final_link_ok)) {
            if (budget) budget->note(scanbudget::ISSUE_SYMLINK_DIR, scanbudget::SEVERITY_PARTIAL, "file", *bad);
            continue;
          }
          c.python = *p;
        }
      }
      if (!interpreter_file(c.python, walker)) continue;
      if (!seen.insert(projectenv::env_key(c.python)).second) continue;
      out.push_back(c);
    } catch (...) {
    }
  }
  return out;
}

bool is_project_controlled(const Candidate& candidate, const fs::path& project_root) {
  if (candidate.python.empty()) return false;
  if (core::contains(PROJECT_PATH_SOURCES, candidate.source)) return true;
  const fs::path real_root = real_root_of(project_root);
  try {
    if (scanbudget::redirected_component(real_root, candidate.python, !windows())) return true;
  } catch (...) {
    return true;
  }
  std::error_code ec;
  fs::path abs = fs::absolute(candidate.python, ec).lexically_normal();
  if (!ec && (inside(real_root.string(), abs.string()) ||
              inside(fs::absolute(project_root, ec).lexically_normal().string(), abs.string())))
    return true;
  fs::path real = fs::weakly_canonical(candidate.python, ec);
  return !ec && inside(real_root.string(), real.string());
}

int source_tier(const Candidate& c, const std::string& project_name) {
  if (core::contains(PROJECT_SOURCES, c.source)) return 0;
  if (c.source == SRC_LOGIN_SHELL) return 1;
  if (c.source == SRC_CONDA)
    return !project_name.empty() && core::to_lower_unicode(c.label) == core::to_lower_unicode(project_name) ? 2 : 3;
  if (c.source == SRC_PYENV || c.source == SRC_WINDOWS_REGISTRY || c.source == SRC_ROOT_OVERLAY) return 3;
  if (c.source == SRC_SYSTEM) return 4;
  return 5;
}

std::vector<Candidate> static_order(std::vector<Candidate> candidates, const std::string& project_name) {
  std::stable_sort(candidates.begin(), candidates.end(), [&](const Candidate& a, const Candidate& b) {
    return source_tier(a, project_name) < source_tier(b, project_name);
  });
  return candidates;
}

void on_reset(std::function<void()> hook) {
  std::lock_guard<std::mutex> g(S().mu);
  S().reset_hooks.push_back(std::move(hook));
}

void reset_cache() {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard<std::mutex> g(S().mu);
    S().answers.clear();
    S().empty_at.clear();
    hooks = S().reset_hooks;
  }
  for (auto& h : hooks) h();
}

void set_login_shell_timeout_for_tests(double seconds) {
  std::lock_guard<std::mutex> g(S().mu);
  S().shell_timeout = seconds;
}

}  // namespace quorvel::userenvs

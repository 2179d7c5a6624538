#include "quorvel/repair/fixtools/command.h"

#include "core/hashing.h"
#include "core/process.h"
#include "core/strutil.h"
#include "quorvel/deprepair/convertdeps.h"
#include "quorvel/envs/runtime.h"
#include "quorvel/inputs/scriptlock.h"
#include "quorvel/repair/fixtools/change.h"
#include "quorvel/repair/fixtools/cmdsandbox.h"
#include "quorvel/repair/fixtools/snapshots.h"
#include "quorvel/repair/fixtools/trial.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <variant>

namespace quorvel::fixtools::command {

using namespace std::chrono_literals;

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string lower(std::string s) { return core::to_lower_ascii(std::move(s)); }

const std::set<std::string> PRIVILEGE = {"su", "doas", "sudo", "runas", "pkexec"};
const std::set<std::string> DISK_POWER = {"halt",  "fdisk",    "format",   "mkswap",   "parted", "reboot",
                                          "sfdisk", "diskpart", "poweroff", "shutdown", "mkfs"};
const std::set<std::string> SHELLS = {"sh",   "cmd",  "csh",  "ksh",  "zsh",  "bash",
                                      "dash", "fish", "pwsh", "tcsh", "powershell"};
const std::set<std::string> AGENT_ENTRIES = {
    "at",       "sc",        "gio",       "reg",      "open",        "wmic",       "gdbus",       "busctl",
    "chroot",   "docker",    "icacls",    "podman",   "bcdedit",     "crontab",    "nsenter",     "takeown",
    "xdotool",  "loginctl",  "schtasks",  "vssadmin", "launchctl",   "osascript",  "systemctl",   "machinectl",
    "xdg-open", "dbus-send", "dbus-launch", "systemd-run", "dbus-run-session"};
const std::set<std::string> WRAPPERS = {"env",    "chrt",   "exec",    "nice",    "time",    "nohup",  "start",
                                        "xargs",  "ionice", "setsid",  "stdbuf",  "command", "taskset", "timeout",
                                        "unbuffer"};
const std::set<std::string> RECURSIVE_TOOLS = {"rd", "rm", "del", "chgrp", "chmod", "chown", "erase", "rmdir"};
const std::set<std::string> SHELL_SYNTAX = {"&", ";", "<", ">", "|", "&&", "2>", ">>", "||", "2>&1"};

const char* const R_PRIVILEGE = "commands that raise privileges (sudo and the like) are never run";
const char* const R_DISK = "disk formatting, partitioning and power commands are never run";
const char* const R_SHELL = "shells are not started; run the program itself with its arguments";
const char* const R_AGENT =
    "programs that ask another process of this computer to act for the command (desktop messages, launchd, "
    "services, containers, scheduled tasks) are never run";
const char* const R_PIPE = "piping output into a shell is never run";
const char* const R_SYNTAX =
    "shell syntax (pipes, redirects, ;, &&, substitutions) is not supported; run one program with its arguments";
const char* const R_DEVICE = "writing to a raw device is never run";
const char* const R_ROOT = "recursive delete / permission changes on the root, a drive or the home folder are never run";
const char* const R_CREDENTIALS = "that location holds credentials or private browser data";

bool wrapper_operand(const std::string& w) {
  static const std::regex number(R"([0-9]+(\.[0-9]+)?[smhd]?)");
  return core::starts_with(w, "-") || w.find('=') != std::string::npos || std::regex_match(w, number);
}

std::string strip_end_quotes(std::string s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.erase(0, 1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.pop_back();
  return s;
}

fs::path absolute_against(const FixContext& ctx, const std::string& word) {
  fs::path p = expand_home(ctx, word);
  if (!p.is_absolute()) p = ctx.project_root / p;
  return p.lexically_normal();
}

bool inside_or_equal(const fs::path& child, const fs::path& parent) {
  const fs::path rel = child.lexically_normal().lexically_relative(parent.lexically_normal());
  return !rel.empty() && *rel.begin() != "..";
}

bool dangerous_target(const FixContext& ctx, const std::string& raw) {
  const std::string t = strip_end_quotes(raw);
  if (t == "*" || t == "/*" || t == "~/*" || t == "\\*") return true;
  if (core::starts_with(t, "$HOME") || core::starts_with(lower(t), "%userprofile%")) return true;
  if (t.empty()) return false;
  std::string a = absolute_against(ctx, t).string();
  while (a.size() > 1 && a.back() == '/') a.pop_back();
  const fs::path p = a;
  if (p == p.root_path()) return true;
  std::error_code ec;
  const fs::path real_home = fs::weakly_canonical(ctx.home, ec);
  return inside_or_equal(ctx.home, p) || (!ec && inside_or_equal(real_home, p));
}

bool recursive_switch(const std::string& w) {
  static const std::regex letters(R"(-[A-Za-z]+)");
  if (w == "--recursive" || w == "/s" || w == "/S") return true;
  return std::regex_match(w, letters) && (w.find('r') != std::string::npos || w.find('R') != std::string::npos);
}

// The words with leading wrappers (`env`, `nice`, `timeout`, ...) and their
// operands taken off; the words themselves when nothing would be left.
std::vector<std::string> unwrapped(const std::vector<std::string>& argv) {
  std::vector<std::string> real = argv;
  for (int round = 0; round < 4 && !real.empty() && WRAPPERS.count(program_name(real.front())); ++round) {
    size_t k = 1;
    while (k < real.size() && wrapper_operand(real[k])) ++k;
    real.erase(real.begin(), real.begin() + static_cast<long>(k));
  }
  return real.empty() ? argv : real;
}

const std::set<std::string> MULTI_CALL = {"busybox", "toybox"};
const std::set<std::string> DELETERS = {"rm", "rmdir", "unlink", "shred", "del", "rd", "erase"};

std::atomic<double> scripts_lock_wait_s{SCRIPTS_LOCK_WAIT_S};

}  // namespace

void set_scripts_lock_wait_for_tests(std::optional<double> seconds) {
  scripts_lock_wait_s = seconds.value_or(SCRIPTS_LOCK_WAIT_S);
}

// ------------------------------------------------------------------ words

std::optional<std::vector<std::string>> split_posix(const std::string& s) {
  std::vector<std::string> words;
  std::string cur;
  bool in_word = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (is_space(c)) {
      if (in_word) words.push_back(cur), cur.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '\'') {
      const size_t end = s.find('\'', i + 1);
      if (end == std::string::npos) return std::nullopt;
      cur += s.substr(i + 1, end - i - 1);
      i = end;
    } else if (c == '"') {
      size_t j = i + 1;
      bool closed = false;
      for (; j < s.size(); ++j) {
        if (s[j] == '\\' && j + 1 < s.size() && (s[j + 1] == '"' || s[j + 1] == '\\')) {
          cur.push_back(s[++j]);
        } else if (s[j] == '"') {
          closed = true;
          break;
        } else {
          cur.push_back(s[j]);
        }
      }
      if (!closed) return std::nullopt;
      i = j;
    } else if (c == '\\') {
      if (i + 1 == s.size()) return std::nullopt;
      cur.push_back(s[++i]);
    } else {
      cur.push_back(c);
    }
  }
  if (in_word) words.push_back(cur);
  return words;
}

std::optional<std::vector<std::string>> split_windows(const std::string& s) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    if (i >= s.size()) break;
    std::string word;
    if (s[i] == '"' || s[i] == '\'') {
      const size_t end = s.find(s[i], i + 1);
      if (end == std::string::npos) return std::nullopt;
      word = s.substr(i, end - i + 1);
      i = end + 1;
    } else {
      const size_t start = i;
      while (i < s.size() && !is_space(s[i])) ++i;
      word = s.substr(start, i - start);
    }
    words.push_back(strip_end_quotes(word));
  }
  return words;
}

std::string expand_home(const FixContext& ctx, const std::string& word) {
  if (word == "~") return ctx.home.string();
  if (core::starts_with(word, "~/") || core::starts_with(word, "~\\")) return ctx.home.string() + word.substr(1);
  return word;
}

std::string shown_posix(const std::vector<std::string>& words) {
  static const std::string safe = "@%+=:,./-_";
  std::vector<std::string> out;
  for (const auto& w : words) {
    if (w.empty()) {
      out.push_back("''");
      continue;
    }
    bool bare = true;
    for (char c : w)
      bare = bare && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      safe.find(c) != std::string::npos);
    if (bare) {
      out.push_back(w);
      continue;
    }
    std::string q = "'";
    for (char c : w) q += c == '\'' ? std::string("'\"'\"'") : std::string(1, c);
    out.push_back(q + "'");
  }
  return core::join(out, " ");
}

std::string shown_windows(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  for (const auto& w : words) {
    const bool quote = w.empty() || w.find(' ') != std::string::npos || w.find('\t') != std::string::npos;
    std::string r = quote ? "\"" : "";
    size_t backslashes = 0;
    for (char c : w) {
      if (c == '\\') {
        ++backslashes;
      } else if (c == '"') {
        r += std::string(backslashes * 2, '\\') + "\\\"";
        backslashes = 0;
      } else {
        r += std::string(backslashes, '\\');
        backslashes = 0;
        r.push_back(c);
      }
    }
    r += std::string(quote ? backslashes * 2 : backslashes, '\\');
    if (quote) r += "\"";
    out.push_back(r);
  }
  return core::join(out, " ");
}

std::string program_name(const std::string& word) {
  std::string w = word;
  std::replace(w.begin(), w.end(), '\\', '/');
  const size_t slash = w.rfind('/');
  std::string name = lower(slash == std::string::npos ? w : w.substr(slash + 1));
  if (core::ends_with(name, ".exe")) name.resize(name.size() - 4);
  return name;
}

std::optional<std::vector<std::string>> recursive_change_targets(const std::vector<std::string>& argv) {
  std::vector<std::string> real = unwrapped(argv);
  // A multi-call program runs its first operand as the tool.
  for (int round = 0; round < 2 && real.size() > 1 && MULTI_CALL.count(program_name(real.front())); ++round)
    real = unwrapped(std::vector<std::string>(real.begin() + 1, real.end()));
  if (real.empty()) return std::nullopt;
  const std::string prog = program_name(real.front());
  const std::vector<std::string> words(real.begin() + 1, real.end());
  if (RECURSIVE_TOOLS.count(prog)) {
    if (!std::any_of(words.begin(), words.end(), recursive_switch)) return std::nullopt;
    std::vector<std::string> targets;
    for (const auto& w : words) {
      const std::string lw = lower(w);
      if (core::starts_with(w, "-") || lw == "/s" || lw == "/q" || lw == "/f") continue;
      targets.push_back(w);
    }
    return targets;
  }
  if (prog == "find") {
    // `find [-H|-L|-P] [start ...] expression`: deletes through `-delete`
    // or through a deleting program under `-exec` and its kin.
    bool deletes = false;
    for (size_t i = 0; i < words.size(); ++i) {
      if (words[i] == "-delete") deletes = true;
      if ((words[i] == "-exec" || words[i] == "-execdir" || words[i] == "-ok" || words[i] == "-okdir") &&
          i + 1 < words.size()) {
        std::vector<std::string> inner(words.begin() + static_cast<long>(i) + 1, words.end());
        if (DELETERS.count(program_name(unwrapped(inner).front()))) deletes = true;
      }
    }
    if (!deletes) return std::nullopt;
    std::vector<std::string> targets;
    size_t i = 0;
    while (i < words.size() && (words[i] == "-H" || words[i] == "-L" || words[i] == "-P")) ++i;
    for (; i < words.size(); ++i) {
      const std::string& w = words[i];
      if (w.empty() || w[0] == '-' || w == "(" || w == "!" || w == ")" || w == ",") break;
      targets.push_back(w);
    }
    if (targets.empty()) targets.push_back(".");
    return targets;
  }
  return std::nullopt;
}

std::optional<std::string> hard_block_reason(const FixContext& ctx, const std::vector<std::string>& argv,
                                             const std::string& text) {
  if (argv.empty()) return std::nullopt;
  const std::vector<std::string> real = unwrapped(argv);
  const std::string prog = program_name(real.front());
  const std::vector<std::string> words(real.begin() + 1, real.end());

  if (PRIVILEGE.count(prog)) return R_PRIVILEGE;
  if (DISK_POWER.count(prog) || core::starts_with(prog, "mkfs.")) return R_DISK;
  if (SHELLS.count(prog)) return R_SHELL;
  if (AGENT_ENTRIES.count(prog)) return R_AGENT;
  static const std::regex pipe_shell(
      R"(\|\s*(sudo\s+)?(\S*[/\\])?(sh|bash|zsh|dash|ksh|csh|tcsh|fish|cmd|powershell|pwsh)(\.exe)?\b)",
      std::regex::icase);
  if (std::regex_search(text, pipe_shell)) return R_PIPE;
  for (const auto& w : argv)
    if (SHELL_SYNTAX.count(w) || w.find("$(") != std::string::npos || w.find('`') != std::string::npos)
      return R_SYNTAX;
  if (prog == "dd")
    for (const auto& w : words)
      if (core::starts_with(w, "of=/dev/") || core::starts_with(w, "of=\\\\.\\")) return R_DEVICE;
  if (const auto targets = recursive_change_targets(argv))
    for (const auto& w : *targets)
      if (dangerous_target(ctx, w)) return R_ROOT;
  for (size_t i = 1; i < argv.size(); ++i) {
    std::vector<std::string> pieces{argv[i]};
    const size_t eq = argv[i].find('=');
    if (eq != std::string::npos && eq + 1 < argv[i].size()) pieces.push_back(argv[i].substr(eq + 1));
    for (const auto& piece : pieces) {
      if (piece.empty() || piece.find("://") != std::string::npos || core::starts_with(piece, "-")) continue;
      try {
        if (ctx.scope.is_denied(absolute_against(ctx, piece).string())) return R_CREDENTIALS;
      } catch (...) {
      }
    }
  }
  return std::nullopt;
}

// ----------------------------------------------------------------- runner

std::optional<bool> group_has_live_members(pid_t group) {
  std::error_code ec;
  fs::directory_iterator it("/proc", ec), end;
  if (ec) return std::nullopt;
  for (; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    const std::string name = it->path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream f(it->path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    if (!f.good() && stat.empty()) continue;
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state, ppid, pgrp;
    if (!(rest >> state >> ppid >> pgrp)) continue;
    if (state == "Z" || state == "X" || state == "x") continue;
    if (pgrp == std::to_string(group)) return true;
  }
  return false;
}

bool reap_tree(pid_t group) {
  if (group <= 0) return true;
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(TREE_REAP_S);
  while (true) {
    if (::kill(-group, SIGKILL) != 0) return errno == ESRCH;
    if (group_has_live_members(group) == std::optional<bool>(false)) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
}

namespace {

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string cur;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n' || c == '\r') {
      lines.push_back(cur);
      cur.clear();
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) lines.push_back(cur);
  return lines;
}

ToolResult spawn_failed(const FixContext& ctx) {
  return err("spawn_failed", change::with_snapshot_line(ctx, "The program could not be started (is it installed?)."));
}

}  // namespace

RunOutcome run_one(const FixContext& ctx, const std::vector<std::string>& words, const fs::path& scratch,
                   const fs::path& cwd, const std::vector<std::string>& sandbox_prefix, double timeout_s,
                   const fs::path& project, const core::Environment& extra_env) {
  core::Environment env = cmdsandbox::clean_env();
  for (const char* k : {"TMPDIR", "TEMP", "TMP"}) env[k] = scratch.string();
  env["PYTHONDONTWRITEBYTECODE"] = "1";
  env["QUORVEL_PROJECT"] = project.string();
  for (const auto& [k, v] : extra_env) env[k] = v;
  core::SpawnOptions o;
  o.argv = sandbox_prefix;
  o.argv.insert(o.argv.end(), words.begin(), words.end());
  o.env = env;
  o.cwd = cwd.string();
  o.stdin_mode = core::Stdio::Null;
  o.stdout_mode = core::Stdio::Pipe;
  o.stderr_mode = core::Stdio::Pipe;
  o.stderr_to_stdout = true;
  o.new_session = true;
  std::optional<core::Process> child;
  try {
    child.emplace(core::Process::spawn(o));
  } catch (...) {
    return {spawn_failed(ctx), std::nullopt};
  }
  const pid_t pid = child->pid();
  auto budget = std::make_shared<trial::Budget>(trial::OUTPUT_LIMIT_BYTES, [pid] { trial::kill_own(pid); });
  trial::Capture capture(child->release_stdout(), budget);

  const auto limit = std::chrono::milliseconds(static_cast<long long>(timeout_s * 1000));
  std::optional<int> status = child->wait_for(limit);
  bool timed_out = false;
  if (!status) {
    timed_out = true;
    trial::kill_own(pid);
    status = child->wait_for(5s);
  }
  const bool clean = reap_tree(pid);
  capture.join(5s);
  bool overflow;
  {
    std::lock_guard<std::mutex> g(budget->mu);
    overflow = budget->overflowed;
  }
  std::vector<std::string> lines = split_lines(capture.text());
  if (lines.size() > OUTPUT_LINES) lines.erase(lines.begin(), lines.end() - static_cast<long>(OUTPUT_LINES));
  std::string body = "exit code: " + (status ? std::to_string(*status) : std::string("unknown"));
  if (overflow)
    body += "\noutput_truncated: more than 8 MiB of output, the program was stopped; only the last part is kept";
  if (!clean)
    body += "\nprocesses_left: some background processes the command started could not be confirmed stopped; tell "
            "the user";
  body += "\n--- output (last lines) ---\n" + core::join(lines, "\n");
  body = change::with_snapshot_line(ctx, body);
  if (timed_out && !overflow) {
    const long long n = static_cast<long long>(timeout_s);
    return {err("timeout", "The command did not finish within " + std::to_string(n) + " s and was stopped.\n" + body),
            std::nullopt};
  }
  const std::string code = status ? std::to_string(*status) : std::string("unknown");
  return {ok(body, "exit " + code), status};
}

// ------------------------------------------------------------------- tool

namespace {

std::string real_of(const fs::path& p) {
  std::error_code ec;
  const fs::path r = fs::weakly_canonical(p, ec);
  return (ec ? fs::absolute(p) : r).lexically_normal().string();
}

std::optional<std::string> interpreter_in(const fs::path& prefix) {
  for (const char* rel : {"bin/python", "bin/python3", "Scripts/python.exe", "python.exe"}) {
    std::error_code ec;
    if (fs::is_regular_file(prefix / rel, ec)) return (prefix / rel).string();
  }
  return std::nullopt;
}

fs::path prefix_of_interpreter(const std::string& python) {
  const fs::path dir = fs::path(python).parent_path();
  const std::string n = lower(dir.filename().string());
  return (n == "bin" || n == "scripts") && dir.has_parent_path() ? dir.parent_path() : dir;
}

std::vector<fs::path> protected_roots() {
  std::vector<fs::path> out;
  try {
    out.push_back(real_of(fs::path(core::self_executable()).parent_path()));
  } catch (...) {
  }
  try {
    if (auto r = runtime::runtime_root()) out.push_back(real_of(*r));
  } catch (...) {
  }
  try {
    if (auto py = runtime::bundled_python()) out.push_back(real_of(prefix_of_interpreter(*py)));
  } catch (...) {
  }
  return out;
}

// Walks the project depth-first (folder links followed once per real
// folder), skipping environment and tool folders; `on_file` sees every
// regular file, `on_denied_dir` every folder the read scope denies. False
// when the walk passed WALK_ENTRIES_MAX entries or `on_file` said stop.
bool walk_project(const FixContext& ctx, const std::function<bool(const fs::path&, unsigned long long)>& on_file,
                  const std::function<void(const fs::path&)>& on_denied_dir) {
  static const std::set<std::string> SKIPPED = {"venv",        "__pycache__", "node_modules", ".hg",
                                                ".git",        ".svn",        ".venv",        ".tox",
                                                ".idea",       ".mypy_cache", ".pytest_cache", "site-packages"};
  std::vector<std::string> envs;
  for (const auto& p : ctx.env_prefixes) envs.push_back(real_of(p));
  std::set<std::string> visited;
  std::vector<fs::path> stack{real_of(ctx.project_root)};
  size_t entries = 0;
  while (!stack.empty()) {
    const fs::path dir = stack.back();
    stack.pop_back();
    if (!visited.insert(dir.string()).second) continue;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) continue;
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      if (++entries > WALK_ENTRIES_MAX) return false;
      std::error_code e;
      const fs::path p = it->path();
      if (fs::is_directory(p, e)) {
        const std::string real = real_of(p);
        if (SKIPPED.count(p.filename().string())) continue;
        if (std::any_of(envs.begin(), envs.end(), [&](const std::string& env) { return inside_or_equal(real, env); }))
          continue;
        if (ctx.scope.is_denied(real)) {
          on_denied_dir(real);
          continue;
        }
        stack.push_back(real);
      } else if (fs::is_regular_file(p, e)) {
        const auto size = fs::file_size(p, e);
        if (e) continue;
        if (!on_file(real_of(p), size)) return false;
      }
    }
  }
  return true;
}

std::string random_hex32() { return core::to_hex(core::random_bytes(16)); }

// The scratch folder of one run, after a sweep of stale ones.
std::optional<fs::path> make_scratch() {
  const fs::path root = trial::commands_root();
  trial::sweep_stale_trials(trial::STALE_TRIAL_AGE_S, std::nullopt, root);
  const fs::path dir = root / random_hex32();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    trial::remove_tree(dir, 1, 0);
    return std::nullopt;
  }
  return dir;
}

const char* const CLEANUP_LINE =
    "cleanup_pending: the scratch folder could not be fully deleted; it is kept in Quorvel's cache folder and will be "
    "removed later.";
const char* const SANDBOX_DENIED =
    "sandbox_denied: the command failed with what looks like a refused write. It ran inside the protective sandbox, "
    "which only lets it write to its own scratch folder, this project's Python environment and conda's package "
    "cache. If it really must write somewhere else, call run_command again with `outside_sandbox: true` and a one-sentence "
    "`reason`: the user is then asked separately. Nothing was run outside the sandbox.";

bool refused_write(const std::string& text) {
  const std::string t = lower(text);
  for (const char* m : {"operation not permitted", "read-only file system", "[errno 1]", "[errno 13]", "[errno 30]",
                        "permissionerror", "permission denied", "eperm", "erofs"})
    if (t.find(m) != std::string::npos) return true;
  return false;
}

void append_line(ToolResult& r, const std::string& line) { r.content += "\n" + line; }

// The audit line written just before the program starts, with the command
// as its card showed it: an engine that dies while the command runs leaves
// it without its end line, which is how a later start finds the repair it
// interrupted.
void audit_start(FixContext& ctx) {
  ctx.call_meta["started"] = true;
  if (!ctx.audit) return;
  AuditRecord r;
  r.session = ctx.session_id;
  r.step = ctx.step;
  r.tool = "run_command";
  r.tier = "user_env";
  r.args = Json{{"argv", ctx.call_meta.value("command", "")}};
  r.approved_by = "user";
  r.result = Json{{"ok", true}, {"code", "started"}, {"summary", "command started"}};
  r.snapshot = core::json_str(ctx.call_meta, "snapshot");
  r.sandbox = core::json_str(ctx.call_meta, "sandbox");
  if (ctx.call_meta.contains("command_tier") && ctx.call_meta["command_tier"].is_number_integer())
    r.command_tier = ctx.call_meta["command_tier"].get<int>();
  r.phase = "start";
  r.project = real_of(ctx.project_root);
  if (ctx.script_path) {
    const fs::path rel = fs::path(real_of(*ctx.script_path)).lexically_relative(r.project);
    if (!rel.empty() && *rel.begin() != "..") r.script = rel.generic_string();
  }
  ctx.audit->record(r);
}

// The snapshot's environment ids: the session's own for each writable
// environment, or a new `cmd_env_` id registered for it.
std::vector<std::string> snapshot_envs(FixContext& ctx, const std::vector<std::pair<fs::path, std::string>>& envs) {
  std::vector<std::string> ids;
  for (const auto& [prefix, python] : envs) {
    std::string found;
    for (const auto& [id, py] : ctx.environments)
      if (real_of(prefix_of_interpreter(py)) == prefix.string()) {
        found = id;
        break;
      }
    if (found.empty()) {
      found = "cmd_env_" + core::sha1_hex(prefix.string()).substr(0, 8);
      ctx.environments[found] = python;
    }
    if (std::find(ids.begin(), ids.end(), found) == ids.end()) ids.push_back(found);
  }
  return ids;
}

std::string names_of(const FixContext& ctx, const std::vector<fs::path>& paths) {
  const std::string root = real_of(ctx.project_root);
  std::vector<std::string> shown;
  for (size_t i = 0; i < paths.size() && i < 8; ++i) {
    const fs::path rel = paths[i].lexically_relative(root);
    shown.push_back(!rel.empty() && *rel.begin() != ".." ? rel.generic_string() : paths[i].filename().string());
  }
  std::string out = core::join(shown, ", ");
  if (paths.size() > 8) out += ", ...";
  return out;
}

struct Baseline {
  fs::path path;
  std::string bytes;
  unsigned mode = 0644;
};

std::optional<Baseline> read_baseline(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  std::ifstream f(p, std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream s;
  s << f.rdbuf();
  if (f.bad()) return std::nullopt;
  return Baseline{p, s.str(), static_cast<unsigned>(st.st_mode & 07777)};
}

// The card, the snapshot and the scratch folder, in this order: the
// folder, or the refusal or failure that ends the call.
std::variant<fs::path, ToolResult> approved_scratch(FixContext& ctx, const std::string& summary, const Json& card) {
  if (auto refused = change::approve(ctx, "run_command", summary, card)) return *refused;
  if (auto failed = change::snapshot_or_refuse(ctx, "run_command", snapshot_envs(ctx, writable_envs(ctx))))
    return *failed;
  if (auto scratch = make_scratch()) return *scratch;
  return change::changed_error("scratch_failed", change::with_snapshot_line(ctx, "Could not make a scratch folder."));
}

const char* const OUTPUT_NOTE =
    "What the command prints is shown to the AI with the secrets Quorvel recognises masked. Output is masked, not "
    "filtered: a secret the command prints in another form (reversed or encoded, say) is not caught.";

const size_t ROLLBACK_NOT_COVERED_SHOWN = 20;
const char* const ROLLBACK_DETAILS =
    "Undo (rollback) puts the environment back as it was before the command: its installed packages, and byte for "
    "byte its top-level files, pyvenv.cfg, bin/ (or Scripts/), conda-meta/, and the top level of its lib/pythonX.Y "
    "and site-packages folders (.pth start-up files included). It cannot put back changes made inside an installed "
    "package's own folder while the package keeps its version, nor anything in the folders and files listed as not "
    "covered (a package cache is never rolled back).";

// The marking of a command that deletes or re-permissions whole folders.
void mark_recursive_change(Json& card, const std::vector<std::string>& words) {
  if (!recursive_change_targets(words)) return;
  card["danger"] = true;
  card["recursive_delete"] = true;
}

ToolResult tier1(FixContext& ctx, const std::vector<std::string>& words, const std::string& shown, double timeout,
                 const std::string& kind, const std::string& tool_path, const std::optional<std::string>& reason) {
  const auto dirs = command_writable_dirs(ctx);
  const std::string project_real = real_of(ctx.project_root);
  for (const auto& d : dirs)
    if (inside_or_equal(project_real, d))
      return err("env_contains_project",
                 "A Python environment's folder contains the project folder, so the project could not be kept "
                 "read-only while a command runs. Nothing was run.");
  const auto envs = writable_envs(ctx);
  Json writable_envs_shown = Json::array(), writable = Json::array();
  for (const auto& [prefix, python] : envs) writable_envs_shown.push_back(prefix.string());
  for (const auto& d : dirs) writable.push_back(d.string());
  Json card = {{"command", readscope::scrub(shown)}, {"cwd", "scratch"}, {"sandbox", "hardened"}};
  if (reason) card["reason"] = readscope::scrub(*reason);
  card["writable_envs"] = writable_envs_shown;
  // Every folder the command may write besides its own scratch folder.
  card["writable"] = writable;
  card["note"] = OUTPUT_NOTE;
  if (!writable.empty()) {
    // What a rollback could not put back: the caches, and what of the
    // environments is past the snapshot's bounds.
    Json not_covered = Json::array();
    for (const auto& d : dirs)
      if (std::none_of(writable_envs_shown.begin(), writable_envs_shown.end(),
                       [&](const Json& e) { return e.get<std::string>() == d.string(); }))
        not_covered.push_back(d.string() + "/");
    size_t more = 0;
    for (const auto& [prefix, python] : envs)
      for (const auto& p : snapshots::not_covered(python)) {
        if (not_covered.size() < ROLLBACK_NOT_COVERED_SHOWN) not_covered.push_back(p);
        else ++more;
      }
    if (more) not_covered.push_back("... and " + std::to_string(more) + " more");
    card["rollback_not_covered"] = not_covered;
    card["details"] = ROLLBACK_DETAILS;
  }
  mark_recursive_change(card, words);
  std::vector<std::string> kinds;
  if (!writable_envs_shown.empty()) kinds.push_back("the Python environment it works on");
  if (writable.size() > writable_envs_shown.size()) kinds.push_back("conda's package cache");
  auto started = approved_scratch(
      ctx,
      writable.empty()
          ? "Run this command in a protected environment: it can read your files but cannot change your project or "
            "the rest of your computer."
          : "Run this command in a protected environment: it can read your files and may change only the folders "
            "listed below (" + core::join(kinds, " and ") +
                "), not your project or the rest of your computer.",
      card);
  if (auto* refused = std::get_if<ToolResult>(&started)) return *refused;
  const std::optional<fs::path> scratch = std::get<fs::path>(started);
  // The program must be found before the sandbox starts, so that a
  // missing one is told as such.
  std::string program = words.front();
  if (program.find('/') == std::string::npos) program = core::which(program);
  RunOutcome run;
  if (program.empty() || ::access(program.c_str(), X_OK) != 0) {
    run = {spawn_failed(ctx), std::nullopt};
  } else {
    // A folder to bind must be there: conda's package cache is made as
    // conda would make it, and left out when it cannot be.
    std::vector<fs::path> bound;
    for (const auto& d : dirs) {
      std::error_code ec;
      if (!fs::exists(d, ec)) fs::create_directory(d, ec);
      if (fs::is_directory(d, ec)) bound.push_back(d);
    }
    const auto prefix = cmdsandbox::prefix(kind, tool_path, *scratch, bound, ctx.project_root, hidden_paths(ctx),
                                           trial::interpreter_roots(program), command_kept_readonly(bound));
    ctx.call_meta["sandbox"] = "hardened";
    ctx.call_meta["command_tier"] = 1;
    audit_start(ctx);
    run = run_one(ctx, words, *scratch, *scratch, prefix, timeout, ctx.project_root,
                  {{"PIP_CACHE_DIR", (*scratch / "pip-cache").string()}});
  }
  const bool removed = trial::remove_tree(*scratch);
  ToolResult r = run.result;
  if (!removed) append_line(r, CLEANUP_LINE);
  append_line(r, "os_sandbox: " + kind + " (hardened)");
  if (run.exit_code && *run.exit_code != 0 && refused_write(r.content)) append_line(r, SANDBOX_DENIED);
  r.mutated = true;
  return r;
}

ToolResult tier2(FixContext& ctx, const std::vector<std::string>& words, const std::string& shown, double timeout,
                 const std::optional<std::string>& reason, bool in_project) {
  const auto scripts = list_scripts(ctx);
  if (!scripts)
    return err("scripts_too_large",
               "This project has too many scripts to back up (more than 1000 files or 32 MiB), and running outside "
               "the sandbox is only offered when they can all be backed up. Nothing was run. Use a dedicated tool, or "
               "the sandboxed mode if this computer has one.");
  const std::string where =
      in_project ? "the project folder" : "a temporary folder (the project is at $QUORVEL_PROJECT)";
  Json extra = {{"danger", true},
                {"command", readscope::scrub(shown)},
                {"cwd", in_project ? "project" : "scratch"},
                {"scripts", scripts->size()},
                {"sandbox", "outside"},
                {"details", "It runs in " + where + ".\nQuorvel backs up this project's " +
                                std::to_string(scripts->size()) +
                                " script file(s) before it runs and puts back any that the command changes or "
                                "deletes. That is a best-effort safeguard, not a guarantee: it does not cover other "
                                "files, anything outside the project, or edits made by other programs while the "
                                "command runs."}};
  if (reason) extra["reason"] = readscope::scrub(*reason);
  mark_recursive_change(extra, words);
  auto started = approved_scratch(
      ctx, "This command will run OUTSIDE the safety sandbox and can change files on your computer.", extra);
  if (auto* refused = std::get_if<ToolResult>(&started)) return *refused;
  const std::optional<fs::path> scratch = std::get<fs::path>(started);
  std::optional<scriptlock::ScriptGuards> guards;
  try {
    guards.emplace(*scripts, scripts_lock_wait_s.load());
  } catch (const scriptlock::Busy&) {
    trial::remove_tree(*scratch);
    ctx.call_meta["sandbox"] = "none";
    return change::changed_error("scripts_busy",
                         "Some scripts are in use by Quorvel right now (a save or an edit is in progress), so the "
                         "backup could not be taken. Nothing was run.");
  }
  std::vector<Baseline> baseline;
  std::vector<fs::path> unreadable, restored, failed;
  for (const auto& s : *scripts) {
    if (auto b = read_baseline(s)) baseline.push_back(std::move(*b));
    else unreadable.push_back(s);
  }
  ctx.call_meta["sandbox"] = "outside";
  ctx.call_meta["command_tier"] = 2;
  audit_start(ctx);
  RunOutcome run = run_one(ctx, words, *scratch, in_project ? ctx.project_root : *scratch, {}, timeout,
                           ctx.project_root);
  for (const auto& b : baseline) {
    std::ifstream f(b.path, std::ios::binary);
    bool same = false;
    if (f) {
      std::ostringstream s;
      s << f.rdbuf();
      same = !f.bad() && s.str() == b.bytes;
    }
    if (same) continue;
    if (snapshots::restore_script(b.path, b.bytes, b.mode)) restored.push_back(b.path);
    else failed.push_back(b.path);
  }
  guards.reset();
  const bool removed = trial::remove_tree(*scratch);
  ToolResult r = run.result;
  if (!removed) append_line(r, CLEANUP_LINE);
  append_line(r, "os_sandbox: none (ran outside the sandbox, with the user's approval)");
  append_line(r, "scripts_backed_up: " + std::to_string(baseline.size()));
  if (!unreadable.empty())
    append_line(r, "scripts_not_backed_up: " + std::to_string(unreadable.size()) + " script(s) could not be read (" +
                       names_of(ctx, unreadable) + "); if the command changed them they could not be put back");
  if (!restored.empty())
    append_line(r, "scripts_restored: " + std::to_string(restored.size()) + " (" + names_of(ctx, restored) +
                       ") - the command changed or deleted these scripts; their original contents were put back");
  if (!failed.empty()) {
    append_line(r, "scripts_restore_failed: " + std::to_string(failed.size()) + " (" + names_of(ctx, failed) +
                       ") - the command changed or deleted these scripts and the originals could NOT be put back. "
                       "Tell the user.");
    r.is_error = true;
    r.code = "scripts_restore_failed";
  }
  r.mutated = true;
  return r;
}

const char* const DESCRIPTION =
    "Run one program with arguments after the user approves it. Prefer the dedicated tools (install_packages, "
    "change_python, select_environment, switch_execution, convert_script); use this only when they cannot do the "
    "job. Two modes. The default, protected mode runs inside an operating-system sandbox: the project and everything "
    "else is read-only and credential folders are not even readable; writes go only to its scratch folder (the "
    "working directory and TMPDIR, deleted afterwards; pip caches there too), the project's Python environment and "
    "conda's package cache; it has network access (pip, conda and R installs work) but no reach to desktop "
    "services, Apple Events, launchd or other local services. The project path is in $QUORVEL_PROJECT: read project files by absolute path. "
    "A computer without a sandbox (Windows, Linux without bwrap) has no protected mode: the call goes straight to "
    "the second mode's card and runs only if the user agrees, so give a `reason`. When a protected run fails "
    "because a write was refused, the result says so and you may then ask for the second mode; it never happens "
    "automatically. The second mode (`outside_sandbox: true` and a one-sentence `reason`) runs without a sandbox: "
    "the user gets a separate, prominent card and must agree to this one command; the project's scripts are backed "
    "up and any the command changed are put back as a best-effort safeguard. Ask for it only when the command must "
    "write outside the environment. `cwd: project` is only for the second mode. Give `argv` (a list) or `command` "
    "(split into words; no shell: no pipes, redirects, `&&` or substitutions). On Windows a bare `conda` resolves to "
    "the conda that owns the project's environment. A leading `~/` in a whole argument resolves to the user's home "
    "before approval and execution; no other shell expansion is performed. It never runs sudo, shells, disk tools, "
    "desktop, launchd or service tools, piping into a shell, or recursive deletes of the root or home folder. "
    "Secret-looking environment variables are removed; output is cut and masked; there is a time limit. A command "
    "longer than 8000 characters is refused with `command_too_long_to_show` (the user always sees exactly what "
    "runs). A snapshot of the settings and the environment's packages is taken first.";

}  // namespace

std::vector<std::pair<fs::path, std::string>> writable_envs(FixContext& ctx) {
  // Only the environment the session works on: the one the project runs
  // with, and the one the session switched it to. Environments that were
  // merely listed (every pyenv install, a venv of another project) stay
  // read-only, whatever the model names.
  std::vector<std::pair<fs::path, std::string>> candidates;
  for (const auto& p : ctx.env_prefixes) {
    std::error_code ec;
    if (!fs::is_directory(p, ec)) continue;
    if (auto py = interpreter_in(p)) candidates.emplace_back(fs::path(p), *py);
  }
  if (ctx.active_python && !ctx.active_python->empty())
    candidates.emplace_back(prefix_of_interpreter(*ctx.active_python), *ctx.active_python);
  const auto roots = protected_roots();
  std::vector<std::pair<fs::path, std::string>> out;
  for (const auto& [prefix, python] : candidates) {
    std::error_code ec;
    if (!fs::is_directory(prefix, ec)) continue;
    const fs::path real = real_of(prefix);
    if (static_cast<size_t>(std::distance(real.begin(), real.end())) <= 2) continue;
    if (std::any_of(out.begin(), out.end(), [&](const auto& e) { return e.first == real; })) continue;
    if (std::any_of(roots.begin(), roots.end(),
                    [&](const fs::path& r) { return inside_or_equal(real, r) || inside_or_equal(r, real); }))
      continue;
    try {
      const auto kind = convertdeps::describe_env(python, "").kind;
      if (kind.empty() || kind == convertdeps::KIND_SYSTEM || kind == convertdeps::KIND_BUILTIN) continue;
    } catch (...) {
      continue;
    }
    out.emplace_back(real, python);
  }
  return out;
}

std::vector<fs::path> command_writable_dirs(FixContext& ctx) {
  std::vector<fs::path> out;
  for (const auto& [prefix, python] : writable_envs(ctx)) out.push_back(prefix);
  // Of `.conda` (which may be the user's link to another disk) only the
  // package cache, and only as a folder of its own: a link there would
  // make wherever it points writable.
  std::error_code ec;
  const fs::path conda = ctx.home / ".conda";
  if (fs::is_directory(conda, ec)) {
    const auto st = fs::symlink_status(conda / "pkgs", ec);
    if (st.type() == fs::file_type::not_found || (!ec && fs::is_directory(st))) {
      const fs::path real = real_of(conda / "pkgs");
      if (!inside_or_equal(real_of(ctx.home), real) && std::find(out.begin(), out.end(), real) == out.end())
        out.push_back(real);
    }
  }
  return out;
}

std::vector<fs::path> command_kept_readonly(const std::vector<fs::path>& writable) {
  std::vector<fs::path> out;
  for (const auto& d : writable) {
    std::error_code ec;
    if (!fs::is_directory(d / "conda-meta", ec)) continue;
    const auto st = fs::symlink_status(d / "envs", ec);
    if (!ec && fs::is_directory(st)) out.push_back(d / "envs");
  }
  return out;
}

std::optional<std::vector<fs::path>> list_scripts(const FixContext& ctx) {
  static const std::set<std::string> SUFFIXES = {".py", ".pyw", ".r", ".m"};
  std::set<std::string> seen;
  std::vector<fs::path> out;
  unsigned long long total = 0;
  bool too_many = false;
  const bool whole = walk_project(
      ctx,
      [&](const fs::path& p, unsigned long long size) {
        if (!SUFFIXES.count(lower(p.extension().string())) || !seen.insert(p.string()).second) return true;
        out.push_back(p);
        total += size;
        too_many = out.size() > SCRIPTS_MAX_FILES || total > SCRIPTS_MAX_BYTES;
        return !too_many;
      },
      [](const fs::path&) {});
  if (!whole || too_many) return std::nullopt;
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<fs::path> hidden_paths(const FixContext& ctx) {
  std::vector<fs::path> out;
  std::set<std::string> seen;
  auto add = [&](const fs::path& p) {
    std::error_code ec;
    const std::string real = real_of(p);
    if (!fs::exists(real, ec)) return;
    if (seen.insert(real).second) out.push_back(real);
  };
  for (const auto& rel : readscope::DENY_HOME_RELATIVE) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(ctx.home / rel, ec))) add(ctx.home / rel);
  }
  for (const auto& a : readscope::default_absolute_deny()) add(a);
  if (ctx.extra_deny)
    for (const auto& a : *ctx.extra_deny) add(a);
  walk_project(
      ctx,
      [&](const fs::path& p, unsigned long long) {
        if (ctx.scope.is_denied(p.string())) add(p);
        return true;
      },
      add);
  return out;
}

ToolResult run_command(FixContext& ctx, const Json& args) {
  ctx.call_meta["sandbox"] = "none";
  auto given = [&](const char* key) { return args.contains(key) && !args[key].is_null(); };
  if (given("argv") == given("command"))
    return err("bad_arguments", "Give exactly one of `argv` (a list) or `command` (a string).");
  std::vector<std::string> words;
  if (given("argv")) {
    if (!args["argv"].is_array()) return err("bad_arguments", "`argv` must be a list of strings.");
    for (const auto& w : args["argv"]) {
      if (!w.is_string()) return err("bad_arguments", "`argv` must be a list of strings.");
      words.push_back(w.get<std::string>());
    }
  } else {
    if (!args["command"].is_string()) return err("bad_arguments", "`command` must be a string.");
#if defined(_WIN32)
    auto split = split_windows(args["command"].get<std::string>());
#else
    auto split = split_posix(args["command"].get<std::string>());
#endif
    if (!split) return err("bad_arguments", "`command` could not be split (unbalanced quotes?).");
    words = std::move(*split);
  }
  bool bad_words = words.empty() || core::trim_unicode(words.front()).empty() || words.size() > COMMAND_TOKENS_MAX;
  for (const auto& w : words)
    bad_words = bad_words || core::utf8_code_points(w) > COMMAND_TOKEN_CHARS || w.find('\0') != std::string::npos;
  if (bad_words) return err("bad_arguments", "The command is empty, too long, or contains a NUL character.");
  for (auto& w : words) w = expand_home(ctx, w);

  bool outside = false;
  if (given("outside_sandbox")) {
    if (!args["outside_sandbox"].is_boolean()) return err("bad_arguments", "`outside_sandbox` must be true or false.");
    outside = args["outside_sandbox"].get<bool>();
  }
  std::optional<std::string> reason;
  if (given("reason")) {
    if (!args["reason"].is_string()) return err("bad_arguments", "`reason` must be a string.");
    const std::string r = core::trim_unicode(args["reason"].get<std::string>());
    if (!r.empty()) reason = r;
  }
  std::string cwd = "scratch";
  if (given("cwd")) {
    cwd = args["cwd"].is_string() ? args["cwd"].get<std::string>() : "";
    if (cwd != "scratch" && cwd != "project") return err("bad_arguments", "`cwd` must be `scratch` or `project`.");
  }
  if (cwd == "project" && !outside)
    return err("bad_arguments",
               "Only a command run outside the sandbox (`outside_sandbox: true`) can use the project folder as its "
               "working directory; inside the sandbox the project is read-only, its path is in $QUORVEL_PROJECT.");
  if (outside && !reason) return err("bad_arguments", "`outside_sandbox` needs a one-sentence `reason` the user will read.");
#if defined(_WIN32)
  const std::string shown = shown_windows(words);
#else
  const std::string shown = shown_posix(words);
#endif
  if (core::utf8_code_points(shown) > CARD_COMMAND_CHARS)
    return err("command_too_long_to_show",
               "The command is longer than the 8000 characters the approval card can show in full, so it was not run "
               "(the user must see exactly what runs). Put the long part in a file inside the environment or the "
               "scratch folder, or split the command.");
  ctx.call_meta["command"] = readscope::scrub(shown);
  if (reason && core::utf8_code_points(*reason) > REASON_MAX_CHARS)
    return err("bad_arguments", "`reason` must be at most 300 characters.");
  if (auto why = hard_block_reason(ctx, words, core::join(words, " ")))
    return err("hard_blocked", "Refused: " + *why + ".");
  std::error_code ec;
  if (!fs::is_directory(ctx.project_root, ec)) return err("no_project", "The project folder is not there.");
  double timeout = COMMAND_TIMEOUT_DEFAULT_S;
  if (args.contains("timeout_s") && args["timeout_s"].is_number())
    timeout = std::clamp(args["timeout_s"].get<double>(), 1.0, COMMAND_TIMEOUT_MAX_S);

  if (outside) return tier2(ctx, words, shown, timeout, reason, cwd == "project");
  if (auto sandbox = cmdsandbox::sandbox_kind()) return tier1(ctx, words, shown, timeout, sandbox->first, sandbox->second, reason);
  return tier2(ctx, words, shown, timeout, reason, false);
}

FixTool tool() {
  return {"run_command", DESCRIPTION,
          obj({{"argv", {{"type", "array"}, {"items", {{"type", "string"}}}, {"description", "The program and its arguments."}}},
               {"command", {{"type", "string"}, {"description", "A command line, split into words here (no shell)."}}},
               {"timeout_s", {{"type", "integer"}, {"description", "Seconds before it is stopped (default 60, max 300)."}}},
               {"outside_sandbox",
                {{"type", "boolean"},
                 {"description", "Second mode: run without the sandbox after a separate, prominent user approval. "
                                 "Needs `reason`."}}},
               {"reason",
                {{"type", "string"},
                 {"description", "One plain sentence for the user: why this command is needed outside the sandbox."}}},
               {"cwd",
                {{"type", "string"},
                 {"enum", {"scratch", "project"}},
                 {"description", "Working directory: `scratch` (default) or, in the second mode only, `project`."}}}}),
          run_command, "user_env", true};
}

}  // namespace quorvel::fixtools::command

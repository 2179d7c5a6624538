#include "quorvel/repair/fixtools/command.h"

#include "core/digests.h"
#include "core/hashing.h"
#include "core/makefolders.h"
#include "core/portrelay.h"
#include "core/process.h"
#include "core/strutil.h"
#include "quorvel/deprepair/convertdeps.h"
#include "quorvel/envs/runtime.h"
#include "quorvel/inputs/scriptlock.h"
#include "quorvel/repair/fixtools/change.h"
#include "quorvel/repair/fixtools/cmdnet.h"
#include "quorvel/repair/fixtools/cmdsandbox.h"
#include "quorvel/repair/fixtools/scriptbackup.h"
#include "quorvel/repair/fixtools/ownfiles.h"
#include "quorvel/repair/fixtools/snapshots.h"
#include "quorvel/repair/fixtools/trial.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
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
const std::set<std::string> SHELLS = {"sh",   "cmd",  "csh",  "ksh",  "zsh",  "bash",       "dash", "fish",
                                      "pwsh", "tcsh", "powershell", "ash", "hush", "mksh", "rbash"};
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

// The root, a drive's root, the home folder or one of its ancestors.
bool dangerous_path(const FixContext& ctx, const fs::path& path) {
  std::string a = path.lexically_normal().string();
  while (a.size() > 1 && a.back() == '/') a.pop_back();
  const fs::path p = a;
  if (p == p.root_path()) return true;
  std::error_code ec;
  const fs::path real_home = fs::weakly_canonical(ctx.home, ec);
  return inside_or_equal(ctx.home, p) || (!ec && inside_or_equal(real_home, p));
}

// Where a path leads as the kernel walks it from `base`: every link on the
// way followed (the last one only when `follow_last` or a trailing slash
// says so), `..` taken after them, `/proc/<pid>/root` read as the root;
// what does not exist is taken as written. Nothing when the walk passes a
// link of /proc that names what only another process sees (its folder, its
// open files) or goes round in links.
std::optional<fs::path> reached(const std::string& raw, const fs::path& base, bool follow_last) {
  std::deque<std::string> todo;
  auto push_front = [&](const std::string& text) {
    std::vector<std::string> parts;
    for (size_t i = 0; i <= text.size();) {
      const size_t j = std::min(text.find('/', i), text.size());
      if (j > i) parts.push_back(text.substr(i, j - i));
      i = j + 1;
    }
    todo.insert(todo.begin(), parts.begin(), parts.end());
  };
  push_front(raw);
  const bool trailing = !raw.empty() && raw.back() == '/';
  fs::path cur = !raw.empty() && raw.front() == '/' ? fs::path("/") : base;
  int hops = 0;
  while (!todo.empty()) {
    const std::string c = todo.front();
    todo.pop_front();
    if (c == ".") continue;
    if (c == "..") {
      cur = cur.parent_path();
      continue;
    }
    const bool in_proc = inside_or_equal(cur, "/proc");
    if (in_proc && c == "root" && cur != "/proc") {
      cur = "/";
      continue;
    }
    const fs::path next = cur / c;
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || (todo.empty() && !follow_last && !trailing)) {
      cur = next;
      continue;
    }
    if (++hops > 40 || (in_proc && next != "/proc/self" && next != "/proc/thread-self")) return std::nullopt;
    std::error_code ec;
    const fs::path target = fs::read_symlink(next, ec);
    if (ec) return std::nullopt;
    push_front(target.string());
    if (target.is_absolute()) cur = "/";
  }
  return cur;
}

// A target judged against the project and against the folder the program
// runs in, as written and where it leads (`follow_last`: the program acts
// on what a link at its end points to); in a folder that is not known, a
// relative target that climbs (`.`, `..`) may be anything and counts as
// dangerous.
bool dangerous_target(const FixContext& ctx, const std::string& raw, const std::optional<fs::path>& cwd,
                      bool follow_last) {
  const std::string t = strip_end_quotes(raw);
  if (t == "*" || t == "/*" || t == "~/*" || t == "\\*") return true;
  if (core::starts_with(t, "$HOME") || core::starts_with(lower(t), "%userprofile%")) return true;
  if (t.empty() || t == "{}") return false;
  const std::string expanded = expand_home(ctx, t);
  auto leads_to_danger = [&](const fs::path& base) {
    if (dangerous_path(ctx, fs::path(expanded).is_absolute() ? fs::path(expanded) : base / expanded)) return true;
    const auto where = reached(expanded, base, follow_last);
    return !where || dangerous_path(ctx, *where);
  };
  if (leads_to_danger(ctx.project_root)) return true;
  if (fs::path(expanded).is_absolute()) return false;
  if (cwd) return leads_to_danger(*cwd);
  const fs::path rel = fs::path(expanded).lexically_normal();
  return rel.empty() || rel == "." || *rel.begin() == "..";
}

// `-r`, `-Rf`, `--recursive` or a GNU abbreviation of it (`--rec`), `/s`.
bool recursive_switch(const std::string& w) {
  static const std::regex letters(R"(-[A-Za-z]+)");
  if (w == "/s" || w == "/S") return true;
  if (core::starts_with(w, "--") && w.size() > 2) {
    const std::string name = w.substr(2, w.find('=') == std::string::npos ? std::string::npos : w.find('=') - 2);
    return !name.empty() && std::string("recursive").rfind(name, 0) == 0;
  }
  return std::regex_match(w, letters) && (w.find('r') != std::string::npos || w.find('R') != std::string::npos);
}

// ---- reading through the programs that start another one

enum class Arg { none, required, optional };
struct LongOpt {
  const char* name;
  Arg arg;
};
// The options of a program that runs the command it is given: short
// letters without a value, with one (attached or the next word) and with
// an optional attached one; the long options (any unique prefix counts,
// as GNU getopt reads them); words before the program (a duration, a
// mask, a priority) and the shape such a word has; `NAME=VALUE` words
// before it; `nice -5`.
struct Grammar {
  std::string none, value, optional_value;
  std::vector<LongOpt> longs;
  int positionals = 0;
  bool assignments = false;
  bool legacy_number = false;
  const char* default_program = nullptr;
  const char* positional_shape = nullptr;
};

const std::map<std::string, Grammar>& wrapper_grammars() {
  using A = Arg;
  static const std::map<std::string, Grammar> g = {
      {"env",
       {"iv0", "uCSPLU", "",
        {{"ignore-environment", A::none}, {"null", A::none}, {"unset", A::required}, {"chdir", A::required},
         {"split-string", A::required}, {"block-signal", A::optional}, {"default-signal", A::optional},
         {"ignore-signal", A::optional}, {"list-signal-handling", A::none}, {"debug", A::none}, {"help", A::none},
         {"version", A::none}},
        0, true}},
      {"timeout",
       {"v", "ks", "",
        {{"preserve-status", A::none}, {"foreground", A::none}, {"kill-after", A::required}, {"signal", A::required},
         {"verbose", A::none}, {"help", A::none}, {"version", A::none}},
        1, false, false, nullptr, R"([0-9]*\.?[0-9]+([eE][-+]?[0-9]+)?[smhd]?)"}},
      {"taskset",
       {"acpfhV", "", "",
        {{"all-tasks", A::none}, {"cpu-list", A::none}, {"pid", A::none}, {"help", A::none}, {"version", A::none}},
        1, false, false, nullptr, R"([0-9a-fA-Fx,:-]+)"}},
      {"stdbuf",
       {"", "ioe", "",
        {{"input", A::required}, {"output", A::required}, {"error", A::required}, {"help", A::none},
         {"version", A::none}}}},
      {"xargs",
       {"0prtxo", "aEIdLnPs", "eil",
        {{"null", A::none}, {"arg-file", A::required}, {"delimiter", A::required}, {"eof", A::optional},
         {"replace", A::optional}, {"max-lines", A::optional}, {"max-args", A::required}, {"max-procs", A::required},
         {"interactive", A::none}, {"process-slot-var", A::required}, {"no-run-if-empty", A::none},
         {"max-chars", A::required}, {"verbose", A::none}, {"exit", A::none}, {"open-tty", A::none},
         {"show-limits", A::none}, {"help", A::none}, {"version", A::none}},
        0, false, false, "echo"}},
      {"nice", {"", "n", "", {{"adjustment", A::required}, {"help", A::none}, {"version", A::none}}, 0, false, true}},
      {"chrt",
       {"abdefiormRpvhV", "TPD", "",
        {{"all-tasks", A::none}, {"batch", A::none}, {"deadline", A::none}, {"ext", A::none}, {"fifo", A::none},
         {"idle", A::none}, {"other", A::none}, {"rr", A::none}, {"reset-on-fork", A::none}, {"max", A::none},
         {"pid", A::none}, {"verbose", A::none}, {"help", A::none}, {"version", A::none},
         {"sched-runtime", A::required}, {"sched-period", A::required}, {"sched-deadline", A::required}},
        1, false, false, nullptr, R"([0-9]+)"}},
      {"ionice",
       {"thV", "cnpPu", "",
        {{"class", A::required}, {"classdata", A::required}, {"pid", A::required}, {"pgid", A::required},
         {"ignore", A::none}, {"uid", A::required}, {"help", A::none}, {"version", A::none}}}},
      {"setsid",
       {"cfwhV", "", "",
        {{"ctty", A::none}, {"fork", A::none}, {"wait", A::none}, {"help", A::none}, {"version", A::none}}}},
      {"time",
       {"apqvV", "fo", "",
        {{"format", A::required}, {"output", A::required}, {"portability", A::none}, {"append", A::none},
         {"verbose", A::none}, {"quiet", A::none}, {"help", A::none}, {"version", A::none}}}},
      {"nohup", {"", "", "", {{"help", A::none}, {"version", A::none}}}},
      {"exec", {"cl", "a", "", {}}},
      {"command", {"pvV", "", "", {}}},
      {"unbuffer", {"p", "", "", {}}},
  };
  return g;
}

const std::set<std::string> MULTI_CALL = {"busybox", "toybox", "coreutils"};
// Shell words after which the rest of a `-c` line is more shell.
const std::set<std::string> SHELL_KEYWORDS = {"eval",  "source", ".",      "trap", "alias", "function", "if",
                                              "then",  "else",   "elif",   "fi",   "for",   "while",    "until",
                                              "do",    "done",   "case",   "esac", "select", "coproc",  "[[",
                                              "((",    "{",      "}",      "!",    "builtin", "let",    "declare",
                                              "typeset", "export", "local", "readonly", "set", "shopt"};
const std::regex LEGACY_NUMBER(R"(--?[+-]?[0-9]+)");
constexpr size_t READ_RUNS_MAX = 64;
// Commands found by looking through programs the block could not read.
constexpr size_t SCAN_RUNS_MAX = 8192;
constexpr int READ_DEPTH_MAX = 8;

// What GNU env makes of a -S text, when it holds nothing of its own
// grammar beyond quotes (escapes, `${VAR}`, comments): nothing otherwise.
std::optional<std::vector<std::string>> split_env_string(const std::string& text) {
  if (text.find_first_of("\\$#") != std::string::npos) return std::nullopt;
  return split_posix(text);
}

// The starting points of `find [-H|-L|-P|-D x|-Ox] [start ...] expression`
// (`.` when none is given) and where its expression begins.
std::pair<std::vector<std::string>, size_t> find_starts(const std::vector<std::string>& w, size_t i) {
  while (i < w.size()) {
    if (w[i] == "-H" || w[i] == "-L" || w[i] == "-P" || core::starts_with(w[i], "-O")) ++i;
    else if (w[i] == "-D") i += 2;
    else break;
  }
  std::vector<std::string> starts;
  for (; i < w.size(); ++i) {
    const std::string& a = w[i];
    if (a.empty() || a[0] == '-' || a == "(" || a == "!" || a == ")" || a == ",") break;
    starts.push_back(a);
  }
  if (starts.empty()) starts.push_back(".");
  return {starts, i};
}

// ---- what a program word starts

// Programs whose arguments are all data: they never start a program, run
// code or act on another process whatever their options say.
const std::set<std::string> DATA_PROGRAMS = {
    "basename", "cat",    "chgrp",  "chmod",    "chown",   "cmp",      "cp",      "date",   "dd",
    "df",       "diff",   "dirname", "du",      "echo",    "false",    "file",    "grep",   "egrep",
    "fgrep",    "head",   "id",     "ln",       "ls",      "md5sum",   "mkdir",   "mv",     "printf",
    "pwd",      "readlink", "realpath", "rm",   "rmdir",   "sha1sum",  "sha256sum", "sha512sum", "shred",
    "sleep",    "stat",   "tail",   "touch",    "true",    "uname",    "unlink",  "wc",     "which",
    "whoami"};
// Of conda and its kin, the subcommands that only manage packages and
// environments (others may be plug-ins: `conda x` starts `conda-x`).
const std::set<std::string> CONDA_DATA = {"clean", "compare", "config", "create", "doctor", "env",     "export",
                                          "info",  "install", "list",   "notices", "package", "remove", "rename",
                                          "search", "uninstall", "update", "upgrade", "repoquery"};
// Python modules whose arguments are data.
const std::set<std::string> PYTHON_DATA_MODULES = {"pip", "venv", "ensurepip"};
// The search path execvp takes when PATH is not set.
const char* const DEFAULT_SEARCH = "/bin:/usr/bin";

// The search path a command's program is looked up on: the one of the
// environment it gets.
std::string child_search_path() {
  const auto env = cmdsandbox::clean_env();
  const auto it = env.find("PATH");
  return it == env.end() ? std::string() : it->second;
}

bool is_pip(const std::string& name) {
  static const std::regex pip(R"(pip[0-9.]*)");
  return std::regex_match(name, pip);
}
bool is_python(const std::string& name) {
  static const std::regex python(R"(python[0-9.]*)");
  return std::regex_match(name, python);
}
bool is_conda(const std::string& name) { return name == "conda" || name == "mamba" || name == "micromamba"; }

// What a program word starts: every name it goes by (its own, that of each
// link on the way, that of the file reached, and that of each program of
// the refused classes the file is a copy of when the session made it), the
// name whose grammar applies (the file's, but a multi-call program picks by
// its own name), and whether the word could be placed at all (a relative
// word in a folder that is not known).
struct ProgramId {
  std::set<std::string> names;
  std::string runs_as;
  bool placed = true;
  bool setid = false;        // the file reached runs as its owner or group
  bool listed_shell = false;  // the file reached is a login shell of this system
  // The file reached, or an interpreter its `#!` line names, was made or
  // changed during the session: code the block has not read, whatever it
  // is called.
  bool session_made = false;
};

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The system's login shells (/etc/shells) as the files they lead to.
std::vector<fs::path> login_shells() {
  std::vector<fs::path> out;
  std::ifstream in("/etc/shells");
  std::string line;
  while (std::getline(in, line)) {
    line = core::trim(line);
    if (line.empty() || line[0] != '/') continue;
    std::error_code ec;
    const fs::path entry = fs::weakly_canonical(line, ec);
    if (!ec) out.push_back(entry);
  }
  return out;
}

// Whether a file is one of the system's login shells: the entries compared
// by where they lead and by identity (another name of the same file is
// that shell).
bool listed_shell(const fs::path& real) {
  struct stat st {};
  const bool known = ::stat(real.c_str(), &st) == 0;
  for (const auto& entry : login_shells()) {
    struct stat e {};
    if (entry == real || (known && ::stat(entry.c_str(), &e) == 0 && same_file(st, e))) return true;
  }
  return false;
}

// Where execvp finds a program word: a word with a slash as it stands (a
// relative one in the folder the command runs in), a bare one as the first
// executable file on the search path, an empty or relative entry read in
// that folder. `placed` goes false where that folder was needed and is
// not known.
std::optional<fs::path> locate(const std::string& word, const std::optional<fs::path>& cwd,
                               const std::optional<std::string>& search, bool& placed) {
  if (word.find('/') != std::string::npos) {
    if (fs::path(word).is_absolute()) return fs::path(word);
    if (cwd) return *cwd / word;
    placed = false;
    return std::nullopt;
  }
  if (!search || word.empty()) return std::nullopt;
  const std::string path = search->empty() ? DEFAULT_SEARCH : *search;
  for (size_t i = 0; i <= path.size();) {
    const size_t j = std::min(path.find(':', i), path.size());
    fs::path dir = path.substr(i, j - i);
    i = j + 1;
    if (dir.empty()) dir = ".";
    if (dir.is_relative()) {
      if (!cwd) {
        placed = false;
        continue;
      }
      dir = *cwd / dir;
    }
    const fs::path cand = dir / word;
    struct stat st {};
    if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(cand.c_str(), X_OK) == 0) return cand;
  }
  return std::nullopt;
}

// The program a `#!` line of the file names: the interpreter, or for
// `env` the program env looks up (after its options and assignments).
std::optional<fs::path> interpreter_of(const fs::path& file, const std::optional<fs::path>& cwd,
                                       const std::optional<std::string>& search) {
  // The kernel reads the line from the first 256 bytes of a regular file
  // (a pipe or a device is never opened for it here).
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  char buf[256];
  struct stat st {};
  const ssize_t n = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? ::read(fd, buf, sizeof buf) : -1;
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string line(buf, static_cast<size_t>(n));
  if (!core::starts_with(line, "#!")) return std::nullopt;
  line = line.substr(2, line.find('\n') == std::string::npos ? std::string::npos : line.find('\n') - 2);
  line = core::trim(line);
  const size_t cut = line.find_first_of(" \t");
  const std::string interp = line.substr(0, cut);
  const std::string arg = cut == std::string::npos ? std::string() : core::trim(line.substr(cut));
  if (interp.empty()) return std::nullopt;
  fs::path found = interp;
  if (found.is_relative()) {
    if (!cwd) return std::nullopt;
    found = *cwd / found;
  }
  if (program_name(interp) != "env" || arg.empty()) return found;
  std::vector<std::string> words{arg};
  if (core::starts_with(arg, "-S")) {
    words.clear();
    std::istringstream split(arg.substr(2));
    for (std::string w; split >> w;) words.push_back(w);
  }
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "-u" || w == "-C" || w == "-P") {
      ++i;
      continue;
    }
    if (core::starts_with(w, "-") || w.find('=') != std::string::npos) continue;
    bool placed = true;
    return locate(w, cwd, search, placed);
  }
  return found;
}

// The program files the kernel runs for a file: the file, then each
// interpreter a `#!` line names, as deep as the kernel follows them; each
// as the file it leads to.
std::vector<fs::path> run_chain(const fs::path& real, const std::optional<fs::path>& cwd,
                                const std::optional<std::string>& search) {
  std::vector<fs::path> chain{real};
  for (int depth = 0; depth < 4; ++depth) {
    const auto next = interpreter_of(chain.back(), cwd, search);
    if (!next) break;
    std::error_code ec;
    const fs::path r = fs::weakly_canonical(*next, ec);
    if (ec || std::find(chain.begin(), chain.end(), r) != chain.end()) break;
    chain.push_back(r);
  }
  return chain;
}

// A program of the refused classes as a file: the name it goes by, and
// whether it takes its owner's or group's rights or is a login shell.
struct Refused {
  fs::path real;
  std::string name;
  bool setid = false;
  bool listed_shell = false;
};

bool refused_name(const std::string& n) {
  return PRIVILEGE.count(n) || DISK_POWER.count(n) || core::starts_with(n, "mkfs.") || SHELLS.count(n) ||
         AGENT_ENTRIES.count(n);
}

// The refused programs of this system: its login shells, and on the search
// path every file named as a program of a refused class and every one that
// takes its owner's or group's rights.
std::vector<Refused> refused_programs(const std::optional<std::string>& search) {
  std::vector<Refused> out;
  for (const auto& shell : login_shells()) out.push_back({shell, program_name(shell.string()), false, true});
  const std::string path = !search || search->empty() ? DEFAULT_SEARCH : *search;
  std::set<std::string> folders;
  for (size_t i = 0; i <= path.size();) {
    const size_t j = std::min(path.find(':', i), path.size());
    const fs::path dir = path.substr(i, j - i);
    i = j + 1;
    std::error_code ec;
    const fs::path real_dir = fs::weakly_canonical(dir, ec);
    if (ec || !dir.is_absolute() || !folders.insert(real_dir.string()).second) continue;
    for (fs::directory_iterator it(real_dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = program_name(it->path().string());
      struct stat st {};
      if (::stat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      const bool setid = (st.st_mode & (S_ISUID | S_ISGID)) != 0;
      if (!setid && !refused_name(name)) continue;
      std::error_code e;
      const fs::path real = fs::weakly_canonical(it->path(), e);
      if (!e) out.push_back({real, name, setid, false});
    }
  }
  return out;
}

// The refused programs whose bytes the file holds: sizes first, digests
// only where a size matches.
std::vector<Refused> copies_of(const fs::path& file, const std::optional<std::string>& search) {
  std::vector<Refused> out;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return out;
  std::optional<std::string> digest;
  for (const auto& r : refused_programs(search)) {
    struct stat rs {};
    if (r.real == file || ::stat(r.real.c_str(), &rs) != 0 || rs.st_size != st.st_size) continue;
    if (!digest) digest = core::file_sha256_hex(file.string());
    if (digest && core::file_sha256_hex(r.real.string()) == digest) out.push_back(r);
  }
  return out;
}

// Whether the session made or changed a program file: anything in the
// engine's scratch folders for commands, and any file whose stamp is not
// what the session found when it started.
bool made_in_session(const FixContext& ctx, const fs::path& real) {
  try {
    std::error_code ec;
    const fs::path scratch = fs::weakly_canonical(trial::commands_root(), ec);
    if (!ec && inside_or_equal(real, scratch)) return true;
  } catch (...) {
  }
  return ctx.start_mark && startmark::changed_since(*ctx.start_mark, real);
}

ProgramId identify(const FixContext& ctx, const std::string& word, const std::optional<fs::path>& cwd,
                   const std::optional<std::string>& search) {
  ProgramId id;
  const std::string own = program_name(word);
  id.names.insert(own);
  id.runs_as = own;
  const std::optional<fs::path> file = locate(word, cwd, search, id.placed);
  if (!file) return id;
  fs::path cur = *file;
  for (int hop = 0; hop < 40; ++hop) {
    std::error_code ec;
    if (!fs::is_symlink(cur, ec)) break;
    const fs::path target = fs::read_symlink(cur, ec);
    if (ec) break;
    cur = target.is_absolute() ? target : cur.parent_path() / target;
    id.names.insert(program_name(cur.string()));
  }
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(cur, ec);
  id.runs_as = program_name((ec ? cur : real).string());
  id.names.insert(id.runs_as);
  // What the file is, whatever it is called: a program that takes its
  // owner's or group's rights raises privileges, and one the system lists
  // as a login shell is a shell.
  struct stat st {};
  if (!ec && ::stat(real.c_str(), &st) == 0 && (st.st_mode & (S_ISUID | S_ISGID))) id.setid = true;
  if (MULTI_CALL.count(id.runs_as)) id.runs_as = own;
  else if (!ec) id.listed_shell = listed_shell(real);
  if (ec) return id;
  // A file the session made or changed is not what its name says until
  // it is read, and a copy of a refused program is that program.
  for (const auto& f : run_chain(real, cwd, search)) {
    if (!made_in_session(ctx, f)) continue;
    id.session_made = true;
    for (const auto& r : copies_of(f, search)) {
      id.names.insert(r.name);
      id.setid = id.setid || r.setid;
      id.listed_shell = id.listed_shell || r.listed_shell;
    }
  }
  return id;
}

bool any_in(const std::set<std::string>& names, const std::set<std::string>& cls) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return cls.count(n) > 0; });
}

// Where a run stands: the folder it runs in, the paths `find` hands it
// through `{}` (and where find runs), whether it may get operands the
// block cannot see (from xargs, or from a program it does not know), the
// search path its program is looked up on (nothing: not known), whether it
// was found by looking through a program the block could not read, and
// whether a wrapper changed its environment.
struct Where {
  std::optional<fs::path> cwd;
  std::vector<std::string> implied;
  std::optional<fs::path> implied_cwd;
  bool more_operands = false;
  std::optional<std::string> search;
  bool scanned = false;
  bool env_changed = false;
};

// A command line given to a program as one word, when it is plain words
// that a shell would give a program as they stand (a leading `~`
// expanded); nothing for what only a shell could make of it.
std::optional<std::vector<std::string>> plain_command_line(const FixContext& ctx, const std::string& text,
                                                           bool& unreadable) {
  if (text.find_first_of(";&|<>()$`\n\r*?[]{}#!") != std::string::npos) {
    unreadable = true;
    return std::nullopt;
  }
  auto words = split_posix(text);
  if (!words) {
    unreadable = true;
    return std::nullopt;
  }
  size_t k = 0;
  static const std::regex assignment(R"([A-Za-z_][A-Za-z0-9_]*=.*)");
  while (k < words->size() && std::regex_match((*words)[k], assignment)) ++k;
  words->erase(words->begin(), words->begin() + static_cast<long>(k));
  for (auto& word : *words) {
    if (core::starts_with(word, "~") && word != "~" && !core::starts_with(word, "~/")) {
      unreadable = true;
      return std::nullopt;
    }
    word = expand_home(ctx, word);
  }
  if (!words->empty() && SHELL_KEYWORDS.count(words->front())) {
    unreadable = true;
    return std::nullopt;
  }
  return words;
}

class Reader {
 public:
  explicit Reader(const FixContext& ctx) : ctx_(ctx) {}
  CommandReading out;

  void follow(const std::vector<std::string>& w, const Where& where, int depth) {
    if (w.empty()) return;
    if (depth > READ_DEPTH_MAX) {
      cut(where);
      return;
    }
    std::string key = where.cwd ? where.cwd->string() : std::string("?");
    key += std::string(1, '\0') + (where.more_operands ? "m" : "") + (where.scanned ? "s" : "") +
           (where.env_changed ? "e" : "") + (where.search ? *where.search : std::string("?"));
    for (const auto& i : where.implied) key += std::string(1, '\0') + i;
    key += std::string(1, '\1');
    for (const auto& a : w) key += a + std::string(1, '\0');
    if (!seen_.insert(key).second) return;
    size_t& count = where.scanned ? scanned_ : precise_;
    if (count >= (where.scanned ? SCAN_RUNS_MAX : READ_RUNS_MAX)) {
      cut(where);
      return;
    }
    ++count;
    const ProgramId& id = identified(w.front(), where);
    out.runs.push_back({w, where.cwd, where.implied, where.implied_cwd, where.more_operands, where.scanned,
                        std::vector<std::string>(id.names.begin(), id.names.end()), id.setid, id.listed_shell});
    if (!id.placed || where.env_changed || id.session_made) not_known(where);
    const std::string& prog = id.runs_as;
    Where next = where;
    next.env_changed = false;
    if (prog == "start") {
      // Windows `start ["title"] [/switches] program ...`: the title cannot
      // be told from the program once its quotes are gone, so both are read.
      for (size_t i : {size_t{1}, size_t{2}}) {
        while (i < w.size() && core::starts_with(w[i], "/")) {
          const std::string sw = lower(w[i]);
          i += (sw == "/d" || sw == "/node" || sw == "/affinity") ? 2 : 1;
        }
        if (i < w.size()) follow(std::vector<std::string>(w.begin() + static_cast<long>(i), w.end()), next, depth + 1);
      }
    } else if (any_in(id.names, SHELLS) || id.listed_shell) {
      shell(w, next, depth);
    } else if (id.session_made) {
      unknown(w, next, depth);
    } else if (WRAPPERS.count(prog)) {
      wrapper(prog, wrapper_grammars().at(prog), w, next, depth);
    } else if (MULTI_CALL.count(prog)) {
      if (w.size() > 1 && !core::starts_with(w[1], "-"))
        follow(std::vector<std::string>(w.begin() + 1, w.end()), next, depth + 1);
      else
        not_known(where);
    } else if (prog == "find") {
      find(w, next, depth);
    } else if (is_python(prog)) {
      python(w, next, depth);
    } else if (is_pip(prog)) {
      pip(w, 1, next, depth);
    } else if (is_conda(prog)) {
      conda(w, next, depth);
    } else if (!DATA_PROGRAMS.count(prog)) {
      unknown(w, next, depth);
    }
  }

 private:
  const FixContext& ctx_;
  std::set<std::string> seen_;
  size_t precise_ = 0, scanned_ = 0;
  std::map<std::string, ProgramId> ids_;

  // A program word as it is found where the run stands, looked at once.
  const ProgramId& identified(const std::string& word, const Where& where) {
    std::string key = word + std::string(1, '\0') + (where.cwd ? where.cwd->string() : std::string("?")) +
                      std::string(1, '\0') + (where.search ? *where.search : std::string("?"));
    if (where.search) key += "s";
    auto it = ids_.find(key);
    if (it == ids_.end()) it = ids_.emplace(key, identify(ctx_, word, where.cwd, where.search)).first;
    return it->second;
  }

  // The reading stopped at its bounds: a command read as it runs is then
  // refused; one found inside a program the block could not read stays
  // what that program already made it (not plain).
  void cut(const Where& where) {
    if (!where.scanned) out.unreadable = true;
  }
  void not_known(const Where& where) {
    if (!where.scanned) out.opaque = true;
  }

  // A program the block does not know may run any of its words, or a
  // command line given as one word, with operands of its own: each is read
  // as a command that starts there (a web address names no program).
  void unknown(const std::vector<std::string>& w, const Where& where, int depth) {
    not_known(where);
    Where inside = where;
    inside.scanned = true;
    Where rest = inside;
    rest.more_operands = true;
    auto address = [](const std::string& word) { return word.find("://") != std::string::npos; };
    for (size_t j = 1; j < w.size(); ++j)
      if (!address(w[j])) follow(std::vector<std::string>(w.begin() + static_cast<long>(j), w.end()), rest, depth + 1);
    for (size_t j = 1; j < w.size(); ++j) {
      if (w[j].find_first_of(" \t") == std::string::npos) continue;
      bool unreadable = false;
      const auto line = plain_command_line(ctx_, w[j], unreadable);
      if (line && !line->empty() && line->size() <= COMMAND_TOKENS_MAX && !address(line->front()))
        follow(*line, inside, depth + 1);
    }
  }

  // python's own switches, then a module whose arguments are data
  // (`python -m pip ...`), or only its version or help asked for; a
  // script, `-c` code, any other module or switch is code the block cannot
  // read.
  void python(const std::vector<std::string>& w, const Where& where, int depth) {
    for (size_t i = 1; i < w.size(); ++i) {
      const std::string& a = w[i];
      if (a == "--version" || a == "--help") return;
      if (a == "--check-hash-based-pycs") {
        ++i;
        continue;
      }
      if (a.size() < 2 || a[0] != '-' || a[1] == '-') return unknown(w, where, depth);
      for (size_t j = 1; j < a.size(); ++j) {
        const char c = a[j];
        if (std::string("bBdEiIOPqsSuvxR").find(c) != std::string::npos) continue;
        if (c == 'V' || c == 'h' || c == '?') return;
        if (c == 'W' || c == 'X') {
          if (j + 1 == a.size()) ++i;
          break;
        }
        if (c != 'm') return unknown(w, where, depth);
        const bool attached = j + 1 < a.size();
        const std::string module = attached ? a.substr(j + 1) : (i + 1 < w.size() ? w[i + 1] : "");
        if (!PYTHON_DATA_MODULES.count(module)) return unknown(w, where, depth);
        if (module == "pip") pip(w, attached ? i + 1 : i + 2, where, depth);
        return;
      }
    }
    // No program: python reads its standard input, which is empty.
  }

  // pip's words are data, but for the interpreter `--python` (or an
  // abbreviation of it, as optparse reads them) makes it run.
  void pip(const std::vector<std::string>& w, size_t from, const Where& where, int depth) {
    for (size_t i = from; i < w.size(); ++i) {
      const std::string& a = w[i];
      if (!core::starts_with(a, "--py")) continue;
      const size_t eq = a.find('=');
      if (std::string("python").rfind(a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2), 0) != 0)
        continue;
      if (eq != std::string::npos) follow({a.substr(eq + 1)}, where, depth + 1);
      else if (i + 1 < w.size()) follow({w[i + 1]}, where, depth + 1);
    }
  }

  // conda, mamba and micromamba: a subcommand that manages packages is
  // data; `run` starts a program found on the environment's own search
  // path (not known here), after its options.
  void conda(const std::vector<std::string>& w, const Where& where, int depth) {
    static const std::set<std::string> global = {"--no-plugins", "-v", "-vv", "-vvv", "--verbose", "-q", "--quiet",
                                                 "--json", "--debug", "-y", "--yes"};
    size_t i = 1;
    while (i < w.size() && core::starts_with(w[i], "-")) {
      if (w[i] == "-V" || w[i] == "--version" || w[i] == "-h" || w[i] == "--help") return;
      if (!global.count(w[i])) return unknown(w, where, depth);
      ++i;
    }
    if (i >= w.size()) return;
    if (CONDA_DATA.count(w[i])) return;
    if (w[i] != "run") return unknown(w, where, depth);
    static const std::set<std::string> with_value = {"-n", "--name", "-p", "--prefix", "--cwd", "-a", "--arch"};
    static const std::set<std::string> alone = {"--no-capture-output", "--live-stream", "-v", "--verbose", "--dev",
                                                "--debug-wrapper-scripts", "--no-banner"};
    Where child = where;
    child.search = std::nullopt;
    not_known(where);
    for (++i; i < w.size(); ++i) {
      const std::string& a = w[i];
      const std::string name = a.substr(0, a.find('='));
      if (a == "--") {
        ++i;
        break;
      }
      if (with_value.count(name)) {
        const std::string value = name != a ? a.substr(a.find('=') + 1) : (i + 1 < w.size() ? w[++i] : "");
        if (name == "--cwd") child.cwd = moved(value, where.cwd);
        continue;
      }
      if (alone.count(a)) continue;
      if (core::starts_with(a, "-")) return unknown(w, where, depth);
      break;
    }
    if (i < w.size()) follow(std::vector<std::string>(w.begin() + static_cast<long>(i), w.end()), child, depth + 1);
  }

  static std::optional<fs::path> moved(const std::string& dir, const std::optional<fs::path>& cwd) {
    const fs::path d = dir;
    if (d.is_absolute()) return d.lexically_normal();
    if (cwd) return (*cwd / d).lexically_normal();
    return std::nullopt;
  }

  struct State {
    std::vector<std::string> w;
    size_t i;
    Where where;
    bool options;
    int positionals;
  };

  // The options of a wrapper read as getopt reads them; where the reading
  // is not sure (an unknown option, a word that may be a duration or the
  // program) every reading is followed, and the command is not read whole.
  // The program it starts gets the environment the wrapper gave it: a
  // changed search path is followed, any other change (but pip's and
  // conda's own settings) leaves that program not read whole.
  void wrapper(const std::string& prog, const Grammar& g, const std::vector<std::string>& words, const Where& where0,
               int depth) {
    Where start = where0;
    if (prog == "xargs") start.more_operands = true;
    std::vector<State> todo{{words, 1, start, true, g.positionals}};
    size_t steps = 0;
    while (!todo.empty()) {
      if (++steps > 4 * READ_RUNS_MAX) {
        cut(where0);
        return;
      }
      State s = std::move(todo.back());
      todo.pop_back();
      if (s.i >= s.w.size()) {
        if (g.default_program) follow({g.default_program}, s.where, depth + 1);
        continue;
      }
      const std::string a = s.w[s.i];
      auto next = [&](size_t i) {
        State n = s;
        n.i = i;
        return n;
      };
      // An option's value: env's -C moves the folder, its -S text is
      // split into words that are read again as env's own, -P is the
      // search path; -i and -u PATH leave the default one.
      auto take = [&](char letter, const std::string& long_name, const std::string& value, size_t after) {
        State n = next(after);
        if (prog == "env" && (letter == 'C' || long_name == "chdir")) n.where.cwd = moved(value, s.where.cwd);
        if (prog == "env" && letter == 'P') n.where.search = value;
        if (prog == "env" && (letter == 'u' || long_name == "unset") && value == "PATH") n.where.search = "";
        if (prog == "env" && (letter == 'S' || long_name == "split-string")) {
          const auto split = split_env_string(value);
          if (!split) {
            cut(where0);
            return;
          }
          std::vector<std::string> w(s.w.begin(), s.w.begin() + static_cast<long>(s.i));
          w.insert(w.end(), split->begin(), split->end());
          w.insert(w.end(), s.w.begin() + static_cast<long>(after), s.w.end());
          n.w = std::move(w);
          n.i = s.i;
        }
        todo.push_back(std::move(n));
      };
      auto program_at = [&](const State& st, bool sure) {
        Where w = st.where;
        if (!sure) w.scanned = true;
        follow(std::vector<std::string>(st.w.begin() + static_cast<long>(st.i), st.w.end()), w, depth + 1);
      };
      if (s.options && a == "--") {
        State n = next(s.i + 1);
        n.options = false;
        todo.push_back(std::move(n));
      } else if (s.options && prog == "env" && a == "-") {
        State n = next(s.i + 1);
        n.where.search = "";
        todo.push_back(std::move(n));
      } else if (s.options && g.legacy_number && std::regex_match(a, LEGACY_NUMBER)) {
        todo.push_back(next(s.i + 1));
      } else if (s.options && core::starts_with(a, "--") && a.size() > 2) {
        const size_t eq = a.find('=');
        const std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        std::vector<LongOpt> matches;
        for (const auto& o : g.longs)
          if (name == o.name) matches = {o};
        if (matches.empty())
          for (const auto& o : g.longs)
            if (!name.empty() && std::string(o.name).rfind(name, 0) == 0) matches.push_back(o);
        // An option this reading does not know may or may not take the
        // next word.
        if (matches.empty()) {
          not_known(where0);
          matches = {{"", Arg::none}, {"", Arg::required}};
        }
        for (const auto& o : matches) {
          if (prog == "env" && o.name == std::string("ignore-environment")) s.where.search = "";
          if (eq != std::string::npos) take(0, o.name, a.substr(eq + 1), s.i + 1);
          else if (o.arg == Arg::required && s.i + 1 < s.w.size()) take(0, o.name, s.w[s.i + 1], s.i + 2);
          else if (o.arg == Arg::required) todo.push_back(next(s.w.size()));
          else todo.push_back(next(s.i + 1));
        }
      } else if (s.options && a.size() > 1 && a[0] == '-') {
        bool ended = false;
        for (size_t j = 1; j < a.size() && !ended; ++j) {
          const char c = a[j];
          const std::string rest = a.substr(j + 1);
          const bool known_none = g.none.find(c) != std::string::npos;
          const bool value = g.value.find(c) != std::string::npos;
          const bool optional = g.optional_value.find(c) != std::string::npos;
          if (prog == "env" && c == 'i') s.where.search = "";
          if (known_none) continue;
          if (optional) {
            take(c, "", rest, s.i + 1);
            ended = true;
          } else {
            // A letter with a value, or one this reading does not know
            // (then read both ways).
            if (!value) not_known(where0);
            if (!rest.empty()) take(c, "", rest, s.i + 1);
            else if (s.i + 1 < s.w.size()) take(c, "", s.w[s.i + 1], s.i + 2);
            else todo.push_back(next(s.w.size()));
            ended = value;
          }
        }
        if (!ended) todo.push_back(next(s.i + 1));
      } else if (s.positionals > 0) {
        // A duration, a mask or a priority, or the program already: a word
        // of the positional's shape is that, but what it would start as a
        // program is still judged.
        const bool shaped = g.positional_shape && std::regex_match(a, std::regex(g.positional_shape));
        program_at(s, !shaped);
        State n = next(s.i + 1);
        n.options = false;
        --n.positionals;
        if (!shaped) n.where.scanned = true;
        todo.push_back(std::move(n));
      } else if (g.assignments && a.find('=') != std::string::npos) {
        State n = next(s.i + 1);
        n.options = false;
        const std::string name = a.substr(0, a.find('='));
        if (name == "PATH") n.where.search = a.substr(a.find('=') + 1);
        else if ((!core::starts_with(name, "PIP_") || name == "PIP_PYTHON") && !core::starts_with(name, "CONDA_"))
          n.where.env_changed = true;
        todo.push_back(std::move(n));
      } else {
        program_at(s, true);
      }
    }
  }

  // A shell's `-c` text read as one command; what only a shell could make
  // of it (several commands, pipes, redirects, substitutions, globs,
  // variables, its own keywords) cannot be read.
  void shell(const std::vector<std::string>& w, const Where& where, int depth) {
    size_t i = 1;
    bool has_c = false;
    while (i < w.size()) {
      const std::string& a = w[i];
      if (a == "--" || a == "-") {
        ++i;
        break;
      }
      if (a.size() < 2 || (a[0] != '-' && a[0] != '+')) break;
      if (core::starts_with(a, "--")) {
        i += (a == "--rcfile" || a == "--init-file") ? 2 : 1;
        continue;
      }
      if (a[0] == '-' && a.find('c') != std::string::npos) has_c = true;
      i += 1 + static_cast<size_t>(std::count_if(a.begin() + 1, a.end(), [](char c) { return c == 'o' || c == 'O'; }));
    }
    if (!has_c || i >= w.size()) return;
    bool unreadable = false;
    const auto words = plain_command_line(ctx_, w[i], unreadable);
    if (unreadable) cut(where);
    if (words) follow(*words, where, depth + 1);
  }

  // `find [-H|-L|-P|-D x|-Ox] [start ...] expression`: each -exec, -execdir,
  // -ok and -okdir runs its words up to `;` or `{} +` on the paths found
  // under the starting points (-execdir and -okdir in the folder of each).
  void find(const std::vector<std::string>& w, const Where& where, int depth) {
    auto [starts, i] = find_starts(w, 1);
    for (; i < w.size(); ++i) {
      const std::string& a = w[i];
      if (a != "-exec" && a != "-execdir" && a != "-ok" && a != "-okdir") continue;
      const bool in_dir = a == "-execdir" || a == "-okdir";
      size_t end = i + 1;
      while (end < w.size() && w[end] != ";" && !(w[end] == "+" && w[end - 1] == "{}")) ++end;
      Where child = where;
      child.cwd = in_dir ? std::nullopt : where.cwd;
      child.implied = starts;
      child.implied_cwd = where.cwd;
      follow(std::vector<std::string>(w.begin() + static_cast<long>(i) + 1, w.begin() + static_cast<long>(end)),
             child, depth + 1);
      i = end;
    }
  }
};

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

CommandReading read_command(const FixContext& ctx, const std::vector<std::string>& argv, const fs::path& cwd) {
  Reader reader(ctx);
  Where where;
  where.cwd = cwd;
  where.search = child_search_path();
  reader.follow(argv, where, 0);
  return reader.out;
}

namespace {

struct Target {
  std::string word;
  std::optional<fs::path> cwd;
  bool follow_last = true;  // the program acts on what a link at the end points to
  bool unseen = false;      // operands the block cannot see
};

// The targets of every recursive change among the runs: the operands of
// a recursive tool given a recursive switch (and those it may get unseen,
// from xargs or a program the block does not know), and the starting
// points of a `find` that deletes (`-delete`, or a deleting program under
// `-exec`).
std::optional<std::vector<Target>> recursive_targets(const std::vector<const CommandRun*>& runs) {
  std::optional<std::vector<Target>> out;
  auto add = [&](Target t) {
    if (!out) out.emplace();
    out->push_back(std::move(t));
  };
  for (const CommandRun* run : runs) {
    const std::set<std::string> names(run->names.begin(), run->names.end());
    const std::vector<std::string> words(run->argv.begin() + 1, run->argv.end());
    const bool deleter = any_in(names, DELETERS);
    const bool recursive =
        any_in(names, RECURSIVE_TOOLS) && std::any_of(words.begin(), words.end(), recursive_switch);
    if (recursive) {
      if (!out) out.emplace();
      for (const auto& w : words) {
        const std::string lw = lower(w);
        if (core::starts_with(w, "-") || lw == "/s" || lw == "/q" || lw == "/f") continue;
        add({w, run->cwd, !deleter});
      }
      if (run->more_operands) add({"", run->cwd, true, true});
    }
    if (recursive || deleter)
      for (const auto& w : run->implied) add({w, run->implied_cwd});
    if (names.count("find") && std::find(words.begin(), words.end(), "-delete") != words.end())
      for (const auto& w : find_starts(run->argv, 1).first) add({w, run->cwd});
  }
  return out;
}

std::vector<const CommandRun*> all_runs(const CommandReading& reading) {
  std::vector<const CommandRun*> out;
  for (const auto& r : reading.runs) out.push_back(&r);
  return out;
}

// Where the command runs when nobody said: the project folder.
fs::path default_cwd(const FixContext& ctx, const std::optional<fs::path>& cwd) {
  return (cwd ? *cwd : ctx.project_root).lexically_normal();
}

// An `of=` of dd that writes a raw device: as written, or where it leads
// from the folder dd runs in (a folder that is not known, or a walk that
// cannot be followed, may be anything).
bool raw_device(const FixContext& ctx, const std::string& value, const std::optional<fs::path>& cwd) {
  if (core::starts_with(value, "/dev/") || core::starts_with(value, "\\\\.\\")) return true;
  if (value.empty()) return false;
  const std::string expanded = expand_home(ctx, value);
  if (!fs::path(expanded).is_absolute() && !cwd) return true;
  const auto where = reached(expanded, cwd ? *cwd : fs::path("/"), true);
  return !where || inside_or_equal(*where, "/dev");
}

// The checks of the hard block, in their order, over some of the runs;
// `first`: the runs the command is read as (the checks of the whole text
// and of its words go with them), else those found inside programs the
// block could not read.
std::optional<std::string> checks(const FixContext& ctx, const std::vector<std::string>& argv,
                                  const std::string& text, const CommandReading& reading,
                                  const std::vector<const CommandRun*>& runs, bool first,
                                  std::set<std::string>& judged) {
  auto any_program = [&](const std::function<bool(const std::string&)>& in_class) {
    return std::any_of(runs.begin(), runs.end(), [&](const CommandRun* r) {
      return std::any_of(r->names.begin(), r->names.end(), in_class);
    });
  };
  auto any_run = [&](bool CommandRun::*fact) {
    return std::any_of(runs.begin(), runs.end(), [&](const CommandRun* r) { return r->*fact; });
  };
  if (any_program([](const std::string& p) { return PRIVILEGE.count(p) > 0; }) || any_run(&CommandRun::setid))
    return R_PRIVILEGE;
  if (any_program([](const std::string& p) { return DISK_POWER.count(p) || core::starts_with(p, "mkfs."); }))
    return R_DISK;
  if (any_program([](const std::string& p) { return SHELLS.count(p) > 0; }) || any_run(&CommandRun::listed_shell))
    return R_SHELL;
  if (any_program([](const std::string& p) { return AGENT_ENTRIES.count(p) > 0; })) return R_AGENT;
  static const std::regex pipe_shell(
      R"(\|\s*(sudo\s+)?(\S*[/\\])?(sh|bash|zsh|dash|ksh|csh|tcsh|fish|cmd|powershell|pwsh)(\.exe)?\b)",
      std::regex::icase);
  if (first && std::regex_search(text, pipe_shell)) return R_PIPE;
  auto syntax = [](const std::string& w) {
    return SHELL_SYNTAX.count(w) || w.find("$(") != std::string::npos || w.find('`') != std::string::npos;
  };
  if (first && (reading.unreadable || std::any_of(argv.begin(), argv.end(), syntax))) return R_SYNTAX;
  for (const CommandRun* run : runs)
    if (std::any_of(run->argv.begin(), run->argv.end(), syntax)) return R_SYNTAX;
  for (const CommandRun* run : runs)
    if (std::find(run->names.begin(), run->names.end(), "dd") != run->names.end())
      for (size_t i = 1; i < run->argv.size(); ++i)
        if (core::starts_with(run->argv[i], "of=") && raw_device(ctx, run->argv[i].substr(3), run->cwd))
          return R_DEVICE;
  if (const auto targets = recursive_targets(runs))
    for (const auto& t : *targets)
      if (t.unseen || dangerous_target(ctx, t.word, t.cwd, t.follow_last)) return R_ROOT;
  // Every word after a program, as given and after its first `=`, judged
  // by the read scope where it points from the project and from the folder
  // its program runs in.
  auto denied = [&](const std::string& word, const std::optional<fs::path>& run_dir) {
    if (!judged.insert(word + std::string(1, '\0') + (run_dir ? run_dir->string() : std::string())).second)
      return false;
    std::vector<std::string> pieces{word};
    const size_t eq = word.find('=');
    if (eq != std::string::npos && eq + 1 < word.size()) pieces.push_back(word.substr(eq + 1));
    for (const auto& piece : pieces) {
      if (piece.empty() || piece.find("://") != std::string::npos || core::starts_with(piece, "-")) continue;
      try {
        if (ctx.scope.is_denied(absolute_against(ctx, piece).string())) return true;
        const fs::path expanded = expand_home(ctx, piece);
        if (!expanded.is_absolute() && run_dir && ctx.scope.is_denied((*run_dir / expanded).lexically_normal().string()))
          return true;
      } catch (...) {
      }
    }
    return false;
  };
  for (const CommandRun* run : runs)
    for (size_t i = 1; i < run->argv.size(); ++i)
      if (denied(run->argv[i], run->cwd)) return R_CREDENTIALS;
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<std::string>> recursive_change_targets(const FixContext& ctx,
                                                                 const std::vector<std::string>& argv) {
  if (argv.empty()) return std::nullopt;
  const CommandReading reading = read_command(ctx, argv, ctx.project_root);
  const auto targets = recursive_targets(all_runs(reading));
  if (!targets) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& t : *targets)
    if (!t.unseen) out.push_back(t.word);
  return out;
}

CommandVerdict judge_command(const FixContext& ctx, const std::vector<std::string>& argv, const std::string& text,
                             const std::optional<fs::path>& cwd) {
  CommandVerdict verdict;
  if (argv.empty()) return verdict;
  const CommandReading reading = read_command(ctx, argv, default_cwd(ctx, cwd));
  // What the command is read as is judged first, so that its reasons come
  // in their order; then what programs the block could not read may hide.
  std::vector<const CommandRun*> read, found;
  for (const auto& r : reading.runs) (r.scanned ? found : read).push_back(&r);
  std::set<std::string> judged;
  verdict.refused = checks(ctx, argv, text, reading, read, true, judged);
  if (!verdict.refused) verdict.refused = checks(ctx, argv, text, reading, found, false, judged);
  verdict.read_whole = !verdict.refused && !reading.opaque && !reading.unreadable;
  return verdict;
}

std::optional<std::string> hard_block_reason(const FixContext& ctx, const std::vector<std::string>& argv,
                                             const std::string& text, const std::optional<fs::path>& cwd) {
  return judge_command(ctx, argv, text, cwd).refused;
}

std::string visible_text(const std::string& text, bool* changed) {
  // Unicode's control (Cc) and format (Cf) characters, line and paragraph
  // separators, the space characters but the ASCII space, and the default
  // ignorable code points (fillers, variation selectors, tags).
  static const std::pair<char32_t, char32_t> UNSEEN[] = {
      {0x0, 0x9},         {0xB, 0x1F},        {0x7F, 0xA0},       {0xAD, 0xAD},       {0x34F, 0x34F},
      {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},     {0x70F, 0x70F},     {0x890, 0x891},
      {0x8E2, 0x8E2},     {0x115F, 0x1160},   {0x1680, 0x1680},   {0x17B4, 0x17B5},   {0x180B, 0x180F},
      {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x206F},   {0x3000, 0x3000},   {0x3164, 0x3164},
      {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFFB},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF}};
  std::string out;
  bool any = false;
  for (size_t i = 0; i < text.size();) {
    const size_t at = i;
    const long cp = core::decode_utf8(text, i);
    char buf[16];
    if (cp < 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(text[i]));
      ++i;
      out += buf;
      any = true;
      continue;
    }
    const auto c = static_cast<char32_t>(cp);
    const bool unseen = std::any_of(std::begin(UNSEEN), std::end(UNSEEN),
                                    [&](const auto& r) { return c >= r.first && c <= r.second; });
    if (!unseen) {
      out.append(text, at, i - at);
      continue;
    }
    std::snprintf(buf, sizeof buf, c > 0xFFFF ? "\\U%08x" : "\\u%04x", static_cast<unsigned>(c));
    out += buf;
    any = true;
  }
  if (changed) *changed = any;
  return out;
}

CardCommand card_command(const std::string& given) {
  CardCommand out;
  const std::string shown = visible_text(given, &out.invisible);
  // A web address with a user and a password is shown with its password
  // masked and its host in sight: scrubbed whole, the e-mail rule would
  // take all of it for one address.
  static const std::regex credential(R"((^|[^A-Za-z0-9+.\-])([A-Za-z][A-Za-z0-9+.\-]{0,30}://)([^\s:/@?#*]{0,100}):([^\s@/?#]{1,200})@)");
  std::set<std::string> kinds;
  auto scrubbed = [&](const std::string& piece) {
    for (const auto& k : readscope::scrub_kinds(piece)) kinds.insert(k);
    return readscope::scrub(piece);
  };
  size_t copied = 0;
  for (auto it = std::sregex_iterator(shown.begin(), shown.end(), credential); it != std::sregex_iterator(); ++it) {
    const auto& m = *it;
    const size_t scheme = static_cast<size_t>(m.position(2));
    out.text += scrubbed(shown.substr(copied, scheme - copied)) + m.str(2) + scrubbed(m.str(3)) + ":***@";
    if (!core::starts_with(m.str(4), "***")) kinds.insert("url_password");
    copied = static_cast<size_t>(m.position(0) + m.length(0));
  }
  out.text += scrubbed(shown.substr(copied));
  static const char* const ORDER[] = {"private_key", "credential_header", "secret_setting", "token",
                                      "url_password", "random_string",    "email"};
  for (const char* k : ORDER)
    if (kinds.count(k)) out.hidden.push_back(k);
  return out;
}

std::vector<std::string> hidden_kinds(const std::string& shown) { return card_command(shown).hidden; }

// ----------------------------------------------------------------- runner

std::optional<bool> group_has_live_members(pid_t group) {
  // The members are read as the process table reads them: a process that
  // ends between the listing and the read of its state is passed over.
  std::error_code ec;
  if (!fs::is_directory("/proc", ec)) return std::nullopt;
  return !core::process_group_members(group).empty();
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
  // Everything the command starts lives in one container, whatever it
  // does to its group or session: its keeper is the subreaper of all of
  // it, ends all of it with the command and with the engine, however the
  // engine ends, and exits only once none of it is left. The record lets a
  // restarted engine end what a keeper could not.
  // None of the engine's descriptors: a command holding the engine's
  // sockets could answer in its place, or keep a relay's call open.
  o.only_stdio = true;
  std::optional<trial::Contained> child;
  try {
    child.emplace(o);
  } catch (...) {
    return {spawn_failed(ctx), std::nullopt};
  }
  trial::Contained* kept = &*child;
  auto budget = std::make_shared<trial::Budget>(trial::OUTPUT_LIMIT_BYTES, [kept] { kept->stop(); });
  trial::Capture capture(child->process().release_stdout(), budget);

  const auto limit = std::chrono::milliseconds(static_cast<long long>(timeout_s * 1000));
  const auto [status, timed_out] = child->wait(limit);
  // What the program left behind is ended by its keeper, which ends last.
  const bool clean = child->end(std::chrono::milliseconds(static_cast<long long>(TREE_REAP_S * 1000)));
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
  core::makefolders::make(dir, ec);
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
    "which only lets it write to its own scratch folder (where pip and conda keep their caches) and this project's "
    "Python environment. If it really must write somewhere else, call run_command again with `outside_sandbox: true` "
    "and a one-sentence `reason`: the user is then asked separately. Nothing was run outside the sandbox.";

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

// The sentence that tells the user which kinds of value the card hides.
std::string hidden_sentence(const Json& kinds) {
  static const std::map<std::string, std::string> SAID = {
      {"private_key", "a private key"},
      {"credential_header", "a credential header"},
      {"secret_setting", "a value given to a name that reads as a secret"},
      {"token", "a token or access key"},
      {"url_password", "a password in a web address"},
      {"random_string", "a long random-looking string"},
      {"email", "an e-mail address"}};
  std::vector<std::string> said;
  for (const auto& k : kinds)
    if (const auto it = SAID.find(k.get<std::string>()); it != SAID.end()) said.push_back(it->second);
  return "Part of this command is hidden on this card (shown as ***) because it looks like a secret (" +
         core::join(said, "; ") + "). The command runs with the hidden text in full: agree only if you know what it is.";
}

// The baseline on disk, for a restarted engine to put back when this one
// dies while the command runs.
bool write_backup(const FixContext& ctx, const fs::path& dir, const std::vector<Baseline>& baseline) {
  const fs::path root = real_of(ctx.project_root);
  std::vector<scriptbackup::Script> scripts;
  for (const auto& b : baseline) {
    const fs::path rel = b.path.lexically_relative(root);
    scripts.push_back({b.path, !rel.empty() && *rel.begin() != ".." ? rel.generic_string() : b.path.filename().string(),
                       b.bytes, b.mode});
  }
  return scriptbackup::write(dir, root, scripts);
}

// The card, the snapshot and the scratch folder, in this order: the
// folder, or the refusal or failure that ends the call.
std::variant<fs::path, ToolResult> approved_scratch(FixContext& ctx, const std::string& summary, const Json& card) {
  const std::string told = card.contains("hidden") ? summary + " " + hidden_sentence(card["hidden"]) : summary;
  if (auto refused = change::approve(ctx, "run_command", told, card)) return *refused;
  if (auto failed = change::snapshot_or_refuse(ctx, "run_command", snapshot_envs(ctx, writable_envs(ctx))))
    return *failed;
  if (auto scratch = make_scratch()) return *scratch;
  return change::changed_error("scratch_failed", change::with_snapshot_line(ctx, "Could not make a scratch folder."));
}

const char* const OUTPUT_NOTE =
    "What the command prints is shown to the AI with the secrets Quorvel recognises masked. Output is masked, not "
    "filtered: a secret the command prints in another form (reversed or encoded, say) is not caught.";

// The marking of a command the card cannot show as it runs: the scrub
// masks part of it (a secret, or whatever was written to look like one),
// or it holds characters shown as escapes (in it or in its reason).
void mark_hidden(Json& card, const std::string& shown, const std::optional<std::string>& reason) {
  const CardCommand seen = card_command(shown);
  card["command"] = seen.text;
  bool odd_reason = false;
  if (reason) card["reason"] = visible_text(readscope::scrub(*reason), &odd_reason);
  if (seen.invisible || odd_reason) {
    card["danger"] = true;
    card["invisible"] = true;
  }
  if (seen.hidden.empty()) return;
  card["danger"] = true;
  card["hidden"] = seen.hidden;
}

// The marking of a command the hard block could not read whole: a program
// it does not know, code, or an option it cannot read may do anything.
void mark_unread(Json& card, bool read_whole) {
  if (read_whole) return;
  card["danger"] = true;
  card["unreadable"] = true;
}

const size_t ROLLBACK_NOT_COVERED_SHOWN = 20;
const char* const ROLLBACK_DETAILS =
    "Undo (rollback) puts the environment back as it was before the command: its installed packages, and byte for "
    "byte its top-level files, pyvenv.cfg, bin/ (or Scripts/), conda-meta/, and the top level of its lib/pythonX.Y "
    "and site-packages folders (.pth start-up files included). It cannot put back changes made inside an installed "
    "package's own folder while the package keeps its version, nor anything in the folders and files listed as not "
    "covered (a package cache is never rolled back).";

// The marking of a command that deletes or re-permissions whole folders.
void mark_recursive_change(const FixContext& ctx, Json& card, const std::vector<std::string>& words) {
  if (!recursive_change_targets(ctx, words)) return;
  card["danger"] = true;
  card["recursive_delete"] = true;
}

ToolResult tier1(FixContext& ctx, const std::vector<std::string>& words, const std::string& shown, bool read_whole,
                 double timeout, const std::string& kind, const std::string& tool_path,
                 const std::optional<std::string>& reason) {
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
  mark_recursive_change(ctx, card, words);
  mark_unread(card, read_whole);
  mark_hidden(card, shown, reason);
  auto started = approved_scratch(
      ctx,
      writable.empty()
          ? "Run this command in a protected environment: it can read your files but cannot change your project or "
            "the rest of your computer."
          : "Run this command in a protected environment: it can read your files and may change only the folders "
            "listed below (the Python environment it works on), not your project, the package caches shared with "
            "your other environments or the rest of your computer. pip and conda keep what they download in its "
            "temporary folder.",
      card);
  if (auto* refused = std::get_if<ToolResult>(&started)) return *refused;
  const std::optional<fs::path> scratch = std::get<fs::path>(started);
  // The program must be found before the sandbox starts, so that a
  // missing one is told as such.
  std::string program = words.front();
  if (program.find('/') == std::string::npos) program = core::which(program);
  RunOutcome run;
  std::vector<fs::path> bound;
  for (const auto& d : dirs) {
    std::error_code ec;
    if (fs::is_directory(d, ec)) bound.push_back(d);
  }
  const std::vector<fs::path> kept = command_kept_readonly(bound);
  // A file the environment shares with a package cache (and so with the
  // other environments made from it) is made the environment's own first:
  // a write in place reaches every name of a file, whatever is bound.
  const bool runnable = !program.empty() && ::access(program.c_str(), X_OK) == 0;
  const auto own = runnable ? ownfiles::make_own(bound, kept) : ownfiles::Outcome{};
  if (own.copied) ctx.call_meta["files_made_own"] = static_cast<std::int64_t>(own.copied);
  if (!runnable) {
    run = {spawn_failed(ctx), std::nullopt};
  } else if (own.failed) {
    run = {err("shared_file", change::with_snapshot_line(
                                  ctx, "The command was not run: " + own.failed->string() +
                                           " is also a file of another environment or of a package cache, and a "
                                           "copy of its own could not be made (" + std::strerror(own.error) + ").")),
           std::nullopt};
  } else {
    // The package caches of pip and conda are the scratch folder's: the
    // user's are shared with other environments (conda links their files
    // into each of them), so they stay read-only.
    core::Environment extra = {{"PIP_CACHE_DIR", (*scratch / "pip-cache").string()},
                               {"CONDA_PKGS_DIRS", (*scratch / "conda-pkgs").string()}};
    std::vector<std::string> run_words = words;
    std::vector<fs::path> needed = trial::interpreter_roots(program);
    std::optional<fs::path> net_dir;
    std::optional<cmdnet::Egress> egress;
    if (kind == "bwrap") {
      // The network namespace of the sandbox has nothing but its loopback:
      // the relay there takes the programs' connections to the engine's
      // proxy, which reaches the network and this computer's package
      // indexes for them, and nothing else of this computer.
      std::vector<std::string> pythons;
      for (const auto& [prefix_path, python] : envs) pythons.push_back(python);
      try {
        egress.emplace(*scratch / ".quorvel-net",
                       cmdnet::policy_for(cmdnet::endpoints_of(cmdnet::package_index_urls(pythons))));
        net_dir = *scratch / ".quorvel-net";
      } catch (const std::exception&) {
        // Without the proxy the command runs without a network.
      }
      const std::string self = core::self_executable();
      run_words = core::portrelay::relay_words(self, std::string(cmdnet::SANDBOX_DIR) + "/" + cmdnet::SOCKET_NAME,
                                               cmdnet::RELAY_PORT, words);
      needed.push_back(fs::path(self).parent_path());
      for (const auto& [k, v] : cmdnet::proxy_env()) extra[k] = v;
    }
    const auto prefix = cmdsandbox::prefix(kind, tool_path, *scratch, bound, ctx.project_root, hidden_paths(ctx),
                                           needed, kept, net_dir);
    ctx.call_meta["sandbox"] = "hardened";
    ctx.call_meta["command_tier"] = 1;
    audit_start(ctx);
    run = run_one(ctx, run_words, *scratch, *scratch, prefix, timeout, ctx.project_root, extra);
  }
  const bool removed = trial::remove_tree(*scratch);
  ToolResult r = run.result;
  if (!removed) append_line(r, CLEANUP_LINE);
  append_line(r, "os_sandbox: " + kind + " (hardened)");
  if (run.exit_code && *run.exit_code != 0 && refused_write(r.content)) append_line(r, SANDBOX_DENIED);
  r.mutated = true;
  return r;
}

ToolResult tier2(FixContext& ctx, const std::vector<std::string>& words, const std::string& shown, bool read_whole,
                 double timeout, const std::optional<std::string>& reason, bool in_project) {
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
  mark_recursive_change(ctx, extra, words);
  mark_unread(extra, read_whole);
  mark_hidden(extra, shown, reason);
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
  const fs::path backup = scriptbackup::folder(ctx.session_id, ctx.step);
  if (!write_backup(ctx, backup, baseline)) {
    guards.reset();
    trial::remove_tree(*scratch);
    ctx.call_meta["sandbox"] = "none";
    return change::changed_error("backup_failed",
                                 change::with_snapshot_line(ctx, "Could not save the backup of the project's scripts "
                                                                 "to disk, so nothing was run."));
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
  // A script that could not be put back keeps its original on disk.
  if (failed.empty()) scriptbackup::remove_folder(backup);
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
    append_line(r, "scripts_backup_kept: the originals are kept in " + backup.string());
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
    "working directory and TMPDIR, deleted afterwards; pip and conda cache there too) and the project's Python "
    "environment; it has network access through a proxy (pip, conda and R installs work) but no reach to desktop "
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
  // The environments only. A package cache is shared: conda hard-links its
  // files into every environment made from it, so a file of the cache and
  // the same file of another environment are one, and a write to either
  // would change both; the command's pip and conda cache in its scratch
  // folder instead.
  std::vector<fs::path> out;
  for (const auto& [prefix, python] : writable_envs(ctx)) out.push_back(prefix);
  return out;
}

std::vector<fs::path> command_kept_readonly(const std::vector<fs::path>& writable) {
  std::vector<fs::path> out;
  for (const auto& d : writable) {
    std::error_code ec;
    if (!fs::is_directory(d / "conda-meta", ec)) continue;
    // A conda installation's other environments, and its package cache,
    // whose files are theirs too.
    for (const char* shared : {"envs", "pkgs"}) {
      const auto st = fs::symlink_status(d / shared, ec);
      if (!ec && fs::is_directory(st)) out.push_back(d / shared);
    }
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
  for (const auto& p : ctx.scope.denied_file_links()) add(p);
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
  ctx.call_meta["command"] = card_command(shown).text;
  if (reason && core::utf8_code_points(*reason) > REASON_MAX_CHARS)
    return err("bad_arguments", "`reason` must be at most 300 characters.");
  // Relative words are judged where the command runs: the project folder
  // when asked for outside the sandbox, else a scratch folder (each made
  // under the commands root, named by 32 hex digits).
  std::optional<fs::path> run_dir;
  try {
    run_dir = outside && cwd == "project" ? ctx.project_root : trial::commands_root() / std::string(32, '0');
  } catch (...) {
  }
  const CommandVerdict verdict = judge_command(ctx, words, core::join(words, " "), run_dir);
  if (verdict.refused) return err("hard_blocked", "Refused: " + *verdict.refused + ".");
  std::error_code ec;
  if (!fs::is_directory(ctx.project_root, ec)) return err("no_project", "The project folder is not there.");
  double timeout = COMMAND_TIMEOUT_DEFAULT_S;
  if (args.contains("timeout_s") && args["timeout_s"].is_number())
    timeout = std::clamp(args["timeout_s"].get<double>(), 1.0, COMMAND_TIMEOUT_MAX_S);

  const bool whole = verdict.read_whole;
  if (outside) return tier2(ctx, words, shown, whole, timeout, reason, cwd == "project");
  if (auto sandbox = cmdsandbox::sandbox_kind())
    return tier1(ctx, words, shown, whole, timeout, sandbox->first, sandbox->second, reason);
  return tier2(ctx, words, shown, whole, timeout, reason, false);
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

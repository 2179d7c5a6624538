/*
 * Answers which platform the agent code acts for and does path work by that answer. An atomic
 * override, set by ScopedOs, comes before the compiled-in system, and separators, home folder and
 * executable lookup all go through it. Path functions edit text without touching the disk;
 * find_in_dir is the one that asks the file system.
 */
#include "quorvel/ai/agents/agentplatform.h"

#include "core/process.h"
#include "core/strutil.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

namespace quorvel::agentplatform {

namespace {

Os running_os() {
#if defined(_WIN32)
  return Os::Windows;
#elif defined(__APPLE__)
  return Os::Macos;
#elif defined(__linux__)
  return Os::Linux;
#else
  return Os::Other;
#endif
}

// -1: the running system; else an Os value.
std::atomic<int> g_override{-1};

// A backslash is an ordinary file name character off Windows, so it must not split paths there.
bool is_sep(char c) { return c == '/' || (windows() && c == '\\'); }

bool regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

Os os() {
  const int v = g_override.load();
  return v < 0 ? running_os() : static_cast<Os>(v);
}
bool windows() { return os() == Os::Windows; }
bool macos() { return os() == Os::Macos; }
char sep() { return windows() ? '\\' : '/'; }
char list_sep() { return windows() ? ';' : ':'; }

std::string join(const std::string& folder, std::initializer_list<std::string_view> parts) {
  char s = sep();
  if (windows() && folder.find('/') != std::string::npos && folder.find('\\') == std::string::npos) s = '/';
  std::string out = folder;
  for (std::string_view p : parts) {
    while (out.size() > 1 && is_sep(out.back())) out.pop_back();
    while (!p.empty() && is_sep(p.front())) p.remove_prefix(1);
    if (p.empty()) continue;
    if (!out.empty() && !is_sep(out.back())) out += s;
    out += p;
  }
  return out;
}

std::string dirname(const std::string& path) {
  size_t i = path.size();
  while (i > 0 && !is_sep(path[i - 1])) --i;
  if (i == 0) return "";
  size_t end = i - 1;
  while (end > 0 && is_sep(path[end - 1])) --end;
  // An end of 0 means nothing but separators came before the name, so the root is kept: /codex
  // gives /, while a//b gives a.
  return end == 0 ? path.substr(0, 1) : path.substr(0, end);
}

std::string basename(const std::string& path) {
  size_t i = path.size();
  while (i > 0 && !is_sep(path[i - 1])) --i;
  return path.substr(i);
}

std::string home() {
  if (windows())
    if (auto v = core::env_nonempty("USERPROFILE")) return *v;
  return core::env_get("HOME").value_or("");
}

std::string expand_home(const std::string& path) {
  if (path.empty() || path[0] != '~') return path;
  // Forms such as ~user/x name another user's home and are returned unchanged.
  if (path.size() > 1 && !is_sep(path[1])) return path;
  const std::string h = home();
  if (h.empty()) return path;
  return path.size() == 1 ? h : join(h, {std::string_view(path).substr(2)});
}

std::vector<std::string> path_entries(const std::optional<std::string>& path_value) {
  std::vector<std::string> out;
  if (!path_value) return out;
  for (auto& e : core::split(*path_value, list_sep()))
    if (!e.empty()) out.push_back(e);
  return out;
}

std::string find_in_dir(const std::string& folder, const std::string& name) {
  if (folder.empty() || name.empty()) return "";
  // Off Windows the execute permission decides and no extension is tried.
  if (!windows()) {
    const std::string p = join(folder, {name});
    return regular_file(p) && ::access(p.c_str(), X_OK) == 0 ? p : "";
  }
  std::vector<std::string> exts;
  for (auto& e : core::split(core::env_nonempty("PATHEXT").value_or(".COM;.EXE;.BAT;.CMD"), ';'))
    if (!e.empty()) exts.push_back(e);
  for (const auto& e : exts) {
    // Lower case comes first, then the spelling in PATHEXT, which matters where file names are
    // case-sensitive.
    for (const std::string& x : {core::to_lower_ascii(e), e}) {
      const std::string p = join(folder, {name + x});
      if (regular_file(p)) return p;
    }
  }
  return "";
}

ScopedOs::ScopedOs(Os os) {
  // Remembers the override it replaces, so scopes nest. They must end in reverse order, and as the
  // value is global, other threads see it too.
  const int prev = g_override.exchange(static_cast<int>(os));
  if (prev >= 0) saved_ = static_cast<Os>(prev);
}
ScopedOs::~ScopedOs() { g_override.store(saved_ ? static_cast<int>(*saved_) : -1); }

}  // namespace quorvel::agentplatform

#include "quorvel/project/trial/folderrepair.h"

#include "core/hashing.h"
#include "core/log.h"
#include "core/process.h"
#include "core/strutil.h"
#include "quorvel/base/sysprobe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace quorvel::folderrepair {

const std::vector<std::string> ERROR_CODES = {
    "repair_unsupported", "repair_token_invalid", "repair_target_rejected", "repair_in_progress",
    "repair_not_confirmed", "repair_cancelled",   "repair_not_elevated",    "repair_failed",
    "repair_has_links",   "repair_too_large"};
const std::vector<std::string> REASONS = {"not_absolute",      "unc",        "not_dir",        "drive_root",
                                          "home",              "home_ancestor", "home_known_folder", "system_dir",
                                          "inside_project",    "contains_project", "changed"};
const std::vector<std::string> HOME_KNOWN_FOLDERS = {"links",    "music",     "videos",    "appdata",  "desktop",
                                                     "contacts", "onedrive",  "pictures",  "searches", "documents",
                                                     "downloads", "favorites", "saved games"};
const std::vector<std::string> SYSTEM_DIR_VARIABLES = {"SystemRoot",        "windir",       "ProgramFiles",
                                                       "ProgramFiles(x86)", "ProgramW6432", "ProgramData"};

namespace {


std::string message_of(const std::string& code) {
  if (code == "repair_unsupported") return "这个系统上不能修复文件夹权限";
  if (code == "repair_token_invalid") return "修复按钮已失效，请重新运行脚本";
  if (code == "repair_target_rejected") return "这个文件夹不能由 Quorvel 修复";
  if (code == "repair_in_progress") return "修复正在进行";
  if (code == "repair_not_confirmed") return "修复需要在页面上确认";
  if (code == "repair_cancelled") return "已取消授权";
  if (code == "repair_not_elevated") return "没有拿到管理员权限";
  if (code == "repair_has_links") return "文件夹里有链接，不能自动修复";
  if (code == "repair_too_large") return "文件夹里的文件太多，不能自动修复";
  return "修复权限失败";
}

struct Record {
  std::string project;
  std::string path;
  std::string real;
  std::string file;
  double expiry = 0;
  bool in_flight = false;
};
struct Latest {
  std::string path, file;
  double at = 0;
};

std::mutex g_mu;
std::vector<std::pair<std::string, Record>> g_records;  // insertion order
std::map<std::string, Latest> g_latest;
std::map<std::string, std::set<std::string>> g_modules;
std::function<double()> g_clock;

double now() { return g_clock ? g_clock() : core::monotonic_seconds(); }

bool windows_platform(const std::string& platform) { return platform == "win32"; }

// The project environment key: resolved through links without requiring
// that it exists.
std::string project_key(const std::string& project) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::path(project), ec);
  std::string s = ec ? fs::absolute(project, ec).string() : p.string();
#ifdef _WIN32
  s = core::to_lower_ascii(s);
#endif
  return s;
}

std::string strip_trailing(std::string s) {
  while (s.size() > 1 && (s.back() == '/' || s.back() == '\\')) s.pop_back();
  return s;
}

// Absolute and case-folded as the platform does.
std::string normal(const std::string& path) {
  std::error_code ec;
  std::string s = fs::absolute(fs::path(path), ec).lexically_normal().string();
  if (ec) s = path;
#ifdef _WIN32
  s = core::to_lower_ascii(s);
#endif
  return strip_trailing(s);
}

std::optional<std::string> real_of(const std::string& path) {
  std::error_code ec;
  fs::path r = fs::canonical(fs::path(path), ec);
  if (ec) return std::nullopt;
  std::string s = r.string();
  if (core::starts_with(s, "\\\\?\\UNC\\")) return s;
  if (core::starts_with(s, "\\\\?\\")) s = s.substr(4);
  return s;
}

// `path` equals `root` or lies below it (both normalised).
bool under(const std::string& path, const std::string& root) {
  const std::string r = strip_trailing(root);
  if (path == r) return true;
  return path.size() > r.size() && path.compare(0, r.size(), r) == 0 && (path[r.size()] == '/' || path[r.size()] == '\\');
}

void purge_locked(double t) {
  g_records.erase(std::remove_if(g_records.begin(), g_records.end(),
                                 [&](const auto& r) { return !r.second.in_flight && r.second.expiry <= t; }),
                  g_records.end());
  while (g_records.size() > MAX_RECORDS) g_records.erase(g_records.begin());
}

Environment process_environment() {
  Environment env;
  for (const auto& name : SYSTEM_DIR_VARIABLES)
    if (const char* v = std::getenv(name.c_str())) env[name] = v;
  for (const char* name : {"SystemRoot", "windir"})
    if (const char* v = std::getenv(name)) env[name] = v;
  return env;
}

std::string system_root(const Environment& env) {
  for (const char* k : {"SystemRoot", "windir"}) {
    auto it = env.find(k);
    if (it != env.end() && !it->second.empty()) return it->second;
  }
  return "C:\\Windows";
}

// A PowerShell single-quoted literal.
std::string ps_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// UTF-16LE of a UTF-8 text.
std::string utf16le(const std::string& text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    long cp = core::decode_utf8(text, i);
    if (cp < 0) cp = 0xFFFD;
    auto put = [&](unsigned v) {
      out += static_cast<char>(v & 0xFF);
      out += static_cast<char>((v >> 8) & 0xFF);
    };
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put(0xD800 + (static_cast<unsigned>(cp) >> 10));
      put(0xDC00 + (static_cast<unsigned>(cp) & 0x3FF));
    } else {
      put(static_cast<unsigned>(cp));
    }
  }
  return out;
}

// The walk the elevated script runs with backup privileges before it
// changes anything: 0 for a clean tree, 201 for a link, 202 when the check
// itself failed, 203 for too many entries.
const char* REPAIR_WALK_SOURCE = R"CS(using System;
using System.Collections.Generic;
using System.ComponentModel;
using System.Runtime.InteropServices;
public static class RepairWalk {
  [StructLayout(LayoutKind.Sequential)] struct LUID { public uint Low; public int High; }
  [StructLayout(LayoutKind.Sequential)] struct TOKEN_PRIVILEGES { public uint Count; public LUID Luid; public uint Attributes; }
  [StructLayout(LayoutKind.Sequential)] struct FILE_ATTRIBUTE_TAG_INFO { public uint FileAttributes; public uint ReparseTag; }
  [DllImport("advapi32.dll", SetLastError = true)] static extern bool OpenProcessToken(IntPtr process, uint access, out IntPtr token);
  [DllImport("advapi32.dll", SetLastError = true, CharSet = CharSet.Unicode)] static extern bool LookupPrivilegeValue(string system, string name, out LUID luid);
  [DllImport("advapi32.dll", SetLastError = true)] static extern bool AdjustTokenPrivileges(IntPtr token, bool disableAll, ref TOKEN_PRIVILEGES state, uint length, IntPtr previous, IntPtr returned);
  [DllImport("kernel32.dll")] static extern IntPtr GetCurrentProcess();
  [DllImport("kernel32.dll", SetLastError = true)] static extern bool CloseHandle(IntPtr handle);
  [DllImport("kernel32.dll", SetLastError = true, CharSet = CharSet.Unicode)] static extern IntPtr CreateFileW(string name, uint access, uint share, IntPtr security, uint disposition, uint flags, IntPtr template);
  [DllImport("kernel32.dll", SetLastError = true)] static extern bool GetFileInformationByHandleEx(IntPtr file, int infoClass, out FILE_ATTRIBUTE_TAG_INFO info, uint size);
  [DllImport("kernel32.dll", SetLastError = true)] static extern bool GetFileInformationByHandleEx(IntPtr file, int infoClass, IntPtr buffer, uint size);
  static bool Enable(string privilege) {
    IntPtr token;
    if (!OpenProcessToken(GetCurrentProcess(), 0x28, out token)) return false;
    try {
      LUID luid;
      if (!LookupPrivilegeValue(null, privilege, out luid)) return false;
      TOKEN_PRIVILEGES tp = new TOKEN_PRIVILEGES();
      tp.Count = 1; tp.Luid = luid; tp.Attributes = 2;
      if (!AdjustTokenPrivileges(token, false, ref tp, 0, IntPtr.Zero, IntPtr.Zero)) return false;
      return Marshal.GetLastWin32Error() == 0;
    } finally { CloseHandle(token); }
  }
  public static int Run(string root, int limit) {
    try {
      if (!Enable("SeBackupPrivilege")) return 202;
      Enable("SeRestorePrivilege");
      Stack<string> stack = new Stack<string>();
      stack.Push(root);
      int count = 0;
      IntPtr buffer = Marshal.AllocHGlobal(65536);
      try {
        while (stack.Count > 0) {
          string folder = stack.Pop();
          IntPtr h = CreateFileW("\\\\?\\" + folder, 0x81, 7, IntPtr.Zero, 3, 0x02200000, IntPtr.Zero);
          if (h == new IntPtr(-1)) return 202;
          try {
            FILE_ATTRIBUTE_TAG_INFO tag;
            if (!GetFileInformationByHandleEx(h, 9, out tag, (uint)Marshal.SizeOf(typeof(FILE_ATTRIBUTE_TAG_INFO)))) return 202;
            if ((tag.FileAttributes & 0x400) != 0) return 201;
            if ((tag.FileAttributes & 0x10) == 0) return 202;
            int infoClass = 11;
            while (true) {
              if (!GetFileInformationByHandleEx(h, infoClass, buffer, 65536)) {
                if (Marshal.GetLastWin32Error() == 18) break;
                return 202;
              }
              infoClass = 10;
              int offset = 0;
              while (true) {
                IntPtr rec = IntPtr.Add(buffer, offset);
                int next = Marshal.ReadInt32(rec, 0);
                uint attributes = (uint)Marshal.ReadInt32(rec, 56);
                int nameBytes = Marshal.ReadInt32(rec, 60);
                string name = Marshal.PtrToStringUni(IntPtr.Add(rec, 104), nameBytes / 2);
                if (name != "." && name != "..") {
                  count++;
                  if (count > limit) return 203;
                  if ((attributes & 0x400) != 0) return 201;
                  if ((attributes & 0x10) != 0) stack.Push(folder.TrimEnd('\\') + "\\" + name);
                }
                if (next == 0) break;
                offset += next;
              }
            }
          } finally { CloseHandle(h); }
        }
      } finally { Marshal.FreeHGlobal(buffer); }
      return 0;
    } catch (Exception) { return 202; }
  }
}
)CS";

}  // namespace

RepairError::RepairError(const std::string& code, std::string r)
    : Error(code, message_of(code), status_for(code)), reason(std::move(r)) {}

int RepairError::status_for(const std::string& code) {
  static const std::map<std::string, int> table = {
      {"repair_unsupported", 400}, {"repair_token_invalid", 410}, {"repair_target_rejected", 403},
      {"repair_not_confirmed", 403}, {"repair_in_progress", 409}, {"repair_cancelled", 409},
      {"repair_not_elevated", 409}, {"repair_failed", 500},       {"repair_has_links", 409},
      {"repair_too_large", 409}};
  auto it = table.find(code);
  return it == table.end() ? 500 : it->second;
}

bool supported(const std::string& platform) { return windows_platform(platform); }

std::string current_platform() { return sysprobe::host_os() == "windows" ? "win32" : sysprobe::host_os(); }

void set_clock_for_tests(std::function<double()> clock) { g_clock = std::move(clock); }

std::optional<std::string> issue(const std::string& project, const std::string& path, const std::string& file,
                                 const std::string& platform) {
  if (!supported(platform) || project.empty() || path.empty()) return std::nullopt;
  auto real = real_of(path);
  if (!real) return std::nullopt;
  const std::string key = project_key(project);
  const std::string token = core::base64url_nopad(core::random_bytes(24));
  std::lock_guard<std::mutex> g(g_mu);
  const double t = now();
  const std::string nreal = normal(*real);
  g_records.erase(std::remove_if(g_records.begin(), g_records.end(),
                                 [&](const auto& r) {
                                   return r.second.project == key && normal(r.second.real) == nreal && !r.second.in_flight;
                                 }),
                  g_records.end());
  g_records.push_back({token, Record{key, path, *real, file, t + TOKEN_TTL, false}});
  g_latest[key] = Latest{path, file, t};
  purge_locked(t);
  return token;
}

std::optional<std::string> issue_latest(const std::string& project, const std::string& platform) {
  if (!supported(platform)) return std::nullopt;
  Latest l;
  {
    std::lock_guard<std::mutex> g(g_mu);
    auto it = g_latest.find(project_key(project));
    if (it == g_latest.end() || now() - it->second.at > LATEST_TTL) return std::nullopt;
    l = it->second;
  }
  return issue(project, l.path, l.file, platform);
}

void note_unreadable_module(const std::string& project, const std::string& module) {
  if (module.empty()) return;
  std::lock_guard<std::mutex> g(g_mu);
  g_modules[project_key(project)].insert(module);
}

std::set<std::string> unreadable_modules(const std::string& project) {
  std::lock_guard<std::mutex> g(g_mu);
  auto it = g_modules.find(project_key(project));
  return it == g_modules.end() ? std::set<std::string>{} : it->second;
}

void reset() {
  std::lock_guard<std::mutex> g(g_mu);
  g_records.clear();
  g_latest.clear();
  g_modules.clear();
}

std::string validate_target(const std::string& path, const std::optional<std::string>& project,
                            const std::optional<std::string>& home, const std::optional<Environment>& environment,
                            const std::optional<std::string>& expected_real) {
  auto reject = [](const char* reason) { return RepairError("repair_target_rejected", reason); };
  if (path.empty() || path.find('\0') != std::string::npos) throw reject("not_absolute");
  if (core::starts_with(path, "\\\\") || core::starts_with(path, "//")) throw reject("unc");
  std::error_code ec;
  if (!fs::path(path).is_absolute()) throw reject("not_absolute");
  if (!fs::is_directory(path, ec)) throw reject("not_dir");
  auto real = real_of(path);
  if (!real || core::starts_with(*real, "\\\\")) throw reject("unc");
  if (expected_real && normal(*real) != normal(*expected_real)) throw reject("changed");
  const std::string target = normal(*real);
  if (fs::path(target).parent_path() == fs::path(target) || fs::path(target).relative_path().empty())
    throw reject("drive_root");
  std::string home_dir = home ? *home : core::env_get("HOME").value_or(core::env_get("USERPROFILE").value_or(""));
  if (!home_dir.empty()) {
    const std::string h = normal(real_of(home_dir).value_or(home_dir));
    if (target == h) throw reject("home");
    if (under(h, target)) throw reject("home_ancestor");
    if (normal(fs::path(target).parent_path().string()) == h &&
        core::contains(HOME_KNOWN_FOLDERS, core::to_lower_ascii(fs::path(target).filename().string())))
      throw reject("home_known_folder");
  }
  const Environment env = environment ? *environment : process_environment();
  for (const auto& var : SYSTEM_DIR_VARIABLES) {
    auto it = env.find(var);
    if (it == env.end() || it->second.empty()) continue;
    const std::string sys = normal(real_of(it->second).value_or(it->second));
    if (under(target, sys) || under(sys, target)) throw reject("system_dir");
  }
  if (project && !project->empty()) {
    const std::string p = normal(real_of(*project).value_or(*project));
    if (under(target, p)) throw reject("inside_project");
    if (under(p, target)) throw reject("contains_project");
  }
  return *real;
}

bool still_unreadable(const std::string& file) {
  if (file.empty()) return false;
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return false;
  }
  return errno == EACCES || errno == EPERM;
}

void scan_for_links(const fs::path& folder, long limit) {
  std::vector<fs::path> stack{folder};
  long count = 0;
  while (!stack.empty()) {
    const fs::path dir = stack.back();
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) {
      if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) continue;
      throw fs::filesystem_error("列不出文件夹", dir, ec);
    }
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      if (++count > limit) throw RepairError("repair_too_large");
      struct stat st;
      if (::lstat(it->path().c_str(), &st) != 0 || S_ISLNK(st.st_mode)) throw RepairError("repair_has_links");
      if (S_ISDIR(st.st_mode)) stack.push_back(it->path());
    }
  }
}

Commands build_commands(const std::string& folder, const Environment& environment) {
  const std::string icacls = system_root(environment) + "\\System32\\icacls.exe";
  return {{icacls, folder, "/setowner", "*S-1-5-32-544", "/T", "/C", "/L", "/Q"},
          {icacls, folder, "/reset", "/T", "/C", "/L", "/Q"}};
}

std::string elevated_script(const Commands& commands, const std::string& folder) {
  std::vector<std::string> lines;
  lines.push_back("try { Add-Type -TypeDefinition @'");
  for (const auto& l : core::split(REPAIR_WALK_SOURCE, '\n')) lines.push_back(l);
  lines.push_back("'@ } catch { exit " + std::to_string(EXIT_CHECK_FAILED) + " }");
  lines.push_back("$r = [RepairWalk]::Run(" + ps_quote(folder) + ", " + std::to_string(MAX_ENTRIES) +
                  "); if ($r -ne 0) { exit $r }");
  for (const auto& cmd : commands) {
    std::vector<std::string> quoted;
    for (const auto& a : cmd) quoted.push_back(ps_quote(a));
    lines.push_back("& " + core::join(quoted, " ") + " | Out-Null");
    lines.push_back("if ($LASTEXITCODE -ne 0) { exit $LASTEXITCODE }");
  }
  lines.push_back("exit 0");
  return core::join(lines, "\n");
}

std::pair<std::string, std::string> build_elevated_launch(const Commands& commands, const Environment& environment,
                                                          const std::string& folder) {
  const std::string program = system_root(environment) + "\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
  const std::string encoded = core::base64_encode(utf16le(elevated_script(commands, folder)));
  return {program, "-NoProfile -NonInteractive -WindowStyle Hidden -EncodedCommand " + encoded};
}

RunOutcome shell_execute_runner(const Commands&, const Environment&, const std::string&) {
  // Elevation through the shell's "runas" verb exists only on Windows.
  return RunOutcome{"unavailable", 0};
}

Json run_repair(const std::string& token, const std::string& project, const RepairOptions& options) {
  if (!supported(options.platform)) throw RepairError("repair_unsupported");
  const std::string key = project_key(project);
  Record rec;
  {
    std::lock_guard<std::mutex> g(g_mu);
    purge_locked(options.clock ? options.clock() : now());
    auto it = std::find_if(g_records.begin(), g_records.end(), [&](const auto& r) { return r.first == token; });
    if (it == g_records.end() || it->second.project != key) throw RepairError("repair_token_invalid");
    if (it->second.in_flight) throw RepairError("repair_in_progress");
    it->second.in_flight = true;
    rec = it->second;
  }
  bool consume = false;
  auto finish = [&] {
    std::lock_guard<std::mutex> g(g_mu);
    auto it = std::find_if(g_records.begin(), g_records.end(), [&](const auto& r) { return r.first == token; });
    if (it == g_records.end()) return;
    if (consume)
      g_records.erase(it);
    else
      it->second.in_flight = false;
  };
  try {
    const Environment env = options.environment ? *options.environment : process_environment();
    std::string real;
    try {
      real = validate_target(rec.path, project, options.home, env, rec.real);
    } catch (const RepairError&) {
      consume = true;
      throw;
    }
    auto unreadable = options.still_unreadable ? options.still_unreadable : still_unreadable;
    if (!rec.file.empty() && !unreadable(rec.file)) {
      consume = true;
      finish();
      return Json{{"repaired", false}};
    }
    try {
      scan_for_links(real);
    } catch (const RepairError&) {
      consume = true;
      throw;
    }
    const Commands commands = build_commands(real, env);
    RunOutcome out = options.runner ? options.runner(commands) : shell_execute_runner(commands, env, real);
    if (out.status == "cancelled") throw RepairError("repair_cancelled");
    if (out.status != "done") throw RepairError("repair_not_elevated");
    consume = true;
    if (out.exit_code == EXIT_LINKS) throw RepairError("repair_has_links");
    if (out.exit_code == EXIT_TOO_MANY) throw RepairError("repair_too_large");
    if (out.exit_code != 0 || (!rec.file.empty() && unreadable(rec.file))) throw RepairError("repair_failed");
    finish();
    return Json{{"repaired", true}};
  } catch (...) {
    finish();
    throw;
  }
}

}  // namespace quorvel::folderrepair

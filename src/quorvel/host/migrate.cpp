/*
 * Copies the user data of a former program into the engine's folders, merges its configuration,
 * and can take the copied files back out. make_plan compares both sides without writing; execute
 * carries the plan out and saves a report; rollback reads that report to learn which files to
 * delete. Existing targets are not overwritten by the copy: they are sorted into identical and
 * conflicting ones. doctor_migration_actions is the command-line front with text or JSON output
 * and exit codes, and vexmund_note offers the migration until a report exists.
 */
#include "quorvel/host/migrate.h"

#include "core/atomicio.h"
#include "core/makefolders.h"
#include "core/strutil.h"
#include "quorvel/base/config.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <iostream>
#include <set>
#include <system_error>

namespace quorvel::migrate {

namespace {

constexpr const char* REPORT_DIR = "migration";
constexpr const char* REPORT_NAME = "from-vexmund.json";

// Former data items: the place in the former data folder and the place in
// the data folder. The AI history database and its snapshots go under
// `cache`, where their readers look for them.
struct Item {
  const char* source;
  const char* target;
};
// An item may be a file or a folder; make_plan looks which it is. A folder's files keep their
// relative paths under the new place.
constexpr Item ITEMS[] = {
    {"layouts", "layouts"},
    {"baked_overrides", "baked_overrides"},
    {"baked_overrides.json", "baked_overrides.json"},
    {"ai_history.sqlite3", "cache/ai_history.sqlite3"},
    {"ai_snapshots", "cache/ai_snapshots"},
};

const char* const REASON_LEGACY_UNREADABLE = "旧配置读不出来: ";
const char* const REASON_LEGACY_NOT_OBJECT = "旧配置不是 JSON 对象";
const char* const REASON_TARGET_DAMAGED = "Quorvel 配置存在但读不出来，跳过合并";
const char* const REASON_NO_REPORT = "没有迁移报告，无可回滚";
const char* const REASON_REPORT_UNREADABLE = "迁移报告读不出来: ";

const char* const NOTE_TEXT =
    "检测到 Vexmund 0.7 的用户数据。运行 `quorvel doctor --migrate` 可把配置/布局/版本历史/AI 记录迁入 Quorvel"
    "（只复制不覆盖，旧数据一个字节不动；--dry-run 先看计划）";

Platform running_platform() {
#if defined(__APPLE__)
  return Platform::MacOS;
#elif defined(_WIN32)
  return Platform::Windows;
#else
  return Platform::Linux;
#endif
}

// A variable that is set and not empty, from the map or the process.
std::optional<std::string> env_value(const core::Environment* env, const char* name) {
  // A null map stands for the environment of the process itself.
  if (!env) return core::env_nonempty(name);
  auto it = env->find(name);
  if (it == env->end() || it->second.empty()) return std::nullopt;
  return it->second;
}

// USERPROFILE is asked for Windows only, with HOME as the next choice and "/" as the last, so the
// result is never empty.
std::string home_of(Platform platform, const core::Environment* env) {
  if (platform == Platform::Windows) {
    if (auto h = env_value(env, "USERPROFILE")) return *h;
  }
  if (auto h = env_value(env, "HOME")) return *h;
  return "/";
}

// Joins folder names by the separator of the platform asked for.
fs::path join_for(Platform platform, const std::string& base, const std::string& name) {
  // On a POSIX host fs::path joins with '/', so a Windows path asked for there is built as text:
  // base "C:\Users\a" and name "Vexmund" give "C:\Users\a\Vexmund". A base that already ends in a
  // separator gets no second one.
  if (platform != Platform::Windows || running_platform() == Platform::Windows) return fs::path(base) / name;
  std::string b = base;
  if (!b.empty() && b.back() != '\\' && b.back() != '/') b += '\\';
  return fs::path(b + name);
}

struct Entry {
  std::string rel;   // relative to the data folder, '/' separators
  fs::path source;   // the former file
};

struct Plan {
  fs::path legacy_config, legacy_data, target_config, target_data;
  std::vector<Entry> copies;
  // Both lists hold paths relative to the data folder. A conflict is a target that exists and
  // could not be shown to have the same bytes; execute adds those that turn up while it copies.
  std::vector<std::string> conflicts, identical;
  std::optional<fs::path> config_merge;

  // Identical files count as something found, so a repeated run after a full copy does not claim
  // that there was no former data.
  bool nothing_to_migrate() const {
    return !config_merge && copies.empty() && conflicts.empty() && identical.empty();
  }
  Json to_json() const {
    Json j = Json::object();
    j["legacy_config_dir"] = legacy_config.string();
    j["legacy_data_dir"] = legacy_data.string();
    j["target_config_dir"] = target_config.string();
    j["target_data_dir"] = target_data.string();
    Json c = Json::array();
    for (const auto& e : copies) c.push_back(e.rel);
    j["copies"] = c;
    j["conflicts"] = conflicts;
    j["identical"] = identical;
    j["config_merge"] = config_merge ? Json(config_merge->string()) : Json(nullptr);
    j["nothing_to_migrate"] = nothing_to_migrate();
    return j;
  }
};

bool hidden(const std::string& name) { return !name.empty() && name[0] == '.'; }

// Every file below a folder, hidden files and folders left out, as paths
// relative to the folder with '/' separators, sorted.
std::vector<std::string> files_below(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  if (ec) return out;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    std::error_code type_ec;
    if (hidden(name)) {
      // Without this call the iterator would still descend into the hidden folder on the next
      // step; skipping the entry alone leaves out only its name.
      if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) it.disable_recursion_pending();
      continue;
    }
    // is_regular_file follows links, so a link to a file is listed, whereas the iterator's options
    // do not let it enter a linked folder.
    if (it->is_regular_file(type_ec)) out.push_back(it->path().lexically_relative(root).generic_string());
  }
  // Directory order is unspecified; sorting makes the plan and the report come out in the same
  // order each time.
  std::sort(out.begin(), out.end());
  return out;
}

// Looks at the entry itself and not at what a link points to, so a dangling link counts as
// existing and its place is not taken.
bool exists_entry(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

bool same_bytes(const fs::path& a, const fs::path& b) {
  std::error_code ec1, ec2;
  auto sa = fs::file_size(a, ec1), sb = fs::file_size(b, ec2);
  // Files of different size are told apart without reading them. A file that cannot be measured or
  // read counts as different, which makes it a conflict and leaves the target alone.
  if (ec1 || ec2 || sa != sb) return false;
  auto ta = atomicio::try_read_file(a), tb = atomicio::try_read_file(b);
  return ta && tb && *ta == *tb;
}

// Compares the former folders with the engine's and only reads. For example, "ai_history.sqlite3"
// in the former data folder is checked against "cache/ai_history.sqlite3" in the new one and lands
// in copies, identical or conflicts.
Plan make_plan() {
  Plan plan;
  plan.legacy_config = legacy_config_dir();
  plan.legacy_data = legacy_data_dir();
  plan.target_config = config::config_dir();
  plan.target_data = config::data_dir();
  for (const auto& item : ITEMS) {
    fs::path src = plan.legacy_data / item.source;
    std::error_code ec;
    std::vector<std::pair<std::string, fs::path>> files;
    if (fs::is_directory(src, ec)) {
      for (const auto& rel : files_below(src))
        files.emplace_back(std::string(item.target) + "/" + rel, src / fs::path(rel));
    } else if (fs::is_regular_file(src, ec)) {
      files.emplace_back(item.target, src);
    }
    for (auto& [rel, source] : files) {
      fs::path target = plan.target_data / fs::path(rel);
      if (!exists_entry(target)) plan.copies.push_back({rel, source});
      else if (same_bytes(source, target)) plan.identical.push_back(rel);
      else plan.conflicts.push_back(rel);
    }
  }
  fs::path cfg = plan.legacy_config / "config.json";
  std::error_code ec;
  // The configuration is not in the copy list, because it is merged key by key into the one that
  // may already exist.
  if (fs::is_regular_file(cfg, ec)) plan.config_merge = cfg;
  return plan;
}

// Local time without a zone offset, as in "2000-01-31T08:05:09".
std::string local_time_text() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

[[noreturn]] void throw_errno(int e, const std::string& what) {
  throw std::system_error(e, std::generic_category(), what);
}

// Copies one file to a target that must not exist yet, with its time stamps
// and permission bits. Answers false when the target appeared meanwhile. A
// failed copy removes its half-written target.
bool copy_new_file(const fs::path& source, const fs::path& target) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw_errno(errno, "cannot read " + source.string());
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    int e = errno;
    ::close(in);
    throw_errno(e, "cannot read " + source.string());
  }
  // O_EXCL lets the kernel decide in one step whether the name is free, which closes the gap
  // between the caller's check and this call. Mode 0600 keeps the content private until the
  // source's permission bits are set at the end.
  int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    // errno is saved first because close may change it.
    int e = errno;
    ::close(in);
    // Another writer took the name first; execute records this as a conflict instead of an error.
    if (e == EEXIST) return false;
    throw_errno(e, "cannot create " + target.string());
  }
  // Does not return, since throw_errno throws. Unlinking is right here because O_EXCL has shown
  // that this call created the target. The error number comes in as an argument, read before the
  // clean-up calls can change errno.
  auto fail = [&](int e, const std::string& what) {
    ::close(in);
    ::close(out);
    ::unlink(target.c_str());
    throw_errno(e, what);
  };
  char buf[1 << 16];
  while (true) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno, "cannot read " + source.string());
    }
    if (n == 0) break;
    ssize_t off = 0;
    // write may accept fewer bytes than asked: with 65536 read and 40000 taken, the next turn
    // writes the remaining 25536.
    while (off < n) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        fail(errno, "cannot write " + target.string());
      }
      off += w;
    }
  }
  // fchmod is not subject to the umask, unlike the mode given to open. The mask 07777 drops the
  // file-type bits of st_mode.
  if (::fchmod(out, st.st_mode & 07777) != 0) fail(errno, "cannot set permissions of " + target.string());
  // Set after the last write, because writing would move the modification time again.
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(out, times) != 0) fail(errno, "cannot set times of " + target.string());
  ::close(in);
  // Some file systems report a failed write only at close. The descriptors are already given up at
  // this point, so fail, which closes both, cannot be used.
  if (::close(out) != 0) {
    int e = errno;
    ::unlink(target.c_str());
    throw_errno(e, "cannot write " + target.string());
  }
  return true;
}

// Writes JSON (indent 2, non-ASCII as itself) through "<path>.tmp" and a
// rename.
void write_via_tmp(const fs::path& path, const Json& value) {
  std::string bytes = core::dump_json(value, {core::DumpOptions::Separators::Python, 2, false, false});
  fs::path tmp = path;
  tmp += ".tmp";
  // The temporary file lies beside the target, so the rename stays within one folder and swaps the
  // name in one step: readers see the old content or the new. O_TRUNC reuses a leftover of the
  // same name.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw_errno(errno, "cannot create " + tmp.string());
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      throw_errno(e, "cannot write " + tmp.string());
    }
    off += static_cast<size_t>(n);
  }
  // The rename runs only if close succeeded, so a file whose write failed late does not replace
  // the target.
  if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    throw_errno(e, "cannot write " + path.string());
  }
}

// "/home/a/proj" gives "proj"; "/" has nothing after its slash and is returned as it is.
std::string folder_name(const std::string& normal) {
  auto slash = normal.find_last_of('/');
  std::string name = slash == std::string::npos ? normal : normal.substr(slash + 1);
  return name.empty() ? normal : name;
}

// Control flow out of the configuration transaction without a save.
struct LeaveUnsaved {
  std::optional<std::string> reason;  // set when the merge failed
};

Json merge_failed(const std::string& reason) {
  Json j = Json::object();
  j["merged"] = false;
  j["reason"] = reason;
  return j;
}

// Fills the engine's configuration with what the former one has and the
// engine's lacks; never changes a value that is there.
Json merge_config(const fs::path& legacy_file) {
  Json legacy;
  try {
    // Read before the lock is taken, so an unusable former file ends the merge without touching
    // the engine's configuration.
    legacy = core::parse_json(atomicio::read_file(legacy_file));
  } catch (const std::exception& e) {
    return merge_failed(std::string(REASON_LEGACY_UNREADABLE) + e.what());
  }
  if (!legacy.is_object()) return merge_failed(REASON_LEGACY_NOT_OBJECT);

  Json added = Json::object();
  bool changed = false;
  try {
    // Under the configuration's two locks: the in-process lock and the
    // cross-process lock file keep a running engine from saving between
    // this read and the write.
    config::with_lock([&] {
      Json current = Json::object();
      fs::path path = config::config_path();
      // Without an existing file the merge starts from an empty object and takes over what the
      // former one has.
      if (exists_entry(path)) {
        auto text = atomicio::try_read_file(path);
        auto parsed = text ? core::try_parse_json(*text) : std::nullopt;
        // A damaged configuration (unreadable, not JSON, not an object) is
        // never replaced by the merge.
        if (!parsed || !parsed->is_object()) throw LeaveUnsaved{REASON_TARGET_DAMAGED};
        current = *parsed;
      }
      Json result = current;

      // Recent projects: the engine's own entries first; former text
      // entries become records, appended while the list has room.
      int recent_added = 0;
      if (legacy.contains("recent_projects") && legacy["recent_projects"].is_array()) {
        Json list = result.contains("recent_projects") && result["recent_projects"].is_array()
                        ? result["recent_projects"]
                        : Json::array();
        // Holds normalised paths from both entry forms, plain text and objects with a "path", so
        // one project written in two ways is recognised as the same.
        std::set<std::string> known;
        for (const auto& e : list) {
          if (e.is_string()) known.insert(config::normal_path(e.get<std::string>()));
          else if (e.is_object() && e.contains("path") && e["path"].is_string())
            known.insert(config::normal_path(e["path"].get<std::string>()));
        }
        long long now = core::now_ms();
        for (const auto& e : legacy["recent_projects"]) {
          // The former list is walked from its start, so when there is room for two more, its
          // first two new paths get in and the rest are dropped.
          if (static_cast<int>(list.size()) >= config::RECENT_KEEP) break;
          if (!e.is_string()) continue;
          std::string key = config::normal_path(e.get<std::string>());
          if (key.empty() || known.count(key)) continue;
          // Adding the key here also drops repeats within the former list.
          known.insert(key);
          Json rec = Json::object();
          rec["path"] = key;
          rec["name"] = folder_name(key);
          rec["last_opened"] = now;
          list.push_back(rec);
          ++recent_added;
        }
        // Stored only when something was added, so that the comparison with the current
        // configuration below finds no difference otherwise.
        if (recent_added) result["recent_projects"] = list;
      }

      int projects_added = 0;
      if (legacy.contains("projects") && legacy["projects"].is_object()) {
        Json projects = result.contains("projects") && result["projects"].is_object() ? result["projects"]
                                                                                       : Json::object();
        for (auto it = legacy["projects"].begin(); it != legacy["projects"].end(); ++it) {
          // A project's settings are taken whole or not at all; nothing is merged inside a project
          // that both sides know.
          if (projects.contains(it.key())) continue;
          projects[it.key()] = it.value();
          ++projects_added;
        }
        if (projects_added) result["projects"] = projects;
      }

      Json keys = Json::array();
      for (auto it = legacy.begin(); it != legacy.end(); ++it) {
        // These two were merged entry by entry above; the remaining keys are copied whole if the
        // engine's configuration lacks them.
        if (it.key() == "recent_projects" || it.key() == "projects") continue;
        if (result.contains(it.key())) continue;
        result[it.key()] = it.value();
        keys.push_back(it.key());
      }

      // Filled in before the possible throw below, so the counts are reported even when nothing is
      // saved.
      added["recent_projects"] = recent_added;
      added["projects"] = projects_added;
      added["top_level_keys"] = keys;
      changed = result != current;
      // Leaves without writing, so an unchanged configuration file keeps its content and time
      // stamp.
      if (!changed) throw LeaveUnsaved{};
      write_via_tmp(path, result);
    });
  } catch (const LeaveUnsaved& leave) {
    // Without a reason this is the unchanged case, which goes on to the normal result below.
    if (leave.reason) return merge_failed(*leave.reason);
  } catch (const std::exception& e) {
    // The lock could not be had or the file could not be written: the
    // merge fails, the copied files stay reported.
    return merge_failed(e.what());
  }
  Json j = Json::object();
  j["merged"] = true;
  j["added"] = added;
  j["changed"] = changed;
  return j;
}

// Whether a path, links followed, lies inside a folder (also resolved).
bool resolves_inside(const fs::path& path, const fs::path& folder) {
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  if (ec) return false;
  fs::path root = fs::canonical(folder, ec);
  if (ec) return false;
  auto r = root.begin(), p = real.begin();
  for (; r != root.end(); ++r, ++p)
    if (p == real.end() || *p != *r) return false;
  // The path must go on past the folder: the folder itself does not count as inside.
  return p != real.end();
}

void print_json_line(const Json& j) { std::cout << core::dump_json(j) << std::endl; }

}  // namespace

// The override variable wins on each platform. Without arguments the function answers for the
// running platform and the process environment; with them it can work out another platform's path.
fs::path legacy_config_dir(std::optional<Platform> platform, const core::Environment* env) {
  if (auto o = env_value(env, "QUORVEL_MIGRATE_LEGACY_CONFIG_DIR")) return *o;
  Platform p = platform.value_or(running_platform());
  std::string home = home_of(p, env);
  switch (p) {
    case Platform::MacOS:
      return fs::path(home) / "Library" / "Application Support" / "Vexmund";
    case Platform::Windows:
      return join_for(p, env_value(env, "APPDATA").value_or(home), "Vexmund");
    case Platform::Linux:
      break;
  }
  if (auto x = env_value(env, "XDG_CONFIG_HOME")) return fs::path(*x) / "vexmund";
  return fs::path(home) / ".config" / "vexmund";
}

// Follows the same order as legacy_config_dir, except that Windows asks LOCALAPPDATA before
// APPDATA. On macOS both functions give the same folder unless overridden.
fs::path legacy_data_dir(std::optional<Platform> platform, const core::Environment* env) {
  if (auto o = env_value(env, "QUORVEL_MIGRATE_LEGACY_DATA_DIR")) return *o;
  Platform p = platform.value_or(running_platform());
  std::string home = home_of(p, env);
  switch (p) {
    case Platform::MacOS:
      return fs::path(home) / "Library" / "Application Support" / "Vexmund";
    case Platform::Windows: {
      auto base = env_value(env, "LOCALAPPDATA");
      if (!base) base = env_value(env, "APPDATA");
      return join_for(p, base.value_or(home), "Vexmund");
    }
    case Platform::Linux:
      break;
  }
  if (auto x = env_value(env, "XDG_DATA_HOME")) return fs::path(*x) / "vexmund";
  return fs::path(home) / ".local" / "share" / "vexmund";
}

bool legacy_found() {
  std::error_code ec1, ec2;
  return fs::is_directory(legacy_config_dir(), ec1) || fs::is_directory(legacy_data_dir(), ec2);
}

fs::path report_path() { return config::data_dir() / REPORT_DIR / REPORT_NAME; }

Json build_plan() { return make_plan().to_json(); }

Json execute(bool dry_run) {
  Plan plan = make_plan();
  Json created = Json::array();
  Json config_result = nullptr;
  // Captures by reference, so a call shows the state at that moment: after copying, the plan also
  // holds the late conflicts.
  auto report = [&] {
    Json r = Json::object();
    r["when"] = local_time_text();
    r["dry_run"] = dry_run;
    r["plan"] = plan.to_json();
    r["created"] = created;
    r["config"] = config_result;
    if (config_result.is_object() && core::json_bool(config_result, "changed")) r["created_config_backup"] = nullptr;
    return r;
  };
  // A dry run ends here with the plan filled in, an empty created list and a null configuration
  // result; no folder or report is written.
  if (plan.nothing_to_migrate() || dry_run) return report();

  std::vector<Entry> to_copy = plan.copies;
  for (const auto& e : to_copy) {
    fs::path target = plan.target_data / fs::path(e.rel);
    core::makefolders::make(target.parent_path());
    // The target may have appeared since the plan was made. Such a file stays in the plan's copies
    // and is added to its conflicts, while created tells what was really written.
    if (exists_entry(target) || !copy_new_file(e.source, target)) {
      plan.conflicts.push_back(e.rel);
      continue;
    }
    // Added only after the copy succeeded, because rollback deletes the files named in this list.
    created.push_back(e.rel);
  }
  if (plan.config_merge) config_result = merge_config(*plan.config_merge);

  bool config_changed = config_result.is_object() && core::json_bool(config_result, "changed");
  fs::path rp = report_path();
  Json r = report();
  // A repeated run that changed nothing keeps the earlier report; writing its empty created list
  // would lose the names that rollback needs.
  if (!created.empty() || config_changed || !exists_entry(rp)) {
    core::makefolders::make(rp.parent_path());
    write_via_tmp(rp, r);
  }
  return r;
}

// Undoes the file copies listed in the saved report, then removes the report. Values merged into
// the configuration stay there.
Json rollback() {
  Json result = Json::object();
  fs::path rp = report_path();
  if (!exists_entry(rp)) {
    result["rolled_back"] = false;
    result["reason"] = REASON_NO_REPORT;
    return result;
  }
  Json report;
  try {
    report = core::parse_json(atomicio::read_file(rp));
    if (!report.is_object()) throw std::runtime_error("not a JSON object");
  } catch (const std::exception& e) {
    result["rolled_back"] = false;
    result["reason"] = std::string(REASON_REPORT_UNREADABLE) + e.what();
    return result;
  }

  fs::path data = config::data_dir().lexically_normal();
  // A normalised path with a trailing slash has no filename: "/x/data/" becomes "/x/data".
  if (!data.has_filename()) data = data.parent_path();
  Json removed = Json::array(), not_found = Json::array();
  Json created = report.contains("created") && report["created"].is_array() ? report["created"] : Json::array();
  for (const auto& entry : created) {
    if (!entry.is_string()) continue;
    std::string rel = entry.get<std::string>();
    fs::path relp(rel);
    // Only what this report's run could have created: a plain relative path
    // that, links followed, names a file inside the data folder.
    bool plain = !rel.empty() && relp.is_relative() && relp.lexically_normal().generic_string() == rel;
    fs::path target = data / relp;
    std::error_code ec;
    // The tests run from left to right and unlink comes last, so an entry that fails one of them
    // is left on disk and listed under not_found.
    bool deleted = plain && resolves_inside(target, data) && fs::is_regular_file(target, ec) &&
                   ::unlink(target.c_str()) == 0;
    (deleted ? removed : not_found).push_back(rel);
    if (!deleted) continue;
    // Parent folders that the deletion emptied, up to (not including) the
    // data folder.
    size_t depth = static_cast<size_t>(std::distance(relp.begin(), relp.end()));
    fs::path dir = target.parent_path();
    for (size_t i = 1; i < depth; ++i, dir = dir.parent_path())
      if (::rmdir(dir.c_str()) != 0) break;
  }
  std::error_code ec;
  // Removed even if some entries were not found, so a second rollback answers that there is no
  // report.
  fs::remove(rp, ec);
  result["rolled_back"] = true;
  result["removed"] = removed;
  result["not_found"] = not_found;
  return result;
}

// Gives the exit code: 2 when both actions are asked for, 1 on an error, an unavailable rollback
// or conflicts in a real run, and 0 otherwise, including when no action was requested.
int doctor_migration_actions(bool migrate, bool rollback_requested, bool dry_run, bool json) {
  if (migrate && rollback_requested) {
    const std::string message = "--migrate 与 --rollback-migration 不能同时给";
    if (json) {
      Json j = Json::object();
      j["ok"] = false;
      j["code"] = "bad_migrate_action";
      j["error"] = message;
      print_json_line(j);
    } else {
      std::cerr << message << std::endl;
    }
    return 2;
  }
  try {
    if (rollback_requested) {
      Json r = rollback();
      bool ok = core::json_bool(r, "rolled_back");
      if (json) {
        Json j = Json::object();
        j["ok"] = ok;
        j["code"] = ok ? Json(nullptr) : Json("rollback_unavailable");
        // The rollback's own fields go beside "ok" and "code" in one flat object.
        for (auto it = r.begin(); it != r.end(); ++it) j[it.key()] = it.value();
        print_json_line(j);
      } else if (ok) {
        std::cout << "* 已回滚迁移：删除 " << r["removed"].size() << " 个文件（Vexmund 旧数据从头到尾没动过）"
                  << std::endl;
      } else {
        std::cout << "* 无法回滚：" << core::json_str(r, "reason") << std::endl;
      }
      return ok ? 0 : 1;
    }
    if (!migrate) return 0;

    Json report = execute(dry_run);
    const Json& plan = report["plan"];
    bool conflicts = !plan["conflicts"].empty();
    if (json) {
      Json j = Json::object();
      // Stays true even with conflicts; in JSON mode these show in the plan and in the exit code.
      j["ok"] = true;
      j["code"] = nullptr;
      for (auto it = report.begin(); it != report.end(); ++it) j[it.key()] = it.value();
      print_json_line(j);
    } else if (core::json_bool(plan, "nothing_to_migrate")) {
      std::cout << "* 没找到可迁移的 Vexmund 数据（找过 " << core::json_str(plan, "legacy_config_dir") << " 与 "
                << core::json_str(plan, "legacy_data_dir") << "）" << std::endl;
    } else if (dry_run) {
      std::cout << "* 迁移计划（dry-run，一个字节没写）：\n";
      std::cout << "  将复制 " << plan["copies"].size() << " 个文件 → " << core::json_str(plan, "target_data_dir") << "\n";
      if (plan["config_merge"].is_string())
        std::cout << "  将合并配置 " << plan["config_merge"].get<std::string>() << "（只补缺，不覆盖）\n";
      for (const auto& c : plan["conflicts"])
        std::cout << "  ⚠ 目标已存在且内容不同，将跳过: " << c.get<std::string>() << "\n";
      std::cout.flush();
    } else {
      std::cout << "* 已复制 " << report["created"].size() << " 个文件 → " << core::json_str(plan, "target_data_dir")
                << "\n";
      const Json& cfg = report["config"];
      if (cfg.is_object() && core::json_bool(cfg, "merged")) {
        std::cout << "* 配置已合并：补入 " << cfg["added"]["recent_projects"].get<long long>() << " 条最近项目、"
                  << cfg["added"]["projects"].get<long long>() << " 个项目设置\n";
      } else if (cfg.is_object()) {
        std::cout << "⚠ 配置未合并：" << core::json_str(cfg, "reason") << "\n";
      }
      for (const auto& c : plan["conflicts"])
        std::cout << "⚠ 跳过（目标已存在且内容不同）: " << c.get<std::string>() << "\n";
      std::cout << "* 迁移报告: " << report_path().string() << "（回滚用 quorvel doctor --rollback-migration）\n";
      std::cout << "* Vexmund 旧数据原样保留，确认无误后可自行删除" << std::endl;
    }
    // Conflicts make a real run return 1 although the other files were copied. In a dry run they
    // are only listed.
    return (!dry_run && conflicts) ? 1 : 0;
  } catch (const std::exception& e) {
    // Flushed first so that text already printed appears ahead of the error message.
    std::cout.flush();
    std::cerr << e.what() << std::endl;
    return 1;
  }
}

// The note stops once a migration report exists and comes back after a rollback has removed it.
// Any exception counts as no note, so a caller is not disturbed by an unreadable folder.
std::optional<Json> vexmund_note() {
  try {
    if (!legacy_found() || exists_entry(report_path())) return std::nullopt;
    Json note = Json::object();
    note["code"] = "vexmund_data_found";
    note["message"] = NOTE_TEXT;
    return note;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace quorvel::migrate

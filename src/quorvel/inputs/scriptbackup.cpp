/*
 * Replaces a user's script on disk after storing its current bytes in two stamp folders, one in
 * the project and one in the data folder, and reads those folders back for history and undo. A
 * change runs in a fixed order: resolve the path, take the locks, compare the digest, build both
 * stamp folders under temporary names, rename and sync them, compare the digest again, write the
 * script, prune. The digest the caller passes in ties the write to the bytes the edit was prepared
 * from. State lives on disk alone: a stamp folder counts as a backup once its name is final and it
 * holds a parsable record beside the original bytes. Listing and loading go further and require
 * the record to name the folder it lies in. The git and checksum lookups stand apart and change
 * nothing.
 */
#include "quorvel/inputs/scriptbackup.h"

#include "core/atomicio.h"
#include "core/hashing.h"
#include "core/makefolders.h"
#include "core/ownedtemp.h"
#include "core/process.h"
#include "core/strutil.h"
#include "quorvel/base/brand.h"
#include "quorvel/base/config.h"
#include "quorvel/base/envpaths.h"
#include "quorvel/inputs/scriptlock.h"
#include "quorvel/layout/docnames.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <map>
#include <set>

namespace quorvel::scriptbackup {

const std::vector<std::string> ERROR_CODES = {"script_busy",          "script_not_found",
                                              "script_is_symlink",    "script_hardlinked",
                                              "script_readonly",      "script_changed_since_preview",
                                              "script_backup_failed", "script_replace_failed",
                                              "script_backup_unknown", "script_backup_unsafe"};

namespace {

Json script_params(const std::string& script) { return Json{{"script", script}}; }

// Being noreturn, it can end a branch in functions that must return a value. The script goes into
// the error's params as the caller spelled it, not normalized.
[[noreturn]] void fail(const std::string& code, const std::string& message, const std::string& script) {
  throw ScriptEditError(code, message, script_params(script));
}

// Gives one spelling for `\figs\a.py`, `/figs/a.py` and `figs/a.py/`: all become `figs/a.py` and
// so share one slug. Doubled slashes and dots inside the path stay as they are, and count as a
// different script here.
std::string normalized(const std::string& script) {
  std::string s = script;
  std::replace(s.begin(), s.end(), '\\', '/');
  while (!s.empty() && s.front() == '/') s.erase(0, 1);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The first `max` bytes of UTF-8 text, without a split character.
std::string cut_utf8(const std::string& s, size_t max) {
  if (s.size() <= max) return s;
  // s[end] is the first byte to be dropped; while it continues a character, the cut moves back to
  // that character's lead byte. With max 96 and a three-byte character at bytes 95 to 97, end goes
  // from 96 to 95 and the whole character is left out.
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

// Looks at the entry itself, so a link to a folder gives false, as does a path that cannot be
// examined. The scans rely on this to stay inside the backup places.
bool is_dir_nofollow(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p, ec));
}

// A missing, unparsable or non-object record all give nothing, so callers skip a damaged folder
// instead of failing on it.
std::optional<Json> read_record(const fs::path& folder) {
  auto text = atomicio::try_read_file(folder / META_NAME);
  if (!text) return std::nullopt;
  auto rec = core::try_parse_json(*text);
  if (!rec || !rec->is_object()) return std::nullopt;
  return rec;
}

// Checks presence and form only; the original's bytes are hashed against the record in load.
bool valid_backup(const fs::path& folder) {
  std::error_code ec;
  return read_record(folder) && fs::is_regular_file(folder / ORIGINAL_NAME, ec);
}

// Ties a record to the folder it lies in: the id must be `<slug>/<stamp>`, and the slug computed
// from the record's script must be the same slug. A stamp folder copied under another script or
// renamed by hand therefore fails. Each contains test comes before its lookup, because a const
// lookup must not name a missing key.
bool bound(const Json& rec, const std::string& slug, const std::string& stamp) {
  if (!rec.contains("script") || !rec["script"].is_string() || rec["script"].get<std::string>().empty()) return false;
  if (!rec.contains("id") || rec["id"] != Json(slug + "/" + stamp)) return false;
  return slug_of(rec["script"].get<std::string>()) == slug;
}

// A stamp folder still being built (or left by a killed writer) is no backup.
bool building(const fs::path& folder) { return atomicio::orphan_pid(folder.filename().string()).has_value(); }

// A place that does not exist leaves the error code set and the loop unentered, so the answer is
// false.
bool has_valid_backup(const fs::path& place) {
  std::error_code ec;
  for (fs::directory_iterator it(place, ec), end; !ec && it != end; it.increment(ec))
    if (is_dir_nofollow(it->path()) && !building(it->path()) && valid_backup(it->path())) return true;
  return false;
}

// Climbs until something exists, a dangling link included, and stops at the file system root. It
// has to run before folders are made: the result marks how far up new directory entries may have
// been added, which is where sync_chain stops.
fs::path nearest_existing(const fs::path& p) {
  fs::path cur = p;
  std::error_code ec;
  while (!cur.empty() && !fs::exists(fs::symlink_status(cur, ec))) {
    if (cur == cur.parent_path()) break;
    cur = cur.parent_path();
  }
  return cur;
}

// The project-side backup folder must stay inside the project, through no
// link and no file on the way.
void check_contained(const fs::path& root, const fs::path& folder, const std::string& script) {
  // A purely textual test first: an empty relative path means the two cannot be related, and a
  // leading `..` means the folder lies outside root.
  const fs::path rel = folder.lexically_normal().lexically_relative(root.lexically_normal());
  if (rel.empty() || *rel.begin() == "..")
    fail("script_backup_unsafe", "备份目录不在项目里：" + folder.string(), script);
  fs::path cur = root;
  // Each part below root is examined without following it. Parts that do not exist yet pass, so
  // the same check works before the folders are made and again afterwards, when something may have
  // been put in their place.
  for (const auto& part : rel) {
    cur /= part;
    std::error_code ec;
    auto st = fs::symlink_status(cur, ec);
    if (fs::is_symlink(st) || (fs::exists(st) && !fs::is_directory(st)))
      fail("script_backup_unsafe", "备份目录经过符号链接或不是文件夹：" + cur.string(), script);
  }
  std::error_code ec;
  if (!envpaths::contained_path(root, folder))
    fail("script_backup_unsafe", "备份目录不在项目里：" + folder.string(), script);
  (void)ec;
}

// A new folder survives a power loss only when its parent's entry is synced too, so each level is
// synced up to and including the anchor. Callers pass the path of the record file, which makes the
// stamp folder the first one synced. The other two stop conditions end the climb if the anchor is
// never met.
void sync_chain(const fs::path& folder, const fs::path& anchor) {
  for (fs::path d = folder.parent_path();; d = d.parent_path()) {
    atomicio::fsync_dir(d);
    if (d == anchor || d == d.parent_path() || d.empty()) break;
  }
}

// A dangling link counts as existing, so its name is treated as taken.
bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Renames a folder to a name nobody holds; false when the name is taken.
// Other failures throw std::system_error.
bool rename_noreplace(const fs::path& from, const fs::path& to) {
  // The kernel tests and takes the name in one step. A plain rename would silently replace an
  // empty folder of that name.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST || errno == ENOTEMPTY) return false;
  if (errno != EINVAL && errno != ENOSYS) throw std::system_error(errno, std::generic_category(), "rename");
  // A file system without the flag: the name is checked, then taken.
  if (path_exists(to)) return false;
  if (::rename(from.c_str(), to.c_str()) != 0) throw std::system_error(errno, std::generic_category(), "rename");
  return true;
}

// The stamp folders and files of killed writers in both places, and the
// atomic writer's temporary files of the script beside it, once their
// writer is gone.
std::vector<std::string> sweep_orphans(const fs::path& project_place, const fs::path& mirror_place,
                                       const std::optional<fs::path>& script_path) {
  std::vector<std::string> removed;
  auto note = [&](const fs::path& dir, const std::vector<std::string>& names) {
    for (const auto& n : names) removed.push_back((dir / n).string());
  };
  for (const auto& place : {project_place, mirror_place}) {
    // Two levels are swept: half-built stamp folders lie directly in the place, and temporary
    // files of the atomic writer can lie inside a stamp folder.
    note(place, atomicio::reap_orphan_tmps(place, std::nullopt, atomicio::ORPHAN_TMP_WRITER_GONE_MIN_AGE_S, {}, true));
    std::error_code ec;
    for (fs::directory_iterator it(place, ec), end; !ec && it != end; it.increment(ec))
      if (is_dir_nofollow(it->path()))
        note(it->path(), atomicio::reap_orphan_tmps(it->path(), std::nullopt, atomicio::ORPHAN_TMP_WRITER_GONE_MIN_AGE_S));
  }
  // This folder belongs to the user, so the sweep is narrowed to names that begin with the
  // script's own name and a dot, such as `plot.py.`.
  if (script_path)
    note(script_path->parent_path(),
         atomicio::reap_orphan_tmps(script_path->parent_path(), std::nullopt, atomicio::ORPHAN_TMP_WRITER_GONE_MIN_AGE_S,
                                    script_path->filename().string() + "."));
  return removed;
}

// Used while another error is already on its way to the caller, so failures to delete are dropped
// and the first error stays the one reported.
void remove_quietly(const std::vector<fs::path>& folders) {
  for (const auto& f : folders) {
    std::error_code ec;
    fs::remove_all(f, ec);
  }
}

struct Backup {
  fs::path folder;
  Json record;
};

// Gives the backups in directory order, which is arbitrary; callers that need an order sort.
// Records are not tested with bound here, so a caller that trusts the id or the script name has to
// do that itself.
std::vector<Backup> backups_in(const fs::path& place) {
  std::vector<Backup> out;
  std::error_code ec;
  for (fs::directory_iterator it(place, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_dir_nofollow(it->path()) || building(it->path())) continue;
    auto rec = read_record(it->path());
    std::error_code e2;
    if (rec && fs::is_regular_file(it->path() / ORIGINAL_NAME, e2)) out.push_back({it->path(), *rec});
  }
  return out;
}

}  // namespace

// Only computes paths and creates nothing. A given store_dir is not compared with root here;
// replace does that before it writes to the project side.
Store store_of(const fs::path& root, const std::optional<fs::path>& store_dir, const std::string& project_id) {
  Store s;
  s.root = root;
  s.project_dir = (store_dir ? *store_dir : root / "quorvelfile") / PROJECT_DIRNAME;
  s.mirror_dir = config::data_dir() / "script_backups" / project_id;
  return s;
}

std::vector<std::string> sweep_interrupted(const Store& store) {
  std::vector<std::string> removed;
  // Slugs are gathered from both places, so a script whose folder survives in just one of them is
  // still swept.
  std::set<std::string> slugs;
  for (const auto& base : {store.project_dir, store.mirror_dir}) {
    std::error_code ec;
    for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec))
      if (is_dir_nofollow(it->path())) slugs.insert(it->path().filename().string());
  }
  for (const auto& slug : slugs) {
    const fs::path project_place = store.project_dir / slug, mirror_place = store.mirror_dir / slug;
    // A temporary file beside a script is only ever written after both of
    // its backups are in place, so the backups name every such script.
    std::set<fs::path> scripts;
    // The slug cannot be turned back into a path, so the script's location comes from the records.
    // The set drops repeats, since usually many backups name the same script.
    for (const auto& place : {project_place, mirror_place})
      for (const auto& b : backups_in(place)) {
        const std::string script = core::json_str(b.record, "script");
        if (script.empty()) continue;
        try {
          scripts.insert(resolve(store.root, script));
        } catch (const std::exception&) {
          // A script that is gone or may not be changed has nothing to sweep.
        }
      }
    // With no script left to look beside, the two backup places are still swept.
    if (scripts.empty()) {
      for (auto& r : sweep_orphans(project_place, mirror_place, std::nullopt)) removed.push_back(std::move(r));
    }
    for (const auto& path : scripts)
      for (auto& r : sweep_orphans(project_place, mirror_place, path)) removed.push_back(std::move(r));
  }
  return removed;
}

namespace {

// A record without a numeric time counts as 0, the oldest: prune takes it first and history lists
// it last.
double created_of(const Json& rec) {
  return rec.contains("created") && rec["created"].is_number() ? rec["created"].get<double>() : 0.0;
}

// Each place is pruned on its own, by age and then by folder name. Errors stay inside, because
// replace calls this after the script has been written and a failed clean-up must not turn that
// into a failure.
void prune(const fs::path& place) {
  try {
    std::vector<Backup> all = backups_in(place);
    std::sort(all.begin(), all.end(), [](const Backup& a, const Backup& b) {
      const double ca = created_of(a.record), cb = created_of(b.record);
      if (ca != cb) return ca < cb;
      return a.folder.filename().string() < b.folder.filename().string();
    });
    std::vector<const Backup*> others;
    for (const auto& b : all)
      if (!core::json_bool(b.record, "pristine")) others.push_back(&b);
    // Pristine backups are neither removed nor counted. With 23 others and a limit of 20, i runs
    // over 0, 1 and 2, so the three oldest go and 20 remain beside the pristine one.
    if (others.size() <= static_cast<size_t>(KEEP_RECENT)) return;
    for (size_t i = 0; i + KEEP_RECENT < others.size(); ++i) fs::remove_all(others[i]->folder);
  } catch (const std::exception&) {
    // A place that cannot be pruned keeps what it has.
  }
}

// Hands back the very bytes the digest was taken from, so that what is compared and what is backed
// up cannot differ.
std::string read_digest(const fs::path& path, std::string* bytes) {
  *bytes = atomicio::read_file(path);
  return sha256(*bytes);
}

// An anonymous temporary file for a child's output.
int anonymous_file() {
  std::string tmpl;
  try {
    tmpl = (core::private_temp_dir() / "quorvel-git-XXXXXX").string();
  } catch (const std::system_error&) {
    return -1;
  }
  int fd = ::mkstemp(tmpl.data());
  // Once unlinked, the file has no name and its space is freed when the last descriptor closes,
  // even if this process is killed. mkstemp has written the real name into tmpl by then.
  if (fd >= 0) ::unlink(tmpl.c_str());
  return fd;
}

std::string read_all(int fd) {
  std::string out;
  // The child wrote through the same open file and left its offset at the end, so reading must
  // start over from 0. A read error ends the loop with whatever was read so far.
  if (::lseek(fd, 0, SEEK_SET) < 0) return out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// git run so that it returns within about its time-out whatever git starts
// in turn: output into files, never pipes; its own session; the whole
// group killed on time-out.
std::optional<std::pair<int, std::string>> bounded_git(const std::vector<std::string>& args) {
  core::Environment env = core::current_environment();
  // Without optional locks, a status query does not take the index lock from a git command the
  // user is running. The next two settings keep git from waiting for credentials that nobody can
  // type.
  env["GIT_OPTIONAL_LOCKS"] = "0";
  env["GIT_TERMINAL_PROMPT"] = "0";
  env["GIT_ASKPASS"] = "";
  env["GIT_PAGER"] = "cat";
  auto it = env.find("PATH");
  if (core::which("git", it == env.end() ? std::nullopt : std::optional<std::string>(it->second)).empty())
    return std::nullopt;
  // Error output gets a file of its own that is never read, which keeps it out of both the result
  // and this program's own stderr.
  int out = anonymous_file(), err = anonymous_file();
  auto close_both = [&] {
    if (out >= 0) ::close(out);
    if (err >= 0) ::close(err);
  };
  if (out < 0 || err < 0) {
    close_both();
    return std::nullopt;
  }
  core::SpawnOptions o;
  // Turned off for this call so that status does not start or query a file system monitor.
  o.argv = {"git", "-c", "core.fsmonitor=false"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = env;
  o.stdin_mode = core::Stdio::Null;
  o.stdout_mode = core::Stdio::Descriptor;
  o.stdout_fd = out;
  o.stderr_mode = core::Stdio::Descriptor;
  o.stderr_fd = err;
  // The child leads its own session, so signal_tree can reach what git started without touching
  // this process's group.
  o.new_session = true;
  std::optional<std::pair<int, std::string>> result;
  try {
    core::Process p = core::Process::spawn(o);
    auto status = p.wait_for(std::chrono::milliseconds(static_cast<long>(GIT_TIMEOUT_S * 1000)));
    // On time-out the result stays empty. The second wait gives the killed child up to one second
    // to be collected, then the function returns either way.
    if (!status) {
      p.signal_tree(SIGKILL);
      ::kill(p.pid(), SIGKILL);
      p.wait_for(std::chrono::milliseconds(static_cast<long>(GIT_KILL_WAIT_S * 1000)));
    } else {
      // The exit status is passed on untouched; a non-zero status still gives a result, and the
      // caller must test it.
      result = std::make_pair(*status, core::decode_utf8_lossy(read_all(out)));
    }
  } catch (const std::exception&) {
    result.reset();
  }
  close_both();
  return result;
}

// Case is ignored. `SHA256SUMS.txt` passes because the digits after `sha` are skipped and `sums`
// follows; `plot.py.sha256` passes because only digits follow `.sha`. A bare `.md5` or `.sha256`
// has no name before the extension, and `plot.sha` has no digits, so these fail.
bool checksum_name(const std::string& name) {
  const std::string n = core::to_lower_ascii(name);
  if (core::starts_with(n, "checksums") || core::starts_with(n, "md5sums")) return true;
  if (core::starts_with(n, "sha")) {
    size_t i = 3;
    while (i < n.size() && std::isdigit(static_cast<unsigned char>(n[i]))) ++i;
    if (n.compare(i, 4, "sums") == 0) return true;
  }
  if (n.size() > 4 && core::ends_with(n, ".md5")) return true;
  size_t dot = n.rfind(".sha");
  if (dot != std::string::npos && dot >= 1 && dot + 4 < n.size()) {
    bool digits = true;
    for (size_t i = dot + 4; i < n.size(); ++i) digits = digits && std::isdigit(static_cast<unsigned char>(n[i]));
    if (digits) return true;
  }
  return false;
}

}  // namespace

std::string sha256(std::string_view data) { return core::sha256_hex(data); }

// Turns `figs/a.py` into a readable part like `figs__a.py`, a hyphen and 12 digits of the
// normalized path's hash. The hash keeps `a/b.py` and `a__b.py` apart, and also long names that
// are equal after the cut. The result is at most 96 + 1 + 12 = 109 bytes. Changing any step here
// orphans existing backups, since bound recomputes the slug.
std::string slug_of(const std::string& script) {
  const std::string norm = normalized(script);
  std::string readable;
  for (char c : norm) {
    if (c == '/') readable += "__";
    else readable.push_back(c);
  }
  readable = docnames::sanitize(readable, true, true);
  if (readable.empty()) readable = "_";
  readable = cut_utf8(readable, SLUG_READABLE_MAX_BYTES);
  return readable + "-" + sha256(norm).substr(0, 12);
}

fs::path resolve(const fs::path& root, const std::string& script) {
  // A NUL names no file: the lookups below would read the name up to it.
  if (script.find('\0') != std::string::npos) fail("script_not_found", "项目里没有这个脚本：" + script, script);
  std::error_code ec;
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) fail("script_not_found", "项目里没有这个脚本：" + script, script);
  std::string s = script;
  std::replace(s.begin(), s.end(), '\\', '/');
  auto real = envpaths::contained_path(real_root, fs::path(s));
  if (!real || !fs::is_regular_file(*real, ec)) fail("script_not_found", "项目里没有这个脚本：" + script, script);
  // The path is rebuilt part by part from the real root and compared with the resolved one. The
  // root may itself be reached through a link, but a link below it makes the two strings differ.
  fs::path lexical = real_root;
  for (const auto& part : core::split(s, '/'))
    if (!part.empty()) lexical /= part;
  if (lexical.string() != real->string() || fs::is_symlink(fs::symlink_status(lexical, ec)))
    fail("script_is_symlink", "脚本经过符号链接，不改：" + script, script);
  struct stat st{};
  if (::lstat(real->c_str(), &st) != 0) fail("script_not_found", "项目里没有这个脚本：" + script, script);
  // Replacing the file gives this name a new inode, while the other names would keep the old
  // bytes.
  if (st.st_nlink > 1) fail("script_hardlinked", "脚本有硬链接，不改：" + script, script);
  // The folder needs write permission as well, because an atomic replace creates a temporary file
  // there and renames it over the script.
  const fs::path folder = real->parent_path();
  if (::access(real->c_str(), W_OK) != 0 || ::access(folder.c_str(), W_OK | X_OK) != 0)
    fail("script_readonly", "没有写权限：" + script, script);
  // For root, access succeeds whatever the write bits say. Testing the bits themselves means a
  // file set to 0444, or a folder with no write bit, is refused for every user.
  struct stat fst{};
  if (::stat(folder.c_str(), &fst) != 0 || (st.st_mode & 0222) == 0 || (fst.st_mode & 0222) == 0)
    fail("script_readonly", "设成了只读：" + script, script);
  struct statvfs vfs{};
  if (::statvfs(folder.c_str(), &vfs) == 0 && (vfs.f_flag & ST_RDONLY))
    fail("script_readonly", "只读卷：" + script, script);
  return *real;
}

Json replace(const Store& store, const std::string& script, std::string_view new_bytes, const std::string& kind,
             const std::string& expect_before, const Json& meta) {
  const fs::path path = resolve(store.root, script);
  // The guard within the process comes first, then the file lock shared with other processes. Both
  // are held until the function returns, so the comparison, the backups and the write form one
  // unit for everyone who takes these locks.
  scriptlock::ScriptGuard guard(path);
  // Another engine on this project checks and writes under the same file
  // lock, so that of two confirmed edits one lands and the other is told
  // the script changed, never both.
  const fs::path lock_dir = store.project_dir.parent_path() / PROJECT_LOCK_DIRNAME;
  check_contained(store.root, lock_dir, script);
  scriptlock::ProjectScriptLock project_lock(lock_dir, path);
  // The digest is compared under the locks, and `old` then holds the exact bytes that go into both
  // backups.
  std::string old;
  if (read_digest(path, &old) != expect_before)
    fail("script_changed_since_preview", "预览之后脚本被改过了，请重新预览", script);
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), "stat");
  const unsigned mode = st.st_mode & 07777;
  const long long mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  const std::string slug = slug_of(script);
  const fs::path project_place = store.project_dir / slug;
  const fs::path mirror_place = store.mirror_dir / slug;
  // Must be worked out before this call's own stamp folders exist, or they would count. True means
  // neither place held a valid backup, so this one keeps the oldest known state and prune spares
  // it.
  const bool pristine = !has_valid_backup(project_place) && !has_valid_backup(mirror_place);

  Json record = Json::object();
  record["kind"] = kind;
  record["script"] = normalized(script);
  record["script_abs"] = path.string();
  record["created"] = core::now_seconds();
  record["quorvel_version"] = brand::VERSION;
  record["pristine"] = pristine;
  record["before"] = Json{{"sha256", sha256(old)}, {"size", old.size()}, {"mtime_ns", mtime_ns}, {"mode", mode}};
  record["after"] = Json{{"sha256", sha256(new_bytes)}, {"size", new_bytes.size()}};
  // The caller's keys come last and win over equal names above. `id` and `durable` are set later
  // and win over the caller's.
  if (meta.is_object())
    for (const auto& [k, v] : meta.items()) record[k] = v;

  // Taken before any folder is made; afterwards the places themselves would exist and the new
  // parents would go unsynced.
  const fs::path project_anchor = nearest_existing(project_place);
  const fs::path mirror_anchor = nearest_existing(mirror_place);
  check_contained(store.root, project_place, script);

  // What writers that were killed left behind: half-built stamp folders in
  // both places and temporary files beside the script.
  sweep_orphans(project_place, mirror_place, path);

  // Holds the current path of both stamp folders, temporary or final, so that any failure below
  // can remove them.
  std::vector<fs::path> created;
  try {
    core::makefolders::make(project_place);
    check_contained(store.root, project_place, script);
    core::makefolders::make(mirror_place);
    // Each stamp folder is built whole under a temporary name and then
    // renamed into place, which claims its name: a stamp folder is never
    // seen half-written, and a killed writer leaves only a temporary name
    // that the sweep above removes.
    const std::string base = core::local_stamp();
    const fs::path project_tmp = atomicio::next_tmp_path(project_place / base);
    const fs::path mirror_tmp = atomicio::next_tmp_path(mirror_place / base);
    for (const auto& tmp : {project_tmp, mirror_tmp}) {
      if (!fs::create_directory(tmp))
        throw std::system_error(std::make_error_code(std::errc::file_exists), tmp.string());
      created.push_back(tmp);
    }
    check_contained(store.root, project_tmp, script);
    for (const auto& folder : {project_tmp, mirror_tmp}) atomicio::write_bytes(folder / ORIGINAL_NAME, old);
    fs::path project_folder, mirror_folder;
    // Looks for a stamp free in both places: `base`, then `base-2`, `base-3` and so on. The id
    // contains the stamp, so both records are written again for each candidate, before the rename
    // makes them visible.
    for (int n = 1;; ++n) {
      const std::string stamp = n == 1 ? base : base + "-" + std::to_string(n);
      if (path_exists(project_place / stamp) || path_exists(mirror_place / stamp)) continue;
      record["id"] = slug + "/" + stamp;
      for (const auto& folder : {project_tmp, mirror_tmp}) atomicio::write_json(folder / META_NAME, record, 2);
      if (!rename_noreplace(project_tmp, project_place / stamp)) continue;  // taken meanwhile
      // created follows the rename, since clean-up under the old temporary name would leave the
      // finished folder behind.
      project_folder = created[0] = project_place / stamp;
      // The project side already holds this stamp, so trying the next one would give the copies
      // different names. The attempt fails instead, and both folders are removed.
      if (!rename_noreplace(mirror_tmp, mirror_place / stamp))
        throw std::system_error(std::make_error_code(std::errc::file_exists), (mirror_place / stamp).string());
      mirror_folder = created[1] = mirror_place / stamp;
      break;
    }
    // Runs before the script is touched, so a crash during the write finds both backups reachable
    // on disk.
    sync_chain(project_folder / META_NAME, project_anchor);
    sync_chain(mirror_folder / META_NAME, mirror_anchor);
  } catch (const ScriptEditError&) {
    remove_quietly(created);
    throw;
  } catch (const std::exception& e) {
    remove_quietly(created);
    fail("script_backup_failed", std::string("备份写不进去，脚本没有被修改：") + e.what(), script);
  }

  // Editors do not take these locks, and building the backups takes time, so the script is read
  // once more just before the write. If it changed or cannot be read, the new backups are removed,
  // as nothing was replaced.
  std::string again;
  try {
    if (read_digest(path, &again) != expect_before) {
      remove_quietly(created);
      fail("script_changed_since_preview", "预览之后脚本被改过了，请重新预览", script);
    }
  } catch (const ScriptEditError&) {
    throw;
  } catch (...) {
    remove_quietly(created);
    throw;
  }

  bool durable = true;
  try {
    scriptlock::write_script(path, new_bytes, mode);
  } catch (const atomicio::AtomicWriteError& e) {
    // With this one code the new bytes are in place and only the folder's sync failed, so the
    // change stands and is reported as not durable. On the other codes the backups stay, and
    // history lists them with state `before`.
    if (e.code() != "dir_fsync_failed")
      fail("script_replace_failed", "替换失败，脚本没有被修改：" + e.message(), script);
    durable = false;
  }
  // Old backups go only after the write has succeeded, so a failed replace costs none of them.
  prune(project_place);
  prune(mirror_place);
  // Set on the returned record only; the stored records were written before the outcome was known.
  record["durable"] = durable;
  return record;
}

Json history(const Store& store, const std::optional<std::string>& script, const UndoableTest& undoable) {
  std::vector<std::string> slugs;
  if (script) {
    slugs.push_back(slug_of(*script));
  } else {
    std::set<std::string> names;
    for (const auto& place : {store.project_dir, store.mirror_dir}) {
      std::error_code ec;
      for (fs::directory_iterator it(place, ec), end; !ec && it != end; it.increment(ec))
        if (is_dir_nofollow(it->path())) names.insert(it->path().filename().string());
    }
    slugs.assign(names.begin(), names.end());
  }
  std::vector<Json> records;
  for (const auto& slug : slugs) {
    std::vector<std::string> order;
    std::map<std::string, Json> by_id;
    // The mirror is read first and the project second, so for an id held in both places the
    // project's record wins, while an id found in just one is still listed.
    for (const auto& place : {store.mirror_dir / slug, store.project_dir / slug})
      for (auto& b : backups_in(place)) {
        if (!bound(b.record, slug, b.folder.filename().string())) continue;
        const std::string id = b.record["id"].get<std::string>();
        if (!by_id.count(id)) order.push_back(id);
        by_id[id] = b.record;
      }
    for (const auto& id : order) records.push_back(by_id[id]);
  }
  // Each script is read once however many backups it has. An empty entry stands for a script that
  // resolve refuses or that cannot be read.
  std::map<std::string, std::optional<std::string>> current;
  for (auto& rec : records) {
    const std::string s = rec["script"].get<std::string>();
    if (!current.count(s)) {
      std::optional<std::string> bytes;
      try {
        bytes = atomicio::read_file(resolve(store.root, s));
      } catch (const std::exception&) {
        bytes.reset();
      }
      current[s] = bytes;
    }
    const auto& bytes = current[s];
    const std::string digest = bytes ? sha256(*bytes) : "";
    std::string st = "changed";
    // `after` is tested first, so a change that left the bytes equal reads as `current`. An
    // unreadable script stays `changed` with a null digest.
    if (bytes && rec.contains("after") && rec["after"].is_object() && rec["after"].value("sha256", Json()) == Json(digest))
      st = "current";
    else if (bytes && rec.contains("before") && rec["before"].is_object() &&
             rec["before"].value("sha256", Json()) == Json(digest))
      st = "before";
    rec["state"] = st;
    rec["current_sha256"] = bytes ? Json(digest) : Json(nullptr);
    // The test runs only for readable scripts in state `changed`; the other states get false
    // without asking it. An exception from the test also counts as false.
    bool can_undo = false;
    if (st == "changed" && bytes && undoable) {
      try {
        can_undo = undoable(*bytes, rec);
      } catch (const std::exception&) {
        can_undo = false;
      }
    }
    rec["undoable"] = can_undo;
  }
  // Newest first; entries with equal times keep the order they were collected in.
  std::stable_sort(records.begin(), records.end(),
                   [](const Json& a, const Json& b) { return created_of(a) > created_of(b); });
  Json out = Json::array();
  for (auto& r : records) out.push_back(std::move(r));
  return out;
}

std::pair<Json, std::string> load(const Store& store, const Json& backup_id) {
  // Built once because every rejection below throws the same error. An id that is not a string is
  // shown as its JSON text.
  const ScriptEditError unknown("script_backup_unknown", "没有这份备份",
                               Json{{"id", backup_id.is_string() ? backup_id : Json(core::dump_compact(backup_id))}});
  if (!backup_id.is_string()) throw unknown;
  const std::string id = backup_id.get<std::string>();
  // The two parts become folder names below a backup base, so anything that could step out of it
  // is turned away: backslashes, extra slashes, empty parts, `.` and `..`. `slug/stamp` passes,
  // `../stamp` does not.
  if (id.find('\\') != std::string::npos) throw unknown;
  const auto parts = core::split(id, '/');
  if (parts.size() != 2) throw unknown;
  for (const auto& p : parts)
    if (p.empty() || p == "." || p == "..") throw unknown;
  // The project copy is tried first. A copy that is missing, belongs elsewhere or does not match
  // its recorded digest is passed over, and the mirror gets its turn.
  for (const auto& base : {store.project_dir, store.mirror_dir}) {
    const fs::path folder = base / parts[0] / parts[1];
    auto rec = read_record(folder);
    if (!rec || !bound(*rec, parts[0], parts[1])) continue;
    auto original = atomicio::try_read_file(folder / ORIGINAL_NAME);
    if (!original) continue;
    const Json& before = (*rec)["before"];
    if (!before.is_object() || before.value("sha256", Json()) != Json(sha256(*original))) continue;
    return {*rec, *original};
  }
  throw unknown;
}

std::optional<Json> git_state(const fs::path& script_path) {
  // The `--` keeps a script whose name starts with a hyphen from being read as an option.
  auto r = bounded_git({"-C", script_path.parent_path().string(), "status", "--porcelain", "--",
                        script_path.filename().string()});
  if (!r || r->first != 0) return std::nullopt;
  const std::string out = core::trim(r->second);
  if (core::starts_with(out, "??")) return Json{{"tracked", false}, {"dirty", true}};
  return Json{{"tracked", true}, {"dirty", !out.empty()}};
}

std::vector<std::string> checksum_manifests(const fs::path& script_path) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(script_path.parent_path(), ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  // A listing that broke off part-way is dropped whole instead of giving a partial answer.
  if (ec) return {};
  // Sorting before the cut makes the 500 names kept the same on each run, whatever order the file
  // system lists them in. The limit counts all entries of the folder, not just manifests.
  std::sort(names.begin(), names.end());
  if (names.size() > CHECKSUM_MAX_ENTRIES) names.resize(CHECKSUM_MAX_ENTRIES);
  const std::string own = script_path.filename().string();
  std::vector<std::string> out;
  for (const auto& n : names) {
    if (!checksum_name(n)) continue;
    const fs::path p = script_path.parent_path() / n;
    std::error_code e2;
    // The size is tested before the file is read, so a huge file with a matching name is never
    // loaded. Exactly 1000000 bytes is still accepted.
    if (!fs::is_regular_file(p, e2) || fs::file_size(p, e2) > CHECKSUM_MAX_BYTES || e2) continue;
    auto text = atomicio::try_read_file(p);
    if (text && core::decode_utf8_lossy(*text).find(own) != std::string::npos) out.push_back(n);
  }
  return out;
}

}  // namespace quorvel::scriptbackup

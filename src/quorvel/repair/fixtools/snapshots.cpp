/*
 * Records the state of a project and its Python environments and puts it back on request. take
 * writes one JSON document per snapshot, while file contents go into a blob folder shared by the
 * session's snapshots and named by SHA-256. rollback checks that its target still exists, then
 * restores settings, the active generation and, for each environment, first packages and then
 * files, so that the byte-level step has the last word over the installers. changes_since makes
 * the same comparisons without changing anything. The context's session id selects the folder, and
 * load refuses a snapshot of another project.
 */
#include "quorvel/repair/fixtools/snapshots.h"

#include "core/atomicio.h"
#include "core/hashing.h"
#include "core/makefolders.h"
#include "core/strutil.h"
#include "quorvel/base/config.h"
#include "quorvel/depanalysis/depresolve.h"
#include "quorvel/deprepair/managedenv.h"
#include "quorvel/deprepair/piprunner.h"
#include "quorvel/envs/projectenv.h"
#include "quorvel/inputs/inputremap.h"
#include "quorvel/inputs/scriptlock.h"
#include "quorvel/project/trial/pathignore.h"
#include "quorvel/repair/fixtools/ask.h"
#include "quorvel/repair/fixtools/executors.h"
#include "quorvel/workers/pool/pool.h"
#include "quorvel/workers/runs/workdir.h"
#include "quorvel/workers/interp/workerpython.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <set>

namespace quorvel::fixtools::snapshots {

// Packages that restore_packages does not uninstall even when the snapshot lacks them, since pip
// itself is needed for installing the old versions. One that was recorded with another version is
// still put back to it.
const std::vector<std::string> PROTECTED = {"pip", "wheel", "setuptools"};

const std::vector<std::string>& settings_keys() {
  static const std::vector<std::string> keys = {"execution_policy", "environment", "input_remap", "workdir",
                                                pathignore::SETTINGS_KEY};
  return keys;
}

// The whole string must match, as in snap_20250102T030405_0a1b2c. An accepted id has no slash or
// dot, so it can be used as a file name.
bool valid_id(const std::string& id) {
  static const std::regex re("snap_[0-9]{8}T[0-9]{6}_[0-9a-f]{6}");
  return std::regex_match(id, re);
}

fs::path snapshot_root(const std::string& session_id) {
  std::string safe;
  for (char c : session_id) {
    const bool keep = std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-';
    // isalnum depends on the locale, so the test against 128 holds the result to ASCII. Everything
    // else becomes an underscore: "a/b" gives "a_b".
    safe.push_back(keep && static_cast<unsigned char>(c) < 128 ? c : '_');
    if (safe.size() == 64) break;
  }
  // "." and ".." would name the folder itself or its parent.
  if (safe.empty() || safe.find_first_not_of('.') == std::string::npos) safe = "session";
  return config::data_dir() / "cache" / "fix_snapshots" / safe;
}

// Keeps plain `name==version` lines. Editable installs, `name @ location` lines, comments and
// lines with a marker do not match and are left out, so a rollback knows nothing of those
// packages' versions. Names are made canonical, so that two listings that spell a name differently
// still compare equal.
std::map<std::string, std::string> parse_freeze(const std::string& text) {
  static const std::regex line(R"(^([A-Za-z0-9][A-Za-z0-9._-]*)==([^\s;#@]+)\s*$)");
  std::map<std::string, std::string> out;
  for (const auto& raw : core::split(text, '\n')) {
    const std::string t = core::trim(raw);
    std::smatch m;
    if (std::regex_match(t, m, line)) out[ask::canonical_name(m[1])] = m[2];
  }
  return out;
}

// Nothing means that the list could not be read. That differs from an empty text, which stands for
// an environment without packages.
std::optional<std::string> default_freezer(const std::string& python) {
  try {
    return piprunner::freeze_text(python);
  } catch (...) {
    return std::nullopt;
  }
}

namespace {

std::optional<std::string> freeze(const FixContext& ctx, const std::string& python) {
  // A freezer set in the context replaces the default one entirely. If it throws or returns
  // something other than a string, the answer is nothing and the default is not tried.
  if (!ctx.freezer) return default_freezer(python);
  try {
    const Json r = ctx.freezer(Json(python));
    if (r.is_string()) return r.get<std::string>();
  } catch (...) {
  }
  return std::nullopt;
}

// The time comes first, so sorting ids as text sorts them by second, which take's pruning and the
// list of available snapshots rely on. The mask leaves 24 random bits, at most six hex digits, to
// tell apart snapshots of the same second.
std::string new_id() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &tm);
  std::random_device rd;
  char hex[8];
  std::snprintf(hex, sizeof hex, "%06x", static_cast<unsigned>(rd()) & 0xFFFFFFu);
  return std::string("snap_") + stamp + "_" + hex;
}

Json listing_of(const std::string& python) {
  fs::path dir = fs::path(python).parent_path();
  const std::string name = core::to_lower_ascii(dir.filename().string());
  // For /e/bin/python this steps up from /e/bin to /e. An interpreter that lies directly in the
  // environment's folder needs no step.
  if (name == "bin" || name == "scripts") dir = dir.parent_path();
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code forms end the loop at an unreadable folder instead of throwing, and what was
  // read so far is kept.
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  if (names.size() > LISTING_MAX) names.resize(LISTING_MAX);
  return Json(names);
}

// Works on the path as text and does not resolve links. In a virtual environment bin/python is
// often a link to the base interpreter, and following it would lead to the base installation's
// folder.
fs::path prefix_of(const std::string& python) {
  fs::path dir = fs::path(python).parent_path();
  const std::string name = core::to_lower_ascii(dir.filename().string());
  if (name == "bin" || name == "scripts") dir = dir.parent_path();
  return dir;
}

// The environment's site folders (`lib/pythonX.Y/site-packages`,
// `Lib/site-packages`), each once by real path.
std::vector<fs::path> site_dirs(const std::string& python) {
  const fs::path prefix = prefix_of(python);
  std::vector<fs::path> candidates{prefix / "Lib" / "site-packages"};
  std::error_code ec;
  for (const char* lib : {"lib", "lib64"})
    for (auto it = fs::directory_iterator(prefix / lib, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      if (core::starts_with(it->path().filename().string(), "python")) candidates.push_back(it->path() / "site-packages");
  std::vector<fs::path> out;
  for (const auto& c : candidates) {
    std::error_code e;
    if (!fs::is_directory(c, e)) continue;
    // lib64 is often a link to lib, and then both candidates resolve to one folder, which must be
    // listed once.
    const fs::path real = fs::canonical(c, e);
    if (!e && std::find(out.begin(), out.end(), real) == out.end()) out.push_back(real);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The entry names of each site folder; a folder past SITE_ENTRIES_MAX is
// left out (nothing of it is removed on rollback).
Json site_listing(const std::string& python) {
  Json out = Json::object();
  for (const auto& dir : site_dirs(python)) {
    std::vector<std::string> names;
    std::error_code ec;
    bool whole = true;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      // Tested before adding, so a folder with exactly SITE_ENTRIES_MAX entries is still complete.
      if (names.size() == SITE_ENTRIES_MAX) {
        whole = false;
        break;
      }
      names.push_back(it->path().filename().string());
    }
    // A partial listing must not be stored: on rollback, each name missing from it would look as
    // if it had been added since, and would be removed.
    if (ec || !whole) continue;
    std::sort(names.begin(), names.end());
    out[dir.string()] = names;
  }
  return out;
}

Json settings_now(const FixContext& ctx) {
  const Json all = config::project_settings(ctx.project_root.string());
  Json out = Json::object();
  // A setting that is not present is stored as null, so the snapshot has a value for each key, and
  // changes_since can tell "set since" from "unchanged".
  for (const auto& k : settings_keys()) out[k] = all.is_object() && all.contains(k) ? all[k] : Json(nullptr);
  return out;
}

// Null covers three cases: no managed interpreter, no active generation, or a failed lookup.
// rollback then has no generation to switch back to.
Json managed_now(const FixContext& ctx) {
  try {
    if (!managedenv::python_of(ctx.project_root)) return nullptr;
    if (auto g = managedenv::active_generation(ctx.project_root)) return Json{{"generation", *g}};
  } catch (...) {
  }
  return nullptr;
}

// The configuration file as the snapshot remembers it: whether the project
// had an entry of its own, and the digest of the file's bytes (never the
// bytes, which hold the AI keys).
Json config_now(const FixContext& ctx) {
  Json out{{"project_entry", false}, {"sha256", nullptr}};
  try {
    std::ifstream in(config::config_path(), std::ios::binary);
    if (in) {
      std::ostringstream bytes;
      bytes << in.rdbuf();
      out["sha256"] = core::sha256_hex(bytes.str());
      const auto doc = core::try_parse_json(bytes.str());
      // The same normalised key is used in restore_settings; with another form the project's entry
      // would not be found.
      const std::string key = config::normal_path(ctx.project_root.string());
      out["project_entry"] = doc && doc->is_object() && doc->contains("projects") && (*doc)["projects"].is_object() &&
                             (*doc)["projects"].contains(key);
    }
  } catch (...) {
  }
  return out;
}

// The path is made absolute and normalised, so a root given in relative form matches the same root
// given in full. load compares this text.
std::string project_key(const FixContext& ctx) { return fs::absolute(ctx.project_root).lexically_normal().string(); }

// ---- the files of an environment, by content

// Most entries of a watched folder walked at rollback to find what was
// added.
constexpr size_t WALK_NOW_MAX = 200000;

struct Scope {
  std::string rel;  // relative to the prefix, generic form; "" for the prefix itself
  bool deep;        // the whole tree, or only its top level
};

// One entry of an environment as lstat sees it. `target` is filled for links, `size` and `mtime`
// for regular files.
struct Item {
  std::string rel;
  char type = 'f';  // 'f' file, 'l' link, 'd' folder
  unsigned long long size = 0;
  unsigned mode = 0;
  // In nanoseconds since the epoch.
  long long mtime = 0;
  std::string target;
  // Set when the file's bytes fit the limits and are to be stored; otherwise size and time alone
  // are recorded.
  bool keep = false;
};

// Each watched scope ends up in exactly one of the first two lists. `items` holds the entries of
// `scopes` alone, sorted by path.
struct Plan {
  std::vector<Scope> scopes;           // walked whole
  std::vector<std::string> over;       // left out: more entries than the bound
  std::vector<Item> items;
};

fs::path at(const fs::path& prefix, const std::string& rel) { return rel.empty() ? prefix : prefix / rel; }

std::string joined(const std::string& dir, const std::string& name) { return dir.empty() ? name : dir + "/" + name; }

// Uses symlink_status, so a link to a folder does not count as one.
bool real_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p, ec)) && !ec;
}

// The watched folders of an environment that are folders of their own
// now (a link is not followed).
std::vector<Scope> scopes_of(const fs::path& prefix) {
  // The order matters, because the scopes share one entry limit and the later ones are the first
  // to be left out. The environment's own folder comes first with its top level only, which is
  // where pyvenv.cfg lies.
  std::vector<Scope> out{{"", false}};
  for (const char* d : {"bin", "Scripts"})
    if (real_dir(prefix / d)) out.push_back({d, true});
  std::vector<std::string> libs;
  std::error_code ec;
  for (const char* lib : {"lib", "lib64"}) {
    if (!real_dir(prefix / lib)) continue;
    for (auto it = fs::directory_iterator(prefix / lib, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string n = it->path().filename().string();
      if (core::starts_with(n, "python") && real_dir(it->path())) libs.push_back(std::string(lib) + "/" + n);
    }
  }
  if (real_dir(prefix / "Lib")) libs.push_back("Lib");
  std::sort(libs.begin(), libs.end());
  for (const auto& l : libs) {
    // Both scopes are shallow: the names directly in site-packages and in the library folder are
    // covered, while the insides of packages are not.
    if (real_dir(prefix / l / "site-packages")) out.push_back({l + "/site-packages", false});
    out.push_back({l, false});
  }
  // Last, so that the bounds leave it out before anything that runs.
  if (real_dir(prefix / "conda-meta")) out.push_back({"conda-meta", true});
  return out;
}

std::optional<Item> item_of(const fs::path& p, const std::string& rel) {
  struct stat st {};
  // lstat describes a link itself and not what it points at.
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  Item i;
  i.rel = rel;
  i.mode = static_cast<unsigned>(st.st_mode & 07777);
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    i.type = 'l';
    // The link's text is kept as written, so a relative target stays relative when the link is
    // made again.
    i.target = fs::read_symlink(p, ec).string();
    if (ec) return std::nullopt;
  } else if (S_ISDIR(st.st_mode)) {
    i.type = 'd';
  } else if (S_ISREG(st.st_mode)) {
    i.size = static_cast<unsigned long long>(st.st_size);
#if defined(__APPLE__)
    const auto& t = st.st_mtimespec;
#else
    const auto& t = st.st_mtim;
#endif
    // For example, 5 s and 20 ns give 5000000020.
    i.mtime = static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
  } else {
    return std::nullopt;  // sockets, pipes, devices: nothing a command leaves to run later
  }
  return i;
}

// The entries of one scope, sorted, folders before what they hold; false
// past `budget` entries, or for a name (or link target) that is not UTF-8
// when `recordable` (a snapshot could not store it). A deep scope descends
// into real folders only, and into none that `descend` refuses.
bool walk_scope(const fs::path& prefix, const Scope& sc, size_t budget, std::vector<Item>& out,
                const std::function<bool(const std::string&)>& descend = nullptr, bool recordable = false) {
  std::vector<std::string> stack{sc.rel};
  size_t seen = 0;
  while (!stack.empty()) {
    const std::string dir = stack.back();
    stack.pop_back();
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = fs::directory_iterator(at(prefix, dir), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      // Counts each directory entry, including those that item_of rejects. On false, `out` holds
      // what was found in folders finished before the limit: plan_files discards that part,
      // restore_files still works with it.
      if (++seen > budget) return false;
      names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    std::vector<std::string> sub;
    for (const auto& n : names) {
      const std::string rel = joined(dir, n);
      auto i = item_of(at(prefix, rel), rel);
      if (!i) continue;
      if (recordable && (!core::is_utf8(rel) || !core::is_utf8(i->target))) return false;
      if (sc.deep && i->type == 'd' && (!descend || descend(rel))) sub.push_back(rel);
      out.push_back(std::move(*i));
    }
    // Pushed in reverse so that the stack hands them back in order: for a and b, b goes in first
    // and a is walked first.
    for (auto it = sub.rbegin(); it != sub.rend(); ++it) stack.push_back(*it);
  }
  return true;
}

Plan plan_files(const fs::path& prefix) {
  Plan plan;
  // One limit for all scopes. A scope that does not fit uses up none of it, so a later, smaller
  // one still can. With a limit of 100, a scope of 60 leaves 40, one of 50 then goes to `over`,
  // and one of 30 is still taken.
  size_t left = ENV_ENTRIES_MAX;
  for (const auto& sc : scopes_of(prefix)) {
    std::vector<Item> items;
    if (!walk_scope(prefix, sc, left, items, nullptr, true)) {
      plan.over.push_back(sc.rel);
      continue;
    }
    left -= items.size();
    plan.scopes.push_back(sc);
    for (auto& i : items) plan.items.push_back(std::move(i));
  }
  // The byte limit is handed out in scope order, so this loop has to run before the sort. A file
  // that does not fit is passed over, and later smaller ones may still be kept.
  unsigned long long kept = 0;
  for (auto& i : plan.items) {
    if (i.type != 'f' || i.size > ENV_FILE_BYTES_MAX || kept + i.size > ENV_BYTES_MAX) continue;
    i.keep = true;
    kept += i.size;
  }
  // A folder's path is the beginning of the paths inside it, so it sorts before them.
  // restore_files depends on this to make a folder before filling it. The unique step below needs
  // equal paths side by side.
  std::sort(plan.items.begin(), plan.items.end(), [](const Item& a, const Item& b) { return a.rel < b.rel; });
  plan.items.erase(std::unique(plan.items.begin(), plan.items.end(),
                               [](const Item& a, const Item& b) { return a.rel == b.rel; }),
                   plan.items.end());
  return plan;
}

// The kept bytes of a session's snapshots, one file per content, beside
// the snapshot folders (each of which holds only its snapshot files).
fs::path blobs_of(const fs::path& session_dir) {
  // For .../cache/fix_snapshots/abc this gives .../cache/fix_snapshot_files/abc.
  return session_dir.parent_path().parent_path() / "fix_snapshot_files" / session_dir.filename();
}
fs::path blobs_dir(const std::string& session_id) { return blobs_of(snapshot_root(session_id)); }

// The record of the environment's files, their bytes put into the
// session's blob folder (one file per content). Throws on a failure to
// store them.
std::optional<Json> record_files(const FixContext& ctx, const std::string& python) {
  std::error_code ec0;
  // The record holds the resolved path. Later, a path that no longer resolves to itself shows that
  // the environment was moved or replaced by a link.
  const fs::path prefix = fs::canonical(prefix_of(python), ec0);
  if (ec0 || !real_dir(prefix)) return std::nullopt;
  const Plan plan = plan_files(prefix);
  const fs::path blobs = blobs_dir(ctx.session_id);
  core::makefolders::make(blobs);
  Json entries = Json::object();
  for (const auto& i : plan.items) {
    Json e{{"t", std::string(1, i.type)}, {"mode", i.mode}};
    if (i.type == 'l') e["to"] = i.target;
    if (i.type == 'f') {
      e["size"] = i.size;
      // Time passes between the walk and this read, so the file may have grown. The size is
      // checked once more, and the length of the bytes really read replaces the one from the walk,
      // which keeps size and digest consistent.
      std::optional<std::string> bytes = i.keep ? atomicio::try_read_file(prefix / i.rel) : std::nullopt;
      if (bytes && bytes->size() <= ENV_FILE_BYTES_MAX) {
        const std::string sha = core::sha256_hex(*bytes);
        std::error_code ec;
        // The name is the digest of the content, so a blob that exists already holds these bytes
        // and serves several files and snapshots.
        if (!fs::exists(blobs / sha, ec)) atomicio::write_bytes(blobs / sha, *bytes, 0600, false);
        e["sha"] = sha;
        e["size"] = bytes->size();
      } else {
        // Without stored bytes, size and time let a rollback notice a change but not undo it.
        e["mtime"] = i.mtime;
      }
    }
    entries[i.rel] = e;
  }
  Json scopes = Json::array();
  for (const auto& sc : plan.scopes) scopes.push_back(Json{{"rel", sc.rel}, {"deep", sc.deep}});
  const auto root = item_of(prefix, "");
  return Json{{"prefix", prefix.string()},
              {"prefix_mode", root ? root->mode : 0755u},
              {"scopes", scopes},
              {"over", plan.over},
              {"entries", entries}};
}

// Removes the blobs that no kept snapshot of the session names.
void prune_blobs(const fs::path& dir) {
  // Snapshots share blobs, so the digests of all remaining ones are collected before anything is
  // deleted.
  std::set<std::string> used;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string n = it->path().filename().string();
    if (!core::starts_with(n, "snap_") || !core::ends_with(n, ".json")) continue;
    try {
      std::ifstream in(it->path(), std::ios::binary);
      const Json doc = Json::parse(in);
      const Json envs = doc.value("envs", Json::object());
      for (const auto& [eid, env] : envs.items()) {
        if (!env.is_object() || !env.contains("files") || !env["files"].is_object()) continue;
        const Json entries = env["files"].value("entries", Json::object());
        for (const auto& [rel, e] : entries.items())
          if (e.is_object() && e.contains("sha") && e["sha"].is_string()) used.insert(e["sha"].get<std::string>());
      }
    } catch (...) {
      return;  // a snapshot that cannot be read may still name some: keep them all
    }
  }
  for (auto it = fs::directory_iterator(blobs_of(dir), ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (!used.count(it->path().filename().string())) {
      std::error_code e;
      fs::remove(it->path(), e);
    }
}

std::string first_names(const std::vector<std::string>& names) {
  std::vector<std::string> shown;
  // Shows at most eight names: ten names give eight, followed by ", ...".
  for (size_t i = 0; i < names.size() && i < 8; ++i) shown.push_back(core::decode_utf8_lossy(names[i]));
  return core::join(shown, ", ") + (names.size() > 8 ? ", ..." : "");
}

bool site_scope(const std::string& rel) { return core::ends_with(rel, "site-packages"); }

// Makes every folder from the prefix down to `rel` a folder of its own
// again: a link or a file in the way is removed (never what a link points
// at), a missing folder is made.
bool make_real_dirs(const fs::path& prefix, const std::string& rel) {
  fs::path p = prefix;
  for (const auto& part : fs::path(rel)) {
    p /= part;
    std::error_code ec;
    const auto st = fs::symlink_status(p, ec);
    if (fs::is_directory(st)) continue;
    if (st.type() != fs::file_type::not_found) fs::remove(p, ec);
    if (ec || !fs::create_directory(p, ec) || ec) return false;
  }
  return true;
}

// Whether the folders above `rel` are folders of their own (so a write
// there cannot end up elsewhere).
bool parents_real(const fs::path& prefix, const std::string& rel) {
  // For bin/x/y this checks bin and bin/x. The last part is left to the caller, which decides what
  // to do with the entry itself.
  fs::path p = prefix;
  const fs::path parent = fs::path(rel).parent_path();
  for (const auto& part : parent) {
    p /= part;
    if (!real_dir(p)) return false;
  }
  return true;
}

// What of the recorded files differs now (added, changed or removed), as
// paths, without changing anything; the prefix itself when it moved.
std::vector<std::string> files_differing(const Json& files) {
  const fs::path prefix = files.value("prefix", "");
  std::error_code ec;
  // The recorded prefix was fully resolved, so it must still resolve to itself. If it does not,
  // comparing single files would mean nothing, and the prefix alone is returned.
  if (prefix.empty() || !real_dir(prefix) || fs::canonical(prefix, ec) != prefix || ec) return {prefix.string()};
  const Json entries = files.value("entries", Json::object());
  const Json scopes = files.value("scopes", Json::array());
  std::vector<std::string> out;
  for (const auto& s : scopes) {
    if (!s.is_object() || !s.value("rel", Json()).is_string()) continue;
    const Scope sc{s["rel"].get<std::string>(), s.value("deep", false)};
    if (!sc.rel.empty() && !real_dir(prefix / sc.rel)) continue;  // its entry tells
    std::vector<Item> now;
    // Goes down only into folders that the snapshot knows. An added folder is reported once, as
    // itself, and not with each file in it.
    walk_scope(prefix, sc, WALK_NOW_MAX, now, [&](const std::string& rel) {
      return entries.contains(rel) && entries[rel].value("t", "") == "d";
    });
    for (const auto& i : now)
      if (!entries.contains(i.rel)) out.push_back((prefix / i.rel).string());
  }
  for (const auto& [rel, e] : entries.items()) {
    if (!e.is_object()) continue;
    const auto cur = item_of(prefix / rel, rel);
    const std::string t = e.value("t", "");
    bool same = cur && std::string(1, cur->type) == t;
    if (same && t == "l") same = cur->target == e.value("to", "");
    if (same && t == "f" && e.contains("sha")) {
      // The size is compared first, so a file of another length is reported without being read.
      const auto bytes = cur->size == e.value("size", 0ull) ? atomicio::try_read_file(prefix / rel) : std::nullopt;
      same = bytes && core::sha256_hex(*bytes) == e.value("sha", "");
    } else if (same && t == "f") {
      same = cur->size == e.value("size", 0ull) && cur->mtime == e.value("mtime", 0ll);
    }
    if (!same) out.push_back((prefix / rel).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Puts the environment's files back as the snapshot recorded them: added
// entries of the watched folders removed, changed and removed ones given
// their bytes, link or folder back. Lines say what was done and what could
// not be.
bool restore_files(FixContext& ctx, const std::string& eid, const Json& files, std::vector<std::string>& lines) {
  const std::string head = "environment " + eid + ": ";
  const fs::path prefix = files.value("prefix", "");
  std::error_code ec;
  if (prefix.empty() || !real_dir(prefix) || fs::canonical(prefix, ec) != prefix || ec) {
    lines.push_back(head + "its folder is no longer where the snapshot found it, so its files were not put back");
    return false;
  }
  const Json entries = files.value("entries", Json::object());
  const Json scopes = files.value("scopes", Json::array());
  const fs::path blobs = blobs_dir(ctx.session_id);
  std::vector<std::string> added_site, added, restored, failed, not_kept, folders;
  // 0. Folders that can no longer be listed or entered get their bits back
  // first, so that nothing added inside them is missed.
  fs::permissions(prefix, static_cast<fs::perms>(files.value("prefix_mode", 0755u)), ec);
  for (const auto& [rel, e] : entries.items()) {
    if (!e.is_object() || e.value("t", "") != "d") continue;
    const auto cur = item_of(prefix / rel, rel);
    std::error_code er;
    // Changing permissions follows links, so the folders above must be real ones, or the change
    // would land outside the environment.
    if (cur && cur->type == 'd' && cur->mode != e.value("mode", 0u) && parents_real(prefix, rel))
      fs::permissions(prefix / rel, static_cast<fs::perms>(e.value("mode", 0u)), er);
  }
  // 1. What was added to a watched folder goes (an added folder whole).
  for (const auto& s : scopes) {
    if (!s.is_object() || !s.value("rel", Json()).is_string()) continue;
    const Scope sc{s["rel"].get<std::string>(), s.value("deep", false)};
    if (!sc.rel.empty() && !make_real_dirs(prefix, sc.rel)) {
      failed.push_back(sc.rel + "/");
      continue;
    }
    std::vector<Item> now;
    // A folder the snapshot does not know is not entered. It shows up as a single entry, and
    // remove_all below takes it with its contents.
    const bool whole = walk_scope(prefix, sc, WALK_NOW_MAX, now, [&](const std::string& rel) {
      return entries.contains(rel) && entries[rel].value("t", "") == "d";
    });
    for (const auto& i : now) {
      if (entries.contains(i.rel)) continue;
      std::error_code e;
      fs::remove_all(prefix / i.rel, e);  // a link goes, never what it points at
      if (e) failed.push_back(i.rel);
      else (site_scope(sc.rel) ? added_site : added).push_back(site_scope(sc.rel) ? fs::path(i.rel).filename().string() : i.rel);
    }
    // What the walk did find has been dealt with, but the scope was not seen completely, so it
    // counts as a failure.
    if (!whole) failed.push_back(sc.rel + "/ (more than " + std::to_string(WALK_NOW_MAX) + " entries now)");
  }
  // 2. What the snapshot recorded comes back, folders before what they hold.
  for (const auto& [rel, e] : entries.items()) {
    if (!e.is_object()) continue;
    const std::string t = e.value("t", "");
    const fs::path p = prefix / rel;
    // Writing below a link would put the file somewhere else, so the entry is reported as failed
    // instead.
    if (!parents_real(prefix, rel)) {
      failed.push_back(rel);
      continue;
    }
    const auto cur = item_of(p, rel);
    const unsigned mode = e.value("mode", 0u);
    std::error_code er;
    if (t == "d") {
      // The folder exists, so its permission bits are all there is to correct; its contents have
      // entries of their own where they were recorded.
      if (cur && cur->type == 'd') {
        if (cur->mode != mode) fs::permissions(p, static_cast<fs::perms>(mode), er);
        if (er) failed.push_back(rel);
        continue;
      }
      // A folder is recorded whole only inside a deep scope; elsewhere
      // (a package's folder in site-packages) only its name was kept.
      const std::string parent = fs::path(rel).parent_path().generic_string();
      // Looks for a deep scope above the entry. bin/sub has the parent bin, a deep scope, so it is
      // made again and the entries after it fill it. A package's folder directly in site-packages
      // has a shallow scope as its parent, so it is only reported.
      const bool deep = std::any_of(scopes.begin(), scopes.end(), [&](const Json& s) {
        const std::string r = s.value("rel", "");
        return s.value("deep", false) && (parent == r || core::starts_with(parent, r + "/"));
      });
      if (!deep) {
        folders.push_back(rel + "/");
        continue;
      }
      if (cur) fs::remove_all(p, er);
      if (!er) fs::create_directory(p, er);
      if (!er) fs::permissions(p, static_cast<fs::perms>(mode), er);
      (er ? failed : restored).push_back(rel + "/");
    } else if (t == "l") {
      const std::string to = e.value("to", "");
      // Compares the text of the link. Whether its target exists plays no part.
      if (cur && cur->type == 'l' && cur->target == to) continue;
      if (cur) fs::remove_all(p, er);
      if (!er) fs::create_symlink(to, p, er);
      (er ? failed : restored).push_back(rel);
    } else if (t == "f" && e.contains("sha")) {
      const std::string sha = e.value("sha", "");
      // When size and digest match, the file is left untouched apart from its permission bits, so
      // its modification time stays as it is.
      if (cur && cur->type == 'f' && cur->size == e.value("size", 0ull)) {
        const auto bytes = atomicio::try_read_file(p);
        if (bytes && core::sha256_hex(*bytes) == sha) {
          if (cur->mode != mode) fs::permissions(p, static_cast<fs::perms>(mode), er);
          if (er) failed.push_back(rel);
          continue;
        }
      }
      const auto blob = atomicio::try_read_file(blobs / sha);
      // The blob is hashed again before use, so a missing or damaged copy leads to a reported
      // failure and does not overwrite the file.
      if (!blob || core::sha256_hex(*blob) != sha) {
        failed.push_back(rel);
        continue;
      }
      // A folder standing in the file's place is cleared first. If that fails, the throw below
      // sends the entry down the same path as a failed write.
      if (cur && cur->type == 'd') fs::remove_all(p, er);
      try {
        if (er) throw std::runtime_error("remove");
        atomicio::write_bytes(p, *blob, mode);
        restored.push_back(rel);
      } catch (...) {
        failed.push_back(rel);
      }
    } else if (t == "f") {
      // No bytes were stored for this file, so a difference can be reported but not repaired.
      if (!cur || cur->type != 'f' || cur->size != e.value("size", 0ull) || cur->mtime != e.value("mtime", 0ll))
        not_kept.push_back(rel);
    }
  }
  if (!added_site.empty())
    lines.push_back(head + "removed " + std::to_string(added_site.size()) +
                    " file(s) added to its site folder since the snapshot (" + first_names(added_site) + ")");
  if (!added.empty())
    lines.push_back(head + "removed " + std::to_string(added.size()) + " file(s) added to the environment since the "
                    "snapshot (" + first_names(added) + ")");
  if (!restored.empty())
    lines.push_back(head + "put back " + std::to_string(restored.size()) + " file(s) changed or deleted since the "
                    "snapshot (" + first_names(restored) + ")");
  if (!failed.empty())
    lines.push_back(head + "could not put back " + std::to_string(failed.size()) + " file(s) (" +
                    first_names(failed) + ")");
  if (!not_kept.empty())
    lines.push_back(head + std::to_string(not_kept.size()) + " file(s) changed since the snapshot could not be put "
                    "back: they were too large to keep a copy of (" + first_names(not_kept) + ")");
  if (!folders.empty())
    lines.push_back(head + std::to_string(folders.size()) + " folder(s) deleted since the snapshot could not be put "
                    "back: only their names were kept (" + first_names(folders) + ")");
  std::vector<std::string> over;
  const Json over_scopes = files.value("over", Json::array());
  for (const auto& o : over_scopes)
    if (o.is_string()) over.push_back(o.get<std::string>() + "/");
  if (!over.empty())
    lines.push_back(head + "not checked, since they held too many entries to keep (or names that cannot be "
                    "recorded): " + first_names(over) +
                    "; changes there were not undone");
  // Scopes that were too large to record are named in the lines but do not make the result false.
  // Failed entries, changed files without a copy and deleted folders do.
  return failed.empty() && not_kept.empty() && folders.empty();
}

}  // namespace

// Makes the same plan as a snapshot would, without storing anything, and lists what that plan
// leaves out: whole scopes, marked by a trailing slash, and files whose bytes would not be kept.
// The answer is also empty when the environment's folder cannot be resolved.
std::vector<std::string> not_covered(const std::string& python) {
  std::error_code ec;
  const fs::path prefix = fs::canonical(prefix_of(python), ec);
  if (ec || !real_dir(prefix)) return {};
  const Plan plan = plan_files(prefix);
  std::vector<std::string> out;
  for (const auto& o : plan.over) out.push_back(at(prefix, o).string() + "/");
  for (const auto& i : plan.items)
    if (i.type == 'f' && !i.keep) out.push_back((prefix / i.rel).string());
  return out;
}

// Gives an id only when the document and the file contents it refers to were written. An id
// without an interpreter in this context is passed over and does not appear in the snapshot. The
// id is put into `call_meta` at the very end, so a failed attempt leaves no trace there.
std::optional<std::string> take(FixContext& ctx, const std::string& tool, const std::vector<std::string>& env_ids) {
  const std::string id = new_id();
  Json envs = Json::object();
  for (const auto& eid : env_ids) {
    const auto python = ctx.python_of(Json(eid));
    if (!python) continue;
    const auto text = freeze(ctx, *python);
    Json packages = Json::object();
    if (text)
      for (const auto& [n, v] : parse_freeze(*text)) packages[n] = v;
    envs[eid] = Json{{"python", *python},
                     {"packages", packages},
                     {"freeze_available", text.has_value()},
                     {"listing", listing_of(*python)},
                     {"site", site_listing(*python)}};
    try {
      if (auto files = record_files(ctx, *python)) envs[eid]["files"] = std::move(*files);
    } catch (...) {
      return std::nullopt;  // what a rollback would need could not be kept
    }
  }
  try {
    const Json doc{{"id", id},
                   {"ts", core::round_places(core::now_seconds(), 3)},
                   {"tool", tool},
                   {"project", project_key(ctx)},
                   {"settings", settings_now(ctx)},
                   {"config", config_now(ctx)},
                   {"envs", envs},
                   {"managed", managed_now(ctx)}};
    const fs::path dir = snapshot_root(ctx.session_id);
    core::makefolders::make(dir);
    // The strict handler throws on text that is not UTF-8. Replacing such bytes would store names
    // that match nothing on rollback, so having no snapshot is preferred.
    atomicio::write_bytes(dir / (id + ".json"), doc.dump(1, ' ', false, Json::error_handler_t::strict));
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string n = e.path().filename().string();
      if (core::starts_with(n, "snap_") && core::ends_with(n, ".json")) files.push_back(n);
    }
    std::sort(files.begin(), files.end());
    // The names sort by time, so the oldest go first: if KEEP_PER_SESSION were 3, five files would
    // lose indexes 0 and 1. Adding on the left avoids an unsigned underflow when there are fewer
    // files than that.
    for (size_t i = 0; i + KEEP_PER_SESSION < files.size(); ++i) {
      std::error_code ec;
      fs::remove(dir / files[i], ec);
    }
    // Has to follow the deletions above, or the blobs of the snapshots just removed would still
    // count as used.
    prune_blobs(dir);
  } catch (...) {
    return std::nullopt;
  }
  ctx.call_meta["snapshot"] = id;
  return id;
}

std::optional<Json> load(const FixContext& ctx, const std::string& id) {
  // The id can come straight from a tool's arguments and becomes part of a path, so its form is
  // checked before any file is opened.
  if (!valid_id(id)) return std::nullopt;
  try {
    std::ifstream in(snapshot_root(ctx.session_id) / (id + ".json"), std::ios::binary);
    if (!in) return std::nullopt;
    const Json doc = Json::parse(in);
    // The document must carry the id it was asked for and belong to this project; sessions on
    // different projects are not mixed.
    if (!doc.is_object() || doc.value("id", "") != id || doc.value("project", "") != project_key(ctx)) return std::nullopt;
    return doc;
  } catch (...) {
    return std::nullopt;
  }
}

std::vector<std::string> list_ids(const FixContext& ctx) {
  std::vector<std::string> ids;
  std::error_code ec;
  for (auto it = fs::directory_iterator(snapshot_root(ctx.session_id), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string n = it->path().filename().string();
    // The 5 is the length of ".json". Other files in the folder fail the id check and are ignored.
    if (core::ends_with(n, ".json") && valid_id(n.substr(0, n.size() - 5))) ids.push_back(n.substr(0, n.size() - 5));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

namespace {

std::string gone(const std::string& what) {
  return what + " no longer exists on this computer (it was cleaned up), so the project cannot be pointed back at "
                "it. Create a new environment (change_python) or choose another one instead.";
}

// A record alone is not enough: its interpreter must still be on disk. A lookup that throws counts
// as gone, so rollback stops before it changes anything.
bool generation_exists(const FixContext& ctx, const std::string& gen) {
  try {
    for (const auto& [id, record] : managedenv::generations(ctx.project_root))
      if (id == gen) {
        const std::string py = record.value("python", "");
        std::error_code ec;
        return !py.empty() && fs::exists(py, ec);
      }
  } catch (...) {
  }
  return false;
}

bool restore_settings(FixContext& ctx, const Json& snap) {
  const Json saved = snap.value("settings", Json::object());
  Json patch = Json::object();
  // The data links are written separately below, since they have their own restore call and
  // callback.
  for (auto it = saved.begin(); it != saved.end(); ++it)
    if (it.key() != "input_remap") patch[it.key()] = it.value();
  const std::string project = ctx.project_root.string();
  std::string mode_before;
  std::vector<std::string> ignored_before;
  try {
    // Read before the settings are written, so that the callbacks below run only if the effective
    // value really changed.
    mode_before = workdir::mode_for(project);
    ignored_before = pathignore::paths_for(project);
  } catch (...) {
  }
  try {
    config::set_project_settings(project, patch);
    // A project that had no entry of its own gets none back, so that the
    // file returns to its very bytes when nothing else changed it.
    const Json remembered = snap.value("config", Json());
    // The default of true means that a snapshot without this information is treated as if the
    // project had an entry, and nothing is erased.
    if (remembered.is_object() && remembered.value("project_entry", true) == false) {
      const std::string key = config::normal_path(project);
      config::transaction([&](Json& cfg) {
        // Only an entry left empty is erased. One that holds any other setting stays.
        if (cfg.contains("projects") && cfg["projects"].is_object() && cfg["projects"].contains(key) &&
            cfg["projects"][key].is_object() && cfg["projects"][key].empty())
          cfg["projects"].erase(key);
      });
    }
  } catch (...) {
    return false;
  }
  try {
    if (pathignore::paths_for(project) != ignored_before && ctx.on_ignored_paths_changed) ctx.on_ignored_paths_changed();
  } catch (...) {
  }
  // The cached environment and the verification result belong to the settings just replaced, so
  // both are dropped.
  projectenv::reset_cache(ctx.project_root);
  ctx.verification = nullptr;
  try {
    if (workdir::mode_for(project) != mode_before && ctx.on_workdir_changed) ctx.on_workdir_changed();
  } catch (...) {
  }
  if (saved.contains("input_remap")) {
    try {
      // Unchanged links are not written again, which also spares the callback. An exception from
      // the callback is ignored, while one from the restore itself makes the result false.
      if (inputremap::raw_setting(ctx.project_root) != saved["input_remap"]) {
        inputremap::restore_raw(ctx.project_root, saved["input_remap"]);
        if (ctx.on_input_remap_changed) {
          try {
            ctx.on_input_remap_changed(inputremap::state(ctx.project_root), "restored");
          } catch (...) {
          }
        }
      }
    } catch (...) {
      return false;
    }
  }
  return true;
}

bool restore_packages(FixContext& ctx, const std::string& eid, const Json& saved, std::vector<std::string>& lines) {
  const auto python = ctx.python_of(Json(eid));
  if (!python) {
    lines.push_back("environment " + eid + ": no longer known in this session, skipped");
    return false;
  }
  // Without a recorded list each installed package would look as if it had been added since, and
  // would be uninstalled.
  if (!saved.value("freeze_available", false)) {
    lines.push_back("environment " + eid + ": the snapshot has no package list, packages left as they are");
    return false;
  }
  const auto text = freeze(ctx, *python);
  if (!text) {
    lines.push_back("environment " + eid + ": could not read the installed packages, nothing changed");
    return false;
  }
  const auto now = parse_freeze(*text);
  const Json old = saved.value("packages", Json::object());
  std::vector<std::string> remove, reinstall;
  // If the snapshot has a 1.0 and b 2.0, and a 1.1 and c 3.0 are installed now, then c is removed
  // and a==1.0 and b==2.0 are installed.
  for (const auto& [name, version] : now)
    if (!old.contains(name) && std::find(PROTECTED.begin(), PROTECTED.end(), name) == PROTECTED.end())
      remove.push_back(name);
  for (auto it = old.begin(); it != old.end(); ++it) {
    if (!it.value().is_string()) continue;
    const auto cur = now.find(it.key());
    if (cur != now.end() && cur->second == it.value().get<std::string>()) continue;
    const std::string req = it.key() + "==" + it.value().get<std::string>();
    if (!depresolve::parse_requirement(req)) {
      lines.push_back("environment " + eid + ": skipped " + it.key() + " (its old version has an unusual form)");
      continue;
    }
    reinstall.push_back(req);
  }
  bool good = true;
  // Removal comes first. If it fails, the old versions are still installed, so one problem does
  // not block the rest.
  if (!remove.empty()) {
    const Json r = executors::run_uninstaller(ctx, *python, remove);
    if (r.value("ok", false)) {
      lines.push_back("environment " + eid + ": removed " + core::join(remove, ", "));
    } else {
      const std::string code = r.value("code", "");
      lines.push_back("environment " + eid + ": could not remove " + core::join(remove, ", ") + " (" +
                      (code.empty() ? "failed" : code) + ")");
      good = false;
    }
  }
  if (!reinstall.empty()) {
    const Json r = executors::run_installer(ctx, *python, reinstall);
    if (r.value("ok", false)) {
      lines.push_back("environment " + eid + ": restored " + core::join(reinstall, ", "));
    } else {
      const std::string code = r.value("code", "");
      lines.push_back("environment " + eid + ": could not restore " + core::join(reinstall, ", ") + " (" +
                      (code.empty() ? "failed" : code) + ")");
      good = false;
    }
  }
  if (remove.empty() && reinstall.empty()) lines.push_back("environment " + eid + ": packages already match the snapshot");
  return good;
}

// What each of the interpreter's site folders holds now that `site` (the
// snapshot's listing per folder) did not, folder by folder and sorted. A
// folder the snapshot did not list gives nothing.
std::vector<fs::path> site_additions(const std::string& python, const Json& site) {
  std::vector<fs::path> all;
  for (const auto& dir : site_dirs(python)) {
    if (!site.contains(dir.string()) || !site[dir.string()].is_array()) continue;
    std::set<std::string> before;
    for (const auto& n : site[dir.string()])
      if (n.is_string()) before.insert(n.get<std::string>());
    std::vector<fs::path> added;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      if (!before.count(it->path().filename().string())) added.push_back(it->path());
    std::sort(added.begin(), added.end());
    all.insert(all.end(), added.begin(), added.end());
  }
  return all;
}

// Removes what was added to the environment's site folders since the
// snapshot (a `.pth` file or a module a command planted, leftovers of an
// install), after the packages were put back. A folder the snapshot did
// not list is left alone.
bool remove_site_additions(FixContext& ctx, const std::string& eid, const Json& saved, std::vector<std::string>& lines) {
  const auto python = ctx.python_of(Json(eid));
  const Json site = saved.value("site", Json());
  // With no interpreter or no recorded listing there is nothing to compare, and that counts as
  // success.
  if (!python || !site.is_object()) return true;
  std::vector<std::string> removed, kept;
  for (const auto& p : site_additions(*python, site)) {
    std::error_code e;
    fs::remove_all(p, e);  // a link goes, never what it points at
    (e ? kept : removed).push_back(p.filename().string());
  }
  auto named = [](const std::vector<std::string>& names) {
    std::vector<std::string> shown(names.begin(), names.begin() + static_cast<long>(std::min<size_t>(names.size(), 8)));
    return core::join(shown, ", ") + (names.size() > 8 ? ", ..." : "");
  };
  if (!removed.empty())
    lines.push_back("environment " + eid + ": removed " + std::to_string(removed.size()) +
                    " file(s) added to its site folder since the snapshot (" + named(removed) + ")");
  if (!kept.empty())
    lines.push_back("environment " + eid + ": could not remove " + std::to_string(kept.size()) +
                    " file(s) added to its site folder since the snapshot (" + named(kept) + ")");
  return kept.empty();
}

}  // namespace

// Returns null when the snapshot cannot be loaded, which a caller can tell from a result with
// empty lists.
Json changes_since(FixContext& ctx, const std::string& id) {
  const auto snap = load(ctx, id);
  if (!snap) return nullptr;
  Json settings = Json::array();
  const Json saved = snap->value("settings", Json::object());
  const Json now = settings_now(ctx);
  for (const auto& k : settings_keys())
    if (saved.value(k, Json()) != now.value(k, Json())) settings.push_back(k);
  Json added = Json::array();
  const Json envs = snap->value("envs", Json::object());
  for (auto it = envs.begin(); it != envs.end(); ++it) {
    const Json site = it.value().is_object() ? it.value().value("site", Json()) : Json();
    // Taken from the snapshot and not from the context, so environments the context does not know
    // are compared as well.
    const std::string python = it.value().is_object() ? it.value().value("python", "") : "";
    if (!site.is_object() || python.empty()) continue;
    for (const auto& p : site_additions(python, site)) added.push_back(p.string());
  }
  // The recorded files by content: what else was changed, added or removed.
  Json differing = Json::array();
  for (auto it = envs.begin(); it != envs.end(); ++it) {
    const Json files = it.value().is_object() ? it.value().value("files", Json()) : Json();
    if (!files.is_object()) continue;
    for (const auto& p : files_differing(files))
      if (std::find(added.begin(), added.end(), Json(p)) == added.end())
        differing.push_back(core::decode_utf8_lossy(p));
  }
  const Json managed = snap->value("managed", Json());
  // The underscore is needed: a variable named like the function would hide it in its own
  // initialiser.
  const Json managed_now_ = managed_now(ctx);
  return Json{{"settings", settings},
              {"site_files", added},
              {"env_files", differing},
              {"managed_changed", managed != managed_now_}};
}

// Adds the environments named in the snapshot to the context. An id the context already has keeps
// its own interpreter path, and an unknown snapshot changes nothing.
void adopt_environments(FixContext& ctx, const std::string& id) {
  const auto snap = load(ctx, id);
  if (!snap) return;
  const Json envs = snap->value("envs", Json::object());
  for (auto it = envs.begin(); it != envs.end(); ++it)
    if (it.value().is_object() && it.value().value("python", "") != "" && !ctx.environments.count(it.key()))
      ctx.environments[it.key()] = it.value()["python"].get<std::string>();
}

ToolResult rollback(FixContext& ctx, const Json& args) {
  // A missing or non-string argument becomes an empty id, which load refuses, so it gets the same
  // answer as an unknown one.
  const std::string id = args.contains("snapshot") && args["snapshot"].is_string() ? args["snapshot"].get<std::string>() : "";
  const auto snap = load(ctx, id);
  if (!snap) {
    auto ids = list_ids(ctx);
    // The ids are sorted oldest first, so the eight newest remain.
    if (ids.size() > 8) ids.erase(ids.begin(), ids.end() - 8);
    return err("snapshot_unknown", "No such snapshot in this session." +
                                       (ids.empty() ? std::string(" No snapshots were taken yet.")
                                                    : " Available: " + core::join(ids, ", ") + "."));
  }
  const Json managed = snap->value("managed", Json());
  const std::string gen = managed.is_object() ? managed.value("generation", "") : "";
  // Tested before the first change, so that a target that has been cleaned up leaves the project
  // exactly as it was.
  if (!gen.empty() && !generation_exists(ctx, gen))
    return err("rollback_target_gone", gone("The project's previous Quorvel environment"));

  std::vector<std::string> lines;
  bool good = restore_settings(ctx, *snap);
  if (good && !gen.empty()) {
    std::optional<std::string> active;
    try {
      active = managedenv::active_generation(ctx.project_root);
    } catch (...) {
    }
    // An unknown active generation also differs from `gen`, so the switch is made in that case
    // too.
    if (active != gen) {
      try {
        managedenv::activate(ctx.project_root, gen);
        // Running workers and cached choices still refer to the other generation's interpreter, so
        // they are reset once the switch is made.
        workerpython::reset_worker_python();
        pool::shutdown_all(ctx.project_root.string());
        projectenv::reset_cache(ctx.project_root);
        lines.push_back("the project uses its previous Quorvel environment again");
      } catch (...) {
        lines.push_back("the previous Quorvel environment could not be made active again");
        good = false;
      }
    }
  }
  lines.insert(lines.begin(), good ? "project settings restored to the state of the snapshot"
                                   : "project settings could not be written back");
  const Json envs = snap->value("envs", Json::object());
  for (auto it = envs.begin(); it != envs.end(); ++it)
    if (it.value().is_object()) {
      // A failure is noted and the loop goes on, so each recorded environment gets its attempt.
      if (!restore_packages(ctx, it.key(), it.value(), lines)) good = false;
      const Json files = it.value().value("files", Json());
      // The record by content is used when there is one; otherwise the plain listing of the site
      // folders serves. Either way packages come first, because installing writes into the same
      // folders and would disturb files already put back.
      if (files.is_object() ? !restore_files(ctx, it.key(), files, lines)
                            : !remove_site_additions(ctx, it.key(), it.value(), lines))
        good = false;
    }
  // The restored settings may name an interpreter that has been deleted since. This can be seen
  // only now, and it is reported even though the other steps are done.
  try {
    const Json record = projectenv::remembered_record(ctx.project_root);
    const std::string py = record.is_object() ? record.value("python", "") : "";
    std::error_code ec;
    if (!py.empty() && !fs::exists(py, ec))
      return err("rollback_target_gone", gone("The environment the project was set to use"));
  } catch (...) {
  }
  // Steps that succeeded are not undone; the lines tell what was restored and what was not.
  if (!good) return err("rollback_incomplete", "The rollback did not fully succeed:\n" + core::join(lines, "\n"));
  ToolResult r = ok("Rolled back to " + id + ":\n" + core::join(lines, "\n"), "rolled back");
  r.mutated = true;
  return r;
}

bool restore_script(const fs::path& path, const std::string& bytes, std::optional<unsigned> mode) {
  try {
    // The script's folder may have been deleted together with it, so it is made first.
    core::makefolders::make(path.parent_path());
    // The guard lives until the function returns and so covers the whole write.
    scriptlock::ScriptGuard guard(path);
    scriptlock::write_script(path, bytes, mode);
    return true;
  } catch (...) {
    return false;
  }
}

// The schema marks `snapshot` as required, but rollback does not rely on that and checks the
// argument itself.
FixTool rollback_tool() {
  return FixTool{"rollback",
                 "Undo changes back to a snapshot named in an earlier result of this session: project settings go "
                 "back exactly; packages installed since are removed and changed or removed ones go back to the old "
                 "version; the environment's start-up (.pth), program (bin/), pyvenv.cfg and conda record files go "
                 "back byte for byte, and what was added there is removed.",
                 obj({{"snapshot", Json{{"type", "string"},
                                        {"description", "Snapshot id such as snap_20261023T051200_ab12cd."}}}},
                     {"snapshot"}),
                 rollback, "quorvel", false};
}

}  // namespace quorvel::fixtools::snapshots

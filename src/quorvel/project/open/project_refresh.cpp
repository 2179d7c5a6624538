#include "quorvel/project/open/project_refresh.h"

#include "core/atomicio.h"
#include "core/log.h"
#include "core/parallel.h"
#include "core/strutil.h"
#include "quorvel/project/registry/discover.h"
#include "quorvel/project/common/scanbudget.h"
#include "quorvel/base/logsafe.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <iterator>
#include <set>
#include <string_view>
#include <thread>

namespace quorvel::project_refresh {

const std::vector<std::string> EXCLUDE_DIRS = {"_cache", "scripts", "__pycache__", "quorvelfile", "_palette_ref", ".git"};
const std::vector<std::string> REASONS = {"manual", "watcher", "registry", "probe", "codex", "ai", "open", "external"};

namespace {

const char* LOG = "quorvel.project_refresh";
const std::vector<std::string> IMG_EXT = {".jpg", ".png", ".jpeg", ".tif", ".tiff"};
const std::vector<std::string> SCRIPT_FIELDS = {"entry", "cost", "notes"};

std::mutex g_states_lock;
std::map<std::string, std::shared_ptr<RefreshState>> g_states;
std::mutex g_hooks_lock;
WorkerHooks g_hooks;

std::string ext_of(const std::string& name) {
  auto dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? std::string() : core::to_lower_ascii(name.substr(dot));
}

std::string stem_of(const fs::path& p) { return p.stem().string(); }

Json sorted_array(std::set<std::string> s) {
  Json a = Json::array();
  for (const auto& x : s) a.push_back(x);
  return a;
}

std::set<std::string> keys_of(const Json& obj) {
  std::set<std::string> out;
  for (auto it = obj.begin(); it != obj.end(); ++it) out.insert(it.key());
  return out;
}

// Stem -> owning script of a snapshot.
std::map<std::string, std::string> owners(const Json& snap) {
  std::map<std::string, std::string> out;
  for (auto it = snap.begin(); it != snap.end(); ++it) {
    if (!it->contains("stems") || !(*it)["stems"].is_array()) continue;
    for (const auto& s : (*it)["stems"])
      if (s.is_string()) out[s.get<std::string>()] = it.key();
  }
  return out;
}

Json sorted_stems(const Json& rec) {
  std::set<std::string> s;
  if (rec.is_object() && rec.contains("stems") && rec["stems"].is_array())
    for (const auto& x : rec["stems"])
      if (x.is_string()) s.insert(x.get<std::string>());
  return sorted_array(s);
}

WorkerHooks hooks() {
  std::lock_guard<std::mutex> g(g_hooks_lock);
  return g_hooks;
}

// The scripts' records of a written configuration, cleaned as the
// registry reads them, so that they compare with the reloaded entries;
// empty when the configuration is no valid registry.
Json cleaned_records(const Json& config) {
  try {
    registry::Registry reg;
    reg.load_data(config, "<published>");
    return reg.entries();
  } catch (const std::exception&) {
    return Json::object();
  }
}

bool live_target(const std::vector<WorkerTarget>& live, const WorkerTarget& t) {
  return std::any_of(live.begin(), live.end(), [&](const WorkerTarget& x) { return same_target(x, t); });
}

std::vector<std::string> normalize_changed_paths(const fs::path& root, const std::vector<std::string>& paths) {
  std::set<std::string> out;
  std::error_code ec;
  fs::path base = fs::weakly_canonical(root, ec);
  for (const auto& p : paths) {
    std::string t = core::trim(p);
    if (t.empty()) continue;
    fs::path full = fs::path(t).is_absolute() ? fs::path(t) : base / t;
    fs::path real = fs::weakly_canonical(full, ec);
    if (ec) continue;
    fs::path rel = real.lexically_relative(base);
    if (rel.empty() || *rel.begin() == "..") continue;
    out.insert(rel.generic_string());
  }
  return {out.begin(), out.end()};
}

}  // namespace

std::shared_ptr<RefreshState> state_of(const std::string& project_id) {
  std::lock_guard<std::mutex> g(g_states_lock);
  auto& slot = g_states[project_id];
  if (!slot) slot = std::make_shared<RefreshState>();
  return slot;
}

void forget_state(const std::string& project_id) {
  std::lock_guard<std::mutex> g(g_states_lock);
  g_states.erase(project_id);
}

bool same_target(const WorkerTarget& a, const WorkerTarget& b) {
  return a.worker.get() == b.worker.get() && a.generation == b.generation;
}

WorkerHooks installed_worker_hooks() { return hooks(); }

void set_worker_hooks(WorkerHooks h) {
  std::lock_guard<std::mutex> g(g_hooks_lock);
  g_hooks = std::move(h);
}

std::string normalize_reason(const Json& value) {
  if (!value.is_string()) return DEFAULT_REASON;
  std::string r = core::to_lower_ascii(core::trim(value.get<std::string>()));
  return std::find(REASONS.begin(), REASONS.end(), r) != REASONS.end() ? r : DEFAULT_REASON;
}

bool is_pruned_dir(const std::string& name) {
  return (!name.empty() && name[0] == '.') || std::find(EXCLUDE_DIRS.begin(), EXCLUDE_DIRS.end(), name) != EXCLUDE_DIRS.end();
}

std::string asset_kind(const std::string& name, bool pdf_twin) {
  if (name.empty() || name[0] == '.') return "";
  std::string e = ext_of(name);
  if (e == ".pdf") return "pdf";
  if (e == ".svg") return "svg";
  if (std::find(IMG_EXT.begin(), IMG_EXT.end(), e) != IMG_EXT.end()) return pdf_twin ? "" : "raster";
  return "";
}

bool is_inventoried(const std::string& rel, bool pdf_twin) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : rel) {
    if (c == '/' || c == '\\') {
      if (!cur.empty() && cur != ".") parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty() && cur != ".") parts.push_back(cur);
  if (parts.empty()) return false;
  for (size_t i = 0; i + 1 < parts.size(); ++i)
    if (is_pruned_dir(parts[i])) return false;
  return !asset_kind(parts.back(), pdf_twin).empty();
}

std::function<std::string(const fs::path&)> figure_key_of(const fs::path& root, std::shared_ptr<registry::Registry> reg) {
  if (!reg) {
    try {
      reg = registry::open_registry(root);
    } catch (...) {
      reg = nullptr;
    }
  }
  std::error_code ec;
  fs::path base = fs::weakly_canonical(root, ec);
  return [reg, base](const fs::path& file) -> std::string {
    if (!reg) return stem_of(file);
    std::error_code e2;
    fs::path real = fs::weakly_canonical(file, e2);
    fs::path rel = real.lexically_relative(base);
    if (e2 || rel.empty() || *rel.begin() == "..") return stem_of(file);
    return reg->artifact_stem(rel.generic_string());
  };
}

namespace {

// A file the walk found, with its POSIX path relative to the root as the
// walk built it (the tree is walked without following links to folders, so
// that path is already the real one for anything but a link). Its path is
// root / rel, built only where it is needed.
struct Found {
  std::string rel;
  size_t folder_len = 0;  // length of the folder part of `rel` (0 at the root)
  bool link = false;
  std::optional<struct stat> st;  // the file's stat, through a link; none when that failed
  std::string folder() const { return rel.substr(0, folder_len); }
  std::string_view name() const { return std::string_view(rel).substr(folder_len == 0 ? 0 : folder_len + 1); }
};

struct WalkDir {
  fs::path path;
  std::string rel;
  int depth;
};

// What reading one folder gave. Budget notes are kept here until the
// folder's answer is final, and applied in entry order.
struct FolderRead {
  struct Note {
    const char* code;  // nothing: a folder too deep
    std::string rel;
  };
  std::vector<Found> files;
  std::vector<WalkDir> subdirs;  // in listing order
  std::vector<Note> notes;
  std::vector<Found> vanished_pdfs;  // PDFs gone between listing and stat
  std::error_code error;             // the folder is unreadable
  std::optional<std::pair<long long, long long>> times;  // with WalkOptions::folder_times: before the listing
  std::optional<fs::filesystem_error> vanished_error;  // a budgeted strict walk refuses a vanished entry
  bool stopped = false;              // the budget ran out while listing it
};

// Lists one folder and stat's its entries (charging the budget for each
// entry listed, calling the hook before each stat).
FolderRead read_folder(const WalkDir& dir, const WalkOptions& o) {
  FolderRead out;
  scanbudget::Budget* budget = o.budget;
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.path.c_str()), ::closedir);
  if (!listing) {
    out.error = std::error_code(errno, std::generic_category());
    return out;
  }
  if (o.folder_times) {
    struct stat ds;
    if (::fstat(::dirfd(listing.get()), &ds) == 0)
      out.times = {static_cast<long long>(ds.st_mtim.tv_sec) * 1000000000LL + ds.st_mtim.tv_nsec,
                   static_cast<long long>(ds.st_ctim.tv_sec) * 1000000000LL + ds.st_ctim.tv_nsec};
  }
  // 1. The folder's names, in listing order.
  std::vector<std::string> names;
  std::error_code ec;
  while (true) {
    errno = 0;
    const struct dirent* entry = ::readdir(listing.get());
    if (!entry) {
      if (errno != 0) ec = std::error_code(errno, std::generic_category());
      break;
    }
    const char* raw_name = entry->d_name;
    if (std::strcmp(raw_name, ".") == 0 || std::strcmp(raw_name, "..") == 0) continue;
    if (budget && !budget->charge_entry()) {
      out.stopped = true;
      break;
    }
    if (raw_name[0] == '.') continue;
    names.emplace_back(raw_name);
  }
  // 2. Each entry stat'ed by its name in the open folder (one lookup, not
  // one per component of its path), which answers as stat'ing its path
  // while that path still leads to this folder; checked below.
  const int dfd = ::dirfd(listing.get());
  std::error_code stat_error;
  auto child_rel = [&](const std::string& name) { return dir.rel.empty() ? name : dir.rel + "/" + name; };
  out.files.reserve(names.size());
  auto stat_entries = [&](bool by_path) {
    out.files.clear();
    out.subdirs.clear();
    out.notes.clear();
    out.vanished_pdfs.clear();
    out.vanished_error.reset();
    stat_error.clear();
    for (const std::string& name : names) {
      Found f{child_rel(name), dir.rel.size(), false, std::nullopt};
      fs::path p;
      if (o.before_stat || by_path) p = dir.path / name;
      if (o.before_stat) o.before_stat(p);
      struct stat st;
      if ((by_path ? ::lstat(p.c_str(), &st) : ::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW)) != 0) {
        const std::error_code why(errno, std::generic_category());
        if (why != std::errc::no_such_file_or_directory && why != std::errc::not_a_directory) {
          stat_error = why;
          break;
        }
        // Gone between listing and stat (an editor's temporary file during
        // a save): skipped; only the budgeted strict walk refuses it.
        if (o.strict && budget) {
          out.vanished_error.emplace("vanished entry", dir.path / name, why);
          break;
        }
        if (budget) out.notes.push_back({scanbudget::ISSUE_UNREADABLE_FILE, f.rel});
        if (ext_of(name) == ".pdf") out.vanished_pdfs.push_back(std::move(f));
        continue;
      }
      if (budget && scanbudget::is_redirect(st)) {
        // A budgeted walk never follows a link, not even to ask what it
        // points at: the target may be a network share. What lies behind
        // it was not seen.
        out.notes.push_back({scanbudget::ISSUE_SYMLINK_DIR, f.rel});
        continue;
      }
      if (S_ISLNK(st.st_mode)) {
        struct stat target;
        const bool reached = (by_path ? ::stat(p.c_str(), &target) : ::fstatat(dfd, name.c_str(), &target, 0)) == 0;
        if (reached && S_ISDIR(target.st_mode)) continue;  // links to folders are never entered
        f.link = true;  // a link to a file counts as a file
        if (reached) f.st = target;
        out.files.push_back(std::move(f));
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        if (is_pruned_dir(name)) continue;
        if (budget && dir.depth + 1 > budget->limits().max_asset_depth) {
          out.notes.push_back({nullptr, f.rel});
          continue;
        }
        out.subdirs.push_back({dir.path / name, f.rel, dir.depth + 1});
        continue;
      }
      f.st = st;
      out.files.push_back(std::move(f));
    }
  };
  stat_entries(false);
  // The answers by name are the answers by path only while the folder's
  // path still leads to the folder that was listed (it may have been moved,
  // or replaced by a link, meanwhile): otherwise every entry is stat'ed
  // again by its path.
  struct stat opened, reached;
  if (::fstat(dfd, &opened) != 0 || ::stat(dir.path.c_str(), &reached) != 0 || opened.st_dev != reached.st_dev ||
      opened.st_ino != reached.st_ino)
    stat_entries(true);
  // A stat that failed is the folder's error before a listing that broke off.
  out.error = stat_error ? stat_error : ec;
  return out;
}

// At most this many threads read folders at once, when nothing needs the
// folders read one by one.
constexpr size_t WALK_THREADS_MAX = 4;

}  // namespace

std::vector<WalkedAsset> walk_assets(const fs::path& root, const WalkOptions& o) {
  std::vector<Found> files;
  std::set<std::pair<std::string, std::string>> remembered_twins;
  std::shared_ptr<registry::Registry> reg = o.reg;
  if (!reg) {
    try {
      reg = registry::open_registry(root);
    } catch (...) {
      reg = nullptr;
    }
  }
  // The general figure key resolves the file's real path; only links and
  // vanished entries need it.
  std::function<std::string(const fs::path&)> resolved_key;
  auto key_of = [&](const Found& f) -> std::string {
    if (f.link || !reg) {
      if (!resolved_key) resolved_key = figure_key_of(root, reg);
      return resolved_key(root / f.rel);
    }
    return reg->artifact_stem(f.rel);
  };
  scanbudget::Budget* budget = o.budget;
  // Takes what one folder gave; false when the walk stops there.
  auto take = [&](const WalkDir& dir, FolderRead& r) {
    if (r.times) (*o.folder_times)[dir.rel] = *r.times;
    for (const FolderRead::Note& n : r.notes) {
      if (n.code) budget->note(n.code, scanbudget::SEVERITY_PARTIAL, "entry", n.rel);
      else budget->note(scanbudget::ISSUE_DEPTH, scanbudget::SEVERITY_NOTE, "dir", n.rel);
    }
    if (r.vanished_error) throw *r.vanished_error;
    for (const Found& f : r.vanished_pdfs) remembered_twins.insert({dir.rel, key_of(f)});
    // A walk stopped by its budget keeps nothing of this folder.
    if (r.stopped) return false;
    // A folder that cannot be listed, or whose entries cannot be stat'ed for
    // another reason than having vanished, is unreadable as a whole: a
    // strict walk fails rather than hand out part of the tree (which the
    // watcher would take for deletions); otherwise its files are left out.
    if (r.error) {
      if (o.strict) throw fs::filesystem_error("unreadable folder", dir.path, r.error);
      if (budget) budget->note(scanbudget::ISSUE_UNREADABLE_DIR, scanbudget::SEVERITY_PARTIAL, "dir",
                               dir.rel.empty() ? "." : dir.rel);
      r.subdirs.clear();
      return true;
    }
    if (files.empty()) files = std::move(r.files);
    else std::move(r.files.begin(), r.files.end(), std::back_inserter(files));
    return true;
  };
  if (budget || o.strict || o.before_stat || !o.threads) {
    // Depth-first with an explicit stack, one folder at a time: deep trees
    // never exhaust the C++ stack, a budget can stop the walk between
    // folders, and a strict walk fails at the first unreadable folder.
    std::vector<WalkDir> stack{{root, "", 0}};
    while (!stack.empty()) {
      WalkDir dir = std::move(stack.back());
      stack.pop_back();
      if (budget && budget->stop_reason()) break;
      FolderRead r = read_folder(dir, o);
      if (!take(dir, r)) break;
      // Visit subfolders in listing order: push them reversed.
      for (auto s = r.subdirs.rbegin(); s != r.subdirs.rend(); ++s) stack.push_back(std::move(*s));
    }
  } else {
    // Otherwise, when asked, the folders of each depth are read on a few
    // threads: the files are put in path order below, so the order folders
    // are read in changes nothing.
    std::vector<WalkDir> level{{root, "", 0}};
    const size_t hw = core::usable_cpus();
    while (!level.empty()) {
      std::vector<FolderRead> reads(level.size());
      const size_t threads = std::min<size_t>({WALK_THREADS_MAX, hw, std::max<size_t>(1, level.size() / 4)});
      core::parallel_for(level.size(), threads, [&](size_t k) { reads[k] = read_folder(level[k], o); });
      std::vector<WalkDir> next;
      size_t found = files.size();
      for (const FolderRead& r : reads) found += r.files.size();
      files.reserve(found);
      for (size_t k = 0; k < level.size(); ++k) {
        take(level[k], reads[k]);
        for (auto& sub : reads[k].subdirs) next.push_back(std::move(sub));
      }
      level = std::move(next);
    }
  }
  // Component by component: the same order as comparing the relative paths
  // with the separator below every other character.
  std::vector<std::string> order_keys(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    order_keys[i] = files[i].rel;
    std::replace(order_keys[i].begin(), order_keys[i].end(), '/', '\0');
  }
  std::vector<size_t> order(files.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return order_keys[a] < order_keys[b]; });

  std::set<std::pair<std::string, std::string>> twins = std::move(remembered_twins);
  for (const auto& f : files)
    if (ext_of(std::string(f.name())) == ".pdf") twins.insert({f.folder(), key_of(f)});
  std::vector<WalkedAsset> out;
  out.reserve(files.size());
  for (size_t i : order) {
    Found& f = files[i];
    const std::string name(f.name());
    std::string e = ext_of(name);
    bool raster = std::find(IMG_EXT.begin(), IMG_EXT.end(), e) != IMG_EXT.end();
    if (raster && !o.include_shadowed && twins.count({f.folder(), key_of(f)})) continue;
    std::string kind = asset_kind(name);
    if (kind.empty()) continue;
    if (budget && budget->limits().max_assets > 0 && static_cast<long>(out.size()) >= budget->limits().max_assets) {
      budget->note(scanbudget::ISSUE_ASSETS, scanbudget::SEVERITY_PARTIAL, "walk");
      break;
    }
    out.push_back(WalkedAsset{std::move(f.rel), std::move(kind), f.st});
    if (budget) budget->assets = static_cast<long>(out.size());
  }
  return out;
}

std::vector<std::pair<fs::path, std::string>> iter_assets(const fs::path& root, const WalkOptions& o) {
  std::vector<WalkedAsset> walked = walk_assets(root, o);
  std::vector<std::pair<fs::path, std::string>> out;
  out.reserve(walked.size());
  if (o.stats) o.stats->reserve(o.stats->size() + walked.size());
  if (o.rels) o.rels->reserve(o.rels->size() + walked.size());
  for (WalkedAsset& a : walked) {
    out.emplace_back(root / a.rel, std::move(a.kind));
    if (o.stats) o.stats->push_back(a.st);
    if (o.rels) o.rels->push_back(std::move(a.rel));
  }
  return out;
}

AssetInventory asset_inventory(const fs::path& root) {
  AssetInventory inv;
  for (const auto& [file, kind] : iter_assets(root)) {
    struct stat st;
    if (::stat(file.c_str(), &st) != 0) continue;
    std::string id = file.lexically_relative(root).string();
    long long mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    inv[std::move(id)] = AssetStamp{kind, static_cast<long long>(st.st_size), mtime_ns};
  }
  return inv;
}

std::optional<AssetScan> scan_assets(const fs::path& root, std::shared_ptr<registry::Registry> reg) {
  AssetScan scan;
  WalkOptions walk;
  walk.strict = true;
  walk.reg = std::move(reg);
  walk.stats = &scan.stats;
  walk.folder_times = &scan.folder_times;
  // Below a resolved root each file is root / (the walk's relative path),
  // which then is its path relative to the root.
  const bool resolved_root = root.is_absolute() && root == root.lexically_normal() &&
                             (root.native().size() == 1 || root.native().back() != '/');
  if (resolved_root) walk.rels = &scan.ids;
  try {
    scan.files = iter_assets(root, walk);
  } catch (const std::system_error&) {  // fs::filesystem_error included
    return std::nullopt;
  }
  if (!resolved_root) {
    scan.ids.reserve(scan.files.size());
    for (const auto& [file, kind] : scan.files) scan.ids.push_back(file.lexically_relative(root).string());
  }
  return scan;
}

AssetInventory asset_inventory(const AssetScan& scan) {
  AssetInventory inv;
  inv.reserve(scan.files.size());
  for (size_t i = 0; i < scan.files.size(); ++i) {
    if (!scan.stats[i]) continue;
    const struct stat& st = *scan.stats[i];
    long long mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    inv[scan.ids[i]] = AssetStamp{scan.files[i].second, static_cast<long long>(st.st_size), mtime_ns};
  }
  return inv;
}

Json registry_snapshot(const registry::Registry& reg) { return reg.entries(); }

Json diff_registry(const Json& before, const Json& after) {
  std::set<std::string> b = keys_of(before), a = keys_of(after), added, removed, changed;
  Json script_changes = Json::object();
  for (const auto& s : a)
    if (!b.count(s)) added.insert(s);
  for (const auto& s : b)
    if (!a.count(s)) removed.insert(s);
  for (const auto& s : a) {
    if (!b.count(s)) continue;
    Json fields = Json::array();
    for (const auto& f : SCRIPT_FIELDS) {
      bool hb = before[s].contains(f), ha = after[s].contains(f);
      if (hb != ha || (ha && before[s][f] != after[s][f])) fields.push_back(f);
    }
    if (sorted_stems(before[s]) != sorted_stems(after[s])) fields.push_back("stems");
    if (!fields.empty()) {
      changed.insert(s);
      script_changes[s] = fields;
    }
  }
  auto ob = owners(before), oa = owners(after);
  std::set<std::string> added_stems, removed_stems;
  Json moved = Json::array();
  for (const auto& [stem, script] : oa) {
    auto it = ob.find(stem);
    if (it == ob.end()) added_stems.insert(stem);
    else if (it->second != script) moved.push_back(Json{{"stem", stem}, {"from", it->second}, {"to", script}});
  }
  for (const auto& [stem, script] : ob)
    if (!oa.count(stem)) removed_stems.insert(stem);
  return Json{{"added_scripts", sorted_array(added)},     {"removed_scripts", sorted_array(removed)},
              {"changed_scripts", sorted_array(changed)}, {"script_changes", script_changes},
              {"added_stems", sorted_array(added_stems)}, {"removed_stems", sorted_array(removed_stems)},
              {"moved_stems", moved}};
}

Json diff_assets(const AssetInventory& before, const AssetInventory& after) {
  std::set<std::string> added, removed, changed;
  for (const auto& [id, now] : after) {
    auto it = before.find(id);
    if (it == before.end()) added.insert(id);
    else if (it->second.kind != now.kind || it->second.size != now.size || it->second.mtime_ns != now.mtime_ns)
      changed.insert(id);
  }
  for (const auto& [id, was] : before)
    if (!after.count(id)) removed.insert(id);
  return Json{{"added", sorted_array(added)}, {"removed", sorted_array(removed)}, {"changed", sorted_array(changed)}};
}

void seed_state(const ProjectRef& project, const AssetScan* scan) {
  const std::shared_ptr<RefreshState> held = state_of(project.id);
  RefreshState& st = *held;
  std::lock_guard<std::recursive_mutex> g(st.lock);
  st.assets = scan ? asset_inventory(*scan) : asset_inventory(project.path);
  auto path = registry::existing_registry_path(project.path);
  st.registry_revision = path ? atomicio::content_revision(*path) : std::nullopt;
}

bool is_self_written(const ProjectRef& project, const std::optional<fs::path>& path) {
  const std::shared_ptr<RefreshState> held = state_of(project.id);
  RefreshState& st = *held;
  std::optional<std::string> loaded, published;
  {
    std::lock_guard<std::recursive_mutex> g(st.lock);
    loaded = st.registry_revision;
    published = st.publication_revision;
  }
  if (!loaded && !published) return false;
  auto on_disk = atomicio::content_revision(path ? *path : registry::registry_path(project.path));
  if (!on_disk) return false;
  return (loaded && *on_disk == *loaded) || (published && *on_disk == *published);
}

std::vector<std::string> sweep_registry_tmps(const fs::path& root) {
  auto removed = atomicio::reap_orphan_tmps(root, std::nullopt, atomicio::ORPHAN_TMP_WRITER_GONE_MIN_AGE_S,
                                            std::string(registry::REGISTRY_NAME) + ".");
  for (const auto& name : removed) log::info(LOG, "清理中断写入留下的临时文件: %s", (root / name).string());
  return removed;
}

Json refresh_project_index(const ProjectRef& project, const RefreshOptions& o) {
  std::string reason = normalize_reason(o.reason);
  const std::shared_ptr<RefreshState> held = state_of(project.id);
  RefreshState& st = *held;
  Json result;
  Json events = Json::array();
  {
    std::lock_guard<std::recursive_mutex> g(st.lock);
    sweep_registry_tmps(project.path);
    Json before = registry_snapshot(*project.registry);
    std::optional<Json> conflicts;
    Json merge_summary = Json{{"added_scripts", Json::array()}, {"added_stems", Json::object()}};
    if (o.allow_static_merge) {
      discover::Merged merged;
      try {
        auto peek = hooks().peek_worker_python;
        merged = discover::merge(project.path, peek ? peek(project.path.string()) : std::nullopt);
      } catch (const std::exception& e) {
        throw RefreshError("scan_failed", std::string("扫描失败: ") + e.what(), Json{{"reason", e.what()}});
      }
      auto current = registry::existing_registry_path(project.path);
      std::string on_disk;
      if (current && current->filename() == registry::REGISTRY_NAME) on_disk = atomicio::try_read_file(*current).value_or("");
      std::string wanted = atomicio::dumps_json(merged.registry, 1);
      if (wanted != on_disk) {
        try {
          discover::write_config(project.path, merged.registry, true);
        } catch (const std::exception& e) {
          st.registry_write_failed = true;
          throw RefreshError("scan_failed", std::string("扫描失败: ") + e.what(), Json{{"reason", e.what()}});
        }
      }
      st.registry_write_failed = false;
      conflicts = merged.report.contains("conflicts") ? merged.report["conflicts"] : Json::object();
      if (merged.changes.is_object()) {
        if (merged.changes.contains("added_scripts")) merge_summary["added_scripts"] = merged.changes["added_scripts"];
        if (merged.changes.contains("added_stems")) merge_summary["added_stems"] = merged.changes["added_stems"];
      }
    }
    // Reload: the registry instance changes only when the file is valid.
    auto path = registry::existing_registry_path(project.path);
    if (!path) throw RefreshError("registry_reload_failed", "注册表不存在: " + project.path.string(),
                                  Json{{"reason", project.path.string()}});
    try {
      project.registry->load(project.path);
    } catch (const std::exception& e) {
      throw RefreshError("registry_reload_failed", std::string("注册表读不回来: ") + e.what(), Json{{"reason", e.what()}});
    }
    st.registry_revision = atomicio::content_revision(*path);
    Json after = registry_snapshot(*project.registry);
    Json reg_diff = diff_registry(before, after);
    AssetInventory inv = asset_inventory(project.path);
    bool baseline = !st.assets.has_value();
    Json asset_diff = diff_assets(baseline ? inv : *st.assets, inv);
    asset_diff["baseline"] = baseline;
    st.assets = std::move(inv);
    bool conflicts_changed = conflicts && st.conflicts && *conflicts != *st.conflicts;
    if (conflicts) st.conflicts = conflicts;
    reg_diff["conflicts"] = conflicts ? *conflicts : Json();
    reg_diff["conflicts_changed"] = conflicts_changed;
    // A trial run's publications are used up by the refresh that follows.
    std::vector<ExecutionPublication> taken = std::move(st.publications);
    std::optional<std::string> taken_revision = std::move(st.publication_revision);
    st.publications.clear();
    st.publication_revision.reset();
    const WorkerHooks h = hooks();
    if (h.invalidate) {
      // The workers that produced the registration now on disk are spared,
      // as long as nothing ran in them since.
      auto preserved = [&](const std::string& script) {
        std::vector<WorkerTarget> keep;
        if (!taken_revision || taken_revision != st.registry_revision) return keep;
        for (const auto& pub : taken) {
          if (pub.script != script || !after.contains(script) || after[script] != pub.registration) continue;
          if (!h.worker_facts) continue;
          WorkerFacts f = h.worker_facts(pub.target.worker);
          if (f.execution_id == pub.execution_id && f.build_execution_id == pub.execution_id)
            keep.push_back(pub.target);
        }
        return keep;
      };
      for (const char* kind : {"removed_scripts", "changed_scripts"})
        for (const auto& s : reg_diff[kind]) {
          const std::string script = s.get<std::string>();
          h.invalidate(project.path.string(), script, preserved(script));
        }
    }
    bool scripts_changed = !reg_diff["added_scripts"].empty() || !reg_diff["removed_scripts"].empty() ||
                           !reg_diff["changed_scripts"].empty();
    bool assets_changed = !asset_diff["added"].empty() || !asset_diff["removed"].empty() || !asset_diff["changed"].empty();
    if (scripts_changed || conflicts_changed || assets_changed) st.readiness.reset();

    if (scripts_changed || conflicts_changed) {
      std::set<std::string> scripts, stems;
      for (const char* k : {"added_scripts", "removed_scripts", "changed_scripts"})
        for (const auto& s : reg_diff[k]) scripts.insert(s.get<std::string>());
      for (const char* k : {"added_stems", "removed_stems"})
        for (const auto& s : reg_diff[k]) stems.insert(s.get<std::string>());
      Json ev = Json{{"pj", project.id}, {"reason", reason}, {"scripts", sorted_array(scripts)},
                     {"stems", sorted_array(stems)}, {"added_scripts", reg_diff["added_scripts"]},
                     {"removed_scripts", reg_diff["removed_scripts"]}, {"changed_scripts", reg_diff["changed_scripts"]}};
      if (scripts.size() == 1) {
        std::string only = *scripts.begin();
        ev["script"] = only;
        if (after.contains(only)) ev["stems"] = sorted_stems(after[only]);
      }
      if (conflicts) ev["conflicts"] = *conflicts;
      events.push_back(Json::array({"registry.changed", ev}));
    }
    if (assets_changed) {
      std::set<std::string> ids;
      for (const char* k : {"added", "removed", "changed"})
        for (const auto& s : asset_diff[k]) ids.insert(s.get<std::string>());
      events.push_back(Json::array({"assets.changed", Json{{"pj", project.id}, {"reason", reason},
                                                           {"ids", sorted_array(ids)}, {"added", asset_diff["added"]},
                                                           {"removed", asset_diff["removed"]},
                                                           {"changed", asset_diff["changed"]}}}));
    }
    Json changed_paths = Json::array();
    if (o.changed_paths)
      for (const auto& p : normalize_changed_paths(project.path, *o.changed_paths)) changed_paths.push_back(p);
    result = Json{{"reason", reason},
                  {"registry", reg_diff},
                  {"assets", asset_diff},
                  {"scripts", after},
                  {"changed_paths", changed_paths},
                  {"merge", merge_summary},
                  {"registry_revision", st.registry_revision ? Json(*st.registry_revision) : Json()},
                  {"published", Json::array()}};
  }
  if (o.publish && o.sink) {
    for (const auto& ev : events) {
      o.sink(ev[0].get<std::string>(), ev[1]);
      result["published"].push_back(ev[0]);
    }
  }
  log::info(LOG, "项目刷新: %s（%s）", project.id, logsafe::known(reason, REASONS));
  return result;
}

}  // namespace quorvel::project_refresh

namespace quorvel::project_refresh {

void publishing_execution(const ProjectRef& project, const std::shared_ptr<void>& worker,
                          const std::string& execution_id, const std::function<void(const Published&)>& body) {
  const std::shared_ptr<RefreshState> held = state_of(project.id);
  RefreshState& st = *held;
  // 1. No refresh interleaves with the registration.
  std::lock_guard<std::recursive_mutex> g(st.lock);
  const WorkerHooks h = hooks();
  const std::string root = project.path.string();
  // 2. The probe's worker among the project's current targets.
  std::optional<WorkerTarget> start;
  if (h.invalidation_targets && worker)
    for (const auto& t : h.invalidation_targets(root))
      if (t.worker.get() == worker.get()) {
        start = t;
        break;
      }
  // 3. Called by the registry writer after its atomic write.
  Published published = [&](const std::string& revision, const Json& config) {
    const Json records = cleaned_records(config);
    std::vector<WorkerTarget> live = h.invalidation_targets ? h.invalidation_targets(root) : std::vector<WorkerTarget>{};
    std::vector<ExecutionPublication> kept;
    for (auto& pub : st.publications)
      if (live_target(live, pub.target) && records.contains(pub.script) && records[pub.script] == pub.registration)
        kept.push_back(std::move(pub));
    if (start && !execution_id.empty() && h.worker_facts) {
      WorkerFacts f = h.worker_facts(worker);
      const bool same_execution = f.execution_id == execution_id && f.build_execution_id == execution_id;
      const Json record = records.contains(f.script) ? records[f.script] : Json(nullptr);
      if (same_execution && f.built && record.is_object() && core::json_str(record, "entry") == f.entry) {
        kept.erase(std::remove_if(kept.begin(), kept.end(),
                                  [&](const ExecutionPublication& p) { return p.target.worker.get() == worker.get(); }),
                   kept.end());
        kept.push_back(ExecutionPublication{*start, execution_id, f.script, record});
      }
    }
    const size_t cap = static_cast<size_t>(std::max(1, h.max_alive ? h.max_alive() : 1));
    if (kept.size() > cap) kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(cap));
    st.publications = std::move(kept);
    st.publication_revision = revision;
  };
  body(published);
}

}  // namespace quorvel::project_refresh

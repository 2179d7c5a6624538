/*
 * Watches project folders by polling and turns batches of changed scripts, registry files and
 * assets into worker invalidations, a refresh and a callback. The loop in run() does a cheap light
 * check in slices; a hit leads to poll(), which takes a full snapshot, compares it with the last
 * one and collects the difference until it has been quiet long enough or has waited too long.
 * dispatch() then acts on the batch. Other threads enter through absorb() and before_acquire(),
 * which settle single scripts ahead of the loop. A watcher's recursive lock_ guards snapshot,
 * light state and batch, event_mu_ guards the stop flags, and table_mu guards the table of
 * watchers.
 */
#include "quorvel/project/open/project_watch.h"

#include "core/strutil.h"
#include "core/atomicio.h"
#include "core/log.h"
#include "quorvel/project/registry/discover.h"
#include "quorvel/project/registry/registry.h"
#include "quorvel/base/config.h"
#include "quorvel/base/logsafe.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace quorvel::project_watch {

// Both file names are stamped in each snapshot, but dispatch() filters the engine's own writes for
// REGISTRY_NAME only.
const std::vector<std::string> REGISTRY_NAMES = {registry::REGISTRY_NAME, registry::LEGACY_REGISTRY_NAME};

namespace {

constexpr const char* STYLE_PREFIX = "paper_style";
constexpr const char* THREAD_PREFIX = "quorvel-project-watch-";
constexpr size_t THREAD_KEY_CHARS = 24;
constexpr size_t SYSTEM_THREAD_NAME_BYTES = 15;

// Module state is never destroyed: watcher threads are daemons that may
// still be finishing a round while the process exits.
std::mutex& services_mu = *new std::mutex;
Services& current_services = *new Services(default_services());

// Returns a copy, so callbacks run without services_mu held, and a round that has taken its copy
// finishes with it even when set_services() runs meanwhile.
Services services() {
  std::lock_guard<std::mutex> g(services_mu);
  return current_services;
}

// The watcher table and the observer registration.
std::mutex& table_mu = *new std::mutex;
// Keyed by project_key(), so two spellings of one folder share an entry. The same mutex covers
// setting and clearing the observer, which keeps the registration in step with the table being
// empty or not.
std::map<std::string, WatcherPtr>& table = *new std::map<std::string, WatcherPtr>;


std::string slashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// An absent file is nullopt, so one comparison of two lookups covers a file that appeared,
// vanished or moved its stamp.
std::optional<Signature> lookup(const SignatureMap& map, const std::string& key) {
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

void record(SignatureMap& map, const std::string& key, const std::optional<Signature>& sig) {
  if (sig)
    map[key] = *sig;
  else
    map.erase(key);
}

// What `after` knows of a script's bytes: `seen`, or nothing.
void note_content(Snapshot& after, const std::string& key, const std::optional<core::SeenContent>& seen) {
  if (seen)
    after.contents[key] = *seen;
  else
    after.contents.erase(key);
}

// Whether the script `key` changed from `before` to `after`: it appeared,
// vanished or its stamp moved, or its stamp is the same but had not settled
// when its bytes were read and they differ now (core `filestamp`, the check
// a resident worker makes of its own script's source). `after` learns what
// the script holds whenever it was read: after a move, for the next look.
bool script_differs(const fs::path& root, const std::string& key, const Snapshot& before, Snapshot& after,
                    double settle) {
  const std::optional<Signature> was = lookup(before.scripts, key), now = lookup(after.scripts, key);
  if (!now) {
    // Gone now: there are no bytes to remember, and it counts as a change only if the earlier
    // snapshot had the script.
    after.contents.erase(key);
    return was.has_value();
  }
  if (was != now) {
    note_content(after, key, core::see_content(root / key, settle));
    return true;
  }
  auto known = before.contents.find(key);
  // No remembered bytes: the equal stamp alone decides, and the file is not read.
  if (known == before.contents.end()) return false;
  // A copy is compared, so `before` stays as it was; what the comparison leaves in the copy goes
  // to `after` for the next look.
  core::SeenContent seen = known->second;
  const core::Content verdict = core::compare_content(root / key, seen, settle);
  // An unreadable script drops its remembered bytes and is not reported as changed.
  note_content(after, key, verdict == core::Content::unreadable ? std::nullopt : std::optional<core::SeenContent>(seen));
  return verdict == core::Content::changed;
}

// Keys that appeared, vanished or changed their signature.
std::set<std::string> changed_keys(const SignatureMap& before, const SignatureMap& after) {
  std::set<std::string> out;
  for (const auto& [key, sig] : after) {
    auto it = before.find(key);
    if (it == before.end() || !(it->second == sig)) out.insert(key);
  }
  for (const auto& [key, sig] : before)
    if (!after.count(key)) out.insert(key);
  return out;
}

// For a style module the targets are asked for without a script name, in line with dispatch(),
// which then invalidates the whole project and not one script.
std::vector<WorkerTarget> capture_targets(const Services& s, const std::string& script, const fs::path& root) {
  if (!s.invalidation_targets) return {};
  if (is_style_module(script)) return s.invalidation_targets(std::nullopt, root);
  return s.invalidation_targets(script, root);
}

// Adds only targets not yet present, as same_target() judges it, so a script that changes in
// several rounds of one batch lists a worker once.
void append_targets(std::vector<WorkerTarget>& into, const std::vector<WorkerTarget>& more) {
  for (const auto& t : more) {
    bool present = std::any_of(into.begin(), into.end(), [&](const WorkerTarget& x) { return same_target(x, t); });
    if (!present) into.push_back(t);
  }
}

// Linux accepts 15 bytes plus the terminator and refuses longer names, so the name is cut:
// "quorvel-project-watch-x" is set as "quorvel-project".
void name_this_thread(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, SYSTEM_THREAD_NAME_BYTES).c_str());
}

}  // namespace


// ------------------------------------------------------------- light check

// What a round compares before it takes a snapshot: every folder either walk
// of the snapshot may visit (entries added, removed or renamed there change
// the folder's times), every link's target kind, and the signature of every
// file the snapshot holds, with the bytes of a script whose stamp has not
// settled.
struct LightState {
  // The device and inode are part of the comparison, so a link that now leads to another folder of
  // the same kind counts as changed.
  struct Link {
    std::string name;
    int kind = 0;  // 0 no target, 1 a file, 2 a folder
    unsigned long long dev = 0, ino = 0;
    bool operator==(const Link&) const = default;
  };
  // `name` is the last path component when the file sits in a Dir, because it is looked up
  // relative to the open folder.
  struct File {
    std::string name;
    std::optional<Signature> sig;
    std::optional<core::SeenContent> seen;  // a script's bytes, when they were read
  };
  // A folder that could not be read is kept with ok false, so that its becoming readable shows as
  // a change.
  struct Dir {
    fs::path path;
    bool ok = false;
    long long mtime_ns = 0, ctime_ns = 0;
    std::vector<Link> links;
    std::vector<File> files;
  };
  unsigned long long registry_generation = 0;
  std::vector<Dir> dirs;
  // Files land here when their folder has no entry in `dirs`, for example when it was already
  // listed under another path; they are checked by full path.
  std::vector<std::pair<fs::path, File>> loose;  // files outside the folders above
};

// The folders of a light state, before the snapshot's files are placed in
// them.
struct LightFolders {
  LightState state;
  std::unordered_map<std::string, size_t> index;  // rel -> state.dirs
};

namespace {

constexpr size_t MAX_LIGHT_SLICES = 8;
constexpr size_t LIGHT_SLICE_FILES = 2500;  // about this many files per slice

long long ns_of(const struct timespec& t) { return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec; }

// Whether a file differs from the snapshot: its stamp now is `now`; a
// script whose stamp had not settled when its bytes were read is read again.
bool file_moved(const fs::path& path, const std::optional<Signature>& now, LightState::File& f, double settle) {
  if (now != f.sig) return true;
  // No remembered bytes, or bytes already tied to exactly this stamp: the file need not be read.
  // Otherwise it is read, and only a definite difference counts.
  if (!f.seen || (f.seen->trusted && f.seen->trusted == now)) return false;
  return core::compare_content(path, *f.seen, settle) == core::Content::changed;
}

LightState::Link link_of(const fs::path& path, const std::string& name) {
  LightState::Link l;
  l.name = name;
  struct stat st {};
  // stat follows the link, so a dangling link or a loop fails here and keeps kind 0.
  if (::stat(path.c_str(), &st) == 0) {
    l.kind = S_ISDIR(st.st_mode) ? 2 : 1;
    l.dev = static_cast<unsigned long long>(st.st_dev);
    l.ino = static_cast<unsigned long long>(st.st_ino);
  }
  return l;
}

bool listed(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Every folder the asset walk (links never followed, its own pruned names)
// or the script walk (links followed to a limited depth, its own pruned
// names) may enter: a superset is safe, a change there only costs a round.
// A folder in `walked` keeps the times it had when that walk listed it.
// Read before the snapshot's walks list the folders: an entry added to a
// folder after its times were read changes them again, so the light check
// sees it even when the snapshot's walk listed that folder too early.
LightFolders light_folders_of(const fs::path& root, unsigned long long registry_generation,
                              const project_refresh::FolderTimes* walked) {
  LightFolders folders;
  LightState& out = folders.state;
  out.registry_generation = registry_generation;
  auto& index = folders.index;
  // Device and inode of the folders already visited. Since links are followed, this is what ends a
  // walk through a link that leads back to a parent.
  std::set<std::pair<unsigned long long, unsigned long long>> seen;
  struct Todo {
    fs::path path;
    std::string rel;
    int depth;
    bool via_link;
  };
  std::vector<Todo> todo{{root, "", 0, false}};
  while (!todo.empty()) {
    Todo t = std::move(todo.back());
    todo.pop_back();
    LightState::Dir d;
    d.path = t.path;
    struct stat st {};
    if (::stat(t.path.c_str(), &st) == 0) {
      d.ok = true;
      d.mtime_ns = ns_of(st.st_mtim);
      d.ctime_ns = ns_of(st.st_ctim);
      if (walked) {
        // The times of the earlier walk replace those just read. If the folder changed in between,
        // the recorded times differ from the real ones and the next light check asks for a full
        // round.
        if (auto at = walked->find(t.rel); at != walked->end()) {
          d.mtime_ns = at->second.first;
          d.ctime_ns = at->second.second;
        }
      }
      // A second path to the same folder is neither listed nor indexed; snapshot files below that
      // path end up among the loose files.
      if (!seen.insert({static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino)}).second)
        continue;
    }
    if (DIR* dh = d.ok ? ::opendir(t.path.c_str()) : nullptr) {
      while (const dirent* e = ::readdir(dh)) {
        const std::string name = e->d_name;
        if (name.empty() || name[0] == '.') continue;
        const fs::path child = t.path / name;
        unsigned char type = e->d_type;
        // Some file systems do not report the entry type. lstat is used so that a link is still
        // seen as a link, and an entry that has gone meanwhile is skipped.
        if (type == DT_UNKNOWN) {
          struct stat lst {};
          if (::lstat(child.c_str(), &lst) != 0) continue;
          type = S_ISDIR(lst.st_mode) ? DT_DIR : S_ISLNK(lst.st_mode) ? DT_LNK : DT_REG;
        }
        bool enter = false, through_link = t.via_link;
        if (type == DT_LNK) {
          // Links to files are recorded too: a change at the target leaves the times of the folder
          // holding the link untouched.
          LightState::Link l = link_of(child, name);
          enter = l.kind == 2;
          // Stays set for everything below, which rules out the asset walk there, since that walk
          // does not enter links.
          through_link = true;
          d.links.push_back(std::move(l));
        } else if (type == DT_DIR) {
          enter = true;
        }
        if (!enter) continue;
        const bool script_walk = !listed(discover::PRUNE_DIRS, name) && t.depth < discover::MAX_DEPTH;
        const bool asset_walk = !through_link && !project_refresh::is_pruned_dir(name);
        // One walk being able to enter is enough. A folder pruned for scripts but open to assets
        // is still watched, and the other way round.
        if (script_walk || asset_walk)
          todo.push_back({child, t.rel.empty() ? name : t.rel + "/" + name, t.depth + 1, through_link});
      }
      ::closedir(dh);
    }
    // The index takes the current size, which is the position the folder gets in the push on the
    // next line.
    index.emplace(t.rel, out.dirs.size());
    out.dirs.push_back(std::move(d));
  }
  return folders;
}

// The light state: the folders read before the snapshot, holding the
// snapshot's files (a file outside them is checked on its own).
LightState light_state_of(const fs::path& root, LightFolders folders, const Snapshot& snap) {
  LightState out = std::move(folders.state);
  const auto& index = folders.index;
  // Splits the key at its last slash: "sub/b.svg" goes to folder "sub" as "b.svg", and "top.pdf"
  // to the root, whose key is the empty string.
  auto place = [&](const std::string& key, const std::optional<Signature>& sig,
                   std::optional<core::SeenContent> seen = std::nullopt) {
    const std::string rel = slashes(key);
    const auto slash = rel.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : rel.substr(0, slash);
    const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    auto it = index.find(folder);
    if (it == index.end()) out.loose.emplace_back(root / rel, LightState::File{name, sig, std::move(seen)});
    else out.dirs[it->second].files.push_back({name, sig, std::move(seen)});
  };
  for (const auto& [key, sig] : snap.scripts) {
    auto seen = snap.contents.find(key);
    place(key, sig, seen == snap.contents.end() ? std::nullopt : std::optional<core::SeenContent>(seen->second));
  }
  // Placed even when the file does not exist: the empty signature makes its creation a difference.
  for (const auto& name : REGISTRY_NAMES) place(name, lookup(snap.registry, name));
  for (const auto& [key, sig] : snap.assets) place(key, sig);
  return out;
}

size_t slices_of(const LightState& light) {
  size_t files = light.loose.size();
  for (const auto& d : light.dirs) files += d.files.size();
  // With 2500 files to a slice, 100 files give 1 slice, 6000 give 2, and 30000 give 12, which is
  // capped at 8. There are also no more slices than folders, and the inner max keeps the upper
  // bound from falling below 1, as clamp requires.
  return std::clamp<size_t>(files / LIGHT_SLICE_FILES, 1, std::min(MAX_LIGHT_SLICES, std::max<size_t>(1, light.dirs.size())));
}

// Goes from cheap to costly and stops at the first difference: the folder's own times, then its
// links, then the stamps of its files, with script bytes read only where a stamp is not yet
// conclusive.
bool dir_changed(LightState::Dir& d, double settle) {
  const int fd = ::open(d.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat st {};
  const bool ok = fd >= 0 && ::fstat(fd, &st) == 0;
  bool changed = ok != d.ok || (ok && (ns_of(st.st_mtim) != d.mtime_ns || ns_of(st.st_ctim) != d.ctime_ns));
  for (size_t i = 0; !changed && i < d.links.size(); ++i)
    changed = !(link_of(d.path / d.links[i].name, d.links[i].name) == d.links[i]);
  // The files are stamped relative to the open folder. If it could not be opened each file counts
  // as absent, which differs from any recorded signature.
  for (size_t i = 0; !changed && i < d.files.size(); ++i)
    changed = file_moved(d.path / d.files[i].name, ok ? core::stamp_at(fd, d.files[i].name) : std::nullopt, d.files[i],
                         settle);
  if (fd >= 0) ::close(fd);
  return changed;
}

}  // namespace

// Only the last path component counts: "lib/paper_style_a.py" is a style module,
// "paper_style/a.py" is not.
bool is_style_module(const std::string& script_key) {
  std::string s = slashes(script_key);
  auto slash = s.rfind('/');
  std::string name = slash == std::string::npos ? s : s.substr(slash + 1);
  return name.rfind(STYLE_PREFIX, 0) == 0;
}

std::optional<Snapshot> take_snapshot(const fs::path& root, std::shared_ptr<registry::Registry> reg) {
  std::error_code ec;
  // Failure is nullopt and not an empty snapshot, because an empty one would look like the
  // deletion of every file.
  if (!fs::is_directory(root, ec)) return std::nullopt;
  Snapshot snap;
  // Read before the first stamp, so that a file written while the walks run is not taken for older
  // than it is when see_unsettled() judges its stamp.
  snap.looked_ns = core::stamp_clock_ns();
  try {
    for (const auto& script : discover::iter_all_scripts(root, true)) {
      if (auto sig = core::stamp_of(script)) snap.scripts[discover::rel_key(script, root)] = *sig;
    }
    for (const auto& name : REGISTRY_NAMES) {
      if (auto sig = core::stamp_of(root / name)) snap.registry[name] = *sig;
    }
    project_refresh::WalkOptions walk;
    // A strict walk throws on a folder it cannot read, which discards the whole snapshot; a
    // partial one would report that folder's files as deleted.
    walk.strict = true;
    walk.reg = std::move(reg);
    for (const auto& [file, kind] : project_refresh::iter_assets(root, walk)) {
      if (auto sig = core::stamp_of(file)) snap.assets[file.lexically_relative(root).string()] = *sig;
    }
  } catch (const std::system_error& e) {  // fs::filesystem_error included
    log::debug(LOGGER, "项目快照遍历失败，跳过这一轮: %s", e.what());
    return std::nullopt;
  }
  return snap;
}

// Takes the asset stamps from a finished scan and does not stat the files again. Unlike the
// overload above it lets errors of the script walk through, and prime() catches them.
Snapshot take_snapshot(const fs::path& root, const project_refresh::AssetScan& assets) {
  Snapshot snap;
  snap.looked_ns = core::stamp_clock_ns();
  for (const auto& script : discover::iter_all_scripts(root, true)) {
    if (auto sig = core::stamp_of(script)) snap.scripts[discover::rel_key(script, root)] = *sig;
  }
  for (const auto& name : REGISTRY_NAMES) {
    if (auto sig = core::stamp_of(root / name)) snap.registry[name] = *sig;
  }
  for (size_t i = 0; i < assets.files.size(); ++i) {
    // An entry without a stat has no signature and is left out. files, stats and ids are parallel
    // lists with one index.
    if (!assets.stats[i]) continue;
    const struct stat& st = *assets.stats[i];
    snap.assets[assets.ids[i]] = core::file_stamp(st);
  }
  return snap;
}

// Nothing is ever taken back here: a file that changes and changes back within a batch stays in
// it, and targets captured in earlier rounds are kept beside the new ones.
void Delta::merge(const Delta& other) {
  scripts.insert(other.scripts.begin(), other.scripts.end());
  registry.insert(other.registry.begin(), other.registry.end());
  assets.insert(other.assets.begin(), other.assets.end());
  for (const auto& [script, more] : other.targets) append_targets(targets[script], more);
}

// The set removes duplicates and gives the paths in sorted order.
std::vector<std::string> Delta::paths() const {
  std::set<std::string> all(scripts.begin(), scripts.end());
  all.insert(registry.begin(), registry.end());
  all.insert(assets.begin(), assets.end());
  return {all.begin(), all.end()};
}

// Callbacks that do nothing, so that a process without workers can run a watcher and callers need
// not test each one.
Services default_services() {
  Services s;
  s.invalidation_targets = [](const std::optional<std::string>&, const fs::path&) {
    return std::vector<WorkerTarget>{};
  };
  s.invalidate = [](const std::string&, const fs::path&, const std::vector<WorkerTarget>&) {};
  s.invalidate_project = [](const fs::path&, const std::vector<WorkerTarget>&) {};
  s.set_cold_acquire_observer = [](ColdAcquireObserver) {};
  s.is_self_written = [](const ProjectRef& ctx) { return project_refresh::is_self_written(ctx); };
  return s;
}

Services installed_services() { return services(); }

// Empty callbacks are filled with defaults before the lock is taken, then the set is replaced as a
// whole, so no reader sees a mixture of old and new.
void set_services(Services s) {
  Services d = default_services();
  if (!s.invalidation_targets) s.invalidation_targets = d.invalidation_targets;
  if (!s.invalidate) s.invalidate = d.invalidate;
  if (!s.invalidate_project) s.invalidate_project = d.invalidate_project;
  if (!s.set_cold_acquire_observer) s.set_cold_acquire_observer = d.set_cold_acquire_observer;
  if (!s.is_self_written) s.is_self_written = d.is_self_written;
  std::lock_guard<std::mutex> g(services_mu);
  current_services = std::move(s);
}

// ------------------------------------------------------------------ watcher

ProjectWatcher::ProjectWatcher(ProjectRef ctx, WatchSink sink, WatchOptions options)
    : ctx_(std::move(ctx)), sink_(std::move(sink)), options_(std::move(options)) {
  if (!options_.clock) options_.clock = core::monotonic_seconds;
}

void ProjectWatcher::prime() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  // The scan serves one baseline only. It is taken out of the options so that its memory is
  // released when this call ends.
  const std::shared_ptr<const project_refresh::AssetScan> primed = std::move(options_.primed);
  options_.primed.reset();
  if (!primed) {
    // Folder times first, then the snapshot. A file added in between changes the folder again and
    // is noticed; in the reverse order it would be missing from the snapshot while the folder
    // times already included it.
    LightFolders folders = read_light_folders();
    snapshot_ = take_snapshot(ctx_.path, ctx_.registry);
    if (snapshot_) see_unsettled(*snapshot_);
    rebuild_light(std::move(folders));
    return;
  }
  // The assets are as old as the scan, so the folders get the times of the scan as well; anything
  // changed since then leads to a poll.
  LightFolders folders = read_light_folders(&primed->folder_times);
  // As take_snapshot: a strict walk of the scripts that fails, or a folder
  // gone, leaves no snapshot.
  std::error_code ec;
  snapshot_.reset();
  if (fs::is_directory(ctx_.path, ec)) {
    try {
      snapshot_ = take_snapshot(ctx_.path, *primed);
    } catch (const std::system_error& e) {  // fs::filesystem_error included
      log::debug(LOGGER, "项目快照遍历失败，跳过这一轮: %s", e.what());
    }
  }
  if (snapshot_) see_unsettled(*snapshot_);
  rebuild_light(std::move(folders));
}

// A script whose stamp has not settled may be edited again under the same
// stamp: its bytes are read now, so that the next look has them to compare.
void ProjectWatcher::see_unsettled(Snapshot& snap) const {
  for (const auto& [key, sig] : snap.scripts) {
    // Bytes already noted by script_differs() are kept, and a settled stamp needs none.
    if (snap.contents.count(key) || core::stamp_settled(sig, snap.looked_ns, options_.settle)) continue;
    if (auto seen = core::see_content(ctx_.path / key, options_.settle)) snap.contents[key] = std::move(*seen);
  }
}

// Also writes to `after`: bytes that were read or carried over are noted there for the next
// comparison.
std::set<std::string> ProjectWatcher::changed_scripts(const Snapshot& before, Snapshot& after) const {
  std::set<std::string> out;
  for (const auto& [key, sig] : after.scripts)
    if (script_differs(ctx_.path, key, before, after, options_.settle)) out.insert(key);
  for (const auto& [key, sig] : before.scripts)
    if (!after.scripts.count(key)) out.insert(key);
  return out;
}

// The registry's generation is read with the folders, before the
// snapshot: a reload during the snapshot's walks shows at the next check.
LightFolders ProjectWatcher::read_light_folders(const project_refresh::FolderTimes* walked) const {
  // Without a registry the generation is 0 here and in light_changed(), so the two stay equal.
  const unsigned long long generation = ctx_.registry ? ctx_.registry->generation() : 0;
  return light_folders_of(ctx_.path, generation, walked);
}

void ProjectWatcher::rebuild_light(LightFolders folders) {
  // Without a snapshot there is no light state either, and run() then polls at each whole interval
  // until a snapshot succeeds.
  if (!snapshot_) {
    light_.reset();
    return;
  }
  light_ = std::make_shared<LightState>(light_state_of(ctx_.path, std::move(folders), *snapshot_));
}

size_t ProjectWatcher::light_slices() const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return light_ ? slices_of(*light_) : 1;
}

// Checks one slice only; true means a full poll is needed, not that a reportable change is
// certain.
bool ProjectWatcher::light_changed(size_t slice) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (!light_ || !snapshot_) return true;
  LightState& l = *light_;
  // The asset walk depends on the registry, so a reload can change the list of assets without a
  // file having changed.
  if ((ctx_.registry ? ctx_.registry->generation() : 0) != l.registry_generation) return true;
  const size_t slices = slices_of(l);
  // The caller's counter runs on without a limit and the number of slices may change after a poll,
  // so it is wrapped here.
  slice %= slices;
  // Takes every slices-th folder: with 3 slices, slice 1 checks folders 1, 4, 7 and so on.
  // Together the slices cover each folder once.
  for (size_t i = slice; i < l.dirs.size(); i += slices)
    if (dir_changed(l.dirs[i], options_.settle)) return true;
  if (slice == 0)
    for (auto& [path, file] : l.loose)
      if (file_moved(path, core::stamp_of(path), file, options_.settle)) return true;
  return false;
}

// Must go with emptying the batch. An old first_seen_ would make the next batch look overdue and
// skip its quiet period.
void ProjectWatcher::clear_times() {
  first_seen_.reset();
  last_seen_.reset();
}

void ProjectWatcher::poll() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (stopped()) {
    pending_ = Delta{};
    clear_times();
    return;
  }
  LightFolders folders = read_light_folders();
  std::optional<Snapshot> snap = take_snapshot(ctx_.path, ctx_.registry);
  if (options_.after_snapshot) options_.after_snapshot();
  if (!snap) {
    // The warning is logged once per outage. Snapshot and batch stay as they are, so changes made
    // during the outage are found by comparing with the last good state.
    if (!missing_) {
      missing_ = true;
      log::warning(LOGGER, "项目目录当前不可读，watcher 暂停这一轮（线程继续）");
    }
    return;
  }
  if (missing_) {
    missing_ = false;
    log::info(LOGGER, "项目目录恢复可读，watcher 继续");
  }
  // The first snapshot after a failed prime is only a baseline and reports nothing.
  if (!snapshot_) {
    snapshot_ = std::move(snap);
    see_unsettled(*snapshot_);
    rebuild_light(std::move(folders));
    return;
  }
  const double now = options_.clock();
  const Services s = services();
  Delta delta;
  // Compares with the old snapshot and carries remembered bytes over; see_unsettled() then reads
  // only the scripts that still have none.
  delta.scripts = changed_scripts(*snapshot_, *snap);
  see_unsettled(*snap);
  delta.registry = changed_keys(snapshot_->registry, snap->registry);
  delta.assets = changed_keys(snapshot_->assets, snap->assets);
  // Targets are captured when the change is seen and not when the batch goes out, so a worker
  // started during the waiting time is not put on the list by this round.
  for (const auto& script : delta.scripts) delta.targets[script] = capture_targets(s, script, ctx_.path);
  snapshot_ = std::move(snap);
  rebuild_light(std::move(folders));

  if (delta) {
    pending_.merge(delta);
    last_seen_ = now;
    // first_seen_ keeps the start of the batch while last_seen_ moves with each new change.
    if (!first_seen_) first_seen_ = now;
  }
  if (pending_.empty()) return;
  // With a debounce of 1 and a max_batch of 3, changes seen at 0, 0.8, 1.6, 2.4 and 3.2 are never
  // quiet for 1 second, but at 3.2 the batch is older than 3 and goes out anyway.
  const bool quiet = last_seen_ && now - *last_seen_ >= options_.debounce;
  const bool aged = first_seen_ && now - *first_seen_ >= options_.max_batch;
  if (!quiet && !aged) return;
  // The batch is taken out and the state reset before any callback runs, so a callback that comes
  // back into the watcher on this thread finds an empty batch.
  Delta batch = std::move(pending_);
  pending_ = Delta{};
  clear_times();
  dispatch(batch);
}

// Called with lock_ held, and its order matters: outdated workers are invalidated first, then the
// index is refreshed, then the listeners hear of the scripts.
void ProjectWatcher::dispatch(const Delta& batch) {
  if (stopped()) return;
  const Services s = services();
  std::vector<std::string> registered;
  // Read before the refresh, so a script that this very refresh registers does not count as
  // touched in this batch.
  if (ctx_.registry) registered = ctx_.registry->all_scripts();
  std::vector<std::string> touched;
  for (const auto& script : batch.scripts)  // a std::set iterates sorted
    if (std::find(registered.begin(), registered.end(), script) != registered.end()) touched.push_back(script);

  auto targets_of = [&](const std::string& script) {
    auto it = batch.targets.find(script);
    return it == batch.targets.end() ? std::vector<WorkerTarget>{} : it->second;
  };
  // Tested on all changed scripts, since a style module need not be registered. One project-wide
  // invalidation then replaces the calls per script.
  const bool style = std::any_of(batch.scripts.begin(), batch.scripts.end(), is_style_module);
  if (style) {
    log::info(LOGGER, "共享样式模块变更，作废本项目全部渲染会话");
    std::vector<WorkerTarget> targets;
    for (const auto& script : batch.scripts)
      if (is_style_module(script)) append_targets(targets, targets_of(script));
    s.invalidate_project(ctx_.path, targets);
  } else {
    for (const auto& script : touched) s.invalidate(script, ctx_.path, targets_of(script));
  }

  std::vector<std::string> paths = batch.paths();
  // Only the registry's own path is removed; scripts or assets changed in the same batch still
  // cause a refresh.
  if (batch.registry.count(registry::REGISTRY_NAME) && s.is_self_written(ctx_)) {
    paths.erase(std::remove(paths.begin(), paths.end(), std::string(registry::REGISTRY_NAME)), paths.end());
    if (batch.registry.size() == 1)
      log::debug(LOGGER, "注册表变化来自本次刷新自己的写入，不再触发第二轮");
  }
  // After a failed refresh the registry change is put back even if the engine wrote it, because
  // that write may be what lets the refresh succeed again.
  if (paths.empty() && errored_ && !batch.registry.empty()) paths = batch.paths();
  if (!paths.empty()) do_refresh(paths);

  if (!sink_.script_changed) return;
  // Deleted scripts were invalidated and refreshed above, but the callback gets only those that
  // still exist.
  std::vector<std::string> present;
  for (const auto& script : touched) {
    std::error_code ec;
    if (fs::exists(ctx_.path / script, ec)) present.push_back(script);
  }
  if (present.empty()) return;
  try {
    sink_.script_changed(present);
  } catch (const std::exception&) {
    log::error(LOGGER, "watcher 回调抛出，已忽略");
  }
}

// errored_ is set by a RefreshError and cleared by a success; any other exception is logged and
// leaves it as it was. Nothing derived from std::exception leaves this method.
void ProjectWatcher::do_refresh(const std::vector<std::string>& paths) {
  if (!sink_.refresh) return;
  try {
    sink_.refresh(paths);
    errored_ = false;
  } catch (const project_refresh::RefreshError& e) {
    log::warning(LOGGER, "watcher 触发的刷新失败（%s），保留上一次的状态", logsafe::known(e.code(), {"registry_reload_failed", "scan_failed"}));
    errored_ = true;
    if (sink_.error) {
      try {
        sink_.error(e.code(), e.params().is_null() ? Json::object() : e.params());
      } catch (const std::exception&) {
        log::error(LOGGER, "watcher 错误回调抛出，已忽略");
      }
    }
  } catch (const std::exception&) {
    log::error(LOGGER, "watcher 触发的刷新抛出未预期异常，保留上一次的状态");
  }
}

// Marks scripts as already dealt with by the caller. Returns the keys whose change the watcher had
// not settled yet; absorbing the same unchanged path again returns nothing.
std::vector<std::string> ProjectWatcher::absorb(const std::vector<std::string>& rel_paths) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  std::vector<std::string> fresh;
  for (const auto& raw : rel_paths) {
    const std::string key = slashes(raw);
    const std::optional<Signature> now = core::stamp_of(ctx_.path / key);
    const bool pending = pending_.scripts.count(key) > 0;
    if (!snapshot_ || lookup(snapshot_->scripts, key) != now || pending) fresh.push_back(key);
    if (snapshot_) {
      // The light state is not updated here. A moved stamp therefore costs one more poll, whose
      // comparison finds nothing for this script.
      record(snapshot_->scripts, key, now);
      note_content(*snapshot_, key, now ? core::see_content(ctx_.path / key, options_.settle) : std::nullopt);
    }
    // The caller takes over the invalidation, so neither the script nor its captured targets may
    // remain in the batch.
    pending_.scripts.erase(key);
    pending_.targets.erase(key);
  }
  if (pending_.empty()) clear_times();
  return fresh;
}

// Settles one script and the style modules at once, without the debounce, before a worker starts
// on it. Registry and asset differences are left to the next poll, so only the script entries of
// the snapshot are updated.
void ProjectWatcher::before_acquire(const std::string& raw_script) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (stopped() || !snapshot_) return;
  std::optional<Snapshot> snap = take_snapshot(ctx_.path, ctx_.registry);
  if (!snap) return;
  const std::string script = slashes(raw_script);
  // Style modules are collected from both the new and the old snapshot, so one that has just been
  // deleted is included.
  std::set<std::string> relevant{script};
  for (const auto* map : {&snap->scripts, &snapshot_->scripts})
    for (const auto& [key, sig] : *map)
      if (is_style_module(key)) relevant.insert(key);

  const Services s = services();
  for (const auto& key : relevant) {
    // Has to come before the record() below, which overwrites the old signature needed for the
    // comparison.
    const bool changed = script_differs(ctx_.path, key, *snapshot_, *snap, options_.settle);
    record(snapshot_->scripts, key, lookup(snap->scripts, key));
    auto seen = snap->contents.find(key);
    note_content(*snapshot_, key,
                 seen == snap->contents.end() ? std::nullopt : std::optional<core::SeenContent>(seen->second));
    if (!changed) continue;
    Delta d;
    d.scripts.insert(key);
    d.targets[key] = capture_targets(s, key, ctx_.path);
    pending_.merge(d);
  }

  // Also picks up changes of these scripts that earlier polls had left waiting, together with the
  // targets captured then.
  Delta settled;
  for (const auto& key : relevant) {
    if (!pending_.scripts.count(key)) continue;
    settled.scripts.insert(key);
    auto it = pending_.targets.find(key);
    if (it != pending_.targets.end()) {
      settled.targets[key] = std::move(it->second);
      pending_.targets.erase(it);
    }
    pending_.scripts.erase(key);
  }
  if (settled.empty()) return;
  if (pending_.empty()) clear_times();
  // Runs on the thread that asked for the worker, which therefore waits for the invalidation and
  // the refresh.
  dispatch(settled);
}

void ProjectWatcher::run() {
  {
    std::lock_guard<std::mutex> g(event_mu_);
    running_ = true;
  }
  size_t tick = 0;    // ticks since the last whole interval
  size_t slice = 0;   // the next light slice
  for (;;) {
    // Asked anew each turn, since a poll may have rebuilt the light state. An interval of 2
    // seconds and 4 slices mean a wake-up each 0.5 seconds, with every folder checked once in 2
    // seconds.
    const size_t slices = light_slices();
    const auto wait = std::chrono::duration<double>(options_.interval / static_cast<double>(slices));
    {
      std::unique_lock<std::mutex> g(event_mu_);
      // The predicate covers a stop that came before the wait as well as a wake-up without a
      // cause.
      if (event_cv_.wait_for(g, wait, [&] { return stop_; })) break;
    }
    const bool interval_done = ++tick >= slices;
    if (interval_done) tick = 0;
    // The thread is detached, and an exception leaving run() would end the process.
    try {
      bool idle;
      {
        std::lock_guard<std::recursive_mutex> g(lock_);
        // A waiting batch needs polls for its time limits to be judged, and a missing folder needs
        // them for its return to be noticed; both run once per whole interval and not per slice.
        idle = light_ && snapshot_ && pending_.empty() && !missing_;
      }
      if (!idle) {
        if (interval_done) poll();
      } else if (light_changed(slice++)) {
        poll();
      }
    } catch (const std::exception&) {
      log::error(LOGGER, "watcher 轮询异常，继续下一轮");
    }
  }
  {
    std::lock_guard<std::mutex> g(event_mu_);
    running_ = false;
    finished_ = true;
  }
  event_cv_.notify_all();
}

// Only asks for the end and returns without waiting; wait_finished() does the waiting.
void ProjectWatcher::stop() {
  {
    std::lock_guard<std::mutex> g(event_mu_);
    stop_ = true;
  }
  event_cv_.notify_all();
  // The batch is dropped here when the watcher is idle; a round in progress
  // drops it itself, and a stopped watcher dispatches nothing either way.
  std::unique_lock<std::recursive_mutex> g(lock_, std::try_to_lock);
  if (g.owns_lock()) {
    pending_ = Delta{};
    clear_times();
  }
}

// Uses its own mutex and not lock_, so a round that holds lock_ still sees a stop from another
// thread.
bool ProjectWatcher::stopped() const {
  std::lock_guard<std::mutex> g(event_mu_);
  return stop_;
}

// Returns false when the time runs out, and also for a watcher whose run() was not started.
bool ProjectWatcher::wait_finished(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> g(event_mu_);
  return event_cv_.wait_for(g, timeout, [&] { return finished_; });
}

std::optional<Snapshot> ProjectWatcher::snapshot() const {
  // Returns a copy, and waits for a round in progress, including the callbacks it makes.
  std::lock_guard<std::recursive_mutex> g(lock_);
  return snapshot_;
}

Delta ProjectWatcher::pending() const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return pending_;
}

bool ProjectWatcher::errored() const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return errored_;
}

bool ProjectWatcher::missing() const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return missing_;
}

// ------------------------------------------------------------ module level

std::string project_key(const fs::path& folder) {
  std::error_code ec;
  fs::path abs = fs::absolute(folder, ec);
  if (ec) abs = folder;
  // Resolves links and accepts a path whose end does not exist, so a deleted project can still be
  // found and stopped. Each step that fails falls back to a purely textual form.
  fs::path resolved = fs::weakly_canonical(abs, ec);
  if (ec) resolved = abs.lexically_normal();
  return config::normalize_path_identity(resolved.string());
}

std::string thread_name(const std::string& key) {
  // The last characters, not bytes: never cut a UTF-8 sequence.
  size_t chars = 0;
  size_t pos = key.size();
  while (pos > 0 && chars < THREAD_KEY_CHARS) {
    --pos;
    // Bytes of the form 10xxxxxx continue a character and are not counted, so the cut falls on a
    // first byte: a two-byte letter moves pos by 2 and chars by 1. Keys of up to 24 characters are
    // kept whole.
    if ((static_cast<unsigned char>(key[pos]) & 0xC0) != 0x80) ++chars;
  }
  return std::string(THREAD_PREFIX) + key.substr(pos);
}

WatcherPtr start(const ProjectRef& ctx, WatchSink sink, WatchOptions options) {
  auto watcher = std::make_shared<ProjectWatcher>(ctx, std::move(sink), std::move(options));
  // The baseline is taken on the caller's thread before the loop starts, so changes made after
  // start() returns are differences from it.
  watcher->prime();
  const std::string key = project_key(ctx.path);
  WatcherPtr replaced;
  {
    std::lock_guard<std::mutex> g(table_mu);
    auto it = table.find(key);
    if (it != table.end()) replaced = it->second;
    table[key] = watcher;
    // One observer serves all projects, as it finds the watcher by folder. The setter runs under
    // table_mu and must not call the observer itself, because the lookup locks table_mu again.
    services().set_cold_acquire_observer(
        [](const fs::path& folder, const std::string& script) { before_acquire(folder, script); });
  }
  if (replaced) replaced->stop();
  const std::string name = thread_name(key);
  // The thread owns a reference, so the watcher lives until run() returns even after it has left
  // the table.
  std::thread([watcher, name] {
    name_this_thread(name);
    watcher->run();
  }).detach();
  return watcher;
}

// Without a folder all watchers are stopped; an unknown folder changes no entry.
void stop(const std::optional<fs::path>& folder) {
  std::vector<WatcherPtr> removed;
  {
    std::lock_guard<std::mutex> g(table_mu);
    if (folder) {
      auto it = table.find(project_key(*folder));
      if (it != table.end()) {
        removed.push_back(it->second);
        table.erase(it);
      }
    } else {
      for (auto& [key, w] : table) removed.push_back(w);
      table.clear();
    }
    // Other projects still depend on the observer, so it is removed only with the last watcher.
    if (table.empty()) services().set_cold_acquire_observer(nullptr);
  }
  for (auto& w : removed) w->stop();
}

std::optional<std::vector<std::string>> absorb(const fs::path& folder, const std::vector<std::string>& rel_paths) {
  WatcherPtr w = watcher_of(folder);
  // No watcher gives nullopt, which differs from an empty list, where a watcher exists but had
  // nothing new.
  if (!w) return std::nullopt;
  return w->absorb(rel_paths);
}

void before_acquire(const fs::path& folder, const std::string& script) {
  if (WatcherPtr w = watcher_of(folder)) w->before_acquire(script);
}

std::vector<std::string> watched_dirs() {
  std::lock_guard<std::mutex> g(table_mu);
  std::vector<std::string> out;
  for (const auto& [key, w] : table) out.push_back(key);
  return out;
}

WatcherPtr watcher_of(const fs::path& folder) {
  // Resolving the path goes to the file system, so it is done before the lock. The returned
  // pointer keeps the watcher alive if it is removed from the table meanwhile.
  const std::string key = project_key(folder);
  std::lock_guard<std::mutex> g(table_mu);
  auto it = table.find(key);
  return it == table.end() ? nullptr : it->second;
}

}  // namespace quorvel::project_watch

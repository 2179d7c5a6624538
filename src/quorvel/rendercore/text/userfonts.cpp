/*
 * Finds font files by the SHA-256 of their bytes and turns a match into a face record ready for
 * layout and subsetting. `admit` asks a `FontLocator` for a path, reads that file once, hashes
 * what it read and parses the same buffer, so the record describes exactly the bytes that were
 * checked. The locator answers from an index keyed by path and judged by size and mtime, and falls
 * back to walking hint and system folders. Interpreter and project registrations feed it finders
 * of further folders, which run when a search first needs them. Locks guard the shared state but
 * are released while folders are walked, files hashed and finders run.
 */
#include "quorvel/rendercore/text/userfonts.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>

#include "core/atomicio.h"
#include "core/hashing.h"
#include "core/json.h"
#include "core/makefolders.h"
#include "core/strutil.h"
#include "quorvel/base/config.h"

namespace quorvel::rendercore::userfonts {

namespace {

using sourcefont::UserFontUnavailable;

// Size and mtime together are the stamp that decides whether an index entry still describes its
// file.
struct StatInfo {
  int64_t size = 0, mtime_ns = 0;
  bool regular = false;
};

std::optional<StatInfo> stat_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  StatInfo info;
  info.size = int64_t(st.st_size);
  // Whole nanoseconds in one integer, so the stamp survives the trip through the JSON cache
  // without rounding. A time of 5 s and 7 ns becomes 5000000007.
  info.mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000LL + int64_t(st.st_mtim.tv_nsec);
  info.regular = S_ISREG(st.st_mode);
  return info;
}

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool has_font_suffix(const std::string& name) {
  std::string lower = core::to_lower_ascii(name);
  for (const char* s : FONT_SUFFIXES)
    if (core::ends_with(lower, s)) return true;
  return false;
}

std::string env_or(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// An unset and an empty HOME both give "/", so the per-user folders built on it are absolute paths
// either way.
fs::path home() {
  std::string h = env_or("HOME");
  return h.empty() ? fs::path("/") : fs::path(h);
}

// Appends to `out` depth first. An unreadable folder contributes nothing and does not stop the
// walk of its siblings.
void walk_into(const fs::path& dir, int depth, std::vector<fs::path>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<std::string> files, dirs;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& entry = *it;
    std::string name = entry.path().filename().string();
    std::error_code e2;
    // Tested before is_directory, which follows links: a link back to a parent folder would
    // otherwise be descended into again and again until a limit stopped it.
    if (entry.is_symlink(e2)) {
      // Links to files count; links to folders are not followed.
      if (entry.is_regular_file(e2) && has_font_suffix(name)) files.push_back(name);
      continue;
    }
    if (entry.is_directory(e2)) {
      if (!name.empty() && name[0] != '.') dirs.push_back(name);
    } else if (entry.is_regular_file(e2) && has_font_suffix(name)) {
      files.push_back(name);
    }
  }
  // Directory iteration has no defined order. Sorting makes the result, and so which files fall
  // under the cap, the same on each run.
  std::sort(files.begin(), files.end());
  std::sort(dirs.begin(), dirs.end());
  for (const auto& f : files) {
    if (out.size() >= SCAN_MAX_FILES) return;
    out.push_back(dir / f);
  }
  // The root is depth 0, so files at depth 6 have just been collected and folders at depth 7 are
  // not entered.
  if (depth >= SCAN_MAX_DEPTH) return;
  for (const auto& d : dirs) {
    if (out.size() >= SCAN_MAX_FILES) return;
    walk_into(dir / d, depth + 1, out);
  }
}

// Function-local statics avoid any dependence on static initialisation order between source files.
// Hold `default_mu` while touching the slot.
std::unique_ptr<FontLocator>& default_slot() {
  static std::unique_ptr<FontLocator> slot;
  return slot;
}
std::mutex& default_mu() {
  static std::mutex mu;
  return mu;
}

}  // namespace

// The first matching bit wins: 0x0302 has all three set and is reported as a restricted licence.
// Other bits do not refuse, so 0x0004 and 0x0008 pass.
std::optional<std::string> embedding_refusal(int fs_type) {
  if (fs_type & 0x0002) return "Restricted License（fsType bit 1）";
  if (fs_type & 0x0200) return "Bitmap embedding only（fsType bit 9）";
  if (fs_type & 0x0100) return "No subsetting（fsType bit 8）：我们只嵌子集";
  return std::nullopt;
}

std::vector<fs::path> system_font_dirs() {
#if defined(__APPLE__)
  return {"/System/Library/Fonts", "/System/Library/Fonts/Supplemental", "/Library/Fonts",
          home() / "Library" / "Fonts"};
#else
  // An empty XDG_DATA_HOME counts as unset and falls back to ~/.local/share.
  std::string xdg = env_or("XDG_DATA_HOME");
  fs::path data = xdg.empty() ? home() / ".local" / "share" : fs::path(xdg);
  return {"/usr/share/fonts", "/usr/local/share/fonts", home() / ".fonts", data / "fonts"};
#endif
}

std::vector<fs::path> matplotlib_font_dirs(const std::optional<fs::path>& interpreter) {
  std::vector<fs::path> out;
  // Keeps folders that exist, once each, in the order they were found.
  auto add = [&out](const fs::path& p) {
    std::error_code ec;
    if (fs::is_directory(p, ec) && std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  };
  if (interpreter) {
    std::vector<fs::path> roots;
    auto add_root = [&roots](const fs::path& p) {
      if (!p.empty() && std::find(roots.begin(), roots.end(), p) == roots.end()) roots.push_back(p);
    };
    // The empty path stands for the interpreter with its links resolved. For venv/bin/python
    // linking to /usr/bin/python3.11 the roots are venv/bin, venv, /usr/bin and /usr, so both the
    // environment and the installation beneath it are looked at.
    for (const fs::path& exe : {*interpreter, fs::path()}) {
      fs::path p = exe;
      if (p.empty()) {
        std::error_code ec;
        p = fs::canonical(*interpreter, ec);
        // An interpreter that cannot be resolved still has the roots taken from its path as
        // written.
        if (ec) continue;
      }
      add_root(p.parent_path());
      add_root(p.parent_path().parent_path());
    }
    const fs::path tail = fs::path("matplotlib") / "mpl-data" / "fonts" / "ttf";
    for (const auto& root : roots) {
      std::error_code ec;
      fs::path lib = root / "lib";
      if (fs::is_directory(lib, ec)) {
        std::vector<std::string> pys;
        for (fs::directory_iterator it(lib, ec), end; !ec && it != end; it.increment(ec)) {
          std::string name = it->path().filename().string();
          if (core::starts_with(name, "python")) pys.push_back(name);
        }
        // Plain text order, so python3.10 comes before python3.9; it serves a repeatable result,
        // not a version ranking.
        std::sort(pys.begin(), pys.end());
        for (const auto& py : pys) add(lib / py / "site-packages" / tail);
      }
      // The two layouts without a versioned folder: Lib/site-packages as on Windows, and
      // site-packages directly below a root.
      add(root / "Lib" / "site-packages" / tail);
      add(root / "site-packages" / tail);
    }
  }
  return out;
}

fs::path approved_font_dir() { return fonts::fonts_dir(); }

// ------------------------------------------------------------------ locator

FontLocator::FontLocator(std::optional<fs::path> cache_path, DirsFn system_dirs)
    : clock(steady_seconds), cache_path_(std::move(cache_path)), system_dirs_(std::move(system_dirs)) {
  // An empty function would throw when `locate` calls it, so the default is put in here.
  if (!system_dirs_) system_dirs_ = system_font_dirs;
}

// Reads the cache file on first use; the caller holds `mu_`. Since it replaces the whole index,
// each method that reads or changes `index_` calls it first, or entries noted earlier would be
// lost.
void FontLocator::load_locked() {
  if (loaded_) return;
  // Set before reading, so a missing or unusable file is not tried again on each call.
  loaded_ = true;
  if (!cache_path_) return;
  std::ifstream in(*cache_path_, std::ios::binary);
  if (!in) return;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto doc = core::try_parse_json(text);
  if (!doc || !doc->is_object() || !doc->contains("schema") || (*doc)["schema"] != CACHE_SCHEMA) return;
  auto files = doc->find("files");
  if (files == doc->end() || !files->is_object()) return;
  std::map<std::string, Entry> index;
  for (auto it = files->begin(); it != files->end(); ++it) {
    const auto& v = it.value();
    // An entry of the wrong shape discards the whole file and leaves the index empty, while an
    // entry whose hash is not valid is skipped on its own below.
    if (!v.is_array() || v.size() != 3 || !v[0].is_number_integer() || !v[1].is_number_integer()) return;
    if (!v[2].is_string() || !sourcefont::is_hex64(v[2].get<std::string>())) continue;
    index[it.key()] = Entry{v[0].get<int64_t>(), v[1].get<int64_t>(), v[2].get<std::string>()};
  }
  index_ = std::move(index);
}

// Tries the index, then the remembered misses, then the folders in the order extra, hints, system.
// The walk and the hashing run without the lock, so a slow search does not block other callers.
std::optional<fs::path> FontLocator::locate(const std::string& sha256, const std::vector<fs::path>& extra) {
  if (!sourcefont::is_hex64(sha256)) return std::nullopt;
  // Call with `mu_` held. With a miss noted at 1000 s, a call at 1019 s is answered from memory
  // and one at 1020 s searches again.
  auto recently_missed = [&] {
    auto neg = negative_.find(sha256);
    return extra.empty() && neg != negative_.end() && clock() - neg->second < NEGATIVE_TTL_S;
  };
  {
    std::lock_guard<std::recursive_mutex> g(mu_);
    load_locked();
    for (auto it = index_.begin(); it != index_.end();) {
      if (it->second.sha256 != sha256) {
        ++it;
        continue;
      }
      // The index is keyed by path, so finding a hash means going through all entries. One whose
      // file is gone or has another stamp is erased on the way, and the loop goes on because a
      // copy elsewhere may still match.
      auto st = stat_of(it->first);
      if (st && st->size == it->second.size && st->mtime_ns == it->second.mtime_ns) return fs::path(it->first);
      it = index_.erase(it);
      dirty_ = true;
    }
    // A pending finder may bring in the folder that holds the font, so a remembered miss is final
    // at this point only when nothing is pending.
    if (pending_.empty() && recently_missed()) return std::nullopt;
  }
  // Folders are searched only once every registered hint is known (new
  // hint folders end the negative cache).
  settle_hints();
  std::vector<fs::path> roots;
  {
    std::lock_guard<std::recursive_mutex> g(mu_);
    // Checked again after settling: if the finders added no new folder, the miss was not cleared
    // and still stands.
    if (recently_missed()) return std::nullopt;
    roots = extra;
    for (const auto& h : hints_) roots.push_back(h);
  }
  for (const auto& d : system_dirs_()) roots.push_back(d);
  std::optional<fs::path> found;
  // Roots may overlap, as a folder and its own sub-folder do on macOS; a path already seen is not
  // hashed twice.
  std::set<std::string> seen;
  for (const auto& root : roots) {
    std::error_code ec;
    if (!fs::is_directory(root, ec)) continue;
    for (const auto& file : walk(root)) {
      std::string key = file.string();
      if (!seen.insert(key).second) continue;
      auto st = stat_of(file);
      if (!st || uint64_t(st->size) > MAX_FONT_BYTES) continue;
      try {
        // `hash_of` also indexes each file it has to read, so even a vain search makes the next
        // one cheaper.
        if (hash_of(file) == sha256) {
          found = file;
          break;
        }
      } catch (const std::exception&) {
        // One unreadable file must not end the search for a match elsewhere.
        continue;
      }
    }
    if (found) break;
  }
  {
    std::lock_guard<std::recursive_mutex> g(mu_);
    if (found) negative_.erase(sha256);
    else negative_[sha256] = clock();
  }
  // Saves the hashes gathered by the walk, whether or not the font was found.
  flush();
  return found;
}

std::string FontLocator::hash_of(const fs::path& path) {
  auto st = stat_of(path);
  {
    std::lock_guard<std::recursive_mutex> g(mu_);
    load_locked();
    auto it = index_.find(path.string());
    if (st && it != index_.end() && it->second.size == st->size && it->second.mtime_ns == st->mtime_ns)
      return it->second.sha256;
  }
  return rehash(path);
}

std::string FontLocator::rehash(const fs::path& path) {
  // The stamp is taken before reading. If the file is written to meanwhile, the new hash is stored
  // under the old stamp, and the next comparison with a changed stamp hashes it again.
  auto before = stat_of(path);
  std::string sha = fonts::sha256_of(path);
  if (before) note_hash(path, before->size, before->mtime_ns, sha);
  return sha;
}

void FontLocator::note_hash(const fs::path& path, int64_t size, int64_t mtime_ns, const std::string& sha256) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  load_locked();
  index_[path.string()] = Entry{size, mtime_ns, sha256};
  dirty_ = true;
}

void FontLocator::forget(const fs::path& path) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  load_locked();
  if (index_.erase(path.string())) dirty_ = true;
}

// `negative_` is cleared only for a folder not known before; repeating a known one keeps the
// remembered misses.
void FontLocator::add_hint_dirs(const std::vector<fs::path>& dirs) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  bool added = false;
  for (const auto& d : dirs)
    if (std::find(hints_.begin(), hints_.end(), d) == hints_.end()) {
      hints_.push_back(d);
      added = true;
    }
  if (added) negative_.clear();
}

void FontLocator::add_hint_dirs_later(std::function<std::vector<fs::path>()> find) {
  // Shared ownership lets a thread in `settle_hints` go on using the entry after another thread
  // has taken it off the list.
  auto pending = std::make_shared<Pending>();
  pending->find = std::move(find);
  std::lock_guard<std::recursive_mutex> g(mu_);
  pending_.push_back(std::move(pending));
}

// Returns with no finder pending. Call it without holding `mu_`, since finders may be slow and may
// register others. A finder must not call `hint_dirs` on the same locator: it would wait for its
// own unfinished run.
void FontLocator::settle_hints() {
  // Each registration runs once, by whichever search needs it first (the
  // others wait for it, outside the lock); one may register more while it
  // runs, so this ends when none is left.
  for (;;) {
    std::vector<std::shared_ptr<Pending>> waiting;
    {
      std::lock_guard<std::recursive_mutex> g(mu_);
      waiting = pending_;
    }
    if (waiting.empty()) return;
    for (auto& p : waiting)
      std::call_once(p->once, [&p] {
        // An exception leaving call_once would keep the flag unset and make the next search run
        // the finder again. Swallowed here, the run counts as done and yields no folders.
        try {
          p->dirs = p->find();
        } catch (...) {
        }
      });
    std::lock_guard<std::recursive_mutex> g(mu_);
    for (auto& p : waiting) {
      auto it = std::find(pending_.begin(), pending_.end(), p);
      // Several threads may hold the same snapshot. The first to get here removes the entry and
      // adds its folders; the others find it gone.
      if (it == pending_.end()) continue;
      pending_.erase(it);
      // Locks `mu_` a second time on this thread, which is why the mutex is recursive.
      add_hint_dirs(p->dirs);
    }
  }
}

std::vector<fs::path> FontLocator::hint_dirs() {
  settle_hints();
  std::lock_guard<std::recursive_mutex> g(mu_);
  return hints_;
}

std::vector<fs::path> FontLocator::walk(const fs::path& root) {
  std::vector<fs::path> out;
  walk_into(root, 0, out);
  return out;
}

// Writes the whole index, so forgotten entries disappear from the file too. `dirty_` is set only
// after the cache was loaded, so a flush cannot overwrite the file with an index that never read
// it.
void FontLocator::flush() {
  std::lock_guard<std::recursive_mutex> g(mu_);
  if (!dirty_ || !cache_path_) return;
  try {
    core::Json files = core::Json::object();
    for (const auto& [path, e] : index_) files[path] = core::Json::array({e.size, e.mtime_ns, e.sha256});
    core::Json doc = {{"schema", CACHE_SCHEMA}, {"files", files}};
    std::error_code ec;
    core::makefolders::make(cache_path_->parent_path(), ec);
    atomicio::write_bytes(*cache_path_, core::dump_json(doc));
    dirty_ = false;
  } catch (const std::exception&) {
    // Stays dirty; a later flush writes it.
  }
}

FontLocator& default_locator() {
  std::lock_guard<std::mutex> g(default_mu());
  auto& slot = default_slot();
  if (!slot) {
    std::optional<fs::path> cache;
    try {
      cache = config::data_dir() / CACHE_FILE;
    } catch (const std::exception&) {
      // Without a data folder the locator still works, with its index in memory only.
      cache = std::nullopt;
    }
    slot = std::make_unique<FontLocator>(cache);
  }
  return *slot;
}

void reset_default_locator() {
  std::lock_guard<std::mutex> g(default_mu());
  default_slot().reset();
}

// ------------------------------------------------------------ hint folders

namespace {

// Process-wide state behind one mutex. Copy a service out under the lock and call it after
// release, because it may run an interpreter.
struct Hints {
  std::mutex mu;
  HintServices services;
  std::set<std::string> registered;  // interpreter paths
};

Hints& hints() {
  static Hints h;
  return h;
}

}  // namespace

void set_hint_services(HintServices services) {
  std::lock_guard<std::mutex> g(hints().mu);
  hints().services = std::move(services);
}

HintServices installed_hint_services() {
  std::lock_guard<std::mutex> g(hints().mu);
  return hints().services;
}

void register_interpreter_hints(const std::string& python) {
  if (python.empty()) return;
  std::function<std::vector<fs::path>(const std::string&)> reported;
  {
    std::lock_guard<std::mutex> g(hints().mu);
    // The insertion doubles as the test for a repeat, so two threads registering the same path
    // cannot both go on.
    if (!hints().registered.insert(python).second) return;
    reported = hints().services.reported_font_dirs;
  }
  // Captured by value, because the finder runs later, possibly on another thread, when the
  // caller's string is gone.
  default_locator().add_hint_dirs_later([python, reported] {
    std::vector<fs::path> dirs = matplotlib_font_dirs(fs::path(python));
    if (reported)
      for (const auto& d : reported(python))
        if (std::find(dirs.begin(), dirs.end(), d) == dirs.end()) dirs.push_back(d);
    return dirs;
  });
}

void register_project_hints(const std::string& project_folder) {
  std::function<std::optional<std::string>(const std::string&)> interpreter;
  {
    std::lock_guard<std::mutex> g(hints().mu);
    interpreter = hints().services.project_interpreter;
  }
  if (!interpreter || project_folder.empty()) return;
  std::optional<std::string> python;
  try {
    python = interpreter(project_folder);
  } catch (const std::exception&) {
    // Failing to name an interpreter costs some search folders and nothing else, so it is not
    // passed on.
    return;
  }
  if (python) register_interpreter_hints(*python);
}

// ---------------------------------------------------------------- admission

fonts::FaceRecord admit(const sourcefont::FaceRef& ref, FontLocator* locator) {
  FontLocator& loc = locator ? *locator : default_locator();
  // The path is a candidate: an index hit rests on size and mtime, which a changed file can share.
  // The hash taken below decides.
  auto path = loc.locate(ref.sha256);
  if (!path) throw UserFontUnavailable("not_found");
  auto st = stat_of(*path);
  if (!st) throw UserFontUnavailable("unreadable", path->string() + ": cannot stat");
  // The walk skips files this large, but an index entry can still lead to one; it is refused
  // before any buffer is allocated.
  if (uint64_t(st->size) > MAX_FONT_BYTES)
    throw UserFontUnavailable("too_large", path->string() + " " + std::to_string(st->size) + " bytes");
  auto data = std::make_shared<std::string>();
  {
    std::ifstream in(*path, std::ios::binary);
    if (!in) throw UserFontUnavailable("unreadable", path->string() + ": cannot open");
    // One byte more than expected is asked for, so growth shows. A 100-byte file gets a 101-byte
    // buffer, and gcount then cuts it to the 100 bytes read. Reaching the end early sets eof and
    // fail but not bad, hence the test of bad alone.
    data->resize(size_t(std::min<uint64_t>(uint64_t(st->size), MAX_FONT_BYTES) + 1));
    in.read(data->data(), std::streamsize(data->size()));
    if (in.bad()) throw UserFontUnavailable("unreadable", path->string() + ": read error");
    data->resize(size_t(in.gcount()));
    if (data->size() > MAX_FONT_BYTES)
      throw UserFontUnavailable("too_large", path->string() + " grew past the limit while being read");
  }
  std::string sha = core::sha256_hex(*data);
  loc.note_hash(*path, st->size, st->mtime_ns, sha);
  if (sha != ref.sha256) {
    // Drops the entry just noted, so the next `locate` does not get this path from the index for
    // the old hash but searches the folders.
    loc.forget(*path);
    loc.flush();
    throw UserFontUnavailable("not_found", path->string() + ": the bytes changed since they were indexed");
  }
  loc.flush();
  fonts::SfntInfo info;
  try {
    // Parses the buffer that was hashed, not a second read of the file, which could differ by now.
    info = fonts::read_sfnt(*path, ref.face, std::string_view(*data));
  } catch (const std::exception& e) {
    throw UserFontUnavailable("unreadable", path->string() + ": " + e.what());
  }
  auto kind = fonts::font_kind(info.tables);
  if (!kind) {
    std::vector<std::string> tags(info.tables.begin(), info.tables.end());
    // Keeps the log detail short for fonts with many tables.
    if (tags.size() > 12) tags.resize(12);
    throw UserFontUnavailable("unsupported_format", "tables " + core::join(tags, ","));
  }
  if (info.cmap.size() == 0) throw UserFontUnavailable("unsupported_format", "no usable character map");
  if (auto refusal = embedding_refusal(info.fs_type)) throw UserFontUnavailable("embedding_restricted", *refusal);
  fonts::ApprovedFace face;
  // The first 12 hex digits and the face index: a hash starting 0123456789ab with face 0 gives
  // "user:0123456789ab:0".
  face.face_id = "user:" + sha.substr(0, 12) + ":" + std::to_string(ref.face);
  face.file = path->filename().string();
  face.sha256 = sha;
  face.family = "user";
  // Either table may carry the style: OS/2 fsSelection has bold in bit 5 and italic in bit 0, head
  // macStyle has them in bits 0 and 1.
  face.bold = (info.fs_selection & 0x20) || (info.mac_style & 0x1);
  face.italic = (info.fs_selection & 0x1) || (info.mac_style & 0x2);
  face.format = *kind;
  face.license = "user-installed";
  face.face_index = ref.face;
  fonts::FaceRecord record;
  record.approved = face;
  record.path = *path;
  // `info` is moved from here, so the style bits and tables must be read before this line.
  record.info = std::move(info);
  record.face_index = ref.face;
  // The record shares ownership of the buffer, so later use does not depend on the file still
  // being there.
  record.data = data;
  return record;
}

}  // namespace quorvel::rendercore::userfonts

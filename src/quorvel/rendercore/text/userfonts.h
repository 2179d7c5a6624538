// User fonts: is there, on this machine, a font file whose bytes have
// exactly a given SHA-256, and may it be used for layout and embedded as a
// subset? A face is recognised by the hash of its bytes (and a face index)
// only; names never take part. Admitted faces are face records holding the
// very bytes that were hashed. A face that cannot be used is an answer (a
// reason of `sourcefont`), never an error that stops an export, and no
// other face is ever substituted.
//
// Paths live only in memory and in the locator's cache file
// `font-locator.json` in the data folder (path → size, mtime, hash); they
// never enter documents, responses, telemetry or logs beyond the detail of
// an unavailability (for the engine's own log).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "quorvel/rendercore/text/fonts.h"
#include "quorvel/rendercore/text/sourcefont.h"

namespace quorvel::rendercore::userfonts {

namespace fs = std::filesystem;

inline constexpr uint64_t MAX_FONT_BYTES = 201326592;  // 192 MiB
inline constexpr int SCAN_MAX_DEPTH = 6;
inline constexpr size_t SCAN_MAX_FILES = 40000;
inline constexpr std::array<const char*, 4> FONT_SUFFIXES = {".ttf", ".otf", ".ttc", ".otc"};
inline constexpr int FS_TYPE_REFUSE_MASK = 0x0302;
inline constexpr const char* CACHE_FILE = "font-locator.json";
inline constexpr int CACHE_SCHEMA = 1;
inline constexpr double NEGATIVE_TTL_S = 20.0;

// A reason text for the log when the OS/2 fsType refuses embedding or
// subsetting; none when embedding is allowed.
std::optional<std::string> embedding_refusal(int fs_type);

// The system-wide and per-user font folders of this platform (existence
// not checked).
std::vector<fs::path> system_font_dirs();
// Font folders of matplotlib installations near an interpreter, found by
// path alone (nothing is imported or run); none without an interpreter.
std::vector<fs::path> matplotlib_font_dirs(const std::optional<fs::path>& interpreter = std::nullopt);
// The folder of the approved fonts.
fs::path approved_font_dir();

class FontLocator {
 public:
  using DirsFn = std::function<std::vector<fs::path>()>;
  // `cache_path` none: the index lives only in memory. `system_dirs`
  // defaults to system_font_dirs.
  explicit FontLocator(std::optional<fs::path> cache_path = std::nullopt, DirsFn system_dirs = {});

  // A file whose bytes have this hash, or none. A hash searched in vain is
  // not searched again for NEGATIVE_TTL_S unless `extra` folders are given.
  std::optional<fs::path> locate(const std::string& sha256, const std::vector<fs::path>& extra = {});
  // From the index when size and mtime still match, else hashed afresh.
  // Read errors pass to the caller.
  std::string hash_of(const fs::path& path);
  std::string rehash(const fs::path& path);
  void note_hash(const fs::path& path, int64_t size, int64_t mtime_ns, const std::string& sha256);
  void forget(const fs::path& path);
  // New hint folders also end the negative cache: a hash searched in vain
  // is searched again in them.
  void add_hint_dirs(const std::vector<fs::path>& dirs);
  // Registers, without running it, a finder of hint folders: the next
  // search of folders (or hint_dirs) runs it, once, before it looks
  // anywhere; concurrent searches wait for that one run.
  void add_hint_dirs_later(std::function<std::vector<fs::path>()> find);
  // The registered hint folders, pending registrations waited for.
  std::vector<fs::path> hint_dirs();
  // Font files below a folder: a folder's own files first (sorted by
  // name), then its sub-folders (sorted, dot-folders skipped), at most six
  // levels down and SCAN_MAX_FILES files; links to folders not followed.
  static std::vector<fs::path> walk(const fs::path& root);
  // Writes the index to the cache file when it changed; failures ignored.
  void flush();

  // Test hooks: the monotonic clock in seconds.
  std::function<double()> clock;

 private:
  struct Entry {
    int64_t size = 0, mtime_ns = 0;
    std::string sha256;
  };
  void load_locked();
  // Runs the pending finders (outside the lock) and adds their folders.
  void settle_hints();

  std::optional<fs::path> cache_path_;
  DirsFn system_dirs_;
  mutable std::recursive_mutex mu_;
  std::map<std::string, Entry> index_;
  bool loaded_ = false, dirty_ = false;
  struct Pending {
    std::function<std::vector<fs::path>()> find;
    std::once_flag once;
    std::vector<fs::path> dirs;
  };
  std::vector<fs::path> hints_;
  std::vector<std::shared_ptr<Pending>> pending_;
  std::map<std::string, double> negative_;
};

// The process-wide locator (cache file in the data folder).
FontLocator& default_locator();
// Drops the process-wide locator; the next use builds a new one.
void reset_default_locator();

// The face record of the referenced face, or UserFontUnavailable with a
// reason and a detail for the log.
fonts::FaceRecord admit(const sourcefont::FaceRef& ref, FontLocator* locator = nullptr);

// Where the fonts of a figure are likely to be: the matplotlib font
// folders of the interpreters that draw figures. What the render core
// needs of the rest of the engine for it, filled at start-up.
struct HintServices {
  // The matplotlib font folders an interpreter reports of itself (the
  // interpreter is run; empty when it cannot say).
  std::function<std::vector<fs::path>(const std::string& python)> reported_font_dirs;
  // The interpreter a project's figures would run in, as far as settings
  // and files tell (never starts a process); none when unknown.
  std::function<std::optional<std::string>(const std::string& project)> project_interpreter;
};
void set_hint_services(HintServices services);
// The services installed last (for the start-up check of the assembly).
HintServices installed_hint_services();

// Registers the hint folders of an interpreter with the process-wide
// locator and returns at once: its matplotlib font folders found by path
// and the one it reports of itself, found (the interpreter asked) once per
// interpreter path when the locator next searches folders.
void register_interpreter_hints(const std::string& python);
// The same for the interpreter of a project's figures: a project whose
// interpreter changed registers the new one.
void register_project_hints(const std::string& project_folder);

}  // namespace quorvel::rendercore::userfonts

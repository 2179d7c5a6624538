// The local font catalog: which font faces installed on this machine canvas
// text may name, for the canvas's font picker. Each listed face carries only
// its identity (family, SHA-256 of the file, face index, bold, italic) and a
// few hints; responses never contain paths (they live only in the cache
// file and in memory). Faces are admitted again, with every check, when a
// document uses them, so a wrong answer here only changes the picker.
//
// The catalog applies the same tests as admission (font kind, sfnt reader,
// embedding bits, size limit), so a face that could not be embedded is not
// offered. A snapshot never waits for a scan: a stale catalog starts one on
// a thread of its own ("font-catalog") and answers with what it has. The
// catalog owns that thread: its end stops the scan and waits for it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/json.h"

namespace quorvel::rendercore::fontcatalog {

inline constexpr const char* CATALOG_FILE = "font-catalog.json";
inline constexpr int CATALOG_SCHEMA = 1;
inline constexpr double RESCAN_AFTER_S = 60;
inline constexpr std::array<char32_t, 3> CJK_PROBE = {0x4E00, 0x5B57, 0x56FE};

struct Face {
  std::string family;
  std::optional<std::string> zh;
  std::string sha256;
  int64_t face = 0;
  bool bold = false, italic = false, cjk = false;
  std::optional<std::string> generic;  // serif, sans-serif, monospace
  core::Json to_json() const;          // the 8-element array
  static std::optional<Face> from_json(const core::Json& row);
  bool operator==(const Face&) const = default;
};

// The usable catalog faces of one font file, given its bytes and digest.
std::vector<Face> faces_in(const std::filesystem::path& path, std::string_view bytes, const std::string& sha256);

// The built-in rows (approved faces of the three canvas families), keyed by
// family.
core::Json builtin_rows();

struct CatalogOptions {
  std::optional<std::filesystem::path> cache_file;  // none: no cache file
  // Roots walked after the system folders (the locator's hint folders).
  std::function<std::vector<std::filesystem::path>()> hint_dirs;
  std::function<std::vector<std::filesystem::path>()> system_dirs;  // empty: the platform's font folders
  // Told each digest the scan computes (path, size, mtime_ns, digest).
  std::function<void(const std::filesystem::path&, int64_t, int64_t, const std::string&)> note_hash;
};

class FontCatalog {
 public:
  explicit FontCatalog(CatalogOptions options);
  // Stops a running scan and waits for it: it ends at the next file it
  // reaches, keeping the per-file map and the cache file as they were.
  ~FontCatalog();
  FontCatalog(const FontCatalog&) = delete;
  FontCatalog& operator=(const FontCatalog&) = delete;
  // Walks the font folders and replaces the per-file map; synchronous.
  void scan();
  // {state: scanning|ready, families, builtin}; may start a background scan.
  // Throws FontsUnavailable allowlist_invalid for a bad allowlist.
  core::Json snapshot();
  // Whether a background scan is running.
  bool scanning() const;

 private:
  struct Entry {
    int64_t size = 0, mtime_ns = 0;
    std::vector<Face> faces;
  };
  void load_cache_locked();
  void write_cache_locked();

  CatalogOptions opt_;
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, Entry>> files_;
  bool cache_read_ = false;
  bool scanning_ = false;
  std::optional<double> last_scan_;
  std::thread scanner_;  // the background scan, joined before the next one starts
  std::atomic<bool> stopping_{false};
};

// The process-wide catalog, its cache in the data folder; it walks the
// process-wide font locator's hint folders and tells it every digest.
FontCatalog& default_catalog();
// Drops the process-wide catalog; a scan it runs is stopped and waited for.
void reset();

}  // namespace quorvel::rendercore::fontcatalog

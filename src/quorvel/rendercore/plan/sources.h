// Panel sources: which bytes a panel on a canvas shows, fixed once per
// export (a frozen source) and read back only through read_frozen, which
// checks the hash again so that a file rewritten during an export never
// leaks new bytes into it. Static sources are files in the project; sources
// that need execution are drawn by a worker through a callback. Beside
// this, file fingerprints and the memo that reuses values derived from a
// file while the file is provably unchanged. A memo never serves as an
// identity: freezing and rendering always check byte hashes.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "core/error.h"
#include "core/json.h"
#include "quorvel/capture/figcapture.h"

namespace quorvel::rendercore::sources {

constexpr std::array<const char*, 6> SOURCE_ERROR_CODES = {"source_missing",          "source_needs_execution",
                                                           "source_changed",          "source_kind_unsupported",
                                                           "source_outside_root",     "source_unreadable"};
// The file kinds a panel may show.
constexpr std::array<const char*, 6> PLACEABLE_KINDS = {"pdf", "png", "jpg", "jpeg", "tif", "tiff"};
constexpr const char* ORIGIN_STATIC = "static";
constexpr const char* ORIGIN_EXECUTION = "execution";
constexpr const char* RUNTIME_ID_PREFIX = "runtime:";
constexpr size_t READ_CHUNK = 1048576;
constexpr int64_t RACY_WINDOW_NS = 2000000000;
constexpr bool FINGERPRINT_TRUSTED = true;  // false only on Windows
constexpr size_t MEMO_SIZE = 4096;

// (device, inode, size, mtime ns, ctime ns).
using Fingerprint = std::tuple<uint64_t, uint64_t, int64_t, int64_t, int64_t>;

std::optional<Fingerprint> file_fingerprint(const std::filesystem::path& path);

// A bounded LRU table from (real path, key) to (fingerprint, value).
class FingerprintMemo {
 public:
  explicit FingerprintMemo(size_t capacity = MEMO_SIZE) : capacity_(capacity) {}
  // The current fingerprint and, when it equals the stored one, the value.
  std::pair<std::optional<Fingerprint>, std::optional<std::string>> lookup(const std::filesystem::path& path,
                                                                           const std::string& key = "");
  // Stores only a fingerprint taken before the value was computed, of a
  // file last changed at least RACY_WINDOW_NS ago; otherwise forgets the slot.
  void store(const std::filesystem::path& path, const std::optional<Fingerprint>& before, const std::string& value,
             const std::string& key = "");
  // lookup; on a miss compute (a failure propagates, nothing is stored),
  // store under the fingerprint taken before computing, return the value.
  std::string get_or_compute(const std::filesystem::path& path, const std::function<std::string()>& compute,
                             const std::string& key = "");
  // A lookup that keeps the slot it resolved (the file's real path is
  // resolved once), for the store that follows a miss.
  struct Looked {
    std::optional<Fingerprint> fingerprint;
    std::optional<std::string> value;
    std::pair<std::string, std::string> slot;
  };
  Looked look(const std::filesystem::path& path, const std::string& key = "");
  // `store` under the looked-up slot and the fingerprint taken then.
  void store_looked(const Looked& looked, const std::string& value);
  void clear();
  size_t hits() const;
  size_t misses() const;
  size_t size() const;

 private:
  using Slot = std::pair<std::string, std::string>;
  static Slot slot_of(const std::filesystem::path& path, const std::string& key);
  size_t capacity_;
  mutable std::mutex mu_;
  std::list<Slot> order_;  // most recent at the back
  std::map<Slot, std::pair<std::pair<Fingerprint, std::string>, std::list<Slot>::iterator>> table_;
  size_t hits_ = 0, misses_ = 0;
};

// A source failure; `code` from SOURCE_ERROR_CODES (any other code is a
// programming error, std::logic_error), params such as {figure}.
class SourceError : public quorvel::Error {
 public:
  SourceError(const std::string& code, const std::string& message, core::Json params = core::Json::object());
};

// The identity of one source file is the figure-capture record: a static
// file of the project, or the output of an execution with its receipt.
using figcapture::SourceArtifact;

// The fixed answer, for one export, to which bytes a panel shows.
struct FrozenSource {
  SourceArtifact artifact;
  std::filesystem::path path;  // where to read; not an identity
  std::optional<core::Json> receipt;  // public receipt facts; none for static sources
  std::shared_ptr<const FrozenSource> svg;
  std::optional<std::string> svg_source_sha256;
  std::shared_ptr<const FrozenSource> svg_text;

  // The SVG companion when it belongs to the same figure snapshot; none
  // without one; SourceError source_needs_execution when it does not belong.
  std::shared_ptr<const FrozenSource> svg_representation() const;
  // The text-preserving SVG variant, under the same rule (execution only).
  std::shared_ptr<const FrozenSource> svg_text_representation() const;
};

// True when a worker must draw the panel: a runtime asset id, or overrides.
bool needs_execution(const core::Json& panel);

// The static artifact of a file: source_missing when its size cannot be
// read, source_unreadable (why empty) for an empty file.
SourceArtifact static_artifact(const std::filesystem::path& path, const std::string& source_id);

// The frozen bytes, read in bounded pieces and checked against the hash.
std::string read_frozen(const FrozenSource& source);

// Turns a canvas panel object into a frozen source.
class SourceResolver {
 public:
  virtual ~SourceResolver() = default;
  virtual FrozenSource resolve(const core::Json& panel) const = 0;
};

// Files of the project; panel ids are POSIX paths relative to the root.
class StaticSourceResolver : public SourceResolver {
 public:
  explicit StaticSourceResolver(std::filesystem::path root) : root_(std::move(root)) {}
  FrozenSource resolve(const core::Json& panel) const override;
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

// Panels that need execution go to the callback, whose answer must be an
// execution artifact; every other panel to the static resolver.
class ExecutionSourceResolver : public SourceResolver {
 public:
  using Execute = std::function<FrozenSource(const core::Json& panel)>;
  ExecutionSourceResolver(std::shared_ptr<const StaticSourceResolver> static_resolver, Execute execute)
      : static_(std::move(static_resolver)), execute_(std::move(execute)) {}
  FrozenSource resolve(const core::Json& panel) const override;

 private:
  std::shared_ptr<const StaticSourceResolver> static_;
  Execute execute_;
};

}  // namespace quorvel::rendercore::sources

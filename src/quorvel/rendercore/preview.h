// The preview cache: PNG previews of panel sources at a given width, kept on
// disk under a content key (source bytes, page, width, background, renderer
// and fonts policy versions). One render per key; readers see no file or a
// complete one; the folder is pruned to a byte budget without deleting a
// preview that is about to be handed out.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.h"
#include "quorvel/rendercore/codecs/raster.h"
#include "quorvel/rendercore/identity.h"
#include "quorvel/rendercore/plan/sources.h"

namespace quorvel::rendercore {

class RenderHost;

constexpr int64_t PREVIEW_MAX_BYTES = 524288000;

// A preview failure, with the code of the render child or raster decoding
// failure that caused it.
class PreviewError : public quorvel::Error {
 public:
  PreviewError(const std::string& code, const std::string& message)
      : quorvel::Error(code, message, code == "render_queue_full" ? 503 : 500) {}
};

struct PreviewSettings {
  std::filesystem::path cache_dir;
  std::shared_ptr<RenderHost> host;
  int64_t max_bytes = PREVIEW_MAX_BYTES;
  std::filesystem::path allowlist;  // fonts_allowlist.json
};

class PreviewCache {
 public:
  explicit PreviewCache(PreviewSettings settings);

  std::filesystem::path get(const std::string& source_id, const std::filesystem::path& path, int width,
                            bool transparent = false, int page = 0, bool hold = false);
  void release(const std::filesystem::path& preview);
  size_t prune(const std::optional<std::filesystem::path>& keep = std::nullopt);

  std::string key_for(const std::string& source_id, const std::filesystem::path& path, int width, bool transparent,
                      int page);
  std::filesystem::path path_for(const std::string& key) const;
  static std::string source_identity(const std::filesystem::path& path);
  static std::string cache_key(const std::string& source_id, const std::string& sha256, int page, int width,
                               bool transparent, const std::string& renderer_version,
                               const std::string& fonts_version);

  size_t renders() const { return renders_; }
  size_t fast_hits() const { return fast_hits_; }
  size_t lock_entries() const;

 private:
  struct LockEntry {
    std::mutex mu;
    int users = 0;
  };
  std::shared_ptr<LockEntry> reserve(const std::string& name);
  void unreserve(const std::string& name);
  void pin(const std::filesystem::path& p);
  void unpin(const std::filesystem::path& p);
  std::string key_of(const std::string& source_id, const std::string& sha, int width, bool transparent, int page);
  std::optional<std::filesystem::path> fast_path(const std::string& source_id, const std::filesystem::path& path,
                                                 int width, bool transparent, int page, bool hold);
  void write_preview(const std::filesystem::path& staged, const std::filesystem::path& source,
                     const std::filesystem::path& dest, int width, bool transparent, int page);

  PreviewSettings s_;
  std::mutex versions_mu_;
  std::optional<std::string> renderer_version_, fonts_version_;
  std::mutex table_mu_;
  std::map<std::string, std::shared_ptr<LockEntry>> locks_;
  std::mutex pins_mu_;
  std::map<std::string, int> pins_;
  std::mutex prune_mu_;
  sources::FingerprintMemo memo_{2048};
  std::atomic<size_t> renders_{0}, fast_hits_{0};
};

}  // namespace quorvel::rendercore

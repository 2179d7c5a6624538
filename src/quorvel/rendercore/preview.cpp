/*
 * Serves PNG previews from a disk cache whose file names are SHA-1 digests of the source hash and
 * the render settings. get first tries fast_path, which relies on a remembered source hash.
 * Otherwise it copies the source into the cache folder while hashing it, and renders from that
 * copy if no preview exists yet. The staging lock is taken before the per-key lock, and both come
 * from one table of counted entries. Pins count the users of a preview, and prune passes over
 * pinned files.
 */
#include "quorvel/rendercore/preview.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "core/hashing.h"
#include "core/makefolders.h"
#include "quorvel/rendercore/codecs/rasterio.h"
#include "quorvel/rendercore/child/renderhost.h"

namespace quorvel::rendercore {

namespace fs = std::filesystem;

namespace {

constexpr int PUBLISH_ATTEMPTS = 5;
// A threshold for sweeping, not a hard limit: entries in use survive the sweep, so the table can
// grow beyond it.
constexpr size_t LOCK_TABLE_MAX = 512;
constexpr size_t CHUNK = 1048576;

std::string thread_hex() {
  std::ostringstream o;
  o << std::hex << std::hash<std::thread::id>{}(std::this_thread::get_id());
  return o.str();
}

// A zero-byte file counts as no preview. The final test of ec matters because file_size returns
// the largest possible value on failure, which would pass the comparison with zero.
bool nonempty_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && fs::file_size(p, ec) > 0 && !ec;
}

// Accepts 40 lower-case hex digits plus ".png", 44 characters in all. Staged copies and temporary
// pictures fail this test, which keeps prune away from work in progress.
bool is_preview_name(const std::string& n) {
  if (n.size() != 44 || n.substr(40) != ".png") return false;
  return std::all_of(n.begin(), n.begin() + 40, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

PreviewCache::PreviewCache(PreviewSettings settings) : s_(std::move(settings)) {}

std::string PreviewCache::source_identity(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Opening a stream need not set errno, so a fallback code keeps the exception from carrying
  // "success".
  if (!in) throw std::system_error(errno ? errno : ENOENT, std::generic_category(), path.string());
  core::Sha256 h;
  std::string buf(CHUNK, '\0');
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read usually comes up short and sets the fail bit, yet its bytes still count;
    // gcount tells how many there are.
    if (in.gcount() > 0) h.update(std::string_view(buf.data(), static_cast<size_t>(in.gcount())));
  }
  if (in.bad()) throw std::system_error(EIO, std::generic_category(), path.string());
  return h.hex_digest();
}

// The order and separators of this text are part of the cache format. Changing either gives the
// same request a new name, and earlier previews are no longer found.
std::string PreviewCache::cache_key(const std::string& source_id, const std::string& sha256, int page, int width,
                                    bool transparent, const std::string& renderer_version,
                                    const std::string& fonts_version) {
  std::string text = source_id + "|" + sha256 + "|page" + std::to_string(page) + "|" + std::to_string(width) + "|" +
                     (transparent ? "transparent" : "white") + "|" + BACKEND_NAME + "-" + BACKEND_VERSION +
                     "|pdfium-" + renderer_version + "|fonts-" + fonts_version;
  return core::sha1_hex(text);
}

std::string PreviewCache::key_of(const std::string& source_id, const std::string& sha, int width, bool transparent,
                                 int page) {
  std::string rv, fv;
  {
    // Held across the ping, so simultaneous first callers ask the render child once. Both versions
    // are then kept for the life of the cache object. A ping that throws stores nothing, and the
    // next call tries again.
    std::lock_guard<std::mutex> g(versions_mu_);
    if (!renderer_version_) {
      try {
        auto r = s_.host->ping();
        renderer_version_ = r.contains("pdfium") && r["pdfium"].is_string() ? r["pdfium"].get<std::string>() : "?";
      } catch (const renderchild::RenderChildError& e) {
        throw PreviewError(e.code(), e.message());
      }
    }
    if (!fonts_version_) fonts_version_ = fonts_policy_version(s_.allowlist);
    rv = *renderer_version_;
    fv = *fonts_version_;
  }
  return cache_key(source_id, sha, page, width, transparent, rv, fv);
}

std::string PreviewCache::key_for(const std::string& source_id, const fs::path& path, int width, bool transparent,
                                  int page) {
  return key_of(source_id, source_identity(path), width, transparent, page);
}

fs::path PreviewCache::path_for(const std::string& key) const { return s_.cache_dir / (key + ".png"); }

// Counts the caller in before the lock is waited for, so the sweep cannot drop an entry that
// someone holds or waits on. Otherwise a newcomer would get a second mutex for the same name.
std::shared_ptr<PreviewCache::LockEntry> PreviewCache::reserve(const std::string& name) {
  std::lock_guard<std::mutex> g(table_mu_);
  auto it = locks_.find(name);
  if (it == locks_.end()) {
    if (locks_.size() >= LOCK_TABLE_MAX) {
      for (auto i = locks_.begin(); i != locks_.end();) i = i->second->users == 0 ? locks_.erase(i) : std::next(i);
    }
    it = locks_.emplace(name, std::make_shared<LockEntry>()).first;
  }
  it->second->users++;
  return it->second;
}

// Leaves the entry in the table at zero users, where it can be reused until a sweep removes it.
void PreviewCache::unreserve(const std::string& name) {
  std::lock_guard<std::mutex> g(table_mu_);
  auto it = locks_.find(name);
  if (it != locks_.end()) it->second->users--;
}

size_t PreviewCache::lock_entries() const {
  std::lock_guard<std::mutex> g(const_cast<std::mutex&>(table_mu_));
  return locks_.size();
}

void PreviewCache::pin(const fs::path& p) {
  std::lock_guard<std::mutex> g(pins_mu_);
  pins_[p.string()]++;
}

// Each pin needs its own unpin: a preview held twice stays protected after the first release.
void PreviewCache::unpin(const fs::path& p) {
  std::lock_guard<std::mutex> g(pins_mu_);
  auto it = pins_.find(p.string());
  if (it != pins_.end() && --it->second <= 0) pins_.erase(it);
}

void PreviewCache::release(const fs::path& preview) { unpin(preview); }

std::optional<fs::path> PreviewCache::fast_path(const std::string& source_id, const fs::path& path, int width,
                                                bool transparent, int page, bool hold) {
  auto [fp, sha] = memo_.lookup(path);
  if (!sha) return std::nullopt;
  fs::path dest = path_for(key_of(source_id, *sha, width, transparent, page));
  // Pinned before the check, so a prune that copies the pin table after this point skips the file.
  pin(dest);
  if (nonempty_file(dest)) {
    fast_hits_++;
    // The caller's pin is added before the temporary one is dropped. The count goes 1, 2, 1 and
    // never touches zero.
    if (hold) pin(dest);
    unpin(dest);
    return dest;
  }
  unpin(dest);
  return std::nullopt;
}

fs::path PreviewCache::get(const std::string& source_id, const fs::path& path, int width, bool transparent, int page,
                           bool hold) {
  if (auto hit = fast_path(source_id, path, width, transparent, page, hold)) return *hit;

  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  // The canonical path lets two spellings of one file share a lock. If it cannot be resolved, the
  // given path serves, and the failure surfaces when the file is read.
  std::string stage_name = "stage:" + (ec ? path.string() : real.string());
  auto stage_lock = reserve(stage_name);
  struct Unreserve {
    PreviewCache* c;
    std::string n;
    ~Unreserve() { c->unreserve(n); }
  } stage_unreserve{this, stage_name};
  std::lock_guard<std::mutex> staging(stage_lock->mu);

  // Taken before the copy, because a fingerprint taken afterwards could pair a newer state of the
  // file with the hash of older bytes.
  auto before = sources::file_fingerprint(path);
  // Asked again under the lock: the request that held it before may have remembered the hash and
  // finished the preview.
  if (auto hit = fast_path(source_id, path, width, transparent, page, hold)) return *hit;

  core::makefolders::make(s_.cache_dir);
  // The process id and thread hash keep processes and threads that share the folder apart.
  // Rendering from this copy ties the picture to the very bytes that were hashed, even if the
  // source changes meanwhile.
  fs::path staged = s_.cache_dir / ("stage." + std::to_string(::getpid()) + "-" + thread_hex() + ".src.part");
  struct RemoveStaged {
    fs::path p;
    ~RemoveStaged() {
      std::error_code e;
      fs::remove(p, e);
    }
  } remove_staged{staged};
  std::string sha;
  {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::system_error(errno ? errno : ENOENT, std::generic_category(), path.string());
    std::ofstream out(staged, std::ios::binary | std::ios::trunc);
    if (!out) throw std::system_error(errno ? errno : EIO, std::generic_category(), staged.string());
    core::Sha256 h;
    std::string buf(CHUNK, '\0');
    while (in) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      auto n = static_cast<size_t>(in.gcount());
      if (n == 0) break;
      h.update(std::string_view(buf.data(), n));
      out.write(buf.data(), static_cast<std::streamsize>(n));
    }
    if (in.bad()) throw std::system_error(EIO, std::generic_category(), path.string());
    // Closed before the check, since buffered bytes may fail to reach the disk only at this point.
    out.close();
    if (!out) throw std::system_error(EIO, std::generic_category(), staged.string());
    sha = h.hex_digest();
  }
  memo_.store(path, before, sha);

  fs::path dest = path_for(key_of(source_id, sha, width, transparent, page));
  pin(dest);
  // Declared after the staging guard and so destroyed before it. The pin lasts until get returns
  // or throws, which also covers the prune call below.
  struct Unpin {
    PreviewCache* c;
    fs::path p;
    ~Unpin() { c->unpin(p); }
  } unpin_dest{this, dest};
  if (nonempty_file(dest)) {
    if (hold) pin(dest);
    return dest;
  }
  // The staging lock covers one source file only. Two files with the same bytes and source_id lead
  // to the same dest, and this lock makes them take turns.
  auto key_lock = reserve(dest.string());
  struct Unreserve2 {
    PreviewCache* c;
    std::string n;
    ~Unreserve2() { c->unreserve(n); }
  } key_unreserve{this, dest.string()};
  std::lock_guard<std::mutex> per_key(key_lock->mu);
  if (!nonempty_file(dest)) {
    fs::remove(dest, ec);
    write_preview(staged, path, dest, width, transparent, page);
    // The new preview is still pinned here, so it survives even when it alone exceeds the budget.
    prune();
  }
  if (hold) pin(dest);
  return dest;
}

void PreviewCache::write_preview(const fs::path& staged, const fs::path& source, const fs::path& dest, int width,
                                 bool transparent, int page) {
  core::makefolders::make(s_.cache_dir);
  // Kept in the cache folder so that the rename below stays within one directory and replaces dest
  // in a single step.
  fs::path tmp = s_.cache_dir / (dest.stem().string() + "." + std::to_string(::getpid()) + "-" + thread_hex() + ".part.png");
  struct RemoveTmp {
    fs::path p;
    ~RemoveTmp() {
      std::error_code e;
      fs::remove(p, e);
    }
  } remove_tmp{tmp};
  std::optional<RasterBuffer> picture;
  // The kind comes from the source's path; the staged copy has none.
  std::string kind = rasterio::kind_of(source);
  if (kind == "pdf") {
    RenderOptions o;
    o.width_px = width;
    o.page = page;
    o.transparent = transparent;
    try {
      picture.emplace(s_.host->render(staged.string(), o));
    } catch (const renderchild::RenderChildError& e) {
      throw PreviewError(e.code(), e.message());
    }
  } else {
    std::string bytes;
    {
      std::ifstream in(staged, std::ios::binary);
      if (!in) throw std::system_error(errno ? errno : EIO, std::generic_category(), staged.string());
      bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      if (in.bad()) throw std::system_error(EIO, std::generic_category(), staged.string());
    }
    try {
      picture.emplace(rasterio::preview(bytes, kind, width, transparent, SOURCE_MAX_PIXELS));
    } catch (const rasterio::RasterDecodeError& e) {
      throw PreviewError(e.code(), e.message());
    }
  }
  std::string png = encode_png(*picture);
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(png.data(), static_cast<std::streamsize>(png.size()));
    out.close();
    if (!out) throw std::system_error(EIO, std::generic_category(), tmp.string());
  }
  // Counted before publishing, so a picture whose rename fails is still included.
  renders_++;
  // Only permission errors are retried, with 50 ms between tries: five attempts wait 200 ms at
  // most. If dest has content by then, it was made for the same key and is accepted instead.
  for (int attempt = 1;; ++attempt) {
    if (::rename(tmp.c_str(), dest.c_str()) == 0) return;
    int e = errno;
    if (e != EACCES && e != EPERM) throw std::system_error(e, std::generic_category(), dest.string());
    if (nonempty_file(dest)) return;
    if (attempt >= PUBLISH_ATTEMPTS) throw std::system_error(e, std::generic_category(), dest.string());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Deletes the oldest previews by write time until the total fits; being served does not make a
// file younger. With a budget of 100 and sizes 60, 50 and 40 from oldest to newest, removing the
// first leaves 90 and the pass stops. Pinned files count towards the total but are skipped, so the
// result may stay above the budget. A listing that fails deletes nothing and returns 0.
size_t PreviewCache::prune(const std::optional<fs::path>& keep) {
  std::lock_guard<std::mutex> g(prune_mu_);
  struct Item {
    fs::file_time_type mtime;
    fs::path path;
    uintmax_t size;
  };
  std::vector<Item> items;
  uintmax_t total = 0;
  try {
    for (auto& de : fs::directory_iterator(s_.cache_dir)) {
      std::string n = de.path().filename().string();
      if (!is_preview_name(n) || !de.is_regular_file()) continue;
      Item it{de.last_write_time(), de.path(), de.file_size()};
      total += it.size;
      items.push_back(it);
    }
  } catch (const std::exception&) {
    return 0;
  }
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.mtime < b.mtime; });
  std::map<std::string, int> pinned;
  {
    std::lock_guard<std::mutex> p(pins_mu_);
    pinned = pins_;
  }
  size_t deleted = 0;
  for (auto& it : items) {
    if (total <= static_cast<uintmax_t>(s_.max_bytes)) break;
    if (pinned.count(it.path.string()) || (keep && it.path == *keep)) continue;
    std::error_code ec;
    if (fs::remove(it.path, ec) && !ec) {
      total -= it.size;
      ++deleted;
    }
  }
  return deleted;
}

}  // namespace quorvel::rendercore

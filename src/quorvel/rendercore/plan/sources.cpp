/*
 * Decides which bytes a panel shows and hands them back only while they still match the hash
 * recorded at freezing. A resolver turns a panel into a FrozenSource, either from a file under the
 * project root or from an execution callback, and read_frozen later reads that source's path and
 * checks it. Failures here are raised as SourceError with a code callers can branch on.
 * Separately, FingerprintMemo caches strings derived from files: look takes the fingerprint first,
 * the value is computed, then store_looked files it under that earlier fingerprint. Its table,
 * recency list and counters share one mutex.
 */
#include "quorvel/rendercore/plan/sources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "core/hashing.h"
#include "core/strutil.h"

namespace quorvel::rendercore::sources {

namespace fs = std::filesystem;

namespace {
// The cast comes first so the multiplication is done in 64 bits: 1 s and 500000000 ns give
// 1500000000.
int64_t ns_of(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec; }
}  // namespace

// stat follows symlinks, so the fingerprint describes the target. The ctime catches a rewrite that
// keeps the size and puts the old mtime back. Nullopt means "cannot tell", which the memo treats
// as a miss and never stores.
std::optional<Fingerprint> file_fingerprint(const fs::path& path) {
  if (!FINGERPRINT_TRUSTED) return std::nullopt;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Fingerprint{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                     static_cast<int64_t>(st.st_size), ns_of(st.st_mtim), ns_of(st.st_ctim)};
}

// Resolving symlinks lets different spellings of one file share a slot. When the path cannot be
// resolved, for example because the file does not exist, a purely lexical absolute path stands in.
FingerprintMemo::Slot FingerprintMemo::slot_of(const fs::path& path, const std::string& key) {
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  return {ec ? fs::absolute(path).lexically_normal().string() : real.string(), key};
}

// File system calls run before the lock is taken, so a slow disk does not hold up other threads.
// An entry with an outdated fingerprint counts as a miss and stays in the table until a store, an
// eviction or clear removes it.
FingerprintMemo::Looked FingerprintMemo::look(const fs::path& path, const std::string& key) {
  Looked out;
  out.fingerprint = file_fingerprint(path);
  out.slot = slot_of(path, key);
  std::lock_guard<std::mutex> g(mu_);
  if (out.fingerprint) {
    auto it = table_.find(out.slot);
    if (it != table_.end() && it->second.first.first == *out.fingerprint) {
      // splice moves the node without invalidating iterators, so the one kept in table_ still
      // points at this slot.
      order_.splice(order_.end(), order_, it->second.second);
      ++hits_;
      out.value = it->second.first.second;
      return out;
    }
  }
  ++misses_;
  return out;
}

std::pair<std::optional<Fingerprint>, std::optional<std::string>> FingerprintMemo::lookup(const fs::path& path,
                                                                                          const std::string& key) {
  Looked l = look(path, key);
  return {l.fingerprint, std::move(l.value)};
}

void FingerprintMemo::store_looked(const Looked& looked, const std::string& value) {
  const Slot& slot = looked.slot;
  const std::optional<Fingerprint>& before = looked.fingerprint;
  bool settled = false;
  if (before) {
    // The later of mtime and ctime counts. A change made shortly before the fingerprint could be
    // followed by another with the same timestamps, so recent files are not cached: at an age of
    // 1.5 s the value is dropped, at 2 s it is kept. A timestamp in the future gives a negative
    // age and is dropped too.
    int64_t last_change = std::max(std::get<3>(*before), std::get<4>(*before));
    int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    settled = now - last_change >= RACY_WINDOW_NS;
  }
  std::lock_guard<std::mutex> g(mu_);
  // The old entry goes even if nothing replaces it. The list node is erased first because its
  // iterator lives in the map entry.
  auto it = table_.find(slot);
  if (it != table_.end()) {
    order_.erase(it->second.second);
    table_.erase(it);
  }
  // settled implies that before holds a value, which makes the dereference below valid.
  if (!settled) return;
  order_.push_back(slot);
  table_[slot] = {{*before, value}, std::prev(order_.end())};
  // table_ and order_ hold the same slots, so the front of the list names the least recently used
  // entry.
  while (table_.size() > capacity_) {
    table_.erase(order_.front());
    order_.pop_front();
  }
}

void FingerprintMemo::store(const fs::path& path, const std::optional<Fingerprint>& before, const std::string& value,
                            const std::string& key) {
  store_looked(Looked{before, std::nullopt, slot_of(path, key)}, value);
}

// compute runs without the mutex held, so it may use the memo itself; two threads missing the same
// slot may both compute, and the later store replaces the earlier.
std::string FingerprintMemo::get_or_compute(const fs::path& path, const std::function<std::string()>& compute,
                                            const std::string& key) {
  Looked looked = look(path, key);
  if (looked.value) return *looked.value;
  std::string computed = compute();
  store_looked(looked, computed);
  return computed;
}

// The hit and miss counters keep running across a clear.
void FingerprintMemo::clear() {
  std::lock_guard<std::mutex> g(mu_);
  table_.clear();
  order_.clear();
}

size_t FingerprintMemo::hits() const {
  std::lock_guard<std::mutex> g(mu_);
  return hits_;
}
size_t FingerprintMemo::misses() const {
  std::lock_guard<std::mutex> g(mu_);
  return misses_;
}
size_t FingerprintMemo::size() const {
  std::lock_guard<std::mutex> g(mu_);
  return table_.size();
}

namespace {

core::Json figure_params(const std::string& id) { return core::Json{{"figure", id}}; }

// "Plot.PDF" gives "pdf". The empty case is split off because substr(1) on an empty string throws.
std::string extension_kind(const fs::path& p) {
  std::string ext = p.extension().string();
  return core::to_lower_ascii(ext.empty() ? ext : ext.substr(1));
}

// A file descriptor closed on every way out.
struct Fd {
  // Negative when open failed; errno then still holds the reason for the caller.
  int fd;
  explicit Fd(const fs::path& p) : fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads at most n bytes into out; the count read, or -1 with errno set.
ssize_t read_some(int fd, char* out, size_t n) {
  // A read interrupted by a signal before any data arrived is retried, not reported as a failure.
  for (;;) {
    ssize_t r = ::read(fd, out, n);
    if (r >= 0 || errno != EINTR) return r;
  }
}

using core::truthy;

// An id that is not a string is returned as its JSON text; a missing one gives an empty string.
std::string id_text(const core::Json& panel) {
  if (!panel.is_object() || !panel.contains("id")) return "";
  const auto& id = panel["id"];
  return id.is_string() ? id.get<std::string>() : id.dump();
}

bool same_receipt(const SourceArtifact& a, const SourceArtifact& b) {
  return a.source_id == b.source_id && a.receipt_id == b.receipt_id && a.generation == b.generation &&
         a.patch_hash == b.patch_hash && a.receipt_identity == b.receipt_identity;
}

}  // namespace

SourceError::SourceError(const std::string& code, const std::string& message, core::Json params)
    : quorvel::Error(code, message, 422, std::move(params)) {
  // The lambda compares text, not pointers, since code is a std::string.
  if (std::find_if(SOURCE_ERROR_CODES.begin(), SOURCE_ERROR_CODES.end(),
                   [&](const char* c) { return code == c; }) == SOURCE_ERROR_CODES.end())
    throw std::logic_error("unknown source error code: " + code);
}

std::shared_ptr<const FrozenSource> FrozenSource::svg_representation() const {
  if (!svg) return nullptr;
  const SourceArtifact &a = artifact, &b = svg->artifact;
  // The companion must be a plain SVG without a further SVG of its own.
  bool shape = a.kind == "pdf" && b.kind == "svg" && !svg->svg;
  bool paired = a.origin == ORIGIN_EXECUTION && b.origin == ORIGIN_EXECUTION && same_receipt(a, b);
  // A static PDF has no receipt to compare, so the SVG is tied to it by the hash of the PDF it was
  // made from; a PDF with other bytes no longer matches.
  bool admitted = a.origin == ORIGIN_STATIC && b.origin == ORIGIN_EXECUTION && a.source_id == b.source_id &&
                  svg_source_sha256 && *svg_source_sha256 == a.bytes_sha256;
  if (shape && (paired || admitted)) return svg;
  throw SourceError("source_needs_execution",
                    a.source_id + ": SVG representation does not belong to this Figure snapshot",
                    figure_params(a.source_id));
}

// Unlike svg_representation, a static PDF is never accepted here.
std::shared_ptr<const FrozenSource> FrozenSource::svg_text_representation() const {
  if (!svg_text) return nullptr;
  const SourceArtifact &a = artifact, &b = svg_text->artifact;
  if (a.kind == "pdf" && a.origin == ORIGIN_EXECUTION && b.kind == "svg" && b.origin == ORIGIN_EXECUTION &&
      same_receipt(a, b))
    return svg_text;
  throw SourceError("source_needs_execution", a.source_id + ": text SVG does not belong to this Figure snapshot",
                    figure_params(a.source_id));
}

bool needs_execution(const core::Json& panel) {
  if (core::starts_with(id_text(panel), RUNTIME_ID_PREFIX)) return true;
  return panel.is_object() && panel.contains("overrides") && truthy(panel["overrides"]);
}

SourceArtifact static_artifact(const fs::path& path, const std::string& source_id) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) throw SourceError("source_missing", source_id + ": " + ec.message(), figure_params(source_id));
  auto empty = [&] {
    return SourceError("source_unreadable", source_id + "：文件是空的（0 字节）",
                       core::Json{{"figure", source_id}, {"why", "empty"}});
  };
  // Checked before hashing so that an empty file gets its own error with why set to "empty".
  if (size == 0) throw empty();
  try {
    return figcapture::source_artifact_from_file(path, source_id, ORIGIN_STATIC);
  } catch (const std::invalid_argument&) {
    throw empty();  // emptied between the size and the hash
  }
}

std::string read_frozen(const FrozenSource& source) {
  const std::string& id = source.artifact.source_id;
  const size_t limit = static_cast<size_t>(source.artifact.size_bytes);
  // One byte beyond the frozen size is enough to notice growth without reading the rest. With 10
  // frozen bytes and 12 on disk, a read can return 11, which exceeds the limit and throws.
  std::string buf(limit + 1, '\0');
  Fd f(source.path);
  auto missing = [&](int err) {
    return SourceError("source_missing", source.path.string() + ": " + std::strerror(err), figure_params(id));
  };
  if (f.fd < 0) throw missing(errno);
  core::Sha256 h;
  size_t total = 0;
  while (total < limit + 1) {
    ssize_t r = read_some(f.fd, buf.data() + total, std::min(READ_CHUNK, limit + 1 - total));
    if (r < 0) throw missing(errno);
    if (r == 0) break;
    total += static_cast<size_t>(r);
    if (total > limit)
      throw SourceError("source_changed",
                        id + " 的字节在冻结之后变了（磁盘上那份比冻结时的 " + std::to_string(limit) + " 字节大）",
                        core::Json{{"figure", id}, {"frozen_bytes", limit}});
    // Only the r bytes just read are hashed; total already includes them, hence the subtraction.
    h.update(std::string_view(buf.data() + total - static_cast<size_t>(r), static_cast<size_t>(r)));
  }
  std::string digest = h.hex_digest();
  // Catches what the size limit cannot: a file that shrank or was rewritten at the same length.
  // The hash covers the same buffer that is returned, so no second read can differ from it.
  if (digest != source.artifact.bytes_sha256)
    throw SourceError("source_changed",
                      id + " 的字节在冻结之后变了（" + source.artifact.bytes_sha256.substr(0, 12) + " → " +
                          digest.substr(0, 12) + "）",
                      figure_params(id));
  // Drops the spare byte.
  buf.resize(total);
  return buf;
}

FrozenSource StaticSourceResolver::resolve(const core::Json& panel) const {
  std::string rel = id_text(panel);
  // Must precede the path work, because a runtime id is not a file path.
  if (needs_execution(panel))
    throw SourceError("source_needs_execution", rel + " 需要由工作进程绘制，不能按静态文件导出", figure_params(rel));
  std::error_code ec;
  // Root and file are both resolved through symlinks, so the comparison below works on real
  // locations.
  fs::path root = fs::weakly_canonical(fs::absolute(root_, ec), ec);
  if (ec) root = fs::absolute(root_).lexically_normal();
  // An absolute id replaces root in this join; the containment check then decides on it as on any
  // other path.
  fs::path joined = root / fs::path(rel);
  fs::path real = fs::weakly_canonical(joined, ec);
  if (ec) real = joined.lexically_normal();
  fs::path inside = real.lexically_relative(root);
  // Compares the first path component, not a text prefix. With root /p, "../x.pdf" becomes /x.pdf,
  // relative "../x.pdf", and is refused; "a/../b.png" becomes "b.png" and passes, as does a file
  // named "..b.png".
  if (inside.empty() || *inside.begin() == "..")
    throw SourceError("source_outside_root", rel + " 逃出了项目根", figure_params(rel));
  if (!fs::is_regular_file(real, ec)) throw SourceError("source_missing", rel + " 不存在", figure_params(rel));
  std::string kind = extension_kind(real);
  if (std::find_if(PLACEABLE_KINDS.begin(), PLACEABLE_KINDS.end(), [&](const char* k) { return kind == k; }) ==
      PLACEABLE_KINDS.end())
    throw SourceError("source_kind_unsupported", rel + " 的文件类型（" + kind + "）不能作为面板来源",
                      figure_params(rel));
  // The artifact keeps the id as the panel wrote it, while path holds the resolved location.
  // Receipt and SVG companions stay unset.
  FrozenSource out;
  out.artifact = static_artifact(real, rel);
  out.path = real;
  return out;
}

FrozenSource ExecutionSourceResolver::resolve(const core::Json& panel) const {
  if (!needs_execution(panel)) return static_->resolve(panel);
  FrozenSource out = execute_(panel);
  // Stops a callback from passing off a static file as a drawn result.
  if (out.artifact.origin != ORIGIN_EXECUTION) {
    std::string id = id_text(panel);
    throw SourceError("source_needs_execution", id + " 的执行结果不是执行产物", figure_params(id));
  }
  return out;
}

}  // namespace quorvel::rendercore::sources

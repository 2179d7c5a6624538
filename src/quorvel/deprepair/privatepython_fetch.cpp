// The two steps of a provisioning that touch untrusted bytes: the download
// of the archive (the lock's URL, then its mirrors; only bytes whose
// SHA-256 equals the lock's get a final name) and the unpacking of a
// verified archive (every member checked before anything is written, then
// extracted by our own code under safe-extraction rules), followed by the
// interpreter's first launch.
#include "quorvel/deprepair/privatepython.h"

#include "core/hashing.h"
#include "core/log.h"
#include "core/strutil.h"
#include "quorvel/base/brand.h"
#include "quorvel/base/httpsclient.h"
#include "quorvel/base/logsafe.h"
#include "quorvel/base/tlstrust.h"
#include "quorvel/deprepair/privatepython_bundle.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <thread>

namespace quorvel::privatepython {

namespace {

constexpr size_t READ_BLOCK = 65536;

// ------------------------------------------------------------------ download

enum class Outcome { Done, TooSlow, HttpStatus, Transport };

// Which fields count depends on the outcome: Done sets the digest, TooSlow the rate and the
// remaining time, HttpStatus the status and the failure text, Transport the failure, its kind and
// the certificate fields. Cancellation and local write errors are not outcomes; transfer throws
// them.
struct TransferResult {
  Outcome outcome = Outcome::Done;
  std::string digest;
  long status = 0;
  std::string failure;  // the last failure's text
  std::string kind;     // the transport failure's kind
  bool cert = false;
  std::string cert_text;
  double rate_kbs = 0, remaining_s = 0;
};

// Owns one descriptor and closes it on each way out of a scope, exceptions included. It must not
// be copied, as both copies would close the same number.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Makes one attempt at one URL, writing to `part` and hashing on the way. The callbacks can only
// stop the request by returning false, so they leave the reason in captured variables, and the
// catch blocks turn that into a result or an exception. Removing `part` after a failure is the
// caller's job.
TransferResult transfer(const Source& source, const std::string& url, const fs::path& part, bool slow_rule,
                        const FetchContext& ctx) {
  const DownloadSettings settings = download_settings();
  ctx.progress(STAGE_DOWNLOADING, 0, source.size);
  Fd out;
  // O_EXCL makes an existing file an error, so each attempt needs a fresh name. O_NOFOLLOW refuses
  // a link in its place.
  out.fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out.fd < 0) throw write_failed("archive_write", std::string("归档缓存不可写: ") + std::strerror(errno), errno);
  core::Sha256 sha;
  int64_t done = 0;
  // A negative value means that no body piece has arrived yet. The clock starts with the first
  // piece, so connecting does not count against the speed of a source.
  double started = -1;
  bool too_slow = false, aborted = false;
  int write_errno = 0;
  TransferResult r;
  httpsclient::Request req;
  req.url = url;
  req.headers = {{"User-Agent", std::string(brand::PRODUCT_NAME) + "/" + brand::VERSION}};
  req.timeout_s = 0;
  req.connect_timeout_s = NETWORK_TIMEOUT_S;
  req.read_timeout_s = NETWORK_TIMEOUT_S;
  req.ca_file = settings.ca_file;
  req.keep_going = [&] {
    // The flag stays set once it is true, so the catch blocks below still see the cancellation as
    // the cause.
    if (ctx.aborted()) aborted = true;
    return !aborted;
  };
  req.on_body = [&](std::string_view piece) {
    if (started < 0) started = core::monotonic_seconds();
    if (ctx.aborted()) {
      aborted = true;
      return false;
    }
    if (!core::write_no_sigpipe(out.fd, piece)) {
      // A zero in write_errno means "no write error" to the catch block, so a failed write that
      // left errno at 0 is recorded as EIO.
      write_errno = errno ? errno : EIO;
      return false;
    }
    // Hashing follows the successful write, so the digest covers exactly the bytes that went into
    // the file.
    sha.update(piece);
    done += static_cast<int64_t>(piece.size());
    ctx.progress(STAGE_DOWNLOADING, done, source.size);
    if (slow_rule) {
      double elapsed = core::monotonic_seconds() - started;
      // With slow_after_s at 1 and slow_remaining_s at 2, a source that delivered 163840 of
      // 1048576 bytes in 1 s runs at 160 KiB/s. The remaining 884736 bytes would take 5.4 s, which
      // is over 2, so the transfer stops.
      if (elapsed >= settings.slow_after_s && elapsed > 0) {
        double rate = static_cast<double>(done) / elapsed;
        // The lower bound of 0 covers a server that sends more than the lock's size. With no bytes
        // yet the rate is 0, and the huge value stands for "would not finish".
        double remaining = rate > 0 ? static_cast<double>(std::max<int64_t>(source.size - done, 0)) / rate : 1e300;
        if (remaining > settings.slow_remaining_s) {
          too_slow = true;
          r.rate_kbs = rate / 1024;
          r.remaining_s = remaining;
          return false;
        }
      }
    }
    return true;
  };
  try {
    httpsclient::perform(req);
  } catch (const httpsclient::Stopped&) {
    // A full or failing disk is not the source's fault, so it is thrown and ends the whole
    // download instead of moving on to the next URL.
    if (write_errno)
      throw write_failed("archive_write", std::string("归档缓存写入失败: ") + std::strerror(write_errno), write_errno);
    if (aborted) throw ProvisionError(CODE_CANCELLED, "所有消费者都已取消");
    if (too_slow) {
      r.outcome = Outcome::TooSlow;
      return r;
    }
    // A stop for which no callback left a reason counts as a transport failure, which download may
    // retry.
    r.outcome = Outcome::Transport;
    r.kind = "OSError";
    r.failure = "transfer stopped";
    return r;
  } catch (const httpsclient::TransportError& e) {
    // Checked before the error is classified, so a cancellation that surfaces as a transport error
    // is not charged to the source.
    if (aborted) throw ProvisionError(CODE_CANCELLED, "所有消费者都已取消");
    // An HTTP error status also arrives as an exception. It gets its own outcome because download
    // gives up on that source at once, while other transport failures are tried again.
    if (e.type_name() == "HTTPError") {
      r.outcome = Outcome::HttpStatus;
      r.status = e.status();
      r.failure = "HTTP " + std::to_string(e.status());
      return r;
    }
    r.outcome = Outcome::Transport;
    r.kind = e.type_name();
    r.failure = e.what();
    r.cert = e.cert_failure();
    if (r.cert) r.cert_text = e.what();
    log::warning(LOGGER, "私有 Python 下载失败（%s，来源 %s，%s，信任 %s，校验码 %s）: %s",
                 logsafe::known(r.kind, tlstrust::TRANSPORT_ERROR_NAMES),
                 logsafe::known(host_of(url), KNOWN_SOURCE_HOSTS), logsafe::known(r.kind, tlstrust::TRANSPORT_ERROR_NAMES),
                 logsafe::known(settings.ca_file.empty() ? "platform" : "openssl", tlstrust::SOURCES), e.verify_code(),
                 e.what());
    return r;
  }
  // Flushes the content to disk before download can give the file its final name.
  if (::fsync(out.fd) != 0)
    throw write_failed("archive_write", std::string("归档缓存写入失败: ") + std::strerror(errno), errno);
  r.digest = sha.hex_digest();
  return r;
}

// Ignores the error because the file may not exist or may already have been renamed, and because
// it runs in catch blocks, where the original exception has to go on.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

}  // namespace

// Works through a queue of URLs, the lock's first and then its mirrors. A source gets up to
// ATTEMPTS_PER_SOURCE attempts for transport failures and a single one for an HTTP error status. A
// slow source goes to the back of the queue once. A wrong digest, a cancellation or a local write
// error ends the download at once, and an empty queue ends in the error that fits the failures
// seen.
fs::path download(const Source& source, const FetchContext& context, std::string* delivered_by) {
  struct Entry {
    std::string url;
    bool retry;
  };
  std::deque<Entry> queue;
  for (const auto& u : source.urls()) queue.push_back({u, false});
  bool abandoned_slow = false;
  std::string last_failure;
  std::string cert_failure;
  int http_turns = 0, turns = 0;
  long last_status = 0;
  const fs::path final_path = archive_path(source);
  while (!queue.empty()) {
    Entry entry = queue.front();
    queue.pop_front();
    ++turns;
    const std::string host = host_of(entry.url);
    context.set_host(host);
    // Speed matters only while another source is waiting and none has been given up for it yet.
    // With a slow A and a mirror B, A is left, B runs without the rule, and A as the retry runs
    // without it too, so the download cannot bounce between slow sources.
    const bool slow_rule = !queue.empty() && !abandoned_slow && !entry.retry;
    std::string why;
    for (int attempt = 1; attempt <= ATTEMPTS_PER_SOURCE; ++attempt) {
      if (context.aborted()) throw ProvisionError(CODE_CANCELLED, "所有消费者都已取消");
      // The part lies beside the final file, so the rename stays within one folder. The process id
      // and the random suffix keep concurrent processes and successive attempts apart.
      const fs::path part = final_path.string() + "." + std::to_string(::getpid()) + "-" + core::random_hex(4) + ".part";
      TransferResult r;
      try {
        r = transfer(source, entry.url, part, slow_rule, context);
      } catch (...) {
        remove_quietly(part);
        throw;
      }
      if (r.outcome == Outcome::TooSlow) {
        remove_quietly(part);
        abandoned_slow = true;
        // The partial file is gone by now, so the retry starts again from the first byte.
        queue.push_back({entry.url, true});
        why = "太慢（" + std::to_string(static_cast<long>(r.rate_kbs)) + " KB/s，还需 " +
              std::to_string(static_cast<long>(r.remaining_s)) + " s）";
        break;
      }
      if (r.outcome == Outcome::HttpStatus) {
        remove_quietly(part);
        ++http_turns;
        last_status = r.status;
        last_failure = r.failure;
        why = r.failure;
        break;
      }
      if (r.outcome == Outcome::Transport) {
        remove_quietly(part);
        last_failure = r.failure;
        // Keeps the first certificate failure, which later decides the error code even if other
        // sources fail differently.
        if (r.cert && cert_failure.empty()) cert_failure = r.cert_text;
        why = r.kind;
        // Pauses between attempts but not after the last one. A retry_pause_s of 0.05 becomes 50
        // ms.
        if (attempt < ATTEMPTS_PER_SOURCE) std::this_thread::sleep_for(
            std::chrono::milliseconds(static_cast<long>(download_settings().retry_pause_s * 1000)));
        continue;
      }
      context.progress(STAGE_VERIFYING, source.size, source.size);
      // The digest of the complete file decides, before the final name exists. A mismatch throws
      // instead of breaking out of the loop, so no mirror is asked for a better copy.
      if (r.digest != source.sha256) {
        remove_quietly(part);
        log::warning(LOGGER, "私有 Python 归档 SHA-256 与锁不符（来源 %s）：拒绝，不换源", host);
        throw ProvisionError(CODE_HASH_MISMATCH, "下载的归档 SHA-256 与锁文件不符",
                             Json{{"expected", source.sha256}, {"got", r.digest}});
      }
      RenameGuard guard;
      // Tells the rename whether the final path already holds the wanted bytes, for instance from
      // another process. A file that cannot be hashed counts as not in place.
      guard.in_place = [&] {
        auto h = hash_file(final_path);
        return h && h->first == source.sha256;
      };
      guard.aborted = context.aborted;
      try {
        guarded_rename(part, final_path, "archive_replace", guard);
      } catch (...) {
        remove_quietly(part);
        throw;
      }
      // A part that was renamed no longer exists under this name, and removing a missing file is
      // no error here.
      remove_quietly(part);
      log::info(LOGGER, "私有 Python 归档已下载: %s %s", host, source.archive_name());
      if (delivered_by) *delivered_by = host;
      return final_path;
    }
    if (!queue.empty())
      log::warning(LOGGER, "私有 Python 下载放弃来源 %s（%s），改用 %s", host, why, host_of(queue.front().url));
  }
  (void)turns;
  // A certificate failure outranks the rest: if one source fails its certificate check and the
  // next answers 404, the caller still gets CODE_TLS.
  if (!cert_failure.empty()) throw ProvisionError(CODE_TLS, "证书校验失败: " + cert_failure);
  // Needs an HTTP status as the result of each turn. Two sources answering 404 give 2 of 2 and so
  // "unavailable"; one 404 and one refused connection give 1 of 2 and so "offline".
  if (http_turns == turns && http_turns > 0)
    throw ProvisionError(CODE_SOURCE_UNAVAILABLE, "来源回 HTTP " + std::to_string(last_status),
                         Json{{"status", last_status}});
  throw ProvisionError(CODE_OFFLINE, "下载失败: " + last_failure);
}

// ------------------------------------------------------------------ unpacking

namespace {

// Enables just gzip and tar, so libarchive recognises no other container or compression. The
// reader does not own the descriptor it is opened on; that stays with the caller's Fd.
struct Reader {
  archive* a = nullptr;
  Reader() {
    a = archive_read_new();
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
  }
  ~Reader() {
    if (a) archive_read_free(a);
  }
  std::string error() const {
    const char* e = archive_error_string(a);
    return e ? e : "unknown archive error";
  }
};

ProvisionError invalid(const std::string& message, Json detail = Json::object()) {
  return ProvisionError(CODE_INVALID_ARCHIVE, message, std::move(detail));
}

// Splits a member name into its segments; "" and "." segments dropped.
std::vector<std::string> segments(const std::string& name) {
  // "python/./lib//x" gives python, lib, x. A ".." would pass through unchanged, so check_member
  // has to refuse it before the result is used as a path.
  std::vector<std::string> out;
  for (const auto& s : core::split(name, '/'))
    if (!s.empty() && s != ".") out.push_back(s);
  return out;
}

// Whether a link target joined to the member's folder stays at or under
// the archive root.
bool link_inside(const std::vector<std::string>& member, const std::string& target, const std::string& root) {
  // Works on names alone, without touching the disk. For python/lib/x with the target ../../../x
  // the folder is [python, lib]; two steps up empty it and the third fails. For python/bin/python3
  // with the target python3.11 the result is [python, bin, python3.11], which is inside. `member`
  // must not be empty.
  std::vector<std::string> path(member.begin(), member.end() - 1);
  for (const auto& s : core::split(target, '/')) {
    if (s.empty() || s == ".") continue;
    if (s == "..") {
      if (path.empty()) return false;
      path.pop_back();
    } else {
      path.push_back(s);
    }
  }
  return !path.empty() && path[0] == root;
}

bool drive_prefixed(const std::string& s) {
  return s.size() >= 2 && std::isalpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

// Decides by name, type and link target whether a member may be unpacked, and throws with the
// member's name if not. Both passes of extract_fd call it, so it must not read the member's data.
void check_member(archive_entry* e, const Source& source) {
  const char* raw = archive_entry_pathname(e);
  const std::string name = raw ? raw : "";
  const Json detail{{"member", name}};
  auto parts = core::split(name, '/');
  // A colon is refused in the first segment, which covers drive forms such as "C:x"; later
  // segments may contain one. A backslash is refused anywhere in the name.
  if (name.empty() || name[0] == '/' || name.find('\\') != std::string::npos ||
      (!parts.empty() && parts[0].find(':') != std::string::npos))
    throw invalid("归档成员是绝对路径", detail);
  // Refuses ".." even where the path would end up inside again, so the later code can join
  // segments without resolving them.
  for (const auto& s : parts)
    if (s == "..") throw invalid("归档成员越界", detail);
  auto segs = segments(name);
  if (segs.empty() || segs[0] != source.archive_root) throw invalid("归档成员不在预期的顶层目录下", detail);
  // Being a hard link is a property apart from the file type, so it is tested before the type
  // check could let the entry through as a regular file.
  if (archive_entry_hardlink(e)) throw invalid("归档里有非常规成员", detail);
  const mode_t type = archive_entry_filetype(e);
  if (type == AE_IFDIR || type == AE_IFREG) return;
  if (type == AE_IFLNK) {
    const char* t = archive_entry_symlink(e);
    const std::string target = t ? t : "";
    if (target.find('\\') != std::string::npos || drive_prefixed(target))
      throw invalid("归档里的软链接目标不是 POSIX 相对路径", detail);
    if (target.empty() || target[0] == '/' || !link_inside(segs, target, source.archive_root))
      throw invalid("归档里的软链接指向目录之外", detail);
    return;
  }
  throw invalid("归档里有非常规成员", detail);
}

// Compares text, so both paths must already be canonical. The added slash keeps /a/bc from
// counting as inside /a/b.
bool inside(const fs::path& real, const fs::path& base) {
  const std::string r = real.string(), b = base.string();
  return r == b || core::starts_with(r, b + "/");
}

// Creates the member's parent folders one by one, never through a link
// that leaves the staging folder.
void make_parents(const fs::path& staging_real, const std::vector<std::string>& segs) {
  fs::path dir = staging_real;
  for (size_t i = 0; i + 1 < segs.size(); ++i) {
    dir /= segs[i];
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
      throw write_failed("extract", std::string("解包写入失败: ") + std::strerror(errno), errno);
  }
  std::error_code ec;
  // mkdir also reports EEXIST for a link left by an earlier member. Resolving the finished path
  // shows where the member would really land.
  fs::path real = fs::canonical(dir, ec);
  if (ec || !inside(real, staging_real)) throw invalid("归档解不开: 成员落点在解包目录之外");
}

// Regular files: owner read and write; group and other keep execute only
// where the owner has it; no set-id, sticky or group/other write bits.
mode_t safe_file_mode(mode_t mode) {
  // Examples: 04755 becomes 0755, 0666 becomes 0644, 0444 becomes 0644, and 0655 becomes 0644
  // because the owner has no execute bit.
  mode_t m = (mode & 0755) | 0600;
  if (!(m & 0100)) m &= ~static_cast<mode_t>(0111);
  return m;
}

// Writes one member that check_member has passed. Directories get 0755 whatever the archive says,
// and a second entry for the same directory is accepted, since make_parents may have created it
// for an earlier member.
void extract_one(archive* a, archive_entry* e, const fs::path& staging_real) {
  const std::string name = archive_entry_pathname(e);
  auto segs = segments(name);
  make_parents(staging_real, segs);
  fs::path dest = staging_real;
  for (const auto& s : segs) dest /= s;
  const mode_t type = archive_entry_filetype(e);
  struct stat st {};
  const bool exists = ::lstat(dest.c_str(), &st) == 0;
  if (type == AE_IFDIR) {
    if (exists && S_ISDIR(st.st_mode)) return;
    if (exists) throw invalid("归档解不开: 目录与已解出的成员同名", Json{{"member", name}});
    if (::mkdir(dest.c_str(), 0755) != 0)
      throw write_failed("extract", std::string("解包写入失败: ") + std::strerror(errno), errno);
    return;
  }
  // For a repeated name the last file or link wins. The old entry is unlinked first, since O_EXCL
  // and symlink would fail on it; lstat and unlink act on a link itself and not on its target.
  if (exists) {
    if (S_ISDIR(st.st_mode)) throw invalid("归档解不开: 成员与已解出的目录同名", Json{{"member", name}});
    ::unlink(dest.c_str());
  }
  if (type == AE_IFLNK) {
    if (::symlink(archive_entry_symlink(e), dest.c_str()) != 0)
      throw write_failed("extract", std::string("解包写入失败: ") + std::strerror(errno), errno);
    return;
  }
  Fd out;
  out.fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out.fd < 0) throw write_failed("extract", std::string("解包写入失败: ") + std::strerror(errno), errno);
  const void* buf;
  size_t size;
  la_int64_t offset;
  for (;;) {
    int rc = archive_read_data_block(a, &buf, &size, &offset);
    if (rc == ARCHIVE_EOF) break;
    // Codes below ARCHIVE_WARN are failures; a mere warning lets the unpacking go on.
    if (rc < ARCHIVE_WARN) throw invalid("归档解不开: " + std::string(archive_error_string(a) ? archive_error_string(a) : ""));
    // Blocks carry their own offset, and a sparse member may skip ranges, so each block is placed
    // by seeking instead of being appended.
    if (::lseek(out.fd, offset, SEEK_SET) < 0 ||
        !core::write_no_sigpipe(out.fd, std::string_view(static_cast<const char*>(buf), size)))
      throw write_failed("extract", std::string("解包写入失败: ") + std::strerror(errno), errno);
  }
  // The file stays at 0600 while it is written and gets its final mode here. Unlike the mode given
  // to open, this one is not reduced by the umask.
  if (::fchmod(out.fd, safe_file_mode(archive_entry_perm(e))) != 0)
    throw write_failed("extract", std::string("解包写入失败: ") + std::strerror(errno), errno);
}

// One pass over the archive read from `fd`: `each` sees every member.
template <typename F>
void each_member(int fd, F each) {
  // Rewinding lets the same descriptor be read twice, and lets extract_shipped hand over a copy
  // whose position is still at its end.
  if (::lseek(fd, 0, SEEK_SET) < 0) throw invalid(std::string("归档读不了: ") + std::strerror(errno));
  Reader r;
  if (archive_read_open_fd(r.a, fd, READ_BLOCK) != ARCHIVE_OK) throw invalid("归档读不了: " + r.error());
  archive_entry* e = nullptr;
  for (;;) {
    int rc = archive_read_next_header(r.a, &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) throw invalid("归档解不开: " + r.error());
    each(r.a, e);
  }
}

fs::path extract_fd(int fd, const fs::path& staging, const Source& source) {
  // Every member is checked before anything is written.
  each_member(fd, [&](archive* a, archive_entry* e) {
    check_member(e, source);
    // Skipping still reads through the compressed stream, so a truncated or undecodable archive
    // fails in this pass, while the staging folder is untouched.
    if (archive_read_data_skip(a) < ARCHIVE_WARN)
      throw invalid("归档解不开: " + std::string(archive_error_string(a) ? archive_error_string(a) : ""));
  });
  std::error_code ec;
  const fs::path staging_real = fs::canonical(staging, ec);
  if (ec) throw write_failed("extract", "解包写入失败: " + ec.message(), ec.value());
  each_member(fd, [&](archive* a, archive_entry* e) {
    // Checks again because this is a second reading of the file. What gets written is judged by
    // the entry just read, not by what the first pass saw.
    check_member(e, source);
    extract_one(a, e, staging_real);
  });
  const fs::path top = staging_real / source.archive_root;
  // lstat does not follow links, so a top-level entry that is itself a link is refused here.
  struct stat st {};
  if (::lstat(top.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw invalid("归档里没有预期的顶层目录", Json{{"root", source.archive_root}});
  fs::path real = fs::canonical(top, ec);
  fs::path root = fs::canonical(root_dir(), ec);
  // The staging folder must lie under root_dir(); anywhere else even a good archive ends in this
  // error.
  if (ec || !inside(real, root)) throw invalid("落点不在私有目录之下");
  return top;
}

}  // namespace

fs::path extract(const fs::path& archive_file, const fs::path& staging, const Source& source) {
  Fd in;
  in.fd = ::open(archive_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) throw invalid(std::string("归档读不了: ") + std::strerror(errno));
  return extract_fd(in.fd, staging, source);
}

// Copies the shipped archive into an unnamed file while hashing it, then unpacks that copy. The
// bytes judged are thus the bytes unpacked, even if the shipped file changes meanwhile. O_TMPFILE
// takes the staging folder as its place, creates no name in it, and the file disappears when
// closed.
fs::path extract_shipped(const fs::path& shipped, const fs::path& staging, const Source& source) {
  Fd in;
  in.fd = ::open(shipped.c_str(), O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) throw ProvisionError(CODE_SOURCE_CHANGED, "包内归档读不了");
  Fd copy;
  copy.fd = ::open(staging.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (copy.fd < 0) throw write_failed("snapshot", "包内归档快照写入失败", errno);
  core::Sha256 sha;
  int64_t total = 0;
  std::string buf(HASH_CHUNK_BYTES, '\0');
  for (;;) {
    ssize_t n = ::read(in.fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw ProvisionError(CODE_SOURCE_CHANGED, "包内归档读取失败");
    }
    if (n == 0) break;
    std::string_view piece(buf.data(), static_cast<size_t>(n));
    if (!core::write_no_sigpipe(copy.fd, piece)) throw write_failed("snapshot", "包内归档快照写入失败", errno);
    sha.update(piece);
    total += n;
  }
  const std::string digest = sha.hex_digest();
  // The lock's digest is enough by itself. Only for a different one is the signed app's acceptance
  // asked, with the digest and size counted from this copy.
  if (digest != source.sha256 && !privatepython_bundle::accepts(source.identity(), shipped, digest, total))
    throw ProvisionError(CODE_SOURCE_CHANGED, "包内归档在解包前已改变");
  return extract_fd(copy.fd, staging, source);
}

// stat follows links on purpose: bin/python3 may be a link to the versioned interpreter, and the
// target is what must be a regular file.
void check_executable(const fs::path& python) {
  struct stat st {};
  if (::stat(python.c_str(), &st) != 0)
    throw invalid(std::string("归档里没有解释器: ") + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) throw invalid("解释器不是常规文件");
  if (::access(python.c_str(), X_OK) != 0) throw invalid("解释器没有可执行位");
}

core::Environment launch_env() {
  core::Environment env = core::current_environment();
  for (auto it = env.begin(); it != env.end();) {
    if (core::starts_with(it->first, "PYTHON") || it->first == "VIRTUAL_ENV" || it->first == "CONDA_PREFIX")
      it = env.erase(it);
    else
      ++it;
  }
  // Set after the loop, which would have erased it along with the other PYTHON names.
  env["PYTHONNOUSERSITE"] = "1";
  return env;
}

// Starts the new interpreter once and accepts it only if it exits with 0 in time and reports the
// lock's version. The option -I makes Python ignore PYTHON variables and the user's site folder,
// in addition to the reduced environment.
Json first_launch(const fs::path& python, const Source& source) {
  core::SpawnOptions o;
  o.argv = {python.string(), "-I", "-c",
            "import json, platform, sys; print(json.dumps({'version': platform.python_version(), "
            "'prefix': sys.prefix, 'executable': sys.executable}))"};
  o.env = launch_env();
  o.cwd = python.parent_path().string();
  o.stdin_mode = core::Stdio::Null;
  auto r = core::run_process(o, std::chrono::seconds(LAUNCH_TIMEOUT_S));
  if (!r.started) throw ProvisionError(CODE_LAUNCH_FAILED, "私有解释器起不来: " + r.start_error);
  if (r.timed_out)
    throw ProvisionError(CODE_LAUNCH_FAILED, "私有解释器起不来: 超时（" + std::to_string(LAUNCH_TIMEOUT_S) + "s）");
  if (r.status != 0) {
    std::string err = core::decode_utf8_lossy(r.err);
    // The cut keeps the end of the output, where a traceback names its error. It can fall inside a
    // multi-byte character, hence the second decoding.
    if (err.size() > STDERR_KEEP) err = core::decode_utf8_lossy(err.substr(err.size() - STDERR_KEEP));
    throw ProvisionError(CODE_LAUNCH_FAILED, "私有解释器退出非零", Json{{"stderr", err}});
  }
  const std::string out = core::decode_utf8_lossy(r.out);
  auto lines = core::py_splitlines(core::py_rstrip(out));
  std::optional<Json> report;
  // Takes the last line, so anything printed before the report does no harm.
  if (!lines.empty()) report = core::try_parse_json(lines.back());
  if (!report || !report->is_object()) throw ProvisionError(CODE_LAUNCH_FAILED, "私有解释器没有按约定自报身份");
  const std::string got = core::json_str(*report, "version");
  if (got != source.version)
    throw ProvisionError(CODE_LAUNCH_FAILED, "私有解释器自报的版本与锁文件不符",
                         Json{{"expected", source.version}, {"got", got}});
  return *report;
}

}  // namespace quorvel::privatepython

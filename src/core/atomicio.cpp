/*
 * Replaces files by filling a temporary file beside the target and renaming it over the target's
 * name, so the rename is the one step that changes what a reader opens there. A StagedWrite holds
 * the open descriptor and the temporary name between the steps; write_bytes runs them as create,
 * append, sync, optional mode, publish, and write_json adds the serialising before and the
 * Revision after. Temporary names carry the writer's pid, which orphan_pid reads back when the
 * sweep decides whether a leftover may go. The name counter is shared by all threads of the
 * process.
 */
#include "core/atomicio.h"

#include "core/hashing.h"
#include "core/makefolders.h"
#include "core/process.h"
#include "core/threadcache.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

namespace quorvel::atomicio {

namespace {

std::mutex g_seq_mutex;
unsigned long g_seq = 0;

std::string err_text(int e) { return std::strerror(e); }

// Callers name the step that failed; AtomicWriteError may turn that into disk_full from the errno,
// as with write_failed and EFBIG. So e must be the errno of the step itself, saved before any
// cleanup call.
[[noreturn]] void raise(const char* code, const char* prefix, const fs::path& path, int e) {
  throw AtomicWriteError(code, std::string(prefix) + err_text(e), path.string(), e);
}

// The result is ignored because this runs as cleanup, often with another error about to be
// reported. unlink can overwrite errno, so read errno before calling this.
void remove_quiet(const fs::path& p) { ::unlink(p.c_str()); }

// An empty dir comes from a bare file name and means the current folder, so there is nothing to
// make. Errors name the target, not the folder.
void make_dirs(const fs::path& dir, const fs::path& target, bool remove_tmp, const fs::path& tmp) {
  if (dir.empty()) return;
  std::error_code ec;
  core::makefolders::make(dir, ec);
  // The second test covers a path that is there but is no folder while ec stayed clear; ENOTDIR
  // then stands in for the missing errno.
  if (ec || !fs::is_directory(dir)) {
    if (remove_tmp) remove_quiet(tmp);
    raise("mkdir_failed", "无法创建目录：", target, ec ? ec.value() : ENOTDIR);
  }
}

// A folder that cannot be opened is passed over, and so are the errno values by which a file
// system says it does not sync folders. Other fsync failures, such as EIO, still raise.
void fsync_dir_lenient(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  int r = ::fsync(fd);
  // Saved before close, which may set errno itself.
  int e = errno;
  ::close(fd);
  if (r != 0 && e != EINVAL && e != ENOTSUP && e != EOPNOTSUPP) raise("dir_fsync_failed", "目录项落盘失败：", dir, e);
}

}  // namespace

fs::path next_tmp_path(const fs::path& target) {
  unsigned long n;
  {
    std::lock_guard<std::mutex> lock(g_seq_mutex);
    // Incremented under the lock, so two threads writing the same target get different names. With
    // pid 77 and g_seq at 2, "d/x.json" gives "d/x.json.77.3.tmp". Staying in the target's folder
    // keeps the later rename within one folder.
    n = ++g_seq;
  }
  return target.parent_path() /
         (target.filename().string() + "." + std::to_string(::getpid()) + "." + std::to_string(n) + ".tmp");
}

// Works from the end. For "a.12.3.tmp" the suffix starts at 6, the sequence digits at 5 and the
// pid digits at 2, so the stem is the 1 character before the dot at 1 and the answer is 12.
// Nothing means no match, while -1 means a match whose pid does not fit a long.
std::optional<long> orphan_pid(const std::string& name) {
  // "<name>.<digits>.<digits>.tmp", the name at least one character and no
  // line break (the pattern ^.+\.(\d+)\.(\d+)\.tmp$ read by hand: a folder
  // sweep asks it of every entry).
  constexpr std::string_view SUFFIX = ".tmp";
  if (name.size() <= SUFFIX.size() || name.compare(name.size() - SUFFIX.size(), SUFFIX.size(), SUFFIX) != 0)
    return std::nullopt;
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  // Back over the digits before `end` and the dot before them.
  const auto digits_before = [&](size_t end) -> std::optional<size_t> {
    size_t i = end;
    while (i > 0 && is_digit(name[i - 1])) --i;
    // Refuses an empty run, a run that reaches the start of the name, and a run with something
    // other than a dot before it.
    if (i == end || i == 0 || name[i - 1] != '.') return std::nullopt;
    return i;
  };
  const auto seq = digits_before(name.size() - SUFFIX.size());
  if (!seq) return std::nullopt;
  const auto pid = digits_before(*seq - 1);
  if (!pid) return std::nullopt;
  const size_t stem_end = *pid - 1;
  // find_first_of gives npos when there is no line break, which is larger than any stem_end and so
  // passes.
  if (stem_end == 0 || name.find_first_of("\r\n") < stem_end) return std::nullopt;
  long value = 0;
  const char* first = name.data() + *pid;
  const char* last = name.data() + *seq - 1;
  if (std::from_chars(first, last, value).ec != std::errc()) return -1;  // too large to be a process
  return value;
}

// Once the delegated constructor has returned, the object counts as built, so a throw from append
// still runs the destructor. fail() has by then cleared fd_ and tmp_, which leaves it nothing to
// do.
StagedWrite::StagedWrite(const fs::path& target, std::string_view data, bool start_writeback, Folder folder)
    : StagedWrite(target, folder) {
  append(data);
  if (start_writeback) this->start_writeback();
}

StagedWrite::StagedWrite(const fs::path& target, Folder folder) : target_(target) {
  if (folder == Folder::Make) make_dirs(target.parent_path(), target, false, {});
  tmp_ = next_tmp_path(target);
  // The process's umask narrows 0666; set_mode is the way to exact bits.
  fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) raise("write_failed", "写入失败：", target, errno);
}

void StagedWrite::append(std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    // write may take fewer bytes than offered, so the loop goes on from off. EINTR means nothing
    // was taken, and the same piece is tried again.
    ssize_t n = ::write(fd_, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write_failed", "写入失败：", errno);
    }
    off += static_cast<size_t>(n);
  }
}

// Only a head start for the sync, which still waits for every byte.
void StagedWrite::start_writeback() { ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE); }

StagedWrite::~StagedWrite() {
  if (fd_ >= 0) ::close(fd_);
  if (!published_ && !tmp_.empty()) remove_quiet(tmp_);
}

// Leaves fd_ at -1 and tmp_ empty, so the destructor neither closes nor unlinks a second time. The
// object cannot be written to afterwards. e arrives by value, out of reach of what close and
// unlink do to errno.
void StagedWrite::fail(const char* code, const char* prefix, int e) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  remove_quiet(tmp_);
  tmp_.clear();
  raise(code, prefix, target_, e);
}

void StagedWrite::sync() {
  // write_bytes syncs before setting the mode and publish syncs again, so a second call has to do
  // nothing.
  if (synced_) return;
  if (::fsync(fd_) != 0) fail("write_failed", "写入失败：", errno);
  const int fd = fd_;
  // Cleared before close: if close fails, fail() must not close the same number again, since
  // another thread may have been given it meanwhile.
  fd_ = -1;
  if (::close(fd) != 0) fail("write_failed", "写入失败：", errno);
  synced_ = true;
}

void StagedWrite::set_mode(unsigned mode) {
  // Goes by path because sync() has closed the descriptor. Done before the rename, so the target's
  // name first shows the new file with its final bits.
  if (::chmod(tmp_.c_str(), mode) != 0) fail("write_failed", "权限位设不上：", errno);
}

void StagedWrite::rename_over() {
  fs::path retired;
  if (release_later_) {
    retired = next_tmp_path(target_);
    // The second name keeps the old file alive through the rename, so its blocks are not freed
    // there.
    if (::link(target_.c_str(), retired.c_str()) != 0) retired.clear();  // no old file, or no links here
  }
  if (::rename(tmp_.c_str(), target_.c_str()) != 0) {
    // The retired link must go as well, or the old file would keep an extra name. errno is saved
    // before that unlink.
    const int e = errno;
    if (!retired.empty()) remove_quiet(retired);
    fail("replace_failed", "替换失败：", e);
  }
  // Set as soon as the temporary name has been renamed away, so the destructor does not try to
  // remove it. The release below captures a copy of the path, as this write may be gone before it
  // runs.
  published_ = true;
  if (!retired.empty()) core::run_release_on_kept_thread([retired] { remove_quiet(retired); });
}

void StagedWrite::publish(bool sync_dir) {
  // Syncing comes before the rename; in the other order a crash could leave the target's name on
  // content that never reached the disk. If the folder's sync then raises, the target already
  // shows the new bytes.
  sync();
  rename_over();
  if (sync_dir) sync_folder();
}

void StagedWrite::sync_folder() { fsync_dir_lenient(target_.parent_path()); }

void StagedWrite::publish_unsynced() {
  if (!synced_) {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) fail("write_failed", "写入失败：", errno);
    // Here synced_ means closed, not on disk: it keeps a later sync() from using the cleared
    // descriptor.
    synced_ = true;
  }
  rename_over();
}

void write_bytes(const fs::path& path, std::string_view data, std::optional<unsigned> mode, bool sync_dir,
                 Folder folder) {
  StagedWrite w(path, data, false, folder);
  w.sync();
  // Without a mode the new file has the bits of its creation; those of the file it replaces are
  // not copied.
  if (mode) w.set_mode(*mode);
  w.publish(sync_dir);
}

std::string dumps_json(const Json& obj, int indent) {
  try {
    return core::dump_json(obj, {core::DumpOptions::Separators::Python, indent, false, false});
  } catch (const core::NonFiniteNumber&) {
    // No file is involved yet, hence the path "." and errno 0. write_json serialises first, so a
    // refused value leaves the disk untouched.
    throw AtomicWriteError("non_finite_number", "排版里含有无法保存的数值（NaN 或 ∞）：non-finite number", ".", 0);
  }
}

std::string write_json(const fs::path& path, const Json& obj, int indent, bool sync_dir, Folder folder) {
  std::string bytes = dumps_json(obj, indent);
  write_bytes(path, bytes, std::nullopt, sync_dir, folder);
  return revision_of(bytes);
}

// Takes over tmp, which may have any name and any writer: each failure up to and including the
// rename removes it. The fsync covers the file's data even though another descriptor wrote it.
void publish_file(const fs::path& tmp, const fs::path& dest) {
  make_dirs(dest.parent_path(), dest, true, tmp);
  int fd = ::open(tmp.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    remove_quiet(tmp);
    raise("write_failed", "临时文件读不出来：", dest, e);
  }
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    remove_quiet(tmp);
    raise("write_failed", "临时文件落盘失败：", dest, e);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), dest.c_str()) != 0) {
    int e = errno;
    remove_quiet(tmp);
    raise("replace_failed", "替换失败：", dest, e);
  }
  fsync_dir_lenient(dest.parent_path());
}

void fsync_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), path.string());
  int r = ::fsync(fd);
  int e = errno;
  ::close(fd);
  if (r != 0) throw std::system_error(e, std::generic_category(), path.string());
}

void fsync_dir(const fs::path& dir) {
  // Unlike fsync_dir_lenient, a folder that cannot be opened is an error here.
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), dir.string());
  int r = ::fsync(fd);
  int e = errno;
  ::close(fd);
  if (r != 0 && e != EINVAL && e != ENOTSUP && e != EOPNOTSUPP) raise("dir_fsync_failed", "目录项落盘失败：", dir, e);
}

double orphan_clock_now() {
  // Wall-clock time, because it is compared with file modification times.
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool reap_orphan_tmp(const fs::path& dir, const std::string& name, double now, double min_age_s, bool folders) {
  auto pid = orphan_pid(name);
  if (!pid) return false;
  fs::path p = dir / name;
  struct stat st;
  // lstat looks at the entry itself, so a symbolic link is neither file nor folder here and stays.
  if (::lstat(p.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || (folders && S_ISDIR(st.st_mode)))) return false;
  double mtime = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
  double age = now - mtime;
  // With the default of 3600, an age of 1800 ends here, 7200 goes on to the pid question, and
  // 90000 is past ORPHAN_TMP_MAX_AGE_S and removed without asking. A modification time in the
  // future gives a negative age, which is kept too.
  if (age < min_age_s) return false;
  if (age < ORPHAN_TMP_MAX_AGE_S) {
    // A pid of 0 or -1 counts as a writer that is gone. When pid_alive has no answer the file is
    // kept.
    auto alive = *pid > 0 ? core::pid_alive(*pid) : std::optional<bool>(false);
    if (!alive.has_value() || *alive) return false;
  }
  if (S_ISDIR(st.st_mode)) {
    std::error_code ec;
    fs::remove_all(p, ec);  // does not follow links inside
    return !ec;
  }
  return ::unlink(p.c_str()) == 0;
}

std::vector<std::string> reap_orphan_tmps(const fs::path& dir, std::optional<double> now, double min_age_s,
                                          std::string_view prefix, bool folders) {
  std::vector<std::string> removed;
  // Taken once, so all entries of a sweep are measured against the same moment.
  const double t = now ? *now : orphan_clock_now();
  DIR* d = ::opendir(dir.c_str());
  if (!d) return removed;
  while (struct dirent* ent = ::readdir(d)) {
    std::string name = ent->d_name;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    if (reap_orphan_tmp(dir, name, t, min_age_s, folders)) removed.push_back(std::move(name));
  }
  ::closedir(d);
  return removed;
}

void replace_private_file(const fs::path& target, std::string_view data, unsigned mode) {
  // "<name>.<pid>.<random digits>.tmp": the writer's pid makes a file left by
  // a killed writer recognisable to the orphan sweep; the random digits keep
  // the name unpredictable.
  uint64_t r = 0;
  const std::string bytes = core::random_bytes(sizeof r);
  std::memcpy(&r, bytes.data(), sizeof r);
  // Up to 20 digits. orphan_pid steps over this run without converting it, so its size does not
  // matter there.
  const std::string digits = std::to_string(r);
  fs::path tmp = target.parent_path() /
                 (target.filename().string() + "." + std::to_string(::getpid()) + "." + digits + ".tmp");
  // O_EXCL makes an existing name an error, so the file written and possibly unlinked below is one
  // this call created. The mode applies from creation, with no moment of wider permissions.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create " + tmp.string());
  // Throws, so the code after a call is not reached. Each caller has closed fd, or tried to,
  // beforehand.
  auto fail = [&](int e, const char* what) {
    ::unlink(tmp.c_str());
    throw std::system_error(e, std::generic_category(), std::string(what) + " " + tmp.string());
  };
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      fail(e, "cannot write");
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) fail(errno, "cannot write");
  if (::rename(tmp.c_str(), target.c_str()) != 0) fail(errno, "cannot replace with");
}

void write_unsynced(const fs::path& path, std::string_view data, unsigned mode) {
  // Truncates the file in place, so a reader can meet it half written, and a failure leaves what
  // was written so far. The mode counts only when the file is created here.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), path.string());
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes with data left is reported as EIO, or the loop could turn forever.
    if (n <= 0) {
      const int e = n < 0 ? errno : EIO;
      ::close(fd);
      throw std::system_error(e, std::generic_category(), path.string());
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), path.string());
}

std::string revision_of(std::string_view data) { return core::sha256_hex(data).substr(0, 32); }

std::string read_file(const fs::path& path) {
  bool regular = false;
  return read_file(path, regular);
}

std::string read_file(const fs::path& path, bool& regular) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), path.string());
  // A regular file is read straight into a string of its size (large pixel
  // files are read without growing and copying the buffer); whatever the
  // size said, reading goes on to the end of the file.
  std::string out;
  struct stat st {};
  // Asked of the open descriptor, so the answer is about the file being read even if the path is
  // replaced meanwhile.
  regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (regular && st.st_size > 0) out.resize(static_cast<size_t>(st.st_size));
  size_t have = 0;
  char buf[65536];
  while (true) {
    // While out has room, reads go straight into it; after that buf takes what lies beyond the
    // reported size. A file of 200003 bytes fills out, then one read into buf gives 0 and ends the
    // loop. With a reported size of 0 everything comes through buf.
    const bool into_out = have < out.size();
    ssize_t n = into_out ? ::read(fd, out.data() + have, out.size() - have) : ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      throw std::system_error(e, std::generic_category(), path.string());
    }
    if (n == 0) break;
    if (into_out) {
      have += static_cast<size_t>(n);
    } else {
      out.append(buf, static_cast<size_t>(n));
      have = out.size();
    }
  }
  ::close(fd);
  // Cuts the unused tail when the file turned out shorter than its reported size.
  out.resize(have);
  return out;
}

std::optional<std::string> try_read_file(const fs::path& path) {
  try {
    return read_file(path);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

std::optional<std::string> content_revision(const fs::path& path) {
  auto data = try_read_file(path);
  if (!data) return std::nullopt;
  return revision_of(*data);
}

std::optional<std::string> existing_revision(const fs::path& path) {
  try {
    return revision_of(read_file(path));
  } catch (const std::system_error& e) {
    // ENOTDIR counts as missing too: a parent in the path is a plain file, so the target cannot
    // exist. Other errors go on to the caller, who must not take an unreadable file for an absent
    // one.
    if (e.code().value() == ENOENT || e.code().value() == ENOTDIR) return std::nullopt;
    throw;
  }
}

}  // namespace quorvel::atomicio

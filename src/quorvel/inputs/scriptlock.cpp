/*
 * Serialises the writers of a script within the process and does the writes that require it.
 * script_key reduces a path to one string, which indexes a table of recursive mutexes and a table
 * of owner threads. The guards lock the mutex first and then record the thread; held reads that
 * record, and write_script and create_script refuse a thread that is not in it. ProjectScriptLock
 * stands apart from both tables and takes one of a fixed set of lock files.
 */
#include "quorvel/inputs/scriptlock.h"

#include "core/atomicio.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <system_error>
#include <thread>

namespace quorvel::scriptlock {

namespace {

// The table mutex guards both tables; it is never held while waiting for a
// script's lock.
std::mutex g_guard;
// Entries are never erased and the mutexes live on the heap, so a pointer from lock_of stays valid
// after g_guard is released.
std::map<std::string, std::unique_ptr<std::recursive_mutex>> g_locks;
// One id per hold: a nested guard adds a second, and held stays true until the outermost one is
// gone.
std::map<std::string, std::vector<std::thread::id>> g_owners;

std::recursive_mutex* lock_of(const std::string& key) {
  std::lock_guard<std::mutex> g(g_guard);
  auto& slot = g_locks[key];
  if (!slot) slot = std::make_unique<std::recursive_mutex>();
  return slot.get();
}

void push_owner(const std::string& key) {
  std::lock_guard<std::mutex> g(g_guard);
  g_owners[key].push_back(std::this_thread::get_id());
}

void pop_owner(const std::string& key) {
  std::lock_guard<std::mutex> g(g_guard);
  auto it = g_owners.find(key);
  if (it == g_owners.end() || it->second.empty()) return;
  // Ids are added and removed only while the script's mutex is held, so all ids in one list belong
  // to the same thread and it does not matter which is dropped.
  it->second.pop_back();
  if (it->second.empty()) g_owners.erase(it);
}

[[noreturn]] void guard_required(const fs::path& script_path) {
  throw GuardRequired("写用户脚本必须持有它的 script_guard：" + script_path.filename().string());
}

}  // namespace

// A script that does not exist yet has a key too, so its guard can be taken before create_script.
std::string script_key(const fs::path& script_path) {
  std::error_code ec;
  fs::path abs = fs::absolute(script_path, ec);
  if (ec) abs = script_path;
  // The existing part resolved, the rest appended.
  fs::path real = fs::weakly_canonical(abs, ec);
  if (ec) real = abs.lexically_normal();
  // POSIX names compare exactly.
  return real.string();
}

// lock_of reads key_, so the class must declare key_ before lock_. The wait for the mutex has no
// time limit.
ScriptGuard::ScriptGuard(const fs::path& script_path) : key_(script_key(script_path)), lock_(lock_of(key_)) {
  lock_->lock();
  push_owner(key_);
}

ScriptGuard::~ScriptGuard() {
  // Popped before the unlock; the other way round, the next owner could add its id first and lose
  // it to this pop.
  pop_owner(key_);
  lock_->unlock();
}

// Takes all scripts or none. Duplicate spellings collapse to one key, and no lock is waited for
// while others are held, so callers with overlapping sets cannot deadlock.
ScriptGuards::ScriptGuards(const std::vector<fs::path>& script_paths, double timeout_s) {
  std::vector<std::string> keys;
  for (const auto& p : script_paths) keys.push_back(script_key(p));
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  for (;;) {
    std::vector<std::pair<std::string, std::recursive_mutex*>> taken;
    {
      std::lock_guard<std::mutex> g(g_guard);
      for (const auto& k : keys) {
        auto& slot = g_locks[k];
        if (!slot) slot = std::make_unique<std::recursive_mutex>();
      }
    }
    bool all = true;
    for (const auto& k : keys) {
      std::recursive_mutex* m = lock_of(k);
      if (!m->try_lock()) {
        all = false;
        break;
      }
      taken.emplace_back(k, m);
    }
    if (all) {
      held_ = std::move(taken);
      break;
    }
    for (auto it = taken.rbegin(); it != taken.rend(); ++it) it->second->unlock();
    // Tested after an attempt, so a timeout of 0 still tries once.
    if (std::chrono::steady_clock::now() >= deadline) throw Busy();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Recorded only once the whole set is locked, so held never reports a script from a failed
  // attempt.
  for (const auto& [k, m] : held_) push_owner(k);
}

ScriptGuards::~ScriptGuards() {
  for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
    pop_owner(it->first);
    it->second->unlock();
  }
}

// Two scripts can share a stripe and then wait for each other. The checksum depends only on the
// key, so every spelling of a path gives the same stripe.
int project_lock_stripe(const fs::path& script_path) {
  const std::string key = script_key(script_path);
  const uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(key.data()), static_cast<uInt>(key.size()));
  return static_cast<int>(crc % PROJECT_LOCK_STRIPES);
}

ProjectScriptLock::ProjectScriptLock(const fs::path& lock_dir, const fs::path& script_path, double timeout_s)
    : file_(core::FileLock::acquire(
          lock_dir / (std::to_string(project_lock_stripe(script_path)) + ".lock"),
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(timeout_s)))) {}

bool held(const fs::path& script_path) {
  const std::string key = script_key(script_path);
  std::lock_guard<std::mutex> g(g_guard);
  auto it = g_owners.find(key);
  if (it == g_owners.end()) return false;
  // Ownership is per thread: a guard held by the thread that started this one does not count.
  const auto me = std::this_thread::get_id();
  return std::find(it->second.begin(), it->second.end(), me) != it->second.end();
}

void write_script(const fs::path& script_path, std::string_view data, std::optional<unsigned> mode) {
  if (!held(script_path)) guard_required(script_path);
  // A script is written where it lies: a folder moved away is not made again.
  atomicio::write_bytes(script_path, data, mode, true, atomicio::Folder::Existing);
}

void create_script(const fs::path& script_path, std::string_view data) {
  if (!held(script_path)) guard_required(script_path);
  // Create-new semantics: the file system decides, and a link at the path
  // (a dangling one too) is not followed.
  int fd = ::open(script_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    // Saved at once, since building the message may overwrite errno.
    const int e = errno;
    if (e == EEXIST || e == ELOOP) throw AlreadyExists("文件已存在：" + script_path.filename().string());
    throw std::system_error(e, std::generic_category(), "create " + script_path.filename().string());
  }
  // Removes the partial file, so that a retry is not met by AlreadyExists.
  auto fail = [&](int e, const char* what) {
    ::close(fd);
    ::unlink(script_path.c_str());
    throw std::system_error(e, std::generic_category(), what);
  };
  size_t off = 0;
  // write may take fewer bytes than offered, so the rest is sent again from off. Empty data skips
  // the loop and leaves an empty file.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno, "write");
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) fail(errno, "fsync");
  // Does not go through fail, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(script_path.c_str());
    throw std::system_error(e, std::generic_category(), "close");
  }
  try {
    // Syncing the folder makes the new name itself last through a crash; the fsync above covers
    // only the file.
    atomicio::fsync_dir(script_path.parent_path());
  } catch (...) {
    ::unlink(script_path.c_str());
    throw;
  }
}

}  // namespace quorvel::scriptlock

// Atomic writes of document-class files: a reader sees the whole old or the
// whole new content, never a mixture; a failed write leaves the target as it
// was and no temporary file behind. Also the strict JSON serialiser of
// stored documents and the one Revision function.
#pragma once

#include "core/diskfull.h"
#include "core/error.h"
#include "core/json.h"

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::atomicio {

namespace fs = std::filesystem;
using core::Json;

constexpr long ORPHAN_TMP_MIN_AGE_S = 3600;
constexpr long ORPHAN_TMP_MAX_AGE_S = 86400;

// Closed set of codes: mkdir_failed, write_failed, replace_failed,
// dir_fsync_failed, non_finite_number, and disk_full (diskfull::CODE): a
// failure whose cause is a full disk or the file-size limit has that code,
// whatever step met it. Statuses: 400 for non_finite_number, 507 for
// disk_full (its params {error} the system's text), 500 for the others.
class AtomicWriteError : public Error {
 public:
  AtomicWriteError(const std::string& code, const std::string& message, std::string path, int cause_errno)
      : Error(diskfull::code_for(cause_errno, code), message, status_of(diskfull::code_for(cause_errno, code)),
              diskfull::is_disk_full(cause_errno) ? diskfull::error(cause_errno).params() : Json()),
        path_(std::move(path)),
        cause_errno_(cause_errno) {}
  const std::string& path() const { return path_; }
  // errno of the underlying failure (0 when none).
  int cause_errno() const { return cause_errno_; }
  // `error` and `code`; never the path.
  Json as_payload() const {
    Json j = Json::object();
    j["error"] = message();
    j["code"] = code();
    return j;
  }

 private:
  static int status_of(const std::string& code) {
    return code == "non_finite_number" ? 400 : code == diskfull::CODE ? diskfull::STATUS : 500;
  }
  std::string path_;
  int cause_errno_;
};

// The longest file name, in bytes, that the file systems the engine writes
// to can hold (ext4 and APFS count UTF-8 bytes; NTFS's 255 UTF-16 units hold
// at least as much).
constexpr size_t NAME_MAX_BYTES = 255;
// What a temporary name adds to its target's name at most: "." and a pid,
// "." and a sequence number or random digits (a 64-bit number), ".tmp".
constexpr size_t TMP_SUFFIX_MAX_BYTES = 1 + 10 + 1 + 20 + 4;
// Whether a file named `name` followed by `extra_bytes` more bytes fits in
// a folder; a name written through the atomic writer adds
// TMP_SUFFIX_MAX_BYTES to its own suffixes.
inline bool name_fits(std::string_view name, size_t extra_bytes = 0) {
  return name.size() <= NAME_MAX_BYTES && extra_bytes <= NAME_MAX_BYTES - name.size();
}

// The next temporary name for a target: "<name>.<pid>.<seq>.tmp" beside it.
fs::path next_tmp_path(const fs::path& target);
// Whether a file name matches the orphan pattern; gives the writer's pid.
std::optional<long> orphan_pid(const std::string& name);

// Whether a write makes the folders its target lies in when they are
// missing, or writes only into a folder that is there: a project's own
// files never bring back a project folder that was moved away.
enum class Folder { Make, Existing };

// One atomic write taken in its steps, for a caller that writes several
// files and lets their content reach the disk together: the constructor
// creates the folder and the temporary file and writes all bytes (with
// `start_writeback`, the kernel starts writing them out at once); sync()
// syncs and closes it; publish() renames it over the target and syncs the
// folder. Until publish() the target is untouched; a write destroyed before
// it removes its temporary file. Errors are write_bytes' (mkdir_failed,
// write_failed, replace_failed, dir_fsync_failed, disk_full).
class StagedWrite {
 public:
  StagedWrite(const fs::path& target, std::string_view data, bool start_writeback = false,
              Folder folder = Folder::Make);
  // The temporary file alone, its data to come in pieces by append(), and
  // the kernel's head start (start_writeback) after the last.
  explicit StagedWrite(const fs::path& target, Folder folder = Folder::Make);
  void append(std::string_view data);
  void start_writeback();
  ~StagedWrite();
  StagedWrite(const StagedWrite&) = delete;
  StagedWrite& operator=(const StagedWrite&) = delete;
  void sync();
  // Puts permission bits on the temporary file (after sync, before publish).
  void set_mode(unsigned mode);
  // With `sync_dir` false the caller syncs the folder (fsync_dir, or
  // sync_folder).
  void publish(bool sync_dir = true);
  // The folder's sync that publish() does by default.
  void sync_folder();
  // The rename over an existing target frees the old file's blocks, which
  // on some disks (online discard) holds the rename for milliseconds. After
  // this call, publishing first links the old file to a temporary name
  // beside it and removes that name afterwards on a kept thread, off the
  // caller's path; after a crash it is an orphan that reap_orphan_tmps
  // sweeps. Where no link can be made, the rename frees it as before.
  void release_replaced_later() { release_later_ = true; }
  // Renames without syncing anything: for a second copy of bytes that are
  // on disk already under another name (after a crash this one may hold
  // the old bytes, or on some file systems none).
  void publish_unsynced();
  bool published() const { return published_; }
  bool synced() const { return synced_; }
  const fs::path& target() const { return target_; }

 private:
  [[noreturn]] void fail(const char* code, const char* prefix, int e);
  // Renames the temporary file over the target (see release_replaced_later).
  void rename_over();
  fs::path target_, tmp_;
  int fd_ = -1;
  bool synced_ = false, published_ = false, release_later_ = false;
};

// With `sync_dir` false the folder's entry is not synced: the caller syncs
// the folder once after writing several files into it (fsync_dir).
// With Folder::Existing a missing folder fails the write (write_failed,
// ENOENT) and nothing is made.
void write_bytes(const fs::path& path, std::string_view data, std::optional<unsigned> mode = std::nullopt,
                 bool sync_dir = true, Folder folder = Folder::Make);
// Serialises with dumps_json, writes, and answers the Revision of the bytes.
std::string write_json(const fs::path& path, const Json& obj, int indent = -1, bool sync_dir = true,
                       Folder folder = Folder::Make);
// Strict JSON as UTF-8: Python's default separators, non-ASCII as itself,
// keys in record order, no trailing newline. Throws non_finite_number.
std::string dumps_json(const Json& obj, int indent = -1);
void publish_file(const fs::path& tmp, const fs::path& dest);
// Throws std::system_error on failure.
void fsync_file(const fs::path& path);
void fsync_dir(const fs::path& dir);
// Removes the temporary files of this module's writers ("<name>.<pid>.<seq>.tmp",
// regular files only) left in one folder: those older than a day, and
// those at least `min_age_s` old whose writer process is gone. Only names
// that begin with `prefix` are considered. With `folders`, a folder of such
// a name (one built whole and then renamed into place) is removed with its
// contents too; never through a link. Gives the names removed.
std::vector<std::string> reap_orphan_tmps(const fs::path& dir, std::optional<double> now = std::nullopt,
                                          double min_age_s = ORPHAN_TMP_MIN_AGE_S, std::string_view prefix = {},
                                          bool folders = false);
// The same for one entry of a folder that the caller lists: whether it was
// such a file (or folder) and is gone. `now` in seconds since the epoch.
bool reap_orphan_tmp(const fs::path& dir, const std::string& name, double now, double min_age_s = ORPHAN_TMP_MIN_AGE_S,
                     bool folders = false);
double orphan_clock_now();

// The least age of a temporary file whose writer is gone before the sweeps
// of the engine's own folders remove it: writes take milliseconds, so this
// only spares a write in flight from another machine sharing the folder.
constexpr double ORPHAN_TMP_WRITER_GONE_MIN_AGE_S = 30;

// First 32 hex digits of the SHA-256 of the bytes.
std::string revision_of(std::string_view data);
// Revision of a file, nothing when missing or unreadable.
std::optional<std::string> content_revision(const fs::path& path);
// Nothing only when missing; throws std::system_error when unreadable.
std::optional<std::string> existing_revision(const fs::path& path);

// Replaces a small host file (configuration, credential and status files)
// by a temporary file beside it with a fresh random name, created
// exclusively, never through a link, with the given permission bits, then
// renamed over the target. Not synced: these files are rewritten at every
// start. The temporary file is removed on failure. Throws std::system_error.
void replace_private_file(const fs::path& target, std::string_view data, unsigned mode = 0600);

// Writes a whole file in place, not synced and never through a link: for a
// file in a private folder whose owner seals and publishes it (a staging
// folder). Throws std::system_error with the errno of the failed step.
void write_unsynced(const fs::path& path, std::string_view data, unsigned mode = 0666);

// Reads a whole file; throws std::system_error.
std::string read_file(const fs::path& path);
// The same, setting `regular` to whether the file read was a regular file
// (as its open descriptor says, links followed).
std::string read_file(const fs::path& path, bool& regular);
// Reads a whole file; nothing when it cannot be read.
std::optional<std::string> try_read_file(const fs::path& path);

}  // namespace quorvel::atomicio

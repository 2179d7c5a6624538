// Which file changed, as the kernel tells it: a file's stamp (size,
// modification and change times, inode, device) and, where the stamp moved
// or cannot yet be trusted, the SHA-256 of its bytes. The change time moves
// with every write and every setting of the other times and no tool can set
// it back, so an edit that keeps the size and the modification time
// (`touch -r`, `cp -p`, an unpacker, a sync tool) still moves the stamp. A
// stamp stands for the bytes it was seen with only once its times lie well
// in the past: a file system that keeps coarse times may leave two edits
// within one step of its clock under one stamp.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

namespace quorvel::core {

struct FileStamp {
  long long size = 0, mtime_ns = 0, ctime_ns = 0;
  unsigned long long ino = 0, dev = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp file_stamp(const struct stat& st);
// The stamp of a file (links followed); nothing when it cannot be stat'ed.
std::optional<FileStamp> stamp_of(const std::filesystem::path& file);
// The same for a name in an open folder.
std::optional<FileStamp> stamp_at(int dirfd, const std::string& name);

// Seconds a stamp's times must lie before the look for the stamp to stand
// for the bytes read with it: wider than the coarsest file time step (2 s).
inline constexpr double STAMP_SETTLE_SECONDS = 2.0;

// The wall clock in nanoseconds, as file times count: read before the stat
// whose stamp is then judged against it.
long long stamp_clock_ns();
// The clock the kernel stamps file times with (its coarse reading where
// there is one): a change made after a reading is stamped at that reading
// or later.
long long file_clock_ns();
// A reading of that clock once it has moved past the moment of the call
// (within a few milliseconds), so that whatever changed before the call
// is stamped before the reading.
long long file_clock_after_now();
// Whether a stamp's times lie more than `settle_s` seconds before
// `looked_ns`.
bool stamp_settled(const FileStamp& stamp, long long looked_ns, double settle_s = STAMP_SETTLE_SECONDS);

// What a file was found to hold: the hex SHA-256 of its bytes, and the
// stamp that stands for them without reading them again (none until its
// times had settled when they were read).
struct SeenContent {
  std::string sha256;
  std::optional<FileStamp> trusted;
  bool operator==(const SeenContent&) const = default;
};

enum class Content { same, changed, unreadable };

// Whether the file still holds the bytes `seen` records. Its bytes are read
// and hashed unless its stamp is the trusted one. When they are the same,
// the stamp of this look becomes the trusted one if its times lie more than
// `settle_s` seconds in the past (else none is trusted); when they changed,
// `seen` becomes what the file holds now, trusted by the same rule. A file
// that cannot be stat'ed or read is `unreadable` and leaves `seen` as it was.
Content compare_content(const std::filesystem::path& file, SeenContent& seen,
                        double settle_s = STAMP_SETTLE_SECONDS);
// A first look: what the file holds now, by the same rule; nothing when it
// cannot be stat'ed or read.
std::optional<SeenContent> see_content(const std::filesystem::path& file, double settle_s = STAMP_SETTLE_SECONDS);

}  // namespace quorvel::core

// What a fix session found when it started, so that the hard block can tell
// a program file the session itself made or changed (through an approved
// command, an install, anything that ran since) from one that was there
// before: the moment it started, on the clock the kernel stamps file times
// with, and the stamp (device, inode, size, times) of every file in the
// folders its commands may write and its programs are looked up in (the
// session's environments' program folders and the search path). A file in
// one of those folders is the one found there only while its stamp is the
// recorded one; any other file is older than the session only when its
// change time, which no program can set back, lies before the start.
#pragma once

#include "core/filestamp.h"

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace quorvel::fixtools::startmark {

namespace fs = std::filesystem;

// Most folder entries a mark records; a folder past it is left to the
// change time.
inline constexpr size_t MARK_ENTRIES_MAX = 50000;

struct StartMark {
  long long started_ns = 0;                      // on the file clock
  std::set<std::string> folders;                 // real paths whose files are recorded
  std::map<std::string, core::FileStamp> files;  // real path -> stamp
};

// The folders a session's mark records: each environment prefix with its
// `bin` and `Scripts` folders, and each folder of the search path the
// session's commands get.
std::vector<fs::path> session_folders(const std::vector<std::string>& env_prefixes);
// The mark, taken once the file clock has moved past the moment of the call
// (so that whatever changed before reads as older than the start).
std::shared_ptr<const StartMark> take(const std::vector<fs::path>& folders);
// Whether the regular file at the real path `real` was made or changed
// since the mark was taken; false for what is not a regular file.
bool changed_since(const StartMark& mark, const fs::path& real);

}  // namespace quorvel::fixtools::startmark

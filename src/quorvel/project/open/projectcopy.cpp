/*
 * Copies a project tree into a chosen parent folder with two passes of one walker. copy_project
 * checks both paths, lets measure refuse an oversized tree, claims a free name with mkdir and then
 * copies in a second walk. The visitor gets a folder before its contents, so the target folder
 * exists when its files arrive. Unreadable entries are counted and sampled, while a system error
 * such as a full disk removes the new folder and comes out as a CopyError.
 */
#include "quorvel/project/open/projectcopy.h"

#include "core/makefolders.h"

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace quorvel::projectcopy {

namespace {

enum class Kind { Folder, File, Unreadable };

bool never_copied(const std::string& name) {
  return name == ".DS_Store" || name == "Thumbs.db" || name == "__pycache__";
}

// Depth-first over the tree with an explicit stack; a folder is listed
// whole before its entries are handled, and reported before its contents.
// Links are never followed; special files are ignored.
void walk(const fs::path& source, const std::function<void(const fs::path& rel, Kind kind)>& visit) {
  std::vector<fs::path> stack{fs::path()};
  while (!stack.empty()) {
    const fs::path rel_dir = stack.back();
    stack.pop_back();
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    for (auto it = fs::directory_iterator(source / rel_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      entries.push_back(*it);
    // An error part-way through the listing lands here too, and the entries gathered so far are
    // dropped.
    if (ec) {
      if (!rel_dir.empty()) visit(rel_dir, Kind::Unreadable);
      continue;
    }
    std::vector<fs::path> folders;
    for (const auto& e : entries) {
      const std::string name = e.path().filename().string();
      if (never_copied(name)) continue;
      const fs::path rel = rel_dir / name;
      std::error_code sec;
      auto st = e.symlink_status(sec);
      if (sec) {
        visit(rel, Kind::Unreadable);
        continue;
      }
      if (fs::is_symlink(st)) continue;
      if (fs::is_directory(st)) {
        visit(rel, Kind::Folder);
        folders.push_back(rel);
      } else if (fs::is_regular_file(st)) {
        visit(rel, Kind::File);
      }
    }
    // Pushed in reverse so that the first listed folder is popped first: a, b go on as b, a.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) stack.push_back(*it);
  }
}

CopyError too_large() {
  return CopyError("project_copy_too_large", "项目文件夹太大，没有另存", core::Json{{"limit_mb", MAX_BYTES / (1024 * 1024)}});
}

// Expands "~" and "~/x" but leaves "~name" as it stands. The slash is cut off with the tilde,
// since joining an absolute "/x" to a path would discard the home folder.
fs::path expand_user(const std::string& text) {
  if (!text.empty() && text[0] == '~' && (text.size() == 1 || text[1] == '/')) {
    const char* home = std::getenv("HOME");
    if (home && *home) return fs::path(home) / text.substr(text.size() > 1 ? 2 : 1);
  }
  return fs::path(text);
}

}  // namespace

std::pair<long long, long long> measure(const fs::path& source) {
  long long files = 0, bytes = 0;
  walk(source, [&](const fs::path& rel, Kind kind) {
    if (kind != Kind::File) return;
    files += 1;
    struct stat st {};
    if (::lstat((source / rel).c_str(), &st) == 0) bytes += st.st_size;
    // Both limits are inclusive: 50000 files pass, and the next one throws from inside the
    // visitor, which ends the walk at once.
    if (files > MAX_FILES || bytes > MAX_BYTES) throw too_large();
  });
  return {files, bytes};
}

CopyResult copy_project(const fs::path& source_in, const std::string& parent_in) {
  std::error_code ec;
  const fs::path source = fs::canonical(source_in, ec);
  if (ec) throw CopyError("project_copy_failed", "另存失败: " + ec.message(), core::Json{{"reason", ec.message()}});
  const fs::path parent_raw = expand_user(parent_in);
  if (!fs::is_directory(parent_raw, ec)) throw CopyError("project_copy_dest_invalid", "目标不是一个文件夹");
  const fs::path parent = fs::canonical(parent_raw, ec);
  if (ec) throw CopyError("project_copy_dest_invalid", "目标不是一个文件夹");
  {
    // The added slash keeps siblings apart: /a/Figures2 is not inside /a/Figures, though its text
    // starts the same way.
    auto s = source.lexically_normal().string();
    auto p = parent.lexically_normal().string();
    if (p == s || p.rfind(s + "/", 0) == 0) throw CopyError("project_copy_dest_invalid", "目标在项目文件夹里面");
  }
  if (::access(parent.c_str(), W_OK | X_OK) != 0) throw CopyError("project_copy_dest_unwritable", "目标文件夹不可写");

  CopyResult result;
  auto [count, bytes] = measure(source);
  (void)count;
  result.bytes = bytes;

  std::string base = source.filename().string();
  if (base.empty()) base = "project";
  fs::path dest;
  for (int n = 1; n <= 99; ++n) {
    const fs::path candidate = parent / (n == 1 ? base : base + " " + std::to_string(n));
    // mkdir tests and claims the name in one step, so two copies running at once cannot take the
    // same folder. A taken name moves on to "Figures 2", up to "Figures 99"; other errors end the
    // copy.
    if (::mkdir(candidate.c_str(), 0777) == 0) {
      dest = candidate;
      break;
    }
    if (errno != EEXIST) {
      const std::string reason = std::system_category().message(errno);
      throw CopyError("project_copy_failed", "另存失败: " + reason, core::Json{{"reason", reason}});
    }
  }
  if (dest.empty()) throw CopyError("project_copy_dest_invalid", "目标位置已有太多同名文件夹", core::Json{{"name", base}});
  result.path = dest;

  auto skip = [&](const fs::path& rel) {
    result.skipped += 1;
    if (result.skipped_paths.size() < SKIPPED_SAMPLE) result.skipped_paths.push_back(rel.generic_string());
  };
  try {
    walk(source, [&](const fs::path& rel, Kind kind) {
      if (kind == Kind::Unreadable) {
        skip(rel);
        // A folder that cannot be listed is kept as an empty folder; an
        // entry whose kind cannot be read either is only skipped.
        std::error_code kec;
        if (fs::is_directory(fs::symlink_status(source / rel, kec))) core::makefolders::make(dest / rel);
        return;
      }
      if (kind == Kind::Folder) {
        core::makefolders::make(dest / rel);
        return;
      }
      std::error_code cec;
      fs::copy_file(source / rel, dest / rel, fs::copy_options::overwrite_existing, cec);
      // These three concern a single file, for instance one that is unreadable or has vanished
      // since it was listed, so the walk goes on.
      if (cec == std::errc::permission_denied || cec == std::errc::operation_not_permitted ||
          cec == std::errc::no_such_file_or_directory) {
        skip(rel);
        return;
      }
      if (cec) throw std::system_error(cec);
      struct stat st {};
      // Owner read and write are added to the source's permission bits: 0444 becomes 0644 and 0555
      // becomes 0755.
      if (::lstat((source / rel).c_str(), &st) == 0)
        ::chmod((dest / rel).c_str(), (st.st_mode & 0777) | S_IRUSR | S_IWUSR);
      result.files += 1;
    });
  } catch (const CopyError&) {
    std::error_code rec;
    fs::remove_all(dest, rec);
    throw;
  } catch (const std::system_error& e) {
    // Cleanup errors go to a separate code so that they cannot replace the first failure.
    // Filesystem exceptions derive from system_error and land here as well.
    std::error_code rec;
    fs::remove_all(dest, rec);
    const std::string reason = e.code().message();
    throw CopyError("project_copy_failed", "另存失败: " + reason, core::Json{{"reason", reason}});
  }
  return result;
}

}  // namespace quorvel::projectcopy

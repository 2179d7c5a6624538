/*
 * Trims caches, backup folders and conversion leftovers on disk, and closes out AI sessions that
 * an earlier run left open. The pruners that work on folders of files share one shape: list the
 * direct children as records, sort them by modification time, and delete from the oldest end until
 * a limit holds. Trouble with a single deletion is passed over through error codes, while the AI
 * history and conversion sweeps catch exceptions and log a warning, so start-up can go on.
 */
#include "quorvel/host/housekeeping.h"

#include "core/atomicio.h"

#include "core/log.h"
#include "quorvel/ai/convert/convert.h"
#include "quorvel/ai/history/history.h"
#include "quorvel/ai/sessions/bridge.h"

#include <algorithm>
#include <regex>
#include <vector>

namespace quorvel::housekeeping {

namespace {

struct Entry {
  fs::path path;
  fs::file_time_type mtime;
  // Stays 0 in prune_backups, which limits by count and not by bytes.
  uint64_t size;
};

// Adds up the regular files at every depth. A walk that breaks off on an error gives the sum
// reached so far.
uint64_t tree_size(const fs::path& dir) {
  uint64_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code e2;
    if (it->is_regular_file(e2)) total += it->file_size(e2);
  }
  return total;
}

}  // namespace

int prune_render_cache(const fs::path& cache_dir, uint64_t budget) {
  std::vector<Entry> files;
  uint64_t total = 0;
  try {
    for (const auto& e : fs::directory_iterator(cache_dir)) {
      // Other files neither count toward the budget nor get deleted.
      if (!e.is_regular_file() || e.path().extension() != ".png") continue;
      Entry en{e.path(), e.last_write_time(), e.file_size()};
      total += en.size;
      files.push_back(en);
    }
  } catch (const fs::filesystem_error&) {
    // Deletion starts only after the full listing, so a missing or unreadable folder ends here
    // with nothing removed.
    return 0;
  }
  std::sort(files.begin(), files.end(), [](const Entry& a, const Entry& b) { return a.mtime < b.mtime; });
  int deleted = 0;
  for (const auto& f : files) {
    // With a budget of 100 and files of 60, 50 and 30, oldest first, the total is 140; removing
    // the first leaves 80 and the loop stops.
    if (total <= budget) break;
    std::error_code ec;
    // A file that could not be removed stays in the total, so the loop goes on to newer ones.
    if (fs::remove(f.path, ec)) {
      total -= f.size;
      ++deleted;
    }
  }
  if (deleted)
    log::info("quorvel", "渲染缓存清理: 删除 %d 个文件（预算 %dMB）", deleted,
              static_cast<long long>(budget / (1024 * 1024)));
  return deleted;
}

// The whole name must match: "0314_092530" and "0314_092530-2" do, "0314_092530-old" does not.
bool is_backup_folder_name(const std::string& name) {
  static const std::regex re(R"(^\d{4}_\d{6}(-\d+)?$)");
  return std::regex_match(name, re);
}

int prune_backups(const fs::path& root, int keep) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return 0;
  std::vector<Entry> dirs;
  for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code e2;
    // is_directory follows links, so a link to a folder needs the second test to be left out.
    if (!it->is_directory(e2) || it->is_symlink(e2)) continue;
    if (!is_backup_folder_name(it->path().filename().string())) continue;
    dirs.push_back({it->path(), it->last_write_time(e2), 0});
  }
  std::sort(dirs.begin(), dirs.end(), [](const Entry& a, const Entry& b) { return a.mtime < b.mtime; });
  // With 23 folders and a keep of 20 this gives 3, and indexes 0 to 2 are the oldest. The signed
  // subtraction lets fewer folders than keep come out as 0 after the clamp; a negative keep counts
  // as 0.
  int beyond = std::max(0, static_cast<int>(dirs.size()) - std::max(keep, 0));
  for (int i = 0; i < beyond; ++i) {
    std::error_code e3;
    fs::remove_all(dirs[static_cast<size_t>(i)].path, e3);
  }
  return beyond;
}

int prune_folders(const fs::path& dir, uint64_t max_bytes, size_t max_folders,
                  const std::function<bool(const fs::path&)>& exempt) {
  std::vector<Entry> dirs;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code e2;
    if (!it->is_directory(e2) || it->is_symlink(e2)) continue;
    dirs.push_back({it->path(), it->last_write_time(e2), tree_size(it->path())});
  }
  std::sort(dirs.begin(), dirs.end(), [](const Entry& a, const Entry& b) { return a.mtime < b.mtime; });
  uint64_t total = 0;
  for (const auto& d : dirs) total += d.size;
  size_t count = dirs.size();
  int deleted = 0;
  for (const auto& d : dirs) {
    if (total <= max_bytes && count <= max_folders) break;
    // An exempt folder still counts toward both limits, so newer folders may go in its place and
    // the limits may stay exceeded at the end.
    if (exempt && exempt(d.path)) continue;
    std::error_code e3;
    fs::remove_all(d.path, e3);
    if (!e3) {
      total -= d.size;
      --count;
      ++deleted;
    }
  }
  return deleted;
}

std::vector<fs::path> sweep_orphan_tmps(const fs::path& config_dir, const fs::path& data_dir) {
  std::vector<fs::path> dirs{config_dir, data_dir};
  std::error_code ec;
  for (fs::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec)) dirs.push_back(it->path());
  std::vector<fs::path> removed;
  for (const auto& dir : dirs)
    for (const auto& name : atomicio::reap_orphan_tmps(dir, std::nullopt, atomicio::ORPHAN_TMP_WRITER_GONE_MIN_AGE_S))
      removed.push_back(dir / name);
  return removed;
}

int sweep_ai_history() {
  // Declared outside the try so that the count survives when a later step throws; a throw skips
  // the remaining steps.
  int interrupted = 0;
  try {
    ai_bridge::end_left_agents();
    interrupted = ai_history::mark_interrupted_running();
    ai_bridge::remove_left_candidates();
    if (interrupted != 0) log::info("quorvel", "上次运行遗留的 %d 个 AI 会话已标记为中断", interrupted);
    ai_history::purge(180);
    ai_history::purge_requests();
    ai_history::purge_drafts();
  } catch (const std::exception& e) {
    log::warning("quorvel", "AI 历史库启动清理失败: %s", e.what());
  }
  return interrupted;
}

int prune_conversions() {
  try {
    return ai_convert::prune_expired();
  } catch (const std::exception& e) {
    log::warning("quorvel", "过期的转换候选清理失败: %s", e.what());
    return 0;
  }
}

}  // namespace quorvel::housekeeping

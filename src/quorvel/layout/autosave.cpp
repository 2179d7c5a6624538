#include "quorvel/layout/autosave.h"

#include "core/atomicio.h"
#include "core/log.h"
#include "core/hashing.h"
#include "core/strutil.h"
#include "core/threadcache.h"
#include "quorvel/base/config.h"
#include "quorvel/base/layoutdoc.h"
#include "quorvel/http/app.h"
#include "quorvel/http/bodyfields.h"
#include "quorvel/layout/docnames.h"
#include "quorvel/layout/doclock.h"
#include "quorvel/layout/layouts.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <functional>
#include <future>

namespace quorvel::autosave {

namespace {

constexpr const char* LOGGER = "quorvel.autosave";

struct Listed {
  std::string name;
  long long mtime_ns;
  long long size;
};

long long mtime_ns_of(const struct stat& st) {
  return static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

bool is_regular(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<std::string> prune(const std::string& keep, const std::vector<std::string>* owned);

// The tutorial's fixed document id while a reset is unfinished; "*" when
// its metadata cannot be read (every id counts as the tutorial's then).
std::optional<std::string> unfinished_tutorial_id() {
  std::error_code ec;
  if (!fs::exists(tutorial::cleanup_pending_path(), ec)) return std::nullopt;
  try {
    Json meta = tutorial::tutorial_metadata();
    if (meta.contains("document_id") && meta["document_id"].is_string()) return meta["document_id"].get<std::string>();
  } catch (...) {
  }
  return std::string("*");
}

// Thrown by an early commit's step when binding changed the bytes, or
// took long: the state's names do not move.
struct BytesRebound {};

// The longest an early commit holds the session state's lock waiting for
// the binding (which may ask a live figure for its snapshot): then it gives
// way, and the state is committed after the binding.
constexpr std::chrono::milliseconds EARLY_COMMIT_WAIT{100};

// The session state's commit of a streamed body, run on a kept thread while
// the request binds the body's panels (which needs the request's thread):
// the state is staged, and it and the body synced, meanwhile; the body is
// published, and the state's names move, only once decide(true) says the
// bytes as they are stand.
class EarlyCommit {
 public:
  using Commit = std::function<void(const std::shared_future<bool>& stands)>;
  // Throws std::system_error when no thread can be had.
  explicit EarlyCommit(Commit commit) : stands_(decision_.get_future().share()) {
    auto task = std::make_shared<std::packaged_task<void()>>([commit = std::move(commit), stands = stands_] { commit(stands); });
    auto end = task->get_future();
    core::run_on_kept_thread([task] { (*task)(); }, "autosave-commit");
    end_ = core::KeptJob<void>(std::move(end));
  }
  // The commit is told the bytes do not stand, and then waited for.
  ~EarlyCommit() { decide(false); }
  EarlyCommit(const EarlyCommit&) = delete;
  EarlyCommit& operator=(const EarlyCommit&) = delete;
  void decide(bool stands) {
    if (decided_) return;
    decided_ = true;
    decision_.set_value(stands);
  }
  // Waits for the commit and raises what it threw; false when it gave way
  // (rebound bytes, or a binding that took long).
  bool get() {
    try {
      end_.get();
      return true;
    } catch (const BytesRebound&) {
      return false;
    }
  }

 private:
  std::promise<bool> decision_;
  std::shared_future<bool> stands_;
  bool decided_ = false;
  core::KeptJob<void> end_;
};

}  // namespace

fs::path autosave_dir() { return config::data_path({"layouts", layoutdoc::AUTOSAVE_DIRNAME}); }

fs::path autosave_path(const std::string& doc_id) {
  const std::string stem = docnames::sanitize(doc_id);
  if (stem.empty()) throw http::HttpAbort{400};
  return autosave_dir() / (stem + ".json");
}

StreamedBody::StreamedBody(const fs::path& target) {
  // Larger pieces measured a little faster than 64 KB ones for a 250 KB body.
  piece_size = 128 * 1024;
  // Not run here when no thread can be had: the writer waits for pieces.
  auto task = std::make_shared<std::packaged_task<void()>>([this, target] { write_pieces(target); });
  auto end = task->get_future();
  try {
    core::run_on_kept_thread([task] { (*task)(); }, "autosave-write");
    job = core::KeptJob<void>(std::move(end));
  } catch (const std::system_error&) {
  }
}

StreamedBody::~StreamedBody() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!finished_) abandoned_ = true;
    closing_ = true;
  }
  ready_.notify_one();
  job.wait();
}

void StreamedBody::piece(std::string_view piece) {
  if (!streaming()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    pieces_.emplace_back(piece);
  }
  ready_.notify_one();
}

void StreamedBody::finish(bool start_writeback) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    finished_ = true;
    writeback_ = start_writeback;
  }
  ready_.notify_one();
}

void StreamedBody::let_go(bool sync) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    let_go_ = true;
    sync_ = sync;
  }
  ready_.notify_one();
}

void StreamedBody::wait_written() {
  if (!streaming()) return;
  std::unique_lock<std::mutex> lock(mu_);
  written_cv_.wait(lock, [&] { return written_; });
}

void StreamedBody::write_pieces(const fs::path& target) {
  std::unique_lock<std::mutex> lock(mu_);
  // Whatever ends the writing, wait_written() returns.
  struct Written {
    StreamedBody& body;
    std::unique_lock<std::mutex>& lock;
    ~Written() {
      if (!lock.owns_lock()) lock.lock();
      body.written_ = true;
      body.written_cv_.notify_all();
    }
  } written{*this, lock};
  lock.unlock();
  staged.emplace(target);
  core::Sha256 digest;
  // The revision is given out as soon as the last piece is hashed: the
  // request stages the session state while that piece is written.
  const auto give_revision = [&] {
    revision = digest.hex_digest().substr(0, 32);
    lock.lock();
    written_ = true;
    written_cv_.notify_all();
    lock.unlock();
  };
  bool given = false;
  lock.lock();
  for (;;) {
    ready_.wait(lock, [&] { return abandoned_ || finished_ || !pieces_.empty(); });
    if (abandoned_) {
      staged.reset();
      return;
    }
    if (pieces_.empty()) break;
    const std::string piece = std::move(pieces_.front());
    pieces_.pop_front();
    lock.unlock();
    digest.update(piece);
    lock.lock();
    const bool last = finished_ && !abandoned_ && pieces_.empty();
    lock.unlock();
    if (last) {
      give_revision();
      given = true;
    }
    staged->append(piece);
    lock.lock();
    if (given) break;
  }
  // A file about to be synced needs no head start.
  const bool writeback = writeback_ && !(let_go_ && sync_);
  lock.unlock();
  if (!given) give_revision();
  if (writeback) staged->start_writeback();
  staged->release_replaced_later();
  lock.lock();
  // Synced here when asked, while the request binds panels.
  ready_.wait(lock, [&] { return let_go_ || closing_; });
  if (!sync_) return;
  lock.unlock();
  staged->sync();
}

std::pair<int, Json> write_slot(WriteRequest r) {
  const fs::path path = autosave_path(r.doc_id);
  const std::string stem = path.stem().string();
  Json answer;
  bool owners_known = false;
  std::vector<std::string> owned;
  {
    doclock::DocumentLock lock(path);
    if (auto tid = unfinished_tutorial_id(); tid && (*tid == "*" || *tid == r.doc_id))
      return {500, Json{{"error", "旧教程排版没清掉"}, {"code", "tutorial_reset_incomplete"}}};
    if (r.base_revision) {
      std::optional<std::string> current;
      try {
        current = atomicio::existing_revision(path);
      } catch (const std::system_error&) {
        return {409, layouts::revision_unreadable()};
      }
      if (layouts::revision_conflict(*r.base_revision, current)) return {409, layouts::external_change(current, path)};
    } else if (r.base) {
      if (auto base = http::whole_number(Json(*r.base))) {
        if (auto bytes = atomicio::try_read_file(path)) {
          try {
            Json disk = layoutdoc::loads_document(*bytes);
            if (disk.is_object() && disk.contains("updatedAt") && disk["updatedAt"].is_number() &&
                !disk["updatedAt"].is_boolean() && std::isfinite(disk["updatedAt"].get<double>())) {
              const double theirs = disk["updatedAt"].get<double>();
              if (theirs > static_cast<double>(*base))
                return {409, Json{{"error", "这份排版已在其他窗口保存了更新的版本"},
                                  {"code", "stale_write"},
                                  {"theirs", static_cast<long long>(std::trunc(theirs))}}};
            }
          } catch (...) {
            // A broken old slot never blocks the write.
          }
        }
      }
    }
    // The body's bytes go to a temporary file beside the slot on a thread
    // of their own, the kernel writing them out at once, while this one
    // binds or computes their revision, and stages the session state; the
    // metadata commit has the body published (synced, renamed, its folder
    // synced) before the state's names move.
    layouts::SnapshotBinding binding;
    std::string dumped, sent_revision;
    std::optional<std::string> rebound;
    // Bytes streamed while they were made are written out (and hashed)
    // already, or nearly. The body is synced beside the session state, the
    // two syncs waiting for one journal commit (a sync started before the
    // state is staged would have the state's wait for a commit of its own):
    // with panels to bind, while they are bound (below).
    const bool streamed = r.stored && r.streamed && r.streamed->streaming();
    if (streamed && r.stored->objects.empty()) r.streamed->let_go(false);
    std::optional<atomicio::StagedWrite> own_staged;
    core::KeptJob<void> own_staging;
    std::optional<atomicio::StagedWrite>& staged = streamed ? r.streamed->staged : own_staged;
    core::KeptJob<void>& staging = streamed ? r.streamed->job : own_staging;
    std::exception_ptr staging_failure;
    // With `revision_of_data`, their revision is computed there too once
    // they are written.
    const auto stage = [&](const std::string& data, std::string* revision_of_data = nullptr) {
      staging = core::start_on_kept_thread(
          [&staged, &path, &data, revision_of_data, writeback = !r.owner.unknown] {
            staged.emplace(path, data, writeback);
            staged->release_replaced_later();
            if (revision_of_data) *revision_of_data = atomicio::revision_of(data);
          },
          "autosave-write");
    };
    // The staged body once its thread has ended; a write that failed
    // raises its error.
    const auto body = [&]() -> atomicio::StagedWrite& {
      if (staging.valid()) try {
          staging.get();
        } catch (...) {
          staging_failure = std::current_exception();
        }
      if (staging_failure) std::rethrow_exception(staging_failure);
      return *staged;
    };
    // A step of the body's own whose failure fails the write, whatever
    // became of the state's commit around it.
    std::exception_ptr body_failure;
    const auto body_step = [&](const auto& step) {
      try {
        step();
      } catch (...) {
        body_failure = std::current_exception();
        throw;
      }
    };
    const auto publish_body = [&](const std::function<void()>& sync_state) {
      body_step([&] {
        atomicio::StagedWrite& b = body();
        if (b.synced()) {
          // Synced while panels were bound: its rename and its folder's
          // sync wait for the next journal commit, with the state's sync
          // where that has not started yet.
          b.publish(false);
          sync_state();
          b.sync_folder();
        } else {
          sync_state();
          b.publish();
        }
      });
    };
    // The state's commit started while panels are bound; it stands unless
    // it gave way.
    std::optional<EarlyCommit> early;
    std::string revision;
    if (!r.stored) {
      binding = layouts::services().bind_figure_snapshots(r.doc);
      dumped = atomicio::dumps_json(r.doc, -1);
      stage(dumped);
      revision = atomicio::revision_of(dumped);
    } else if (r.stored->objects.empty()) {
      if (streamed) {
        // A failed write raises its error where the body is wanted.
        r.streamed->wait_written();
        revision = r.streamed->revision;
      } else {
        stage(r.stored->bytes);
        revision = atomicio::revision_of(r.stored->bytes);
      }
    } else {
      // Binding seldom changes an entry (the editor sends back the
      // references it was answered): the bytes as they came are written
      // out and hashed meanwhile, and written again when it did. Streamed
      // bytes have the session state staged for them meanwhile too, and
      // both synced; without that, their writer syncs them.
      if (!streamed) stage(r.stored->bytes, &sent_revision);
      if (streamed && !r.owner.unknown) try {
          early.emplace([&](const std::shared_future<bool>& stands) {
            r.streamed->wait_written();
            layoutsession::commit_slot(
                stem, r.owner, r.streamed->revision,
                [&](const std::function<void()>& sync_state) {
                  sync_state();
                  body_step([&] { body().sync(); });
                  if (stands.wait_for(EARLY_COMMIT_WAIT) != std::future_status::ready || !stands.get())
                    throw BytesRebound{};
                  publish_body(sync_state);
                },
                &owned);
          });
        } catch (const std::system_error&) {
          early.reset();
        }
      if (streamed) r.streamed->let_go(!early);
      try {
        binding = layouts::bind_stored_document(*r.stored, rebound);
      } catch (...) {
        early.reset();  // told the bytes do not stand, and waited for
        throw;
      }
      if (early) early->decide(!rebound);
      if (rebound && early) {
        // Its commit gave way, or left the state as it was for the bytes
        // as sent: the bound bytes' revision is committed after all.
        try {
          early->get();
        } catch (...) {
        }
        early.reset();
        owned.clear();
        body_failure = nullptr;  // the bytes as sent are given up
      }
      if (rebound) {
        try {
          staging.get();
        } catch (...) {
          // Only the write of the bound bytes counts.
        }
        staged.reset();
        stage(*rebound);
        revision = atomicio::revision_of(*rebound);
      } else if (streamed) {
        r.streamed->wait_written();
        revision = r.streamed->revision;
      } else {
        body();
        revision = std::move(sent_revision);
      }
    }
    std::string metadata = "ok";
    if (r.owner.unknown) {
      metadata = "owner_unknown";
    } else {
      try {
        if (!early || !early->get()) {
          owned.clear();
          layoutsession::commit_slot(stem, r.owner, revision, publish_body, &owned);
        }
        owners_known = true;
      } catch (const std::system_error& e) {
        if (body_failure) std::rethrow_exception(body_failure);
        body();
        log::warning(LOGGER, "自动保存槽位的恢复元数据记不下（%s）", e.what());
        metadata = "failed";
      } catch (const atomicio::AtomicWriteError& e) {
        if (body_failure) std::rethrow_exception(body_failure);
        body();
        log::warning(LOGGER, "自动保存槽位的恢复元数据记不下（%s）", e.message());
        metadata = "failed";
      }
    }
    // Nothing of the state was written (unchanged, skipped, or its commit
    // failed first): the body is written all the same.
    if (!body().published()) body().publish();
    answer = Json{{"ok", true},
                  {"figure_snapshots", binding.references},
                  {"saved_at", core::now_ms()},
                  {"revision", revision},
                  {"metadata", metadata}};
    if (!binding.warnings.empty()) answer["svg_snapshot_warnings"] = binding.warnings;
  }
  // A large document's freeing would hold up the answer.
  core::release_on_kept_thread(std::move(r.doc));
  if (r.stored) core::release_on_kept_thread(std::move(*r.stored));
  prune(path.filename().string(), owners_known ? &owned : nullptr);
  return {200, answer};
}

void delete_slot(const std::string& doc_id) {
  const fs::path path = autosave_path(doc_id);
  doclock::DocumentLock lock(path);
  layoutsession::delete_slot(path.stem().string(), [&] {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path.c_str());
    return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
  });
}

namespace {

// Pruning; `owned`, when given, holds the slots that the session state had
// owner records for a moment ago (this slot's commit read them).
std::vector<std::string> prune(const std::string& keep, const std::vector<std::string>* owned) {
  std::vector<std::string> removed;
  try {
    const fs::path dir = autosave_dir();
    // One listing for both: the orphaned temporary files of interrupted
    // writes go (their names never end in .json), and the slots are listed.
    DIR* d = ::opendir(dir.c_str());
    if (!d) return removed;
    const double now = atomicio::orphan_clock_now();
    int reaped = 0;
    std::vector<Listed> rows;
    while (struct dirent* ent = ::readdir(d)) {
      const std::string name = ent->d_name;
      if (!core::ends_with(name, ".json")) {
        if (atomicio::reap_orphan_tmp(dir, name, now)) ++reaped;
        continue;
      }
      struct stat st;
      if (::lstat((dir / name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      rows.push_back({name, mtime_ns_of(st), static_cast<long long>(st.st_size)});
    }
    ::closedir(d);
    if (reaped) log::info(LOGGER, "自动保存目录清理：删掉 %d 个中断写入留下的临时文件", reaped);
    // No more slots than are always kept: none can be a victim, and when
    // every owner record names a listed slot, there is none to drop either.
    if (owned && rows.size() <= static_cast<size_t>(AUTOSAVE_MIN_SLOTS)) {
      std::set<std::string> listed;
      for (const auto& r : rows) listed.insert(r.name.substr(0, r.name.size() - 5));
      if (std::all_of(owned->begin(), owned->end(), [&](const std::string& s) { return listed.count(s) > 0; }))
        return removed;
    }
    Json owner_records;
    std::set<std::string> guarded;
    try {
      std::set<std::string> stems;
      for (const auto& r : rows) stems.insert(r.name.substr(0, r.name.size() - 5));
      auto view = layoutsession::prune_view(stems, [&](const std::string& slot) { return is_regular(dir / (slot + ".json")); });
      owner_records = std::move(view.owners);
      guarded = std::move(view.protected_ids);
    } catch (const std::system_error&) {
      return removed;
    } catch (const atomicio::AtomicWriteError&) {
      return removed;
    }
    std::vector<Listed> candidates;
    for (const auto& r : rows) {
      const std::string stem = r.name.substr(0, r.name.size() - 5);
      if (owner_records.contains(stem) && !guarded.count(stem)) candidates.push_back(r);
    }
    std::sort(candidates.begin(), candidates.end(), [](const Listed& a, const Listed& b) { return a.mtime_ns > b.mtime_ns; });
    long long total = 0;
    std::vector<Listed> victims;
    for (size_t i = 0; i < candidates.size(); ++i) {
      total += candidates[i].size;
      const bool over = i >= static_cast<size_t>(AUTOSAVE_KEEP_SLOTS) ||
                        (total > AUTOSAVE_KEEP_BYTES && i >= static_cast<size_t>(AUTOSAVE_MIN_SLOTS));
      if (over && candidates[i].name != keep) victims.push_back(candidates[i]);
    }
    for (const auto& v : victims) {
      const fs::path path = dir / v.name;
      try {
        doclock::DocumentLock lock(path);
        const bool gone = layoutsession::remove_slot_unless_protected(v.name.substr(0, v.name.size() - 5), [&] {
          struct stat st;
          if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || mtime_ns_of(st) != v.mtime_ns) return false;
          return ::unlink(path.c_str()) == 0;
        });
        if (gone) removed.push_back(v.name);
      } catch (const std::exception&) {
        continue;  // its lock or the state could not be had: skip this slot
      }
    }
    if (!removed.empty()) log::info(LOGGER, "自动保存槽位清理：删掉 %d 份无人认领的旧槽位", static_cast<int>(removed.size()));
  } catch (const std::exception& e) {
    log::warning(LOGGER, "自动保存槽位清理失败: %s", e.what());
  }
  return removed;
}

}  // namespace

std::vector<std::string> prune_autosave_slots(const std::string& keep) { return prune(keep, nullptr); }

tutorial::LayoutSessionPort tutorial_port() {
  tutorial::LayoutSessionPort port;
  port.delete_slot = [](const fs::path& slot, std::vector<std::string>& cleared) {
    doclock::DocumentLock lock(slot);
    return layoutsession::delete_slot(slot.stem().string(), [&] {
      std::error_code ec;
      if (fs::remove(slot, ec)) {
        cleared.push_back(slot.filename().string());
        return true;
      }
      if (!ec) return true;  // already gone
      log::warning("quorvel.tutorial", "重置教程：清不掉 %s（%s）", slot.string(), ec.message());
      return false;
    });
  };
  port.forget_project = [](const std::string& project_key, const std::string& document_id) {
    const auto key = project_key.empty() ? layoutsession::Key::none() : layoutsession::Key::of(project_key);
    const std::string stem = docnames::sanitize(document_id);
    layoutsession::forget_project(key, stem.empty() ? std::vector<std::string>{} : std::vector<std::string>{stem});
  };
  return port;
}

}  // namespace quorvel::autosave

// The engine's one client of the render child: one lock, a bounded number of
// waiting callers, one deadline per request, and a child that timed out,
// died or broke the protocol replaced by a fresh one on the next request.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/process.h"
#include "quorvel/rendercore/codecs/raster.h"
#include "quorvel/rendercore/child/renderchild.h"

namespace quorvel::rendercore {

// A native library of the render core cannot be loaded; the message names
// every missing one.
class CandidatePackagesMissing : public quorvel::Error {
 public:
  explicit CandidatePackagesMissing(const std::string& message)
      : quorvel::Error("candidate_packages_missing", message, 500) {}
};

// Name of the thread that reads a child's replies (the system keeps its
// first 15 bytes).
inline constexpr const char* READER_THREAD_NAME = "render-child-reader";
// The engine's first argument that runs the host's self-test.
inline constexpr const char* SELFTEST_FLAG = "--render-host-selftest";

struct RenderHostOptions {
  std::vector<std::string> command;  // empty: renderchild::child_argv()
  int64_t max_pixels = renderchild::DEFAULT_MAX_PIXELS;
  int64_t max_total_pixels = renderchild::DEFAULT_MAX_TOTAL_PIXELS;
  double default_timeout = 60.0;
  int max_waiting = 32;
  std::optional<core::Environment> env;
  std::string scratch_dir;  // empty: this process's private scratch folder (core/ownedtemp)
};

struct RenderOptions {
  std::optional<int64_t> width_px;
  std::optional<double> dpi;
  int page = 0;
  bool transparent = false;
  std::optional<std::pair<double, double>> page_size_pt;
  std::optional<std::pair<int64_t, int64_t>> band;  // first row, row count
  std::optional<double> timeout;
};

// One file's answer within a `sizes` request: the child's fields (ok true)
// or the error code and message that a `size` request would have raised.
struct SizeAnswer {
  std::optional<core::Json> reply;
  std::string code;
  std::string message;
};

// Removes the pixel files that rasters of killed engines left in `dir`
// ("render-<random>.rgba.<pid>.<seq>.tmp", with their ".part"): those whose
// engine is gone and at least 30 s old, any of them a day old, and the
// older "render-<random>.rgba" names a day old. Only the user's own files.
void sweep_pixel_files(const std::filesystem::path& dir, std::optional<double> now = std::nullopt);

class RenderHost {
 public:
  // While one lives on a thread, that thread's requests wait for a free
  // slot (and then for the lock) instead of being turned away with
  // render_queue_full: background work that nobody would retry. The wait
  // ends when `cancelled` answers true (render_queue_full, saying so) or the
  // host stops (render_child_died); the request's deadline counts from the
  // moment it holds the lock. Scopes nest; the innermost one counts.
  class SlotWait {
   public:
    explicit SlotWait(std::function<bool()> cancelled);
    ~SlotWait();
    SlotWait(const SlotWait&) = delete;
    SlotWait& operator=(const SlotWait&) = delete;
    bool cancelled() const { return cancelled_ && cancelled_(); }

   private:
    std::function<bool()> cancelled_;
    const SlotWait* outer_;
  };
  // How many requests wait for a slot now (none of them holds one).
  int slot_waiters() const { return slot_waiters_.load(); }

  explicit RenderHost(RenderHostOptions options = {});
  ~RenderHost();
  RenderHost(const RenderHost&) = delete;
  RenderHost& operator=(const RenderHost&) = delete;

  using Verify = std::function<void(const core::Json&)>;
  // One request; the child's successful reply. Throws RenderChildError (or
  // CandidatePackagesMissing when the child cannot load its libraries). A
  // child found ending before the request goes out (killed between two
  // requests: SIGKILL pending, exiting, a zombie) is replaced first, and
  // one that never read the request gets it once more on a fresh child;
  // one that dies after it read the request fails it with
  // render_child_died.
  core::Json request(const std::string& op, core::Json fields = core::Json::object(),
                     std::optional<double> timeout = std::nullopt, const Verify& verify = {});
  core::Json ping(std::optional<double> timeout = std::nullopt);
  core::Json probe(const std::string& pdf, int page = 0, std::optional<double> timeout = std::nullopt);
  core::Json size(const std::string& pdf, int page = 0, std::optional<double> timeout = std::nullopt);
  // The sizes of many PDFs in one request, answered in order; a file that
  // fails gives its error and the others their sizes. Throws as `request`
  // does when the request as a whole fails (the child died, timed out or
  // broke the protocol).
  std::vector<SizeAnswer> sizes(const std::vector<std::string>& pdfs, int page = 0,
                                std::optional<double> timeout = std::nullopt);
  core::Json inspect(const std::string& pdf, int page = 0, std::optional<double> timeout = std::nullopt);
  RasterBuffer render(const std::string& pdf, const RenderOptions& options);
  void close(double timeout = 5.0);

  int starts() const { return starts_; }
  int restarts() const { return starts_ > 0 ? starts_ - 1 : 0; }
  int requests() const { return requests_; }
  std::optional<int> last_exit() const;
  std::optional<long> pid() const;
  const RenderHostOptions& options() const { return opt_; }

  // The process-wide host, created on first use.
  static std::shared_ptr<RenderHost> shared();
  // Closes the current shared host; the next shared() makes a new one.
  static void shutdown_shared();
  // For the final exit: every shared host stops and is closed.
  static void shutdown_shared_for_exit();

  // Starts a host, prints the child's ping reply as one JSON line on
  // standard output, closes the host; 0, or 1 with the error on standard
  // error.
  static int selftest();

 private:
  struct Channel {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::optional<std::string>> lines;  // nothing: end of output
  };
  void ensure_child();
  void kill_and_reap();
  core::Json receive(int64_t id, std::chrono::steady_clock::time_point deadline, double timeout);
  bool stopping() const;
  void push_end_marker();

  RenderHostOptions opt_;
  std::timed_mutex lock_;
  std::counting_semaphore<> slots_;
  std::optional<core::Process> child_;
  std::shared_ptr<Channel> channel_;
  int64_t last_id_ = 0;
  std::atomic<int> starts_{0}, requests_{0}, slot_waiters_{0};
  // Waits (under a SlotWait) for a slot, then for the lock.
  void wait_for_turn(const SlotWait& wait);
  mutable std::mutex state_mu_;
  std::optional<int> last_exit_;
  std::optional<long> pid_;
  std::shared_ptr<std::atomic<bool>> stopping_;
};

}  // namespace quorvel::rendercore

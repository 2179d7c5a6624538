/*
 * Sends PDF work to a child process as JSON lines on its stdin and takes the answers as JSON lines
 * from its stdout, matched by id. A request takes a slot, then lock_, then makes sure a child
 * runs, writes its line and waits for the reply; lock_ is held throughout, so one request is in
 * flight per host. A detached thread per child moves output lines into a Channel that it shares
 * with the host, closing with an empty entry. Rasters travel through a pixel file that the child
 * fills and the host maps. The child, its channel and the last id change only under lock_, while
 * state_mu_ covers what other threads read meanwhile.
 */
#include "quorvel/rendercore/child/renderhost.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "core/atomicio.h"
#include "core/hashing.h"
#include "core/ownedtemp.h"
#include "core/process.h"
#include "core/strutil.h"
#include "core/mappedfile.h"

namespace quorvel::rendercore {

namespace fs = std::filesystem;
using core::Json;
using renderchild::RenderChildError;
using Clock = std::chrono::steady_clock;

namespace {


std::string fmt_seconds(double s) { return core::python_float_repr(s); }

// Only the first 80 bytes go into the error message, so a child that prints a huge line of junk
// cannot flood it.
std::string quoted_prefix(const std::string& line) {
  return core::json_quote(line.substr(0, 80), true);
}

// Whether the child is ending though not yet reaped: a zombie, exiting, or
// with a SIGKILL sent and not yet acted on (a kill from outside between two
// requests). Such a child may still read a request it will never answer.
bool ending(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::string stat;
  if (!std::getline(std::ifstream(proc + "/stat"), stat)) return false;
  // The name in parentheses may itself hold spaces and ')', as in "12 (a) b) S 1", so the fields
  // are counted from the last ')'.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  // After the name: state, then parent, group, session, terminal, its
  // group, then the kernel's flags of the task.
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  long long skip = 0;
  unsigned long long flags = 0;
  rest >> state >> skip >> skip >> skip >> skip >> skip >> flags;
  constexpr unsigned long long EXITING = 0x4;
  if (state == "Z" || state == "X" || (rest && (flags & EXITING))) return true;
  std::ifstream status(proc + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigPnd:", 0) != 0 && line.rfind("ShdPnd:", 0) != 0) continue;
    const unsigned long long pending = std::strtoull(line.c_str() + 7, nullptr, 16);
    // Signal n is bit n-1 of the hexadecimal mask: SIGKILL is 9, so bit 8 (0x100) is tested.
    // SigPnd holds the signals pending for the thread, ShdPnd those for the whole process, and
    // either one counts.
    if (pending & (1ULL << (SIGKILL - 1))) return true;
  }
  return false;
}

// The bytes written into the pipe `fd` that its reader has not taken (the
// kernel keeps them while the writer holds its end, the reader gone or
// not); nothing when it does not say.
std::optional<size_t> unread_bytes(int fd) {
  int n = 0;
  // An empty result equals no size, so when the kernel gives no answer request() treats the line
  // as read and does not send it again.
  if (fd < 0 || ::ioctl(fd, FIONREAD, &n) != 0 || n < 0) return std::nullopt;
  return static_cast<size_t>(n);
}

// Module state of the shared host.
std::mutex g_shared_mu;
// Held for the whole of the final shutdown, closing included, so a second caller returns only once
// the first has finished. g_shared_mu is held just for the bookkeeping.
std::mutex g_exit_mu;
std::shared_ptr<RenderHost> g_shared;
// Remembers hosts that shutdown_shared() has let go but a caller may still hold, so the final exit
// reaches them too. The weak pointers do not keep a host alive.
std::vector<std::weak_ptr<RenderHost>> g_registry;
bool g_exit_done = false;
// Each shared host holds its own reference to this flag, so one store stops them all and the flag
// lives as long as its last reader.
std::shared_ptr<std::atomic<bool>> g_stopping = std::make_shared<std::atomic<bool>>(false);

thread_local const RenderHost::SlotWait* t_slot_wait = nullptr;
// How often a waiting request looks at its cancel flag and the host.
constexpr auto WAIT_STEP = std::chrono::milliseconds(50);

}  // namespace

// outer_ takes the thread's current scope before the body replaces it, which makes a stack. Scopes
// must therefore end in reverse order, on the thread that made them.
RenderHost::SlotWait::SlotWait(std::function<bool()> cancelled)
    : cancelled_(std::move(cancelled)), outer_(t_slot_wait) {
  t_slot_wait = this;
}

RenderHost::SlotWait::~SlotWait() { t_slot_wait = outer_; }

// On return the caller holds one slot and lock_; on a throw it holds neither. Both waits go in
// steps of WAIT_STEP, so a cancel or a stop is noticed after about 50 ms even if nothing is
// released.
void RenderHost::wait_for_turn(const SlotWait& wait) {
  auto check = [&] {
    if (stopping()) throw RenderChildError("render_child_died", "render host is shutting down");
    if (wait.cancelled())
      throw RenderChildError("render_queue_full", "等待 render child 空位时任务被取消");
  };
  ++slot_waiters_;
  try {
    for (;;) {
      // Checked before the first try too: work already cancelled gives up even when a slot is
      // free.
      check();
      if (slots_.try_acquire_for(WAIT_STEP)) break;
    }
  } catch (...) {
    --slot_waiters_;
    throw;
  }
  --slot_waiters_;
  try {
    for (;;) {
      check();
      if (lock_.try_lock_for(WAIT_STEP)) return;
    }
  } catch (...) {
    // The caller's SlotGuard does not exist yet at this point, so the slot would be lost for good
    // without this release.
    slots_.release();
    throw;
  }
}

void sweep_pixel_files(const fs::path& dir, std::optional<double> now) {
  const double t = now ? *now : core::now_seconds();
  std::error_code ec;
  // With the error code a missing or unreadable folder just ends the loop; sweeping never fails
  // the caller.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.rfind("render-", 0) != 0) continue;
    // A ".part" file is judged by the name it belongs to, so both files of one raster follow the
    // same rule.
    const std::string own = core::ends_with(name, ".part") ? name.substr(0, name.size() - 5) : name;
    auto pid = atomicio::orphan_pid(own);
    // Files of engines before the owner's pid was named: only once no
    // raster can still be in flight.
    const bool unowned = !pid && core::ends_with(own, ".rgba");
    if (!pid && !unowned) continue;
    // lstat looks at the entry itself, so a symbolic link is skipped rather than judged by its
    // target.
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) continue;
    const double age = t - (static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9);
    if (age < atomicio::ORPHAN_TMP_WRITER_GONE_MIN_AGE_S) continue;
    // Between the two ages a file goes only when its named owner is another process known to be
    // gone; an unknown answer counts as alive. With the header's 30 s and one day, a
    // two-minute-old file of a dead pid is removed and one of a live pid stays. Past the upper age
    // the owner no longer matters.
    if (age < atomicio::ORPHAN_TMP_MAX_AGE_S &&
        (unowned || *pid <= 0 || *pid == ::getpid() || core::pid_alive(*pid).value_or(true)))
      continue;
    ::unlink(it->path().c_str());
  }
}

// The extra slot is for the request that runs: max_waiting 32 gives 33 slots, one running and 32
// waiting. A negative value counts as 0, so one request runs and none may wait.
RenderHost::RenderHost(RenderHostOptions options)
    : opt_(std::move(options)), slots_(std::max(0, opt_.max_waiting) + 1) {
  // What rasters of killed engines left in the scratch folder (and, from
  // engines that wrote them there, in the shared temporary folder).
  if (opt_.scratch_dir.empty()) sweep_pixel_files(core::system_temp_dir());
  else sweep_pixel_files(opt_.scratch_dir);
}

// Gives the child one second to leave by itself. An exception leaving a destructor would end the
// process, so it is swallowed.
RenderHost::~RenderHost() {
  try {
    close(1.0);
  } catch (...) {
  }
}

// Reads a copy under state_mu_, so a caller does not wait behind a running request, which holds
// lock_.
std::optional<int> RenderHost::last_exit() const {
  std::lock_guard<std::mutex> g(state_mu_);
  return last_exit_;
}

std::optional<long> RenderHost::pid() const {
  std::lock_guard<std::mutex> g(state_mu_);
  return pid_;
}

// Only shared() sets stopping_; for a host constructed directly the pointer is null and this stays
// false.
bool RenderHost::stopping() const { return stopping_ && stopping_->load(); }

// Wakes a request that sleeps in receive(). It must not take lock_, because that very request
// holds it.
void RenderHost::push_end_marker() {
  std::shared_ptr<Channel> ch;
  {
    std::lock_guard<std::mutex> g(state_mu_);
    ch = channel_;
  }
  if (!ch) return;
  {
    std::lock_guard<std::mutex> g(ch->mu);
    ch->lines.push_back(std::nullopt);
  }
  ch->cv.notify_all();
}

// Needs lock_ held. When it returns, child_ is running and channel_ belongs to that child.
void RenderHost::ensure_child() {
  if (stopping()) throw RenderChildError("render_child_died", "render host is shutting down");
  if (child_) {
    if (!child_->poll() && !ending(child_->pid())) return;
    kill_and_reap();
  }
  // Counted before the spawn, so an attempt that fails to start counts as a start too.
  ++starts_;
  core::SpawnOptions so;
  so.argv = opt_.command.empty() ? renderchild::child_argv() : opt_.command;
  so.env = opt_.env;
  so.stdin_mode = core::Stdio::Pipe;
  so.stdout_mode = core::Stdio::Pipe;
  so.stderr_mode = core::Stdio::Null;
  // In a group of its own the child is not hit by signals meant for the engine's group, such as
  // Ctrl-C at a terminal.
  so.new_process_group = true;
  try {
    child_.emplace(core::Process::spawn(so));
  } catch (const std::exception& e) {
    throw RenderChildError("render_child_spawn_failed", "cannot start " + so.argv[0] + ": " + e.what());
  }
  // A new channel per child: late lines or the end marker of the previous one land in its old
  // channel and cannot be taken for answers of this one.
  auto ch = std::make_shared<Channel>();
  int fd = child_->release_stdout();
  {
    std::lock_guard<std::mutex> g(state_mu_);
    channel_ = ch;
    pid_ = child_->pid();
  }
  // The thread captures the channel and the descriptor but not the host, so it may outlive the
  // host. It owns fd and closes it at the end.
  std::thread([ch, fd] {
    // Linux refuses names longer than 15 characters outright, so the name is cut to
    // "render-child-re".
    pthread_setname_np(pthread_self(), std::string(READER_THREAD_NAME).substr(0, 15).c_str());
    core::LineReader reader(fd);
    std::string line;
    for (;;) {
      auto st = reader.read_line(line, std::chrono::milliseconds(-1));
      std::lock_guard<std::mutex> g(ch->mu);
      if (st == core::LineReader::Status::Line) {
        ch->lines.push_back(line);
      } else {
        // Any status other than a line, end of output or failure, becomes the end marker, and the
        // thread stops.
        ch->lines.push_back(std::nullopt);
        ch->cv.notify_all();
        break;
      }
      ch->cv.notify_all();
    }
    ::close(fd);
  }).detach();
}

// Needs lock_ held and does nothing without a child. channel_ keeps pointing at the old channel
// until ensure_child() sets the next one.
void RenderHost::kill_and_reap() {
  if (!child_) return;
  std::optional<int> st = child_->poll();
  if (!st) {
    child_->kill_tree();
    // If the child is still not reaped after 10 seconds, last_exit_ takes whatever status() knows,
    // which may be nothing.
    st = child_->wait_for(std::chrono::seconds(10));
  }
  if (!st) st = child_->status();
  {
    std::lock_guard<std::mutex> g(state_mu_);
    last_exit_ = st;
    pid_.reset();
  }
  // Closing the host's ends of the pipes happens in the destructor.
  child_.reset();
}

// Reads channel_ without state_mu_ because the caller holds lock_, under which alone it is
// replaced. Lines that are skipped do not extend the deadline.
Json RenderHost::receive(int64_t id, Clock::time_point deadline, double timeout) {
  auto ch = channel_;
  for (;;) {
    if (stopping()) throw RenderChildError("render_child_died", "render host is shutting down");
    std::optional<std::string> line;
    {
      std::unique_lock<std::mutex> g(ch->mu);
      // The condition is tested before the clock, so a line already queued is taken even when the
      // deadline has passed.
      if (!ch->cv.wait_until(g, deadline, [&] { return !ch->lines.empty(); }))
        throw RenderChildError("render_child_timeout", "no response within " + fmt_seconds(timeout) + "s");
      line = std::move(ch->lines.front());
      ch->lines.pop_front();
      // Keep the end marker for whoever reads next.
      if (!line) ch->lines.push_front(std::nullopt);
    }
    // The wake may have come from push_end_marker(); testing this before the empty line makes the
    // caller hear of the shutdown and not of a closed stdout.
    if (stopping()) throw RenderChildError("render_child_died", "render host is shutting down");
    if (!line) throw RenderChildError("render_child_died", "child closed its stdout");
    auto parsed = core::try_parse_json(*line);
    if (!parsed) throw RenderChildError("render_child_protocol", "not JSON: " + quoted_prefix(*line));
    if (!parsed->is_object()) continue;
    // Tested before the id, so a child that reports a failed start is recognised whatever id the
    // line carries, or none.
    if (parsed->contains("startup_error") && (*parsed)["startup_error"].is_string() &&
        !(*parsed)["startup_error"].get<std::string>().empty())
      throw RenderChildError("render_child_unavailable", (*parsed)["startup_error"].get<std::string>());
    if (!parsed->contains("id") || !(*parsed)["id"].is_number_integer() || (*parsed)["id"].get<int64_t>() != id)
      continue;
    return *parsed;
  }
}

Json RenderHost::request(const std::string& op, Json fields, std::optional<double> timeout_opt, const Verify& verify) {
  const double timeout = timeout_opt.value_or(opt_.default_timeout);
  // Infinity, NaN and values of 0 or less become an empty span, not an endless wait; an infinity
  // cannot be converted to clock ticks.
  const auto span = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(std::isfinite(timeout) && timeout > 0 ? timeout : 0.0));
  auto deadline = Clock::now() + span;
  if (t_slot_wait) {
    // Background work takes its turn however long the queue is.
    wait_for_turn(*t_slot_wait);
    deadline = Clock::now() + span;
  } else {
    if (!slots_.try_acquire())
      throw RenderChildError("render_queue_full", "render child 忙：已有 " + std::to_string(opt_.max_waiting) +
                                                      " 个请求在排队（上限 max_waiting）");
  }
  // Declared before the lock, so it is destroyed after it: lock_ is released first, then the slot.
  // The slot is held while the request runs, not just while it waits.
  struct SlotGuard {
    std::counting_semaphore<>& s;
    ~SlotGuard() { s.release(); }
  } slot_guard{slots_};
  // Waiting here uses up the request's own time: with a timeout of 60 s and 45 s spent behind
  // others, 15 s remain for the child. Giving up here leaves the child alone, since it is busy
  // with another caller's request.
  if (!t_slot_wait && !lock_.try_lock_until(deadline)) {
    throw RenderChildError("render_child_timeout",
                           "等待 render child 空闲超过 " + fmt_seconds(timeout) + "s（child 未被打断）");
  }
  std::lock_guard<std::timed_mutex> lock(lock_, std::adopt_lock);
  ++requests_;
  // A child found ending before the request goes out (killed from outside
  // between two requests, its end not yet seen) is replaced first; one that
  // was ending all the same and never read the request gets it once more,
  // on a fresh child. One that read it and died is that request's failure.
  for (bool first = true;; first = false) {
    // Outside the try block: a failed spawn goes straight to the caller and is not tried again.
    ensure_child();
    std::string line;
    bool written = false;
    try {
      Json req = Json::object();
      int64_t id = ++last_id_;
      req["id"] = id;
      req["op"] = op;
      // Copied after id and op, so a field with either name would overwrite it; callers must not
      // use those two names.
      for (auto& [k, v] : fields.items()) req[k] = v;
      // The newline ends a request, so the JSON must stay on one line. The variable lives outside
      // the try block because the handler compares its size with what is left in the pipe.
      line = core::dump_json(req, {core::DumpOptions::Separators::Compact, -1, true, false});
      line.push_back('\n');
      if (!core::write_no_sigpipe(child_->stdin_fd(), line))
        throw RenderChildError("render_child_died", std::string("write failed: ") + std::strerror(errno));
      written = true;
      Json reply = receive(id, deadline, timeout);
      bool ok = reply.contains("ok") && reply["ok"].is_boolean() && reply["ok"].get<bool>();
      if (ok) {
        // Runs inside the try block, so a protocol error thrown by the check also replaces the
        // child.
        if (verify) verify(reply);
        return reply;
      }
      std::string code, message;
      if (reply.contains("error") && reply["error"].is_object()) {
        code = core::json_str(reply["error"], "code");
        message = core::json_str(reply["error"], "message");
      }
      if (!renderchild::is_error_code(code)) code = "render_failed";
      throw RenderChildError(code, message);
    } catch (const RenderChildError& e) {
      const std::string& c = e.code();
      // Sends again only if the write failed or the whole line still sits in the pipe. For a line
      // of 120 bytes, 120 unread means the child never took it; 0 means it did, and the request
      // fails. The second attempt keeps the first one's deadline.
      if (first && c == "render_child_died" && !stopping() && child_ &&
          (!written || unread_bytes(child_->stdin_fd()) == line.size())) {
        kill_and_reap();
        continue;
      }
      // After these codes the stream can no longer be relied on to match requests, so the child
      // goes. Other codes, such as render_failed, are ordinary answers and leave it running for
      // the next request.
      if (c == "render_child_timeout" || c == "render_child_died" || c == "render_child_protocol" ||
          c == "render_child_unavailable") {
        kill_and_reap();
        if (c == "render_child_unavailable")
          throw CandidatePackagesMissing(
              "render core native libraries (PDF rasteriser, PDF object model) failed to load in the render child: " +
              e.message());
      }
      throw;
    }
  }
}

Json RenderHost::ping(std::optional<double> timeout) { return request("ping", Json::object(), timeout); }

namespace {
Json page_fields(const std::string& pdf, int page) {
  Json f = Json::object();
  f["pdf"] = pdf;
  f["page"] = page;
  return f;
}
}  // namespace

Json RenderHost::probe(const std::string& pdf, int page, std::optional<double> timeout) {
  return request("probe", page_fields(pdf, page), timeout);
}
Json RenderHost::size(const std::string& pdf, int page, std::optional<double> timeout) {
  return request("size", page_fields(pdf, page), timeout);
}
std::vector<SizeAnswer> RenderHost::sizes(const std::vector<std::string>& pdfs, int page,
                                          std::optional<double> timeout) {
  // Nothing to ask: returns without taking a slot or starting a child.
  if (pdfs.empty()) return {};
  Json items = Json::array();
  for (const auto& pdf : pdfs) items.push_back(page_fields(pdf, page));
  Json fields = Json::object();
  fields["items"] = std::move(items);
  // A reply without one object per file is a broken protocol: the child is
  // replaced like after any other protocol fault.
  auto verify = [n = pdfs.size()](const Json& reply) {
    // Answers are matched to files by position alone, so the count must agree. Each "ok" must be a
    // boolean because the loop after the request reads it unchecked.
    if (!reply.contains("results") || !reply["results"].is_array() || reply["results"].size() != n)
      throw RenderChildError("render_child_protocol", "sizes: results do not match the items");
    for (const auto& r : reply["results"])
      if (!r.is_object() || !r.contains("ok") || !r["ok"].is_boolean())
        throw RenderChildError("render_child_protocol", "sizes: a result is not an answer");
  };
  Json reply = request("sizes", std::move(fields), timeout, verify);
  std::vector<SizeAnswer> out;
  out.reserve(pdfs.size());
  for (auto& r : reply["results"]) {
    SizeAnswer a;
    if (r["ok"].get<bool>()) {
      a.reply = std::move(r);
    } else {
      if (r.contains("error") && r["error"].is_object()) {
        a.code = core::json_str(r["error"], "code");
        a.message = core::json_str(r["error"], "message");
      }
      if (!renderchild::is_error_code(a.code)) a.code = "render_failed";
    }
    out.push_back(std::move(a));
  }
  return out;
}
Json RenderHost::inspect(const std::string& pdf, int page, std::optional<double> timeout) {
  return request("inspect", page_fields(pdf, page), timeout);
}

// Refuses bad options and oversized rasters before a file is created or a slot taken. Then it
// reserves a pixel file, sends the request and builds the buffer inside the verify callback.
RasterBuffer RenderHost::render(const std::string& pdf, const RenderOptions& o) {
  // Equal means both given or both missing; exactly one is allowed.
  if (o.width_px.has_value() == o.dpi.has_value()) throw RenderChildError("bad_request", "width_px 与 dpi 二选一");
  std::optional<std::pair<int64_t, int64_t>> full;
  if (o.width_px) {
    int64_t w = *o.width_px;
    if (w <= 0) throw RenderChildError("bad_request", "width_px must be positive");
    if (o.page_size_pt) {
      auto [pw, ph] = *o.page_size_pt;
      // Height follows the page's proportions: 595×842 pt at width 1000 gives 1415.1, rounded to
      // 1415, so 1,415,000 pixels are held against the limit. A very flat page still counts one
      // row.
      int64_t h = std::max<int64_t>(1, static_cast<int64_t>(std::nearbyint(ph * static_cast<double>(w) / pw)));
      if (w * h > opt_.max_pixels)
        throw RenderChildError("pixel_budget_exceeded",
                               std::to_string(w) + "×" + std::to_string(h) + " > " + std::to_string(opt_.max_pixels));
    } else if (static_cast<double>(w) * w > 4.0 * opt_.max_pixels) {
      // The height is unknown here, so only widths whose square exceeds four times the limit are
      // refused: with a limit of 1,000,000, widths up to 2000 pass. The child receives max_pixels
      // as well.
      throw RenderChildError("pixel_budget_exceeded", "width_px " + std::to_string(w) + " 超出像素上限 " +
                                                          std::to_string(opt_.max_pixels));
    }
  } else {
    double dpi = *o.dpi;
    // Written as a negation so that NaN is refused too.
    if (!(dpi > 0) || !std::isfinite(dpi)) throw RenderChildError("bad_request", "dpi must be positive");
    if (o.page_size_pt) {
      full = renderchild::dpi_size(o.page_size_pt->first, o.page_size_pt->second, dpi);
      int64_t fw = full->first, fh = full->second;
      if (!o.band) {
        if (fw * fh > opt_.max_pixels)
          throw RenderChildError("pixel_budget_exceeded", std::to_string(fw) + "×" + std::to_string(fh) + " > " +
                                                              std::to_string(opt_.max_pixels));
      } else {
        if (fw * fh > opt_.max_total_pixels)
          throw RenderChildError("pixel_budget_exceeded", "整页 " + std::to_string(fw) + "×" + std::to_string(fh) +
                                                              " > " + std::to_string(opt_.max_total_pixels));
        // A band is drawn with extra rows above and below, and these count against max_pixels. The
        // whole page is held to the separate max_total_pixels.
        int64_t rows = o.band->second + 2 * renderchild::BAND_OVERLAP;
        if (fw * rows > opt_.max_pixels)
          throw RenderChildError("pixel_budget_exceeded", "行带 " + std::to_string(fw) + "×" + std::to_string(rows) +
                                                              "（含上下重叠）> " + std::to_string(opt_.max_pixels));
      }
    }
  }
  if (o.band && o.width_px) throw RenderChildError("bad_request", "条带只给按 dpi 的导出，不给按宽的预览");

  // The user's pixels: in the private scratch folder unless one is given.
  fs::path dir = opt_.scratch_dir.empty() ? core::private_temp_dir() : fs::path(opt_.scratch_dir);
  {
    // Before it writes, at most once a minute: the folder may be large.
    static std::atomic<double> last_sweep{0};
    const double now = core::monotonic_seconds();
    double last = last_sweep.load();
    // Of several threads that read the same old time, the exchange lets one do the sweep. The
    // minute is shared by all hosts of the process, whatever their folder.
    if (now - last >= 60 && last_sweep.compare_exchange_strong(last, now)) sweep_pixel_files(dir);
  }
  fs::path tmp;
  for (int attempt = 0;; ++attempt) {
    // "render-<random>.rgba.<pid>.<seq>.tmp": the engine's pid names the
    // owner, so that a later engine removes what a killed one left.
    static std::atomic<unsigned long long> seq{0};
    tmp = dir / ("render-" + core::random_hex(8) + ".rgba." + std::to_string(::getpid()) + "." +
                 std::to_string(++seq) + ".tmp");
    // O_EXCL makes the name ours or fails, and mode 0600 keeps other users out. The file is closed
    // at once because the child gets its path, not a descriptor.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    // Only a name already taken is worth another try with a new one; the tenth failure is
    // reported.
    if (errno != EEXIST || attempt > 8)
      throw RenderChildError("render_failed", "cannot create a pixel file in " + dir.string() + ": " +
                                                  std::strerror(errno));
  }
  // Removes the file and its ".part" on success and on a throw alike; a missing one is no error.
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code ec;
      fs::remove(p, ec);
      fs::remove(fs::path(p.string() + ".part"), ec);
    }
  } cleanup{tmp};

  Json f = Json::object();
  f["pdf"] = pdf;
  f["out"] = tmp.string();
  f["page"] = o.page;
  f["width_px"] = o.width_px ? Json(*o.width_px) : Json(nullptr);
  f["dpi"] = o.dpi ? Json(*o.dpi) : Json(nullptr);
  f["transparent"] = o.transparent;
  f["max_pixels"] = opt_.max_pixels;
  if (o.band) {
    f["band_y0"] = o.band->first;
    f["band_rows"] = o.band->second;
    f["band_overlap"] = renderchild::BAND_OVERLAP;
    f["max_total_pixels"] = opt_.max_total_pixels;
  }
  std::optional<RasterBuffer> result;
  auto verify = [&](const Json& r) {
    auto bad = [](const std::string& m) { throw RenderChildError("render_child_protocol", m); };
    // The pixel file is used in place through a read-only mapping; the
    // mapping outlives the file, which is removed when this request ends.
    std::shared_ptr<const core::MappedFile> mapped;
    try {
      // Mapped before the reply is checked, because the file's real size is what the reply's
      // "bytes" must equal.
      mapped = std::make_shared<const core::MappedFile>(tmp);
    } catch (const std::system_error&) {
      bad("the child reported success but the pixel file cannot be read");
    }
    const std::string_view data = mapped->bytes();
    if (!r.contains("bytes") || !r["bytes"].is_number_integer()) bad("the reply's bytes is not a number");
    if (r["bytes"].get<int64_t>() != static_cast<int64_t>(data.size()))
      bad("bytes " + std::to_string(r["bytes"].get<int64_t>()) + " but the pixel file holds " +
          std::to_string(data.size()));
    auto num = [&](const char* k) -> int64_t {
      if (!r.contains(k) || !r[k].is_number_integer()) bad(std::string("the reply's ") + k + " is not a number");
      return r[k].get<int64_t>();
    };
    if (o.band && (num("band_y0") != o.band->first || num("height") != o.band->second))
      bad("band (" + std::to_string(num("band_y0")) + ", " + std::to_string(num("height")) + ") was not the one asked");
    // full is known only when the caller gave the page size; without it a band's page dimensions
    // are not compared.
    if (o.band && full && (num("width") != full->first || num("full_height") != full->second))
      bad("page size " + std::to_string(num("width")) + "×" + std::to_string(num("full_height")) + " differs from " +
          std::to_string(full->first) + "×" + std::to_string(full->second));
    int64_t w = num("width"), h = num("height"), c = num("channels"), s = num("stride");
    try {
      // data points into the mapping, so the mapping is handed over with it.
      result.emplace(RasterBuffer::from_view(static_cast<int>(w), static_cast<int>(h), static_cast<int>(c), mapped,
                                             data, static_cast<size_t>(s), o.dpi));
    } catch (const RasterError& e) {
      bad(std::string("the pixel file does not form a raster: ") + e.what());
    }
  };
  // request() returns only after verify has run without throwing, so result is set by then.
  request("render", f, o.timeout, verify);
  return std::move(*result);
}

// Waits for lock_, so a running request ends first. The host stays usable: its next request starts
// a fresh child.
void RenderHost::close(double timeout) {
  std::lock_guard<std::timed_mutex> lock(lock_);
  if (!child_) return;
  if (!child_->poll()) {
    Json req = Json::object();
    req["id"] = ++last_id_;
    req["op"] = "close";
    std::string line = core::dump_json(req, {core::DumpOptions::Separators::Compact, -1, true, false}) + "\n";
    // The reply to "close" is not read; only the child's exit is awaited, and one still running
    // after the timeout is killed below.
    if (core::write_no_sigpipe(child_->stdin_fd(), line))
      child_->wait_for(std::chrono::milliseconds(static_cast<int64_t>(timeout * 1000)));
  }
  kill_and_reap();
}

std::shared_ptr<RenderHost> RenderHost::shared() {
  std::lock_guard<std::mutex> g(g_shared_mu);
  if (g_exit_done || g_stopping->load()) throw RenderChildError("render_child_died", "render host is shutting down");
  if (!g_shared) {
    g_shared = std::make_shared<RenderHost>();
    // Set while g_shared_mu is held and before the pointer is handed out, so no caller sees a
    // shared host without its flag.
    g_shared->stopping_ = g_stopping;
    g_registry.push_back(g_shared);
  }
  return g_shared;
}

void RenderHost::shutdown_shared() {
  std::shared_ptr<RenderHost> h;
  {
    std::lock_guard<std::mutex> g(g_shared_mu);
    // Taken out under the mutex but closed after it, so a slow close does not block shared().
    h = std::move(g_shared);
    g_shared.reset();
  }
  if (h) h->close();
}

// The order matters: the flag first, then the markers, then the closes. Without the first two,
// close() could wait for lock_ until a sleeping request reached its deadline.
void RenderHost::shutdown_shared_for_exit() {
  std::lock_guard<std::mutex> exit_guard(g_exit_mu);
  std::vector<std::shared_ptr<RenderHost>> hosts;
  {
    std::lock_guard<std::mutex> g(g_shared_mu);
    g_stopping->store(true);
    g_exit_done = true;
    for (auto& w : g_registry)
      if (auto h = w.lock()) hosts.push_back(h);
    g_registry.clear();
    g_shared.reset();
  }
  for (auto& h : hosts) h->push_end_marker();
  std::exception_ptr first;
  for (auto& h : hosts) {
    try {
      h->close();
    } catch (...) {
      // The first error is kept and thrown at the end, so one failing host does not leave the
      // others open.
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

int RenderHost::selftest() {
  try {
    // A host of its own, not the shared one, so the test works apart from the shared state.
    RenderHost host;
    Json reply = host.ping();
    std::printf("%s\n", core::dump_compact(reply).c_str());
    std::fflush(stdout);
    host.close();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}

}  // namespace quorvel::rendercore

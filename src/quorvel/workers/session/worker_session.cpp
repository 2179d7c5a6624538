/*
 * Prepares a worker session's folders and launch description, keeps the state that a build leaves
 * behind, shapes render and export requests, and checks the files and results that the worker
 * answers with. prepare_folders() has to run before prepare_launch(), which uses the folders it
 * sets. record_build() replaces the records of the previous build, and rethrow_build_failure()
 * marks a failed one and passes the error on. A PNG path goes through checked_png() and is judged
 * again in read_png(). The acquire purpose belongs to a thread, while budgets, the supervised
 * factory and the path probe are shared by the process behind mutexes.
 */
#include "quorvel/workers/session/worker_session.h"

#include <poll.h>
#include <signal.h>

#include "core/atomicio.h"
#include "core/hashing.h"
#include "core/log.h"
#include "core/makefolders.h"
#include "core/patchcanon.h"
#include "core/strutil.h"
#include "quorvel/capture/figcapture.h"
#include "quorvel/capture/previews.h"
#include "quorvel/envs/factrecord.h"
#include "quorvel/envs/runtime.h"
#include "quorvel/project/trial/pathignore.h"
#include "quorvel/workers/runs/databinding.h"
#include "quorvel/workers/runs/interpreterversion.h"
#include "quorvel/workers/runs/lastrun.h"
#include "quorvel/workers/wire/sessionlog.h"
#include "quorvel/workers/wire/worker_error.h"
#include "quorvel/workers/session/worker_services.h"

#include <algorithm>
#include <cmath>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvel::pool {

namespace {
constexpr const char* WORKER_SESSION_LOGGER = "quorvel.pool";
using Clock = std::chrono::steady_clock;


// Each thread starts as foreground; a thread started inside an AcquirePurpose scope does not
// inherit the purpose.
thread_local std::string t_purpose = PURPOSE_FOREGROUND;

std::mutex budgets_mu;
Budgets current_budgets;
}  // namespace

// Lists two of the three purposes that AcquirePurpose accepts; PURPOSE_PREWARM is not among them.
const std::vector<std::string> PURPOSES = {PURPOSE_FOREGROUND, PURPOSE_NEIGHBOUR};

// Sets the thread's purpose for a scope and remembers the one before, so scopes can nest. The
// check comes before the assignment, so a refused purpose leaves the current one as it was.
AcquirePurpose::AcquirePurpose(const std::string& purpose) : previous_(t_purpose) {
  if (purpose != PURPOSE_FOREGROUND && purpose != PURPOSE_NEIGHBOUR && purpose != PURPOSE_PREWARM)
    throw std::invalid_argument("unknown acquire purpose: " + purpose);
  t_purpose = purpose;
}
// Must run on the thread that created the object and in reverse order of creation, or the wrong
// purpose is put back.
AcquirePurpose::~AcquirePurpose() { t_purpose = previous_; }
std::string current_purpose() { return t_purpose; }

// Only foreground work refreshes `last_used`; neighbour and prewarm requests do not make a session
// look recently used.
void note_dispatch(WorkerSession& session) {
  if (t_purpose == PURPOSE_FOREGROUND) session.last_used = core::now_seconds();
}

Budgets budgets() {
  std::lock_guard<std::mutex> lk(budgets_mu);
  return current_budgets;
}
void set_budgets(const Budgets& b) {
  std::lock_guard<std::mutex> lk(budgets_mu);
  current_budgets = b;
}

// -------------------------------------------------------------- timings

void merge_timings(Json& reply, double queue_wait_ms, double total_ms) {
  if (!reply.contains("timings") || !reply["timings"].is_object()) reply["timings"] = Json::object();
  Json& t = reply["timings"];
  // A queue wait already in the reply is kept, but the total is overwritten: 4 and 90 merged with
  // 10 and 120 gives a wait of 4 and a total of 120.
  if (!t.contains("queue_wait_ms")) t["queue_wait_ms"] = core::round_places(queue_wait_ms, 3);
  t["total_ms"] = core::round_places(total_ms, 3);
}

void fold_build_timings(Json& reply, const std::optional<Json>& build_reply) {
  // Without a build in this request the reply is left untouched, not even given an empty
  // `timings`.
  if (!build_reply || !build_reply->is_object()) return;
  auto timings = build_reply->find("timings");
  if (timings == build_reply->end() || !timings->is_object()) return;
  const Json* build = &*timings;
  if (!reply.contains("timings") || !reply["timings"].is_object()) reply["timings"] = Json::object();
  Json& t = reply["timings"];
  for (const char* k : {"script_exec_ms", "script_build_ms"})
    if (build->contains(k)) t[k] = (*build)[k];
  // Renamed, so that the build's total does not collide with the reply's own `total_ms`.
  if (build->contains("total_ms")) t["build_total_ms"] = (*build)["total_ms"];
}

// The wait is the time from before the lock was requested until it was held. Members are
// initialised in the order the class declares them, so that order must remain arrival, lock, wait.
FigureHold::FigureHold(WorkerSession& session)
    : arrived_(Clock::now()),
      lock_(session.figure_mu),
      waited_ms_(std::chrono::duration<double, std::milli>(Clock::now() - arrived_).count()) {}

// Adds the wait for the figure lock to both numbers: with 2 and 50 in the reply and 30 ms waited,
// they become 32 and 80. Call it after merge_timings(), which would overwrite the corrected total.
void FigureHold::count_in(Json& reply) const {
  if (!reply.contains("timings") || !reply["timings"].is_object()) reply["timings"] = Json::object();
  Json& t = reply["timings"];
  for (const char* key : {"queue_wait_ms", "total_ms"}) {
    // A missing or non-numeric entry counts as 0.
    const double had = t.contains(key) && t[key].is_number() && !t[key].is_boolean() ? t[key].get<double>() : 0;
    t[key] = core::round_places(had + waited_ms_, 3);
  }
}

// Ids come from a counter and are not handed out again after a removal, so an old id cannot remove
// a newer listener.
int ProgressListeners::add(Listener l) {
  std::lock_guard<std::mutex> lk(mu_);
  listeners_.emplace_back(next_, std::move(l));
  return next_++;
}

// An unknown id changes nothing. A note_growth() already under way works on its own copy of the
// list, so the listener may still be called after this returns.
void ProgressListeners::remove(int id) {
  std::lock_guard<std::mutex> lk(mu_);
  listeners_.erase(std::remove_if(listeners_.begin(), listeners_.end(), [&](auto& p) { return p.first == id; }),
                   listeners_.end());
}

void ProgressListeners::note_growth(double now) {
  std::vector<Listener> ls;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // With no listeners `last_` stays as it was, so growth that nobody heard does not hold back
    // the first notice to a new listener.
    if (listeners_.empty() || now - last_ < PROGRESS_EMIT_INTERVAL) return;
    last_ = now;
    for (auto& [id, l] : listeners_) ls.push_back(l);
  }
  // Called without the lock, so a listener may add or remove listeners itself. What one listener
  // throws is logged and does not keep the others from being called.
  for (auto& l : ls) {
    try {
      l(now);
    } catch (const std::exception& e) {
      log::debug(WORKER_SESSION_LOGGER, "build 进度回调失败: %s", e.what());
    } catch (...) {
      log::debug(WORKER_SESSION_LOGGER, "build 进度回调失败");
    }
  }
}

void ProgressListeners::note_growth() { note_growth(core::monotonic_seconds()); }

// ---------------------------------------------------------- EngineWorker

WorkerSession::WorkerSession(const WorkerOptions& o)
    : script_name(o.script_name),
      figures_dir(o.figures_dir),
      entry(o.entry),
      artifact_source(o.artifact_source),
      write_roots(o.write_roots),
      run(o.run),
      execution_replaces_current(o.execution_replaces_current.value_or(!o.base_dir.has_value())),
      generation(o.generation) {}

WorkerSession::~WorkerSession() = default;

namespace {
// Counts sessions with at least one capture pending, not the captures themselves.
std::atomic<int> g_sessions_capturing{0};
}  // namespace

int sessions_with_captures_pending() { return g_sessions_capturing.load(); }

void WorkerSession::capture_queued() {
  std::lock_guard<std::mutex> g(capture_mu_);
  // Only the step from 0 to 1 counts the session. With two captures queued the global count rises
  // by 1, and it falls again when the second one is over.
  if (captures_++ == 0) ++g_sessions_capturing;
}

void WorkerSession::capture_over() {
  {
    std::lock_guard<std::mutex> g(capture_mu_);
    // A surplus call is ignored, so the count cannot go below zero or take the session off the
    // global count twice.
    if (captures_ == 0) return;
    if (--captures_ == 0) --g_sessions_capturing;
  }
  capture_cv_.notify_all();
}

int WorkerSession::captures_pending() const {
  std::lock_guard<std::mutex> g(capture_mu_);
  return captures_;
}

// True once nothing is pending, at once if that is already so; false when the time runs out first.
// It does not keep new captures from being queued.
bool WorkerSession::wait_for_captures(double timeout_s) const {
  std::unique_lock<std::mutex> g(capture_mu_);
  return capture_cv_.wait_for(g, std::chrono::duration<double>(timeout_s), [this] { return captures_ == 0; });
}

void WorkerSession::timed(const char* segment, const std::function<void()>& f) {
  auto t0 = Clock::now();
  f();
  // Adds to the segment, because "fingerprint_ms" is timed once in prepare_folders() and twice in
  // prepare_launch(). If `f` throws, its time is not recorded.
  timings_ms[segment] += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The worker's statement about its interpreter may stand at the top of a reply or inside its
// `error` object, so failed replies are judged too. Without a statement there is nothing to judge.
std::optional<WorkerError> WorkerSession::interpreter_said(const Json& reply) {
  const Json* said = core::json_member(reply, "interpreter");
  if (!said) {
    const Json* err = core::json_member(reply, "error");
    if (err && err->is_object()) said = core::json_member(*err, "interpreter");
  }
  if (!said || !said->is_object()) return std::nullopt;
  const Json& pid = said->value("pid", Json(nullptr));
  const auto group = child_pid();
  // Looked up by the engine from the stated process id and the child's own id, not taken from the
  // reply. It stays empty if either id is missing.
  std::string ran;
  if (pid.is_number_integer() && group)
    ran = factrecord::executable_in_group(static_cast<long>(pid.get<long long>()), static_cast<long>(*group));
  auto judged = services().interpreter_reported(
      figures_dir, python, Json{{"ran", ran}, {"executable", core::json_str(*said, "executable")}});
  // The service is not told the script, so the error gets its name here.
  if (judged) judged->script_name = script_name;
  return judged;
}

void WorkerSession::prepare_folders(const WorkerOptions& o) {
  const Services& svc = services();
  // 1. The session folder.
  if (artifact_source && !artifact_source->is_object())
    throw WorkerError("selected-artifact context must be an object", "", "artifact_source_unavailable");
  // A base folder given by the caller replaces the shared one that is derived from project and
  // script.
  base = o.base_dir ? *o.base_dir : svc.session_folder(figures_dir, script_name);
  core::makefolders::make(base);
  out_dir = base / "out";
  sandbox = base / "sandbox";
  export_dir = base / "export";
  log_path = base / "worker.log";
  for (const auto& d : {out_dir, sandbox, export_dir}) core::makefolders::make(d);
  std::error_code ec;
  // Marks the folder as just used even if it existed before. A failure lands in `ec` and does not
  // stop the session.
  fs::last_write_time(base, fs::file_time_type::clock::now(), ec);
  // 2. Records.
  timed("fingerprint_ms", [&] {
    std::string rel;
    try {
      rel = figcapture::normalize_relative_script(Json(script_name));
    } catch (...) {
      // A name that cannot be normalised is used as it stands, so the hash is still attempted.
      rel = script_name;
    }
    auto bytes = atomicio::try_read_file(fs::path(figures_dir) / rel);
    // An unreadable script leaves the hash empty and raises no error at this point.
    script_sha1 = bytes ? core::sha1_hex(*bytes) : "";
  });
  last_used = core::now_seconds();
}

// Works out all that starting the worker needs. The interpreter comes first, because the overlay,
// the facts and the environments are all asked for by its path.
WorkerLaunch WorkerSession::prepare_launch(const WorkerOptions& o) {
  const Services& svc = services();
  WorkerLaunch l;
  // 4. The interpreter.
  ResolvedInterpreter ri;
  timed("resolve_python_ms", [&] { ri = svc.resolve_for_worker(figures_dir, script_name, o.pinned); });
  python = ri.python;
  python_source = ri.source;
  // Refused before the environment is probed, so an unsupported interpreter costs no further work.
  interpreterversion::refuse_unsupported_python(python, python_source, script_name);
  // 5, 6. Environment facts and the overlay.
  timed("env_probe_ms", [&] {
    // The overlay has to be known before the facts, which include its key.
    env_overlay = svc.overlay_for(figures_dir, python, o.pinned);
    Json facts = svc.env_facts(python, env_overlay);
    python_generation = core::json_str(facts, "generation");
    launch_context = core::json_str(facts, "launch_context");
    python_env_state = core::json_str(facts, "env_state");
    launcher_facts = facts.is_object() && facts.contains("launcher") && facts["launcher"].is_object()
                         ? facts["launcher"]
                         : Json(nullptr);
    env_overlay_key = core::json_str(facts, "overlay_key");
  });
  // 7. Child environment and runtime arguments.
  l.bundled = python_source == "bundled";
  l.child = svc.worker_env(python, python_source, std::nullopt);
  // The same service is asked twice: without a base for `child`, and with an empty base for
  // `delta`, which goes into the execution description as `a.env`.
  l.delta = svc.worker_env(python, python_source, Environment{});
  std::vector<std::string> runtime_args = runtime::worker_args(l.bundled);
  // 8. Remap rules.
  Json rules = Json::array();
  timed("fingerprint_ms", [&] {
    // Rules and generation come from one call, so the stored number belongs to exactly these
    // rules.
    auto snap = svc.remap_snapshot(figures_dir);
    remap_generation = snap.first;
    rules = snap.second;
  });
  // 9. The execution description.
  execsetup::SafeArgs a;
  a.interpreter = python;
  a.sandbox = sandbox.string();
  a.env = l.delta;
  a.cwd_mode = svc.workdir_mode(figures_dir, script_name);
  a.input_remap = rules;
  a.write_roots = write_roots;
  a.ignored_paths = pathignore::paths_for(figures_dir);
  auto kw = execsetup::run_kwargs(run);
  a.argv = kw.argv;
  a.run_config = kw.run_config;
  spec.emplace(execsetup::safe_spec(script_name, figures_dir, entry, a));
  // What the run's receipt checks against: the grant and the data binding
  // as they were before the script ran.
  timed("fingerprint_ms", [&] {
    run_grant = svc.workdir_grant(figures_dir);
    try {
      run_binding = databinding::binding_for(fs::path(figures_dir) / script_name, figures_dir, a.cwd_mode);
    } catch (const std::exception&) {
      // A failed data binding is stored as null and the launch goes on. An error from the grant
      // lookup above is not caught here and ends the launch.
      run_binding = nullptr;
    }
  });
  l.argv = execsetup::worker_argv(*spec, svc.worker_script().string(), out_dir.string(), runtime_args);
  return l;
}


// Call this only from inside a catch block: the bare `throw` needs a current exception, and
// without one the program terminates. It does not return normally.
void WorkerSession::rethrow_build_failure() {
  build_failed = true;
  last_build_source_sha256.reset();
  std::string code = "worker_error";
  bool ran = true;
  try {
    // Thrown again only to learn its type. A WorkerError supplies its own code if it has one;
    // anything else keeps "worker_error" and counts as having run.
    throw;
  } catch (const WorkerError& e) {
    if (!e.code().empty()) code = e.code();
    // Only the JSON value true sets a flag; a missing key or a text such as "true" does not.
    auto flag = [&](const char* k) { return e.extra.is_object() && e.extra.value(k, Json(false)) == Json(true); };
    // An evicted or retired session never sent the build.
    ran = !flag("evicted") && !flag("retired");
  } catch (...) {
  }
  // Every build the stopped session was to run ends so, also one queued
  // behind the stopped one (the session itself is gone).
  if (stopped_by_user.load()) {
    lastrun::note(figures_dir, script_name, SCRIPT_STOPPED);
    throw WorkerError("脚本在等你作答时被你停下了，这次运行没有画出图。", "", SCRIPT_STOPPED, "", script_name);
  }
  if (ran) lastrun::note(figures_dir, script_name, code);
  // The inner handlers have ended, so the current exception is again the caller's, and it goes on
  // with its type and contents intact.
  throw;
}

// Takes over the reply of a successful build. Optional records are reset before they are read, so
// a field absent from this reply does not keep its value from an earlier build.
void WorkerSession::record_build(const Json& reply) {
  const Services& svc = services();
  build_failed = false;
  if (previews::preview_dir_poisoned(out_dir)) previews::clear_preview_poison(out_dir);
  auto list_or_empty = [&](const char* k) {
    return reply.contains(k) && reply[k].is_array() ? reply[k] : Json::array();
  };
  last_build_descriptors = list_or_empty("descriptors");
  last_build_pdf_pages = list_or_empty("pdf_pages");
  last_build_runtime.reset();
  if (reply.contains("runtime") && reply["runtime"].is_object()) last_build_runtime = reply["runtime"];
  last_build_probe_misses.reset();
  if (reply.contains("probe_misses") && reply["probe_misses"].is_array()) last_build_probe_misses = reply["probe_misses"];
  last_build_execution_id.reset();
  if (reply.contains("execution_id") && reply["execution_id"].is_string())
    last_build_execution_id = reply["execution_id"].get<std::string>();
  // Null when the reply has no such field; unlike its neighbours, the value is taken without a
  // type check.
  last_build_artifact_probe = reply.value("artifact_probe", Json(nullptr));
  last_build_script_inputs = Json::array();
  if (reply.contains("script_inputs") && reply["script_inputs"].is_array())
    for (const auto& i : reply["script_inputs"])
      if (i.is_object()) last_build_script_inputs.push_back(i);
  last_build_source_sha256.reset();
  build_source_signature.reset();
  if (reply.contains("source_sha256") && reply["source_sha256"].is_string())
    last_build_source_sha256 = reply["source_sha256"].get<std::string>();
  try {
    svc.inputs_finished(*this, last_build_script_inputs);
  } catch (...) {
    // The input service can still reject the build by throwing. The session then counts as failed
    // and not built, and its descriptors, pages and source hash are withdrawn.
    built = false;
    build_failed = true;
    last_build_descriptors = Json::array();
    last_build_pdf_pages = Json::array();
    last_build_source_sha256.reset();
    throw;
  }
  // A fresh build carries no patches, so the hash is that of an empty list, and the hashes of
  // earlier renders no longer apply to any figure.
  last_patch_hash = patchspec::patch_hash(Json::array());
  last_patch_hash_by_stem.clear();
  lastrun::note(figures_dir, script_name, "");
  // Set last: whoever sees a built session sees the records of its build.
  built = true;
  // The build is already valid here, so a standard exception while its run records are written is
  // logged and does not fail it.
  try {
    svc.build_recorded(*this, reply);
  } catch (const std::exception& e) {
    log::warning(WORKER_SESSION_LOGGER, "运行记录没能写下: %s", e.what());
  }
}

Json WorkerSession::render_args(const Json& patches, std::optional<int> preview_dpi, bool inline_svg) {
  Json a = Json::object();
  a["patches"] = patches;
  // A preview resolution of 0 is treated like none given, and the key is left out.
  if (preview_dpi && *preview_dpi != 0) a["preview_dpi"] = *preview_dpi;
  if (inline_svg) a["inline_svg"] = true;
  return a;
}

Json WorkerSession::export_args(const Json& patches, const std::string& path, const std::string& fmt, int dpi,
                                const ExportOptions& opts) {
  Json a = Json::object();
  a["patches"] = patches;
  a["path"] = path;
  a["format"] = fmt;
  a["dpi"] = dpi;
  // Optional keys are sent only when set, so a plain export carries just the four keys above.
  if (opts.svg_path) a["svg_path"] = *opts.svg_path;
  if (opts.require_built) a["require_built"] = true;
  if (opts.snapshot_only) a["snapshot_only"] = true;
  if (opts.svg_fonttype) a["svg_fonttype"] = *opts.svg_fonttype;
  if (opts.svg_text_path) a["svg_text_path"] = *opts.svg_text_path;
  if (opts.script_dpi) a["script_dpi"] = true;
  // The two keys go together: a background export answers through the named pipe.
  if (opts.result_fifo) {
    a["background"] = true;
    a["result_fifo"] = *opts.result_fifo;
  }
  return a;
}

namespace {

// The read end of a named pipe in a folder, removed with it.
struct ResultPipe {
  fs::path path;
  int fd = -1;
  // On any failure `fd` stays -1, which callers test. If the pipe could not be made, the path is
  // cleared and the destructor has nothing to remove.
  explicit ResultPipe(const fs::path& folder) {
    path = folder / (".export-reply-" + core::random_hex(8) + ".fifo");
    if (::mkfifo(path.c_str(), 0600) != 0) {
      path.clear();
      return;
    }
    // Non-blocking, because a blocking open would wait for a writer. The read end exists before
    // the worker learns the path, so the writer's open need not wait either.
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }
  ~ResultPipe() {
    if (fd >= 0) ::close(fd);
    std::error_code ec;
    if (!path.empty()) fs::remove(path, ec);
  }
  // Everything written until the last writer closes; nothing on a timeout.
  std::optional<std::string> read_all(double timeout_s) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        continue;
      }
      // End of data: no writer holds the pipe. read() also gives 0 before the first writer has
      // opened it, so call this only once the writing side has it open.
      if (n == 0) return out;
      if (errno == EINTR) continue;
      // Another read error ends the reading with what has arrived; the caller's JSON parsing
      // decides whether that is enough.
      if (errno != EAGAIN && errno != EWOULDBLOCK) return out;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      // Waits in steps of at most a second: with 2500 ms left, up to 1000, 1000 and 500. The
      // result of poll is not needed, since the next read shows whether data came.
      struct pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    }
  }
};

}  // namespace

// Runs an export in the background where possible and waits for its result on a pipe beside the
// target file. The caller still gets the finished reply or an error, as with export_().
Json WorkerSession::export_detached(const std::string& stem, const Json& patches, const std::string& path,
                                    const std::string& fmt, int dpi, const ExportOptions& opts) {
  ResultPipe pipe(fs::path(path).parent_path());
  // Without a pipe the export runs the ordinary way, with the caller's options unchanged.
  if (pipe.fd < 0) return export_(stem, patches, path, fmt, dpi, opts);
  ExportOptions detached = opts;
  detached.result_fifo = pipe.path.string();
  Json reply = export_(stem, patches, path, fmt, dpi, detached);
  // No background process was started, so this reply is already the final one.
  if (!reply.contains("background_pid")) return reply;
  // Anything but an integer becomes 0, and the kill below needs a positive id: kill() with 0 or a
  // negative number would signal a whole process group.
  const long long pid = reply["background_pid"].is_number_integer() ? reply["background_pid"].get<long long>() : 0;
  std::optional<std::string> text = pipe.read_all(EXPORT_TIMEOUT);
  if (!text) {
    if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
    throw WorkerError("后台导出超时，已结束", "", "export_timeout", "", script_name);
  }
  auto parsed = core::try_parse_json(*text);
  // The pipe was closed without a complete JSON object, so the background process ended before it
  // could report.
  if (!parsed || !parsed->is_object())
    throw WorkerError("后台导出没有给出结果就结束了", "", "session_dead", "", script_name);
  // Only a literal true counts as success; a reply without `ok` is an error.
  if (parsed->value("ok", Json(nullptr)) != Json(true)) {
    const Json err = parsed->value("error", Json::object());
    throw WorkerError(err.is_object() ? core::json_str(err, "message", "worker 错误") : "worker 错误",
                      err.is_object() ? core::json_str(err, "traceback") : "",
                      err.is_object() ? core::json_str(err, "code") : "", "", script_name);
  }
  return std::move(*parsed);
}


fs::path WorkerSession::svg_path(const std::string& stem) const {
  return previews::usable_preview_path(out_dir, stem, ".svg");
}

namespace {

// One answer for every failed check in checked_png() and read_png(); it names the script but not
// the path.
WorkerError outside_error(const std::string& script) {
  return WorkerError("渲染进程报告的 PNG 不在这个会话的输出目录里，已拒绝读取。", "", OUTPUT_OUTSIDE_SESSION, "", script);
}

}  // namespace

// A PNG path answered by the worker: its real path must lie inside the
// output folder now; `read_png` checks again on the opened file.
fs::path WorkerSession::checked_png(const Json& reply) const {
  const WorkerSession& w = *this;
  std::string p = core::json_str(reply, "path");
  if (p.empty()) throw outside_error(w.script_name);
  // Both sides are resolved first, so links and ".." are compared by where they really lead. The
  // path returned is the one the worker reported.
  fs::path real = real_of(p);
  fs::path root = real_of(w.out_dir);
  if (real.empty() || root.empty() || !strictly_inside(real, root)) throw outside_error(w.script_name);
  return fs::path(p);
}


// Counts the render and remembers its patches twice: as the latest of the session and as the
// latest of this figure.
void WorkerSession::note_rendered(const std::string& stem, const Json& patches) {
  rev += 1;
  last_patch_hash = patchspec::patch_hash(patches);
  last_patch_hash_by_stem[stem] = last_patch_hash;
}

// Returns the build's reply only if a build was run here, and nothing if the session was already
// built. Options that need an existing build raise an error, so the script is not run for them.
std::optional<Json> WorkerSession::build_for_export(const ExportOptions& opts) {
  if ((opts.require_built || opts.snapshot_only) && !built)
    throw WorkerError("An already built Figure session is required for SVG capture.", "", "svg_source_unavailable", "",
                      script_name);
  if (!built) return ensure_built();
  return std::nullopt;
}

std::string WorkerSession::read_png(const fs::path& path) const {
  // Open first, then judge the file that was opened: a link swapped in
  // after the check cannot redirect the read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) throw outside_error(script_name);
  // Closes the file on every way out, including the throws below.
  struct FdGuard {
    int fd;
    ~FdGuard() { ::close(fd); }
  } guard{fd};
  struct stat st;
  // The non-blocking open above keeps a named pipe from hanging the call; this test then turns
  // away pipes, devices and folders.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) throw outside_error(script_name);
  std::error_code ec;
  // On Linux this link names the file that the descriptor really holds, whatever the original path
  // points to by now.
  fs::path opened = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  fs::path root = real_of(out_dir);
  if (ec || root.empty() || !strictly_inside(opened, root)) throw outside_error(script_name);
  std::string data;
  char buf[65536];
  ssize_t r;
  while ((r = ::read(fd, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(r));
  // A read error discards what was read so far, so a cut-off image is not returned.
  if (r < 0) throw outside_error(script_name);
  return data;
}


namespace {
// One mutex guards both the factory and the probe; the getters return copies.
std::mutex g_factory_mu;
SupervisedFactory g_factory;
std::function<std::optional<std::string>()> g_zudiruz_probe;
}  // namespace

void set_supervised_factory(SupervisedFactory factory) {
  std::lock_guard<std::mutex> g(g_factory_mu);
  g_factory = std::move(factory);
}

SupervisedFactory supervised_factory() {
  std::lock_guard<std::mutex> g(g_factory_mu);
  return g_factory;
}

void set_zudiruz_path_probe(std::function<std::optional<std::string>()> probe) {
  std::lock_guard<std::mutex> g(g_factory_mu);
  g_zudiruz_probe = std::move(probe);
}

std::function<std::optional<std::string>()> installed_zudiruz_path_probe() {
  std::lock_guard<std::mutex> g(g_factory_mu);
  return g_zudiruz_probe;
}

std::optional<std::string> zudiruz_path() {
  std::function<std::optional<std::string>()> probe;
  {
    std::lock_guard<std::mutex> g(g_factory_mu);
    probe = g_zudiruz_probe;
  }
  // The probe runs on a copy after the lock is released, so it may use the functions above without
  // a deadlock. With no probe installed the answer is nothing.
  return probe ? probe() : std::nullopt;
}

}  // namespace quorvel::pool

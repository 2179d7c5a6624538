/*
 * Sets up a workspace folder for converting a plotting script to Matplotlib, builds the agent's
 * prompt, and checks the resulting candidate by static tests and a real run. create_candidate
 * snapshots the script and its context; agent_check later reads the target file, applies its
 * source tests and calls run_validation. Both run_validation overloads wrap their candidate in a
 * Subject and share validate, which goes through output normalising, shadow preparation,
 * dependencies, the run, at most one retry, and classify. Subject holds references, so new bytes,
 * a dependency hold and install state land in the candidate itself. Outcomes travel as Json
 * objects whose "status" decides what the callers do next.
 */
#include "quorvel/ai/convert/convert.h"

#include "core/atomicio.h"
#include "core/hashing.h"
#include "core/log.h"
#include "core/makefolders.h"
#include "core/process.h"
#include "core/strutil.h"
#include "quorvel/agentrunner/convertprompts.h"
#include "quorvel/ai/convert/convertcontext.h"
#include "quorvel/ai/convert/convertfidelity.h"
#include "quorvel/ai/convert/convertoutputs.h"
#include "quorvel/base/config.h"
#include "quorvel/project/registry/discover.h"
#include "quorvel/pyast/walk.h"
#include "quorvel/workers/runs/execsetup.h"
#include "quorvel/workers/runs/shadowscript.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <system_error>
#include <thread>

#include <pthread.h>

namespace quorvel::ai_convert {

namespace {

constexpr const char* LOGGER = "quorvel.ai_convert";
constexpr size_t MESSAGE_MAX = 400;
constexpr size_t CHECK_REPORT_MAX = 1500;
// Longest pause between two looks at the cancel flag while a run is going on.
constexpr double WATCH_STEP_S = 0.05;
// How long run_with_cancel waits for its watcher after the run has returned; past this the
// detached watcher is left to end by itself.
constexpr double WATCH_JOIN_S = 5.0;

// Lower case with the dot, because the extension is lowered before the lookup.
const std::vector<std::string> REFERENCE_SUFFIXES = {".bmp", ".gif", ".jpg", ".jpeg", ".png", ".tif", ".tiff", ".webp"};
// The order is a precedence: sibling_original tries each suffix over the whole folder before it
// moves to the next.
const std::vector<std::string> SIBLING_SUFFIXES = {".png", ".jpg", ".jpeg", ".gif", ".webp", ".svg"};
// Runner error codes that classify reports as "no figure" instead of as an error.
const std::vector<std::string> NO_FIGURE_CODES = {"script_no_figure", "no_figures_captured",
                                                  "no_figures_captured_silent"};
// Top-level package names; imports are compared by the part before their first dot.
const std::vector<std::string> MATPLOTLIB_FAMILY = {"matplotlib", "mpl_toolkits", "pylab",       "seaborn",
                                                    "proplot",    "plotnine",     "scienceplots"};

std::string lower(std::string s) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // bytes of non-ASCII names can be where char is signed.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}
bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}
std::string cut(const std::string& s, size_t n) { return core::utf8_prefix(s, n); }

// The bytes of a regular file, never read through a link; nothing when it
// is missing, a link or unreadable.
std::optional<std::string> read_no_follow(const fs::path& p) {
  // O_NOFOLLOW refuses a link in the last path component only; links among the parent folders are
  // still followed.
  const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string out;
  // The type is checked on the open descriptor, so the file tested is the same one that is read,
  // even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      // A read error drops what was collected so far, so a caller never gets a partial file. An
      // empty file gives an empty string, which is different from nothing.
      if (n < 0) return std::nullopt;
      return out;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

bool is_link(const fs::path& p) {
  struct stat st {};
  // A path that cannot be examined counts as no link, so write_target goes on to create a missing
  // target.
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}
bool exists_no_follow(const fs::path& p) {
  struct stat st {};
  // lstat looks at the entry itself, so a dangling link counts as existing and its name as taken.
  return ::lstat(p.c_str(), &st) == 0;
}

// The target rewritten atomically; a link is refused.
void write_target(const fs::path& target, const std::string& bytes) {
  if (is_link(target)) throw std::runtime_error("the candidate target is a symbolic link");
  atomicio::write_bytes(target, bytes);
}

// Wall clock seconds since the epoch, not a steady clock, because prune_expired compares them with
// file times and a stored timestamp.
double now_s() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool path_too_long(const std::exception& e) {
  if (const auto* fe = dynamic_cast<const fs::filesystem_error*>(&e))
    return fe->code() == std::errc::filename_too_long;
  if (const auto* se = dynamic_cast<const std::system_error*>(&e)) return se->code() == std::errc::filename_too_long;
  return false;
}

Json error_result(const std::string& code, const std::string& message) {
  return Json{{"status", STATUS_ERROR}, {"code", code}, {"message", message}};
}

// ------------------------------------------------------- prompt texts

const char* const RUNTIME_HEADING =
    "以下是关于候选校验环境的只读规划线索：没有启动任何解释器，也没有验证任何能力。";
// Tells the agent that its own interpreter may differ from the one used for checking, and that
// only a real check counts as evidence. prompt_for places this after the runtime hint, whose
// interpreter it refers to as the one "above".
const char* const RUNTIME_RULES =
    "规则：\n"
    "- 你自己的 PATH、你自己的解释器与校验用的渲染进程可能不同；裸解释器的版本不能证明用户的校验环境缺少某项支持。\n"
    "- 若要检查能力，只针对上面写明的解释器；没有选定解释器时能力一律未知，不要猜测版本，也不要让用户去修你自己的环境。\n"
    "- 只有候选的真实 check 和后台校验才算执行证据；用户确认准备后环境还可能变化。\n"
    "- 必要的能力检查保留，版式不得悄悄降级。";
// Explains the snapshot to the agent. It quotes field names of context.json (source, files,
// user_selected, omitted, limitations, input_read_policy, redacted, sha256, snapshot_sha256) and
// the tools list_dir and read_file, so renaming one of them means changing this text too.
const char* const CONTEXT_BLOCK =
    "依赖快照：\n"
    "- 先读 context.json。其中 source 是原脚本在项目中的相对路径；files 的每一项都对应 project_context 文件夹里的一份副本。\n"
    "- 这是有界的静态快照，user_selected 列出用户额外选中的参考文件；原配色表、数据和运行时事实先到这里读，不要猜。它不是整个项目，"
    "omitted 和 limitations 从不证明某个依赖不存在。\n"
    "- input_read_policy 描述应用真实的读取规则：用户确认过的数据映射可以让快照里没有的文件变得可读，但它只接管失败的只读打开，"
    "从不接管存在性探测、is_file 测试或通配。\n"
    "- 保留原来的输入路径字符串和读取方式；相对输入不要改成绝对路径；不要加存在性判断，也不要用捕获后跳过绘制来掩盖缺失的输入；"
    "可选分支保持原样，必需的输入要真实读取，失败交给检查与修正循环。\n"
    "- 不要因为快照缺了什么就删除输出、替换数据或退回到残缺的图；不要把项目的缓存路径写进代码。\n"
    "- redacted=true 表示副本经过脱敏：sha256 是原文件的摘要，snapshot_sha256 是副本的；脱敏占位符不是数据，不得变成常量。\n"
    "- 用 list_dir(path=...) 浏览快照子文件夹，用 read_file 读辅助脚本和数据；二进制字体只列路径和摘要，校验时从原项目加载，"
    "保留原字体，不要近似替代。\n"
    "- 采用后的脚本会放在原脚本所在的文件夹：路径相对 source 所在文件夹计算，并从脚本文件自己的文件夹解析，绝不经由快照的映射路径"
    "或工作区的绝对路径（原项目里同名的文件夹可以使用）。\n"
    "- 只能写指定的那个新 .py；快照、原脚本和清单都是只读的。";
// Tells the agent that writes into the project are redirected to the candidate's staging area and
// kept, so just the writes outside the project need fixing. It points to the error "below", which
// is why classify appends the rejected write after it.
const char* const TRIPWIRE_HINT =
    "转换检查只允许脚本写入候选文件夹和本次运行的临时文件夹；写进原项目的内容会被改道到候选的暂存区，项目本身保持不动，"
    "所以脚本对数据、CSV 和图片的写入会被保留，不必删除，也不必改成只在内存里处理。被拒绝的写入落在项目之外，"
    "请根据下面的错误找到它：只为项目外的输出预先建文件夹的代码删掉，其他多余的写入和中间数据改用临时文件；"
    "savefig 调用保留，产品会捕获图像，不需要任何输出文件夹存在；不要把写入挪到项目里的其他位置。";

// ------------------------------------------------------- the validated candidate

// What the validation run reads and changes of either kind of candidate.
struct Subject {
  fs::path dir;
  fs::path project_root;
  std::string script_rel;
  std::string target_name;
  // References into the candidate: what validation changes here stays there after the run. A
  // Subject must therefore not outlive the candidate it was built from.
  std::optional<std::string>& new_bytes;
  Json& hold;
  convertrunner::DependencyState& dep;
  // True for a conversion, which runs under a new name beside the source; false for a figure edit,
  // which runs under the script's own path.
  bool conversion;
  fs::path target() const { return dir / target_name; }
};

// A missing cancel flag means the work cannot be cancelled, not that it was.
bool cancel_set(const convertrunner::DependencyState& dep) { return dep.cancel && dep.cancel->load(); }

// Prepares the shadow: the target holds exactly new_bytes; answers the
// display path. Throws.
std::string prepare_shadow(Subject& s) {
  const fs::path target = s.target();
  // The code itself is the exception text; validate compares that text to tell this case from
  // other invalid arguments.
  if (is_link(target)) throw std::invalid_argument(CODE_CANDIDATE_SYMLINK);
  const std::string want = s.new_bytes.value_or("");
  const auto have = read_no_follow(target);
  // Equal content is left untouched. A missing or unreadable target differs from any wanted bytes
  // and is written, as an empty file when new_bytes is unset.
  if (!have || *have != want) write_target(target, want);
  if (!s.conversion) return s.script_rel;
  const auto names = adopt_names(s.project_root, s.script_rel, s.target_name);
  // A conversion is shown to the runner under the name it would get on adoption, so paths derived
  // from the script's location resolve as they would there.
  if (!names.empty()) return names.front();
  // With no free name the plain target name beside the source is used, even though a file may
  // already be there.
  return (fs::path(s.script_rel).parent_path() / s.target_name).generic_string();
}

// The dependency step: nothing to go on, or the run's result.
std::optional<Json> ensure_dependencies(Subject& s, const std::string& display) {
  // Nothing returned means "go on and run"; a Json value ends the validation with that result.
  // Without a dependency callback there is nothing to do.
  if (!s.dep.deps) return std::nullopt;
  Json answer;
  try {
    // runtime_modules carries the modules an earlier run reported missing, so the step can deal
    // with imports that surfaced only at run time.
    answer = s.dep.deps(s.project_root, display, s.dep.cancel, s.dep.runtime_modules);
  } catch (const std::exception& e) {
    log::warning(LOGGER, "依赖步骤失败，照常运行: %s", std::string(e.what()));
    // A throwing dependency step does not block the check; if a package really is missing, the run
    // itself will report it.
    return std::nullopt;
  }
  const std::string status = core::json_str(answer, "status");
  if (status == convertdeps::STATUS_INSTALLED) {
    // Names are added once each. runtime_retry compares this list before and after to see whether
    // an install changed anything.
    for (const auto& name : core::json_strings(core::json_at(answer, "installed")))
      if (!contains(s.dep.installed, name)) s.dep.installed.push_back(name);
    // A cancel that arrives during a successful install has a status of its own, because the
    // environment has changed although no run follows.
    if (cancel_set(s.dep)) return Json{{"status", STATUS_INSTALLED_STOPPED}};
    return std::nullopt;
  }
  if (status == convertdeps::STATUS_CANCELLED) return Json{{"status", STATUS_CANCELLED}};
  if (status == convertdeps::STATUS_HOLD && core::json_at(answer, "card").is_object()) {
    Json hold = answer["card"];
    const Json& code = core::json_at(answer, "code");
    if (code.is_string() && !code.get<std::string>().empty()) hold["notice"] = code;
    // The card goes to the candidate through the reference, with any installer code as its notice;
    // the returned result carries just the decision code.
    s.hold = hold;
    return error_result(CODE_DEPENDENCY_DECISION, "");
  }
  if (status == convertdeps::STATUS_FAILED) {
    Json r = error_result(CODE_DEPENDENCY_INSTALL_FAILED, "");
    const Json& code = core::json_at(answer, "code");
    // Brought to a string whatever its type: null or absent becomes an empty string, and a number
    // such as 7 becomes "7".
    r["installer_code"] = code.is_string() ? code.get<std::string>() : (code.is_null() ? "" : code.dump());
    r["packages"] = answer.contains("missing") && answer["missing"].is_array() ? answer["missing"] : Json::array();
    return r;
  }
  // Any other status, or a hold without a card object, lets the run go ahead.
  return std::nullopt;
}

struct RunOutcome {
  Json answer;
  // Set when the watcher saw the cancel flag and began a forced stop; the answer is then not to be
  // used.
  bool stopped = false;
};

// One runner call with the cancel watch; the redirect area is emptied first.
RunOutcome run_with_cancel(Subject& s, const convertrunner::Runner& runner, const convertrunner::Runner::Run& fn,
                           const std::string& display, const convertrunner::Roots& roots) {
  // Leftovers of an earlier run could pass for output of this one, so a redirect area that cannot
  // be emptied stops the run. The failure has the shape of a runner answer, so classify handles it
  // like any other error.
  if (!clear_redirect_area(s.dir))
    return {Json{{"error", Json{{"code", CODE_REDIRECT_NOT_CLEARABLE},
                                {"message", "The candidate's redirect area from a previous run could not be cleared."}}}},
            false};
  // Turns each standard exception into a "run_failed" answer and a null answer into an empty
  // object. The latter has no stems, so classify calls it a run without figures.
  auto call = [&]() -> Json {
    try {
      Json a = fn(s.project_root, display, roots);
      return a.is_null() ? Json::object() : a;
    } catch (const std::exception& e) {
      return Json{{"error", Json{{"code", "run_failed"}, {"message", cut(e.what(), MESSAGE_MAX)}}}};
    }
  };
  // Without both a flag to watch and a way to stop the runner, the call simply runs to its end.
  if (!s.dep.cancel || !runner.force_cancel) return {call(), false};
  // State shared by caller and watcher. The caller sets done when the run has returned, the
  // watcher sets finished when it leaves; both are guarded by mu. fired is atomic and records that
  // a stop was begun.
  struct Watch {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool finished = false;
    std::atomic<bool> fired{false};
  };
  auto w = std::make_shared<Watch>();
  const auto cancel = s.dep.cancel;
  const auto force = runner.force_cancel;
  const fs::path root = s.project_root;
  // The watcher owns copies of everything it touches, so that it may
  // outlive this call when a hard stop hangs past the join limit.
  std::thread([w, cancel, force, root, display, roots] {
    ::pthread_setname_np(::pthread_self(), "convert-cancel");
    std::unique_lock<std::mutex> lk(w->mu);
    while (!w->done) {
      if (cancel->load()) {
        // Set before the stop is attempted, so the run counts as cancelled even if force throws or
        // hangs.
        w->fired = true;
        // The lock is released during the stop because the caller needs it to set done and to
        // start its timed wait; holding it would make that wait unbounded if force hangs.
        lk.unlock();
        try {
          force(root, display, roots);
        } catch (const std::exception&) {
        }
        lk.lock();
        break;
      }
      // Wakes early when the caller signals done, otherwise after one step; the loop then tests
      // both flags again, so a spurious wake-up does no harm.
      w->cv.wait_for(lk, std::chrono::duration<double>(WATCH_STEP_S));
    }
    // The lock is held here on both ways out of the loop, since the cancel branch takes it again
    // before leaving.
    w->finished = true;
    w->cv.notify_all();
  }).detach();
  // The run stays on the calling thread; only the watching is moved to another one.
  RunOutcome out{call(), false};
  {
    std::unique_lock<std::mutex> lk(w->mu);
    w->done = true;
    w->cv.notify_all();
    w->cv.wait_for(lk, std::chrono::duration<double>(WATCH_JOIN_S), [&] { return w->finished; });
  }
  // Read after the wait. A cancel seen just as the run was ending still counts as stopped, and
  // validate then drops the finished answer.
  out.stopped = w->fired.load();
  return out;
}

// The one runtime retry: nothing (the error stands), an empty map (run
// again) or a result.
std::optional<Json> runtime_retry(Subject& s, const Json& answer, const std::string& display) {
  const Json& err = core::json_at(answer, "error");
  if (!err.is_object() || core::json_str(err, "code") != CODE_MISSING_DEPENDENCY) return std::nullopt;
  const std::string module = core::json_str(err, "module");
  // The flag lives in the candidate's dependency state, not in this call, so while it stays set
  // later validations of the same candidate get no further retry.
  if (module.empty() || !s.dep.deps || s.dep.runtime_retried) return std::nullopt;
  s.dep.runtime_retried = true;
  // Recorded before the dependency step is called again, which receives this list.
  if (!contains(s.dep.runtime_modules, module)) s.dep.runtime_modules.push_back(module);
  const auto before = s.dep.installed;
  if (auto r = ensure_dependencies(s, display)) return r;
  // A second run is worthwhile only if something was newly installed; otherwise it would fail on
  // the same module, and the first error stands.
  if (s.dep.installed != before) return Json::object();
  return std::nullopt;
}

// Maps a runner answer to the result shown to callers. The order counts: an error object comes
// first, then incomplete capture, then an empty figure list, and only what passes all three is a
// success.
Json classify(const Json& answer) {
  const Json& err = core::json_at(answer, "error");
  if (err.is_object()) {
    std::string code = core::json_str(err, "code");
    if (code.empty()) code = "run_failed";
    if (contains(NO_FIGURE_CODES, code)) return Json{{"status", STATUS_NO_FIGURE}, {"code", code}};
    const std::string cause = core::json_str(err, "cause");
    // A refused write is recognised from code and cause together and gets one common code, with
    // the hint and the rejected write as its message. This message is not cut, so the hint stays
    // whole.
    if (ai_figure_edit::tripped_write_roots(code, cause)) {
      std::string message = TRIPWIRE_HINT;
      const Json& v = core::json_at(err, "write_violation");
      if (v.is_object() && !v.empty()) message += "\nRejected write: " + atomicio::dumps_json(v);
      return error_result(CODE_WRITE_OUTSIDE_ROOTS, message);
    }
    Json r = error_result(code, cut(core::json_str(err, "message"), MESSAGE_MAX));
    if (err.contains("cause") && !err["cause"].is_null()) r["cause"] = err["cause"];
    if (code == CODE_MISSING_DEPENDENCY && err.contains("module") && err["module"].is_string())
      r["module"] = err["module"];
    return r;
  }
  const Json& failed = core::json_at(answer, "failed_figures");
  const Json& dropped = core::json_at(answer, "dropped_figures");
  const long long dropped_n = dropped.is_number_integer() ? dropped.get<long long>() : 0;
  // Incomplete capture is an error even when other figures were captured. With one failed figure
  // "fig1" that has no code and two dropped ones, the message is "Not all figures could be
  // captured. fig1: capture_failed Dropped figures: 2."
  if (core::json_bool(answer, "partial") || (failed.is_array() && !failed.empty()) || dropped_n != 0) {
    std::string message = "Not all figures could be captured. ";
    std::vector<std::string> parts;
    if (failed.is_array())
      for (const auto& f : failed) {
        std::string stem = core::json_str(f, "stem");
        std::string code = core::json_str(f, "code");
        parts.push_back((stem.empty() ? "figure" : stem) + ": " + (code.empty() ? "capture_failed" : code));
      }
    message += core::join(parts, "; ");
    if (dropped_n != 0) message += " Dropped figures: " + std::to_string(dropped_n) + ".";
    return error_result(CODE_CAPTURE_INCOMPLETE, cut(message, MESSAGE_MAX));
  }
  const Json& stems = core::json_at(answer, "stems");
  // The run ended without an error but captured nothing, which is reported separately from a
  // failure.
  if (!stems.is_array() || stems.empty()) return Json{{"status", STATUS_NO_FIGURE}, {"code", CODE_NO_FIGURES}};
  Json r = Json{{"status", STATUS_OK},
                {"stems", stems},
                {"size_mm", core::json_at(answer, "size_mm")},
                {"svg", core::json_at(answer, "svg")},
                {"manifests", core::json_at(answer, "manifests")}};
  if (answer.contains("source_sha256") && !answer["source_sha256"].is_null()) r["source_sha256"] = answer["source_sha256"];
  return r;
}

Json validate(Subject& s, const convertrunner::Runner& runner, std::vector<media::Image>* evidence,
              const std::function<std::optional<Json>()>& normalize) {
  // Conversions normalise their outputs first, because prepare_shadow then writes the bytes this
  // step leaves in new_bytes. Figure edits pass no function.
  if (normalize)
    if (auto r = normalize()) return *r;
  // The variant with images is chosen only if the caller wants evidence and the runner offers it;
  // otherwise the plain run is used.
  const convertrunner::Runner::Run& fn = evidence && runner.with_images ? runner.with_images : runner.run;
  if (!fn) return error_result("check_unavailable", "the runner cannot run");
  std::string display;
  try {
    display = prepare_shadow(s);
  } catch (const std::invalid_argument& e) {
    if (std::string(e.what()) == CODE_CANDIDATE_SYMLINK)
      return error_result(CODE_CANDIDATE_SYMLINK, "the candidate target is a symbolic link");
    return error_result(CODE_STAGE_WRITE_FAILED, e.what());
  } catch (const fs::filesystem_error& e) {
    // A name collision gets its own code, apart from other write failures.
    return error_result(e.code() == std::errc::file_exists ? CODE_STAGE_EXISTS : CODE_STAGE_WRITE_FAILED, e.what());
  } catch (const std::exception& e) {
    return error_result(CODE_STAGE_WRITE_FAILED, e.what());
  }
  const std::vector<std::string> roots = validation_roots(s.dir, s.project_root);
  const convertrunner::Roots roots_opt = roots;
  Json answer;
  {
    // The shadow must stay alive through the dependency step, the first run and the retry, all of
    // which use the same display path. The enclosing block ends its life before the answer is
    // classified.
    shadowscript::Shadow shadow(s.project_root.string(), display, fs::absolute(s.target()).string(),
                                execsetup::write_roots_key(roots_opt));
    if (auto r = ensure_dependencies(s, display)) return *r;
    // The dependency step may have taken long, so the flag is tested again before a run is
    // started.
    if (cancel_set(s.dep)) return Json{{"status", STATUS_CANCELLED}};
    RunOutcome out = run_with_cancel(s, runner, fn, display, roots_opt);
    if (out.stopped) return Json{{"status", STATUS_CANCELLED}};
    if (auto retry = runtime_retry(s, out.answer, display)) {
      // A status marks a final result, such as a failed install; the empty map has none and asks
      // for the second run. That run's answer is taken as it is, without another retry.
      if (retry->contains("status")) return *retry;
      out = run_with_cancel(s, runner, fn, display, roots_opt);
      if (out.stopped) return Json{{"status", STATUS_CANCELLED}};
    }
    answer = std::move(out.answer);
  }
  // Images are handed over before classification, so the caller also receives those of a run that
  // turns out incomplete.
  if (evidence && answer.contains("images"))
    for (auto& image : media::from_wire(answer["images"])) evidence->push_back(std::move(image));
  return classify(answer);
}

ai_tasks::CheckResult check_of(const std::string& id, const std::string& stage, const std::string& role,
                               const std::string& verdict, std::optional<std::string> reason, Json observed) {
  ai_tasks::CheckResult::Details d;
  // The id prefix sets both kind and level: "render.capture" becomes kind "figure" at L2, while an
  // id starting with "project." becomes "persistence" at L1.
  d.kind = core::starts_with(id, "project.") ? "persistence" : "figure";
  d.reason_code = std::move(reason);
  // Anything but an object is replaced by an empty one, including the null that callers pass as
  // {}.
  d.observed = observed.is_object() ? std::move(observed) : Json::object();
  return ai_tasks::CheckResult(id, core::starts_with(id, "render.") ? "L2" : "L1", stage, role, verdict, std::move(d));
}

}  // namespace

// ------------------------------------------------------------------ names

bool enabled() {
  // The environment switch wins over the configuration, but only with the exact value "1"; other
  // values leave the decision to the configuration.
  if (core::env_get(SWITCH_ENV).value_or("") == "1") return false;
  try {
    const Json cfg = config::load();
    const Json& convert = core::json_at(core::json_at(cfg, "ai"), "convert");
    if (!convert.is_object()) return true;
    const Json& on = core::json_at(convert, "enabled");
    // Only a boolean false turns the feature off. A missing key, the string "false" or the number
    // 0 leaves it on, as does a configuration that cannot be loaded.
    return !(on.is_boolean() && on.get<bool>() == false);
  } catch (const std::exception&) {
    return true;
  }
}

fs::path convert_root() { return config::data_path({"cache", CONVERT_DIR}); }

// Exactly twelve lower-case hex digits. The id becomes a folder name under convert_root, and this
// form leaves no room for separators or dots; "0a1b2c3d4e5f" passes, the same id in capitals does
// not.
bool valid_sid(const std::string& sid) {
  return sid.size() == 12 &&
         std::all_of(sid.begin(), sid.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string target_name_for(const std::string& script_rel) {
  // Drops the folder and only the last extension: for "plots/fig.v2.py" the name starts with
  // "fig.v2", followed by NAME_SUFFIX and ".py".
  return fs::path(script_rel).stem().string() + NAME_SUFFIX + ".py";
}

std::optional<fs::path> sibling_original(const fs::path& script) {
  std::vector<fs::path> entries;
  std::error_code ec;
  for (fs::directory_iterator it(script.parent_path(), ec), end; !ec && it != end; it.increment(ec))
    entries.push_back(it->path());
  if (ec) return std::nullopt;
  // Directory order is unspecified; sorting makes the choice repeatable when names differ only in
  // case.
  std::sort(entries.begin(), entries.end());
  const std::string stem = lower(script.stem().string());
  for (const auto& suffix : SIBLING_SUFFIXES)
    for (const auto& e : entries) {
      if (lower(e.filename().string()) != stem + suffix) continue;
      struct stat st {};
      // A link or folder with a fitting name is passed over and the search goes on.
      if (::lstat(e.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return e;
    }
  return std::nullopt;
}

// ------------------------------------------------------------------ workspace

CandidatePtr create_candidate(const std::string& sid, const fs::path& script_path, const fs::path& project_root,
                              const std::string& script_rel, const CreateArgs& args) {
  try {
    // Old workspaces are cleared whenever a new one is made; a failure there is logged and does
    // not stop the creation.
    prune_expired();
  } catch (const std::exception& e) {
    log::warning(LOGGER, "过期的转换候选清理失败: %s", std::string(e.what()));
  }
  if (!valid_sid(sid)) throw ConvertError("convert_not_found", 404);
  auto c = std::make_shared<ConvertCandidate>();
  c->sid = sid;
  c->dir = convert_root() / sid;
  c->project_root = project_root;
  c->script_rel = fs::path(script_rel).generic_string();
  c->script_path = script_path;
  try {
    core::makefolders::make(convert_root());
    // create_directory answers false for an existing folder. That throws before the cleanup block
    // below is entered, so a workspace already using this id is neither reused nor deleted.
    if (!fs::create_directory(c->dir)) throw std::runtime_error("candidate workspace exists: " + sid);
  } catch (const std::exception& e) {
    if (path_too_long(e)) throw ConvertError("workspace_path_too_long", 400);
    throw;
  }
  try {
    // Read once; the workspace copy, the snapshot and the digest all come from these bytes and so
    // agree even if the script changes meanwhile.
    c->base_bytes = atomicio::read_file(script_path);
    atomicio::write_bytes(c->dir / script_path.filename(), c->base_bytes);
    if (args.original_path) {
      struct stat st {};
      const fs::path& o = *args.original_path;
      // The reference picture is optional: a link, an unlisted extension or a file over the size
      // limit is skipped without an error, and reference_name stays unset.
      if (::lstat(o.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          contains(REFERENCE_SUFFIXES, lower(o.extension().string())) &&
          static_cast<uintmax_t>(st.st_size) <= REFERENCE_MAX_BYTES) {
        if (auto bytes = read_no_follow(o)) {
          core::makefolders::make(c->dir / REFERENCE_DIR);
          atomicio::write_bytes(c->dir / REFERENCE_DIR / o.filename(), *bytes);
          c->reference_name = o.filename().string();
        }
      }
    }
    c->context = convertcontext::snapshot(project_root, c->script_rel, c->base_bytes, c->dir, args.reference_files);
    c->base_sha256 = core::sha256_hex(c->base_bytes);
    struct stat st {};
    // Keeps the permission bits together with setuid, setgid and sticky, without the file type.
    if (::stat(script_path.c_str(), &st) == 0) c->base_mode = st.st_mode & 07777;
    // An empty library name is treated as no choice at all.
    c->library = args.library && !args.library->empty() ? args.library : std::nullopt;
    c->source_language = args.source_language.empty() ? "python" : args.source_language;
    c->original_rel = args.original_rel;
    // Taken after the script copy, reference and snapshot are in place, so these belong to the
    // baseline and do not show up as later changes.
    c->tree_before = ai_figure_edit::tree(c->dir).value_or(Json::object());
    // The source script and the registry files are left out, so changes to them do not alter the
    // project fingerprint.
    std::set<std::string> exclude = {c->script_rel};
    for (const char* r : ai_figure_edit::REGISTRY_FILES) exclude.insert(r);
    c->project_before = ai_figure_edit::project_fingerprint(project_root, exclude);
  } catch (const std::exception& e) {
    // From the creation of the folder on, any failure removes it again, so no half-filled
    // workspace blocks this id.
    remove_dir(c->dir);
    if (path_too_long(e)) throw ConvertError("workspace_path_too_long", 400);
    throw;
  }
  return c;
}

// Deletes a folder only if, with links resolved, it is a direct child of convert_root. A deeper
// path, the root itself or a link leading elsewhere is ignored, and a missing folder is no error.
void remove_dir(const fs::path& workspace) {
  std::error_code ec;
  const fs::path real = fs::canonical(workspace, ec);
  if (ec) return;
  const fs::path root = fs::canonical(convert_root(), ec);
  if (ec || real.parent_path() != root) return;
  fs::remove_all(real, ec);
}

int prune_expired(std::optional<double> now) {
  const double t = now.value_or(now_s());
  const fs::path root = convert_root();
  std::error_code ec;
  std::vector<fs::path> entries;
  // The entries are collected first so that deleting does not disturb the iteration. A missing
  // root gives an empty list and the result 0.
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  int removed = 0;
  for (const auto& e : entries) {
    struct stat st {};
    // Only real folders are considered; loose files and links stay.
    if (::lstat(e.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    const double age = t - (static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9);
    bool expired = age > RETENTION_S;
    // Between the two limits a folder goes early only if its meta.json marks a kept failure whose
    // own timestamp is past the shorter limit too. Unreadable metadata or a missing timestamp
    // keeps it until the general limit.
    if (!expired && age > FAILED_RETENTION_S) {
      const auto text = read_no_follow(e / "meta.json");
      const auto meta = text ? core::try_parse_json(*text) : std::nullopt;
      if (meta && core::json_str(*meta, "state") == "failed_kept") {
        const Json& at = core::json_at(*meta, "failed_kept_at");
        expired = at.is_number() && t - at.get<double>() > FAILED_RETENTION_S;
      }
    }
    if (!expired) continue;
    fs::remove_all(e, ec);
    if (!ec) ++removed;
  }
  return removed;
}

std::vector<std::string> adopt_names(const fs::path& project_root, const std::string& script_rel,
                                     const std::string& target_name) {
  // Answers at most one project-relative path, the first free one, or nothing if the folder lies
  // outside the project or no number is free.
  const fs::path folder_rel = fs::path(script_rel).parent_path();
  std::error_code ec;
  const fs::path real_root = fs::canonical(project_root, ec);
  if (ec) return {};
  // The weak form accepts a folder that does not exist yet, while links in the existing part are
  // resolved.
  const fs::path real_folder = fs::weakly_canonical(project_root / folder_rel, ec);
  if (ec) return {};
  const fs::path rel = real_folder.lexically_relative(real_root);
  // A leading ".." means that the resolved folder lies outside the project, for instance through a
  // linked subfolder.
  if (rel.empty() || *rel.begin() == "..") return {};
  const std::string stem = fs::path(target_name).stem().string();
  const std::string source = fs::path(script_rel).generic_string();
  for (int n = 1; n <= MAX_NUMBERED; ++n) {
    // The first try has no number: for the target fig_x.py the names are fig_x.py, fig_x_2.py,
    // fig_x_3.py and so on up to MAX_NUMBERED.
    const std::string name = n == 1 ? stem + ".py" : stem + "_" + std::to_string(n) + ".py";
    const std::string candidate = (folder_rel / name).generic_string();
    if (candidate == source || exists_no_follow(project_root / candidate)) continue;
    return {candidate};
  }
  return {};
}

// ------------------------------------------------------------------ the agent

std::string prompt_for(const ConvertCandidate& c) {
  convertprompts::PromptRequest r;
  r.script = c.script_path.filename().string();
  r.target = c.target_name();
  r.library = c.library;
  // Relative to the workspace, where create_candidate put the copy.
  if (c.reference_name) r.reference = std::string(REFERENCE_DIR) + "/" + *c.reference_name;
  r.project_root = c.project_root.string();
  r.source_language = c.source_language;
  r.write_tool = core::json_bool(c.extras, "write_tool");
  // Stands when the runner has no hint or the hint fails, so the prompt states that nothing is
  // known instead of leaving the section out.
  Json hint = Json{{"status", "unknown"}, {"verified", false}};
  if (c.runner && c.runner->runtime_hint) {
    try {
      hint = c.runner->runtime_hint();
    } catch (const std::exception&) {
    }
  }
  return convertprompts::convert_prompt(r) + "\n\n" + RUNTIME_HEADING + "\n" + atomicio::dumps_json(hint) + "\n" +
         RUNTIME_RULES + "\n\n" + CONTEXT_BLOCK;
}

// Decides from import statements alone, with no code run. "import matplotlib.pyplot as plt" counts
// through its first part, "matplotlib"; a null module gives false.
bool static_uses_matplotlib(const pyast::Node* module) {
  if (!module) return false;
  bool found = false;
  pyast::walk_breadth_first(module, [&](const pyast::Node* n) {
    if (n->kind == pyast::Kind::Import) {
      for (const pyast::Node* a : n->list(pyast::Import_f::names)) {
        const std::string name(a->ident(pyast::alias_f::name));
        if (contains(MATPLOTLIB_FAMILY, name.substr(0, name.find('.')))) found = true;
      }
    } else if (n->kind == pyast::Kind::ImportFrom && n->num(pyast::ImportFrom_f::level) == 0 &&
               n->has_ident(pyast::ImportFrom_f::module)) {
      const std::string name(n->ident(pyast::ImportFrom_f::module));
      if (contains(MATPLOTLIB_FAMILY, name.substr(0, name.find('.')))) found = true;
    }
    return !found;
  });
  return found;
}

// Runs the source tests first, since they need no run, and then the real validation. The text
// returned is meant for the agent: a short code with advice on failure, or the pass report.
std::pair<bool, std::string> agent_check(ConvertCandidate& c, std::vector<media::Image>* evidence) {
  const auto bytes = read_no_follow(c.target());
  // A target holding nothing but white space is treated like a missing one.
  if (!bytes || core::trim_unicode(*bytes).empty())
    return {false, "target_missing: create " + c.target_name() + " first"};
  // Set before validation because normalize_outputs prefers these bytes to the file, so the source
  // tested here is the one that is normalised and run.
  c.new_bytes = *bytes;
  // The lossy decoding serves the parser only; new_bytes keeps the bytes as read.
  const auto parsed = discover::parse_source(core::decode_utf8_lossy(*bytes));
  if (!parsed.tree || !parsed.tree->root) {
    const Json& line = core::json_at(parsed.problem, "lineno");
    return {false, "syntax_error: line " + (line.is_null() ? std::string("?") : line.dump()) + ": " +
                       core::json_str(parsed.problem, "detail")};
  }
  const pyast::Node* module = parsed.tree->root;
  if (!static_uses_matplotlib(module)) return {false, "no_matplotlib_import: the new script must draw with Matplotlib"};
  if (convertfidelity::raster_drawing(module))
    return {false,
            "raster_drawing: the candidate still paints text or shapes with Pillow. Use editable Matplotlib "
            "Text/Line/Patch objects, including mask geometry; reading photographs and measuring fonts are allowed. "
            "If exact conversion is unavailable, report QUORVEL_NEEDS_INPUT instead of embedding the bitmap."};
  if (convertcontext::transient_reference(module, c.dir))
    return {false, "transient_resource_path: use the original project resource location"};
  if (!convertcontext::unchanged(c.project_root, c.context, c.dir)) return {false, "convert_context_changed"};
  if (!c.runner) return {false, "check_unavailable"};
  std::vector<media::Image> images;
  const Json result = run_validation(c, *c.runner, evidence ? &images : nullptr);
  // Tested again after the run: a result obtained while the context changed is discarded, even if
  // it was a pass.
  if (!convertcontext::unchanged(c.project_root, c.context, c.dir)) return {false, "convert_context_changed"};
  const std::string status = core::json_str(result, "status");
  if (status == STATUS_OK) {
    const size_t stems = result["stems"].size();
    std::string report = "check passed: " + std::to_string(stems) + " figure(s) captured";
    if (evidence) {
      report += "; " + std::to_string(images.size()) + " rendered preview(s) attached in capture order.";
      // Fewer or more previews than captured figures means the pictures do not cover the result
      // one to one, and the report says so.
      if (images.size() != stems)
        report +=
            " Visual evidence is incomplete (preview unavailable or image budget reached). Do not claim full visual "
            "verification.";
      for (auto& i : images) evidence->push_back(std::move(i));
    }
    report +=
        " This runtime result does not certify fidelity. If the whole script is complete and there are no known "
        "data, semantic or missing-output problems, deliver it now and report visual differences for later review; "
        "do not start another edit/check cycle to polish pixels.";
    return {true, report};
  }
  std::string detail = core::json_str(result, "code");
  const std::string message = core::json_str(result, "message");
  if (!message.empty()) detail += (detail.empty() ? "" : " ") + message;
  // Takes the form "check failed (status): code message"; the length limit keeps a long runner
  // message from swamping the agent.
  return {false, cut("check failed (" + status + "): " + detail, CHECK_REPORT_MAX)};
}

// Sets facts about the original picture beside those of the candidate. What cannot be determined
// stays null; an unreadable original leaves the whole entry null and the verification unknown.
Json comparison_of(const ConvertCandidate& c, const Json& result) {
  Json original = nullptr;
  if (c.original_rel) {
    if (auto bytes = atomicio::try_read_file(c.project_root / *c.original_rel)) {
      original = Json{{"path", *c.original_rel}, {"bytes", bytes->size()}, {"sha256", core::sha256_hex(*bytes)},
                      {"width_px", nullptr}, {"height_px", nullptr}};
      if (auto dims = media::image_dimensions(*bytes)) {
        original["width_px"] = dims->first;
        original["height_px"] = dims->second;
      }
    }
  }
  const Json& size = core::json_at(result, "size_mm");
  // The size is used only as a pair of numbers, width then height in millimetres.
  const bool sized = size.is_array() && size.size() == 2 && size[0].is_number() && size[1].is_number();
  Json candidate = Json{{"figures", core::json_at(result, "stems").is_array() ? result["stems"].size() : 0},
                        {"width_mm", sized ? size[0] : Json(nullptr)},
                        {"height_mm", sized ? size[1] : Json(nullptr)}};
  Json delta = nullptr;
  if (original.is_object() && original["width_px"].is_number() && original["height_px"].is_number() && sized) {
    const double wp = original["width_px"].get<double>(), hp = original["height_px"].get<double>();
    const double wm = size[0].get<double>(), hm = size[1].get<double>();
    // Zero sizes would divide by zero, so the delta stays null for them.
    if (wp > 0 && hp > 0 && hm > 0) {
      const double a = wp / hp, b = wm / hm;
      // Deviation relative to the original's aspect ratio, rounded to four decimals. 800x600 px
      // against 100x80 mm gives 1.3333 and 1.25, hence a delta of 0.0625.
      delta = std::round(std::fabs(a - b) / a * 10000.0) / 10000.0;
    }
  }
  return Json{{"original", original},
              {"candidate", candidate},
              {"aspect_delta", delta},
              {"pixel_diff", nullptr},
              {"reference", c.original_rel ? Json(*c.original_rel) : Json(nullptr)},
              {"verification", original.is_object() ? VERIFY_SIDE_BY_SIDE : VERIFY_UNKNOWN}};
}

// Infers from the recorded facts whether the agent was kept from writing. A missing or non-numeric
// count is read as 0.
bool write_denied(const ConvertCandidate& c) {
  auto num = [](const Json& o, const char* k) -> long long {
    const Json& v = core::json_at(o, k);
    return v.is_number() ? v.get<long long>() : 0;
  };
  const Json& tool = core::json_at(c.extras, "target_tool");
  // The target tool was called at least once and did not end well; this decides before the run
  // facts are looked at.
  if (tool.is_object() && num(tool, "calls") > 0 && !core::json_bool(tool, "ok")) return true;
  const Json& facts = core::json_at(c.extras, "run_facts");
  if (!facts.is_object()) return false;
  if (num(facts, "file_changes_failed") > 0 || num(facts, "commands_declined") > 0) return true;
  // A turn that completed with events but without a single command or file change is also taken as
  // denied.
  return num(facts, "events") > 0 && core::json_str(facts, "last_event") == "turn.completed" &&
         num(facts, "commands") == 0 && num(facts, "file_changes") == 0;
}

// ------------------------------------------------------------------ validation

std::vector<std::string> validation_roots(const fs::path& workspace, const fs::path& project_root) {
  const fs::path ws = fs::absolute(workspace);
  // The workspace comes first, followed by the entries that map the project to the redirect folder
  // inside it. The runner and the shadow's key both use this list, so they have to get the same
  // one.
  std::vector<std::string> roots = {ws.string()};
  for (auto& e : execsetup::redirect_entries(fs::absolute(project_root).string(), (ws / REDIRECT_DIRNAME).string()))
    roots.push_back(std::move(e));
  return roots;
}
std::vector<std::string> validation_roots(const ConvertCandidate& c) { return validation_roots(c.dir, c.project_root); }
std::vector<std::string> validation_roots(const ai_figure_edit::FigureCandidate& c) {
  return validation_roots(c.dir, c.project_root);
}

// Nothing returned means success; any failure becomes an output identity error that ends the
// validation.
std::optional<Json> normalize_outputs(ConvertCandidate& c) {
  try {
    std::string bytes;
    if (c.new_bytes) {
      bytes = *c.new_bytes;
    } else {
      auto on_disk = read_no_follow(c.target());
      if (!on_disk) throw std::runtime_error("the candidate target cannot be read");
      bytes = *on_disk;
    }
    const std::string rewritten = convertoutputs::normalize(bytes, c.sid);
    // The file is written before new_bytes is updated, so a failed write leaves the candidate's
    // bytes as they were. Unchanged content causes no write.
    if (rewritten != bytes) write_target(c.target(), rewritten);
    c.new_bytes = rewritten;
    return std::nullopt;
  } catch (const std::exception& e) {
    return error_result(CODE_OUTPUT_IDENTITY, e.what());
  }
}

// Empties the redirect area by removing it whole; true means that nothing is left at its path. A
// first attempt is followed by one more after the permissions are opened up.
bool clear_redirect_area(const fs::path& workspace) {
  const fs::path area = workspace / REDIRECT_DIRNAME;
  auto gone = [&] { return !exists_no_follow(area); };
  if (gone()) return true;
  auto attempt = [&] {
    std::error_code ec;
    struct stat st {};
    if (::lstat(area.c_str(), &st) != 0) return;
    // A link or plain file in this place is removed as an entry, so a link's target is not
    // touched.
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode))
      fs::remove(area, ec);
    else
      fs::remove_all(area, ec);
  };
  attempt();
  if (gone()) return true;
  // A run may leave folders without write or search permission, which makes the first removal
  // fail. Each entry is opened up before the iterator advances, so it can then descend into that
  // folder. Links are skipped because chmod would change what they point to.
  std::error_code ec;
  ::chmod(area.c_str(), 0700);
  for (fs::recursive_directory_iterator it(area, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) ::chmod(it->path().c_str(), 0700);
  }
  attempt();
  return gone();
}

Json run_validation(ConvertCandidate& c, const convertrunner::Runner& runner, std::vector<media::Image>* evidence) {
  // The last argument selects the display path: true takes an adoption name, false in the overload
  // below keeps script_rel.
  Subject s{c.dir, c.project_root, c.script_rel, c.target_name(), c.new_bytes, c.hold, c.dep, true};
  return validate(s, runner, evidence, [&] { return normalize_outputs(c); });
}

Json run_validation(ai_figure_edit::FigureCandidate& c, const convertrunner::Runner& runner,
                    std::vector<media::Image>* evidence) {
  Subject s{c.dir, c.project_root, c.script_rel, c.target_name(), c.new_bytes, c.hold, c.dep, false};
  return validate(s, runner, evidence, nullptr);
}

// Translates a failed validation into a check entry. Status is looked at before code, and a
// cancelled run gets the verdict "unknown" because it says nothing about the script.
ai_tasks::CheckResult failure_check(const Json& result, const std::string& stage) {
  const std::string status = core::json_str(result, "status");
  const std::string code = core::json_str(result, "code");
  if (status == STATUS_CANCELLED) return check_of("render.capture", stage, "goal", "unknown", "cancelled", {});
  if (status == STATUS_NO_FIGURE) return check_of("render.capture", stage, "goal", "failed", "no_matplotlib_figure", {});
  if (code == CODE_DEPENDENCY_DECISION)
    return check_of("render.capture", stage, "goal", "failed", "dependency_decision", {});
  if (code == CODE_MISSING_DEPENDENCY)
    return check_of("render.capture", stage, "goal", "failed", "missing_dependency", {});
  if (code == CODE_DEPENDENCY_INSTALL_FAILED)
    return check_of("render.capture", stage, "goal", "failed", "dependency_install_failed",
                    Json{{"installer_code", core::json_at(result, "installer_code")},
                         {"packages", core::json_at(result, "packages")}});
  // Remaining failures, such as a write outside the roots or incomplete capture, share the reason
  // "run_failed"; the precise code and message are kept in the observed data.
  return check_of("render.capture", stage, "goal", "failed", "run_failed",
                  Json{{"code", code}, {"detail", core::json_str(result, "message")}});
}

ai_tasks::CheckResult make_check(const std::string& id, const std::string& stage, const std::string& role,
                                 const std::string& verdict, std::optional<std::string> reason_code, Json observed) {
  return check_of(id, stage, role, verdict, std::move(reason_code), std::move(observed));
}

}  // namespace quorvel::ai_convert

/*
 * Opens, describes, refreshes and closes projects and publishes their events. open_project
 * resolves a path, reads or drafts its registry, seeds the refresh state, starts the watcher and
 * then enters the context in ProjectTable; close_project takes it out again and tears down what
 * belongs to it. The watcher reports back through watch_sink, which leads to refresh_project,
 * script_change_handler and publish_project_error. Tutorial, watcher and worker behaviour comes in
 * through LifecycleHooks, so the hooks have to be set before the first opening. The later
 * functions look up panels and runtime assets in the registry and address events to the open
 * projects of a folder.
 */
#include "quorvel/project/open/projects.h"

#include "quorvel/project/registry/entryfresh.h"

#include "core/atomicio.h"
#include "core/log.h"
#include "core/makefolders.h"
#include "core/process.h"
#include "core/strutil.h"
#include "quorvel/project/registry/discover.h"
#include "quorvel/project/registry/registry.h"
#include "quorvel/maker/telemetry.h"
#include "quorvel/project/open/tutorial.h"
#include "quorvel/base/config.h"
#include "quorvel/http/events.h"
#include "quorvel/rendercore/child/renderhost.h"
#include "quorvel/base/logsafe.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <set>
#include <stdexcept>
#include <system_error>

namespace quorvel::http {

namespace fs = std::filesystem;

namespace {

const char* LOG = "quorvel";

// One opening per project id: waiters share the opener's result.
struct Opening {
  // Set before the entry is shared. Waiters compare it with the table to learn whether this
  // opening succeeded, because done says just that it has ended.
  ProjectPtr ctx;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
};

// Guards g_opening and ties it to the table: an opening moves its id from one to the other under
// this lock, and a closing removes the project under it.
std::mutex g_open_lock;
std::map<std::string, std::shared_ptr<Opening>> g_opening;
std::mutex g_hooks_lock;
LifecycleHooks g_hooks;
std::mutex g_refresh_failed_lock;
// Ids whose refresh threw a RefreshError and for which no recovery has been announced yet.
std::set<std::string> g_refresh_failed;
std::mutex g_error_lock;
long long g_error_seq = 0;

// The slash stays in the remainder here: with HOME=/home/u, "~/x" becomes "/home/u" + "/x".
// "~name" is left unchanged.
fs::path expand_home(const std::string& path) {
  if (!path.empty() && path[0] == '~' && (path.size() == 1 || path[1] == '/')) {
    const char* home = std::getenv("HOME");
    if (home) return fs::path(std::string(home) + path.substr(1));
  }
  return path;
}

// The errors that mean the folder cannot be written. open_project falls back to a registry in
// memory for these and fails for others.
bool is_read_only_errno(int e) { return e == EROFS || e == EACCES || e == EPERM; }

// Called after success and failure alike. The flag is set under the mutex so that a waiter between
// testing it and going to sleep cannot miss the wake-up.
void finish(const std::shared_ptr<Opening>& o) {
  {
    std::lock_guard<std::mutex> g(o->m);
    o->done = true;
  }
  o->cv.notify_all();
}

// For a reused project the callers pass drafted as false and no conflicts, even if its first
// opening drafted the registry: these fields describe this call, not the project.
Json open_result(const ProjectPtr& ctx, bool drafted, Json conflicts, bool reused) {
  Json r = project_status(ctx);
  r["drafted"] = drafted;
  r["conflicts"] = std::move(conflicts);
  r["reused"] = reused;
  return r;
}

project_refresh::ProjectRef ref_of(const ProjectPtr& ctx) { return {ctx->path, ctx->id, ctx->registry}; }

// The usage event's coarse size of a refresh: scripts added, removed and
// changed plus assets added, removed and changed.
std::string changed_bucket(const Json& result) {
  // A missing group, a missing key or a value that is not an array counts as 0, so a partial
  // result still gets a bucket.
  auto count = [&](const char* group, const char* key) -> size_t {
    auto g = result.find(group);
    if (g == result.end() || !g->is_object()) return 0;
    auto list = g->find(key);
    return list != g->end() && list->is_array() ? list->size() : 0;
  };
  size_t n = count("registry", "added_scripts") + count("registry", "removed_scripts") +
             count("registry", "changed_scripts") + count("assets", "added") + count("assets", "removed") +
             count("assets", "changed");
  // One added script and two changed assets give n = 3, hence "few"; "many" starts at 6.
  if (n == 0) return "none";
  if (n == 1) return "one";
  if (n <= 5) return "few";
  return "many";
}

}  // namespace

void set_lifecycle_hooks(LifecycleHooks hooks) {
  std::lock_guard<std::mutex> g(g_hooks_lock);
  g_hooks = std::move(hooks);
}

// Returns a copy, so hooks run without g_hooks_lock held and may themselves read or set hooks. A
// caller keeps the set it fetched even if another is installed meanwhile.
LifecycleHooks lifecycle_hooks() {
  std::lock_guard<std::mutex> g(g_hooks_lock);
  return g_hooks;
}

int registry_script_count(const ProjectPtr& ctx) {
  return ctx && ctx->registry ? static_cast<int>(ctx->registry->all_scripts().size()) : 0;
}

// A null project gives {"open": false} and no other key. For an open one the folder is tested
// afresh on each call, so "exists" turns false once it is moved away although the project stays
// open.
Json project_status(const ProjectPtr& ctx) {
  if (!ctx) return Json{{"open", false}};
  std::error_code ec;
  auto hooks = lifecycle_hooks();
  Json s = Json::object();
  s["open"] = true;
  s["id"] = ctx->id;
  s["figures_dir"] = ctx->path.string();
  s["name"] = ctx->path.filename().string();
  s["exists"] = fs::is_directory(ctx->path, ec);
  s["writable"] = ::access(ctx->path.c_str(), W_OK) == 0;
  s["scripts"] = registry_script_count(ctx);
  s["settings"] = config::project_settings(ctx->path.string());
  s["export_dir"] = project_export_dir(ctx).string();
  s["backup_dir"] = project_backup_dir(ctx).string();
  s["home_dir"] = core::env_get("HOME").value_or("/");
  s["document_dir"] = config::project_store_dir(ctx->path).string();
  s["tutorial"] = hooks.is_tutorial_path ? hooks.is_tutorial_path(ctx->path) : false;
  return s;
}

// A null argument means the project of the current request; nullopt comes back when there is none
// either.
std::optional<fs::path> project_store_dir(ProjectPtr ctx) {
  if (!ctx) ctx = request_ctx();
  if (!ctx) return std::nullopt;
  return config::project_store_dir(ctx->path);
}

fs::path project_export_dir(ProjectPtr ctx) {
  if (!ctx) ctx = request_ctx();
  return config::project_export_dir(ctx ? std::optional<fs::path>(ctx->path) : std::nullopt,
                                    config::data_path({"exports"}));
}

// The project's own setting wins if it is a non-empty string, with "~" expanded. Otherwise, or
// without a project, the shared folder under the data path is used.
fs::path project_backup_dir(ProjectPtr ctx) {
  if (!ctx) ctx = request_ctx();
  if (ctx) {
    Json s = config::project_settings(ctx->path.string());
    if (s.contains("backup_dir") && s["backup_dir"].is_string() && !s["backup_dir"].get<std::string>().empty())
      return expand_home(s["backup_dir"].get<std::string>());
  }
  return config::data_path({"cache", "original_backups"});
}

std::optional<fs::path> default_project_path() {
  auto p = ProjectTable::instance().default_project();
  if (!p) return std::nullopt;
  return p->path;
}

// The slow work, reading or drafting the registry and walking the assets, is done before
// g_open_lock is taken. Two calls for one folder may therefore both build a context; the first to
// register in g_opening goes on, and the other drops its own and waits for that result.
Json open_project(const std::string& path_text, bool make_default) {
  std::error_code ec;
  // The id is computed from the resolved path, so a folder reached through a symbolic link is
  // found under the same id as when it is opened directly.
  fs::path abs = fs::absolute(expand_home(path_text), ec);
  fs::path real = fs::weakly_canonical(abs, ec);
  if (ec) real = abs;
  // Tutorial operations and openings of the tutorial project are one at a
  // time; other projects never wait for the tutorial lock.
  std::unique_lock<std::recursive_mutex> tutorial_scope(tutorial::tutorial_lock(), std::defer_lock);
  // Held until the function returns. The mutex is recursive, so a tutorial operation that already
  // holds it can open the project on the same thread.
  if (tutorial::is_tutorial_path(real)) tutorial_scope.lock();
  if (!fs::is_directory(real))
    throw std::runtime_error((fs::exists(real) ? "这是一个文件，不是文件夹: " : "目录不存在: ") + real.string());
  project_refresh::sweep_registry_tmps(real);
  auto& table = ProjectTable::instance();
  std::string id = project_id(real);
  if (auto open = table.get(id)) {
    config::touch_recent(real.string());
    // The project may have been closed while the recent list was being written; without this
    // second look, the put below could bring a closed project back into the table.
    if (table.get(id) != open) throw std::runtime_error("项目已关闭，请重新打开");
    if (make_default) table.put(open, true);
    return open_result(open, false, Json::array(), true);
  }
  // The registry: read it, or draft it when the folder has none.
  bool drafted = false;
  Json conflicts = Json::array();
  std::shared_ptr<registry::Registry> reg;
  bool reg_on_disk = true;  // the registry as loaded from the folder's file
  if (registry::existing_registry_path(real)) {
    reg = registry::open_registry(real);  // an invalid file fails the opening
  } else {
    discover::Draft draft = discover::build_draft(real);
    drafted = true;
    // Just the conflicting names are passed on, not the details stored under them.
    if (draft.report.contains("conflicts") && draft.report["conflicts"].is_object()) {
      std::set<std::string> stems;
      for (auto it = draft.report["conflicts"].begin(); it != draft.report["conflicts"].end(); ++it) stems.insert(it.key());
      for (const auto& s : stems) conflicts.push_back(s);
    }
    int err = 0;
    // A folder known to be unwritable skips the attempt to write and goes straight to the registry
    // in memory.
    if (::access(real.c_str(), W_OK) != 0) {
      err = EACCES;
    } else {
      try {
        discover::write_config(real, draft.registry, true);
        reg = registry::open_registry(real);
      } catch (const atomicio::AtomicWriteError& e) {
        // An error without an errno becomes EIO, which is not a read-only error, so it is thrown
        // on instead of being taken for a write-protected folder.
        err = e.cause_errno() ? e.cause_errno() : EIO;
        if (!is_read_only_errno(err)) throw;
      } catch (const std::system_error& e) {
        err = e.code().value();
        if (!is_read_only_errno(err)) throw;
      }
    }
    if (err) {
      if (!is_read_only_errno(err)) throw std::system_error(err, std::generic_category(), "项目文件夹没有写入权限");
      // The draft is loaded straight into memory, so a project on a read-only disk still opens.
      // Nothing is saved, so with the folder unchanged the next opening drafts again.
      reg = std::make_shared<registry::Registry>();
      reg->load_data(draft.registry, "<memory>");
      reg_on_disk = false;
    }
  }
  auto ctx = std::make_shared<ProjectCtx>();
  ctx->path = real;
  // From now on nothing the engine writes for the project makes its folder:
  // moved away or deleted, it stays so until the user opens it again.
  core::makefolders::keep(real);
  ctx->id = id;
  ctx->registry = reg;
  // The folder the project's exports go to is made now, before the assets
  // are walked, rather than by the first status below: made after the
  // watcher took its first look, it changed the root folder and cost a
  // whole extra round of the watcher.
  project_export_dir(ctx);
  if (auto sweep = lifecycle_hooks().sweep_interrupted_writes) {
    try {
      sweep(ctx);
    } catch (const std::exception&) {
      // What cannot be swept now stays; the opening goes on.
    }
  }
  // One walk of the assets serves the inventory baseline and the watcher's
  // first snapshot; with a registry that lives only in memory, each walks
  // on its own as before (the inventory keys figures by the file on disk).
  std::shared_ptr<const project_refresh::AssetScan> scan;
  // If the walk yields nothing, scan stays null, and the inventory and the watcher get the same
  // null as with a registry in memory.
  if (reg_on_disk)
    if (auto walked = project_refresh::scan_assets(real, reg))
      scan = std::make_shared<const project_refresh::AssetScan>(std::move(*walked));
  project_refresh::seed_state(ref_of(ctx), scan.get());
  config::touch_recent(real.string());

  std::shared_ptr<Opening> mine = std::make_shared<Opening>();
  mine->ctx = ctx;
  std::shared_ptr<Opening> entry;
  {
    std::lock_guard<std::mutex> g(g_open_lock);
    // Another call may have finished since the first lookup. Its context is handed back and the
    // one built here is dropped before a watcher has been started for it.
    if (auto open = table.get(id)) {
      if (make_default || !table.default_id()) table.put(open, true);
      return open_result(open, false, Json::array(), true);
    }
    // The first caller puts its own entry in; a later one finds that entry and becomes a waiter.
    auto it = g_opening.find(id);
    if (it == g_opening.end()) it = g_opening.emplace(id, mine).first;
    entry = it->second;
  }
  if (entry != mine) {
    std::unique_lock<std::mutex> lk(entry->m);
    // g_open_lock has been released by now. Waiting with it held would block the opener, which
    // needs it to finish.
    entry->cv.wait(lk, [&] { return entry->done; });
    auto open = table.get(id);
    // After a failure the table has no context for the id, and after a close and reopening it has
    // a different one. Both count as an error for the waiter.
    if (open != entry->ctx) throw std::runtime_error("项目打开失败或已关闭，请重新打开");
    if (make_default || !table.default_id()) table.put(open, true);
    return open_result(open, false, Json::array(), true);
  }
  try {
    auto hooks = lifecycle_hooks();
    // The watcher starts before the project enters the table, so a failed start leaves no open
    // project behind.
    if (hooks.start_watcher) {
      try {
        hooks.start_watcher(ctx, watch_sink(ctx), scan);
      } catch (...) {
        // Clears up whatever a failed start has left running; the original exception then goes on
        // to the outer handler.
        if (hooks.stop_watcher) hooks.stop_watcher(ctx->path);
        throw;
      }
    }
    scan.reset();
    // Both changes happen under one lock, so another caller finds the id either in the table or in
    // g_opening. With a gap between them, it could start a second watcher for the same folder.
    std::lock_guard<std::mutex> g(g_open_lock);
    table.put(ctx, make_default || !table.default_id());
    g_opening.erase(id);
  } catch (...) {
    {
      // Unwinding has already released the lock taken in the try block, so it can be taken again.
      // The comparison makes sure that this call removes no entry but its own.
      std::lock_guard<std::mutex> g(g_open_lock);
      auto it = g_opening.find(id);
      if (it != g_opening.end() && it->second == mine) g_opening.erase(it);
    }
    // Waiters have to be woken on failure too, or they would sleep for good; they then find no
    // matching context and throw.
    finish(mine);
    throw;
  }
  finish(mine);
  log::info(LOG, "项目已打开: %s（%d 个脚本%s）", real.string(), registry_script_count(ctx),
            logsafe::known(drafted ? "，注册表为静态扫描草稿" : "", {"，注册表为静态扫描草稿", ""}));
  return open_result(ctx, drafted, conflicts, false);
}

// Returns false if the id is not open. Of two simultaneous calls for one project, the one that
// removes it from the table does the teardown and the other gets false.
bool close_project(const std::string& id, bool wait) {
  auto& table = ProjectTable::instance();
  ProjectPtr ctx;
  auto hooks = lifecycle_hooks();
  {
    std::lock_guard<std::mutex> g(g_open_lock);
    ctx = table.get(id);
    if (!ctx) return false;
    table.remove(id);
    // Watchers are stopped by path, so this has to happen under the lock: a reopening must take
    // the same lock before it starts its watcher, and a later stop would hit the new one.
    if (hooks.stop_watcher) hooks.stop_watcher(ctx->path);
  }
  // The rest runs without the lock, so that a slow worker shutdown does not hold up the opening of
  // other projects.
  if (hooks.drop_scan) hooks.drop_scan(id);
  if (hooks.cancel_preparations) hooks.cancel_preparations(id);
  if (hooks.shutdown_workers) hooks.shutdown_workers(ctx->path, wait);
  project_refresh::forget_state(id);
  log::info(LOG, "项目已关闭: %s", ctx->path.string());
  return true;
}

void reset_projects(bool wait) {
  // The ids are gathered first because each close_project call changes the table.
  std::vector<std::string> ids;
  for (const auto& [id, ctx] : ProjectTable::instance().snapshot()) ids.push_back(id);
  for (const auto& id : ids) close_project(id, wait);
  if (!wait) return;
  // The process is about to exit: sessions of projects closed earlier
  // without waiting (their shutdown runs on detached threads) and sessions
  // outside any open project would otherwise outlive it.
  if (auto every = lifecycle_hooks().shutdown_every_worker) every();
  rendercore::RenderHost::shutdown_shared();
}

// Runs the index refresh and keeps track of failures per project. A RefreshError marks the id and
// is thrown on; other exceptions pass through without a mark.
Json refresh_project(const ProjectPtr& ctx, const RefreshArgs& args) {
  project_refresh::RefreshOptions o;
  o.reason = args.reason;
  o.allow_static_merge = args.allow_static_merge;
  o.changed_paths = args.changed_paths;
  o.publish = args.publish;
  o.sink = [](const std::string& name, const Json& data) { sse_publish(name, data); };
  Json result;
  try {
    result = project_refresh::refresh_project_index(ref_of(ctx), o);
  } catch (const project_refresh::RefreshError&) {
    std::lock_guard<std::mutex> g(g_refresh_failed_lock);
    g_refresh_failed.insert(ctx->id);
    throw;
  }
  bool recovered = false;
  if (args.publish) {
    std::lock_guard<std::mutex> g(g_refresh_failed_lock);
    // erase returns 1 just when a failure was on record, so two failures followed by two successes
    // announce one recovery. A refresh that does not publish leaves the mark for the next one that
    // does.
    recovered = g_refresh_failed.erase(ctx->id) > 0;
  }
  if (recovered)
    publish_project_error(Json{{"pj", ctx->id}, {"reason", args.reason}, {"code", ""}, {"params", Json::object()},
                               {"recovered", true}});
  // The event admits only the sources a user or an agent caused (watcher,
  // manual, codex, ai): capture drops the by-products (probe, registry,
  // open, external) whole.
  telemetry::capture("project_refresh_completed",
                     Json{{"source", result.value("reason", "")}, {"changed_bucket", changed_bucket(result)}});
  return result;
}

void publish_project_error(Json payload) {
  // The lock covers both numbering and sending. If it covered the counter alone, two threads could
  // send seq 8 before seq 7.
  std::lock_guard<std::mutex> g(g_error_lock);
  payload["seq"] = ++g_error_seq;
  sse_publish("project.error", payload);
}

// Lists the asset files belonging to the given stems, sorted and relative to the project root. An
// empty list means that no file matched, while nullopt means that the walk failed and nothing is
// known.
std::optional<std::vector<std::string>> panel_files_of_stems(const ProjectPtr& ctx,
                                                            const std::vector<std::string>& stems) {
  try {
    std::error_code ec;
    fs::path root = fs::weakly_canonical(ctx->path, ec);
    if (ec) root = ctx->path;
    auto key_of = project_refresh::figure_key_of(root, ctx->registry);
    std::set<std::string> wanted(stems.begin(), stems.end());
    project_refresh::WalkOptions walk;
    walk.strict = true;
    walk.reg = ctx->registry;
    walk.include_shadowed = true;  // a raster hidden behind its figure's PDF is still that figure's file
    std::vector<std::string> out;
    for (const auto& [file, kind] : project_refresh::iter_assets(root, walk))
      if (wanted.count(key_of(file))) out.push_back(file.lexically_relative(root).generic_string());
    std::sort(out.begin(), out.end());
    return out;
  } catch (const std::exception& e) {
    log::debug(LOG, "面板文件枚举失败，事件不带 files: %s", e.what());
    return std::nullopt;
  }
}

// The returned function holds the project by shared_ptr and keeps it alive as long as it exists.
// The project must have a registry, which is used without a null check.
std::function<void(const std::vector<std::string>&)> script_change_handler(const ProjectPtr& ctx,
                                                                          const std::string& reason) {
  return [ctx, reason](const std::vector<std::string>& scripts) {
    Json stems = Json::array();
    std::vector<std::string> stem_list;
    // A stem shared by two scripts appears twice in "stems"; the file lookup puts the names in a
    // set, so its files are listed once.
    for (const auto& s : scripts)
      for (const auto& st : ctx->registry->stems_of(s)) {
        stems.push_back(st);
        stem_list.push_back(st);
      }
    Json names = Json::array();
    for (const auto& s : scripts) names.push_back(s);
    Json data{{"scripts", names}, {"stems", stems}, {"pj", ctx->id}, {"reason", reason}};
    // On a failed enumeration the key is left out, so listeners can tell "unknown" from an empty
    // list.
    if (auto files = panel_files_of_stems(ctx, stem_list)) data["files"] = *files;
    sse_publish("panel.file_changed", data);
  };
}

WatchSink watch_sink(const ProjectPtr& ctx) {
  // A weak pointer keeps the callbacks from holding a closed project in memory. Once the last
  // owner has let go, a late callback does nothing.
  std::weak_ptr<ProjectCtx> weak = ctx;
  WatchSink s;
  s.refresh = [weak](const std::vector<std::string>& paths) {
    if (auto c = weak.lock()) refresh_project(c, RefreshArgs{"watcher", true, paths, true});
  };
  s.script_changed = [weak](const std::vector<std::string>& scripts) {
    // The strong-holding handler is made for this one call and dropped after it, so the sink
    // itself still owns nothing.
    if (auto c = weak.lock()) script_change_handler(c, "watcher")(scripts);
  };
  s.error = [weak](const Error& e) {
    if (auto c = weak.lock())
      publish_project_error(Json{{"pj", c->id}, {"reason", "watcher"}, {"code", e.code()},
                                 {"params", e.params().is_null() ? Json::object() : e.params()}});
  };
  return s;
}

// True means that the entry was changed and the registry refreshed, so the caller must look its
// data up again. No open project, no change or an exception gives false.
bool reconcile_registered_entry(const std::string& script) {
  ProjectPtr ctx = ctx_or_none();
  if (!ctx) return false;
  try {
    if (entryfresh::reconcile(ctx->path, script).empty()) return false;
    RefreshArgs args;
    args.reason = "registry";
    args.allow_static_merge = false;
    refresh_project(ctx, args);
    return true;
  } catch (...) {
    // Whatever cannot be decided or written counts as no change; the run
    // then reports the missing entry itself.
    return false;
  }
}

std::optional<Json> resolve_runtime_asset(const std::string& asset_id) {
  auto reg = current_registry();
  auto resolve = core_services().resolve_runtime;
  if (!reg || !resolve) return std::nullopt;
  auto desc = resolve(asset_id, *reg);
  // The first lookup is needed to learn the script. If its entry then changes, the descriptor in
  // hand is out of date and is fetched again.
  if (desc && reconcile_registered_entry(core::json_str(*desc, "script"))) desc = resolve(asset_id, *reg);
  return desc;
}

// Without a registry the stem comes from the file name: "sub/fig1.pdf" gives "fig1" and no info.
std::pair<std::string, std::optional<Json>> disk_panel_rel(const std::string& rel) {
  auto reg = current_registry();
  if (!reg) return {fs::path(rel).stem().string(), std::nullopt};
  auto info = reg->for_artifact(rel);
  if (info && reconcile_registered_entry(core::json_str(*info, "script"))) info = reg->for_artifact(rel);
  return {reg->artifact_stem(rel), info};
}

// The variant of disk_panel_rel that changes nothing. An outer nullopt means that may_reconcile
// flagged the script, so no answer is given from the present entry; an empty inner optional means
// that the registry has no info for the file. ctx must not be null.
std::optional<std::pair<std::string, std::optional<Json>>> disk_panel_rel_unchanged(
    const ProjectPtr& ctx, const std::string& rel, const std::function<bool(const std::string&)>& may_reconcile) {
  const std::shared_ptr<registry::Registry>& reg = ctx->registry;
  if (!reg) return std::pair{fs::path(rel).stem().string(), std::optional<Json>()};
  auto info = reg->for_artifact(rel);
  if (info && may_reconcile(core::json_str(*info, "script"))) return std::nullopt;
  return std::pair{reg->artifact_stem(rel), std::move(info)};
}

std::pair<std::string, std::optional<Json>> disk_panel(const fs::path& real) {
  fs::path folder = require_project();
  std::error_code ec;
  fs::path root = fs::weakly_canonical(folder, ec);
  if (ec) root = folder;
  fs::path rel = real.lexically_relative(root);
  // A file outside the project is looked up by its bare name: with root /p, /p/sub/a.pdf gives
  // "sub/a.pdf", but /q/a.pdf would give "../q/a.pdf" and becomes "a.pdf".
  if (rel.empty() || *rel.begin() == "..") rel = real.filename();
  return disk_panel_rel(rel.generic_string());
}

namespace {

// A folder that no longer exists cannot be resolved, so its path is just tidied as text. Two
// spellings of a deleted folder, such as /p/x/../y and /p/y, still compare equal.
fs::path resolved_folder(const fs::path& folder) {
  std::error_code ec;
  fs::path r = fs::canonical(folder, ec);
  return ec ? folder.lexically_normal() : r;
}

}  // namespace

// Both sides are resolved, so a folder named through a link still finds its project. The result is
// empty if no open project lies there.
std::vector<std::string> project_ids_at(const fs::path& folder) {
  const fs::path wanted = resolved_folder(folder);
  std::vector<std::string> ids;
  for (const auto& ctx : ProjectTable::instance().in_opening_order())
    if (ctx && resolved_folder(ctx->path) == wanted) ids.push_back(ctx->id);
  return ids;
}

bool has_script_input_answerer(const fs::path& folder) {
  for (const auto& id : project_ids_at(folder))
    if (has_answerer_for(id)) return true;
  return false;
}

// Sends the event once per open project at the folder, and not at all if there is none. A "pj"
// inside data is ignored, so it cannot redirect the event; data that is not an object leaves "pj"
// alone in the payload.
void publish_script_input(const std::string& event, const fs::path& folder, const Json& data) {
  for (const auto& id : project_ids_at(folder)) {
    Json out = Json::object();
    out["pj"] = id;
    if (data.is_object())
      for (auto it = data.begin(); it != data.end(); ++it)
        if (it.key() != "pj") out[it.key()] = it.value();
    sse_publish(event, out);
  }
}

void publish_user_environment_adopted(const fs::path& folder, const Json& entry) {
  // Missing or non-string fields become "", so listeners find the same keys in each event.
  auto text = [&](const char* key) {
    return entry.is_object() && entry.contains(key) && entry[key].is_string() ? entry[key].get<std::string>()
                                                                               : std::string();
  };
  const auto ids = project_ids_at(folder);
  if (ids.empty()) {
    log::info(LOG, "自动改用的通知没有对应的已打开项目，不发: %s", text("id"));
    return;
  }
  for (const auto& id : ids)
    sse_publish("engine.environment_adopted", Json{{"pj", id},
                                                   {"id", text("id")},
                                                   {"source", text("source")},
                                                   {"label", text("label")},
                                                   {"python_version", text("python_version")}});
}

}  // namespace quorvel::http

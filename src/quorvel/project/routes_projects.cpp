// Project and projects routes: which projects are open, the recent and
// pinned lists, opening and closing, the folder browser, refresh,
// readiness and per-project settings.
#include "core/log.h"
#include "core/makefolders.h"
#include "core/process.h"
#include "core/strutil.h"
#include "quorvel/project/open/project_watch.h"
#include "quorvel/project/open/readiness.h"
#include "quorvel/project/open/tutorial.h"
#include "quorvel/base/config.h"
#include "quorvel/base/filenames.h"
#include "quorvel/base/shutdown.h"
#include "quorvel/http/app.h"
#include "quorvel/http/bodyfields.h"
#include "quorvel/project/open/projects.h"
#include "quorvel/http/errors.h"
#include "quorvel/project/routes.h"
#include "quorvel/base/filenames.h"
#include "quorvel/base/logsafe.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace quorvel::http {

namespace fs = std::filesystem;

namespace {

// A path with a NUL names no file: the operating system would read it only
// up to the NUL. Refused wherever a path comes in, before anything else.
constexpr const char* NUL_IN_PATH = "路径里不能有 NUL 字符";
// The search covers the string's stored length, so a NUL in the middle is found, where a C string
// function would stop at it.
bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

// A missing key and a value of another type both give the empty string, so callers test for
// emptiness alone: {"path": 5} reads like {}.
std::string text_of(const Json& body, const char* key) {
  return body.contains(key) && body[key].is_string() ? body[key].get<std::string>() : std::string();
}

// A "~" is replaced when it stands alone or is followed by "/". With HOME=/home/u, "~/figs"
// becomes "/home/u/figs", while "~bob/figs" stays a literal name.
fs::path expand_user_home(const std::string& p) {
  if (!p.empty() && p[0] == '~' && (p.size() == 1 || p[1] == '/'))
    return fs::path(core::env_get("HOME").value_or("/") + p.substr(1));
  return p;
}

using core::truthy;

// Adds the live state to a copy of each stored entry; the list passed in is left unchanged. The
// open projects are read once, so all rows are judged against the same snapshot.
Json list_entries(const Json& list, const ProjectPtr& current) {
  Json out = Json::array();
  auto open = ProjectTable::instance().snapshot();
  for (const auto& e : list) {
    Json entry = e;
    std::string path = e["path"].get<std::string>();
    std::error_code ec;
    // The error_code form makes an unreadable or vanished path count as not existing instead of
    // throwing, so one stale entry can't fail the whole list.
    entry["exists"] = fs::is_directory(path, ec);
    Json id = nullptr;
    // Paths are compared as text, with no resolving of links or "..", so an entry shows as open
    // when its stored spelling equals that of the open project.
    for (const auto& [pid, ctx] : open)
      if (ctx->path.string() == path) id = pid;
    entry["id"] = id;
    entry["opened"] = !id.is_null();
    entry["current"] = current && current->path.string() == path;
    entry["tutorial"] = tutorial::is_tutorial_path(path);
    out.push_back(entry);
  }
  return out;
}

// The last component as typed must be a usable folder name: nothing, or the
// name with the reason it is not one.
std::optional<std::pair<std::string, std::string>> unsafe_part(const std::string& raw, const std::string& trimmed) {
  // Dot components are refused anywhere in the path, not just at its end: "/a/../b" gives ".."
  // with the reason dot_only.
  for (const auto& comp : core::split(trimmed, '/'))
    if (comp == "." || comp == "..") return std::make_pair(comp, std::string("dot_only"));
  // The name comes from the untrimmed text, so that it is checked as typed. Raw "/x/figs " yields
  // "figs " with its space, and "/x/figs//" yields "figs".
  std::string last = raw;
  while (!last.empty() && last.back() == '/') last.pop_back();
  auto slash = last.rfind('/');
  if (slash != std::string::npos) last = last.substr(slash + 1);
  if (auto reason = filenames::check_filename(last)) return std::make_pair(last, *reason);
  return std::nullopt;
}

// The home entry is listed unconditionally; the three folders below it are added if they exist as
// directories.
Json shortcuts() {
  std::string home = core::env_get("HOME").value_or("/");
  Json out = Json::array({Json{{"id", "home"}, {"name", "主目录"}, {"path", home}}});
  struct S {
    const char* id;
    const char* name;
    const char* dir;
  } list[] = {{"desktop", "桌面", "Desktop"}, {"documents", "文稿", "Documents"}, {"downloads", "下载", "Downloads"}};
  for (const auto& s : list) {
    std::error_code ec;
    fs::path p = fs::path(home) / s.dir;
    if (fs::is_directory(p, ec)) out.push_back(Json{{"id", s.id}, {"name", s.name}, {"path", p.string()}});
  }
  return out;
}

}  // namespace

// The handlers capture nothing and fetch the project table, the configuration and the current
// project anew on each request. Most refusals are thrown as Error; the browse route also writes
// one 400 itself.
void register_project_routes(App& app) {
  app.get("/api/project", [](Request&, Response& res) {
    res.set_json(project_status(request_ctx()));
    no_store(res);
  });
  app.post("/api/shutdown", [](Request&, Response& res) {
    // Without a non-empty value in this variable the route answers 404, as an unknown address
    // would.
    if (core::env_nonempty("QUORVEL_ALLOW_SHUTDOWN") == std::nullopt) throw HttpAbort{404};
    log::info("quorvel", "收到关闭请求，正在收尾");
    // The projects are wound down here, within the request, because the _Exit in the thread below
    // runs no destructors or atexit handlers that could do it later.
    reset_projects(true);
    std::thread t([] {
      // The pause gives this handler time to return and its answer time to leave before the
      // process ends.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      std::_Exit(0);
    });
    // The name is set before detach(), since the thread object no longer holds a usable native
    // handle afterwards.
    pthread_setname_np(t.native_handle(), "zr-shutdown");
    t.detach();
    res.set_json(Json{{"ok", true}});
  });
  app.get("/api/projects", [](Request&, Response& res) {
    Json list = Json::array();
    for (const auto& ctx : ProjectTable::instance().in_opening_order()) list.push_back(project_status(ctx));
    auto d = ProjectTable::instance().default_id();
    res.set_json(Json{{"projects", list}, {"default", d ? Json(*d) : Json()}});
    no_store(res);
  });
  app.get("/api/projects/recent", [](Request&, Response& res) {
    auto current = request_ctx();
    res.set_json(Json{{"recent", list_entries(config::recent_projects(), current)},
                      {"pinned", list_entries(config::pinned_projects(), current)}});
    no_store(res);
  });
  app.post("/api/projects/pinned", [](Request& req, Response& res) {
    Json b = lenient_body(req);
    std::string op = text_of(b, "op"), path = text_of(b, "path");
    // An explicit null counts as missing, so {"op": "add", "delta": null} is accepted.
    auto absent = [&](const char* k) { return !b.contains(k) || b[k].is_null(); };
    // A zero delta is no move, yet it isn't absent either: a move with delta 0 is refused even
    // when to_path is given.
    bool delta_int = b.contains("delta") && b["delta"].is_number_integer() && b["delta"].get<long long>() != 0;
    bool to_text = b.contains("to_path") && b["to_path"].is_string() && !core::trim(b["to_path"].get<std::string>()).empty();
    bool valid = (op == "add" || op == "remove" || op == "move") && !core::trim(path).empty();
    // A move needs exactly one kind of destination, a step or a target path. Giving both, or
    // neither, is refused; add and remove accept neither.
    if (valid && op == "move") valid = (delta_int && absent("to_path")) || (absent("delta") && to_text);
    if (valid && op != "move") valid = absent("delta") && absent("to_path");
    if (!valid) throw Error("bad_request", "收藏操作的参数不合法", 400, Json::object());
    auto current = request_ctx();
    config::PinnedMove mv;
    if (delta_int) mv.delta = b["delta"].get<long>();
    if (to_text) mv.to_path = b["to_path"].get<std::string>();
    Json list;
    try {
      list = config::edit_pinned(op, path, mv);
    } catch (const config::PinnedFullError&) {
      throw Error("pinned_full", "收藏最多 " + std::to_string(config::PINNED_KEEP) + " 个", 409,
                  Json{{"max", config::PINNED_KEEP}});
    }
    res.set_json(Json{{"pinned", list_entries(list, current)}});
  });
  app.post("/api/projects/open", [](Request& req, Response& res) {
    Json b = strict_body(req);
    std::string raw = text_of(b, "path");
    // Before trimming: a path cut at a NUL would pass every later check
    // and open whatever folder the rest names (or the working folder).
    if (has_nul(raw)) throw Error("open_project_failed", NUL_IN_PATH, 400, Json{{"reason", NUL_IN_PATH}});
    std::string path = core::trim(raw);
    if (path.empty()) throw Error("missing_path", "缺少项目路径", 400);
    fs::path target = expand_user_home(path);
    // The name check and the creation happen on request alone. Without "create" a missing folder
    // goes on to open_project, which reports it.
    if (b.contains("create") && truthy(b["create"])) {
      if (auto bad = unsafe_part(raw, path))
        throw Error("unsafe_project_name", "项目名不是一个合法的目录名: " + bad->first, 400,
                    Json{{"name", bad->first}, {"reason", bad->second}});
      std::error_code ec;
      {
        // The lock is built unlocked and taken if the target is a tutorial folder. The inner block
        // releases it once the folder is made, before the error check and before open_project.
        std::unique_lock<std::recursive_mutex> lk(tutorial::tutorial_lock(), std::defer_lock);
        if (tutorial::is_tutorial_path(target)) lk.lock();
        // The folder the user names is made even where a project once was.
        core::makefolders::make_asked(target, ec);
      }
      if (ec) throw Error("mkdir_failed", "无法创建目录: " + ec.message(), 400, Json{{"reason", ec.message()}});
    }
    {
      std::error_code ec;
      // This refuses an existing path that isn't a folder. A path that doesn't exist passes, so
      // its failure comes from open_project with that error's own text.
      if (fs::exists(target, ec) && !fs::is_directory(target, ec))
        throw Error("not_a_folder", "这是一个文件，不是文件夹: " + target.string(), 400, Json{{"path", target.string()}});
    }
    // Leaving "default" out means yes; a project is opened without becoming the default when the
    // field is present and not truthy.
    bool make_default = !b.contains("default") || truthy(b["default"]);
    // Whatever stops the opening is a runtime or system failure of this
    // folder, and the user gets one code with the error's text: a missing
    // folder, a registry file that cannot be read or is invalid
    // (invalid_registry; registry_not_found when it vanished after the
    // check), a draft that could not be written (the atomic-write codes,
    // whose status would otherwise read as an engine fault), the recent list
    // or the watcher start. open_project raises no error that is an HTTP
    // answer of its own.
    try {
      res.set_json(open_project(target.string(), make_default));
    } catch (const std::exception& e) {
      throw Error("open_project_failed", e.what(), 400, Json{{"reason", e.what()}});
    }
  });
  app.post("/api/projects/close", [](Request& req, Response& res) {
    Json b = strict_body(req);
    // The result is carried in "ok" with status 200. A missing id is passed on as an empty string.
    res.set_json(Json{{"ok", close_project(text_of(b, "id"), false)}});
  });
  app.post("/api/projects/remove", [](Request& req, Response& res) {
    Json b = strict_body(req);
    // This edits the recent list. A path that isn't in it gives "ok": false rather than an error
    // status.
    res.set_json(Json{{"ok", config::remove_recent(text_of(b, "path"))}});
  });
  app.post("/api/project/refresh", [](Request& req, Response& res) {
    Json b = lenient_body(req);
    auto ctx = current_ctx();
    res.set_json(refresh_project(ctx, RefreshArgs{text_of(b, "reason"), true, std::nullopt, true}));
  });
  app.get("/api/project/readiness", [](Request&, Response& res) {
    auto ctx = current_ctx();
    Json r = readiness::compute({ctx->path, ctx->id, ctx->registry});
    r["generated_at"] = core::now_seconds();
    res.set_json(r);
    no_store(res);
  });
  app.get("/api/projects/browse", [](Request& req, Response& res) {
    // The raw parameter is checked, before trimming, for the same reason as in the open route.
    if (has_nul(req.param("path"))) throw Error("invalid_path", "路径无效", 400);
    std::string q = core::trim(req.param("path"));
    Json roots = Json::array({Json{{"name", "/"}, {"path", "/"}}});
    // Both words give the same answer, whose path is "@roots" in either case and whose parent is
    // null.
    if (q == "@roots" || q == "@drives") {
      res.set_json(Json{{"path", "@roots"}, {"parent", nullptr}, {"is_roots", true}, {"dirs", roots},
                        {"roots", roots}, {"shortcuts", shortcuts()}});
      return;
    }
    fs::path p = q.empty() ? fs::path(core::env_get("HOME").value_or("/")) : expand_user_home(q);
    std::error_code ec;
    // canonical() resolves links but demands an existing path, so a missing one is merely made
    // absolute. That keeps it usable for the walk to its nearest existing parent.
    fs::path resolved = fs::exists(p, ec) ? fs::canonical(p, ec) : fs::absolute(p, ec);
    if (ec) throw Error("invalid_path", "路径无效", 400);
    if (!fs::is_directory(resolved, ec)) {
      fs::path up = resolved;
      Json nearest = nullptr;
      // Climbs until a folder is found. With /home/u present and /home/u/a/b missing, it tries
      // /home/u/a, then stops at /home/u. The root is its own parent, which ends the loop.
      while (up.has_parent_path() && up != up.parent_path()) {
        up = up.parent_path();
        if (fs::is_directory(up, ec)) {
          nearest = up.string();
          break;
        }
      }
      // A file that exists is named as a file, not as a missing folder.
      const bool file = fs::exists(resolved, ec);
      Error e(file ? "not_a_folder" : "dir_missing",
              (file ? "这是一个文件，不是文件夹: " : "目录不存在: ") + resolved.string(), 400,
              Json{{"path", resolved.string()}});
      // The error object is used for its payload and not thrown, because "nearest" has to sit at
      // the top level beside the code and params.
      Json body = e.payload();
      body["nearest"] = nearest;
      res.set_json(body, 400);
      return;
    }
    std::vector<std::pair<std::string, Json>> dirs;
    fs::directory_iterator it(resolved, ec);
    if (ec) {
      if (ec == std::errc::permission_denied)
        throw Error("permission_denied", "无权限读取: " + resolved.string(), 403, Json{{"path", resolved.string()}});
      throw Error("read_failed", "无法读取: " + ec.message(), 400, Json{{"reason", ec.message()}});
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      // A read error midway ends the loop, and the folders gathered so far are still returned.
      if (ec) break;
      std::string name = it->path().filename().string();
      if (name.empty() || name[0] == '.') continue;
      std::error_code e2;
      // is_directory follows symbolic links, so a link to a folder is listed. An entry whose type
      // can't be determined is skipped.
      if (!it->is_directory(e2) || e2) continue;
      // The lowercased name serves as the sort key alone; the answer keeps the name as it is on
      // disk.
      dirs.emplace_back(core::to_lower_unicode(name), Json{{"name", name}, {"path", it->path().string()}});
    }
    std::sort(dirs.begin(), dirs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Json list = Json::array();
    for (auto& d : dirs) list.push_back(d.second);
    // The root is its own parent, so it reports null and the climb ends there.
    Json parent = resolved == resolved.parent_path() ? Json() : Json(resolved.parent_path().string());
    Json body = Json{{"path", resolved.string()}, {"parent", parent}, {"is_roots", false}, {"dirs", list},
                     {"roots", roots}, {"shortcuts", shortcuts()}, {"writable", ::access(resolved.c_str(), W_OK) == 0}};
    if (req.has_param("has_file")) {
      std::string n = req.param("has_file");
      // The name must be a bare one, without separators or outer spaces, so the lookup stays in
      // this folder. The explicit length 3 is needed to get the NUL into the set; without it the
      // literal would end there. A bad name answers false, not an error.
      bool ok = !n.empty() && n == core::trim(n) && n != "." && n != ".." &&
                n.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
      body["has_file"] = ok && fs::is_regular_file(resolved / n, ec);
    }
    res.set_json(body);
  });
  app.route("PATCH", "/api/project/settings", [](Request& req, Response& res) {
    Json b = strict_body(req);
    auto ctx = current_ctx();
    Json patch = Json::object();
    // A key left out stays out of the patch, a blank or non-string value becomes null, and a path
    // is created on disk first. Both folders are handled before set_project_settings runs, so a
    // failure on the second saves neither setting, though a folder made for the first stays.
    for (const char* key : {"export_dir", "backup_dir"}) {
      if (!b.contains(key)) continue;
      if (b[key].is_string() && has_nul(b[key].get<std::string>()))
        throw Error("settings_dir_unusable", std::string(key) + " 不可用: " + NUL_IN_PATH, 400,
                    Json{{"key", key}, {"reason", NUL_IN_PATH}});
      std::string v = b[key].is_string() ? core::trim(b[key].get<std::string>()) : std::string();
      if (v.empty()) {
        patch[key] = nullptr;
        continue;
      }
      fs::path dir = expand_user_home(v);
      std::error_code ec;
      core::makefolders::make(dir, ec);
      if (ec)
        throw Error("settings_dir_unusable", std::string(key) + " 不可用: " + ec.message(), 400,
                    Json{{"key", key}, {"reason", ec.message()}});
      patch[key] = dir.string();
    }
    if (b.contains("allow_write_back")) patch["allow_write_back"] = truthy(b["allow_write_back"]);
    if (b.contains("readonly_save_as_declined"))
      patch["readonly_save_as_declined"] = truthy(b["readonly_save_as_declined"]) ? Json(true) : Json();
    Json merged = config::set_project_settings(ctx->path.string(), patch);
    res.set_json(Json{{"settings", merged}, {"export_dir", project_export_dir(ctx).string()},
                      {"backup_dir", project_backup_dir(ctx).string()}});
  });
}

void install_refresh_error_answer(App& app) {
  // Rethrowing the pointer is how the handler recovers the exception's type. A refresh error is
  // logged and answered with its payload and status 400; anything else returns false, which marks
  // it as not answered here.
  app.on_error([](const Request& req, std::exception_ptr ep, Response& res) {
    try {
      std::rethrow_exception(ep);
    } catch (const project_refresh::RefreshError& e) {
      log::warning("quorvel", "项目刷新失败: %s %s: %s", logsafe::known(req.method, logsafe::HTTP_METHODS),
                   logsafe::route(matched_rule(req.rule)),
                   e.message());
      res.set_json(e.as_payload(), 400);
      return true;
    } catch (...) {
      return false;
    }
  });
}

}  // namespace quorvel::http

#include "core/strutil.h"
#include "quorvel/base/config.h"
#include "quorvel/envs/bootstrap.h"
#include "quorvel/envs/envadvice.h"
#include "quorvel/envs/launcher.h"
#include "quorvel/envs/routes.h"
#include "quorvel/envs/runtime.h"
#include "quorvel/http/app.h"
#include "quorvel/http/errors.h"
#include "quorvel/http/events.h"
#include "quorvel/project/open/context.h"

#include <mutex>

namespace quorvel::envroutes {

namespace {

std::mutex mu;
std::shared_ptr<const Services> current;

Services defaults() {
  Services s;
  s.peek_project_resolution = [](const fs::path&) -> std::optional<std::pair<std::string, std::string>> {
    return std::nullopt;
  };
  s.select_worker_python = []() -> std::pair<std::string, std::string> {
    Json st = bootstrap::status();
    if (st.value("ok", false) != true)
      throw Error(core::json_str(st, "code", "no_worker_python"), core::json_str(st, "error"), 500);
    return {core::json_str(st, "python"), core::json_str(st, "source")};
  };
  s.source_label = [](const std::string& source) { return source; };
  s.record_state = [](const fs::path&) {
    return Json{{"python", ""}, {"automatic", false}, {"trigger", ""}, {"module", ""}, {"consent", "none"}};
  };
  s.project_venvs = [](const fs::path&) { return std::vector<std::string>{}; };
  s.managed_state = [](const fs::path&) { return Json(nullptr); };
  s.workdir_state = [](const fs::path&) { return Json(nullptr); };
  s.input_remap_state = [](const fs::path&) { return Json(nullptr); };
  s.unless_mutating = [](const std::function<void()>& f) { f(); };
  s.contained_file = [](const fs::path& root, const std::string& p) -> std::optional<std::string> {
    std::error_code ec;
    fs::path real = fs::weakly_canonical(root, ec);
    if (ec) return std::nullopt;
    fs::path joined = fs::path(p).is_absolute() ? fs::path(p) : real / p;
    fs::path parent = fs::weakly_canonical(joined.parent_path(), ec);
    if (ec) return std::nullopt;
    std::string r = real.string(), q = parent.string();
    if (q != r && !core::starts_with(q, r + "/")) return std::nullopt;
    return (parent / joined.filename()).string();
  };
  s.remember_default = [](const fs::path&) { return false; };
  s.forget_unreadable_notes = [](const fs::path&) {};
  // User environment ids are offered, and measured again, by dependency
  // repair; without it the answer is that piece missing, never "gone".
  s.user_environment_python = [](const fs::path&, const std::optional<std::string>&,
                                 const std::string&) -> std::optional<std::string> {
    throw http::MissingPiece(http::MissingPiece::DEPENDENCY_REPAIR, "依赖修复（用户环境的检查）");
  };
  s.recheck_user_environment = [](const fs::path&, const std::optional<std::string>&,
                                  const std::string&) -> std::optional<Json> {
    throw http::MissingPiece(http::MissingPiece::DEPENDENCY_REPAIR, "依赖修复（用户环境的检查）");
  };
  s.lease_key = [](const std::string& p) { return p; };
  s.remember = [](const fs::path&, const std::string&, const std::string&, const std::string&, const Json&) {
    return false;
  };
  return s;
}

std::shared_ptr<const Services> svc() {
  std::lock_guard<std::mutex> g(mu);
  if (!current) current = std::make_shared<const Services>(defaults());
  return current;
}

std::string cut(const std::string& s, size_t n) { return core::utf8_prefix(s, n); }

std::string fill(std::string tmpl, const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [k, v] : values) {
    const std::string key = "{" + k + "}";
    for (size_t at; (at = tmpl.find(key)) != std::string::npos;) tmpl.replace(at, key.size(), v);
  }
  return tmpl;
}

[[noreturn]] void refuse(const std::string& code, const std::string& message, int status, Json params = nullptr) {
  throw Error(code, message, status, std::move(params));
}

std::string expand_home(const std::string& p) {
  if (p == "~" || core::starts_with(p, "~/")) return core::env_get("HOME").value_or("/") + p.substr(1);
  return p;
}

// A path for display: project-relative when inside the project.
std::string shown(const fs::path* root, const std::string& python) {
  if (!root || python.empty()) return python;
  fs::path rel = fs::path(python).lexically_normal().lexically_relative(root->lexically_normal());
  if (rel.empty() || *rel.begin() == "..") return python;
  return rel.generic_string();
}

// Only a file is ever probed; one that may not be executed fails its
// probe, which answers why.
bool is_file(const std::string& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

Json trimmed_text(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return "";
  return core::trim(it->get<std::string>());
}

// A path with a NUL names no file (the system would read it only up to the
// NUL, and probe a shorter path than the one stored): refused as a path
// that is not a file, before it is trimmed or joined.
void refuse_nul_python(const Json& body) {
  auto it = body.find("python");
  if (it == body.end() || !it->is_string()) return;
  const std::string& raw = it->get_ref<const std::string&>();
  if (raw.find('\0') == std::string::npos) return;
  refuse("interpreter_not_found", "找不到该文件: " + raw, 400, {{"path", raw}});
}

Json engine_status_with_project(const fs::path* root) {
  Json st = bootstrap::status();
  st["project"] = project_state(root);
  return st;
}

// Global PATCH: probe codes to answers.
void refuse_global_health(const Json& health, const std::string& p) {
  const std::string code = core::json_str(health, "code");
  const std::string version = core::json_str(health, "python_version");
  if (code == "project_env_unsupported_python")
    refuse("interpreter_unsupported_python", fill("{p} 的 Python {version} 不在 Quorvel 当前支持的范围内",
                                                  {{"p", p}, {"version", version}}),
           400, {{"path", p}, {"python_version", version}});
  if (code == "project_env_no_matplotlib")
    refuse("interpreter_no_matplotlib", fill("{p} 里 import 不到 matplotlib", {{"p", p}}), 400, {{"path", p}});
  if (code == "interpreter_cache_denied")
    refuse("interpreter_cache_denied", fill("{p} 起出来的进程没法在 Quorvel 的缓存里新建文件夹", {{"p", p}}), 400,
           {{"path", p}});
  if (code == "project_env_worker_import_failed") {
    std::string detail = cut(core::json_str(health, "error"), 400);
    refuse("interpreter_worker_import_failed",
           fill("{p} 里能导入 matplotlib，但 Quorvel 的渲染代码在它里面起不来：{detail}", {{"p", p}, {"detail", detail}}),
           400, {{"path", p}, {"detail", detail}});
  }
  std::string detail = core::json_str(health, "detail");
  if (detail.empty()) detail = core::json_str(health, "error");
  detail = cut(detail, 400);
  refuse("interpreter_unusable", fill("{p} 起不来：{detail}", {{"p", p}, {"detail", detail}}), 400,
         {{"path", p}, {"detail", detail}});
}

[[noreturn]] void refuse_project_health(const Json& health, const std::string& path_shown) {
  std::string code = core::json_str(health, "code");
  if (code.empty()) code = "project_env_unusable";
  refuse(code, health_message(health), 400,
         {{"path", path_shown}, {"python_version", core::json_str(health, "python_version")}});
}

void patch_global(const Json& body, http::Response& res, const fs::path* root) {
  refuse_nul_python(body);
  auto sv = svc();
  const std::string raw = trimmed_text(body, "python");
  std::optional<std::string> target;
  if (!raw.empty()) {
    std::error_code ec;
    std::string p = fs::absolute(expand_home(raw), ec).lexically_normal().string();
    if (!is_file(p)) refuse("interpreter_not_found", "找不到该文件: " + p, 400, {{"path", p}});
    envadvice::ProbeArgs args;
    args.python = p;
    Json health = envadvice::services()->probe(args);
    if (health.value("ok", false) != true) refuse_global_health(health, p);
    target = p;
  }
  sv->unless_mutating([&] { config::set_worker_python(target); });
  envadvice::services()->reset_worker_python();
  res.set_json(engine_status_with_project(root));
}

void patch_project(const Json& body, http::Response& res, const fs::path& root) {
  refuse_nul_python(body);
  auto sv = svc();
  auto adv = envadvice::services();
  const std::string python = trimmed_text(body, "python");
  std::string module = trimmed_text(body, "module");
  if (!envadvice::valid_module_name(module)) module.clear();
  const std::string user_env = trimmed_text(body, "user_environment");
  const std::string script_text = trimmed_text(body, "script");
  const std::optional<std::string> script = script_text.empty() ? std::nullopt : std::optional(script_text);
  const std::string candidate = trimmed_text(body, "candidate");
  const std::string expected = trimmed_text(body, "expected_generation");

  // 1. adoption of a recommended candidate
  if (!candidate.empty() && user_env.empty()) {
    try {
      Json health = envadvice::adopt_candidate(root, script, candidate, expected, module);
      res.set_json({{"ok", true}, {"health", health}, {"project", project_state(&root)}});
    } catch (const envadvice::AdoptionRefused& e) {
      if (e.health.is_object()) refuse_project_health(e.health, shown(&root, e.python));
      Json params = nullptr;
      if (!e.python.empty()) params = {{"path", shown(&root, e.python)}};
      refuse(e.code(), e.what(), e.status(), params);
    }
    return;
  }
  // 2. a global explicit interpreter overrides every project choice
  if ((!python.empty() || !user_env.empty()) && adv->explicit_worker_python())
    refuse("environment_locked", "全局指定的解释器正在生效，项目级的选择不会被使用；请先解除全局指定", 409);
  // 3. a user environment id from this machine's discovery
  std::string path = python;
  if (!user_env.empty()) {
    auto p = sv->user_environment_python(root, script, user_env);
    if (!p) refuse("user_environment_gone", "这个 Python 环境已经找不到了，请重新检查", 400);
    path = *p;
  }
  // 4. clear: the project uses the default chain
  if (path.empty()) {
    bool saved = false;
    adv->unless_installing(root, [&] { saved = sv->remember_default(root); });
    if (!saved)
      refuse("environment_save_failed", "没能把这个环境保存到项目设置里（设置文件只读或磁盘已满），本次没有采用", 500);
    sv->forget_unreadable_notes(root);
    adv->reset_worker_python();
    adv->shutdown_project_workers(root);
    res.set_json({{"ok", true}, {"project", project_state(&root)}});
    return;
  }
  // 5. the path, pinned inside the project when relative
  std::string candidate_path = expand_home(path);
  if (!fs::path(candidate_path).is_absolute()) {
    auto pinned = sv->contained_file(root, candidate_path);
    if (!pinned) refuse("script_path_outside_project", "这条相对路径落在项目之外: " + path, 400, {{"script", path}});
    candidate_path = *pinned;
  }
  if (!is_file(candidate_path))
    refuse("interpreter_not_found", "找不到该文件: " + candidate_path, 400, {{"path", candidate_path}});
  // 6. probe inside the inspection scope, then remember under the install guard
  Json health;
  bool saved = false;
  adv->inspection_scope(candidate_path, [&] {
    if (!user_env.empty()) {
      auto entry = sv->recheck_user_environment(root, script, user_env);
      if (!entry || sv->lease_key(core::json_str(*entry, "python")) != sv->lease_key(candidate_path))
        refuse("user_environment_gone", "这个 Python 环境已经找不到了，请重新检查", 400);
      const bool ok = entry->value("ok", false) == true;
      Json missing = entry->value("missing", Json::array());
      if (ok && missing.is_array() && !missing.empty()) {
        std::vector<std::string> names;
        for (const auto& m : missing)
          if (m.is_string()) names.push_back(m.get<std::string>());
        std::string packages = core::join(names, ", ");
        refuse("user_environment_incomplete", fill("这个 Python 环境里还缺 {packages}，请重新检查", {{"packages", packages}}),
               400, {{"packages", packages}});
      }
      health = *entry;
    } else {
      envadvice::ProbeArgs args;
      args.python = candidate_path;
      args.module = module;
      health = adv->probe(args);
    }
    if (health.value("ok", false) != true) refuse_project_health(health, shown(&root, candidate_path));
    const std::string trigger =
        !user_env.empty() ? "user_environment" : !module.empty() ? "missing_dependency" : "user_selected";
    adv->unless_installing(root, [&] { saved = sv->remember(root, candidate_path, trigger, module, health); });
  });
  // 7. a store that did not persist
  if (!saved)
    refuse("environment_save_failed", "没能把这个环境保存到项目设置里（设置文件只读或磁盘已满），本次没有采用", 500);
  // 8.
  adv->reset_worker_python();
  adv->shutdown_project_workers(root);
  res.set_json({{"ok", true}, {"health", health}, {"project", project_state(&root)}});
}

}  // namespace

void set_services(Services s) {
  Services d = defaults();
#define QV_DEFAULT(f) \
  if (!s.f) s.f = d.f;
  QV_DEFAULT(peek_project_resolution) QV_DEFAULT(select_worker_python) QV_DEFAULT(source_label)
  QV_DEFAULT(record_state) QV_DEFAULT(project_venvs) QV_DEFAULT(managed_state) QV_DEFAULT(workdir_state)
  QV_DEFAULT(input_remap_state) QV_DEFAULT(unless_mutating) QV_DEFAULT(contained_file) QV_DEFAULT(remember_default)
  QV_DEFAULT(forget_unreadable_notes) QV_DEFAULT(user_environment_python) QV_DEFAULT(recheck_user_environment)
  QV_DEFAULT(lease_key) QV_DEFAULT(remember)
#undef QV_DEFAULT
  std::lock_guard<std::mutex> g(mu);
  current = std::make_shared<const Services>(std::move(s));
}

Services installed_services() { return *svc(); }

std::string health_message(const Json& h) {
  const std::string code = core::json_str(h, "code");
  std::string tmpl;
  if (code == "project_env_unsupported_python") tmpl = "这个环境的 Python {python_version} 不在 Quorvel 当前支持的范围内";
  else if (code == "project_env_no_matplotlib") tmpl = "这个环境里 import 不到 matplotlib，它不是一个可用的绘图环境";
  else if (code == "project_env_module_missing") tmpl = "这个环境里也没有 {requested_module}";
  else if (code == "project_env_worker_import_failed")
    tmpl = "这个环境里能导入 matplotlib，但 Quorvel 的渲染代码在它里面起不来：{error}";
  else if (code == "interpreter_cache_denied") tmpl = "这个环境的 Python 没法在 Quorvel 的缓存里新建文件夹，Quorvel 用不了它";
  else tmpl = "这个 Python 起不来：{detail}";
  return fill(tmpl, {{"python_version", core::json_str(h, "python_version")},
                     {"requested_module", core::json_str(h, "requested_module")},
                     {"error", core::json_str(h, "error")},
                     {"detail", core::json_str(h, "detail")}});
}

Json project_state(const fs::path* root) {
  if (!root) return Json{{"open", false}};
  auto sv = svc();
  Json out = {{"open", true}};
  std::string python, source;
  Json resolution_error = nullptr;
  try {
    auto peek = sv->peek_project_resolution(*root);
    if (peek) {
      python = peek->first;
      source = peek->second;
    } else {
      auto sel = sv->select_worker_python();
      python = sel.first;
      source = sel.second;
    }
  } catch (const Error& e) {
    python.clear();
    source.clear();
    resolution_error = {{"code", e.code()}, {"message", e.what()}};
    const Json& params = e.params();
    if (params.is_object() && params.contains("explicit") && params["explicit"].is_object()) {
      const Json& ex = params["explicit"];
      resolution_error["explicit"] = {{"source", core::json_str(ex, "source")},
                                      {"reason", core::json_str(ex, "reason")},
                                      {"trigger", core::json_str(ex, "trigger")}};
    }
  }
  Json rec = sv->record_state(*root);
  out["source"] = source;
  out["resolution_error"] = resolution_error;
  std::string label = source.empty() ? "" : sv->source_label(source);
  out["source_label"] = label.empty() ? source : label;
  out["python"] = shown(root, python);
  out["automatic"] = rec.value("automatic", false) == true;
  out["trigger"] = core::json_str(rec, "trigger");
  out["module"] = core::json_str(rec, "module");
  std::string consent = core::json_str(rec, "consent");
  out["consent"] = consent.empty() ? "none" : consent;
  out["recommendation"] = envadvice::recommend(*root);
  Json venvs = Json::array();
  for (const auto& v : sv->project_venvs(*root)) venvs.push_back(v);
  out["can_use_project_venv"] = venvs;
  out["managed"] = sv->managed_state(*root);
  out["workdir"] = sv->workdir_state(*root);
  out["input_remap"] = sv->input_remap_state(*root);
  return out;
}

}  // namespace quorvel::envroutes

namespace quorvel::http {

namespace {

using envroutes::fs::path;

std::optional<path> project_root() {
  ProjectPtr p = request_ctx();
  if (!p) return std::nullopt;
  return p->path;
}

std::optional<std::vector<std::string>> probe_names(const std::string& value) {
  if (value == "1" || value == "true" || value == "yes") return std::nullopt;
  std::vector<std::string> names;
  for (const auto& item : core::split(value, ',')) {
    std::string n = core::trim(item);
    if (!n.empty()) names.push_back(n);
  }
  return names;
}

}  // namespace

void register_environment_routes(App& app) {
  app.get("/api/engine/environment", [](Request& req, Response& res) {
    Json st = bootstrap::status();
    const std::string probe = req.param("probe");
    if (req.has_param("probe") && !probe.empty()) {
      auto names = probe_names(probe);
      if (!names) names = runtime::default_packages();
      const std::string python = core::json_str(st, "python");
      if (python.empty()) {
        st["imports"] = Json::object();
      } else {
        try {
          // The imports run as the interpreter's children always do: with
          // its Conda activation, whose failure is the answer's
          // imports_error.
          Json imports = Json::object();
          for (const auto& [name, version] :
               runtime::probe_packages(python, names, st.value("bundled", false) == true, launcher::activating()))
            imports[name] = version ? Json(*version) : Json(nullptr);
          st["imports"] = imports;
        } catch (const Error& e) {
          st["imports_error"] = {{"code", e.code()}, {"detail", core::utf8_prefix(e.what(), 400)}};
        }
      }
    }
    auto root = project_root();
    st["project"] = envroutes::project_state(root ? &*root : nullptr);
    res.set_json(st);
    res.set_header("Cache-Control", "no-store");
  });

  app.route("PATCH", "/api/engine/environment", [](Request& req, Response& res) {
    Json body = req.json().value_or(Json::object());
    if (!body.is_object()) body = Json::object();
    const bool project_scope = body.value("scope", Json("")) == "project";
    auto root = project_root();
    if (!project_scope) {
      envroutes::patch_global(body, res, root ? &*root : nullptr);
      return;
    }
    if (!root) throw NoProjectError();
    envroutes::patch_project(body, res, *root);
  });

  app.post("/api/engine/environment/install", [](Request&, Response& res) {
    Json st = bootstrap::status();
    if (st.value("ok", false) == true) {
      res.set_json(st);
      return;
    }
    if (st["runtime"].value("expected", false) == true)
      throw Error(core::json_str(st, "code", runtime::CODE_MISSING), runtime::repair_hint(), 400);
    if (st.value("can_install", false) != true)
      throw Error("python_missing", "这台机器上没找到可用的 Python，请先安装 Python 3.10 以上再重试。", 400);
    bootstrap::install_async([](const Json& progress) { sse_publish("engine.bootstrap", progress); });
    Json p = bootstrap::progress();
    Json out = {{"started", true}};
    for (const char* k : {"state", "log", "error", "attempt", "boot"}) out[k] = p[k];
    res.set_json(out);
  });

  app.post("/api/engine/environment/check", [](Request& req, Response& res) {
    auto root = project_root();
    if (!root) throw NoProjectError();
    Json body = req.json().value_or(Json::object());
    if (!body.is_object()) body = Json::object();
    auto bad = [](const std::string& msg) { throw Error("bad_request", msg, 400); };
    envadvice::CheckOptions o;
    if (body.contains("candidates") && !body["candidates"].is_null()) {
      const Json& c = body["candidates"];
      if (!c.is_array() || c.size() > 24) bad("candidates 必须是候选 id 的列表");
      std::vector<std::string> ids;
      for (const auto& id : c) {
        if (!id.is_string()) bad("candidates 必须是候选 id 的列表");
        ids.push_back(id.get<std::string>());
      }
      o.ids = ids;
    }
    Json scope = body.value("scope", Json("project"));
    if (scope.is_null()) scope = "project";
    if (!scope.is_string() || !core::contains(envadvice::CHECK_SCOPES, scope.get<std::string>())) bad("scope 不认识");
    o.scope = scope.get<std::string>();
    std::optional<std::string> script;
    if (body.contains("script") && body["script"].is_string()) {
      std::string s = core::trim(body["script"].get<std::string>());
      if (!s.empty()) script = s;
    }
    if (body.contains("modules") && !body["modules"].is_null()) {
      const Json& m = body["modules"];
      if (!m.is_array() || m.size() > 64) bad("modules 必须是 import 名的列表");
      std::vector<Json> names;
      for (const auto& n : m) {
        if (!n.is_string()) bad("modules 必须是 import 名的列表");
        names.push_back(n);
      }
      o.modules = names;
    } else if (body.value("coverage", false) == true) {
      if (!script) bad("coverage 需要 script");
      auto names = envadvice::script_modules(*root, *script);
      std::vector<Json> list;
      if (names)
        for (const auto& n : *names) list.push_back(n);
      o.modules = list;
    }
    o.include_login_shell = body.value("include_login_shell", false) == true;
    Json result;
    try {
      result = envadvice::check(*root, script, o);
    } catch (const envadvice::CheckBusy&) {
      throw Error("environment_check_running", "这个项目的环境检查正在进行", 409);
    }
    res.set_json(result);
    res.set_header("Cache-Control", "no-store");
  });

  app.route("DELETE", "/api/engine/environment/check", [](Request&, Response& res) {
    auto root = project_root();
    if (!root) throw NoProjectError();
    res.set_json({{"cancelled", envadvice::cancel_check(*root)}});
  });
}

}  // namespace quorvel::http

/*
 * Exposes AI repair sessions over HTTP by turning JSON requests into calls on the shared registry
 * fixsession::SESSIONS() and its results into JSON replies. Starting a repair checks the body,
 * picks a model connection or a command-line agent, matches the script against the preparation
 * session, and then hands the registry a set of arguments and callbacks. The other session routes
 * pass the id from the URL together with the current project's id, while the two tool routes pass
 * a token header instead. A FixError becomes a JSON error reply, and a malformed body ends in a
 * 400 abort.
 */
#include "quorvel/repair/routes_fix.h"

#include "core/log.h"
#include "core/strutil.h"
#include "quorvel/http/app.h"
#include "quorvel/http/events.h"
#include "quorvel/inputs/remapchange.h"
#include "quorvel/prep/prepsession.h"
#include "quorvel/prep/routes.h"
#include "quorvel/project/open/context.h"
#include "quorvel/repair/fixdrivers.h"
#include "quorvel/repair/fixsession.h"
#include "quorvel/repair/fixverification.h"
#include "quorvel/repair/interrupted.h"

#include <filesystem>

namespace quorvel::fixroutes {

namespace fs = std::filesystem;
using core::Json;
using http::Request;
using http::Response;

namespace {

inline constexpr const char* TOKEN_HEADER = "X-Quorvel-Fix-Token";
constexpr int DEFAULT_PORT = 5089;

// Sends the same code under both "error" and "code", with the HTTP status the FixError carries.
void fix_error(Response& res, const fixsession::FixError& e) {
  http::no_store(res);
  res.set_json(Json{{"error", e.code}, {"code", e.code}}, e.status);
}

void answer_json(Response& res, const Json& body, int status = 200) {
  http::no_store(res);
  res.set_json(body, status);
}

// Refuses a missing, unparsable or non-object body with 400, so handlers can look fields up by key
// without testing the shape again.
Json object_body(const Request& req) {
  auto b = req.json();
  if (!b || !b->is_object()) throw http::HttpAbort{400};
  return *b;
}

// The environment facts of the plan's interpreter.
struct EnvFacts {
  // Filled with at most one folder by session_env, and left empty when that folder does not exist.
  std::vector<std::string> prefixes;
  // Stays null while the session has no plan or the plan names no interpreter.
  Json current = nullptr;
};
// Reads the plan under the session's lock and copies what it needs, so the result stays usable
// after the lock is gone.
EnvFacts session_env(const prepsession::SessionPtr& s) {
  EnvFacts f;
  std::lock_guard<std::recursive_mutex> g(s->lock);
  if (!s->plan || s->plan->interpreter.empty()) return f;
  const fs::path python(s->plan->interpreter);
  fs::path folder = python.parent_path();
  const std::string name = core::to_lower_ascii(folder.filename().string());
  // Steps over the launcher folder: /opt/env/bin/python gives /opt/env, while an interpreter lying
  // directly in D:/env gives D:/env itself. The name was lowercased above, so "Scripts" matches
  // too.
  const fs::path prefix = name == "bin" || name == "scripts" ? folder.parent_path() : folder;
  std::error_code ec;
  if (fs::is_directory(prefix, ec)) f.prefixes.push_back(prefix.string());
  const Json src = core::json_at(s->plan->environment, "source");
  const std::string source = src.is_string() ? src.get<std::string>() : "";
  f.current = Json{{"python", python.string()},
                   {"source", source},
                   {"label", source == "bundled" ? "Quorvel built-in Python" : prefix.filename().string()}};
  return f;
}

// A project-relative script inside the project's real folder: its real path.
std::optional<fs::path> inside_project(const fs::path& root, const std::string& script) {
  const fs::path rel(script);
  // An embedded NUL is refused because system calls would end the path there and see another file
  // than the one checked.
  if (script.empty() || rel.is_absolute() || script.find('\0') != std::string::npos) return std::nullopt;
  std::error_code ec;
  // Both paths are resolved through links and ".." before they are compared. weakly_canonical
  // accepts a tail that does not exist, so a deleted script still yields a path.
  const fs::path real_root = fs::weakly_canonical(root, ec);
  if (ec) return std::nullopt;
  const fs::path real = fs::weakly_canonical(real_root / rel, ec);
  if (ec) return std::nullopt;
  const auto mismatch = std::mismatch(real_root.begin(), real_root.end(), real.begin(), real.end());
  if (mismatch.first != real_root.end() || real == real_root) return std::nullopt;
  return real;
}

// Checks run from cheap to specific, and nothing is started until the last of them has passed.
// Expected obstacles are answered as ok=false with a reason, the others as error replies.
void start_route(http::App& app, Request& req, Response& res) {
  const Json b = object_body(req);
  if (!core::json_at(b, "session_id").is_string() || !core::json_at(b, "script").is_string())
    throw http::HttpAbort{400};
  const std::string prep_id = b["session_id"].get<std::string>();
  const std::string script = b["script"].get<std::string>();
  auto conn = fixdrivers::connection();
  std::optional<std::string> agent;
  // The command-line agent is looked up only without a model connection, so past the next check
  // exactly one of the two is set.
  if (!conn) agent = fixdrivers::cli_agent();
  if (!conn && !agent) return answer_json(res, Json{{"ok", false}, {"reason", "ai_fix_unavailable"}});

  auto project = http::current_ctx();
  prepsession::SessionPtr prep;
  try {
    prep = prepsession::sessions().session(prep_id, project->id);
  } catch (const prepsession::SessionError& e) {
    return answer_json(res, Json{{"error", e.what()}, {"code", e.code}, {"params", e.params}}, e.status);
  }
  std::string target_script;
  {
    // Copies the script name under the lock, and the comparison below then works on the copy. A
    // target of another kind leaves the copy empty, which counts as a mismatch.
    std::lock_guard<std::recursive_mutex> g(prep->lock);
    const Json& t = prep->target;
    if (core::json_str(t, "kind") == "script") target_script = core::json_str(t, "script");
  }
  if (target_script.empty() || target_script != script)
    return fix_error(res, fixsession::FixError("fix_script_mismatch"));
  const auto real = inside_project(project->path, script);
  if (!real) return fix_error(res, fixsession::FixError("fix_script_outside_project"));
  std::error_code ec;

  fixsession::StartArgs a;
  a.scope = project->id;
  a.prep_session_id = prep_id;
  a.script = script;
  a.project_root = project->path;
  if (conn) {
    auto built = fixdrivers::build_model(conn->conn);
    a.model = built.model;
    a.redactor = built.redactor;
  } else {
    // The agent calls back into this server, so it needs the actual port; a port of zero or less
    // falls back to the default.
    const int port = app.port() > 0 ? app.port() : DEFAULT_PORT;
    a.cli = fixdrivers::cli_launcher(*agent, "http://127.0.0.1:" + std::to_string(port), project->path.string());
  }
  // Captures project and prep by value, since the callback can be called after this handler has
  // returned.
  a.report = [project, prep]() { return http::session_report_of(project, prep); };
  // A script that is no longer a regular file does not stop the repair; script_path just stays
  // unset.
  if (fs::is_regular_file(*real, ec)) a.script_path = *real;
  a.locale = core::json_at(b, "locale");
  const auto verification = fixverification::application_callbacks(project, prep_id, http::desktop_initiated(req));
  const EnvFacts env = session_env(prep);
  a.env_prefixes = env.prefixes;
  // Fills the tool context when the session calls it. Its captures are copies, because the locals
  // of this handler are gone by then.
  a.context = [env, verification, project](fixtools::FixContext& ctx) {
    ctx.current_environment = env.current;
    ctx.application_runner = verification.application_runner;
    ctx.application_check = verification.application_check;
    ctx.on_workdir_changed = verification.on_workdir_changed;
    ctx.on_ignored_paths_changed = verification.on_ignored_paths_changed;
    ctx.on_registry_changed = verification.on_registry_changed;
    ctx.on_input_remap_changed = [project](const Json& state, const std::string& reason) {
      // Binds the project for this scope, as the callback does not run inside a request that has
      // one. Work that depends on the old mapping is stopped before the change is published.
      http::BoundProject bound(project);
      remapchange::stop_remap_dependent_work(project->path);
      const Json g = core::json_at(state, "generation");
      remapchange::publish_remap_changed(project, reason, g.is_number_integer() ? g.get<long long>() : 0);
    };
  };
  try {
    auto s = fixsession::SESSIONS().start(std::move(a));
    answer_json(res, Json{{"ok", true}, {"fix_id", s->id}});
  } catch (const fixsession::FixError& e) {
    // A busy registry is an expected outcome and is answered with status 200 and a reason, unlike
    // the other FixErrors.
    if (e.code == "fix_busy") return answer_json(res, Json{{"ok", false}, {"reason", "ai_fix_busy"}});
    fix_error(res, e);
  }
}

// Runs f at once, so lambdas may capture the handler's locals by reference. Only FixError is
// translated; an HttpAbort or another exception passes through.
template <class F>
void guarded(Response& res, F&& f) {
  try {
    f();
  } catch (const fixsession::FixError& e) {
    fix_error(res, e);
  }
}

}  // namespace

void register_ai_fix_routes(http::App& app) {
  // The registry calls this with a project id and a repair id, and the event carries just those
  // two. A client has to fetch the session to see what changed.
  fixsession::SESSIONS().notifier = [](const std::string& project_id, const std::string& fix_id) {
    http::sse_publish("ai.fix", Json{{"pj", project_id}, {"fix_id", fix_id}});
  };
  // The start route keeps this pointer to read the port on each request, so the app must outlive
  // its routes.
  http::App* a = &app;
  app.post("/api/ai/fix", [a](Request& req, Response& res) { start_route(*a, req, res); });
  app.get("/api/ai/fix/<fix_id>", [](Request& req, Response& res) {
    auto project = http::current_ctx();
    guarded(res, [&] { answer_json(res, fixsession::SESSIONS().get(req.args["fix_id"], project->id)); });
  });
  app.post("/api/ai/fix/<fix_id>/answer", [](Request& req, Response& res) {
    auto project = http::current_ctx();
    const Json b = object_body(req);
    guarded(res, [&] {
      answer_json(res, fixsession::SESSIONS().answer(req.args["fix_id"], project->id, core::json_at(b, "card_id"),
                                                     core::json_at(b, "answer"), core::json_at(b, "text")));
    });
  });
  app.post("/api/ai/fix/<fix_id>/cancel", [](Request& req, Response& res) {
    auto project = http::current_ctx();
    guarded(res, [&] { answer_json(res, fixsession::SESSIONS().cancel(req.args["fix_id"], project->id)); });
  });
  // Repairs an engine that died left in the middle of an approved command.
  app.get("/api/ai/fix-interrupted", [](Request&, Response& res) {
    auto project = http::current_ctx();
    Json list = Json::array();
    for (auto& e : interrupted::list(project->path, fixsession::SESSIONS().ids_for(project->id))) list.push_back(std::move(e));
    answer_json(res, Json{{"interrupted", list}});
  });
  app.post("/api/ai/fix-interrupted/settle", [](Request& req, Response& res) {
    auto project = http::current_ctx();
    const Json b = object_body(req);
    // Each type is checked first because the get calls below throw on a mismatch, which would not
    // end as a 400.
    if (!core::json_at(b, "session").is_string() || !core::json_at(b, "step").is_number_integer() ||
        !core::json_at(b, "undo").is_boolean())
      throw http::HttpAbort{400};
    const Json r = interrupted::settle(project->path, fixsession::SESSIONS().ids_for(project->id),
                                       b["session"].get<std::string>(), b["step"].get<long long>(), b["undo"].get<bool>());
    // Returns before the publish, so settling an unknown step sends no event.
    if (core::json_str(r, "code") == "interrupted_not_found")
      return answer_json(res, Json{{"error", "interrupted_not_found"}, {"code", "interrupted_not_found"}}, 404);
    http::sse_publish("ai.fix", Json{{"pj", project->id}, {"fix_id", b["session"]}});
    answer_json(res, r);
  });
  app.get("/api/ai/fix/<fix_id>/tools", [](Request& req, Response& res) {
    // No project is looked up here: the registry gets the id and the token header, and a refusal
    // comes back as a FixError.
    guarded(res, [&] {
      answer_json(res, Json{{"tools", fixsession::SESSIONS().tool_list(req.args["fix_id"], req.header(TOKEN_HEADER))}});
    });
  });
  app.post("/api/ai/fix/<fix_id>/tool", [](Request& req, Response& res) {
    const Json b = object_body(req);
    if (!core::json_at(b, "name").is_string()) throw http::HttpAbort{400};
    // Missing arguments become an empty object, while a value that is present is passed on as it
    // came.
    const Json args = b.contains("arguments") ? b["arguments"] : Json::object();
    guarded(res, [&] {
      answer_json(res, fixsession::SESSIONS().call_tool(req.args["fix_id"], req.header(TOKEN_HEADER), b["name"], args));
    });
  });
}

}  // namespace quorvel::fixroutes

// The script-input routes: a window declares that it answers the questions
// of the project it shows, answers or ends a waiting question, stops a
// script that waits, and lists, edits and forgets the project's remembered
// answers. A question of another project counts as not existing, so no
// window answers across projects.
#include "core/strutil.h"
#include "quorvel/http/app.h"
#include "quorvel/http/bodyfields.h"
#include "quorvel/http/events.h"
#include "quorvel/inputs/inputpending.h"
#include "quorvel/inputs/inputtranscript.h"
#include "quorvel/inputs/routes.h"
#include "quorvel/inputs/scriptanswers.h"
#include "quorvel/project/open/context.h"
#include "quorvel/project/open/projects.h"
#include "quorvel/project/routes.h"
#include "quorvel/workers/pool/pool.h"

#include <stdexcept>

namespace quorvel::http {

namespace fs = std::filesystem;

namespace {

constexpr const char* NOT_PENDING = "这一问已经不在等待作答了";

fs::path real(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::canonical(p, ec);
  return ec ? p.lexically_normal() : r;
}

// The waiting question named by the body's `id`, when it belongs to the
// request's project.
inputpending::PendingPtr own_question(const ProjectPtr& ctx, const Json& body) {
  const Json id = field(body, "id");
  if (!id.is_string()) return nullptr;
  auto p = inputpending::get_pending(id.get<std::string>());
  if (!p || real(p->project_root) != real(ctx->path)) return nullptr;
  return p;
}

Error not_pending() { return Error("script_input_not_pending", NOT_PENDING, 404); }
Error bad_request(const std::string& message) { return Error("bad_request", message, 400); }

// The body of a route that carries answers: JSON whose strings are no
// valid text is the route's own refusal, and no question is looked up.
Json answer_body(const Request& req) {
  try {
    return lenient_body(req);
  } catch (const Error& e) {
    if (e.code() == BAD_TEXT_CODE) throw Error("script_input_invalid", e.message(), 400);
    throw;
  }
}

Json listing(const ProjectPtr& ctx) {
  std::string location;
  const fs::path rel = scriptanswers::answers_path(ctx->path).lexically_relative(ctx->path);
  if (!rel.empty() && *rel.begin() != "..") location = rel.generic_string();
  Json waiting = Json::array();
  for (const auto& p : inputpending::of_project(ctx->path)) waiting.push_back(p->event_payload());
  return Json{{"scripts", scriptanswers::load(ctx->path)}, {"location", location}, {"pending", waiting}};
}

void listen(Request& req, Response& res) {
  ProjectPtr ctx = current_ctx();
  const Json id = field(lenient_body(req), "stream_id");
  if (!id.is_string() || id.get<std::string>().empty() || !set_answerer_project(id.get<std::string>(), ctx->id))
    throw Error("script_input_stream_gone", "事件流已经断开", 404);
  res.set_json(Json{{"ok", true}});
}

void answer(Request& req, Response& res) {
  ProjectPtr ctx = current_ctx();
  const Json body = answer_body(req);
  auto p = own_question(ctx, body);
  if (!p) throw not_pending();
  const bool eof = core::truthy(field(body, "eof", false));
  const Json text = field(body, "answer");
  if (!eof && !text.is_string()) throw bad_request("answer 必须是字符串");
  inputpending::PendingPtr delivered;
  try {
    delivered = inputpending::answer(p->id, eof ? std::nullopt : std::optional<std::string>(text.get<std::string>()));
  } catch (const std::invalid_argument& e) {
    throw Error("script_input_invalid", e.what(), 400);
  }
  if (!delivered) throw not_pending();
  res.set_json(Json{{"ok", true}});
}

void stop(Request& req, Response& res) {
  ProjectPtr ctx = current_ctx();
  auto p = own_question(ctx, lenient_body(req));
  if (!p || !inputpending::discard(p->id, "stopped")) throw not_pending();
  cancel_probe_signal(ctx->id, p->script);
  // Only the worker that owns this question's rendezvous folder.
  pool::force_cancel_input(p->directory.string(), p->project_root.string());
  res.set_json(Json{{"ok", true}});
}

void list_answers(Request&, Response& res) { res.set_json(listing(current_ctx())); }

void manage_answers(Request& req, Response& res) {
  ProjectPtr ctx = current_ctx();
  const Json body = answer_body(req);
  const bool has_forget = body.contains("forget"), has_index = body.contains("index"),
             has_rc = body.contains("run_config");
  const Json forget_v = field(body, "forget"), index_v = field(body, "index"), rc_v = field(body, "run_config");
  if (has_forget && !forget_v.is_boolean()) throw bad_request("forget 必须是布尔值");
  if (has_index && !index_v.is_number_integer()) throw bad_request("index 必须是整数");
  if (has_rc && !rc_v.is_null() && !(rc_v.is_string() && !rc_v.get<std::string>().empty()))
    throw bad_request("run_config 必须是非空引用或 null");
  if (has_rc && !has_index) throw bad_request("指定 run_config 时需要 index");
  const Json script_v = field(body, "script");
  const std::string script = script_v.is_string() ? script_v.get<std::string>() : "";
  if (script.empty() || !scriptanswers::load(ctx->path).contains(script))
    throw Error("script_input_not_found", "这个脚本没有记住的答案", 404);
  const bool forget = has_forget && forget_v.get<bool>();
  const Json answer_v = field(body, "answer");
  if (!forget && !(has_index && answer_v.is_string())) throw bad_request("需要 index 与 answer");
  const std::optional<long long> index = has_index ? std::optional<long long>(index_v.get<long long>()) : std::nullopt;
  const std::optional<std::string> run_config = rc_v.is_string() ? std::optional<std::string>(rc_v.get<std::string>())
                                                                  : std::nullopt;

  // Transcripts first: a build that began with the old answers can then
  // never bind them after the change.
  try {
    inputtranscript::forget(ctx->path, script, run_config, !index.has_value());
  } catch (const std::exception& e) {
    throw Error("script_input_transcript_failed",
                std::string("无法作废这个脚本的旧执行记录，答案没有改动：") + e.what(), 500);
  }
  // The figures must be computed again with the new answers, whatever the
  // change below comes to.
  struct Recompute {
    const ProjectPtr& ctx;
    const std::string& script;
    ~Recompute() {
      try {
        pool::InvalidateOptions o;
        o.figures_dir = ctx->path.string();
        pool::invalidate(script, o);
      } catch (...) {
      }
      try {
        script_change_handler(ctx, "script_input")({script});
      } catch (...) {
      }
    }
  } recompute{ctx, script};
  bool changed = false;
  try {
    changed = forget ? scriptanswers::forget(ctx->path, script, index, run_config)
                     : scriptanswers::update(ctx->path, script, *index, answer_v.get<std::string>(), run_config);
  } catch (const std::invalid_argument& e) {
    throw Error("script_input_invalid", e.what(), 400);
  }
  if (!changed) throw Error("script_input_not_found", "没有这一条答案", 404);
  res.set_json(listing(ctx));
}

}  // namespace

void register_script_input_routes(App& app) {
  app.post("/api/script_input/listen", listen);
  app.post("/api/script_input/answer", answer);
  app.post("/api/script_input/stop", stop);
  app.get("/api/script_input/answers", list_answers);
  app.post("/api/script_input/answers", manage_answers);
}

}  // namespace quorvel::http

// The session bridge's convert correction: a conversion whose validation,
// resumed after a dependency decision, failed for a correctable reason gets
// one more session of the first conversion's agent on the same candidate
// and workspace, and the resume job waits for it here. The wait is bounded
// by the session's own time limit, so a session that is lost never keeps
// the job's thread.
#include "quorvel/ai/sessions/bridge.h"

#include "core/log.h"
#include "quorvel/ai/convert/convert_task.h"
#include "quorvel/ai/history/history.h"

#include <chrono>
#include <stdexcept>
#include <thread>

namespace quorvel::ai_bridge {

namespace {

const char* const CORRECT_LOG = "quorvel.ai_bridge";

std::optional<std::string> text_or_none(const Json& v) {
  if (!v.is_string() || v.get_ref<const std::string&>().empty()) return std::nullopt;
  return v.get<std::string>();
}

}  // namespace

CorrectionConnection correction_connection(const Json& ai, const Json& row) {
  const Json& extra = ai.is_object() ? ai : Json::object();
  CorrectionConnection c;
  c.agent = text_or_none(core::json_at(extra, "agent")).value_or(core::json_str(row, "provider"));
  if (c.agent.empty()) throw std::runtime_error("原转换会话的连接已不可考");
  // A key the extra holds wins, even when it says none.
  c.model = extra.contains("model") ? text_or_none(extra["model"]) : text_or_none(core::json_at(row, "model"));
  c.effort = extra.contains("effort") ? text_or_none(extra["effort"]) : text_or_none(core::json_at(row, "effort"));
  const Json& endpoint = core::json_at(extra, "endpoint_id");
  if (endpoint.is_string()) c.endpoint_id = endpoint.get<std::string>();
  c.prompt = core::json_str(row, "prompt");
  return c;
}

Json await_correction(const std::string& sid, const std::function<SessionProbe()>& probe,
                      const std::shared_ptr<ai_tasks::CancelEvent>& cancel, const std::function<bool()>& ask_cancel,
                      double limit_s) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(limit_s));
  bool cancel_accepted = false;
  SessionProbe last;
  for (;;) {
    const SessionProbe now = probe();
    if (!now.found) {
      Json out{{"session", sid}, {"status", last.status}, {"outcome", last.outcome}, {"final", false}, {"missing", true}};
      return out;
    }
    last = now;
    if (now.final) return Json{{"session", sid}, {"status", now.status}, {"outcome", now.outcome}, {"final", true}};
    if (clock::now() >= deadline)
      return Json{{"session", sid}, {"status", now.status}, {"outcome", now.outcome}, {"final", false}, {"waited_out", true}};
    const bool stopping = cancel && cancel->is_set();
    if (stopping && !cancel_accepted) cancel_accepted = ask_cancel();
    // Once the stop is asked for the event stays set: sleep instead of
    // waking on it again and again.
    if (stopping || !cancel)
      std::this_thread::sleep_for(std::chrono::duration<double>(CORRECTION_POLL_S));
    else
      cancel->wait_for(CORRECTION_POLL_S);
  }
}

Json correct_convert(const ai_convert::CandidatePtr& cand, const std::string& note, const std::filesystem::path& project,
                     const std::shared_ptr<ai_tasks::CancelEvent>& cancel, int callback_port) {
  if (!cand) throw std::runtime_error("原转换会话的连接已不可考");
  Json row = nullptr;
  try {
    if (auto r = ai_history::get(cand->sid)) row = *r;
  } catch (const std::exception& e) {
    log::warning(CORRECT_LOG, "原转换会话的历史记录读不出: %s", std::string(e.what()));
  }
  const CorrectionConnection conn = correction_connection(core::json_at(cand->extras, "ai"), row);

  RunArgs a;
  a.agent = conn.agent;
  a.script = cand->script_rel;
  a.user_prompt = conn.prompt;
  a.figures_dir = project;
  a.model = conn.model;
  a.effort = conn.effort;
  a.endpoint_id = conn.endpoint_id;
  ConvertRequest conv;
  conv.source_language = cand->source_language;
  conv.library = cand->library;
  conv.original_rel = cand->original_rel;
  conv.runner = cand->runner;
  conv.deps = cand->dep.deps;
  conv.callback_port = callback_port;
  conv.resume = cand;
  conv.note = note;
  a.convert = conv;
  const std::string sid = run(a);
  log::info(CORRECT_LOG, "转换 %s 的修正会话 %s 已启动", cand->sid, sid);

  const double limit = ai_convert::convert_timeout_s(ai_convert::source_line_count(cand->base_bytes));
  std::error_code ec;
  const std::string pj = std::filesystem::weakly_canonical(project, ec).string();
  Json out = await_correction(
      sid,
      [&sid] {
        SessionProbe p;
        auto s = detail::find(sid);
        if (!s) return p;
        std::lock_guard<std::mutex> g(s->mu);
        p.found = true;
        p.final = s->final;
        p.status = s->status;
        p.outcome = core::json_at(s->task, "outcome");
        return p;
      },
      cancel, [&] { return core::json_bool(cancel_detailed(sid, pj), "ok"); }, limit);
  if (!core::json_bool(out, "final"))
    log::warning(CORRECT_LOG, "转换 %s 的修正会话 %s 没有等到结束 (%s)", cand->sid, sid,
                 std::string(core::json_bool(out, "missing") ? "missing" : "waited_out"));
  return out;
}

}  // namespace quorvel::ai_bridge

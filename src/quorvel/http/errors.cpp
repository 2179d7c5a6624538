#include "quorvel/http/errors.h"

#include "core/atomicio.h"
#include "core/log.h"
#include "core/strutil.h"
#include "quorvel/http/app.h"
#include "quorvel/base/logsafe.h"

#include <cxxabi.h>

#include <cstdlib>
#include <map>
#include <typeinfo>

namespace quorvel::http {

namespace {

std::string type_name_of(const std::exception& e) {
  int status = 0;
  char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : typeid(e).name();
  std::free(name);
  auto colon = out.rfind("::");
  return colon == std::string::npos ? out : out.substr(colon + 2);
}


const std::map<std::string, int>& native_statuses() {
  static const std::map<std::string, int> table = {
      {"native_handoff_invalid", 404},       {"native_session_unknown", 404},
      {"native_input_invalid", 400},         {"native_auth_failed", 403},
      {"native_attach_failed", 502},         {"native_relay_failed", 502},
      {"native_handoff_expired", 409},       {"native_handoff_consumed", 409},
      {"native_attach_cancelled", 409},      {"native_session_conflict", 409},
      {"native_asset_conflict", 409},        {"native_session_not_at_barrier", 409},
      {"native_session_offline", 409},       {"native_figure_inconsistent", 409},
      {"native_input_not_pending", 409},     {"native_process_not_owned", 409},
      {"native_session_ended", 409},         {"native_session_disconnected", 409},
  };
  return table;
}

}  // namespace

const char* known_method(const std::string& m) {
  static const char* known[] = {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"};
  for (const char* k : known)
    if (m == k) return k;
  return "OTHER";
}

MissingPiece::MissingPiece(const std::string& code, const std::string& piece)
    : Error(code, "这个版本还没有" + piece, 501, core::Json{{"piece", piece}}) {}

RemapChanged RemapChanged::between(const std::string& old_generation, const std::string& current_generation) {
  return RemapChanged("改指表已变（" + old_generation + " → " + current_generation + "）：这份结果按旧表产出，丢弃");
}

const char* const RunConfigError::CODES[5] = {"invalid_argv", "run_config_missing", "run_config_secret_missing",
                                              "run_config_unsupported", "run_config_unreadable"};

RunConfigError::RunConfigError(const std::string& code, const std::string& message, std::string reason)
    : Error(code, message, code == "invalid_argv" ? 400 : 409, core::Json::object()), reason_(std::move(reason)) {}

core::Json RunConfigError::to_payload() const {
  core::Json body{{"error", message()}, {"code", code()}, {"params", core::Json::object()}};
  if (!reason_.empty()) body["reason"] = reason_;
  return body;
}

RunError::RunError(const std::string& code, const std::string& message, core::Json fields)
    : Error(code, message, status_for(code)), fields_(fields.is_object() ? std::move(fields) : core::Json::object()) {}

core::Json RunError::to_payload() const {
  core::Json body{{"ok", false}, {"code", code()}, {"error", message()}, {"params", fields_}};
  for (const auto& [k, v] : fields_.items())
    if (!body.contains(k)) body[k] = v;
  return body;
}

int RunError::status_for(const std::string& code) {
  auto it = native_statuses().find(code);
  return it == native_statuses().end() ? 400 : it->second;
}

void answer_error(const std::string& method_raw, const std::string& rule, std::exception_ptr ep, Response& res) {
  const log::Arg method = logsafe::known(method_raw, logsafe::HTTP_METHODS);
  const log::Arg route = logsafe::route(matched_rule(rule));
  try {
    std::rethrow_exception(ep);
  } catch (const atomicio::AtomicWriteError& e) {
    if (e.code() != "non_finite_number") log::error("quorvel", "原子写失败: %s %s: %s", method, route, e.message());
    res.set_json(e.as_payload(), e.status());
  } catch (const RemapChanged& e) {
    res.set_json(e.payload(), 409);
  } catch (const RunConfigError& e) {
    res.set_json(e.to_payload(), e.status());
  } catch (const SessionStateUnavailable&) {
    res.set_json(core::Json{{"error", "会话状态此刻读不到或写不进去，上次打开的排版没有记下"}, {"code", "session_unavailable"}},
                 503);
  } catch (const RunError& e) {
    res.set_json(e.to_payload(), RunError::status_for(e.code()));
  } catch (const std::exception& e) {
    if (const auto* err = dynamic_cast<const Error*>(&e)) {
      // Every other engine failure carries its own code and status.
      if (err->status() >= 500) log::error("quorvel", "请求失败: %s %s: %s", method, route, err->message());
      res.set_json(err->payload(), err->status());
      if (err->status() == 503) res.set_header("Retry-After", "1");
      return;
    }
    std::string text = type_name_of(e) + ": " + e.what();
    log::error("quorvel", "未处理异常: %s %s", method, route);
    res.set_json(core::Json{{"error", text}, {"code", "internal_error"}, {"params", core::Json{{"reason", text}}}}, 500);
  } catch (...) {
    log::error("quorvel", "未处理异常: %s %s", method, route);
    res.set_json(core::Json{{"error", "unknown: unknown"}, {"code", "internal_error"},
                            {"params", core::Json{{"reason", "unknown: unknown"}}}},
                 500);
  }
}

void install_error_handlers(App& app) {
  app.on_error([](const Request& req, std::exception_ptr ep, Response& res) {
    answer_error(req.method, req.rule, ep, res);
    return true;
  });
}

}  // namespace quorvel::http

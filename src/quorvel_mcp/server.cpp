/*
 * Serves MCP requests one at a time on the calling thread, while a detached reader thread feeds
 * parsed messages, bad lines and the end of input into a locked inbox. Cancellations are noted as
 * they enter the inbox, so they take effect while a call is still running. A tool call may first
 * ask the host for its roots or for the user's consent; messages arriving during such a wait are
 * set aside and handled before newer ones. The entry point blocks SIGINT, runs the loop, then
 * shuts the bridge down and flushes usage events, or prints a self-check report instead.
 */
#include "quorvel_mcp/server.h"

#include "core/log.h"
#include "quorvel/base/brand.h"
#include "quorvel/base/throwtrace.h"
#include "quorvel/repair/readscope.h"
#include "quorvel/maker/telemetry.h"
#include "quorvel/workers/interp/workerpython.h"
#include "quorvel_mcp/handlers.h"
#include "quorvel_mcp/journalsel.h"
#include "quorvel_mcp/toolstop.h"
#include "quorvel_mcp/tooltable.h"
#include "quorvel_mcp/usage.h"
#include "quorvel_mcp/widget.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <csignal>
#include <typeinfo>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>
#include <thread>

namespace quorvel::mcp::server {

namespace {

using Clock = std::chrono::steady_clock;

// Monotonic, so a difference of two readings is not disturbed by a change of the wall clock; a
// single reading means nothing on its own.
double steady_seconds() {
  return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

// Default stream formatting drops trailing zeros and keeps six significant digits: 2.0 gives "2",
// 0.25 gives "0.25".
std::string shortest(double seconds) {
  std::ostringstream o;
  o << seconds;  // 2 and 300, as they are written
  return o.str();
}

// The line feed is joined on first so that text and line end go out in one fwrite, which keeps
// other threads' stdio output from landing between them.
void err_line(const std::string& text) {
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// An unexpected failure on standard error: the heading, the stack of its
// throw point as Python prints a traceback, and its type and message, the
// message scrubbed of secrets (the stack holds code locations only).
void report_failure(const std::string& heading, const std::string& type, const std::string& message,
                    const std::string& trace) {
  std::string text = heading + "\n";
  text += trace.empty() ? "Traceback (most recent call last):\n  <no stack recorded>\n" : trace;
  text += type + ": " + readscope::scrub(message);
  err_line(text);
}

void report_failure(const std::string& heading, const std::exception& e) {
  report_failure(heading, log::exception_type_name(e), e.what(), throwtrace::trace_of(e));
}

// Inside `catch (...)`: the failure of a type that is no std::exception.
void report_unknown_failure(const std::string& heading) {
  // Null when no exception is being handled, hence the "unknown" fallback.
  const std::type_info* type = abi::__cxa_current_exception_type();
  std::string name = type ? type->name() : "unknown";
  int status = 0;
  if (type) {
    // The demangled name is a malloc'd buffer that the caller owns, so it is copied into `name`
    // and then freed; when demangling fails the mangled name stays.
    char* readable = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
    if (status == 0 && readable) name = readable;
    std::free(readable);
  }
  report_failure(heading, name, "", throwtrace::current());
}

}  // namespace

std::string server_version() {
  std::string v = brand::VERSION;
  return v.empty() ? std::string("0") : v;
}

ToolHooks default_tool_hooks() { return ToolHooks{}; }

namespace {

// The host ended a request of its own: MCP's cancellation notification.
const char* const CANCELLED = "notifications/cancelled";

// Thrown out of a wait for the host when the host cancelled the request
// the wait belongs to: the request ends without an answer.
struct RequestCancelled {};

// The key is the id's JSON text rather than its bare value, so the number 1 and the string "1"
// stay different requests.
std::string id_key(const Json& id) { return core::dump_compact(id); }

}  // namespace

// Called on the reader and signal threads. A cancellation is recorded here, at arrival, because
// the serving thread may be busy inside the very call it names. It is queued as well: that wakes a
// `client_request` blocked in `pop`, which then looks at the cancelled set; `handle` later drops
// the notification itself.
void Server::Inbox::push(Item item) {
  bool stop_running = false;
  {
    std::lock_guard<std::mutex> g(lock);
    if (const Json* m = std::get_if<Json>(&item))
      if (core::json_at(*m, "method") == Json(CANCELLED) && core::json_at(*m, "id").is_null()) {
        const Json& which = core::json_at(core::json_at(*m, "params"), "requestId");
        // Ids of requests already answered are never taken: the book
        // stays small.
        if (cancelled.size() >= 1024) cancelled.clear();
        if (!which.is_null()) {
          cancelled.insert(id_key(which));
          // `running` is empty between requests and then equals no key, so a cancellation of a
          // request still in the queue is just remembered for `begin`.
          stop_running = running == id_key(which);
        }
      }
    items.push_back(std::move(item));
  }
  // Notified after the lock is released, so the woken thread does not have to wait for it again.
  ready.notify_one();
  // The running call waits for a worker: ending the worker ends the wait.
  if (stop_running) toolstop::stop();
}

// Marks the request as the running one, or returns false when it was cancelled while still queued.
// Erasing uses the mark up, so a later request that reuses the id is not refused because of it.
bool Server::Inbox::begin(const Json& id) {
  std::lock_guard<std::mutex> g(lock);
  if (cancelled.erase(id_key(id)) > 0) return false;
  running = id_key(id);
  return true;
}

// The running id goes first: a cancellation pushed after that no longer matches and does not call
// `toolstop::stop` on account of a finished request. The stop state is then cleared before the
// next request begins.
void Server::Inbox::end() {
  {
    std::lock_guard<std::mutex> g(lock);
    running.reset();
  }
  toolstop::clear();
}

// Leaves the mark in place, unlike `take_cancelled`: `client_request` only looks, and `handle`
// consumes the mark once the exception has reached it.
bool Server::Inbox::is_cancelled(const Json& id) {
  std::lock_guard<std::mutex> g(lock);
  return cancelled.count(id_key(id)) > 0;
}

bool Server::Inbox::take_cancelled(const Json& id) {
  std::lock_guard<std::mutex> g(lock);
  return cancelled.erase(id_key(id)) > 0;
}

// Without a deadline this blocks until an item comes and so returns a value. With one, nothing
// means the time ran out while the queue was empty; an item already queued is returned even if the
// deadline has passed.
std::optional<Server::Item> Server::Inbox::pop(std::optional<Clock::time_point> deadline) {
  std::unique_lock<std::mutex> g(lock);
  if (deadline) {
    if (!ready.wait_until(g, *deadline, [&] { return !items.empty(); })) return std::nullopt;
  } else {
    ready.wait(g, [&] { return !items.empty(); });
  }
  Item item = std::move(items.front());
  items.pop_front();
  return item;
}

// A null connection means one over the default descriptors. That one picks its output when it is
// built, so standard output has to be captured before this constructor runs for the captured
// channel to be used.
Server::Server(std::shared_ptr<rpc::StdioConnection> connection, ToolHooks hooks)
    : clock(steady_seconds),
      conn_(connection ? std::move(connection) : std::make_shared<rpc::StdioConnection>()),
      hooks_(std::move(hooks)),
      authority_(roots::plugin_dir()),
      bridge_(std::make_unique<bridge::Bridge>(authority_)) {
  // Hooks the caller left empty get the bridge's own behaviour. Both lambdas hold `this`, so they
  // must not be called once the server is gone.
  if (!hooks_.call_tool)
    hooks_.call_tool = [this](const std::string& name, const Json& arguments) {
      return handlers::call_tool(*bridge_, name, arguments);
    };
  if (!hooks_.note_tool_call) hooks_.note_tool_call = [this](const Json& p) { bridge_->note_tool_call(p); };
}

void Server::shutdown() { bridge_->shutdown_all(); }

// Flattens a host's error into one line: {"code": -32601, "message": "no"} becomes "-32601: no". A
// missing code reads "error", a missing message is replaced by the dump of the whole error object,
// and an error that is no object is shown as it is.
std::optional<std::string> response_error(const Json& response) {
  const Json* e = core::json_member(response, "error");
  if (!e) return std::nullopt;
  if (e->is_object()) {
    const Json& code = core::json_at(*e, "code");
    std::string c = code.is_null() ? std::string("error") : (code.is_string() ? code.get<std::string>() : code.dump());
    const Json* m = core::json_member(*e, "message");
    std::string msg = m ? (m->is_string() ? m->get<std::string>() : m->dump()) : e->dump();
    return c + ": " + msg;
  }
  return e->is_string() ? e->get<std::string>() : e->dump();
}

Json Server::instructions() const {
  return "Quorvel 通过 override（gid + prop + value）结构化地修改图表，不会动用户的 Python 源码。"
         "流程：先 quorvel_open_figure 打开，再 quorvel_apply_overrides 修改（patches 永远是全量列表）；模型调用传 summary=true，只读需要的回执，完整状态需要时再用 quorvel_session_state 取；"
         "然后 quorvel_preflight 预检，quorvel_export 导出。数据、坐标范围、增删曲线或子图、colorbar 方向必须改代码；改完 .py 文件后调 quorvel_refresh_project（不要重跑脚本），Quorvel 窗口会自己更新。"
         "第一次使用先调 quorvel_health（健康时什么都不要装）。宿主没有加载 Quorvel 技能时，开始前先调 quorvel_guide。"
         "项目路径必须在允许的根目录之内，模型传入的路径本身不构成授权。结果带 elided 时用 quorvel_session_state 去取，不要猜 gid。"
         "宿主没有内嵌画布时，同样的工具照样可以打开、修改、预检和导出。";
}

// Agrees on the protocol version: a requested version is echoed when it is in the supported list;
// otherwise, or when it is missing or no string, the first entry of the list is answered and the
// host decides whether to go on.
Json Server::initialize(const Json& params) {
  const Json& requested = core::json_at(params, "protocolVersion");
  std::string version = SUPPORTED_PROTOCOL_VERSIONS.front();
  if (requested.is_string() &&
      std::find(SUPPORTED_PROTOCOL_VERSIONS.begin(), SUPPORTED_PROTOCOL_VERSIONS.end(), requested.get<std::string>()) !=
          SUPPORTED_PROTOCOL_VERSIONS.end())
    version = requested.get<std::string>();
  const Json& info = core::json_at(params, "clientInfo");
  // Kept for the usage properties of later tool calls; it stays empty when the host names no
  // client.
  client_name_ = info.is_object() ? core::json_text(info, "name") : std::nullopt;
  journalsel::observe_mcp_client(authority_, version, core::json_at(params, "capabilities"), info);
  Json caps{{"tools", {{"listChanged", false}}}};
  // Resources are announced under the same condition by which `resources/list` has something to
  // list.
  if (widget::available()) caps["resources"] = {{"listChanged", false}, {"subscribe", false}};
  return Json{{"protocolVersion", version},
              {"capabilities", caps},
              {"serverInfo", {{"name", SERVER_NAME}, {"title", "Quorvel"}, {"version", server_version()}}},
              {"instructions", instructions()}};
}

// Maps a method to its result. Refusals are thrown as RpcError, which `handle` turns into an error
// answer; an unknown method falls through to the last line.
Json Server::dispatch(const std::string& method, const Json& params) {
  if (method == "initialize") return initialize(params);
  if (method == "ping") return Json::object();
  if (method == "tools/list")
    return Json{{"tools", tooltable::build(widget::available(), journalsel::journal_catalog_enabled())}};
  if (method == "tools/call") {
    const Json& name = core::json_at(params, "name");
    if (!name.is_string()) throw rpc::RpcError(rpc::INVALID_PARAMS, "tools/call 缺少 name");
    const Json& a = core::json_at(params, "arguments");
    // Absent, null or otherwise falsy arguments reach the tool as an empty object.
    return call_tool_counted(name.get<std::string>(), core::truthy(a) ? a : Json::object());
  }
  if (method == "resources/list") {
    Json list = Json::array();
    if (widget::available()) list.push_back(widget::resource_descriptor());
    return Json{{"resources", list}};
  }
  if (method == "resources/templates/list") return Json{{"resourceTemplates", Json::array()}};
  if (method == "resources/read") {
    const Json& uri = core::json_at(params, "uri");
    if (!uri.is_string() || uri.get<std::string>() != widget::RESOURCE_URI)
      throw rpc::RpcError(rpc::INVALID_PARAMS,
                          "没有这个资源: " + (uri.is_string() ? uri.get<std::string>() : uri.dump()));
    if (!widget::available()) throw rpc::RpcError(rpc::INVALID_PARAMS, "画布资源缺失: " + widget::missing_reason());
    try {
      return Json{{"contents", Json::array({widget::resource_contents()})}};
    } catch (const std::exception& e) {
      // A resource that fails to load is answered as a protocol error; left alone, the exception
      // would be reported by `handle` as an unexpected failure with its stack.
      throw rpc::RpcError(rpc::INVALID_PARAMS, std::string("画布资源缺失: ") + e.what());
    }
  }
  if (method == "prompts/list") return Json{{"prompts", Json::array()}};
  throw rpc::RpcError(rpc::METHOD_NOT_FOUND, "不支持的方法: " + method);
}

// Takes the arguments by value because the origin marker is removed from them: the tool gets the
// arguments without it, whichever caller sent it.
Json Server::call_tool_counted(const std::string& name, Json arguments) {
  Json origin = nullptr;
  if (arguments.is_object() && arguments.contains(ORIGIN_ARG)) {
    origin = arguments[ORIGIN_ARG];
    arguments.erase(ORIGIN_ARG);
  }
  // The embedded canvas sends no telemetry.
  if (origin == ORIGIN_CANVAS) return hooks_.call_tool(name, arguments);
  double start = steady_seconds();
  // The outcome assumed until something better is known, so the catch-all branch below can note
  // the call without setting it.
  std::string outcome = "internal_error";
  std::optional<Json> result;
  // Swallows whatever noting throws, so that telemetry can neither spoil a finished result nor
  // replace the exception being passed on.
  auto note = [&] {
    try {
      hooks_.note_tool_call(
          usage::properties(name, outcome, steady_seconds() - start, client_name_, result ? &*result : nullptr));
    } catch (...) {
    }
  };
  try {
    result = hooks_.call_tool(name, arguments);
    // A tool that failed in its own terms still returns a result, marked `isError`; it counts as
    // an error but is answered as a normal result.
    outcome = core::json_bool(*result, "isError") ? "tool_error" : "ok";
  } catch (const rpc::RpcError&) {
    outcome = "protocol_error";
    note();
    throw;
  } catch (...) {
    note();
    throw;
  }
  note();
  return *result;
}

// Sends a request to the host and waits on the serving thread for its response, returning either
// that message or a text saying why none came. As this thread is also the inbox's consumer, it
// must deal with everything else that arrives meanwhile.
std::variant<Json, std::string> Server::client_request(const std::string& label, const std::string& method,
                                                       const std::optional<Json>& params, double timeout_s) {
  if (input_closed_) return std::string("宿主输入已经关闭");
  if (!inbox_) return std::string("当前传输没有可等待的 client response");
  // Numbered per label, as in "quorvel-roots-1" then "quorvel-roots-2", so a late response to a
  // request that timed out does not match the next one.
  std::string id = "quorvel-" + label + "-" + std::to_string(++counters_[label]);
  conn_->request(id, method, params);
  // One deadline for the whole wait; unrelated messages do not extend it.
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout_s));
  std::string timeout_text = method + " 在 " + shortest(timeout_s) + "s 内没有响应";
  for (;;) {
    // Needed besides the timeout of `pop`, which still returns queued items after the deadline: a
    // steady stream of other messages would otherwise prolong the wait.
    if (Clock::now() >= deadline) return timeout_text;
    auto item = inbox_->pop(deadline);
    // Tested before the timeout, so a cancelled request ends unanswered even if its time ran out
    // at the same moment.
    if (current_id_ && inbox_->is_cancelled(*current_id_)) throw RequestCancelled{};
    if (!item) return timeout_text;
    if (auto* e = std::get_if<rpc::RpcError>(&*item)) {
      conn_->error(nullptr, *e);
      continue;
    }
    if (std::holds_alternative<End>(*item)) {
      // The end marker is now out of the queue, so it is remembered here; `serve_forever` would
      // otherwise block for an item that may not come.
      input_closed_ = true;
      return "等待 " + method + " 时宿主断开连接";
    }
    Json& msg = std::get<Json>(*item);
    const Json& m = core::json_at(msg, "method");
    // A response has no method. A host request that happens to carry the same id does have one,
    // and is deferred instead of being taken for the answer.
    if (m.is_null() && core::json_at(msg, "id") == Json(id)) return msg;
    deferred_.push_back(std::move(msg));
  }
}

// Asks for the host's roots when the authority wants them. A timeout or refusal is recorded there,
// not thrown, so the tool call that led here still proceeds.
void Server::refresh_protocol_roots() {
  if (!authority_.protocol_request_needed()) return;
  auto answer = client_request("roots", "roots/list", std::nullopt, roots_timeout_s);
  if (auto* text = std::get_if<std::string>(&answer)) {
    authority_.fail_protocol(*text, "no_response");
    return;
  }
  const Json& response = std::get<Json>(answer);
  if (auto err = response_error(response)) {
    authority_.fail_protocol("roots/list 被宿主拒绝：" + *err, "error");
    return;
  }
  authority_.accept_protocol_result(core::json_at(response, "result"));
}

// Asks the user, through the host, to approve the directory a figure is to be opened from. All
// outcomes but approval are recorded as a failure with a reason code, and the caller goes on to
// the tool either way.
void Server::confirm_workspace_for_open(const Json& arguments) {
  Json target = core::json_at(arguments, "project_path");
  if (target.is_null()) target = core::json_at(arguments, "script_path");
  auto candidate = authority_.user_binding_candidate(target);
  // No candidate means there is nothing to ask about, and the host is not troubled.
  if (!candidate) return;
  Json params{
      {"message", "Quorvel 请求读取并编辑下面这个本地目录中的图表文件：\n\n" + *candidate +
                      "\n\n仅当它是本次任务要使用的工作区时批准。授权只在当前 Quorvel MCP 连接内有效；拒绝不会修改任何文件。"},
      {"requestedSchema",
       {{"type", "object"},
        {"properties",
         {{"approve",
           {{"type", "boolean"},
            {"title", "允许 Quorvel 访问这个目录"},
            {"description", "请核对上方完整路径；不确定时保持关闭。"},
            {"default", false}}}}},
        {"required", Json::array({"approve"})}}}};
  // Read through the replaceable `clock` member, so the response time judged below can be
  // controlled without real waiting.
  double sent = clock();
  auto answer = client_request("elicitation", "elicitation/create", params, elicitation_timeout_s);
  if (auto* text = std::get_if<std::string>(&answer)) {
    authority_.fail_user_binding(*text, "no_response");
    return;
  }
  const Json& response = std::get<Json>(answer);
  if (auto err = response_error(response)) {
    authority_.fail_user_binding("elicitation/create 被宿主拒绝：" + *err, "error");
    return;
  }
  const Json& result = core::json_at(response, "result");
  if (!result.is_object()) {
    authority_.fail_user_binding("elicitation/create 响应不是对象", "error");
    return;
  }
  double elapsed = clock() - sent;
  const Json& action_v = core::json_at(result, "action");
  std::string action = action_v.is_string() ? action_v.get<std::string>() : std::string();
  // Wording for the message only: a missing action reads "cancel", and one that is no string is
  // shown as its dump. Both leave `action` empty and so count as not accepted.
  std::string shown = action_v.is_null() ? std::string("cancel") : (action_v.is_string() ? action : action_v.dump());
  const Json& meta = core::json_at(result, "_meta");
  // A refusal carrying the reviewer's marker, or one that came faster than the human floor, is
  // recorded as the host's own and not the user's. The flag chooses the reason of a refusal; the
  // accept path does not read it.
  bool automatic = (meta.is_object() && core::json_at(meta, AUTO_REVIEWER_KEY) == Json(AUTO_REVIEWER_VALUE)) ||
                   elapsed < HUMAN_RESPONSE_FLOOR_S;
  if (action != "accept") {
    if (automatic) {
      // Rounded down to whole milliseconds: 0.0427 s is shown as 42.
      authority_.fail_user_binding("宿主在 " + std::to_string(static_cast<long long>(std::floor(elapsed * 1000))) +
                                       " ms 内替用户回了 " + shown,
                                   "auto_declined");
    } else if (action == "decline") {
      authority_.fail_user_binding("用户选择 " + shown, "declined");
    } else {
      authority_.fail_user_binding("用户选择 " + shown, "cancelled");
    }
    return;
  }
  const Json& content = core::json_at(result, "content");
  // Accepting the form is not enough: the box must hold the boolean true. A missing value or the
  // string "true" counts as not ticked.
  if (!content.is_object() || core::json_at(content, "approve") != Json(true)) {
    authority_.fail_user_binding("用户没有勾选目录授权", "declined");
    return;
  }
  authority_.accept_user_binding(*candidate);
}

// Runs one message to its end. A request gets one answer, or none when it was cancelled; messages
// without an id are never answered.
void Server::handle(const Json& message) {
  const Json& method = core::json_at(message, "method");
  if (method.is_null()) return;  // a response nobody waits for
  const Json& id = core::json_at(message, "id");
  if (id.is_null()) {
    // Just marks the roots stale; the next tool call that refreshes them asks the host again.
    // Cancellations also end here, with their work already done in `push`.
    if (method == "notifications/roots/list_changed") authority_.mark_protocol_stale();
    return;
  }
  // A request the host cancelled before it ran is not run; one cancelled
  // while it ran is not answered (a wait for the host inside it ends at
  // once).
  if (inbox_ && !inbox_->begin(id)) return;
  current_id_ = id;
  // Clears the running request on every way out, the rethrown write error included. Declared
  // before the try block, it outlives the handlers, so they still run with the request marked as
  // running.
  struct Done {
    std::optional<Json>& id;
    Inbox* inbox;
    ~Done() {
      if (inbox) inbox->end();
      id.reset();
    }
  } done{current_id_, inbox_.get()};
  // Consumes the mark, so it is called once per path, right before the answer would be written.
  // `inbox_` is null until `serve_forever` has run.
  auto cancelled = [&] { return inbox_ && inbox_->take_cancelled(id); };
  try {
    const Json& p = core::json_at(message, "params");
    if (!p.is_null() && !p.is_object()) throw rpc::RpcError(rpc::INVALID_PARAMS, "params 必须是对象");
    Json params = p.is_null() ? Json::object() : p;
    // A method that is no string is dumped, so 5 ends as an unknown method "5" in `dispatch`.
    std::string m = method.is_string() ? method.get<std::string>() : method.dump();
    if (m == "tools/call") {
      const Json& name = core::json_at(params, "name");
      // The roots are brought up to date first, since the confirmation below asks the same
      // authority whether a directory still needs the user's consent.
      if (name != Json("quorvel_close_session")) refresh_protocol_roots();
      if (name == Json("quorvel_open_figure") && core::json_at(params, "arguments").is_object())
        confirm_workspace_for_open(params["arguments"]);
    }
    Json result = dispatch(m, params);
    // A result holding a non-finite number throws before any byte is written, so an error can
    // still be sent for the same id.
    if (!cancelled()) conn_->result(id, result);
  } catch (const RequestCancelled&) {
    inbox_->take_cancelled(id);
  } catch (const rpc::RpcError& e) {
    if (!cancelled()) conn_->error(id, e);
  } catch (const rpc::WriteError&) {
    // Must stand before the std::exception handler, which would catch it too and try to answer
    // over the broken channel.
    throw;  // the channel itself failed: serving ends
  } catch (const std::exception& e) {
    report_failure("quorvel-mcp: 未处理异常", e);
    if (!cancelled()) conn_->error(id, rpc::RpcError(rpc::INTERNAL_ERROR, std::string("内部错误: ") + e.what()));
  } catch (...) {
    report_unknown_failure("quorvel-mcp: 未处理异常");
    if (!cancelled()) conn_->error(id, rpc::RpcError(rpc::INTERNAL_ERROR, "内部错误: 未知异常"));
  }
}

int Server::serve_forever() {
  inbox_ = std::make_shared<Inbox>();
  // Local copies for the detached threads to capture: these may outlive the server, so they must
  // not reach the inbox or connection through `this`.
  std::shared_ptr<Inbox> inbox = inbox_;
  std::shared_ptr<rpc::StdioConnection> conn = conn_;
  // The reader never keeps the process alive: it holds its own references
  // and is left behind at exit.
  std::thread([inbox, conn] {
    for (;;) {
      try {
        auto msg = conn->read();
        if (!msg) break;
        inbox->push(std::move(*msg));
      } catch (const rpc::RpcError& e) {
        // A bad line is queued, not answered here, so its error keeps its place in the order of
        // messages, and reading goes on with the next line.
        inbox->push(e);
      } catch (const std::exception& e) {
        // Any other failure means the input itself cannot be read: it is passed on as one error,
        // and the end marker follows.
        inbox->push(rpc::RpcError(rpc::PARSE_ERROR, e.what()));
        break;
      }
    }
    inbox->push(End{});
  }).detach();
  if (stop_on_sigint) {
    std::thread([inbox] {
      // Works only if SIGINT is already blocked in all threads, which `main` sees to before it
      // creates the server; otherwise the signal's default action could end the process.
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGINT);
      int sig = 0;
      // Queued behind what has already arrived, so those messages are handled before serving ends.
      if (sigwait(&set, &sig) == 0) inbox->push(End{});
    }).detach();
  }
  for (;;) {
    Item item = End{};
    // Messages set aside during a wait are older than anything in the inbox and go first, which
    // keeps the order of arrival.
    if (!deferred_.empty()) {
      item = std::move(deferred_.front());
      deferred_.pop_front();
    } else {
      item = *inbox_->pop(std::nullopt);
    }
    if (auto* e = std::get_if<rpc::RpcError>(&item)) {
      conn_->error(nullptr, *e);
      continue;
    }
    if (std::holds_alternative<End>(item)) return 0;
    handle(std::get<Json>(item));
    // The end was seen during a wait. Deferred messages are still served; after them, nothing more
    // is to be expected from the inbox.
    if (input_closed_ && deferred_.empty()) return 0;
  }
}

Json self_check_report() {
  Json r{{"server", SERVER_NAME},
         {"version", server_version()},
         {"protocol_versions", SUPPORTED_PROTOCOL_VERSIONS},
         {"tools", tooltable::names(tooltable::build(widget::available(), journalsel::journal_catalog_enabled()))},
         {"widget_ui", widget::available()},
         {"widget_path", widget::widget_path()}};
  // An authority of its own, without a connection, so the roots shown include none that a host
  // would supply.
  roots::RootAuthority authority(roots::plugin_dir());
  r["allowed_roots"] = authority.snapshot().roots;
  try {
    auto chosen = workerpython::select_worker_python();
    r["worker_python"] = Json::array({chosen.python, chosen.source});
  } catch (const std::exception& e) {
    // A missing interpreter is a finding of the report, not a failure of it: the other fields are
    // still printed.
    r["worker_python_error"] = e.what();
  }
  return r;
}

int main(const std::vector<std::string>& args) {
  // Unexpected failures print the stack of their throw point.
  throwtrace::enable();
  if (std::find(args.begin(), args.end(), "--self-check") != args.end()) {
    // Standard error carries the report alone: what the checks log (the
    // interpreter they chose, a probe's own output) stays off it and goes
    // to the log files only.
    std::fflush(stderr);
    // A private copy of standard error, at 3 or above and closed on exec, to put back later. If
    // this or the open fails, `quiet` is -1 and standard error is left as it is.
    int saved = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
    int quiet = saved >= 0 ? ::open("/dev/null", O_WRONLY | O_CLOEXEC) : -1;
    if (quiet >= 0) ::dup2(quiet, 2);
    Json report;
    try {
      report = self_check_report();
    } catch (...) {
      // Put back before rethrowing, so that whatever reports the failure can be seen.
      if (quiet >= 0) ::dup2(saved, 2);
      throw;
    }
    // Pushes out buffered text while fd 2 still points at /dev/null; after the switch it would
    // appear next to the report.
    std::fflush(stderr);
    if (quiet >= 0) {
      ::dup2(saved, 2);
      ::close(quiet);
    }
    if (saved >= 0) ::close(saved);
    err_line(core::dump_indent(report, 1));
    return 0;
  }
  int code = 0;
  // SIGINT is taken by the server's own waiting thread: it ends serving as
  // the end of input does, with status 0.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  // Comes before the server is built because new threads inherit the mask: blocked here, SIGINT
  // stays pending until the waiting thread takes it.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Declared outside the try block so that shutdown and flushing also happen when serving ended by
  // an exception.
  std::unique_ptr<Server> server;
  try {
    server = std::make_unique<Server>();
    server->stop_on_sigint = true;
    code = server->serve_forever();
  } catch (const std::exception& e) {
    report_failure("quorvel-mcp: 未处理异常", e);
  } catch (...) {
    report_unknown_failure("quorvel-mcp: 未处理异常");
  }
  if (server) {
    try {
      server->shutdown();
    } catch (...) {
    }
    // Queued usage events get a bounded time to leave.
    server->bridge().flush_usage(USAGE_FLUSH_TIMEOUT_S);
  } else {
    // The constructor threw, so there is no bridge to flush through; events already queued are
    // flushed directly.
    telemetry::flush(USAGE_FLUSH_TIMEOUT_S);
  }
  return code;
}

}  // namespace quorvel::mcp::server

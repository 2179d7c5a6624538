/*
 * Answers JSON-RPC requests read one per line, turning the tool requests among them into loopback
 * HTTP callbacks. A line passes from cli or serve through handle_line, which drops what needs no
 * answer, to handle, which picks the answer by method and reaches the engine through callback and
 * the injected transport. Mode, id and token are fixed when a Relay is built and no state passes
 * between requests, so handling does not depend on an earlier initialize. Requests run strictly
 * one after another: a slow tool call holds back every later line.
 */
#include "quorvel/repair/fixmcp.h"

#include "core/process.h"
#include "core/strutil.h"
#include "core/urlencode.h"
#include "quorvel/http/credentials.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <thread>

namespace quorvel::fixmcp {

namespace {

Json rpc_result(const Json& id, const Json& result) { return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}; }
Json rpc_error(const Json& id, int code, const std::string& message) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}
// Builds a successful JSON-RPC result even when is_error is true. A failed tool thus arrives as
// text the model can read, while rpc_error is kept for failures of the request itself.
Json text_result(const std::string& text, bool is_error) {
  return Json{{"content", Json::array({Json{{"type", "text"}, {"text", text}}})}, {"isError", is_error}};
}

Answer loopback(int port, const std::string& path, const std::optional<std::string>& body,
                const std::map<std::string, std::string>& headers, double timeout) {
  try {
    // Asking for one byte more than the limit lets callback tell an answer of exactly 1048576
    // bytes, which it accepts, from a larger one.
    auto r = credentials::loopback_request(port, path, body, headers, timeout, MAX_ANSWER_BYTES + 1);
    return Answer{r.status, r.body};
  } catch (const std::runtime_error& e) {
    // The oversize exception becomes a 200 answer one byte over the limit. Callback checks the
    // status first and the size second, so it reports "response_too_large"; rethrowing here would
    // make it "unreachable".
    if (std::string(e.what()) == "answer too large") return Answer{200, std::string(MAX_ANSWER_BYTES + 1, ' ')};
    throw;
  }
}

}  // namespace

Transport loopback_transport(int port) {
  return [port](const std::string& path, const std::optional<std::string>& body,
                const std::map<std::string, std::string>& headers,
                double timeout) { return loopback(port, path, body, headers, timeout); };
}

Json convert_tool() {
  return Json{{"name", CONVERT_TOOL_NAME},
              {"description",
               "Write the complete new Matplotlib script (UTF-8 text) to the one target file of this conversion. The "
               "engine chooses the file; no path can be passed. Call it once with the whole script, and again only "
               "to replace the whole content."},
              {"inputSchema",
               {{"type", "object"},
                {"properties", {{"content", {{"type", "string"}, {"description", "The full text of the new script."}}}}},
                {"required", {"content"}},
                {"additionalProperties", false}}}};
}

std::optional<int> loopback_port(const std::string& url) {
  const std::string prefix = "http://127.0.0.1:";
  if (!core::starts_with(url, prefix)) return std::nullopt;
  std::string rest = url.substr(prefix.size());
  if (core::ends_with(rest, "/")) rest.pop_back();
  // At most five digits keeps std::stoi from overflowing. A value such as 99999 still passes here
  // and is refused by the range check below.
  if (rest.empty() || rest.size() > 5) return std::nullopt;
  for (char c : rest)
    if (c < '0' || c > '9') return std::nullopt;
  const int port = std::stoi(rest);
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

Relay::Relay(std::string mode, std::string id, std::string token, Transport transport)
    : mode_(std::move(mode)), id_(std::move(id)), token_(std::move(token)), transport_(std::move(transport)) {}

// Returns the JSON object on success, or a short code as a string for every kind of failure; a 404
// gives "http_404". Exceptions from the transport end here, so callers need only test which
// alternative they hold.
std::variant<Json, std::string> Relay::callback(const std::string& path, const std::optional<Json>& body,
                                                double timeout) {
  std::map<std::string, std::string> headers{{"Content-Type", "application/json"},
                                             {mode_ == "convert" ? CONVERT_TOKEN_HEADER : TOKEN_HEADER, token_}};
  Answer a;
  try {
    a = transport_(path, body ? std::optional<std::string>(core::dump_json(*body)) : std::nullopt, headers, timeout);
  } catch (...) {
    return std::string("unreachable");
  }
  if (a.status != 200) return "http_" + std::to_string(a.status);
  if (a.body.size() > MAX_ANSWER_BYTES) return std::string("response_too_large");
  auto j = core::try_parse_json(a.body);
  if (!j || !j->is_object()) return std::string("bad_response");
  return *j;
}

// Needs a message with an "id" and a string "method". handle_line checks both before calling, and
// the unguarded lookups at the top rely on it.
Json Relay::handle(const Json& msg) {
  const Json id = msg["id"];
  const std::string method = msg["method"].get<std::string>();
  const Json params = msg.contains("params") && msg["params"].is_object() ? msg["params"] : Json::object();
  const std::string base = "/api/ai/" + std::string(mode_ == "convert" ? "convert/" : "fix/") + core::percent_encode(id_);
  if (method == "initialize") {
    // The client's protocol version is echoed when it is a string; PROTOCOL_VERSION is only the
    // fallback.
    const Json& v = core::json_at(params, "protocolVersion");
    return rpc_result(id, Json{{"protocolVersion", v.is_string() ? v : Json(PROTOCOL_VERSION)},
                               {"capabilities", {{"tools", {{"listChanged", false}}}}},
                               {"serverInfo", {{"name", mode_ == "convert" ? CONVERT_SERVER_NAME : SERVER_NAME},
                                               {"version", "1"}}}});
  }
  if (method == "ping") return rpc_result(id, Json::object());
  if (method == "tools/list") {
    // Convert mode lists its single tool without a callback, so listing works even when the engine
    // cannot be reached.
    if (mode_ == "convert") return rpc_result(id, Json{{"tools", Json::array({convert_tool()})}});
    auto got = callback(base + "/tools", std::nullopt, LIST_TIMEOUT);
    if (auto* code = std::get_if<std::string>(&got)) return rpc_error(id, -32603, "quorvel_unavailable:" + *code);
    const Json& answer = std::get<Json>(got);
    if (!core::json_at(answer, "tools").is_array()) return rpc_error(id, -32603, "quorvel_unavailable:bad_response");
    Json tools = Json::array();
    for (const Json& t : answer["tools"]) {
      if (!t.is_object()) continue;
      // The engine may name the schema "inputSchema" or "schema", and the first wins when both are
      // present. With neither, the tool is listed as taking a plain object.
      Json schema = t.contains("inputSchema") ? t["inputSchema"]
                    : t.contains("schema")    ? t["schema"]
                                              : Json{{"type", "object"}};
      tools.push_back(Json{{"name", core::json_at(t, "name")},
                           {"description", core::json_str(t, "description")},
                           {"inputSchema", schema}});
    }
    return rpc_result(id, Json{{"tools", tools}});
  }
  if (method == "tools/call") {
    const Json& name = core::json_at(params, "name");
    // Absent arguments count as an empty object, but an explicit null or an array is refused as
    // bad params.
    const Json args = params.contains("arguments") ? params["arguments"] : Json::object();
    if (!name.is_string() || !args.is_object()) return rpc_error(id, -32602, "bad tools/call params");
    if (mode_ == "convert") {
      if (name != CONVERT_TOOL_NAME) return rpc_result(id, text_result("Unknown tool.", true));
      auto got = callback(base + "/target", Json{{"content", core::json_at(args, "content")}}, CALL_TIMEOUT);
      if (auto* code = std::get_if<std::string>(&got))
        return rpc_result(id, text_result("Quorvel could not run this tool (" + *code + ").", true));
      const Json& a = std::get<Json>(got);
      // Only a JSON true counts as success; a missing "ok" or the string "true" falls through to
      // the failure text.
      if (core::json_at(a, "ok") == Json(true)) {
        const Json& bytes = core::json_at(a, "bytes");
        const long long n = bytes.is_number() ? bytes.get<long long>() : 0;
        return rpc_result(id, text_result("Wrote " + std::to_string(n) +
                                              " bytes to the conversion target. The file is in place; do not write it "
                                              "again unless you must replace it.",
                                          false));
      }
      const std::string code = core::json_str(a, "code", "write_failed");
      return rpc_result(id, text_result("Quorvel could not write the target file (" + code +
                                            "). Explain this failure and stop; do not write the file any other way.",
                                        true));
    }
    auto got = callback(base + "/tool", Json{{"name", name}, {"arguments", args}}, CALL_TIMEOUT);
    if (auto* code = std::get_if<std::string>(&got))
      return rpc_result(id, text_result("Quorvel could not run this tool (" + *code + ").", true));
    const Json& a = std::get<Json>(got);
    const Json& content = core::json_at(a, "content");
    return rpc_result(id, text_result(content.is_string() ? content.get<std::string>() : "",
                                      core::json_bool(a, "is_error")));
  }
  return rpc_error(id, -32601, "unknown method " + method);
}

std::optional<Json> Relay::handle_line(const std::string& raw) {
  // Invalid UTF-8 is replaced rather than refused, and trimming also removes the "\r" of a CRLF
  // line end.
  const std::string line = core::trim_unicode(core::decode_utf8_lossy(raw));
  if (line.empty()) return std::nullopt;
  auto msg = core::try_parse_json(line);
  if (!msg) return rpc_error(nullptr, -32700, "not JSON");
  // Valid JSON that is not an object, a batch array included, gets no answer.
  if (!msg->is_object()) return std::nullopt;
  const bool has_id = msg->contains("id");
  if (!core::json_at(*msg, "method").is_string()) {
    if (has_id) return rpc_error((*msg)["id"], -32600, "missing method");
    return std::nullopt;
  }
  // A message without an id is a notification, which JSON-RPC forbids answering. This must stay
  // ahead of handle, which reads the id.
  if (!has_id) return std::nullopt;
  try {
    return handle(*msg);
  } catch (const std::exception&) {
    // An exception costs only this request: the client gets an error under its own id and the
    // reading loop goes on.
    return rpc_error((*msg)["id"], -32603, "internal error");
  }
}

void Relay::serve(std::istream& in, std::ostream& out) {
  std::string line;
  while (std::getline(in, line)) {
    auto answer = handle_line(line);
    if (!answer) continue;
    // Compact output keeps each answer on one line, as the line-based framing requires. The flush
    // matters because the client waits for the answer before it continues.
    out << core::dump_json(*answer, {core::DumpOptions::Separators::Compact, -1, false, false}) << "\n";
    out.flush();
  }
}

int cli(const std::vector<std::string>& args) {
  std::optional<std::string> url, fix_id, convert_id;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::optional<std::string>* slot = a == "--url" ? &url : a == "--fix-id" ? &fix_id : a == "--convert-id" ? &convert_id : nullptr;
    // Refuses an unknown option, an option without a value and a repeated one, so "--url A --url
    // B" returns 2.
    if (!slot || i + 1 >= args.size() || slot->has_value()) return 2;
    *slot = args[++i];
  }
  // The equality holds when both ids are given or neither is; exactly one must be present, and it
  // selects the mode.
  if (!url || fix_id.has_value() == convert_id.has_value()) return 2;
  const bool convert = convert_id.has_value();
  const auto token = core::env_nonempty(convert ? CONVERT_TOKEN_ENV : ENV_TOKEN);
  const auto port = loopback_port(*url);
  if (!token || !port) {
    std::fputs(USAGE_LINE, stderr);
    return 2;
  }
  // The relay ends with the program that started it, also while a call to
  // the engine is in flight: a coding agent may keep its tool servers in a
  // process group of their own, which does not end with the agent's.
  const pid_t parent = ::getppid();
  // An orphaned process gets a new parent, so a changed getppid means the starter has ended. _exit
  // stops the process at once, even while the main thread is blocked in a read or a callback.
  std::thread([parent] {
    while (::getppid() == parent) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::_exit(0);
  }).detach();
  // Only protocol answers reach standard output: everything else that would
  // be written there goes to standard error.
  std::fflush(stdout);
  // The real output must be duplicated before descriptor 1 is pointed at standard error;
  // afterwards `out` is the only way to reach the client.
  const int protocol = ::dup(STDOUT_FILENO);
  if (protocol < 0) return 2;
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  FILE* out = ::fdopen(protocol, "w");
  if (!out) return 2;
  Relay relay(convert ? "convert" : "fix", convert ? *convert_id : *fix_id, *token, loopback_transport(*port));
  std::string line;
  while (std::getline(std::cin, line)) {
    auto answer = relay.handle_line(line);
    if (!answer) continue;
    const std::string text = core::dump_json(*answer, {core::DumpOptions::Separators::Compact, -1, false, false}) + "\n";
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
  }
  std::fclose(out);
  return 0;
}

}  // namespace quorvel::fixmcp

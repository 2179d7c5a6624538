// The MCP server of one host connection: it classifies and answers the
// host's messages, negotiates the protocol version, advertises its
// capabilities, and is the only place that sends requests to the host
// (roots/list and elicitation/create, nested inside a tool call and bounded
// in time). One reader thread queues the input; the main thread does
// everything else, so tool calls run one at a time.
#pragma once

#include "core/json.h"
#include "quorvel_mcp/bridge.h"
#include "quorvel_mcp/roots.h"
#include "quorvel_mcp/rpc.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace quorvel::mcp::server {

using core::Json;

inline constexpr const char* SERVER_NAME = "quorvel";
inline const std::vector<std::string> SUPPORTED_PROTOCOL_VERSIONS = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                                     "2024-11-05"};
inline constexpr double ROOTS_REQUEST_TIMEOUT_S = 2.0;
inline constexpr double ELICITATION_REQUEST_TIMEOUT_S = 300.0;
inline constexpr double HUMAN_RESPONSE_FLOOR_S = 1.0;
inline constexpr const char* AUTO_REVIEWER_KEY = "approvals_reviewer";
inline constexpr const char* AUTO_REVIEWER_VALUE = "auto_review";
inline constexpr double USAGE_FLUSH_TIMEOUT_S = 1.5;
inline constexpr const char* ORIGIN_ARG = "origin";
inline constexpr const char* ORIGIN_CANVAS = "canvas";

// The engine's version as serverInfo carries it.
std::string server_version();

// What a tool call runs and where its usage event goes. A member left
// empty is the server's bridge: its tool handlers and its usage events.
struct ToolHooks {
  std::function<Json(const std::string& name, const Json& arguments)> call_tool;
  std::function<void(const Json& properties)> note_tool_call;
};
ToolHooks default_tool_hooks();

class Server {
 public:
  explicit Server(std::shared_ptr<rpc::StdioConnection> connection = nullptr, ToolHooks hooks = default_tool_hooks());

  void handle(const Json& message);
  Json dispatch(const std::string& method, const Json& params);
  Json initialize(const Json& params);
  int serve_forever();

  roots::RootAuthority& authority() { return authority_; }
  bridge::Bridge& bridge() { return *bridge_; }
  // The last step before the process exits: every session and worker ends.
  void shutdown();
  // SIGINT (blocked in every thread by the caller) ends serving as the end
  // of input does.
  bool stop_on_sigint = false;
  // The monotonic clock in seconds; a test may replace it.
  std::function<double()> clock;
  // The timeouts of the two nested requests.
  double roots_timeout_s = ROOTS_REQUEST_TIMEOUT_S;
  double elicitation_timeout_s = ELICITATION_REQUEST_TIMEOUT_S;

 private:
  struct End {};
  using Item = std::variant<Json, rpc::RpcError, End>;
  struct Inbox {
    std::mutex lock;
    std::condition_variable ready;
    std::deque<Item> items;
    // The ids (as compact JSON) of requests the host cancelled with
    // notifications/cancelled, noted as the notification is read.
    std::set<std::string> cancelled;
    // The id (as compact JSON) of the request the dispatch thread runs.
    std::optional<std::string> running;
    // Notes the message; a cancellation of the running request also ends
    // what that request waits for (toolstop).
    void push(Item item);
    // The request begins to run; false (and forgotten) when the host
    // cancelled it before.
    bool begin(const Json& id);
    void end();
    bool is_cancelled(const Json& id);
    // Whether the request was cancelled; forgets the cancellation.
    bool take_cancelled(const Json& id);
    // The next item, waiting until the deadline (or for ever without one).
    std::optional<Item> pop(std::optional<std::chrono::steady_clock::time_point> deadline);
  };

  Json call_tool_counted(const std::string& name, Json arguments);
  // The response to the request, or the failure text.
  std::variant<Json, std::string> client_request(const std::string& label, const std::string& method,
                                                 const std::optional<Json>& params, double timeout_s);
  void refresh_protocol_roots();
  void confirm_workspace_for_open(const Json& arguments);
  Json instructions() const;

  std::shared_ptr<rpc::StdioConnection> conn_;
  ToolHooks hooks_;
  roots::RootAuthority authority_;
  std::unique_ptr<bridge::Bridge> bridge_;
  std::shared_ptr<Inbox> inbox_;
  std::deque<Json> deferred_;
  std::map<std::string, long> counters_;
  // The id of the request being handled, while one is.
  std::optional<Json> current_id_;
  bool input_closed_ = false;
  std::optional<std::string> client_name_;
};

// The error text of a host response, or nothing when it carries none.
std::optional<std::string> response_error(const Json& response);
// The self-check report.
Json self_check_report();
// "--self-check" writes the report to standard error; otherwise serves the
// process's standard streams. Always 0.
int main(const std::vector<std::string>& args);

}  // namespace quorvel::mcp::server

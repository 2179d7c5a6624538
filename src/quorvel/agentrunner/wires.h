// The protocol layer of the built-in executor: a neutral conversation
// model, the three wires that turn a system prompt, tool definitions and
// the neutral history into one JSON POST and the reply into one neutral
// Turn, and the outbound transport post_json with its address check. No
// streaming and no retries here (the model client retries).
#pragma once

#include "core/json.h"
#include "quorvel/agentrunner/media.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::httpsclient {
class Interrupt;
}

namespace quorvel::wires {

using core::Json;

// What a model may call. `tier` and `waits_for_user` are never sent.
struct ToolSpec {
  std::string name;
  std::string description;
  Json schema = Json::object();
  std::string tier = "observe";
  bool waits_for_user = false;
};

struct ToolCall {
  std::string id;          // empty when the reply gave no string id
  std::string name;
  std::optional<Json> args;  // nothing when the reply's arguments were no JSON object
};

struct Usage {
  int64_t input_tokens = 0;  // includes cached input
  int64_t output_tokens = 0;
  int64_t cached_input_tokens = 0;
  bool reported = true;  // the server reported both required counts
};

// Stop kinds of a Turn.
inline constexpr const char* STOP_END = "end";
inline constexpr const char* STOP_TOOL_USE = "tool_use";
inline constexpr const char* STOP_MAX_TOKENS = "max_tokens";
inline constexpr const char* STOP_OTHER = "other";

// One parsed reply.
struct Turn {
  std::string text;
  std::vector<ToolCall> tool_calls;
  Usage usage;
  std::string stop = STOP_END;
  std::string stop_value;  // the server's stop reason after clean_stop
  int64_t thinking_chars = 0;
  // The wire's own part of the reply, kept for replay: the content blocks
  // (anthropic), {"reasoning_content"} (openai-chat), the output items
  // (openai-responses).
  std::optional<Json> native;
};

struct ToolResult {
  std::string call_id;
  std::string name;
  std::string content;  // shown to the model
  bool is_error = false;
  std::string code;
  std::string summary;                // one line for the tool event
  std::optional<std::string> compact;  // what compaction may put in place of content
  bool mutated = false;
  std::vector<media::Image> images;
  std::optional<bool> check_passed;
  bool completed = false;
  std::string completion_text;
};

struct Msg {
  std::string role;  // user, assistant or tool
  std::string text;  // user
  std::optional<Turn> turn;  // assistant
  std::vector<ToolResult> results;  // tool
  bool recovery_state = false;  // an assistant message that only carries retained reasoning
};

inline Msg user_msg(std::string text) {
  Msg m;
  m.role = "user";
  m.text = std::move(text);
  return m;
}

struct Request {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  Json body;
};

// A failure of one model call. `detail` is a short code that never holds
// server text, prompts or content.
class RunnerFailure : public std::runtime_error {
 public:
  RunnerFailure(std::string reason, std::string detail, bool retryable = false,
                std::optional<Usage> usage = std::nullopt)
      : std::runtime_error(reason + ":" + detail),
        reason(std::move(reason)),
        detail(std::move(detail)),
        retryable(retryable),
        usage(usage) {}
  std::string reason;
  std::string detail;
  bool retryable;
  std::optional<Usage> usage;
};

inline constexpr const char* USER_AGENT = "quorvel-agent-runner/1";
inline constexpr const char* ANTHROPIC_VERSION = "2023-06-01";
constexpr size_t MAX_RESPONSE_BYTES = 8388608;
extern const std::vector<std::string> EFFORTS;
extern const std::vector<std::string> ANTHROPIC_EFFORTS;
extern const std::vector<std::string> RESPONSES_EFFORTS;
extern const std::vector<std::string> THINKING_MODES;
extern const std::vector<std::string> TOKEN_FIELDS;
// Thinking budget of an effort (max takes high's); nothing when none.
std::optional<int64_t> thinking_budget(const std::string& effort);

struct BuildArgs {
  std::string base_url;
  std::string api_key;
  std::string model;
  std::string system;
  const std::vector<ToolSpec>* tools = nullptr;
  const std::vector<Msg>* history = nullptr;
  std::optional<std::string> effort;
  int64_t max_output_tokens = 8192;
  std::string thinking = "none";
};

class Wire {
 public:
  virtual ~Wire() = default;
  virtual std::string name() const = 0;
  virtual Request build(const BuildArgs& args) const = 0;
  // Throws RunnerFailure.
  virtual Turn parse(const Json& body) const = 0;
};

class AnthropicWire : public Wire {
 public:
  explicit AnthropicWire(bool bearer_only = false) : bearer_only_(bearer_only) {}
  std::string name() const override { return "anthropic"; }
  Request build(const BuildArgs& args) const override;
  Turn parse(const Json& body) const override;

 private:
  bool bearer_only_;
};

class OpenAIChatWire : public Wire {
 public:
  // Throws std::invalid_argument for a field outside TOKEN_FIELDS.
  explicit OpenAIChatWire(std::string token_field = "max_tokens");
  std::string name() const override { return "openai-chat"; }
  Request build(const BuildArgs& args) const override;
  Turn parse(const Json& body) const override;

 private:
  std::string token_field_;
};

class OpenAIResponsesWire : public Wire {
 public:
  std::string name() const override { return "openai-responses"; }
  Request build(const BuildArgs& args) const override;
  Turn parse(const Json& body) const override;
};

// The wires by name, with their default options.
const std::map<std::string, std::shared_ptr<const Wire>>& WIRES();

// The replayable part of a reply cut at the output limit (a Turn with no
// text and no calls), or nothing.
std::optional<Turn> truncated_continuation(const std::string& wire_name, const Turn& turn);

// A stop reason cut to a safe short code: lower-cased, [a-z0-9_] kept, 24
// characters at most; "none" for a non-string, "empty" when nothing is left.
std::string clean_stop(const Json& value);
// A server code as a detail part: 1-40 characters of [A-Za-z0-9_.-], else "unknown".
std::string server_code(const Json& value);

// Nothing when the address may receive the key; else "bad_base_url" or
// "base_url_scheme".
std::optional<std::string> check_base_url(const std::string& base_url);

struct PostReply {
  long status = 0;
  std::map<std::string, std::string> headers;  // lower-cased names
  std::string body;
};

// One POST of a JSON body. Throws RunnerFailure (reason network) on a
// refused address, a transport failure or a body above `limit`; an HTTP
// error status is a reply like any other. A redirect is never followed.
// `interrupt` stops the transfer from another thread (Stopped escapes).
PostReply post_json(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
                    const Json& body, double timeout_s, size_t limit = MAX_RESPONSE_BYTES,
                    httpsclient::Interrupt* interrupt = nullptr);

// JSON text with Python's default separators; non-ASCII kept unless `ascii`.
std::string json_text(const Json& value, bool ascii = false);

}  // namespace quorvel::wires

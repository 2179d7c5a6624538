/*
 * Turns one neutral conversation into the JSON request of three model APIs, turns each reply back
 * into a neutral Turn, and carries the POST. A wire's build reads the history and writes url,
 * headers and body; post_json sends them; the same wire's parse reads the decoded reply. What
 * parse keeps in Turn::native goes back out through build on a later call, so the two methods of a
 * wire must agree on its shape. The wires hold no state that changes between calls. Failures leave
 * as RunnerFailure, with the token usage attached where a reply had been read.
 */
#include "quorvel/agentrunner/wires.h"

#include "core/strutil.h"
#include "quorvel/base/httpsclient.h"
#include "quorvel/base/netpolicy.h"
#include "quorvel/base/tlstrust.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace quorvel::wires {

const std::vector<std::string> EFFORTS = {"low", "medium", "high"};
// Membership in this list decides whether AnthropicWire::build sends an effort. A value outside it
// is dropped without an error.
const std::vector<std::string> ANTHROPIC_EFFORTS = {"low", "medium", "high", "xhigh", "max"};
const std::vector<std::string> RESPONSES_EFFORTS = {"minimal", "low", "medium", "high", "xhigh"};
const std::vector<std::string> THINKING_MODES = {"adaptive", "budget", "none"};
const std::vector<std::string> TOKEN_FIELDS = {"max_tokens", "max_completion_tokens"};

std::optional<int64_t> thinking_budget(const std::string& effort) {
  // xhigh and minimal have no budget of their own: they take the nearest
  // named one (high and low).
  if (effort == "low" || effort == "minimal") return 1024;
  if (effort == "medium") return 4096;
  if (effort == "high" || effort == "max" || effort == "xhigh") return 12000;
  // With no budget, AnthropicWire::build in budget mode sends no thinking block and leaves
  // max_tokens as it was.
  return std::nullopt;
}

std::string json_text(const Json& value, bool ascii) {
  core::DumpOptions o;
  o.ensure_ascii = ascii;
  return core::dump_json(value, o);
}

namespace {

// A usage count: a non-negative integer (a boolean is none), else 0.
bool valid_count(const Json& obj, const char* key, int64_t* out) {
  // The result tells a reported 0 from a missing or malformed count, since *out becomes 0 in both
  // cases. Callers need that difference to set Usage::reported.
  const Json* v = core::json_member(obj, key);
  if (v && v->is_number_integer()) {
    if (v->is_number_unsigned()) {
      uint64_t u = v->get<uint64_t>();
      // A larger unsigned value would not fit the signed result, so it counts as malformed and is
      // not cast.
      if (u <= static_cast<uint64_t>(INT64_MAX)) {
        *out = static_cast<int64_t>(u);
        return true;
      }
    } else if (v->get<int64_t>() >= 0) {
      *out = v->get<int64_t>();
      return true;
    }
  }
  *out = 0;
  return false;
}

// For counters whose absence is harmless, such as cached tokens: the validity flag is dropped and
// a bad value is just 0.
int64_t count(const Json& obj, const char* key) {
  int64_t n = 0;
  valid_count(obj, key, &n);
  return n;
}

std::string id_of(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// Accepts both forms the APIs use, an object or a string of JSON text. Null and the empty string
// mean a call without arguments and give {}. The string {"a":1} gives that object, while [1],
// broken JSON or a bare number give nothing, which marks the arguments as unusable but keeps the
// call.
std::optional<Json> args_of(const Json& v) {
  if (v.is_object()) return v;
  if (v.is_null()) return Json::object();
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (s.empty()) return Json::object();
    auto parsed = core::try_parse_json(s);
    if (parsed && parsed->is_object()) return *parsed;
  }
  return std::nullopt;
}

// Removes all trailing slashes so that the appended path starts with exactly one: "host/api//"
// becomes "host/api".
std::string strip_slashes(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// Counts code points and not bytes, so "é" adds 1 although it takes two bytes in UTF-8.
int64_t chars(const std::string& s) { return static_cast<int64_t>(core::utf8_code_points(s)); }

const Json& at(const Json& obj, const char* key) { return core::json_at(obj, key); }

// Not retryable, and it carries the usage. This is why each parse reads the counts before it looks
// at the content: the tokens of a rejected reply are still reported.
RunnerFailure bad_response(const Usage& u) { return RunnerFailure("network", "bad_response", false, u); }
RunnerFailure refused(const std::string& detail, const Usage& u) { return RunnerFailure("refused", detail, false, u); }

Json ephemeral() { return Json{{"type", "ephemeral"}}; }

// Ids of the calls whose arguments were unusable. The builds that replay native blocks use them to
// find which blocks need an empty argument object in place of what the model sent.
std::set<std::string> absent_arg_ids(const Turn& t) {
  std::set<std::string> ids;
  for (const auto& c : t.tool_calls)
    if (!c.args) ids.insert(c.id);
  return ids;
}

std::string image_label(const media::Image& img) { return img.label.empty() ? "Image" : img.label; }

}  // namespace

std::string clean_stop(const Json& value) {
  if (!value.is_string()) return "none";
  std::string out;
  for (unsigned char c : value.get_ref<const std::string&>()) {
    char l = static_cast<char>(std::tolower(c));
    // The ASCII test is needed because isalnum depends on the locale and may accept higher bytes.
    // Characters that fail are left out and do not count towards the limit, so "Max-Tokens"
    // becomes "maxtokens".
    if (c < 0x80 && (std::isalnum(static_cast<unsigned char>(l)) || l == '_')) out += l;
    if (out.size() == 24) break;
  }
  return out.empty() ? "empty" : out;
}

// Stricter than clean_stop: one character outside the set discards the whole value instead of
// being left out. "rate_limit.v2" passes unchanged, "rate limit" becomes "unknown".
std::string server_code(const Json& value) {
  if (!value.is_string()) return "unknown";
  const std::string& s = value.get_ref<const std::string&>();
  if (s.empty() || s.size() > 40) return "unknown";
  for (unsigned char c : s)
    if (!(std::isalnum(c) || c == '_' || c == '.' || c == '-') || c >= 0x80) return "unknown";
  return s;
}

// ---------------------------------------------------------------- anthropic

Request AnthropicWire::build(const BuildArgs& a) const {
  Request r;
  r.url = strip_slashes(a.base_url) + "/v1/messages";
  // By default the key goes out under both headers. A bearer-only wire leaves this one out and
  // relies on Authorization.
  if (!bearer_only_) r.headers.emplace_back("x-api-key", a.api_key);
  r.headers.emplace_back("Authorization", "Bearer " + a.api_key);
  r.headers.emplace_back("anthropic-version", ANTHROPIC_VERSION);

  Json messages = Json::array();
  // The history pointer is dereferenced without a test, so the caller must set it. The tools
  // pointer may stay null.
  for (const Msg& m : *a.history) {
    if (m.role == "user") {
      messages.push_back(Json{{"role", "user"}, {"content", Json::array({Json{{"type", "text"}, {"text", m.text}}})}});
    } else if (m.role == "assistant") {
      // An assistant message without a Turn has nothing to send and is left out.
      if (!m.turn) continue;
      const Turn& t = *m.turn;
      Json content = Json::array();
      // Native blocks take precedence over text and tool_calls. They are replayed in their order
      // and unchanged, because the API checks the signatures of thinking blocks; rebuilding from
      // the neutral fields would lose those blocks.
      if (t.native && t.native->is_array()) {
        std::set<std::string> absent = absent_arg_ids(t);
        for (const Json& block : *t.native) {
          if (block.is_object() && core::json_str(block, "type") == "tool_use" &&
              absent.count(id_of(at(block, "id")))) {
            // The history is const and keeps what the model really sent. Only the outgoing copy
            // gets an object as input, which the API requires.
            Json copy = block;
            copy["input"] = Json::object();
            content.push_back(std::move(copy));
          } else {
            content.push_back(block);
          }
        }
      } else {
        // Fallback for a turn without native blocks. Empty text gives no block, since the API
        // rejects empty text blocks.
        if (!t.text.empty()) content.push_back(Json{{"type", "text"}, {"text", t.text}});
        for (const auto& c : t.tool_calls)
          content.push_back(Json{{"type", "tool_use"}, {"id", c.id}, {"name", c.name},
                                 {"input", c.args ? *c.args : Json::object()}});
      }
      messages.push_back(Json{{"role", "assistant"}, {"content", std::move(content)}});
    } else if (m.role == "tool") {
      // This API has no tool role: all results of one tool message travel together as blocks of a
      // single user message.
      Json blocks = Json::array();
      for (const ToolResult& res : m.results) {
        Json block{{"type", "tool_result"}, {"tool_use_id", res.call_id}};
        if (res.images.empty()) {
          block["content"] = res.content;
        } else {
          // With images, content changes from a string to a list: the result text first, then for
          // each image its label followed by the data, so the model can tell several images apart.
          Json parts = Json::array({Json{{"type", "text"}, {"text", res.content}}});
          for (const auto& img : res.images) {
            parts.push_back(Json{{"type", "text"}, {"text", image_label(img)}});
            parts.push_back(Json{{"type", "image"},
                                 {"source", Json{{"type", "base64"}, {"media_type", img.mime_type}, {"data", img.data}}}});
          }
          block["content"] = std::move(parts);
        }
        if (res.is_error) block["is_error"] = true;
        blocks.push_back(std::move(block));
      }
      messages.push_back(Json{{"role", "user"}, {"content", std::move(blocks)}});
    }
  }

  Json body = Json::object();
  body["model"] = a.model;
  body["max_tokens"] = a.max_output_tokens;
  // Written as a block list and not as a plain string, because only a block can carry
  // cache_control.
  body["system"] = Json::array({Json{{"type", "text"}, {"text", a.system}, {"cache_control", ephemeral()}}});
  body["messages"] = std::move(messages);
  if (a.tools && !a.tools->empty()) {
    Json tools = Json::array();
    for (const auto& t : *a.tools)
      tools.push_back(Json{{"name", t.name}, {"description", t.description}, {"input_schema", t.schema}});
    // A cache mark covers the prefix up to and including its block, so one mark on the last tool
    // covers the whole list. back() relies on the check above that the list is not empty.
    tools.back()["cache_control"] = ephemeral();
    body["tools"] = std::move(tools);
  }
  if (a.thinking == "adaptive") {
    body["thinking"] = Json{{"type", "adaptive"}};
    // An effort missing from the list, such as "minimal", drops just output_config; adaptive
    // thinking is still requested.
    if (a.effort && core::contains(ANTHROPIC_EFFORTS, *a.effort)) body["output_config"] = Json{{"effort", *a.effort}};
  } else if (a.thinking == "budget" && a.effort) {
    if (auto budget = thinking_budget(*a.effort)) {
      body["thinking"] = Json{{"type", "enabled"}, {"budget_tokens", *budget}};
      // Thinking tokens count against max_tokens, so the budget is added to keep the full
      // allowance for the answer. With 8192 and effort "medium" this sends 8192 + 4096 = 12288.
      body["max_tokens"] = a.max_output_tokens + *budget;
    }
  }
  r.body = std::move(body);
  return r;
}

Turn AnthropicWire::parse(const Json& body) const {
  Turn t;
  const Json& u = at(body, "usage");
  int64_t in = 0, out = 0;
  bool in_ok = valid_count(u, "input_tokens", &in);
  bool out_ok = valid_count(u, "output_tokens", &out);
  int64_t cache_read = count(u, "cache_read_input_tokens");
  // This API reports input_tokens without the cached part, so the three counts are added. 100
  // fresh, 900 read from cache and 50 written to it give 1050, of which 900 are cached.
  t.usage.input_tokens = in + cache_read + count(u, "cache_creation_input_tokens");
  t.usage.output_tokens = out;
  t.usage.cached_input_tokens = cache_read;
  // Only the two main counts decide this; absent cache counters are normal and leave it true.
  t.usage.reported = in_ok && out_ok;

  const Json& content = at(body, "content");
  if (!content.is_array()) throw bad_response(t.usage);
  // Kept whole, with block types the loop below ignores, so that build can replay the reply as it
  // came.
  t.native = content;
  for (const Json& block : content) {
    if (!block.is_object()) continue;
    std::string type = core::json_str(block, "type");
    if (type == "text") {
      if (auto s = core::json_text(block, "text")) t.text += *s;
    } else if (type == "tool_use") {
      t.tool_calls.push_back(ToolCall{id_of(at(block, "id")), core::json_str(block, "name"), args_of(at(block, "input"))});
    } else if (type == "thinking") {
      // Only the length of the thinking is recorded here. Its text stays in native and never mixes
      // with the answer.
      if (auto s = core::json_text(block, "thinking")) t.thinking_chars += chars(*s);
    }
  }
  const Json& stop_reason = at(body, "stop_reason");
  std::string sr = stop_reason.is_string() ? stop_reason.get<std::string>() : std::string();
  if (sr == "refusal") throw refused("refusal", t.usage);
  // The order matters. The output limit wins over tool calls, because the last call may have been
  // cut off. Tool calls win over the server's reason, so "end_turn" with one call present still
  // gives STOP_TOOL_USE.
  if (sr == "max_tokens") t.stop = STOP_MAX_TOKENS;
  else if (!t.tool_calls.empty()) t.stop = STOP_TOOL_USE;
  else if (sr == "end_turn" || sr == "stop_sequence") t.stop = STOP_END;
  else t.stop = STOP_OTHER;
  t.stop_value = clean_stop(stop_reason);
  return t;
}

// ---------------------------------------------------------------- openai-chat

OpenAIChatWire::OpenAIChatWire(std::string token_field) : token_field_(std::move(token_field)) {
  // Checked at construction because build uses the value directly as a key of the request body.
  if (!core::contains(TOKEN_FIELDS, token_field_)) throw std::invalid_argument("unknown length field");
}

Request OpenAIChatWire::build(const BuildArgs& a) const {
  Request r;
  r.url = strip_slashes(a.base_url) + "/chat/completions";
  r.headers.emplace_back("Authorization", "Bearer " + a.api_key);
  Json messages = Json::array({Json{{"role", "system"}, {"content", a.system}}});
  for (const Msg& m : *a.history) {
    if (m.role == "user") {
      messages.push_back(Json{{"role", "user"}, {"content", m.text}});
    } else if (m.role == "assistant") {
      if (!m.turn) continue;
      const Turn& t = *m.turn;
      // A turn with calls but no text sends null as content, not an empty string.
      Json msg{{"role", "assistant"}, {"content", t.text.empty() ? Json(nullptr) : Json(t.text)}};
      // The key is added only when there are calls, so no empty list is sent. Arguments go out as
      // a string of JSON text, unlike the object of the anthropic wire.
      if (!t.tool_calls.empty()) {
        Json calls = Json::array();
        for (const auto& c : t.tool_calls)
          calls.push_back(Json{{"id", c.id}, {"type", "function"},
                               {"function", Json{{"name", c.name}, {"arguments", c.args ? json_text(*c.args) : "{}"}}}});
        msg["tool_calls"] = std::move(calls);
      }
      // For this wire native is an object holding just the reasoning text, which goes back on the
      // assistant message it came from.
      if (t.native && t.native->is_object()) {
        auto rc = core::json_text(*t.native, "reasoning_content");
        if (rc && !rc->empty()) msg["reasoning_content"] = *rc;
      }
      messages.push_back(std::move(msg));
    } else if (m.role == "tool") {
      // Images are collected over all results and sent in one user message after the loop. Placing
      // them in between would break the unbroken run of tool messages that must follow the
      // assistant's calls.
      Json images = Json::array();
      for (const ToolResult& res : m.results) {
        messages.push_back(Json{{"role", "tool"}, {"tool_call_id", res.call_id}, {"content", res.content}});
        for (const auto& img : res.images) {
          // The image is now apart from its result, so the label names the call: an unlabelled
          // image of call c1 reads "Tool c1: Image".
          images.push_back(Json{{"type", "text"}, {"text", "Tool " + res.call_id + ": " + image_label(img)}});
          images.push_back(Json{{"type", "image_url"}, {"image_url", Json{{"url", img.url()}}}});
        }
      }
      if (!images.empty()) messages.push_back(Json{{"role", "user"}, {"content", std::move(images)}});
    }
  }
  Json body = Json::object();
  body["model"] = a.model;
  // The same limit goes out under whichever key the wire was constructed with. Effort and thinking
  // mode are not read by this build.
  body[token_field_] = a.max_output_tokens;
  body["messages"] = std::move(messages);
  if (a.tools && !a.tools->empty()) {
    Json tools = Json::array();
    for (const auto& t : *a.tools)
      tools.push_back(Json{{"type", "function"},
                           {"function", Json{{"name", t.name}, {"description", t.description}, {"parameters", t.schema}}}});
    body["tools"] = std::move(tools);
  }
  r.body = std::move(body);
  return r;
}

Turn OpenAIChatWire::parse(const Json& body) const {
  Turn t;
  const Json& u = at(body, "usage");
  int64_t in = 0, out = 0;
  bool in_ok = valid_count(u, "prompt_tokens", &in);
  bool out_ok = valid_count(u, "completion_tokens", &out);
  // prompt_tokens already includes the cached part, so nothing is added here, in contrast to the
  // anthropic wire.
  t.usage.input_tokens = in;
  t.usage.output_tokens = out;
  t.usage.cached_input_tokens = count(at(u, "prompt_tokens_details"), "cached_tokens");
  t.usage.reported = in_ok && out_ok;

  const Json& choices = at(body, "choices");
  // Only the first choice is read. The test for an empty list has to precede choices[0].
  if (!choices.is_array() || choices.empty() || !choices[0].is_object()) throw bad_response(t.usage);
  const Json& message = at(choices[0], "message");
  if (!message.is_object()) throw bad_response(t.usage);
  // A refusal text that is empty after stripping is treated as no refusal, and parsing goes on.
  if (auto refusal = core::json_text(message, "refusal"); refusal && !core::py_strip(*refusal).empty())
    throw refused("refusal", t.usage);
  if (auto content = core::json_text(message, "content")) t.text = *content;
  const Json& calls = at(message, "tool_calls");
  if (calls.is_array()) {
    for (const Json& c : calls) {
      const Json& fn = at(c, "function");
      // An entry without a function object is dropped. One with unusable arguments is kept, with
      // args unset.
      if (!fn.is_object()) continue;
      t.tool_calls.push_back(ToolCall{id_of(at(c, "id")), core::json_str(fn, "name"), args_of(at(fn, "arguments"))});
    }
  }
  if (auto rc = core::json_text(message, "reasoning_content")) {
    t.thinking_chars = chars(*rc);
    // Set only for non-empty reasoning. Without it native stays unset, and truncated_continuation
    // has nothing to carry on from.
    if (!rc->empty()) t.native = Json{{"reasoning_content", *rc}};
  }
  const Json& finish = at(choices[0], "finish_reason");
  std::string fr = finish.is_string() ? finish.get<std::string>() : std::string();
  if (fr == "content_filter") throw refused("content_filter", t.usage);
  // "length" with a call gives STOP_MAX_TOKENS and "stop" with a call gives STOP_TOOL_USE.
  // "tool_calls" without any usable entry ends as STOP_OTHER.
  if (fr == "length") t.stop = STOP_MAX_TOKENS;
  else if (!t.tool_calls.empty()) t.stop = STOP_TOOL_USE;
  else if (fr == "stop") t.stop = STOP_END;
  else t.stop = STOP_OTHER;
  t.stop_value = clean_stop(finish);
  return t;
}

// ---------------------------------------------------------------- openai-responses

Request OpenAIResponsesWire::build(const BuildArgs& a) const {
  Request r;
  r.url = strip_slashes(a.base_url) + "/responses";
  r.headers.emplace_back("Authorization", "Bearer " + a.api_key);
  Json input = Json::array();
  for (const Msg& m : *a.history) {
    if (m.role == "user") {
      input.push_back(Json{{"role", "user"}, {"content", m.text}});
    } else if (m.role == "assistant") {
      if (!m.turn) continue;
      const Turn& t = *m.turn;
      // Earlier output items are valid input items, so they are sent back as they are, reasoning
      // included. Text and tool_calls serve only when there is no such list.
      if (t.native && t.native->is_array()) {
        std::set<std::string> absent = absent_arg_ids(t);
        for (const Json& item : *t.native) {
          // Matched on call_id, the field parse stored as the call's id and the one results refer
          // to; an item's own "id" is a different value.
          if (item.is_object() && core::json_str(item, "type") == "function_call" &&
              absent.count(id_of(at(item, "call_id")))) {
            Json copy = item;
            // Arguments are JSON text in this API, so the replacement is the string "{}" and not
            // an empty object.
            copy["arguments"] = "{}";
            input.push_back(std::move(copy));
          } else {
            input.push_back(item);
          }
        }
      } else {
        if (!t.text.empty())
          input.push_back(Json{{"type", "message"}, {"role", "assistant"},
                               {"content", Json::array({Json{{"type", "output_text"}, {"text", t.text}}})}});
        for (const auto& c : t.tool_calls)
          input.push_back(Json{{"type", "function_call"}, {"call_id", c.id}, {"name", c.name},
                               {"arguments", c.args ? json_text(*c.args) : "{}"}});
      }
    } else if (m.role == "tool") {
      // Each result becomes an input item of its own, linked by call_id; there is no enclosing
      // message.
      for (const ToolResult& res : m.results) {
        Json item{{"type", "function_call_output"}, {"call_id", res.call_id}};
        if (res.images.empty()) {
          item["output"] = res.content;
        } else {
          Json parts = Json::array({Json{{"type", "input_text"}, {"text", res.content}}});
          for (const auto& img : res.images) {
            parts.push_back(Json{{"type", "input_text"}, {"text", image_label(img)}});
            parts.push_back(Json{{"type", "input_image"}, {"image_url", img.url()}, {"detail", "auto"}});
          }
          item["output"] = std::move(parts);
        }
        input.push_back(std::move(item));
      }
    }
  }
  Json body = Json::object();
  body["model"] = a.model;
  body["instructions"] = a.system;
  body["input"] = std::move(input);
  body["max_output_tokens"] = a.max_output_tokens;
  // The server is told not to keep the response, so every request must bring the whole history
  // itself.
  body["store"] = false;
  if (a.tools && !a.tools->empty()) {
    Json tools = Json::array();
    for (const auto& t : *a.tools)
      tools.push_back(Json{{"type", "function"}, {"name", t.name}, {"description", t.description}, {"parameters", t.schema}});
    body["tools"] = std::move(tools);
  }
  // An effort outside the list, such as "max", sends neither key, and the model's own default
  // applies.
  if (a.effort && core::contains(RESPONSES_EFFORTS, *a.effort)) {
    body["reasoning"] = Json{{"effort", *a.effort}};
    // With nothing stored on the server, reasoning can be continued only if the reply contains it
    // in encrypted form. parse keeps those items in native and build returns them.
    body["include"] = Json::array({"reasoning.encrypted_content"});
  }
  r.body = std::move(body);
  return r;
}

Turn OpenAIResponsesWire::parse(const Json& body) const {
  Turn t;
  const Json& u = at(body, "usage");
  int64_t in = 0, out = 0;
  bool in_ok = valid_count(u, "input_tokens", &in);
  bool out_ok = valid_count(u, "output_tokens", &out);
  t.usage.input_tokens = in;
  t.usage.output_tokens = out;
  t.usage.cached_input_tokens = count(at(u, "input_tokens_details"), "cached_tokens");
  t.usage.reported = in_ok && out_ok;

  // The status is settled before the output is read, so a failed response is not mistaken for an
  // empty answer.
  bool truncated = false;
  const Json& status = at(body, "status");
  if (status == "incomplete") {
    const Json& reason = at(at(body, "incomplete_details"), "reason");
    // Hitting the output limit is the one incomplete state that still gives a Turn. Other reasons
    // throw: "content_filter" becomes the detail "incomplete_content_filter".
    if (reason == "max_output_tokens") truncated = true;
    else throw refused("incomplete_" + server_code(reason), t.usage);
  } else if (status == "failed") {
    const Json& error = at(body, "error");
    // The server's code passes through server_code, so no free text reaches the detail. A code
    // that is no string gives "failed_unknown"; an error that is no object gives "failed".
    throw RunnerFailure("network", error.is_object() ? "failed_" + server_code(at(error, "code")) : "failed", false,
                        t.usage);
  } else if (!status.is_null() && status != "completed") {
    throw RunnerFailure("network", "status_" + server_code(status), false, t.usage);
  }
  const Json& output = at(body, "output");
  if (!output.is_array()) throw bad_response(t.usage);
  t.native = output;
  for (const Json& item : output) {
    if (!item.is_object()) continue;
    std::string type = core::json_str(item, "type");
    if (type == "message") {
      const Json& content = at(item, "content");
      if (!content.is_array()) continue;
      for (const Json& part : content) {
        std::string ptype = core::json_str(part, "type");
        // One refusal part rejects the whole reply, even when text was collected before it.
        if (ptype == "refusal") throw refused("refusal", t.usage);
        if (ptype == "output_text")
          if (auto s = core::json_text(part, "text")) t.text += *s;
      }
    } else if (type == "function_call") {
      t.tool_calls.push_back(ToolCall{id_of(at(item, "call_id")), core::json_str(item, "name"), args_of(at(item, "arguments"))});
    } else if (type == "reasoning") {
      // Reasoning may come as full content, as a summary or as both; the lengths of all text parts
      // are summed.
      for (const char* key : {"content", "summary"}) {
        const Json& parts = at(item, key);
        if (!parts.is_array()) continue;
        for (const Json& part : parts)
          if (auto s = core::json_text(part, "text")) t.thinking_chars += chars(*s);
      }
    }
  }
  // This API gives no separate stop reason, so the kind follows from status and calls alone.
  // STOP_OTHER does not occur and stop_value stays empty.
  if (truncated) t.stop = STOP_MAX_TOKENS;
  else if (!t.tool_calls.empty()) t.stop = STOP_TOOL_USE;
  else t.stop = STOP_END;
  return t;
}

// ---------------------------------------------------------------- shared

const std::map<std::string, std::shared_ptr<const Wire>>& WIRES() {
  // Built once, on the first call, and shared from then on. Initialisation of a local static is
  // thread-safe, and the wires are const.
  static const std::map<std::string, std::shared_ptr<const Wire>> wires = {
      {"anthropic", std::make_shared<AnthropicWire>()},
      {"openai-chat", std::make_shared<OpenAIChatWire>()},
      {"openai-responses", std::make_shared<OpenAIResponsesWire>()}};
  return wires;
}

// The kept shape must match what the named wire's build expects in native. An unknown name or a
// shape that does not fit gives nothing.
std::optional<Turn> truncated_continuation(const std::string& wire_name, const Turn& turn) {
  if (!turn.native) return std::nullopt;
  const Json& native = *turn.native;
  Json kept;
  if (wire_name == "openai-responses" && native.is_array()) {
    kept = Json::array();
    for (const Json& item : native)
      if (item.is_object() && core::json_str(item, "type") == "reasoning") kept.push_back(item);
    if (kept.empty()) return std::nullopt;
  } else if (wire_name == "openai-chat" && native.is_object()) {
    auto rc = core::json_text(native, "reasoning_content");
    if (!rc || rc->empty()) return std::nullopt;
    kept = Json{{"reasoning_content", *rc}};
  } else if (wire_name == "anthropic" && native.is_array()) {
    kept = Json::array();
    // Keeps only the unbroken run of complete thinking blocks at the start. For signed thinking,
    // text, signed thinking, just the first block is kept.
    for (const Json& block : native) {
      if (!block.is_object()) break;
      std::string type = core::json_str(block, "type");
      auto sig = core::json_text(block, "signature");
      auto data = core::json_text(block, "data");
      // The signature comes at the end of a thinking block, so a block without one was cut off and
      // could not be replayed.
      if (type == "thinking" && sig && !sig->empty()) kept.push_back(block);
      else if (type == "redacted_thinking" && data && !data->empty()) kept.push_back(block);
      else break;
    }
    if (kept.empty()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // Text, calls and usage keep their defaults, so build replays only the kept part and the cut
  // reply's tokens are not counted twice.
  Turn t;
  t.native = std::move(kept);
  return t;
}

std::optional<std::string> check_base_url(const std::string& base_url) {
  auto p = netpolicy::split_url(base_url);
  if (!p) return "bad_base_url";
  // Paths are appended to this address as plain text. After a query or fragment they would land
  // inside it: "host/v1?x=1" would become "host/v1?x=1/messages".
  if (p->has_user || p->has_password || p->query || p->fragment || p->host.empty()) return "bad_base_url";
  if (p->scheme == "https") return std::nullopt;
  // Unencrypted http passes only for hosts the network policy allows, because the request carries
  // the API key. Other schemes fall through to the refusal below.
  if (p->scheme == "http" && netpolicy::plain_http_allowed(p->host)) return std::nullopt;
  return "base_url_scheme";
}

PostReply post_json(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
                    const Json& body, double timeout_s, size_t limit, httpsclient::Interrupt* interrupt) {
  // Checks the full address again, so the rule also holds for a url that did not go through a
  // checked base address.
  if (auto refusal = check_base_url(url)) throw RunnerFailure("network", *refusal, false);
  std::vector<std::pair<std::string, std::string>> merged = {
      {"Content-Type", "application/json"}, {"Accept", "application/json"}, {"User-Agent", USER_AGENT}};
  for (const auto& [name, value] : headers) {
    auto same = [&](const auto& h) { return core::to_lower_ascii(h.first) == core::to_lower_ascii(name); };
    // A caller's header replaces any earlier one of the same name, whatever its case:
    // "content-type" removes the default "Content-Type". If the caller gives a name twice, the
    // last one wins.
    merged.erase(std::remove_if(merged.begin(), merged.end(), same), merged.end());
    merged.emplace_back(name, value);
  }
  // Rounded up with a floor of 1 ms, so a tiny timeout does not turn into 0: 0.0004 s gives 1 ms,
  // 1.5 s gives 1500 ms.
  const long timeout_ms = std::max(1L, static_cast<long>(std::ceil(timeout_s * 1000.0)));
  httpsclient::Response resp;
  try {
    httpsclient::Request req;
    const bool plain = netpolicy::split_url(url)->scheme == "http";
    // Must come before the other fields are set, because it assigns the whole request and would
    // overwrite them.
    if (plain) req = netpolicy::pinned_connection(url, timeout_ms).request;
    req.method = "POST";
    req.url = url;
    req.timeout_ms = timeout_ms;
    // Following a redirect would send the key headers to an address that was never checked.
    req.follow_redirects = false;
    req.https_only = !plain;
    req.any_status = true;
    // One byte above the limit, so that the size check after the transfer can tell a full body
    // from an oversized one. With a limit of 100, a body of 100 bytes passes and one of 101 is
    // refused.
    req.max_body = limit + 1;
    req.interrupt = interrupt;
    req.body = json_text(body);
    for (auto& h : merged) req.headers.push_back(std::move(h));
    if (plain) resp = httpsclient::perform(req);
    else resp = tlstrust::https_handler(tlstrust::client_context()).perform(std::move(req));
  } catch (const httpsclient::Stopped&) {
    // Handled ahead of the general case, which turns any std::exception into a RunnerFailure. A
    // requested stop must reach the caller as it is and not look like a network fault worth
    // retrying.
    throw;
  } catch (const std::exception& e) {
    // A certificate problem will not go away by trying again, so it is not retryable. Every other
    // exception from the transfer is.
    if (tlstrust::cert_verification_error(e)) throw RunnerFailure("network", "tls_cert", false);
    throw RunnerFailure("network", tlstrust::root_cause(e), true);
  }
  // Placed after the try block: thrown inside it, this failure would be caught by the general
  // handler and come out as retryable.
  if (resp.body.size() > limit) throw RunnerFailure("network", "response_too_large", false);
  PostReply reply;
  reply.status = resp.status;
  // emplace does not overwrite, so of several headers with the same name the first is kept.
  for (auto& [name, value] : resp.headers) reply.headers.emplace(name, value);
  reply.body = std::move(resp.body);
  return reply;
}

}  // namespace quorvel::wires

// Test helpers of the executor: mock model servers on 127.0.0.1, plain or
// HTTPS, that play a queue of answers (one per request, the last repeated)
// and record what they were sent, and reply bodies of the three wires.
#pragma once

#include "core/json.h"
#include "core/process.h"
#include "quorvel/base/testservers.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::testing {

struct Answer {
  // Every parameter has a default, so a plain Answer is a 200 with the JSON body {}. reply()
  // depends on this: a request that arrives before anything was queued gets exactly that answer.
  Answer(int status = 200, std::string body = "{}", std::string content_type = "application/json",
         std::vector<std::pair<std::string, std::string>> headers = {})
      : status(status), body(std::move(body)), content_type(std::move(content_type)), headers(std::move(headers)) {}
  int status;
  std::string body;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
};

inline Answer json_answer(const core::Json& body, int status = 200) {
  return Answer(status, core::dump_compact(body));
}

// A model API on 127.0.0.1 that answers each request with the next queued
// answer (the last one again when the queue runs dry); over HTTPS with the
// certificate of a test authority when one is given.
class MockModel {
 public:
  // The handler captures this, so the object must stay at one address while its server runs.
  // Exactly one of tls_ and plain_ is set here, and the accessors below choose by testing one of
  // them for null.
  explicit MockModel(const TestAuthority* tls = nullptr) {
    auto answer = [this](const httplib::Request&, httplib::Response& res) { reply(res); };
    if (tls) tls_ = std::make_unique<TlsServer>(*tls, answer);
    else plain_ = std::make_unique<LocalServer>(answer);
  }
  void queue(Answer a) {
    // httplib calls handlers on its own threads while a test queues from another, so answers_ is
    // touched only under m_.
    std::lock_guard<std::mutex> g(m_);
    answers_.push_back(std::move(a));
  }
  void queue(const core::Json& body, int status = 200) { queue(json_answer(body, status)); }
  std::string base() const { return (tls_ ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(port()); }
  int port() const { return plain_ ? plain_->port() : tls_->port(); }
  std::vector<SeenRequest> seen() { return plain_ ? plain_->seen() : tls_->seen(); }
  size_t count() { return plain_ ? plain_->count() : tls_->count(); }
  // Throws std::out_of_range when request i has not been recorded yet, so a test that sends from
  // another thread should call wait_for_requests(i + 1) first.
  core::Json body(size_t i) { return core::parse_json(seen().at(i).body); }
  // While closed, every request is recorded and then held.
  void close_gate() { plain_ ? plain_->close_gate() : tls_->close_gate(); }
  void open_gate() { plain_ ? plain_->open_gate() : tls_->open_gate(); }
  bool wait_for_requests(size_t n) { return plain_ ? plain_->wait_for_requests(n) : tls_->wait_for_requests(n); }

 private:
  void reply(httplib::Response& res) {
    Answer a;
    {
      std::lock_guard<std::mutex> g(m_);
      if (!answers_.empty()) {
        // Copied rather than moved, because the last answer stays in the queue to be given again.
        // The response is filled after the lock is released.
        a = answers_.front();
        // With A and B queued the requests get A, B, B and so on. If C is queued once B has been
        // served, the deque is B, C, so the next request gets B once more and only the one after
        // it gets C.
        if (answers_.size() > 1) answers_.pop_front();
      }
    }
    res.status = a.status;
    for (const auto& [k, v] : a.headers) res.set_header(k, v);
    res.set_content(a.body, a.content_type);
  }
  std::mutex m_;
  std::deque<Answer> answers_;
  // Last, so that the servers stop before what their answers read goes.
  std::unique_ptr<LocalServer> plain_;
  std::unique_ptr<TlsServer> tls_;
};

// Reply bodies of the three wires.
struct WireCall {
  std::string id;
  std::string name;
  core::Json args;
};

// An empty stop is derived from the calls: none gives end_turn, at least one gives tool_use. A
// non-empty stop wins over that rule. The arguments go in as a nested JSON value, while the other
// two wires carry them as a string of JSON.
inline core::Json anthropic_body(const std::string& text, const std::vector<WireCall>& calls = {},
                                 const std::string& stop = "", int in = 100, int out = 20) {
  core::Json content = core::Json::array();
  // Empty text adds no block, so with neither text nor calls the content is an empty array.
  if (!text.empty()) content.push_back(core::Json{{"type", "text"}, {"text", text}});
  for (const auto& c : calls)
    content.push_back(core::Json{{"type", "tool_use"}, {"id", c.id}, {"name", c.name}, {"input", c.args}});
  return core::Json{{"content", content},
                    {"stop_reason", stop.empty() ? (calls.empty() ? "end_turn" : "tool_use") : stop},
                    {"usage", core::Json{{"input_tokens", in}, {"output_tokens", out}}}};
}

// Empty text becomes a null content, not an empty string. An empty finish is derived as in
// anthropic_body, but with the words stop and tool_calls.
inline core::Json chat_body(const std::string& text, const std::vector<WireCall>& calls = {},
                            const std::string& finish = "", int in = 100, int out = 20) {
  core::Json msg{{"role", "assistant"}, {"content", text.empty() ? core::Json(nullptr) : core::Json(text)}};
  // Without calls the tool_calls key is absent altogether, rather than present with an empty
  // array.
  if (!calls.empty()) {
    core::Json tc = core::Json::array();
    for (const auto& c : calls)
      tc.push_back(core::Json{{"id", c.id}, {"type", "function"},
                              {"function", core::Json{{"name", c.name}, {"arguments", core::dump_compact(c.args)}}}});
    msg["tool_calls"] = tc;
  }
  return core::Json{
      {"choices", core::Json::array({core::Json{{"message", msg},
                                                {"finish_reason", finish.empty() ? (calls.empty() ? "stop" : "tool_calls")
                                                                                 : finish}}})},
      {"usage", core::Json{{"prompt_tokens", in}, {"completion_tokens", out}}}};
}

// Text and calls are sibling items of one output array, with the text first. There is no stop
// parameter: the status is completed even when calls are present, so a reader has to look for
// function_call items.
inline core::Json responses_body(const std::string& text, const std::vector<WireCall>& calls = {}, int in = 100,
                                 int out = 20) {
  core::Json output = core::Json::array();
  if (!text.empty())
    output.push_back(core::Json{{"type", "message"},
                                {"role", "assistant"},
                                {"content", core::Json::array({core::Json{{"type", "output_text"}, {"text", text}}})}});
  for (const auto& c : calls)
    output.push_back(core::Json{{"type", "function_call"}, {"call_id", c.id}, {"name", c.name},
                                {"arguments", core::dump_compact(c.args)}});
  return core::Json{{"status", "completed"},
                    {"output", output},
                    {"usage", core::Json{{"input_tokens", in}, {"output_tokens", out}}}};
}

}  // namespace quorvel::testing

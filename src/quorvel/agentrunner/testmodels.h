// Test helpers of the executor: mock model servers on 127.0.0.1 that play
// a queue of answers (one per request, the last repeated) and record what
// they were sent, reply bodies of the three wires, a test certificate
// authority made with openssl and an HTTPS mock whose certificate it signed.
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
// answer (the last one again when the queue runs dry).
class MockModel {
 public:
  MockModel() : server_([this](const httplib::Request&, httplib::Response& res) { reply(res); }) {}
  void queue(Answer a) {
    std::lock_guard<std::mutex> g(m_);
    answers_.push_back(std::move(a));
  }
  void queue(const core::Json& body, int status = 200) { queue(json_answer(body, status)); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  LocalServer& server() { return server_; }
  std::vector<SeenRequest> seen() { return server_.seen(); }
  size_t count() { return server_.count(); }
  core::Json body(size_t i) { return core::parse_json(server_.seen().at(i).body); }

 private:
  void reply(httplib::Response& res) {
    Answer a;
    {
      std::lock_guard<std::mutex> g(m_);
      if (!answers_.empty()) {
        a = answers_.front();
        if (answers_.size() > 1) answers_.pop_front();
      }
    }
    res.status = a.status;
    for (const auto& [k, v] : a.headers) res.set_header(k, v);
    res.set_content(a.body, a.content_type);
  }
  std::mutex m_;
  std::deque<Answer> answers_;
  LocalServer server_;
};

// Reply bodies of the three wires.
struct WireCall {
  std::string id;
  std::string name;
  core::Json args;
};

inline core::Json anthropic_body(const std::string& text, const std::vector<WireCall>& calls = {},
                                 const std::string& stop = "", int in = 100, int out = 20) {
  core::Json content = core::Json::array();
  if (!text.empty()) content.push_back(core::Json{{"type", "text"}, {"text", text}});
  for (const auto& c : calls)
    content.push_back(core::Json{{"type", "tool_use"}, {"id", c.id}, {"name", c.name}, {"input", c.args}});
  return core::Json{{"content", content},
                    {"stop_reason", stop.empty() ? (calls.empty() ? "end_turn" : "tool_use") : stop},
                    {"usage", core::Json{{"input_tokens", in}, {"output_tokens", out}}}};
}

inline core::Json chat_body(const std::string& text, const std::vector<WireCall>& calls = {},
                            const std::string& finish = "", int in = 100, int out = 20) {
  core::Json msg{{"role", "assistant"}, {"content", text.empty() ? core::Json(nullptr) : core::Json(text)}};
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

inline bool run_openssl(const std::vector<std::string>& args) {
  core::SpawnOptions o;
  o.argv = {"openssl"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.stdin_mode = core::Stdio::Null;
  auto r = core::run_process(o, std::chrono::seconds(120));
  if (!r.started || r.status != 0) ADD_FAILURE() << "openssl " << args[0] << " failed: " << r.err;
  return r.started && r.status == 0;
}

// A certificate authority of a test's own and a server certificate for
// 127.0.0.1 that it signed.
class TestCa {
 public:
  explicit TestCa(const std::filesystem::path& dir) : dir_(dir) {
    std::filesystem::create_directories(dir);
    const std::string ca_key = (dir / "ca.key").string(), srv_csr = (dir / "server.csr").string();
    std::ofstream(dir / "ext.cnf") << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
    ok_ = run_openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca_cert(), "-days",
                       "2", "-subj", "/CN=Quorvel Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                       "keyUsage=critical,keyCertSign,cRLSign"}) &&
          run_openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", server_key(), "-out", srv_csr, "-subj",
                       "/CN=127.0.0.1"}) &&
          run_openssl({"x509", "-req", "-in", srv_csr, "-CA", ca_cert(), "-CAkey", ca_key, "-CAcreateserial", "-out",
                       server_cert(), "-days", "2", "-extfile", (dir / "ext.cnf").string()});
  }
  bool ok() const { return ok_; }
  std::string ca_cert() const { return (dir_ / "ca.pem").string(); }
  std::string server_cert() const { return (dir_ / "server.pem").string(); }
  std::string server_key() const { return (dir_ / "server.key").string(); }

 private:
  std::filesystem::path dir_;
  bool ok_ = false;
};

// An HTTPS model mock (the system Python) serving the certificate the test
// CA signed (the helper's own self-signed one is left unused): POST
// /v1/messages answers a short Anthropic reply; any path under /moved
// answers 302 to /v1/messages.
class CaTlsModel {
 public:
  CaTlsModel(const std::filesystem::path& dir, const TestCa& ca)
      : proc_(dir / "ca-model", "ca_tls_model.py", R"(import http.server, json, ssl, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        self.rfile.read(n)
        if self.path.startswith("/moved"):
            self.send_response(302)
            self.send_header("Location", "/v1/messages")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        body = json.dumps({"content": [{"type": "text", "text": "tls ok"}], "stop_reason": "end_turn",
                           "usage": {"input_tokens": 3, "output_tokens": 2}}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[3], sys.argv[4])
srv = http.server.HTTPServer(("127.0.0.1", 0), H)
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
print(srv.server_address[1], flush=True)
srv.serve_forever()
)",
              {ca.server_cert(), ca.server_key()}) {}
  std::string base() const { return "https://127.0.0.1:" + std::to_string(proc_.port()); }

 private:
  PythonTlsProcess proc_;
};

}  // namespace quorvel::testing

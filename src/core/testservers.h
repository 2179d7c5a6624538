// Test helpers: servers on 127.0.0.1 that stand in for the outside
// services the programs talk to. A plain HTTP server (cpp-httplib) that
// records requests and can hold them at a gate, an HTTPS server with a
// self-signed certificate that no trust store accepts, and an HTTPS server
// whose certificate a test's own authority signed, which a client trusts
// through SSL_CERT_FILE or SSL_CERT_DIR.
#pragma once

#include "core/process.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::testing {

struct SeenRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;
  std::string body;
};

// The server behind LocalServer (plain) and TlsServer (HTTPS).
template <class Server>
class RecordingServer {
 public:
  using Reply = std::function<void(const httplib::Request&, httplib::Response&)>;

 protected:
  template <class... Args>
  RecordingServer(Reply reply, Args&&... server_args)
      : reply_(std::move(reply)), server_(std::forward<Args>(server_args)...) {}
  void start() {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      SeenRequest seen{req.method, req.path, {}, req.body};
      for (const auto& [k, v] : req.headers) seen.headers[k] = v;
      {
        std::unique_lock<std::mutex> g(m_);
        seen_.push_back(seen);
        changed_.notify_all();
        changed_.wait(g, [&] { return !gated_; });
      }
      if (reply_) reply_(req, res);
      else res.set_content("{}", "application/json");
    };
    server_.Get(".*", handle);
    server_.Post(".*", handle);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void stop() {
    open_gate();
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

 public:
  RecordingServer(const RecordingServer&) = delete;
  RecordingServer& operator=(const RecordingServer&) = delete;

  int port() const { return port_; }
  void set_reply(Reply reply) { reply_ = std::move(reply); }

  // While closed, every request is recorded and then held.
  void close_gate() {
    std::lock_guard<std::mutex> g(m_);
    gated_ = true;
  }
  void open_gate() {
    std::lock_guard<std::mutex> g(m_);
    gated_ = false;
    changed_.notify_all();
  }
  // Waits until at least `n` requests arrived; false when that took longer
  // than a generous limit (the test then fails on its own assertion).
  bool wait_for_requests(size_t n) {
    std::unique_lock<std::mutex> g(m_);
    return changed_.wait_for(g, std::chrono::seconds(60), [&] { return seen_.size() >= n; });
  }
  std::vector<SeenRequest> seen() {
    std::lock_guard<std::mutex> g(m_);
    return seen_;
  }
  size_t count() {
    std::lock_guard<std::mutex> g(m_);
    return seen_.size();
  }

 private:
  Reply reply_;

 protected:
  Server server_;

 private:
  std::thread thread_;
  int port_ = 0;
  std::mutex m_;
  std::condition_variable changed_;
  std::vector<SeenRequest> seen_;
  bool gated_ = false;
};

class LocalServer : public RecordingServer<httplib::Server> {
 public:
  explicit LocalServer(Reply reply = nullptr) : RecordingServer(std::move(reply)) { start(); }
  ~LocalServer() { stop(); }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port()) + path; }
};

// A certificate authority of one test, made with openssl in `dir`: its
// certificate (`ca_file`, and under its subject hash in `ca_dir`, the form
// SSL_CERT_DIR names) and a certificate for 127.0.0.1 and localhost that it
// signed.
class TestAuthority {
 public:
  // `extra_dns`: further host names the server's certificate names.
  explicit TestAuthority(const std::filesystem::path& dir, const std::vector<std::string>& extra_dns = {}) {
    namespace fs = std::filesystem;
    fs::create_directories(dir / "certs");
    ca_file_ = (dir / "ca.pem").string();
    ca_dir_ = (dir / "certs").string();
    cert_ = (dir / "server.pem").string();
    key_ = (dir / "server.key").string();
    const std::string ca_key = (dir / "ca.key").string(), csr = (dir / "server.csr").string();
    const std::string ext = (dir / "server.ext").string();
    std::string names = "IP:127.0.0.1,DNS:localhost";
    for (const std::string& n : extra_dns) names += ",DNS:" + n;
    std::ofstream(ext) << "subjectAltName=" << names << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
      a.insert(a.end(), b.begin(), b.end());
      return a;
    };
    std::string hash;
    ok_ = openssl(with(with({"openssl", "req", "-x509"}, ec),
                       {"-keyout", ca_key, "-out", ca_file_, "-days", "1", "-subj", "/CN=Quorvel test authority",
                        "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                        "keyUsage=critical,keyCertSign,cRLSign"})) &&
          openssl(with(with({"openssl", "req"}, ec), {"-keyout", key_, "-out", csr, "-subj", "/CN=127.0.0.1"})) &&
          openssl({"openssl", "x509", "-req", "-in", csr, "-CA", ca_file_, "-CAkey", ca_key, "-set_serial", "1",
                   "-days", "1", "-extfile", ext, "-out", cert_}) &&
          openssl({"openssl", "x509", "-hash", "-noout", "-in", ca_file_}, &hash);
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
    if (ok_ && !hash.empty()) fs::copy_file(ca_file_, dir / "certs" / (hash + ".0"));
    else ok_ = false;
  }
  // False when openssl could not make the files (the test has failed then).
  bool ok() const { return ok_; }
  const std::string& ca_file() const { return ca_file_; }
  const std::string& ca_dir() const { return ca_dir_; }
  const std::string& cert() const { return cert_; }
  const std::string& key() const { return key_; }

 private:
  static bool openssl(const std::vector<std::string>& argv, std::string* out = nullptr) {
    core::SpawnOptions o;
    o.argv = argv;
    o.stdin_mode = core::Stdio::Null;
    auto r = core::run_process(o, std::chrono::seconds(120));
    if (!r.started || r.status != 0) {
      ADD_FAILURE() << "openssl could not make the test authority: " << r.start_error << r.err;
      return false;
    }
    if (out) *out = r.out;
    return true;
  }
  std::string ca_file_, ca_dir_, cert_, key_;
  bool ok_ = false;
};

// An HTTPS server on 127.0.0.1 (cpp-httplib over OpenSSL) that presents the
// certificate of a TestAuthority; it records requests and can hold them at
// a gate as LocalServer does.
class TlsServer : public RecordingServer<httplib::SSLServer> {
 public:
  explicit TlsServer(const TestAuthority& authority, Reply reply = nullptr)
      : RecordingServer(std::move(reply), authority.cert().c_str(), authority.key().c_str()) {
    if (!server_.is_valid()) {
      ADD_FAILURE() << "the TLS test server could not load its certificate";
      return;
    }
    start();
  }
  ~TlsServer() { stop(); }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port()) + path; }
};

// A Python program (the system Python) serving HTTPS on 127.0.0.1 with a
// fresh self-signed certificate for 127.0.0.1 made in `dir`. It runs as
// `python3 <dir>/<name> cert.pem key.pem <extra...>` and prints its port
// as its first line.
class PythonTlsProcess {
 public:
  PythonTlsProcess(const std::filesystem::path& dir, const std::string& name, const std::string& source,
                   const std::vector<std::string>& extra = {}) {
    std::filesystem::create_directories(dir);
    cert_ = (dir / "cert.pem").string();
    const std::string key = (dir / "key.pem").string();
    core::SpawnOptions gen;
    gen.argv = {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert_, "-days",
                "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"};
    gen.stdin_mode = core::Stdio::Null;
    auto made = core::run_process(gen, std::chrono::seconds(120));
    if (!made.started || made.status != 0) {
      ADD_FAILURE() << "openssl could not make a certificate: " << made.err;
      return;
    }
    const std::string script = (dir / name).string();
    std::ofstream(script) << source;
    core::SpawnOptions opts;
    opts.argv = {"/usr/bin/python3", script, cert_, key};
    opts.argv.insert(opts.argv.end(), extra.begin(), extra.end());
    opts.stdin_mode = core::Stdio::Null;
    opts.stderr_mode = core::Stdio::Null;
    proc_ = std::make_unique<core::Process>(core::Process::spawn(opts));
    core::LineReader reader(proc_->stdout_fd());
    std::string line;
    if (reader.read_line(line, std::chrono::seconds(60)) == core::LineReader::Status::Line) port_ = std::stoi(line);
    else ADD_FAILURE() << "the TLS test server " << name << " did not start";
  }
  ~PythonTlsProcess() {
    if (proc_) proc_->kill_tree();
  }
  int port() const { return port_; }
  // The certificate, for a client that is to trust this server.
  const std::string& cert() const { return cert_; }

 private:
  std::string cert_;
  std::unique_ptr<core::Process> proc_;
  int port_ = 0;
};

// An HTTPS server on 127.0.0.1 that no client trusts: every handshake fails
// certificate verification.
class UntrustedTlsServer {
 public:
  explicit UntrustedTlsServer(const std::filesystem::path& dir) : proc_(dir, "tls_server.py", R"(import http.server, ssl, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.end_headers()
        self.wfile.write(b"{}")
    do_POST = do_GET
    def log_message(self, *a):
        pass
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[1], sys.argv[2])
srv = http.server.HTTPServer(("127.0.0.1", 0), H)
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
print(srv.server_address[1], flush=True)
srv.serve_forever()
)") {}
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(proc_.port()) + path; }

 private:
  PythonTlsProcess proc_;
};

// A socket listening on 127.0.0.1 that answers nothing (connections wait
// in its queue): a local service that is no index, or a proxy a test reads
// by hand. Closed with the object.
class LoopbackListener {
 public:
  LoopbackListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~LoopbackListener() { ::close(fd_); }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  int fd() const { return fd_; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace quorvel::testing

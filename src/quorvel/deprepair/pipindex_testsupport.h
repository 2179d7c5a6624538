// Test helpers of dependency repair: wheels written by the test (a wheel
// is a zip, written by the system Python's zipfile), a PEP 503 simple index
// on 127.0.0.1 that serves them (with a slow download and a stalled page
// as modes), a dead port, venvs of the system Python that use its pip, and
// a scope that clears every PIP_* variable of this process (this machine
// sets PIP_FIND_LINKS for every process, which would make every install a
// user source) and sets the ones a test names.
#pragma once

#include "quorvel/base/testservers.h"
#include "core/hashing.h"
#include "core/process.h"
#include "core/strutil.h"
#include "core/testtemp.h"
#include "testpaths.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace quorvel::testing {

namespace pipfs = std::filesystem;

struct WheelSpec {
  std::string dist;     // the project name as its metadata spells it
  std::string version = "1.0";
  std::string module;   // the top-level package the wheel holds
  std::string body;     // its __init__.py
  size_t padding = 0;   // bytes of incompressible filler, for slow downloads
};

// The wheel's file name in `dir`.
inline std::string write_wheel(const pipfs::path& dir, const WheelSpec& w) {
  pipfs::create_directories(dir);
  std::string stem = w.dist;  // a wheel's file name spells "-" as "_"
  for (auto& c : stem)
    if (c == '-' || c == '.') c = '_';
  const std::string file = stem + "-" + w.version + "-py3-none-any.whl";
  const pipfs::path script = dir / ("make-" + w.dist + ".py");
  std::ofstream(script) << R"(import base64, hashlib, os, sys, zipfile
out, dist, version, module, body_file, padding = sys.argv[1:7]
body = open(body_file, encoding="utf-8").read()
info = "%s-%s.dist-info" % (dist.replace("-", "_").replace(".", "_"), version)
files = {
    module + "/__init__.py": body,
    info + "/METADATA": "Metadata-Version: 2.1\nName: %s\nVersion: %s\n" % (dist, version),
    info + "/WHEEL": "Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
    info + "/top_level.txt": module + "\n",
}
if int(padding):
    files[module + "/filler.bin"] = os.urandom(int(padding))
record = []
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
    for name, data in files.items():
        raw = data.encode() if isinstance(data, str) else data
        z.writestr(name, raw)
        digest = base64.urlsafe_b64encode(hashlib.sha256(raw).digest()).rstrip(b"=").decode()
        record.append("%s,sha256=%s,%d" % (name, digest, len(raw)))
    record.append(info + "/RECORD,,")
    z.writestr(info + "/RECORD", "\n".join(record) + "\n")
)";
  const pipfs::path body = dir / ("body-" + w.dist + ".py");
  std::ofstream(body) << w.body;
  core::SpawnOptions o;
  o.argv = {QUORVEL_TEST_PYTHON, script.string(), (dir / file).string(), w.dist, w.version, w.module, body.string(),
            std::to_string(w.padding)};
  o.stdin_mode = core::Stdio::Null;
  auto r = core::run_process(o, std::chrono::seconds(60));
  EXPECT_TRUE(r.started && r.status == 0) << r.err;
  return file;
}

// A PEP 503 simple index over files in a folder: /simple/<name>/ lists the
// project's files, /files/<file> serves one. Unknown projects answer 404.
class PipIndex {
 public:
  explicit PipIndex(pipfs::path dir)
      : dir_(std::move(dir)), server_([this](const httplib::Request& q, httplib::Response& r) { reply(q, r); }) {
    pipfs::create_directories(dir_);
  }
  // A stalled page gives up at once, so that the server can stop.
  ~PipIndex() { stopping_ = true; }

  void add_wheel(const WheelSpec& w) { add(w.dist, write_wheel(dir_, w)); }
  // A source distribution only (no wheel installs under --only-binary).
  void add_sdist(const std::string& dist, const std::string& version) {
    const std::string file = dist + "-" + version + ".tar.gz";
    std::ofstream(dir_ / file) << "not a real archive";
    add(dist, file);
  }
  std::string simple_url() const { return server_.url("/simple"); }
  // Seconds each /simple page waits before it answers.
  void stall_pages(double seconds) { stall_s_ = seconds; }
  // Seconds to wait after each 1 KiB of a file download.
  void slow_files(double seconds_per_kib) { slow_s_ = seconds_per_kib; }
  size_t requests() { return server_.count(); }

 private:
  static std::string normalize(std::string s) {
    std::string out;
    for (char c : s) {
      if (c == '-' || c == '_' || c == '.') {
        if (out.empty() || out.back() != '-') out.push_back('-');
      } else {
        out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
      }
    }
    return out;
  }
  void add(const std::string& dist, const std::string& file) {
    std::lock_guard<std::mutex> g(mu_);
    projects_[normalize(dist)].push_back(file);
  }
  void reply(const httplib::Request& q, httplib::Response& r) {
    const std::string& path = q.path;
    if (path.rfind("/simple/", 0) == 0) {
      const double wait = stall_s_.load();
      const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait);
      while (wait > 0 && !stopping_ && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::string name = path.substr(8);
      while (!name.empty() && name.back() == '/') name.pop_back();
      std::vector<std::string> files;
      {
        std::lock_guard<std::mutex> g(mu_);
        auto it = projects_.find(normalize(name));
        if (it == projects_.end()) {
          r.status = 404;
          r.set_content("not found", "text/plain");
          return;
        }
        files = it->second;
      }
      std::string html = "<!DOCTYPE html><html><body>\n";
      for (const auto& f : files) {
        std::ifstream in(dir_ / f, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        html += "<a href=\"/files/" + f + "#sha256=" + core::sha256_hex(ss.str()) + "\">" + f + "</a>\n";
      }
      html += "</body></html>\n";
      r.set_content(html, "text/html");
      return;
    }
    if (path.rfind("/files/", 0) == 0) {
      std::ifstream in(dir_ / path.substr(7), std::ios::binary);
      if (!in) {
        r.status = 404;
        return;
      }
      std::stringstream ss;
      ss << in.rdbuf();
      auto data = std::make_shared<std::string>(ss.str());
      const double slow = slow_s_.load();
      if (slow <= 0) {
        r.set_content(*data, "application/octet-stream");
        return;
      }
      r.set_content_provider(data->size(), "application/octet-stream",
                             [data, slow](size_t offset, size_t length, httplib::DataSink& sink) {
                               std::this_thread::sleep_for(std::chrono::duration<double>(slow));
                               const size_t n = std::min<size_t>({length, 1024, data->size() - offset});
                               return sink.write(data->data() + offset, n);
                             });
      return;
    }
    r.status = 404;
  }

  pipfs::path dir_;
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> projects_;
  std::atomic<double> stall_s_{0}, slow_s_{0};
  std::atomic<bool> stopping_{false};
  LocalServer server_;
};

// A port on 127.0.0.1 where nothing listens.
inline int dead_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// Clears every PIP_* variable for its lifetime and sets the given ones;
// the previous values come back at the end.
class PipEnvScope {
 public:
  PipEnvScope(std::initializer_list<std::pair<const std::string, std::string>> set)
      : PipEnvScope(std::map<std::string, std::string>(set)) {}
  explicit PipEnvScope(const std::map<std::string, std::string>& set = {}) {
    for (char** e = environ; e && *e; ++e) {
      std::string kv(*e);
      if (kv.rfind("PIP_", 0) != 0) continue;
      const auto eq = kv.find('=');
      saved_[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
    }
    for (const auto& [k, v] : saved_) ::unsetenv(k.c_str());
    for (const char* k : {"QUORVEL_PYPI_MIRROR_URL", "QUORVEL_PYPI_DEFAULT_INDEX"})
      if (const char* v = std::getenv(k)) quorvel_[k] = v;
    for (const auto& [k, v] : set) {
      if (k.rfind("QUORVEL_", 0) == 0 && !quorvel_.count(k)) quorvel_[k] = std::nullopt;
      ::setenv(k.c_str(), v.c_str(), 1);
      added_.push_back(k);
    }
  }
  ~PipEnvScope() {
    for (const auto& k : added_) ::unsetenv(k.c_str());
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
    for (const auto& [k, v] : quorvel_)
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
  }

 private:
  std::map<std::string, std::string> saved_;
  std::map<std::string, std::optional<std::string>> quorvel_;
  std::vector<std::string> added_;
};

// A venv of the system Python that uses the system's pip (0.1 s to make);
// its interpreter.
inline std::string make_venv(const pipfs::path& dir, bool system_site = true) {
  core::SpawnOptions o;
  o.argv = {QUORVEL_TEST_PYTHON, "-m", "venv", "--without-pip"};
  if (system_site) o.argv.push_back("--system-site-packages");
  o.argv.push_back(dir.string());
  o.stdin_mode = core::Stdio::Null;
  auto r = core::run_process(o, std::chrono::seconds(120));
  EXPECT_TRUE(r.started && r.status == 0) << r.err;
  return (dir / "bin" / "python").string();
}

}  // namespace quorvel::testing

// Shared pieces of the MCP server's tests: environment variables set for
// one test and restored after it, and a pipe pair that plays the host.
#pragma once

#include "core/json.h"

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <unistd.h>

namespace quorvel::mcp::testing {

// Sets or clears variables and restores every one it touched.
class EnvScope {
 public:
  EnvScope() = default;
  EnvScope(const EnvScope&) = delete;
  EnvScope& operator=(const EnvScope&) = delete;
  ~EnvScope() {
    for (const auto& [k, v] : saved_) {
      if (v) setenv(k.c_str(), v->c_str(), 1);
      else unsetenv(k.c_str());
    }
  }
  void set(const std::string& k, const std::optional<std::string>& v) {
    if (!saved_.count(k)) {
      const char* old = std::getenv(k.c_str());
      saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (v) setenv(k.c_str(), v->c_str(), 1);
    else unsetenv(k.c_str());
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Both ends of two pipes: the host writes `to_server`, reads `from_server`.
struct HostPipes {
  int server_in = -1, to_server = -1, from_server = -1, server_out = -1;
  HostPipes() {
    int a[2], b[2];
    if (pipe(a) != 0 || pipe(b) != 0) std::abort();
    server_in = a[0];
    to_server = a[1];
    from_server = b[0];
    server_out = b[1];
  }
  ~HostPipes() {
    for (int fd : {server_in, to_server, from_server, server_out})
      if (fd >= 0) close(fd);
  }
  void send_raw(const std::string& bytes) const {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(to_server, bytes.data() + done, bytes.size() - done);
      if (n <= 0) std::abort();
      done += static_cast<size_t>(n);
    }
  }
  void send(const core::Json& message) const { send_raw(message.dump() + "\n"); }
  void close_input() {
    close(to_server);
    to_server = -1;
  }
  // The next line the server wrote, without its line feed.
  std::string line() {
    std::string out;
    char c;
    while (::read(from_server, &c, 1) == 1) {
      if (c == '\n') return out;
      out += c;
    }
    return out;
  }
  core::Json next() { return core::parse_json(line()); }
};

}  // namespace quorvel::mcp::testing

// The transport of the MCP server: JSON-RPC 2.0 over standard input and
// output, one JSON object per line. It reads and writes messages, builds
// the response and request shapes, and takes standard output over so that
// nothing but protocol messages ever reaches the channel.
#pragma once

#include "core/json.h"

#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <string>

namespace quorvel::mcp::rpc {

using core::Json;

inline constexpr int PARSE_ERROR = -32700;
inline constexpr int INVALID_REQUEST = -32600;
inline constexpr int METHOD_NOT_FOUND = -32601;
inline constexpr int INVALID_PARAMS = -32602;
inline constexpr int INTERNAL_ERROR = -32603;

// The error of the protocol layer; `payload` is the error object.
class RpcError : public std::runtime_error {
 public:
  RpcError(int code, const std::string& message, std::optional<Json> data = std::nullopt)
      : std::runtime_error(message), code(code), message(message), data(std::move(data)) {}
  Json payload() const;

  int code;
  std::string message;
  std::optional<Json> data;
};

// A failed write of the channel (the host closed it).
class WriteError : public std::system_error {
 public:
  using std::system_error::system_error;
};

// Takes standard output over for the protocol: a private close-on-exec
// duplicate of fd 1 becomes the channel and fd 1 itself is pointed at
// standard error, so child processes and any code that writes to fd 1 land
// on standard error. A second call keeps the first capture.
void hijack_stdout();
// The captured channel, or -1 before the take-over.
int captured_stdout();

// One connection over two file descriptors. Reading is done by one thread;
// writes from any thread are serialised by the write lock.
class StdioConnection {
 public:
  // in_fd defaults to 0; out_fd to the captured channel, else 1.
  explicit StdioConnection(int in_fd = 0, int out_fd = -1);

  // The next message, or nothing at the end of input. Throws RpcError
  // (PARSE_ERROR, INVALID_REQUEST) for a bad line, std::system_error when
  // reading fails.
  std::optional<Json> read();
  // Writes one message whole. Throws core::NonFiniteNumber before writing
  // anything, WriteError when the write fails.
  void write(const Json& message);

  void result(const Json& id, const Json& result);
  void error(const Json& id, const RpcError& err);
  void request(const Json& id, const std::string& method, const std::optional<Json>& params);

 private:
  bool read_line(std::string& line);

  int in_fd_;
  int out_fd_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
  std::mutex write_lock_;
};

// Parses one line the way the reader does (NaN and Infinity literals are
// accepted as numbers). Throws RpcError.
Json parse_message(const std::string& text);

}  // namespace quorvel::mcp::rpc

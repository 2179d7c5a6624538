// One outgoing HTTP(S) request over libcurl, for the engine's calls to the
// public code host, the maker's services and the model APIs. Certificates
// are always verified: against the request's own CA file or folder when it
// names one (tlstrust decides), else against the CA file and folder that
// SSL_CERT_FILE and SSL_CERT_DIR name when they are set (each replaces its
// half of the system store, as for the curl tool; tests point them at
// their own authority), else against the system trust store; the proxy
// variables of the environment are honoured unless a request says no
// proxy. Failures carry kind names from tlstrust's closed set so that they
// can be logged as plain values.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::httpsclient {

// Stops a running transfer from another thread at once: libcurl asks a
// transfer's progress callback only about once a second while no byte
// arrives, so stop() also wakes the transfer's wait. A transfer that finds
// it stopped (before or while it runs) throws Stopped.
class Interrupt {
 public:
  void stop();
  bool stopped() const { return stopped_.load(); }

 private:
  friend class InterruptScope;
  std::mutex m_;
  void* multi_ = nullptr;  // the running transfer's multi handle
  std::atomic<bool> stopped_{false};
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  long timeout_s = 10;  // the whole request; 0: no limit
  // The connection's limit (0: timeout_s), and the longest time without a
  // byte arriving before the transfer counts as timed out (0: none).
  long connect_timeout_s = 0;
  long read_timeout_s = 0;
  bool follow_redirects = true;
  // At most this many bytes of the answer are kept; the rest is not read.
  size_t max_body = std::numeric_limits<size_t>::max();
  // Refuse plain http, also on a redirect.
  bool https_only = false;
  // Verify against the certificates of this PEM file alone; empty: the
  // environment's SSL_CERT_FILE and SSL_CERT_DIR where set, else the
  // system store.
  std::string ca_file;
  // Streaming: the body of a 2xx answer is handed to this callback piece
  // by piece (at most 64 KiB each) as it arrives and is not kept in the
  // Response. A false answer stops the transfer: perform then throws
  // Stopped. The body of an error status is kept as usual.
  std::function<bool(std::string_view piece)> on_body;
  // Asked about once a second while the transfer waits, and before each
  // piece; a false answer stops it (Stopped).
  std::function<bool()> keep_going;
  // The whole request in milliseconds; when above 0 it replaces timeout_s.
  long timeout_ms = 0;
  // A folder of hashed CA certificates to verify against (with ca_file or
  // alone); empty: as ca_file says.
  std::string ca_dir;
  // Never use a proxy, whatever the environment says.
  bool no_proxy = false;
  // Addresses the transfer takes for a name instead of asking the resolver
  // ("host:port:address", libcurl's resolve entries).
  std::vector<std::string> resolve;
  // Every status is an answer: perform returns it instead of throwing
  // HTTPError (the body is kept up to max_body as for a 2xx).
  bool any_status = false;
  // Stops the transfer from another thread (owned by the caller, who keeps
  // it alive until perform returned).
  Interrupt* interrupt = nullptr;
  // A streamed request body of exactly `body_length` bytes, sent with that
  // Content-Length (never chunked) in place of `body`: asked for the next
  // piece with room for `n` bytes, it gives the number it wrote (0 at the
  // end). An exception it throws aborts the transfer and perform rethrows it.
  std::function<size_t(char* buf, size_t n)> body_reader;
  size_t body_length = 0;
};

struct Response {
  long status = 0;
  std::string body;
  std::string effective_url;  // where the last redirect led
  // The final answer's headers, names lower-cased, in arrival order.
  std::vector<std::pair<std::string, std::string>> headers;
  // The first value of a header (name in lower case), or empty.
  std::string header(std::string_view name) const;
};

// The receiver stopped a streamed transfer (on_body or keep_going said no).
class Stopped : public std::runtime_error {
 public:
  Stopped() : std::runtime_error("transfer stopped by the receiver") {}
};

// A request that did not give a 2xx answer: network, time-out, TLS or URL
// failures, and HTTP error statuses (type "HTTPError", `status` set).
class TransportError : public std::runtime_error {
 public:
  TransportError(std::string type_name, const std::string& message, bool cert_failure = false,
                 long verify_code = 0, long status = 0)
      : std::runtime_error(message),
        type_name_(std::move(type_name)),
        cert_failure_(cert_failure),
        verify_code_(verify_code),
        status_(status) {}
  const std::string& type_name() const { return type_name_; }
  // The kind of the deepest cause (a refused or reset connection, a server
  // that closed without answering, ...); the type name when no finer kind
  // is known.
  const std::string& root_kind() const { return root_kind_.empty() ? type_name_ : root_kind_; }
  void set_root_kind(std::string kind) { root_kind_ = std::move(kind); }
  // True when a certificate verification failure caused it.
  bool cert_failure() const { return cert_failure_; }
  long verify_code() const { return verify_code_; }
  long status() const { return status_; }
  // The answer's body of an HTTP error status (at most max_body bytes).
  const std::string& body() const { return body_; }
  void set_body(std::string body) { body_ = std::move(body); }

 private:
  std::string type_name_;
  std::string root_kind_;
  bool cert_failure_;
  long verify_code_;
  long status_;
  std::string body_;
};

// Sends the request; throws TransportError unless the final answer has a
// 2xx status, and Stopped when a streaming receiver stopped it.
Response perform(const Request& request);

}  // namespace quorvel::httpsclient

// The trust source of every outbound HTTPS request of the engine: the TLS
// client context of one request, the handler that sends a request with it,
// and the two functions with which callers classify a transport failure.
// No path turns certificate or host-name verification off, and no setting
// does.
#pragma once

#include "quorvel/base/httpsclient.h"

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::tlstrust {

// The two trust-source labels: the operating system's own verifier, and the
// TLS library's own store. Closed values for log lines.
extern const std::vector<std::string> SOURCES;
// The closed set of transport failure kind names that callers may log in
// plain text; each kind has exactly one name.
extern const std::vector<std::string> TRANSPORT_ERROR_NAMES;

// One request's TLS client context: which store verifies the chain. The
// certificate and the host name are always checked.
struct ClientContext {
  std::string source = "platform";  // one of SOURCES
  // Empty: the client's platform store (the system CA bundle and folder,
  // or SSL_CERT_FILE / SSL_CERT_DIR where the client honours them).
  std::string ca_file;
  std::string ca_dir;
};

// A fresh context for one outbound request: the platform verifier (on this
// system the TLS library with the system CA folder); when that cannot be
// loaded, the TLS library's default store, with one warning per process
// (logger quorvel.tlstrust).
ClientContext client_context();

// "platform" for a context of the platform verifier, "openssl" otherwise.
std::string source_of(const ClientContext& context);

// Sends requests with a context; proxies come from the environment when the
// request is sent (unless the request says no proxy).
class HttpsHandler {
 public:
  explicit HttpsHandler(ClientContext context) : context_(std::move(context)) {}
  // httpsclient::perform with the context's trust; its failures pass.
  httpsclient::Response perform(httpsclient::Request request) const;
  const ClientContext& context() const { return context_; }

 private:
  ClientContext context_;
};
HttpsHandler https_handler(const ClientContext& context);

// The kind name of the deepest cause of a transport failure (nested
// exceptions are followed): what callers log and what the model wires
// report as a detail code.
std::string root_cause(const std::exception& failure);

// A certificate-verification failure (missing root, expired, wrong host,
// self-signed) anywhere in the failure's chain; other TLS failures give
// nothing.
struct CertFailure {
  std::string kind;
  long verify_code = 0;
};
std::optional<CertFailure> cert_verification_error(const std::exception& failure);

// Clears the once-per-process warning flag.
void reset_for_tests();
// Replaces the platform verifier's loader: it gives nothing when the
// verifier is there, else the reason it is not. Empty restores the real one.
void set_platform_loader_for_tests(std::function<std::optional<std::string>()> loader);

}  // namespace quorvel::tlstrust

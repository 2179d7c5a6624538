/*
 * Picks the certificate store for HTTPS requests and names the cause when one fails.
 * client_context checks the platform's store and falls back to the TLS library's default locations
 * with a single warning; HttpsHandler then copies the chosen locations into each request. After a
 * failure, root_cause and cert_verification_error walk the chain of nested exceptions. The warning
 * flag and the replaceable loader are process-wide, each under its own mutex.
 */
#include "quorvel/base/tlstrust.h"

#include "core/log.h"

#include <curl/curl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>

namespace quorvel::tlstrust {

const std::vector<std::string> SOURCES = {"platform", "openssl"};
const std::vector<std::string> TRANSPORT_ERROR_NAMES = {
    "OSError",            // a generic operating-system failure
    "SocketTimeout",      // a socket time-out
    "SSLError",           // a TLS failure
    "URLError",           // a URL-level failure
    "NameResolutionError",
    "HTTPError",          // an HTTP error status
    "SSLEOFError",        // a TLS connection closed in violation of the protocol
    "TimeoutError",
    "BadStatusLine",
    "HTTPException",      // a generic HTTP protocol failure
    "IncompleteRead",     // a body shorter than announced
    "BrokenPipeError",
    "ConnectionError",    // a generic connection failure
    "SSLSyscallError",
    "RemoteDisconnected",  // a server that closed without answering
    "SSLZeroReturnError",  // a TLS connection closed cleanly
    "ConnectionResetError",
    "ConnectionAbortedError",
    "ConnectionRefusedError",
    "SSLCertVerificationError"};

namespace {

constexpr const char* LOGGER = "quorvel.tlstrust";

std::mutex g_warn_mutex;
bool g_warned = false;

std::mutex g_loader_mutex;
std::function<std::optional<std::string>()> g_loader;

// A null or empty path counts as absent, and so does a path of the wrong kind, such as a folder
// where a file is wanted.
bool exists(const char* path, bool dir) {
  struct stat st;
  return path && *path && ::stat(path, &st) == 0 && (dir ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode));
}

// The platform verifier on this system: the TLS library with the system CA
// bundle and folder that libcurl was built with.
std::optional<std::string> load_platform_verifier() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (!info) return std::string("the HTTP client reports no version information");
  // Either the bundle or the folder is enough. An empty result means success; a string is the
  // reason for the fallback.
  if (exists(info->cainfo, false) || exists(info->capath, true)) return std::nullopt;
  return std::string("no system CA store at ") + (info->cainfo ? info->cainfo : "(none)") + " or " +
         (info->capath ? info->capath : "(none)");
}

void warn_once(const std::string& reason) {
  {
    std::lock_guard<std::mutex> g(g_warn_mutex);
    if (g_warned) return;
    g_warned = true;
  }
  // Logged after the lock is released; the flag is already set, so of several threads arriving
  // together one logs.
  log::warning(LOGGER,
               "平台证书校验不可用，HTTPS 改用 TLS 库默认的信任库（在 Windows 上缺少的根证书将不会按需安装）：%s",
               reason);
}

std::string env_or(const char* name, const char* fallback) {
  const char* v = name ? std::getenv(name) : nullptr;
  // A variable that is set but empty counts as unset and gives the fallback.
  return v && *v ? std::string(v) : std::string(fallback ? fallback : "");
}

std::string errno_kind(int e) {
  switch (e) {
    case ECONNREFUSED: return "ConnectionRefusedError";
    case ECONNRESET: return "ConnectionResetError";
    case ECONNABORTED: return "ConnectionAbortedError";
    case EPIPE: return "BrokenPipeError";
    case ETIMEDOUT: return "TimeoutError";
    default: return "OSError";
  }
}

std::string leaf_kind(const std::exception& e) {
  if (auto* t = dynamic_cast<const httpsclient::TransportError*>(&e)) return t->root_kind();
  if (dynamic_cast<const std::invalid_argument*>(&e)) return "ValueError";
  // The code is an errno only in these two categories: ECONNRESET there gives
  // "ConnectionResetError", while the same number in another category ends as "OSError".
  if (auto* s = dynamic_cast<const std::system_error*>(&e))
    if (s->code().category() == std::generic_category() || s->code().category() == std::system_category())
      return errno_kind(s->code().value());
  return "OSError";
}

}  // namespace

ClientContext client_context() {
  std::function<std::optional<std::string>()> loader;
  {
    std::lock_guard<std::mutex> g(g_loader_mutex);
    // Copied so that the loader runs without the mutex held; one that called
    // set_platform_loader_for_tests would otherwise deadlock.
    loader = g_loader;
  }
  std::optional<std::string> missing = loader ? loader() : load_platform_verifier();
  if (!missing) return ClientContext{};
  warn_once(*missing);
  // The TLS library's default client store, with the locations its own
  // environment variables name.
  ClientContext c;
  c.source = "openssl";
  c.ca_file = env_or(X509_get_default_cert_file_env(), X509_get_default_cert_file());
  c.ca_dir = env_or(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
  if (!exists(c.ca_dir.c_str(), true)) c.ca_dir.clear();
  return c;
}

std::string source_of(const ClientContext& context) {
  return context.source == "platform" ? "platform" : "openssl";
}

httpsclient::Response HttpsHandler::perform(httpsclient::Request request) const {
  // A platform context without locations leaves the request's own untouched. Otherwise both fields
  // are replaced, even by an empty string: a context with only ca_file set also clears the
  // request's ca_dir.
  if (context_.source != "platform" || !context_.ca_file.empty() || !context_.ca_dir.empty()) {
    request.ca_file = context_.ca_file;
    request.ca_dir = context_.ca_dir;
  }
  return httpsclient::perform(request);
}

HttpsHandler https_handler(const ClientContext& context) { return HttpsHandler(context); }

std::string root_cause(const std::exception& failure) {
  try {
    // Throws the inner exception if there is one, so the recursion ends at the innermost: a
    // runtime_error wrapping a system_error with ECONNREFUSED gives "ConnectionRefusedError". If
    // the inner one is not a std::exception, the outer one is named instead.
    std::rethrow_if_nested(failure);
  } catch (const std::exception& inner) {
    return root_cause(inner);
  } catch (...) {
  }
  return leaf_kind(failure);
}

std::optional<CertFailure> cert_verification_error(const std::exception& failure) {
  // Tested before going deeper, so the outermost certificate failure wins, unlike root_cause,
  // which goes to the innermost exception.
  if (auto* t = dynamic_cast<const httpsclient::TransportError*>(&failure))
    if (t->cert_failure()) return CertFailure{t->root_kind(), t->verify_code()};
  try {
    std::rethrow_if_nested(failure);
  } catch (const std::exception& inner) {
    return cert_verification_error(inner);
  } catch (...) {
  }
  return std::nullopt;
}

// Makes the warning possible again; a loader set for tests stays in place.
void reset_for_tests() {
  std::lock_guard<std::mutex> g(g_warn_mutex);
  g_warned = false;
}

// An empty function brings back the real platform check.
void set_platform_loader_for_tests(std::function<std::optional<std::string>()> loader) {
  std::lock_guard<std::mutex> g(g_loader_mutex);
  g_loader = std::move(loader);
}

}  // namespace quorvel::tlstrust

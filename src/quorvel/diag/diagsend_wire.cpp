// The diagnostics service's transport: the endpoint and upload checks, one
// outbound request, the streamed multipart body and the classification of
// answers. Reusable by the contact messages client with its own host list.
#include "quorvel/diag/diagsend.h"

#include "core/hashing.h"
#include "core/reportwire.h"
#include "core/strutil.h"
#include "quorvel/base/httpsclient.h"
#include "quorvel/base/tlstrust.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <regex>
#include <thread>

#ifndef QUORVEL_DIAG_HOST
// Returned by service_hosts(), the list parse_endpoint uses when it is given none. split_url
// lower-cases the host before the comparison, so a build that defines this must write it in lower
// case or it will not match.
#define QUORVEL_DIAG_HOST "diagnostics.quorvel.invalid"
#endif
#ifndef QUORVEL_DIAG_STORAGE_DOMAIN
// Domain suffix returned by storage_domain(). validate_upload_url matches its domain against a
// lower-cased host, so this too has to be in lower case.
#define QUORVEL_DIAG_STORAGE_DOMAIN "myqcloud.com"
#endif

namespace quorvel::diagsend {

namespace {

struct UrlParts {
  std::string scheme, userinfo, host, port, path, rest;  // rest: "?…" or "#…" when present
  bool has_at = false, has_port = false;
};

// scheme://[userinfo@]host[:port][/path][?query][#fragment]; nothing when
// the text is not of that form.
std::optional<UrlParts> split_url(const std::string& url) {
  UrlParts p;
  size_t colon = url.find("://");
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  p.scheme = core::to_lower_ascii(url.substr(0, colon));
  size_t start = colon + 3;
  // The authority ends at the first slash, question mark or hash, so an at sign or colon further
  // on is not taken for userinfo or a port.
  size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (end != std::string::npos) {
    size_t q = url.find_first_of("?#", end);
    p.path = url.substr(end, q == std::string::npos ? std::string::npos : q - end);
    if (q != std::string::npos) p.rest = url.substr(q);
  }
  // The last at sign divides userinfo from host, so "a@b@host" has the host "host".
  size_t at = authority.rfind('@');
  p.has_at = authority.find('@') != std::string::npos;
  if (at != std::string::npos) {
    p.userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
  }
  // The colons inside an IPv6 literal are not port separators: in "[::1]:8443" only what follows
  // the closing bracket may name a port, and anything there but a colon fails the parse.
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    p.host = authority.substr(0, close + 1);
    std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      p.port = after.substr(1);
      p.has_port = true;
    }
  } else {
    // Without a colon c is npos, and substr(0, npos) takes the whole authority as the host.
    size_t c = authority.rfind(':');
    p.host = authority.substr(0, c);
    if (c != std::string::npos) {
      p.port = authority.substr(c + 1);
      p.has_port = true;
    }
  }
  p.host = core::to_lower_ascii(p.host);
  if (p.has_port) {
    if (p.port.empty()) {
      p.has_port = false;  // "host:" names no port
    } else if (p.port.size() > 5 || !std::all_of(p.port.begin(), p.port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
               std::stol(p.port) > 65535) {
      return std::nullopt;
    }
  }
  return p;
}

// Expects parts that came out of split_url, whose checks make stol succeed here. A URL without a
// port counts as 443, the https default.
int port_of(const UrlParts& p) { return p.has_port ? static_cast<int>(std::stol(p.port)) : 443; }

}  // namespace

// Reads the "code" string of a JSON error body. A body that is not JSON, not an object or has no
// string there gives "", so callers can classify any answer without a check of their own; a longer
// code is cut to 64.
std::string server_code(const Answer& a) {
  auto j = core::try_parse_json(a.body);
  if (!j || !j->is_object()) return "";
  auto it = j->find("code");
  if (it == j->end() || !it->is_string()) return "";
  return core::utf8_prefix(it->get<std::string>(), 64);
}

namespace {

// Names must start with a letter or digit and hold only letters, digits, dot, underscore and
// hyphen. MultipartBody writes them unescaped inside a quoted header value, where a quote or line
// break would alter the body's structure.
bool field_name(const std::string& s) {
  if (s.empty() || s.size() > 64 || !std::isalnum(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
  });
}

}  // namespace

const std::vector<std::string> CATEGORIES = {"render_failure", "export_failure", "environment", "editing",
                                             "install_update", "performance",    "crash",       "other"};

// Each failure code with whether trying again can help. retryable() answers false for a code that
// is absent, so a new code that may be retried must be entered here.
const std::vector<std::pair<std::string, bool>> FAILURES = {
    {"network", true},         {"timeout", true},          {"tls", true},
    {"bad_response", true},    {"api_incompatible", false}, {"rate_limited", true},
    {"daily_quota_exceeded", true}, {"uploads_disabled", true}, {"storage_unavailable", true},
    {"too_large", false},      {"expired", true},          {"session_closed", true},
    {"notes_disabled", true},  {"rejected", false},        {"client_error", false},
    {"not_found", true},       {"upload_denied", true},    {"upload_rejected", false},
    {"upload_unavailable", true}, {"upload_missing", true}, {"upload_url_rejected", false},
    {"redirect_blocked", false}, {"digest_mismatch", false}, {"unexpected_response", true},
    {"internal", false}};

bool retryable(const std::string& failure) {
  for (const auto& [code, r] : FAILURES)
    if (code == failure) return r;
  return false;
}

std::string Target::base() const {
  return "https://" + host + (port == 443 ? std::string() : ":" + std::to_string(port));
}

std::string Answer::header(std::string_view name) const {
  // The comparison is exact and the first match wins. The lookups in this code use lower-case
  // names, so they rely on the header names being stored in lower case.
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return "";
}

std::string UploadSpec::printable() const {
  // Gives counts only, so that the upload URL and the form values stay out of any text made from a
  // spec.
  return "UploadSpec(fields=" + std::to_string(fields.size()) + ", max_bytes=" + std::to_string(max_bytes) + ")";
}

std::vector<std::string> service_hosts() { return {QUORVEL_DIAG_HOST}; }
std::string storage_domain() { return QUORVEL_DIAG_STORAGE_DOMAIN; }

std::optional<Target> parse_endpoint(std::string_view text, bool loopback_allowed,
                                     const std::optional<std::vector<std::string>>& hosts) {
  const std::string t = core::trim(text);
  auto p = split_url(t);
  if (!p || p->scheme != "https" || p->host.empty() || p->has_at || !p->rest.empty()) return std::nullopt;
  if (!p->path.empty() && p->path != "/") return std::nullopt;
  // An empty list passed by the caller is not the same as no list: it admits no service host at
  // all, while nullopt falls back to service_hosts().
  const std::vector<std::string> allowed = hosts ? *hosts : service_hosts();
  if (std::find(allowed.begin(), allowed.end(), p->host) != allowed.end()) {
    if (p->has_port && port_of(*p) != 443) return std::nullopt;
    return Target{p->host, 443, false};
  }
  if (loopback_allowed && p->host == "127.0.0.1" && p->has_port) return Target{p->host, port_of(*p), true};
  return std::nullopt;
}

std::string validate_upload_url(const std::string& url, const Target& target, const std::string& domain) {
  auto reject = [] { return SendFailure("upload_url_rejected"); };
  // These tests run on the raw text, before any parsing. The limit is 512 bytes, and non-ASCII
  // bytes are refused so that a look-alike host cannot get as far as the pattern.
  if (url.empty() || url.size() > 512 ||
      std::any_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
    throw reject();
  // Some URL parsers read a backslash as a slash or drop white space, and would then see another
  // host than split_url does.
  if (url.find_first_of("\\\r\n\t ") != std::string::npos) throw reject();
  auto p = split_url(url);
  if (!p || p->scheme != "https" || p->host.empty() || p->has_at || !p->rest.empty()) throw reject();
  // With a loopback target the upload must go back to the same host and port and to one fixed
  // path. A missing port compares as 443.
  if (target.loopback) {
    if (p->host != target.host || port_of(*p) != target.port || p->path != "/v1/local-upload") throw reject();
    return url;
  }
  // Escapes the domain for the pattern: "myqcloud.com" becomes "myqcloud\.com", since a bare dot
  // would match any character.
  std::string escaped;
  for (char c : domain) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') escaped += '\\';
    escaped += c;
  }
  // The host has to be a bucket name, a hyphen, 5 to 12 digits, ".cos.", a region and the domain,
  // such as "reports-12345678.cos.ap-region.myqcloud.com". regex_match covers the whole host, so
  // extra text on either side fails.
  const std::regex bucket("[a-z0-9][a-z0-9-]{0,62}-[0-9]{5,12}\\.cos\\.[a-z0-9-]{3,32}\\." + escaped);
  if (!std::regex_match(p->host, bucket)) throw reject();
  if (p->has_port && port_of(*p) != 443) throw reject();
  if (!p->path.empty() && p->path != "/") throw reject();
  // Rebuilt from the checked host rather than passed on, so an explicit ":443" disappears and the
  // path is exactly "/".
  return "https://" + p->host + "/";
}

UploadSpec parse_upload_spec(const Json& upload, const Target& target, size_t archive_size, const std::string& domain) {
  // Malformed answers fail as bad_response and a missing or refused URL as upload_url_rejected.
  // The size is compared last, so too_large is reported only for a spec that is otherwise valid.
  auto bad = [] { return SendFailure("bad_response"); };
  if (!upload.is_object()) throw bad();
  auto text = [&](const char* k) -> std::optional<std::string> {
    auto it = upload.find(k);
    if (it == upload.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  // A missing or non-string entry comes back as nullopt, which is unequal to the expected text, so
  // it fails here too.
  if (text("method") != std::optional<std::string>("POST") ||
      text("content_type") != std::optional<std::string>("application/zip"))
    throw bad();
  auto url = text("url");
  if (!url) throw SendFailure("upload_url_rejected");
  UploadSpec spec;
  spec.url = validate_upload_url(*url, target, domain);
  auto fields = upload.find("fields");
  if (fields == upload.end() || !fields->is_object() || fields->size() > MAX_UPLOAD_FIELDS) throw bad();
  auto file_field = text("file_field");
  // The file part may not share its name with a form field, or the body would carry two parts of
  // the same name.
  if (!file_field || !field_name(*file_field) || fields->contains(*file_field)) throw bad();
  auto integer = [&](const char* k) -> long long {
    auto it = upload.find(k);
    // Only JSON integers pass; a boolean, a string or a number such as 1.5 is a bad response.
    if (it == upload.end() || it->is_boolean() || !(it->is_number_integer() || it->is_number_unsigned())) throw bad();
    return it->get<long long>();
  };
  spec.max_bytes = integer("max_bytes");
  spec.expires_at = integer("expires_at");
  for (auto it = fields->begin(); it != fields->end(); ++it) {
    if (!field_name(it.key()) || !it->is_string() || core::utf8_code_points(it->get<std::string>()) > MAX_FIELD_VALUE)
      throw bad();
    spec.fields.emplace_back(it.key(), it->get<std::string>());
  }
  spec.file_field = *file_field;
  // An archive of exactly max_bytes is accepted. A negative limit fails here as well, because the
  // comparison is signed.
  if (spec.max_bytes < static_cast<long long>(archive_size)) throw SendFailure("too_large");
  return spec;
}

MultipartBody::MultipartBody(const UploadSpec& spec, std::string_view archive, CancelSignal cancel, Progress progress,
                             std::string filename, std::string content_type)
    : boundary_("----quorvel" + core::to_hex(core::random_bytes(16))),
      archive_(archive),
      cancel_(std::move(cancel)),
      progress_(std::move(progress)) {
  for (const auto& [name, value] : spec.fields)
    head_ += "--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  // The file part follows all form fields; S3-style form uploads ignore fields that come after the
  // file.
  head_ += "--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" + spec.file_field + "\"; filename=\"" +
           filename + "\"\r\nContent-Type: " + content_type + "\r\n\r\n";
  tail_ = "\r\n--" + boundary_ + "--\r\n";
}

size_t MultipartBody::read(char* out, size_t n) {
  // Hands out the next bytes and returns 0 at the end. The cancel flag is looked at on each call,
  // so a cancel takes effect at the next piece. With n == 0 the buffer must hold UPLOAD_PIECE
  // bytes.
  if (cancel_ && cancel_->load()) throw Cancelled();
  const size_t total = length();
  if (pos_ >= total) return 0;
  size_t want = std::min({n == 0 ? UPLOAD_PIECE : n, total - pos_, UPLOAD_PIECE});
  size_t done = 0;
  // One read may cross from one part to the next. With a head of 300, an archive of 1000 and a
  // tail of 60 bytes, reads of 400 (if UPLOAD_PIECE allows) first take 300 from the head and 100
  // from the archive, and the last takes 100 from the archive and the 60 of the tail.
  while (done < want) {
    size_t p = pos_ + done;
    if (p < head_.size()) {
      size_t k = std::min(want - done, head_.size() - p);
      std::memcpy(out + done, head_.data() + p, k);
      done += k;
    } else if (p < head_.size() + archive_.size()) {
      size_t off = p - head_.size();
      size_t k = std::min(want - done, archive_.size() - off);
      std::memcpy(out + done, archive_.data() + off, k);
      done += k;
    } else {
      size_t off = p - head_.size() - archive_.size();
      size_t k = std::min(want - done, tail_.size() - off);
      std::memcpy(out + done, tail_.data() + off, k);
      done += k;
    }
  }
  pos_ += done;
  // Reports bytes handed to the client, form text included, not bytes the server has confirmed.
  if (progress_) progress_(pos_, total);
  return done;
}

std::string classify(int status, const std::string& code) { return core::classify_report_answer(status, code); }

std::optional<long> retry_after(const Answer& a) {
  // Only the form in whole seconds is understood; an HTTP date gives nothing.
  const std::string v = core::trim(a.header("retry-after"));
  if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  // More than nine digits might not fit a 32-bit long, so such a value goes straight to the
  // maximum without being parsed.
  if (v.size() > 9) return RETRY_AFTER_MAX_S;
  return std::min(std::stol(v), RETRY_AFTER_MAX_S);
}

void check_api_version(const Answer& a) {
  bool present = false;
  std::string value;
  for (const auto& [k, v] : a.headers)
    if (k == "quorvel-diagnostics-api") {
      present = true;
      value = core::trim(v);
      break;
    }
  // An answer without the header passes, but one that has it must name the right major version: an
  // empty or malformed value counts as incompatible.
  if (!present) return;
  // "2.5" gives "2", and a value without a dot is taken whole, since find then returns npos.
  const std::string major = value.substr(0, value.find('.'));
  if (major.empty() || major.size() > 9 ||
      !std::all_of(major.begin(), major.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      std::stol(major) != API_MAJOR)
    throw SendFailure("api_incompatible");
}

SendFailure server_error(const Answer& a) {
  // Comes first and may throw, so an incompatible service is reported as api_incompatible whatever
  // its status and body say.
  check_api_version(a);
  return SendFailure(classify(a.status, server_code(a)), retry_after(a));
}

Answer send_request(const Outbound& o) {
  httpsclient::Request r;
  r.method = "POST";
  r.url = o.url;
  r.headers = o.headers;
  // With redirects off and any status accepted, a 3xx or an error comes back as an Answer for the
  // caller to judge; the body and its form fields are not sent on to another address.
  r.follow_redirects = false;
  r.any_status = true;
  r.https_only = true;
  r.max_body = MAX_RESPONSE_BYTES;
  // Each step waits at most its time-out for the connection and for every
  // byte to move, however long the whole transfer takes.
  r.timeout_s = 0;
  r.connect_timeout_s = o.timeout_s;
  r.read_timeout_s = o.timeout_s;
  if (o.stream) {
    // The two callbacks hold this raw pointer, so the MultipartBody must outlive the perform call
    // below.
    MultipartBody* body = o.stream;
    r.body_reader = [body](char* buf, size_t n) { return body->read(buf, n); };
    r.body_length = body->length();
    // A stalled transfer notices a cancel too, about once a second.
    r.keep_going = [body] { return !body->cancelled(); };
  } else {
    r.body = o.body;
  }
  try {
    // A fresh trust context for every request; proxies from the
    // environment of the moment.
    httpsclient::Response res = tlstrust::https_handler(tlstrust::client_context()).perform(std::move(r));
    return Answer{static_cast<int>(res.status), std::move(res.headers), std::move(res.body)};
  } catch (const Cancelled&) {
    // The cancel handlers stand before the general one, so that a cancel thrown by
    // MultipartBody::read or signalled as Stopped is not reported as a network failure.
    throw;
  } catch (const httpsclient::Stopped&) {
    throw Cancelled();
  } catch (const std::exception& e) {
    // The error's own text may hold the upload URL: only its kind counts.
    if (tlstrust::cert_verification_error(e)) throw SendFailure("tls");
    // Two names of the root cause mean a time-out; every other transport error ends up as
    // "network".
    const std::string root = tlstrust::root_cause(e);
    if (root == "TimeoutError" || root == "SocketTimeout") throw SendFailure("timeout");
    throw SendFailure("network");
  }
}

Answer json_request(const Target& target, const std::string& path, const Json& body, long timeout_s) {
  // Makes one attempt and does not judge the status; a transport failure leaves as the SendFailure
  // or Cancelled of send_request.
  Outbound o;
  o.url = target.base() + path;
  o.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}, {"User-Agent", USER_AGENT}};
  core::DumpOptions d;
  d.separators = core::DumpOptions::Separators::Compact;
  o.body = core::dump_json(body, d);
  o.timeout_s = timeout_s;
  return send_request(o);
}

std::string cancel_remote(const Target& target, const std::string& report_id, const std::string& token) {
  // Asks the service to drop a report and gives one of three outcomes instead of throwing when a
  // request fails. A 404 counts as cancelled, since the service then has no such report.
  const Json body{{"report_id", report_id}, {"complete_token", token}};
  for (int attempt = 0; attempt < 2; ++attempt) {
    Answer a;
    try {
      a = json_request(target, "/v1/reports/cancel", body, CANCEL_TIMEOUT_S);
    } catch (...) {
      // Without an answer it is not known whether the service acted on the request.
      return CANCEL_UNKNOWN;
    }
    if ((a.status >= 200 && a.status <= 299) || a.status == 404) return CANCEL_CANCELLED;
    const std::string code = server_code(a);
    if (a.status == 409 && code == "already_complete") return CANCEL_COMPLETE;
    // Only the first attempt waits and tries again; a second in_progress gives CANCEL_UNKNOWN.
    // Retry-After 2 waits 2 seconds if RETRY_AFTER_CAP_S allows, a missing or zero value waits 3,
    // and time_scale() multiplies either.
    if (a.status == 409 && code == "in_progress" && attempt == 0) {
      auto ra = retry_after(a);
      double wait = ra && *ra > 0 ? std::min<double>(static_cast<double>(*ra), RETRY_AFTER_CAP_S) : 3.0;
      std::this_thread::sleep_for(std::chrono::duration<double>(wait * time_scale()));
      continue;
    }
    return CANCEL_UNKNOWN;
  }
  return CANCEL_UNKNOWN;
}

}  // namespace quorvel::diagsend

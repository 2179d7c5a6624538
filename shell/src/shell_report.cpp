/*
 * Turns a startup failure into a small two-member ZIP archive and sends it to a diagnostics
 * service. Facts start in build_facts, are narrowed to known words by sanitize_startup_facts, and
 * build_diag_zip packs them with a digest and a request id that stay with the archive.
 * upload_archive then runs three steps in order: an init call that yields a report id and an
 * upload ticket, a form upload to the storage address in that ticket, and a completion call that
 * is retried. Server input is validated before it is used, and failures become an UploadError
 * whose code decides whether a retry makes sense. Network access and sleeping go through the
 * SendIo passed in; curl_exchange does one request over libcurl.
 */
#include "shell_report.h"

#include "addresses.h"
#include "appcontext.h"

#include "core/hashing.h"
#include "core/json.h"
#include "core/process.h"
#include "core/reportwire.h"
#include "core/strutil.h"
#include "core/testseams.h"

#include <curl/curl.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <thread>

namespace quorvel::shell::shell_report {

using core::Json;

namespace {

// These lists are closed vocabularies: sanitize_startup_facts replaces a word that is not listed
// here, so a new stage, code or phase must be added here before it can survive into a report.
const std::array<const char*, 5> STAGES = {"locate", "launch", "handshake", "navigate", "unknown"};
const std::array<const char*, 9> CODES = {"sidecar_not_found",       "sidecar_spawn_failed", "sidecar_stdin_failed",
                                          "sidecar_log_unavailable", "sidecar_handshake_failed",
                                          "sidecar_timeout",         "sidecar_exited",       "window_init_failed",
                                          "unknown"};
const std::array<const char*, 7> SPAWN_ERRORS = {"not_found",      "file_in_use",       "access_denied", "virus_detected",
                                                 "bad_executable", "blocked_by_policy", "other"};
const std::array<const char*, 7> PHASES = {"none",        "interpreter",  "imports_done", "housekeeping",
                                           "pdf_backend", "project_open", "serving"};

// Comparison is by content, because string_view compares with the characters behind the pointer
// and not with the pointer itself. The match is exact and case-sensitive.
template <size_t N>
bool in(const std::array<const char*, N>& set, std::string_view v) {
  return std::any_of(set.begin(), set.end(), [&](const char* s) { return v == s; });
}

// Accepts 1 to 32 ASCII characters. "1.2.0-rc.1+7" passes, while "1.2 beta" fails on the space.
// The explicit ranges keep the result independent of the locale.
bool version_ok(std::string_view v) {
  if (v.empty() || v.size() > 32) return false;
  return std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '+' ||
           c == '_' || c == '-';
  });
}

Json or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// ZIP stores integers with the low byte first, so these helpers shift the bytes out by hand and do
// not depend on the byte order of the machine. put32 of 0x04034B50 emits 50 4B 03 04, the "PK"
// mark of a local header.
void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

constexpr uint16_t ZIP_VERSION = 20;
// A DOS date packs years since 1980 from bit 9, the month from bit 5 and the day in the low bits:
// 0 * 512 + 1 * 32 + 1 = 33, which is 1 January 1980. A constant date keeps the clock out of the
// ZIP headers.
constexpr uint16_t DOS_DATE_1980 = 33;

}  // namespace

// Works on its own copy and returns it. created_at, os, arch, exit_code and install_files pass
// through unchanged, and build_diag_zip does not repeat these checks.
StartupFacts sanitize_startup_facts(StartupFacts f) {
  if (!version_ok(f.version)) f.version = "unknown";
  if (!in(STAGES, f.stage)) f.stage = "unknown";
  if (!in(CODES, f.code)) f.code = "unknown";
  if (f.spawn_error && !in(SPAWN_ERRORS, *f.spawn_error)) f.spawn_error = "other";
  // This must come after the code has been normalised, since the phase is kept only for a timeout.
  // "sidecar_exited" with phase "serving" loses the phase; "sidecar_timeout" with an unlisted
  // phase gets "none"; a timeout without a phase stays without one.
  if (f.code != "sidecar_timeout")
    f.startup_phase.reset();
  else if (f.startup_phase && !in(PHASES, *f.startup_phase))
    f.startup_phase = "none";
  return f;
}

// The result depends only on the facts passed in, with no clock or random input.
// diag_preview_entries relies on this when it builds the texts a second time. The names under
// "entries" must match the member names written by build_diag_zip.
std::pair<std::string, std::string> build_manifest_and_report(const StartupFacts& f) {
  Json manifest = {{"contains_detail", false},
                   {"contains_frontend_state", false},
                   {"contains_interaction_trace", false},
                   {"created_at", f.created_at},
                   {"entries", Json::array({"manifest.json", "report.json"})},
                   {"partial", true},
                   {"privacy_mode", "shell-minimal"},
                   {"quorvel_version", f.version},
                   {"schema_version", BUNDLE_SCHEMA},
                   {"source", "shell"}};
  // Missing facts stay in the report as explicit nulls, so the failure object has the same keys
  // whichever facts were collected.
  Json install = nullptr;
  if (f.install_files)
    install = Json{{"exe", f.install_files->exe},
                   {"internal_dir", f.install_files->internal_dir},
                   {"sidecar_dir", f.install_files->sidecar_dir}};
  Json failure = {{"code", f.code},
                  {"exit_code", f.exit_code ? Json(*f.exit_code) : Json(nullptr)},
                  {"install_files", install},
                  {"spawn_error", or_null(f.spawn_error)},
                  {"stage", f.stage},
                  {"startup_phase", or_null(f.startup_phase)}};
  Json report = {{"failure", failure},
                 {"partial", true},
                 {"platform", {{"arch", f.arch}, {"distribution", "desktop"}, {"os", f.os}}},
                 {"quorvel", {{"build", f.debug_build ? "debug" : "release"}, {"version", f.version}}},
                 {"report_version", 1},
                 {"source", "shell"}};
  core::DumpOptions layout{core::DumpOptions::Separators::Python, 2, false, true};
  return {core::dump_json(manifest, layout), core::dump_json(report, layout)};
}

// Writes the ZIP by hand with stored, uncompressed members: each local header is followed by its
// data, then come the central directory and the end record. The central directory is collected in
// its own string during the loop, because it has to follow all member data.
StartupArchive build_diag_zip(const StartupFacts& facts) {
  auto [manifest, report] = build_manifest_and_report(facts);
  // Holds pointers to the two local strings, so report may be moved into the result only after the
  // loop has read it.
  const std::array<std::pair<const char*, const std::string*>, 2> members = {
      {{"manifest.json", &manifest}, {"report.json", &report}}};
  std::string zip, central;
  for (const auto& [name, bytes] : members) {
    // The inner call with Z_NULL returns the initial value that zlib requires for a running
    // checksum.
    const uint32_t crc = static_cast<uint32_t>(
        ::crc32(::crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(bytes->data()), static_cast<uInt>(bytes->size())));
    const uint32_t size = static_cast<uint32_t>(bytes->size());
    const uint16_t name_len = static_cast<uint16_t>(std::strlen(name));
    // Taken before the local header is written, since the central entry must point at the start of
    // that header. The first member has offset 0. With a 300-byte manifest the second has 30
    // header bytes + 13 name bytes + 300 = 343.
    const uint32_t offset = static_cast<uint32_t>(zip.size());
    put32(zip, 0x04034B50);
    put16(zip, ZIP_VERSION);
    put16(zip, 0);
    put16(zip, 0);
    put16(zip, 0);
    put16(zip, DOS_DATE_1980);
    put32(zip, crc);
    // The size goes in twice, as compressed and uncompressed length. They are equal because the
    // method field above is 0, meaning stored.
    put32(zip, size);
    put32(zip, size);
    put16(zip, name_len);
    put16(zip, 0);
    zip += name;
    zip += *bytes;

    put32(central, 0x02014B50);
    put16(central, ZIP_VERSION);
    put16(central, ZIP_VERSION);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, DOS_DATE_1980);
    put32(central, crc);
    put32(central, size);
    put32(central, size);
    put16(central, name_len);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, 0);
    put32(central, offset);
    central += name;
  }
  // Must be read before the directory is appended, as the end record needs the position where the
  // directory begins.
  const uint32_t central_offset = static_cast<uint32_t>(zip.size());
  zip += central;
  put32(zip, 0x06054B50);
  put16(zip, 0);
  put16(zip, 0);
  // The entry count appears twice, for this disk and for the whole archive. Both are literals and
  // must follow the size of the members array.
  put16(zip, 2);
  put16(zip, 2);
  put32(zip, static_cast<uint32_t>(central.size()));
  put32(zip, central_offset);
  put16(zip, 0);

  StartupArchive a;
  // The digest is taken before the string is moved away. upload_archive later compares this value
  // and the archive size with what the server reports as stored.
  a.sha256 = core::sha256_hex(zip);
  a.zip = std::move(zip);
  // The id is created once per archive and not once per request, so sending the same archive again
  // repeats the same client_request_id.
  a.client_request_id = new_request_id();
  a.report_text = std::move(report);
  a.facts = facts;
  return a;
}

// Rebuilds both texts from the stored facts instead of parsing the ZIP. The sizes are those of the
// members alone; headers, names and directory add 222 bytes to the archive: 2 * 30 + 2 * 46 + 22,
// plus the 24 name characters written twice.
std::vector<std::pair<std::string, size_t>> diag_preview_entries(const StartupArchive& archive) {
  auto [manifest, report] = build_manifest_and_report(archive.facts);
  return {{"manifest.json", manifest.size()}, {"report.json", report.size()}};
}

Json preview_json(const StartupArchive& archive) {
  Json entries = Json::array();
  for (const auto& [name, bytes] : diag_preview_entries(archive)) entries.push_back({{"name", name}, {"bytes", bytes}});
  return Json{{"entries", entries}, {"report", archive.report_text}, {"bytes", archive.zip.size()}};
}

// Produces a random UUID of version 4 from 16 random bytes. The top half of byte 6 is forced to 4
// and the top two bits of byte 8 to binary 10, so AB becomes 4B and FF becomes BF. The other 122
// bits stay random.
std::string new_request_id() {
  std::string b = core::random_bytes(16);
  b[6] = static_cast<char>(0x40 | (static_cast<unsigned char>(b[6]) & 0x0F));
  b[8] = static_cast<char>(0x80 | (static_cast<unsigned char>(b[8]) & 0x3F));
  const std::string hex = core::to_hex(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

// Formats seconds since the Unix epoch, so 86399 gives "1970-01-01T23:59:59Z". The layout holds a
// four-digit year; a time that gmtime_r cannot convert, or a year outside 0 to 9999, yields the
// epoch text instead of an error.
std::string rfc3339_utc(int64_t secs) {
  constexpr const char* FALLBACK = "1970-01-01T00:00:00Z";
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (!::gmtime_r(&t, &tm)) return FALLBACK;
  // tm_year counts from 1900. The sum is done in long so that a very large tm_year does not
  // overflow int where long is wider.
  const long year = static_cast<long>(tm.tm_year) + 1900;
  if (year < 0 || year > 9999) return FALLBACK;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04ld-%02d-%02dT%02d:%02d:%02dZ", year, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  return buf;
}

// Fills only what is known at build time: version, system, architecture and build kind. The stage,
// the code, the creation time and the details of the failure are left to the caller.
StartupFacts build_facts() {
  StartupFacts f;
  f.version = appcontext::VERSION;
  f.os = "linux";
#if defined(__x86_64__)
  f.arch = "x86_64";
#elif defined(__aarch64__)
  f.arch = "aarch64";
#else
  f.arch = "unknown";
#endif
#ifdef NDEBUG
  f.debug_build = false;
#else
  f.debug_build = true;
#endif
  return f;
}

// --- The upload ---------------------------------------------------------------

namespace {

constexpr const char* USER_AGENT = "Quorvel-diagnostics-client/1";
constexpr const char* UPLOAD_FILE_NAME = "quorvel-diagnostics.zip";
constexpr long INIT_TIMEOUT_S = 15, UPLOAD_TIMEOUT_S = 60, COMPLETE_TIMEOUT_S = 70;
constexpr int COMPLETE_ATTEMPTS = 4;
constexpr int64_t COMPLETE_WAIT_CAP_S = 10;
constexpr size_t MAX_FIELDS = 32;
constexpr size_t MAX_FIELD_VALUE = 4096;

// The fixed addresses of a release build.
#ifndef QUORVEL_DIAG_BASE_URL
#define QUORVEL_DIAG_BASE_URL "https://diag.quorvel.com"
#endif
#ifndef QUORVEL_COS_DOMAIN
// Both defaults apply only when the build does not define the macro itself. The domain is written
// without a leading dot, because is_bucket_host adds one.
#define QUORVEL_COS_DOMAIN "myqcloud.com"
#endif

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || is_digit(c); }

// An optional "+" and decimal digits as an unsigned number within `max`.
std::optional<uint64_t> plus_decimal(std::string_view v, uint64_t max) {
  // One leading "+" is dropped, so "+5" gives 5, while "+", "++5", "-5" and " 5" give nothing.
  // Surrounding blanks must have been trimmed by the caller.
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : v) {
    if (!is_digit(c)) return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. With max 4294967295 and n 429496729, a next digit of
    // 5 gives the limit 429496729 and is accepted; a 6 gives 429496728 and is refused. max must be
    // at least 9, or the subtraction wraps.
    if (n > (max - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::optional<Json> parse_object(std::string_view body) {
  auto j = core::try_parse_json(body);
  if (!j || !j->is_object()) return std::nullopt;
  return j;
}

// Only lower-case hex digits count. upload_archive applies this to the completion token before
// using it.
bool is_hex64(const Json& v) {
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); });
}

// Allows a tab and printable ASCII. A value with any other byte gives nullopt, which the callers
// treat exactly like a header that was not sent.
std::optional<std::string> header_value(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 32 || c > 126)) return std::nullopt;
  return core::trim(value);
}

}  // namespace

Json UploadError::json() const {
  return Json{{"code", code}, {"retryable", retryable}, {"retry_after", retry_after ? Json(*retry_after) : Json(nullptr)}};
}

// Retrying is the default: only the codes listed here are final, so a new code is retryable until
// it is added to the set. "timeout" and "bad_response" may be retried, "digest_mismatch" may not.
UploadError client_error(const std::string& code) {
  static const std::set<std::string> final_codes = {"rejected",        "internal",        "too_large",
                                                    "client_error",    "upload_rejected", "digest_mismatch",
                                                    "api_incompatible", "redirect_blocked", "upload_url_rejected"};
  return UploadError{code, !final_codes.count(code), std::nullopt};
}

// Uploading is on unless one of two exact values turns it off, after trimming: "1" in the first
// variable or "0" in the second. Other values such as "true", and values that are not valid UTF-8,
// change nothing. The first variable wins when both are set.
bool diag_upload_enabled() {
  auto no = core::env_get("QUORVEL_NO_DIAG_UPLOAD");
  auto yes = core::env_get("QUORVEL_DIAG_UPLOAD");
  if (no && core::is_valid_utf8(*no) && core::trim(*no) == "1") return false;
  if (yes && core::is_valid_utf8(*yes) && core::trim(*yes) == "0") return false;
  return true;
}

// Reads only the form in seconds. An HTTP date is not a number and gives nullopt, as if there were
// no header; large values are lowered to the cap, which also makes the cast to a signed type
// harmless.
std::optional<int64_t> parse_retry_after(const std::optional<std::string>& header) {
  if (!header) return std::nullopt;
  auto n = plus_decimal(*header, UINT64_MAX);
  if (!n) return std::nullopt;
  return static_cast<int64_t>(std::min<uint64_t>(*n, RETRY_AFTER_CAP_S));
}

// A missing header is accepted. Otherwise only the part before the first dot counts: "1.7" and "1"
// pass, "2.0" and an empty value do not. Without a dot, find returns npos and substr takes the
// whole text.
bool check_api_version(const std::optional<std::string>& header) {
  if (!header) return true;
  const std::string_view major = std::string_view(*header).substr(0, header->find('.'));
  auto n = plus_decimal(major, UINT32_MAX);
  return n && *n == 1;
}

std::string api_error_code(const ApiAnswer& answer) {
  auto body = parse_object(answer.body);
  if (!body || !body->contains("code") || !(*body)["code"].is_string()) return "";
  std::string code = (*body)["code"].get<std::string>();
  // The first 64 characters.
  size_t chars = 0, at = 0;
  // Steps by whole UTF-8 characters, judging each length from its lead byte, so the cut never
  // splits a character of valid text. If the last lead byte promises more bytes than remain, at
  // runs past the end and the min below brings it back.
  while (at < code.size() && chars < 64) {
    const unsigned char c = static_cast<unsigned char>(code[at]);
    at += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++chars;
  }
  return code.substr(0, std::min(at, code.size()));
}

// The version is checked first, because the body of an incompatible API need not carry the codes
// known here. The retry delay is attached afterwards, since client_error leaves it empty.
UploadError parse_api_error(const ApiAnswer& answer) {
  if (!check_api_version(answer.api_header)) return client_error("api_incompatible");
  UploadError e = client_error(core::classify_report_answer(static_cast<int>(answer.status), api_error_code(answer)));
  e.retry_after = parse_retry_after(answer.retry_after_header);
  return e;
}

Target report_target() {
  return Target{testseams::value("QUORVEL_TEST_DIAG_BASE", QUORVEL_DIAG_BASE_URL),
                testseams::value("QUORVEL_TEST_COS_DOMAIN", QUORVEL_COS_DOMAIN)};
}

// The shape is "QXD-" and four groups of four characters joined by dashes, as in
// "QXD-0123-4567-89AB-CDEF": 4 + 16 + 3 = 23. The alphabet has no I, L, O or U.
bool valid_report_id(std::string_view t) {
  static constexpr std::string_view ALPHABET = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  if (t.size() != 23 || t.substr(0, 4) != "QXD-") return false;
  for (size_t i = 4; i < t.size(); ++i) {
    // Counted from the end of the prefix, every fifth character is a dash, which puts dashes at
    // indexes 8, 13 and 18.
    if ((i - 4) % 5 == 4) {
      if (t[i] != '-') return false;
    } else if (ALPHABET.find(t[i]) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// multipart_body writes these names between quotes without escaping, so the character set must
// exclude quotes, line breaks and semicolons.
bool valid_field_name(std::string_view n) {
  if (n.empty() || n.size() > 64) return false;
  const auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c); };
  if (!alnum(n[0])) return false;
  return std::all_of(n.begin() + 1, n.end(), [&](char c) { return alnum(c) || c == '.' || c == '_' || c == '-'; });
}

// Expects bucket-app.cos.region followed by the domain. "logs-12345.cos.north-1" before the domain
// splits into bucket "logs", app "12345" and region "north-1". The dot put before the domain makes
// the match end at a label boundary, so a longer name that merely ends in the same letters fails.
bool is_bucket_host(std::string_view host, std::string_view cos_domain) {
  const std::string suffix = "." + std::string(cos_domain);
  if (cos_domain.empty() || host.size() <= suffix.size() || host.substr(host.size() - suffix.size()) != suffix)
    return false;
  host.remove_suffix(suffix.size());
  const size_t cos = host.find(".cos.");
  if (cos == std::string_view::npos) return false;
  const std::string_view bucket_app = host.substr(0, cos), region = host.substr(cos + 5);
  if (region.size() < 3 || region.size() > 32 ||
      !std::all_of(region.begin(), region.end(), [](char c) { return is_lower_alnum(c) || c == '-'; }))
    return false;
  // Splits at the last dash because the bucket itself may contain dashes: "my-logs-12345" gives
  // "my-logs" and "12345". No part may contain a dot, so additional host labels are refused.
  const size_t dash = bucket_app.rfind('-');
  if (dash == std::string_view::npos) return false;
  const std::string_view bucket = bucket_app.substr(0, dash), app = bucket_app.substr(dash + 1);
  if (app.size() < 5 || app.size() > 12 || !std::all_of(app.begin(), app.end(), is_digit)) return false;
  if (bucket.empty() || bucket.size() > 63 || !is_lower_alnum(bucket[0])) return false;
  return std::all_of(bucket.begin(), bucket.end(), [](char c) { return is_lower_alnum(c) || c == '-'; });
}

// Returns a URL rebuilt from the parsed host, never the received text. An explicit port 443 is
// therefore dropped, and what is requested later is exactly what was checked here.
std::optional<std::string> check_upload_url(std::string_view url, const Target& target) {
  if (url.empty() || url.size() > 512) return std::nullopt;
  for (unsigned char c : url)
    if (c >= 0x80 || c == '\\' || c == '\r' || c == '\n' || c == '\t' || c == ' ' || c == '%' || c < 0x20)
      return std::nullopt;
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const std::string_view rest = url.substr(scheme_end + 3);
  // Looks for user information in the raw authority, the part before the first slash, question
  // mark or hash. An "@" there is refused before the URL parser sees it.
  if (rest.substr(0, rest.find_first_of("/?#")).find('@') != std::string_view::npos) return std::nullopt;
  auto u = addresses::parse_url(url);
  if (!u || !u->host || u->host->empty() || u->query || u->fragment) return std::nullopt;
  if (u->scheme != "https" || (u->port && *u->port != 443) || u->path != "/") return std::nullopt;
  if (!is_bucket_host(*u->host, target.cos_domain)) return std::nullopt;
  return "https://" + *u->host + "/";
}

// On success the result holds a form and no error, otherwise an error and no form; the caller
// relies on this when it dereferences the form. It needs the raw body, because an already parsed
// object keeps one value per key and would hide repeated members.
TicketResult validate_upload_ticket(std::string_view body, const Target& target, size_t length) {
  const auto bad = [](const char* code) { return TicketResult{std::nullopt, client_error(code)}; };
  // Read as a record: a known member given twice fails the reading, as does
  // one of another type; unknown members are ignored.
  static const std::set<std::string> upload_keys = {"method", "url",        "file_field", "content_type",
                                                    "fields", "max_bytes", "expires_at"};
  bool repeated = false;
  // One set of seen keys per open object, kept in step with is_upload, which marks the object that
  // is the top-level "upload" value. In {"upload":{"url":"a","url":"b"}} the key at depth 1 sets
  // top_key, the inner object is marked, and the second "url" fails to insert.
  std::vector<std::set<std::string>> seen;
  std::vector<bool> is_upload;
  std::string top_key;
  Json parsed;
  try {
    parsed = Json::parse(
        body,
        [&](int depth, Json::parse_event_t event, Json& value) {
          if (event == Json::parse_event_t::object_start) {
            seen.emplace_back();
            is_upload.push_back(depth == 1 && top_key == "upload");
          } else if (event == Json::parse_event_t::object_end) {
            if (!seen.empty()) seen.pop_back(), is_upload.pop_back();
          } else if (event == Json::parse_event_t::key && !seen.empty()) {
            const std::string key = value.get<std::string>();
            const bool known = (depth == 1 && key == "upload") || (is_upload.back() && upload_keys.count(key));
            if (known && !seen.back().insert(key).second) repeated = true;
            if (depth == 1) top_key = key;
          }
          return true;
        });
  } catch (const std::exception&) {
    return bad("bad_response");
  }
  if (repeated || !parsed.is_object() || !parsed.contains("upload") || parsed["upload"].is_null())
    return bad("bad_response");
  const Json& up = parsed["upload"];
  if (!up.is_object()) return bad("bad_response");
  for (const char* k : {"method", "url", "file_field", "content_type"})
    if (up.contains(k) && !up[k].is_string()) return bad("bad_response");
  if (up.contains("fields") && !up["fields"].is_object()) return bad("bad_response");
  // Accepts zero and positive integers whether the parser stored them as signed or unsigned;
  // negative numbers and fractions are refused.
  if (up.contains("max_bytes") && !up["max_bytes"].is_number_unsigned() &&
      !(up["max_bytes"].is_number_integer() && up["max_bytes"].get<int64_t>() >= 0))
    return bad("bad_response");
  if (up.contains("expires_at") && !up["expires_at"].is_number_integer()) return bad("bad_response");

  if (up.value("method", "") != "POST" || up.value("content_type", "") != "application/zip") return bad("bad_response");
  // A missing URL gets the same final code as a refused one, so this test comes before the general
  // test for missing members, whose "bad_response" is retryable.
  if (!up.contains("url")) return bad("upload_url_rejected");
  auto url = check_upload_url(up["url"].get<std::string>(), target);
  if (!url) return bad("upload_url_rejected");
  if (!up.contains("file_field") || !up.contains("fields") || !up.contains("max_bytes") || !up.contains("expires_at"))
    return bad("bad_response");
  UploadForm form;
  form.url = *url;
  form.file_field = up["file_field"].get<std::string>();
  const Json& fields = up["fields"];
  if (fields.size() > MAX_FIELDS || !valid_field_name(form.file_field)) return bad("bad_response");
  for (const auto& [name, value] : fields.items()) {
    // A field sharing its name with the file part would put two parts of the same name into the
    // form.
    if (name == form.file_field) return bad("bad_response");
    if (!valid_field_name(name) || !value.is_string() || value.get_ref<const std::string&>().size() > MAX_FIELD_VALUE)
      return bad("bad_response");
    form.fields.emplace_back(name, value.get<std::string>());
  }
  const Json& max = up["max_bytes"];
  const uint64_t max_bytes = max.is_number_unsigned() ? max.get<uint64_t>() : static_cast<uint64_t>(max.get<int64_t>());
  // The stored limit is clamped to fit int64_t, but the comparison with the archive length below
  // uses the full unsigned value. An archive exactly as long as the limit is accepted.
  form.max_bytes = static_cast<int64_t>(std::min<uint64_t>(max_bytes, INT64_MAX));
  form.expires_at = up["expires_at"].get<int64_t>();
  if (max_bytes < length) return bad("too_large");
  return TicketResult{std::move(form), std::nullopt};
}

std::pair<std::string, std::string> multipart_body(const UploadForm& form, std::string_view archive) {
  std::string id = new_request_id();
  // Without its dashes the id has 32 characters, which makes the boundary 4 + 7 + 32 = 43 long,
  // within the 70 that MIME allows. The random part makes it practically impossible for the
  // archive to contain the boundary.
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  const std::string boundary = "----quorvel" + id;
  std::string body;
  for (const auto& [name, value] : form.fields)
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + form.file_field + "\"; filename=\"" +
          UPLOAD_FILE_NAME + "\"\r\nContent-Type: application/zip\r\n\r\n";
  body.append(archive);
  body += "\r\n--" + boundary + "--\r\n";
  return {std::move(body), "multipart/form-data; boundary=" + boundary};
}

Json init_request_body(const StartupArchive& a) {
  return Json{{"arch", a.facts.arch},
              {"bundle_schema", BUNDLE_SCHEMA},
              {"category", "install_update"},
              {"client_request_id", a.client_request_id},
              {"distribution", "desktop"},
              {"os", a.facts.os},
              {"quorvel_version", a.facts.version},
              {"sha256", a.sha256},
              {"size", a.zip.size()}};
}

// --- One request over libcurl -------------------------------------------------

namespace {

// Shared by both libcurl callbacks during one transfer. When a callback aborts, libcurl reports an
// ordinary transfer error, so over_bound is what tells an oversized answer from a network failure.
struct Reading {
  ApiAnswer answer;
  bool over_bound = false;
};

// libcurl calls this once per header line and does not end the data with a zero byte. Returning
// anything other than len aborts the transfer.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<Reading*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // A status line starts a new response, for example after an interim 1xx one. Clearing the values
  // here means that only headers of the last response remain.
  if (core::starts_with(line, "HTTP/")) {
    r->answer.api_header.reset();
    r->answer.retry_after_header.reset();
    return len;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  const std::string name = core::to_lower_ascii(line.substr(0, colon));
  const std::string_view value = line.substr(colon + 1);
  if (name == "quorvel-diagnostics-api") r->answer.api_header = header_value(value);
  if (name == "retry-after") r->answer.retry_after_header = header_value(value);
  if (name == "content-length") {
    auto v = header_value(value);
    if (v && v->size() > 0) {
      // Refuses an answer by its declared length before the body arrives. A length that is missing
      // or unreadable passes here, and on_write then enforces the same bound on the bytes
      // received.
      auto n = plus_decimal(*v, UINT64_MAX);
      if (n && *n > MAX_ANSWER_BYTES) {
        r->over_bound = true;
        return 0;  // refused unread
      }
    }
  }
  return len;
}

size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<Reading*>(user);
  const size_t len = size * n;
  if (r->answer.body.size() + len > MAX_ANSWER_BYTES) {
    r->over_bound = true;
    return 0;
  }
  r->answer.body.append(data, len);
  return len;
}

std::vector<std::string> connect_to_entries() {
  std::vector<std::string> out;
  const std::string text = testseams::value("QUORVEL_TEST_CONNECT_TO", "");
  size_t at = 0;
  while (at < text.size()) {
    // Splits at each comma or space and skips empty pieces, so "a, b" gives "a" and "b": the piece
    // between the comma and the space has no length.
    size_t end = text.find_first_of(", ", at);
    if (end == std::string::npos) end = text.size();
    if (end > at) out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

}  // namespace

// An HTTP error status is still an ApiAnswer; UploadError here means that no usable answer
// arrived. request, errbuf, reading and both lists must stay alive until the transfer is done,
// because libcurl keeps pointers to them.
std::variant<ApiAnswer, UploadError> curl_exchange(const Outgoing& request) {
  static std::once_flag once;
  // Global initialisation must happen once, before the first handle, and is not guaranteed to be
  // thread-safe in every libcurl build.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* h = curl_easy_init();
  if (!h) return client_error("internal");
  Reading reading;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, ("Content-Type: " + request.content_type).c_str());
  if (request.content_type == "application/json") headers = curl_slist_append(headers, "Accept: application/json");
  // An empty "Expect:" stops libcurl from sending "Expect: 100-continue" and waiting for the reply
  // before a larger body.
  headers = curl_slist_append(headers, "Expect:");
  curl_slist* connect_to = nullptr;
  for (const std::string& e : connect_to_entries()) connect_to = curl_slist_append(connect_to, e.c_str());
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https,http");
  // Keeps libcurl from using signals for timeouts, which is needed when transfers run in a program
  // with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) curl_easy_setopt(h, CURLOPT_CAINFO, file);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) curl_easy_setopt(h, CURLOPT_CAPATH, dir);
  if (connect_to) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, request.total_timeout_s);
  // Redirects are not followed, so a 3xx status comes back as the answer and the body is not sent
  // to an address that was never checked.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, USER_AGENT);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
  // The explicit length is required because ZIP data contains zero bytes; without it libcurl would
  // measure the body with strlen.
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &reading);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reading);
  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  curl_slist_free_all(headers);
  curl_slist_free_all(connect_to);
  // Tested before rc, since a callback that stops the transfer also makes rc an error, which would
  // otherwise be reported as "network".
  if (reading.over_bound) return client_error("bad_response");
  if (rc != CURLE_OK) {
    if (rc == CURLE_OPERATION_TIMEDOUT) return client_error("timeout");
    // TLS backends report certificate trouble under different codes, so the message text is
    // searched as well as the one specific code.
    const std::string text = core::to_lower_ascii(std::string(curl_easy_strerror(rc)) + " " + errbuf);
    if (text.find("certificate") != std::string::npos || text.find("invalid peer") != std::string::npos ||
        rc == CURLE_PEER_FAILED_VERIFICATION)
      return client_error("tls");
    return client_error("network");
  }
  reading.answer.status = status;
  return std::move(reading.answer);
}

// --- Init, upload, completion ---------------------------------------------------

std::variant<std::string, UploadError> upload_archive(const StartupArchive& archive, const Target& target,
                                                      const SendIo& io) {
  const auto json_call = [&](const char* path, const Json& request, long timeout) {
    return io.exchange(Outgoing{target.base + path, "application/json", core::dump_compact(request), timeout});
  };
  // Init.
  auto init = json_call("/v1/reports/init", init_request_body(archive), INIT_TIMEOUT_S);
  if (auto* e = std::get_if<UploadError>(&init)) return *e;
  const ApiAnswer& a = std::get<ApiAnswer>(init);
  // parse_api_error checks the API version itself, so the separate check on the next line is only
  // needed for successful answers.
  if (a.status != 200 && a.status != 201) return parse_api_error(a);
  if (!check_api_version(a.api_header)) return client_error("api_incompatible");
  auto body = parse_object(a.body);
  if (!body) return client_error("bad_response");
  const Json& b = *body;
  // Comparing with Json(true) demands a real boolean; the number 1 or the string "true" does not
  // pass.
  if (!b.contains("report_id") || !b["report_id"].is_string() || !valid_report_id(b["report_id"].get<std::string>()) ||
      !b.contains("ok") || b["ok"] != Json(true))
    return client_error("bad_response");
  const std::string report_id = b["report_id"].get<std::string>();
  const Json state = b.contains("state") ? b["state"] : Json(nullptr);
  // The server already holds the finished report, so neither a token nor a ticket is needed.
  if (state == Json("complete")) return report_id;
  if (!b.contains("complete_token") || !is_hex64(b["complete_token"]) ||
      (state != Json("pending") && state != Json("verifying")))
    return client_error("bad_response");
  const std::string token = b["complete_token"].get<std::string>();
  // The ticket is validated for "verifying" too, although only "pending" goes on to upload.
  // Passing the archive size catches a limit that is too small before anything is sent.
  auto [form, refused] = validate_upload_ticket(a.body, target, archive.zip.size());
  if (refused) return *refused;

  // Upload.
  if (state == Json("pending")) {
    auto [payload, content_type] = multipart_body(*form, archive.zip);
    auto up = io.exchange(Outgoing{form->url, content_type, std::move(payload), UPLOAD_TIMEOUT_S});
    if (auto* e = std::get_if<UploadError>(&up)) return *e;
    const long s = std::get<ApiAnswer>(up).status;
    if (s < 200 || s > 299) {
      if (s >= 300 && s <= 399) return client_error("redirect_blocked");
      // These statuses mean the form itself was refused, so the code is final. "upload_denied" and
      // "upload_unavailable" below are retryable, as is "unexpected_response", which covers the
      // remaining statuses such as 404.
      if (s == 400 || s == 413 || s == 415 || s == 422) return client_error("upload_rejected");
      if (s == 401 || s == 403) return client_error("upload_denied");
      if (s >= 500 && s <= 599) return client_error("upload_unavailable");
      return client_error("unexpected_response");
    }
  }

  // Completion.
  const Json complete_request = {{"complete_token", token}, {"report_id", report_id}};
  // Holds the latest retryable failure. It supplies the next delay and becomes the result when the
  // attempts run out. Only the completion call is repeated in this loop, never the upload.
  std::optional<UploadError> remembered;
  for (int attempt = 1; attempt <= COMPLETE_ATTEMPTS; ++attempt) {
    if (attempt > 1) {
      // Without a server delay the waits before attempts 2, 3 and 4 are 1, 2 and 4 seconds. A
      // server delay replaces them but is capped: 30 becomes 10 seconds, and 0 means no sleep.
      int64_t wait_ms = (int64_t{1} << (attempt - 2)) * 1000;
      if (remembered && remembered->retry_after) wait_ms = std::min(*remembered->retry_after, COMPLETE_WAIT_CAP_S) * 1000;
      if (wait_ms > 0) io.sleep_ms(wait_ms);
    }
    auto done = json_call("/v1/reports/complete", complete_request, COMPLETE_TIMEOUT_S);
    if (auto* e = std::get_if<UploadError>(&done)) {
      if (e->code == "network" || e->code == "timeout") {
        remembered = *e;
        continue;
      }
      return *e;
    }
    const ApiAnswer& c = std::get<ApiAnswer>(done);
    if (c.status == 200) {
      if (!check_api_version(c.api_header)) return client_error("api_incompatible");
      auto cb = parse_object(c.body);
      if (!cb || !cb->contains("ok") || (*cb)["ok"] != Json(true) || !cb->contains("state") ||
          (*cb)["state"] != Json("complete") || !cb->contains("report_id") || (*cb)["report_id"] != Json(report_id))
        return client_error("bad_response");
      const Json& sha = cb->contains("sha256") ? (*cb)["sha256"] : Json(nullptr);
      const Json& size = cb->contains("size") ? (*cb)["size"] : Json(nullptr);
      // The sign is checked before the value is read as unsigned, as a negative number would
      // otherwise turn into a huge one.
      const bool size_ok = (size.is_number_unsigned() || (size.is_number_integer() && size.get<int64_t>() >= 0)) &&
                           size.get<uint64_t>() == archive.zip.size();
      if (!sha.is_string() || sha.get<std::string>() != archive.sha256 || !size_ok)
        return client_error("digest_mismatch");
      return report_id;
    }
    const std::string code = api_error_code(c);
    if (c.status == 409 && code == "in_progress") {
      // The server is still working on the report. The error is stored with its own delay, so a
      // Retry-After header on this answer controls the next wait.
      remembered = client_error("unexpected_response");
      remembered->retry_after = parse_retry_after(c.retry_after_header);
      continue;
    }
    // An earlier attempt may have succeeded while its answer was lost, so this conflict counts as
    // success.
    if (c.status == 409 && code == "already_complete") return report_id;
    UploadError e = parse_api_error(c);
    if (e.code == "upload_missing") {
      remembered = e;
      continue;
    }
    return e;
  }
  return remembered ? *remembered : client_error("unexpected_response");
}

}  // namespace quorvel::shell::shell_report

/*
 * Reads a release manifest, decides whether it offers an update, downloads the archive, verifies
 * it and hands over to the installer inside it. Check and Download receive the callbacks of a
 * transfer: head and body gather bytes or record a refusal, on_end turns that into one result, and
 * take moves it out, so take needs a finished transfer and is called once. The Release built from
 * the manifest carries the settings, URL and signature on to the download. Installation accepts a
 * VerifiedInstaller, unpacks it into an owned temporary folder, starts the installer and ends the
 * process, so install returns only on failure.
 */
#include "updatefacility.h"

#include "minisign.h"

#include "core/json.h"
#include "core/ownedtemp.h"
#include "core/process.h"
#include "core/strutil.h"

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace quorvel::shell::updatefacility {

using core::Json;

namespace {

FacilityError err(ErrorClass cls, std::string text) { return FacilityError{cls, std::move(text)}; }

// Reads one number of a version: digits only, no leading zero except "0" itself. On failure `out`
// may hold a partial value, so callers must drop it.
bool numeric_part(std::string_view s, uint64_t& out) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    // Tests before multiplying, so the sum cannot wrap: 18446744073709551615 still passes, while a
    // last digit of 6 finds 1844674407370955161 above the limit of 1844674407370955160 and is
    // refused.
    if (out > (UINT64_MAX - static_cast<uint64_t>(c - '0')) / 10) return false;
    out = out * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

bool identifier_ok(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
  return true;
}

// The empty text is not a number, hence the test at the end.
bool all_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return !s.empty();
}

// Only the syntax is judged and nothing is fetched. With no flags set, libcurl refuses a URL
// without a scheme or with one it does not support.
bool url_parses(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return false;
  bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  curl_url_cleanup(u);
  return ok;
}

// Days from 1970-01-01 to a Gregorian date, counted in 400-year eras of 146097 days. For
// 1970-01-01 the year becomes 1969, era 4, year of era 369, day of year 306 and day of era 135080;
// 4 * 146097 + 135080 - 719468 is 0.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years are taken to start in March, so the leap day falls at the end of a year and the month
  // formula needs no special case for it.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

// Accepts exactly three numbers with optional pre-release and build parts; anything else, such as
// "1.2" or "v1.2.3", gives none.
std::optional<Version> parse_version(std::string_view text) {
  std::string_view core_part = text;
  // The build part is cut off first because it may itself hold a '-': in "1.2.3+a-b" the dash must
  // not start a pre-release. It is checked but not stored, so it plays no part in comparisons.
  if (size_t plus = core_part.find('+'); plus != std::string_view::npos) {
    std::string_view build = core_part.substr(plus + 1);
    for (const auto& id : core::split(build, '.'))
      if (!identifier_ok(id)) return std::nullopt;
    core_part = core_part.substr(0, plus);
  }
  Version v;
  if (size_t dash = core_part.find('-'); dash != std::string_view::npos) {
    for (const auto& id : core::split(core_part.substr(dash + 1), '.')) {
      // A purely numeric identifier may not have a leading zero: "01" is refused, "0" and "01a"
      // pass. compare_versions relies on this when it compares numbers by length.
      if (!identifier_ok(id) || (all_digits(id) && id.size() > 1 && id[0] == '0')) return std::nullopt;
      v.pre.push_back(id);
    }
    core_part = core_part.substr(0, dash);
  }
  auto nums = core::split(core_part, '.');
  if (nums.size() != 3 || !numeric_part(nums[0], v.major) || !numeric_part(nums[1], v.minor) ||
      !numeric_part(nums[2], v.patch))
    return std::nullopt;
  return v;
}

// Returns -1, 0 or 1 by semantic version precedence.
int compare_versions(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // With equal numbers, a version without a pre-release part is the higher one: 1.0.0-rc.1 comes
  // before 1.0.0.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const std::string &x = a.pre[i], &y = b.pre[i];
    const bool nx = all_digits(x), ny = all_digits(y);
    if (nx && ny) {
      // Numbers are compared as text, so they cannot overflow. Without leading zeros the longer
      // one is larger: in rc.2 against rc.10 the lengths 1 and 2 decide, and equal lengths compare
      // digit by digit.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (x != y) return x < y ? -1 : 1;
    } else if (nx != ny) {
      // A numeric identifier ranks below one with letters: 1.0.0-1 comes before 1.0.0-alpha.
      return nx ? -1 : 1;
    } else if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  // All shared identifiers are equal, so the version with more of them is higher: rc comes before
  // rc.1.
  if (a.pre.size() != b.pre.size()) return a.pre.size() < b.pre.size() ? -1 : 1;
  return 0;
}

// Gives the moment in Unix seconds and a normalised text, or none when the form or the calendar
// date is wrong. For example "2024-05-01 08:00:00.250+02:00" counts as 06:00 UTC and is written
// "2024-05-01T08:00:00.25+02:00".
std::optional<Rfc3339> parse_rfc3339(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|±HH:MM)
  auto digits = [&](size_t at, size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, se;
  // The length test comes before the separators are indexed: 19 characters of date and time plus
  // at least one for the zone. The first digits call checks its own bounds, so short input is
  // refused there.
  if (!digits(0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' || !digits(8, 2, d) ||
      (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(11, 2, h) || s[13] != ':' || !digits(14, 2, mi) ||
      s[16] != ':' || !digits(17, 2, se))
    return std::nullopt;
  static const int month_days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // February is listed with 29 days and the leap test removes the 29th in other years. Second 60
  // is let through as a leap second.
  if (mo < 1 || mo > 12 || d < 1 || d > month_days[mo - 1] || (mo == 2 && d == 29 && !leap) || h > 23 || mi > 59 ||
      se > 60)
    return std::nullopt;
  size_t at = 19;
  std::string frac;
  if (at < s.size() && s[at] == '.') {
    size_t start = ++at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    // A dot must be followed by at least one digit.
    if (at == start) return std::nullopt;
    frac = std::string(s.substr(start, at - start));
  }
  if (at >= s.size()) return std::nullopt;
  int offset = 0;
  std::string zone;
  if ((s[at] == 'Z' || s[at] == 'z') && at + 1 == s.size()) {
    zone = "Z";
  } else if ((s[at] == '+' || s[at] == '-') && at + 6 == s.size() && s[at + 3] == ':') {
    int oh, om;
    if (!digits(at + 1, 2, oh) || !digits(at + 4, 2, om) || oh > 23 || om > 59) return std::nullopt;
    // The sign covers hours and minutes together: -03:30 is -12600 seconds. An offset of zero in
    // either sign is written as "Z".
    offset = (oh * 60 + om) * 60 * (s[at] == '-' ? -1 : 1);
    zone = offset == 0 ? "Z" : std::string(s.substr(at, 6));
  } else {
    return std::nullopt;
  }
  Rfc3339 out;
  // The local time less its offset is UTC. A leap second counts as second 59 here, while the text
  // below keeps the 60.
  out.unix_seconds = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
                     mi * 60 + std::min(se, 59) - offset;
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  out.text = std::string(s.substr(0, 10)) + "T" + std::string(s.substr(11, 8)) + (frac.empty() ? "" : "." + frac) + zone;
  return out;
}

// Turns the manifest into a Release, NoRelease or an error whose class tells what was wrong. The
// version is judged first, and the remaining fields are looked at only when there is something to
// offer.
CheckResult read_manifest(std::string_view body, const Settings& settings) {
  auto parsed = core::try_parse_json(body);
  if (!parsed || !parsed->is_object()) return err(ErrorClass::Json, "the manifest is not a JSON object");
  const Json& m = *parsed;
  if (!m.contains("version") || !m["version"].is_string())
    return err(ErrorClass::Json, "the manifest has no text field `version`");
  const std::string version = m["version"].get<std::string>();
  auto offered = parse_version(version);
  if (!offered) return err(ErrorClass::Version, "the manifest's version `" + version + "` is not a semantic version");
  auto current = parse_version(settings.current_version);
  if (!current) return err(ErrorClass::Version, "the running version is not a semantic version");
  const int cmp = compare_versions(*offered, *current);
  // An older or equal version ends here, so a manifest with nothing new is no error even when it
  // lacks this platform. Equal versions go on only when the settings accept them; as build parts
  // are not compared, 1.2.0+b equals 1.2.0.
  if (cmp < 0 || (cmp == 0 && !settings.accept_same_version)) return NoRelease{};

  Release r;
  // The version is kept as written, build part included, because verify_installer later looks for
  // it in the signature's comment.
  r.version = version;
  r.settings = settings;
  r.target = settings.target;
  r.raw_json = std::string(body);
  // Absent and null mean the same for `notes` and `pub_date`; another type is an error, not an
  // ignored field.
  if (m.contains("notes") && !m["notes"].is_null()) {
    if (!m["notes"].is_string()) return err(ErrorClass::Json, "the manifest's `notes` is not a text");
    r.notes = m["notes"].get<std::string>();
  }
  if (m.contains("pub_date") && !m["pub_date"].is_null()) {
    if (!m["pub_date"].is_string()) return err(ErrorClass::Json, "the manifest's `pub_date` is not a text");
    auto date = parse_rfc3339(m["pub_date"].get<std::string>());
    if (!date) return err(ErrorClass::Other, "the manifest's `pub_date` is not an RFC 3339 date");
    r.pub_unix = date->unix_seconds;
    r.date = date->text;
  }
  if (!m.contains("platforms") || !m["platforms"].is_object())
    return err(ErrorClass::Json, "the manifest has no object field `platforms`");
  const Json& platforms = m["platforms"];
  // A missing platform has its own error class, apart from a malformed entry, so that callers can
  // tell the two cases apart.
  if (!platforms.contains(settings.target))
    return err(ErrorClass::TargetNotFound,
               "the platform `" + settings.target + "` was not found on the response `platforms` object");
  const Json& entry = platforms[settings.target];
  if (!entry.is_object() || !entry.contains("url") || !entry["url"].is_string() || !entry.contains("signature") ||
      !entry["signature"].is_string())
    return err(ErrorClass::Json, "the platform entry needs the texts `url` and `signature`");
  r.download_url = entry["url"].get<std::string>();
  r.signature = entry["signature"].get<std::string>();
  // The URL is tested now, so a bad one fails the check instead of the later download.
  if (!url_parses(r.download_url)) return err(ErrorClass::Url, "the installer URL does not parse: " + r.download_url);
  return r;
}

FacilityError client_error(const httpclient::Error& e) {
  switch (e.cls) {
    case httpclient::Error::Class::Timeout: return err(ErrorClass::HttpTimeout, e.text);
    case httpclient::Error::Class::Status: return err(ErrorClass::HttpStatus, e.text);
    case httpclient::Error::Class::Decode: return err(ErrorClass::HttpDecode, e.text);
    case httpclient::Error::Class::Other: break;
  }
  // Reached by the class Other, which carries on as a general HTTP error with its text kept.
  return err(ErrorClass::Http, e.text);
}

namespace {

// Shared by the check and the download, so both follow the same time limits, redirect settings and
// user agent.
httpclient::Request request_for(const Settings& s, const std::string& url, const char* accept) {
  httpclient::Request r;
  r.url = url;
  r.headers = {std::string("Accept: ") + accept};
  r.user_agent = "quorvel-desktop/" + s.current_version;
  r.connect_timeout = s.connect_limit;
  r.total_timeout = s.request_limit;
  r.redirects = s.redirects;
  r.redirect_base = s.redirect_base;
  r.max_redirects = 10;
  return r;
}

}  // namespace

Check::Check(httpclient::Loop& loop, Settings settings) : settings_(std::move(settings)) {
  if (settings_.endpoint.rfind("https://", 0) != 0) {
    result_ = err(ErrorClass::Other, "the endpoint does not use a secure transport: " + settings_.endpoint);
    return;
  }
  auto request = request_for(settings_, settings_.endpoint, "application/json");
  request.https_only = true;
  // Started last, when the settings and the request are complete, as the callbacks work on this
  // object's members.
  transfer_ = loop.start(request, *this);
}

// Needs a result to be present: the optional is read without a test, and its content is moved out.
CheckResult Check::take() { return std::move(*result_); }

bool Check::on_head(const httpclient::Head& head) {
  // Each status outside 200 to 299 counts as no release found. The reason is stored in refused_
  // because returning false only tells the transfer to stop.
  if (head.status < 200 || head.status > 299) {
    refused_ = err(ErrorClass::ReleaseNotFound, NO_RELEASE_TEXT);
    return false;
  }
  return true;
}

bool Check::on_body(std::string_view piece) {
  // The bound is tested before the piece is added, so the buffer never grows past it; a manifest
  // of exactly the maximum size is still accepted.
  if (body_.size() + piece.size() > MAX_MANIFEST_BYTES) {
    refused_ = err(ErrorClass::Other, "the manifest is larger than 1 MiB");
    return false;
  }
  body_.append(piece);
  return true;
}

void Check::on_end(const std::optional<httpclient::Error>& error) {
  // The stored refusal goes first, since it holds the real reason and an error that comes with it
  // would only describe the stopped transfer. The text must be UTF-8 before the JSON parser sees
  // it.
  if (refused_) result_ = *refused_;
  else if (error) result_ = client_error(*error);
  else if (!core::is_utf8(body_)) result_ = err(ErrorClass::HttpDecode, "the manifest is not UTF-8 text");
  else result_ = read_manifest(body_, settings_);
}

// Takes the bytes by value and moves them into the result, so a large archive is not copied again
// once it has passed.
std::variant<VerifiedInstaller, FacilityError> verify_installer(std::string bytes, std::string_view pubkey,
                                                                std::string_view signature, std::string_view version) {
  std::string comment;
  if (auto bad = minisign::verify(pubkey, signature, bytes, &comment)) {
    ErrorClass cls = bad->what == minisign::Error::What::Base64 ? ErrorClass::Base64
                     : bad->what == minisign::Error::What::Utf8 ? ErrorClass::Utf8
                                                                : ErrorClass::Signature;
    return err(cls, bad->text);
  }
  // A valid signature alone is not enough: the signed comment must also name the offered version,
  // or a correctly signed archive of another release could be passed off as this one.
  if (!minisign::names_version(comment, version))
    return err(ErrorClass::Signature, "the signature's trusted comment does not name version " + std::string(version));
  return VerifiedInstaller(std::move(bytes));
}

Download::Download(httpclient::Loop& loop, const Release& release, OnChunk on_chunk, std::function<void()> on_finished)
    : release_(release), on_chunk_(std::move(on_chunk)), on_finished_(std::move(on_finished)) {
  transfer_ = loop.start(request_for(release_.settings, release_.download_url, "application/octet-stream"), *this);
}

std::variant<VerifiedInstaller, FacilityError> Download::take() { return std::move(*result_); }

bool Download::on_head(const httpclient::Head& head) {
  if (head.status < 200 || head.status > 299) {
    refused_ = err(ErrorClass::DownloadStatus, DOWNLOAD_STATUS_TEXT + std::to_string(head.status));
    return false;
  }
  content_length_ = head.content_length;
  // A declared size over the bound is refused before any of the body is kept. Without a declared
  // size only the running count in on_body protects the limit.
  if (content_length_ && *content_length_ > MAX_INSTALLER_BYTES) {
    refused_ = err(ErrorClass::Other, "the installer declares " + std::to_string(*content_length_) +
                                          " bytes, more than the 256 MiB an update may have");
    return false;
  }
  // The declared size, within the bound, is room taken at once.
  if (content_length_) body_.reserve(static_cast<size_t>(*content_length_));
  return true;
}

bool Download::on_body(std::string_view piece) {
  // The bytes received are counted as well, because the declared size may be absent or wrong.
  if (body_.size() + piece.size() > MAX_INSTALLER_BYTES) {
    refused_ = err(ErrorClass::Other, "the installer is larger than the 256 MiB an update may have");
    return false;
  }
  // Progress is told the size of this piece, not the sum, together with the declared total when
  // there is one.
  on_chunk_(piece.size(), content_length_);
  body_.append(piece);
  return true;
}

void Download::on_end(const std::optional<httpclient::Error>& error) {
  if (refused_) {
    result_ = *refused_;
  } else if (error) {
    result_ = client_error(*error);
  } else {
    // Signals that all bytes have arrived; the verification comes after it, so the callback says
    // nothing about whether the archive is good.
    on_finished_();
    result_ = verify_installer(std::move(body_), release_.settings.pubkey, release_.signature, release_.version);
  }
  // Gives the buffer back even after a refusal or an error, when it may still hold a large part of
  // an archive.
  body_ = std::string();
}

// --- Installation -----------------------------------------------------------

namespace {

// Owns one file descriptor and closes it at the end of its life; -1 means none. It can be moved
// but not copied, so a descriptor has one owner.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // The source is set to -1, otherwise both objects would close the same number.
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
};

// Reads errno, so it must be called before anything else that could change it.
FacilityError io_error(const std::string& what) {
  return err(ErrorClass::Other, what + ": " + std::strerror(errno));
}

// A write may take only part of the data, so the loop goes on from where it stopped; an
// interrupted call is repeated.
bool write_all(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The member's name split into its folders and its own name; none when it
// is absolute or holds "..", "." or empty parts.
std::optional<std::vector<std::string>> member_parts(std::string name, bool folder) {
  while (name.rfind("./", 0) == 0) name.erase(0, 2);
  if (folder)
    while (!name.empty() && name.back() == '/') name.pop_back();
  if (name.empty()) return std::vector<std::string>{};
  if (name.front() == '/') return std::nullopt;
  auto parts = core::split(name, '/');
  for (const auto& p : parts)
    if (p.empty() || p == "." || p == "..") return std::nullopt;
  return parts;
}

// Opens (making it when missing) the folder `name` below `parent`, never
// through a link.
std::optional<Fd> open_folder(int parent, const std::string& name) {
  // An existing name is no error yet: the open below decides, and it fails when the name is a link
  // or not a folder.
  if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return Fd(fd);
}

// Unpacks the archive below the open folder `root`. It stops at the first member it does not
// accept and leaves what is already written for the caller to remove.
std::optional<FacilityError> unpack(const std::string& bytes, int root) {
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return err(ErrorClass::Other, std::string("the update is not a .tar.gz archive: ") + archive_error_string(a.get()));
  uint64_t total = 0;
  archive_entry* entry = nullptr;
  for (;;) {
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK)
      return err(ErrorClass::Other, std::string("the update archive is damaged: ") + archive_error_string(a.get()));
    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name ? raw_name : "";
    const mode_t type = archive_entry_filetype(entry);
    // Hard links are asked for separately from the file type. With links and special files
    // refused, no member can lead a later one out of the folder.
    if (archive_entry_hardlink(entry) || archive_entry_symlink(entry) || (type != AE_IFREG && type != AE_IFDIR))
      return err(ErrorClass::Other, "the update archive holds a member that is not a file or folder: " + name);
    auto parts = member_parts(name, type == AE_IFDIR);
    if (!parts || (parts->empty() && type != AE_IFDIR))
      return err(ErrorClass::Other, "the update archive holds a member outside its folder: " + name);
    if (parts->empty()) continue;  // the archive's own top folder
    // Every folder on the way, made or opened without following a link.
    std::vector<Fd> chain;
    int parent = root;
    // For a file the last part is its own name, so only the parts before it are folders: "a/b/c"
    // opens a and b.
    const size_t folders = type == AE_IFDIR ? parts->size() : parts->size() - 1;
    for (size_t i = 0; i < folders; ++i) {
      auto next = open_folder(parent, (*parts)[i]);
      if (!next) return io_error("unpacking " + name);
      // The chain keeps each descriptor open while `parent` holds its bare number. Moving an Fd
      // when the vector grows keeps the number valid.
      chain.push_back(std::move(*next));
      parent = chain.back().fd;
    }
    if (type == AE_IFDIR) continue;
    const la_int64_t declared = archive_entry_size(entry);
    // The declared size is tested before the file is created; the count of real data below
    // enforces the same limit across all members.
    if (declared < 0 || total + static_cast<uint64_t>(declared) > MAX_INSTALLER_BYTES)
      return err(ErrorClass::Other, "the update unpacks to more than 256 MiB");
    // Of the archive's permissions only the owner's execute bit counts: 0755 becomes 0700 and 0644
    // becomes 0600.
    const mode_t mode = (archive_entry_perm(entry) & 0100) ? 0700 : 0600;
    // O_EXCL makes a second member with the same name an error instead of overwriting the first.
    Fd out(::openat(parent, parts->back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (out.fd < 0) return io_error("unpacking " + name);
    for (;;) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      int r = archive_read_data_block(a.get(), &block, &size, &offset);
      if (r == ARCHIVE_EOF) break;
      if (r != ARCHIVE_OK)
        return err(ErrorClass::Other, std::string("the update archive is damaged: ") + archive_error_string(a.get()));
      total += size;
      if (total > MAX_INSTALLER_BYTES) return err(ErrorClass::Other, "the update unpacks to more than 256 MiB");
      // Blocks carry their own offset, as a sparse file may leave gaps between them, so the
      // position is set before each write.
      if (::lseek(out.fd, offset, SEEK_SET) < 0 || !write_all(out.fd, static_cast<const char*>(block), size))
        return io_error("unpacking " + name);
    }
  }
  return std::nullopt;
}

}  // namespace

// Uses the same root and prefix as install, so leftovers are found only while TMPDIR leads to the
// same place.
void sweep_update_folders() { core::sweep_owned_dirs(temp_root(), UPDATE_FOLDER_PREFIX); }

fs::path temp_root() {
  if (auto t = core::env_nonempty("TMPDIR")) return *t;
  return "/tmp";
}

// Makes the update folder, stores the archive in it and unpacks it into "app". On success the
// folder belongs to the caller; the failures after its creation remove it here.
std::variant<Prepared, FacilityError> prepare_installation(const VerifiedInstaller& installer,
                                                           const fs::path& temp_root) {
  auto made = core::make_owned_dir(temp_root, UPDATE_FOLDER_PREFIX);
  if (!made) return io_error("making the update folder");
  const fs::path folder = *made;
  auto cleanup = [&] {
    std::error_code ec;
    fs::remove_all(folder, ec);
  };
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.fd < 0) {
    cleanup();
    return io_error("opening the update folder");
  }
  {
    // The inner block closes the stored archive before the unpacking begins.
    Fd out(::openat(dir.fd, "update.tar.gz", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.fd < 0 || !write_all(out.fd, installer.bytes().data(), installer.bytes().size())) {
      // The message is built before the cleanup, whose own calls may change errno.
      auto e = io_error("writing the installer");
      cleanup();
      return e;
    }
  }
  // Unpacking into a folder of its own keeps the members apart from the stored archive, whatever
  // their names.
  auto app = open_folder(dir.fd, "app");
  if (!app) {
    auto e = io_error("making the unpack folder");
    cleanup();
    return e;
  }
  // Reads the verified bytes in memory, not the file just written, so a change to that file cannot
  // alter what is unpacked.
  if (auto bad = unpack(installer.bytes(), app->fd)) {
    cleanup();
    return *bad;
  }
  struct stat st {};
  // The installer must be a regular file itself, not a link, and executable for its owner; the bit
  // comes from the archive's permissions as unpack kept them.
  if (::fstatat(app->fd, INSTALLER_NAME, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
      !(st.st_mode & S_IXUSR)) {
    cleanup();
    return err(ErrorClass::Other, std::string("the update has no executable ") + INSTALLER_NAME + " at its top");
  }
  return Prepared{folder, folder / "app" / INSTALLER_NAME};
}

// Ends the process when the installer has been started, so callers must have saved their state or
// do it in before_exit. A return means the installation did not begin.
FacilityError install(const VerifiedInstaller& installer, const fs::path& install_dir,
                      const std::function<void()>& before_exit) {
  auto prepared = prepare_installation(installer, temp_root());
  // Nothing is left to remove here, as prepare_installation has already cleaned up after its own
  // failure.
  if (auto* e = std::get_if<FacilityError>(&prepared)) return *e;
  const Prepared& p = std::get<Prepared>(prepared);
  // In the script "quorvel-update" is $0 and the folder is $1. After the shift "$@" is the
  // installer with its options, and its status is kept across the removal and returned.
  core::SpawnOptions o;
  // The installer runs under a small shell that removes the update folder
  // once the installer has ended (the folder and the installer are passed
  // as arguments, never as script text); the shell is recorded as an owner
  // of the folder, so that a later start leaves the folder alone while it
  // runs and sweeps it when it was killed.
  o.argv = {"/bin/sh", "-c", "folder=$1; shift; \"$@\"; status=$?; rm -rf -- \"$folder\"; exit $status",
            "quorvel-update", p.folder.string(), p.installer.string(), "--passive", "--install-dir",
            install_dir.string(), "--restart"};
  o.stdin_mode = core::Stdio::Null;
  o.stdout_mode = core::Stdio::Inherit;
  o.stderr_mode = core::Stdio::Inherit;
  o.cwd = p.folder.string();
  // The installer outlives the shell.
  o.new_session = true;
  try {
    // The owner can be recorded only after the start, as the child's process number is not known
    // before.
    core::Process child = core::Process::spawn(o);
    core::add_owner(p.folder, child.pid());
  } catch (const std::exception& e) {
    std::error_code ec;
    fs::remove_all(p.folder, ec);
    return err(ErrorClass::Other, std::string("the installer could not be started: ") + e.what());
  }
  // An empty function is allowed. It runs only once the installer has been started, so a failed
  // start does not trigger it.
  if (before_exit) before_exit();
  // _exit runs no destructors or exit handlers and does not write out buffered output, so both
  // streams are flushed by hand.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(0);
}

}  // namespace quorvel::shell::updatefacility

/*
 * Finds, downloads and installs new versions from two sources, a mirror and a code host, and
 * offers this to the main window as three commands. A check leaves the first usable release in
 * UpdateState's pending slot; a download or install reads the slot, plans an order of sources and
 * hands each in turn to download_candidate. There one lane fetches from the current source while a
 * second may probe the other, and ProgressRelay shows the page one stream. The pending lock is
 * held throughout each command's work, so an overlapping one gets BUSY. Network and clock sit
 * behind UpdateIo.
 */
#include "app_update.h"

#include "acl.h"
#include "launchstate.h"
#include "shellpaths.h"

#include "core/atomicio.h"
#include "core/process.h"
#include "core/strutil.h"
#include "core/testseams.h"

#include <curl/curl.h>
#include <stdlib.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <thread>

namespace quorvel::shell::app_update {

using core::Json;
using namespace std::chrono;

namespace {

// One "[updater] " line, written whole.
void log_line(const std::string& text) {
  std::string line = "[updater] " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

int64_t to_ms(Duration d) { return duration_cast<milliseconds>(d).count(); }

template <class T>
bool contains(const std::vector<T>& v, const T& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// Stops at the top instead of wrapping, because a count that fell back to 0 would look like a
// release that was not yet tried.
uint32_t sat_inc(uint32_t v) { return v == std::numeric_limits<uint32_t>::max() ? v : v + 1; }

// A subtraction that sticks at the limits. It can overflow upward just when b is negative, so the
// sign of b picks the limit: 5 minus the smallest int64_t gives the largest one. Times in the
// record and the manifest come from outside, so extreme values have to be survived.
int64_t sat_sub(int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? std::numeric_limits<int64_t>::max()
                                                       : std::numeric_limits<int64_t>::min();
  return out;
}

}  // namespace

const char* source_json(UpdateSource s) { return s == UpdateSource::Mirror ? "mirror" : "github"; }
const char* source_log(UpdateSource s) { return s == UpdateSource::Mirror ? "Mirror" : "Github"; }

// --- Attempts and errors ---------------------------------------------------

const char* kind_json(AttemptKind k) {
  switch (k) {
    case AttemptKind::Network: return "network";
    case AttemptKind::Timeout: return "timeout";
    case AttemptKind::Stalled: return "stalled";
    case AttemptKind::Http: return "http";
    case AttemptKind::BadManifest: return "bad_manifest";
    case AttemptKind::Signature: return "signature";
    case AttemptKind::NotOnMirror: return "not_on_mirror";
    case AttemptKind::VersionMismatch: return "version_mismatch";
    case AttemptKind::Other: return "other";
  }
  // Reached when the value matches no enumerator. The switch has no default, so a compiler can
  // still warn about a kind added without a name.
  return "other";
}

namespace {

const char* kind_name(AttemptKind k) {
  switch (k) {
    case AttemptKind::Network: return "Network";
    case AttemptKind::Timeout: return "Timeout";
    case AttemptKind::Stalled: return "Stalled";
    case AttemptKind::Http: return "Http";
    case AttemptKind::BadManifest: return "BadManifest";
    case AttemptKind::Signature: return "Signature";
    case AttemptKind::NotOnMirror: return "NotOnMirror";
    case AttemptKind::VersionMismatch: return "VersionMismatch";
    case AttemptKind::Other: return "Other";
  }
  return "Other";
}

const char* stage_json(AttemptStage s) {
  return s == AttemptStage::Check ? "check" : s == AttemptStage::Download ? "download" : "install";
}
const char* stage_log(AttemptStage s) {
  return s == AttemptStage::Check ? "Check" : s == AttemptStage::Download ? "Download" : "Install";
}

}  // namespace

Json attempt_json(const Attempt& a) {
  return Json{{"source", source_json(a.source)}, {"stage", stage_json(a.stage)}, {"kind", kind_json(a.kind)}};
}

std::string attempt_log(const Attempt& a) {
  return std::string("Attempt { source: ") + source_log(a.source) + ", stage: " + stage_log(a.stage) +
         ", kind: " + kind_name(a.kind) + " }";
}

// Lists the attempts in the order they were made. The facility's own error text is left out; it
// goes to the log where the failure is handled.
Json UpdateError::json() const {
  Json list = Json::array();
  for (const Attempt& a : attempts) list.push_back(attempt_json(a));
  return Json{{"code", code}, {"attempts", list}};
}

// Folds the facility's error classes into the kinds the page knows. Base64 and Utf8 errors count
// as Signature, while version, JSON, address and missing-target errors count as BadManifest. The
// transfer code relies on this too, as it keeps the kind and drops the error.
AttemptKind classify_failure(const FacilityError& e) {
  using C = updatefacility::ErrorClass;
  switch (e.cls) {
    case C::HttpTimeout: return AttemptKind::Timeout;
    case C::HttpStatus: return AttemptKind::Http;
    case C::HttpDecode: return AttemptKind::BadManifest;
    case C::Http: return AttemptKind::Network;
    case C::ReleaseNotFound:
    case C::DownloadStatus: return AttemptKind::Http;
    case C::Version:
    case C::Json:
    case C::Url:
    case C::TargetNotFound: return AttemptKind::BadManifest;
    case C::Signature:
    case C::Base64:
    case C::Utf8: return AttemptKind::Signature;
    case C::Other: return AttemptKind::Other;
  }
  return AttemptKind::Other;
}

// --- Download policy and stages ---------------------------------------------

DownloadPolicy download_policy() {
  // Filled by position, so the values must follow the order in which DownloadPolicy declares its
  // fields. The two bare numbers are the minimum speeds, in bytes per second like the results of
  // transfer_speed.
  return DownloadPolicy{seconds(10), seconds(10), seconds(30), 262144, seconds(15), seconds(10),
                        seconds(180), seconds(8), 262144, seconds(8), seconds(120)};
}

const char* stage_name(Stage s) { return s == Stage::Probe ? "Probe" : s == Stage::Trial ? "Trial" : "Steady"; }

// --- Endpoints ----------------------------------------------------------------

std::optional<std::string> origin_of(const std::string& url) {
  // libcurl splits the address, and scheme, host and port are put together again without path or
  // query. A port that is not written is not reported, so it stays out of the origin. Text that
  // does not parse, or has no host, gives nothing.
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<std::string> out;
  char *scheme = nullptr, *host = nullptr, *port = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host && *host) {
    std::string o = std::string(scheme) + "://" + host;
    if (curl_url_get(u, CURLUPART_PORT, &port, 0) == CURLUE_OK && port) o += std::string(":") + port;
    out = o;
  }
  // The pointers start as null and curl_free accepts null, so this one cleanup also serves the
  // cases where a step above failed.
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  return out;
}

std::optional<UpdaterEndpoints> read_updater_endpoints(const appcontext::AppContext& context) {
  const Json& plugins = context.config.plugins;
  // A missing or wrongly shaped setting gives nothing rather than an exception, which the commands
  // report as CONFIG_MISSING.
  if (!plugins.is_object() || !plugins.contains("updater") || !plugins["updater"].is_object()) return std::nullopt;
  const Json& u = plugins["updater"];
  if (!u.contains("endpoints") || !u["endpoints"].is_array() || u["endpoints"].empty() ||
      !u["endpoints"][0].is_string())
    return std::nullopt;
  UpdaterEndpoints e;
  e.code_host_url = u["endpoints"][0].get<std::string>();
  // The code host's address must have a readable origin, though the origin itself is not kept. The
  // mirror's is kept below, because check_manifest compares download addresses with it.
  if (!origin_of(e.code_host_url)) return std::nullopt;
  e.mirror_url = testseams::value(MIRROR_SEAM, MIRROR_MANIFEST_URL);
  auto origin = origin_of(e.mirror_url);
  if (!origin) return std::nullopt;
  e.mirror_origin = *origin;
  return e;
}

// Asks for more than read_updater_endpoints does: the public key must also be present and not
// blank after trimming.
bool updater_configured(const appcontext::AppContext& context) {
  const Json& plugins = context.config.plugins;
  if (!plugins.is_object() || !plugins.contains("updater") || !plugins["updater"].is_object()) return false;
  const Json& u = plugins["updater"];
  if (!u.contains("pubkey") || !u["pubkey"].is_string() || core::trim(u["pubkey"].get<std::string>()).empty())
    return false;
  return read_updater_endpoints(context).has_value();
}

updatefacility::Settings configure_facility(const appcontext::AppContext& context, const UpdaterEndpoints& endpoints,
                                            UpdateSource source, Duration request_limit, Duration connect_limit,
                                            bool accept_same_version) {
  updatefacility::Settings s;
  s.endpoint = source == UpdateSource::Mirror ? endpoints.mirror_url : endpoints.code_host_url;
  s.pubkey = core::json_str(context.config.plugins.value("updater", Json::object()), "pubkey");
  s.current_version = context.package.version.text();
  s.request_limit = duration_cast<milliseconds>(request_limit);
  s.connect_limit = duration_cast<milliseconds>(connect_limit);
  // Redirects from the mirror must stay on the host and port of its manifest address. For the code
  // host the redirect setting keeps its default.
  if (source == UpdateSource::Mirror) {
    s.redirects = httpclient::Redirects::SameHostAndPort;
    s.redirect_base = endpoints.mirror_url;
  }
  s.accept_same_version = accept_same_version;
  return s;
}

std::optional<std::string> check_manifest(std::string_view raw, std::string_view platform_key,
                                          std::string_view mirror_origin) {
  // Returns a code for the first test that fails and nothing when the manifest can be used.
  // judge_check turns "url_not_on_mirror" into NotOnMirror and the other codes into BadManifest.
  auto parsed = core::try_parse_json(raw);
  if (!parsed || !parsed->is_object()) return "latest_invalid";
  const Json& m = *parsed;
  if (!m.contains("platforms") || !m["platforms"].is_object()) return "latest_invalid";
  if (!m.contains("version") || !m["version"].is_string()) return "latest_invalid";
  const std::string version = m["version"].get<std::string>();
  // The version must be three runs of digits: "1.12.0" passes, "1.2" and "1.2.0-rc1" do not. It
  // becomes part of the address prefix below, so it must not bring in slashes or other characters.
  auto parts = core::split(version, '.');
  if (parts.size() != 3) return "latest_invalid";
  for (const auto& p : parts) {
    if (p.empty()) return "latest_invalid";
    for (char c : p)
      if (c < '0' || c > '9') return "latest_invalid";
  }
  const std::string key(platform_key);
  if (!m["platforms"].contains(key)) return "platform_missing";
  const Json& entry = m["platforms"][key];
  if (!entry.is_object() || !entry.contains("signature") || !entry["signature"].is_string() ||
      entry["signature"].get<std::string>().empty() || !entry.contains("url") || !entry["url"].is_string())
    return "entry_invalid";
  // Slashes at the end are removed so that exactly one stands between origin and path. For version
  // 1.2.3 the download address must go on after the origin with "/releases/1.2.3/"; the closing
  // slash keeps 1.2.30 from matching.
  std::string origin(mirror_origin);
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  const std::string prefix = origin + "/releases/" + version + "/";
  // Searching backwards from position 0 can match at the very start alone, so this tests for a
  // prefix.
  if (entry["url"].get<std::string>().rfind(prefix, 0) != 0) return "url_not_on_mirror";
  return std::nullopt;
}

// --- State --------------------------------------------------------------------

std::optional<SourceRecord> parse_source_record(std::string_view text) {
  // A record with a missing field or a number out of range is refused whole, and the next
  // background plan then starts a fresh one. Missing counters are accepted and keep the defaults
  // of SourceRecord.
  auto parsed = core::try_parse_json(core::trim(text));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& j = *parsed;
  if (!j.contains("version") || !j["version"].is_string()) return std::nullopt;
  if (!j.contains("first_seen") || !j["first_seen"].is_number_integer()) return std::nullopt;
  // An unsigned number above the int64_t maximum would come out negative from the signed read
  // below.
  if (j["first_seen"].is_number_unsigned() &&
      j["first_seen"].get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return std::nullopt;
  SourceRecord r;
  r.version = j["version"].get<std::string>();
  r.first_seen = j["first_seen"].get<int64_t>();
  for (auto [key, field] : {std::pair<const char*, uint32_t*>{"tries", &r.tries}, {"failures", &r.failures}}) {
    if (!j.contains(key)) continue;
    const Json& v = j[key];
    // Values from 0 to 4294967295 fit the counter. One outside that range discards the entire
    // record instead of being clamped.
    if (!v.is_number_integer() || (v.is_number_integer() && !v.is_number_unsigned() && v.get<int64_t>() < 0) ||
        v.get<uint64_t>() > std::numeric_limits<uint32_t>::max())
      return std::nullopt;
    *field = static_cast<uint32_t>(v.get<uint64_t>());
  }
  return r;
}

std::string source_record_text(const SourceRecord& r) {
  Json j = Json::object();
  j["version"] = r.version;
  j["first_seen"] = r.first_seen;
  j["tries"] = r.tries;
  j["failures"] = r.failures;
  return core::dump_compact(j) + "\n";
}

// Clocks and installer are replaceable functions, and these are their defaults. Mirror demotion
// uses the steady clock, which does not jump when the system time is set; the record needs Unix
// seconds because it outlives the process. The install function captures this, so the state must
// stay alive and in place while it can be called.
UpdateState::UpdateState()
    : monotonic([] { return steady_clock::now(); }),
      unix_now([] { return std::max<int64_t>(0, duration_cast<seconds>(system_clock::now().time_since_epoch()).count()); }),
      install([this](const VerifiedInstaller& installer) {
        auto dir = shellpaths::install_dir();
        if (!dir) return FacilityError{updatefacility::ErrorClass::Other, "the shell's own folder is unknown"};
        return updatefacility::install(installer, *dir, before_install_exit);
      }) {}

// Takes the pending lock without waiting and returns it together with access to the slot, so the
// slot is reached under the lock. Nothing comes back when another command holds it. A thread that
// already holds the lock must not call this again, since std::mutex does not allow it; the
// download code is therefore handed a copy of the pending update.
std::optional<UpdateState::PendingLock> UpdateState::try_pending() {
  std::unique_lock<std::mutex> lock(pending_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return PendingLock(std::move(lock), &pending_);
}

void UpdateState::mark_mirror_failed() {
  auto now = monotonic();
  std::lock_guard<std::mutex> g(mirror_mutex_);
  mirror_failed_at_ = now;
}

bool UpdateState::mirror_demoted() {
  auto now = monotonic();
  std::lock_guard<std::mutex> g(mirror_mutex_);
  if (!mirror_failed_at_) return false;
  // The clock is read before the mutex is taken, so another thread may store a later time in
  // between. A failure that seems to lie ahead of now is a fresh one and counts as such.
  if (*mirror_failed_at_ > now) return true;
  // Whole seconds are compared, which gives half an hour: after 1799.9 seconds the count is 1799
  // and the mirror is still demoted, at 1800 it is not.
  return duration_cast<seconds>(now - *mirror_failed_at_).count() < 1800;
}

std::vector<UpdateSource> UpdateState::apply_mirror_demotion(const std::vector<UpdateSource>& order) {
  std::vector<UpdateSource> out = order;
  // A single source stays as it is, as there is nothing to put before it. Otherwise Github sorts
  // ahead of Mirror: {Mirror, Github} becomes {Github, Mirror}, and an order that is already so
  // does not change.
  if (out.size() > 1 && mirror_demoted())
    std::stable_sort(out.begin(), out.end(), [](UpdateSource a, UpdateSource b) {
      return a == UpdateSource::Github && b == UpdateSource::Mirror;
    });
  return out;
}

// The first path given is kept and later ones are ignored; a call without a path leaves the choice
// open. The file is read once at most, and not at all when save_record has already run, so an
// older record on disk cannot replace a newer one in memory.
void UpdateState::set_record_path(const std::optional<fs::path>& path) {
  if (!path) return;
  std::lock_guard<std::mutex> g(record_mutex_);
  if (record_path_) return;
  record_path_ = path;
  if (record_loaded_) return;
  record_loaded_ = true;
  if (auto text = atomicio::try_read_file(*path)) record_ = parse_source_record(*text);
}

// Later plans read the copy in memory, which is set before the file is touched. A write or removal
// that fails is ignored; it affects what the next start of the program finds, not this run.
// Without a path the record lives in memory alone.
void UpdateState::save_record(const std::optional<SourceRecord>& record) {
  std::lock_guard<std::mutex> g(record_mutex_);
  record_ = record;
  record_loaded_ = true;
  if (!record_path_) return;
  if (record) {
    (void)launchstate::replace_state_file(*record_path_, source_record_text(*record));
  } else {
    std::error_code ec;
    fs::remove(*record_path_, ec);
  }
}

std::optional<SourceRecord> UpdateState::cached_record() {
  std::lock_guard<std::mutex> g(record_mutex_);
  return record_;
}

void UpdateState::settle_record(const SourceRecord& record, std::optional<UpdateSource> delivered,
                                const std::vector<Attempt>& attempts) {
  // Github has delivered, so there is nothing left to hold against it and the record is removed. A
  // delivery from the mirror keeps the record, since Github's history for this version still
  // matters.
  if (delivered == UpdateSource::Github) {
    save_record(std::nullopt);
    return;
  }
  SourceRecord r = record;
  // Adds one failure per download, however many attempts name Github, hence the break. A
  // VersionMismatch does not count, because Github did answer, just with another version or none.
  for (const Attempt& a : attempts) {
    if (a.source == UpdateSource::Github && a.kind != AttemptKind::VersionMismatch) {
      r.failures = sat_inc(r.failures);
      break;
    }
  }
  save_record(r);
}

// The plan for an install that has to download first. It neither reads nor changes the source
// record, unlike plan_background_download.
DownloadPlan plan_download(const PendingUpdate& p) {
  DownloadPlan plan;
  // A check pinned to one source downloads from it alone.
  if (p.order.size() == 1) {
    plan.order = p.order;
    plan.stage = Stage::Steady;
    return plan;
  }
  // With the mirror first in the region's order, Github still gets the first turn, but in the
  // Trial stage, which moves to the mirror after a short time if Github is slow.
  if (p.mirror_region) {
    plan.order = {UpdateSource::Github, UpdateSource::Mirror};
    plan.stage = Stage::Trial;
    return plan;
  }
  // The source that answered the check goes first, because its release is at hand and needs no
  // second check.
  plan.order.push_back(p.served_by);
  for (UpdateSource s : p.order)
    if (s != p.served_by) plan.order.push_back(s);
  plan.stage = Stage::Probe;
  return plan;
}

// Plans a download nobody waits for. In a mirror region Github goes first until the record shows
// three failures or a release that is overdue, and then the mirror does. Elsewhere the ordinary
// plan is used and no record is kept.
DownloadPlan plan_background_download(UpdateState& state, const PendingUpdate& p) {
  if (!p.mirror_region) return plan_download(p);
  const int64_t now = std::max<int64_t>(0, state.unix_now());
  auto cached = state.cached_record();
  // Counts belong to one version. A record of another version is replaced by a fresh one, so a new
  // release starts again at Github.
  SourceRecord r = cached && cached->version == p.release.version ? *cached
                                                                   : SourceRecord{p.release.version, now, 0, 0};
  // The age runs from the publication time when the manifest gives one, else from when this
  // version was first seen. Overdue also needs an earlier try: with tries at 1, an age of 259200
  // seconds (three days) qualifies and 259199 does not.
  const int64_t reference = p.release.pub_unix ? *p.release.pub_unix : r.first_seen;
  const char* reason = nullptr;
  if (r.failures >= 3) reason = "Failures";
  else if (r.tries > 0 && sat_sub(now, reference) > 259199) reason = "Overdue";
  bool to_mirror = false;
  // A mirror that failed within the last half hour is not moved to the front, even with a reason
  // to; it stays second.
  if (reason && !state.mirror_demoted()) {
    to_mirror = true;
    log_line(std::string("后台下载改走镜像（") + reason + "）");
  }
  DownloadPlan plan;
  plan.order = to_mirror ? std::vector<UpdateSource>{UpdateSource::Mirror, UpdateSource::Github}
                         : std::vector<UpdateSource>{UpdateSource::Github, UpdateSource::Mirror};
  // Steady means that no probe runs beside the download, so the second source gets its turn after
  // the first has failed.
  plan.stage = Stage::Steady;
  // Counted and saved before the transfer begins, so a download cut short by the end of the
  // program still counts as a try. The same record goes into the plan for settle_record to finish.
  r.tries = sat_inc(r.tries);
  state.save_record(r);
  plan.record = r;
  return plan;
}

// --- Progress relay -----------------------------------------------------------

Json DownloadEvent::json() const {
  switch (kind) {
    case Kind::Started:
      return Json{{"event", "Started"},
                  {"data", Json{{"contentLength", content_length ? Json(*content_length) : Json(nullptr)}}}};
    case Kind::Progress: return Json{{"event", "Progress"}, {"data", Json{{"chunkLength", chunk_length}}}};
    case Kind::Finished: return Json{{"event", "Finished"}};
  }
  return Json(nullptr);
}

// Members are initialised in the order of their declaration, so now_ns_ must be declared ahead of
// start_ns_, whose value comes from calling it.
ProgressRelay::ProgressRelay(PageChannel emit, std::function<int64_t()> now_ns)
    : emit_(std::move(emit)), now_ns_(std::move(now_ns)), start_ns_(now_ns_()) {}

int64_t ProgressRelay::elapsed_ms() {
  const int64_t d = now_ns_() - start_ns_;
  return d < 0 ? 0 : d / 1000000;
}

// Books a chunk on its lane and tells the page if that lane is the active one. The other lane's
// totals gather silently until switch_active replays them. Events are sent with the mutex held,
// which keeps them in order, so the receiver must not call back into the relay.
void ProgressRelay::on_chunk(int lane, uint64_t length, std::optional<uint64_t> content_length) {
  const int64_t now = elapsed_ms();
  std::lock_guard<std::mutex> g(mutex_);
  LaneRecord& l = lanes_[lane];
  l.total += length;
  if (content_length) l.content_length = content_length;
  if (!l.first_chunk) l.first_chunk = FirstChunk{now, length};
  l.last_chunk_at = now;
  if (lane != active_) return;
  // Started goes out ahead of the lane's first Progress, with the content length if one is known
  // by then.
  if (!l.started) {
    l.started = true;
    emit_(DownloadEvent{DownloadEvent::Kind::Started, l.content_length, 0});
  }
  emit_(DownloadEvent{DownloadEvent::Kind::Progress, std::nullopt, length});
}

void ProgressRelay::mark_finished(int lane) {
  std::lock_guard<std::mutex> g(mutex_);
  lanes_[lane].finished = true;
  if (lane == active_) emit_(DownloadEvent{DownloadEvent::Kind::Finished, std::nullopt, 0});
}

// Starts the page over on another lane: a new Started, then the bytes so far as one Progress. A
// lane with 5000 bytes from three chunks sends a single Progress of 5000. If the lane has no chunk
// yet, nothing is sent and on_chunk announces it later. Switching to the lane already shown does
// nothing, so repeated calls do no harm.
void ProgressRelay::switch_active(int lane) {
  std::lock_guard<std::mutex> g(mutex_);
  if (lane == active_) return;
  active_ = lane;
  LaneRecord& l = lanes_[lane];
  if (!l.first_chunk) return;
  l.started = true;
  emit_(DownloadEvent{DownloadEvent::Kind::Started, l.content_length, 0});
  if (l.total > 0) emit_(DownloadEvent{DownloadEvent::Kind::Progress, std::nullopt, l.total});
  if (l.finished) emit_(DownloadEvent{DownloadEvent::Kind::Finished, std::nullopt, 0});
}

// Returns a copy made under the mutex, so the caller works on one consistent state while more
// chunks arrive.
LaneRecord ProgressRelay::snapshot(int lane) {
  std::lock_guard<std::mutex> g(mutex_);
  return lanes_[lane];
}

// --- The check of one source -------------------------------------------------

CheckOutcome judge_check(UpdateSource source, const UpdaterEndpoints& endpoints, updatefacility::CheckResult result) {
  CheckOutcome out;
  if (auto* e = std::get_if<FacilityError>(&result)) {
    log_line(std::string(source_log(source)) + " 检查失败: " + e->text);
    out.what = CheckOutcome::What::Failed;
    out.kind = classify_failure(*e);
    return out;
  }
  if (std::holds_alternative<updatefacility::NoRelease>(result)) {
    out.what = CheckOutcome::What::NoRelease;
    return out;
  }
  Release r = std::move(std::get<Release>(result));
  // A release from the mirror is looked at once more, because its manifest must also point to a
  // download under the mirror's own origin. One that fails here counts as a failed check of this
  // source, and the caller can go on to the next.
  if (source == UpdateSource::Mirror) {
    if (auto code = check_manifest(r.raw_json, r.target, endpoints.mirror_origin)) {
      log_line("镜像清单不可用: " + *code);
      out.what = CheckOutcome::What::Failed;
      out.kind = *code == "url_not_on_mirror" ? AttemptKind::NotOnMirror : AttemptKind::BadManifest;
      return out;
    }
  }
  out.what = CheckOutcome::What::Release;
  out.release = std::move(r);
  return out;
}

// --- The network runtime ----------------------------------------------------

namespace {

// A download that reports its chunks and its end to the relay under a fixed lane number. The
// callbacks refer to the relay, which must therefore outlive the lane; download_candidate declares
// the relay before its lanes, so they are destroyed first.
class NetPlain : public PlainLane {
 public:
  NetPlain(httpclient::Loop& loop, const Release& release, ProgressRelay& relay, int lane)
      : download_(
            loop, release, [&relay, lane](uint64_t n, std::optional<uint64_t> cl) { relay.on_chunk(lane, n, cl); },
            [&relay, lane] { relay.mark_finished(lane); }) {}
  bool ended() override { return download_.ended(); }
  std::variant<VerifiedInstaller, FacilityError> take() override { return download_.take(); }

 private:
  updatefacility::Download download_;
};

// Holds its own copies, so a check can be configured at a later time without relying on the
// caller's objects.
struct NetContext {
  appcontext::AppContext context;
  UpdaterEndpoints endpoints;
  DownloadPolicy policy;
  bool accept_same_version;
  updatefacility::Settings settings(UpdateSource s) const {
    return configure_facility(context, endpoints, s, policy.request_limit, policy.connect_limit, accept_same_version);
  }
};

// source_download: the source checked afresh, then its installer on lane 1.
class NetProbe : public ProbeLane {
 public:
  NetProbe(httpclient::Loop& loop, const NetContext& net, UpdateSource source, std::string expected,
           ProgressRelay& relay)
      : loop_(loop), net_(net), source_(source), expected_(std::move(expected)), relay_(relay) {
    check_ = std::make_unique<updatefacility::Check>(loop_, net_.settings(source_));
  }
  // Asking whether the probe has ended also moves it on, since step() is what turns a finished
  // check into a download. Once there is an outcome, step() does nothing.
  bool ended() override {
    step();
    return outcome_.has_value();
  }
  void step() override {
    if (outcome_) return;
    // Runs once, when the check has ended: after it either download_ or outcome_ is set, so the
    // check's result is not taken twice. The version must equal the one on lane 0, or a switch
    // would deliver a different release from the one offered.
    if (!download_ && check_->ended()) {
      CheckOutcome c = judge_check(source_, net_.endpoints, check_->take());
      if (c.what == CheckOutcome::What::Failed) return unusable(c.kind);
      if (c.what == CheckOutcome::What::NoRelease || c.release->version != expected_)
        return unusable(AttemptKind::VersionMismatch);
      release_ = std::move(*c.release);
      // The request limit is set for the manifest check and would cut off a long installer
      // transfer. download_candidate watches for stalls instead.
      release_->settings.request_limit.reset();
      download_ = std::make_unique<NetPlain>(loop_, *release_, relay_, 1);
    }
    if (download_ && download_->ended()) {
      auto r = download_->take();
      TransferOutcome o;
      o.release = release_;
      if (auto* e = std::get_if<FacilityError>(&r)) {
        log_line(std::string(source_log(source_)) + " 下载失败: " + e->text);
        o.what = TransferOutcome::What::Failed;
        o.kind = classify_failure(*e);
      } else {
        o.what = TransferOutcome::What::Downloaded;
        o.installer = std::move(std::get<VerifiedInstaller>(r));
      }
      outcome_ = std::move(o);
    }
  }
  // May be called after ended() has returned true; before that there is no outcome to move out.
  TransferOutcome take() override { return std::move(*outcome_); }

 private:
  // Unusable says that no installer transfer was begun. download_candidate files it under the
  // Check stage, and a broken transfer under Download.
  void unusable(AttemptKind kind) {
    TransferOutcome o;
    o.what = TransferOutcome::What::Unusable;
    o.kind = kind;
    outcome_ = std::move(o);
  }
  // The loop and the context belong to the NetIo that made this probe, so the probe must not
  // outlive it.
  httpclient::Loop& loop_;
  const NetContext& net_;
  UpdateSource source_;
  std::string expected_;
  ProgressRelay& relay_;
  std::unique_ptr<updatefacility::Check> check_;
  std::optional<Release> release_;
  std::unique_ptr<NetPlain> download_;
  std::optional<TransferOutcome> outcome_;
};

class NetIo : public UpdateIo {
 public:
  explicit NetIo(NetContext net) : net_(std::move(net)) {}
  int64_t now_ns() override {
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
  }
  // Returns once an operation has ended or the deadline has passed. The operations are stepped
  // before the time is looked at, so they move on even when the deadline is already over.
  void wait(int64_t deadline_ns, const std::vector<Pending*>& ops) override {
    for (;;) {
      bool any = false;
      for (Pending* p : ops) {
        p->step();
        any = any || p->ended();
      }
      const int64_t left = deadline_ns - now_ns();
      if (any || left <= 0) return;
      // The remaining time is rounded up to milliseconds, so that 1 ns left waits 1 ms and does
      // not spin with 0. A single turn lasts at most one second.
      loop_.run_once(milliseconds(std::clamp<int64_t>((left + 999999) / 1000000, 1, 1000)));
    }
  }
  CheckOutcome check(UpdateSource source) override {
    updatefacility::Check c(loop_, net_.settings(source));
    while (!c.ended()) loop_.run_once(milliseconds(1000));
    return judge_check(source, net_.endpoints, c.take());
  }
  std::unique_ptr<PlainLane> plain(const Release& release, ProgressRelay& relay) override {
    return std::make_unique<NetPlain>(loop_, release, relay, 0);
  }
  std::unique_ptr<ProbeLane> probe(UpdateSource source, const std::string& expected, ProgressRelay& relay) override {
    return std::make_unique<NetProbe>(loop_, net_, source, expected, relay);
  }

 private:
  NetContext net_;
  httpclient::Loop loop_;
};

}  // namespace

std::unique_ptr<UpdateIo> net_io(const appcontext::AppContext& context, const UpdaterEndpoints& endpoints,
                                 const DownloadPolicy& policy, bool accept_same_version) {
  return std::make_unique<NetIo>(NetContext{context, endpoints, policy, accept_same_version});
}

// --- Candidate download -----------------------------------------------------

double transfer_speed(const std::vector<Sample>& samples, int64_t start_ms, int64_t now_ms, uint64_t total) {
  // Average speed in bytes per second from a base sample until now. The base is the latest sample
  // not after start_ms, or the oldest when they all come later. From 1000 bytes at 2000 ms to a
  // total of 5000 at 4000 ms the result is 4000 * 1000 / 2000 = 2000.
  Sample base{start_ms, 0};
  if (!samples.empty()) {
    base = samples.front();
    for (const Sample& s : samples)
      if (s.at_ms <= start_ms) base = s;
  }
  // No time has passed since the base, so there is no speed to give and the division below would
  // be by zero.
  if (base.at_ms >= now_ms) return 0.0;
  const uint64_t gained = total > base.bytes ? total - base.bytes : 0;
  return static_cast<double>(gained) * 1000.0 / static_cast<double>(now_ms - base.at_ms);
}

bool switch_rule(Stage stage, double probe_speed, double current_speed, const LaneRecord& lane0,
                 const LaneRecord& lane1) {
  // In a trial the current source has already been found too slow, so a probe that delivers bytes
  // wins without a comparison.
  if (stage == Stage::Trial) return true;
  if (probe_speed <= 0) return false;
  if (current_speed <= 0) return true;
  // Without a length from either lane the time left is unknown, and the probe must be more than
  // one and a half times as fast.
  if (!lane0.content_length && !lane1.content_length) return probe_speed > 1.5 * current_speed;
  const uint64_t length = lane0.content_length ? *lane0.content_length : *lane1.content_length;
  auto left = [&](uint64_t total) { return static_cast<double>(length > total ? length - total : 0); };
  // The probe must finish in less than 80 percent of the time the current lane still needs. With
  // 8000 bytes left at 100 B/s, 80 seconds count as 64: a probe with 10000 left at 200 B/s needs
  // 50 and wins, at 150 B/s it needs about 67 and loses.
  return 0.8 * left(lane0.total) / current_speed > left(lane1.total) / probe_speed;
}

namespace {

std::string speed_text(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", v);
  return buf;
}

std::string some(UpdateSource s) { return std::string("Some(") + source_log(s) + ")"; }

std::string duration_text(Duration d) {
  const double s = duration_cast<duration<double>>(d).count();
  char buf[64];
  if (std::floor(s) == s) std::snprintf(buf, sizeof buf, "%.0fs", s);
  else std::snprintf(buf, sizeof buf, "%gs", s);
  return buf;
}

// The generator is local to its thread, so downloads on different threads need no lock for it.
size_t random_start() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return std::uniform_int_distribution<size_t>(0, 2)(rng);
}

}  // namespace

// Fetches one release on lane 0 and, at most once, probes the alternative on lane 1. Each turn of
// the loop handles one event: a lane that ended, or the tick, on which stalls are judged and
// probes are started, compared or dropped. It returns an installer, or the failed attempts once no
// lane is left to go on with. result.used names the sources the caller should not turn to again.
CandidateResult download_candidate(UpdateIo& io, UpdateState& state, UpdateSource current, const Release& release_in,
                                   std::optional<UpdateSource> alternative, Stage stage, const DownloadPolicy& policy,
                                   const PageChannel& channel) {
  CandidateResult result;
  result.used = {current};
  auto use = [&](UpdateSource s) {
    if (!contains(result.used, s)) result.used.push_back(s);
  };
  auto mark_if_mirror = [&](UpdateSource s) {
    if (s == UpdateSource::Mirror) state.mark_mirror_failed();
  };
  if (stage == Stage::Steady) alternative.reset();

  // A copy, because the request limit is lifted for the transfer while the release handed back
  // after lane 0 succeeds keeps its own settings.
  Release release = release_in;
  release.settings.request_limit.reset();
  ProgressRelay relay(channel, [&io] { return io.now_ns(); });
  // A quarter of the shortest limit, held between 10 ms and 1 s, so that a limit is noticed soon
  // after it passes without waking too often.
  const Duration tick = std::clamp<Duration>(
      std::min({policy.stall_timeout, policy.probe_measure, policy.trial_window}) / 4, milliseconds(10), seconds(1));
  // Samples are kept for three times the longer measuring span, so that one old enough to serve as
  // the base is still there when a speed is worked out.
  const int64_t window_ms = 3 * to_ms(std::max(policy.probe_speed_window, policy.probe_measure));
  // A probe has to check its source before it can download, so the time allowed for its first byte
  // includes the request and connect limits.
  const int64_t first_byte_deadline_ms = to_ms(policy.request_limit + policy.connect_limit + policy.probe_measure);
  const int64_t stall_ms = to_ms(policy.stall_timeout);

  std::unique_ptr<PlainLane> lane0 = io.plain(release, relay);
  std::unique_ptr<ProbeLane> lane1;
  UpdateSource probe_source = UpdateSource::Github;
  int64_t probe_started_ms = 0;
  bool probe_used = false;
  std::array<std::vector<Sample>, 2> samples;

  auto succeed = [&](VerifiedInstaller installer, Release r, UpdateSource s) {
    result.delivered = Delivered{std::move(installer), std::move(r), s};
    return std::move(result);
  };

  for (;;) {
    const int64_t deadline = io.now_ns() + duration_cast<nanoseconds>(tick).count();
    std::vector<Pending*> ops;
    if (lane0) ops.push_back(lane0.get());
    if (lane1) ops.push_back(lane1.get());
    io.wait(deadline, ops);
    // Several of these can be true at once, for instance when a lane ends just as the deadline
    // passes.
    const bool ready[3] = {lane0 && lane0->ended(), lane1 && lane1->ended(), io.now_ns() >= deadline};
    const size_t start = random_start();
    int which = -1;
    // Looks at the three events from a random index, so none is favoured: a start of 2 looks at 2,
    // 0 and 1. What is passed over is not lost, as a lane that has ended is found again on the
    // next turn.
    for (size_t k = 0; k < 3 && which < 0; ++k)
      if (ready[(start + k) % 3]) which = static_cast<int>((start + k) % 3);
    if (which < 0) continue;

    if (which == 0) {
      auto r = lane0->take();
      lane0.reset();
      if (auto* installer = std::get_if<VerifiedInstaller>(&r)) return succeed(std::move(*installer), release_in, current);
      const FacilityError& e = std::get<FacilityError>(r);
      log_line(std::string(source_log(current)) + " 下载失败: " + e.text);
      mark_if_mirror(current);
      result.attempts.push_back({current, AttemptStage::Download, classify_failure(e)});
      // Without a probe this source is spent and the caller moves on. With one, the probe becomes
      // the active lane and the loop continues.
      if (!lane1) return result;
      use(probe_source);
      relay.switch_active(1);
      continue;
    }

    if (which == 1) {
      TransferOutcome o = lane1->take();
      lane1.reset();
      // The probe can finish before a switch was decided. Lane 0 is then dropped, and switching
      // the relay lets the page see the probe's bytes and its end.
      if (o.what == TransferOutcome::What::Downloaded) {
        lane0.reset();
        use(probe_source);
        relay.switch_active(1);
        return succeed(std::move(*o.installer), std::move(*o.release), probe_source);
      }
      mark_if_mirror(probe_source);
      use(probe_source);
      result.attempts.push_back({probe_source,
                                 o.what == TransferOutcome::What::Unusable ? AttemptStage::Check : AttemptStage::Download,
                                 o.kind});
      if (!lane0) return result;
      continue;
    }

    // The tick.
    const int64_t now = relay.elapsed_ms();
    for (int lane = 0; lane < 2; ++lane) {
      LaneRecord snap = relay.snapshot(lane);
      auto& list = samples[lane];
      // If bytes arrived before the lane's first sample, the list begins with the first chunk at
      // its own time, which gives transfer_speed a base there. The trimming below leaves at least
      // one sample.
      if (list.empty() && snap.first_chunk) list.push_back({snap.first_chunk->at_ms, snap.first_chunk->length});
      list.push_back({now, snap.total});
      while (list.size() > 1 && now - list.front().at_ms > window_ms) list.erase(list.begin());
    }

    // The page watches lane 0 for as long as it exists; when it goes, the relay has been switched
    // to lane 1.
    const int active = lane0 ? 0 : 1;
    {
      LaneRecord snap = relay.snapshot(active);
      // Idle time runs from the last chunk, or from the start of the lane if none has come. That
      // is 0 for lane 0, as the relay's clock starts just before it, and probe_started_ms for lane
      // 1.
      const int64_t since = snap.last_chunk_at ? *snap.last_chunk_at : (active == 0 ? 0 : probe_started_ms);
      const int64_t idle = std::max<int64_t>(0, now - since);
      if (idle >= stall_ms) {
        log_line("下载停滞超过 " + duration_text(policy.stall_timeout));
        // A running probe takes over from a stalled lane without a comparison of speeds, even if
        // it has not sent a byte yet. From then on it is judged by the same stall limit.
        if (active == 0 && lane1) {
          lane0.reset();
          mark_if_mirror(current);
          result.attempts.push_back({current, AttemptStage::Download, AttemptKind::Stalled});
          use(probe_source);
          relay.switch_active(1);
          continue;
        }
        if (active == 0) {
          mark_if_mirror(current);
          result.attempts.push_back({current, AttemptStage::Download, AttemptKind::Stalled});
          return result;
        }
        lane1.reset();
        mark_if_mirror(probe_source);
        result.attempts.push_back({probe_source, AttemptStage::Download, AttemptKind::Stalled});
        return result;
      }
    }
    // After a switch there is no other lane to compare with or to start, so stalls are the one
    // thing still watched.
    if (active == 1) continue;

    if (lane1) {
      LaneRecord s1 = relay.snapshot(1);
      if (!s1.first_chunk) {
        // A probe that stays silent too long is dropped without an attempt and without entering
        // result.used. download_from_sources may therefore still give that source a turn of its
        // own.
        if (now - probe_started_ms >= first_byte_deadline_ms) lane1.reset();
        continue;
      }
      // Outside a trial the probe is measured for a while from its first byte, since its earliest
      // chunks say little about its speed.
      if (stage != Stage::Trial && now - s1.first_chunk->at_ms < to_ms(policy.probe_measure)) continue;
      LaneRecord s0 = relay.snapshot(0);
      // Both lanes are measured from the probe's first byte, so lane 0 is judged over the time in
      // which the two ran side by side.
      const int64_t from = s1.first_chunk->at_ms;
      const double cur = transfer_speed(samples[0], from, now, s0.total);
      const double probe = transfer_speed(samples[1], from, now, s1.total);
      if (switch_rule(stage, probe, cur, s0, s1)) {
        log_line(std::string(source_log(current)) + " " + speed_text(cur) + " B/s 太慢，换到 " + some(probe_source) +
                 "（" + speed_text(probe) + " B/s）");
        lane0.reset();
        use(probe_source);
        relay.switch_active(1);
      } else {
        log_line("试探 " + some(probe_source) + "（" + speed_text(probe) + " B/s）不比 " + source_log(current) + "（" +
                 speed_text(cur) + " B/s）快，留在原来源");
        // The losing probe leaves no attempt, as its source did not fail, and probe_used prevents
        // a second one for this candidate.
        lane1.reset();
      }
      continue;
    }

    if (!alternative || probe_used) continue;
    LaneRecord s0 = relay.snapshot(0);
    bool start_probe = false;
    // With a known length the time left decides: 30000000 bytes at 100000 B/s take 300 seconds,
    // which is too slow for a limit of 180. Without a length the minimum speed decides. A speed of
    // 0 is caught before the division.
    auto too_slow = [&](double speed, uint64_t min_speed, Duration max_eta) {
      if (!s0.content_length) return speed < static_cast<double>(min_speed);
      if (speed <= 0) return true;
      const double left = static_cast<double>(*s0.content_length > s0.total ? *s0.content_length - s0.total : 0);
      return left / speed > duration_cast<duration<double>>(max_eta).count();
    };
    if (stage == Stage::Probe) {
      // In the Probe stage the speed of the recent window is judged on each tick after the
      // warm-up, so a source that slows down late can still set off a probe.
      if (s0.first_chunk && now - s0.first_chunk->at_ms >= to_ms(policy.probe_warmup)) {
        const double speed =
            transfer_speed(samples[0], std::max<int64_t>(0, now - to_ms(policy.probe_speed_window)), now, s0.total);
        start_probe = too_slow(speed, policy.probe_min_speed, policy.probe_max_eta);
      }
    } else if (stage == Stage::Trial) {
      // A trial is decided once. No byte within the window starts the probe, and so does a first
      // window that is too slow.
      if (!s0.first_chunk) {
        start_probe = now >= to_ms(policy.trial_window);
      } else if (now - s0.first_chunk->at_ms >= to_ms(policy.trial_window)) {
        const double speed = transfer_speed(samples[0], s0.first_chunk->at_ms, now, s0.total);
        start_probe = too_slow(speed, policy.trial_min_speed, policy.trial_max_eta);
        // Lane 0 has passed its trial. Marking the probe as used ends the trial, and later
        // slowness no longer starts one; a stall is still noticed.
        if (!start_probe) probe_used = true;
      }
    }
    if (start_probe) {
      log_line(std::string(source_log(current)) + " 下载慢或没出字节（" + stage_name(stage) + "），试探 " +
               source_log(*alternative));
      probe_used = true;
      probe_started_ms = now;
      probe_source = *alternative;
      // Earlier ticks recorded empty totals for lane 1. They are cleared so that its samples begin
      // with the probe itself.
      samples[1].clear();
      lane1 = io.probe(*alternative, release.version, relay);
    }
  }
}

// Gives the planned sources their turn until one delivers, and gathers the attempts of all turns.
// A source used as a probe goes into tried as well, so it is not started again as a candidate
// after failing there.
LoopResult download_from_sources(UpdateIo& io, UpdateState& state, const DownloadPlan& plan,
                                 const PendingUpdate& pending, const DownloadPolicy& policy,
                                 const PageChannel& channel) {
  LoopResult out;
  std::vector<UpdateSource> tried;
  auto skipped = [&](size_t p, UpdateSource s) {
    if (contains(tried, s)) return true;
    // A demoted mirror is passed over from the second place on, unless it answered the check. In
    // first place it is still tried, so a plan does not end without a single source having been
    // asked.
    return p > 0 && s == UpdateSource::Mirror && pending.served_by != UpdateSource::Mirror && state.mirror_demoted();
  };
  for (size_t p = 0; p < plan.order.size(); ++p) {
    const UpdateSource entry = plan.order[p];
    if (skipped(p, entry)) continue;
    std::optional<Release> handle;
    // The source that answered the check has its release at hand. Another source is checked afresh
    // and must offer the same version, or the user would get something other than what was
    // announced.
    if (entry == pending.served_by) {
      handle = pending.release;
    } else {
      CheckOutcome c = io.check(entry);
      if (c.what != CheckOutcome::What::Release || c.release->version != pending.release.version) {
        tried.push_back(entry);
        if (entry == UpdateSource::Mirror) state.mark_mirror_failed();
        out.attempts.push_back(
            {entry, AttemptStage::Check, c.what == CheckOutcome::What::Failed ? c.kind : AttemptKind::VersionMismatch});
        continue;
      }
      handle = std::move(c.release);
    }
    // The next source that would not be skipped, worked out just before the download so that it
    // takes account of sources tried and demotions made up to then.
    auto alternative = [&]() -> std::optional<UpdateSource> {
      if (plan.stage == Stage::Steady) return std::nullopt;
      for (size_t q = p + 1; q < plan.order.size(); ++q)
        if (!skipped(q, plan.order[q])) return plan.order[q];
      return std::nullopt;
    };
    CandidateResult r = download_candidate(io, state, entry, *handle, alternative(), plan.stage, policy, channel);
    out.attempts.insert(out.attempts.end(), r.attempts.begin(), r.attempts.end());
    for (UpdateSource s : r.used)
      if (!contains(tried, s)) tried.push_back(s);
    if (r.delivered) {
      out.delivered = std::move(r.delivered);
      return out;
    }
  }
  return out;
}

// --- The check command body ---------------------------------------------------

Json UpdateSummary::json() const {
  return Json{{"version", version},
              {"notes", notes ? Json(*notes) : Json(nullptr)},
              {"date", date ? Json(*date) : Json(nullptr)},
              {"source", source_json(source)}};
}

CheckAnswer check_for_update(const appcontext::AppContext& context, UpdateState& state,
                             const std::optional<std::string>& ui_language) {
  auto order = sourceorder::source_order(ui_language);
  return check_for_update_over(context, state, {order.begin(), order.end()}, false);
}

CheckAnswer check_for_update_over(const appcontext::AppContext& context, UpdateState& state,
                                  const std::vector<UpdateSource>& sources, bool accept_same_version) {
  auto endpoints = read_updater_endpoints(context);
  if (!endpoints) return UpdateError{codes::CONFIG_MISSING, {}};
  auto io = net_io(context, *endpoints, download_policy(), accept_same_version);
  return run_check_over(*io, state, sources);
}

CheckAnswer run_check(UpdateIo& io, UpdateState& state, const std::array<UpdateSource, 2>& region) {
  return run_check_over(io, state, {region.begin(), region.end()});
}

CheckAnswer run_check_over(UpdateIo& io, UpdateState& state, const std::vector<UpdateSource>& sources) {
  // Taken from the list as given, before demotion reorders it. A mirror that is failing for the
  // moment does not change which region the update belongs to.
  const bool mirror_region = !sources.empty() && sources[0] == UpdateSource::Mirror;
  auto lock = state.try_pending();
  if (!lock) return UpdateError{codes::BUSY, {}};
  // The old offer is taken out before the network is asked, so the slot is empty unless this check
  // fills it or the end of the function puts the offer back.
  std::optional<PendingUpdate> previous = std::move(lock->slot());
  lock->slot().reset();
  const std::vector<UpdateSource> order = state.apply_mirror_demotion(sources);
  std::vector<Attempt> attempts;
  // Failures alone lead to the next source. An answer that there is no release ends the check just
  // as a release does.
  for (UpdateSource s : order) {
    CheckOutcome c = io.check(s);
    if (c.what == CheckOutcome::What::Failed) {
      attempts.push_back({s, AttemptStage::Check, c.kind});
      if (s == UpdateSource::Mirror) state.mark_mirror_failed();
      continue;
    }
    if (c.what == CheckOutcome::What::NoRelease) {
      // With no release on offer, an installer downloaded earlier is dropped too, so
      // install_on_exit will not install it.
      state.with_downloaded([](std::optional<DownloadedUpdate>& d) { d.reset(); });
      return std::optional<UpdateSummary>();
    }
    const Release& r = *c.release;
    // An installer for the same version is kept and spares a second download; one for another
    // version is out of date.
    state.with_downloaded([&](std::optional<DownloadedUpdate>& d) {
      if (d && d->release.version != r.version) d.reset();
    });
    // The summary is copied first, because r refers to the release that the next line moves away.
    UpdateSummary summary{r.version, r.notes, r.date, s};
    lock->slot() = PendingUpdate{std::move(*c.release), order, s, mirror_region};
    return std::optional<UpdateSummary>(std::move(summary));
  }
  // No source could be reached. The earlier offer comes back if its installer is already
  // downloaded, since it can then be installed without the network.
  if (previous) {
    const bool keep = state.with_downloaded(
        [&](std::optional<DownloadedUpdate>& d) { return d && d->release.version == previous->release.version; });
    if (keep) lock->slot() = std::move(previous);
  }
  return UpdateError{codes::ALL_SOURCES_FAILED, std::move(attempts)};
}

// --- Download scheduling -----------------------------------------------------

Json DownloadSummary::json() const { return Json{{"version", version}, {"source", source_json(source)}}; }

std::variant<DownloadSummary, UpdateError> download_update(UpdateState& state, const appcontext::AppContext& context,
                                                           const UpdaterEndpoints& endpoints,
                                                           const DownloadPolicy& policy, const PageChannel& channel) {
  auto io = net_io(context, endpoints, policy, false);
  return run_background_download(*io, state, policy, channel);
}

std::variant<DownloadSummary, UpdateError> run_background_download(UpdateIo& io, UpdateState& state,
                                                                   const DownloadPolicy& policy,
                                                                   const PageChannel& channel) {
  auto lock = state.try_pending();
  if (!lock) return UpdateError{codes::BUSY, {}};
  if (!lock->slot()) return UpdateError{codes::NO_PENDING_UPDATE, {}};
  // Works on a copy while the lock stays held until the function returns. A check or install that
  // arrives meanwhile is told BUSY and cannot change the slot.
  const PendingUpdate pending = *lock->slot();
  // An installer of this version is already held, so the answer comes at once and the record
  // counts no further try.
  auto held = state.with_downloaded([&](std::optional<DownloadedUpdate>& d) -> std::optional<DownloadSummary> {
    if (d && d->release.version == pending.release.version) return DownloadSummary{d->release.version, d->source};
    return std::nullopt;
  });
  if (held) return *held;
  DownloadPlan plan = plan_background_download(state, pending);
  LoopResult r = download_from_sources(io, state, plan, pending, policy, channel);
  // Settled before the error return below, because a failed download is what raises the failure
  // count.
  if (plan.record)
    state.settle_record(*plan.record, r.delivered ? std::optional<UpdateSource>(r.delivered->source) : std::nullopt,
                        r.attempts);
  if (!r.delivered) return UpdateError{codes::ALL_SOURCES_FAILED, std::move(r.attempts)};
  // Made before the release and installer are moved into the shared holder.
  DownloadSummary summary{r.delivered->release.version, r.delivered->source};
  state.with_downloaded([&](std::optional<DownloadedUpdate>& d) {
    d.emplace(DownloadedUpdate{std::move(r.delivered->release), std::move(r.delivered->installer), r.delivered->source});
  });
  return summary;
}

InstallAnswer install_update(UpdateState& state, DownloadedUpdate update) {
  // state.install hands back an error and nothing else, so coming back from it at all means that
  // the install failed. The answer carries a single attempt at the Install stage.
  const UpdateSource source = update.source;
  FacilityError e = state.install(update.installer);
  log_line("安装失败: " + e.text);
  return UpdateError{codes::INSTALL_FAILED, {{source, AttemptStage::Install, classify_failure(e)}}};
}

InstallAnswer install_update_task(UpdateState& state, const appcontext::AppContext& context,
                                  const UpdaterEndpoints& endpoints, const DownloadPolicy& policy,
                                  const PageChannel& channel, const std::optional<std::string>& expected_version,
                                  bool accept_same_version) {
  auto io = net_io(context, endpoints, policy, accept_same_version);
  return run_install(*io, state, policy, channel, expected_version);
}

InstallAnswer run_install(UpdateIo& io, UpdateState& state, const DownloadPolicy& policy, const PageChannel& channel,
                          const std::optional<std::string>& expected_version) {
  auto lock = state.try_pending();
  if (!lock) return UpdateError{codes::BUSY, {}};
  if (!lock->slot()) return UpdateError{codes::NO_PENDING_UPDATE, {}};
  const PendingUpdate pending = *lock->slot();
  // The caller may name the version the user agreed to. If a later check has put another one in
  // the slot, nothing is installed.
  if (expected_version && *expected_version != pending.release.version)
    return UpdateError{codes::CANDIDATE_CHANGED, {}};
  // The installer is taken out under the holder's lock, so install_on_exit cannot pick up the same
  // one.
  auto taken = state.with_downloaded([&](std::optional<DownloadedUpdate>& d) -> std::optional<DownloadedUpdate> {
    if (!d || d->release.version != pending.release.version) return std::nullopt;
    std::optional<DownloadedUpdate> out = std::move(d);
    // An optional that was moved from still counts as holding a value. Without the reset, an
    // emptied installer would be left behind and taken for a finished download.
    d.reset();
    return out;
  });
  if (taken) return install_update(state, std::move(*taken));
  // Nothing was downloaded beforehand, so the installer is fetched now with the plan that may
  // probe and switch sources.
  LoopResult r = download_from_sources(io, state, plan_download(pending), pending, policy, channel);
  if (!r.delivered) return UpdateError{codes::ALL_SOURCES_FAILED, std::move(r.attempts)};
  return install_update(state, DownloadedUpdate{std::move(r.delivered->release), std::move(r.delivered->installer),
                                                r.delivered->source});
}

InstallAnswer install_command(const appcontext::AppContext& context, UpdateState& state, const PageChannel& channel,
                              const std::optional<std::string>& expected_version) {
  auto endpoints = read_updater_endpoints(context);
  if (!endpoints) return UpdateError{codes::CONFIG_MISSING, {}};
  return install_update_task(state, context, *endpoints, download_policy(), channel, expected_version, false);
}

// Installs what a background download has left ready, and returns at once when there is nothing.
// It does not take the pending lock, so it neither waits for a running check nor is refused by
// one.
void install_on_exit(UpdateState& state) {
  auto taken = state.with_downloaded([](std::optional<DownloadedUpdate>& d) {
    std::optional<DownloadedUpdate> out = std::move(d);
    d.reset();
    return out;
  });
  if (!taken) return;
  ::setenv(NO_RELAUNCH_VARIABLE, "1", 1);
  (void)install_update(state, std::move(*taken));
}

// --- The page's commands ------------------------------------------------------

namespace {

commands::Answer refused_outside_main() {
  return commands::Answer::error(UpdateError{codes::MAIN_WINDOW_ONLY, {}}.json());
}

// Both arguments are captured by value, so the function it returns does not depend on the caller's
// variables.
PageChannel channel_of(const ChannelSender& send, const commands::Channel& channel) {
  return [send, channel](const DownloadEvent& e) { send(channel, e.json()); };
}

}  // namespace

void register_commands(UpdateState& state, commands::Registry& registry, ChannelSender send) {
  using commands::Answer;
  using commands::ArgKind;
  using commands::Call;
  using commands::Runs;
  // The handlers keep this pointer, so the state must live at least as long as the registry can
  // call them.
  UpdateState* s = &state;
  registry.add("desktop_update_check",
               {Runs::Task,
                [s](const Call& c) {
                  // The three commands refuse to act for a window other than the main one.
                  if (c.window != acl::MAIN) return refused_outside_main();
                  auto answer = check_for_update(appcontext::app_context(), *s, commands::optional_text_arg(c, "uiLang"));
                  if (auto* e = std::get_if<UpdateError>(&answer)) return Answer::error(e->json());
                  const auto& summary = std::get<std::optional<UpdateSummary>>(answer);
                  // Null tells the page that the check worked and found no release, as opposed to
                  // an error.
                  return Answer::of(summary ? summary->json() : Json(nullptr));
                },
                {{"uiLang", ArgKind::OptionalText}}});
  registry.add("desktop_update_download",
               {Runs::Task,
                [s, send](const Call& c) {
                  const commands::Channel channel = commands::channel_arg(c, "onEvent");
                  if (c.window != acl::MAIN) return refused_outside_main();
                  const auto& context = appcontext::app_context();
                  auto endpoints = read_updater_endpoints(context);
                  if (!endpoints) return Answer::error(UpdateError{codes::CONFIG_MISSING, {}}.json());
                  // Set before the download, so that its plan can use the counts an earlier run
                  // left on disk. Without a config folder the path stays empty and the counts last
                  // for this run.
                  std::optional<fs::path> record;
                  if (auto dir = shellpaths::config_dir()) record = *dir / RECORD_FILE;
                  s->set_record_path(record);
                  auto answer = download_update(*s, context, *endpoints, download_policy(), channel_of(send, channel));
                  if (auto* e = std::get_if<UpdateError>(&answer)) return Answer::error(e->json());
                  return Answer::of(std::get<DownloadSummary>(answer).json());
                },
                {{"onEvent", ArgKind::Channel}}});
  registry.add("desktop_update_install",
               {Runs::Task,
                [s, send](const Call& c) {
                  const commands::Channel channel = commands::channel_arg(c, "onEvent");
                  if (c.window != acl::MAIN) return refused_outside_main();
                  // No expected version is passed, so whatever release is pending gets installed.
                  auto answer = install_command(appcontext::app_context(), *s, channel_of(send, channel), std::nullopt);
                  if (auto* e = std::get_if<UpdateError>(&answer)) return Answer::error(e->json());
                  return Answer::of(source_json(std::get<UpdateSource>(answer)));
                },
                {{"onEvent", ArgKind::Channel}}});
}

}  // namespace quorvel::shell::app_update

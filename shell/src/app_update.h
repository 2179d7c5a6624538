// The shell's self-update: the two update sources (the maker's mirror and
// the public code host) with their order, the mirror's demotion after a
// failure and the background download's per-version record
// `update-source.json`; the updater state `UpdateState` with its pending
// and downloaded updates; the check of one source and of all of them; the
// download policy and stages; the progress relay that the page sees; the
// transfer of one source and the candidate download that probes the other
// source and moves to it when it proves faster; the download scheduling
// over the sources; the installation, at once or when the shell exits;
// and the page's commands desktop_update_check, desktop_update_download
// and desktop_update_install. Every update operation runs as one task on
// a thread of its own and first tries the pending slot: a second one
// answers "busy" at once. Decisions and failures go to standard error as
// "[updater] " lines.
#pragma once

#include "appcontext.h"
#include "commands.h"
#include "sourceorder.h"
#include "updatefacility.h"

#include "core/json.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::shell::app_update {

namespace fs = std::filesystem;
using UpdateSource = sourceorder::Source;
using updatefacility::FacilityError;
using updatefacility::Release;
using updatefacility::VerifiedInstaller;

// The maker's mirror manifest (a setting of the build).
#ifndef QUORVEL_UPDATE_MIRROR_URL
#define QUORVEL_UPDATE_MIRROR_URL "https://mirror.quorvel.com/updater/latest.json"
#endif
constexpr const char* MIRROR_MANIFEST_URL = QUORVEL_UPDATE_MIRROR_URL;
// Replaces the mirror manifest URL in a build with test seams.
constexpr const char* MIRROR_SEAM = "QUORVEL_TEST_MIRROR_URL";
constexpr const char* RECORD_FILE = "update-source.json";
constexpr const char* NO_RELAUNCH_VARIABLE = "QUORVEL_UPDATE_NO_RELAUNCH";

// "mirror" / "github", and the log form "Mirror" / "Github".
const char* source_json(UpdateSource source);
const char* source_log(UpdateSource source);

// --- Attempts and errors ---------------------------------------------------

enum class AttemptStage { Check, Download, Install };
enum class AttemptKind { Network, Timeout, Stalled, Http, BadManifest, Signature, NotOnMirror, VersionMismatch, Other };
const char* kind_json(AttemptKind kind);

struct Attempt {
  UpdateSource source;
  AttemptStage stage;
  AttemptKind kind;
  bool operator==(const Attempt&) const = default;
};
core::Json attempt_json(const Attempt& attempt);
// Attempt { source: Mirror, stage: Check, kind: NotOnMirror }
std::string attempt_log(const Attempt& attempt);

namespace codes {
constexpr const char* CONFIG_MISSING = "config_missing";
constexpr const char* BUSY = "busy";
constexpr const char* NO_PENDING_UPDATE = "no_pending_update";
constexpr const char* CANDIDATE_CHANGED = "candidate_changed";
constexpr const char* ALL_SOURCES_FAILED = "all_sources_failed";
constexpr const char* INSTALL_FAILED = "install_failed";
constexpr const char* MAIN_WINDOW_ONLY = "main_window_only";
}  // namespace codes

struct UpdateError {
  std::string code;
  std::vector<Attempt> attempts;
  core::Json json() const;
  bool operator==(const UpdateError&) const = default;
};

// The kind of a failure of the update facility, by its class.
AttemptKind classify_failure(const FacilityError& error);

// --- Download policy and stages ---------------------------------------------

using Duration = std::chrono::nanoseconds;
struct DownloadPolicy {
  Duration request_limit;
  Duration connect_limit;
  Duration stall_timeout;
  uint64_t probe_min_speed;
  Duration probe_warmup;
  Duration probe_speed_window;
  Duration probe_max_eta;
  Duration probe_measure;
  uint64_t trial_min_speed;
  Duration trial_window;
  Duration trial_max_eta;
};
// The eleven fixed values every update download uses.
DownloadPolicy download_policy();

enum class Stage { Probe = 0, Trial = 1, Steady = 2 };
const char* stage_name(Stage stage);

// --- Endpoints and the facility of a source ---------------------------------

struct UpdaterEndpoints {
  std::string code_host_url;
  std::string mirror_url;
  std::string mirror_origin;
};
// Nothing: "config_missing".
std::optional<UpdaterEndpoints> read_updater_endpoints(const appcontext::AppContext& context);
// The updater section holds a public key and read_updater_endpoints succeeds.
bool updater_configured(const appcontext::AppContext& context);
// "https://" and the host of a URL, with its port when the URL names one.
std::optional<std::string> origin_of(const std::string& url);
// The facility's settings for one source.
updatefacility::Settings configure_facility(const appcontext::AppContext& context, const UpdaterEndpoints& endpoints,
                                            UpdateSource source, Duration request_limit, Duration connect_limit,
                                            bool accept_same_version);

// The mirror's own check of its manifest: nothing, or one of
// "latest_invalid", "platform_missing", "entry_invalid", "url_not_on_mirror".
std::optional<std::string> check_manifest(std::string_view raw, std::string_view platform_key,
                                          std::string_view mirror_origin);

// --- State ------------------------------------------------------------------

struct PendingUpdate {
  Release release;
  std::vector<UpdateSource> order;
  UpdateSource served_by = UpdateSource::Github;
  bool mirror_region = false;
};

struct DownloadedUpdate {
  Release release;
  VerifiedInstaller installer;
  UpdateSource source;
};

struct SourceRecord {
  std::string version;
  int64_t first_seen = 0;
  uint32_t tries = 0;
  uint32_t failures = 0;
  bool operator==(const SourceRecord&) const = default;
};
std::optional<SourceRecord> parse_source_record(std::string_view text);
// Compact JSON in the key order version, first_seen, tries, failures, and a line feed.
std::string source_record_text(const SourceRecord& record);

struct DownloadPlan {
  std::vector<UpdateSource> order;
  Stage stage = Stage::Probe;
  std::optional<SourceRecord> record;
};

class UpdateState {
 public:
  UpdateState();

  // The pending slot, held by one update operation for its whole run.
  class PendingLock {
   public:
    std::optional<PendingUpdate>& slot() { return *slot_; }

   private:
    friend class UpdateState;
    PendingLock(std::unique_lock<std::mutex> lock, std::optional<PendingUpdate>* slot)
        : lock_(std::move(lock)), slot_(slot) {}
    std::unique_lock<std::mutex> lock_;
    std::optional<PendingUpdate>* slot_;
  };
  // Never waits: nothing when another operation holds the slot.
  std::optional<PendingLock> try_pending();

  // The downloaded slot, under its short lock.
  template <class Fn>
  auto with_downloaded(Fn fn) {
    std::lock_guard<std::mutex> g(downloaded_mutex_);
    return fn(downloaded_);
  }

  void mark_mirror_failed();
  bool mirror_demoted();
  std::vector<UpdateSource> apply_mirror_demotion(const std::vector<UpdateSource>& order);

  // The background download's record store.
  void set_record_path(const std::optional<fs::path>& path);
  void save_record(const std::optional<SourceRecord>& record);
  std::optional<SourceRecord> cached_record();
  void settle_record(const SourceRecord& record, std::optional<UpdateSource> delivered,
                     const std::vector<Attempt>& attempts);

  // The clocks and the installation, replaced by tests.
  std::function<std::chrono::steady_clock::time_point()> monotonic;
  std::function<int64_t()> unix_now;
  // Starts the verified installer and ends the process; returns only on failure.
  std::function<FacilityError(const VerifiedInstaller&)> install;
  // Run by the installation just before it ends the process: seals the
  // exit marker clean, so that the next start sees an orderly end. Unset
  // while the shell has no exit marker.
  std::function<void()> before_install_exit;

 private:
  std::mutex pending_mutex_;
  std::optional<PendingUpdate> pending_;
  std::mutex downloaded_mutex_;
  std::optional<DownloadedUpdate> downloaded_;
  std::mutex mirror_mutex_;
  std::optional<std::chrono::steady_clock::time_point> mirror_failed_at_;
  std::mutex record_mutex_;
  std::optional<fs::path> record_path_;
  std::optional<SourceRecord> record_;
  bool record_loaded_ = false;
};

DownloadPlan plan_download(const PendingUpdate& pending);
DownloadPlan plan_background_download(UpdateState& state, const PendingUpdate& pending);

// --- Progress relay -----------------------------------------------------------

struct DownloadEvent {
  enum class Kind { Started, Progress, Finished };
  Kind kind = Kind::Progress;
  std::optional<uint64_t> content_length;  // Started
  uint64_t chunk_length = 0;               // Progress
  core::Json json() const;
  bool operator==(const DownloadEvent&) const = default;
};
// The page's channel: each event in order; a closed channel drops them.
using PageChannel = std::function<void(const DownloadEvent&)>;

struct FirstChunk {
  int64_t at_ms = 0;
  uint64_t length = 0;
};
struct LaneRecord {
  std::optional<uint64_t> content_length;
  std::optional<FirstChunk> first_chunk;
  std::optional<int64_t> last_chunk_at;
  uint64_t total = 0;
  bool started = false;
  bool finished = false;
};

class ProgressRelay {
 public:
  // `now_ns` is the task's monotonic clock; the start instant is now.
  ProgressRelay(PageChannel emit, std::function<int64_t()> now_ns);
  void on_chunk(int lane, uint64_t length, std::optional<uint64_t> content_length);
  void mark_finished(int lane);
  void switch_active(int lane);
  LaneRecord snapshot(int lane);
  // Whole milliseconds since the start instant.
  int64_t elapsed_ms();

 private:
  PageChannel emit_;
  std::function<int64_t()> now_ns_;
  int64_t start_ns_;
  std::mutex mutex_;
  std::array<LaneRecord, 2> lanes_;
  int active_ = 0;
};

// --- The task's transfers ---------------------------------------------------

struct CheckOutcome {
  enum class What { Release, NoRelease, Failed };
  What what = What::Failed;
  std::optional<Release> release;
  AttemptKind kind = AttemptKind::Other;
};
// The outcome of the facility's check of one source, with the mirror's own
// manifest check; writes the check's "[updater] " lines.
CheckOutcome judge_check(UpdateSource source, const UpdaterEndpoints& endpoints, updatefacility::CheckResult result);

// A pending operation of the task.
class Pending {
 public:
  virtual ~Pending() = default;
  virtual bool ended() = 0;
  // Moves the operation on after the network did (its next phase).
  virtual void step() {}
};
class PlainLane : public Pending {
 public:
  virtual std::variant<VerifiedInstaller, FacilityError> take() = 0;
};
struct TransferOutcome {
  enum class What { Unusable, Failed, Downloaded };
  What what = What::Unusable;
  AttemptKind kind = AttemptKind::Other;
  std::optional<Release> release;
  std::optional<VerifiedInstaller> installer;
};
class ProbeLane : public Pending {
 public:
  virtual TransferOutcome take() = 0;
};

// The runtime of one update task: its monotonic clock, the wait on the
// first of its pending operations, the check of a source, and the two
// forms of transfer (the plain one on lane 0, the probe `source_download`
// on lane 1).
class UpdateIo {
 public:
  virtual ~UpdateIo() = default;
  virtual int64_t now_ns() = 0;
  // Returns when one of `ops` ended or the clock reached `deadline_ns`.
  virtual void wait(int64_t deadline_ns, const std::vector<Pending*>& ops) = 0;
  virtual CheckOutcome check(UpdateSource source) = 0;
  virtual std::unique_ptr<PlainLane> plain(const Release& release, ProgressRelay& relay) = 0;
  virtual std::unique_ptr<ProbeLane> probe(UpdateSource source, const std::string& expected_version,
                                           ProgressRelay& relay) = 0;
};
// Over the network, with the facility configured per source.
std::unique_ptr<UpdateIo> net_io(const appcontext::AppContext& context, const UpdaterEndpoints& endpoints,
                                 const DownloadPolicy& policy, bool accept_same_version);

// --- Candidate download and the candidate loop -------------------------------

struct Sample {
  int64_t at_ms = 0;
  uint64_t bytes = 0;
};
// Bytes per second since `start_ms` (see the base sample rule).
double transfer_speed(const std::vector<Sample>& samples, int64_t start_ms, int64_t now_ms, uint64_t total);
// True: move to the probe.
bool switch_rule(Stage stage, double probe_speed, double current_speed, const LaneRecord& lane0,
                 const LaneRecord& lane1);

struct Delivered {
  VerifiedInstaller installer;
  Release release;
  UpdateSource source;
};
struct CandidateResult {
  std::optional<Delivered> delivered;
  std::vector<Attempt> attempts;
  std::vector<UpdateSource> used;
};
CandidateResult download_candidate(UpdateIo& io, UpdateState& state, UpdateSource current, const Release& release,
                                   std::optional<UpdateSource> alternative, Stage stage, const DownloadPolicy& policy,
                                   const PageChannel& channel);

struct LoopResult {
  std::optional<Delivered> delivered;
  std::vector<Attempt> attempts;
};
LoopResult download_from_sources(UpdateIo& io, UpdateState& state, const DownloadPlan& plan,
                                 const PendingUpdate& pending, const DownloadPolicy& policy,
                                 const PageChannel& channel);

// --- The operations -------------------------------------------------------

struct UpdateSummary {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> date;
  UpdateSource source = UpdateSource::Github;
  core::Json json() const;
};
using CheckAnswer = std::variant<std::optional<UpdateSummary>, UpdateError>;
// The check command body, over the network.
CheckAnswer check_for_update(const appcontext::AppContext& context, UpdateState& state,
                             const std::optional<std::string>& ui_language);
// The check over the given sources in their order, the same release
// accepted again when `accept_same_version` (the reinstall's check).
CheckAnswer check_for_update_over(const appcontext::AppContext& context, UpdateState& state,
                                  const std::vector<UpdateSource>& sources, bool accept_same_version);
// The same from the region order on, over the given runtime.
CheckAnswer run_check(UpdateIo& io, UpdateState& state, const std::array<UpdateSource, 2>& region_order);
CheckAnswer run_check_over(UpdateIo& io, UpdateState& state, const std::vector<UpdateSource>& sources);

struct DownloadSummary {
  std::string version;
  UpdateSource source;
  core::Json json() const;
};
std::variant<DownloadSummary, UpdateError> download_update(UpdateState& state, const appcontext::AppContext& context,
                                                           const UpdaterEndpoints& endpoints,
                                                           const DownloadPolicy& policy, const PageChannel& channel);
std::variant<DownloadSummary, UpdateError> run_background_download(UpdateIo& io, UpdateState& state,
                                                                   const DownloadPolicy& policy,
                                                                   const PageChannel& channel);

using InstallAnswer = std::variant<UpdateSource, UpdateError>;
// Download and install; a started installation ends the process.
InstallAnswer install_update_task(UpdateState& state, const appcontext::AppContext& context,
                                  const UpdaterEndpoints& endpoints, const DownloadPolicy& policy,
                                  const PageChannel& channel, const std::optional<std::string>& expected_version,
                                  bool accept_same_version);
InstallAnswer run_install(UpdateIo& io, UpdateState& state, const DownloadPolicy& policy, const PageChannel& channel,
                          const std::optional<std::string>& expected_version);
// The install command body (endpoints, the fixed policy, the task).
InstallAnswer install_command(const appcontext::AppContext& context, UpdateState& state, const PageChannel& channel,
                              const std::optional<std::string>& expected_version);
// Hands the verified installer to the facility; returns only on failure.
InstallAnswer install_update(UpdateState& state, DownloadedUpdate update);
// The exit handler's step: installs what the background download left,
// with QUORVEL_UPDATE_NO_RELAUNCH=1 for the installer.
void install_on_exit(UpdateState& state);

// Sends one JSON message to a page's channel (from any thread).
using ChannelSender = std::function<void(const commands::Channel& channel, const core::Json& message)>;
void register_commands(UpdateState& state, commands::Registry& registry, ChannelSender send);

}  // namespace quorvel::shell::app_update

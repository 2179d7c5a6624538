// The shell's managed state: AppState (the engine slot, its port, the
// remote window's target, the language, the close guards, the last engine
// exit, the exit marker and the previous session's verdict) and
// RescueState (the recorded start-up failure, its cached start-up archive,
// the send gate, whether the main window has loaded the engine's page and
// whether a restart was begun). Every field has its own lock or is atomic;
// no lock covers two fields.
#pragma once

#include "exitmarker.h"
#include "menulocale.h"
#include "openrequest.h"
#include "shell_report.h"
#include "sidecar.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>

namespace quorvel::shell::appstate {

using exitmarker::ExitKind;
using exitmarker::exit_kind_text;
using exitmarker::PreviousExit;

// A value behind its own lock.
template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T v) : value_(std::move(v)) {}
  T get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
  }
  void set(T v) {
    std::lock_guard<std::mutex> lock(mutex_);
    value_ = std::move(v);
  }
  template <class Fn>
  auto with(Fn fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    return fn(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

// A slot filled once; later offers are dropped. Readers get a copy, so no
// lock is held while they use it.
template <class T>
class SetOnce {
 public:
  bool set(T v) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (value_) return false;
    value_ = std::move(v);
    return true;
  }
  std::optional<T> get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<T> value_;
};

struct RemoteSlot {
  uint64_t generation = 0;
  std::optional<uint16_t> engine_port;
};

enum class GuardState { Idle, Pending, Held, Allowed };
struct CloseGuardEntry {
  GuardState state = GuardState::Idle;
  uint64_t pending_generation = 0;
  uint64_t generation = 0;
  bool armed = false;
};

// Never measured, measured but unknown, or raw dots per inch.
struct ScreenDensity {
  bool measured = false;
  std::optional<double> ppi;
};

struct AppState {
  explicit AppState(std::optional<openrequest::OpenRequest> request) : open_request(std::move(request)) {}

  const std::optional<openrequest::OpenRequest> open_request;
  // The port of the engine the main window may load (shared with the guards).
  std::shared_ptr<Locked<std::optional<uint16_t>>> engine_port = std::make_shared<Locked<std::optional<uint16_t>>>();
  std::shared_ptr<Locked<RemoteSlot>> remote_slot = std::make_shared<Locked<RemoteSlot>>();
  Locked<std::unique_ptr<sidecar::EngineProcess>> engine;
  std::atomic<uint64_t> engine_generation{0};
  Locked<ScreenDensity> screen_density;
  Locked<std::map<std::string, CloseGuardEntry>> close_guards;
  Locked<menulocale::MenuLocale> menu_locale{menulocale::MenuLocale::ZhCN};
  // Until set-up fills it, every marker operation does nothing.
  SetOnce<exitmarker::ExitMarker> exit_marker;
  Locked<std::optional<PreviousExit>> previous_exit;
  Locked<std::optional<ExitKind>> last_engine_exit;
  std::atomic<bool> restarting{false};
};

// A start-up failure as the rescue commands read it: the failure without
// its message.
struct RecordedFailure {
  std::optional<int32_t> exit_code;
  std::string stage;
  std::string code;
  std::optional<std::string> spawn_error;
  std::optional<std::string> startup_phase;
  std::optional<sidecar::InstallLayout> install_layout;
};

// Lock order: `cached_archive` may be held while `failure` is taken, never
// the other way round.
struct RescueState {
  Locked<std::optional<RecordedFailure>> failure;
  // The start-up archive of the current failure, shared by preview, save
  // and send; dropped with a new failure.
  Locked<std::optional<shell_report::StartupArchive>> cached_archive;
  // One upload at a time, taken without waiting.
  std::binary_semaphore send_gate{1};
  // Set just before the main window is sent to the engine's page; never cleared.
  std::atomic<bool> app_page_loaded{false};
  // The first accepted restart; never cleared.
  std::atomic<bool> retry_started{false};
};

}  // namespace quorvel::shell::appstate

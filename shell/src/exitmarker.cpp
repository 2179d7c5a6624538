/*
 * Keeps a small JSON file from which the next run of the shell learns how the previous one ended.
 * Changes go through `write` under the shared mutex and replace the whole text.
 * `read_previous_state` has to run before `mark_running`, which overwrites the old verdict.
 */
#include "exitmarker.h"

#include "launchstate.h"

#include "core/atomicio.h"
#include "core/json.h"

namespace quorvel::shell::exitmarker {

using core::Json;

std::string exit_kind_text(ExitKind kind) {
  switch (kind) {
    case ExitKind::Signal: return "signal";
    case ExitKind::NonZero: return "nonzero";
    case ExitKind::Zero: return "zero";
  }
  // Reached just for a value outside the enum.
  return "nonzero";
}

// Compares with the output of `exit_kind_text`, so both directions share one spelling.
std::optional<ExitKind> parse_exit_kind(std::string_view text) {
  for (ExitKind k : {ExitKind::Signal, ExitKind::NonZero, ExitKind::Zero})
    if (text == exit_kind_text(k)) return k;
  return std::nullopt;
}

std::string previous_exit_text(PreviousExit verdict) {
  return verdict == PreviousExit::AppUnclean ? "app_unclean" : "engine_exited";
}

// Running without a known exit gives AppUnclean; running or clean with one gives EngineExited;
// clean alone gives nothing.
std::optional<PreviousExit> verdict_of(std::string_view text) {
  auto j = core::try_parse_json(text);
  if (!j || !j->is_object()) return std::nullopt;
  // The format version must be the integer 1 (1.0 or "1" do not count).
  auto v = j->find("v");
  if (v == j->end() || !v->is_number_integer() || v->get<long long>() != FORMAT_VERSION) return std::nullopt;
  bool exited = false;
  // An unknown kind counts as no exit and does not reject the file.
  if (auto e = j->find("engine_exit"); e != j->end() && e->is_string())
    exited = parse_exit_kind(e->get_ref<const std::string&>()).has_value();
  auto s = j->find("state");
  if (s == j->end() || !s->is_string()) return std::nullopt;
  const std::string& state = s->get_ref<const std::string&>();
  if (state == "running") return exited ? PreviousExit::EngineExited : PreviousExit::AppUnclean;
  if (state == "clean" && exited) return PreviousExit::EngineExited;
  return std::nullopt;
}

std::string marker_text(const std::string& app, std::optional<ExitKind> engine_exit, uint64_t started_at,
                        const std::string& state) {
  Json j = Json::object();
  j["app"] = app;
  if (engine_exit) j["engine_exit"] = exit_kind_text(*engine_exit);
  j["started_at"] = started_at;
  j["state"] = state;
  j["v"] = FORMAT_VERSION;
  return core::dump_compact(j) + "\n";
}

// Touches no file. Without a data folder `target_` stays empty, and later reads and writes do
// nothing.
ExitMarker ExitMarker::open(const std::optional<fs::path>& data_dir, std::string app_version) {
  ExitMarker m;
  if (data_dir) m.target_ = *data_dir / FILE_NAME;
  m.app_ = std::move(app_version);
  m.started_at_ = launchstate::now_unix_secs();
  return m;
}

std::optional<PreviousExit> ExitMarker::read_previous_state() const {
  if (!target_) return std::nullopt;
  auto text = atomicio::try_read_file(*target_);
  if (!text) return std::nullopt;
  return verdict_of(*text);
}

// Callers hold the mutex. A failed replacement is ignored.
void ExitMarker::write(const char* state, std::optional<ExitKind> engine_exit) const {
  if (closed_->load() || !target_) return;
  (void)launchstate::replace_state_file(*target_, marker_text(app_, engine_exit, started_at_, state));
}

void ExitMarker::mark_running() {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  write("running", shared_->engine_exit);
}

void ExitMarker::record_engine_exit(ExitKind kind) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  // Counts deaths, so that a clear can tell whether another one came in between.
  shared_->generation += 1;
  shared_->engine_exit = kind;
  write("running", kind);
}

uint64_t ExitMarker::engine_exit_generation() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->generation;
}

// `seen` is an earlier `engine_exit_generation`. If it was 1 and another death made it 2, the
// newer exit stays and the answer is false.
bool ExitMarker::clear_engine_exit(uint64_t seen) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  if (shared_->generation != seen || !shared_->engine_exit) return false;
  shared_->engine_exit.reset();
  write("running", std::nullopt);
  return true;
}

void ExitMarker::mark_clean() {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  write("clean", shared_->engine_exit);
  // Closed after the write, which would otherwise be dropped; later deaths no longer reach the
  // file.
  closed_->store(true);
}

}  // namespace quorvel::shell::exitmarker

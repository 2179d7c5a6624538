// The table of a script's questions that wait for a person: the input
// broker puts a question here when a window that can answer looks at its
// project, and the script-input routes answer, stop or list them. Also the
// broker's front end (publishing to the windows of a project and the test
// whether one of them answers), which the engine's assembly sets once, and
// the input facts of a served build (counts and closed reasons only).
//
// A question is closed exactly once: `answered`, `timed_out` (the worker's
// claim won), `stopped` or `finished` (its build ended). Each close removes
// it from the table, sets its done signal and publishes
// `script.input_closed`. A question's guard serialises its answer and its
// discard; only the claim file decides between a late answer and the
// worker's time-out.
#pragma once

#include "core/json.h"

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::inputpending {

namespace fs = std::filesystem;
using core::Json;

inline constexpr const char* EVENT_REQUESTED = "script.input_requested";
inline constexpr const char* EVENT_AUTOFILLED = "script.input_autofilled";
inline constexpr const char* EVENT_CLOSED = "script.input_closed";
// answered, timed_out, stopped, finished.
extern const std::vector<std::string> CLOSE_REASONS;

// What happened to one build's questions: the counters asked, shown,
// answered, eof, autofilled, replayed, timed_out, stopped, secret; the last
// no-answer reason written; the id of the transcript being replayed.
class InputFacts {
 public:
  InputFacts();
  void count(const std::string& key, long long delta = 1);
  void set_no_answer(const std::string& reason);
  void set_transcript(const std::string& id);
  Json payload() const;

 private:
  mutable std::mutex mu_;
  Json facts_;
};

struct Pending {
  std::string id;  // 32 lowercase hexadecimal digits
  fs::path project_root;
  std::string script;
  long long index = 0;
  std::string prompt, kind;
  fs::path directory;  // the rendezvous folder
  std::string stdout_tail;
  bool private_run = false;
  std::optional<std::string> context, run_config, suggestion, recheck;
  std::shared_ptr<InputFacts> facts;

  bool secret() const { return kind == "getpass"; }
  // `id`, `script`, `index`, `input_kind`, `prompt`, `stdout_tail`,
  // `secret`, `suggestion` (null for a secret), `recheck`.
  Json event_payload() const;
  // `id`, `index`, `input_kind`, `secret`: never the prompt, output or
  // suggestion.
  Json public_view() const;
  // Waits until the question is closed (true) or the time has passed.
  bool wait_closed(double seconds) const;
  // Sets the done signal (when the question is closed).
  void mark_done();

  // Serialises answering and discarding; taken before the table's lock.
  std::mutex guard;

 private:
  mutable std::mutex done_mu_;
  mutable std::condition_variable done_cv_;
  bool done_ = false;
};
using PendingPtr = std::shared_ptr<Pending>;

// The front end: publish (event, project folder, payload) to the windows of
// every open project at that folder; whether an answering window looks at
// a project open at the folder.
struct Frontend {
  std::function<void(const std::string&, const fs::path&, const Json&)> publish;
  std::function<bool(const fs::path&)> has_answerer;
};
void set_frontend(Frontend frontend);
// Whether both members were set (checked by the engine's assembly).
bool frontend_installed();
// Publishes through the front end; a failure is logged, never raised.
void publish(const std::string& event, const fs::path& project, const Json& payload);
// False without a front end.
bool has_answerer(const fs::path& project);

// Puts a question into the table (with a fresh id when it has none).
void add(const PendingPtr& p);
// Answers a waiting question with a text, or end of input when `text` is
// nothing. The question when the answer was delivered; nothing when it is
// not waiting (any more), also when the worker's time-out won the claim.
// Throws std::invalid_argument for an answer too long to remember, and the
// errors of remembering and of writing the reply (a failure to remember
// puts the question back into waiting).
PendingPtr answer(const std::string& id, const std::optional<std::string>& text);
// Stops waiting for a question without writing a reply; nothing when it
// was not waiting.
PendingPtr discard(const std::string& id, const std::string& reason);
std::vector<PendingPtr> pending();
PendingPtr get_pending(const std::string& id);
// The waiting questions of one rendezvous folder.
std::vector<PendingPtr> of_folder(const fs::path& folder);
// The waiting questions of one project, its root compared after resolving
// links.
std::vector<PendingPtr> of_project(const fs::path& project_root);

}  // namespace quorvel::inputpending

// The engine's answerer of a script's input questions during a safe
// worker's build. The worker writes each question as `req-<n>.json` into
// the rendezvous folder `script-input` of its output folder and waits for
// `reply-<n>.json` (rendezvous). While a build runs, `serving` polls that
// folder and answers each question by the build's answer policy, fixed at
// the start, in this order:
//   1. a strict replay of given answers (a write-back's one-shot replay
//      answers exactly the questions the hot build used, never asking);
//   2. the cold replay of the input transcript of the execution that made
//      the current figures (inputtranscript);
//   3. the project's remembered answers, used at once only when their
//      context matches (scriptanswers);
//   4. a person, when a window that can answer looks at the project and
//      the build runs for a render the user asked for (a neighbour render
//      or a prewarm never asks): the question waits in the table of
//      inputpending;
//   5. else at once "no answer" with its reason, so that the build fails
//      with `script_needs_input` instead of hanging.
// After a successful build `finished` binds the answers it really used as
// its transcript. Log lines name question numbers only, never prompts or
// answers.
#pragma once

#include "core/json.h"
#include "quorvel/workers/wire/worker_error.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::pool {
class WorkerSession;
}

namespace quorvel::inputbroker {

namespace fs = std::filesystem;
using core::Json;

inline constexpr double BROKER_POLL_S = 0.2;
inline constexpr double JOIN_TIMEOUT_S = 2.0;
inline constexpr size_t PROMPT_CHARS = 2001;  // a clipped prompt with its ellipsis
inline constexpr size_t TAIL_CHARS = 4000;
inline constexpr const char* REASON_NO_CLIENT = "no_interactive_client";
inline constexpr const char* REASON_REPLAY_MISSING = "replay_missing";
inline constexpr const char* REASON_MASKED_INPUT_REQUIRED = "secret_required";
inline constexpr const char* REASON_TRANSCRIPT_MISMATCH = "transcript_mismatch";
inline constexpr const char* TRANSCRIPT_FAILED_CODE = "script_input_transcript_failed";
extern const std::vector<std::string> REASONS;  // the four reasons above, in this order

// One question as the worker asked it.
struct Question {
  long long index = 0;
  std::string prompt, kind;
  std::optional<std::string> context, prompt_id;
  std::string stdout_tail;
};

// The answer policy of one build, immutable.
class ReplayAnswers {
 public:
  // A strict replay of recorded entries (objects only, copied).
  static ReplayAnswers of(const Json& records);
  // A cold replay of an input transcript: a mismatch may be asked again.
  static ReplayAnswers transcript(const Json& entries, const std::string& transcript_id);

  struct Match {
    std::string verdict;  // answer, eof, secret, mismatch
    Json entry;           // the recorded entry with the question's index, or null
  };
  // The first recorded entry with the question's index decides: it matches
  // when prompt, prompt id, kind (when recorded) and a non-empty context
  // are the same.
  Match match(const Question& q) const;

  const Json& answers() const { return answers_; }
  bool ask_on_mismatch() const { return ask_on_mismatch_; }
  const std::optional<std::string>& transcript_id() const { return transcript_id_; }

 private:
  Json answers_ = Json::array();
  bool ask_on_mismatch_ = false;
  std::optional<std::string> transcript_id_;
};

// The policy a session carries (`script_input_policy`: {"replay": [...]}
// as one-shot sessions are given it), or nothing.
std::optional<ReplayAnswers> policy_of(const Json& stored);

// The transcript store cannot be read when a build starts: the build does
// not start.
class TranscriptUnavailable : public pool::WorkerError {
 public:
  explicit TranscriptUnavailable(const std::string& cause);
};

// Runs `build` while the broker answers the session's questions, one build
// of a session at a time (a second waits for the first). Takes the
// transcript basis first (TranscriptUnavailable when the store cannot be
// read); afterwards closes the questions still waiting, stores the build's
// input facts on the session (`last_input_facts`, and on a failing worker
// error as `input_facts`) and removes the rendezvous folder. A failure of
// the build propagates.
void serving(pool::WorkerSession& session, const std::function<void()>& build);

// After a successful build: binds its records (`script_inputs`) as the
// transcript of its figures and stores the transcript's counts as
// `last_input_transcript`. Nothing for a strict replay or a sensitive run.
// Throws a worker error `script_input_transcript_failed`, after setting
// `build_failed`, when an old transcript could otherwise still be replayed;
// any other binding failure is logged.
void finished(pool::WorkerSession& session, const Json& records);

// The input facts of a build before its first question.
Json empty_facts();
// The task-diagnostics section of one run's input facts: nothing unless a
// question was asked; the nine counters, `no_answer` (a reason or null) and
// `transcript_replay`. No prompt, answer, output, digest or transcript id.
std::optional<Json> facts_projection(const Json& facts);

}  // namespace quorvel::inputbroker

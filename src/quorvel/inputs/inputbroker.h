// The engine's answerer of a script's input questions during a safe
// worker's build. The worker writes each question as `req-<n>.json` into
// the rendezvous folder `script-input` of its output folder and waits for
// `reply-<n>.json`. While a build runs, `serving` polls that folder and
// answers each question by the build's answer policy, fixed at the start:
// a strict replay of given answers (a one-shot replay answers exactly the
// questions the hot build used, and never asks anyone), else whatever the
// hooks offer, else at once "no answer" with its reason, so that the build
// fails with `script_needs_input` instead of hanging.
//
// What script inputs add later plugs in through `Hooks`: the cold replay of
// a figure's input transcript, remembered answers and the questions shown
// to a person. Without them an unreplayed question has no answer.
#pragma once

#include "core/json.h"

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

inline constexpr const char* DIRNAME = "script-input";
inline constexpr double BROKER_POLL_S = 0.2;
inline constexpr size_t PROMPT_CHARS = 2001;  // a clipped prompt with its ellipsis
inline constexpr size_t TAIL_CHARS = 4000;
inline constexpr const char* REASON_NO_CLIENT = "no_interactive_client";
inline constexpr const char* REASON_REPLAY_MISSING = "replay_missing";
inline constexpr const char* REASON_MASKED_INPUT_REQUIRED = "secret_required";
inline constexpr const char* REASON_TRANSCRIPT_MISMATCH = "transcript_mismatch";
extern const std::vector<std::string> REASONS;  // the four reasons above, in this order
extern const std::vector<std::string> KINDS;    // input, readline, read, getpass

// One question as the worker asked it.
struct Question {
  long long index = 0;
  std::string prompt, kind;
  std::optional<std::string> context, prompt_id;
  std::string stdout_tail;
  bool private_run = false;
  std::string project, script;
  std::optional<std::string> run_config;
  fs::path folder;  // the rendezvous folder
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

struct Hooks {
  // The cold replay of an ordinary build (not sensitive, no policy of its
  // own); nothing when there is none.
  std::function<std::optional<ReplayAnswers>(const pool::WorkerSession&)> cold_policy;
  // A question no policy answered, with the reason it would fail with:
  // true when the hook takes it (and writes its reply, now or later, with
  // `write_reply`); false when nobody can answer.
  std::function<bool(const Question&, const std::string& reason, const std::optional<std::string>& suggestion)>
      offer;
};
void set_hooks(Hooks hooks);

// Writes `reply-<n>.json` atomically as strict JSON; a private write (a
// sensitive run or a password question) is owner-only.
void write_reply(const fs::path& folder, long long index, const Json& reply, bool private_write);

// Runs `build` while the broker answers the session's questions; stores the
// build's input facts on the session (`last_input_facts`) and removes the
// rendezvous folder afterwards. A failure of the build propagates unchanged.
void serving(pool::WorkerSession& session, const std::function<void()>& build);

// The counters of the input facts: asked, shown, answered, eof, autofilled,
// replayed, timed_out, stopped, secret; plus no_answer and transcript.
Json empty_facts();

}  // namespace quorvel::inputbroker

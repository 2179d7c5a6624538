// The convert resume after a dependency decision: a conversion held for the
// user's decision (`awaiting_dependencies` with its card) or stopped after
// an install (`deps_installed`) continues with the same candidate, without
// running the agent again: the dependency step honours the user's click (or
// decides afresh), the candidate is validated once more, compared and
// staged `ready`. The job runs on its own thread and reports only through
// the candidate's record, which the status route reads.
#pragma once

#include "core/json.h"
#include "quorvel/ai/convert/convert_candidates.h"
#include "quorvel/ai/tasks/convertrunner.h"

#include <filesystem>
#include <functional>
#include <string>

namespace quorvel::ai_convert {

struct Prepared {
  fs::path workspace;
  Json record;
  ResumeCancel cancel;
};

// The synchronous part of the card's button: the candidate must be
// `awaiting_dependencies` with a card, or `deps_installed`
// (convert_not_awaiting_dependencies, 409); one job per candidate
// (convert_resume_busy, 409).
Prepared prepare_resume(const std::string& sid, const std::string& project);
// The correction of a resumed candidate whose validation failed for a
// correctable reason (the session bridge's convert correction): one more
// session of the first conversion's agent on the same candidate, with the
// correction text; it blocks until that session ends and answers
// {session, status, outcome, final}. It throws when no session can start.
using Correct = std::function<Json(const CandidatePtr& cand, const std::string& note, const fs::path& project,
                                   const ResumeCancel& cancel)>;
// The job. Never throws; always removes the registration before it
// answers {state: ready | awaiting_dependencies | deps_installed | failed
// (reason, details) | cancelled}. `deps` is the dependency step bound to
// the user's decision. A failed validation whose one failure can be
// corrected, in a project that did not change, is given to `correct`
// once (none: no correction); the candidate then tells the result.
Json run_resume(const std::string& sid, const fs::path& project, const Prepared& prepared,
                const convertrunner::RunnerPtr& runner, const convertrunner::DepsHook& deps,
                const Correct& correct = nullptr);
// Removes a registration whose thread could not start.
void cancel_registration(const std::string& sid);

}  // namespace quorvel::ai_convert

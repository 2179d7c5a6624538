// The ask-and-report tools: `propose_fix` (a one-sentence plan with a
// confirm button before a change), `ask_user` (a multiple-choice question),
// `pick_file` (the system chooser), `prepare_diagnostics` (the offer to
// send a problem report) and `finish` (the session's outcome). Each shows a
// card through the context's `ask` and blocks until the answer; without an
// answer a tool never assumes consent.
#pragma once

#include "quorvel/repair/fixtools/base.h"

#include <string>
#include <vector>

namespace quorvel::fixtools::ask {

inline constexpr size_t SUMMARY_MAX = 300;
inline constexpr size_t DETAILS_MAX = 2000;
inline constexpr size_t QUESTION_MAX = 200;
inline constexpr size_t LABEL_MAX = 80;
inline constexpr size_t ID_MAX = 40;
inline constexpr size_t OPTIONS_MAX = 8;
inline constexpr size_t OTHER_MAX = 300;
inline constexpr size_t READS_MAX = 30;
inline constexpr size_t DIAG_SUMMARY_MAX = 600;
inline constexpr size_t PACKAGES_MAX = 20;
inline constexpr size_t OPTION_PATH_MAX = 1000;
inline constexpr size_t NOTE_MAX_CHARS = 1000;
extern const std::vector<std::string> ISSUE_FIELDS;
extern const char* const SENSITIVE_NOTE;

// PEP 503: lower case, runs of "-", "_" and "." made one "-".
std::string canonical_name(const std::string& name);

// The five tools, in registry order.
std::vector<FixTool> tools();

}  // namespace quorvel::fixtools::ask

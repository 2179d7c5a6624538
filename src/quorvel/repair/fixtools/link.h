// The data-link tool: a script fails because a data file is not where it
// says, the model found the file, and `link_data_file` stores the same
// read-only redirection rule the user's own choice would (derived by the
// data-path remapping, kept under the project's `input_remap`), after the
// user agreed on its card or had picked that very file. The script, the
// data and the folder are never changed; rollback or the project's data
// settings undo it.
#pragma once

#include "quorvel/repair/fixtools/base.h"

#include <optional>
#include <string>

namespace quorvel::fixtools::link {

inline constexpr size_t REQUESTED_MAX = 1000;
inline constexpr size_t EVIDENCE_MAX = 400;
inline constexpr size_t SUMMARY_MAX = 300;
inline constexpr size_t DETAILS_MAX = 1500;

// "{from} -> {to}", with "(any relative path)" for an empty `from`.
std::string describe_rule(const Json& rule);
// A non-blank string without NUL, white-space runs made one blank, cut to
// the limit; nothing otherwise.
std::optional<std::string> normalised_text(const Json& v, size_t limit);

ToolResult link_data_file(FixContext& ctx, const Json& args);
FixTool tool();

}  // namespace quorvel::fixtools::link

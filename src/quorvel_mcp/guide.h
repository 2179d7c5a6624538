// The skill text for hosts that did not load the quorvel-figure skill:
// SKILL.md and the sections of its references folder, read-only.
#pragma once

#include "core/json.h"

#include <optional>
#include <string>
#include <vector>

namespace quorvel::mcp::guide {

using core::Json;

inline constexpr const char* SKILL_NAME = "quorvel-figure";
inline constexpr const char* ERR_UNAVAILABLE = "guide_unavailable";
inline constexpr const char* ERR_SECTION = "guide_section_unknown";

// resources/skills/quorvel-figure beside the engine, when it holds SKILL.md.
std::optional<std::string> skill_dir();
// The names (without ".md") of the Markdown files of references, sorted.
std::vector<std::string> sections(const std::string& folder);
// {ok, section, text, sections} or {ok: false, code, error[, sections]}.
Json read_guide(const Json& section);

}  // namespace quorvel::mcp::guide

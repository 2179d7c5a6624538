// Classification of failures of the TeX tool chain that matplotlib's
// `text.usetex` mode runs: a missing TeX program, a missing LaTeX package or
// font file, another compile error, or a TeX failure without a known cause.
// Reads only matplotlib's fixed English message templates and LaTeX's "! "
// log lines; the mere word "latex" in a script's message proves nothing.
// Pure functions over constant tables; nothing here ever throws.
#pragma once

#include "core/json.h"

#include <optional>
#include <string>
#include <vector>

namespace quorvel::texdiag {

using core::Json;

constexpr const char* KIND_COMMAND_MISSING = "command_missing";
constexpr const char* KIND_PACKAGE_MISSING = "package_missing";
constexpr const char* KIND_COMPILE_ERROR = "compile_error";
constexpr const char* KIND_UNKNOWN = "unknown";
extern const std::vector<std::string> KINDS;
// tex_command_missing, tex_package_missing, tex_compile_failed, tex_failed.
extern const std::vector<std::string> ERROR_CODES;
// TeX programs named as they are; any other is "other".
extern const std::vector<std::string> COMMANDS;

struct TexFailure {
  std::string kind;
  std::string command;
  std::string file;
  std::string line;
  // {kind, and command/file/line when not empty}.
  Json as_fact() const;
  std::string code() const;
};

// The failure's message and traceback joined by a line break; nothing when
// it is not a TeX failure.
std::optional<TexFailure> classify(const std::string& text);
// The user-visible code of a fact; tex_failed for anything unproven.
std::string code_for(const Json& fact);
// Re-validates a fact received from another process (its kind known).
Json clean_fact(const Json& fact);
// Message placeholders: command, file, line when present and not empty.
Json params_of(const Json& fact);
// A letter or digit followed by up to 80 of [A-Za-z0-9._+-]; else "".
std::string safe_file(const std::string& name);

}  // namespace quorvel::texdiag

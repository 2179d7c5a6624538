// The tool layer of the built-in executor: the only code through which a
// model acts on files. Every path is resolved to a real path and must lie
// inside the candidate directory; a write reaches only the one file the
// task allows; a refusal is a tool result with an error code, never a
// raised failure and never a partial change. The model has no shell, no
// network and no other tool.
#pragma once

#include "core/json.h"
#include "quorvel/agentrunner/media.h"
#include "quorvel/agentrunner/redact.h"
#include "quorvel/agentrunner/wires.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvel::tools {

namespace fs = std::filesystem;
using core::Json;
using wires::ToolResult;

// The budgets of one run.
struct Limits {
  int64_t max_turns = 24;
  int64_t max_total_tokens = 400000;
  double max_seconds = 600.0;
  int64_t max_output_tokens = 8192;
  int64_t compress_at_tokens = 60000;
  int64_t same_error_limit = 3;
};

constexpr size_t READ_LIMIT_BYTES = 204800;
constexpr size_t READ_WINDOW_BYTES = 65536;
constexpr size_t DEFAULT_WINDOW_BYTES = 16384;
constexpr size_t LIST_LIMIT = 200;
constexpr int MAX_CHECKS = 3;
constexpr int CONVERT_MAX_CHECKS = 3;
constexpr size_t IMAGE_LIMIT_BYTES = media::MAX_IMAGE_BYTES;

// The check step of a run: runs the engine's validation of the candidate.
using CheckFn = std::function<media::CheckResult()>;

// The input of one run.
struct RunEnvelope {
  std::string task_type;
  std::string cwd;          // the candidate directory: the only root the tools reach
  std::string target;       // relative to cwd
  std::string instruction;
  Limits limits;
  CheckFn check;            // empty: no check step
  redact::Redactor redactor;
  std::string output;               // conversions only
  std::string resume_output_sha256;  // conversions only
  int checks_used = 0;              // conversions only
};

// A toolset's refusal of a run's input, with one short code.
class BadEnvelope : public std::invalid_argument {
 public:
  explicit BadEnvelope(const std::string& code) : std::invalid_argument(code), code(code) {}
  std::string code;
};

using Handler = std::function<ToolResult(const Json& args)>;

struct Tool {
  std::string name;
  std::string description;
  Json schema;
  Handler handler;
  std::string tier = "observe";
  bool waits_for_user = false;
  wires::ToolSpec spec() const { return wires::ToolSpec{name, description, schema, tier, waits_for_user}; }
};

// What the loop requires of the toolset of a task type. A toolset keeps no
// per-run state: everything of a run lives in the session `tools` makes.
class TaskToolset {
 public:
  virtual ~TaskToolset() = default;
  virtual std::string task_type() const = 0;
  virtual Limits default_limits() const = 0;
  virtual Limits budget(const RunEnvelope& env) const = 0;
  // The run's fresh tools; throws std::invalid_argument (BadEnvelope with
  // a code) to refuse the input.
  virtual std::vector<Tool> tools(const RunEnvelope& env) const = 0;
  virtual std::string system_prompt(const RunEnvelope& env) const = 0;
  virtual std::string first_message(const RunEnvelope& env) const = 0;
  virtual std::string budget_hint() const { return {}; }
  virtual std::string truncation_hint() const { return {}; }
};

// The state of one run, shared by its tools: path confinement, bounded
// text and image reads, atomic writes under the credential rule, the check
// step.
class FigureEditSession {
 public:
  explicit FigureEditSession(const RunEnvelope& env);

  // The real path of a path argument when it lies inside the root; nothing
  // for an argument that is no non-empty text without NUL, or outside.
  std::optional<fs::path> resolve(const Json& arg) const;
  // Whether a resolved path is the target (and the target's own name is no
  // symbolic link).
  bool is_target(const fs::path& resolved) const;
  // The target resolves inside, is no link, and reads whole as text.
  bool target_usable() const;

  struct Text {
    std::string text;  // LF line ends
    std::string eol;   // "\n" or "\r\n"
    std::string code;  // not_a_file, too_large or not_text; empty when read
  };
  Text read_text(const fs::path& path) const;
  // Writes atomically through a ".agent-" temporary file beside the file,
  // keeping its permission bits. Throws std::system_error.
  void write_text(const fs::path& path, const std::string& text_lf, const std::string& eol) const;
  // The only way a tool changes a file: the size limit, the credential
  // rule, then the atomic write. An error result, or nothing when written.
  std::optional<ToolResult> commit_write(const fs::path& path, const std::string& before_lf,
                                         const std::string& after_lf, const std::string& eol) const;
  // The path relative to the root, with forward slashes.
  std::string rel(const fs::path& path) const;

  fs::path root;
  std::string target_rel;
  std::optional<fs::path> target_path;
  CheckFn check;
  redact::Redactor redactor;
  int checks_run = 0;
  bool read_target = false;
};

// The toolset of the task type figure_edit: six tools with which a model
// reads the candidate copy of a project and changes exactly the target.
class FigureEditToolset : public TaskToolset {
 public:
  std::string task_type() const override { return "figure_edit"; }
  Limits default_limits() const override { return Limits{}; }
  Limits budget(const RunEnvelope& env) const override { return env.limits; }
  std::vector<Tool> tools(const RunEnvelope& env) const override;
  std::string system_prompt(const RunEnvelope& env) const override;
  std::string first_message(const RunEnvelope& env) const override;
};

extern const char* const FIGURE_EDIT_SYSTEM_PROMPT;

// ------------------------------------------------------------ conversions

// The one new file of a conversion: the original's stem and this suffix.
inline constexpr const char* CONVERT_SUFFIX = "_matplotlib.py";
constexpr size_t CONVERT_CHUNK_CHARS = 6000;
// The default budgets of a conversion run.
inline constexpr Limits CONVERT_LIMITS{32, 800000, 900.0, 32768, 60000, 3};
extern const char* const CONVERT_WRITE_HINT;
// The conversion system prompt, with the shared conversion requirements.
const std::string& convert_system_prompt();

// Whether `output` is the new file's name for `target` and the file at
// `root/output` is as the run expects: absent on a fresh run, the regular
// file with the SHA-256 `resume_sha256` on a resumed one.
bool convert_output_ok(const fs::path& root, const std::string& target, const std::string& output,
                       const std::string& resume_sha256);

// The state of one conversion run: the figure-edit session's confinement
// and reads, plus the one writable new file and the checks spent so far.
// Throws BadEnvelope (bad_target, bad_output).
class ConvertSession : public FigureEditSession {
 public:
  explicit ConvertSession(const RunEnvelope& env);

  std::string output_rel;
  fs::path output_path;
  bool created = false;
};

// The toolset of the task type convert_to_editable: eight tools with which
// a model reads the original script and the candidate's read-only project
// context and writes exactly one new Matplotlib script beside it.
class ConvertToEditableToolset : public TaskToolset {
 public:
  std::string task_type() const override { return "convert_to_editable"; }
  Limits default_limits() const override { return CONVERT_LIMITS; }
  Limits budget(const RunEnvelope& env) const override { return env.limits; }
  std::vector<Tool> tools(const RunEnvelope& env) const override;
  std::string system_prompt(const RunEnvelope& env) const override;
  std::string first_message(const RunEnvelope& env) const override;
  std::string budget_hint() const override;
  std::string truncation_hint() const override;
};

// Every tool name of the executor's toolsets, sorted.
extern const std::vector<std::string> TOOL_NAMES;

// The toolset of each task type the executor runs.
const std::map<std::string, const TaskToolset*>& TOOLSETS();

// An error result: the code, the message as content, "error: <code>".
ToolResult error_result(const std::string& code, const std::string& message);

// The short kind name of a failure ("filesystem_error", "invalid_argument").
std::string failure_kind(const std::exception& e);

// Lines the line diff of two texts marks as added.
size_t added_lines(const std::string& before, const std::string& after);

}  // namespace quorvel::tools

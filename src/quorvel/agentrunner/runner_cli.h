// The built-in executor process, `quorvel-cli agent-run`: one model-to-tool
// loop over a candidate directory. The prompt comes on standard input (or a
// file), the key only in QUORVEL_AGENT_API_KEY (removed from the
// environment at once); standard output carries only JSON event lines (ASCII
// escapes, compact, flushed each), the last one `done`; standard error only
// "agent_runner: <code> ..." diagnostic lines; every line passes the
// redactor of the key. Exit 0 for a completed run, 1 for any other ending,
// 2 for a bad command line (usage on standard error, no event).
#pragma once

#include "core/log.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::runner_cli {

inline constexpr const char* KEY_VARIABLE = "QUORVEL_AGENT_API_KEY";
// The longest check reply line, its line break included: twice the image
// limit and 16 KiB.
constexpr size_t MAX_CHECK_REPLY_BYTES = 8404992;
// How much of a check report the model sees.
constexpr size_t MAX_CHECK_REPORT_CHARS = 4000;

struct Options {
  std::string cwd;
  std::string target;
  std::string output;
  std::string wire;
  std::string base_url;
  std::string model;
  std::optional<std::string> effort;
  std::string thinking = "none";
  std::string max_tokens_field = "max_tokens";
  std::optional<long long> max_turns;
  std::optional<double> max_seconds;
  std::optional<long long> max_total_tokens;
  std::optional<double> request_timeout;
  std::optional<std::string> prompt_file;
  std::string task = "figure_edit";
  std::string resume_output_sha256;
  long long checks_used = 0;
  std::optional<std::string> demo_script;
  std::string auth = "key";
  bool check_ipc = false;
  double retry_base = 1.0;
};

// The command line after the subcommand word. Nothing with `error` set for
// a bad one; nothing with `help` set for -h / --help.
std::optional<Options> parse_args(const std::vector<std::string>& args, std::string* error, bool* help);

// The handler of the engine's logger tree in the executor process: a
// warning or worse of a logger named `quorvel` or `quorvel.*` becomes the
// line "agent_runner: log <logger> <level>" (handed to `write`); the
// message and its arguments are never written, other records are dropped.
std::unique_ptr<log::Handler> diagnostic_log(std::function<void(const std::string& line)> write);

// The entry of `agent-run`: the process's exit code.
int main(const std::vector<std::string>& args);

}  // namespace quorvel::runner_cli

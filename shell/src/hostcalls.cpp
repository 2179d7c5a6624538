#include "hostcalls.h"

#include "shellpaths.h"
#include "sidecar.h"

#include "core/json.h"
#include "core/process.h"
#include "core/strutil.h"

#include <algorithm>

namespace quorvel::shell::hostcalls {

using commands::Answer;
using core::Json;

const std::array<const char*, 9> HOST_IDS = {"codex", "claude-code", "cursor",         "vscode",     "trae",
                                             "zcode", "workbuddy",   "claude-desktop", "antigravity"};

namespace {

using Args = std::variant<std::vector<std::string>, std::string>;

bool known_host(const std::string& host) {
  return std::any_of(HOST_IDS.begin(), HOST_IDS.end(), [&](const char* id) { return host == id; });
}

}  // namespace

Args build_hosts_args(std::string_view action, const std::optional<std::string>& host,
                      const std::optional<std::string>& project_root) {
  if (action == "list" || action == "sync" || action == "sync_plugins") {
    if (host || project_root) return std::string("bad_args");
    std::vector<std::string> args = {"hosts", action == "list" ? "list" : "sync"};
    if (action == "sync_plugins") args.push_back("--upgrade-plugins");
    args.push_back("--json");
    return args;
  }
  if (action != "connect" && action != "connect_force_skill" && action != "disconnect") return std::string("bad_action");
  if (!host) return std::string("bad_args");
  if (!known_host(*host)) return std::string("bad_host");
  std::vector<std::string> args = {"hosts", action == "disconnect" ? "disconnect" : "connect", *host};
  if (action == "connect_force_skill") {
    if (project_root) return std::string("bad_args");
    args.push_back("--force-skill");
  } else if (action == "disconnect") {
    if (project_root) return std::string("bad_args");
  } else if (project_root) {
    if (project_root->empty()) return std::string("bad_args");
    args.push_back("--project-root");
    args.push_back(*project_root);
  }
  args.push_back("--json");
  return args;
}

Args build_codex_args(std::string_view action) {
  if (action != "doctor" && action != "install" && action != "upgrade") return std::string("bad_action");
  return std::vector<std::string>{"codex", std::string(action), "--json"};
}

Answer answer_of_output(std::string_view out) {
  const std::string text = core::decode_utf8_lossy(out);
  for (std::string line : core::split(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    line = core::trim_unicode(line);
    if (line.empty() || line[0] != '{') continue;
    try {
      return Answer::of(core::parse_json(line));
    } catch (const std::exception& e) {
      return Answer::error(std::string(e.what()));
    }
  }
  return Answer::error("bad_output");
}

Answer run_cli(const std::vector<std::string>& args, const std::optional<std::filesystem::path>& install_dir) {
  auto found = sidecar::find_cli_exe(install_dir);
  if (!std::holds_alternative<std::filesystem::path>(found)) return Answer::error("cli_not_found");
  core::SpawnOptions options;
  options.argv = {std::get<std::filesystem::path>(found).string()};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.stdin_mode = core::Stdio::Null;
  // The program runs to its end, however long that takes.
  core::RunResult run = core::run_process(options, std::chrono::milliseconds(-1));
  if (!run.started) return Answer::error("spawn_failed");
  return answer_of_output(run.out);
}

void register_commands(commands::Registry& registry) {
  using commands::ArgKind;
  auto run = [](const Args& args) {
    if (auto* error = std::get_if<std::string>(&args)) return Answer::error(*error);
    return run_cli(std::get<std::vector<std::string>>(args), shellpaths::install_dir());
  };
  registry.add("host_integration",
               {commands::Runs::Task,
                [run](const commands::Call& c) {
                  return run(build_hosts_args(commands::text_arg(c, "action"), commands::optional_text_arg(c, "host"),
                                              commands::optional_text_arg(c, "projectRoot")));
                },
                {{"action", ArgKind::Text}, {"host", ArgKind::OptionalText}, {"projectRoot", ArgKind::OptionalText}}});
  registry.add("codex_integration", {commands::Runs::Task,
                                     [run](const commands::Call& c) {
                                       return run(build_codex_args(commands::text_arg(c, "action")));
                                     },
                                     {{"action", ArgKind::Text}}});
}

}  // namespace quorvel::shell::hostcalls

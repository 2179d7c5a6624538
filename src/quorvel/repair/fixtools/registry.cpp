#include "quorvel/repair/fixtools/registry.h"

#include "quorvel/repair/fixtools/ask.h"
#include "quorvel/repair/fixtools/change.h"
#include "quorvel/repair/fixtools/command.h"
#include "quorvel/repair/fixtools/importpath.h"
#include "quorvel/repair/fixtools/link.h"
#include "quorvel/repair/fixtools/observe.h"
#include "quorvel/repair/fixtools/trial.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>

namespace quorvel::fixtools {

const std::vector<std::string> TOOL_ORDER = {
    "read_run_report", "read_file",        "list_dir",        "find_files",     "grep_files",
    "inspect_environment", "list_environments", "read_logs",   "lookup_package", "try_import",
    "try_run",         "install_packages", "switch_execution", "switch_workdir", "fix_entry",
    "change_python",   "select_environment", "convert_script", "rollback",       "link_data_file",
    "ignore_import_folder", "run_command", "propose_fix",     "ask_user",       "pick_file",
    "prepare_diagnostics", "finish"};

namespace {

std::vector<FixTool> build() {
  std::vector<FixTool> groups;
  for (auto& t : observe::tools()) groups.push_back(std::move(t));
  for (auto& t : trial::tools()) groups.push_back(std::move(t));
  for (auto& t : change::tools()) groups.push_back(std::move(t));
  groups.push_back(link::tool());
  groups.push_back(importpath::tool());
  groups.push_back(command::tool());
  for (auto& t : ask::tools()) groups.push_back(std::move(t));
  std::vector<FixTool> ordered;
  for (const auto& name : TOOL_ORDER)
    for (auto& t : groups)
      if (t.name == name) ordered.push_back(t);
  if (ordered.size() != groups.size()) throw std::logic_error("a fix tool outside the registry order");
  return ordered;
}

}  // namespace

const std::vector<FixTool>& registry() {
  static const std::vector<FixTool> r = build();
  return r;
}

const FixTool* find_tool(const std::string& name) {
  for (const auto& t : registry())
    if (t.name == name) return &t;
  return nullptr;
}

void register_vocabularies() {
  static std::once_flag once;
  std::call_once(once, [] {
    exectrace::register_vocabulary("tool", std::span<const std::string>(TOOL_ORDER));
    exectrace::register_vocabulary("tier", std::span<const std::string>(TIERS));
  });
}

std::vector<tools::Tool> build_agent_tools(const std::shared_ptr<FixContext>& ctx,
                                           std::shared_ptr<const AuditLog> audit) {
  if (!audit) audit = std::make_shared<AuditLog>();
  std::vector<tools::Tool> out;
  for (const auto& t : registry()) {
    const FixTool* tool = &t;
    out.push_back(tools::Tool{t.name, t.description, t.schema,
                              [ctx, audit, tool](const Json& args) { return run_tool(*tool, *ctx, args, audit.get()); },
                              t.tier, t.waits_for_user});
  }
  return out;
}

}  // namespace quorvel::fixtools

// The one registry of fix tools, in the order the models receive them:
// the observe group, the trial group, the change group, the data-link and
// import-folder tools, the command tool, then the ask-and-report group.
// Each group registers here when it lands (`TOOL_ORDER` names every slot);
// the registry is built once and never changes afterwards. Also the
// adapter that turns it into the built-in executor's tools.
#pragma once

#include "quorvel/agentrunner/tools.h"
#include "quorvel/repair/fixtools/base.h"

#include <memory>
#include <string>
#include <vector>

namespace quorvel::fixtools {

// Every tool name in registry order, built or not.
extern const std::vector<std::string> TOOL_ORDER;

// The built tools in registry order.
const std::vector<FixTool>& registry();
const FixTool* find_tool(const std::string& name);

// Registers the tool and tier vocabularies with the execution trace.
void register_vocabularies();

// One executor tool per registry entry, in order, whose handler runs
// `run_tool` with this context and audit log (a new one on the default
// path when none is given).
std::vector<tools::Tool> build_agent_tools(const std::shared_ptr<FixContext>& ctx,
                                           std::shared_ptr<const AuditLog> audit = nullptr);

}  // namespace quorvel::fixtools

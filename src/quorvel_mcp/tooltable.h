// The answer to tools/list: every tool the MCP server offers, with its
// Chinese title and description, its input schema and, on the two tools
// that show the embedded canvas, the canvas metadata. Built afresh on every
// call from the two switches that can change while the process runs.
#pragma once

#include "core/json.h"

#include <string>
#include <vector>

namespace quorvel::mcp::tooltable {

using core::Json;

// The engine's export formats, in schema order.
extern const std::vector<std::string> EXPORT_FORMATS;

// The tool list; `canvas` is whether the canvas page is available,
// `journals` whether the journal catalogue is open to agents.
Json build(bool canvas, bool journals);
// The names of the list, in order.
std::vector<std::string> names(const Json& tools);

}  // namespace quorvel::mcp::tooltable

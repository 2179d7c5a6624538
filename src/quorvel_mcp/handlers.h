// The figure tools' handlers and `call_tool`: each handler checks what the
// bridge cannot check for it (argument errors are JSON-RPC -32602), calls
// one bridge operation and turns its answer into a tool result (a short
// Chinese text in `content`, the full answer in `structuredContent`). A
// bridge error becomes an `isError` result with its stable code; results
// are kept within their byte budgets and say whether the canvas rides
// along.
#pragma once

#include "core/json.h"
#include "quorvel_mcp/bridge.h"

#include <string>

namespace quorvel::mcp::handlers {

using core::Json;

inline constexpr const char* RESTORED_NOTE =
    "会话已在新的 server 进程里按落盘记录恢复（上一进程已退出），已提交的修改都在。";

// One tool call → tool result; throws rpc::RpcError.
Json call_tool(bridge::Bridge& bridge, const std::string& name, const Json& arguments);
// "{w}×{h} mm，{n} 个可编辑元素（{roles}）", or empty without a manifest.
std::string brief_manifest(const Json& manifest);

}  // namespace quorvel::mcp::handlers

// The embedded canvas as an MCP resource: its URI, MIME type and metadata,
// the page's contents, and whether a canvas page is present at all.
#pragma once

#include "core/json.h"

#include <string>

namespace quorvel::mcp::widget {

using core::Json;

inline constexpr const char* RESOURCE_URI = "ui://quorvel/canvas/v1.html";
inline constexpr const char* RESOURCE_MIME_TYPE = "text/html;profile=mcp-app";
inline constexpr const char* RESOURCE_URI_META_KEY = "ui/resourceUri";
inline constexpr const char* OPENAI_TEMPLATE_KEY = "openai/outputTemplate";
inline constexpr const char* WIDGET_ENV = "QUORVEL_MCP_WIDGET";

// The page's path: QUORVEL_MCP_WIDGET (trimmed, "~" expanded) when not
// blank, else resources/widget/canvas.html beside the engine.
std::string widget_path();
// The page is an existing file of more than zero bytes.
bool available();
std::string missing_reason();
// The whole page as text; throws std::runtime_error when unreadable.
std::string html();

Json resource_meta();
Json tool_meta(const std::string& invoking, const std::string& invoked);
Json resource_descriptor();
Json resource_contents();

}  // namespace quorvel::mcp::widget

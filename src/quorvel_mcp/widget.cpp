/*
 * Finds the canvas page, reads it and builds the JSON that presents it to a host. The path is
 * worked out again on each call, so a change of the environment variable or the file takes effect
 * at once. resource_meta is the common base that the tool and resource forms extend or embed.
 */
#include "quorvel_mcp/widget.h"

#include "core/atomicio.h"
#include "core/strutil.h"
#include "quorvel/base/locate.h"
#include "quorvel_mcp/roots.h"

#include <cstdlib>
#include <filesystem>

namespace quorvel::mcp::widget {

namespace fs = std::filesystem;

namespace {

std::string env_value() {
  const char* v = std::getenv(WIDGET_ENV);
  return v ? core::trim_unicode(v) : std::string();
}

}  // namespace

std::string widget_path() {
  std::string v = env_value();
  if (!v.empty()) return roots::expand_home(v);
  return locate::shipped_resource("widget/canvas.html");
}

// Uses the error_code overloads, so a path that cannot be examined counts as absent instead of
// throwing.
bool available() {
  std::error_code ec;
  fs::path p = widget_path();
  if (!fs::is_regular_file(p, ec) || ec) return false;
  auto n = fs::file_size(p, ec);
  return !ec && n > 0;
}

std::string missing_reason() {
  // Names the variable when the path came from it, which tells a wrong setting from an incomplete
  // installation.
  std::string where = env_value().empty() ? widget_path() : std::string("QUORVEL_MCP_WIDGET 指向的 ") + widget_path();
  return "画布产物不存在或为空：" + where +
         "。源码构建里它由 web 界面的构建写出（cmake --build 构建目录，得到 resources/widget/canvas.html）；"
         "装好的 Quorvel 或插件里缺这个文件说明安装不完整，重装即可。"
         "工具本身照常可用（改图走 quorvel_apply_overrides，产出 manifest 与 SVG）。";
}

std::string html() { return core::decode_utf8_lossy(atomicio::read_file(widget_path())); }

// The same URI stands under three keys and the domain lists under two spellings; change them
// together. The empty lists declare no outside domains.
Json resource_meta() {
  Json ui{{"resourceUri", RESOURCE_URI},
          {"prefersBorder", false},
          {"csp", {{"connectDomains", Json::array()}, {"resourceDomains", Json::array()}}}};
  return Json{{"ui", ui},
              {RESOURCE_URI_META_KEY, RESOURCE_URI},
              {OPENAI_TEMPLATE_KEY, RESOURCE_URI},
              {"openai/widgetDescription", "Quorvel 交互画布：拖图例与图内文字、改字号线宽刻度、跑出版规范预检、导出矢量 PDF。"},
              {"openai/widgetPrefersBorder", false},
              {"openai/widgetCSP", {{"connect_domains", Json::array()}, {"resource_domains", Json::array()}}}};
}

// Adds to its own copy, so the tool-only keys do not reach the resource's metadata.
Json tool_meta(const std::string& invoking, const std::string& invoked) {
  Json m = resource_meta();
  m["ui"]["visibility"] = Json::array({"model", "app"});
  m["openai/widgetAccessible"] = true;
  m["openai/toolInvocation/invoking"] = invoking;
  m["openai/toolInvocation/invoked"] = invoked;
  return m;
}

Json resource_descriptor() {
  return Json{{"uri", RESOURCE_URI},
              {"name", "quorvel-canvas"},
              {"title", "Quorvel 画布"},
              {"description", "Codex 内嵌的 Quorvel 交互画布（拖拽、字号线宽、预检、导出）。"},
              {"mimeType", RESOURCE_MIME_TYPE},
              {"_meta", resource_meta()}};
}

// Throws through html() when the page cannot be read; resource_descriptor does not touch the file.
Json resource_contents() {
  return Json{{"uri", RESOURCE_URI}, {"mimeType", RESOURCE_MIME_TYPE}, {"text", html()}, {"_meta", resource_meta()}};
}

}  // namespace quorvel::mcp::widget

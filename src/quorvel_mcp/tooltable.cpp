/*
 * Builds the tool list as plain JSON from small schema helpers. build first appends eleven fixed
 * tools, then walks the list again by tool name to add the canvas call marker and, depending on
 * its two switches, the canvas metadata and the journal id with its lookup tool. Nothing is cached
 * here. The schemas cover single arguments; rules between arguments, such as two that exclude each
 * other, are written in the descriptions. Tool names tie the steps together, so a tool renamed in
 * the first part must be renamed in the later loops as well.
 */
#include "quorvel_mcp/tooltable.h"

#include "quorvel_mcp/widget.h"

namespace quorvel::mcp::tooltable {

// Built at program start and read by formats during build, so build must not run from another
// file's static initialiser.
const std::vector<std::string> EXPORT_FORMATS = {"pdf", "png", "svg", "eps", "tiff"};

namespace {

// A property of one JSON type, with its description when given.
Json typed(const char* type, const char* description) {
  Json p{{"type", type}};
  if (description) p["description"] = description;
  return p;
}
Json str(const char* description = nullptr) { return typed("string", description); }
Json boolean(const char* description = nullptr) { return typed("boolean", description); }
Json integer(const char* description = nullptr) { return typed("integer", description); }
Json number(const char* description = nullptr) { return typed("number", description); }
Json object(const char* description = nullptr) { return typed("object", description); }
// The item enum is EXPORT_FORMATS itself, so a format added there shows up in both export and
// normalize.
Json formats(const char* description = nullptr) {
  Json p{{"type", "array"}, {"items", {{"type", "string"}, {"enum", EXPORT_FORMATS}}}};
  if (description) p["description"] = description;
  return p;
}
Json string_enum(const std::vector<std::string>& values, const char* description) {
  return Json{{"type", "string"}, {"enum", values}, {"description", description}};
}

// Makes a closed object: with additionalProperties false, an argument that is not listed fails
// validation, so a new argument of a tool must be declared in its schema too. An empty required
// list is left out, so a tool with only optional arguments has no required key.
Json schema(Json properties, std::vector<std::string> required = {}) {
  Json s{{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) s["required"] = required;
  s["additionalProperties"] = false;
  return s;
}

// Keys are written in the order name, title, description, inputSchema; the _meta that build adds
// later therefore comes last.
Json tool(const char* name, const char* title, const char* description, Json input) {
  return Json{{"name", name}, {"title", title}, {"description", description}, {"inputSchema", std::move(input)}};
}

// Shared by the four tools that gain journal_id when journals is on, so the exclusion rule reads
// the same on each.
const char* const JOURNAL_ID_DESC =
    "内置期刊库里某本期刊的 id（先用 quorvel_list_journals 查）：等于中性基础规范加这本期刊的覆盖；不能与 profile_id 或 journal 同时给。";
const char* const ORIGIN_DESC = "只有 Quorvel 内嵌画布自己发起的调用才带它；模型调用不要传。";

}  // namespace

Json build(bool canvas, bool journals) {
  Json tools = Json::array();
  tools.push_back(tool(
      "quorvel_health", "Quorvel 健康检查",
      "确认 Quorvel 的图表能力已就绪：引擎版本、内嵌画布资源是否在、允许的项目根目录。准备或修改图之前先调它——缺能力在这里发现，比画完再发现便宜。"
      "可选 probe_worker=true 会顺带探测渲染解释器，要几秒。",
      schema({{"probe_worker", boolean("顺带探测渲染解释器（matplotlib 在哪个环境），较慢")}})));

  // No argument of the open tool is marked required, since a figure can be named through a project
  // or through a script path. Exclusions live in the descriptions: stem "a" together with stems
  // ["b"] satisfies the schema. workdir, prepare_dependencies, argv and adopt_environment double
  // as answers: an open that stopped with a question is repeated with the user's choice in one of
  // them.
  Json open_props{
      {"project_path", str("图库目录（含 quorvel_registry.json）")},
      {"script_path", str("脚本或产物的路径；与 project_path 二选一")},
      {"stem", str("产物文件名主干（一个项目多张图时必须点名）")},
      {"stems",
       {{"type", "array"},
        {"items", {{"type", "string"}}},
        {"description",
         "一次打开多张互相独立的图，每张一个可单独编辑的会话；与 stem 互斥。批量只回每张图的摘要与 session_id，要某张图的 manifest、SVG 或画布请单独打开那个 stem。"}}},
      {"discover_stems", boolean("从注册表自动发现可参数化且产物在磁盘上的图，全部打开。与 stem / stems 互斥；不猜没登记的产物，也不跑脚本")},
      {"profile_id", str("出版规范 id，缺省用规范文件里的 default")},
      {"journal", object("期刊自定义覆盖，例如 {\"widths_mm\": {\"double\": 178}}")},
      {"include_png", boolean("顺带回一张 base64 位图预览（默认否，体积大）")},
      {"preflight", boolean("回完整的出版规范预检明细（默认否：只回计数。想看逐条建议就调 quorvel_preflight）")},
      {"workdir",
       string_enum({"sandbox", "project", "project_root"},
                   "脚本的运行目录，首次打开时的回答：上次打开以 workdir_confirmation_required 结束时，由用户在 structuredContent 的 confirmation.options 里选一个——"
                   "sandbox（Quorvel 沙箱）、project（脚本所在目录）或 project_root（项目根）。决定按项目记住，只问一次；不传则沿用记住的决定。")},
      {"prepare_dependencies",
       string_enum({"quorvel_managed", "project_venv", "skip"},
                   "对「运行前须先准备依赖」这一关的回答：上次打开以 dependency_preparation_required 结束时，用户看过 dependency_preparation.plan（装什么）和 targets（装到哪）后授权，再传目标："
                   "quorvel_managed（Quorvel 自己的隔离环境，用户的环境不变）、project_venv（项目自己的 venv，会被改动）或 skip（用户明确不准备就运行）。"
                   "安装是同步的（要联网，几十秒到几分钟），装完再打开图；不传则这一关会一直问。quorvel_managed 与 project_venv 必须带 prepare_impact_digest。")},
      {"prepare_impact_digest",
       str("用户看到的影响摘要，原样回传 dependency_preparation.impact_digest；quorvel_managed 或 project_venv 时必填。缺了回 dependency_impact_required；摘要与计划的影响对不上回 dependency_impact_changed，什么都不装。")},
      {"argv",
       {{"type", "array"},
        {"items", {{"type", "string"}}},
        {"maxItems", 256},
        {"description",
         "脚本的命令行参数，一项一个 token，原样传递（空串、空格、中文、负数和 -- 都保持原样；不会按空格拆一整条命令；没有管道或重定向）。"
         "上次打开以 script_needs_arguments 结束时，按 structuredContent.arguments.schema 逐个与用户确认，不知道的值去问，不要猜；"
         "空列表表示明确不带参数；不传则沿用该脚本在 Quorvel 里最近一次明确运行的参数（没有就不带）。与 run_config 互斥；批量打开不接受。"}}},
      {"run_config", str("已有运行配置的不透明引用（rc_…，来自之前回包的 run_config.id）。与 argv 二选一。")},
      {"adopt_environment",
       str("对环境建议的回答：用户在上次打开的 structuredContent.environment.candidates 里选中的 id。采用只决定项目用哪个 Python 环境，不安装任何东西；传用户的选择，不要替用户选。")},
      {"expected_environment_generation", str("与 adopt_environment 一起传：该候选的 generation。环境在这期间被重建过就会被拒绝，请重新给用户看候选。")}};
  tools.push_back(tool(
      "quorvel_open_figure", "打开一张 Quorvel 图",
      "打开 Quorvel 图库里的一张 matplotlib 图，启动引擎会话并渲染一次；返回 session_id、manifest（可编辑元素列表）、预览 SVG、规范化的 patch 哈希和出版规范。"
      "之后用 quorvel_apply_overrides 修改、quorvel_preflight 预检、quorvel_export 导出。路径可以是产物（.pdf/.png）、脚本（.py）或图库目录。"
      "默认不回预检明细，只回一行计数（每次打开都重复规范建议是噪音）；要明细传 preflight=true 或之后调 quorvel_preflight。"
      "一个脚本画多张独立的图时，stems（或 discover_stems=true）一次全部打开，得到 N 个可分别编辑的会话；其中一张失败不影响其它，失败项带自己的 code 与 stem，结果的 status 为 done / partial / failed。"
      "宿主支持 MCP elicitation 而又没有传入工作区根时，第一次调用请传绝对路径，Quorvel 会让宿主把它展示给用户确认，确认在本次连接内有效。",
      schema(open_props)));

  // value carries a description but no type, so a number, a string or a boolean all pass; the
  // right type depends on the element's editable entry.
  Json patch_item{{"type", "object"},
                  {"properties",
                   {{"gid", str("manifest 元素的 gid")},
                    {"prop", str("该元素 editable 里的 prop")},
                    {"value", {{"description", "新值（类型见 editable 的 type）"}}}}},
                  {"required", {"gid", "prop", "value"}}};
  // patches replaces the whole set: after [A, B], sending [B] returns A to the script's value, and
  // an empty list returns everything. The false default of summary is only advertised, so a model
  // that wants the short answer has to send true. user_authorized is optional because it matters
  // only after a normalize commit.
  tools.push_back(tool(
      "quorvel_apply_overrides", "应用图内修改并重渲染",
      "把一组 override 应用到会话里的图并重渲染。patches 是全量语义：列表里没有的 (gid, prop) 会回到脚本自己的值，所以每次都发完整列表，不要发增量。"
      "返回新的 manifest、SVG、patch 哈希、警告和被拒绝的条目。模型调用请传 summary=true，只拿有界的变更摘要，需要时再用 quorvel_session_state 读完整状态和有界的最近诊断；"
      "省略或 false 保留旧客户端的完整响应。它从不修改用户的 Python 源码。",
      schema({{"session_id", str()},
              {"patches", {{"type", "array"}, {"description", "全量 override 列表"}, {"items", patch_item}}},
              {"preview_dpi", integer("预览 SVG 里内嵌位图的 dpi（含 imshow 的图才有意义）")},
              {"summary",
               {{"type", "boolean"},
                {"default", false},
                {"description", "模型调用传 true：只回有界变更摘要；完整状态用 quorvel_session_state 读取。省略或 false 保留画布与旧客户端的完整响应。"}}},
              {"user_authorized",
               boolean("会话被 quorvel_normalize_figure 提交后，超出修改契约的改动只有在用户明确提出新要求时才允许，此时传 true：解除契约并作废验收报告。模型绝不能替用户置 true。")}},
             {"session_id", "patches"})));

  // Only session_id is required, and each target is described as changing just what it names. With
  // width_mm 80 alone, a 160 by 120 mm figure becomes 80 by 60. min_font_pt 7 turns texts of 5 and
  // 9 pt into 7 and 9, while font_size_pt 7 makes both 7.
  tools.push_back(tool(
      "quorvel_normalize_figure", "保留原图的规范化（改尺寸 / 字体 / 最小字号）",
      "用于用户已有的图、只需要改宽高、字体或最小字号的场合（不要为此自己拼 quorvel_apply_overrides）。以当前会话状态为基线 B0，只改点名的目标："
      "只给宽度时高度按长宽比跟随；min_font_pt 只把低于阈值的文字补齐，不压平字号层级；只有 font_size_pt 才统一字号。"
      "在真实渲染上检测裁切、文字重叠和图例压住数据；必要时只做有预算的局部调整（外边距、子图间距、图例在本子图内的预设位置）。"
      "然后导出并检查成品文件本身（PDF 页面尺寸与字体、SVG 尺寸、PNG 像素与 dpi）。只有四件事同时成立才算成功：目标达到且没有未授权的改动、没有新增或加重的确定性干涉或裁切、局部调整不超预算、写出的文件通过验收；"
      "否则会话回到 B0，不写任何文件，结果给出 exit（constraint_conflict / font_unavailable / budget_exceeded / protected_changed / acceptance_failed / requires_authorization）和具体冲突。"
      "它不改用户的 .py 文件、不重画、不套主题、不改颜色、数据、坐标范围或子图结构。verdict.issues 分四级：new / worsened / unchanged / improved；图原有的问题保持原样并报告，不顺手修。",
      schema({{"session_id", str()},
              {"width_mm", number("目标宽度（mm）")},
              {"height_mm", number("目标高度（mm）；不给则按原图长宽比随宽度走")},
              {"font_family", str("整图文字（含刻度）换成这个字体族；没装时不替代、报 font_unavailable")},
              {"min_font_pt", number("最小字号：只把低于它的文字补齐到它")},
              {"font_size_pt", number("统一字号：用户明确要求所有文字同一字号时才用")},
              {"formats", formats("导出格式，缺省用规范的 export_default")},
              {"dpi", integer("位图格式的 dpi，默认 600")},
              {"stem", str("输出文件名主干")},
              {"out_dir", str("输出目录；缺省 <项目>/quorvelfile/export/")},
              {"profile_id", str()},
              {"journal", object()},
              {"replay_check", boolean("提交后再起一次性 worker 全量重放对比（heavy 的图是分钟级）")},
              {"evidence",
               boolean("每个阶段（B0、只改目标、每一轮局部修复）存一张位图到运行数据目录，用来定位图第一次走样的那一步；它们是候选证据，不是交付物。")}},
             {"session_id"})));

  tools.push_back(tool(
      "quorvel_preflight", "出版规范预检",
      "按出版规范检查会话里的图（尺寸与比例、最终有效字号、字体与中文回退、刻度方向、封闭坐标轴、图例边框、线宽分级、配色、DPI 等）。"
      "结果分四级：errors（默认阻止导出）、warnings（放行但必须告诉用户）、not_verifiable（无法检查，需要人确认）、suggestions。",
      schema({{"session_id", str()}, {"profile_id", str()}, {"journal", object("期刊自定义覆盖")}}, {"session_id"})));

  // Errors from the check block the files unless explicit_confirm is sent, so that flag must come
  // from the user's explicit wish. The defaults for dpi and proof appear in the text only, not as
  // schema defaults.
  tools.push_back(tool(
      "quorvel_export", "导出成图（先预检）",
      "预检之后导出会话里的图：有 error 且没有 explicit_confirm 时一个文件都不产出。PDF、SVG、EPS 是真矢量（EPS 没有透明），PNG、TIFF 按给定 dpi 栅格化（TIFF 无损压缩）。"
      "同时写一份 proof report（规范身份、每项检查结果、是否强制导出）。它从不在浏览器里打开文件，也不改用户的源码。",
      schema({{"session_id", str()},
              {"formats", formats()},
              {"dpi", integer("位图（PNG/TIFF）的分辨率，默认 600")},
              {"stem", str("输出文件名主干")},
              {"out_dir", str("输出目录；缺省 <项目>/quorvelfile/export/")},
              {"profile_id", str()},
              {"journal", object()},
              {"explicit_confirm", boolean("用户明确要求「带着这些问题也要导出」时才置 true")},
              {"proof", boolean("写 proof report，默认 true")}},
             {"session_id"})));

  tools.push_back(tool(
      "quorvel_verify_replay", "自检：热态 == 全新 worker 全量重放",
      "起一个一次性 worker，从头重放同样的 patches，逐元素比较两份 manifest 的几何，证明现在看到的就是重新打开这张图会得到的。导出前要完全确定时用（会重跑脚本；heavy 的图要几分钟）。",
      schema({{"session_id", str()}}, {"session_id"})));

  // Nothing is required because the project is sought in steps: session_id, then project_path,
  // then the one project that has a session. The enum for reason holds a single value, so anything
  // else falls outside the schema.
  tools.push_back(tool(
      "quorvel_refresh_project", "刷新项目（改过绘图脚本之后）",
      "改动、新建、改名或删除绘图脚本之后调一次：Quorvel 重新读取项目（脚本注册表的静态合并、产物比对、每张图的就绪状态），并把结果推给正在运行的 Quorvel 窗口，不用手动刷新或重启。"
      "返回哪些脚本和图变了、哪些图现在可编辑（readiness.panels[].status）。它不运行任何脚本：不探测、不执行；状态为 needs_probe 的图需要用户在 Quorvel 里点「试运行并连接」（不要猜）；"
      "conflict 从不自动裁决，把候选脚本告诉用户。项目取自当前授权：优先 session_id（来自 quorvel_open_figure），其次已授权工作区内的 project_path，再次唯一有会话的项目。"
      "delivered=app 表示运行中的 Quorvel 已同步；local 表示 Quorvel 没在运行，刷新在本地完成，下次打开项目时生效。",
      schema({{"session_id", str("quorvel_open_figure 返回的会话 id（首选）")},
              {"project_path", str("图库目录 / 脚本 / 产物的绝对路径，必须在已授权工作区内")},
              {"reason", string_enum({"codex"}, "固定为 codex；其它值不接受")}})));

  // The way back to the full state after an apply with summary true or an open whose manifest was
  // elided; it reads and does not render.
  tools.push_back(tool(
      "quorvel_session_state", "会话当前快照（不重渲染）",
      "返回一个已打开会话的完整当前状态（manifest、SVG 或栅格预览的位图、当前 patches、patch_hash、预检结果），只读，不重跑也不重渲染。"
      "最近一次成功 apply 的诊断在 last_apply 里（64 KiB；超限的条目在 diagnostics_unavailable 里点名，警告留在顶层；重渲染或换了服务进程后不保留）。"
      "内嵌画布用它拉取数据；模型只有在 open 或 apply 的结果标了 elided（manifest 被省略）且确实需要元素的 gid 时才调它。",
      schema({{"session_id", str()}}, {"session_id"})));

  tools.push_back(tool("quorvel_close_session", "关闭会话", "释放引擎会话。用户的项目数据一个字节都不动。",
                       schema({{"session_id", str()}}, {"session_id"})));

  tools.push_back(tool(
      "quorvel_guide", "使用说明",
      "只读：返回 Quorvel 的使用说明（整份技能文本）。宿主没有加载 Quorvel 技能时，开始前调一次。section 可选，是 references 里的某一节（不给则返回主说明；结果会列出有哪些节）。",
      schema({{"section", str("references 里的某一节，如 other-hosts；不给 = 主说明")}})));

  // The canvas tools mark their own calls.
  for (const char* name : {"quorvel_session_state", "quorvel_apply_overrides", "quorvel_preflight", "quorvel_export"})
    for (auto& t : tools)
      if (t["name"] == name)
        t["inputSchema"]["properties"]["origin"] = Json{{"type", "string"}, {"enum", {"canvas"}}, {"description", ORIGIN_DESC}};

  // Metadata is attached only while the canvas page is available; otherwise a host would be
  // pointed at a page that cannot be shown.
  if (canvas)
    for (auto& t : tools) {
      // The first text is for the time the call runs, the second for when it has finished.
      if (t["name"] == "quorvel_open_figure") t["_meta"] = widget::tool_meta("正在打开 Quorvel 画布…", "Quorvel 画布已就绪");
      if (t["name"] == "quorvel_apply_overrides") t["_meta"] = widget::tool_meta("正在重渲染…", "已更新");
    }

  // The id argument and the tool that looks ids up appear together, so the list never offers
  // journal_id without a way to find one.
  if (journals) {
    for (const char* name : {"quorvel_open_figure", "quorvel_normalize_figure", "quorvel_preflight", "quorvel_export"})
      for (auto& t : tools)
        if (t["name"] == name) t["inputSchema"]["properties"]["journal_id"] = str(JOURNAL_ID_DESC);
    // Appended last, so the other tools keep their positions whether or not journals is on.
    tools.push_back(tool(
        "quorvel_list_journals", "内置期刊库",
        "只读：列出内置期刊标准库里的期刊（id、名称、出版社、别名）和库版本 catalog_rev；query 按名称、出版社或别名宽松过滤。库里没有的期刊不要凭记忆编造，如实告诉用户缺这本。",
        schema({{"query", str("名称 / 出版社 / 别名的一段文字（不分大小写与全半角）")}})));
  }
  return tools;
}

// An entry without a name yields an empty string, so positions still match the list.
std::vector<std::string> names(const Json& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.value("name", ""));
  return out;
}

}  // namespace quorvel::mcp::tooltable

/*
 * Checks a set of prompt templates and builds from it the texts given to an editing agent: the
 * first request, the note about the working copy, and the follow-up that asks for corrections. One
 * table of template names and placeholders governs both ends: load accepts a pack only if it
 * matches the table exactly, and render looks the allowed placeholders up in it again. A failed
 * check goes through fix_text to a sentence, and correction_prompt joins such sentences under a
 * header. The built-in pack takes the same path through load as any other data.
 */
#include "quorvel/ai/tasks/prompt_pack.h"

#include <algorithm>
#include <set>

namespace quorvel::ai_prompt_pack {

namespace {

// A top-level key outside this set makes load fail, so a new field of the format has to be added
// here first.
const std::set<std::string> TOP_KEYS = {"schema_version", "pack_id", "version", "source", "templates"};

using convertprompts::names_literal;
using convertprompts::placeholders;
using convertprompts::py_literal;

bool nonblank_text(const Json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return s.find_first_not_of(" \t\r\n\f\v") != std::string::npos;
}

// Returns a reference into `v`, or to a shared static null when `v` is no object or lacks the key.
// Callers can chain type tests without checking first, but the result must not outlive `v`.
const Json& member(const Json& v, const char* key) {
  static const Json null;
  if (!v.is_object()) return null;
  auto it = v.find(key);
  return it == v.end() ? null : *it;
}

// Decides whether a context value is worth a line. Null, false and empty strings, arrays and
// objects are not; numbers always are, so a `gid` of 0 still counts.
bool present(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  if (v.is_boolean()) return v.get<bool>();
  return true;
}

}  // namespace

// The contract between packs and code. Adding a name or placeholder here makes every pack without
// it fail to load, the built-in one included, so `v1_data` and the render calls have to change
// together with it.
const std::map<std::string, std::vector<std::string>, std::less<>>& template_placeholders() {
  static const std::map<std::string, std::vector<std::string>, std::less<>> table = {
      {"intro", {}},
      {"target", {"script"}},
      {"rules_heading", {}},
      {"rule_matplotlib", {}},
      {"rule_stems", {}},
      {"rule_scope", {}},
      {"rule_fonts", {}},
      {"rule_shared_style", {}},
      {"context_stem", {"stem"}},
      {"context_element", {"gid", "label"}},
      {"context_overrides", {"overrides"}},
      {"request", {"user_prompt"}},
      {"candidate_note", {"project_root"}},
      {"correction_header", {}},
      {"correction_item", {"text"}},
      {"fix_syntax", {"where", "detail"}},
      {"fix_syntax_where_line", {"lineno"}},
      {"fix_syntax_where_unknown", {}},
      {"fix_stems", {"before", "after"}},
      {"fix_other_files", {"files"}},
      {"fix_target_missing", {}},
  };
  return table;
}

// These four pairs are the same ones fix_text has branches for. A pair added only here would count
// as correctable yet get no sentence.
const std::vector<std::pair<std::string, std::string>>& correctable() {
  static const std::vector<std::pair<std::string, std::string>> set = {{"candidate.tree", "other_file_changed"},
                                                                      {"candidate.stems", "stems_changed"},
                                                                      {"candidate.syntax", "syntax_error"},
                                                                      {"candidate.target", "target_missing"}};
  return set;
}

bool is_correctable(std::string_view check_id, std::string_view reason_code) {
  for (const auto& [id, reason] : correctable())
    if (id == check_id && reason == reason_code) return true;
  return false;
}

std::string value_text(const Json& value) { return convertprompts::value_text(value); }

PromptPack::PromptPack(std::string pack_id, long long version, std::string source,
                       std::map<std::string, std::string> templates)
    : pack_id_(std::move(pack_id)), version_(version), source_(std::move(source)), templates_(std::move(templates)) {}

// The name must be in the pack and in the table; either one missing throws a PackError. For a
// loaded pack the two agree, so this catches a wrong name in the calling code or a pack
// constructed directly.
std::string PromptPack::render(const std::string& name, const Json& values) const {
  auto t = templates_.find(name);
  auto p = template_placeholders().find(name);
  if (t == templates_.end() || p == template_placeholders().end()) throw PackError("未知模板：" + name);
  return convertprompts::render_text(name, t->second, std::set<std::string>(p->second.begin(), p->second.end()),
                                     values);
}

// Validates from the outside in and throws a PackError at the first failing stage. Within a stage
// the offending names are gathered in a sorted set, so the message lists them together and in a
// stable order.
PackPtr load(const Json& data) {
  if (!data.is_object()) throw PackError("pack 不是对象");
  std::set<std::string> unknown;
  for (auto it = data.begin(); it != data.end(); ++it)
    if (!TOP_KEYS.count(it.key())) unknown.insert(it.key());
  if (!unknown.empty()) throw PackError("未知字段：" + names_literal(unknown));
  const Json& schema = member(data, "schema_version");
  // The type test comes first so that a string or a float such as 1.0 ends in a PackError, not in
  // a conversion or an exception of the JSON library.
  if (!(schema.is_number_integer() && schema.get<long long>() == SCHEMA_VERSION))
    throw PackError("schema_version=" + py_literal(schema));
  if (!nonblank_text(member(data, "pack_id"))) throw PackError("pack_id 不是非空字符串");
  if (!nonblank_text(member(data, "source"))) throw PackError("source 不是非空字符串");
  const Json& version = member(data, "version");
  if (!(version.is_number_integer() && version.get<long long>() >= 1)) throw PackError("version=" + py_literal(version));
  const Json& templates = member(data, "templates");
  if (!templates.is_object()) throw PackError("templates 不是对象");
  // Both directions are collected before throwing, so one message shows unknown and missing
  // templates. Past this check the names equal those of the table, which is why the lookup in the
  // loop below needs no test for a missing entry.
  std::set<std::string> extra, missing;
  for (auto it = templates.begin(); it != templates.end(); ++it)
    if (!template_placeholders().count(it.key())) extra.insert(it.key());
  for (const auto& [name, _] : template_placeholders())
    if (!templates.contains(name)) missing.insert(name);
  if (!extra.empty() || !missing.empty())
    throw PackError("templates 未知 " + names_literal(extra) + " / 缺 " + names_literal(missing));
  std::map<std::string, std::string> frozen;
  for (auto it = templates.begin(); it != templates.end(); ++it) {
    const std::string& name = it.key();
    if (!it->is_string()) throw PackError(name + " 不是字符串");
    const std::string text = it->get<std::string>();
    const auto& set = template_placeholders().find(name)->second;
    const std::set<std::string> allowed(set.begin(), set.end());
    std::set<std::string> used, outside;
    // Collects the text between the placeholders. For `x {stem} y` it ends up as the two outer
    // pieces, and any brace still found in it belongs to no placeholder and is an error.
    std::string rest;
    size_t at = 0;
    for (const auto& f : placeholders(text)) {
      (allowed.count(f.name) ? used : outside).insert(f.name);
      // Relies on the placeholders coming in ascending order without overlap; otherwise the
      // unsigned subtraction would wrap.
      rest.append(text, at, f.pos - at);
      at = f.pos + f.len;
    }
    rest.append(text, at, std::string::npos);
    if (!outside.empty()) throw PackError(name + " 用了不允许的占位符：" + names_literal(outside));
    if (rest.find_first_of("{}") != std::string::npos) throw PackError(name + " 含不合法的花括号");
    std::set<std::string> unused;
    // Every allowed placeholder has to occur at least once, so a template cannot silently drop a
    // value the code passes in. Using one twice is fine, since `used` is a set.
    for (const auto& n : allowed)
      if (!used.count(n)) unused.insert(n);
    if (!unused.empty()) throw PackError(name + " 没用全它的占位符：缺 " + names_literal(unused));
    frozen[name] = text;
  }
  // Nothing is constructed until all checks have passed, and the pack is shared as const, so
  // holders see it unchanged.
  return std::make_shared<const PromptPack>(data["pack_id"].get<std::string>(), version.get<long long>(),
                                            data["source"].get<std::string>(), std::move(frozen));
}

// Wording can be edited freely only around the placeholders, because this data is validated like
// any other pack. The rules carry their numbers 1 to 5 in the text itself, so they must match the
// order in which figure_edit_prompt emits them.
const Json& v1_data() {
  static const Json data = {
      {"schema_version", 1},
      {"pack_id", "figure_edit"},
      {"version", 1},
      {"source", "the figure-edit prompt of the first AI edit sessions, kept word for word"},
      {"templates",
       {
           {"intro", "你在修改一篇论文的图表脚本（Python）。"},
           {"target", "目标脚本：{script}（在当前工作目录中）。"},
           {"rules_heading", "硬性要求（外部系统靠这些约定解析产物，违反任何一条都会让图表无法再编辑）："},
           {"rule_matplotlib",
            "1. 必须用 matplotlib 作图，并通过 Figure.savefig(...)（或图库自己封装的保存函数）写出图片；"
            "禁止改用 PIL/Pillow、plotly、bokeh 或 seaborn 以外的其他渲染后端，禁止手写 SVG/PDF，"
            "也不要在子进程里调用外部绘图工具——外部系统靠拦截 matplotlib 的 savefig 实现参数化编辑，"
            "用别的方式画出的图就再也无法编辑。"},
           {"rule_stems", "2. 保持既有输出文件名（stem）与出图数量不变。"},
           {"rule_scope", "3. 只修改目标脚本；不要运行脚本（渲染由外部系统负责）；不要修改其他脚本或数据文件。"},
           {"rule_fonts",
            "4. 设置字体时用字体族名（rcParams['font.family']、fontfamily= 或 FontProperties(family=...)），"
            "不要用 FontProperties(fname=...) 指定字体文件——指定文件路径会让 matplotlib 的每个字形都只从"
            "那一个文件取，西文字体里没有的中文字符会显示成方框；用字体族名时外部系统会自动补上中文字体。"},
           {"rule_shared_style",
            "5. 图库有共享样式 paper_style.py：沿用它既有的字体/字号/配色/版面规范，不要修改 paper_style.py 本身。"},
           {"context_stem", "用户当前编辑的是该脚本的输出面板：{stem}。"},
           {"context_element", "用户在界面上选中的元素：{gid}（{label}）。"},
           {"context_overrides",
            "用户已在界面上做了这些非破坏性修改（渲染时叠加的 override，代表期望状态，供参考）：{overrides}"},
           {"request", "用户需求：{user_prompt}"},
           {"candidate_note",
            "注意：当前工作目录是目标脚本的工作副本；原项目目录 {project_root} "
            "只供只读参考（数据文件、同目录模块在那里），不要在原项目目录里创建或修改任何文件——"
            "改完的副本由外部系统核对后写回。"},
           {"correction_header",
            "上一次修改没有通过写回前的检查，原项目没有被改动。请在当前工作副本里只修正下面的问题，"
            "保留用户要求的修改，不要运行脚本："},
           {"correction_item", "- {text}"},
           {"fix_syntax", "目标脚本{where}有语法错误（{detail}），改成能被 Python 解析的代码。"},
           {"fix_syntax_where_line", "第 {lineno} 行"},
           {"fix_syntax_where_unknown", "脚本里"},
           {"fix_stems", "脚本输出的图名变了（原来 {before}，现在 {after}）；保持原来的输出文件名。"},
           {"fix_other_files",
            "除目标脚本外还改了 {files}；把它们恢复成原样（原件在原项目目录里，只读参考），只改目标脚本。"},
           {"fix_target_missing",
            "目标脚本在工作副本里不见了；按原项目里的同名脚本恢复它，再在它上面做用户要求的修改。"},
       }},
  };
  return data;
}

// Loaded on the first call and kept for the life of the program, so the reference stays valid. If
// the data broke a rule, the PackError would come out of that first call, not at startup.
const PromptPack& default_pack() {
  static const PackPtr pack = load(v1_data());
  return *pack;
}

// Puts the prompt together line by line: introduction and target, rules, optional context, then
// the user's request last. Blank lines separate the parts.
std::string figure_edit_prompt(const PromptPack& pack, const std::string& script, const std::string& user_prompt,
                               const Json& context, bool shared_style) {
  std::vector<std::string> lines = {pack.render("intro"), pack.render("target", {{"script", script}}), "",
                                    pack.render("rules_heading")};
  for (const char* rule : {"rule_matplotlib", "rule_stems", "rule_scope", "rule_fonts"})
    lines.push_back(pack.render(rule));
  // The shared style rule is number 5 and comes last, so leaving it out makes no gap in the
  // numbering.
  if (shared_style) lines.push_back(pack.render("rule_shared_style"));
  // Context lines are gathered apart so that the blank line before them is added only if there is
  // at least one.
  std::vector<std::string> ctx;
  const Json& stem = member(context, "stem");
  if (present(stem)) ctx.push_back(pack.render("context_stem", {{"stem", stem}}));
  const Json& gid = member(context, "gid");
  if (present(gid)) {
    const Json& label = member(context, "label");
    // A selected element without a label still gets its line, with empty text in place of the
    // label.
    ctx.push_back(pack.render("context_element", {{"gid", gid}, {"label", label.is_null() ? Json("") : label}}));
  }
  const Json& overrides = member(context, "overrides");
  if (present(overrides)) ctx.push_back(pack.render("context_overrides", {{"overrides", overrides}}));
  if (!ctx.empty()) {
    lines.push_back("");
    lines.insert(lines.end(), ctx.begin(), ctx.end());
  }
  lines.push_back("");
  lines.push_back(pack.render("request", {{"user_prompt", user_prompt}}));
  std::string out;
  // Newlines go between lines only, so the prompt does not end in one of its own.
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

std::string candidate_note(const PromptPack& pack, const std::string& project_root) {
  return pack.render("candidate_note", {{"project_root", project_root}});
}

// The header ends in a newline and each sentence follows as one item, with none after the last. An
// empty list yields just the header and its newline.
std::string correction_prompt(const PromptPack& pack, const std::vector<std::string>& sentences) {
  std::string out = pack.render("correction_header") + "\n";
  for (size_t i = 0; i < sentences.size(); ++i)
    out += (i ? "\n" : "") + pack.render("correction_item", {{"text", sentences[i]}});
  return out;
}

// Gives the sentence for one failed check, or nothing for a pair it does not know. `observed` may
// lack fields or not be an object at all, as `member` then answers null.
std::optional<std::string> fix_text(const PromptPack& pack, std::string_view check_id, std::string_view reason_code,
                                    const Json& observed) {
  if (check_id == "candidate.syntax" && reason_code == "syntax_error") {
    const Json& lineno = member(observed, "lineno");
    // A line number that is absent, not an integer or 0 counts as unknown.
    const bool has_line = lineno.is_number_integer() && lineno.get<long long>() != 0;
    // The location is rendered first and then inserted as a value into the outer sentence. With
    // `lineno` 12 it becomes `第 12 行`, and the result starts `目标脚本第 12 行有语法错误`; otherwise `脚本里`
    // takes its place.
    const std::string where = has_line ? pack.render("fix_syntax_where_line", {{"lineno", lineno}})
                                       : pack.render("fix_syntax_where_unknown");
    const Json& detail = member(observed, "detail");
    return pack.render("fix_syntax",
                       {{"where", where}, {"detail", present(detail) ? detail : Json("SyntaxError")}});
  }
  // The observed values go in as raw JSON, so turning lists of names into text is left to the
  // rendering.
  if (check_id == "candidate.stems" && reason_code == "stems_changed")
    return pack.render("fix_stems", {{"before", member(observed, "before")}, {"after", member(observed, "after")}});
  if (check_id == "candidate.tree" && reason_code == "other_file_changed")
    return pack.render("fix_other_files", {{"files", member(observed, "files")}});
  if (check_id == "candidate.target" && reason_code == "target_missing") return pack.render("fix_target_missing");
  return std::nullopt;
}

}  // namespace quorvel::ai_prompt_pack

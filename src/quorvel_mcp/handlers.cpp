/*
 * Turns a named tool call into a result: call_tool finds the handler, the handler checks its
 * arguments, works through the bridge's session ledger or another module, and returns readable
 * lines beside the structured answer. Bad arguments leave as RpcError, while a BridgeError is
 * caught in call_tool and becomes an isError result. Handlers that open, change or export figures
 * call ensure_engine before they touch the ledger. For open and apply, call_tool then adds the
 * canvas data, and fits the size last so that the additions are measured too.
 */
#include "quorvel_mcp/handlers.h"

#include "core/strutil.h"
#include "quorvel/base/brand.h"
#include "quorvel/publication/normalize.h"
#include "quorvel/workers/interp/workerpython.h"
#include "quorvel_mcp/apply.h"
#include "quorvel_mcp/bridgeerrors.h"
#include "quorvel_mcp/budgets.h"
#include "quorvel_mcp/guide.h"
#include "quorvel_mcp/journalsel.h"
#include "quorvel_mcp/normalizefig.h"
#include "quorvel_mcp/openfig.h"
#include "quorvel_mcp/publish.h"
#include "quorvel_mcp/refresh.h"
#include "quorvel_mcp/rpc.h"
#include "quorvel_mcp/tooltable.h"
#include "quorvel_mcp/updatenotice.h"
#include "quorvel_mcp/widget.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <typeinfo>
#include <unistd.h>

namespace quorvel::mcp::handlers {

namespace fs = std::filesystem;
using bridgeerrors::BridgeError;

namespace {

using Handler = std::function<Json(bridge::Bridge&, const Json&)>;

// Falls back to "0" so that the health text and the update check get a non-empty version.
std::string engine_version() {
  std::string v = brand::VERSION;
  return v.empty() ? std::string("0") : v;
}

// Ends the call as a protocol error. call_tool does not turn it into an isError result, unlike a
// BridgeError.
[[noreturn]] void bad_arg(const std::string& message) { throw rpc::RpcError(rpc::INVALID_PARAMS, message); }

const Json& arg(const Json& a, const char* k) { return core::json_at(a, k); }
// An explicit null counts as not given, so {"dpi": null} makes call_export use its default of 600.
// The contains test must come before a[k], because looking up a missing key in a const object is
// not allowed.
bool given(const Json& a, const char* k) { return a.is_object() && a.contains(k) && !a[k].is_null(); }

// Prints numbers the way Python does: the integer 80 gives "80", the float 80.0 gives "80.0", and
// a fraction goes through python_float_repr. Null reads as "0", so an absent count still fits into
// a sentence.
std::string num(const Json& v) {
  if (v.is_number_integer()) return v.dump();
  if (v.is_number()) {
    double d = v.get<double>();
    if (d == static_cast<long long>(d) && std::abs(d) < 1e15) return std::to_string(static_cast<long long>(d)) + ".0";
    return core::python_float_repr(d);
  }
  return v.is_null() ? "0" : v.dump();
}

// Joins with newlines and drops empty entries. Handlers rely on this when they push warnings_line
// or brief_manifest without checking for an empty string.
std::string text_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines)
    if (!l.empty()) out += (out.empty() ? "" : "\n") + l;
  return out;
}

// The shape shared by successful handlers: one text item for people and the full answer for the
// program. call_tool later appends to content[0].text, so that item has to exist.
Json result(const std::string& text, Json structured) {
  return Json{{"content", Json::array({Json{{"type", "text"}, {"text", text}}})},
              {"structuredContent", std::move(structured)}};
}

// A missing or non-string id becomes an empty string, which is left for the ledger or the called
// module to deal with.
std::string session_id_of(const Json& a) {
  const Json& v = arg(a, "session_id");
  return v.is_string() ? v.get<std::string>() : std::string();
}

std::string warnings_line(const Json& warnings) {
  auto list = core::json_strings(warnings);
  if (list.empty()) return "";
  std::string out = "worker 警告: ";
  // Shows at most five warnings; the structured answer still carries the list.
  for (size_t i = 0; i < list.size() && i < 5; ++i) out += (i ? "; " : "") + list[i];
  return out;
}

// Writes counts in the style of a Python dict, for example {'error': 0, 'warning': 2}. Anything
// that is not an object gives {}.
std::string counts_text(const Json& counts) {
  std::string out = "{";
  bool first = true;
  if (counts.is_object())
    for (auto it = counts.begin(); it != counts.end(); ++it) {
      out += (first ? "'" : ", '") + it.key() + "': " + num(it.value());
      first = false;
    }
  return out + "}";
}

// typeid on the reference yields the thrown type, not std::exception itself. The spelling is up to
// the compiler: GCC and Clang give a mangled name such as St13runtime_error.
std::string type_name(const std::exception& e) {
  const char* n = typeid(e).name();
  return n ? n : "exception";
}

// The preflight after an open or a state read; never raises.
Json safe_preflight(bridge::Bridge& b, const std::string& id) {
  // A failed run becomes an object without counts, and callers test for that key to tell "no
  // verdict" from a verdict. A BridgeError keeps its own code when it has one; other standard
  // exceptions become preflight_crashed with their type and text.
  try {
    return publish::run_preflight(b.ledger(), id, {});
  } catch (const BridgeError& e) {
    return Json{{"code", e.code().empty() ? "preflight_failed" : e.code()}, {"error", e.message()}};
  } catch (const std::exception& e) {
    return Json{{"code", "preflight_crashed"}, {"error", type_name(e) + ": " + e.what()}};
  }
}

// Prefers the preflight cached on the session and runs a new one when there is none. An exception
// during the lookup is dropped here because safe_preflight tries again and reports the failure in
// its result.
Json preflight_checks(bridge::Bridge& b, const std::string& id) {
  try {
    auto s = b.ledger().get(id);
    Json cached = publish::cached_preflight(*s);
    if (!cached.is_null()) return cached;
  } catch (const std::exception&) {
  }
  return safe_preflight(b, id);
}

// Gives two shapes. Without counts it passes on code and error, so the reader sees that no verdict
// was reached; with counts it copies the listed fields and fills absent ones with null.
Json preflight_block(const Json& checks, bool details) {
  const std::string detailed = details ? core::json_str(checks, "report") : std::string();
  if (!checks.contains("counts"))
    return Json{{"detailed_text", detailed}, {"code", checks.value("code", Json(nullptr))},
                {"error", checks.value("error", Json(nullptr))}};
  Json out = Json::object();
  // The report is not in this list: its text travels as detailed_text, which stays empty unless
  // details were asked for.
  for (const char* k : {"counts", "blocking", "needs_confirm", "errors", "warnings", "not_verifiable", "suggestions"})
    out[k] = checks.value(k, Json(nullptr));
  out["detailed_text"] = detailed;
  return out;
}

publish::ProfileArgs profile_args(const Json& a) {
  return publish::ProfileArgs{arg(a, "profile_id"), arg(a, "journal"), arg(a, "journal_id")};
}

// Opens several figures, runs a preflight on those that opened, and merges the findings into one
// answer. With discover set, null is passed in place of the stems so that open_figures picks them
// itself.
Json open_batch(bridge::Bridge& b, const std::string& target, const Json& a, const Json& stems, bool discover) {
  openfig::OpenArgs o;
  o.profile_id = arg(a, "profile_id");
  o.journal = arg(a, "journal");
  o.journal_id = arg(a, "journal_id");
  o.workdir = arg(a, "workdir");
  Json answer = openfig::open_figures(b.ledger(), target, discover ? Json(nullptr) : stems, discover, o);
  const bool details = core::json_bool(a, "preflight");
  Json total = Json::object();
  std::vector<std::string> blocking, unknown, reports;
  for (auto& entry : answer["opened"]) {
    // safe_preflight turns a failure into data, so one figure whose check breaks does not stop the
    // loop for the rest.
    Json checks = safe_preflight(b, entry["session_id"].get<std::string>());
    if (checks.contains("counts") && checks["counts"].is_object()) {
      entry["preflight"] = Json{{"counts", checks["counts"]}, {"blocking", checks["blocking"]},
                                {"needs_confirm", checks["needs_confirm"]}};
      // Adds up the counts key by key: {error: 1, warning: 2} and {error: 2} give {error: 3,
      // warning: 2}. A value that is not a number adds 0 but still creates its key.
      for (auto it = checks["counts"].begin(); it != checks["counts"].end(); ++it)
        total[it.key()] = total.value(it.key(), 0) + (it.value().is_number() ? it.value().get<long long>() : 0);
      if (core::json_bool(checks, "blocking")) blocking.push_back(entry["stem"]);
      if (details) reports.push_back(core::json_str(checks, "report"));
    } else {
      entry["preflight"] = Json{{"code", checks.value("code", Json(nullptr))}, {"error", checks.value("error", Json(nullptr))}};
      // No verdict is kept apart from blocking, so the summary cannot present an unchecked figure
      // as one that passed.
      unknown.push_back(entry["stem"]);
    }
  }
  answer["preflight"] = Json{{"counts", total}, {"blocking_stems", blocking}, {"unknown_stems", unknown},
                             {"detailed_text", details ? text_lines(reports) : std::string()}};
  // Taken after answer["preflight"] is set, because adding a member can move the existing ones and
  // leave an earlier reference dangling. No member should be added to answer while counts is in
  // use.
  const Json& counts = answer["counts"];
  std::vector<std::string> lines;
  lines.push_back("批量打开 " + num(counts["requested"]) + " 张（来源：" +
                  (answer["source"] == "discover" ? "注册表发现" : "点名") + "）：" + num(counts["opened"]) + " 张已打开、" +
                  num(counts["failed"]) + " 张失败、" + num(counts["skipped"]) + " 张未尝试 —— status=" +
                  answer["status"].get<std::string>());
  for (const auto& e : answer["opened"]) {
    const Json& size = e["size_mm"];
    // A size with fewer than two entries is shown as 0×0 rather than read out of range.
    std::string w = size.is_array() && size.size() >= 2 ? num(size[0]) : "0";
    std::string h = size.is_array() && size.size() >= 2 ? num(size[1]) : "0";
    lines.push_back("  ✓ " + e["stem"].get<std::string>() + "  会话 " + e["session_id"].get<std::string>() + "  " + w +
                    "×" + h + " mm，" + num(e["elements"]) + " 个可编辑元素");
  }
  auto first_line = [](const Json& e) {
    std::string t = core::json_str(e, "error");
    // Keeps the overview at one line per figure. Without a newline find returns npos, and substr
    // then yields the whole text.
    return t.substr(0, t.find('\n'));
  };
  for (const auto& e : answer["failed"]) lines.push_back("  ✗ " + core::json_str(e, "stem") + "  " + first_line(e));
  for (const auto& e : answer["skipped"]) lines.push_back("  · " + core::json_str(e, "stem") + "  未尝试：" + first_line(e));
  if (!answer["failed"].empty() || !answer["skipped"].empty()) lines.push_back("失败/未尝试的那几张不影响已打开的会话，各自重试即可。");
  std::vector<std::string> keys;
  for (auto it = total.begin(); it != total.end(); ++it) keys.push_back(it.key());
  // Sorted by name so that the totals line does not depend on which figure introduced a key first.
  std::sort(keys.begin(), keys.end());
  std::string items;
  for (const auto& k : keys) items += (items.empty() ? "" : "、") + k + "×" + num(total[k]);
  lines.push_back("预检合计 " + (items.empty() ? std::string("无") : items) +
                  (details ? "" : "（逐条建议未展开；要就 preflight=true 或调 quorvel_preflight）"));
  auto join = [](const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += (out.empty() ? "" : "、") + s;
    return out;
  };
  if (!blocking.empty()) lines.push_back("! 有阻断项，会挡住导出: " + join(blocking));
  if (!unknown.empty()) lines.push_back("? 预检没跑出结论（不等于通过）: " + join(unknown));
  // Full reports go last, after the summary lines; the vector is empty unless preflight details
  // were requested.
  for (const auto& r : reports) lines.push_back(r);
  return result(text_lines(lines), answer);
}

// Checks the arguments first and starts the engine afterwards, so a malformed request is refused
// before any figure is opened. The call then splits into a batch route (stems or discover_stems)
// and a single-figure route.
Json call_open(bridge::Bridge& b, const Json& a) {
  std::string target;
  // The first non-empty string wins, so project_path takes precedence when both are given.
  for (const char* k : {"project_path", "script_path"}) {
    const Json& v = arg(a, k);
    if (v.is_string() && !v.get<std::string>().empty()) {
      target = v.get<std::string>();
      break;
    }
  }
  if (target.empty()) bad_arg("要给 project_path 或 script_path 其中之一");
  if (given(a, "workdir") && !a["workdir"].is_string()) bad_arg("workdir 必须是字符串（sandbox / project / project_root）");
  if (given(a, "prepare_dependencies") && !a["prepare_dependencies"].is_string())
    bad_arg("prepare_dependencies 必须是字符串（quorvel_managed / project_venv / skip）");
  if (given(a, "argv") && !a["argv"].is_array()) bad_arg("argv 必须是字符串数组（一项一个 token）");
  if (given(a, "run_config") && !a["run_config"].is_string()) bad_arg("run_config 必须是字符串（rc_…）");
  if (given(a, "argv") && given(a, "run_config")) bad_arg("argv 与 run_config 二选一");
  for (const char* k : {"adopt_environment", "expected_environment_generation"})
    if (given(a, k) && !a[k].is_string()) bad_arg("adopt_environment / expected_environment_generation 必须是字符串");
  // Comparing the two flags refuses one without the other: the candidate id and its generation are
  // accepted as a pair or not at all.
  if (given(a, "adopt_environment") != given(a, "expected_environment_generation"))
    bad_arg("adopt_environment 与 expected_environment_generation 必须一起给（候选 id + 它的 generation）");
  if (given(a, "prepare_impact_digest") && !a["prepare_impact_digest"].is_string())
    bad_arg("prepare_impact_digest 必须是字符串");
  // Takes the boolean true and nothing else; the number 1 or the string "true" does not switch
  // discovery on.
  const bool discover = arg(a, "discover_stems") == Json(true);
  // Options that make sense for one figure are rejected on this route instead of being ignored, so
  // a caller does not assume they took effect.
  if (given(a, "stems") || discover) {
    if (given(a, "stems") && discover) bad_arg("stems 与 discover_stems 二选一：要么点名，要么让 Quorvel 发现");
    if (arg(a, "stem").is_string() && !a["stem"].get<std::string>().empty())
      bad_arg("stem 是单图那一路；批量用 stems 或 discover_stems");
    if (arg(a, "include_png") == Json(true)) bad_arg("批量不回位图预览（include_png 只在单图那一路上有意义）");
    Json stems = Json::array();
    if (!discover) {
      const Json& raw = a["stems"];
      if (!raw.is_array() || raw.empty()) bad_arg("stems 要是一个非空的字符串数组");
      for (const auto& s : raw) {
        // Names are trimmed before use: " Fig1 " becomes "Fig1", and a name of blanks alone is
        // refused. One bad entry rejects the whole list before anything opens.
        std::string t = s.is_string() ? core::trim_unicode(s.get<std::string>()) : std::string();
        if (!s.is_string() || t.empty()) bad_arg("stems 里的每一项都要是非空字符串");
        stems.push_back(t);
      }
    }
    if (given(a, "prepare_dependencies")) bad_arg("prepare_dependencies 只对单张图有效：按脚本准备，一次一张");
    if (given(a, "argv") || given(a, "run_config") || given(a, "adopt_environment"))
      bad_arg("argv / run_config / adopt_environment 只对单张图有效：一次一张");
    b.ensure_engine();
    return open_batch(b, target, a, stems, discover);
  }
  b.ensure_engine();
  openfig::OpenArgs o;
  o.stem = arg(a, "stem");
  o.profile_id = arg(a, "profile_id");
  o.journal = arg(a, "journal");
  o.journal_id = arg(a, "journal_id");
  o.include_png = core::truthy(arg(a, "include_png"));
  o.workdir = arg(a, "workdir");
  o.prepare_dependencies = arg(a, "prepare_dependencies");
  o.argv = a.is_object() && a.contains("argv") ? a["argv"] : Json(nullptr);
  o.run_config = arg(a, "run_config");
  o.adopt_environment = arg(a, "adopt_environment");
  o.expected_environment_generation = arg(a, "expected_environment_generation");
  o.prepare_impact_digest = arg(a, "prepare_impact_digest");
  Json answer = openfig::open_figure(b.ledger(), target, o);
  const std::string id = answer["session_id"].get<std::string>();
  // The preflight argument does not decide whether the check runs, but whether its full report is
  // included.
  const bool details = core::json_bool(a, "preflight");
  Json checks = preflight_checks(b, id);
  answer["preflight"] = preflight_block(checks, details);
  const std::string stem = core::json_str(answer, "stem");
  const std::string brief = brief_manifest(answer.value("manifest", Json(nullptr)));
  std::vector<std::string> lines;
  // The figure did open, so this stays a successful result; the text says that a missing verdict
  // is not a pass and suggests running the preflight again.
  if (!checks.contains("counts")) {
    lines = {"已打开 " + stem + "（会话 " + id + "）", brief,
             "? 出版规范预检没跑出结论（" + (checks.value("error", Json(nullptr)).is_string() ? checks["error"].get<std::string>() : std::string("见 code")) +
                 "）——这**不等于通过**；会话是好的，可以改图，体检重跑 quorvel_preflight。"};
    return result(text_lines(lines), answer);
  }
  lines.push_back(core::json_bool(answer, "reused")
                      ? "这张已经开着，沿用同一个会话 " + id + "（没有新建会话，也就没有挤掉别的图）"
                      : "已打开 " + stem + "（会话 " + id + "）");
  lines.push_back(brief);
  // References into answer are taken from here on, after answer["preflight"] was added; a later
  // insertion could invalidate them.
  const Json& prof = answer["profile"];
  lines.push_back("规范 " + core::json_str(prof, "profile_id") + " v" +
                  (prof.value("profile_version", Json("")).is_string() ? core::json_str(prof, "profile_version")
                                                                        : prof["profile_version"].dump()) +
                  "；预检 " + counts_text(checks["counts"]) +
                  (details ? "" : "（逐条建议未展开；要就 preflight=true 或调 quorvel_preflight）"));
  // With details the report itself follows, so this pointer to quorvel_preflight is left out.
  if (core::json_bool(checks, "blocking") && !details)
    lines.push_back("! 有 " + std::to_string(checks["errors"].size()) + " 条阻断项，会挡住导出——逐条见 quorvel_preflight");
  if (details) lines.push_back(core::json_str(checks, "report"));
  const Json& evicted = answer["evicted_sessions"];
  // Opening a figure can close older sessions at the session limit. Their ids are listed because
  // the caller may still hold them and would have to reopen those figures.
  if (evicted.is_array() && !evicted.empty()) {
    std::string ids;
    for (const auto& e : evicted) ids += (ids.empty() ? "" : "、") + e.get<std::string>();
    lines.push_back("! 会话数已达上限，挤掉了最久没用的 " + std::to_string(evicted.size()) + " 个（" + ids +
                    "）——它们已经关掉了，要用得重新打开。");
  }
  if (answer.contains("run_config")) {
    // Shows how many tokens were used and where they came from; the text does not repeat the
    // arguments themselves.
    std::string src = core::json_str(answer["run_config"], "source");
    std::string origin = src == "argv" ? "这次给的参数" : src == "run_config" ? "引用的运行配置"
                         : src == "script_default" ? "这个脚本最近一次在 Quorvel 里明确运行的参数" : "";
    lines.push_back("运行参数：" + num(answer["run_config"]["argv_count"]) + " 个 token（" + origin + "）");
  }
  if (answer.contains("adopted_environment"))
    lines.push_back("已按用户的选择改用项目的 Python 环境（只改了用哪个环境，没有安装任何东西）");
  // Warns on an explicit false; a registry entry without this key adds no line.
  if (core::json_at(answer["registry"], "parameterizable") == Json(false))
    lines.push_back("! 这张图不可参数化（没有对应脚本），只能当素材排版");
  lines.push_back(warnings_line(answer["warnings"]));
  return result(text_lines(lines), answer);
}

// Applies the patches and words the outcome from the full answer. The optional summary mode then
// strips the render fields from the structured part.
Json call_apply(bridge::Bridge& b, const Json& a) {
  const Json& summary_v = arg(a, "summary");
  if (!summary_v.is_null() && !summary_v.is_boolean()) bad_arg("summary 必须是 boolean");
  const bool summary = summary_v == Json(true);
  b.ensure_engine();
  std::optional<int> dpi;
  const Json& d = arg(a, "preview_dpi");
  // A value that is not a number, or not above zero, leaves dpi unset instead of failing the call.
  // Fractions are cut off, so 150.9 becomes 150.
  if (d.is_number() && d.get<double>() > 0) dpi = static_cast<int>(d.get<double>());
  Json answer = apply::apply_overrides(b.ledger(), session_id_of(a), a.is_object() && a.contains("patches") ? a["patches"] : Json(nullptr),
                                       dpi, core::truthy(arg(a, "user_authorized")));
  std::vector<std::string> lines;
  // Read before the summary below removes keys (which moves the members).
  const Json rejected = answer["rejected"];
  const size_t refused = rejected.is_array() ? rejected.size() : 0;
  lines.push_back("已应用 " + num(answer["applied"]) + " 条 override" +
                  (refused ? "，" + std::to_string(refused) + " 条未应用" : std::string()) + "（hash " +
                  core::json_str(answer, "patch_hash").substr(0, 19) + "…）");
  lines.push_back(brief_manifest(answer.value("manifest", Json(nullptr))));
  if (core::json_bool(answer, "restored")) lines.push_back(RESTORED_NOTE);
  if (core::json_bool(answer, "contract_released"))
    lines.push_back("规范化约定已按用户明确要求解除：之前的验收报告作废，导出时会如实说明。");
  // Refused patches do not fail the call. The first five are named by index and reason, and "; …"
  // marks that more exist: with seven refusals, five are shown and the mark follows.
  if (refused) {
    std::string items;
    for (size_t i = 0; i < refused && i < 5; ++i)
      items += (i ? "; " : "") + ("#" + num(rejected[i]["index"]) + " " + core::json_str(rejected[i], "reason"));
    if (refused > 5) items += "; …";
    lines.push_back("被拒条目（未应用，没有记进会话；unknown_gid = 图里没有这个 gid，unsupported_prop = 这个元素不支持这个属性，"
                    "其余是形状或取值不合法）: " + items);
  }
  lines.push_back(warnings_line(answer["warnings"]));
  // Runs after the text lines are built, so they can still describe fields that are erased here.
  // The removed names are collected for the elided record, which tells the caller to fetch them
  // with quorvel_session_state.
  if (summary) {
    Json removed = Json::array();
    for (const auto& k : apply::RENDER_PAYLOAD_KEYS)
      if (answer.contains(k)) {
        answer.erase(k);
        removed.push_back(k);
      }
    answer["warning_count"] = answer["warnings"].is_array() ? answer["warnings"].size() : 0;
    answer["rejected_count"] = refused;
    // call_tool may later append canvas_ui.reason to this fields array, so elided.fields has to be
    // present in summary mode.
    answer["elided"] = Json{{"fields", removed}, {"reason", "summary"}, {"fetch_with", "quorvel_session_state"}};
    lines.push_back("完整状态与有界的最近 apply 诊断按需用 quorvel_session_state 读取。");
  }
  return result(text_lines(lines), answer);
}

// Describes the session as it stands without changing its patches. The preflight may come from the
// cache, and its report text is left out.
Json call_state(bridge::Bridge& b, const Json& a) {
  b.ensure_engine();
  Json answer = apply::session_state(b.ledger(), session_id_of(a));
  Json checks = preflight_checks(b, answer["session_id"].get<std::string>());
  answer["preflight"] = preflight_block(checks, false);
  std::vector<std::string> lines{"会话 " + answer["session_id"].get<std::string>() + "（" + core::json_str(answer, "stem") +
                                     "）当前快照：" + std::to_string(answer["patches"].size()) + " 条 patch，hash " +
                                     core::json_str(answer, "patch_hash").substr(0, 19) + "…",
                                 brief_manifest(answer["manifest"])};
  if (core::json_bool(answer, "restored")) lines.push_back(RESTORED_NOTE);
  return result(text_lines(lines), answer);
}

// Runs the check anew with the profile arguments of this call, whereas opening a figure or reading
// its state may show a cached one.
Json call_preflight(bridge::Bridge& b, const Json& a) {
  b.ensure_engine();
  Json answer = publish::run_preflight(b.ledger(), session_id_of(a), profile_args(a));
  return result(core::json_str(answer, "report"), answer);
}

// Condenses one exported file's checks into a phrase. With path a.pdf, fonts "verified" and size
// {status: "failed"}, it gives "a.pdf：未通过 size，已核验 fonts". Without checks the file is called
// unverified, not passed.
std::string inspection_summary(const Json& file) {
  std::string name = core::json_str(file, "path");
  // The label falls back from path to format to "?", so the phrase has a subject even for a sparse
  // record.
  if (name.empty()) name = core::json_str(file, "format");
  if (name.empty()) name = "?";
  const Json& checks = core::json_at(core::json_at(file, "manifest"), "checks");
  if (!checks.is_object() || checks.empty()) return name + "：未核验";
  std::vector<std::string> failed, verified, unknown;
  for (auto it = checks.begin(); it != checks.end(); ++it) {
    // A check may be a plain string or an object with a status. Statuses other than failed and
    // verified land in the unverified group.
    std::string v = it.value().is_string() ? it.value().get<std::string>() : core::json_str(it.value(), "status");
    if (v == "failed") failed.push_back(it.key());
    else if (v == "verified") verified.push_back(it.key());
    else unknown.push_back(it.key());
  }
  std::string out;
  auto group = [&](const char* label, const std::vector<std::string>& v) {
    if (v.empty()) return;
    std::string names;
    for (const auto& n : v) names += (names.empty() ? "" : ", ") + n;
    out += (out.empty() ? "" : "，") + std::string(label) + " " + names;
  };
  group("未通过", failed);
  group("已核验", verified);
  group("未核验", unknown);
  return name + "：" + out;
}

// Exports one session and reports per file, because some formats can succeed while others fail in
// the same call.
Json call_export(bridge::Bridge& b, const Json& a) {
  b.ensure_engine();
  publish::ExportArgs e;
  // Anything but an array becomes an empty list, which leaves the handling of "no formats" to
  // export_session.
  e.formats = arg(a, "formats").is_array() ? a["formats"] : Json::array();
  e.dpi = given(a, "dpi") ? a["dpi"] : Json(600);
  e.stem = arg(a, "stem");
  e.out_dir = arg(a, "out_dir");
  e.profile = profile_args(a);
  e.explicit_confirm = core::truthy(arg(a, "explicit_confirm"));
  // The proof is on unless the caller passes an explicit false; a missing or null value keeps it
  // on.
  e.proof = arg(a, "proof") != Json(false);
  Json answer = publish::export_session(b.ledger(), session_id_of(a), e);
  std::vector<std::string> lines, done_paths, summaries;
  for (const auto& f : answer["files"])
    if (core::json_str(f, "status") == "done") {
      done_paths.push_back(core::json_str(f, "path"));
      summaries.push_back(inspection_summary(f));
    }
  auto join = [](const std::vector<std::string>& v, const std::string& sep) {
    std::string out;
    for (const auto& s : v) out += (out.empty() ? "" : sep) + s;
    return out;
  };
  if (!done_paths.empty()) {
    lines.push_back("已导出：" + join(done_paths, "、"));
    lines.push_back("产物核验：" + join(summaries, "；"));
  }
  for (const auto& f : answer["files"])
    if (core::json_str(f, "status") != "done") {
      // A failed file without an error code is reported as export_failed.
      std::string code = core::json_str(core::json_at(f, "error"), "code", "export_failed");
      lines.push_back("未出成：" + core::json_str(f, "format") + "（" + code + "）——这次导出是部分完成的。");
    }
  if (answer.contains("proof_path")) lines.push_back("留档：" + core::json_str(answer, "proof_path"));
  if (answer.contains("proof_error")) lines.push_back("留档没写成：" + core::json_str(answer["proof_error"], "code"));
  if (core::json_bool(answer, "forced")) lines.push_back("注意：这次是带着阻断性问题强制导出的，已记进 proof report。");
  // A normalized session says whether this export still matches the accepted version. If the
  // session state changed after acceptance, the files exist but the acceptance no longer covers
  // them.
  if (answer["normalized"].is_object())
    lines.push_back(core::json_bool(answer["normalized"], "verified")
                        ? "规范化验收：与提交的那一版一致（产物已按同一份参数核验）。"
                        : "规范化验收：**已失效**——会话状态在验收之后变过，这次导出的不是通过验收的那一版。");
  lines.push_back(warnings_line(answer["warnings"]));
  // The update notice is asked for after at least one file was written, so a wholly failed export
  // does not bring it up.
  if (!done_paths.empty()) {
    if (auto notice = updatenotice::notice_once(engine_version())) {
      answer["update"] = *notice;
      lines.push_back(core::json_str(*notice, "message"));
    }
  }
  return result(text_lines(lines), answer);
}

// Closing works on the ledger alone and does not call ensure_engine. A note from the ledger
// replaces the standard sentence.
Json call_close(bridge::Bridge& b, const Json& a) {
  Json answer = b.ledger().close(session_id_of(a));
  std::string text = answer.contains("note") ? core::json_str(answer, "note") : "已关闭会话 " + session_id_of(a);
  return result(text, answer);
}

Json call_guide(bridge::Bridge&, const Json& a) {
  if (given(a, "section") && !a["section"].is_string()) bad_arg("section 必须是字符串");
  Json g = guide::read_guide(arg(a, "section"));
  // read_guide reports failure as data. Throwing here lets call_tool mark the result as an error,
  // and the section names go along so the caller can pick a valid one.
  if (!core::json_bool(g, "ok")) {
    Json extra = Json::object();
    if (g.contains("sections")) extra["sections"] = g["sections"];
    throw BridgeError(core::json_str(g, "error"), core::json_str(g, "code", "guide_unavailable"), extra);
  }
  // The text is sent once, as content; the structured part holds its size in bytes, not a second
  // copy.
  std::string text = core::json_str(g, "text");
  return result(text, Json{{"section", g.value("section", Json(nullptr))}, {"sections", g.value("sections", Json::array())},
                           {"bytes", text.size()}});
}

// Lists the built-in journals. The text names at most 20 labels, while the structured answer keeps
// what list_journals returned.
Json call_list_journals(bridge::Bridge&, const Json& a) {
  if (given(a, "query") && !a["query"].is_string()) bad_arg("query 必须是字符串");
  Json answer;
  try {
    answer = journalsel::list_journals(arg(a, "query"));
  } catch (const quorvel::Error& e) {
    throw BridgeError(e.message(), e.code(), e.params().is_object() ? e.params() : Json::object());
  }
  const Json& journals = core::json_at(answer, "journals");
  size_t n = journals.is_array() ? journals.size() : 0;
  std::string text = "内置期刊库（catalog_rev " + num(core::json_at(answer, "catalog_rev")) + "）共 " + std::to_string(n) + " 本";
  if (n == 0) {
    text += "；库里暂时没有期刊。";
  } else {
    std::string labels;
    for (size_t i = 0; i < n && i < 20; ++i) labels += (i ? "、" : "") + core::json_str(journals[i], "label");
    text += "：" + labels;
  }
  return result(text, answer);
}

// Reports on the server without calling ensure_engine. Optional probes such as the plugin
// manifest, worker and update notice are contained, so their failure shows up in a field or as an
// absence and does not end the call.
Json call_health(bridge::Bridge& b, const Json& a) {
  auto start = std::chrono::steady_clock::now();
  // One snapshot supplies the roots, their source and the authorization check, so these agree
  // within a result.
  auto snap = b.authority().snapshot();
  Json canvas{{"available", widget::available()}, {"resource_uri", widget::RESOURCE_URI}, {"path", widget::widget_path()}};
  if (!widget::available()) canvas["reason"] = widget::missing_reason();
  std::string exe;
  {
    std::error_code ec;
    // If the link cannot be read, the error code absorbs the failure and exe stays empty.
    exe = fs::read_symlink("/proc/self/exe", ec).string();
  }
  const std::string package_dir = roots::plugin_dir();
  Json plugin_version = nullptr;
  try {
    // A file that cannot be opened yields an empty string and no parsed object, so plugin_version
    // stays null and checks.package.ok becomes false.
    auto text = core::try_parse_json([&] {
      std::string s;
      FILE* f = std::fopen((fs::path(package_dir) / ".codex-plugin" / "plugin.json").c_str(), "rb");
      if (!f) return s;
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
      std::fclose(f);
      return s;
    }());
    if (text && text->is_object()) {
      std::string v = core::json_str(*text, "version");
      // A version made of spaces and tabs counts as absent.
      if (v.find_first_not_of(" \t") != std::string::npos) plugin_version = v;
    }
  } catch (...) {
  }
  std::error_code ec;
  const bool release_build = fs::exists(fs::path(package_dir) / "plugin-build.json", ec);
  // The checks block restates the facts gathered above as flags. Whether the host drew the canvas
  // is reported as unknown rather than as a pass or a failure.
  Json out{{"ok", true},
           {"mode", "engine"},
           {"engine", {{"available", true}, {"version", engine_version()}}},
           {"canvas", canvas},
           {"roots", snap.roots},
           {"root_authority", b.authority().diagnostics()},
           {"sessions", b.sessions()},
           {"engine_features", bridge::engine_features()},
           {"server",
            {{"package_dir", package_dir},
             {"plugin_version", plugin_version},
             {"release_build", release_build},
             {"python", nullptr},
             {"skill_script_command", Json::array({exe, "skill-script"})}}},
           {"checks",
            {{"package", {{"ok", !plugin_version.is_null()}, {"release_build", release_build}}},
             {"engine", {{"ok", true}}},
             {"tools_listed",
              {{"ok", true},
               {"count", tooltable::build(widget::available(), journalsel::journal_catalog_enabled()).size()}}},
             {"workspace_authorized", {{"ok", !snap.roots.empty()}, {"source", snap.source}}},
             {"canvas_resource", {{"ok", widget::available()}}},
             {"host_ui_rendered", {{"status", "unknown_to_server"}}}}}};
  // Looking for a worker's Python is opt-in. A failure is recorded as worker.error, and the
  // overall ok stays true.
  if (arg(a, "probe_worker") == Json(true)) {
    try {
      auto chosen = workerpython::select_worker_python();
      out["worker"] = Json{{"python", chosen.python}, {"source", chosen.source}};
    } catch (const std::exception& e) {
      out["worker"] = Json{{"error", e.what()}};
    }
  }
  std::optional<Json> notice;
  try {
    notice = updatenotice::notice(engine_version());
  } catch (...) {
  }
  if (notice) out["update"] = *notice;
  // Measured here, so the time covers the worker probe and the update check but not the building
  // of the text.
  out["timings"] = Json{{"health_ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - start).count()}};
  std::string roots_text;
  for (const auto& r : snap.roots) roots_text += (roots_text.empty() ? "" : bridgeerrors::path_list_separator()) + r;
  std::vector<std::string> lines{"引擎就绪（quorvel " + engine_version() + "）",
                                 widget::available() ? "画布资源就绪" : "! 画布资源缺失：" + widget::missing_reason(),
                                 "允许的项目根: " + (roots_text.empty() ? std::string("（未配置）") : roots_text),
                                 "根来源: " + snap.source};
  if (notice) lines.push_back(core::json_str(*notice, "message"));
  return result(text_lines(lines), out);
}

// Collects the targets and export options, then leaves both the work and the wording of the report
// to normalizefig.
Json call_normalize(bridge::Bridge& b, const Json& a) {
  b.ensure_engine();
  normalizefig::NormalizeArgs n;
  // Copies just the targets that were given, so an omitted or null one does not appear in targets
  // as a null value.
  for (const char* k : quorvel::normalize::TARGET_KEYS)
    if (given(a, k)) n.targets[k] = a[k];
  // An empty list is passed as null here, while call_export passes an empty array.
  n.formats = arg(a, "formats").is_array() && !a["formats"].empty() ? a["formats"] : Json(nullptr);
  n.dpi = given(a, "dpi") ? a["dpi"] : Json(600);
  n.stem = arg(a, "stem");
  n.out_dir = arg(a, "out_dir");
  n.profile = profile_args(a);
  n.replay_check = core::truthy(arg(a, "replay_check"));
  n.evidence = core::truthy(arg(a, "evidence"));
  Json answer = normalizefig::normalize_figure(b.ledger(), session_id_of(a), n);
  return result(text_lines(normalizefig::report_lines(answer)), answer);
}

// A divergence is a finding, not a failure of the tool: it comes back as an ordinary result, with
// ok false and the number of differing places.
Json call_verify(bridge::Bridge& b, const Json& a) {
  b.ensure_engine();
  Json answer = normalizefig::verify_replay(b.ledger(), session_id_of(a));
  std::string text = core::json_bool(answer, "ok")
                         ? "一致：热态与全新 worker 全量重放逐元素相同（比了 " + num(answer["compared_elements"]) + " 个元素）"
                         : "发现 " + std::to_string(answer["divergence"].size()) +
                               " 处分歧——热态所见与「重开后重放」不一样，别直接拿去投稿";
  return result(text, answer);
}

// What the refresh may ask of this connection's sessions and roots.
refresh::BridgeAccess refresh_access(bridge::Bridge& b) {
  refresh::BridgeAccess access;
  // The callbacks capture the bridge by reference and must not outlive it. call_refresh builds
  // them for a single refresh_project call.
  access.session_project = [&b](const std::string& id) { return b.ledger().get(id)->project; };
  access.check_scope = [&b](const std::string& path) { return bridgeerrors::check_scope(b.authority(), path); };
  access.open_sessions = [&b] { return b.ledger().open_projects(); };
  return access;
}

// Refreshes the project named by a session id or a path, then words what changed in scripts,
// assets and figure readiness.
Json call_refresh(bridge::Bridge& b, const Json& a) {
  b.ensure_engine();
  // An empty string counts as not given, so refresh_project sees a value or nothing.
  auto text_arg = [&](const char* k) -> std::optional<std::string> {
    const Json& v = arg(a, k);
    if (v.is_string() && !v.get<std::string>().empty()) return v.get<std::string>();
    return std::nullopt;
  };
  Json answer;
  try {
    answer = refresh::refresh_project(refresh_access(b), text_arg("session_id"), text_arg("project_path"));
  } catch (const refresh::RefreshFailure& e) {
    // Converted so that call_tool returns an error result with this code; an empty code becomes
    // refresh_failed.
    throw BridgeError(e.message(), e.code().empty() ? "refresh_failed" : e.code(),
                      e.params().is_object() ? e.params() : Json::object());
  }
  std::vector<std::string> lines{core::json_str(answer, "delivered") == "app"
                                     ? "已刷新项目（经运行中的 Quorvel，界面已同步）"
                                     : "已刷新项目（Quorvel 未在运行，已在本地完成；下次打开项目时自动生效）"};
  const Json& reg = answer["registry"];
  bool any = false;
  for (const auto& [key, label] : std::vector<std::pair<const char*, const char*>>{
           {"added_scripts", "新增脚本"}, {"removed_scripts", "移除脚本"}, {"changed_scripts", "配置变化"}}) {
    auto names = core::json_strings(core::json_at(reg, key));
    // Groups without names add no line, and any remembers whether one was printed, so "no change"
    // appears just when all three are empty.
    if (names.empty()) continue;
    any = true;
    std::string joined;
    for (const auto& n : names) joined += (joined.empty() ? "" : ", ") + n;
    lines.push_back(std::string(label) + ": " + joined);
  }
  if (!any) lines.push_back("脚本注册表无变化");
  const Json& assets = answer["assets"];
  // The first round has nothing to compare with, so it reports a new baseline instead of calling
  // the assets unchanged.
  if (core::json_at(assets, "baseline") == Json(true)) {
    lines.push_back("素材基线已建立（首轮，没有可比较的上一轮）");
  } else {
    std::string items;
    for (const auto& [key, label] : std::vector<std::pair<const char*, const char*>>{
             {"added", "新增 "}, {"removed", "删除 "}, {"changed", "更新 "}}) {
      const Json& v = core::json_at(assets, key);
      // Accepts either a list of assets or a bare count: ["a", "b"] and 2 both print as 2.
      size_t n = v.is_array() ? v.size() : (v.is_number() ? v.get<size_t>() : 0);
      if (n) items += (items.empty() ? "" : "、") + std::string(label) + std::to_string(n);
    }
    lines.push_back("素材: " + (items.empty() ? std::string("无变化") : items));
  }
  const Json& readiness = answer["readiness"];
  if (readiness.is_object()) {
    const Json& summary = core::json_at(readiness, "summary");
    lines.push_back("可编辑 " + num(core::json_at(summary, "editable")) + "/" + num(core::json_at(summary, "total")) + " 张图");
    bool probe = false, conflict = false;
    for (const auto& p : core::json_at(readiness, "panels")) {
      std::string status = core::json_str(p, "status");
      // Editable panels are already covered by the ratio above, so the list holds those that need
      // attention. The two flags let the advice appear once after the list, however many panels
      // share a status.
      if (status == "editable") continue;
      if (status == "needs_probe") probe = true;
      if (status == "conflict") conflict = true;
      lines.push_back("- " + core::json_str(p, "id") + ": " + status + "（" + core::json_str(p, "reason_code") + "）");
    }
    if (probe) lines.push_back("needs_probe 的图请让用户在 Quorvel 里点「试运行并连接」，不要猜。");
    if (conflict) lines.push_back("conflict 的图不要自动裁决，把候选脚本告诉用户。");
  }
  lines.push_back("不需要用户手动刷新或重启 Quorvel。");
  return result(text_lines(lines), answer);
}

// Maps tool names to handlers and is built on first use. A tool whose name is missing here is
// answered with METHOD_NOT_FOUND.
const std::map<std::string, Handler>& handler_table() {
  static const std::map<std::string, Handler> table = {
      {"quorvel_health", call_health},
      {"quorvel_open_figure", call_open},
      {"quorvel_apply_overrides", call_apply},
      {"quorvel_normalize_figure", call_normalize},
      {"quorvel_preflight", call_preflight},
      {"quorvel_export", call_export},
      {"quorvel_verify_replay", call_verify},
      {"quorvel_refresh_project", call_refresh},
      {"quorvel_session_state", call_state},
      {"quorvel_close_session", call_close},
      {"quorvel_guide", call_guide},
      {"quorvel_list_journals", call_list_journals}};
  return table;
}

}  // namespace

// Sums up a manifest as size, element count and most frequent roles. Five line and three text
// elements give "line×5、text×3"; a manifest that is not an object gives an empty string, which
// text_lines drops.
std::string brief_manifest(const Json& manifest) {
  if (!manifest.is_object()) return "";
  const Json& els = core::json_at(manifest, "elements");
  std::vector<std::pair<std::string, long>> roles;
  size_t n = 0;
  if (els.is_array()) {
    n = els.size();
    for (const auto& e : els) {
      std::string role = core::json_str(e, "role", "?");
      if (role.empty()) role = "?";
      // Roles sit in a vector in order of first appearance, and the stable sort below keeps that
      // order among equal counts.
      auto it = std::find_if(roles.begin(), roles.end(), [&](const auto& p) { return p.first == role; });
      if (it == roles.end()) roles.emplace_back(role, 1);
      else ++it->second;
    }
  }
  std::stable_sort(roles.begin(), roles.end(), [](const auto& x, const auto& y) { return x.second > y.second; });
  std::string items;
  // Eight roles are shown at most, while n still counts all elements.
  for (size_t i = 0; i < roles.size() && i < 8; ++i)
    items += (i ? "、" : "") + roles[i].first + "×" + std::to_string(roles[i].second);
  const Json& size = core::json_at(manifest, "size_mm");
  std::string w = size.is_array() && size.size() >= 2 ? num(size[0]) : "0";
  std::string h = size.is_array() && size.size() >= 2 ? num(size[1]) : "0";
  return w + "×" + h + " mm，" + std::to_string(n) + " 个可编辑元素（" + items + "）";
}

// Entry point for a tool call. An unknown name or arguments that are not an object end as RpcError
// before a handler runs.
Json call_tool(bridge::Bridge& b, const std::string& name, const Json& arguments) {
  auto it = handler_table().find(name);
  if (it == handler_table().end()) throw rpc::RpcError(rpc::METHOD_NOT_FOUND, "没有这个工具: " + name);
  if (!arguments.is_object()) throw rpc::RpcError(rpc::INVALID_PARAMS, "arguments 必须是对象");
  const bool summary = name == "quorvel_apply_overrides" && core::json_at(arguments, "summary") == Json(true);
  Json out;
  try {
    out = it->second(b, arguments);
  } catch (const BridgeError& e) {
    Json payload = e.payload();
    Json r{{"isError", true},
           {"content", Json::array({Json{{"type", "text"}, {"text", budgets::human_error(payload)}}})},
           {"structuredContent", payload}};
    // An apply error is shortened just when summary was requested; otherwise it goes back whole.
    // Errors of the other tools are fitted to the error budget.
    if (name == "quorvel_apply_overrides") {
      if (summary) budgets::fit_apply_error_budget(r);
    } else {
      budgets::fit_error_budget(r);
    }
    return r;
  }
  if (name == "quorvel_open_figure" || name == "quorvel_apply_overrides") {
    // Each write below names its path from `out`: a member added to `out`
    // (`_meta`, or "content" where a handler gave none) moves the others.
    if (core::json_str(core::json_at(out, "structuredContent"), "mode") == "batch") {
      out["structuredContent"]["canvas_ui"] =
          Json{{"available", false}, {"code", "batch_open"},
               {"reason", "批量打开不带内嵌画布。要在画布里改哪一张，就用 stem 单独调一次 quorvel_open_figure——已经开着的会话不受影响。"}};
      // The text is repeated beside canvas_ui so that a reader of the content alone also learns
      // why no canvas appears.
      out["content"][0]["text"] = out["content"][0]["text"].get<std::string>() +
                                  "\n内嵌画布：批量这一路不挂画布；要在画布里编辑某一张，单独 quorvel_open_figure 那个 stem。";
    } else if (widget::available()) {
      out["_meta"] = widget::resource_meta();
      // Fitted after _meta is added, so the canvas data counts towards the budget. An apply result
      // gets no fitting here; in summary mode it is fitted further down.
      if (name == "quorvel_open_figure") budgets::fit_inline_budget(out, budgets::CANVAS_INLINE_BUDGET_BYTES);
    } else {
      std::string reason = widget::missing_reason();
      out["structuredContent"]["canvas_ui"] = Json{{"available", false}, {"code", "widget_missing"}, {"reason", reason}};
      out["content"][0]["text"] = out["content"][0]["text"].get<std::string>() + "\n! 内嵌画布不可用：" + reason;
    }
    if (summary) {
      Json& sc = out["structuredContent"];  // nothing is added to `out` while it is held
      // The reason is given up first because the text already states it, and canvas_ui.code still
      // tells the case. It is recorded in the fields array that call_apply created for the
      // summary.
      if (sc.contains("canvas_ui") && budgets::serialized_bytes(out) > budgets::APPLY_SUMMARY_BUDGET_BYTES) {
        sc["canvas_ui"].erase("reason");
        sc["elided"]["fields"].push_back("canvas_ui.reason");
      }
      // Last step, so the 16384-byte limit is checked against the result with its canvas data and
      // the updated elided record.
      budgets::fit_inline_budget(out, budgets::APPLY_SUMMARY_BUDGET_BYTES);
    }
  }
  return out;
}

}  // namespace quorvel::mcp::handlers

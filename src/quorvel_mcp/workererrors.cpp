/*
 * Turns a worker's failure into a BridgeError that says what happened, what to do next and who
 * must answer. failure_of first copies the error into a plain WorkerFailure; from_worker then
 * tests for each known cause in turn. A cause adds its details to `extra` and usually sets the
 * recovery text, so with several causes the details add up while the last text wins, except that
 * the environment choice is appended. The requirements list is built at the end from the same
 * findings.
 */
#include "quorvel_mcp/workererrors.h"

#include "quorvel/envs/envadvice.h"
#include "quorvel/project/runs/scriptargs.h"

#include <cmath>
#include <filesystem>

namespace quorvel::mcp::workererrors {

namespace fs = std::filesystem;

namespace {

// One null test covers both a missing member and one that is not an object. The pointer leads into
// `j` and is valid only while `j` lives unchanged.
const Json* map_at(const Json& j, const char* key) {
  const Json* v = core::json_member(j, key);
  return v && v->is_object() ? v : nullptr;
}

// Null and empty items are skipped without leaving a stray separator: kinds "a", "" and "b" joined
// with " / " give "a / b". Items that are neither strings nor objects read through `key` appear as
// their JSON text.
std::string joined(const Json& list, const std::string& sep, const char* key = nullptr) {
  std::string out;
  if (!list.is_array()) return out;
  for (const auto& item : list) {
    std::string t;
    if (key && item.is_object()) t = core::json_str(item, key);
    else if (item.is_string()) t = item.get<std::string>();
    else if (!item.is_null()) t = item.dump();
    if (t.empty()) continue;
    out += (out.empty() ? "" : sep) + t;
  }
  return out;
}

// 1572864 bytes are 1.5 and give "2", 2621440 are 2.5 and also give "2". Anything smaller is
// raised to "1", so a missing size never reads as 0.
std::string whole_mib(double bytes) {
  double mib = bytes / 1048576.0;
  double r = std::nearbyint(mib);  // ties to even under the default rounding mode
  if (r < 1) r = 1;
  return std::to_string(static_cast<long long>(r));
}

std::string dependency_recovery(const Json& offer) {
  const Json& plan = core::json_at(offer, "plan");
  std::string reqs = joined(core::json_at(plan, "requirements"), ", ");
  std::string kinds = joined(core::json_at(offer, "targets"), " / ", "kind");
  std::string unknown = joined(core::json_at(plan, "unknown"), ", ");
  std::string digest = core::json_str(offer, "impact_digest");
  // Without a digest the text names the field to copy it from, so the instruction still reads as a
  // whole.
  if (digest.empty()) digest = "<dependency_preparation.impact_digest>";
  std::string text = "脚本开跑就需要的包目标环境里没有：" + reqs +
                     "。请用户授权一次联合安装：再调一次 quorvel_open_figure 并带 prepare_dependencies=<目标> 与 "
                     "prepare_impact_digest=" +
                     digest + "（原样回显授权时看到的摘要；可选 " + kinds +
                     "；quorvel_managed 是 Quorvel 自己的隔离环境、不改用户环境，project_venv 会修改项目自己的 venv；skip = "
                     "不准备、直接运行）。安装需要联网、只装预编译 wheel；这道门一直问到有答案。";
  if (!unknown.empty()) text += " 认不出对应包名、不会安装的 import：" + unknown + "。";
  // A private_python on the offer itself applies whichever target is chosen. One found on the
  // quorvel_managed target applies to that choice alone, and `lead` words the difference.
  const Json* runtime = map_at(offer, "private_python");
  std::string lead;
  if (runtime) {
    lead = " 这台电脑没有可用的 Python：授权后会先";
  } else {
    const Json& targets = core::json_at(offer, "targets");
    if (targets.is_array())
      for (const auto& t : targets)
        if (core::json_str(t, "kind") == "quorvel_managed" && map_at(t, "private_python")) {
          runtime = map_at(t, "private_python");
          lead = " 选择 quorvel_managed 时会先";
          break;
        }
  }
  if (runtime) {
    std::string version = core::json_str(*runtime, "version");
    // A cached Python needs no download, so its text leaves out the size.
    if (core::json_bool(*runtime, "cached")) {
      text += lead + "使用已下载并校验过的 Quorvel 自己的 Python " + version + "（不联网）。";
    } else {
      const Json& size = core::json_at(*runtime, "download_bytes");
      double bytes = size.is_number() ? size.get<double>() : 0;
      text += lead + "下载 Quorvel 自己的 Python " + version + "（约 " + whole_mib(bytes) +
              " MB）到 Quorvel 的数据目录，不改动系统与 PATH。";
    }
  }
  return text;
}

}  // namespace

// `answer_with` names the tool parameter that carries the answer. Without one it is written as
// null, which from_worker uses for answers given in the app; `reason` is left out altogether when
// absent.
Json requirement(const std::string& kind, const std::optional<std::string>& answer_with, const std::string& where,
                 const std::optional<std::string>& reason) {
  Json r{{"kind", kind}, {"answer_with", answer_with ? Json(*answer_with) : Json(nullptr)}, {"where", where}};
  if (reason) r["reason"] = *reason;
  return r;
}

WorkerFailure failure_of(const pool::WorkerError& error) {
  WorkerFailure f;
  f.message = error.message();
  f.code = error.code();
  f.traceback = error.traceback_text;
  f.module = error.module;
  // Made an object whatever the worker sent, so later lookups need no type check of their own.
  f.extra = error.extra.is_object() ? error.extra : Json::object();
  // The error's own field wins over a missing_input inside `extra`.
  if (error.missing_input && error.missing_input->is_object()) f.missing_input = *error.missing_input;
  else if (const Json* m = map_at(f.extra, "missing_input")) f.missing_input = *m;
  return f;
}

// Gives null when the script cannot be analyzed, so the caller can still report the failure
// without a schema. An absolute `script` replaces `project` in the path join.
Json arguments_summary(const std::string& project, const std::string& script) {
  try {
    Json schema = scriptargs::analyze_file(fs::path(project) / script);
    if (!schema.is_object()) return nullptr;
    Json out{{"source", schema.value("source", Json(nullptr))},
             {"status", schema.value("status", Json(nullptr))},
             {"reasons", schema.value("reasons", Json::array())}};
    Json args = Json::array();
    const Json& all = core::json_at(schema, "arguments");
    size_t total = all.is_array() ? all.size() : 0;
    for (size_t i = 0; i < total && i < MAX_LISTED_ARGUMENTS; ++i) {
      const Json& a = all[i];
      Json e = Json::object();
      // `a` is const, so a key must be known to exist before it is indexed. Other keys of the
      // analysis are not passed on.
      for (const char* k : {"flags", "positional", "required", "type", "nargs", "arity", "role"})
        if (a.is_object() && a.contains(k)) e[k] = a[k];
      const Json& choices = core::json_at(a, "choices");
      if (choices.is_array()) {
        // A long list is cut and its full length put beside it, so the reader can tell that
        // choices are missing.
        if (choices.size() > MAX_LISTED_CHOICES) {
          e["choices"] = Json(std::vector<Json>(choices.begin(), choices.begin() + MAX_LISTED_CHOICES));
          e["choices_total"] = choices.size();
        } else {
          e["choices"] = choices;
        }
      }
      args.push_back(std::move(e));
    }
    out["arguments"] = std::move(args);
    // Present only when the list was cut, as with choices_total.
    if (total > MAX_LISTED_ARGUMENTS) out["arguments_total"] = total;
    return out;
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Lists the environments the user could adopt, or gives null when the recommendation fails. The
// built-in runtime is left out, being no environment of the user's.
Json environment_summary(const std::string& project, const std::optional<std::string>& script) {
  try {
    Json rec = envadvice::recommend(project, script);
    if (!rec.is_object()) return nullptr;
    const Json& decision = core::json_at(rec, "decision");
    Json candidates = Json::array();
    size_t total = 0;
    const Json& all = core::json_at(rec, "candidates");
    if (all.is_array())
      for (const auto& c : all) {
        if (core::json_str(c, "id") == envadvice::BUILTIN_ID) continue;
        ++total;
        // Goes on counting after the list is full, so `total` covers the candidates that were
        // dropped.
        if (candidates.size() >= MAX_LISTED_CANDIDATES) continue;
        Json e = Json::object();
        for (const char* k : {"id", "label", "status", "scope", "python_relative", "generation"})
          e[k] = c.value(k, Json(nullptr));
        candidates.push_back(std::move(e));
      }
    const Json& rid = core::json_at(rec, "recommended_id");
    // A recommendation of the built-in runtime becomes null, matching its absence from the
    // candidates.
    Json out{{"recommended_id", rid == Json(envadvice::BUILTIN_ID) ? Json(nullptr) : rid},
             {"needs_decision", core::json_bool(decision, "needs_decision")},
             {"locked", !core::json_at(decision, "locked_by").is_null()},
             {"candidates", candidates}};
    if (total > MAX_LISTED_CANDIDATES) out["candidates_total"] = total;
    return out;
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The order of the blocks matters: each later cause overwrites the recovery text of an earlier
// one. With both a missing input and a dependency offer, `extra` holds both but the text is about
// the packages.
BridgeError from_worker(const WorkerFailure& f, const std::optional<std::string>& project,
                        const std::optional<std::string>& script, const std::string& default_code) {
  Json extra = Json::object();
  extra["traceback"] = f.traceback;
  if (!f.module.empty()) extra["module"] = f.module;
  Json requirements = Json::array();
  std::optional<std::string> recovery;
  const Json* confirmation = map_at(f.extra, "confirmation");
  if (confirmation) {
    extra["confirmation"] = *confirmation;
    std::string modes = joined(core::json_at(*confirmation, "options"), " / ", "mode");
    // No recommendation means the evidence does not settle the folder, and the text then leaves
    // the choice to the user.
    std::string rec = core::json_str(*confirmation, "recommended");
    recovery = "先选脚本的运行目录：再调一次 quorvel_open_figure 并带 workdir 参数（可选 " + modes +
               (rec.empty() ? std::string("；两处同名数据内容不同，需要用户决定") : "；证据推荐 " + rec) +
               "）。这个决定按项目记住，只问这一次。";
  }
  const bool missing_input = f.missing_input.is_object();
  if (missing_input) {
    extra["missing_input"] = f.missing_input;
    std::string path, via;
    // `requested` comes either as an object with its own path and via, or as a bare string with
    // via beside it. If neither gives a path, the first entry of `others` that has one is used.
    // For "data.csv" with via "glob", the path is "data.csv" and the first text below is chosen.
    const Json& requested = core::json_at(f.missing_input, "requested");
    if (requested.is_object() && !core::json_str(requested, "path").empty()) {
      path = core::json_str(requested, "path");
      via = core::json_str(requested, "via");
    } else if (requested.is_string() && !requested.get<std::string>().empty()) {
      path = requested.get<std::string>();
      via = core::json_str(f.missing_input, "via");
    } else {
      const Json& others = core::json_at(f.missing_input, "others");
      if (others.is_array())
        for (const auto& o : others)
          if (!core::json_str(o, "path").empty()) {
            path = core::json_str(o, "path");
            via = core::json_str(o, "via");
            break;
          }
    }
    // These lookups are not helped by redirecting reads, so the user is sent to change the
    // script's lines in the app; otherwise pointing out the file's new place is enough.
    if (via == "probe" || via == "glob" || via == "native")
      recovery = "脚本要的数据找不到：" + path +
                 "。脚本是用 exists / glob / C++ 读取器去找它的，只读改指救不回。请用户在 Quorvel "
                 "窗口里打开这张图，在「找不到脚本要读的数据」里选择数据现在的位置，Quorvel "
                 "会列出脚本里要改的每一行，用户勾选确认后才改写脚本（改之前先备份，可一键复原）；或把数据放回脚本写的位置；之后再调一次 "
                 "quorvel_open_figure。不要自己改用户的脚本。";
    else
      recovery = "脚本要读的数据找不到：" + path +
                 "。请用户在 Quorvel 窗口里打开这张图，在弹出的「找不到脚本要读的数据」里指认文件或它所在的文件夹（只影响读取、按项目记住），或把数据放回脚本写的位置；之后再调一次 "
                 "quorvel_open_figure。不要改用户的脚本。";
  }
  const Json* explicit_python = map_at(f.extra, "explicit");
  if (explicit_python) {
    Json e = Json::object();
    // Copies just these three keys, so anything else the worker put there stays out of the error.
    for (const char* k : {"source", "reason", "trigger"})
      if (explicit_python->contains(k)) e[k] = (*explicit_python)[k];
    extra["explicit"] = e;
    recovery = "Quorvel 不会自动换成别的环境：请用户在设置里重新指定渲染环境，或清除那条设置回到自动选择。";
  }
  const Json* offer = map_at(f.extra, "dependency_preparation");
  if (offer) {
    extra["dependency_preparation"] = *offer;
    recovery = dependency_recovery(*offer);
  }
  // The worker's own code comes first; the default fills in only for an empty one. The tests below
  // use this final code.
  const std::string code = f.code.empty() ? default_code : f.code;
  if (code == "write_outside_roots") {
    const Json& p = core::json_at(f.extra, "path");
    if (p.is_string() && !p.get<std::string>().empty()) extra["path"] = p;
    recovery = "脚本想写已授权工作区之外的位置。改成写到项目内（相对路径要留意脚本里的 "
               "os.chdir），或请用户在 Quorvel 窗口里自己运行这个脚本；不要换个写法绕过，也不要把路径换成别的形状重试。";
  }
  // Declared outside the block because the runtime_input requirement at the end needs it too.
  std::string input_reason;
  if (code == "script_needs_input") {
    input_reason = core::json_str(f.extra, "reason");
    // Either sign is enough to treat the answer as a password, and the text then also tells the
    // agent not to have it sent in the chat.
    bool secret = input_reason == "secret_required" || core::json_str(f.extra, "input_kind") == "getpass";
    extra["input"] = Json{{"reason", input_reason}, {"secret", secret}};
    recovery = std::string("脚本运行到一半要用户输入") + (secret ? "口令" : "") +
               "，而这里没有能答题的界面：请用户在 Quorvel 窗口里打开这张图并作答（同一次运行内回答），之后再调 quorvel_open_figure。" +
               (secret ? "不要让用户把口令发给你，也不要替用户编一个答案。" : "不要替用户编一个答案。");
  }
  if (code == "script_needs_arguments") {
    Json args = Json::object();
    for (const char* k : {"parse_kind", "argv_count", "exit_code"})
      if (f.extra.contains(k)) args[k] = f.extra[k];
    // The schema needs both the project and the script; without them, or when the analysis gives
    // null, the error carries just the parser's facts.
    if (project && script) {
      Json schema = arguments_summary(*project, *script);
      if (!schema.is_null()) args["schema"] = schema;
    }
    extra["arguments"] = args;
    recovery = "脚本要命令行参数：请向用户确认每个参数的值（数据文件、单位、取值都要用户说了算，不要猜），再调一次 "
               "quorvel_open_figure 并带 argv（一项一个 token，原样传入，例如 " +
               core::dump_compact(Json::array({"--freq", "2"})) + "）。schema 只是从源码静态读出的建议，脚本自己的解析器才是裁判。";
  }
  Json environment = nullptr;
  if ((code == "missing_dependency" || code == "dependency_preparation_required") && project) {
    Json summary = environment_summary(*project, script);
    const std::string outcome = core::json_str(core::json_at(f.extra, "project_env"), "code");
    // Offered when the worker itself asked for confirmation, or when an environment of the user's
    // is recommended and still needs a decision. A null recommendation without that request adds
    // nothing.
    if (summary.is_object() && (outcome == "environment_confirmation_required" ||
                                (!summary["recommended_id"].is_null() && core::json_bool(summary, "needs_decision")))) {
      environment = summary;
      extra["environment"] = summary;
      const std::string note =
          "项目里有用户自己的 Python 环境可以用，但用不用它是用户的决定：请把 environment.candidates 告诉用户，用户选定后再调一次 "
          "quorvel_open_figure 并带 adopt_environment=<候选 id>（连同 expected_environment_generation=<该候选的 "
          "generation>）。采用只改这个项目用哪个环境，不安装任何东西。";
      // Appended, not replaced, because installing the packages and adopting an environment are
      // both open to the user.
      recovery = recovery ? *recovery + " 另一条路：" + note : note;
    }
  }
  if (recovery) extra["recovery"] = *recovery;
  // One entry for each finding, whatever recovery text won above: a dependency offer plus an
  // environment choice gives two. The key is left out when nothing has to be answered.
  if (confirmation) requirements.push_back(requirement("workdir", "workdir", "this_tool"));
  if (offer) requirements.push_back(requirement("dependencies", "prepare_dependencies", "this_tool"));
  if (!environment.is_null()) requirements.push_back(requirement("environment_choice", "adopt_environment", "this_tool"));
  if (explicit_python) requirements.push_back(requirement("environment_setting", std::nullopt, "quorvel_app"));
  if (missing_input) requirements.push_back(requirement("input_location", std::nullopt, "quorvel_app"));
  if (code == "script_needs_arguments") requirements.push_back(requirement("script_arguments", "argv", "this_tool"));
  if (code == "script_needs_input")
    requirements.push_back(requirement("runtime_input", std::nullopt, "quorvel_app", input_reason));
  if (!requirements.empty()) extra["requirements"] = requirements;
  return BridgeError(f.message, code, extra);
}

// Lets callers pass the pool's error directly; the rules stay in the overload above.
BridgeError from_worker(const pool::WorkerError& error, const std::optional<std::string>& project,
                        const std::optional<std::string>& script, const std::string& default_code) {
  return from_worker(failure_of(error), project, script, default_code);
}

}  // namespace quorvel::mcp::workererrors

/*
 * Turns a path given by the caller into a rendered figure session, or a list of stems into a batch
 * of them. Both entry points first resolve the project and its registry, then answer a pending
 * working directory choice, and then go through open_in, which picks the stem, run and profile and
 * reuses or creates a session in the ledger. The ledger is the shared state: it supplies the
 * authority for path checks, holds the live sessions and does the rendering. Failures from the
 * lower layers are mostly rethrown as BridgeError with a code, and the batch open turns them into
 * entries for the single stem. The order in open_in matters, since environment changes have to
 * come before the render that uses them.
 */
#include "quorvel_mcp/openfig.h"

#include "core/makefolders.h"
#include "quorvel/deprepair/deprepair.h"
#include "quorvel/deprepair/jointprep.h"
#include "quorvel/deprepair/prerungate.h"
#include "quorvel/envs/envadvice.h"
#include "quorvel/native/handoff.h"
#include "quorvel/project/registry/registry.h"
#include "quorvel/publication/profiles.h"
#include "quorvel/workers/runs/workdir.h"
#include "quorvel_mcp/apply.h"
#include "quorvel_mcp/argvscope.h"
#include "quorvel_mcp/journalsel.h"
#include "quorvel_mcp/workererrors.h"

#include <algorithm>
#include <filesystem>
#include <set>

namespace quorvel::mcp::openfig {

namespace fs = std::filesystem;
using bridgeerrors::BridgeError;

namespace {

// What one resolved target yields for the opening steps. Copying it shares the registry through
// the pointer but gives the copy its own reg_info, which the batch open relies on. target_stem is
// set when the target itself pointed at one figure, and is empty otherwise.
struct ProjectContext {
  std::string project;
  Json reg_info;
  std::shared_ptr<registry::Registry> reg;
  std::optional<std::string> target_stem;
};

std::string joined(const std::vector<std::string>& v, const std::string& sep) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : sep) + s;
  return out;
}

// Stems come in script order, neither sorted nor stripped of duplicates, so callers that show the
// list sort it themselves.
std::vector<std::string> all_stems(const registry::Registry& reg) {
  std::vector<std::string> out;
  for (const auto& script : reg.all_scripts())
    for (const auto& st : reg.stems_of(script)) out.push_back(st);
  return out;
}

// The extension is appended and not substituted, so a stem with a dot such as "fig.a" is looked up
// as "fig.a.pdf". With the error_code overload a path that cannot be examined counts as absent
// instead of throwing.
bool on_disk(const std::string& project, const std::string& stem) {
  std::error_code ec;
  for (const auto& ext : OUTPUT_EXTENSIONS)
    if (fs::is_regular_file(fs::path(project) / (stem + ext), ec)) return true;
  return false;
}

// Runs from path to loaded registry, with a separate error code for each stage: not_found,
// handoff_failed, no_registry and bad_registry. The path is checked against the authority before
// the disk is touched.
ProjectContext resolve_project(sessions::Ledger& ledger, const std::string& target, const Json& stem) {
  std::string checked = bridgeerrors::check_scope(ledger.authority(), target);
  std::error_code ec;
  if (!fs::exists(checked, ec)) throw BridgeError("路径不存在: " + checked, "not_found");
  ProjectContext c;
  handoff::Target t;
  try {
    t = handoff::resolve_target(checked);
  } catch (const handoff::HandoffError& e) {
    throw BridgeError(e.message(), "handoff_failed");
  }
  // The project directory is derived from the target and can be a different path, so it passes the
  // scope check on its own account before anything is registered in it.
  c.project = bridgeerrors::check_scope(ledger.authority(), t.project);
  // Moved away while this server runs, the project is not made again by a
  // late write for it.
  core::makefolders::keep(c.project);
  c.target_stem = t.stem;
  // The stem argument is used for registration just where the target names no figure itself. An
  // empty string counts as no stem.
  std::optional<std::string> wanted = t.stem;
  if (!wanted && stem.is_string() && !stem.get<std::string>().empty()) wanted = stem.get<std::string>();
  try {
    c.reg_info = handoff::ensure_registered(c.project, wanted);
  } catch (const handoff::HandoffError& e) {
    throw BridgeError(e.message(), "handoff_failed");
  }
  // Tested before opening so that a folder without a registry gets its own error and is not
  // reported as a registry that failed to load.
  if (!registry::existing_registry_path(c.project))
    throw BridgeError(c.project + " 里没有脚本注册表（quorvel_registry.json），这个目录还不是一个 Quorvel 图库。", "no_registry");
  try {
    c.reg = registry::open_registry(c.project);
    // Thrown inside the try on purpose of control flow: a null registry ends in the same
    // bad_registry error as a loading exception.
    if (!c.reg) throw std::runtime_error("registry unavailable");
  } catch (const std::exception& e) {
    throw BridgeError(std::string("注册表无法加载: ") + e.what(), "bad_registry");
  }
  return c;
}

// Precedence is the requested stem, then the stem of the target, then the sole registered figure
// with an output on disk. A stem that was named must be in the registry, but its output need not
// exist. With no name given, zero candidates and several candidates are both errors, and the
// latter lists the choices.
std::string pick_stem(const ProjectContext& c, const Json& requested) {
  std::optional<std::string> stem = c.target_stem;
  if (requested.is_string() && !requested.get<std::string>().empty()) stem = requested.get<std::string>();
  if (stem) {
    if (!c.reg->for_stem(*stem)) {
      auto known = all_stems(*c.reg);
      std::sort(known.begin(), known.end());
      throw BridgeError("注册表里没有 stem「" + *stem +
                            "」——这张图没有对应脚本，只能当素材排版。把产出它的 .py 放到产物同一个目录，并让产物名是脚本里的字面量。",
                        "stem_not_parameterizable", Json{{"known", known}});
    }
    return *stem;
  }
  std::vector<std::string> found;
  for (const auto& s : all_stems(*c.reg))
    if (on_disk(c.project, s)) found.push_back(s);
  if (found.empty())
    throw BridgeError(c.project + " 里没有任何已登记且产物在磁盘上的图。先把脚本跑一遍。", "no_figure");
  if (found.size() > 1) {
    std::sort(found.begin(), found.end());
    throw BridgeError("这个项目里有多张图，得点名要哪一张: " + joined(found, ", "), "stem_required", Json{{"stems", found}});
  }
  return found.front();
}

void answer_workdir(const std::string& project, const Json& mode) {
  // A value that is not a string is written out as JSON, so that the error message below can show
  // what was received.
  std::string m = mode.is_string() ? mode.get<std::string>() : mode.dump();
  if (std::find(workdir::MODES.begin(), workdir::MODES.end(), m) == workdir::MODES.end())
    throw BridgeError("不认识的工作目录模式: '" + m + "'（可选 sandbox / project / project_root）", "workdir_mode_invalid");
  std::string before = workdir::mode_for(project);
  // Both old values have to be read before set_mode replaces them. Workers are shut down when the
  // mode differs, and also when the same mode is confirmed for the first time; repeating a decided
  // mode leaves them running.
  bool was_decided = workdir::decided(project);
  workdir::set_mode(project, m);
  if (before != m || !was_decided) pool::shutdown_all(project, true);
}

// Carries out the caller's answer to a dependency question for one script. "skip" records the
// refusal and returns the same four keys as a real preparation, with empty values, so readers of
// the result need no special case. The other two targets need the impact digest that the caller
// saw, which is passed on to prepare along with a newly created plan.
Json answer_prepare_dependencies(const std::string& project, const std::string& script, const Json& target_v,
                                 const Json& digest) {
  const std::string target = target_v.is_string() ? target_v.get<std::string>() : target_v.dump();
  if (target != "quorvel_managed" && target != "project_venv" && target != "skip")
    throw BridgeError("不认识的依赖准备目标: '" + target + "'（可选 quorvel_managed / project_venv / skip）",
                      "dependency_target_invalid");
  if (target == "skip") {
    prerungate::skip_preparation(project, script);
    return Json{{"target_kind", "skip"}, {"generation", ""}, {"installed", Json::array()}, {"requirements", Json::array()}};
  }
  if (!digest.is_string() || digest.get<std::string>().empty())
    throw BridgeError("执行依赖准备需要带上授权时看到的影响摘要（dependency_preparation.impact_digest），请重新查看再确认",
                      "dependency_impact_required");
  Json outcome;
  std::vector<std::string> requirements;
  try {
    jointprep::CreateOptions options;
    options.target_kind = target;
    auto plan = jointprep::create_joint_plan(project, script, options);
    // Kept outside the try block because the answer lists the requirements after the plan has gone
    // out of scope.
    requirements = plan->requirements;
    outcome = jointprep::prepare(plan->plan_id, nullptr, false, digest);
  } catch (const deprepair::RepairError& e) {
    // The joint details and the impact with its digest are passed on when the error carries them,
    // so the caller can show the impact and confirm again with that digest.
    Json extra = Json::object();
    if (e.extra().is_object() && e.extra().contains("joint")) extra["joint"] = e.extra()["joint"];
    if (e.extra().is_object() && e.extra().contains("impact_digest"))
      extra["impact"] = Json{{"impact", e.extra().value("impact", Json(nullptr))}, {"impact_digest", e.extra()["impact_digest"]}};
    throw BridgeError(e.message(), e.code(), extra);
  } catch (const pool::WorkerError& e) {
    throw workererrors::from_worker(e, project, script, "dependency_install_failed");
  }
  // A preparation can also fail without an exception. A missing ok counts as success, but a state
  // of "failed" is a failure whatever ok says.
  if (!core::json_bool(outcome, "ok", true) || core::json_str(outcome, "state") == "failed") {
    std::string code = core::json_str(outcome, "code", "dependency_install_failed");
    throw BridgeError("依赖准备没有完成: " + code, code, Json{{"result", outcome}});
  }
  // The details sit either in a nested result object or directly in the outcome. Both branches
  // refer into outcome, which lives to the end of the function.
  const Json& result = outcome.contains("result") && outcome["result"].is_object() ? outcome["result"] : outcome;
  return Json{{"target_kind", core::json_str(result, "target_kind", target)},
              {"generation", core::json_str(result, "generation")},
              {"installed", result.value("installed", Json::array())},
              {"requirements", requirements}};
}

// Adopts a candidate interpreter for one script. The generation must accompany the candidate,
// since it ties the choice to the candidate list that the caller was shown; without it the error
// explains where to find it.
Json answer_adopt_environment(const std::string& project, const std::string& script, const Json& candidate,
                              const Json& generation) {
  if (!generation.is_string() || generation.get<std::string>().empty())
    throw BridgeError("采用环境必须同时给 adopt_environment 与它的 expected_environment_generation。",
                      "environment_generation_required",
                      Json{{"recovery", "用上一次 open 的 structuredContent.environment.candidates 里该候选的 generation 再调一次。"}});
  try {
    Json verdict = envadvice::adopt_candidate(project, script, candidate.get<std::string>(), generation.get<std::string>());
    return Json{{"candidate", candidate}, {"python_version", core::json_str(verdict, "python_version")}};
  } catch (const envadvice::AdoptionRefused& e) {
    Json extra = Json::object();
    // The Python version is added to the error when the refusal came with a health record, and
    // left out when that record is null.
    if (!e.health.is_null()) extra["python_version"] = core::json_str(e.health, "python_version");
    throw BridgeError(e.message(), e.code().empty() ? "environment_adoption_failed" : e.code(), extra);
  } catch (const quorvel::Error& e) {
    throw BridgeError(e.message(), e.code().empty() ? "environment_busy" : e.code());
  }
}

// Fields the registration did not report appear as null or as empty arrays, so the keys of this
// block are the same in each answer.
Json registry_block(const ProjectContext& c) {
  auto stems = all_stems(*c.reg);
  std::sort(stems.begin(), stems.end());
  return Json{{"parameterizable", c.reg_info.value("parameterizable", Json(nullptr))},
              {"conflicts", c.reg_info.value("conflicts", Json::array())},
              {"dynamic_names", c.reg_info.value("dynamic_names", Json::array())},
              {"stems", stems}};
}

// Opens one figure in a project that is already resolved. Choices that can be refused without side
// effects, the stem and the run, come first; adoption, then dependency preparation, follow, and
// rendering comes after both. May write to c.reg_info.
Json open_in(sessions::Ledger& ledger, ProjectContext& c, const OpenArgs& a) {
  const std::string stem = pick_stem(c, a.stem);
  // Can be dereferenced without a test, because pick_stem returns a named stem after finding it in
  // the registry, or one taken from the registry's own list.
  auto info = c.reg->for_stem(stem);
  const std::string script = core::json_str(*info, "script");
  const std::string entry = core::json_str(*info, "entry");
  const std::string cost = core::json_str(*info, "cost");
  auto chosen = argvscope::choose_run(ledger.authority(), c.project, script, a.argv, a.run_config);
  Json adopted = nullptr, prepared = nullptr;
  if (!a.adopt_environment.is_null())
    adopted = answer_adopt_environment(c.project, script, a.adopt_environment, a.expected_environment_generation);
  if (!a.prepare_dependencies.is_null())
    prepared = answer_prepare_dependencies(c.project, script, a.prepare_dependencies, a.prepare_impact_digest);
  // pick_stem has just shown that a script stands behind this stem, so an undecided null becomes
  // true. An explicit false is left as it is.
  if (c.reg_info.is_object() && c.reg_info.value("parameterizable", Json(nullptr)).is_null())
    c.reg_info["parameterizable"] = true;
  Json profile;
  // Resolved before the ledger is asked for a session, so a bad journal or profile leaves an
  // existing session with its old settings.
  try {
    profile = journalsel::resolve_profile(nullptr, a.profile_id, a.journal, a.journal_id);
  } catch (const quorvel::Error& e) {
    Json extra = Json::object();
    if (e.params().is_object()) extra = e.params();
    throw BridgeError(e.message(), e.code(), extra);
  }
  std::optional<std::string> ref = chosen.run ? std::optional<std::string>(chosen.run->config_id) : std::nullopt;
  // The run configuration is part of the lookup, so the same stem opened with another
  // configuration is not taken for the same session.
  sessions::SessionPtr s = ledger.live_for(c.project, stem, ref);
  const bool reused = static_cast<bool>(s);
  std::vector<std::string> evicted;
  Json render;
  if (s) {
    // A reused session takes the profile, run and cost of this call but keeps its patches, and it
    // is rendered with them. Reopening a figure therefore does not discard earlier edits.
    s->profile = profile;
    s->run = chosen.run;
    s->run_info = argvscope::run_projection(chosen.run, chosen.source);
    s->cost = cost;
    render = ledger.render(*s, s->patches, std::nullopt);
  } else {
    s = std::make_shared<sessions::Session>();
    s->id = sessions::new_session_id();
    s->project = c.project;
    s->stem = stem;
    s->script = script;
    s->entry = entry;
    s->cost = cost;
    s->profile = profile;
    s->run = chosen.run;
    s->run_info = argvscope::run_projection(chosen.run, chosen.source);
    s->created = s->last_used = sessions::now_seconds();
    // The first render comes before add. If it throws, the session never enters the ledger and no
    // other session is evicted for it. A new session starts with an empty patch list.
    render = ledger.render(*s, Json::array(), std::nullopt);
    evicted = ledger.add(s);
  }
  ledger.persist(*s);
  Json out{{"ok", true},       {"session_id", s->id}, {"reused", reused}, {"evicted_sessions", evicted},
           {"project", c.project}, {"stem", stem},     {"script", script}, {"entry", entry},
           {"cost", cost},     {"registry", registry_block(c)}, {"profile", profiles::stamp(profile)}};
  // Copied after the fixed fields, so where the render has a key of the same name its value wins.
  for (auto it = render.begin(); it != render.end(); ++it) out[it.key()] = it.value();
  if (profile.contains("journal_ref")) out["journal_ref"] = profile["journal_ref"];
  if (!s->run_info.is_null()) out["run_config"] = s->run_info;
  if (!adopted.is_null()) out["adopted_environment"] = adopted;
  if (!prepared.is_null()) out["prepared"] = prepared;
  // A preview is made just when it was asked for and the render did not bring one. Its failure is
  // reported as a field, because the session is open and usable by then.
  if (a.include_png && !out.contains("preview_png_base64")) {
    try {
      out["preview_png_base64"] = apply::preview_png(ledger, *s, s->patches, 1600);
    } catch (const BridgeError& e) {
      out["preview_png_error"] = e.code().empty() ? std::string("preview_failed") : e.code();
    }
  }
  return out;
}

}  // namespace

// A registry that cannot be opened gives an empty list and no error. If an exception comes midway,
// the stems found up to that point are kept and sorted.
std::vector<std::string> discover_stems(const std::string& project) {
  std::vector<std::string> out;
  try {
    auto reg = registry::open_registry(project);
    if (!reg) return out;
    for (const auto& s : all_stems(*reg))
      if (on_disk(project, s)) out.push_back(s);
  } catch (const std::exception&) {
  }
  std::sort(out.begin(), out.end());
  return out;
}

Json open_figure(sessions::Ledger& ledger, const std::string& target, const OpenArgs& args) {
  ProjectContext c = resolve_project(ledger, target, args.stem);
  // Answered before open_in, because it may shut down the project's workers and the render should
  // start under the chosen mode.
  if (!args.workdir.is_null()) answer_workdir(c.project, args.workdir);
  return open_in(ledger, c, args);
}

// Opens several stems of one project with a shared profile choice. Trouble that concerns the whole
// batch throws at once, while trouble with a single figure becomes an entry in failed, so the
// other stems still get their turn.
Json open_figures(sessions::Ledger& ledger, const std::string& target, const Json& stems, bool discover,
                  const OpenArgs& args) {
  try {
    // The result is dropped; the call is made for its exception, so that a wrong journal choice is
    // refused once and not repeated for each stem.
    journalsel::journal_selection(args.profile_id, args.journal, args.journal_id);
  } catch (const quorvel::Error& e) {
    throw BridgeError(e.message(), e.code(), e.params().is_object() ? e.params() : Json::object());
  }
  ProjectContext c = resolve_project(ledger, target, nullptr);
  if (!args.workdir.is_null()) answer_workdir(c.project, args.workdir);
  std::vector<std::string> requested;
  std::string source = discover ? "discover" : "stems";
  if (discover) {
    requested = discover_stems(c.project);
    if (requested.empty()) {
      auto all = all_stems(*c.reg);
      throw BridgeError(c.project + " 里没有任何「已登记且产物在磁盘上」的图可供批量打开。先把脚本跑一遍，或用 stems 点名。", "no_figure",
                        Json{{"project", c.project}, {"registry_stems", all}});
    }
  } else {
    // Keeps the first occurrence and the caller's order, and drops entries that are not strings:
    // ["b", "a", "b", 3] becomes b, a. If nothing remains, the loop does not run and the call ends
    // in batch_all_failed with 0 requested.
    std::set<std::string> seen;
    for (const auto& s : stems)
      if (s.is_string() && seen.insert(s.get<std::string>()).second) requested.push_back(s.get<std::string>());
  }
  Json opened = Json::array(), failed = Json::array(), skipped = Json::array();
  for (const auto& stem : requested) {
    // Looked up again for each stem because the opens before it fill the ledger. The loop goes on
    // instead of stopping, so that each remaining stem is listed as skipped.
    if (ledger.size() >= sessions::MAX_SESSIONS) {
      skipped.push_back(Json{{"stem", stem}, {"code", "session_budget_exhausted"},
                             {"error", "会话数已达上限 8，这张没有尝试打开。先 quorvel_close_session 关掉不用的，再打开剩下的。"}});
      continue;
    }
    // Just the stem and the profile choice are handed on. Run configuration, arguments,
    // environment answers and the PNG wish stay at their defaults for batch members.
    OpenArgs one;
    one.stem = stem;
    one.profile_id = args.profile_id;
    one.journal = args.journal;
    one.journal_id = args.journal_id;
    try {
      // A copy per stem, since open_in may set parameterizable in reg_info and that must not carry
      // over to the next figure.
      ProjectContext each = c;
      Json a = open_in(ledger, each, one);
      const Json& m = core::json_at(a, "manifest");
      const Json& els = core::json_at(m, "elements");
      opened.push_back(Json{{"session_id", a["session_id"]},
                            {"stem", stem},
                            {"script", a["script"]},
                            {"entry", a["entry"]},
                            {"cost", a["cost"]},
                            {"size_mm", core::json_at(m, "size_mm")},
                            {"elements", els.is_array() ? els.size() : 0},
                            {"patch_hash", a["patch_hash"]},
                            {"render_revision", a["render_revision"]},
                            {"profile", a["profile"]},
                            {"parameterizable", core::json_at(a["registry"], "parameterizable")},
                            {"preview_mode", core::json_at(core::json_at(a, "preview"), "mode")},
                            {"warnings", a.value("warnings", Json::array())}});
    } catch (const BridgeError& e) {
      // The error payload becomes a list entry: its ok flag is removed and the stem added, so the
      // entry can be matched to the request.
      Json p = e.payload();
      p.erase("ok");
      p["stem"] = stem;
      failed.push_back(p);
    } catch (const std::exception& e) {
      failed.push_back(Json{{"stem", stem}, {"code", "unexpected_error"}, {"error", std::string("Error: ") + e.what()}});
    }
  }
  Json counts{{"requested", requested.size()}, {"opened", opened.size()}, {"failed", failed.size()},
              {"skipped", skipped.size()}};
  // An empty result is an error that carries the same details as a normal answer. One opened
  // figure is enough to return normally: with 3 requested, 2 opened and 1 skipped, the status is
  // "partial".
  if (opened.empty())
    throw BridgeError("批量打开：" + std::to_string(requested.size()) + " 张一张也没打开成功。", "batch_all_failed",
                      Json{{"mode", "batch"}, {"status", "failed"}, {"project", c.project}, {"source", source},
                           {"requested", requested}, {"counts", counts}, {"failed", failed}, {"skipped", skipped}});
  return Json{{"ok", true},
              {"mode", "batch"},
              {"status", opened.size() == requested.size() ? "done" : "partial"},
              {"project", c.project},
              {"source", source},
              {"requested", requested},
              {"counts", counts},
              {"opened", opened},
              {"failed", failed},
              {"skipped", skipped}};
}

}  // namespace quorvel::mcp::openfig

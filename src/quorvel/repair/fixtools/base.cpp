/*
 * Takes a fix tool call through one fixed course and holds the state that tools share. run_tool
 * counts the step, checks tier and argument shape, calls the handler, scrubs the content, closes
 * the trace span and writes the audit line; handlers pass facts for that line through
 * ctx.call_meta. FixContext carries the scope that judges paths, the log of reads and the
 * verification that finish compares. The remaining helpers build results and schemas and word
 * paths and errors for the reader.
 */
#include "quorvel/repair/fixtools/base.h"

#include "core/log.h"
#include "core/process.h"
#include "core/strutil.h"
#include "quorvel/depanalysis/depplan.h"
#include "quorvel/depanalysis/importshadow.h"
#include "quorvel/envs/projectenv.h"
#include "quorvel/workers/pool/envlease.h"

#include <cstdlib>
#include <typeinfo>

namespace quorvel::fixtools {

const std::vector<std::string> TIERS = {"observe", "run", "quorvel", "listed", "user_env", "outward"};
// Must stay below TIERS: objects at namespace scope in one file are initialised in order of
// definition, and this one copies from it.
const std::set<std::string> FIX_SESSION_TIERS(TIERS.begin(), TIERS.end());
// An error with one of these codes was refused, not broken: run_tool logs it as `blocked` and ends
// its span as `cancelled`.
const std::set<std::string> BLOCKED_CODES = {"denied",      "outside_scope",  "tier_not_allowed",
                                             "env_unknown", "needs_approval", "hard_blocked"};
// For these tiers run_tool clears the verification before the call and resets the dependency
// caches after it; `observe` and `run` are not among them.
const std::set<std::string> EXECUTION_TIERS = {"listed", "outward", "quorvel", "user_env"};

namespace {

fs::path default_home() {
  if (auto h = core::env_nonempty("HOME")) return fs::path(*h);
  return fs::current_path();
}

// Works on the text of the path: `.` and `..` are folded but links are not resolved. If no
// absolute form can be had, the path is used as given.
fs::path normalised(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  return (ec ? p : abs).lexically_normal();
}

// The failure's type name without its namespaces.
std::string type_name(const std::exception& e) {
  std::string n = tools::failure_kind(e);
  return n.empty() ? "Exception" : n;
}

}  // namespace

// Members are initialised in the order the class declares them, not the order written here.
// `scope` reads `home` and `project_root`, so both must be declared before it. Without given tiers
// a context may only `observe`.
FixContext::FixContext(const Init& init)
    : session_id(init.session_id),
      project_root(normalised(init.project_root)),
      home(normalised(init.home ? *init.home : default_home())),
      env_prefixes(init.env_prefixes),
      allowed_tiers(init.allowed_tiers ? *init.allowed_tiers : std::set<std::string>{"observe"}),
      case_insensitive(init.case_insensitive),
      extra_deny(init.extra_deny),
      scope(home.string(), project_root.string(), init.env_prefixes, init.extra_deny, init.case_insensitive),
      start_mark(startmark::take(startmark::session_folders(init.env_prefixes))) {}

std::shared_ptr<FixContext> FixContext::for_fix_session(Init init) {
  // Fills in the full set only when none was given, so a narrower choice by the caller stands.
  if (!init.allowed_tiers) init.allowed_tiers = FIX_SESSION_TIERS;
  return std::make_shared<FixContext>(init);
}

// No list releases every lease; an empty list releases none. Named pairs that are not held are
// ignored.
void FixContext::release_leases(const std::optional<std::vector<std::pair<std::string, std::string>>>& pairs) {
  std::vector<std::pair<std::string, std::string>> keep, drop;
  if (!pairs) {
    drop.swap(leases);
  } else {
    for (const auto& held : leases)
      (std::find(pairs->begin(), pairs->end(), held) != pairs->end() ? drop : keep).push_back(held);
    leases.swap(keep);
  }
  // The pairs have already left `leases`, so a failed release is logged and not tried again, and
  // the rest still get their turn.
  for (const auto& [interpreter, owner] : drop) {
    try {
      envlease::release_retain(interpreter, owner);
    } catch (const std::exception& e) {
      log::warning("quorvel.repair", "fix session lease release failed: %s", std::string(e.what()));
    }
  }
}

std::optional<std::string> FixContext::python_of(const Json& env_id) const {
  if (!env_id.is_string()) return std::nullopt;
  auto it = environments.find(env_id.get<std::string>());
  if (it == environments.end()) return std::nullopt;
  return it->second;
}

void FixContext::note_read(const std::string& real_path, const std::string& tool) {
  // Reads inside the project are expected and not logged. Repeats are kept here; propose_fix
  // removes them for its card.
  const auto r = scope.check(Json(real_path));
  if (r.ok && r.in_project) return;
  reads.push_back(Json{{"tool", tool}, {"path", real_path}, {"step", step}});
}

ToolResult ok(const std::string& text, const std::string& summary, std::optional<std::string> compact) {
  ToolResult r;
  r.content = readscope::scrub(text);
  r.summary = summary;
  r.compact = std::move(compact);
  return r;
}

ToolResult err(const std::string& code, const std::string& message) { return tools::error_result(code, message); }

Json obj(const Json& properties, const std::vector<std::string>& required) {
  return Json{{"type", "object"},
              {"properties", properties},
              {"required", required},
              {"additionalProperties", false}};
}

// Success also logs the read, so this belongs right before a file is really read, not in a mere
// test of a path.
std::variant<std::string, ToolResult> resolve_or_error(FixContext& ctx, const Json& raw, const std::string& tool) {
  const auto r = ctx.scope.check(raw);
  if (r.ok) {
    ctx.note_read(r.real, tool);
    return r.real;
  }
  if (r.reason == readscope::REASON_DENIED)
    return err(r.reason, "That location holds credentials or private browser data and cannot be read.");
  if (r.reason == readscope::REASON_OUTSIDE)
    return err(r.reason,
               "That path is outside the folders you may read (your home folder, the project, and the Python "
               "environment in use).");
  return err(readscope::REASON_BAD_PATH, "`path` must be a non-empty string.");
}

std::string home_relative(const FixContext& ctx, const std::string& real_path) {
  std::error_code ec;
  // The path passed in is already resolved, so home must be too, or a home folder reached through
  // a link would never match.
  fs::path home_real = fs::weakly_canonical(ctx.home, ec);
  if (ec) home_real = ctx.home;
  const fs::path p = fs::path(real_path).lexically_normal();
  const std::string h = home_real.generic_string();
  const std::string s = p.generic_string();
  if (s == h) return "~";
  // The slash is added before comparing so that `/home/u2` is not taken to lie in `/home/u`. With
  // that home, `/home/u/x.py` is cut at 7 + 1 and gives `~/x.py`.
  if (core::starts_with(s, h.back() == '/' ? h : h + "/")) return "~/" + s.substr(h.size() + (h.back() == '/' ? 0 : 1));
  return s;
}

std::string shadow_note(const FixContext& ctx, const std::string& error_text, bool project_on_path,
                        const std::optional<std::vector<fs::path>>& roots) {
  // The note only adds to an error already being reported, so any failure yields an empty string
  // and leaves that error intact.
  try {
    std::vector<fs::path> before, late;
    if (roots) {
      before = *roots;
    } else {
      if (ctx.script_path) before.push_back(ctx.script_path->parent_path());
      late.push_back(ctx.project_root);
    }
    const auto finding = importshadow::detect(error_text, before, project_on_path, late);
    if (!finding || finding->note.empty()) return {};
    return "\nproject_package_shadow: " + finding->note;
  } catch (...) {
    return {};
  }
}

ToolResult run_tool(const FixTool& tool, FixContext& ctx, const Json& args, const AuditLog* audit) {
  // Refused calls count as steps too. call_meta is emptied so that facts from the previous call
  // cannot enter this one's audit line.
  ctx.step += 1;
  ctx.call_meta = Json::object();
  exectrace::TracePtr trace = ctx.trace;
  std::optional<std::string> span;
  if (trace) {
    exectrace::Opts o;
    o.parent = ctx.trace_parent;
    o.attributes = Json{{"tool", tool.name}, {"tier", tool.tier}};
    span = trace->start_span("tool_call", "tool", o);
  }
  ctx.trace_tool_span = span;

  ToolResult result;
  if (!ctx.allowed_tiers.count(tool.tier)) {
    result = err("tier_not_allowed", "This tool is not available in this session.");
  } else if (!args.is_object()) {
    result = err("bad_arguments", "Arguments must be a JSON object.");
  } else {
    const bool execution = EXECUTION_TIERS.count(tool.tier) > 0;
    // Cleared before the handler runs, so an old verification is gone even if the handler changes
    // something and then throws.
    if (execution) ctx.verification = nullptr;
    ctx.audit = audit;
    try {
      result = tool.handler(ctx, args);
    } catch (const std::exception& e) {
      // Passes on the type name only; the exception's message could carry paths or file content.
      result = err("tool_crashed", "The tool failed unexpectedly (" + type_name(e) + ").");
    } catch (...) {
      result = err("tool_crashed", "The tool failed unexpectedly (Exception).");
    }
    if (execution) {
      try {
        // Runs after a crash too, since the handler may have changed packages before it failed. An
        // error in the reset must not replace the tool's result.
        depplan::reset_cache();
        projectenv::reset_cache(ctx.project_root);
      } catch (...) {
      }
    }
  }
  ctx.audit = nullptr;
  // Covers tools outside the execution tiers that report a change.
  if (result.mutated) ctx.verification = nullptr;
  result.content = readscope::scrub(result.content);
  ctx.trace_tool_span.reset();

  const bool blocked = result.is_error && BLOCKED_CODES.count(result.code);
  std::string approved_by = blocked ? "blocked" : (core::json_str(ctx.call_meta, "approved_by") == "user" ? "user" : "policy");
  if (trace) {
    exectrace::Opts o;
    if (result.is_error && !blocked) o.error_code = result.code;
    // For a call that was not blocked, the span prefers the decision noted while waiting; the
    // audit line keeps `approved_by`.
    o.attributes = Json{{"approved_by", !blocked && ctx.trace_wait_decision ? *ctx.trace_wait_decision : approved_by}};
    trace->end_span(span, blocked ? "cancelled" : (result.is_error ? "failed" : "ok"), o);
  }
  // Reset even without a trace, or the decision would be credited to the next call.
  ctx.trace_wait_decision.reset();

  if (audit) {
    AuditRecord r;
    r.session = ctx.session_id;
    r.step = ctx.step;
    r.tool = tool.name;
    r.tier = tool.tier;
    r.args = summarize_args(args);
    // A command is written as its card showed it, and its end line says
    // that it closes the line written when the program started.
    if (ctx.call_meta.contains("command") && ctx.call_meta["command"].is_string()) {
      r.args.erase("command");
      r.args["argv"] = ctx.call_meta["command"];
    }
    if (core::json_bool(ctx.call_meta, "started")) r.phase = "end";
    r.approved_by = approved_by;
    r.result = Json{{"ok", !result.is_error}, {"code", result.code}, {"summary", result.summary}};
    const Json& m = ctx.call_meta;
    r.snapshot = core::json_str(m, "snapshot");
    if (m.contains("approved_step") && m["approved_step"].is_number_integer())
      r.approved_step = m["approved_step"].get<long long>();
    r.sandbox = core::json_str(m, "sandbox");
    if (m.contains("command_tier") && m["command_tier"].is_number_integer())
      r.command_tier = m["command_tier"].get<int>();
    audit->record(r);
  }
  return result;
}

}  // namespace quorvel::fixtools

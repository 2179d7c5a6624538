/*
 * Carries out the repair actions that change a project's setup, such as its packages, interpreter,
 * run mode, working directory or registered entry, and can hand a script to the conversion flow. A
 * handler first checks its arguments and state, so a bad call ends before the user is bothered;
 * then come approve where consent is needed, snapshot_or_refuse, the change itself, and done or
 * changed_error for the result. That order matters: a refusal or a failed snapshot must leave the
 * project as it was. fix_entry and convert_script take no snapshot, and convert_script only leaves
 * a note in the context's `handoff`. Handlers share state through FixContext, chiefly `call_meta`,
 * `leases`, `active_python` and `verification`.
 */
#include "quorvel/repair/fixtools/change.h"

#include "core/strutil.h"
#include "quorvel/ai/convert/convert.h"
#include "quorvel/depanalysis/depresolve.h"
#include "quorvel/deprepair/convertdeps.h"
#include "quorvel/deprepair/managedenv.h"
#include "quorvel/envs/projectenv.h"
#include "quorvel/http/errors.h"
#include "quorvel/prep/execpolicy.h"
#include "quorvel/project/registry/entryfresh.h"
#include "quorvel/project/scan/rasterhint.h"
#include "quorvel/repair/fixtools/ask.h"
#include "quorvel/repair/fixtools/executors.h"
#include "quorvel/repair/fixtools/snapshots.h"
#include "quorvel/workers/pool/envlease.h"
#include "quorvel/workers/runs/workdir.h"

#include <algorithm>
#include <regex>
#include <set>

namespace quorvel::fixtools::change {

// Both texts go out under the code `needs_approval`, so the wording alone tells a session that
// cannot show a card from a user who did not say yes.
const char* const NO_INTERFACE_TEXT =
    "This needs the user's approval, and no approval could be asked for in this session, so nothing was done.";
const char* const REFUSED_TEXT = "The user did not approve this action, so nothing was done.";

namespace {

const char* const ENV_UNKNOWN_TEXT = "Unknown environment id. Call list_environments first and use one of its ids.";

std::string joined(const std::vector<std::string>& v) { return core::join(v, ", "); }

// Advice appended to a failed installation, keyed by the `code` the installer reports. A code with
// no entry here adds nothing, so a new installer code works without a hint, while a renamed one
// silently loses its advice.
const std::map<std::string, std::string>& installer_hints() {
  static const std::map<std::string, std::string> hints = {
      {"dependency_requires_build",
       "The package exists on the index but has no ready-made wheel for this Python (source-only or built for other "
       "Python versions); Quorvel never compiles packages. Do not try another name: use a different Python "
       "version/environment, or tell the user it must be built or installed by hand."},
      {"dependency_not_found",
       "pip found no version it can install on this Python and platform. The name may be wrong, or the package may "
       "only be published for other Python versions or platforms. Check the name with lookup_package first; if the "
       "name is right, try another Python version or environment, or tell the user."},
      {"dependency_network_unavailable",
       "The package index could not be reached; this is a network problem, not a problem with the package. Do not "
       "change the package name."},
  };
  return hints;
}

// Keeps the strings of a JSON array and skips other elements; anything that is not an array gives
// an empty list. That lets the installer's `done` list be read without checking its shape first.
std::vector<std::string> json_strings(const Json& v) {
  std::vector<std::string> out;
  if (v.is_array())
    for (const auto& x : v)
      if (x.is_string()) out.push_back(x.get<std::string>());
  return out;
}

// ------------------------------------------------------- install_packages

struct Req {
  // One parsed requirement. For `numpy==1.26.4`, `name` is `numpy`, `spec` is `==1.26.4` and
  // `text` is the two joined again, which is what the installer receives. `key_name` is the
  // canonical form of the name, used for the allowlist and for finding earlier approvals, so
  // different spellings of one package compare equal there.
  std::string text, name, key_name, spec;
};

// Checks everything that needs no consent first: the environment id, the list's shape, each
// requirement and the kind of environment. One bad requirement rejects the whole call, so a list
// is never installed in part because of its syntax.
ToolResult install_packages(FixContext& ctx, const Json& args) {
  const auto python = ctx.python_of(args.contains("env") ? args["env"] : Json(nullptr));
  if (!python) return err("env_unknown", ENV_UNKNOWN_TEXT);
  // The conditional yields a temporary copy, and binding it to a const reference keeps that copy
  // alive to the end of the function. The contains test is needed because indexing a const Json
  // with a missing key is undefined.
  const Json& raw = args.contains("packages") ? args["packages"] : Json(nullptr);
  bool shape = raw.is_array() && !raw.empty() && raw.size() <= PACKAGES_MAX;
  if (shape)
    for (const auto& p : raw) shape = shape && p.is_string();
  if (!shape)
    return err("bad_arguments",
               "`packages` must be a list of 1 to 20 requirement strings such as `seaborn` or `numpy==1.26.4`.");
  std::vector<Req> reqs;
  for (const auto& p : raw) {
    // The requirement is rebuilt from the parsed name and version part, so the installer never
    // sees the raw argument text. Whatever the parser does not accept ends the call here.
    const auto parsed = depresolve::parse_requirement(core::trim(p.get<std::string>()));
    if (!parsed)
      return err("bad_requirement",
                 "Only `name`, `name==1.2.3`, `name>=1.2` (optionally with `,<2`) are accepted: no options, URLs, "
                 "paths, extras or markers.");
    reqs.push_back({parsed->first + parsed->second, parsed->first, ask::canonical_name(parsed->first), parsed->second});
  }
  // Checked before the approval card, so the user is not asked to agree to an installation that
  // would be refused anyway.
  const auto kind = convertdeps::describe_env(*python, "").kind;
  if (kind == convertdeps::KIND_SYSTEM || kind == convertdeps::KIND_BUILTIN)
    return err("env_not_installable",
               "Packages are never installed into the operating system's Python or Quorvel's built-in runtime. "
               "Choose another environment (list_environments) or create one with change_python.");

  // Names as written, not canonical ones, because they are shown on the card. The set drops
  // repeats and sorts them. When it stays empty, all packages are on the allowlist and the
  // approval step is skipped.
  std::set<std::string> outside_set;
  for (const auto& r : reqs)
    if (!convertdeps::in_allowlist(r.key_name)) outside_set.insert(r.name);
  std::vector<std::string> requirements;
  for (const auto& r : reqs) requirements.push_back(r.text);
  if (!outside_set.empty()) {
    bool all_approved = true;
    long long latest = 0;
    // An earlier approval counts only for the same canonical name with the same version part: a
    // yes to `foo==1.0` covers neither `foo` nor `foo==2.0`. A single outside package without a
    // match brings up the card for the whole request.
    for (const auto& r : reqs) {
      if (!outside_set.count(r.name)) continue;
      auto it = ctx.approved_installs.find({r.key_name, r.spec});
      if (it == ctx.approved_installs.end()) {
        all_approved = false;
        break;
      }
      // The call records the most recent of the approvals it relies on: with two outside packages
      // approved at steps 3 and 7, `approved_step` becomes 7.
      latest = std::max(latest, it->second);
    }
    const std::vector<std::string> outside(outside_set.begin(), outside_set.end());
    if (all_approved) {
      ctx.call_meta["approved_by"] = "user";
      ctx.call_meta["approved_step"] = latest;
    } else if (auto refused = approve(ctx, "install_packages",
                                      "Install " + joined(requirements) + " into a Python environment on this computer. " +
                                          joined(outside) + " is not on Quorvel's list of common packages.",
                                      Json{{"packages", requirements}, {"outside_list", outside}})) {
      return *refused;
    }
  }
  // Taken after consent and before the installer runs. The environment id goes along because this
  // change lands in that environment and not just in the project's settings.
  if (auto failed = snapshot_or_refuse(ctx, "install_packages", {core::json_str(args, "env")})) return *failed;
  const Json r = executors::run_installer(ctx, *python, requirements);
  // Done before the result is examined, since a failed installation may still have put some
  // packages in place and a cached view would be stale either way. An error from the reset is
  // swallowed so that it does not hide the installer's own outcome.
  try {
    projectenv::reset_cache(ctx.project_root);
  } catch (...) {
  }
  if (r.value("ok", false) != true) {
    std::string code = core::utf8_prefix(core::json_str(r, "code", "install_failed"), 60);
    if (code.empty()) code = "install_failed";
    std::string text = "The installation did not finish";
    // Packages that went in before the stop are named, so the next attempt can start from what is
    // really there. With `seaborn` done, the text reads "The installation did not finish
    // (installed before it stopped: seaborn)."
    const auto installed = json_strings(r.value("done", Json::array()));
    if (!installed.empty()) text += " (installed before it stopped: " + joined(installed) + ")";
    text += ".";
    if (auto h = installer_hints().find(code); h != installer_hints().end()) text += " " + h->second;
    // The detail is scrubbed whole and then cut; cutting first could split a passage that scrub
    // would otherwise have recognised.
    const std::string detail = core::json_str(r, "detail");
    if (!detail.empty()) text += "\nInstaller said: " + core::utf8_prefix(readscope::scrub(detail), 500);
    // Reported as a change even though it failed, because the environment may be partly modified.
    // The snapshot line tells the caller how to get back.
    return changed_error(code, with_snapshot_line(ctx, text));
  }
  return done(ctx, "Installed: " + joined(requirements) + ".", "packages installed");
}

// ------------------------------------------------------- switch_execution

ToolResult switch_execution(FixContext& ctx, const Json& args) {
  const std::string mode = core::json_str(args, "mode");
  if (mode != "safe" && mode != "native") return err("bad_arguments", "`mode` must be `safe` or `native`.");
  // The tool's two words map onto the policy's own modes: `safe` to safe-only, `native` to
  // compatible. Under the latter, native running is a fallback for when the safe mode is blocked,
  // not the first choice.
  const std::string target = mode == "safe" ? execpolicy::MODE_SAFE_ONLY : execpolicy::MODE_COMPATIBLE;
  const std::string current = execpolicy::mode_for(ctx.project_root);
  if (current == target) return ok("Already set: " + mode + ". Nothing changed.", "no change");
  // Consent is needed only when loosening a safe-only mode that was decided for this project.
  // Going to `safe`, or to `native` from a mode that was not decided, proceeds without a card.
  if (mode == "native" && current == execpolicy::MODE_SAFE_ONLY && execpolicy::decided(ctx.project_root)) {
    if (auto refused = approve(ctx, "switch_execution",
                               "Allow this project to run natively when the safe mode cannot do what the script needs? "
                               "You had chosen to only use the safe mode."))
      return *refused;
  }
  if (auto failed = snapshot_or_refuse(ctx, "switch_execution", {})) return *failed;
  try {
    execpolicy::set_mode(ctx.project_root, target);
  } catch (...) {
    return changed_error("settings_not_saved", "The project setting could not be saved.");
  }
  return done(ctx,
              mode == "safe" ? "The project now only runs in the safe mode."
                             : "The project may now run natively (on your own Python, with your files) when the safe "
                               "mode is blocked by its own guard.",
              "execution set to " + mode);
}

// --------------------------------------------------------- switch_workdir

ToolResult switch_workdir(FixContext& ctx, const Json& args) {
  static const std::map<std::string, std::string> where = {{"sandbox", "Quorvel's temporary sandbox"},
                                                           {"project", "the script's own folder"},
                                                           {"project_root", "the project root folder"}};
  const std::string mode = core::json_str(args, "mode");
  if (!args.contains("mode") || !args["mode"].is_string() || !where.count(mode))
    return err("bad_arguments", "`mode` must be one of ['sandbox', 'project', 'project_root'].");
  const std::string root = ctx.project_root.string();
  // Matching the current mode is not enough to stop early. While nothing has been decided for the
  // project, asking for the mode already in effect still goes on to the card and saves it as a
  // decision.
  if (workdir::decided(root) && workdir::mode_for(root) == mode)
    return ok("The project already uses that working directory.", "no change");
  if (auto refused = approve(ctx, "switch_workdir",
                             "Run this project's scripts in " + where.at(mode) +
                                 "? Relative reads and writes use that folder. Safe-mode guards remain enabled; the "
                                 "script's intermediate files may be written there.",
                             Json{{"details", "Project: " + root + "\nWorking directory mode: " + mode}}))
    return *refused;
  // The session can be cancelled while the card waits for its answer, so the flag is read again
  // after a yes and before the snapshot and the save.
  if (ctx.cancel && ctx.cancel->is_set())
    return err("cancelled", "The repair was cancelled; the working directory was not changed.");
  if (auto failed = snapshot_or_refuse(ctx, "switch_workdir", {})) return *failed;
  try {
    workdir::set_mode(root, mode);
  } catch (...) {
    return changed_error("settings_not_saved", "The working directory setting could not be saved.");
  }
  // An earlier verification ran in the old working directory and proves nothing about the new one.
  // It is dropped before the callback, so a listener does not find the outdated result.
  ctx.verification = nullptr;
  if (ctx.on_workdir_changed) ctx.on_workdir_changed();
  return done(ctx, "The project's working directory was updated. Verify it with try_run.", "working directory selected");
}

// -------------------------------------------------------------- fix_entry

std::optional<std::string> script_relative(const FixContext& ctx) {
  if (!ctx.script_path) return std::nullopt;
  std::error_code ec;
  const fs::path rel = fs::path(*ctx.script_path).lexically_relative(ctx.project_root);
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  return rel.generic_string();
}

// Lets entryfresh compare the registry with the script as it is now, then looks up this script in
// the returned map of changes. A missing key means its entry was left alone, and the verification
// then stays valid. When it is present, the mapped value is the new entry, the verification is
// cleared and the registry callback gets the relative script path.
ToolResult fix_entry(FixContext& ctx, const Json&) {
  const auto script = script_relative(ctx);
  if (!script) return err("no_script", "There is no script under repair, so there is no entry to re-detect.");
  std::map<std::string, std::string> changed;
  try {
    changed = entryfresh::reconcile(ctx.project_root, *script);
  } catch (...) {
    return err("registry_not_saved", "The project registry could not be updated.");
  }
  auto it = changed.find(*script);
  if (it == changed.end())
    return ok("The registered entry still exists in the script (or could not be judged), so nothing was changed.",
              "no change");
  ctx.verification = nullptr;
  if (ctx.on_registry_changed) ctx.on_registry_changed(*script);
  ToolResult out = ok("The script no longer has its registered entry function. The registry now runs it as `" +
                          it->second + "`. Verify it with try_run.",
                      "entry updated");
  // Set by hand because this tool takes no snapshot and so does not finish through done.
  out.mutated = true;
  return out;
}

// ---------------------------------------------------------- change_python

ToolResult change_python(FixContext& ctx, const Json& args) {
  // The whole text must match: `3.12` and `3.12.4` pass, while `3`, `2.7` and `3.123` do not. A
  // `version` that is not a string becomes empty text below and fails the same test; null counts
  // as left out.
  static const std::regex version_form(R"(3\.[0-9]{1,2}(\.[0-9]{1,2})?)");
  std::optional<std::string> version;
  if (args.contains("version") && !args["version"].is_null()) {
    const std::string v = args["version"].is_string() ? core::trim(args["version"].get<std::string>()) : "";
    if (!std::regex_match(v, version_form))
      return err("bad_arguments", "`version` must look like `3.12` or `3.12.4`, or be left out.");
    version = v;
  }
  // The report serves only to rule out one failure that a new Python cannot cure. If it cannot be
  // read it stays null, the test below is false and the change goes ahead.
  Json report = nullptr;
  try {
    if (ctx.report) report = ctx.report();
  } catch (...) {
  }
  if (report.is_object() && report.contains("result") && report["result"].is_object() &&
      report["result"].contains("error") && report["result"]["error"].is_object() &&
      core::json_str(report["result"]["error"], "code") == "import_folder_abi_mismatch")
    return err("python_change_not_applicable",
               "The failure is a folder the script itself puts on its import path that was installed for a "
               "different Python version, so changing Python cannot fix it. Use ignore_import_folder instead.");
  if (auto failed = snapshot_or_refuse(ctx, "change_python", {})) return *failed;

  // Keep the current generations while a new one is built, so rollback can
  // point the project back to them.
  std::vector<std::string> keep;
  // Collects the interpreter of the current managed environment and the remembered one, the latter
  // only if it is managed too and is not the same path again. A user's own Python is not leased,
  // as it is not one of Quorvel's generations. Errors leave the list shorter and do not stop the
  // change.
  try {
    if (auto p = managedenv::python_of(ctx.project_root)) keep.push_back(p->string());
    if (auto r = projectenv::remembered(ctx.project_root);
        r && managedenv::is_managed_python(ctx.project_root, *r) && std::find(keep.begin(), keep.end(), *r) == keep.end())
      keep.push_back(*r);
  } catch (...) {
  }
  const std::string owner = "fix:" + ctx.session_id;
  // `added` holds just the leases taken by this call. Ones the session already had from an earlier
  // change are skipped here, so a failure further down does not release them.
  std::vector<std::pair<std::string, std::string>> added;
  for (const auto& py : keep) {
    const std::pair<std::string, std::string> lease{py, owner};
    if (std::find(ctx.leases.begin(), ctx.leases.end(), lease) != ctx.leases.end()) continue;
    try {
      // The pair is recorded only after the acquire succeeded, so the context does not later
      // release a lease it never held.
      envlease::acquire_retain(py, owner);
      ctx.leases.push_back(lease);
      added.push_back(lease);
    } catch (...) {
    }
  }
  Json request = {{"project", ctx.project_root.string()}, {"script", script_relative(ctx).value_or("")}};
  if (version) request["version"] = *version;
  const Json r = executors::run_python_changer(ctx, request);
  if (r.value("ok", false) != true) {
    // With no new environment, the old ones need no extra protection from this call. After a
    // success the leases stay with the context, because a rollback may still need the previous
    // generation.
    ctx.release_leases(added);
    std::string code = core::utf8_prefix(core::json_str(r, "code", "change_python_failed"), 60);
    if (code.empty()) code = "change_python_failed";
    std::string message = core::json_str(r, "message");
    if (message.empty()) message = "The new environment could not be created.";
    return changed_error(code, with_snapshot_line(ctx, message));
  }
  // The requested version wins over the one the changer reports. If neither is known, the summary
  // falls back to "python new".
  const std::string shown = version ? *version : core::json_str(r, "to");
  std::string text = core::json_str(r, "message");
  if (text.empty()) text = "Created a Quorvel environment with Python " + shown + ".";
  const std::string python = core::json_str(r, "python");
  if (!python.empty()) {
    const std::string id = projectenv::env_id(python);
    // The new interpreter is entered under its id at once, so a following install_packages or
    // try_run can use it without listing environments again. `active_python` also moves, as it
    // marks the environment a sandboxed command may change.
    ctx.environments[id] = python;
    ctx.active_python = python;
    text += "\nnew environment id: " + id;
  }
  try {
    projectenv::reset_cache(ctx.project_root);
  } catch (...) {
  }
  return done(ctx, text, shown.empty() ? "python new" : "python " + shown);
}

// ----------------------------------------------------- select_environment

ToolResult select_environment(FixContext& ctx, const Json& args) {
  const auto python = ctx.python_of(args.contains("env") ? args["env"] : Json(nullptr));
  if (!python) return err("env_unknown", ENV_UNKNOWN_TEXT);
  std::error_code ec;
  // An id can outlive its environment, since the map is filled earlier in the session. Testing the
  // file here avoids asking the user about, and then saving, an interpreter that has been deleted.
  if (!fs::is_regular_file(*python, ec)) return err("env_missing", "That environment's Python is no longer there.");
  const std::string id = core::json_str(args, "env");
  if (auto refused = approve(ctx, "select_environment",
                             "Make this project use another Python environment that already exists on this computer.",
                             Json{{"env", id}}))
    return *refused;
  if (auto failed = snapshot_or_refuse(ctx, "select_environment", {id})) return *failed;
  projectenv::RememberArgs a;
  a.python = *python;
  // Marks the choice as the user's, which the approval above has just established.
  a.automatic = false;
  a.trigger = "user_selected";
  // An environment may come with its own settings overlay, kept in the context under the same id.
  // It is saved with the choice; otherwise the field keeps its default.
  if (ctx.environment_overlays.is_object() && ctx.environment_overlays.contains(id))
    a.env_overlay = ctx.environment_overlays[id];
  // Starts as false so that an exception and a plain refusal to save end in the same error.
  // `active_python` is changed only after the save succeeded, which keeps the session in step with
  // the stored setting.
  bool saved = false;
  try {
    saved = projectenv::remember(ctx.project_root, a);
  } catch (...) {
  }
  if (!saved) {
    return changed_error("settings_not_saved", "The project setting could not be saved.");
  }
  ctx.active_python = *python;
  return done(ctx, "This project now uses that environment.", "environment selected");
}

// -------------------------------------------------------- convert_script

const Json& field(const Json& m, const char* key) {
  // Static because a reference is returned: the shared null must outlive the call. Nested lookups
  // can then be chained on a missing or oddly shaped report without checks at each level.
  static const Json none;
  if (!m.is_object()) return none;
  auto it = m.find(key);
  return it == m.end() ? none : *it;
}

bool is_library(const Json& v) {
  return v.is_string() && std::find(rasterhint::LIBRARIES.begin(), rasterhint::LIBRARIES.end(), v.get<std::string>()) !=
                              rasterhint::LIBRARIES.end();
}

std::string library_list() { return joined(rasterhint::LIBRARIES); }

// Settles which script and which library are meant, then leaves that in `handoff`; no file is
// written and no consent is asked, since the user judges the result later. An explicit argument
// comes before the session's script or the report's hint. A null argument counts as omitted, but a
// blank `target` is an error and does not fall back to the default.
ToolResult convert_script(FixContext& ctx, const Json& args) {
  const bool has_target = args.contains("target") && !args["target"].is_null();
  if (has_target && (!args["target"].is_string() || core::trim_unicode(args["target"].get<std::string>()).empty()))
    return err("bad_arguments", "`target` must be a script path inside the project, or omitted.");
  const bool has_library = args.contains("library") && !args["library"].is_null();
  if (has_library && !is_library(args["library"]))
    return err("bad_arguments", "`library` must be one of: " + library_list() + ".");
  fs::path script;
  if (has_target) {
    script = core::trim_unicode(args["target"].get<std::string>());
    if (script.is_relative()) script = ctx.project_root / script;
  } else if (ctx.script_path) {
    script = *ctx.script_path;
  } else {
    return err("no_script", "There is no script to convert in this session.");
  }
  std::error_code ec;
  if (!fs::is_regular_file(script, ec)) return err("no_script", "That script file is not there.");
  // Both sides are resolved through symbolic links before they are compared, so a link inside the
  // project that points elsewhere counts as outside. The plain text comparison in script_relative
  // would not notice that.
  const fs::path real = fs::weakly_canonical(script, ec);
  const fs::path root = fs::weakly_canonical(ctx.project_root, ec);
  const fs::path rel = real.lexically_relative(root);
  if (rel.empty() || *rel.begin() == ".." || rel == ".")
    return err("outside_project", "Only a script inside the project can be converted.");
  if (core::to_lower_ascii(real.extension().string()) != ".py")
    return err("bad_arguments", "Only a Python script (.py) can be converted.");

  Json report = nullptr;
  try {
    if (ctx.report) report = ctx.report();
  } catch (...) {
  }
  // Falls back to a null value when there is no report or no hint; `raster` is then false and the
  // library has to come from the arguments.
  const Json& hint = field(report, "no_figure_hint");
  const bool raster = core::json_str(hint, "kind") == rasterhint::KIND_RASTER_SCRIPT;
  std::string library;
  // The hint's library passes the same check as the argument, so an unknown name in the report
  // leads to the question below and does not reach the hand-off.
  if (has_library) library = args["library"].get<std::string>();
  else if (raster && is_library(field(hint, "library"))) library = hint["library"].get<std::string>();
  if (library.empty())
    return err("bad_arguments", "Say which library draws the figure: `library` is one of " + library_list() + ".");
  if (!ai_convert::enabled())
    return err("unavailable", "Making an editable version is switched off on this computer.");
  // The hint's output path belongs to the hand-off only when the report
  // speaks of this very script.
  Json path = nullptr;
  const std::string hinted = raster ? core::json_str(hint, "path") : std::string();
  if (!hinted.empty()) {
    const std::string reported = core::json_str(field(report, "target"), "script");
    if (!reported.empty()) {
      fs::path other = reported;
      if (other.is_relative()) other = ctx.project_root / other;
      // For example, if the report is about `plot.py` but `target` names `other.py`, the hinted
      // output belongs to the wrong script and `path` stays null. Both paths are resolved first,
      // so a relative spelling in the report still matches.
      if (fs::weakly_canonical(other, ec) == real) path = hinted;
    }
  }
  ctx.handoff = Json{{"kind", "convert"}, {"script", rel.generic_string()}, {"library", library}, {"path", path}};
  return ok(
      "Noted. Nothing was written. After this session Quorvel will make a Matplotlib version for the user to compare "
      "and accept; the original script is not changed. Now call finish with outcome `convert`.",
      "editable version handed off");
}

const char* const INSTALL_DESC =
    "Install packages into one environment (wheels only, through Quorvel's own installer). Packages on Quorvel's list "
    "of common packages are installed without asking; any other package asks the user first. Never installs into the "
    "operating system's Python or Quorvel's built-in runtime. A snapshot is taken first; the result names it so "
    "rollback can undo this. `env` must be an id returned by list_environments.";
const char* const EXECUTION_DESC =
    "Change how this project runs scripts: `safe` = only Quorvel's guarded safe mode, `native` = allow running "
    "natively (on the user's own Python and files) when the safe mode is blocked by its own guard. Asks the user "
    "first only when it would undo a choice of \"safe only\" the user made. Takes a snapshot.";
const char* const WORKDIR_DESC =
    "Choose the project's working directory using Quorvel's existing setting: sandbox, project (the script's "
    "folder), or project_root. Use when a relative font/input/output path works in the project but fails in the "
    "application's sandbox. Always asks the user about real-folder reads and writes and takes a rollback snapshot. "
    "Does not relax safe-mode guards or edit scripts.";
const char* const ENTRY_DESC =
    "Use when the run report has `entry_stale` (or the error code is `script_entry_missing`): the script was "
    "rewritten and the function Quorvel registered as its entry no longer exists. Re-detects the entry from the "
    "script as it is now and updates that one field in the project registry (stems, cost and notes are untouched). "
    "Never edits the script. Then try_run to check.";
const char* const PYTHON_DESC =
    "Create a Quorvel-managed Python environment for this project, also installing what the script imports. Use it "
    "when there is no usable environment (list_environments is empty, or none can run the script) or when the "
    "packages need another Python version. Does not touch the user's own Pythons. Takes a snapshot; the result gives "
    "the new environment id for install_packages / try_run. `version` is optional (for example `3.12`): leave it out "
    "and Quorvel picks one that suits the script and the project. If a dependency installation in this project is "
    "still running, it first waits for it to finish, however long it takes while it is making progress; only if "
    "that installation shows no progress for a long time does it return `env_busy`, which is retryable.";
const char* const SELECT_DESC =
    "Make this project use another environment that already exists on the computer. Always asks the user. Takes a "
    "snapshot. `env` must be an id returned by list_environments.";

// The libraries are spelled out here, whereas the argument check and the schema's enum read
// rasterhint::LIBRARIES. A library added there needs a mention in this text as well.
const char* const CONVERT_DESC =
    "Use when the script runs but draws its figure with Pillow, OpenCV, imageio, scikit-image, plotly or ROOT, or "
    "writes the SVG text itself without any plotting library (library `svg`) (so Quorvel cannot edit it). Writes "
    "nothing: it hands the script to Quorvel's own \"make an editable version\" flow, which the user reviews and "
    "accepts after this session; the original script is never changed. Then call finish with outcome `convert`. "
    "`target` is a .py path inside the project (default: the script being fixed); `library` is the drawing library "
    "(default: what the run report points at).";

}  // namespace

// Returns nothing when the action may go ahead, otherwise the refusal the caller must return
// unchanged. Only an object whose `answer` is exactly "yes" counts as consent; other replies and
// an exception from the card are treated as a no. A yes is recorded in `call_meta`, so callers
// need not do so themselves.
std::optional<ToolResult> approve(FixContext& ctx, const std::string& tool, const std::string& summary,
                                  const Json& extra) {
  // An empty callback means no card can be shown. This must be tested first, because calling an
  // empty std::function throws, and that would be reported as a refusal by the user.
  if (!ctx.ask) return err("needs_approval", NO_INTERFACE_TEXT);
  Json card = {{"kind", "approve"},
               {"tool", tool},
               {"summary", core::utf8_prefix(readscope::scrub(summary), CARD_SUMMARY_MAX)}};
  if (extra.is_object())
    for (const auto& [k, v] : extra.items()) card[k] = v;
  Json answer;
  try {
    answer = ctx.ask(card);
  } catch (...) {
    return err("needs_approval", REFUSED_TEXT);
  }
  if (answer.is_object() && answer.contains("answer") && answer["answer"] == "yes") {
    ctx.call_meta["approved_by"] = "user";
    return std::nullopt;
  }
  return err("needs_approval", REFUSED_TEXT);
}

// Must come before the first change of a handler. The failure is a plain error without the
// `mutated` mark, which is true only as long as nothing has been touched yet.
std::optional<ToolResult> snapshot_or_refuse(FixContext& ctx, const std::string& tool,
                                             const std::vector<std::string>& env_ids) {
  if (snapshots::take(ctx, tool, env_ids)) return std::nullopt;
  return err("snapshot_failed", "Could not save a snapshot to roll back to, so nothing was changed.");
}

// Adds the id found under `snapshot` in `call_meta`, so that the caller can name it to rollback.
// Without an id the text is returned as it is.
std::string with_snapshot_line(const FixContext& ctx, const std::string& text) {
  const std::string id = core::json_str(ctx.call_meta, "snapshot");
  if (id.empty()) return text;
  return text + "\nsnapshot: " + id + " (use rollback to undo)";
}

// For failures after the snapshot, when the action may already have taken partial effect. Refusals
// made before that point use plain err.
ToolResult changed_error(const std::string& code, const std::string& message) {
  ToolResult out = err(code, message);
  out.mutated = true;
  return out;
}

ToolResult done(FixContext& ctx, const std::string& text, const std::string& summary) {
  ToolResult out = ok(with_snapshot_line(ctx, text), summary);
  out.mutated = true;
  return out;
}

// The last two fields of an entry are its tier and whether it may wait for the user. The latter is
// true for the handlers here that can call approve, so a handler that gains or loses a card needs
// its flag changed too.
std::vector<FixTool> tools() {
  const Json env_prop = {{"type", "string"}, {"description", "Environment id from list_environments."}};
  std::vector<FixTool> out;
  out.push_back({"install_packages", INSTALL_DESC,
                 obj({{"env", env_prop},
                      {"packages",
                       {{"type", "array"},
                        {"items", {{"type", "string"}}},
                        {"description",
                         "Requirements such as `seaborn` or `numpy==1.26.4` (no options, URLs or paths)."}}}},
                     {"env", "packages"}),
                 install_packages, "listed", true});
  out.push_back({"switch_execution", EXECUTION_DESC,
                 obj({{"mode", {{"type", "string"}, {"enum", {"safe", "native"}}}}}, {"mode"}), switch_execution,
                 "quorvel", true});
  out.push_back({"switch_workdir", WORKDIR_DESC,
                 obj({{"mode", {{"type", "string"}, {"enum", {"sandbox", "project", "project_root"}}}}}, {"mode"}),
                 switch_workdir, "quorvel", true});
  out.push_back({"fix_entry", ENTRY_DESC, obj(Json::object()), fix_entry, "quorvel", false});
  out.push_back({"change_python", PYTHON_DESC,
                 obj({{"version", {{"type", "string"}, {"description", "Optional, for example `3.12`."}}}}),
                 change_python, "quorvel", false});
  out.push_back({"select_environment", SELECT_DESC, obj({{"env", env_prop}}, {"env"}), select_environment, "user_env",
                 true});
  // Neither argument is required by the schema, as both have defaults. `library` can still be
  // demanded at run time when the report names none.
  out.push_back({"convert_script", CONVERT_DESC,
                 obj({{"target", {{"type", "string"}, {"description", "Script path inside the project."}}},
                      {"library", {{"type", "string"}, {"enum", rasterhint::LIBRARIES}}}}),
                 convert_script, "quorvel", false});
  out.push_back(snapshots::rollback_tool());
  return out;
}

}  // namespace quorvel::fixtools::change

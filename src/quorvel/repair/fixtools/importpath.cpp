/*
 * Turns an import failure caused by a foreign dependency folder into a project setting that skips
 * that folder. The handler checks the summary, takes the folder from `pathignore`, asks the user,
 * takes a snapshot and only then has `pathignore` store the path. Each refusal up to the card
 * returns before anything is written. The folder is shown by its short form, while the full path
 * goes to the setting.
 */
#include "quorvel/repair/fixtools/importpath.h"

#include "core/strutil.h"
#include "quorvel/project/trial/pathignore.h"
#include "quorvel/repair/fixtools/change.h"

namespace quorvel::fixtools::importpath {

namespace {

const char* const DESCRIPTION =
    "Skip the script's own private dependency folder that was installed for a different Python version (report "
    "error code `import_folder_abi_mismatch`). Use this INSTEAD of change_python / install_packages for that case: "
    "switching Python cannot help because that folder is always for another version. It takes no path (Quorvel "
    "knows which folder failed) and brings its own confirmation card (your summary), so do NOT call propose_fix "
    "first; if the user declines nothing is written. The script and the folder are never changed. Afterwards call "
    "try_run.";

}  // namespace

// Works on the path text alone, so the folder need not exist. In project /w/p, /w/p/vendor/libs
// gives "vendor/libs". The project root itself (".") and paths that leave the project ("..") fall
// through to the last component. The test looks at the whole first component, so a folder named
// "..cache" inside the project still counts as inside.
std::string shown_folder(const FixContext& ctx, const std::string& folder) {
  const fs::path f = fs::path(folder).lexically_normal();
  const fs::path rel = f.lexically_relative(ctx.project_root.lexically_normal());
  if (!rel.empty() && *rel.begin() != ".." && rel != ".") return rel.generic_string();
  std::string last = f.filename().string();
  // A trailing slash leaves the filename empty: /opt/site/ takes "site" from its parent path. For
  // "/" that is empty too, and the path itself is returned.
  if (last.empty()) last = f.parent_path().filename().string();
  return last.empty() ? f.generic_string() : last;
}

ToolResult ignore_import_folder(FixContext& ctx, const Json& args) {
  const Json& raw = args.contains("summary") ? args["summary"] : Json(nullptr);
  // The type test must come first, since `get<std::string>` throws on a value that is not a
  // string.
  if (!raw.is_string() || core::trim_unicode(raw.get<std::string>()).empty() ||
      raw.get<std::string>().find('\0') != std::string::npos)
    return err("bad_arguments", "`summary` (one plain sentence for the user, no jargon) is required.");
  const std::string project = ctx.project_root.string();
  const auto folder = pathignore::latest_path(project);
  if (!folder)
    return err("no_foreign_folder",
               "There is no folder to skip right now: the last failure was not `import_folder_abi_mismatch` (or it "
               "is too old). Run try_run again, or use another remedy.");
  const std::string shown = shown_folder(ctx, *folder);
  const std::string details = readscope::scrub(
      "Folder: " + shown +
      "\nThe script puts this folder on its import path first, but the packages inside were installed for a "
      "different Python version, so they cannot work here. If you agree, this project will skip that folder when the "
      "script imports things, and use the packages from the current environment instead (installing any that are "
      "missing). Your script and the folder are not changed. You can undo this in the project's settings.");
  // A value from `approve` is a refusal to hand back. An overlong summary is shortened here, not
  // rejected.
  if (auto refused = change::approve(ctx, "ignore_import_folder",
                                     core::utf8_prefix(core::trim_unicode(raw.get<std::string>()), SUMMARY_MAX),
                                     Json{{"details", details}}))
    return *refused;
  // The card can stay open for a while, so cancelling is looked at again before the first write.
  if (ctx.cancel && ctx.cancel->is_set()) return err("cancelled", "The repair was cancelled; nothing was changed.");
  if (auto failed = change::snapshot_or_refuse(ctx, "ignore_import_folder", {})) return *failed;
  Json state;
  try {
    // The callback is handed over, not called here, so that `remember` decides whether there is a
    // change to announce: skipping an already skipped folder succeeds silently.
    state = pathignore::remember(project, *folder, [&ctx] {
      if (ctx.on_ignored_paths_changed) ctx.on_ignored_paths_changed();
    });
  } catch (const pathignore::IgnoreError&) {
    return change::changed_error("ignore_rejected", "That folder cannot be skipped.");
  } catch (...) {
    return change::changed_error("settings_not_saved", "The project setting could not be saved.");
  }
  // A verification from before this point was made with the folder still in use, so it no longer
  // counts.
  ctx.verification = nullptr;
  const size_t n = state.contains("paths") && state["paths"].is_array() ? state["paths"].size() : 0;
  return change::done(ctx,
                      "The project now skips the folder " + shown + " when the script imports things (" +
                          std::to_string(n) +
                          " skipped folder(s) in total). The script was not changed. Now call try_run to check it "
                          "runs; if a package is reported missing, install it into the managed environment as usual.",
                      "folder skipped");
}

FixTool tool() {
  // The schema has no folder parameter, which keeps the choice of folder out of the model's hands.
  return {"ignore_import_folder", DESCRIPTION,
          obj({{"summary",
                {{"type", "string"},
                 {"description", "ONE plain sentence for the user, e.g. 'The script's own folder was installed for "
                                 "Python 3.12 and cannot work here. Skip it for this project?' No jargon."}}}},
              {"summary"}),
          ignore_import_folder, "quorvel", true};
}

}  // namespace quorvel::fixtools::importpath

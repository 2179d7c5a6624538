/*
 * Finds commands whose audit log has a start line but no closing line, and lets the user keep or
 * undo what they changed. Session and step together identify a command throughout: they pair log
 * lines, locate the script backup and select the command to settle. Listing describes each open
 * command with its snapshot changes and changed scripts. Settling looks the command up again,
 * optionally restores scripts and then rolls back the snapshot, and on success appends a line that
 * closes it. That line is what removes the command from later listings.
 */
#include "quorvel/repair/interrupted.h"

#include "core/strutil.h"
#include "quorvel/repair/fixtools/audit.h"
#include "quorvel/repair/fixtools/base.h"
#include "quorvel/repair/fixtools/scriptbackup.h"
#include "quorvel/repair/fixtools/snapshots.h"

#include <map>
#include <mutex>

namespace quorvel::interrupted {

namespace {

// Links are resolved even if the last parts of the path do not exist; on an error the absolute
// path is used. The result is compared as text with the project named in the log.
std::string real_of(const fs::path& p) {
  std::error_code ec;
  const fs::path r = fs::weakly_canonical(p, ec);
  return (ec ? fs::absolute(p) : r).lexically_normal().string();
}

using Key = std::pair<std::string, long long>;

// A missing or wrongly typed field becomes "" or -1, values that the scan skips, so a malformed
// line can neither open nor close a command.
Key key_of(const Json& line) {
  const Json* s = core::json_member(line, "session");
  const Json* n = core::json_member(line, "step");
  return {s && s->is_string() ? s->get<std::string>() : "", n && n->is_number_integer() ? n->get<long long>() : -1};
}

// The start lines of the project's commands that no later line of the same
// call closes, in log order.
std::vector<Json> open_starts(const fs::path& project_root, const std::set<std::string>& live,
                              const std::optional<fs::path>& log) {
  const fs::path file = log ? *log : fixtools::default_audit_path();
  fs::path older = file;
  older += ".1";
  // The older log is read first so that a start there can be closed by a line in the current log.
  // Reading them the other way round would leave such a command open.
  std::vector<Json> all = fixtools::audit_records(older);
  for (auto& l : fixtools::audit_records(file)) all.push_back(std::move(l));
  const std::string project = real_of(project_root);
  std::map<Key, size_t> started;
  std::vector<Json> order;
  for (const auto& line : all) {
    const Key k = key_of(line);
    if (k.first.empty() || k.second < 0) continue;
    if (core::json_str(line, "phase") == "start") {
      // Sessions in the live set are passed over, since their commands may still be running and
      // are not interrupted.
      if (core::json_str(line, "project") != project || live.count(k.first)) continue;
      started[k] = order.size();
      order.push_back(line);
    } else if (auto it = started.find(k); it != started.end()) {
      // The slot is blanked, not erased, because the map holds positions. With A at 0 and B at 1,
      // closing A leaves B at 1; erasing would make B's position wrong.
      order[it->second] = nullptr;
      started.erase(it);
    }
  }
  std::vector<Json> out;
  for (auto& l : order)
    if (!l.is_null()) out.push_back(std::move(l));
  return out;
}

// The context is rebuilt from just the session id and the project root, as the session that ran
// the command is not live.
std::shared_ptr<fixtools::FixContext> context_of(const fs::path& project_root, const std::string& session) {
  fixtools::FixContext::Init init;
  init.session_id = session;
  init.project_root = project_root;
  return fixtools::FixContext::for_fix_session(init);
}

// A missing or non-integer tier counts as inside the sandbox, so no script backup is looked for.
bool outside(const Json& start) {
  const Json* tier = core::json_member(start, "command_tier");
  return tier && tier->is_number_integer() && tier->get<int>() == 2;
}

std::vector<std::string> names_of(const std::vector<fixtools::scriptbackup::Script>& scripts) {
  std::vector<std::string> out;
  for (const auto& s : scripts) out.push_back(s.rel);
  return out;
}

// Puts back, from the backup on disk, the scripts that a command run
// outside the sandbox changed or deleted: {ok, code, text}, ok with the
// text that names them (empty for a command in the sandbox, which could
// not write the project).
Json restore_scripts(const Json& start, const std::string& session, long long step) {
  if (!outside(start)) return Json{{"ok", true}, {"text", ""}};
  // The backup is read before anything is written, so a missing one ends the undo with the project
  // untouched.
  const auto backup = fixtools::scriptbackup::read(fixtools::scriptbackup::folder(session, step));
  if (!backup)
    return Json{{"ok", false},
                {"code", "scripts_backup_missing"},
                {"text", "The backup of the project's scripts taken before the command is not there (or is "
                         "damaged), so the scripts it changed cannot be put back. Nothing was undone."}};
  std::vector<fixtools::scriptbackup::Script> restored, failed;
  // Every differing script is tried even after one fails, so the message can name all the failures
  // at once. Scripts already put back stay that way.
  for (const auto& s : fixtools::scriptbackup::differing(*backup))
    (fixtools::snapshots::restore_script(s.path, s.bytes, s.mode) ? restored : failed).push_back(s);
  if (!failed.empty())
    return Json{{"ok", false},
                {"code", "scripts_restore_failed"},
                {"text", "These scripts could not be put back: " + core::join(names_of(failed), ", ") +
                             ". Their backup is kept; nothing else was undone."}};
  // The text starts with a line break because it is appended to the rollback's own message.
  return Json{{"ok", true},
              {"text", restored.empty() ? std::string("\nNo script needed putting back.")
                                        : "\nScripts put back: " + core::join(names_of(restored), ", ") + "."}};
}

// One settlement at a time, so that two windows cannot both roll back.
std::mutex& settle_mutex() {
  // A function-local static is initialised once, even with concurrent first calls, and is shared
  // by all callers in this process.
  static std::mutex m;
  return m;
}

}  // namespace

// An exception ends the scan but keeps the entries gathered so far, so the caller gets a shorter
// list and no error.
std::vector<Json> list(const fs::path& project_root, const std::set<std::string>& live,
                       const std::optional<fs::path>& log) {
  std::vector<Json> out;
  try {
    for (const auto& start : open_starts(project_root, live, log)) {
      const Key k = key_of(start);
      const std::string snapshot = core::json_str(start, "snapshot");
      // Stays null when the command recorded no snapshot, which keeps "unknown" apart from a
      // comparison that was made.
      Json changes = nullptr;
      if (!snapshot.empty()) {
        auto ctx = context_of(project_root, k.first);
        changes = fixtools::snapshots::changes_since(*ctx, snapshot);
      }
      const Json args = start.value("args", Json::object());
      // A command run outside the sandbox: the scripts it changed or
      // deleted, which an undo puts back from the backup on disk (null
      // when there is no backup to read).
      Json scripts = nullptr, backed_up = nullptr;
      if (outside(start))
        if (auto backup = fixtools::scriptbackup::read(fixtools::scriptbackup::folder(k.first, k.second))) {
          scripts = names_of(fixtools::scriptbackup::differing(*backup));
          // The total gives the changed names a scale: one name in scripts with a count of 10
          // means nine backed-up scripts were not reported as differing.
          backed_up = backup->size();
        }
      out.push_back(Json{{"session", k.first},
                         {"step", k.second},
                         {"ts", start.value("ts", Json(0))},
                         {"command", args.is_object() ? args.value("argv", "") : ""},
                         {"script", core::json_str(start, "script")},
                         {"snapshot", snapshot},
                         {"sandbox", core::json_str(start, "sandbox")},
                         {"command_tier", start.value("command_tier", Json(nullptr))},
                         {"changes", changes},
                         {"scripts", scripts},
                         {"scripts_backed_up", backed_up}});
    }
  } catch (...) {
  }
  return out;
}

// Undo works in a fixed order: scripts first, then the snapshot, and the closing record last. A
// failure at any stage returns before the record is written, and keeping the changes skips
// straight to it.
Json settle(const fs::path& project_root, const std::set<std::string>& live, const std::string& session, long long step,
            bool undo, const std::optional<fs::path>& log) {
  // Taken before the log is read. A second request for the same command waits, then finds the
  // closing line and gets interrupted_not_found instead of rolling back twice.
  std::lock_guard<std::mutex> hold(settle_mutex());
  Json start = nullptr;
  for (auto& s : open_starts(project_root, live, log))
    if (key_of(s) == Key{session, step}) start = std::move(s);
  if (start.is_null())
    return Json{{"ok", false}, {"code", "interrupted_not_found"}, {"text", "There is no such interrupted repair."}};
  const std::string snapshot = core::json_str(start, "snapshot");
  auto ctx = context_of(project_root, session);
  Json answer;
  if (!undo) {
    answer = Json{{"ok", true}, {"code", "kept"}, {"text", "The changes were kept."}};
  } else if (snapshot.empty()) {
    answer = Json{{"ok", false}, {"code", "snapshot_unknown"}, {"text", "The command has no snapshot to go back to."}};
  } else if (auto scripts = restore_scripts(start, session, step); !scripts.value("ok", false)) {
    // The rollback is not attempted when scripts could not be restored; their error code and text
    // become the answer.
    answer = scripts;
  } else {
    // The context was only just built, so it is given the snapshot's environments before the
    // rollback uses it.
    fixtools::snapshots::adopt_environments(*ctx, snapshot);
    fixtools::ToolResult r;
    try {
      r = fixtools::snapshots::rollback(*ctx, Json{{"snapshot", snapshot}});
    } catch (const std::exception&) {
      // A thrown exception becomes an ordinary error result, so the caller still gets an answer
      // that includes the text about the scripts.
      r = fixtools::err("rollback_incomplete", "The rollback failed unexpectedly.");
    }
    // The script text is added even when the rollback failed, because those scripts have already
    // been put back by then.
    answer = Json{{"ok", !r.is_error}, {"code", r.is_error ? r.code : "rolled_back"},
                  {"text", r.content + scripts.value("text", "")}};
  }
  // A failed rollback leaves the command open, so that it can be tried again.
  if (answer.value("ok", false)) {
    fixtools::AuditRecord rec;
    // Session and step must equal those of the start line, and the phase must not be "start";
    // otherwise the scan would not treat this record as closing the command.
    rec.session = session;
    rec.step = step;
    rec.tool = "run_command";
    rec.tier = "user_env";
    const Json args = start.value("args", Json::object());
    rec.args = Json{{"argv", args.is_object() ? args.value("argv", "") : ""}};
    rec.approved_by = "user";
    rec.result = Json{{"ok", true}, {"code", answer["code"]}, {"summary", undo ? "rolled back after an interruption"
                                                                              : "kept after an interruption"}};
    rec.snapshot = snapshot;
    rec.phase = "recovered";
    fixtools::AuditLog(log).record(rec);
    // Removed only after the record is written: if recording throws, the command stays open and
    // its backup is still there for another undo. Keeping the changes also removes it.
    fixtools::scriptbackup::remove_folder(fixtools::scriptbackup::folder(session, step));
  }
  return answer;
}

}  // namespace quorvel::interrupted

/*
 * Ties a path the script failed to open to a file or folder found elsewhere, and stores that as a
 * project rule. The request is first matched against what the script is known to ask for, then the
 * chosen location is resolved and a rule derived from both. All of this happens before the user is
 * asked, so a hopeless link never raises a card. After agreement come the snapshot, the stored
 * rule and the notice to the listener, in that order.
 */
#include "quorvel/repair/fixtools/link.h"

#include "core/strutil.h"
#include "quorvel/inputs/inputremap.h"
#include "quorvel/repair/fixtools/change.h"
#include "quorvel/repair/fixtools/runreport.h"

namespace quorvel::fixtools::link {

namespace {

// The promise of no second card for a picked file is kept by the `user_chosen_paths` lookup in
// `link_data_file`; change the two together.
const char* const DESCRIPTION =
    "Connect a data file you found to the script's missing input, so the script reads it without any change to the "
    "script. It brings its own confirmation card (your summary and evidence), so do NOT call propose_fix first; if "
    "the user declines nothing is written. A file the user already chose in ask_user or pick_file is linked without "
    "a second card. `requested` = the path string the script uses, exactly as in the run report. `chosen` = the "
    "file (or the folder that holds it) you found; it must be somewhere you may read. Only reading is redirected, "
    "and only when the original path cannot be opened. It also re-points an existing data link (run report "
    "`data_links`) whose linked file turns out to be the wrong one. Afterwards call try_run.";

// Serves both the trial derivation of the rule and the final store. The error's own code is passed
// on, cut to 60, with a fixed code when it is empty, so that a result is never without one.
ToolResult cannot_link(const Error& e) {
  std::string code = core::utf8_prefix(e.code(), 60);
  if (code.empty()) code = "input_remap_chosen_invalid";
  return err(code, "That location cannot be linked: " + e.message());
}

}  // namespace

// Used for the derived rule on the card and for the stored rule in the result; the two can differ.
// An empty `from` with `to` "/d" reads "(any relative path) -> /d".
std::string describe_rule(const Json& rule) {
  const std::string from = core::json_str(rule, "from");
  return (from.empty() ? std::string("(any relative path)") : from) + " -> " + core::json_str(rule, "to");
}

std::optional<std::string> normalised_text(const Json& v, size_t limit) {
  if (!v.is_string()) return std::nullopt;
  const std::string s = v.get<std::string>();
  if (s.find('\0') != std::string::npos) return std::nullopt;
  const std::string joined = core::join(core::split_unicode_space(s), " ");
  if (joined.empty()) return std::nullopt;
  return core::utf8_prefix(joined, limit);
}

ToolResult link_data_file(FixContext& ctx, const Json& args) {
  const Json& raw_requested = args.contains("requested") ? args["requested"] : Json(nullptr);
  // The length is counted in code points, not bytes, so 1000 accented letters still pass and 1001
  // plain ones do not. Unlike the summary, an overlong path is refused: a shortened path would be
  // a different path.
  if (!raw_requested.is_string() || core::trim_unicode(raw_requested.get<std::string>()).empty() ||
      core::utf8_code_points(raw_requested.get<std::string>()) > REQUESTED_MAX ||
      raw_requested.get<std::string>().find('\0') != std::string::npos)
    return err("bad_arguments",
               "`requested` must be the path string the script uses, exactly as the run report shows it.");
  // An absent key becomes null here, and `normalised_text` turns null into nothing.
  const auto summary = normalised_text(args.value("summary", Json()), SUMMARY_MAX);
  const auto evidence = normalised_text(args.value("evidence", Json()), EVIDENCE_MAX);
  if (!summary || !evidence)
    return err("bad_arguments",
               "`summary` (one plain sentence for the user) and `evidence` (why this is the right file) are required.");
  const auto script = runreport::script_rel(ctx);
  if (!script) return err("no_script", "There is no script to connect data to in this session.");

  // Known requests come from the script and from the missing input of the run report, if there is
  // one. A failure while collecting them is not reported as such: the set is left empty, so there
  // is nothing for the request to match.
  Json known = Json::object();
  try {
    const auto reported = runreport::reported_missing_input(ctx);
    known = inputremap::known_requests(*script, ctx.project_root, reported ? *reported : Json());
  } catch (...) {
    known = Json::object();
  }
  const auto matched = inputremap::match_request(known, raw_requested.get<std::string>());
  if (!matched)
    return err("requested_unknown",
               "`requested` is not a path this script was found to be missing. Use the path from the run report "
               "(read_run_report: `missing_input`, or a `requested` string of an existing data link) exactly as "
               "written; Quorvel will not link a path it cannot tie to the script.");
  // From here on the script's own spelling is used, not the model's. A request for data\values.csv
  // becomes data/values.csv when that is what the script contains, and the rule is built from it.
  const std::string requested = *matched;
  // Being known is not enough: the value tells how the script reaches the path. One that is only
  // tested with `os.path.exists` is known, yet ends here.
  if (known[requested] != inputremap::VIA_OPEN)
    return err("link_unreachable",
               "The script checks that path in a way a data link cannot reach (exists / glob / listing, or a native "
               "reader), so linking would not help. The script itself would have to change, and this assistant "
               "never edits scripts. Tell the user in plain words and finish with not_fixed.");

  // Gives either a finished refusal or the resolved path. The later lookup among the user's picks
  // needs this resolved form as its key.
  auto resolved = resolve_or_error(ctx, args.value("chosen", Json()), "link_data_file");
  if (auto* refused = std::get_if<ToolResult>(&resolved)) return *refused;
  const std::string real = std::get<std::string>(resolved);
  std::error_code ec;
  std::string kind;
  // With the `ec` overloads a file system error reads as "no" instead of throwing, so a path that
  // cannot be examined ends in `chosen_not_found`, as does anything that is neither folder nor
  // regular file.
  if (fs::is_directory(real, ec)) kind = "dir";
  else if (fs::is_regular_file(real, ec)) kind = "file";
  else return err("chosen_not_found", "`chosen` is not an existing file or folder.");

  Json rule;
  try {
    // Nothing is stored yet. Deriving the rule now lets the card show it and turns an unusable
    // choice away before the user is bothered.
    rule = inputremap::rule_for_choice(Json(requested), Json(real), Json(kind));
  } catch (const Error& e) {
    return cannot_link(e);
  }
  // Scrubbing sees the full text and the cut follows, so DETAILS_MAX bounds what is really shown.
  // When the limit is reached, it is the end of the text that goes.
  const std::string details = core::utf8_prefix(
      readscope::scrub("The script asks for: " + requested + "\nFound here: " + real + "\nWhy this one: " + *evidence +
                       "\nIf the script cannot open that path, Quorvel will read from here instead (" +
                       describe_rule(rule) +
                       "). Your script and your data are not changed or copied. You can remove this link in the "
                       "project's data settings."),
      DETAILS_MAX);

  // A file the user chose in this session is the user's agreement.
  if (auto chosen = ctx.user_chosen_paths.find(real); chosen != ctx.user_chosen_paths.end()) {
    // Records which earlier step stands in for the card. The match is on the exact path: a folder
    // that merely contains a picked file still needs the card.
    ctx.call_meta["approved_by"] = "user";
    ctx.call_meta["approved_step"] = chosen->second;
  } else if (auto refused = change::approve(ctx, "link_data_file", *summary, Json{{"details", details}})) {
    return *refused;
  }
  // Taken after consent, so that declining leaves no snapshot behind, and before `link` writes, so
  // that rollback has the earlier setting to return to.
  if (auto failed = change::snapshot_or_refuse(ctx, "link_data_file", {})) return *failed;

  Json stored, state;
  try {
    // `stored` is the rule as kept, `state` the whole setting after the change. The rule may come
    // out narrower than the one on the card, when an existing rule would otherwise win over it.
    std::tie(stored, state) = inputremap::link(ctx.project_root, Json(requested), Json(real), Json(kind));
  } catch (const inputremap::RemapError& e) {
    ToolResult out = cannot_link(e);
    // The same kind of error before the card leaves this flag alone; here the snapshot step has
    // already run.
    out.mutated = true;
    return out;
  } catch (...) {
    return change::changed_error("settings_not_saved", "The project setting could not be saved.");
  }
  if (ctx.on_input_remap_changed) {
    // The rule is already stored, so a listener that throws must not turn the result into a
    // failure.
    try {
      ctx.on_input_remap_changed(state, "added");
    } catch (...) {
    }
  }
  // Built from `stored`, so the model reads the rule that is in force.
  return change::done(ctx,
                      "Linked: " + requested + " -> " + home_relative(ctx, real) + " (rule: " + describe_rule(stored) +
                          "). The script was not changed. Now call try_run to check it reads the data.",
                      "data file linked");
}

FixTool tool() {
  return {"link_data_file", DESCRIPTION,
          obj({{"requested", {{"type", "string"}, {"description", "The path the script asks for, as shown in the run report."}}},
               {"chosen",
                {{"type", "string"},
                 {"description", "Absolute path of the file you found, or of the folder that contains it."}}},
               {"summary",
                {{"type", "string"},
                 {"description", "ONE plain sentence for the user, e.g. 'I found x.csv in your Downloads folder; its "
                                 "columns match what the script uses. Use it?' No jargon."}}},
               {"evidence",
                {{"type", "string"},
                 {"description", "Why you believe this is the file the script means (matching columns, shape, name)."}}}},
              {"requested", "chosen", "summary", "evidence"}),
          link_data_file, "quorvel", true};
}

}  // namespace quorvel::fixtools::link

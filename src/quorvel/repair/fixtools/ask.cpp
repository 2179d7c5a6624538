/*
 * Puts the repair session's questions to the user. Apart from finish, each handler checks its
 * arguments, builds a JSON card, hands it to show and acts on the string `answer` that comes back,
 * so malformed arguments are refused before the user sees anything. Answers are left in the
 * FixContext for later steps: approved package pairs and chosen paths, both stamped with the
 * current step, and a scope grant for a picked path. finish instead tests the claimed outcome
 * against the context and shows its card without needing a reply. tools() ties the handlers to
 * their names, schemas and tiers.
 */
#include "quorvel/repair/fixtools/ask.h"

#include "core/strutil.h"
#include "quorvel/depanalysis/depresolve.h"
#include "quorvel/repair/fixverification.h"

#include <algorithm>
#include <set>

namespace quorvel::fixtools::ask {

// prepare_diagnostics writes the draft's sections in this order, and tools() marks the same names
// as required in the schema, so a field added here becomes mandatory in both places.
const std::vector<std::string> ISSUE_FIELDS = {"title",    "reproduction", "expected",      "actual",
                                                "evidence", "attempts",     "product_reason"};
// propose_fix puts this on its card as `not_read`. It is wording only: which locations are refused
// is decided by ctx.scope, so the two must be kept in step by hand.
const char* const SENSITIVE_NOTE =
    "~/.ssh, keychains, .env, browser profiles and other credential locations (blocked, never read)";

namespace {

using Opt = std::optional<std::string>;

// A text argument that holds something but white space, trimmed and cut.
Opt text_arg(const Json& args, const char* key, size_t limit) {
  // Missing, non-string and blank values all come back as nullopt, so callers cannot tell them
  // apart. Trimming comes before cutting, so leading blanks do not use up the limit; longer text
  // is shortened silently, not refused.
  const Json* v = core::json_member(args, key);
  if (!v || !v->is_string()) return std::nullopt;
  std::string t = core::trim_unicode(v->get<std::string>());
  if (t.empty()) return std::nullopt;
  return core::utf8_prefix(t, limit);
}

// The code is one of BLOCKED_CODES, so run_tool records such a call as blocked and closes its span
// as cancelled, not failed.
ToolResult needs_approval(const std::string& tool) {
  return err("needs_approval",
             "`" + tool + "` needs the user to answer a card, but there is no interface to show it in this session.");
}

// The answer text of a card, or an error result when none can be had.
std::variant<Json, ToolResult> show(FixContext& ctx, const std::string& tool, const Json& card) {
  // No callback, a callback that throws and a reply without a string `answer` all end in
  // needs_approval, so the lack of a reply is never read as a yes.
  if (!ctx.ask) return needs_approval(tool);
  Json got;
  try {
    got = ctx.ask(card);
  } catch (...) {
    // Caught here because an escaping exception would reach run_tool and be reported as
    // tool_crashed, which hides that consent is what was lacking.
    return needs_approval(tool);
  }
  // The order counts: the lookup by key is reached only once the value is known to be an object
  // that holds it, so operator[] neither throws nor inserts a null.
  if (!got.is_object() || !got.contains("answer") || !got["answer"].is_string()) return needs_approval(tool);
  const std::string a = got["answer"].get<std::string>();
  // These two answers mean the same for every card, so they become an error here and the handlers
  // need no branch for them.
  if (a == "timeout" || a == "cancelled")
    return err("no_answer", std::string("The user ") + (a == "timeout" ? "did not answer in time" : "closed the session") +
                                ". Do not assume anything; finish with what you know.");
  return got;
}

std::string scrubbed(const std::string& s) { return readscope::scrub(s); }

// ---------------------------------------------------------------- propose_fix

ToolResult propose_fix(FixContext& ctx, const Json& args) {
  const Opt summary = text_arg(args, "summary", SUMMARY_MAX);
  if (!summary) return err("bad_arguments", "`summary` must be one sentence describing the fix.");
  std::string details;
  // `details` may be left out or blank, but an explicit null is refused, while `packages` below
  // takes null as absent.
  if (args.contains("details")) {
    if (!args["details"].is_string()) return err("bad_arguments", "`details` must be a string.");
    details = core::utf8_prefix(core::trim_unicode(args["details"].get<std::string>()), DETAILS_MAX);
  }
  // `packages` holds the keys for the approval, `shown` the text for the card. If the parser
  // yields (`Foo_Bar`, `==1.0`), the key is (`foo-bar`, `==1.0`) and the card reads
  // `Foo_Bar==1.0`.
  std::vector<std::pair<std::string, std::string>> packages;
  std::vector<std::string> shown;
  if (args.contains("packages") && !args["packages"].is_null()) {
    const ToolResult bad = err("bad_requirement",
                               "`packages` must be a list of plain package names such as `colorcet` or "
                               "`numpy==1.26.4`.");
    const Json& p = args["packages"];
    if (!p.is_array() || p.size() > PACKAGES_MAX) return bad;
    for (const Json& item : p) {
      // One unusable entry refuses the whole list. Nothing has been shown or approved by then, so
      // the call can simply be repeated.
      if (!item.is_string()) return bad;
      const auto req = depresolve::parse_requirement(core::trim(item.get<std::string>()));
      if (!req) return bad;
      packages.emplace_back(canonical_name(req->first), req->second);
      shown.push_back(req->first + req->second);
    }
  }
  // ctx.reads has one entry per logged read, so a file read twice would appear twice. Paths are
  // compared in the form the user sees, kept in order of first reading, and the list stops at
  // READS_MAX different ones.
  Json reads = Json::array();
  std::set<std::string> seen;
  for (const Json& r : ctx.reads) {
    const std::string p = home_relative(ctx, core::json_str(r, "path"));
    if (!seen.insert(p).second) continue;
    reads.push_back(p);
    if (reads.size() >= READS_MAX) break;
  }
  Json card{{"kind", "approve"},     {"tool", "propose_fix"}, {"summary", scrubbed(*summary)},
            {"details", scrubbed(details)}, {"reads", reads},      {"not_read", SENSITIVE_NOTE}};
  if (!shown.empty()) card["packages"] = shown;
  auto got = show(ctx, "propose_fix", card);
  if (auto* e = std::get_if<ToolResult>(&got)) return *e;
  // Only the exact answer `yes` approves; every other string that show lets through ends as
  // declined.
  if (core::json_str(std::get<Json>(got), "answer") == "yes") {
    // The version part belongs to the key: approving `numpy==1.26.4` makes no entry for
    // `numpy==1.26.3`. Approving the same pair again moves its stamp to the present step.
    for (const auto& pair : packages) ctx.approved_installs[pair] = ctx.step;
    return ok("The user approved this fix. Carry it out now.", "fix approved");
  }
  // A refusal is a normal result, not an error, so run_tool counts it neither as failed nor as
  // blocked.
  return ok("The user declined this fix. Do not apply it; propose something different or finish.", "fix declined");
}

// ------------------------------------------------------------------- ask_user

// Strips surrounding quotes, backticks and brackets and trailing punctuation.
std::string strip_word(std::string w) {
  // Fewer characters are stripped in front than behind, so that a leading dot survives.
  // `(~/data.csv),` loses the bracket in front, then the comma and the bracket behind, and becomes
  // `~/data.csv`. A word made up of brackets alone ends empty, which path_like refuses.
  const std::string wrap = "\"'`()[]{}<>";
  while (!w.empty() && wrap.find(w.front()) != std::string::npos) w.erase(0, 1);
  const std::string tail = "\"'`()[]{}<>.,;:!?";
  while (!w.empty() && tail.find(w.back()) != std::string::npos) w.pop_back();
  return w;
}

// Looks at the form only, to decide which candidates deserve a scope check and a disk lookup.
// Relative names such as `data.csv` do not pass, so ordinary words of a label are dropped here.
bool path_like(const std::string& s) {
  if (s.empty()) return false;
  if (s[0] == '~' || s[0] == '/') return true;
  // Three characters are the least a drive path can have, as in `C:/`; `C:data` is refused. The
  // cast is needed because isalpha is undefined for negative values, which the bytes of non-ASCII
  // text can be.
  if (s.size() >= 3 && std::isalpha(static_cast<unsigned char>(s[0])) && s[1] == ':' && (s[2] == '/' || s[2] == '\\'))
    return true;
  return core::starts_with(s, "\\\\");
}

// Records the file behind a chosen option, if one can be found. Candidates run from stated to
// guessed: the `path` entry, the label and its words, then the id and its words. The first one
// that looks like a path, passes the scope check and exists wins, so one choice confirms at most
// one file.
void remember_choice(FixContext& ctx, const Json& option) {
  std::vector<std::string> candidates;
  if (auto p = core::json_text(option, "path")) candidates.push_back(*p);
  for (const char* key : {"label", "id"}) {
    // The whole text goes before its words so that a path with spaces is found: `/srv/my data.csv`
    // is tried entire before `/srv/my` and `data.csv`.
    const std::string whole = core::json_str(option, key);
    candidates.push_back(whole);
    for (const auto& w : core::split_unicode_space(whole)) candidates.push_back(strip_word(w));
  }
  for (const auto& c : candidates) {
    if (!path_like(c)) continue;
    const auto r = ctx.scope.check(Json(c));
    std::error_code ec;
    // With the error_code overload, a file whose status cannot be read counts as missing and the
    // next candidate is tried, with no exception thrown.
    if (!r.ok || !fs::exists(r.real, ec)) continue;
    // The key is the resolved path, not the option's text, so spellings that resolve alike share
    // one entry.
    ctx.user_chosen_paths[r.real] = ctx.step;
    return;
  }
}

ToolResult ask_user(FixContext& ctx, const Json& args) {
  const ToolResult bad = err("bad_arguments", "`question` (string), `options` (1-" + std::to_string(OPTIONS_MAX) +
                                                  " items with unique string `id` and `label`; ids `other` and "
                                                  "`skip` are reserved) and optional boolean `allow_other` are "
                                                  "required.");
  const Opt question = text_arg(args, "question", QUESTION_MAX);
  const Json* options = core::json_member(args, "options");
  if (!question || !options || !options->is_array() || options->empty() || options->size() > OPTIONS_MAX) return bad;
  // A text or a number in place of the boolean is refused, so json_bool below is not left to
  // interpret one.
  if (args.contains("allow_other") && !args["allow_other"].is_boolean()) return bad;
  const bool allow_other = core::json_bool(args, "allow_other");
  // `kept` has the label as given and the path, which remember_choice needs; `shown` goes on the
  // card with the label scrubbed and no path.
  Json kept = Json::array(), shown = Json::array();
  std::set<std::string> ids;
  for (const Json& o : *options) {
    if (!o.is_object()) return bad;
    const Opt id = text_arg(o, "id", ID_MAX);
    const Opt label = text_arg(o, "label", LABEL_MAX);
    // Ids are compared after trimming and cutting, so two that become equal by it clash. They must
    // be unique because the answer is matched by id, and `skip` and `other` are reserved because
    // those answers are handled before the options are searched.
    if (!id || !label || *id == "other" || *id == "skip" || !ids.insert(*id).second) return bad;
    Json k{{"id", *id}, {"label", *label}};
    if (o.contains("path")) {
      if (!o["path"].is_string()) return bad;
      const std::string p = o["path"].get<std::string>();
      // A path is refused when too long, not cut as the label is, because a shortened path would
      // name something else. An embedded NUL is refused since system calls would end the name
      // there.
      if (p.find('\0') != std::string::npos || core::utf8_code_points(p) > OPTION_PATH_MAX) return bad;
      const std::string t = core::trim_unicode(p);
      // A blank path counts as not given, and remember_choice then falls back on the label and id.
      if (!t.empty()) k["path"] = t;
    }
    kept.push_back(k);
    shown.push_back(Json{{"id", *id}, {"label", scrubbed(*label)}});
  }
  Json card{{"kind", "choice"},
            {"tool", "ask_user"},
            {"summary", scrubbed(*question)},
            {"options", shown},
            {"allow_other", allow_other}};
  auto got = show(ctx, "ask_user", card);
  if (auto* e = std::get_if<ToolResult>(&got)) return *e;
  const Json& g = std::get<Json>(got);
  const std::string a = core::json_str(g, "answer");
  if (a == "skip") return ok("The user skipped this question.", "question skipped");
  // Without `allow_other` this answer falls through to the loop, matches nothing because the id is
  // reserved, and ends as bad_answer.
  if (a == "other" && allow_other) {
    const std::string typed = core::utf8_prefix(core::trim_unicode(core::json_str(g, "text")), OTHER_MAX);
    // Blank text counts as a skip. Text that was typed is only reported back: it does not go
    // through remember_choice, so a path in it confirms no file.
    if (typed.empty()) return ok("The user skipped this question.", "question skipped");
    return ok("The user typed: " + scrubbed(typed), "answered (typed)");
  }
  for (const Json& k : kept) {
    if (k["id"] != a) continue;
    remember_choice(ctx, k);
    // The reply names the id, which the caller supplied and can match to its own option, not the
    // label.
    return ok("The user chose: " + a, "answered");
  }
  return err("bad_answer", "The answer did not match any option; ask again or continue without it.");
}

// ------------------------------------------------------------------- pick_file

bool is_root(const fs::path& p) {
  // Normalising first turns `/home/..` into `/`, which equals its own root path. An empty path
  // counts as a root too, since its root path is also empty.
  const fs::path n = p.lexically_normal();
  return n == n.root_path() || (n.has_root_name() && n.relative_path().empty());
}

ToolResult pick_file(FixContext& ctx, const Json& args) {
  const ToolResult bad = err("bad_arguments", "`purpose` (string) and `kind` (`file` or `dir`) are required.");
  const Opt purpose = text_arg(args, "purpose", SUMMARY_MAX);
  // Leaving `kind` out means a file, in line with the schema, which requires `purpose` alone; an
  // explicit null is refused.
  std::string kind = "file";
  if (args.contains("kind")) {
    if (!args["kind"].is_string()) return bad;
    kind = args["kind"].get<std::string>();
  }
  if (!purpose || (kind != "file" && kind != "dir")) return bad;
  Json card{{"kind", "pick"}, {"tool", "pick_file"}, {"summary", scrubbed(*purpose)}, {"pick", kind}};
  auto got = show(ctx, "pick_file", card);
  if (auto* e = std::get_if<ToolResult>(&got)) return *e;
  const std::string a = core::json_str(std::get<Json>(got), "answer");
  // Any other string is taken as a path from here on.
  if (a == "skip" || a == "no") return ok("The user did not pick anything.", "nothing picked");
  // Judged as a grant would be, without adding anything yet.
  const auto r = ctx.scope.check(Json(a));
  // Only a denial ends the call here. Failing the check for lying outside the scope is expected,
  // as reaching such places is what the pick is for.
  if (!r.ok && r.reason == readscope::REASON_DENIED)
    return err("denied", "That location holds credentials or private browser data and cannot be read.");
  const auto lexical = ctx.scope.expand(Json(a));
  if (!lexical) return err("bad_path", "The picked path could not be used.");
  std::error_code ec;
  // weakly_canonical resolves links in the part of the path that exists and keeps the rest, so a
  // missing file still gets as far as the not_found test. Should it fail, the unresolved path is
  // judged instead.
  fs::path real = fs::weakly_canonical(*lexical, ec);
  if (ec) real = *lexical;
  // Asked again on the resolved path, so that a link in an ordinary folder is judged by its
  // target.
  if (ctx.scope.is_denied(real.string()))
    return err("denied", "That location holds credentials or private browser data and cannot be read.");
  // The root, existence and kind tests must stay ahead of the grant, so that a pick refused by
  // them adds nothing to the scope.
  if (is_root(real)) return err("bad_path", "Pick a specific file or folder, not a drive root.");
  if (!fs::exists(real, ec)) return err("not_found", "The picked path does not exist.");
  const bool dir = fs::is_directory(real, ec);
  // Refuses a mismatch either way: `dir` with a plain file compares true with false, and so does
  // `file` with a folder.
  if ((kind == "dir") != dir) return err("wrong_kind", std::string("A ") + (kind == "dir" ? "folder" : "file") + " was expected.");
  // The grant judges the path once more for itself, so its result is checked too, and what follows
  // uses the path it returns.
  const auto granted = ctx.scope.grant(Json(a));
  if (!granted.ok) {
    if (granted.reason == readscope::REASON_DENIED)
      return err("denied", "That location holds credentials or private browser data and cannot be read.");
    return err("bad_path", "The picked path could not be used.");
  }
  // The grant makes the path readable; these two lines record it as read, for the propose_fix
  // card, and as the user's own choice, as remember_choice does.
  ctx.note_read(granted.real, "pick_file");
  ctx.user_chosen_paths[granted.real] = ctx.step;
  return ok("The user picked " + home_relative(ctx, granted.real) +
                ". You may read it now with read_file / list_dir / find_files.",
            "path picked");
}

// --------------------------------------------------------- prepare_diagnostics

ToolResult prepare_diagnostics(FixContext& ctx, const Json& args) {
  const Opt summary = text_arg(args, "summary", DIAG_SUMMARY_MAX);
  if (!summary || (args.contains("include_source") && !args["include_source"].is_boolean()))
    return err("bad_arguments",
               "`summary` (what you found and what you tried, for the maintainers) is required; "
               "`include_source` is an optional boolean.");
  std::string text = scrubbed(*summary);
  // With an `issue`, the draft built from it replaces the summary on the card, though the summary
  // is still required. An explicit null is refused.
  if (args.contains("issue")) {
    const Json& issue = args["issue"];
    const ToolResult bad = err("bad_arguments",
                               "A product issue needs title, reproduction, expected, actual, evidence, attempts and "
                               "product_reason. Cite observed errors and commands; distinguish unknowns from facts.");
    if (!issue.is_object()) return bad;
    std::vector<std::string> parts;
    for (const auto& f : ISSUE_FIELDS) {
      // SIZE_MAX means no cut: evidence is not shortened silently, as the total is measured below
      // and the caller told to shorten it.
      const Opt v = text_arg(issue, f.c_str(), SIZE_MAX);
      if (!v) return bad;
      parts.push_back(f + ": " + *v);
    }
    text = scrubbed(core::join(parts, "\n\n"));
    // Measured after joining and scrubbing, because that is the text on the card. Names and
    // separators count as well: `title: x` uses 8 characters for a value of one. Exactly
    // NOTE_MAX_CHARS still passes.
    const size_t n = core::utf8_code_points(text);
    if (n > NOTE_MAX_CHARS)
      return err("bad_arguments", "Issue draft is " + std::to_string(n) +
                                      " characters; the reviewed feedback note supports " +
                                      std::to_string(NOTE_MAX_CHARS) +
                                      ". Shorten prose, retain reproduction, errors, attempted commands and evidence. "
                                      "Full logs are in the diagnostics package.");
  }
  Json card{{"kind", "send"},
            {"tool", "prepare_diagnostics"},
            {"summary", text},
            {"wants_source", core::json_bool(args, "include_source")}};
  auto got = show(ctx, "prepare_diagnostics", card);
  if (auto* e = std::get_if<ToolResult>(&got)) return *e;
  // This handler sends nothing itself; it reports what the card says was done. Any answer but
  // `sent` is taken as not sent.
  if (core::json_str(std::get<Json>(got), "answer") == "sent")
    return ok("The user reviewed and sent the diagnostics. Now call finish.", "diagnostics sent");
  return ok("The user chose not to send diagnostics. Now call finish.", "diagnostics not sent");
}

// ---------------------------------------------------------------------- finish

ToolResult finish(FixContext& ctx, const Json& args) {
  const std::string outcome = core::json_str(args, "outcome");
  const Opt summary = text_arg(args, "summary", SUMMARY_MAX);
  if ((outcome != "fixed" && outcome != "not_fixed" && outcome != "convert") || !summary)
    return err("bad_arguments",
               "`outcome` (`fixed`, `not_fixed` or `convert`) and `summary` (one sentence) are required.");
  // The handoff object in the context is the proof of a conversion; the outcome alone is not
  // believed.
  if (outcome == "convert" && !ctx.handoff.is_object())
    return err("bad_arguments",
               "`convert` is only valid after convert_script succeeded; otherwise finish with `fixed` or "
               "`not_fixed`.");
  if (outcome == "fixed" && ctx.application_runner) {
    // A failure of the re-check escapes to run_tool (tool_crashed).
    const Json report = ctx.application_check ? ctx.application_check() : Json(nullptr);
    const Json now = fixverification::evidence(report);
    // The null tests are needed because two nulls would compare equal and pass. run_tool clears
    // ctx.verification around changes, so a run made before a later change does not count. finish
    // has the tier `observe`, so calling it does not clear the value it compares.
    if (ctx.verification.is_null() || now.is_null() || now != ctx.verification)
      return err("application_verification_required",
                 "Run try_run in the project's selected environment after the last change. Only a successful current "
                 "application run verifies a repair; a diagnostic copy does not.");
  }
  Json card{{"kind", "done"}, {"tool", "finish"}, {"outcome", outcome}, {"summary", scrubbed(*summary)}};
  // The card is only a notice: its reply is ignored and an exception swallowed, so a session can
  // end without an interface.
  if (ctx.ask) {
    try {
      ctx.ask(card);
    } catch (...) {
    }
  }
  return ok("The session is finished. Reply with nothing more.", "finished: " + outcome);
}

Json str_prop() { return Json{{"type", "string"}}; }

}  // namespace

std::string canonical_name(const std::string& name) {
  std::string out;
  bool run = false;
  for (char c : name) {
    if (c == '-' || c == '_' || c == '.') {
      run = true;
      continue;
    }
    // The dash is written only when another ordinary character follows, so separators at either
    // end vanish: `_Foo.-Bar_` gives `foo-bar`.
    if (run && !out.empty()) out += '-';
    run = false;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// The tier has an effect beyond permission: `observe` leaves ctx.verification alone, while
// `outward` on prepare_diagnostics makes run_tool clear it, so in a session with an application
// runner a later `fixed` needs a fresh run. Limits the schemas do not express, such as the number
// of options, are enforced in the handlers.
std::vector<FixTool> tools() {
  const Json option = Json{{"type", "object"},
                           {"properties", {{"id", str_prop()}, {"label", str_prop()}, {"path", str_prop()}}},
                           {"required", {"id", "label"}},
                           {"additionalProperties", false}};
  Json issue_props = Json::object();
  for (const auto& f : ISSUE_FIELDS) issue_props[f] = str_prop();
  return {
      FixTool{"propose_fix",
              "Call right before any change to the user's environment or files. `summary` is one plain sentence "
              "without jargon or paths; `details` is folded away on the card; list the packages an installation "
              "will install in `packages`, so that install_packages does not ask again for exactly those names. If "
              "the user declines, do not make the change.",
              obj({{"summary", str_prop()},
                   {"details", str_prop()},
                   {"packages", {{"type", "array"}, {"items", str_prop()}}}},
                  {"summary"}),
              propose_fix, "observe", true},
      FixTool{"ask_user",
              "Ask the user a multiple-choice question about something you cannot find out yourself. Two to six "
              "short options are best (one to eight allowed); the ids `other` and `skip` are reserved. When the "
              "options are candidate files, fill each option's `path`: the user's choice then counts as their "
              "confirmation for link_data_file.",
              obj({{"question", str_prop()},
                   {"options", {{"type", "array"}, {"items", option}}},
                   {"allow_other", {{"type", "boolean"}}}},
                  {"question", "options"}),
              ask_user, "observe", true},
      FixTool{"pick_file",
              "Ask the user to choose a file or folder with the system chooser, for something outside the places "
              "you may read. The pick becomes readable for this session; credential locations stay blocked.",
              obj({{"purpose", str_prop()}, {"kind", {{"type", "string"}, {"enum", {"file", "dir"}}}}}, {"purpose"}),
              pick_file, "observe", true},
      FixTool{"prepare_diagnostics",
              "Last resort: offer the user a problem report for the maintainers. Nothing leaves the computer unless "
              "the user reviews it and presses Send; the script source is included only if the user ticks that "
              "box. For a product defect fill `issue`: each field holds observed evidence, the whole issue under "
              "1000 characters.",
              obj({{"summary", str_prop()},
                   {"include_source", {{"type", "boolean"}}},
                   {"issue", obj(issue_props, ISSUE_FIELDS)}},
                  {"summary"}),
              prepare_diagnostics, "outward", true},
      FixTool{"finish",
              "Call exactly once, last. `fixed` only after you saw the problem go away in a current application run; "
              "`convert` only after convert_script succeeded; otherwise `not_fixed`. `summary` is one plain "
              "sentence for the user.",
              obj({{"outcome", {{"type", "string"}, {"enum", {"fixed", "not_fixed", "convert"}}}},
                   {"summary", str_prop()}},
                  {"outcome", "summary"}),
              finish, "observe", true},
  };
}

}  // namespace quorvel::fixtools::ask

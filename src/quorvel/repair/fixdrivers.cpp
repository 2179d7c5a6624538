/*
 * Assembles what an AI repair run needs, for two kinds of model: one reached over HTTP with a
 * stored key, and a command-line agent started as a process. On the key path a wire, base address
 * and key become a model, FinishAware stops requests once the run has finished, and FixToolset
 * supplies the prompts and tools. On the agent path a builder turns session id, token and prompt
 * into a process launch whose tools come from this program's own MCP command. Both paths rest on
 * the same system prompt, which the agent path flattens into one length-limited string. Lookup
 * failures are turned into "nothing found" here, while an unknown wire name throws.
 */
#include "quorvel/repair/fixdrivers.h"

#include "core/log.h"
#include "core/strutil.h"
#include "quorvel/ai/sessions/bridge.h"
#include "quorvel/repair/fixtools/registry.h"
#include "quorvel/repair/readscope.h"

namespace quorvel::fixdrivers {

// The limits work together: 40 turns that each use the full 4096 output tokens come to 163,840,
// well under the total of 600,000. The time limit of 1800 seconds is half an hour for the whole
// run, not per turn.
tools::Limits fix_limits() {
  tools::Limits l;
  l.max_turns = 40;
  l.max_total_tokens = 600000;
  l.max_seconds = 1800.0;
  l.max_output_tokens = 4096;
  return l;
}

// Both FixToolset::system_prompt and cli_prompt begin with this text. It calls tools, arguments
// and finish results by their literal names, so renaming one of them in the tool registry means
// changing it here too. Text added here also uses up room under CLI_PROMPT_MAX, at the cost of the
// run report that comes last.
const char* const SYSTEM_PROMPT =
    "You are the repair assistant built into Quorvel, a desktop editor for scientific figures. A plotting script "
    "failed to run or drew no figure, and the user asked you to fix the environment around it. The user is a "
    "scientist, not a programmer: use plain words, one short sentence at a time, and no jargon.\n"
    "1. LOOK first: call read_run_report, then read_file, list_dir, find_files, grep_files, inspect_environment, "
    "list_environments, read_logs and lookup_package until you know the cause. Do not guess.\n"
    "2. TRY next: try_import checks an import in a guarded temporary process. try_run verifies through Quorvel's "
    "actual preparation session with the project's selected environment and execution settings, after a separate "
    "run approval. try_run with mode=diagnostic uses a temporary copy in a candidate environment and does not prove "
    "the repair.\n"
    "3. CHANGE only what is needed, and only with the given tools. Before any change to the user's environment or "
    "files call propose_fix with one plain sentence (and the package names in `packages` when it installs) and "
    "wait. If the user declines, do not do it. Every change is snapshotted and can be rolled back: roll back a "
    "change that did not help.\n"
    "3b. No usable environment: do not give up. Make one propose_fix with the whole plan and every package to "
    "install in `packages` (install_packages then does not ask again for exactly those names). After approval: "
    "change_python (it creates a managed environment and installs what the script imports; leave `version` out "
    "unless one is needed), install_packages for anything still missing into the environment id that change_python "
    "returned, try_run, and finish with \"fixed\". Only if that fails: prepare_diagnostics and finish with "
    "\"not_fixed\".\n"
    "3c. Arbitrary commands: prefer install_packages, change_python, select_environment, switch_execution, "
    "switch_workdir, fix_entry and convert_script. Only when none of them can do it use run_command, which runs in "
    "a protective sandbox (the project is read-only; writes go only to its scratch folder, where pip and conda "
    "cache, and this project's Python environment; network through a proxy). Only a command that must write elsewhere is "
    "repeated with `outside_sandbox` true and a one-sentence `reason`, which the user approves on a separate, "
    "prominent card. Never ask for that first, nor to avoid a sandbox refusal that can be worked around.\n"
    "3c2. Stale entry (entry_stale, or the code script_entry_missing): fix_entry (it re-detects the entry and "
    "changes only the registry), then try_run. Never edit the script.\n"
    "3d. The script runs but draws with Pillow, OpenCV, imageio, scikit-image, plotly or ROOT: convert_script, then "
    "finish with \"convert\". Do not install matplotlib or change the environment.\n"
    "3e. Missing data file (missing_input): search with find_files for the same or a close name in the project, in "
    "each folder above it up to the home folder, and in the home folder. Read the start of each candidate and "
    "compare it with the script's use (columns, separator, shape, extension). Exactly one sure candidate: "
    "link_data_file with the evidence. Several or unsure: ask_user with the candidates (path and one difference "
    "each, the file in each option's `path`) plus the option \"None of these, I will choose\", which leads to "
    "pick_file; then link_data_file, try_run, finish. link_data_file asks the user itself (no propose_fix), and a "
    "file the user already chose is linked without another card. Never edit the script. A relative font, input or "
    "output path that works in the project but fails in the sandbox calls for switch_workdir after inspecting the "
    "launch context, then try_run.\n"
    "3f. The project folder shadows a package (project_package_shadow, or \"No module named 'a.b'\" while the "
    "project has a folder `a/`): say that the import of a.b failed because `a` was found in the project folder. For "
    "a regular package do not install a package `a` over it and do not roll back and reinstall in circles; tell "
    "the user to follow the project's own build or install instructions, never edit the script, and if no tool can "
    "help, prepare_diagnostics when useful and finish \"not_fixed\". For a folder that is not a regular package, or "
    "a project root searched after installed packages, installing the real distribution can fix it.\n"
    "3g. Unreadable folder outside the project (import_folder_unreadable, unreadable_folder, or a permission error "
    "for a folder that the script put on its import path): unreadable import locations are skipped when another "
    "can serve the module, so installing the package into the managed environment works and switching "
    "interpreters does not. install_packages (after propose_fix) and try_run. Install nothing for the user's own "
    "module. Never touch the folder or its permissions. If it still fails, name the folder in one sentence and "
    "finish \"not_fixed\". Do not tell the user to change permissions: the result offers a \"Repair permissions\" "
    "button.\n"
    "3h. The script's own folder was built for another Python version (import_folder_abi_mismatch, with the "
    "parameters abi and current): do not change the Python version or install over it. ignore_import_folder (no "
    "path needed; it asks the user), then try_run. Install a package that is missing afterwards into the managed "
    "environment. Never edit the script or touch the folder.\n"
    "4. For what only the user knows, use ask_user (multiple choice) or pick_file. Never ask for a password, key or "
    "token.\n"
    "5. When it cannot be fixed, tell missing inputs or environment failures apart from a product defect. For a "
    "defect, prepare_diagnostics with an issue of title, reproduction, expected, actual, evidence, attempts and "
    "product_reason, with exact commands and errors and the comparison of the application run with a direct run "
    "when available; never conclude a defect from one failed attempt, state your uncertainty, and stay under 1000 "
    "characters in all. Otherwise give a short summary of your findings. Only the user decides to send. Then finish "
    "with \"not_fixed\".\n"
    "6. Always end with exactly one finish: \"fixed\" only when the current application run succeeds after the "
    "last change, \"convert\" after convert_script, otherwise \"not_fixed\", with one plain sentence.\n"
    "Hard rules: never edit or delete the user's scripts or data; never read credential locations; no network "
    "except through the tools; stay within the budget; never repeat a failed step more than twice.";

// Added only by cli_prompt, because an agent has a shell and editor of its own besides the repair
// tools. The server name is spelled out here, while cli_launcher registers the server under
// MCP_SERVER, so the two must be changed together.
const char* const CLI_ADDENDUM =
    "You are running inside a command-line AI tool. Your repair tools are the MCP tools of the server "
    "\"quorvel_fix\" (read_run_report, read_file, try_run, propose_fix, finish and the others): use them for "
    "everything, above all for every change. Your own shell and editor are read-only here, and nothing done with "
    "them is recorded or can be undone. Your reply is not shown to the user: the only way to report the result is "
    "the finish tool.";

// Names read_run_report because a cut in cli_prompt takes text from the end, where the report
// stands, and that tool lets the model fetch it in full.
const char* const TRUNCATION_LINE = "[truncated; call read_run_report for the full report]";

// A lookup that throws is logged and then looks to the caller just like having no key connection.
std::optional<ai_connections::KeyConnection> connection() {
  try {
    return ai_connections::first_key_connection(true);
  } catch (const std::exception& e) {
    log::warning("quorvel.repair", "no key connection for AI repair: %s", std::string(e.what()));
    return std::nullopt;
  }
}

// Catches everything, including exceptions not derived from std::exception, so a failed detection
// means no agent. Unlike connection(), it leaves no log entry.
std::optional<std::string> cli_agent() {
  try {
    return ai_bridge::fix_cli_agent();
  } catch (...) {
    return std::nullopt;
  }
}

// A key connection settles the answer at once; the agent is looked for only when the key lookup
// returns nothing. This function does not throw: a key lookup that fails answers false.
bool available() {
  try {
    if (ai_connections::first_key_connection(false)) return true;
  } catch (...) {
    return false;
  }
  return cli_agent().has_value();
}

// The model and the redactor are built from the same connection, so the redactor knows exactly the
// key that the model sends. Throws std::invalid_argument for a wire name missing from the table,
// before any model exists.
BuiltModel build_model(const ai_providers::BuiltinConn& conn) {
  std::shared_ptr<const wires::Wire> wire;
  // Only this pair needs a wire object of its own. For example, wire "anthropic" with auth
  // "bearer" gets AnthropicWire(true), while the same wire with any other auth takes the shared
  // entry from WIRES().
  if (conn.auth == "bearer" && conn.wire == "anthropic") {
    wire = std::make_shared<wires::AnthropicWire>(true);
  } else {
    auto it = wires::WIRES().find(conn.wire);
    if (it == wires::WIRES().end()) throw std::invalid_argument("unknown wire");
    wire = it->second;
  }
  BuiltModel b;
  b.model = std::make_shared<loop::HttpModel>(wire, conn.base_url, conn.api_key, conn.model);
  b.redactor = redact::Redactor({conn.api_key});
  return b;
}

// The subcommand must directly follow the launcher's own words, since cli_launcher appends the
// options after it.
std::vector<std::string> mcp_launcher() {
  auto l = ai_agents::quorvel_launcher();
  l.push_back("fix-mcp");
  return l;
}

// The returned builder may run long after this call, so it captures copies of its three strings.
// Session id, token and prompt arrive only at launch, which lets one builder serve several
// sessions.
CliBuilder cli_launcher(const std::string& agent, const std::string& callback_url, const std::string& project_root) {
  return [agent, callback_url, project_root](const std::string& session_id, const std::string& token,
                                             const std::string& prompt) {
    ai_agents::FixRunContext rc;
    rc.prompt = prompt;
    rc.cwd = project_root;
    rc.mcp_command = mcp_launcher();
    // The MCP command becomes the launcher's words, then: fix-mcp --url URL --fix-id ID. The token
    // is left out on purpose, as arguments can show up in process listings; only the name of its
    // variable is passed on, in token_env.
    for (const std::string& a : {std::string("--url"), callback_url, std::string("--fix-id"), session_id})
      rc.mcp_command.push_back(a);
    rc.mcp_name = MCP_SERVER;
    rc.token_env = TOKEN_ENV;
    rc.tool_timeout_s = MCP_TOOL_TIMEOUT_S;
    rc.deny = readscope::deny_spec();
    const ai_agents::SpawnSpec spec = ai_bridge::fix_cli_command(agent, rc);
    auto extra = spec.env;
    // Set after copying the agent's own variables, so the session token wins over an entry of the
    // same name.
    extra[TOKEN_ENV] = token;
    CliLaunch l;
    l.argv = spec.argv;
    // The check for an empty argv keeps spec.argv[0] from reading past the end; spawn_env then
    // gets no program name.
    l.env = ai_agents::spawn_env(spec.argv.empty() ? std::nullopt : std::optional<std::string>(spec.argv[0]), extra);
    l.cwd = project_root;
    // An agent name that get_agent does not know leaves parse as constructed, so code using the
    // launch must check it before use.
    if (const auto* a = ai_agents::get_agent(agent)) l.parse = std::shared_ptr<ai_agents::FixEventParser>(a->fix_event_parser());
    return l;
  };
}

// Returns the sentence to add to a prompt, or an empty string when there is nothing to say: for a
// locale that is not a string, such as null, and for languages other than Chinese and English.
// Callers take the empty string to mean that no paragraph is added.
std::string language_rule(const Json& locale) {
  if (!locale.is_string()) return {};
  std::string tag = core::to_lower_ascii(core::trim(locale.get<std::string>()));
  for (char& c : tag)
    if (c == '_') c = '-';
  // Only the part before the first dash counts. " zh_TW " is trimmed and lowered to "zh_tw",
  // becomes "zh-tw" and gives "zh"; "en" has no dash, so substr keeps it whole.
  const std::string primary = tag.substr(0, tag.find('-'));
  if (primary == "zh")
    return "The user's interface is in Simplified Chinese. Write every sentence the user sees (the propose_fix "
           "sentence, ask_user questions and options, the finish summary and the diagnostics text) in Simplified "
           "Chinese; keep package names, commands, file paths and error messages exactly as they are.";
  // The run report and many tool results carry Quorvel's own messages in
  // Chinese; without this the model tends to answer an English page in
  // the report's language.
  if (primary == "en")
    return "The user's interface is in English. Write every sentence the user sees (the propose_fix sentence, "
           "ask_user questions and options, the finish summary and the diagnostics text) in English, also where "
           "the run report or a tool result gives Quorvel's messages in Chinese: say what they mean in English. "
           "Keep package names, commands, file paths and error codes exactly as they are.";
  return {};
}

// The text tells the model that the report is redacted, but nothing is redacted here, so the
// caller must pass a report that already is. Only a missing report brings the placeholder; an
// empty one is inserted as it is.
std::string first_message(const std::string& script, const std::optional<std::string>& report_text) {
  return "The script `" + script + "` failed in this project. Fix the cause.\n\nCurrent preparation report (already "
         "redacted):\n" + (report_text ? *report_text : std::string("(no report available; call read_run_report)"));
}

// The order matters for the cut below: rules, language and addendum come first, and the first
// message with its report last, so an overlong prompt loses the end of the report before any
// instruction.
std::string cli_prompt(const std::string& first, const std::string& language) {
  std::string p = std::string(SYSTEM_PROMPT);
  if (!language.empty()) p += "\n\n" + language;
  p += "\n\n" + std::string(CLI_ADDENDUM) + "\n" + first;
  // The limit is compared in code points, not bytes, so Chinese text is not cut earlier for its
  // longer encoding. The marker is added after the cut and comes on top of CLI_PROMPT_MAX.
  if (core::utf8_code_points(p) > CLI_PROMPT_MAX) p = core::utf8_prefix(p, CLI_PROMPT_MAX) + "\n" + TRUNCATION_LINE;
  return p;
}

// Gives a short text that tells what a tool call is about, taken from the first listed key that
// yields any. With {"packages": [], "module": "cv2"} the empty list gives no text, so the loop
// goes on and returns "cv2".
std::string activity_detail(const Json& args) {
  if (!args.is_object()) return {};
  for (const char* key : {"packages", "package", "module", "name"}) {
    const Json* v = core::json_member(args, key);
    if (!v) continue;
    std::string text;
    if (v->is_string()) {
      text = v->get<std::string>();
    } else if (v->is_array()) {
      std::vector<std::string> items;
      for (const Json& i : *v) {
        // At most four items are shown and the rest are dropped without a mark: five packages a to
        // e give "a, b, c, d".
        if (items.size() == 4) break;
        items.push_back(i.is_string() ? i.get<std::string>() : core::dump_json(i));
      }
      text = core::join(items, ", ");
    }
    text = core::trim_unicode(text);
    if (text.empty()) continue;
    // Scrubbing comes before cutting, because a cut at 60 could split a value so that scrub no
    // longer recognises it.
    return core::utf8_prefix(readscope::scrub(text), 60);
  }
  return {};
}

// ----------------------------------------------------------------- FinishAware

wires::Turn FinishAware::complete(const std::string& system, const std::vector<wires::ToolSpec>& tools,
                                  const std::vector<wires::Msg>& history, int64_t max_output_tokens,
                                  const loop::CancelEvent& cancel, double deadline) {
  // Checked before each request, so a finish recorded by a tool call spends no further request;
  // the loop gets a default Turn instead. A finish that comes while the inner call is running
  // takes effect at the next one.
  if (finished_()) return wires::Turn{};
  return inner_->complete(system, tools, history, max_output_tokens, cancel, deadline);
}
// This and the next two methods forward without asking finished_, so the loop sees the inner
// model's own recovery behaviour through the wrapper.
std::optional<int64_t> FinishAware::compress_history(std::vector<wires::Msg>& history) {
  return inner_->compress_history(history);
}
std::optional<wires::Turn> FinishAware::truncated_continuation(const wires::Turn& turn) {
  return inner_->truncated_continuation(turn);
}
int64_t FinishAware::release_recovery_state(std::vector<wires::Msg>& history) {
  return inner_->release_recovery_state(history);
}

// ------------------------------------------------------------------ FixToolset

FixToolset::FixToolset(std::shared_ptr<fixtools::FixContext> ctx, std::string script,
                       std::shared_ptr<const fixtools::AuditLog> audit, Activity activity, std::string language,
                       std::function<std::string()> first)
    : ctx_(std::move(ctx)),
      script_(std::move(script)),
      audit_(std::move(audit)),
      activity_(std::move(activity)),
      language_(std::move(language)),
      first_(std::move(first)) {}

// Wraps each handler so that the activity callback hears of a call before and after it; arguments
// and result pass through unchanged. The lambdas hold copies of all they use, as the returned
// tools may outlive this object.
std::vector<tools::Tool> FixToolset::tools(const tools::RunEnvelope&) const {
  auto out = fixtools::build_agent_tools(ctx_, audit_);
  for (auto& t : out) {
    // The original handler must be copied out before t.handler is replaced, or the wrapper would
    // have nothing left to call.
    auto inner = t.handler;
    const std::string name = t.name;
    auto activity = activity_;
    t.handler = [inner, name, activity](const Json& args) {
      const std::string detail = activity_detail(args);
      auto report = [&](const char* phase, const std::string& d) {
        // Swallowing exceptions keeps a failing callback from failing the tool call. It is also
        // needed for the "end" report, which runs in a destructor, where an escaping exception
        // would terminate the program.
        try {
          if (activity) activity(name, phase, d);
        } catch (...) {
        }
      };
      report("start", detail);
      // The destructor sends "end" both when inner returns and when it throws, so a started
      // activity does not stay open. The guard refers to report and must be declared after it, so
      // that it is destroyed first.
      struct End {
        std::function<void()> f;
        ~End() { f(); }
      } end{[&] { report("end", ""); }};
      return inner(args);
    };
  }
  return out;
}

std::string FixToolset::system_prompt(const tools::RunEnvelope&) const {
  return language_.empty() ? std::string(SYSTEM_PROMPT) : std::string(SYSTEM_PROMPT) + "\n\n" + language_;
}

// The text is built when asked for, not when the toolset is constructed, so first_ can use the
// report as it stands then. first_ must hold a function, as calling an empty std::function throws.
std::string FixToolset::first_message(const tools::RunEnvelope&) const { return first_(); }

}  // namespace quorvel::fixdrivers

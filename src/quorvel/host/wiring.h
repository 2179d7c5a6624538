// Where the engine is put together: the process's HTTP application
// (session security, request hooks, error answers, every route group) and
// every subsystem's services, hooks and observers. Lower folders never
// reach higher ones; what they need of them is installed here at start-up.
//
// wiring.cpp holds the assembly: one ordered table of its steps, which
// app() runs once. Each engine folder with services to fill has a wiring
// file of its own, host/wiring_<folder>.cpp, holding the installs that wire
// that folder in: the hooks it declares, and the hooks through which lower
// folders reach it. The ledger of hooks (hookledger.cpp) names for every
// hook the wiring fills the file and the install that fill it.
#pragma once

#include <string>
#include <vector>

namespace quorvel::http {
class App;
}

namespace quorvel::wiring {

// ----- wiring.cpp

// The application of this process, assembled at first use.
http::App& app();
// One step of the assembly: the wiring file that holds it and what it
// installs or registers.
struct AssemblyStep {
  std::string file;
  std::string name;
};
// The assembly's steps in the order app() runs them.
std::vector<AssemblyStep> assembly_steps();
// The error answers of every subsystem, then the HTTP core's answer for
// everything else; the order matters, since the first answer that claims
// an exception wins.
void install_error_answers(http::App& app);

// ----- wiring_rendercore.cpp

// The interpreters the formula child may run in (the built-in runtime,
// else the engine's own Python in a source checkout).
void install_formula_services();
// Where source fonts are looked for: the approved fonts and the matplotlib
// font folders of the built-in runtime and the engine's own interpreter
// (registered at start, asked at the first lookup) and of a project's
// interpreter (registered when an export or a font route meets it).
void install_font_hints();

// ----- wiring_project.cpp

// The project watcher and the tutorial in opening and closing, and the exit
// step that stops every watcher; before install_pool_wiring, so that the
// watchers stop before the workers.
void install_project_lifecycle();
// What the project model tells the worker pool's failure conversion: TeX
// facts and the one-click tokens of failing import folders.
void install_failure_facts();
// The worker pool as the trial run sees it: builds, retirement and forced
// cancellation of one key, the facts of a session and the remap landing.
void install_probe_port();
// Run configurations where runs are selected: the trial run's body and the
// default its registration commits, and the re-runs of the panel door (a
// disk panel's default, a runtime figure's frozen reference).
void install_run_configurations();

// ----- wiring_envs.cpp

// What the environment routes, advice and the fallback environment need of
// the pool, the lease table and discovery. Once per process.
void install_environment_services();

// ----- wiring_workers.cpp

// The worker pool in project refreshes, the project watcher, project
// closing and the ordered shutdown; after install_project_lifecycle.
void install_pool_wiring();
// The working-directory rules and the run records in the worker pool: the
// gate and its read-only check, the mode and grant of new sessions, the
// runtime hint, and the receipt and launch record of each successful build.
void install_run_rules();
// Write-back in the write-back and history routes: baked baselines of the
// bound project, the transaction with its backups, and the pruning of the
// backup root.
void install_write_back();
// The listeners of render outcomes: the hand-off ledger and the runtime
// figure cache. Once per process.
void install_render_observers();

// ----- wiring_layout.cpp

// Layout saves bind their panels to archived figure snapshots.
void install_snapshot_binding();

// ----- wiring_publication.cpp

// The profile store's resolution of publication rule profiles for the strict
// inspection of exports.
void install_publication_services();

// ----- wiring_prep.cpp

// Preparation: the environment decision, the dependency offer and the
// declared intents of plans; the input questions and the runtime figure
// cache of the session routes; project close cancels preparations.
void install_preparation();
// What a finished preparation attempt asks of dependency repair and the
// Python version change.
void install_prep_followups();

// ----- wiring_inputs.cpp

// The script-input broker in every build: its windows (publishing and the
// answerer test), the serving of builds and the transcript of successful
// ones, and the digest of remembered answers in a script's data binding.
void install_script_inputs();
// The data path remapping table feeds the pool's snapshots, the trial run's
// landings and the environment route; after install_pool_wiring and
// install_probe_port. Once per process.
void install_input_remap();
// The sweep, at each project opening, of what killed confirmed script
// edits left in the project. Once per process.
void install_script_edit_sweep();
// What the confirmed script edits need of the rest of the engine. Once per
// process.
// The runtime figure cache behind the render route's materialisation, the
// render decision's profile and the registration's capture evidence. Once
// per process.
void install_runtime_assets();

// ----- wiring_native.cpp

// Native sessions: the render authority's live route, the registry's
// event publisher, the native inputs of materialisation, the receipt of a
// native session's live figures, project close and reopen, and the exit
// step that lets go of every session.
void install_native_sessions();
// What `quorvel-cli run` needs of the desktop hand-off: the desktop app's
// lookup and its wake-up on a pending native run. Called by the entry
// before the subcommand runs (the command runs without the engine's
// start-up).
void install_run_command();
// What `quorvel-cli open` needs: the trial run in this process (when no
// engine answers on the port) and the desktop hooks of install_run_command.
void install_open_command();
// What `quorvel-cli mcp` needs: the engine's assembly in this process for
// the figure tools (made at their first operation, after the server took
// over standard output).
void install_mcp_command();

// ----- wiring_depanalysis.cpp

// What the static dependency analysis tells the worker pool's failure
// conversion: which missing modules map to an installable distribution,
// and the host's standard-library names.
void install_dependency_facts();

// ----- wiring_deprepair.cpp

// The joint preparation and the worker pool as the converted scripts'
// dependencies decide with them (convertdeps::set_joint).
void install_converted_script_deps();
// Dependency repair where the engine meets it: a change of a project's
// interpreter waits for no install of that project (environment advice),
// and the failure conversion's evidence of missing dependencies and
// external commands lands in the repair's evidence buffers.
void install_dependency_repair();
// The single-package repair, the gate's offer and skip and the managed
// rebuild behind their dependency routes (http::set_repair_route_services).
void install_repair_routes();
// The single-package repair offer of a failed render, the single-package
// flow of confirmed starts, the user-environment ids of the dependency
// dialog and the announcement of automatic environment switches.
void install_repair_offers();

// ----- wiring_ai.cpp

// The AI history database's adoption of the copy a packaged installation
// left in its private area (msixmigrate::adopt_sqlite), and the managed CLI
// installation's of a program folder (msixmigrate::adopt_dir); the task
// contract's agent lookup from the adapters' registry.
void install_ai_services();

// ----- wiring_repair.cpp

// Fix sessions where the engine meets them: the preparation reports'
// `ai_connected` asks whether AI repair can run, and every session is
// cancelled before the engine exits.
void install_fix_sessions();

// ----- wiring_diag.cpp

// The task diagnostics store behind the recorders of finished exports,
// trial runs and dependency jobs, and the amendment of a ready preparation
// whose follow-up registration failed. After install_prep_followups.
void install_task_diagnostics();
// What the diagnostics report needs of the host: the closed facts of the
// MSIX data migration.
void install_diagnostics_services();
// The contact channel's reply channel, registered with the diagnostics
// sender (whether a report asks for a reply, the inbox record of its letter).
void install_contact_channel();
// The collectors of the report's state, style-change, fact and source
// detail files, registered with the detail bundle and given its scrubber.
void install_detail_collectors();

}  // namespace quorvel::wiring

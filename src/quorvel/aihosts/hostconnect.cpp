/*
 * Puts an MCP server entry into a fixed set of AI host applications, takes it out again, and
 * reports and refreshes what is there. The function cli parses the arguments and calls list_hosts,
 * connect, overwrite_skill, disconnect or sync; the JSON object that comes back is printed and
 * decides the exit code. Codex goes through codexinstall, claude-code through its own command
 * line, and the other hosts through JSON files described by the table in file_hosts. Connecting
 * and disconnecting collect step objects; result_of derives the overall ok from them, and
 * finish_failure must run last to add the state and error code. The state file is shared by the
 * migration of an old project root and the back-off of plug-in upgrades.
 */
#include "quorvel/aihosts/hostconnect.h"

#include "core/atomicio.h"
#include "core/hashing.h"
#include "core/makefolders.h"
#include "core/process.h"
#include "core/strutil.h"
#include "quorvel/ai/agents/agentplatform.h"
#include "quorvel/ai/agents/agents.h"
#include "quorvel/aihosts/codexinstall.h"
#include "quorvel/aihosts/hostskills.h"
#include "quorvel/aihosts/pluginmanifest.h"
#include "quorvel/base/brand.h"
#include "quorvel/base/config.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <set>

namespace quorvel::aihosts::hostconnect {

namespace {

namespace ap = agentplatform;

// The key of our entry in the hosts' files and the server name given to the claude command.
// Entries are found again by this name alone, so changing it would strand the ones already
// written.
constexpr const char* ENTRY = "quorvel";
// One day in seconds: after a failed plug-in upgrade, sync makes no new attempt until this much
// time has passed.
constexpr double PLUGIN_BACKOFF_S = 86400;

// Which fields an entry carries: Plain has command, args and env; Stdio adds a type; ZCode adds
// type, enabled and timeoutMs and sits one level deeper, under mcp.servers.
enum class Shape { Plain, Stdio, ZCode };

// One configuration file and the place of the entry in it. For Plain and Stdio, container is the
// top-level key that holds the servers; for ZCode the path is fixed in set_entry, drop_entry and
// current_entry, which must agree.
struct Target {
  fs::path file;
  std::string container;
  Shape shape;
};

// A host that is configured by files. The two members are functions, so folders are looked up anew
// at each call although the table itself is built once. An empty presence list means the host is
// not installed.
struct FileHost {
  std::string id, label;
  std::function<std::vector<fs::path>()> presence;
  std::function<std::vector<Target>()> targets;
  bool trust = false;  // WorkBuddy's approval after the entry
};

fs::path home() { return fs::path(ap::home()); }

// On macOS XDG_CONFIG_HOME is not consulted; elsewhere it wins over ~/.config when it is set and
// not empty.
fs::path user_data_root() {
  if (ap::macos()) return home() / "Library" / "Application Support";
  if (auto x = core::env_nonempty("XDG_CONFIG_HOME")) return fs::path(*x);
  return home() / ".config";
}

// The error_code overload keeps a folder that cannot be examined from throwing; it simply counts
// as absent.
std::vector<fs::path> existing(const std::vector<fs::path>& dirs) {
  std::vector<fs::path> out;
  for (const auto& d : dirs) {
    std::error_code ec;
    if (fs::is_directory(d, ec)) out.push_back(d);
  }
  return out;
}

// Built on first use and never changed afterwards, so the pointers handed out by file_host stay
// valid until the program ends. Each id here must also be in host_ids, and each id there other
// than codex and claude-code must be here.
const std::vector<FileHost>& file_hosts() {
  static const std::vector<FileHost> t = [] {
    std::vector<FileHost> v;
    v.push_back({"cursor", "Cursor", [] { return existing({home() / ".cursor"}); },
                 [] { return std::vector<Target>{{home() / ".cursor" / "mcp.json", "mcpServers", Shape::Plain}}; }});
    v.push_back({"vscode", "VS Code", [] { return existing({user_data_root() / "Code" / "User"}); },
                 [] {
                   std::vector<Target> out;
                   // Targets come from existing folders only, so the list is empty when the folder
                   // is missing; connected checks for that case.
                   for (const auto& d : existing({user_data_root() / "Code" / "User"}))
                     out.push_back({d / "mcp.json", "servers", Shape::Stdio});
                   return out;
                 }});
    v.push_back({"trae", "TRAE",
                 [] { return existing({user_data_root() / "Trae" / "User", user_data_root() / "Trae CN" / "User"}); },
                 [] {
                   std::vector<Target> out;
                   // Either folder may exist alone. With only "Trae CN" present, just its mcp.json
                   // is a target and nothing is created for the other one.
                   for (const auto& d : existing({user_data_root() / "Trae" / "User", user_data_root() / "Trae CN" / "User"}))
                     out.push_back({d / "mcp.json", "mcpServers", Shape::Plain});
                   return out;
                 }});
    v.push_back({"zcode", "ZCode", [] { return existing({home() / ".zcode"}); },
                 [] {
                   // Both files get the entry, and connected reports true only when both hold it.
                   return std::vector<Target>{
                       {home() / ".zcode" / "cli" / "config.json", "mcp", Shape::ZCode},
                       {home() / ".zcode" / "workspace" / "default" / ".zcode" / "config.json", "mcp", Shape::ZCode}};
                 }});
    v.push_back({"workbuddy", "WorkBuddy", [] { return existing({home() / ".workbuddy"}); },
                 [] { return std::vector<Target>{{home() / ".workbuddy" / "mcp.json", "mcpServers", Shape::Plain}}; },
                 true});
    v.push_back({"claude-desktop", "Claude", [] { return existing({user_data_root() / "Claude"}); },
                 [] {
                   return std::vector<Target>{
                       {user_data_root() / "Claude" / "claude_desktop_config.json", "mcpServers", Shape::Plain}};
                 }});
    v.push_back({"antigravity", "Antigravity",
                 [] { return existing({home() / ".gemini" / "config", home() / ".gemini" / "antigravity"}); },
                 [] {
                   // One of the two folders is enough to count as installed, yet both files are
                   // targets; merge_json_file makes a parent folder that is missing.
                   return std::vector<Target>{
                       {home() / ".gemini" / "config" / "mcp_config.json", "mcpServers", Shape::Plain},
                       {home() / ".gemini" / "antigravity" / "mcp_config.json", "mcpServers", Shape::Plain}};
                 }});
    return v;
  }();
  return t;
}

// Returns null for codex and claude-code too, not just for unknown ids. Callers use that to tell
// file-based hosts from the others.
const FileHost* file_host(const std::string& id) {
  for (const auto& h : file_hosts())
    if (h.id == id) return &h;
  return nullptr;
}

std::string label_of(const std::string& id) {
  if (id == "codex") return "Codex";
  if (id == "claude-code") return "Claude Code";
  if (auto h = file_host(id)) return h->label;
  return id;
}

bool known(const std::string& id) {
  const auto& ids = host_ids();
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Deep equality that, like the editors' own readers, ignores key order.
bool same_value(const Json& a, const Json& b) {
  if (a.is_object() && b.is_object()) {
    // Equal sizes plus each key of one object found in the other proves the key sets equal, so one
    // pass is enough.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto f = b.find(it.key());
      if (f == b.end() || !same_value(it.value(), *f)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    // Array order does count, since the order of command arguments carries meaning.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!same_value(a[i], b[i])) return false;
    return true;
  }
  // Numbers of different JSON types are compared as doubles, so 120000 and 120000.0 are equal and
  // a host that rewrites the number in another form does not make the entry look changed.
  if (a.is_number() && b.is_number() && a.type() != b.type()) return a.get<double>() == b.get<double>();
  return a == b;
}

// Builds the exact object that is written and that connected later compares with. Adding a field
// here makes entries written earlier count as not connected until they are written again.
Json entry_for(Shape shape, const Launch& launch, const Json& env) {
  Json e = Json::object();
  if (shape != Shape::Plain) e["type"] = "stdio";
  e["command"] = launch.command;
  e["args"] = launch.args;
  e["env"] = env;
  if (shape == Shape::ZCode) {
    e["enabled"] = true;
    e["timeoutMs"] = 120000;
  }
  return e;
}

// A value of another type under the key, or none at all, is replaced by an empty object. Without
// this, indexing into a string or number below would throw.
void ensure_object(Json& parent, const char* key) {
  if (!parent[key].is_object()) parent[key] = Json::object();
}

// Replaces our entry as a whole instead of merging into it, so fields left from an earlier entry
// vanish. Other servers in the same container are kept.
void set_entry(Json& doc, const Target& t, const Json& entry) {
  if (t.shape == Shape::ZCode) {
    ensure_object(doc, "features");
    // The switch is turned on together with the entry; drop_entry removes only the entry and
    // leaves the switch as it is.
    doc["features"]["mcp"] = true;
    ensure_object(doc, "mcp");
    ensure_object(doc["mcp"], "servers");
    doc["mcp"]["servers"][ENTRY] = entry;
    return;
  }
  ensure_object(doc, t.container.c_str());
  doc[t.container][ENTRY] = entry;
}

// Walks down with find and creates nothing on the way. A document without our entry therefore
// stays equal to its original, and merge_json_file reports the step as skipped without writing.
void drop_entry(Json& doc, const Target& t) {
  Json* box = nullptr;
  if (t.shape == Shape::ZCode) {
    auto m = doc.find("mcp");
    if (m != doc.end() && m->is_object()) {
      auto s = m->find("servers");
      if (s != m->end() && s->is_object()) box = &*s;
    }
  } else {
    auto c = doc.find(t.container);
    if (c != doc.end() && c->is_object()) box = &*c;
  }
  if (box) box->erase(ENTRY);
}

// The parsed object of a configuration file: nothing for a missing file, an
// error text (kind) when it cannot be read or parsed, or a non-object flag.
struct ReadDoc {
  bool exists = false;
  // Set for a missing file, a blank file and a parsed object; empty whenever error_kind or
  // not_object is set. Check those two before using it.
  std::optional<Json> doc;
  std::string error_kind;  // read or parse failure
  bool not_object = false;
};

ReadDoc read_doc(const fs::path& path) {
  ReadDoc r;
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    // An empty object with exists still false lets a first connect create the file, and tells
    // merge_json_file that there is nothing to back up.
    r.doc = Json::object();
    return r;
  }
  r.exists = true;
  std::string text;
  try {
    text = atomicio::read_file(path);
  } catch (const std::exception& e) {
    r.error_kind = "read_error: " + std::string(e.what());
    return r;
  }
  // Drops a UTF-8 byte order mark before parsing. A file that is rewritten loses the mark, while
  // its backup, copied from the raw bytes, keeps it.
  if (core::starts_with(text, "\xEF\xBB\xBF")) text.erase(0, 3);
  if (!core::is_utf8(text)) {
    r.error_kind = "not_utf8";
    return r;
  }
  // A blank file counts as an empty object, not as a syntax error, so it can be filled in. Since
  // exists is true, it is still backed up first.
  if (core::trim(text).empty()) {
    r.doc = Json::object();
    return r;
  }
  try {
    Json v = core::parse_json(text);
    if (!v.is_object()) {
      r.not_object = true;
      return r;
    }
    r.doc = std::move(v);
  } catch (const std::exception&) {
    r.error_kind = "json_syntax";
  }
  return r;
}

// Looks up our entry without changing anything. A missing or unreadable file, a container of the
// wrong type and an absent entry all give nullopt, so the caller cannot tell them apart.
std::optional<Json> current_entry(const Target& t) {
  ReadDoc r = read_doc(t.file);
  if (!r.exists || !r.doc) return std::nullopt;
  const Json* box = nullptr;
  if (t.shape == Shape::ZCode) {
    const Json* m = core::json_member(*r.doc, "mcp");
    if (m && m->is_object()) box = core::json_member(*m, "servers");
  } else {
    box = core::json_member(*r.doc, t.container.c_str());
  }
  if (!box || !box->is_object()) return std::nullopt;
  const Json* e = core::json_member(*box, ENTRY);
  if (!e || !e->is_object()) return std::nullopt;
  return *e;
}

// Local time down to the second, such as 20250131-094502, so backup names sort by age.
std::string backup_stamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// Trims before cutting, so that trailing blank lines do not use up the allowed length.
std::string tail(const std::string& s, size_t n) { return core::utf8_suffix(core::trim(s), n); }

bool step_ok(const Json& s) { return core::json_bool(s, "ok"); }
bool step_skipped(const Json& s) { return core::json_bool(s, "skipped"); }

// ------------------------------------------------------------ Claude Code

std::optional<std::vector<std::string>> claude_argv() {
  // Finds the words that start the claude program, not always a single one. The result is never an
  // empty vector, which run_claude relies on when it takes prog.back().
  const auto* agent = ai_agents::get_agent("claude");
  if (!agent) return std::nullopt;
  auto r = ai_agents::resolve(*agent, false);
  if (!r.argv || r.argv->empty()) return std::nullopt;
  return r.argv;
}

// Returns the exit code with standard output followed by standard error. A program that did not
// start and one that ran out of time both give 127 with the reason as text, so callers need only
// compare with zero.
std::pair<int, std::string> run_claude(const std::vector<std::string>& prog, const std::vector<std::string>& args,
                                       int timeout_s) {
  core::SpawnOptions o;
  o.argv = prog;
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = ai_agents::spawn_env(prog.back());
  // With no input attached, a command that asks a question reads end of file instead of waiting
  // for the time-out.
  o.stdin_mode = core::Stdio::Null;
  auto r = core::run_process(o, std::chrono::seconds(timeout_s));
  if (!r.started) return {127, r.start_error};
  if (r.timed_out) return {127, "超过 " + std::to_string(timeout_s) + "s 没有返回"};
  return {r.status, core::decode_utf8_lossy(r.out) + core::decode_utf8_lossy(r.err)};
}

// A nullopt means the list could not be had, which is different from an empty list.
std::optional<std::string> claude_mcp_list(const std::vector<std::string>& prog) {
  auto [rc, out] = run_claude(prog, {"mcp", "list"}, 60);
  if (rc != 0) return std::nullopt;
  return out;
}

bool claude_plugin_provides(const std::vector<std::string>& prog) {
  auto out = claude_mcp_list(prog);
  return out && out->find("plugin:quorvel:quorvel") != std::string::npos;
}

// Asks the command line, as there is no file to compare, and so sees only the name and not whether
// the command or environment still match. The colon is part of the prefix: a server called
// quorvel-x does not count.
bool claude_registered() {
  auto prog = claude_argv();
  if (!prog) return false;
  auto out = claude_mcp_list(*prog);
  if (!out) return false;
  for (const auto& line : core::split(*out, '\n')) {
    std::string t = core::trim(line);
    if (core::starts_with(t, "quorvel:") || core::starts_with(t, "plugin:quorvel:quorvel:")) return true;
  }
  return false;
}

// Registers by removing and adding again, because the old registration may carry another path or
// environment. Called by connect through claude_connect and by the migration of an old root.
Json claude_register_steps(const std::vector<std::string>& prog, const Launch& launch, const Json& env) {
  Json steps = Json::array();
  steps.push_back(make_step("detect", true, false, core::join(prog, " ")));
  auto [lrc, lout] = run_claude(prog, {"mcp", "list"}, 120);
  if (lrc == 0 && lout.find("plugin:quorvel:quorvel") != std::string::npos) {
    // The plug-in already supplies the server, so a second registration would duplicate it. The
    // function connect recognises this case by comparing this detail text literally; the two
    // strings must stay identical.
    steps.push_back(make_step("register", true, true, "已通过 Quorvel 插件接入"));
    return steps;
  }
  // The result is ignored on purpose: removal fails when nothing was registered, and that is the
  // normal first run. It has to come before the add so that the name is free.
  run_claude(prog, {"mcp", "remove", "--scope", "user", ENTRY}, 120);
  std::vector<std::string> add = {"mcp", "add", "--scope", "user", ENTRY};
  for (auto it = env.begin(); it != env.end(); ++it) {
    add.push_back("-e");
    // Each variable becomes a pair of arguments, for example -e and
    // QUORVEL_MCP_ROOTS=/home/u/proj. Strings go in bare, because dump would put quotes around
    // them.
    add.push_back(it.key() + "=" + (it.value().is_string() ? it.value().get<std::string>() : it.value().dump()));
  }
  // Ends the options, so that the launch command and its arguments are not read as options of
  // claude itself.
  add.push_back("--");
  add.push_back(launch.command);
  add.insert(add.end(), launch.args.begin(), launch.args.end());
  auto [rc, out] = run_claude(prog, add, 120);
  if (rc == 0) steps.push_back(make_step("register", true, false, tail(out, 300)));
  else steps.push_back(make_step("register", false, false, tail(out, 300), "host_cli_failed"));
  return steps;
}

Json claude_connect(const Launch& launch, const Json& env) {
  auto prog = claude_argv();
  // A missing program is a failure here but a skipped success in claude_disconnect, where it means
  // there is nothing to undo.
  if (!prog) return Json::array({make_step("detect", false, false, "没找到 claude 命令", "host_not_installed")});
  return claude_register_steps(*prog, launch, env);
}

Json claude_disconnect() {
  auto prog = claude_argv();
  if (!prog) return Json::array({make_step("detect", true, true, "没找到 claude 命令，无可断开")});
  auto [rc, out] = run_claude(*prog, {"mcp", "remove", "--scope", "user", ENTRY}, 120);
  // A non-zero exit marks the step as skipped rather than failed, so disconnecting a host that was
  // never registered still succeeds.
  return Json::array({make_step("unregister", true, rc != 0, tail(out, 300))});
}

// ------------------------------------------------------------ writing hosts

Json write_host(const std::string& host, const Launch& launch, const Json& env) {
  if (host == "claude-code") return claude_connect(launch, env);
  const FileHost* h = file_host(host);
  Json steps = Json::array();
  if (!h) return steps;
  // Checked before any write; otherwise merge_json_file would create a configuration folder for an
  // application that is not there, and installed would then report it as present.
  if (h->presence().empty()) {
    steps.push_back(make_step("detect", false, false, "", "host_not_installed"));
    return steps;
  }
  bool all_ok = true;
  // A failed target does not stop the loop: the remaining files are still written, and each
  // outcome has its own step.
  for (const auto& t : h->targets()) {
    Json entry = entry_for(t.shape, launch, env);
    Json s = merge_json_file(t.file, [&](Json& doc) { set_entry(doc, t, entry); }, "config");
    all_ok = all_ok && step_ok(s);
    steps.push_back(std::move(s));
  }
  if (h->trust && all_ok) {
    // The approval is stored under the hash of the launch, two colons and the entry name. It is
    // written only after all entries succeeded, so no approval is recorded for an entry that is
    // not in place.
    std::string key = workbuddy_trust_hash(launch, env) + "::" + ENTRY;
    steps.push_back(merge_json_file(home() / ".workbuddy" / "mcp-approvals.json",
                                    [&](Json& doc) {
                                      // An existing approval keeps its time. Refreshing it would
                                      // change the file at each connect, making a backup every
                                      // time and reporting a change where there is none.
                                      if (!doc.contains(key)) doc[key] = core::now_ms();
                                    },
                                    "trust"));
  }
  return steps;
}

Json skill_step(const hostskills::SkillResult& r) {
  Json s = make_step("skill", r.ok, r.skipped, r.detail, r.error_code);
  s["skill"] = r.state;
  return s;
}

// An empty array of steps counts as ok, which is why callers add a skipped step when there was
// nothing to do.
Json result_of(const std::string& host, const std::string& action, Json steps) {
  bool ok = std::all_of(steps.begin(), steps.end(), [](const Json& s) { return step_ok(s); });
  Json r{{"ok", ok}, {"host", host}, {"action", action}, {"steps", std::move(steps)}};
  return r;
}

// Does nothing on success. A state set earlier, such as not_installed, is kept, and the first
// failed step alone supplies the code, with "failed" when it has none.
void finish_failure(Json& r) {
  if (core::json_bool(r, "ok")) return;
  if (!r.contains("state")) r["state"] = "failed";
  std::string code = "failed";
  for (const auto& s : r["steps"])
    if (!step_ok(s)) {
      code = core::json_str(s, "error_code", "failed");
      if (code.empty()) code = "failed";
      break;
    }
  r["error_code"] = code;
}

// ------------------------------------------------------------ state file

void save_state(const Json& state) {
  // Whatever this throws is swallowed by the callers, so a state file that cannot be written does
  // not turn a finished operation into a failure.
  atomicio::write_bytes(state_path(), atomicio::dumps_json(state, 2) + "\n");
}

// The version is read from the name of the plug-in's folder. A name that does not parse as a
// version gives nullopt, the same as no plug-in.
std::optional<std::string> codex_plugin_version() {
  try {
    auto dir = codexinstall::installed_plugin_dir();
    if (!dir) return std::nullopt;
    std::string name = dir->filename().string();
    if (!pluginmanifest::semver(name)) return std::nullopt;
    return name;
  } catch (...) {
    return std::nullopt;
  }
}

// False when either version does not parse, so an upgrade is never started on a guess.
bool older_than_engine(const std::string& v) {
  auto a = pluginmanifest::semver(v), b = pluginmanifest::semver(brand::VERSION);
  return a && b && *a < *b;
}

// The two variables are read differently. The first disables checks with any non-empty value, even
// 0; the second needs exactly 1, true, yes or on, in lower case, apart from surrounding blanks.
bool update_checks_disabled() {
  if (auto v = core::env_nonempty("QUORVEL_NO_UPDATE_CHECK")) return true;
  if (auto v = core::env_get("QUORVEL_DISABLE_UPDATE_CHECK")) {
    std::string t = core::trim(*v);
    if (t == "1" || t == "true" || t == "yes" || t == "on") return true;
  }
  return false;
}

// Passes over failed steps that carry no code, unlike finish_failure. With failures coded "" and
// then "x", this returns "x" while finish_failure settles on "failed".
Json first_failed_code(const Json& steps, const std::string& fallback) {
  for (const auto& s : steps)
    if (!step_ok(s)) {
      std::string c = core::json_str(s, "error_code");
      if (!c.empty()) return c;
    }
  return fallback;
}

// Sets row["plugin"] to the reason it stopped or to the outcome. The checks run from cheap to
// costly, and only the value "failed" makes sync report an error.
void sync_codex_plugin(Json& row, bool upgrade_plugins) {
  if (!upgrade_plugins) {
    row["plugin"] = "not_requested";
    return;
  }
  if (update_checks_disabled()) {
    row["plugin"] = "disabled";
    return;
  }
  auto before = codex_plugin_version();
  // A version that cannot be read also ends here as "current", only without a version field.
  if (!before || !older_than_engine(*before)) {
    row["plugin"] = "current";
    if (before) row["version"] = *before;
    return;
  }
  Json state = load_state();
  const Json& failed = core::json_at(core::json_at(state, "plugin_update_failed"), "codex");
  const Json& at = core::json_at(failed, "at");
  double now = core::now_seconds();
  // A failure recorded at 1000000 blocks attempts until 1086400. A negative age, which appears
  // when the clock was set back, does not block, or a time in the future could hold upgrades off
  // for long.
  if (at.is_number() && now - at.get<double>() >= 0 && now - at.get<double>() < PLUGIN_BACKOFF_S) {
    row["plugin"] = "backoff";
    return;
  }
  // Somebody else holding the lock is not a failure: nothing is recorded, so the next sync may try
  // at once.
  if (codexinstall::probe_marketplace_lock() == codexinstall::LockProbe::Busy) {
    row["plugin"] = "busy";
    return;
  }
  codexinstall::PipelineResult res;
  try {
    res = codexinstall::run_pipeline(true, true);
  } catch (const std::exception& e) {
    res.ok = false;
    // An exception is turned into a failed step, so that both kinds of failure take the same path
    // to the back-off record below.
    res.steps = Json::array({make_step("codex", false, false, tail(e.what(), 200), "codex_upgrade_failed")});
  }
  // Read again because the pipeline can take long, and saving the copy from before would undo what
  // another process wrote meanwhile.
  state = load_state();
  if (res.ok) {
    if (state["plugin_update_failed"].is_object()) {
      state["plugin_update_failed"].erase("codex");
      // Other plug-ins' records are kept; the container goes only when the last one has been
      // removed.
      if (state["plugin_update_failed"].empty()) state.erase("plugin_update_failed");
    }
    try {
      save_state(state);
    } catch (...) {
    }
    row["plugin"] = "upgraded";
    row["from"] = *before;
    auto after = codex_plugin_version();
    row["to"] = after ? Json(*after) : Json(nullptr);
    return;
  }
  Json code = first_failed_code(res.steps, "codex_upgrade_failed");
  if (!state["plugin_update_failed"].is_object()) state["plugin_update_failed"] = Json::object();
  // The time was taken before the pipeline ran, so the day of back-off counts from the start of
  // the attempt.
  state["plugin_update_failed"]["codex"] = Json{{"at", now}, {"error_code", code}};
  try {
    save_state(state);
  } catch (...) {
  }
  row["plugin"] = "failed";
  row["error_code"] = code;
}

}  // namespace

const std::vector<std::string>& host_ids() {
  static const std::vector<std::string> ids = {"codex", "claude-code", "cursor", "vscode", "trae",
                                               "zcode", "workbuddy", "claude-desktop", "antigravity"};
  return ids;
}

// Expects quorvel-cli beside the running executable and gives nullopt when it is not there. The
// path is made absolute because hosts start it from their own working folder.
std::optional<Launch> mcp_launch() {
  fs::path self = core::self_executable();
  std::string ext = self.extension().string() == ".exe" ? ".exe" : "";
  fs::path cli = self.parent_path() / (std::string("quorvel-cli") + ext);
  std::error_code ec;
  if (!fs::is_regular_file(cli, ec)) return std::nullopt;
  return Launch{fs::absolute(cli).string(), {"mcp"}};
}

// Returns the resolved folder, or nullopt and a reason to show. It changes nothing, so connect can
// call it before its first write.
RootCheck check_project_root(const std::string& path) {
  if (path.empty()) return {std::nullopt, "没有选文件夹"};
  std::string p = ap::expand_home(path);
  if (!fs::path(p).is_absolute()) return {std::nullopt, "要绝对路径"};
  std::error_code ec;
  // Resolves links first, so the later tests see the real folder: a link to the home folder is
  // refused like the home folder itself.
  fs::path real = fs::canonical(p, ec);
  if (ec) return {std::nullopt, "文件夹不存在"};
  if (!fs::is_directory(real, ec)) return {std::nullopt, "不是文件夹"};
  // The path ends up in a variable that holds a list of folders. One that contains the separator
  // would be read as two different roots.
  const std::string sep(1, ap::list_sep());
  if (real.string().find(sep) != std::string::npos)
    return {std::nullopt, "文件夹路径里不能有「" + sep + "」（它在授权里是多个目录的分隔符），请换一个文件夹或改名"};
  fs::path h = fs::weakly_canonical(home(), ec);
  bool too_wide = real == real.root_path();
  if (!too_wide && !h.empty()) {
    // The home folder itself, or any folder above it.
    auto rel = h.lexically_relative(real);
    // With home /home/u, the folder /home gives "u" and /home/u gives ".", both too wide;
    // /home/u/proj gives "..", which is accepted. An empty result means the paths share no root,
    // so the folder cannot contain the home folder.
    too_wide = !rel.empty() && *rel.begin() != "..";
  }
  if (too_wide) return {std::nullopt, "不能是整个主目录或磁盘根目录，请选一个具体的项目文件夹"};
  return {real.string(), ""};
}

// A chosen root takes precedence for all hosts. The value without a root is also what connected
// expects to find, so a change here affects the recognition of existing entries.
Json env_for(const std::string& host, const std::optional<std::string>& root) {
  if (root) return Json{{"QUORVEL_MCP_ROOTS", *root}};
  if (host == "vscode" || host == "workbuddy" || host == "claude-code") return Json::object();
  return Json{{"QUORVEL_MCP_SCOPE", "local"}};
}

// Empty detail and code are left out of the object, so readers have to allow for the missing keys,
// as json_str does.
Json make_step(const std::string& name, bool ok, bool skipped, const std::string& detail, const std::string& code) {
  Json s{{"step", name}, {"ok", ok}, {"skipped", skipped}};
  if (!detail.empty()) s["detail"] = detail;
  if (!code.empty()) s["error_code"] = code;
  return s;
}

// The one way configuration files are changed here. It reports each failure as a step instead of
// throwing on bad content, and never rewrites a file it could not parse, since that would lose the
// user's other settings.
Json merge_json_file(const fs::path& path, const std::function<void(Json&)>& change, const std::string& what) {
  const std::string shown = path.string();
  ReadDoc r = read_doc(path);
  if (!r.error_kind.empty())
    return make_step(what, false, false, shown + "：读不懂（" + r.error_kind + "），没有改它", "config_unreadable");
  if (r.not_object) return make_step(what, false, false, shown + "：顶层不是对象，没有改它", "config_unreadable");
  // The change runs on a copy, so the original remains for the comparison that follows.
  Json changed = *r.doc;
  change(changed);
  // Nothing to change means no write and no backup, and the user's own formatting survives.
  if (same_value(changed, *r.doc)) return make_step(what, true, true, shown);
  std::string backup;
  try {
    core::makefolders::make(path.parent_path());
    if (r.exists) {
      // The backup copies the bytes as they are, including comments on layout such as spacing that
      // the rewrite loses. It comes before the write, so if it throws, the original has not been
      // touched.
      backup = shown + ".quorvel-backup-" + backup_stamp();
      atomicio::write_bytes(backup, atomicio::read_file(path), std::nullopt, false);
    }
    // A linked configuration file stays a link: the file behind it changes.
    fs::path target = path;
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(path, ec))) target = fs::weakly_canonical(path);
    atomicio::write_bytes(target, atomicio::dumps_json(changed, 2) + "\n");
  } catch (const std::exception& e) {
    return make_step(what, false, false, shown + "：" + e.what(), "config_write_failed");
  }
  return make_step(what, true, false, backup.empty() ? shown : shown + "（备份：" + backup + "）");
}

// Arguments and variable names are sorted, so their order has no effect, and variable values are
// left out. A command /opt/quorvel-cli with the argument mcp and one variable hashes
// "/opt/quorvel-cli|mcp|QUORVEL_MCP_ROOTS". Another project folder therefore keeps the approval,
// whereas going from no variables to one needs a new approval.
std::string workbuddy_trust_hash(const Launch& launch, const Json& env) {
  std::vector<std::string> args = launch.args;
  std::sort(args.begin(), args.end());
  std::vector<std::string> names;
  if (env.is_object())
    for (auto it = env.begin(); it != env.end(); ++it) names.push_back(it.key());
  std::sort(names.begin(), names.end());
  return core::sha256_hex(launch.command + "|" + core::join(args, ",") + "|" + core::join(names, ","));
}

// Decides whether an entry found in a file is the one we would write now. The environment is the
// one loose part: an entry with just QUORVEL_MCP_ROOTS passes whatever folder it names, because
// connected does not know which one the user chose.
bool same_launch(const Json& found, const Json& wanted) {
  if (!found.is_object() || !wanted.is_object()) return false;
  const Json& fenv = core::json_at(found, "env");
  bool env_ok = same_value(fenv, core::json_at(wanted, "env")) ||
                (fenv.is_object() && fenv.size() == 1 && fenv.contains("QUORVEL_MCP_ROOTS"));
  if (!env_ok || found.contains("env") != wanted.contains("env")) return false;
  std::set<std::string> fk, wk;
  for (auto it = found.begin(); it != found.end(); ++it) fk.insert(it.key());
  for (auto it = wanted.begin(); it != wanted.end(); ++it) wk.insert(it.key());
  // The fields must be the same set, so an entry to which something was added by hand does not
  // count as ours.
  if (fk != wk) return false;
  for (const auto& k : wk)
    if (k != "env" && !same_value(found[k], wanted[k])) return false;
  return true;
}

// File-based hosts count as installed when their folder exists, the other two when their program
// can be found. Exceptions from the codex search mean no, so that one host cannot break the whole
// list.
bool installed(const std::string& host) {
  if (const FileHost* h = file_host(host)) return !h->presence().empty();
  if (host == "claude-code") return claude_argv().has_value();
  if (host == "codex") {
    try {
      return codexinstall::find_codex().path.has_value();
    } catch (...) {
      return false;
    }
  }
  return false;
}

bool connected(const std::string& host, const std::optional<Launch>& launch) {
  if (host == "codex") {
    try {
      return codexinstall::installed_plugin_dir().has_value();
    } catch (...) {
      return false;
    }
  }
  if (host == "claude-code") return claude_registered();
  const FileHost* h = file_host(host);
  // Without a launch there is nothing to compare a file entry with. Codex and claude-code were
  // answered above and do not need it.
  if (!h || !launch) return false;
  auto targets = h->targets();
  if (targets.empty()) return false;
  Json env = env_for(host, std::nullopt);
  for (const auto& t : targets) {
    auto e = current_entry(t);
    // One target that lacks the entry or has an outdated one is enough for a no; connecting again
    // then repairs it.
    if (!e || !same_launch(*e, entry_for(t.shape, *launch, env))) return false;
  }
  return true;
}

// Starts the server with the launch and environment just written, sends a short MCP conversation
// and checks the replies, so connect reports a server that really answers and not merely a saved
// entry.
Json health(const Launch& launch, const Json& env) {
  core::SpawnOptions o;
  o.argv = {launch.command};
  o.argv.insert(o.argv.end(), launch.args.begin(), launch.args.end());
  core::Environment e = core::current_environment();
  // Laid over the current environment, so the server still gets PATH and the like; values that are
  // not strings are left out.
  for (auto it = env.begin(); it != env.end(); ++it)
    if (it.value().is_string()) e[it.key()] = it.value().get<std::string>();
  o.env = e;
  // Three messages, one on each line. The middle one is a notification without an id and gets no
  // reply, so the tool list is the reply with id 2.
  std::string input =
      core::dump_json(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"},
                           {"params", {{"protocolVersion", "2025-06-18"}, {"capabilities", Json::object()},
                                       {"clientInfo", {{"name", "quorvel-hosts"}, {"version", "1"}}}}}}) +
      "\n" + core::dump_json(Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}) + "\n" +
      core::dump_json(Json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}}) + "\n";
  auto fail = [](const std::string& why) {
    return make_step("health", false, false, core::utf8_prefix(why, 300), "server_health_failed");
  };
  // The whole input is supplied at the start and the output is examined only after the process has
  // ended, within 180 seconds.
  auto r = core::run_process(o, std::chrono::seconds(180), input);
  if (!r.started) return fail(r.start_error);
  if (r.timed_out) return fail("超过 180s 没有返回");
  std::map<std::string, Json> replies;
  for (const auto& line : core::split(r.out, '\n')) {
    if (core::trim(line).empty()) continue;
    auto v = core::try_parse_json(line);
    // Standard output is the protocol channel, so one stray line of text there fails the check
    // even if all replies are right.
    if (!v || !v->is_object()) return fail("标准输出里有不是 JSON 对象的一行：" + core::decode_utf8_lossy(line));
    // Keyed by the id's JSON text: the number 2 becomes 2 without quotes, while a string id would
    // keep its quotes and not match the lookup below.
    if (v->contains("id")) replies[(*v)["id"].dump()] = *v;
  }
  std::set<std::string> names;
  if (auto it = replies.find("2"); it != replies.end())
    for (const auto& t : core::json_at(core::json_at(it->second, "result"), "tools"))
      if (auto n = core::json_text(t, "name")) names.insert(*n);
  // A missing reply, an error reply and an empty tool list all leave this name absent, so one test
  // covers them. The end of standard error is then the best explanation available.
  if (!names.count("quorvel_open_figure"))
    return make_step("health", false, false, core::utf8_suffix(core::decode_utf8_lossy(r.err), 300),
                     "server_health_failed");
  return make_step("health", true, false, std::to_string(names.size()) + " 个工具");
}

// Validates first and writes afterwards: the host, the server program and the project root are all
// checked before a file-based host or claude-code is touched. Skill and health check follow only
// once the entry is in place.
Json connect(const std::string& host, const std::optional<std::string>& project_root) {
  if (!known(host)) {
    Json r = result_of(host, "connect", Json::array({make_step("host", false, false, "", "unknown_host")}));
    finish_failure(r);
    return r;
  }
  if (host == "codex") {
    auto res = codexinstall::run_pipeline(true, false);
    Json steps = res.steps;
    // When the pipeline failed without giving any code, a step that has one is added, so the
    // result still names a cause.
    if (!res.ok && first_failed_code(steps, "").get<std::string>().empty())
      steps.push_back(make_step("codex", false, false, "", "codex_install_failed"));
    Json r = result_of(host, "connect", steps);
    // The pipeline's own verdict replaces the one derived from the steps, and must do so before
    // finish_failure reads it.
    r["ok"] = res.ok;
    if (res.ok) {
      // A step that passed without being skipped has altered something, and the host sees that
      // only in a new session.
      bool change = std::any_of(steps.begin(), steps.end(), [](const Json& s) { return step_ok(s) && !step_skipped(s); });
      r["state"] = change ? "needs_new_session" : "connected";
    }
    finish_failure(r);
    return r;
  }
  auto launch = mcp_launch();
  if (!launch) {
    Json r = result_of(host, "connect",
                       Json::array({make_step("server", false, false, "这份 Quorvel 里没有 MCP 服务端", "mcp_server_not_bundled")}));
    finish_failure(r);
    return r;
  }
  Json steps = Json::array();
  std::optional<std::string> root;
  if (project_root) {
    RootCheck c = check_project_root(*project_root);
    if (!c.folder) {
      Json r = result_of(host, "connect",
                         Json::array({make_step("project_root", false, false, c.reason, "project_root_rejected")}));
      r["project_root"] = *project_root;
      finish_failure(r);
      return r;
    }
    root = c.folder;
    // Marked as skipped so that it does not count as a change further down.
    steps.push_back(make_step("project_root", true, true, *root));
  }
  Json env = env_for(host, root);
  for (auto& s : write_host(host, *launch, env)) steps.push_back(s);
  bool not_installed = std::any_of(steps.begin(), steps.end(), [](const Json& s) {
    return core::json_str(s, "error_code") == "host_not_installed";
  });
  if (not_installed) {
    Json r = result_of(host, "connect", steps);
    // For claude-code no state is set here, so finish_failure gives it "failed".
    if (host != "claude-code") r["state"] = "not_installed";
    if (root) r["project_root"] = *root;
    finish_failure(r);
    return r;
  }
  bool entry_ok = std::all_of(steps.begin(), steps.end(), [](const Json& s) { return step_ok(s); });
  bool skill_failed = false;
  if (entry_ok) {
    // Matches the text set in claude_register_steps. When the plug-in supplies the server, no
    // separate skill is installed.
    bool via_plugin = std::any_of(steps.begin(), steps.end(), [](const Json& s) {
      return core::json_str(s, "step") == "register" && core::json_str(s, "detail") == "已通过 Quorvel 插件接入";
    });
    if (!via_plugin) {
      auto sk = hostskills::install_skill(host, false);
      skill_failed = !sk.ok;
      steps.push_back(skill_step(sk));
    }
    // Runs even when the skill failed, since the server entry is independent of it.
    steps.push_back(health(*launch, env));
  }
  // The health step is left out because it passes unskipped on each good run and would make an
  // unchanged connect ask for a new session.
  bool change = std::any_of(steps.begin(), steps.end(), [](const Json& s) {
    return core::json_str(s, "step") != "health" && step_ok(s) && !step_skipped(s);
  });
  Json r = result_of(host, "connect", steps);
  if (root) r["project_root"] = *root;
  // If the skill failed although the entry steps passed, mcp_connected records that the entry
  // itself is in place.
  if (core::json_bool(r, "ok")) r["state"] = change ? "needs_new_session" : "connected";
  else if (entry_ok && skill_failed) r["mcp_connected"] = true;
  finish_failure(r);
  return r;
}

// Installs the skill with the overwrite flag that connect leaves off, and touches no server entry.
// A project root is refused, as nothing here could apply it.
Json overwrite_skill(const std::string& host, const std::optional<std::string>& project_root) {
  Json steps = Json::array();
  if (!known(host) || !hostskills::supports(host)) steps.push_back(make_step("host", false, false, "", "unknown_host"));
  else if (project_root) steps.push_back(make_step("project_root", false, false, "", "project_root_rejected"));
  else steps.push_back(skill_step(hostskills::install_skill(host, true)));
  Json r = result_of(host, "connect", steps);
  if (core::json_bool(r, "ok")) r["state"] = "needs_new_session";
  finish_failure(r);
  return r;
}

Json disconnect(const std::string& host) {
  Json steps = Json::array();
  if (!known(host)) {
    steps.push_back(make_step("host", false, false, "", "unknown_host"));
  } else if (host == "codex") {
    steps = codexinstall::uninstall_steps();
  } else if (host == "claude-code") {
    steps = claude_disconnect();
  } else {
    // Not null here: the id is known and the two hosts without a table row were handled above.
    // This depends on host_ids and file_hosts listing the same hosts.
    const FileHost* h = file_host(host);
    for (const auto& t : h->targets()) {
      std::error_code ec;
      // A missing file adds no step; if that holds for all targets, the line after the loop
      // reports one skipped step.
      if (!fs::exists(t.file, ec)) continue;
      steps.push_back(merge_json_file(t.file, [&](Json& doc) { drop_entry(doc, t); }, "config"));
    }
    if (steps.empty()) steps.push_back(make_step("config", true, true, "本来就没接入"));
  }
  // The skill is removed even if an entry could not be. Codex is left out, its skills being part
  // of the plug-in.
  if (known(host) && host != "codex" && hostskills::supports(host)) {
    auto rm = hostskills::remove_skill(host);
    // Having had no skill at all is not worth a step; a failed removal is still reported.
    if (!(rm.state == "none" && rm.ok)) steps.push_back(skill_step(rm));
  }
  Json r = result_of(host, "disconnect", steps);
  if (core::json_bool(r, "ok")) r["state"] = "disconnected";
  finish_failure(r);
  return r;
}

fs::path state_path() { return config::config_dir() / "hosts.json"; }

// A missing, unreadable or damaged file gives an empty object, so callers need no error path, and
// the next save replaces the damaged content.
Json load_state() {
  auto text = atomicio::try_read_file(state_path());
  if (!text) return Json::object();
  auto v = core::try_parse_json(*text);
  if (!v || !v->is_object()) return Json::object();
  return *v;
}

// Moves hosts from the one project root formerly kept in the state file to entries without a root.
// Without a launch it does nothing and leaves the record for a later run.
Json migrate_legacy_root(const std::optional<Launch>& launch) {
  Json steps = Json::array();
  Json state = load_state();
  auto old = core::json_text(state, "project_root");
  if (!old || !launch) return steps;
  Json old_env{{"QUORVEL_MCP_ROOTS", *old}};
  for (const auto& h : file_hosts()) {
    if (h.presence().empty()) continue;
    bool matches = false;
    for (const auto& t : h.targets()) {
      auto e = current_entry(t);
      // Only an entry that equals exactly what the old root would have produced is replaced; one
      // with a different root or edited by hand stays. A single match rewrites all files of that
      // host.
      if (e && same_value(*e, entry_for(t.shape, *launch, old_env))) matches = true;
    }
    if (matches)
      for (auto& s : write_host(h.id, *launch, env_for(h.id, std::nullopt))) steps.push_back(s);
  }
  if (auto prog = claude_argv()) {
    if (auto out = claude_mcp_list(*prog)) {
      bool user_level = false;
      // Lines of the plug-in begin with "plugin:" and do not match, so only a direct registration
      // is renewed.
      for (const auto& line : core::split(*out, '\n'))
        if (core::starts_with(core::trim(line), "quorvel:")) user_level = true;
      if (user_level)
        for (auto& s : claude_register_steps(*prog, *launch, env_for("claude-code", std::nullopt))) steps.push_back(s);
    }
  }
  // Removing this key ends the migration: the next run finds no old root and returns at once. The
  // value is kept under another name.
  state.erase("project_root");
  state["migrated_project_root"] = *old;
  try {
    save_state(state);
  } catch (...) {
    // The entries are rewritten already; the next list tries the record again.
  }
  return steps;
}

Json list_hosts() {
  auto launch = mcp_launch();
  // Has to come before the loop, so that connected already sees the rewritten entries.
  migrate_legacy_root(launch);
  Json rows = Json::array();
  for (const auto& id : host_ids()) {
    bool inst = installed(id);
    // Only installed hosts are asked, which spares a child process for a host that is absent.
    bool conn = inst && connected(id, launch);
    Json row{{"id", id}, {"label", label_of(id)}, {"installed", inst}, {"connected", conn},
             {"skill", id == "codex" ? std::string("builtin") : hostskills::skill_state(id)}};
    if (conn && id == "codex") {
      if (auto v = codex_plugin_version()) {
        row["version"] = *v;
        if (older_than_engine(*v)) row["update"] = Json{{"latest", brand::VERSION}, {"how", "codex_plugin"}};
      }
    } else if (conn) {
      if (auto v = hostskills::installed_version(id)) row["version"] = *v;
    }
    rows.push_back(std::move(row));
  }
  return Json{{"ok", true}, {"action", "list"}, {"server", launch.has_value()}, {"hosts", rows}};
}

// Refreshes skills, and on request the Codex plug-in, for connected hosts. It never connects a
// host: one that is not connected gets a row that is still ok.
Json sync(bool upgrade_plugins) {
  auto launch = mcp_launch();
  Json rows = Json::array();
  bool all_ok = true;
  for (const auto& id : host_ids()) {
    Json row{{"id", id}, {"ok", true}};
    try {
      if (!installed(id) || !connected(id, launch)) {
        row["state"] = "not_connected";
      } else if (id == "codex") {
        row["state"] = "synced";
        row["skill"] = "builtin";
        sync_codex_plugin(row, upgrade_plugins);
        // The other values, such as backoff or busy, leave the row ok, because waiting is not an
        // error.
        if (core::json_str(row, "plugin") == "failed") {
          row["ok"] = false;
          row["state"] = "failed";
        }
      } else if (hostskills::builtin(id)) {
        row["state"] = "synced";
        row["skill"] = "builtin";
      } else if (!hostskills::supports(id)) {
        row["state"] = "synced";
        row["skill"] = "none";
      } else if (id == "claude-code" && claude_argv() && claude_plugin_provides(*claude_argv())) {
        row["state"] = "synced";
        row["skill"] = "plugin";
      } else {
        // Called without the overwrite flag; forcing is left to overwrite_skill.
        auto sk = hostskills::install_skill(id, false);
        row["ok"] = sk.ok;
        row["state"] = sk.ok ? "synced" : "failed";
        row["skill"] = sk.state;
        if (!sk.error_code.empty()) row["error_code"] = sk.error_code;
        if (!sk.ok && !sk.detail.empty()) row["detail"] = sk.detail;
      }
    } catch (const std::exception& e) {
      // Builds the row anew, so fields set before the exception do not linger, and the loop goes
      // on with the next host.
      row = Json{{"id", id}, {"ok", false}, {"state", "failed"}, {"error_code", "sync_failed"},
                 {"detail", core::utf8_suffix(e.what(), 200)}};
    }
    all_ok = all_ok && core::json_bool(row, "ok");
    rows.push_back(std::move(row));
  }
  return Json{{"ok", all_ok}, {"action", "sync"}, {"hosts", rows}};
}

// Returns 0 when the result is ok, 1 when it is not and 2 for wrong usage, in which case nothing
// has been run.
int cli(const std::vector<std::string>& args) {
  static const std::vector<std::string> actions = {"list", "connect", "disconnect", "sync"};
  auto usage = [](const std::string& why) {
    std::fputs("usage: quorvel-cli hosts {list,connect,disconnect,sync} [HOST] [--project-root DIR] "
               "[--force-skill] [--upgrade-plugins] [--json]\n",
               stderr);
    if (!why.empty()) std::fprintf(stderr, "quorvel-cli hosts: error: %s\n", why.c_str());
    return 2;
  };
  std::vector<std::string> pos;
  std::optional<std::string> project_root;
  bool force_skill = false, upgrade = false, as_json = false;
  // Options may stand before, between or after the action and host; whatever does not begin with a
  // dash is collected as positional.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--json") as_json = true;
    else if (a == "--force-skill") force_skill = true;
    else if (a == "--upgrade-plugins") upgrade = true;
    else if (a == "--project-root") {
      if (i + 1 >= args.size()) return usage("--project-root 要跟一个文件夹");
      project_root = args[++i];
    } else if (core::starts_with(a, "--project-root=")) project_root = a.substr(15);
    else if (core::starts_with(a, "-")) return usage("不认识的选项 " + a);
    else pos.push_back(a);
  }
  if (pos.empty() || std::find(actions.begin(), actions.end(), pos[0]) == actions.end() || pos.size() > 2)
    return usage(pos.empty() ? "" : "不认识的动作 " + pos[0]);
  const std::string action = pos[0];
  std::optional<std::string> host = pos.size() > 1 ? std::optional<std::string>(pos[1]) : std::nullopt;
  // Checked here for all actions, so an unknown host is a usage error with exit code 2 and not a
  // failed result.
  if (host && !known(*host)) return usage("不认识的宿主 " + *host);
  if ((action == "connect" || action == "disconnect") && !host) return usage("connect / disconnect 要指定宿主");
  Json r;
  if (action == "sync") r = sync(upgrade);
  else if (action == "list") r = list_hosts();
  else if (action == "connect" && force_skill) r = overwrite_skill(*host, project_root);
  else if (action == "connect") r = connect(*host, project_root);
  else r = disconnect(*host);
  if (as_json) {
    std::string s = core::dump_json(r) + "\n";
    std::fwrite(s.data(), 1, s.size(), stdout);
  } else {
    std::string out;
    // A result has either steps or hosts, so one of the two loops finds nothing to print.
    for (const auto& s : core::json_at(r, "steps")) {
      // Skipped is tested first, because a skipped step usually has ok set as well and would
      // otherwise show as passed.
      std::string mark = step_skipped(s) ? "跳过" : step_ok(s) ? "通过" : "失败";
      out += "[" + mark + "] " + core::json_str(s, "step") + ": " + core::json_str(s, "detail") + "\n";
    }
    for (const auto& row : core::json_at(r, "hosts")) {
      if (action == "sync") out += core::json_str(row, "id") + ": " + core::json_str(row, "state") + "\n";
      else
        out += core::json_str(row, "label") + ": " +
               (core::json_bool(row, "connected") ? "已接入" : core::json_bool(row, "installed") ? "可接入" : "未检测到") +
               "\n";
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
  }
  std::fflush(stdout);
  return core::json_bool(r, "ok") ? 0 : 1;
}

}  // namespace quorvel::aihosts::hostconnect

// The adapter base, the registry, discovery of the agent programs with
// their launch validation and version probes, the child environment and
// TOML quoting. The adapters live in ai_agents_<agent>.cpp.
#include "quorvel/ai/agents/agents.h"

#include "core/atomicio.h"
#include "core/strutil.h"
#include "quorvel/ai/agents/agentplatform.h"
#include "quorvel/ai/agents/managedcli.h"
#include "quorvel/base/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <regex>
#include <set>

namespace quorvel::ai_agents {

namespace fs = std::filesystem;
namespace ap = agentplatform;

namespace {

// stat follows symbolic links, so a link to a regular file counts as a file and a dangling link
// does not.
bool is_file(const std::string& p) {
  struct stat st {};
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
bool is_dir(const std::string& p) {
  struct stat st {};
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// The extension of a file name as Python's splitext gives it (a leading dot
// does not start one).
std::string extension_of(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  return name.substr(dot);
}

std::string first_line_cut(const std::string& text, size_t max_chars) {
  // Trimming before the cut skips leading blank lines, which would otherwise give an empty first
  // line.
  const std::string t = core::trim(text);
  if (t.empty()) return "";
  const size_t nl = t.find_first_of("\r\n");
  const std::string line = core::trim(nl == std::string::npos ? t : t.substr(0, nl));
  return core::utf8_prefix(line, max_chars);
}

}  // namespace

// Absent values are written as null, so the keys are there in every answer. The start command in
// argv is not part of it.
Json Resolution::to_public_json() const {
  Json out = Json::object();
  out["path"] = opt_json(path);
  out["version"] = opt_json(version);
  out["source"] = opt_json(source);
  out["broken_path"] = opt_json(broken_path);
  out["searched"] = searched;
  out["error"] = opt_json(error);
  out["readiness"] = Json{{"state", readiness.state}, {"detail", opt_json(readiness.detail)}};
  return out;
}

ReadinessResult AgentDefinition::readiness(const std::vector<std::string>&) const { return {}; }

std::optional<SpawnSpec> AgentDefinition::build_fix_command(const FixRunContext&) const { return std::nullopt; }

// ------------------------------------------------------------------ registry

const std::vector<const AgentDefinition*>& agents() {
  // Static objects live until the program ends, so the pointers handed out stay valid. The order
  // of the list is the order in which agent_ids and endpoint_agents report.
  static const CodexAgent codex;
  static const ClaudeAgent claude;
  static const std::vector<const AgentDefinition*> all = {&codex, &claude};
  return all;
}

namespace {
// get_agent finds these too, but agent_ids and endpoint_agents do not list them.
const std::vector<const AgentDefinition*>& internal_agents() {
  static const BuiltinAgent builtin;
  static const std::vector<const AgentDefinition*> all = {&builtin};
  return all;
}
}  // namespace

std::vector<std::string> agent_ids() {
  std::vector<std::string> out;
  for (const auto* a : agents()) out.push_back(a->id());
  return out;
}

const AgentDefinition* get_agent(std::string_view id) {
  for (const auto* a : agents())
    if (a->id() == id) return a;
  for (const auto* a : internal_agents())
    if (a->id() == id) return a;
  // An unknown id gives null, which the caller must check.
  return nullptr;
}

std::vector<std::string> endpoint_agents() {
  std::vector<std::string> out;
  for (const auto* a : agents())
    if (a->attr.endpoint_family) out.push_back(a->id());
  return out;
}

// ------------------------------------------------------------------ search locations

std::vector<SearchLocation> search_locations(const std::string& name) {
  // The order is a ranking: candidates walks the folders as listed, and resolve takes the first
  // program that starts.
  std::vector<SearchLocation> out;
  if (auto d = managedcli::bin_dir(name)) out.push_back({d->string(), "managed"});
  const std::string home = ap::home();
  auto under_home = [&](std::initializer_list<std::string_view> parts, const char* source) {
    // Without a known home the entry is dropped; joining to an empty folder would give a path
    // relative to the current directory.
    if (!home.empty()) out.push_back({ap::join(home, parts), source});
  };
  if (ap::windows()) {
    // The variable wins over the folder derived from home. With neither, the text is empty and the
    // in helper below skips those entries.
    const std::string appdata =
        core::env_nonempty("APPDATA").value_or(home.empty() ? "" : ap::join(home, {"AppData", "Roaming"}));
    const std::string local =
        core::env_nonempty("LOCALAPPDATA").value_or(home.empty() ? "" : ap::join(home, {"AppData", "Local"}));
    const std::string program_files = core::env_nonempty("ProgramFiles").value_or("C:\\Program Files");
    auto in = [&](const std::string& base, std::initializer_list<std::string_view> parts, const char* source) {
      if (!base.empty()) out.push_back({ap::join(base, parts), source});
    };
    in(appdata, {"npm"}, "npm_global");
    in(local, {"npm"}, "npm_global");
    in(local, {"Microsoft", "WindowsApps"}, "windows_alias");
    under_home({".local", "bin"}, "common_location");
    under_home({".bun", "bin"}, "common_location");
    in(local, {"Volta", "bin"}, "common_location");
    under_home({"scoop", "shims"}, "common_location");
    in(local, {"Microsoft", "WinGet", "Links"}, "common_location");
    out.push_back({"C:\\ProgramData\\chocolatey\\bin", "common_location"});
    in(local, {"Programs", name}, "common_location");
    in(local, {"Programs", name, "bin"}, "common_location");
    in(program_files, {"nodejs"}, "common_location");
    under_home({".codex", "bin"}, "common_location");
    under_home({".claude", "bin"}, "common_location");
    // For the names codex and claude this repeats an entry above. Callers drop repeats, so the
    // list itself may hold them.
    under_home({"." + name, "bin"}, "common_location");
  } else {
    out.push_back({"/opt/homebrew/bin", "homebrew"});
    out.push_back({"/usr/local/bin", "common_location"});
    out.push_back({"/usr/bin", "common_location"});
    under_home({".local", "bin"}, "common_location");
    under_home({".bun", "bin"}, "common_location");
    under_home({".volta", "bin"}, "common_location");
    under_home({".npm-global", "bin"}, "npm_global");
    under_home({"." + name, "bin"}, "common_location");
    out.push_back({"/opt/homebrew/opt/node/bin", "homebrew"});
  }
  return out;
}

std::vector<std::string> search_dirs(const std::string& name) {
  std::vector<std::string> out;
  for (const auto& l : search_locations(name)) out.push_back(l.path);
  return out;
}

std::vector<SearchLocation> agent_search_locations(const AgentDefinition& agent) {
  std::vector<SearchLocation> out;
  std::set<std::string> seen;
  auto add = [&](const SearchLocation& l) {
    // The first entry for a path wins, and with it the source label it was found under.
    if (seen.insert(l.path).second) out.push_back(l);
  };
  for (const auto& name : agent.attr.command_names)
    for (const auto& l : search_locations(name)) add(l);
  for (const auto& l : agent.extra_search_locations()) add(l);
  return out;
}

// Reads the user's own path for the agent. A missing record, a blank text and settings that cannot
// be read all mean no override, so a damaged settings file does not stop discovery.
std::optional<std::string> path_override(std::string_view agent_id) {
  try {
    const Json settings = config::ai_agent_settings();
    const Json* rec = core::json_member(settings, std::string(agent_id).c_str());
    if (!rec || !rec->is_object()) return std::nullopt;
    auto v = core::json_text(*rec, "path_override");
    if (!v) return std::nullopt;
    std::string t = core::trim(*v);
    if (t.empty()) return std::nullopt;
    return t;
  } catch (...) {
    return std::nullopt;
  }
}

std::vector<std::string> managed_paths(const std::vector<std::string>& command_names) {
  std::vector<std::string> out;
  for (const auto& name : command_names) {
    // The guard is inside the loop, so a failure for one name does not lose the paths of the
    // others.
    try {
      auto dir = managedcli::bin_dir(name);
      if (!dir) continue;
      std::string p = ap::find_in_dir(dir->string(), name);
      if (!p.empty()) out.push_back(p);
    } catch (...) {
    }
  }
  return out;
}

std::string desktop_codex_glob(const std::optional<std::string>& local_app_data) {
  // The result is a pattern with a star for the version folder, not a path to open. Without a
  // value the variable's name stands in it as text.
  return ap::join(local_app_data.value_or("%LOCALAPPDATA%"), {"OpenAI", "Codex", "bin", "*", "codex.exe"});
}

std::vector<std::string> desktop_codex_candidates(const std::optional<std::string>& local_app_data) {
  if (!local_app_data || local_app_data->empty()) return {};
  const std::string bin = ap::join(*local_app_data, {"OpenAI", "Codex", "bin"});
  std::vector<std::pair<fs::file_time_type, std::string>> found;
  std::error_code ec;
  // A missing folder sets the error code and ends the loop at once, which gives an empty list and
  // no exception.
  for (fs::directory_iterator it(bin, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code dec;
    if (!it->is_directory(dec)) continue;
    const std::string exe = ap::join(it->path().string(), {"codex.exe"});
    if (!is_file(exe)) continue;
    std::error_code tec;
    const auto t = fs::last_write_time(exe, tec);
    if (tec) continue;
    found.emplace_back(t, exe);
  }
  // Newest first, so the most recently written copy is tried before older ones. Copies with equal
  // times keep the order in which they were read.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> out;
  for (auto& f : found) out.push_back(f.second);
  return out;
}

// Gathers the possible programs in order of preference and starts none of them. A path found by
// several steps stays where it first appeared, with that step's source, so moving a step changes
// which installation wins.
std::vector<CliCandidate> candidates(const AgentDefinition& agent, const std::optional<std::string>& override_path) {
  std::vector<CliCandidate> out;
  std::set<std::string> seen;
  auto add = [&](const std::string& path, const std::string& source) {
    if (!path.empty() && seen.insert(path).second) out.push_back({path, source});
  };
  const auto& names = agent.attr.command_names;
  // 1. The user's choice.
  std::optional<std::string> chosen = override_path ? override_path : path_override(agent.id());
  if (chosen) {
    const std::string p = ap::expand_home(*chosen);
    // An override that is no file is passed over without an error, and the search goes on with the
    // steps below.
    if (is_file(p)) add(p, "custom");
  }
  // 2. The managed copy.
  for (const auto& p : managed_paths(names)) add(p, "managed");
  // 3. The process PATH.
  const auto entries = ap::path_entries(core::env_get("PATH"));
  for (const auto& name : names) {
    for (const auto& e : entries) {
      const std::string p = ap::find_in_dir(e, name);
      if (!p.empty()) {
        add(p, "path");
        // Takes the first hit per name, as a shell would; later copies on PATH are not candidates
        // through this step.
        break;
      }
    }
  }
  // 4. The platform's and the agent's folders.
  std::vector<SearchLocation> dirs;
  // Folders that do not exist are dropped once here, and step 6 uses the same reduced list.
  for (const auto& l : agent_search_locations(agent))
    if (is_dir(l.path)) dirs.push_back(l);
  for (const auto& l : dirs)
    for (const auto& name : names) add(ap::find_in_dir(l.path, name), l.source);
  // 5. The agent's own rules.
  for (const auto& c : agent.extra_candidates()) add(c.path, c.source);
  // 6. Binaries of npm packages below those folders.
  for (const auto& l : dirs) {
    const std::string nm = ap::join(l.path, {"node_modules"});
    if (!is_dir(nm)) continue;
    std::vector<std::string> found;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(nm, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
      const fs::path& p = it->path();
      // Only files directly inside a folder called bin are of interest; the rest of the package
      // tree is walked but ignored.
      if (p.parent_path().filename() != "bin") continue;
      const std::string file = p.filename().string();
      const std::string ext = core::to_lower_ascii(extension_of(file));
      // Keeps native binaries and drops scripts: codex and codex.exe pass, codex.js does not.
      if (!ext.empty() && ext != ".exe") continue;
      const std::string lower = core::to_lower_ascii(file);
      bool named = false;
      // A prefix is enough, so names with a platform suffix such as codex-x64.exe match too.
      for (const auto& n : names) named = named || core::starts_with(lower, core::to_lower_ascii(n));
      if (named && is_file(p.string())) found.push_back(p.string());
    }
    // Directory order is unspecified; sorting gives the same candidates in the same order on each
    // run.
    std::sort(found.begin(), found.end());
    for (const auto& f : found) add(f, "package_binary");
  }
  // 7. Store packages (Windows).
  if (ap::windows()) {
    const std::string apps =
        ap::join(core::env_nonempty("ProgramFiles").value_or("C:\\Program Files"), {"WindowsApps"});
    std::vector<std::string> packages;
    std::error_code ec;
    // If the folder cannot be read the loop ends with what it has so far, often nothing, and the
    // step adds no candidates.
    for (fs::directory_iterator it(apps, ec), end; !ec && it != end; it.increment(ec))
      packages.push_back(it->path().filename().string());
    std::sort(packages.begin(), packages.end());
    for (const auto& name : names)
      for (const auto& pkg : packages)
        if (core::to_lower_ascii(pkg).find(core::to_lower_ascii(name)) != std::string::npos) {
          const std::string exe = ap::join(apps, {pkg, "app", name + ".exe"});
          if (is_file(exe)) add(exe, "windows_store");
        }
  }
  return out;
}

// ------------------------------------------------------------------ shims

std::optional<std::vector<std::string>> resolve_shim(const std::string& path) {
  // Finds the program behind a wrapper script so that it can be started directly, without a
  // command shell. None means the path is not a wrapper or no usable target was found, and
  // start_command then runs the path itself.
  const std::string lower = core::to_lower_ascii(path);
  if (!core::ends_with(lower, ".cmd") && !core::ends_with(lower, ".bat") && !core::ends_with(lower, ".ps1"))
    return std::nullopt;
  auto raw = atomicio::try_read_file(path);
  if (!raw) return std::nullopt;
  // Searches at most the first 1 << 20 = 1048576 bytes of the text.
  const std::string text = core::decode_utf8_lossy(raw->substr(0, 1 << 20));
  // Matches a path relative to the script's own folder. A line with
  // "%~dp0\node_modules\pkg\cli.js" gives node_modules\pkg\cli.js as group 1 and js as group 2.
  // The lookahead demands a quote, a blank or the line's end, so a name like x.json is not taken
  // for x.js.
  static const std::regex re(R"re("?%~?dp0%?[\\/]?([^"\s]+\.(exe|js))(?=["\s]|$))re", std::regex::icase);
  const std::string folder = ap::dirname(path);
  std::optional<std::string> node;
  bool node_looked = false;
  // Line by line, and only lines of a sane length: the pattern's run of
  // characters is bounded by its line.
  std::vector<std::string> matches;
  for (const auto& line : core::split(text, '\n')) {
    if (line.size() > 4096) continue;
    for (auto it = std::sregex_iterator(line.begin(), line.end(), re); it != std::sregex_iterator(); ++it)
      matches.push_back((*it)[1].str() + "|" + (*it)[2].str());
  }
  for (const auto& m : matches) {
    // The extension cannot contain a bar, so the last one is the separator even if the path has
    // bars of its own.
    const size_t bar = m.rfind('|');
    std::string rel = m.substr(0, bar);
    const std::string ext = m.substr(bar + 1);
    // Forward slashes work on Windows as well as on other hosts, where a backslash would be part
    // of a file name.
    std::replace(rel.begin(), rel.end(), '\\', '/');
    std::error_code ec;
    const fs::path target = fs::weakly_canonical(fs::path(folder.empty() ? "." : folder) / rel, ec);
    // A script can mention several targets; one that does not exist is skipped and the next is
    // tried.
    if (ec || !is_file(target.string())) continue;
    if (core::to_lower_ascii(ext) == "exe") return std::vector<std::string>{target.string()};
    // Node is looked up on the first script target and the answer kept, even when it is none, so
    // PATH is searched once per call at most.
    if (!node_looked) {
      node_looked = true;
      for (const auto& e : ap::path_entries(core::env_get("PATH"))) {
        std::string p = ap::find_in_dir(e, "node");
        if (!p.empty()) {
          node = p;
          break;
        }
      }
    }
    // A script needs node in front of it, giving two words with the script last. Callers rely on
    // that order when they take the last word as the program's path.
    if (node) return std::vector<std::string>{*node, target.string()};
  }
  return std::nullopt;
}

// ------------------------------------------------------------------ spawn environment

core::Environment spawn_env(const std::optional<std::string>& executable,
                            const std::map<std::string, std::string>& extra) {
  // Builds the child's environment from a copy of the current one, so this process is left
  // unchanged.
  core::Environment env = core::current_environment();
  std::string key = "PATH";
  // Variable names ignore case on Windows and PATH is often spelled Path. Using the spelling found
  // avoids a second variable beside it.
  if (ap::windows())
    for (const auto& [k, v] : env)
      if (core::to_lower_ascii(k) == "path") {
        key = k;
        break;
      }
  std::optional<std::string> current;
  if (auto it = env.find(key); it != env.end()) current = it->second;
  std::vector<std::string> entries = ap::path_entries(current);
  std::vector<std::string> extra_dirs;
  // The program's own folder is offered so that helpers installed next to it can be found.
  if (executable && !executable->empty()) extra_dirs.push_back(ap::dirname(*executable));
  // Agents may be node scripts, and a process started from a desktop often has a short PATH
  // without node's folder.
  for (const auto& d : search_dirs("node")) extra_dirs.push_back(d);
  if (!ap::windows()) {
    const std::string home = ap::home();
    if (!home.empty()) {
      std::vector<std::string> nvm;
      std::error_code ec;
      const fs::path versions = fs::path(home) / ".nvm" / "versions" / "node";
      for (fs::directory_iterator it(versions, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string bin = (it->path() / "bin").string();
        if (is_dir(bin)) nvm.push_back(bin);
      }
      std::sort(nvm.begin(), nvm.end());
      if (!nvm.empty()) extra_dirs.push_back(nvm.back());
    }
  }
  // Folders are added at the end, so what the user's PATH already finds keeps its priority.
  // Repeats and folders that do not exist are left out.
  for (const auto& d : extra_dirs)
    if (!d.empty() && !core::contains(entries, d) && is_dir(d)) entries.push_back(d);
  env[key] = core::join(entries, std::string(1, ap::list_sep()));
  // Later writes win: the managed values replace inherited ones, and the caller's extra values
  // replace both, even PATH.
  for (const auto& [k, v] : managedcli::child_env(executable)) env[k] = v;
  for (const auto& [k, v] : extra) env[k] = v;
  return env;
}

// ------------------------------------------------------------------ probes

VersionProbe probe_version_detailed(const std::vector<std::string>& argv) {
  if (argv.empty()) return {std::nullopt, "launch_failed"};
  core::SpawnOptions o;
  o.argv = argv;
  // The flag goes after the whole start command, so a script runs as node, cli.js, --version.
  o.argv.push_back("--version");
  // The last word is the program itself even when node comes first, so its folder is the one added
  // to PATH.
  o.env = spawn_env(argv.back());
  // With no input attached, a program that asks a question reads the end of input and does not
  // wait for an answer.
  o.stdin_mode = core::Stdio::Null;
  const auto r = core::run_process(o, std::chrono::seconds(VERSION_TIMEOUT_S));
  if (r.timed_out) return {std::nullopt, "timeout"};
  if (!r.started || r.status != 0) return {std::nullopt, "launch_failed"};
  std::string text = core::trim(core::decode_utf8_lossy(r.out));
  // Some programs print their version to the error stream, which is read only when the normal
  // output is blank.
  if (text.empty()) text = core::trim(core::decode_utf8_lossy(r.err));
  const std::string line = first_line_cut(text, 80);
  // A clean exit without any text is still a failure, because there is no version to report.
  if (line.empty()) return {std::nullopt, "launch_failed"};
  return {line, std::nullopt};
}

std::optional<std::string> probe_version(const std::vector<std::string>& argv) {
  return probe_version_detailed(argv).version;
}

// Finds the first run of three numbers joined by dots and ignores the text around it: "v2
// 1.2.3-beta" skips the lone 2 and gives 1, 2, 3. None means there is no such run.
std::optional<std::array<int, 3>> version_key(std::string_view text) {
  auto digits = [&](size_t& i) {
    const size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return text.substr(start, i - start);
  };
  for (size_t start = 0; start < text.size(); ++start) {
    if (text[start] < '0' || text[start] > '9') continue;
    size_t i = start;
    std::array<std::string_view, 3> parts;
    bool ok = true;
    for (int k = 0; k < 3 && ok; ++k) {
      if (k > 0) {
        if (i >= text.size() || text[i] != '.') ok = false;
        else ++i;
      }
      if (ok) {
        parts[k] = digits(i);
        ok = !parts[k].empty();
      }
    }
    if (!ok) {
      // A later start inside the same run of digits meets the same text after it.
      while (start + 1 < text.size() && text[start + 1] >= '0' && text[start + 1] <= '9') ++start;
      continue;
    }
    std::array<int, 3> out{};
    for (int k = 0; k < 3; ++k) {
      // Nine digits fit an int, the largest being 999999999, while ten may not. The search ends
      // here and does not try a later number.
      if (parts[k].size() > 9) return std::nullopt;  // beyond an int
      out[k] = std::stoi(std::string(parts[k]));
    }
    return out;
  }
  return std::nullopt;
}

bool older_than(std::string_view current, std::string_view other) {
  auto a = version_key(current), b = version_key(other);
  // Compares number by number, so 1.9.0 is older than 1.10.0. If either text has no version the
  // answer is false, and an unknown version is never called older.
  return a && b && *a < *b;
}

std::optional<std::pair<int, std::string>> run_readiness_probe(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::nullopt;
  core::SpawnOptions o;
  o.argv = argv;
  o.env = spawn_env(argv.front());
  o.stdin_mode = core::Stdio::Null;
  const auto r = core::run_process(o, std::chrono::seconds(READINESS_TIMEOUT_S));
  // A nonzero exit is still an answer and is returned with the output for the caller to judge.
  // None is kept for a program that did not start or did not finish in time.
  if (!r.started || r.timed_out) return std::nullopt;
  return std::make_pair(r.status, core::decode_utf8_lossy(r.out) + "\n" + core::decode_utf8_lossy(r.err));
}

// ------------------------------------------------------------------ resolution

namespace {

// Holds one Resolution per agent id. The mutex guards both the entries and the generation, which
// counts the clearings.
struct Cache {
  std::mutex m;
  std::map<std::string, Resolution> entries;
  unsigned long long generation = 0;
};
Cache& cache() {
  static Cache c;
  return c;
}

std::vector<std::string> start_command(const std::string& path) {
  if (auto shim = resolve_shim(path)) return *shim;
  return {path};
}

}  // namespace

void clear_cache() {
  auto& c = cache();
  std::lock_guard<std::mutex> g(c.m);
  // Raised under the same lock as the clearing, so a resolve that is already running can tell that
  // its result is out of date.
  ++c.generation;
  c.entries.clear();
}

// Finds the first installation that answers a version probe and remembers the outcome, failures
// included, until clear_cache. The lock is not held while programs run, so a slow probe does not
// block other agents; two callers may then probe the same agent at once.
Resolution resolve(const AgentDefinition& agent, bool probe_readiness) {
  auto& c = cache();
  unsigned long long generation = 0;
  {
    std::lock_guard<std::mutex> g(c.m);
    if (auto it = c.entries.find(agent.id()); it != c.entries.end()) return it->second;
    generation = c.generation;
  }
  Resolution res;
  for (const auto& l : agent_search_locations(agent)) res.searched.push_back(l.path);
  for (const auto& s : agent.extra_searched()) res.searched.push_back(s);
  bool found = false;
  for (const auto& cand : candidates(agent)) {
    const std::vector<std::string> argv = start_command(cand.path);
    auto version = probe_version(argv);
    if (!version) {
      // Keeps the first program that failed to start, the one ranked highest. It stays set even
      // when a later candidate works, so broken_path alone does not mean failure.
      if (!res.broken_path) res.broken_path = cand.path;
      continue;
    }
    found = true;
    res.argv = argv;
    // For a wrapper this is the script or binary behind it, not node and not the wrapper.
    res.path = argv.back();
    res.version = version;
    res.source = cand.source;
    if (probe_readiness && agent.attr.supports_readiness_probe) res.readiness = agent.readiness(argv);
    break;
  }
  // Tells an installation that exists but does not start from none at all.
  if (!found) res.error = res.broken_path ? "launch_failed" : "not_found";
  {
    std::lock_guard<std::mutex> g(c.m);
    // Stores the result only if no clearing came in between: a resolve begun at generation 4 that
    // ends at 5 returns its result to the caller but leaves the cache alone.
    if (c.generation == generation) c.entries[agent.id()] = res;
  }
  return res;
}

// Looks for a command name anywhere in the file name, ignoring case, so Codex-x64.exe passes for
// codex.
bool names_this_agent(const AgentDefinition& agent, const std::string& file_name) {
  const std::string lower = core::to_lower_ascii(file_name);
  for (const auto& n : agent.attr.command_names)
    if (!n.empty() && lower.find(core::to_lower_ascii(n)) != std::string::npos) return true;
  return false;
}

// Checks a path the user chose, cheapest tests first, and starts the program last. The result is
// returned without going into the cache that resolve uses.
Resolution validate_executable(const AgentDefinition& agent, const std::string& path) {
  Resolution res;
  const std::string trimmed = core::trim(path);
  // A NUL inside the text would cut the path short in system calls, so another file than the one
  // shown could be checked.
  if (trimmed.empty() || trimmed.find('\0') != std::string::npos) {
    res.error = "not_a_file";
    res.broken_path = trimmed;
    return res;
  }
  std::error_code ec;
  fs::path abs = fs::absolute(ap::expand_home(trimmed), ec);
  fs::path real = ec ? fs::path(trimmed) : fs::canonical(abs, ec);
  // canonical fails for a path that does not exist. The weaker form still resolves the part that
  // does, which gives a full path to show with the error.
  if (ec) real = fs::weakly_canonical(abs, ec);
  const std::string real_s = real.string();
  // Set before the checks so that each failure below reports the path; success clears it again.
  res.broken_path = real_s;
  if (!is_file(real_s)) {
    res.error = "not_a_file";
    return res;
  }
  // Windows has no execute permission bit to ask for, so this test is skipped there.
  if (!ap::windows() && ::access(real_s.c_str(), X_OK) != 0) {
    res.error = "not_executable";
    return res;
  }
  // The name judged is that of the file behind any links. The test comes before the version probe,
  // so a file with another name is not started.
  if (!names_this_agent(agent, real.filename().string())) {
    res.error = "not_this_agent";
    return res;
  }
  const std::vector<std::string> argv = start_command(real_s);
  const VersionProbe probe = probe_version_detailed(argv);
  if (!probe.version) {
    res.error = probe.failure.value_or("launch_failed");
    return res;
  }
  res.broken_path.reset();
  res.argv = argv;
  res.path = argv.back();
  res.version = probe.version;
  res.source = "custom";
  if (agent.attr.supports_readiness_probe) res.readiness = agent.readiness(argv);
  return res;
}

// ------------------------------------------------------------------ TOML

std::string toml_string(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "\"";
  for (const char ch : text) {
    // A plain char may be signed; without the cast, bytes of UTF-8 text could be negative and be
    // escaped as control characters.
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case 8: out += "\\b"; break;
      case 9: out += "\\t"; break;
      case 10: out += "\\n"; break;
      case 12: out += "\\f"; break;
      case 13: out += "\\r"; break;
      default:
        if (c < 32 || c == 127) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

// Lists are written by recursion and may be nested. Numbers, booleans, null and objects throw, at
// any depth.
std::string toml_value(const Json& value) {
  if (value.is_string()) return toml_string(value.get<std::string>());
  if (value.is_array()) {
    std::vector<std::string> items;
    for (const auto& v : value) items.push_back(toml_value(v));
    return "[" + core::join(items, ", ") + "]";
  }
  throw std::invalid_argument("toml_value takes a text or a list");
}

// ------------------------------------------------------------------ adapter helpers

bool effort_allowed(const std::vector<ModelDetail>& catalog, const std::optional<std::string>& model,
                    const std::string& effort) {
  // Refuses only on knowledge: with no model chosen, a model missing from the catalog or one whose
  // efforts are unknown, the effort is allowed.
  if (!model) return true;
  for (const auto& d : catalog)
    if (d.id == *model && d.efforts_known) return core::contains(d.efforts, effort);
  return true;
}

void add_once(std::vector<std::string>& list, const std::string& value) {
  // Keeps the order of first appearance and ignores empty texts.
  if (!value.empty() && !core::contains(list, value)) list.push_back(value);
}

std::optional<std::string> nonempty(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// ------------------------------------------------------------------ failure classes

std::optional<std::string> failure_class(const std::vector<Json>& values) {
  // The first value that is recognised decides, and unknown ones are passed over: 500 followed by
  // rate_limit gives agent_quota.
  for (const auto& v : values) {
    // Skipped outright, so true or false is never read as a status.
    if (v.is_boolean()) continue;
    if (v.is_number_integer() || v.is_number_unsigned()) {
      const long long s = v.get<long long>();
      if (s == 401 || s == 403) return "agent_auth";
      if (s == 429) return "agent_quota";
      if (s == 502 || s == 503 || s == 504) return "agent_network";
    } else if (v.is_string()) {
      // Texts match whole words after trimming and lower-casing. A status written as text, such as
      // "429", is not converted to a number.
      const std::string t = core::to_lower_ascii(core::trim(v.get<std::string>()));
      if (t == "authentication_failed") return "agent_auth";
      if (t == "rate_limit" || t == "billing_error") return "agent_quota";
    }
  }
  return std::nullopt;
}

}  // namespace quorvel::ai_agents

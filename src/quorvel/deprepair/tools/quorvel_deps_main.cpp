// quorvel-deps: drives the static dependency analysis from outside. Each
// subcommand prints one JSON value on standard output and exits 0; a usage
// error prints the usage on standard error and exits 2. `facts` and `plan`
// start the one facts probe of the named interpreter; `private-python` and
// `managed` write into the data folder (QUORVEL_DATA_DIR) and start
// interpreters; nothing else starts a process.
//
//   quorvel-deps resolve PROJECT IMPORT [--script REL]
//       the trusted requirement of an import (its payload), or null
//   quorvel-deps suggest IMPORT
//       the prefill of the package-name box, a JSON string
//   quorvel-deps find PROJECT SCRIPT NAME [--profile safe|native|bare] [--no-follow]
//                     [--module [--cwd REL] [--cwd-mode MODE]]
//       where a top-level import of the script would be found; with
//       --module, SCRIPT is the dotted name of a `python -m` entry run from
//       the working folder REL (project-relative, empty for the project)
//   quorvel-deps shadow --error-file F --root DIR... [--late-root DIR...] [--no-project-on-path]
//       the shadowing-package finding of an error text, or null
//   quorvel-deps intents PROJECT [--script REL] [--no-follow]
//       {"intents": [...], "visited": [...], "conflicts": [...]}: what the
//       project declares for the script
//   quorvel-deps index PREFIX [--declared JSON] [--lookup NAME]... [--site-path DIR]...
//       {"index": {...}, "lookups": {NAME: verdict}}: the static index of an
//       environment prefix (its layers from the prefix layout, or the given
//       site directories in order) and the verdict on each looked-up name;
//       --declared maps distributions to version specifiers
//   quorvel-deps facts PYTHON
//       the public payload of the interpreter's measured facts, or null when
//       it cannot be measured
//   quorvel-deps plan PROJECT SCRIPT --python PYTHON [--target quorvel_managed|project_venv] [--groups G,...]
//       the joint dependency plan of the script (its payload); the run facts
//       are PYTHON's, and for quorvel_managed (the default) the install facts
//       are those of a fresh generation made from PYTHON with the adapter
//       distributions
//   quorvel-deps private-python provision [--lock FILE] [--ca-file PEM]
//       provisions the private Python runtime of this host into the data
//       folder (QUORVEL_DATA_DIR): {"python": ..., "id": ...}; a failure
//       prints {"code", "message", "detail"} and exits 1
//   quorvel-deps managed create PROJECT --identity HEX --base PYTHON
//       registers, creates and activates a managed environment generation
//       for the project on that base: its view `state`; a failure prints
//       {"code", "message"} and exits 1
//   quorvel-deps python-change PROJECT --failure JSON [--apply]
//       the Python version change a failure record asks for: {"plan": its
//       public form or null, "base_python"}; with --apply it is carried out
//       (a new managed generation) and "result" and "stages" are added
//   quorvel-deps pip-install --python PY --requirement REQ... [--import NAME]...
//       a minimal job over the progress table: installs each requirement in
//       turn with the pip runner (mirror retry included) and, with
//       --import, probes those imports; prints every progress snapshot as
//       one JSON line (what engine.dependency carries): installing, the log
//       and source notes as they come, verifying, then done (exit 0) or
//       failed with its code (exit 1)
//   quorvel-deps selftest --python PY
//       the worker self-test of the interpreter: {"ok", "figures"} or
//       {"ok": false, "detail"}
//
// A subcommand is one row of COMMANDS below.
#include "core/json.h"
#include "core/programoutput.h"
#include "core/strutil.h"
#include "quorvel/depanalysis/depintents.h"
#include "quorvel/deprepair/depprogress.h"
#include "quorvel/deprepair/deprepair.h"
#include "quorvel/deprepair/depverify.h"
#include "quorvel/deprepair/piprunner.h"
#include "quorvel/depanalysis/depplan.h"
#include "quorvel/depanalysis/depresolve.h"
#include "quorvel/depanalysis/distmeta.h"
#include "quorvel/depanalysis/importshadow.h"
#include "quorvel/deprepair/managedenv.h"
#include "quorvel/deprepair/privatepython.h"
#include "quorvel/deprepair/pyversionfix.h"
#include "quorvel/envs/bootstrap.h"
#include "quorvel/workers/interp/workerpython.h"
#include "quorvel/depanalysis/modsearch.h"
#include "quorvel/envs/launcher.h"
#include "quorvel/project/common/scanbudget.h"
#include "quorvel/pyast/parser.h"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;
using quorvel::core::Json;
namespace depresolve = quorvel::depresolve;
namespace importshadow = quorvel::importshadow;
namespace modsearch = quorvel::modsearch;

namespace {

struct Usage {};  // thrown for a usage error
struct Failure {  // thrown for a failure the command reports as JSON
  Json body;
};

// Positional arguments and options of one subcommand. `flags` take no
// value; every other option takes one and may repeat.
struct Args {
  std::vector<std::string> positional;
  std::map<std::string, std::vector<std::string>> options;
  std::map<std::string, bool> flags;

  Args(const std::vector<std::string>& argv, const std::vector<std::string>& valued,
       const std::vector<std::string>& switches) {
    for (size_t i = 0; i < argv.size(); ++i) {
      const std::string& a = argv[i];
      if (std::find(switches.begin(), switches.end(), a) != switches.end()) {
        flags[a] = true;
      } else if (std::find(valued.begin(), valued.end(), a) != valued.end()) {
        if (i + 1 >= argv.size()) throw Usage{};
        options[a].push_back(argv[++i]);
      } else if (a.size() > 1 && a[0] == '-') {
        throw Usage{};
      } else {
        positional.push_back(a);
      }
    }
  }
  std::optional<std::string> one(const std::string& name) const {
    auto it = options.find(name);
    if (it == options.end()) return std::nullopt;
    if (it->second.size() != 1) throw Usage{};
    return it->second.front();
  }
  const std::vector<std::string>& all(const std::string& name) const {
    static const std::vector<std::string> none;
    auto it = options.find(name);
    return it == options.end() ? none : it->second;
  }
  bool flag(const std::string& name) const { return flags.count(name) > 0; }
  void expect(size_t n) const {
    if (positional.size() != n) throw Usage{};
  }
};

Json resolve_command(const std::vector<std::string>& argv) {
  Args a(argv, {"--script"}, {});
  a.expect(2);
  auto r = depresolve::resolve(a.positional[0], a.positional[1], a.one("--script"));
  return r ? r->to_payload() : Json(nullptr);
}

Json suggest_command(const std::vector<std::string>& argv) {
  Args a(argv, {}, {});
  a.expect(1);
  return depresolve::suggest_distribution(a.positional[0]);
}

// The unconditional literal search-path roots of a file (a script or a
// module entry), when it can be read inside the project.
void add_file_roots(modsearch::ModuleSearch& search, const fs::path& file_in) {
  const fs::path file = file_in.lexically_normal();
  auto confined = modsearch::confined_path(search.bound(), file, search.finder().no_follow());
  if (!confined || !modsearch::inside(search.bound(), file, search.finder().no_follow())) return;
  std::string text;
  try {
    quorvel::scanbudget::ReadOptions o;
    o.python_source = true;
    text = quorvel::scanbudget::read_regular_text(confined->parent_path(), {confined->filename().string()}, o);
  } catch (const std::system_error&) {
    return;
  }
  auto parsed = quorvel::pyast::parse_text(text);
  if (!parsed.ok()) return;
  const auto* tree = parsed.tree->root;
  search.add_literal_roots(file, modsearch::unconditional_candidates(tree), modsearch::import_sites(tree));
}

Json find_command(const std::vector<std::string>& argv) {
  Args a(argv, {"--profile", "--cwd", "--cwd-mode"}, {"--no-follow", "--module"});
  a.expect(3);
  modsearch::SearchOptions o;
  o.project = a.positional[0];
  o.profile = a.one("--profile").value_or("safe");
  if (o.profile != "safe" && o.profile != "native" && o.profile != "bare") throw Usage{};
  o.no_follow = a.flag("--no-follow");
  const bool module = a.flag("--module");
  if (!module && (a.one("--cwd") || a.one("--cwd-mode"))) throw Usage{};
  modsearch::ModuleSearch search(o);
  Json out = Json::object();
  if (module) {
    // A module run: its working folder is the one root, and its entry
    // module must be found there before its file's own roots count.
    const bool cwd_ok = search.use_module_cwd(a.one("--cwd").value_or(""), a.one("--cwd-mode").value_or(""));
    std::optional<modsearch::EntryModule> entry;
    if (cwd_ok) entry = search.module_entry(a.positional[1]);
    out["entry"] = entry ? Json(search.display(entry->file)) : Json(nullptr);
    out["package"] = entry ? Json(entry->package) : Json(nullptr);
    if (entry) add_file_roots(search, entry->file);
  } else {
    if (!search.use_script(a.positional[1])) {
      out["kind"] = modsearch::TOP_NONE;
      out["script_outside"] = true;
      return out;
    }
    add_file_roots(search, search.project() / a.positional[1]);
  }
  modsearch::Top top = search.find_top(a.positional[2]);
  out["kind"] = top.kind;
  if (top.found) {
    const modsearch::Hit& hit = top.found->hit;
    out["hit_kind"] = top.found->kind;
    out["path"] = search.display(hit.path);
    out["blocked"] = hit.blocked;
    out["root"] = hit.root ? Json(hit.root->tag) : Json(nullptr);
    out["implicit"] = top.found->implicit;
  }
  out["near_miss"] = top.near_miss;
  out["ignored_local"] = top.ignored_local;
  out["ns_ignored"] = top.ns_ignored;
  out["root_after_stdlib"] = top.root_after_stdlib;
  if (module) out["warnings"] = search.warnings();
  return out;
}

Json shadow_command(const std::vector<std::string>& argv) {
  Args a(argv, {"--error-file", "--root", "--late-root"}, {"--no-project-on-path"});
  a.expect(0);
  auto file = a.one("--error-file");
  if (!file) throw Usage{};
  std::ifstream in(*file, std::ios::binary);
  if (!in) throw Usage{};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<fs::path> roots(a.all("--root").begin(), a.all("--root").end());
  std::vector<fs::path> late(a.all("--late-root").begin(), a.all("--late-root").end());
  auto f = importshadow::detect(text, roots, !a.flag("--no-project-on-path"), late);
  return f ? f->to_json() : Json(nullptr);
}

Json intents_command(const std::vector<std::string>& argv) {
  Args a(argv, {"--script"}, {"--no-follow"});
  a.expect(1);
  std::vector<std::string> visited;
  const auto intents =
      quorvel::depintents::declared_intents(a.positional[0], a.one("--script"), a.flag("--no-follow"), &visited);
  Json out = Json::object();
  out["intents"] = Json::array();
  for (const auto& i : intents) out["intents"].push_back(i.to_payload());
  out["visited"] = visited;
  out["conflicts"] = Json::array();
  for (const auto& c : quorvel::depintents::conflicts(intents)) out["conflicts"].push_back(c.to_payload());
  return out;
}

Json index_command(const std::vector<std::string>& argv) {
  namespace distmeta = quorvel::distmeta;
  Args a(argv, {"--declared", "--lookup", "--site-path"}, {});
  a.expect(1);
  std::map<std::string, std::string> declared;
  if (auto text = a.one("--declared")) {
    auto j = quorvel::core::try_parse_json(*text);
    if (!j || !j->is_object()) throw Usage{};
    for (const auto& [name, spec] : j->items()) {
      if (!spec.is_string()) throw Usage{};
      declared[depresolve::normalize_distribution(name)] = spec.get<std::string>();
    }
  }
  distmeta::EnvironmentOptions o;
  for (const auto& p : a.all("--site-path")) o.site_paths.push_back(fs::absolute(p));
  const distmeta::Index index = distmeta::index_environment(a.positional[0], o);
  Json out = Json::object();
  out["index"] = index.to_payload();
  out["lookups"] = Json::object();
  for (const auto& name : a.all("--lookup")) {
    const auto r = distmeta::resolve_module(&index, name, declared, depresolve::curated_distribution(name).value_or(""),
                                            depresolve::distribution_alternatives(name));
    out["lookups"][name] = r.to_payload();
  }
  return out;
}

// An interpreter named by a path relative to the folder the command runs
// in: the same file from anywhere (its probes run in scratch folders). A
// bare name stays a name, looked up on the search path.
std::string interpreter_arg(const std::string& python) {
  if (python.find('/') == std::string::npos) return python;
  return fs::absolute(python).string();
}

// The measured facts, or nothing (an activation failure included).
quorvel::depplan::Facts measured(const std::string& python) {
  try {
    return quorvel::depplan::target_facts(python);
  } catch (const quorvel::launcher::LauncherUnavailable&) {
    return nullptr;
  }
}

Json facts_command(const std::vector<std::string>& argv) {
  Args a(argv, {}, {});
  a.expect(1);
  auto f = measured(interpreter_arg(a.positional[0]));
  return f ? f->to_payload() : Json(nullptr);
}

Json plan_command(const std::vector<std::string>& argv) {
  namespace depplan = quorvel::depplan;
  Args a(argv, {"--python", "--target", "--groups"}, {});
  a.expect(2);
  auto python = a.one("--python");
  if (!python) throw Usage{};
  python = interpreter_arg(*python);
  const std::string target = a.one("--target").value_or(depplan::TARGET_MANAGED);
  if (!quorvel::core::contains(depplan::TARGETS, target)) throw Usage{};
  depplan::PlanOptions o;
  if (auto groups = a.one("--groups")) {
    std::vector<std::string> list;
    for (const auto& g : quorvel::core::split(*groups, ','))
      if (!g.empty()) list.push_back(g);
    o.groups = list;
  }
  const depplan::Facts facts = measured(*python);
  if (target == depplan::TARGET_MANAGED && facts) {
    try {
      o.install_facts = depplan::fresh_venv_facts(*python, true, depplan::adapter_distributions());
    } catch (const quorvel::launcher::LauncherUnavailable&) {
    }
  }
  return depplan::plan(a.positional[0], a.positional[1], facts, target, o).to_payload();
}

Json private_python_command(const std::vector<std::string>& argv) {
  namespace pp = quorvel::privatepython;
  Args a(argv, {"--lock", "--ca-file"}, {});
  a.expect(1);
  if (a.positional[0] != "provision") throw Usage{};
  try {
    std::optional<pp::Source> source;
    if (auto lock = a.one("--lock")) {
      pp::set_lock_path(fs::absolute(*lock));
    }
    source = pp::host_source();
    if (auto ca = a.one("--ca-file")) {
      auto s = pp::download_settings();
      s.ca_file = fs::absolute(*ca).string();
      pp::set_download_settings(s);
    }
    fs::path python = pp::provision(source);
    return Json{{"python", python.string()}, {"id", source->id()}};
  } catch (const pp::ProvisionError& e) {
    throw Failure{e.to_json()};
  }
}

Json managed_command(const std::vector<std::string>& argv) {
  namespace me = quorvel::managedenv;
  namespace pp = quorvel::privatepython;
  Args a(argv, {"--identity", "--base"}, {});
  a.expect(2);
  auto identity = a.one("--identity");
  auto base = a.one("--base");
  if (a.positional[0] != "create" || !identity || !base) throw Usage{};
  const fs::path project = fs::absolute(a.positional[1]);
  const fs::path base_path = fs::absolute(*base);
  // A base inside the private runtimes folder names its runtime.
  std::string runtime_id;
  const fs::path rel = base_path.lexically_normal().lexically_relative(pp::runtimes_dir().lexically_normal());
  if (!rel.empty() && *rel.begin() != ".." && !quorvel::core::starts_with(rel.begin()->string(), "."))
    runtime_id = rel.begin()->string();
  try {
    const std::string gen = me::fresh_generation(project, *identity);
    me::register_generation(project, gen, {}, {}, *identity, base_path, runtime_id);
    auto [ok, detail] = me::create_generation_venv(project, gen, base_path);
    if (!ok) {
      me::mark_generation(project, gen, me::STATE_INCOMPLETE, detail);
      if (detail.size() > 800) detail = detail.substr(detail.size() - 800);
      throw Failure{Json{{"code", me::CODE_CREATE_FAILED}, {"message", detail}}};
    }
    me::activate(project, gen, me::python_version_of(me::generation_python(project, gen)));
    if (!runtime_id.empty())
      if (auto s = pp::host_source(); s && s->id() == runtime_id) pp::touch(*s);
    return me::state(project);
  } catch (const quorvel::Error& e) {
    throw Failure{Json{{"code", e.code()}, {"message", e.message()}}};
  }
}

Json python_change_command(const std::vector<std::string>& argv) {
  namespace pv = quorvel::pyversionfix;
  Args a(argv, {"--failure"}, {"--apply"});
  a.expect(1);
  auto failure_text = a.one("--failure");
  if (!failure_text) throw Usage{};
  auto failure = quorvel::core::try_parse_json(*failure_text);
  if (!failure || !failure->is_object()) throw Usage{};
  // The base search visits the system interpreters of the default chain.
  auto services = quorvel::bootstrap::installed_services();
  services.chain_candidates = [] {
    std::vector<quorvel::bootstrap::ChainCandidate> out;
    for (const auto& [python, source] : quorvel::workerpython::system_python_candidates())
      out.push_back({python, source});
    return out;
  };
  quorvel::bootstrap::set_services(services);
  const fs::path project = fs::absolute(a.positional[0]);
  auto plan = pv::plan_python_change(*failure, project);
  Json out{{"plan", plan ? plan->public_payload() : Json(nullptr)},
           {"base_python", plan ? Json(plan->base_python) : Json(nullptr)}};
  if (plan && a.flag("--apply")) {
    Json notes = Json::array();
    std::mutex mu;
    out["result"] = pv::apply_python_change(*plan, [&](const Json& n) {
      std::lock_guard<std::mutex> g(mu);
      notes.push_back(n["stage"]);
    }, nullptr);
    out["stages"] = notes;
  }
  return out;
}

Json pip_install_command(const std::vector<std::string>& argv) {
  namespace dr = quorvel::deprepair;
  namespace dp = quorvel::depprogress;
  namespace pr = quorvel::piprunner;
  Args a(argv, {"--python", "--requirement", "--import"}, {});
  a.expect(0);
  auto python = a.one("--python");
  const auto& requirements = a.all("--requirement");
  if (!python || requirements.empty()) throw Usage{};
  python = interpreter_arg(*python);
  const std::string id = dr::new_plan_id();
  // Every snapshot but the last goes out as it comes; the last is the
  // command's answer.
  dp::Callback print = [](const Json& snapshot) {
    if (!dr::is_terminal(quorvel::core::json_str(snapshot, "state")))
      std::cout << quorvel::core::dump_compact(snapshot) << std::endl;
  };
  auto fail = [&](const std::string& code, const std::string& message, const std::vector<std::string>& reasons,
                  const Json& extra) {
    dp::EmitArgs e;
    e.code = code;
    e.error = message;
    e.dist_reasons = reasons;
    if (extra.contains("not_found")) e.not_found = extra["not_found"];
    throw Failure{dp::emit(id, dr::STATE_FAILED, print, e)};
  };
  dr::CancelEvent cancel;
  dp::emit(id, dr::STATE_INSTALLING, print);
  for (const auto& req : requirements) {
    auto [code, out] = pr::pip_install(
        *python, req, cancel, [&](const std::string& line) { dp::append_log(id, line, print); }, false,
        [&](const std::string& m) { dp::note_mirror(id, m, print); },
        [&](const std::string& s) { dp::note_source(id, s, print); });
    if (!code.empty()) {
      fail(code, quorvel::core::utf8_suffix(pr::sanitize(out), 800), {}, pr::not_found_extra(code, out, {}, fs::current_path(), ""));
    }
  }
  const auto& imports = a.all("--import");
  if (!imports.empty()) {
    dp::emit(id, dr::STATE_VERIFYING, print);
    try {
      quorvel::depverify::verify_imports(*python, imports);
    } catch (const dr::RepairError& e) {
      fail(e.code(), e.message(), quorvel::depverify::dist_reasons_of(e), e.extra());
    }
  }
  std::vector<std::string> names;
  for (const auto& req : requirements)
    if (auto parsed = depresolve::parse_requirement(req)) names.push_back(parsed->first);
  Json installed = Json::object();
  for (const auto& [name, version] : quorvel::depverify::versions_of(*python, names)) installed[name] = version;
  dp::EmitArgs done;
  done.result = Json{{"installed", installed}};
  return dp::emit(id, dr::STATE_DONE, print, done);
}

Json selftest_command(const std::vector<std::string>& argv) {
  Args a(argv, {"--python"}, {});
  a.expect(0);
  auto python = a.one("--python");
  if (!python) throw Usage{};
  return quorvel::piprunner::worker_self_test(interpreter_arg(*python)).to_json();
}

struct Command {
  const char* name;
  const char* usage;
  Json (*run)(const std::vector<std::string>& argv);
};

const Command COMMANDS[] = {
    {"resolve", "resolve PROJECT IMPORT [--script REL]", resolve_command},
    {"suggest", "suggest IMPORT", suggest_command},
    {"find",
     "find PROJECT SCRIPT NAME [--profile safe|native|bare] [--no-follow] [--module [--cwd REL] [--cwd-mode MODE]]",
     find_command},
    {"shadow", "shadow --error-file F --root DIR... [--late-root DIR...] [--no-project-on-path]", shadow_command},
    {"intents", "intents PROJECT [--script REL] [--no-follow]", intents_command},
    {"index", "index PREFIX [--declared JSON] [--lookup NAME]... [--site-path DIR]...", index_command},
    {"facts", "facts PYTHON", facts_command},
    {"plan", "plan PROJECT SCRIPT --python PYTHON [--target quorvel_managed|project_venv] [--groups G,...]",
     plan_command},
    {"private-python", "private-python provision [--lock FILE] [--ca-file PEM]", private_python_command},
    {"managed", "managed create PROJECT --identity HEX --base PYTHON", managed_command},
    {"python-change", "python-change PROJECT --failure JSON [--apply]", python_change_command},
    {"pip-install", "pip-install --python PY --requirement REQ... [--import NAME]...", pip_install_command},
    {"selftest", "selftest --python PY", selftest_command},
};

int usage() {
  std::cerr << "usage:\n";
  for (const auto& c : COMMANDS) std::cerr << "  quorvel-deps " << c.usage << "\n";
  return 2;
}

}  // namespace

static int run_program(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string name = argv[1];
  const std::vector<std::string> rest(argv + 2, argv + argc);
  for (const auto& c : COMMANDS) {
    if (name != c.name) continue;
    try {
      std::cout << quorvel::core::dump_compact(c.run(rest)) << "\n";
      return 0;
    } catch (const Usage&) {
      return usage();
    } catch (const Failure& f) {
      std::cout << quorvel::core::dump_compact(f.body) << "\n";
      return 1;
    }
  }
  return usage();
}

int main(int argc, char** argv) {
  return quorvel::core::status_after_output(run_program(argc, argv), "quorvel-deps");
}

// quorvel-agents: the coding-agent adapters and the managed installation
// from outside, for tests and outside checks. Each run prints one JSON line
// on standard output and exits 0; a failure prints {"code", ...} and exits
// 1; a usage error prints the usage on standard error and exits 2.
//
//   quorvel-agents resolve AGENT
//       the agent's resolution on this machine (without its start command):
//       path, version, source, broken_path, searched, error, readiness
//   quorvel-agents validate AGENT PATH
//       the resolution of a user-given executable path
//   quorvel-agents command AGENT --context FILE
//       the command line of the run context in FILE (JSON): {"argv": [...],
//       "env": [the NAMES of the extra variables]}
//   quorvel-agents provision NAME [--lock FILE] [--ca-file PEM] [--source-host KEY=HOST:PORT]...
//       installs the managed copy into the data folder (QUORVEL_DATA_DIR):
//       {"entry": PATH}, or the failure's code, message and detail fields;
//       SIGTERM or SIGINT cancels it
//   quorvel-agents status NAME [--lock FILE] [--source-host KEY=HOST:PORT]...
//       offered, installed, version, latest
//
// --lock, --ca-file and --source-host replace the shipped lock, the trust
// store and the compiled source hosts for this run only; the lock's rules
// (https, the registered path prefix, {version}) hold for them as well.
#include "core/atomicio.h"
#include "core/programoutput.h"
#include "core/json.h"
#include "quorvel/ai/agents/agents.h"
#include "quorvel/ai/agents/managedcli.h"

#include <csignal>
#include <iostream>
#include <string>
#include <vector>

namespace {

using quorvel::core::Json;
namespace ag = quorvel::ai_agents;
namespace mc = quorvel::managedcli;

struct Usage {};
struct Failure {
  Json body;
};

std::atomic<bool> g_cancel{false};
extern "C" void on_signal(int) { g_cancel.store(true); }

int usage() {
  std::cerr << "usage: quorvel-agents resolve AGENT\n"
               "       quorvel-agents validate AGENT PATH\n"
               "       quorvel-agents command AGENT --context FILE\n"
               "       quorvel-agents provision NAME [--lock FILE] [--ca-file PEM] [--source-host KEY=HOST:PORT]...\n"
               "       quorvel-agents status NAME [--lock FILE] [--source-host KEY=HOST:PORT]...\n";
  return 2;
}

const ag::AgentDefinition& agent_named(const std::string& id) {
  const auto* a = ag::get_agent(id);
  if (!a) throw Failure{Json{{"code", "ai_agent_unknown"}, {"agent", id}}};
  return *a;
}

// NAME followed by the options of the managed installation.
std::string managed_args(const std::vector<std::string>& args, bool allow_ca) {
  if (args.empty()) throw Usage{};
  mc::ToolOverrides o;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (i + 1 >= args.size()) throw Usage{};
    const std::string& v = args[++i];
    if (a == "--lock") {
      o.lock_path = v;
    } else if (a == "--ca-file" && allow_ca) {
      o.ca_file = v;
    } else if (a == "--source-host") {
      const size_t eq = v.find('=');
      if (eq == std::string::npos || eq == 0 || eq + 1 == v.size()) throw Usage{};
      o.source_hosts[v.substr(0, eq)] = v.substr(eq + 1);
    } else {
      throw Usage{};
    }
  }
  mc::set_tool_overrides(o);
  return args[0];
}

std::optional<std::string> opt_text(const Json& j, const char* key) {
  const Json* v = quorvel::core::json_member(j, key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) throw Failure{Json{{"code", "bad_context"}, {"field", key}}};
  return v->get<std::string>();
}

std::vector<std::string> texts(const Json& j, const char* key) {
  const Json* v = quorvel::core::json_member(j, key);
  if (!v || v->is_null()) return {};
  if (!v->is_array()) throw Failure{Json{{"code", "bad_context"}, {"field", key}}};
  std::vector<std::string> out;
  for (const auto& x : *v) {
    if (!x.is_string()) throw Failure{Json{{"code", "bad_context"}, {"field", key}}};
    out.push_back(x.get<std::string>());
  }
  return out;
}

ag::RunContext run_context(const Json& j) {
  if (!j.is_object()) throw Failure{Json{{"code", "bad_context"}, {"field", "context"}}};
  ag::RunContext c;
  c.argv = texts(j, "argv");
  c.prompt = opt_text(j, "prompt").value_or("");
  c.cwd = opt_text(j, "cwd").value_or("");
  c.model = opt_text(j, "model");
  c.effort = opt_text(j, "effort");
  c.endpoint_args = texts(j, "endpoint_args");
  if (const Json* env = quorvel::core::json_member(j, "endpoint_env"); env && env->is_object())
    for (const auto& [k, v] : env->items())
      if (v.is_string()) c.endpoint_env[k] = v.get<std::string>();
  c.target = opt_text(j, "target");
  c.task = opt_text(j, "task").value_or("figure_edit");
  c.output = opt_text(j, "output");
  c.resume_output_sha256 = opt_text(j, "resume_output_sha256").value_or("");
  if (const Json* n = quorvel::core::json_member(j, "checks_used"); n && n->is_number_integer())
    c.checks_used = n->get<int>();
  c.check_ipc = quorvel::core::json_bool(j, "check_ipc");
  c.convert_task = quorvel::core::json_bool(j, "convert_task");
  c.convert_unsandboxed = quorvel::core::json_bool(j, "convert_unsandboxed");
  if (const Json* m = quorvel::core::json_member(j, "convert_mcp"); m && m->is_object()) {
    ag::ConvertMcp mcp;
    mcp.command = texts(*m, "command");
    mcp.name = opt_text(*m, "name").value_or("quorvel_convert");
    mcp.token_env = opt_text(*m, "token_env").value_or("QUORVEL_CONVERT_TOKEN");
    if (const Json* t = quorvel::core::json_member(*m, "tool_timeout_s"); t && t->is_number_integer())
      mcp.tool_timeout_s = t->get<int>();
    c.convert_mcp = mcp;
  }
  return c;
}

Json failure_body(const mc::ManagedCliError& e) {
  Json body = Json{{"code", e.code()}, {"message", e.message()}};
  if (e.detail().is_object())
    for (const auto& [k, v] : e.detail().items()) body[k] = v;
  return body;
}

Json run(const std::string& name, const std::vector<std::string>& args) {
  if (name == "resolve") {
    if (args.size() != 1) throw Usage{};
    return ag::resolve(agent_named(args[0])).to_public_json();
  }
  if (name == "validate") {
    if (args.size() != 2) throw Usage{};
    return ag::validate_executable(agent_named(args[0]), args[1]).to_public_json();
  }
  if (name == "command") {
    if (args.size() != 3 || args[1] != "--context") throw Usage{};
    const auto& agent = agent_named(args[0]);
    Json ctx;
    try {
      ctx = quorvel::core::parse_json(quorvel::atomicio::read_file(args[2]));
    } catch (const std::exception& e) {
      throw Failure{Json{{"code", "bad_context"}, {"message", e.what()}}};
    }
    const ag::SpawnSpec spec = agent.build_command(run_context(ctx));
    Json names = Json::array();
    for (const auto& [k, v] : spec.env) names.push_back(k);
    return Json{{"argv", spec.argv}, {"env", names}};
  }
  if (name == "provision" || name == "status") {
    const std::string program = managed_args(args, name == "provision");
    try {
      if (name == "status") return mc::status(program);
      std::signal(SIGTERM, on_signal);
      std::signal(SIGINT, on_signal);
      return Json{{"entry", mc::provision(program, std::nullopt, &g_cancel).string()}};
    } catch (const mc::ManagedCliError& e) {
      throw Failure{failure_body(e)};
    } catch (const mc::LockError& e) {
      throw Failure{Json{{"code", "lock_invalid"}, {"field", e.what()}}};
    } catch (const std::exception& e) {
      throw Failure{Json{{"code", "lock_unreadable"}, {"message", e.what()}}};
    }
  }
  throw Usage{};
}

}  // namespace

static int run_program(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::vector<std::string> rest(argv + 2, argv + argc);
  try {
    std::cout << quorvel::core::dump_compact(run(argv[1], rest)) << "\n";
    return 0;
  } catch (const Usage&) {
    return usage();
  } catch (const Failure& f) {
    std::cout << quorvel::core::dump_compact(f.body) << "\n";
    return 1;
  }
}

int main(int argc, char** argv) {
  return quorvel::core::status_after_output(run_program(argc, argv), "quorvel-agents");
}

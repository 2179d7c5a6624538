#include "quorvel/host/entry.h"

#include "core/programoutput.h"
#include "core/hashing.h"
#include "core/json.h"
#include "core/portrelay.h"
#include "core/threadcache.h"
#include "quorvel/agentrunner/runner_cli.h"
#include "quorvel/aihosts/codexinstall.h"
#include "quorvel/aihosts/hostconnect.h"
#include "quorvel/aihosts/hostskills.h"
#include "quorvel/deprepair/privatepython_bundle.h"
#include "quorvel/publication/journalremote.h"
#include "quorvel/host/doctor.h"
#include "quorvel/host/msixmigrate.h"
#include "quorvel/host/sidecar.h"
#include "quorvel/host/startup.h"
#include "quorvel/host/streams.h"
#include "quorvel/host/wiring.h"
#include "quorvel/native/opencli.h"
#include "quorvel/native/runcli.h"
#include "quorvel/rendercore/child/child_main.h"
#include "quorvel/repair/fixmcp.h"
#include "quorvel/rendercore/child/renderhost.h"
#include "quorvel_mcp/mcpserve.h"

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace quorvel::entry {

using core::Json;

const std::vector<std::string> COMMANDS = {"open", "run", "doctor", "codex", "fix-mcp",
                                           "agent-run", "mcp", "hosts", "skill-script"};

std::optional<int> dispatch(const std::vector<std::string>& args) {
  if (args.empty() || std::find(COMMANDS.begin(), COMMANDS.end(), args[0]) == COMMANDS.end()) return std::nullopt;
  streams::use_utf8_streams();
  std::vector<std::string> rest(args.begin() + 1, args.end());
  const std::string& c = args[0];
  if (c == "doctor") return doctor::run(rest);
  if (c == "open") {
    // The one-time data migration of a packaged install runs first, so that
    // the registration and the credentials read the migrated data folder.
    msixmigrate::run_once();
    wiring::install_open_command();
    return opencli::cli(rest);
  }
  if (c == "run") {
    wiring::install_run_command();
    return runcli::cli(rest);
  }
  if (c == "mcp") {
    wiring::install_mcp_command();
    return mcp::mcpserve::cli(rest);
  }
  if (c == "skill-script") return aihosts::hostskills::run_script_cli(rest);
  if (c == "codex") return aihosts::codexinstall::cli(rest);
  if (c == "hosts") return aihosts::hostconnect::cli(rest);
  if (c == "fix-mcp") return fixmcp::cli(rest);
  return runner_cli::main(rest);
}

int main(int argc, char** argv) {
  // A write past the file-size limit fails with EFBIG, answered as a full
  // disk, instead of ending the process mid-write (every mode of this
  // program writes files, the render child's pixel files included).
  ::signal(SIGXFSZ, SIG_IGN);
  // Releases still running when main returns end before the exit steps.
  quorvel::core::DrainReleasesOnReturn drained;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (sidecar::enabled(args)) sidecar::mark("interpreter");
  const std::string first = args.empty() ? std::string() : args[0];
  std::vector<std::string> rest = args.empty() ? args : std::vector<std::string>(args.begin() + 1, args.end());
  // The network relay inside a command's sandbox.
  if (first == core::portrelay::FLAG) return core::portrelay::relay_main(rest);
  if (first == RENDER_CHILD_FLAG) {
    streams::reopen_missing_standard_streams();
    return rendercore::render_child_main(rest);
  }
  if (first == rendercore::SELFTEST_FLAG) {
    streams::reopen_missing_standard_streams();
    return rendercore::RenderHost::selftest();
  }
  if (first == "--ssl-selftest") {
    streams::reopen_missing_standard_streams();
    core::sha256_hex("x");
    std::printf("%s\n", core::tls_library_version().c_str());
    return 0;
  }
  if (first == "--journal-selftest") {
    streams::reopen_missing_standard_streams();
    if (rest.size() > 1) {
      std::fputs("usage: --journal-selftest [INDEX]\n", stderr);
      return 2;
    }
    try {
      journalremote::selftest(rest.empty() ? std::nullopt : std::optional<std::string>(rest[0]));
      return 0;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      return 1;
    }
  }
  if (first == "--private-python-smoke") {
    streams::reopen_missing_standard_streams();
    return privatepython_bundle::smoke_main();
  }
  streams::redirect_missing_output_streams();
  streams::use_utf8_streams();
  if (auto rc = dispatch(args)) return core::status_after_output(*rc, ("quorvel " + first).c_str());
  // A start-up that cannot go on (a bad back-end selection, say) ends with
  // its error and status 1, never with an abort.
  try {
    return startup::main(args);
  } catch (const quorvel::Error& e) {
    std::fprintf(stderr, "quorvel: error: %s: %s\n", e.code().c_str(), e.what());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quorvel: error: %s\n", e.what());
    return 1;
  }
}

}  // namespace quorvel::entry

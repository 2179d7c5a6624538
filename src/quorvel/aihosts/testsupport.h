// Shared pieces of the AI host tests: a home folder of one test (HOME and
// the XDG folders pointing into it), a folder of stand-in programs that is
// the whole search path besides the system's, and a run of the real console
// build in that home.
#pragma once

#include "core/atomicio.h"
#include "core/json.h"
#include "core/process.h"
#include "core/strutil.h"
#include "core/testtemp.h"
#include "testpaths.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace quorvel::aihosts::testing {

namespace fs = std::filesystem;
using core::Json;

struct CliRun {
  int status = -1;
  std::string out, err;
  // The one JSON line of standard output (null when there is not exactly one).
  Json json() const {
    std::string t = out;
    while (!t.empty() && t.back() == '\n') t.pop_back();
    if (t.empty() || t.find('\n') != std::string::npos) return nullptr;
    auto v = core::try_parse_json(t);
    return v ? *v : Json(nullptr);
  }
};

// A complete plug-in folder as a release holds it. Its launcher answers
// --health with one JSON line (and notes each run in ran.log beside the
// folder) and --provision with exit 0.
inline void make_plugin(const fs::path& dir, const std::string& version = "0.21.1",
                        const std::string& command = "python3") {
  auto put = [&](const std::string& rel, const std::string& text) {
    fs::create_directories((dir / rel).parent_path());
    atomicio::write_bytes(dir / rel, text, std::nullopt, false);
  };
  put(".codex-plugin/plugin.json",
      "{\"name\": \"quorvel\", \"version\": \"" + version + "\", \"mcpServers\": \"./codex.mcp.json\"}\n");
  put("codex.mcp.json", "{\n  \"mcpServers\": {\n    \"quorvel\": {\n      \"command\": \"" + command +
                            "\",\n      \"args\": [\"mcp/server.py\"]\n    }\n  }\n}\n");
  put("mcp/server.py",
      "import json, os, sys\n"
      "with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'ran.log'), 'a') as f:\n"
      "    f.write(' '.join(sys.argv[1:]) + '\\n')\n"
      "if '--provision' in sys.argv:\n"
      "    sys.exit(0)\n"
      "print(json.dumps({'ok': True, 'engine_version': os.environ.get('FAKE_ENGINE_VERSION', '0.21.1'),\n"
      "                  'python': sys.executable, 'mode': 'engine'}))\n");
  put("mcp/quorvel_mcp/server.py", "# server\n");
  put("mcp/quorvel_mcp/widget.py", "# widget\n");
  put("mcp/widget/canvas.html", "<!-- quorvel-mcp-widget 0123abcd -->\n<html><body><div id=\"root\"></div><script>" +
                                    std::string(100000, 'x') + "</script></body></html>\n");
  put("skills/quorvel-figure/SKILL.md", "# skill\n");
  put("skills/quorvel-figure/agents/openai.yaml",
      "interface:\n  command: not-a-launch\ndependencies:\n  tools:\n    - type: mcp\n      value: quorvel\n      command: " +
          command + "\npolicy:\n  allow: true\n");
  put("skills/quorvel-figure/scripts/handoff.py", "# handoff\n");
  put("assets/quorvel.svg", "<svg/>\n");
  put("LICENSE", "license\n");
}

class Home {
 public:
  Home() : root_(core::test_temp_dir("aihosts")), home_(root_ / "home"), bin_(root_ / "bin") {
    fs::create_directories(home_);
    fs::create_directories(bin_);
  }
  const fs::path& path() const { return home_; }
  const fs::path& bin() const { return bin_; }
  const fs::path& root() const { return root_; }
  fs::path config() const { return home_ / ".config"; }

  void write(const fs::path& rel, const std::string& text) const {
    fs::path p = rel.is_absolute() ? rel : home_ / rel;
    fs::create_directories(p.parent_path());
    atomicio::write_bytes(p, text, std::nullopt, false);
  }
  std::string read(const fs::path& rel) const {
    return atomicio::read_file(rel.is_absolute() ? rel : home_ / rel);
  }
  // A stand-in program on the search path.
  void program(const std::string& name, const std::string& script) const {
    write(bin_ / name, script);
    ::chmod((bin_ / name).c_str(), 0755);
  }
  core::Environment env() const {
    core::Environment e = core::current_environment();
    for (const char* k : {"QUORVEL_CONFIG_DIR", "QUORVEL_DATA_DIR", "XDG_DATA_HOME", "CODEX_HOME", "APPDATA",
                          "QUORVEL_MCP_ROOTS", "QUORVEL_MCP_SCOPE", "QUORVEL_MCP_PYTHON"})
      e.erase(k);
    e["HOME"] = home_.string();
    e["XDG_CONFIG_HOME"] = config().string();
    e["XDG_DATA_HOME"] = (home_ / ".local" / "share").string();
    e["PATH"] = bin_.string() + ":/usr/bin:/bin";
    e["QUORVEL_NO_UPDATE_CHECK"] = "1";
    for (const auto& [k, v] : extra_) e[k] = v;
    return e;
  }
  void set(const std::string& k, const std::string& v) { extra_[k] = v; }
  CliRun cli(const std::vector<std::string>& args) const {
    core::SpawnOptions o;
    o.argv = {QUORVEL_CLI_EXE};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = env();
    o.cwd = home_.string();
    o.stdin_mode = core::Stdio::Null;
    auto r = core::run_process(o, std::chrono::minutes(5));
    return {r.status, r.out, r.err};
  }

 private:
  fs::path root_, home_, bin_;
  std::map<std::string, std::string> extra_;
};

}  // namespace quorvel::aihosts::testing

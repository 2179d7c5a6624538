/*
 * Checks whether the command that an installed plug-in names really starts its server, and can
 * replace it with an interpreter that does. interpreter_step leads: it reads the command from the
 * MCP config, lets launcher_starts judge a health run, and, when told to apply, takes a
 * replacement from verified_interpreter, which uses the same test. pin_launcher_command then
 * writes it to the config and to the skills' yaml files, which have to name the same command. It
 * therefore plans in memory, stages temporary files and publishes last, writing the old texts back
 * if a publish fails.
 */
#include "quorvel/aihosts/codexlauncher.h"

#include "core/atomicio.h"
#include "core/strutil.h"
#include "quorvel/aihosts/pluginmanifest.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <regex>

namespace quorvel::aihosts::codexlauncher {

namespace {

namespace pm = pluginmanifest;

// The detail and error_code keys are left out when empty, so a reader can test for their presence.
Json step(bool ok, bool skipped, const std::string& detail, const std::string& code = "") {
  Json s{{"step", "interpreter"}, {"ok", ok}, {"skipped", skipped}};
  if (!detail.empty()) s["detail"] = detail;
  if (!code.empty()) s["error_code"] = code;
  return s;
}

// The engine's own console build is no interpreter: it would read the
// script's path as its own command line.
bool is_engine(const std::string& path) {
  std::error_code ec;
  // Resolves symbolic links, so a link called python3 that leads to the engine is recognised too.
  fs::path a = fs::weakly_canonical(path, ec);
  fs::path self = fs::weakly_canonical(core::self_executable(), ec);
  return a == self || a == self.parent_path() / "quorvel-cli" || a == self.parent_path() / "Quorvel";
}

}  // namespace

// Never reports a start failure by exception: 127 means not found, 126 could not start, 124 timed
// out, and other results carry the program's own status. argv must not be empty, or at(0) throws.
Ran run(const std::vector<std::string>& argv, int timeout_s, const core::Environment& env) {
  const std::string& prog = argv.at(0);
  bool found = prog.find('/') != std::string::npos ? fs::exists(prog) : !core::which(prog).empty();
  if (!found) return {127, "找不到可执行文件：" + prog, ""};
  core::SpawnOptions o;
  o.argv = argv;
  o.env = env;
  // With no input to wait for, a program that reads stdin sees its end at once instead of taking
  // the caller's.
  o.stdin_mode = core::Stdio::Null;
  auto r = core::run_process(o, std::chrono::seconds(timeout_s));
  if (!r.started) {
    // A script can exist and still end here, when the interpreter in its first line is missing;
    // that counts as not found as well.
    if (r.start_error.find("No such file") != std::string::npos) return {127, "找不到可执行文件：" + prog, ""};
    return {126, "OSError: " + r.start_error, ""};
  }
  if (r.timed_out)
    return {124, "超过 " + std::to_string(timeout_s) + "s 没有返回：" + core::join(argv, " "),
            core::decode_utf8_lossy(r.out)};
  std::string out = core::decode_utf8_lossy(r.out), err = core::decode_utf8_lossy(r.err);
  // The merged text is for messages. Stdout is also kept alone and untrimmed, because
  // launcher_starts counts its lines.
  return {r.status, core::trim(out + err), out};
}

core::Environment health_environment() {
  core::Environment e = core::current_environment();
  // Python would otherwise write bytecode files into the plug-in copy while its health is being
  // checked. A variable also reaches a Python started by a launcher script, where a -B option
  // could not be passed.
  e["PYTHONDONTWRITEBYTECODE"] = "1";
  return e;
}

// Searches from the end, so notices printed around the report do no harm: a JSON object followed
// by a line "done" still gives the object. Arrays, numbers and broken JSON are passed over.
std::optional<Json> last_json_line(const std::string& text) {
  auto lines = core::split(text, '\n');
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    auto v = core::try_parse_json(core::trim(*it));
    if (v && v->is_object()) return v;
  }
  return std::nullopt;
}

std::optional<std::string> plugin_python() {
  // A path set here is taken when it is a regular file, without the trial run below; otherwise the
  // search goes on as if it were unset.
  if (auto o = core::env_nonempty("QUORVEL_MCP_PYTHON")) {
    std::error_code ec;
    if (fs::is_regular_file(*o, ec)) return *o;
  }
  for (const char* name : {"python3", "python", "py"}) {
    std::string p = core::which(name);
    if (p.empty() || is_engine(p)) continue;
    // Being on the search path proves nothing: the candidate must run.
    auto r = run({p, "-B", "-c", "print('quorvel-python-ok')"}, 60, core::current_environment());
    if (r.code == 0 && r.out.find(PROBE_MARKER) != std::string::npos) return p;
  }
  return std::nullopt;
}

// The health report decides, not the exit status: a single line {"ok":false} with exit code 1
// still counts as started, since the server ran and answered.
std::pair<bool, std::string> launcher_starts(const std::string& command, const fs::path& server) {
  Ran r = run({command, server.string(), "--health"}, 120, health_environment());
  if (r.code == 127) return {false, "退出码 127，找不到可执行文件：" + command};
  if (r.code == 124) return {false, "退出码 124，超过 120s 没有返回"};
  // A program may itself exit with 126, so the code alone is not enough; the OSError text and the
  // empty stdout mark the result made by run().
  if (r.code == 126 && r.stdout_text.empty() && core::starts_with(r.out, "OSError")) return {false, "退出码 126，" + r.out};
  std::string c = std::to_string(r.code);
  auto lines = core::split(r.stdout_text, '\n');
  // Drops the empty piece after a final newline, so one report line counts as one. Only one is
  // dropped: a further blank line still counts as extra output.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  auto health_line = [](const std::string& l) {
    if (!core::starts_with(l, "{")) return false;
    auto v = core::try_parse_json(l);
    return v && v->is_object() && v->contains("ok");
  };
  size_t health = std::count_if(lines.begin(), lines.end(), health_line);
  if (lines.size() == 1 && health == 1) return {true, "退出码 " + c + "，启动器回了体检 JSON"};
  if (health > 0) {
    std::string other;
    bool found_other = false;
    for (const auto& l : lines)
      if (!health_line(l)) {
        other = l;
        found_other = true;
        break;
      }
    // The flag is needed because the extra line may itself be empty. When each line is a report,
    // the second one is the surplus; there are at least two, since a single report has returned
    // above.
    if (!found_other) other = lines.size() > 1 ? lines[1] : "";
    std::string shown = other.empty() ? "（空行）" : core::utf8_prefix(other, 160);
    return {false, "退出码 " + c + "，stdout 在体检 JSON 之外还有输出（Codex 会因此断连）：" + shown};
  }
  std::string all = core::trim(r.out);
  // Shows the end of the text, as a Python traceback names its error last.
  return {false, "退出码 " + c + "，没有体检 JSON：" + (all.empty() ? "（零输出）" : core::utf8_suffix(all, 160))};
}

// "./mcp/launch" becomes <plugin_dir>/mcp/launch, because this process runs in another folder; a
// bare name or an absolute path is returned as it is.
std::string plugin_relative_command(const fs::path& plugin_dir, const std::string& command) {
  if (!core::starts_with(command, "./")) return command;
  return (plugin_dir / command.substr(2)).string();
}

std::optional<std::string> verified_interpreter(const fs::path& server, const std::optional<std::string>& interpreter) {
  std::vector<std::string> candidates;
  if (interpreter) {
    // The interpreter is asked which Python it really runs, and that path is tried first, the
    // given one second. Whichever is returned has passed launcher_starts; without an interpreter
    // the result is empty.
    Ran r = run({*interpreter, "-B", server.string(), "--health"}, 120, health_environment());
    if (auto rep = last_json_line(r.stdout_text))
      if (auto py = core::json_text(*rep, "python"); py && !core::trim(*py).empty()) candidates.push_back(*py);
    candidates.push_back(*interpreter);
  }
  for (const auto& c : candidates)
    if (launcher_starts(c, server).first) return c;
  return std::nullopt;
}

Json interpreter_step(const fs::path& plugin_dir, const std::optional<std::string>& interpreter, bool apply) {
  std::error_code ec;
  if (plugin_dir.empty() || !fs::is_directory(plugin_dir, ec))
    return step(false, false, "插件还没装好，无从检查启动命令", "interpreter_unusable");
  std::string command;
  // Any read or shape error leaves the command empty and is reported below. Only the first server
  // entry is looked at.
  try {
    std::string rel = pm::mcp_config_rel(plugin_dir);
    Json doc = core::parse_json(atomicio::read_file(plugin_dir / rel));
    for (const auto& e : doc.at("mcpServers")) {
      command = e.at("command").get<std::string>();
      break;
    }
  } catch (const std::exception&) {
  }
  if (command.empty())
    return step(false, false, "读不出 " + plugin_dir.string() + " 的 Codex MCP 配置里的 mcpServers[...].command",
                "interpreter_unusable");
  fs::path server = plugin_dir / "mcp" / "server.py";
  auto [starts, why] = launcher_starts(plugin_relative_command(plugin_dir, command), server);
  if (starts) return step(true, true, "`" + command + "`：" + why);
  // Without apply nothing is written; the step only explains the failure.
  if (!apply)
    return step(false, false,
                "`" + command + "` 起不来启动器：" + why +
                    "。Windows 上的 python3 常是应用商店的别名（命令在，退出码 9009，Codex 里插件就一个工具都没有）；运行 "
                    "`quorvel codex install` 钉上一个能用的解释器",
                "interpreter_unusable");
  auto chosen = verified_interpreter(server, interpreter);
  if (!chosen)
    return step(false, false,
                "`" + command + "` 起不来启动器（" + why +
                    "），也找不到能替换它的解释器：请装好 Python，或在 QUORVEL_MCP_PYTHON 里指定一个",
                "interpreter_unusable");
  std::vector<std::string> files;
  try {
    files = pin_launcher_command(plugin_dir, *chosen);
  } catch (const std::exception& e) {
    return step(false, false, std::string("两份清单没能一起换上去，已回滚到原样：") + e.what(), "pin_failed");
  }
  return step(true, false,
              "`" + command + "` 起不来启动器（" + why + "），启动命令换成 `" + *chosen + "`（改了 " +
                  core::join(files, "、") + "）");
}

// Quotes only where a plain YAML value would be misread. /opt/a #1/python holds " #", which would
// start a comment, so it becomes '/opt/a #1/python'. Inside single quotes a quote is doubled and
// backslashes stay as they are.
std::string yaml_scalar(const std::string& v) {
  static const std::string lead = "-?:,[]{}#&*!|>'%@\"`";
  bool quote = v.empty() || v.front() == ' ' || v.back() == ' ' || lead.find(v.front()) != std::string::npos ||
               v.find(" #") != std::string::npos || v.find(": ") != std::string::npos;
  if (!quote) return v;
  std::string out = "'";
  for (char c : v) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// Works line by line instead of parsing the YAML, so comments, order and line endings stay as they
// were.
std::string replace_dependency_command(const std::string& text, const std::string& command) {
  static const std::regex cmd(R"(^( *command:[ \t]*)(.*)$)");
  std::string out;
  bool in_deps = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    std::string raw = text.substr(pos, end - pos);
    std::string ending;
    std::string body = raw;
    if (core::ends_with(body, "\r\n")) ending = "\r\n";
    else if (core::ends_with(body, "\n")) ending = "\n";
    body.resize(body.size() - ending.size());
    // A line with a letter, digit or underscore in its first column opens a new top-level block;
    // indented, blank and comment lines leave the flag alone.
    if (!body.empty() && (std::isalnum(static_cast<unsigned char>(body[0])) || body[0] == '_'))
      in_deps = core::starts_with(body, "dependencies:");
    std::smatch m;
    // A `command:` without a value is left as it is.
    if (in_deps && std::regex_match(body, m, cmd) && !core::trim(m[2].str()).empty())
      body = m[1].str() + yaml_scalar(command);
    out += body + ending;
    pos = end;
  }
  return out;
}

// Returns the labels of the planned files, the config first, and throws AtomicWriteError on
// failure. Up to the first publish no real file has changed.
std::vector<std::string> pin_launcher_command(const fs::path& plugin_dir, const std::string& command) {
  struct Planned {
    fs::path real;
    std::string label, before, after;
    fs::path tmp;
  };
  std::vector<Planned> plan;
  // Works on the target of a symbolic link, so that the link itself is not replaced by a plain
  // file.
  auto real_of = [](const fs::path& p) {
    std::error_code ec;
    fs::path r = fs::canonical(p, ec);
    return ec ? p : r;
  };
  auto fail = [](const std::string& msg, const fs::path& p) -> atomicio::AtomicWriteError {
    return atomicio::AtomicWriteError("write_failed", msg, p.string(), 0);
  };
  // 1. Plan in memory.
  {
    std::string rel = pm::mcp_config_rel(plugin_dir);
    fs::path real = real_of(plugin_dir / rel);
    std::string before;
    Json doc;
    try {
      before = atomicio::read_file(real);
      doc = core::parse_json(before);
    } catch (const std::exception& e) {
      throw fail(rel + " 读不出来：" + e.what(), real);
    }
    if (doc.is_object() && doc["mcpServers"].is_object())
      for (auto& e : doc["mcpServers"])
        if (e.is_object() && e.contains("command")) e["command"] = command;
    plan.push_back({real, fs::path(rel).filename().string(), before, atomicio::dumps_json(doc, 2) + "\n", {}});
  }
  std::vector<fs::path> yamls;
  std::error_code ec;
  for (fs::directory_iterator it(plugin_dir / "skills", ec), end; !ec && it != end; it.increment(ec)) {
    fs::path y = it->path() / "agents" / "openai.yaml";
    if (fs::is_regular_file(y)) yamls.push_back(y);
  }
  // Directory order is unspecified; sorting keeps the reported labels stable.
  std::sort(yamls.begin(), yamls.end());
  const std::string expected = "command: " + yaml_scalar(command);
  for (const auto& y : yamls) {
    fs::path real = real_of(y);
    std::string label = y.lexically_relative(plugin_dir).generic_string();
    std::string before;
    try {
      before = atomicio::read_file(real);
    } catch (const std::exception& e) {
      throw fail(label + " 读不出来：" + e.what(), real);
    }
    std::string after = replace_dependency_command(before, command);
    bool has = false;
    for (const auto& line : core::split(after, '\n'))
      if (core::trim(line) == expected) has = true;
    // Thrown while still planning: a yaml without the new command would leave the two sides naming
    // different ones.
    if (!has) throw fail(label + " 里的依赖 command 没能换成 " + command + "（同源对会只剩一侧）", real);
    if (after != before) plan.push_back({real, label, before, after, {}});
  }
  // 2. Stage beside each real file.
  auto remove_tmps = [&plan]() {
    for (auto& p : plan)
      if (!p.tmp.empty()) {
        std::error_code e;
        fs::remove(p.tmp, e);
        p.tmp.clear();
      }
  };
  for (auto& p : plan) {
    // In the same folder as the target, so publishing need not cross file systems; the process id
    // keeps two runs apart.
    fs::path tmp = p.real.parent_path() / (p.real.filename().string() + "." + std::to_string(::getpid()) + ".pin.tmp");
    try {
      atomicio::write_bytes(tmp, p.after, std::nullopt, false);
      p.tmp = tmp;
    } catch (const std::exception& e) {
      remove_tmps();
      throw fail(std::string("临时文件写不出来：") + e.what(), tmp);
    }
  }
  // 3. Publish; a failure restores what was replaced, the last first.
  for (size_t i = 0; i < plan.size(); ++i) {
    try {
      atomicio::publish_file(plan[i].tmp, plan[i].real);
      // Cleared once published, so a later clean-up skips this entry.
      plan[i].tmp.clear();
    } catch (const std::exception& e) {
      remove_tmps();
      // Starts at i - 1: a failure at i = 2 restores entries 1 and 0, one at i = 0 restores none.
      // A restore that fails is passed over so that the others are still tried, and the first
      // error is the one thrown.
      for (size_t j = i; j-- > 0;) {
        try {
          atomicio::write_bytes(plan[j].real, plan[j].before);
        } catch (...) {
        }
      }
      if (auto* a = dynamic_cast<const atomicio::AtomicWriteError*>(&e)) throw *a;
      throw fail(e.what(), plan[i].real);
    }
  }
  std::vector<std::string> labels;
  for (const auto& p : plan) labels.push_back(p.label);
  return labels;
}

}  // namespace quorvel::aihosts::codexlauncher

/*
 * Takes the words of one `open` command to a printed result and an exit status. The words become
 * Options first, and a bad word ends the command before a target is resolved. A call with an
 * origin file only records that origin; the others resolve the target, register it, route a script
 * to its figure and launch last, so a refusal on the way leaves the launch uncalled. The result
 * travels as one JSON value, dumped whole for programs or retold as text for people.
 */
#include "quorvel/native/opencli.h"

#include "core/atomicio.h"
#include "core/strutil.h"
#include "quorvel/base/brand.h"
#include "quorvel/native/handoff.h"
#include "quorvel/native/handoffreceipt.h"
#include "quorvel/project/trial/originrecord.h"
#include "quorvel/project/registry/registry.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace quorvel::opencli {

namespace fs = std::filesystem;
using handoff::HandoffError;

namespace {

const char* USAGE =
    "usage: quorvel open [-h] [--desktop] [--browser] [--no-launch] [--no-probe] [--stem STEM] [--port PORT]\n"
    "                    [--render-wait SECONDS] [--origin-json FILE] [--json]\n"
    "                    path\n";

void line(FILE* f, const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fputc('\n', f);
  std::fflush(f);
}

void json_line(const Json& j) { line(stdout, core::dump_json(j)); }

bool is_py(const std::string& raw) { return core::ends_with(core::to_lower_ascii(core::trim(raw)), ".py"); }

double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct Options {
  std::optional<std::string> path;
  bool desktop = false;
  bool browser = false;
  bool no_launch = false;
  bool no_probe = false;
  std::optional<std::string> stem;
  int port = handoff::DEFAULT_PORT;
  double render_wait = DEFAULT_RENDER_WAIT;
  std::optional<std::string> origin_json;
  bool json = false;
};

struct UsageError {
  std::string message;
};

// strtod reads the number and `end` shows how far it got, so `1.5s` stops at the s and is refused
// as no number. `inf`, and `1e999` which overflows to infinity, get past that test and meet the
// finite check, which gives the range message. Zero is accepted.
double parse_seconds(const std::string& v) {
  const std::string t = core::trim(v);
  char* end = nullptr;
  const double d = t.empty() ? NAN : std::strtod(t.c_str(), &end);
  const std::string lowered = core::to_lower_ascii(t);
  const bool special = lowered == "nan" || lowered == "inf" || lowered == "-inf" || lowered == "+inf" ||
                       lowered == "infinity" || lowered == "-infinity";
  if (t.empty() || (!special && end != t.c_str() + t.size()))
    throw UsageError{"argument --render-wait: 不是数字: '" + v + "'"};
  if (!std::isfinite(d) || d < 0) throw UsageError{"argument --render-wait: 必须是有限且不小于 0 的秒数: '" + v + "'"};
  return d;
}

int parse_port(const std::string& v) {
  const std::string t = core::trim(v);
  // Nine digits at most keep the value under the int limit (999999999 against 2147483647), so stoi
  // cannot overflow. A sign is no digit, so `-1` and `+80` are refused here.
  if (t.empty() || t.size() > 9 || t.find_first_not_of("0123456789") != std::string::npos)
    throw UsageError{"argument --port: invalid int value: '" + v + "'"};
  return std::stoi(t);
}

// Options and the path may come in any order, and a repeated option keeps its last value. Help is
// acted on after the loop: `-h` excuses a missing path, yet an unknown option beside it still
// throws.
Options parse(const std::vector<std::string>& args, bool* help) {
  Options o;
  std::vector<std::string> positional;
  bool only_positional = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (only_positional || a.empty() || a[0] != '-' || a == "-") {
      positional.push_back(a);
      continue;
    }
    if (a == "--") {
      only_positional = true;
      continue;
    }
    std::string name = a, value;
    bool inline_value = false;
    // Splits at the first equals sign, so `--stem=a=b` gives the stem `a=b`. Single-dash words are
    // not split.
    if (auto eq = a.find('='); core::starts_with(a, "--") && eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      inline_value = true;
    }
    // Moves the loop's own index on, so the value is not read again as a path. The next word is
    // taken even with a leading dash: `--render-wait -1` therefore reaches the range check in
    // parse_seconds.
    auto take = [&]() -> std::string {
      if (inline_value) return value;
      if (i + 1 >= args.size()) throw UsageError{"argument " + name + ": expected one argument"};
      return args[++i];
    };
    if (name == "-h" || name == "--help") *help = true;
    else if (name == "--desktop") o.desktop = true;
    else if (name == "--browser") o.browser = true;
    else if (name == "--no-launch") o.no_launch = true;
    else if (name == "--no-probe") o.no_probe = true;
    else if (name == "--json") o.json = true;
    else if (name == "--stem") o.stem = take();
    else if (name == "--port") o.port = parse_port(take());
    else if (name == "--render-wait") o.render_wait = parse_seconds(take());
    else if (name == "--origin-json") o.origin_json = take();
    else throw UsageError{"unrecognized arguments: " + a};
  }
  if (*help) return o;
  if (positional.empty()) throw UsageError{"the following arguments are required: path"};
  if (positional.size() > 1) throw UsageError{"unrecognized arguments: " + core::join({positional.begin() + 1, positional.end()}, " ")};
  o.path = positional[0];
  return o;
}

// Launches, then adds the verdict under `render`. The first reason that rules out waiting names
// the verdict; the stem test stands first because the wait dereferences the stem.
Json launch_with_verdict(const handoff::Target& target, const Json& registration, const std::string& prefer,
                         int port, double render_wait) {
  const double budget = handoffreceipt::finite_budget(render_wait);
  // Just an explicit false rules rendering out; a missing key gives null, which counts as
  // renderable.
  const bool renderable = registration.value("parameterizable", Json(nullptr)) != Json(false);
  // Taken before the launch and moved back by the skew, so an outcome noted while the launch is
  // still returning is not older than the mark. Read after the launch, it could shut out a quick
  // render.
  const double since = wall_now() - handoffreceipt::SINCE_SKEW_S;
  Json report = handoff::launch(target, prefer, port);
  Json verdict;
  if (!target.stem) verdict = handoffreceipt::unverified("no_target_stem");
  else if (!renderable) verdict = handoffreceipt::unverified("not_renderable");
  else if (budget == 0) verdict = handoffreceipt::unverified("not_waited");
  else verdict = handoffreceipt::wait(target.project, *target.stem, since, budget, port);
  report["render"] = verdict;
  return report;
}

std::string joined_stems(const Json& figures) {
  std::vector<std::string> stems;
  for (const auto& f : figures) stems.push_back(f.value("stem", ""));
  return core::join(stems, ", ");
}

// Stem, registry and launch are present in each open_target result, but `probe`, `pick` and
// `figures` exist for a script target alone, hence the contains tests before them.
void text_report(const Json& r) {
  line(stdout, "* 项目: " + r["project"].get<std::string>());
  if (r["stem"].is_string()) line(stdout, "* 面板: " + r["stem"].get<std::string>());
  if (r.contains("probe") && r["probe"].value("performed", false)) {
    std::string s = "* 已安全试运行脚本并发现 " + std::to_string(r["figures"].size()) + " 张图";
    const long long dropped = r["probe"].value("dropped_figures", 0LL);
    if (dropped > 0) s += "（超上限丢弃 " + std::to_string(dropped) + " 张）";
    line(stdout, s);
  }
  if (r.contains("pick") && r["pick"].is_string())
    line(stdout, "* 这个脚本产出多张图（" + joined_stems(r["figures"]) + "），已交给界面的选择器");
  const Json& reg = r["registry"];
  if (reg.value("created", false)) {
    line(stdout, "* 已生成脚本注册表 " + reg["registry"].get<std::string>() + "（cost 默认 medium，可按需修正）");
  } else if (!reg["added_scripts"].empty() || !reg["added_stems"].empty()) {
    std::vector<std::string> added;
    for (const auto& s : reg["added_scripts"]) added.push_back(s.get<std::string>());
    if (added.empty())
      for (const auto& [script, stems] : reg["added_stems"].items()) added.push_back(script);
    line(stdout, "* 注册表已合并新条目: " + core::join(added, ", ") + "（现有条目未改动）");
  }
  if (reg["parameterizable"] == Json(false)) {
    line(stdout, "! 这张图没有对应脚本，打开后只能当素材排版，双击进不去图内编辑。");
    line(stdout, "  静态扫描解不出它的产出名时，用「设置 → 脚本注册表 → 试运行探测」登记。");
  }
  for (const auto& s : reg["dynamic_names"])
    line(stdout, "  ? " + s.get<std::string>() + " 的输出名来自运行期数据，静态定位不到 stem（可用试运行探测）");
  if (!reg["conflicts"].empty()) {
    std::vector<std::string> c;
    for (const auto& s : reg["conflicts"]) c.push_back(s.get<std::string>());
    line(stdout, "  ⚠ stem 归属冲突未裁决: " + core::join(c, ", "));
    line(stdout, "    请在 " + reg["registry"].get<std::string>() + " 里手工指定归属");
  }
  const Json& l = r["launch"];
  // Launch is null when no interface was asked for, so there is no mode or verdict to tell.
  if (!l.is_object()) return;
  const std::string mode = l.value("mode", "");
  if (mode == "desktop") {
    if (l.value("handoff", "") == "forwarded") line(stdout, "* 已转发给正在运行的 Quorvel 桌面应用");
    else line(stdout, "* Quorvel 桌面应用已启动（" + std::to_string(l.value("ready_ms", 0LL)) + "ms 就绪）");
  } else if (mode == "browser-existing") {
    line(stdout, "* 已交给正在运行的 Quorvel: " + l.value("url", ""));
  } else if (mode == "browser-new") {
    line(stdout, "* 正在启动 Quorvel: " + l.value("url", ""));
  }
  // Two cases earn a line: a failed render, and a finished one whose figure was not confirmed.
  // Other statuses print nothing.
  const Json& v = l.value("render", Json::object());
  if (v.value("status", "") == "failed")
    line(stdout, "! 界面里这张图没渲染出来（" + v.value("code", "") + "）——窗口已打开，但图没有画成");
  else if (v.value("status", "") == "ok" && !v.value("verified", false))
    line(stdout, "! 界面渲染了，但没能确认渲染的就是这张图（stem 与注册表不一致或清单为空）");
}

// Neither registers nor launches, and prints JSON whether or not `--json` was given. An unresolved
// target exits with 2, but an origin file that cannot be used still exits with 0 and shows as
// `unreadable` in the `origin` summary.
int record_only(const Options& o) {
  handoff::Target t;
  try {
    t = handoff::resolve_target(*o.path);
  } catch (const HandoffError& e) {
    Json out = Json{{"protocol", PROTOCOL}};
    // Named because items() refers to the object it walks: called on the temporary from payload(),
    // it would leave the loop with a dead object before C++23.
    const Json payload = e.payload();
      for (const auto& [k, v] : payload.items()) out[k] = v;
    json_line(out);
    return 2;
  }
  Json summary;
  try {
    auto parsed = core::try_parse_json(atomicio::read_file(*o.origin_json));
    if (!parsed) throw std::runtime_error("not JSON");
    summary = originrecord::record_handoff(t.project, *parsed);
  } catch (const std::exception&) {
    summary = Json{{"recorded", 0}, {"skipped", 0}, {"reason", "unreadable"}};
  }
  json_line(Json{{"ok", true}, {"protocol", PROTOCOL}, {"project", t.project}, {"origin", summary}});
  return 0;
}

}  // namespace

Json open_target(const std::string& raw, const std::string& prefer, int port, bool launch_ui,
                 const std::optional<std::string>& stem, bool no_probe, double render_wait) {
  handoff::Target target = handoff::resolve_target(raw);
  const fs::path project = target.project;
  Json registration;
  Json figures, probe;
  const bool script = is_py(raw);
  if (script) {
    // The stem is still open here, since routing decides it; `parameterizable` is set again
    // further down for the routed stem.
    registration = handoff::ensure_registered(project, std::nullopt);
    std::error_code ec;
    // Works on the path text alone, without following links: with project `/p`,
    // `/p/figs/../src/a.py` becomes `src/a.py`, the project-relative name the route takes. The
    // trim matches the one in is_py.
    fs::path abs = fs::absolute(core::trim(raw), ec).lexically_normal();
    const std::string rel = abs.lexically_relative(project).generic_string();
    auto [routed, report] = handoff::resolve_script_route(project, rel, stem, no_probe, port);
    target = routed;
    figures = report["figures"];
    report.erase("figures");
    probe = report;
    // A pick is a choice left to the interface. Without one nobody can make it, so the caller gets
    // the list of figures in the error and must name a stem.
    if (target.pick && !launch_ui) {
      throw HandoffError("这个脚本产出多张图，机器调用必须用 --stem 显式选一张（有：" + joined_stems(figures) + "）",
                         "multiple_figures_found", Json{{"figures", figures}});
    }
    if (target.stem) {
      bool has = false;
      // Loads the registry anew after routing. If that throws, `has` stays false, and a launch
      // then reports `not_renderable` without waiting.
      try {
        registry::Registry r;
        r.load(project);
        has = r.for_stem(*target.stem).has_value();
      } catch (...) {
      }
      registration["parameterizable"] = has;
    }
  } else {
    if (stem) throw HandoffError("--stem 只能与 .py 脚本目标连用", "invalid_stem");
    registration = handoff::ensure_registered(project, target.stem);
  }
  Json result = Json::object();
  result["ok"] = true;
  result["protocol"] = PROTOCOL;
  result["version"] = brand::VERSION;
  result["project"] = target.project;
  result["stem"] = target.stem ? Json(*target.stem) : Json(nullptr);
  result["registry"] = registration;
  result["launch"] = nullptr;
  if (script) {
    result["figures"] = figures;
    result["probe"] = probe;
    result["pick"] = target.pick ? Json(*target.pick) : Json(nullptr);
  }
  // Last step, since it can block for the render wait; the null set above stays when no interface
  // is wanted.
  if (launch_ui) result["launch"] = launch_with_verdict(target, registration, prefer, port, render_wait);
  return result;
}

int cli(const std::vector<std::string>& args) {
  Options o;
  bool help = false;
  try {
    o = parse(args, &help);
  } catch (const UsageError& e) {
    std::fputs(USAGE, stderr);
    line(stderr, "quorvel open: error: " + e.message);
    return 2;
  }
  if (help) {
    std::fputs(USAGE, stdout);
    std::fputs("\n把一张图、一个 .py 脚本或一个图目录交给 Quorvel 打开\n", stdout);
    return 0;
  }
  if (o.desktop && o.browser) {
    const std::string msg = "--desktop 与 --browser 不能同时给";
    if (o.json) json_line(Json{{"ok", false}, {"protocol", PROTOCOL}, {"code", "bad_launch_mode"}, {"error", msg}});
    else line(stderr, msg);
    return 2;
  }
  if (o.origin_json) return record_only(o);
  const std::string prefer = o.desktop ? "desktop" : o.browser ? "browser" : "auto";
  try {
    Json r = open_target(*o.path, prefer, o.port, !o.no_launch, o.stem, o.no_probe, o.render_wait);
    if (o.json) json_line(r);
    else text_report(r);
    return 0;
  } catch (const HandoffError& e) {
    if (o.json) {
      Json out = Json{{"protocol", PROTOCOL}};
      const Json payload = e.payload();
      for (const auto& [k, v] : payload.items()) out[k] = v;
      json_line(out);
    } else {
      line(stderr, "打不开: " + e.message());
      if (e.extras().contains("log_path") && e.extras()["log_path"].is_string())
        line(stderr, "  日志: " + e.extras()["log_path"].get<std::string>());
    }
    return 2;
  } catch (const std::exception& e) {
    // Wrapped so a general failure prints with the same fields as a hand-off error. The
    // HandoffError handler stands first to keep the error's own code and extras.
    const HandoffError wrapped(e.what());
    if (o.json) {
      Json out = Json{{"protocol", PROTOCOL}};
      const Json payload = wrapped.payload();
      for (const auto& [k, v] : payload.items()) out[k] = v;
      json_line(out);
    } else {
      line(stderr, "打不开: " + wrapped.message());
    }
    return 2;
  }
}

}  // namespace quorvel::opencli

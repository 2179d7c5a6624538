/*
 * Parses the doctor flags, carries out at most one manifest action, and tells the caller how this
 * installation stands. Migration flags leave early for the migration code; otherwise run picks an
 * action and report returns one JSON object, printed as JSON or as text. Building that object is
 * not read-only: report itself writes or removes the manifest when asked to. Problems decide both
 * "ok" and the exit status, while notes are only shown.
 */
#include "quorvel/host/doctor.h"

#include "quorvel/base/brand.h"
#include "quorvel/host/migrate.h"

#include <cstdio>
#include <set>

namespace quorvel::doctor {

using core::Json;

namespace {

// Kept apart from the help body because a bad argument prints this part alone, on stderr, while -h
// prints both on stdout.
const char* USAGE =
    "usage: quorvel doctor [-h] [--json] [--write-manifest] [--remove-manifest] [--migrate] [--dry-run]\n"
    "                      [--rollback-migration]\n";

const char* HELP_BODY =
    "\n检查这台机器上的 Quorvel 安装，并维护交接用的安装清单\n\n"
    "options:\n"
    "  -h, --help            show this help message and exit\n"
    "  --json                输出机器可读结果\n"
    "  --write-manifest      把安装清单刷新成当前这套安装（安装器/升级时用）\n"
    "  --remove-manifest     删除安装清单（卸载时用）\n"
    "  --migrate             把 Vexmund 0.7 的用户数据（配置/布局/版本历史/AI 记录）迁入 Quorvel。只复制不覆盖，旧数据一个字节不动\n"
    "  --dry-run             与 --migrate 连用：只输出迁移计划，不写任何东西\n"
    "  --rollback-migration  按上次迁移报告删除迁移时创建的文件（旧数据无关）\n";

void print_line(const Json& j) {
  std::string s = core::dump_json(j);
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Stands in for JSON null, which cli and desktop hold when nothing was found; calling
// get<std::string> on null would throw.
std::string or_text(const Json& v, const char* none) { return v.is_string() ? v.get<std::string>() : none; }

}  // namespace

// Any action other than "remove" or "write" is treated as a read. The manifest step comes first,
// so its failure can still count among the problems.
Json report(const locate::Platform& p, const std::string& action, const locate::SelfArgs& self) {
  Json d = locate::describe_self(p, self);
  Json problems = Json::array();
  Json notes = Json::array();
  Json manifest = Json::object();
  manifest["path"] = locate::manifest_path(p);
  manifest["action"] = action;
  manifest["written"] = false;
  manifest["removed"] = false;
  if (action == "remove") {
    manifest["removed"] = locate::remove_manifest(p);
  } else if (action == "write") {
    // A copy, so that the "source" mark goes into the manifest record and not into d, which the
    // checks and the result below still use.
    Json rec = d;
    rec["source"] = "installer";
    // A failed write does not end the report: it becomes a problem, "written" stays false, and
    // "path" keeps the expected location set above.
    try {
      manifest["path"] = locate::write_manifest(rec, p);
      manifest["written"] = true;
    } catch (const std::exception& e) {
      problems.push_back(Json{{"code", "manifest_write_failed"},
                              {"message", std::string("安装清单写不出来（") + e.what() +
                                              "）；外部程序仍可按已知安装位置发现 Quorvel"}});
    }
  } else {
    // A manifest that is absent gives found = false and leaves out stale, cli and desktop; it is
    // not a problem in itself.
    auto m = locate::read_manifest(p);
    manifest["found"] = m.has_value();
    if (m) {
      manifest["stale"] = (*m)["stale"];
      manifest["cli"] = (*m)["cli"];
      manifest["desktop"] = (*m)["desktop"];
    }
  }
  // Applies to frozen installs only; one that is not frozen may lack a cli without being reported.
  if (d["frozen"].get<bool>() && d["cli"].is_null()) {
    problems.push_back(Json{{"code", "bundled_cli_missing"},
                            {"message",
                             "这套安装里没有 quorvel-cli（console 版命令行）——外部程序将无法通过安装位置发现 "
                             "Quorvel，请重新安装最新版本"}});
  }
  if (p.mac() && d["install_dir"].is_string()) {
    std::string dir = d["install_dir"].get<std::string>();
    // The size test comes first because the subtraction would wrap around for a path shorter than
    // the suffix.
    auto ends = [&](const std::string& s) { return dir.size() >= s.size() && dir.compare(dir.size() - s.size(), s.size(), s) == 0; };
    // The slash makes the whole folder name count: "/Applications/Quorvel.app" passes, while
    // "/Applications/MyQuorvel.app" gets the note.
    if (ends(".app") && !ends("/Quorvel.app"))
      notes.push_back(Json{{"code", "bundle_dir_renamed"},
                           {"message", "安装目录名与产品不符：" + dir +
                                           "（多半是旧版本目录被就地升级）。功能不受影响；如桌面启动异常，先卸载这份、重装到 "
                                           "Quorvel.app"}});
  }
  if (auto note = migrate::vexmund_note()) notes.push_back(*note);
  Json r = Json::object();
  r["ok"] = problems.empty();
  r["product"] = brand::PRODUCT_NAME;
  r["version"] = brand::VERSION;
  r["protocol"] = locate::PROTOCOL_VERSION;
  r["executable"] = self.executable.value_or(core::self_executable());
  r["frozen"] = d["frozen"];
  r["cli"] = d["cli"];
  // The desktop app a hand-off of this engine would start.
  const auto desktop = locate::find_desktop_app(p, self);
  r["desktop"] = desktop ? Json(*desktop) : Json(nullptr);
  r["install_dir"] = d["install_dir"];
  r["manifest"] = manifest;
  r["problems"] = problems;
  r["notes"] = notes;
  // The first problem gives its code to the whole report, so a failed manifest write comes before
  // a missing cli; without problems the code is null.
  r["code"] = problems.empty() ? Json() : problems[0]["code"];
  return r;
}

int run(const std::vector<std::string>& args) {
  static const std::set<std::string> known = {"--json", "--write-manifest", "--remove-manifest",
                                              "--migrate", "--dry-run", "--rollback-migration"};
  // A set, so a repeated flag counts once and order does not matter.
  std::set<std::string> given;
  std::vector<std::string> unknown;
  for (const auto& a : args) {
    // Help wins as soon as it is reached, even after an unknown argument: "--bogus -h" prints the
    // help and returns 0.
    if (a == "-h" || a == "--help") {
      std::fputs(USAGE, stdout);
      std::fputs(HELP_BODY, stdout);
      return 0;
    }
    if (known.count(a)) given.insert(a);
    else unknown.push_back(a);
  }
  // All unknown arguments are gathered first, so that one message names them together, separated
  // by spaces.
  if (!unknown.empty()) {
    std::string list;
    for (const auto& u : unknown) list += (list.empty() ? "" : " ") + u;
    std::fputs(USAGE, stderr);
    std::fprintf(stderr, "quorvel doctor: error: unrecognized arguments: %s\n", list.c_str());
    return 2;
  }
  bool json = given.count("--json");
  // Checked before the migration branch, so this pair is refused with 2 even beside --migrate.
  // With --json the error goes to stdout in the report's "problems" shape, so a program reading it
  // needs no second format.
  if (given.count("--write-manifest") && given.count("--remove-manifest")) {
    const std::string msg = "--write-manifest 与 --remove-manifest 不能同时给";
    if (json) {
      print_line(Json{{"ok", false},
                      {"protocol", locate::PROTOCOL_VERSION},
                      {"code", "bad_manifest_action"},
                      {"error", msg},
                      {"problems", Json::array({Json{{"code", "bad_manifest_action"}, {"message", msg}}})}});
    } else {
      std::fprintf(stderr, "%s\n", msg.c_str());
    }
    return 2;
  }
  // Returns before any report is built, so a manifest flag given along with these has no effect
  // here.
  if (given.count("--migrate") || given.count("--rollback-migration"))
    return migrate::doctor_migration_actions(given.count("--migrate"), given.count("--rollback-migration"),
                                             given.count("--dry-run"), json);
  std::string action = given.count("--remove-manifest") ? "remove" : given.count("--write-manifest") ? "write" : "read";
  Json r = report(locate::current(), action);
  if (json) {
    print_line(r);
  } else {
    const Json& m = r["manifest"];
    std::printf("* Quorvel %s（交接协议 v%d）\n", brand::VERSION, locate::PROTOCOL_VERSION);
    std::printf("* 可执行文件: %s\n", r["executable"].get<std::string>().c_str());
    std::printf("* 命令行入口: %s\n", or_text(r["cli"], "（无）").c_str());
    std::printf("* 桌面应用:   %s\n", or_text(r["desktop"], "（未安装或未找到）").c_str());
    std::printf("* 安装清单:   %s（%s）\n", or_text(m["path"], "").c_str(), m["action"].get<std::string>().c_str());
    for (const auto& p : r["problems"])
      std::printf("! [%s] %s\n", p["code"].get<std::string>().c_str(), p["message"].get<std::string>().c_str());
    for (const auto& n : r["notes"])
      std::printf("~ [%s] %s\n", n["code"].get<std::string>().c_str(), n["message"].get<std::string>().c_str());
    std::fflush(stdout);
  }
  // Notes alone leave the status at 0; one problem makes it 1, with or without --json.
  return r["problems"].empty() ? 0 : 1;
}

}  // namespace quorvel::doctor

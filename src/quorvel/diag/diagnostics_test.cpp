#include "quorvel/diag/diagnostics.h"

#include "core/atomicio.h"
#include "core/process.h"
#include "core/strutil.h"
#include "quorvel/base/config.h"
#include "quorvel/base/testenv.h"
#include "quorvel/workers/pool/pool.h"
#include "quorvel/workers/wire/sessionlog.h"
#include "testpaths.h"

#include <gtest/gtest.h>

#include <fstream>

namespace quorvel::diagnostics {
namespace {

namespace fs = std::filesystem;

// Secrets of the fixture: none may appear in any member of a bundle.
const std::vector<std::string> BUNDLE_SECRETS = {
    "kowalski",        "Jane Doe Thesis", "sk-proj-abcdefgh12345678", "ghp_0123456789abcdefXYZ", "anna@uni-example.org",
    "inst-7f3e-secret", "patient 17",     "hunter2",                  "labprivate",             "/srv/lab",
    "Lab Share",       "OneDrive-Kowalski Lab"};

// Python's own zip reader: the members in order, their compression, the
// archive's check, and the secrets found in any member.
Json bundle_read_by_python(const fs::path& zip) {
  Json secrets = BUNDLE_SECRETS;
  core::SpawnOptions o;
  o.argv = {QUORVEL_TEST_PYTHON, "-c",
            "import json, sys, zipfile\n"
            "z = zipfile.ZipFile(sys.argv[1])\n"
            "secrets = json.loads(sys.argv[2])\n"
            "found = sorted({s for n in z.namelist() for s in secrets if s in z.read(n).decode('utf-8')})\n"
            "print(json.dumps({'names': z.namelist(), 'bad': z.testzip(),\n"
            "                  'deflated': all(i.compress_type == zipfile.ZIP_DEFLATED for i in z.infolist()),\n"
            "                  'found': found,\n"
            "                  'members': {n: z.read(n).decode('utf-8') for n in z.namelist()}}))",
            zip.string(), secrets.dump()};
  o.stdin_mode = core::Stdio::Null;
  auto r = core::run_process(o, std::chrono::seconds(120));
  EXPECT_EQ(r.status, 0) << r.err;
  return core::parse_json(r.out);
}

class DiagBundle : public quorvel::testing::TempFolders {
 protected:
  void SetUp() override {
    TempFolders::SetUp();
    home_ = root_ / "home" / "kowalski";
    project_ = home_ / "Library" / "CloudStorage" / "OneDrive-Kowalski Lab" / "Jane Doe Thesis";
    fs::create_directories(project_);
    setenv("HOME", home_.c_str(), 1);
    setenv("USER", "kowalski", 1);
    config::transaction([&](Json& c) {
      c["recent_projects"] = Json::array({{{"path", project_.string()}}, {{"path", "/srv/lab/Lab Share/other"}}});
      c["ai"] = {{"api_key", "sk-proj-abcdefgh12345678"},
                 {"endpoints", Json::array({{{"id", "e1"}, {"base_url", "https://u:hunter2@api.example.com:8443/v1"}}})}};
      c["telemetry"] = {{"install_id", "inst-7f3e-secret"}, {"consent", "disabled"}};
    });
    fs::create_directories(data_ / "cache");
    ExportLogFormatter fmt;
    std::ofstream log(data_ / "cache" / EXPORT_LOG_NAME);
    log << fmt.format(log::Record{log::Level::Info, "quorvel.project", "opened %s", {log::Arg(project_.string())}, "", 1.0})
        << "\n";
    log << fmt.format(log::Record{log::Level::Error, "quorvel.render", "渲染失败: %s: %s",
                                  {log::Arg("fig_patient"), log::Arg(std::runtime_error("patient 17 hunter2"))}, "", 2.0})
        << "\n";
    // A line another program wrote into the log.
    log << "mail from anna@uni-example.org with ghp_0123456789abcdefXYZ\n";
    log.close();
    // A worker log of this project with a user's traceback.
    fs::path session = pool::engine_cache_dir() / (pool::cache_digest(project_.string()) + "-plot.py");
    fs::create_directories(session);
    std::ofstream(session / "worker.log") << "Traceback (most recent call last):\n"
                                              "  File \"" << project_.string() << "/plot.py\", line 4, in <module>\n"
                                              "    load('labprivate')\n"
                                              "ValueError: patient 17 has no data\n";
  }
  quorvel::testing::SavedEnv env_{{"HOME", "USER", "USERNAME"}};
  fs::path home_, project_;

  Json status() const {
    return Json{{"open", true},
                {"id", "0123456789ab"},
                {"name", "Jane Doe Thesis"},
                {"figures_dir", project_.string()},
                {"export_dir", (project_ / "quorvelfile" / "export").string()},
                {"backup_dir", "/srv/lab/Lab Share/backups"},
                {"document_dir", (project_ / "quorvelfile").string()},
                {"settings", {{"export_dir", "/srv/lab/Lab Share/out"}, {"ppi", 300}}},
                {"missing_dependencies",
                 Json::array({{{"module", "labprivate"},
                               {"script", "figs/plot.py"},
                               {"python_source", "system"},
                               {"at", 1769846709.5},
                               {"secret_extra", "hunter2"},
                               {"system", Json::array({{{"python", "/srv/lab/envs/py/bin/python3.11"},
                                                        {"source", "system"},
                                                        {"ok", false},
                                                        {"code", "project_env_module_missing"},
                                                        {"python_version", "3.11.4"}}})}},
                              {{"module", "numpy"}, {"python_source", "/srv/lab/weird"}}})},
                {"missing_commands",
                 Json::array({{{"command", "labprivate"},
                               {"on_path", false},
                               {"path_segments", 7},
                               {"path_has", {{"usr_bin", true}, {"/srv/lab", true}}},
                               {"found_in", Json::array({"usr_local_bin", "/srv/lab"})}},
                              {{"command", "git"}, {"on_path", true}}})}};
  }
};

TEST_F(DiagBundle, ExportedBundleHoldsNoSecretOfTheFixture) {
  BundleArgs a;
  a.project_status = status();
  a.port = "5089";
  a.task_snapshots = Json{{"snapshots", Json::array()}};
  a.frontend = Json{{"frontend_state", {{"schema_version", 1}, {"selection", {{"element_gids", {"ax0", "kowalski"}}}}}},
                    {"interaction_trace",
                     Json::array({{{"seq", 1}, {"ts", 5}, {"t_ms", 1}, {"type", "render.stale"}, {"variant_count", 2}},
                                  {{"seq", 2}, {"ts", 6}, {"t_ms", 1}, {"type", "render.error"}, {"code", "Jane Doe Thesis"}}})}};
  const std::string bytes = build_bundle(a);
  const fs::path zip = root_ / "bundle.zip";
  atomicio::write_bytes(zip, bytes);
  const Json z = bundle_read_by_python(zip);
  EXPECT_EQ(z["names"], Json({"report.json", "app.log", "config.json", "frontend-state.json", "interaction-trace.jsonl",
                              "task-diagnostics.json", "manifest.json", "README.txt"}));
  EXPECT_TRUE(z["bad"].is_null());
  EXPECT_TRUE(z["deflated"].get<bool>());
  EXPECT_EQ(z["found"], Json::array()) << z["found"];
  const Json report = Json::parse(z["members"]["report.json"].get<std::string>());
  const Json manifest = Json::parse(z["members"]["manifest.json"].get<std::string>());
  std::vector<std::string> keys;
  for (auto it = manifest.begin(); it != manifest.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, std::vector<std::string>({"schema_version", "created_at", "quorvel_version", "contains_frontend_state",
                                            "contains_interaction_trace", "contains_task_snapshots", "task_snapshot_count",
                                            "privacy_mode", "trace_event_count", "trace_truncated",
                                            "frontend_snapshot_schema", "trace_schema", "contains_detail", "detail_files",
                                            "detail_options", "truncated"}));
  EXPECT_EQ(manifest["schema_version"], 15);
  EXPECT_EQ(manifest["privacy_mode"], "safe-default");
  EXPECT_EQ(manifest["trace_event_count"], 1);
  EXPECT_EQ(manifest["trace_truncated"], true);  // one event was dropped
  EXPECT_EQ(manifest["detail_options"], Json({{"source", false}, {"crash_reports", false}, {"corrupt_sessions", false}}));
  // The project section: a token, the location facts, projected records.
  const Json& p = report["project"];
  EXPECT_FALSE(p.contains("name"));
  EXPECT_TRUE(core::starts_with(p["figures_dir"].get<std::string>(), "<project:"));
  EXPECT_EQ(p["location"], Json({{"cloud_storage", true}, {"non_ascii", false}, {"has_space", true}}));
  EXPECT_TRUE(core::starts_with(p["backup_dir"].get<std::string>(), "/seg:"));
  EXPECT_TRUE(core::starts_with(p["settings"]["export_dir"].get<std::string>(), "/seg:"));
  const Json& dep = p["missing_dependencies"][0];
  EXPECT_FALSE(dep.contains("secret_extra"));
  EXPECT_TRUE(core::starts_with(dep["import_name"].get<std::string>(), "mod:"));
  EXPECT_EQ(p["missing_dependencies"][1]["import_name"], "numpy");
  EXPECT_TRUE(core::starts_with(p["missing_dependencies"][1]["python_source"].get<std::string>(), "str:"));
  EXPECT_EQ(dep["system_candidates"][0]["python"].get<std::string>().substr(0, 5), "/seg:");
  EXPECT_TRUE(core::ends_with(dep["system_candidates"][0]["python"].get<std::string>(), "/bin/python3.11"));
  const Json& cmd = p["missing_commands"][0];
  EXPECT_TRUE(core::starts_with(cmd["command"].get<std::string>(), "cmd:"));
  EXPECT_EQ(cmd["path"], Json({{"segments", 7}, {"has", {{"usr_bin", true}}}}));
  EXPECT_EQ(cmd["found_in"], Json({"usr_local_bin"}));
  EXPECT_EQ(p["missing_commands"][1]["command"], "git");
  // The configuration: counts, masks and URL facts.
  const Json cfg = Json::parse(z["members"]["config.json"].get<std::string>());
  EXPECT_EQ(cfg["recent_projects"], Json({{"count", 2}}));
  EXPECT_EQ(cfg["ai"]["api_key"], "***");
  EXPECT_EQ(cfg["ai"]["endpoints"][0]["base_url"], "https://api.example.com:8443");
  EXPECT_EQ(cfg["telemetry"]["install_id"], "***");
  // The worker log's traceback keeps its shape only.
  const std::string tail = report["render"]["worker_logs"][0]["tail"];
  EXPECT_NE(tail.find("ValueError: \xE2\x80\xA6"), std::string::npos) << tail;
  EXPECT_NE(tail.find("File \"\xE2\x80\xA6/file:"), std::string::npos) << tail;
  // The export log: the project as its token, the exception as its label.
  const std::string app = z["members"]["app.log"];
  EXPECT_NE(app.find("| opened <project:"), std::string::npos) << app;
  EXPECT_NE(app.find("std::runtime_error"), std::string::npos) << app;
  EXPECT_EQ(report["recent_errors"].size(), 1u);
  const std::string readme = z["members"]["README.txt"];
  EXPECT_TRUE(core::starts_with(readme, "Quorvel 诊断包 / Quorvel diagnostic package\n\n包含 / This package contains:\n"));
  EXPECT_NE(readme.find("- frontend-state.json：导出那一刻的前端状态摘要（匿名）"), std::string::npos);
  EXPECT_NE(readme.find("不包含 / It does NOT intentionally contain:"), std::string::npos);
  EXPECT_NE(readme.find("  open, id, figures_dir, export_dir"), std::string::npos);
  EXPECT_TRUE(core::ends_with(readme, "发出去之前仍建议自己扫一眼。/ You may still want to skim it before sharing.\n"));
}

TEST_F(DiagBundle, SendBundleListsItsDetailAndAnOversizedPayloadLeavesTheFrontEndOut) {
  BundleArgs a;
  a.project_status = Json{{"open", false}};
  a.payload_dropped = true;
  a.detail = DetailPayload{{{"detail-z.txt", "z"}, {"detail-a.json", "{}"}}, Json{{"source", true}}, Json::array()};
  const std::string bytes = build_bundle(a);
  const fs::path zip = root_ / "send.zip";
  atomicio::write_bytes(zip, bytes);
  const Json z = bundle_read_by_python(zip);
  EXPECT_EQ(z["names"], Json({"report.json", "app.log", "config.json", "detail-a.json", "detail-z.txt", "manifest.json",
                              "README.txt"}));
  const Json manifest = Json::parse(z["members"]["manifest.json"].get<std::string>());
  EXPECT_EQ(manifest["contains_frontend_state"], false);
  EXPECT_EQ(manifest["trace_truncated"], true);
  EXPECT_EQ(manifest["contains_detail"], true);
  EXPECT_EQ(manifest["detail_files"], Json({{{"path", "detail-a.json"}, {"bytes", 2}}, {{"path", "detail-z.txt"}, {"bytes", 1}}}));
  EXPECT_EQ(manifest["detail_options"]["source"], true);
  const std::string readme = z["members"]["README.txt"];
  EXPECT_NE(readme.find("这是「发送问题反馈」的包 / This package was built for \"Send problem report\":"), std::string::npos);
  EXPECT_NE(readme.find("勾选的附加内容：脚本源码"), std::string::npos);
  EXPECT_EQ(readme.find("不包含 / It does NOT"), std::string::npos);
  EXPECT_EQ(z["found"], Json::array());
}

TEST(DiagReportText, FlattensTheReport) {
  const Json report = {{"quorvel", {{"version", "0.21.1"}, {"frozen", false}, {"port", nullptr}}},
                       {"ai_endpoints", Json::array()},
                       {"ai", Json::object()},
                       {"render", {{"worker_error", "first\nsecond"}, {"n", 2.5}, {"list", {1, "x"}}}}};
  EXPECT_EQ(render_text(report),
            "quorvel.version: 0.21.1\nquorvel.frozen: False\nquorvel.port: \nai_endpoints: []\n"
            "render.worker_error:\n    first\n    second\nrender.n: 2.5\nrender.list[0]: 1\nrender.list[1]: x\n");
}

}  // namespace
}  // namespace quorvel::diagnostics

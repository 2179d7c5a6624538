// The repair audit log on disk, the one entry through which a fix tool runs
// (tiers, arguments, crashes, the verification reset) and the ask-and-report
// tools against a scripted card callback.
#include "quorvel/base/testenv.h"
#include "quorvel/repair/fixtools/ask.h"
#include "quorvel/repair/fixtools/audit.h"
#include "quorvel/repair/fixtools/base.h"
#include "quorvel/repair/fixtools/registry.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace {

using namespace quorvel;
using namespace quorvel::fixtools;
using core::Json;
namespace fs = std::filesystem;

std::vector<Json> lines_of(const fs::path& p) {
  std::vector<Json> out;
  std::ifstream in(p);
  std::string line;
  while (std::getline(in, line)) out.push_back(Json::parse(line));
  return out;
}

class Audit : public quorvel::testing::TempFolders {};

TEST_F(Audit, ArgumentsAreSummarisedSoThatOnlyPathsClosedValuesAndIdsAreKept) {
  const Json args{{"path", std::string(500, 'p')}, {"packages", {"numpy"}}, {"command", "rm -rf ~"},
                  {"mode", "native"},              {"source", "elsewhere"}, {"env", "env_1.a-b"},
                  {"snapshot", "has space"},       {"flag", true},          {"n", 3},
                  {"opts", Json::object()},        {"nothing", nullptr}};
  const Json s = summarize_args(args);
  EXPECT_EQ(s["path"], std::string(300, 'p'));
  EXPECT_EQ(s["packages"], "<list>");
  EXPECT_EQ(s["command"], "<str len=8>");
  EXPECT_EQ(s["mode"], "native");
  EXPECT_EQ(s["source"], "<str len=9>");
  EXPECT_EQ(s["env"], "env_1.a-b");
  EXPECT_EQ(s["snapshot"], "<str len=9>");
  EXPECT_EQ(s["flag"], true);
  EXPECT_EQ(s["n"], 3);
  EXPECT_EQ(s["opts"], "<dict>");
  EXPECT_TRUE(s["nothing"].is_null());
  EXPECT_EQ(summarize_args(Json::array({1})), (Json{{"_", "not_an_object"}}));
}

TEST_F(Audit, AFullFileMovesAsideBeforeTheNextLineAndAnUnwritableFolderLosesLinesQuietly) {
  const fs::path p = root_ / "ai" / "fix_audit.jsonl";
  AuditRecord r;
  r.session = "fx_a";
  r.tool = "finish";
  r.tier = "observe";
  r.approved_by = "policy";
  r.result = Json{{"ok", true}, {"code", ""}, {"summary", "finished: fixed"}};
  fs::create_directories(p.parent_path());
  std::ofstream(p) << std::string(99, 'x') << "\n";
  AuditLog small(p, 101);
  small.record(r);  // 100 bytes: below the limit, appended
  const auto grown = fs::file_size(p);
  EXPECT_GT(grown, 100u);
  AuditLog exact(p, grown);
  exact.record(r);  // exactly full: moved aside first
  EXPECT_EQ(fs::file_size(fs::path(p.string() + ".1")), grown);
  EXPECT_EQ(lines_of(p).size(), 1u);
  const Json line = lines_of(p)[0];
  std::vector<std::string> keys;
  for (auto& [k, v] : line.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ts", "session", "step", "tool", "tier", "args", "approved_by", "result"}));
  // A file where the folder should be: nothing written, nothing thrown.
  std::ofstream(root_ / "blocked") << "x";
  AuditLog blocked(root_ / "blocked" / "fix_audit.jsonl");
  blocked.record(r);
  EXPECT_FALSE(fs::exists(root_ / "blocked" / "fix_audit.jsonl"));
}

TEST_F(Audit, TheTailKeepsOnlyTheNamedSessionsNewestLast) {
  const fs::path p = default_audit_path();
  fs::create_directories(p.parent_path());
  {
    std::ofstream out(p);
    for (int i = 0; i < 250; ++i) out << Json{{"session", "fx_a"}, {"step", i}}.dump() << "\n";
    out << "{broken\n" << Json{{"session", "fx_b"}, {"step", 0}}.dump() << "\n";
  }
  EXPECT_TRUE(audit_tail({}).empty());
  const auto a = audit_tail({"fx_a"});
  ASSERT_EQ(a.size(), 200u);
  EXPECT_EQ(a.front()["step"], 50);
  EXPECT_EQ(a.back()["step"], 249);
  EXPECT_EQ(audit_tail({"fx_b"}).size(), 1u);
}

// ------------------------------------------------------------------ run_tool

class RunTool : public quorvel::testing::TempFolders {
 protected:
  std::shared_ptr<FixContext> context(bool fix_session) {
    FixContext::Init init;
    init.session_id = "fx_test";
    init.project_root = root_ / "project";
    init.home = root_;
    fs::create_directories(root_ / "project");
    return fix_session ? FixContext::for_fix_session(init) : std::make_shared<FixContext>(init);
  }
  AuditLog log_{std::nullopt};
};

TEST_F(RunTool, RefusalsCrashesAndTheVerificationResetAreResultsWithAuditLines) {
  FixTool crashing{"try_import", "", obj(Json::object()),
                   [](FixContext&, const Json&) -> ToolResult { throw std::out_of_range("x"); }, "run"};
  FixTool failing{"install_packages", "", obj(Json::object()),
                  [](FixContext&, const Json&) { return err("install_failed", "no"); }, "listed"};
  auto plain = context(false);
  auto r = run_tool(*find_tool("prepare_diagnostics"), *plain, Json{{"summary", "s"}}, &log_);
  EXPECT_EQ(r.code, "tier_not_allowed");
  auto ctx = context(true);
  r = run_tool(failing, *ctx, Json::array(), &log_);
  EXPECT_EQ((std::pair{r.code, r.content}), (std::pair<std::string, std::string>{"bad_arguments", "Arguments must be a JSON object."}));
  r = run_tool(crashing, *ctx, Json::object(), &log_);
  EXPECT_EQ(r.code, "tool_crashed");
  EXPECT_EQ(r.content, "The tool failed unexpectedly (out_of_range).");
  ctx->verification = Json{{"attempt_id", "a"}};
  run_tool(failing, *ctx, Json::object(), &log_);
  EXPECT_TRUE(ctx->verification.is_null());  // even a failed install needs a new run
  EXPECT_EQ(ctx->step, 3);
  const auto lines = lines_of(default_audit_path());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0]["approved_by"], "blocked");
  EXPECT_EQ(lines[1]["args"], (Json{{"_", "not_an_object"}}));
  EXPECT_EQ(lines[1]["step"], 1);
  EXPECT_EQ(lines[2]["result"], (Json{{"ok", false}, {"code", "tool_crashed"}, {"summary", "error: tool_crashed"}}));
  EXPECT_EQ(lines[3]["approved_by"], "policy");
}

TEST_F(RunTool, HomeRelativePaths) {
  auto ctx = context(true);
  EXPECT_EQ(home_relative(*ctx, fs::weakly_canonical(root_).string()), "~");
  EXPECT_EQ(home_relative(*ctx, (fs::weakly_canonical(root_) / "a" / "b.csv").string()), "~/a/b.csv");
  EXPECT_EQ(home_relative(*ctx, "/opt/x/y"), "/opt/x/y");
}

TEST_F(RunTool, TheRegistryKeepsItsOrderAndTheLoopSeesNoTier) {
  std::vector<std::string> names;
  for (const auto& t : registry()) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"read_run_report", "read_file", "list_dir", "find_files", "grep_files",
                                             "inspect_environment", "list_environments", "read_logs",
                                             "lookup_package", "try_import", "try_run", "install_packages", "switch_execution",
                                             "switch_workdir", "fix_entry", "change_python", "select_environment",
                                             "convert_script", "rollback", "link_data_file", "ignore_import_folder",
                                             "run_command", "propose_fix", "ask_user", "pick_file", "prepare_diagnostics", "finish"}));
  auto tools = build_agent_tools(context(true));
  ASSERT_EQ(tools.size(), names.size());
  auto at = [&](const std::string& name) {
    return *std::find_if(tools.begin(), tools.end(), [&](const auto& t) { return t.name == name; });
  };
  EXPECT_EQ(at("inspect_environment").tier, "run");
  EXPECT_EQ(at("try_run").tier, "run");
  EXPECT_TRUE(at("try_run").waits_for_user);
  EXPECT_EQ(at("install_packages").tier, "listed");
  EXPECT_EQ(at("select_environment").tier, "user_env");
  EXPECT_EQ(names.size(), 27u);
  EXPECT_EQ(at("convert_script").tier, "quorvel");
  EXPECT_FALSE(at("convert_script").waits_for_user);
  EXPECT_EQ(at("link_data_file").tier, "quorvel");
  EXPECT_TRUE(at("link_data_file").waits_for_user);
  EXPECT_TRUE(at("ignore_import_folder").waits_for_user);
  EXPECT_EQ(at("run_command").tier, "user_env");
  EXPECT_TRUE(at("run_command").waits_for_user);
  EXPECT_EQ(at("prepare_diagnostics").tier, "outward");
  EXPECT_TRUE(at("finish").waits_for_user);
}

// ---------------------------------------------------------------- ask tools

class AskTools : public RunTool {
 protected:
  void SetUp() override {
    RunTool::SetUp();
    ctx_ = context(true);
    ctx_->ask = [this](const Json& card) -> Json {
      cards_.push_back(card);
      return answer_;
    };
  }
  ToolResult call(const std::string& tool, const Json& args) { return run_tool(*find_tool(tool), *ctx_, args, &log_); }
  std::shared_ptr<FixContext> ctx_;
  std::vector<Json> cards_;
  Json answer_ = Json{{"answer", "yes"}};
};

TEST_F(AskTools, AnApprovedProposalRecordsItsPackagesAndBadRequirementsShowNoCard) {
  auto r = call("propose_fix", Json{{"summary", " Install two packages. "}, {"packages", {"numpy==1.26.4", "Foo_Bar"}}});
  EXPECT_EQ(r.content, "The user approved this fix. Carry it out now.");
  ASSERT_EQ(cards_.size(), 1u);
  EXPECT_EQ(cards_[0]["summary"], "Install two packages.");
  EXPECT_EQ(cards_[0]["packages"], (Json{"numpy==1.26.4", "Foo_Bar"}));
  EXPECT_EQ(cards_[0]["not_read"], ask::SENSITIVE_NOTE);
  EXPECT_EQ(ctx_->approved_installs.size(), 2u);
  EXPECT_EQ(ctx_->approved_installs.count({"numpy", "==1.26.4"}), 1u);
  EXPECT_EQ(ctx_->approved_installs.count({"foo-bar", ""}), 1u);
  for (const Json& bad : {Json{"pkg[extra]"}, Json{"-r", "req.txt"}, Json("numpy")}) {
    r = call("propose_fix", Json{{"summary", "x"}, {"packages", bad}});
    EXPECT_EQ(r.code, "bad_requirement") << bad;
  }
  EXPECT_EQ(cards_.size(), 1u);
  answer_ = Json{{"answer", "no"}};
  r = call("propose_fix", Json{{"summary", "x"}});
  EXPECT_FALSE(r.is_error);
  EXPECT_EQ(r.summary, "fix declined");
}

TEST_F(AskTools, QuestionsCheckTheirOptionsAndTheAnswers) {
  const Json opts = Json::array({Json{{"id", "a"}, {"label", "Use A"}}, Json{{"id", "b"}, {"label", "Use B"}}});
  struct Case {
    const char* name;
    Json args;
    Json answer;
    std::string code, content;
  } cases[] = {
      {"reserved id", Json{{"question", "q"}, {"options", {{{"id", "skip"}, {"label", "l"}}}}}, nullptr,
       "bad_arguments", ""},
      {"ids equal after trimming",
       Json{{"question", "q"}, {"options", {{{"id", "a"}, {"label", "l"}}, {{"id", " a "}, {"label", "m"}}}}}, nullptr,
       "bad_arguments", ""},
      {"nine options", Json{{"question", "q"}, {"options", Json(std::vector<Json>(9, Json{{"id", "x"}, {"label", "l"}}))}},
       nullptr, "bad_arguments", ""},
      {"a chosen option", Json{{"question", "q"}, {"options", opts}}, Json{{"answer", "b"}}, "", "The user chose: b"},
      {"skipped", Json{{"question", "q"}, {"options", opts}}, Json{{"answer", "skip"}}, "",
       "The user skipped this question."},
      {"typed blank", Json{{"question", "q"}, {"options", opts}, {"allow_other", true}},
       Json{{"answer", "other"}, {"text", "  "}}, "", "The user skipped this question."},
      {"typed", Json{{"question", "q"}, {"options", opts}, {"allow_other", true}},
       Json{{"answer", "other"}, {"text", " mine "}}, "", "The user typed: mine"},
      {"no match", Json{{"question", "q"}, {"options", opts}}, Json{{"answer", "c"}}, "bad_answer", ""},
      {"timeout", Json{{"question", "q"}, {"options", opts}}, Json{{"answer", "timeout"}}, "no_answer",
       "The user did not answer in time. Do not assume anything; finish with what you know."},
  };
  for (const auto& c : cases) {
    answer_ = c.answer;
    const auto r = call("ask_user", c.args);
    EXPECT_EQ(r.code, c.code) << c.name;
    if (!c.content.empty()) {EXPECT_EQ(r.content, c.content) << c.name;}
  }
}

TEST_F(AskTools, APickIsGrantedOnlyWhenItIsTheRightKindOutsideTheCredentialStores) {
  fs::create_directories(root_ / ".ssh");
  std::ofstream(root_ / ".ssh" / "id_rsa") << "key";
  fs::create_directories(root_ / "elsewhere");
  std::ofstream(root_ / "elsewhere" / "data.csv") << "a,b\n";
  const fs::path outside = fs::temp_directory_path() / ("qpick-" + std::to_string(getpid()));
  fs::create_directories(outside);
  std::ofstream(outside / "d.csv") << "x";
  struct Case {
    std::string answer, kind, code;
  } cases[] = {
      {(root_ / "elsewhere").string(), "file", "wrong_kind"},
      {(root_ / ".ssh" / "id_rsa").string(), "file", "denied"},
      {"/", "dir", "bad_path"},
      {(root_ / "missing.csv").string(), "file", "not_found"},
      {"skip", "file", ""},
      {(outside / "d.csv").string(), "file", ""},
  };
  for (const auto& c : cases) {
    answer_ = Json{{"answer", c.answer}};
    const auto before = ctx_->scope.roots().size();
    const auto r = call("pick_file", Json{{"purpose", "the data"}, {"kind", c.kind}});
    EXPECT_EQ(r.code, c.code) << c.answer;
    if (!c.code.empty()) {EXPECT_EQ(ctx_->scope.roots().size(), before) << c.answer;}
  }
  EXPECT_TRUE(ctx_->scope.check(Json((outside / "d.csv").string())).ok);
  fs::remove_all(outside);
}

TEST_F(AskTools, ADiagnosticsIssueIsMeasuredAfterJoiningAndFinishNeedsAVerifiedRun) {
  Json issue = Json::object();
  for (const auto& f : ask::ISSUE_FIELDS) issue[f] = std::string(130, 'w');
  issue["title"] = std::string(134, 'w');  // 1001 characters once joined
  auto r = call("prepare_diagnostics", Json{{"summary", "s"}, {"issue", issue}});
  ASSERT_EQ(r.code, "bad_arguments");
  EXPECT_NE(r.content.find("Issue draft is 1001 characters;"), std::string::npos) << r.content;
  answer_ = Json{{"answer", "sent"}};
  issue["title"] = "t";
  r = call("prepare_diagnostics", Json{{"summary", "s"}, {"issue", issue}});
  EXPECT_EQ(r.summary, "diagnostics sent");

  EXPECT_EQ(call("finish", Json{{"outcome", "convert"}, {"summary", "s"}}).code, "bad_arguments");
  ctx_->application_runner = [](const std::string&, double, const loop::CancelEvent*,
                                const std::function<bool(const std::string&, const std::string&)>&) { return Json(); };
  const Json report{{"session_id", "psess-1"}, {"config_revision", 2}, {"phase", "completed"},
                    {"outcome", {{"kind", "succeeded"}}}, {"facts", {{"execution_finished", true}}},
                    {"provider", {{"plan_id", "p1"}, {"attempt_id", "a1"}}}};
  ctx_->application_check = [&] { return report; };
  EXPECT_EQ(call("finish", Json{{"outcome", "fixed"}, {"summary", "s"}}).code, "application_verification_required");
  ctx_->verification = Json{{"session_id", "psess-1"}, {"config_revision", 2}, {"plan_id", "p1"}, {"attempt_id", "a1"}};
  cards_.clear();
  r = call("finish", Json{{"outcome", "fixed"}, {"summary", "Works now."}});
  EXPECT_EQ(r.summary, "finished: fixed");
  ASSERT_EQ(cards_.size(), 1u);
  EXPECT_EQ(cards_[0]["kind"], "done");
  ctx_->ask = nullptr;
  EXPECT_EQ(call("propose_fix", Json{{"summary", "x"}}).content,
            "`propose_fix` needs the user to answer a card, but there is no interface to show it in this session.");
}

}  // namespace

namespace {

class ShadowNote : public RunTool {};

TEST_F(ShadowNote, TheProjectsOwnIncompleteCopyOfAPackageIsNamedAndOtherFailuresAreNot) {
  auto ctx = context(true);
  const fs::path pkg = root_ / "project" / "mylib";
  fs::create_directories(pkg);
  std::ofstream(pkg / "__init__.py") << "from mylib._version import version\n";
  std::ofstream(root_ / "project" / "plot.py") << "import mylib\n";
  ctx->script_path = root_ / "project" / "plot.py";
  const std::string error = "ModuleNotFoundError: No module named 'mylib._version'";
  const std::string note = shadow_note(*ctx, error, true);
  EXPECT_EQ(note.rfind("\nproject_package_shadow: ", 0), 0u) << note;
  EXPECT_EQ(shadow_note(*ctx, "ModuleNotFoundError: No module named 'numpy'", true), "");
}

}  // namespace

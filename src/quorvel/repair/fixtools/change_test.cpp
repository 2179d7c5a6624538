// The change tools with real pip against a loopback wheel index and a venv
// made in the test: installs by policy and after a card, the approval
// protocol (no interface, a "no", a yes), refusals that run nothing and take
// no snapshot, settings switches and the rollback that undoes them.
#include "quorvel/repair/fixtools/change.h"

#include "quorvel/base/config.h"
#include "quorvel/base/testenv.h"
#include "quorvel/deprepair/pipindex_testsupport.h"
#include "quorvel/prep/execpolicy.h"
#include "quorvel/repair/fixtools/registry.h"
#include "quorvel/repair/fixtools/snapshots.h"
#include "quorvel/workers/runs/workdir.h"

#include <gtest/gtest.h>

namespace {

using namespace quorvel;
using namespace quorvel::fixtools;
using core::Json;
namespace fs = std::filesystem;

class ChangeTools : public quorvel::testing::TempFolders {
 protected:
  void SetUp() override {
    TempFolders::SetUp();
    project_ = root_ / "project";
    fs::create_directories(project_);
    FixContext::Init init;
    init.session_id = "fx_change";
    init.project_root = project_;
    init.home = root_;
    ctx_ = FixContext::for_fix_session(init);
  }
  void with_ui(Json answer) {
    answer_ = std::move(answer);
    ctx_->ask = [this](const Json& card) -> Json {
      cards_.push_back(card);
      return answer_;
    };
  }
  ToolResult call(const std::string& tool, const Json& args) { return run_tool(*find_tool(tool), *ctx_, args); }
  size_t snapshot_count() const {
    const fs::path dir = snapshots::snapshot_root("fx_change");
    if (!fs::exists(dir)) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }
  std::map<std::string, std::string> packages(const std::string& python) {
    return snapshots::parse_freeze(snapshots::default_freezer(python).value_or(""));
  }
  fs::path project_;
  std::shared_ptr<FixContext> ctx_;
  std::vector<Json> cards_;
  Json answer_;
};

class Installs : public ChangeTools {
 protected:
  void SetUp() override {
    ChangeTools::SetUp();
    index_ = std::make_unique<quorvel::testing::PipIndex>(root_ / "index");
    index_->add_wheel({"adjusttext", "0.9", "adjusttext", ""});
    index_->add_wheel({"qvdemo", "1.0", "qvdemo", "V = 1\n"});
    index_->add_wheel({"qvdemo", "2.0", "qvdemo", "V = 2\n"});
    pip_ = std::make_unique<quorvel::testing::PipEnvScope>(
        std::map<std::string, std::string>{{"PIP_INDEX_URL", index_->simple_url()},
                                                         {"QUORVEL_PYPI_DEFAULT_INDEX", index_->simple_url()}});
    python_ = quorvel::testing::make_venv(root_ / "venv");
    ctx_->environments["env_a"] = python_;
  }
  std::unique_ptr<quorvel::testing::PipIndex> index_;
  std::unique_ptr<quorvel::testing::PipEnvScope> pip_;
  std::string python_;
};

TEST_F(Installs, ACommonPackageInstallsByPolicyAfterASnapshotThatRollbackUndoes) {
  const auto r = call("install_packages", {{"env", "env_a"}, {"packages", {"adjustText==0.9"}}});
  ASSERT_FALSE(r.is_error) << r.content;
  EXPECT_TRUE(r.mutated);
  EXPECT_TRUE(cards_.empty());
  EXPECT_FALSE(ctx_->call_meta.contains("approved_by"));
  const std::string id = ctx_->call_meta["snapshot"];
  EXPECT_EQ(r.content, "Installed: adjustText==0.9.\nsnapshot: " + id + " (use rollback to undo)");
  EXPECT_EQ(packages(python_).at("adjusttext"), "0.9");

  const auto back = call("rollback", {{"snapshot", id}});
  ASSERT_FALSE(back.is_error) << back.content;
  EXPECT_FALSE(packages(python_).count("adjusttext"));
}

TEST_F(Installs, AnUncommonPackageNeedsAYesOnACardUnlessTheProposalListedItWithTheSameSpecifier) {
  // No interface: nothing asked, nothing installed, no snapshot.
  auto r = call("install_packages", {{"env", "env_a"}, {"packages", {"qvdemo==1.0"}}});
  EXPECT_EQ(r.code, "needs_approval");
  EXPECT_EQ(r.content, change::NO_INTERFACE_TEXT);
  EXPECT_EQ(snapshot_count(), 0u);

  with_ui(Json{{"answer", "no"}});
  r = call("install_packages", {{"env", "env_a"}, {"packages", {"adjusttext", "qvdemo==1.0"}}});
  EXPECT_EQ(r.code, "needs_approval");
  EXPECT_EQ(r.content, change::REFUSED_TEXT);
  ASSERT_EQ(cards_.size(), 1u);
  EXPECT_EQ(cards_[0]["kind"], "approve");
  EXPECT_EQ(cards_[0]["tool"], "install_packages");
  EXPECT_EQ(cards_[0]["packages"], (Json{"adjusttext", "qvdemo==1.0"}));
  EXPECT_EQ(cards_[0]["outside_list"], (Json{"qvdemo"}));
  EXPECT_EQ(cards_[0]["summary"],
            "Install adjusttext, qvdemo==1.0 into a Python environment on this computer. qvdemo is not on Quorvel's "
            "list of common packages.");
  EXPECT_EQ(snapshot_count(), 0u);
  EXPECT_FALSE(packages(python_).count("qvdemo"));

  // Approved on a proposal with another specifier: still a card.
  ctx_->approved_installs[{"qvdemo", "==2.0"}] = 3;
  r = call("install_packages", {{"env", "env_a"}, {"packages", {"qvdemo==1.0"}}});
  EXPECT_EQ(r.code, "needs_approval");
  EXPECT_EQ(cards_.size(), 2u);

  // The same specifier: no card, approved by the user at that step.
  ctx_->approved_installs[{"qvdemo", "==1.0"}] = 4;
  r = call("install_packages", {{"env", "env_a"}, {"packages", {"QvDemo==1.0"}}});
  ASSERT_FALSE(r.is_error) << r.content;
  EXPECT_EQ(cards_.size(), 2u);
  EXPECT_EQ(ctx_->call_meta["approved_by"], "user");
  EXPECT_EQ(ctx_->call_meta["approved_step"], 4);
  EXPECT_EQ(packages(python_).at("qvdemo"), "1.0");

  // A yes on the card.
  with_ui(Json{{"answer", "yes"}});
  r = call("install_packages", {{"env", "env_a"}, {"packages", {"qvdemo>=2.0"}}});
  ASSERT_FALSE(r.is_error) << r.content;
  EXPECT_EQ(cards_.size(), 3u);
  EXPECT_EQ(ctx_->call_meta["approved_by"], "user");
  EXPECT_EQ(packages(python_).at("qvdemo"), "2.0");
}

TEST_F(Installs, BadArgumentsAreRefusedBeforeAnyCardOrSnapshot) {
  with_ui(Json{{"answer", "yes"}});
  std::vector<std::string> many(21, "qvdemo");
  const std::vector<std::pair<Json, std::string>> cases = {
      {{{"env", "nope"}, {"packages", {"qvdemo"}}}, "env_unknown"},
      {{{"env", "env_a"}, {"packages", Json::array()}}, "bad_arguments"},
      {{{"env", "env_a"}, {"packages", many}}, "bad_arguments"},
      {{{"env", "env_a"}, {"packages", {"qvdemo", 3}}}, "bad_arguments"},
      {{{"env", "env_a"}, {"packages", {"pkg[extra]"}}}, "bad_requirement"},
      {{{"env", "env_a"}, {"packages", {"https://example.org/x.whl"}}}, "bad_requirement"},
      {{{"env", "env_a"}, {"packages", {"numpy >=1"}}}, "bad_requirement"},
      {{{"env", "env_a"}, {"packages", {"--index-url=x"}}}, "bad_requirement"},
  };
  for (const auto& [args, code] : cases) EXPECT_EQ(call("install_packages", args).code, code) << args.dump();
  EXPECT_TRUE(cards_.empty());
  EXPECT_EQ(snapshot_count(), 0u);

  // The operating system's Python is never installed into.
  ctx_->environments["env_sys"] = "/usr/bin/python3";
  EXPECT_EQ(call("install_packages", {{"env", "env_sys"}, {"packages", {"qvdemo"}}}).code, "env_not_installable");
  EXPECT_EQ(snapshot_count(), 0u);
}

TEST_F(Installs, AFailedInstallKeepsItsSnapshotLineAndClearsTheVerification) {
  ctx_->verification = Json{{"ok", true}};
  const auto r = call("install_packages", {{"env", "env_a"}, {"packages", {"adjusttext==7.7"}}});
  ASSERT_TRUE(r.is_error);
  EXPECT_TRUE(ctx_->verification.is_null());
  EXPECT_EQ(r.content.rfind("The installation did not finish.", 0), 0u) << r.content;
  EXPECT_NE(r.content.find("\nsnapshot: snap_"), std::string::npos) << r.content;
  EXPECT_EQ(snapshot_count(), 1u);
}

TEST_F(ChangeTools, SettingsSwitchesAskWhereTheyMustAndRollBack) {
  // Without an interface the working directory stays as it was.
  auto r = call("switch_workdir", {{"mode", "project_root"}});
  EXPECT_EQ(r.code, "needs_approval");
  EXPECT_FALSE(workdir::decided(project_.string()));
  EXPECT_EQ(snapshot_count(), 0u);
  EXPECT_EQ(call("switch_workdir", {{"mode", "elsewhere"}}).code, "bad_arguments");

  with_ui(Json{{"answer", "yes"}});
  bool told = false;
  ctx_->on_workdir_changed = [&] { told = true; };
  r = call("switch_workdir", {{"mode", "project_root"}});
  ASSERT_FALSE(r.is_error) << r.content;
  ASSERT_EQ(cards_.size(), 1u);
  EXPECT_EQ(cards_[0]["details"], "Project: " + project_.string() + "\nWorking directory mode: project_root");
  EXPECT_TRUE(told);
  EXPECT_EQ(workdir::mode_for(project_.string()), "project_root");
  const std::string workdir_snap = ctx_->call_meta["snapshot"];
  EXPECT_EQ(call("switch_workdir", {{"mode", "project_root"}}).summary, "no change");

  // Safe-only by the user's own choice: going native asks; going safe never does.
  execpolicy::set_mode(project_, execpolicy::MODE_SAFE_ONLY);
  answer_ = Json{{"answer", "no"}};
  r = call("switch_execution", {{"mode", "native"}});
  EXPECT_EQ(r.code, "needs_approval");
  EXPECT_EQ(execpolicy::mode_for(project_), execpolicy::MODE_SAFE_ONLY);
  EXPECT_EQ(cards_.size(), 2u);
  answer_ = Json{{"answer", "yes"}};
  r = call("switch_execution", {{"mode", "native"}});
  ASSERT_FALSE(r.is_error) << r.content;
  EXPECT_EQ(execpolicy::mode_for(project_), execpolicy::MODE_COMPATIBLE);
  const size_t asked = cards_.size();
  r = call("switch_execution", {{"mode", "safe"}});
  ASSERT_FALSE(r.is_error) << r.content;
  EXPECT_EQ(cards_.size(), asked);
  EXPECT_EQ(call("switch_execution", {{"mode", "safe"}}).content, "Already set: safe. Nothing changed.");

  // Back to before the working-directory change: both settings as they were.
  r = call("rollback", {{"snapshot", workdir_snap}});
  ASSERT_FALSE(r.is_error) << r.content;
  EXPECT_FALSE(workdir::decided(project_.string()));
  EXPECT_FALSE(execpolicy::decided(project_));
}

TEST_F(ChangeTools, ChangePythonChecksItsVersionAndSelectEnvironmentItsInterpreter) {
  for (const Json& v : {Json("3"), Json("python3.12"), Json("3.123"), Json(312)})
    EXPECT_EQ(call("change_python", {{"version", v}}).code, "bad_arguments") << v;
  ctx_->report = [] { return Json{{"result", {{"error", {{"code", "import_folder_abi_mismatch"}}}}}}; };
  EXPECT_EQ(call("change_python", Json::object()).code, "python_change_not_applicable");
  EXPECT_EQ(snapshot_count(), 0u);

  ctx_->environments["env_gone"] = (root_ / "nowhere" / "python").string();
  with_ui(Json{{"answer", "yes"}});
  EXPECT_EQ(call("select_environment", {{"env", "env_gone"}}).code, "env_missing");
  EXPECT_EQ(call("select_environment", {{"env", "nope"}}).code, "env_unknown");
  EXPECT_TRUE(cards_.empty());
}

TEST_F(ChangeTools, ConvertScriptJudgesTheScriptAndTheLibraryAndWritesNothing) {
  std::ofstream(project_ / "draw.PY") << "from PIL import Image\n";
  std::ofstream(project_ / "notes.txt") << "x\n";
  fs::create_directories(root_ / "elsewhere");
  std::ofstream(root_ / "elsewhere" / "far.py") << "x = 1\n";
  fs::create_symlink(root_ / "elsewhere" / "far.py", project_ / "link.py");
  struct Row {
    Json args;
    std::string code;
  } rows[] = {
      {{{"target", " "}}, "bad_arguments"},
      {{{"target", "draw.PY"}, {"library", "matplotlib"}}, "bad_arguments"},
      {Json::object(), "no_script"},
      {{{"target", "gone.py"}, {"library", "pillow"}}, "no_script"},
      {{{"target", "link.py"}, {"library", "pillow"}}, "outside_project"},
      {{{"target", (root_ / "elsewhere" / "far.py").string()}, {"library", "pillow"}}, "outside_project"},
      {{{"target", "notes.txt"}, {"library", "pillow"}}, "bad_arguments"},
      // No library given and the report points at none.
      {{{"target", "draw.PY"}}, "bad_arguments"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.args.dump());
    EXPECT_EQ(call("convert_script", r.args).code, r.code);
  }
  EXPECT_TRUE(ctx_->handoff.is_null());
  // The library the report's hint names is taken, and its output path only
  // while the report speaks of this script.
  ctx_->report = [] {
    return Json{{"no_figure_hint", {{"kind", "raster_script"}, {"library", "pillow"}, {"path", "out/fig.png"}}},
                {"target", {{"script", "draw.PY"}}}};
  };
  auto r = call("convert_script", {{"target", "draw.PY"}});
  EXPECT_EQ(r.code, "") << r.content;
  EXPECT_EQ(ctx_->handoff,
            (Json{{"kind", "convert"}, {"script", "draw.PY"}, {"library", "pillow"}, {"path", "out/fig.png"}}));
  ctx_->report = [] {
    return Json{{"no_figure_hint", {{"kind", "raster_script"}, {"library", "pillow"}, {"path", "out/fig.png"}}},
                {"target", {{"script", "other.py"}}}};
  };
  r = call("convert_script", {{"target", "draw.PY"}, {"library", "svg"}});
  EXPECT_EQ(r.code, "") << r.content;
  EXPECT_EQ(ctx_->handoff["library"], "svg");
  EXPECT_TRUE(ctx_->handoff["path"].is_null());
  EXPECT_EQ(snapshot_count(), 0u);
  EXPECT_EQ(fs::file_size(project_ / "draw.PY"), 22u);
  // Switched off on this computer: nothing is handed off.
  ctx_->handoff = nullptr;
  ::setenv("QUORVEL_NO_CONVERT_TO_EDITABLE", "1", 1);
  r = call("convert_script", {{"target", "draw.PY"}, {"library", "pillow"}});
  ::unsetenv("QUORVEL_NO_CONVERT_TO_EDITABLE");
  EXPECT_EQ(r.code, "unavailable") << r.content;
  EXPECT_TRUE(ctx_->handoff.is_null());
}

}  // namespace

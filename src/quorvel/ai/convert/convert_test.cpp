/*
 * Tests the conversion core on real temporary folders: naming, creation and removal of workspaces,
 * the agent's own check, comparison data, the prompt, and the reading of a runner's answer. A test
 * usually calls `make`, which creates the one workspace for the fixed session id, then writes a
 * script to the candidate's target and calls the function under test. No script is executed; where
 * a run is needed, a `Runner` with lambdas answers in its place. The fixture also replaces the
 * process's context services with permissive ones, so results do not depend on what was installed.
 */
#include "quorvel/ai/convert/convert.h"

#include "core/atomicio.h"
#include "core/hashing.h"
#include "quorvel/ai/convert/convertcontext.h"
#include "quorvel/base/testenv.h"
#include "quorvel/project/discover.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <fstream>
#include <thread>

namespace quorvel::ai_convert {
namespace {

// Every workspace from `make` uses this id, so a test has to remove the folder before it makes a
// second candidate.
const std::string SID = "0123456789ab";
// Passes the static checks of the new script; a test that uses it gets as far as the run.
const std::string MPL = "import matplotlib.pyplot as plt\nfig, ax = plt.subplots()\nfig.savefig('fig.png')\n";

class Convert : public testing::TempFolders {
 protected:
  void SetUp() override {
    TempFolders::SetUp();
    project_ = root_ / "proj";
    fs::create_directories(project_);
    saved_ = convertcontext::installed_services();
    convertcontext::Services s;
    // Every file counts as readable and text is passed on unscrubbed, so the context blocks
    // contain just what a test wrote.
    s.readable = [](const fs::path&, const fs::path&) { return true; };
    s.scrub = [](std::string_view t) { return std::string(t); };
    convertcontext::set_services(s);
    // A switch inherited from the shell would otherwise decide the outcome of the switch test.
    unsetenv(SWITCH_ENV);
  }
  void TearDown() override {
    convertcontext::set_services(saved_);
    unsetenv(SWITCH_ENV);
    TempFolders::TearDown();
  }
  static void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  // Writes a small Pillow script unless the test has already put its own at that path, and takes
  // `pillow` as the library of a Python source when none is named. Throws if the workspace of the
  // session exists.
  CandidatePtr make(const std::string& rel = "pil.py", CreateArgs args = {}) {
    if (!fs::exists(project_ / rel)) write(project_ / rel, "from PIL import Image\nImage.new('RGB', (4, 4)).save('pil.png')\n");
    if (!args.library && args.source_language == "python") args.library = "pillow";
    return create_candidate(SID, project_ / rel, project_, rel, args);
  }
  convertcontext::Services saved_;
  fs::path project_;
};

TEST_F(Convert, names_of_the_new_script) {
  // The folder and the suffix of the source are dropped; the folder comes back with the adopt name
  // below.
  for (const auto& [rel, want] : std::vector<std::pair<std::string, std::string>>{
           {"fig.R", "fig_matplotlib.py"}, {"fig.m", "fig_matplotlib.py"}, {"sub/fig.py", "fig_matplotlib.py"}})
    EXPECT_EQ(target_name_for(rel), want) << rel;
  write(project_ / "plots" / "fig.py", "x\n");
  EXPECT_EQ(adopt_names(project_, "plots/fig.py", "fig_matplotlib.py"),
            std::vector<std::string>{"plots/fig_matplotlib.py"});
  // The plain name and number 2 are taken, so the first free number is 3.
  write(project_ / "plots" / "fig_matplotlib.py", "x\n");
  write(project_ / "plots" / "fig_matplotlib_2.py", "x\n");
  EXPECT_EQ(adopt_names(project_, "plots/fig.py", "fig_matplotlib.py"),
            std::vector<std::string>{"plots/fig_matplotlib_3.py"});
  // A dangling link takes its name.
  fs::create_symlink(root_ / "nowhere.py", project_ / "plots" / "fig_matplotlib_3.py");
  EXPECT_EQ(adopt_names(project_, "plots/fig.py", "fig_matplotlib.py"),
            std::vector<std::string>{"plots/fig_matplotlib_4.py"});
  // Fills the remaining numbers up to the limit. The answer is then an empty list and not an
  // overwrite of an existing script.
  for (int n = 4; n <= MAX_NUMBERED; ++n) write(project_ / "plots" / ("fig_matplotlib_" + std::to_string(n) + ".py"), "");
  EXPECT_TRUE(adopt_names(project_, "plots/fig.py", "fig_matplotlib.py").empty());
  // A folder that leads out of the project gives no name.
  fs::create_directories(root_ / "elsewhere");
  // The folder looks like part of the project but resolves outside it, where an adopted file must
  // not land.
  fs::create_directory_symlink(root_ / "elsewhere", project_ / "out");
  EXPECT_TRUE(adopt_names(project_, "out/fig.py", "fig_matplotlib.py").empty());
}

TEST_F(Convert, the_original_beside_a_foreign_script_is_found_by_case_insensitive_name) {
  write(project_ / "fig.R", "plot(1)\n");
  EXPECT_FALSE(sibling_original(project_ / "fig.R"));
  // The upper-case suffix must match as well.
  write(project_ / "fig.SVG", "<svg/>");
  EXPECT_EQ(sibling_original(project_ / "fig.R")->filename(), "fig.SVG");
  // If links were followed, this one would win, because .png ranks before .svg.
  write(project_ / "elsewhere.png", "png");
  fs::create_symlink(project_ / "elsewhere.png", project_ / "fig.PNG");
  EXPECT_EQ(sibling_original(project_ / "fig.R")->filename(), "fig.SVG");  // the link is skipped
  // The link has to go first: writing to its name would go through it and overwrite
  // `elsewhere.png`.
  fs::remove(project_ / "fig.PNG");
  write(project_ / "fig.PNG", "png");
  EXPECT_EQ(sibling_original(project_ / "fig.R")->filename(), "fig.PNG");  // .png comes first
}

TEST_F(Convert, the_workspace_holds_copies_and_a_reference_up_to_eight_mebibytes) {
  // Exactly at the limit, which still counts as small enough; the second half of the test adds one
  // byte.
  write(project_ / "ref.png", std::string(REFERENCE_MAX_BYTES, 'p'));
  CreateArgs a;
  // The path is the file to copy as reference, while `original_rel` is the name it has within the
  // project.
  a.original_path = project_ / "ref.png";
  a.original_rel = "ref.png";
  auto c = make("pil.py", a);
  EXPECT_EQ(c->dir, convert_root() / SID);
  EXPECT_EQ(atomicio::read_file(c->dir / "pil.py"), c->base_bytes);
  EXPECT_EQ(c->base_sha256, core::sha256_hex(c->base_bytes));
  EXPECT_EQ(c->reference_name, "ref.png");
  EXPECT_TRUE(fs::exists(c->dir / REFERENCE_DIR / "ref.png"));
  EXPECT_TRUE(fs::exists(c->dir / convertcontext::MANIFEST));
  EXPECT_EQ(c->context["source"], "pil.py");
  EXPECT_EQ(c->library, "pillow");
  EXPECT_EQ(c->target_name(), "pil_matplotlib.py");
  EXPECT_TRUE(c->tree_before.contains("pil.py"));
  EXPECT_EQ(core::json_str(c->project_before, "status"), "ok");
  // An existing folder is never reused, so files of an earlier run cannot mix with a new snapshot.
  EXPECT_THROW(make(), std::runtime_error);  // the folder exists already
  remove_dir(c->dir);
  EXPECT_FALSE(fs::exists(c->dir));

  // One byte over the limit does not fail the creation. The candidate is made without a reference,
  // and the prompt must then not mention one.
  write(project_ / "ref.png", std::string(REFERENCE_MAX_BYTES + 1, 'p'));
  c = make("pil.py", a);
  EXPECT_FALSE(c->reference_name);
  EXPECT_EQ(prompt_for(*c).find("reference/"), std::string::npos);
  remove_dir(c->dir);
  try {
    // The id becomes a folder name, so one that is not in the expected form is refused as not
    // found before it can lead out of the convert root.
    create_candidate("../escape", project_ / "pil.py", project_, "pil.py");
    FAIL();
  } catch (const ConvertError& e) {
    EXPECT_EQ(e.code, "convert_not_found");
    EXPECT_EQ(e.status, 404);
  }
}

TEST_F(Convert, a_failed_creation_leaves_no_workspace_and_remove_dir_stays_inside) {
  write(project_ / "pil.py", "x\n");
  write(project_ / "secret.csv", "1\n");
  CreateArgs a;
  // The named file does not exist, so creation fails part-way and has to take its half-built
  // folder with it. Otherwise a retry with the same id would be refused.
  a.reference_files = {"missing.csv"};
  EXPECT_THROW(make("pil.py", a), convertcontext::ReferenceInvalid);
  EXPECT_FALSE(fs::exists(convert_root() / SID));
  const fs::path outside = root_ / "keep";
  fs::create_directories(outside);
  // A path outside the convert root is left alone, without an error.
  remove_dir(outside);
  EXPECT_TRUE(fs::exists(outside));
  // The link lies inside the root but leads out of it; the folder behind it must survive.
  fs::create_directory_symlink(outside, convert_root() / "aaaaaaaaaaaa");
  remove_dir(convert_root() / "aaaaaaaaaaaa");
  EXPECT_TRUE(fs::exists(outside));
}

TEST_F(Convert, a_workspace_path_too_long_for_the_system_is_refused) {
  write(project_ / "pil.py", "x\n");
  fs::path deep = root_;
  // Twenty names of 250 characters give over 5,000, more than the 4,096 Linux allows for a path,
  // while each name stays under its own limit of 255. The length of the whole path is thus what is
  // refused.
  for (int i = 0; i < 20; ++i) deep /= std::string(250, 'd');
  setenv("QUORVEL_DATA_DIR", deep.c_str(), 1);
  try {
    make();
    FAIL() << "created";
  } catch (const ConvertError& e) {
    EXPECT_EQ(e.code, "workspace_path_too_long");
    EXPECT_EQ(e.status, 400);
  }
  // Points the data folder back to the one of the fixture, so later code does not work with the
  // overlong path.
  setenv("QUORVEL_DATA_DIR", data_.c_str(), 1);
}

TEST_F(Convert, expired_workspaces_go_and_failed_ones_sooner) {
  // A fixed time is handed to the pruning, so the ages below do not depend on the clock.
  const double now = 2e9;
  // Makes a workspace whose folder is `seconds` old, with a record if one is given. The time is
  // set last because writing the record into the folder would renew it.
  auto age = [&](const std::string& sid, double seconds, const Json& meta) {
    const fs::path d = convert_root() / sid;
    fs::create_directories(d);
    if (!meta.is_null()) atomicio::write_bytes(d / "meta.json", meta.dump());
    const time_t t = static_cast<time_t>(now - seconds);
    struct utimbuf u {t, t};
    ::utime(d.c_str(), &u);
  };
  age("aaaaaaaaaaa1", RETENTION_S + 10, nullptr);
  age("aaaaaaaaaaa2", RETENTION_S - 10, nullptr);
  // Kept as failed 30,000 s ago, which is past the six hours such an attempt is held.
  age("aaaaaaaaaaa3", FAILED_RETENTION_S + 10, Json{{"state", "failed_kept"}, {"failed_kept_at", now - 30000}});
  // Same folder age as the failed one, but a ready candidate has the longer retention and stays.
  age("aaaaaaaaaaa4", FAILED_RETENTION_S + 10, Json{{"state", "ready"}});
  EXPECT_EQ(prune_expired(now), 2);
  EXPECT_FALSE(fs::exists(convert_root() / "aaaaaaaaaaa1"));
  EXPECT_TRUE(fs::exists(convert_root() / "aaaaaaaaaaa2"));
  EXPECT_FALSE(fs::exists(convert_root() / "aaaaaaaaaaa3"));
  EXPECT_TRUE(fs::exists(convert_root() / "aaaaaaaaaaa4"));
}

TEST_F(Convert, the_master_switch) {
  EXPECT_TRUE(enabled());
  setenv(SWITCH_ENV, "1", 1);
  EXPECT_FALSE(enabled());
  // "1" turns conversions off, while "true" is not taken as a value of the switch.
  setenv(SWITCH_ENV, "true", 1);
  EXPECT_TRUE(enabled());
  unsetenv(SWITCH_ENV);
  fs::create_directories(cfg_);
  atomicio::write_bytes(cfg_ / "config.json", R"({"ai": {"convert": {"enabled": false}}})");
  EXPECT_FALSE(enabled());
  // The number 0 is not the JSON value false, so the setting is ignored and conversions stay on.
  atomicio::write_bytes(cfg_ / "config.json", R"({"ai": {"convert": {"enabled": 0}}})");
  EXPECT_TRUE(enabled());
}

TEST_F(Convert, the_check_refuses_a_bad_target_before_any_run) {
  auto c = make();
  struct Case {
    std::string bytes, want;
  };
  // The expected texts are prefixes of the report. Blank lines alone count as a missing target,
  // and a relative import named `matplotlib` is not the library. The last script passes every
  // static check and gets as far as the run, for which this candidate has no runner.
  const std::vector<Case> cases = {
      {"\n  \n\t\n", "target_missing: create pil_matplotlib.py first"},
      {"import matplotlib\ndef f(:\n", "syntax_error: line 2: "},
      {"import numpy\nprint(1)\n", "no_matplotlib_import: the new script must draw with Matplotlib"},
      {"from .matplotlib import x\n", "no_matplotlib_import"},
      {"import matplotlib.pyplot as plt\nfrom PIL import Image, ImageDraw\nim = Image.new('RGB', (9, 9))\n"
       "d = ImageDraw.Draw(im)\nd.text((1, 1), 'a')\n",
       "raster_drawing: "},
      {"import matplotlib.pyplot as plt\nP = '" + c->dir.string() + "/project_context/a.csv'\n",
       "transient_resource_path: use the original project resource location"},
      {MPL, "check_unavailable"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.bytes);
    atomicio::write_bytes(c->target(), k.bytes);
    const auto [ok, report] = agent_check(*c);
    EXPECT_FALSE(ok);
    EXPECT_EQ(report.rfind(k.want, 0), 0u) << report;
  }
  fs::remove(c->target());
  EXPECT_EQ(agent_check(*c).second, "target_missing: create pil_matplotlib.py first");
  // A link is never read.
  write(root_ / "elsewhere.py", MPL);
  // The link points to a script that would pass the static checks, so the report shows that its
  // content was not looked at.
  fs::create_symlink(root_ / "elsewhere.py", c->target());
  EXPECT_EQ(agent_check(*c).second, "target_missing: create pil_matplotlib.py first");
  fs::remove(c->target());
  // A changed project resource stops the check.
  write(project_ / "data.csv", "1\n");
  remove_dir(c->dir);
  // Naming the data file in the script is what brings it into the context; the assertion on the
  // file count makes sure of that before the file is changed.
  write(project_ / "pil.py", "D = 'data.csv'\n");
  c = make();
  ASSERT_EQ(c->context["files"].size(), 1u);
  atomicio::write_bytes(c->target(), MPL);
  // Changed after the context was recorded. The new script itself is fine, but it would be judged
  // against data that differ from the agent's copy.
  write(project_ / "data.csv", "2\n");
  EXPECT_EQ(agent_check(*c).second, "convert_context_changed");
}

TEST_F(Convert, the_matplotlib_family_counts_only_absolute_imports) {
  // The import is found in the syntax tree: one inside a function counts, the same words in a
  // string do not, and the top-level name must match whole, so `matplotlibx` is out.
  for (const auto& [src, want] : std::vector<std::pair<std::string, bool>>{
           {"import seaborn as sns\n", true},
           {"import mpl_toolkits.mplot3d\n", true},
           {"from matplotlib import pyplot\n", true},
           {"def f():\n    import plotnine\n", true},
           {"from . import matplotlib\n", false},
           {"import matplotlibx\n", false},
           {"x = 'import matplotlib'\n", false}}) {
    const auto p = discover::parse_source(src);
    EXPECT_EQ(static_uses_matplotlib(p.tree->root), want) << src;
  }
}

TEST_F(Convert, comparison_data_sets_the_two_side_by_side) {
  // A PNG header of 1000 x 500 pixels.
  std::string png = "\x89PNG\r\n\x1a\n";
  // The length is given because the text contains zero bytes, at which a plain literal would end.
  png += std::string("\0\0\0\x0dIHDR", 8);
  png += std::string("\0\0\x03\xe8\0\0\x01\xf4\x08\x02\0\0\0", 13);
  png += std::string(4, '\0');
  write(project_ / "orig.png", png);
  CreateArgs a;
  // Without a path no reference is copied; the comparison finds the original through this relative
  // name.
  a.original_rel = "orig.png";
  auto c = make("pil.py", a);
  const Json cmp = comparison_of(*c, Json{{"status", "ok"}, {"stems", {"a"}}, {"size_mm", {160, 100}}});
  EXPECT_EQ(cmp["original"]["width_px"], 1000);
  EXPECT_EQ(cmp["original"]["height_px"], 500);
  EXPECT_EQ(cmp["original"]["sha256"], core::sha256_hex(png));
  // The original has the ratio 1000 / 500 = 2.0 and the new figure 160 / 100 = 1.6; the difference
  // of 0.4 relative to 2.0 is 0.2.
  EXPECT_DOUBLE_EQ(cmp["aspect_delta"].get<double>(), 0.2);
  EXPECT_TRUE(cmp["pixel_diff"].is_null());
  EXPECT_EQ(cmp["verification"], VERIFY_SIDE_BY_SIDE);
  EXPECT_EQ(cmp["candidate"], (Json{{"figures", 1}, {"width_mm", 160}, {"height_mm", 100}}));
  // The original is gone, so size and ratio are null and the verification is unknown, but the name
  // is still reported.
  c->original_rel = "gone.png";
  const Json none = comparison_of(*c, Json{{"stems", {"a"}}});
  EXPECT_TRUE(none["original"].is_null());
  EXPECT_TRUE(none["aspect_delta"].is_null());
  EXPECT_EQ(none["verification"], VERIFY_UNKNOWN);
  EXPECT_EQ(none["reference"], "gone.png");
}

TEST_F(Convert, write_denial_is_read_from_the_tool_record_and_the_run_facts) {
  auto c = make();
  struct Case {
    const char* extras;
    bool want;
  };
  // A tool that was called and never succeeded means denied; one that was not called says nothing.
  // Without a tool record the run facts decide: a failed file change, a declined command, or a
  // turn that completed with neither a command nor a file change. A single command, or a turn that
  // failed, is not enough.
  const std::vector<Case> cases = {
      {R"({})", false},
      {R"({"target_tool": {"calls": 2, "ok": false}})", true},
      {R"({"target_tool": {"calls": 2, "ok": true}})", false},
      {R"({"target_tool": {"calls": 0, "ok": false}})", false},
      {R"({"run_facts": {"file_changes_failed": 1}})", true},
      {R"({"run_facts": {"commands_declined": 1}})", true},
      {R"({"run_facts": {"events": 7, "last_event": "turn.completed", "commands": 0, "file_changes": 0}})", true},
      {R"({"run_facts": {"events": 7, "last_event": "turn.completed", "commands": 1, "file_changes": 0}})", false},
      {R"({"run_facts": {"events": 7, "last_event": "turn.failed", "commands": 0, "file_changes": 0}})", false},
  };
  for (const auto& k : cases) {
    c->extras = Json::parse(k.extras);
    EXPECT_EQ(write_denied(*c), k.want) << k.extras;
  }
}

TEST_F(Convert, a_failed_validation_becomes_the_capture_check) {
  struct Case {
    Json result;
    std::string verdict, reason;
    Json observed;
  };
  // A cancel gives the verdict unknown, so it does not count as a fault of the script. Known codes
  // become the reason directly, apart from the two no-figure and install cases that are renamed or
  // carry installer details. A code without a reason of its own becomes `run_failed`, with code
  // and message moved to `observed`.
  const std::vector<Case> cases = {
      {Json{{"status", "cancelled"}}, "unknown", "cancelled", Json::object()},
      {Json{{"status", "no_figure"}, {"code", "no_figures_captured"}}, "failed", "no_matplotlib_figure", Json::object()},
      {Json{{"status", "error"}, {"code", CODE_DEPENDENCY_DECISION}}, "failed", "dependency_decision", Json::object()},
      {Json{{"status", "error"}, {"code", "missing_dependency"}}, "failed", "missing_dependency", Json::object()},
      {Json{{"status", "error"}, {"code", CODE_DEPENDENCY_INSTALL_FAILED}, {"installer_code", "x"}, {"packages", {"p"}}},
       "failed", "dependency_install_failed", Json{{"installer_code", "x"}, {"packages", {"p"}}}},
      {Json{{"status", "error"}, {"code", "write_outside_roots"}, {"message", "m"}}, "failed", "run_failed",
       Json{{"code", "write_outside_roots"}, {"detail", "m"}}},
  };
  for (const auto& k : cases) {
    const auto check = failure_check(k.result, "precommit");
    EXPECT_EQ(check.id, "render.capture");
    EXPECT_EQ(check.layer, "L2");
    EXPECT_EQ(check.role, "goal");
    EXPECT_EQ(check.verdict, k.verdict) << k.result.dump();
    EXPECT_EQ(check.reason_code.value_or(""), k.reason) << k.result.dump();
    EXPECT_EQ(check.observed, k.observed) << k.result.dump();
  }
  // Kind and layer are not passed in; they follow from the check id.
  EXPECT_EQ(make_check("project.untouched", "precommit", "integrity", "verified").kind, "persistence");
  EXPECT_EQ(make_check("project.untouched", "precommit", "integrity", "verified").layer, "L1");
}

TEST_F(Convert, the_prompt_has_the_conversion_runtime_and_context_blocks) {
  CreateArgs a;
  write(project_ / "ref.png", "png");
  a.original_path = project_ / "ref.png";
  auto c = make("pil.py", a);
  const std::string p = prompt_for(*c);
  EXPECT_NE(p.find("pil_matplotlib.py"), std::string::npos);
  EXPECT_NE(p.find("reference/ref.png"), std::string::npos);
  // Without a runner the runtime block says unknown, so the agent is not told of an interpreter
  // nobody has determined.
  EXPECT_NE(p.find(R"({"status": "unknown", "verified": false})"), std::string::npos);
  EXPECT_NE(p.find("context.json"), std::string::npos);
  EXPECT_NE(p.find("project_context"), std::string::npos);
  auto r = std::make_shared<convertrunner::Runner>();
  r->runtime_hint = [] { return Json{{"python", "/usr/bin/python3"}, {"source", "系统"}, {"verified", false}}; };
  c->runner = r;
  // The hint is printed as JSON with spaces after colon and comma, and the non-ASCII source label
  // stays readable instead of being escaped.
  EXPECT_NE(prompt_for(*c).find(R"({"python": "/usr/bin/python3", "source": "系统", "verified": false})"),
            std::string::npos);
}

TEST_F(Convert, the_redirect_area_is_emptied_even_when_read_only) {
  const fs::path ws = root_ / "ws";
  // Nothing to clear counts as success.
  EXPECT_TRUE(clear_redirect_area(ws));
  write(ws / REDIRECT_DIRNAME / "sub" / "out.png", "x");
  ::chmod((ws / REDIRECT_DIRNAME / "sub" / "out.png").c_str(), 0400);
  ::chmod((ws / REDIRECT_DIRNAME / "sub").c_str(), 0500);
  // Entries of a folder without write permission cannot be removed by an ordinary user, so the
  // modes have to be lifted before the removal.
  EXPECT_TRUE(clear_redirect_area(ws));
  EXPECT_FALSE(fs::exists(ws / REDIRECT_DIRNAME));
  // A link in its place is removed, not followed.
  write(root_ / "kept" / "a.txt", "1");
  fs::create_directory_symlink(root_ / "kept", ws / REDIRECT_DIRNAME);
  EXPECT_TRUE(clear_redirect_area(ws));
  EXPECT_TRUE(fs::exists(root_ / "kept" / "a.txt"));
  // `fs::exists` follows links and reports a dangling one as absent, so this case goes a different
  // way from the link above.
  fs::create_symlink(root_ / "nowhere", ws / REDIRECT_DIRNAME);
  EXPECT_TRUE(clear_redirect_area(ws));
}

TEST_F(Convert, the_validation_roots_are_the_workspace_and_the_redirect_pair) {
  // The order is part of the expectation: the workspace comes first, then the project whose writes
  // are redirected and the folder that receives them.
  auto c = make();
  EXPECT_EQ(validation_roots(*c), (std::vector<std::string>{c->dir.string(), "redirect-project:" + project_.string(),
                                                            "redirect-dir:" + (c->dir / "redirected").string()}));
}

}  // namespace
}  // namespace quorvel::ai_convert

namespace quorvel::ai_convert {
namespace {

// The run's reading of what an injected runner answered; the runner itself
// runs through the real worker in host/convert_run_test.cpp.
TEST_F(Convert, the_runners_answer_becomes_the_result) {
  auto c = make();
  atomicio::write_bytes(c->target(), MPL);
  struct Case {
    const char* answer;
    const char* want;
  };
  // A write outside the roots arrives as the cause of a failed probe and is raised to the code,
  // while any other cause, like `boom`, stays a separate field. `module` is kept for a missing
  // dependency and dropped elsewhere. One failed or dropped figure makes the whole capture an
  // error even though stems exist, and a failed figure without data is listed as `figure:
  // capture_failed`. Absent manifests become null in a good result.
  const std::vector<Case> cases = {
      {R"({"error": {"code": "script_probe_failed", "cause": "write_outside_roots", "message": "m",
           "write_violation": {"event": "open", "path": ".../a/b.txt"}}})",
       R"({"status": "error", "code": "write_outside_roots"})"},
      {R"({"error": {"code": "missing_dependency", "module": "qvx", "message": "m"}})",
       R"({"status": "error", "code": "missing_dependency", "message": "m", "module": "qvx"})"},
      {R"({"error": {"code": "script_probe_failed", "module": "qvx", "cause": "boom", "message": "m"}})",
       R"({"status": "error", "code": "script_probe_failed", "message": "m", "cause": "boom"})"},
      {R"({"error": {"message": "m"}})", R"({"status": "error", "code": "run_failed", "message": "m"})"},
      {R"({"error": {"code": "no_figures_captured_silent"}})", R"({"status": "no_figure", "code": "no_figures_captured_silent"})"},
      {R"({"stems": ["a", "b"], "failed_figures": [{"stem": "b", "code": "too_big"}, {}], "dropped_figures": 2})",
       R"({"status": "error", "code": "capture_incomplete",
           "message": "Not all figures could be captured. b: too_big; figure: capture_failed Dropped figures: 2."})"},
      {R"({"stems": []})", R"({"status": "no_figure", "code": "no_figures_captured"})"},
      {R"({"stems": ["a"], "size_mm": [10, 5], "svg": "<svg/>", "source_sha256": "d"})",
       R"({"status": "ok", "stems": ["a"], "size_mm": [10, 5], "svg": "<svg/>", "manifests": null,
           "source_sha256": "d"})"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.answer);
    convertrunner::Runner r;
    std::vector<std::string> seen_roots;
    // The run must get the project as its root and the bare target name for display, although the
    // file lies in the workspace.
    r.run = [&](const fs::path& root, const std::string& display, const convertrunner::Roots& roots) {
      EXPECT_EQ(root, project_);
      EXPECT_EQ(display, "pil_matplotlib.py");
      seen_roots = roots.value_or(std::vector<std::string>{});
      return Json::parse(k.answer);
    };
    Json got = run_validation(*c, r);
    EXPECT_EQ(seen_roots, validation_roots(*c));
    const Json want = Json::parse(k.want);
    // This message has the rejected write appended, so it is checked by its end part and removed
    // before the exact comparison.
    if (want.value("code", "") == "write_outside_roots") {
      const std::string m = got["message"];
      EXPECT_NE(m.find("\nRejected write: {\"event\": \"open\", \"path\": \".../a/b.txt\"}"), std::string::npos) << m;
      got.erase("message");
    }
    EXPECT_EQ(got, want);
  }
  // A long message is cut to 400 characters.
  convertrunner::Runner r;
  r.run = [](const fs::path&, const std::string&, const convertrunner::Roots&) {
    return Json{{"error", {{"code", "x"}, {"message", std::string(1000, 'm')}}}};
  };
  EXPECT_EQ(run_validation(*c, r)["message"].get<std::string>().size(), 400u);
}

TEST_F(Convert, a_check_with_fewer_images_than_figures_says_its_evidence_is_incomplete) {
  auto c = make();
  atomicio::write_bytes(c->target(), MPL);
  const std::string png = "\x89PNG\r\n\x1a\n" + std::string(32, '\0');
  auto r = std::make_shared<convertrunner::Runner>();
  // Answers without images. The two pieces of evidence below can therefore only come from
  // `with_images`, which is used when the caller asks for evidence.
  r->run = [](const fs::path&, const std::string&, const convertrunner::Roots&) {
    return Json{{"stems", {"a", "b", "c"}}};
  };
  r->with_images = [&](const fs::path&, const std::string&, const convertrunner::Roots&) {
    Json images = Json::array();
    for (const char* label : {"Captured figure 1: a", "Captured figure 2: b"})
      images.push_back(media::from_bytes(png, label)->as_dict());
    return Json{{"stems", {"a", "b", "c"}}, {"images", images}};
  };
  c->runner = r;
  std::vector<media::Image> evidence;
  // Three figures but two previews still pass; the report has to state the gap, so that the agent
  // does not take the previews for the full set.
  const auto [ok, report] = agent_check(*c, &evidence);
  EXPECT_TRUE(ok);
  EXPECT_EQ(evidence.size(), 2u);
  EXPECT_NE(report.find("check passed: 3 figure(s) captured; 2 rendered preview(s) attached in capture order. Visual "
                        "evidence is incomplete"),
            std::string::npos)
      << report;
}

TEST_F(Convert, a_cancel_during_the_run_hard_stops_it) {
  auto c = make();
  atomicio::write_bytes(c->target(), MPL);
  // The flag is shared with the run through the candidate's dependency state, which is where
  // validation looks for a cancel.
  c->dep.cancel = std::make_shared<std::atomic<bool>>(false);
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  convertrunner::Runner r;
  // The run blocks until the hard stop; the cancel arrives from inside it.
  r.run = [&](const fs::path&, const std::string&, const convertrunner::Roots&) {
    // The lambda now waits for `force_cancel`, so that call has to come while the run is still
    // blocked. If validation waited for the run to return first, this test would hang.
    c->dep.cancel->store(true);
    while (!stopped->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return Json{{"error", {{"code", "execution_cancelled"}}}};
  };
  r.force_cancel = [stopped](const fs::path&, const std::string&, const convertrunner::Roots&) { stopped->store(true); };
  // The runner's own error is replaced by the plain cancelled status, without code or message.
  EXPECT_EQ(run_validation(*c, r), (Json{{"status", "cancelled"}}));
  // A cancel set before the run starts runs nothing.
  bool ran = false;
  r.run = [&](const fs::path&, const std::string&, const convertrunner::Roots&) {
    ran = true;
    return Json::object();
  };
  // The flag is still set from the first half, so the new `run` must not be called at all.
  EXPECT_EQ(run_validation(*c, r), (Json{{"status", "cancelled"}}));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace quorvel::ai_convert

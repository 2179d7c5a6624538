/*
 * Feeds a table of worker failures to from_worker and compares each payload's code, error text and
 * requirements with the expected ones, along with a piece of the recovery text. kinds() flattens
 * the requirements so that one comparison covers the whole list. The codeless case then runs once
 * more with another default code.
 */
#include "quorvel_mcp/workererrors.h"

#include <gtest/gtest.h>

namespace quorvel::mcp::workererrors {
namespace {

// Each entry becomes "kind/answer_with/where", with "-" for a null answer_with, so the Python
// offer reads "dependencies/prepare_dependencies/this_tool". A payload without requirements gives
// an empty array, and order counts in the comparison.
Json kinds(const Json& payload) {
  Json out = Json::array();
  for (const auto& r : payload.value("requirements", Json::array()))
    out.push_back(r["kind"].get<std::string>() + "/" + (r["answer_with"].is_null() ? "-" : r["answer_with"].get<std::string>()) +
                  "/" + r["where"].get<std::string>());
  return out;
}

TEST(WorkerErrors, CodesPassThroughAndGainRecoveryAndRequirements) {
  struct Case {
    const char* name;
    WorkerFailure failure;
    std::string code;
    Json requirements;
    std::string recovery_has;
  };
  // Failures are filled by position: message, code, traceback, module, extra, missing_input. In
  // the Python offer, 31457280 bytes divided by 1048576 is 30, the size the recovery text must
  // show.
  const std::vector<Case> cases = {
      {"working folder",
       {"需要先选择脚本的运行目录", "workdir_confirmation_required", "", "",
        Json{{"confirmation", {{"options", {{{"mode", "project"}}, {{"mode", "project_root"}}}}, {"recommended", "project"}}}}},
       "workdir_confirmation_required", Json::array({"workdir/workdir/this_tool"}), "可选 project / project_root；证据推荐 project"},
      {"glob input",
       {"找不到数据", "missing_input", "", "", Json::object(),
        Json{{"requested", {{"path", "data/a.csv"}, {"via", "glob"}}}}},
       "missing_input", Json::array({"input_location/-/quorvel_app"}), "只读改指救不回"},
      {"direct input",
       {"找不到数据", "missing_input", "", "", Json::object(), Json{{"others", {{{"path", "b.csv"}}}}}},
       "missing_input", Json::array({"input_location/-/quorvel_app"}), "指认文件或它所在的文件夹"},
      {"password",
       {"要口令", "script_needs_input", "", "", Json{{"reason", "secret_required"}}},
       "script_needs_input", Json::array({"runtime_input/-/quorvel_app"}), "不要让用户把口令发给你"},
      {"arguments",
       {"要参数", "script_needs_arguments", "", "", Json{{"parse_kind", "argparse"}, {"exit_code", 2}}},
       "script_needs_arguments", Json::array({"script_arguments/argv/this_tool"}), "[\"--freq\",\"2\"]"},
      {"offer without python",
       {"缺包", "dependency_preparation_required", "", "",
        Json{{"dependency_preparation",
              {{"plan", {{"requirements", {"numpy"}}, {"unknown", Json::array()}}},
               {"targets", {{{"kind", "quorvel_managed"}}, {{"kind", "skip"}}}},
               {"private_python", {{"download_bytes", 31457280}, {"version", "3.12.4"}, {"cached", false}}},
               {"impact_digest", "sha256:abc"}}}}},
       "dependency_preparation_required", Json::array({"dependencies/prepare_dependencies/this_tool"}),
       "这台电脑没有可用的 Python：授权后会先下载 Quorvel 自己的 Python 3.12.4（约 30 MB）"},
      {"no code", {"坏了", "", "tb", "numpy"}, "worker_error", Json::array(), ""},
  };
  for (const auto& c : cases) {
    Json p = from_worker(c.failure, std::nullopt, std::nullopt).payload();
    EXPECT_EQ(p["code"], c.code) << c.name;
    EXPECT_EQ(p["error"], c.failure.message) << c.name;
    EXPECT_EQ(kinds(p), c.requirements) << c.name;
    // kinds() gives an empty array for a missing key and for an empty list alike, so the key's
    // absence needs its own check.
    if (c.requirements.empty()) EXPECT_FALSE(p.contains("requirements")) << c.name;
    if (!c.recovery_has.empty())
      EXPECT_NE(p.value("recovery", std::string()).find(c.recovery_has), std::string::npos) << c.name << ": " << p.dump();
    for (auto it = c.failure.extra.begin(); it != c.failure.extra.end(); ++it)
      if (it.key() == "confirmation" || it.key() == "dependency_preparation") EXPECT_EQ(p[it.key()], it.value()) << c.name;
  }
  // This relies on the codeless case staying last in the table. Its empty code is what lets the
  // default through: "worker_error" above, "render_failed" here.
  Json p = from_worker(cases.back().failure, std::nullopt, std::nullopt, "render_failed").payload();
  EXPECT_EQ(p["code"], "render_failed");
  EXPECT_EQ(p["traceback"], "tb");
  EXPECT_EQ(p["module"], "numpy");
}

}  // namespace
}  // namespace quorvel::mcp::workererrors

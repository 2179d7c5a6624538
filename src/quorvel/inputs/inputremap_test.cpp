// Data path remapping on a real disk: the derivation of one rule from a
// requested path and a chosen location (the worked examples as a table),
// the narrowing of a rule an older rule would shadow, storage (same source,
// the newest 64), the landing that refuses results made under older rules,
// the registration marks, and the static reading of a script for the paths
// it cannot find.
#include "quorvel/inputs/inputremap.h"

#include "core/atomicio.h"
#include "quorvel/base/testenv.h"
#include "quorvel/http/errors.h"
#include "quorvel/workers/runs/execsetup.h"

#include <gtest/gtest.h>

namespace quorvel::inputremap {
namespace {

class InputRemap : public quorvel::testing::TempFolders {
 protected:
  fs::path proj, mnt;
  void SetUp() override {
    TempFolders::SetUp();
    proj = root_ / "proj";
    mnt = root_ / "mnt";
    fs::create_directories(proj);
    fs::create_directories(mnt);
  }
  // A file under the temporary root; its folders are made.
  fs::path file(const std::string& rel, const std::string& text = "a,b\n1,2\n") {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    atomicio::write_bytes(p, text);
    return p;
  }
  std::string at(const std::string& rel) { return (root_ / rel).lexically_normal().string(); }
  std::string code_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const RemapError& e) {
      return e.code();
    }
    return "";
  }
};

TEST_F(InputRemap, DerivationExamples) {
  file("mnt/disk/proj/data/run1/x.csv");
  file("mnt/b/proj/data/x.csv");
  file("mnt/y.csv");
  file("mnt/D/data/x.csv");
  file("mnt/E/x.csv");
  struct Row {
    std::string requested, chosen;
    bool is_dir;
    std::string kind, from, to;
  };
  const std::vector<Row> rows = {
      // Every relative path under the folder that holds the same tail.
      {"data/run1/x.csv", "mnt/disk/proj/data/run1/x.csv", false, "prefix", "", "mnt/disk/proj"},
      // An absolute path: the common tail is cut from both sides.
      {"/home/a/proj/data/x.csv", "mnt/b/proj/data/x.csv", false, "prefix", "/home/a", "mnt/b"},
      // Another name: one file to one file.
      {"data/x.csv", "mnt/y.csv", false, "file", "data/x.csv", "mnt/y.csv"},
      // Folders: the longest tail that is a file inside the folder.
      {"data/run1/x.csv", "mnt/disk/proj", true, "prefix", "", "mnt/disk/proj"},
      {"data/run1/x.csv", "mnt/disk/proj/data", true, "prefix", "data", "mnt/disk/proj/data"},
      // The issue's three: same tail, shorter tail, other name.
      {"data/x.csv", "mnt/D/data/x.csv", false, "prefix", "", "mnt/D"},
      {"data/x.csv", "mnt/E/x.csv", false, "prefix", "data", "mnt/E"},
      {"./data//x.csv", "mnt/E/x.csv", false, "prefix", "data", "mnt/E"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.requested + " -> " + r.chosen);
    Json rule = derive(r.requested, Json(at(r.chosen)), r.is_dir);
    EXPECT_EQ(rule["kind"], r.kind);
    EXPECT_EQ(rule["from"], r.from);
    EXPECT_EQ(rule["to"], at(r.to));
    // The rule lands the requested string on an existing file.
    auto target = execsetup::remap_target(Json::array({rule}), r.requested);
    ASSERT_TRUE(target);
    EXPECT_TRUE(fs::is_regular_file(*target));
  }
}

TEST_F(InputRemap, DerivationRefusals) {
  file("mnt/only/other.csv");
  file("mnt/y.csv");
  struct Row {
    std::string requested;
    Json chosen;
    std::string kind, code;
  };
  const std::vector<Row> rows = {
      {"data/x.csv", Json("mnt/y.csv"), "file", CODE_CHOSEN_INVALID},              // relative
      {"data/x.csv", Json(7), "file", CODE_REQUESTED_INVALID},                      // not a string
      {"data/x.csv", Json(at("mnt/y.csv") + std::string(1, '\0')), "file", CODE_CHOSEN_INVALID},
      {"data/x.csv", Json(at("mnt/none.csv")), "file", CODE_CHOSEN_INVALID},        // no such file
      {"data/x.csv", Json(at("mnt/y.csv")), "dir", CODE_CHOSEN_INVALID},            // not a folder
      {"data/x.csv", Json(at("mnt/only")), "dir", CODE_NOT_FOUND_IN_DIR},
      {"", Json(at("mnt/y.csv")), "file", CODE_REQUESTED_INVALID},
      {"data/..", Json(at("mnt/y.csv")), "file", CODE_REQUESTED_INVALID},
      {"/", Json(at("mnt/y.csv")), "file", CODE_REQUESTED_INVALID},
      {std::string("data/x.csv\0", 11), Json(at("mnt/y.csv")), "file", CODE_REQUESTED_INVALID},
      {"data/x.csv", Json(at("mnt/y.csv")), "folder", CODE_REQUESTED_INVALID},     // unknown kind
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.requested + " / " + r.chosen.dump() + " / " + r.kind);
    EXPECT_EQ(code_of([&] { rule_for_choice(Json(r.requested), r.chosen, Json(r.kind)); }), r.code);
  }
  // The refusal of a folder without the file names what it looked for.
  try {
    rule_for_choice(Json("data/x.csv"), Json(at("mnt/only")), Json("auto"));
    FAIL();
  } catch (const RemapError& e) {
    EXPECT_EQ(e.params()["name"], "x.csv");
    EXPECT_EQ(e.params()["path"], at("mnt/only"));
  }
  // The chosen text is normalised, never re-spelled.
  EXPECT_EQ(chosen_path(Json(at("mnt") + "/./only/../y.csv")), at("mnt/y.csv"));
}

TEST_F(InputRemap, LinkNarrowsARuleThatWouldNotTakeEffect) {
  file("mnt/old.csv");
  file("mnt/D/data/x.csv");
  add_rule(proj, Json{{"kind", "file"}, {"from", "data/x.csv"}, {"to", at("mnt/old.csv")}});
  // A prefix for every relative path would lose to the file rule on this
  // very string: it becomes a file rule, replacing the older one.
  auto [rule, st] = link(proj, Json("data/x.csv"), Json(at("mnt/D/data/x.csv")), Json("file"));
  EXPECT_EQ(rule, (Json{{"kind", "file"}, {"from", "data/x.csv"}, {"to", at("mnt/D/data/x.csv")}}));
  ASSERT_EQ(st["rules"].size(), 1u);
  EXPECT_EQ(execsetup::remap_target(rules_for(proj), "data/x.csv"), at("mnt/D/data/x.csv"));
}

TEST_F(InputRemap, StorageLandingAndMarks) {
  file("mnt/D/x.csv");
  const long long g0 = generation(proj);
  // One source however it is spelled.
  for (const char* from : {"data", "./data", "data/", "data\\"})
    EXPECT_TRUE(same_source(Json{{"kind", "prefix"}, {"from", "data"}}, Json{{"kind", "prefix"}, {"from", from}}));
  EXPECT_FALSE(same_source(Json{{"kind", "prefix"}, {"from", "data"}}, Json{{"kind", "file"}, {"from", "data"}}));
  add_rule(proj, Json{{"kind", "prefix"}, {"from", "data"}, {"to", at("mnt/D")}});
  Json st = add_rule(proj, Json{{"kind", "prefix"}, {"from", "./data/"}, {"to", at("mnt/D")}});
  ASSERT_EQ(st["rules"].size(), 1u);
  EXPECT_EQ(st["rules"][0]["target_exists"], true);
  EXPECT_TRUE(st["rules"][0]["added_at"].is_number());
  EXPECT_EQ(st["generation"], g0 + 2);
  EXPECT_EQ(code_of([&] { add_rule(proj, Json{{"kind", "glob"}, {"from", "a"}, {"to", "/b"}}); }),
            CODE_REQUESTED_INVALID);

  // Registration marks: fresh without rules, stale once rules differ.
  fs::path other = root_ / "other";
  fs::create_directories(other);
  EXPECT_FALSE(registration_stale(other, "a.py"));
  EXPECT_TRUE(registration_stale(proj, "a.py"));
  record_registration(proj, "a.py");
  EXPECT_FALSE(registration_stale(proj, "a.py"));
  record_registration(proj, "a.py", "cfg1");
  EXPECT_FALSE(registration_stale(proj, "a.py", "cfg1"));

  // Landing: the current generation and null run the block, an older one
  // runs nothing.
  const long long g = generation(proj);
  int ran = 0;
  landing(proj, {g, std::nullopt}, [&] { ++ran; });
  EXPECT_EQ(ran, 1);
  remove_rule(proj, "prefix", "data");
  EXPECT_TRUE(registration_stale(proj, "a.py"));
  try {
    landing(proj, {std::nullopt, g}, [&] { ++ran; });
    FAIL();
  } catch (const http::RemapChanged& e) {
    EXPECT_EQ(e.code(), CODE_CHANGED);
  }
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(raw_setting(proj), nullptr);

  // Removing what is not there names the source.
  try {
    remove_rule(proj, "prefix", "data");
    FAIL();
  } catch (const RemapError& e) {
    EXPECT_EQ(e.code(), CODE_RULE_UNKNOWN);
    EXPECT_EQ(e.params()["source"], "data");
  }

  // The newest 64 are kept: the oldest of 65 goes.
  for (int i = 0; i < 65; ++i)
    add_rule(proj, Json{{"kind", "file"}, {"from", "in/" + std::to_string(i) + ".csv"}, {"to", at("mnt/D/x.csv")}});
  Json rules = rules_for(proj);
  ASSERT_EQ(rules.size(), 64u);
  EXPECT_EQ(rules[0]["from"], "in/1.csv");
  EXPECT_EQ(rules[63]["from"], "in/64.csv");

  // A hand-edited setting never fails the reader.
  restore_raw(proj, Json{{"rules", Json::array({Json{{"kind", "prefix"}, {"from", 3}}, "x"})}});
  EXPECT_TRUE(rules_for(proj).empty());
  EXPECT_EQ(fingerprint(proj), "");
}

TEST_F(InputRemap, StaticMissing) {
  file("proj/data/here.csv");
  file("proj/plot.py", R"PY(import os
import glob
import pandas as pd
import numpy as np
from pathlib import Path

a = pd.read_csv("data/x.csv")
b = np.loadtxt(os.path.join("data", "y.csv"))
c = pd.read_csv("data/here.csv")
if os.path.isdir("cache"):
    pass
files = glob.glob("runs/*.csv")
with open("/nowhere/abs/z.csv") as f:
    pass
name = f"data/{a}.csv"
pd.DataFrame().to_csv("out/table.csv")
)PY");
  Json missing = static_missing("plot.py", proj);
  std::map<std::string, Json> by_path;
  for (const auto& e : missing) by_path[e["path"].get<std::string>()] = e;
  ASSERT_TRUE(by_path.count("data/x.csv")) << missing.dump();
  EXPECT_EQ(by_path["data/x.csv"]["via"], "open");
  EXPECT_EQ(by_path["data/x.csv"]["absolute"], false);
  // A folder joined to a name is the folder's constant, and data/ is there.
  EXPECT_FALSE(by_path.count("data/y.csv"));
  EXPECT_FALSE(by_path.count("data"));
  EXPECT_FALSE(by_path.count("data/here.csv"));
  ASSERT_TRUE(by_path.count("cache")) << missing.dump();
  EXPECT_EQ(by_path["cache"]["via"], "probe");
  EXPECT_EQ(by_path["cache"]["probe_kind"], "dir");
  ASSERT_TRUE(by_path.count("runs/*.csv")) << missing.dump();
  EXPECT_EQ(by_path["runs/*.csv"]["via"], "glob");
  ASSERT_TRUE(by_path.count("/nowhere/abs/z.csv")) << missing.dump();
  EXPECT_EQ(by_path["/nowhere/abs/z.csv"]["absolute"], true);
  // What the script writes is no input.
  EXPECT_FALSE(by_path.count("out/table.csv"));

  // A rule that lands the read on a file rescues it.
  file("mnt/D/data/x.csv");
  Json rules = Json::array({Json{{"kind", "prefix"}, {"from", ""}, {"to", at("mnt/D")}}});
  for (const auto& e : static_missing("plot.py", proj, rules)) EXPECT_NE(e["path"], "data/x.csv");

  // The dialog payload puts the reported path first and lists the rest.
  auto p = payload_for("plot.py", proj, Json{{"requested", "data/x.csv"}, {"absolute", false}});
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)["requested"], "data/x.csv");
  EXPECT_EQ((*p)["via"], "open");
  for (const auto& e : (*p)["others"]) EXPECT_NE(e["path"], "data/x.csv");
  EXPECT_EQ(match_request(known_requests("plot.py", proj, *p), "./data/x.csv"), "data/x.csv");

  // A native reader's miss under the working folder is the literal the
  // script wrote.
  auto miss = native_miss("plot.py", proj,
                          Json{{"filename", (proj / "data/x.csv").string()}, {"cwd", proj.string()}});
  ASSERT_TRUE(miss);
  EXPECT_EQ((*miss)["requested"], "data/x.csv");
  EXPECT_EQ((*miss)["literal"], "data/x.csv");
  EXPECT_THROW(static_missing("/abs.py", proj), std::invalid_argument);
}

}  // namespace
}  // namespace quorvel::inputremap

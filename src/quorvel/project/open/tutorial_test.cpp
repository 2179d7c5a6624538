/*
 * Checks the tutorial project functions with GoogleTest, from the metadata and script rules to
 * copying, repairing and resetting. The fixture points the resource root at a private duplicate of
 * the shipped folder, so tests break files there and watch how validation and copying react. The
 * metadata and script tests need no fixture, as they pass values straight in. Problem texts are
 * compared word for word and in order, so rewording a message or reordering checks in the
 * implementation breaks these tests.
 */
#include "quorvel/project/open/tutorial.h"

#include "core/atomicio.h"
#include "quorvel/base/testenv.h"

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;
using namespace quorvel::tutorial;
using quorvel::core::Json;

namespace {

// Binary mode keeps the bytes exactly as given on every platform, which matters because digests
// are taken over bytes. The temporary stream closes at the end of the statement, so the next read
// sees the whole text.
void write_tutorial_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string read_tutorial_text(const fs::path& p) { return quorvel::atomicio::read_file(p); }

// The shipped resources, copied so that a test may change them.
class TutorialCopy : public quorvel::testing::TempFolders {
 protected:
  // The override is cleared first so that resource_root() finds the shipped folder; only after
  // copying is it pointed at the duplicate. Setting it earlier would make the copy's source and
  // target the same folder.
  void SetUp() override {
    TempFolders::SetUp();
    set_resource_root_for_tests(std::nullopt);
    shipped_ = resource_root();
    res_ = root_ / "resources";
    fs::copy(shipped_, res_, fs::copy_options::recursive);
    set_resource_root_for_tests(res_);
  }
  // The override outlives the fixture object, so it is cleared here; otherwise later tests would
  // look for resources in this test's folder.
  void TearDown() override {
    set_resource_root_for_tests(std::nullopt);
    TempFolders::TearDown();
  }
  // Returns an empty string when fn finishes without throwing, so a missing error shows up as a
  // code mismatch. Exceptions other than TutorialError pass through and fail the test.
  std::string error_code_of(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const TutorialError& e) {
      return e.code();
    }
    return "";
  }
  fs::path shipped_, res_;
};

}  // namespace

TEST_F(TutorialCopy, ShippedResourcesAreValidAndListedInKeyOrder) {
  EXPECT_EQ(validate_tutorial_resources(shipped_), std::vector<std::string>{});
  // One file for each kind of exclusion: a cache folder, a hidden folder and a compiled file
  // beside the sources. None may appear in the listing below.
  write_tutorial_text(res_ / "__pycache__" / "x.pyc", "x");
  write_tutorial_text(res_ / ".hidden" / "a.txt", "x");
  write_tutorial_text(res_ / "fig_wave.pyc", "x");
  std::vector<std::string> keys;
  for (const auto& [rel, _] : resource_files()) keys.push_back(rel);
  // Keys sort by byte value: README.md leads because capitals precede lowercase, and
  // quorvel_registry.json precedes quorvelfile/ because '_' (0x5F) is below 'f' (0x66).
  EXPECT_EQ(keys, (std::vector<std::string>{"README.md", "bars.pdf", "fig_bars.py", "fig_wave.py",
                                            "quorvel_registry.json", "quorvelfile/教程画布.json",
                                            "tutorial_meta.json", "wave.pdf"}));
  EXPECT_EQ(resource_digest().size(), 12u);
}

TEST(TutorialMetadata, ProblemsInCheckOrder) {
  // The baseline is valid even though both panels share the stem and script of "a"; only their
  // keys and files differ.
  Json good = Json::parse(R"({"schema":1,"tutorial_version":1,"project_name":"P","document_name":"D",
    "document_id":"doc-1","expected_stems":["a"],"editable_role_preferences":[],
    "panels":[{"key":"a","file":"a.pdf","stem":"a","script":"a.py","editable_roles":[]},
              {"key":"b","file":"b.pdf","stem":"a","script":"a.py","editable_roles":[]}]})");
  EXPECT_TRUE(check_metadata(good).empty());
  struct Case {
    const char* key;
    Json value;
    std::string problem;
  } cases[] = {
      {"schema", 2, "tutorial_meta.json schema 应为 1，实际 2"},
      {"tutorial_version", true, "tutorial_version 应为 ≥1 的整数，实际 True"},
      {"tutorial_version", 0, "tutorial_version 应为 ≥1 的整数，实际 0"},
      {"document_name", "", "document_name 缺失或不是非空字符串"},
      {"document_id", "a b", "document_id 必须只含字母 / 数字 / 下划线 / 连字符，实际 a b"},
      {"expected_stems", Json::array({""}), "expected_stems 必须是非空字符串列表"},
      {"editable_role_preferences", Json::array({1}), "editable_role_preferences 必须是字符串列表"},
      {"panels", Json::array({good["panels"][0]}), "panels 至少要有两张（教程要演示多选排列）"},
      {"panels", Json::array({1, Json{{"key", "k"}}}),
       "panels[0] 不是对象"},
  };
  // Each case replaces one key of a fresh copy of the baseline. Only the first problem is
  // compared, since one bad value can raise several, as the last case does. A JSON true is refused
  // as a version rather than taken for 1.
  for (const auto& c : cases) {
    Json m = good;
    m[c.key] = c.value;
    auto p = check_metadata(m);
    ASSERT_FALSE(p.empty()) << c.key;
    EXPECT_EQ(p[0], c.problem) << c.key;
  }
  // The same panels as the last case, now with the full list: a non-object entry costs one problem
  // and checking goes on to the next. Panel 1 has a key, so only its other four fields are
  // reported.
  Json m = good;
  m["panels"] = Json::array({1, Json{{"key", "k"}}});
  EXPECT_EQ(check_metadata(m), (std::vector<std::string>{"panels[0] 不是对象", "panels[1].file 缺失", "panels[1].stem 缺失",
                                                          "panels[1].script 缺失", "panels[1].editable_roles 必须是列表"}));
  EXPECT_EQ(check_metadata(Json::array()), std::vector<std::string>{"tutorial_meta.json 不是 JSON 对象"});
}

TEST(TutorialScripts, RulesAgainstExternalData) {
  struct Case {
    std::string text;
    std::vector<std::string> problems;
  } cases[] = {
      {"import math\nx = [math.sin(i) for i in range(3)]\n", {}},
      {"import pandas as pd\ndf = pd.read_csv('x')\n", {"s.py 第 2 行调用了 read_csv()：教程脚本不许读外部数据"}},
      {"import urllib.request\n", {"s.py import 了网络模块 urllib.request"}},
      {"from http import client\nfrom . import x\n", {"s.py import 了网络模块 http"}},
      {"name = 'DATA.CSV'\n", {"s.py 第 1 行引用了外部数据 DATA.CSV"}},
      {"p = 'a/../b'\n", {"s.py 第 1 行引用了外部数据 a/../b"}},
  };
  // The cases also fix what passes: importing pandas is fine and only the read_csv call is
  // reported, and a relative import adds nothing. DATA.CSV shows that the extension matches in any
  // letter case, while the message keeps the original spelling.
  for (const auto& c : cases) EXPECT_EQ(script_problems("s.py", c.text), c.problems) << c.text;
  auto bad = script_problems("s.py", "def f(:\n");
  ASSERT_EQ(bad.size(), 1u);
  // Only the prefix is compared, because the rest carries the details of the syntax error.
  EXPECT_EQ(bad[0].rfind("s.py 编译失败：", 0), 0u);
}

TEST_F(TutorialCopy, ValidationFindsBrokenResources) {
  // The slashes of a web address must not be mistaken for an absolute path.
  write_tutorial_text(res_ / "notes.txt", "see https://example.com/guide\n");
  EXPECT_EQ(validate_tutorial_resources(), std::vector<std::string>{});
  write_tutorial_text(res_ / "notes.txt", "data lives in /home/me/data\n");
  write_tutorial_text(res_ / "extra.py", "import numpy\nv = numpy.loadtxt('x')\n");
  EXPECT_EQ(validate_tutorial_resources(),
            (std::vector<std::string>{"extra.py 第 2 行调用了 loadtxt()：教程脚本不许读外部数据", "notes.txt 里出现了绝对路径"}));
  fs::remove(res_ / "notes.txt");
  fs::remove(res_ / "extra.py");
  write_tutorial_text(res_ / "wave.pdf", "not a pdf");
  auto p = validate_tutorial_resources();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].rfind("wave.pdf 不是可读的 PDF：", 0), 0u);
  // wave.pdf is still broken here, yet one problem is expected: without metadata, validation stops
  // before the PDF check.
  fs::remove(res_ / "tutorial_meta.json");
  EXPECT_EQ(validate_tutorial_resources(), std::vector<std::string>{"缺少 tutorial_meta.json"});
}

TEST_F(TutorialCopy, FirstCopyReuseAndRepair) {
  TutorialProject first = ensure_tutorial_copy();
  EXPECT_TRUE(first.created);
  EXPECT_FALSE(first.reset);
  EXPECT_EQ(first.path, tutorial_destination());
  EXPECT_TRUE(is_tutorial_path(first.path));
  EXPECT_EQ(read_tutorial_text(cleanup_pending_path()), "pending\n");
  // The record sits in the version folder, beside the project folder rather than inside it.
  Json record = Json::parse(read_tutorial_text(first.path.parent_path() / "state.json"));
  EXPECT_EQ(record["resource_digest"], first.resource_digest);
  EXPECT_EQ(record["files"].size(), resource_files().size());
  EXPECT_EQ(copy_status()["complete"], true);

  // The user's edits stay; a deleted file and a broken registry come back.
  write_tutorial_text(first.path / "fig_wave.py", "# mine\n");
  fs::remove(first.path / "bars.pdf");
  write_tutorial_text(first.path / "quorvel_registry.json", "{broken");
  Json status = copy_status();
  // The broken registry still exists, so it counts as not missing and shows only through
  // registry_ok; the repair below lists both files.
  EXPECT_EQ(status["missing"], Json::array({"bars.pdf"}));
  EXPECT_EQ(status["registry_ok"], false);
  TutorialProject again = ensure_tutorial_copy();
  EXPECT_FALSE(again.created);
  EXPECT_EQ(again.repaired, (std::vector<std::string>{"bars.pdf", "quorvel_registry.json"}));
  EXPECT_EQ(read_tutorial_text(first.path / "fig_wave.py"), "# mine\n");
  EXPECT_EQ(read_tutorial_text(first.path / "quorvel_registry.json"), read_tutorial_text(res_ / "quorvel_registry.json"));
  EXPECT_TRUE(ensure_tutorial_copy().repaired.empty());

  // One changed byte gives a new version folder; the old copy stays.
  write_tutorial_text(res_ / "README.md", read_tutorial_text(res_ / "README.md") + " ");
  TutorialProject next = ensure_tutorial_copy();
  EXPECT_TRUE(next.created);
  EXPECT_NE(next.path, first.path);
  EXPECT_EQ(read_tutorial_text(first.path / "fig_wave.py"), "# mine\n");
}

TEST_F(TutorialCopy, ResetChecksTheConfirmedLayouts) {
  // With no copy to replace, a reset counts as a creation.
  TutorialProject none = ensure_tutorial_copy(true, std::vector<std::string>{});
  EXPECT_TRUE(none.created);
  EXPECT_FALSE(none.reset);
  const fs::path dest = none.path;
  // Layouts are gathered from both quorvelfile and canvases and sorted by name, giving a, b. The
  // underscore file, the .JSON suffix, the folder named d.json and the shipped layout are left
  // out.
  write_tutorial_text(dest / "quorvelfile" / "b.json", "{}");
  write_tutorial_text(dest / "canvases" / "a.json", "{}");
  write_tutorial_text(dest / "quorvelfile" / "_styles.json", "{}");
  write_tutorial_text(dest / "quorvelfile" / "c.JSON", "{}");
  fs::create_directories(dest / "quorvelfile" / "d.json");
  EXPECT_EQ(saved_layouts(dest, tutorial_metadata()), (std::vector<std::string>{"a", "b"}));

  write_tutorial_text(dest / "fig_bars.py", "# mine\n");
  // Only a was confirmed while a and b exist, so the reset is refused and the edited script must
  // survive.
  EXPECT_EQ(error_code_of([] { ensure_tutorial_copy(true, std::vector<std::string>{"a"}); }), "tutorial_layouts_changed");
  EXPECT_EQ(read_tutorial_text(dest / "fig_bars.py"), "# mine\n");

  // Removing the marker first proves that the reset writes it again, instead of finding the one
  // from the first copy.
  fs::remove(cleanup_pending_path());
  // The confirmed names are given out of order on purpose: they are compared without regard to
  // order.
  TutorialProject r = ensure_tutorial_copy(true, std::vector<std::string>{"b", "a"});
  EXPECT_TRUE(r.reset);
  EXPECT_FALSE(r.created);
  EXPECT_EQ(read_tutorial_text(dest / "fig_bars.py"), read_tutorial_text(res_ / "fig_bars.py"));
  EXPECT_FALSE(fs::exists(dest / "canvases"));
  EXPECT_TRUE(fs::exists(cleanup_pending_path()));
  // No work folder with this prefix may be left beside the copy once the reset is done; rfind with
  // position 0 tests for a prefix.
  for (const auto& e : fs::directory_iterator(dest.parent_path()))
    EXPECT_NE(e.path().filename().string().rfind(".Tutorial-", 0), 0u) << e.path();
}

TEST_F(TutorialCopy, BrokenMetadataRefusesTheCopy) {
  // Unparsable metadata and absent metadata must give different codes.
  write_tutorial_text(res_ / "tutorial_meta.json", "{");
  EXPECT_EQ(error_code_of([] { ensure_tutorial_copy(); }), "tutorial_resources_invalid");
  fs::remove(res_ / "tutorial_meta.json");
  EXPECT_EQ(error_code_of([] { ensure_tutorial_copy(); }), "tutorial_resources_missing");
  EXPECT_FALSE(fs::exists(tutorial_root() / "v1"));
}

TEST_F(TutorialCopy, TutorialPathsAreTheTreeOnly) {
  fs::create_directories(tutorial_root() / "v1-x" / "Tutorial");
  // The name tutorial2 catches a check that compares only leading text instead of whole path
  // components.
  fs::create_directories(data_ / "tutorial2");
  EXPECT_TRUE(is_tutorial_path(tutorial_root()));
  EXPECT_TRUE(is_tutorial_path(tutorial_root() / "v1-x" / "Tutorial"));
  EXPECT_FALSE(is_tutorial_path(data_ / "tutorial2"));
  EXPECT_FALSE(is_tutorial_path(data_));
}

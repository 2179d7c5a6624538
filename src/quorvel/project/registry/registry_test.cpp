/*
 * Checks the registry through in-memory JSON and through real files in a temporary folder. The
 * first three tests feed `load_data` directly to pin down messages, defaults, and the cleaning of
 * artifacts and aliases. The last one drives `load` through a sequence on one Registry, where each
 * step builds on the files and the snapshot left by the step before, so its order matters.
 */
#include "quorvel/project/registry/registry.h"

#include "core/json.h"
#include "core/scopedtree.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using quorvel::core::Json;
using namespace quorvel::registry;

namespace {

struct RegistryTempDir {
  fs::path path;
  RegistryTempDir() {
    path = quorvel::core::new_temp_dir("quorvel-registry");
  }
  // The error-code overload keeps a failed removal from throwing out of the destructor.
  ~RegistryTempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Binary mode writes the bytes unchanged, which the BOM and bad-byte cases depend on.
void write_registry_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  f << text;
}

// An empty result means the data was accepted. Another exception type is not caught and fails the
// test.
std::string load_error(const Json& data) {
  Registry r;
  try {
    r.load_data(data, "reg.json");
  } catch (const InvalidRegistry& e) {
    return e.what();
  }
  return "";
}

}  // namespace

// Messages are compared whole, so a change of wording or punctuation in `load_data` must be
// matched here. The duplicate-stem messages carry no source name, unlike the others that concern a
// script.
TEST(Registry, ContentErrorsCarryTheirMessages) {
  struct Case {
    const char* data;
    const char* message;
  } cases[] = {
      {R"({"scripts": {"a.py": {"stems": ["Fig1"]}, "b.py": {"stems": ["Fig1"]}}})",
       "stem 重复注册: Fig1 (a.py vs b.py)"},
      {R"({"scripts": {"a.py": {"stems": ["Fig1", "Fig1"]}}})", "stem 重复注册: Fig1 (a.py vs a.py)"},
      {R"({"scripts": {"a.py": {"entry": "render-2"}}})",
       "reg.json: a.py entry 非法: 'render-2'（入口函数名，或 '__main__' 表示内联脚本）"},
      {R"({"scripts": {"a.py": {"entry": 5}}})", "reg.json: a.py entry 非法: 5（入口函数名，或 '__main__' 表示内联脚本）"},
      {R"({"scripts": {"a.py": {"cost": "fast"}}})",
       "reg.json: a.py cost 非法: 'fast'（可选 ['heavy', 'light', 'medium']）"},
      {R"({"scripts": {"a.py": {"stems": "Fig1"}}})", "reg.json: a.py stems 必须是字符串列表"},
      {R"({"scripts": {"a.py": {"stems": ["Fig1", 2]}}})", "reg.json: a.py stems 必须是字符串列表"},
      {R"({"scripts": {"a.py": []}})", "reg.json: a.py 的配置必须是对象"},
      {R"({"version": 1})", "注册表缺少 scripts 表: reg.json"},
      {R"([1, 2])", "注册表缺少 scripts 表: reg.json"},
      {R"({"scripts": []})", "注册表缺少 scripts 表: reg.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(load_error(Json::parse(c.data)), c.message) << c.data;
}

TEST(Registry, AcceptedValuesAndCleanedEntries) {
  Registry r;
  r.load_data(Json::parse(R"({"version": 1, "scripts": {
      "a.py": {"entry": "make_figures", "stems": ["Fig1"], "notes": 3, "extra": true},
      "b.py": {"entry": "__main__", "cost": "heavy", "stems": null},
      "c.py": {"stems": false},
      "sub/d.py": {"stems": ["Fig4"], "notes": ["x", null]}}})"));
  EXPECT_TRUE(r.loaded());
  EXPECT_EQ(r.source(), "<memory>");
  // The dump fixes the member order as well as the content: the cost is filled in as `medium`, the
  // number 3 becomes text, and `extra` is gone.
  EXPECT_EQ(r.entries()["a.py"].dump(), R"({"entry":"make_figures","cost":"medium","notes":"3","stems":["Fig1"]})");
  // A null `stems` is accepted and stored as an empty list.
  EXPECT_EQ(r.entries()["b.py"]["stems"], Json::array());
  EXPECT_EQ(r.entries()["sub/d.py"]["notes"], "['x', None]");
  EXPECT_EQ(*r.for_stem("Fig4"), Json::parse(R"({"script":"sub/d.py","entry":"main","cost":"medium","notes":"['x', None]"})"));
  EXPECT_FALSE(r.for_stem("nope"));
  EXPECT_EQ(r.all_scripts(), (std::vector<std::string>{"a.py", "b.py", "c.py", "sub/d.py"}));
  // `class` passes because only the shape of the name is tested, not whether it is a keyword.
  for (const char* ok : {"plot", "make_figures", "__main__", "class", "ñame", "_x1"}) EXPECT_TRUE(valid_entry(ok)) << ok;
  for (const Json bad : {Json("render-2"), Json(5), Json(""), Json("1abc"), Json(nullptr)}) EXPECT_FALSE(valid_entry(bad));

  Registry empty;
  empty.load_data(Json::parse(R"({"scripts": {}})"));
  EXPECT_FALSE(empty.loaded());
}

// The rows cover each reason for dropping. `bad` names a stem that `a.py` does not have, `p1` and
// `p2` share `s`, `t` points to itself, and `p4` names a stem of another script. That leaves
// `sub/panel.pdf` and `p3`.
TEST(Registry, ArtifactsAndAliases) {
  Registry r;
  r.load_data(Json::parse(R"({"scripts": {
      "a.py": {"stems": ["panel", "panel-2"], "artifacts": {"sub\\panel.pdf": "panel-2", "x.pdf": "panel", "bad": "other"}},
      "b.py": {"stems": ["q"], "artifacts": {"x.pdf": "q"}},
      "c.py": {"stems": ["r"], "artifacts": {"x.pdf": "r"}},
      "d.py": {"stems": ["s", "t", "u"], "stem_aliases": {"p1": "s", "p2": "s", "t": "t", "p3": "u", "p4": "panel"}}}})"));
  auto info = r.for_artifact("sub/panel.pdf");
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["stem"], "panel-2");
  EXPECT_EQ((*info)["script"], "a.py");
  // The table has a row for the pdf, not the png, so the file name decides and gives `panel`.
  EXPECT_EQ((*r.for_artifact("sub\\panel.png"))["stem"], "panel");
  // x.pdf is claimed three times: it resolves by its file-name stem for all.
  EXPECT_EQ(r.artifact_stem("x.pdf"), "x");
  // The fallback stem `x` belongs to no script, so there is no owner to report.
  EXPECT_FALSE(r.for_artifact("x.pdf"));
  EXPECT_EQ(r.artifacts_of("a.py"), Json::parse(R"({"sub/panel.pdf": "panel-2"})"));
  EXPECT_EQ(r.entries()["a.py"]["artifacts"], Json::parse(R"({"sub/panel.pdf": "panel-2"})"));
  EXPECT_FALSE(r.entries()["b.py"].contains("artifacts"));
  EXPECT_EQ(r.stem_aliases_of("d.py"), Json::parse(R"({"p3": "u"})"));
  EXPECT_EQ(r.display_name("u"), "p3");
  EXPECT_EQ(r.display_name("s"), "s");
  // A leading dot does not start a suffix, and in the next check only the last suffix is cut off.
  EXPECT_EQ(r.artifact_stem(".hidden"), ".hidden");
  EXPECT_EQ(r.artifact_stem("a/b.c.pdf"), "b.c");
}

TEST(Registry, FilesLegacyNameAndFailedReload) {
  RegistryTempDir dir;
  Registry r;
  try {
    r.load(dir.path);
    // FAIL returns from the test, so a load that wrongly succeeds does not reach the later steps.
    FAIL();
  } catch (const RegistryNotFound& e) {
    EXPECT_EQ(std::string(e.what()), "注册表不存在: " + (dir.path / REGISTRY_NAME).string());
  }
  write_registry_text(dir.path / LEGACY_REGISTRY_NAME, R"({"scripts": {"old.py": {"stems": ["L"]}}})");
  EXPECT_EQ(r.load(dir.path), dir.path / LEGACY_REGISTRY_NAME);
  EXPECT_TRUE(r.for_stem("L"));
  // Both files now exist, so the answer shows that the current name has priority.
  write_registry_text(dir.path / REGISTRY_NAME, R"({"scripts": {"new.py": {"stems": ["N"]}}})");
  EXPECT_EQ(r.load(dir.path), dir.path / REGISTRY_NAME);
  EXPECT_TRUE(r.for_stem("N"));
  EXPECT_FALSE(r.for_stem("L"));

  // Three kinds of bad content: a BOM before valid JSON, broken syntax, and a byte that cannot
  // occur in UTF-8.
  for (const std::string bad : {std::string("\xEF\xBB\xBF{\"scripts\": {}}"), std::string("{nope"),
                                std::string("{\"scripts\": {\"a\": {\"stems\": [\"\xff\"]}}}")}) {
    write_registry_text(dir.path / REGISTRY_NAME, bad);
    try {
      r.load(dir.path);
      FAIL();
    } catch (const InvalidRegistry& e) {
      // Searching backwards from position 0 is a prefix test, so the detail after the path is left
      // unchecked.
      EXPECT_EQ(std::string(e.what()).rfind("注册表不是合法 JSON: " + (dir.path / REGISTRY_NAME).string() + ": ", 0), 0u)
          << e.what();
    }
    EXPECT_TRUE(r.for_stem("N"));  // the previous content stays in use
  }
  fs::remove(dir.path / REGISTRY_NAME);
  fs::create_directory(dir.path / REGISTRY_NAME);  // not a regular file: the legacy name is read
  EXPECT_EQ(*existing_registry_path(dir.path), dir.path / LEGACY_REGISTRY_NAME);
  // The legacy file loads here, but `old.py` has no aliases, so the list is empty.
  EXPECT_EQ(stem_aliases_for(dir.path, "old.py").size(), 0u);
}

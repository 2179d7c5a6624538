#include "filedrop.h"
#include "testsupport.h"

#include "core/testtemp.h"

#include <gtest/gtest.h>

namespace quorvel::shell::filedrop {
namespace {

using core::Json;
namespace fs = std::filesystem;
using Paths = std::vector<std::string>;

class DropTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::canonical(core::test_temp_dir("shell-drop"));
    for (const char* f : {"plot.R", "data.csv", "analysis.py", "Fig.M", "fig.m", "Make.PY", ".py", "notes.txt",
                          "a.r", "b.tar.py.bak"})
      testsupport::write(root / f, "x");
    fs::create_directories(root / "proj ect");
    fs::create_directories(root / "dir.py");
    fs::create_symlink(root / "analysis.py", root / "link.txt");
  }
  std::string at(const char* name) const { return (root / name).string(); }
  Json script(const char* kind, const char* name, uint64_t ignored) const {
    return Json{{"kind", kind}, {"folder", root.string()}, {"script", at(name)}, {"name", name}, {"ignored", ignored}};
  }
  fs::path root;
};

TEST_F(DropTree, TheVerdictOfEachDrop) {
  struct Case {
    Paths paths;
    std::optional<Json> verdict;
  };
  const std::vector<Case> cases = {
      // A Python script wins over an R script dropped before it.
      {{at("plot.R"), at("data.csv"), at("analysis.py")}, script("script", "analysis.py", 2)},
      {{at("Fig.M")}, Json{{"kind", "unsupported"}, {"name", "Fig.M"}}},
      {{at("fig.m")}, script("foreign_script", "fig.m", 0)},
      {{at("data.csv"), at("a.r"), at("plot.R")}, script("foreign_script", "a.r", 2)},
      {{at("proj ect"), at("notes.txt")},
       Json{{"kind", "folder"}, {"folder", at("proj ect")}, {"name", "proj ect"}, {"ignored", 1}}},
      {{at("notes.txt"), at("proj ect"), at("fig.m")}, script("foreign_script", "fig.m", 2)},
      {{at("Make.PY")}, script("script", "Make.PY", 0)},
      {{at(".py")}, Json{{"kind", "unsupported"}, {"name", ".py"}}},
      {{at("b.tar.py.bak")}, Json{{"kind", "unsupported"}, {"name", "b.tar.py.bak"}}},
      // A folder named like a script is a folder.
      {{at("dir.py")}, Json{{"kind", "folder"}, {"folder", at("dir.py")}, {"name", "dir.py"}, {"ignored", 0}}},
      // A link is judged by what it points to.
      {{at("link.txt")}, script("script", "analysis.py", 0)},
      // Paths that cannot be used still count as ignored.
      {{"relative/plot.py", at("missing.py"), at("notes.txt")}, Json{{"kind", "unsupported"}, {"name", "notes.txt"}}},
      {{"relative/plot.py", at("missing.py"), at("analysis.py")}, script("script", "analysis.py", 2)},
      {{"/"}, Json{{"kind", "folder"}, {"folder", "/"}, {"name", "/"}, {"ignored", 0}}},
      {{at("missing.py"), "rel"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(core::dump_compact(Json(c.paths)));
    auto verdict = classify_drop(c.paths);
    ASSERT_EQ(verdict.has_value(), c.verdict.has_value());
    if (!verdict) continue;
    EXPECT_EQ(*verdict, *c.verdict);
    // Keys in their fixed order.
    EXPECT_EQ(core::dump_compact(*verdict), core::dump_compact(*c.verdict));
  }
}

TEST_F(DropTree, DanglingLinksAndNonUnicodePathsAreSkipped) {
  const std::string odd = root.string() + "/bad\xff.py";
  testsupport::write(odd, "x");
  fs::create_symlink(root / "gone.py", root / "dangling.py");
  auto verdict = classify_drop({odd, at("dangling.py"), at("notes.txt")});
  ASSERT_TRUE(verdict);
  EXPECT_EQ(*verdict, (Json{{"kind", "unsupported"}, {"name", "notes.txt"}}));
  EXPECT_FALSE(classify_drop({odd, at("dangling.py")}));
}

TEST(DropExtension, AfterTheLastDot) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"a.py", "py"}, {"a.tar.gz", "gz"}, {".profile", std::nullopt}, {"..", std::nullopt},
      {"noext", std::nullopt}, {"a.", ""}, {".a.b", "b"}, {"a..py", "py"},
  };
  for (const auto& [name, ext] : cases) EXPECT_EQ(extension_of(name), ext) << name;
}

TEST(DropMessage, OnlyTheTextOfAFileDropObject) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {R"({"quorvel":"file-drop"})", true},
      {R"({"other":1,"quorvel":"file-drop"})", true},
      {R"({"quorvel":"file-drop","quorvel":"x"})", false},
      {R"({"quorvel":"File-Drop"})", false},
      {R"({"quorvel":true})", false},
      {R"(["quorvel","file-drop"])", false},
      {R"("file-drop")", false},
      {"{not json", false},
      {"", false},
      // The page posted an object rather than its text.
      {std::nullopt, false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(is_file_drop_message(text), ok) << text.value_or("<object>");
}

TEST_F(DropTree, ThePageMessageTakesTheLatestNativeDropOnceWithinTwoSeconds) {
  DropPairing pairing;
  std::vector<Json> sent;
  auto emit = [&](const Json& v) { sent.push_back(v); };
  const Clock::time_point t0 = Clock::now();
  const std::string message = R"({"quorvel":"file-drop"})";

  // No native drop yet: no event.
  on_page_message(pairing, message, t0, emit);
  EXPECT_TRUE(sent.empty());
  pairing.native_drop({at("plot.R")}, t0);
  pairing.native_drop({at("notes.txt"), "", at("analysis.py")}, t0 + std::chrono::milliseconds(10));
  // A message of another kind leaves the drop in place.
  on_page_message(pairing, R"({"quorvel":"other"})", t0 + std::chrono::seconds(1), emit);
  on_page_message(pairing, std::nullopt, t0 + std::chrono::seconds(1), emit);
  EXPECT_TRUE(sent.empty());
  on_page_message(pairing, message, t0 + std::chrono::seconds(2), emit);
  ASSERT_EQ(sent.size(), 1u);
  // The empty path was never counted.
  EXPECT_EQ(sent[0], script("script", "analysis.py", 1));
  // Once only.
  on_page_message(pairing, message, t0 + std::chrono::seconds(2), emit);
  EXPECT_EQ(sent.size(), 1u);
  // Too late: gone.
  pairing.native_drop({at("fig.m")}, t0);
  on_page_message(pairing, message, t0 + std::chrono::milliseconds(2001), emit);
  on_page_message(pairing, message, t0 + std::chrono::milliseconds(2002), emit);
  EXPECT_EQ(sent.size(), 1u);
}

TEST(DropBridge, TheCommandAnswersWhetherTheBridgeIsInstalled) {
  commands::Registry registry;
  register_commands(registry);
  commands::Call c;
  c.key = "native_file_drop";
  c.window = "main";
  EXPECT_EQ(registry.find("native_file_drop")->body(c).value, bridge_installed());
  mark_bridge_installed();
  EXPECT_EQ(registry.find("native_file_drop")->body(c).value, true);
}

}  // namespace
}  // namespace quorvel::shell::filedrop

#include "reveal.h"

#include "core/testtemp.h"

#include <gtest/gtest.h>

#include <fstream>

namespace quorvel::shell::reveal {
namespace {

void touch(const fs::path& p) { std::ofstream(p, std::ios::binary) << "x"; }

// Records what the file manager was asked to show and answers as told.
struct FileManager {
  std::vector<std::vector<fs::path>> asked;
  std::optional<std::string> failure;
  // The function refers back to this object, which must outlive it, and reads `failure` at each
  // call, so a test can change the answer later.
  ShowItems fn() {
    return [this](const std::vector<fs::path>& items) {
      asked.push_back(items);
      return failure;
    };
  }
};

class Reveal : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolved up front because the code under test returns resolved folders; a temporary folder
    // reached through a link would otherwise never compare equal.
    root = fs::canonical(core::test_temp_dir("shell-reveal"));
    exports = root / "exports";
    fs::create_directories(exports);
    // This file exists, so its refusal can only come from the two dots in its name.
    touch(exports / "report..v2.pdf");
    touch(exports / "figure 1 图.pdf");
    fs::create_directories(exports / "sub");
    fs::create_symlink(exports, root / "exports-link");
    fs::create_symlink(exports / "figure 1 图.pdf", exports / "linked.pdf");
  }
  fs::path root, exports;
};

TEST_F(Reveal, ExportChecksInOrder) {
  const std::string dir = exports.string();
  struct Case {
    std::string dir, name;
    Target target;
  };
  // The missing folder paired with report..v2.pdf shows the name being judged before the folder.
  // In the last row a regular file serves as the folder: it resolves, and the lookup beneath it
  // then finds nothing.
  const std::vector<Case> cases = {
      {dir, "figure 1 图.pdf", exports / "figure 1 图.pdf"},
      // The folder is resolved, links followed; so is the file.
      {(root / "exports-link").string(), "figure 1 图.pdf", exports / "figure 1 图.pdf"},
      {dir + "/sub/..", "figure 1 图.pdf", exports / "figure 1 图.pdf"},
      {dir, "linked.pdf", exports / "linked.pdf"},
      // The name first: two dots anywhere, separators, empty, NUL.
      {dir, "report..v2.pdf", std::string(BAD_FILE_NAME)},
      {dir, "..", std::string(BAD_FILE_NAME)},
      {dir, "sub/x.pdf", std::string(BAD_FILE_NAME)},
      {dir, "sub\\x.pdf", std::string(BAD_FILE_NAME)},
      {dir, "", std::string(BAD_FILE_NAME)},
      {dir, std::string("figure 1 图.pdf") + '\0' + ".txt", std::string(BAD_FILE_NAME)},
      {(root / "nowhere").string(), "report..v2.pdf", std::string(BAD_FILE_NAME)},
      // Then the folder.
      {(root / "nowhere").string(), "figure 1 图.pdf", std::string(NO_EXPORT_DIR)},
      {"", "figure 1 图.pdf", std::string(NO_EXPORT_DIR)},
      // Then the file: missing, a folder, or the folder itself.
      {dir, "missing.pdf", std::string(NO_FILE)},
      {dir, "sub", std::string(NO_FILE)},
      {dir, ".", std::string(NO_FILE)},
      {(exports / "figure 1 图.pdf").string(), "x.pdf", std::string(NO_FILE)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir + " | " + c.name);
    EXPECT_EQ(export_target(c.dir, c.name), c.target);
  }
}

TEST_F(Reveal, ProjectFolderShowsItsFirstScript) {
  const fs::path project = root / "project";
  // A folder whose name looks like a script, to be passed over because of its kind.
  fs::create_directories(project / "d.py");
  // Only b.py, A.py and c.PY qualify: two names start with a dot, and .txt and .pyw are other
  // extensions. A.py is the smallest of the three.
  for (const char* name : {"b.py", "A.py", ".hidden.py", "c.PY", "notes.txt", "e.pyw", ".py"}) touch(project / name);
  EXPECT_EQ(project_dir_target(project.string()), Target(project / "A.py"));

  // Upper case sorts first, and any letter case of the extension counts.
  const fs::path upper = root / "upper";
  fs::create_directories(upper);
  touch(upper / "b.py");
  touch(upper / "Z.Py");
  EXPECT_EQ(project_dir_target(upper.string()), Target(upper / "Z.Py"));

  // A link to a script counts; a dangling one does not.
  const fs::path linked = root / "linked";
  fs::create_directories(linked);
  fs::create_symlink(project / "b.py", linked / "m.py");
  // a.py sorts before m.py, so it would be chosen if the dangling link counted.
  fs::create_symlink(root / "gone.py", linked / "a.py");
  EXPECT_EQ(project_dir_target(linked.string()), Target(linked / "m.py"));

  // No script: the folder itself, shown in its parent.
  const fs::path plain = root / "plain";
  fs::create_directories(plain / "sub.py");
  touch(plain / "readme.txt");
  EXPECT_EQ(project_dir_target(plain.string()), Target(plain));
  // The answer is the resolved folder, not the path as it was typed.
  EXPECT_EQ(project_dir_target((root / "plain" / ".." / "plain").string()), Target(plain));

  struct Case {
    std::string path;
    std::string answer;
  };
  // The row with a NUL starts with /tmp, which the system would find if the text were cut there;
  // the whole path is refused instead.
  const std::vector<Case> refusals = {
      {"", NOT_ABSOLUTE},
      {"project", NOT_ABSOLUTE},
      {"./project", NOT_ABSOLUTE},
      {"~/project", NOT_ABSOLUTE},
      {(root / "missing").string(), NOT_FOUND},
      {std::string("/tmp") + '\0' + "/x", NOT_FOUND},
      {(project / "b.py").string(), NOT_A_DIRECTORY},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(project_dir_target(c.path), Target(c.answer));
  }
}

TEST(ScriptNames, WhatCountsAsAPythonScript) {
  // Only the last dot splits off the extension, so a.b.py and a..py count.
  for (const char* yes : {"a.py", "A.PY", "x.Py", "a.b.py", "名.py", "a..py"}) EXPECT_TRUE(script_name(yes)) << yes;
  for (const char* no : {"py", ".py", ".a.py", "a.pyw", "a.p", "a.", "a.py.txt", "a.pyc", "apy", ""})
    EXPECT_FALSE(script_name(no)) << no;
}

TEST_F(Reveal, TheFileManagerIsAskedOnlyAfterTheChecksAndItsFailureIsTheAnswer) {
  FileManager fm;
  EXPECT_EQ(reveal_export(exports.string(), "report..v2.pdf", fm.fn()), std::optional<std::string>(BAD_FILE_NAME));
  EXPECT_EQ(reveal_project_dir("rel", fm.fn()), std::optional<std::string>(NOT_ABSOLUTE));
  // Neither refusal reached the file manager.
  EXPECT_TRUE(fm.asked.empty());

  EXPECT_EQ(reveal_export(exports.string(), "figure 1 图.pdf", fm.fn()), std::nullopt);
  // The exports folder holds no script, so the folder itself is the item.
  EXPECT_EQ(reveal_project_dir(exports.string(), fm.fn()), std::nullopt);
  fm.failure = "GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: no file manager";
  EXPECT_EQ(reveal_project_dir(exports.string(), fm.fn()), fm.failure);
  // Three requests arrived, the failed one among them; the two refused calls left no trace.
  ASSERT_EQ(fm.asked.size(), 3u);
  EXPECT_EQ(fm.asked[0], std::vector<fs::path>{exports / "figure 1 图.pdf"});
  EXPECT_EQ(fm.asked[1], std::vector<fs::path>{exports});
}

}  // namespace
}  // namespace quorvel::shell::reveal

// The path constant rewrite on real script bytes: BOM, CRLF, mixed line
// ends, no final line end, Latin-1 and UTF-8 sources keep every byte
// outside the replaced literal (checked against a replacement made here by
// hand); the constants left alone, each with its reason; the undo that
// keeps the user's later changes; and Python itself reading the new value.
#include "quorvel/inputs/pathrewrite.h"

#include "core/atomicio.h"
#include "core/process.h"
#include "quorvel/base/testenv.h"
#include "quorvel/inputs/scriptbackup.h"

#include <gtest/gtest.h>

namespace quorvel::pathrewrite {
namespace {

class PathRewrite : public quorvel::testing::TempFolders {
 protected:
  fs::path proj, target;
  void SetUp() override {
    TempFolders::SetUp();
    proj = root_ / "proj";
    fs::create_directories(proj);
    target = root_ / "moved";
    put(target / "data/x.csv");
    put(target / "data/y.csv");
  }
  static void put(const fs::path& p) {
    fs::create_directories(p.parent_path());
    atomicio::write_bytes(p, "a\n1\n");
  }
  Json prefix_rule(const std::string& from, const fs::path& to) {
    return Json{{"kind", "prefix"}, {"from", from}, {"to", to.string()}};
  }
  std::string code_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const scriptbackup::ScriptEditError& e) {
      return e.code();
    }
    return "";
  }
};

// The old bytes with every occurrence of `from` replaced, done by hand.
std::string replaced(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

TEST_F(PathRewrite, EveryByteOutsideTheLiteralStays) {
  const std::string t = target.string();
  struct Row {
    const char* name;
    std::string bytes;
    std::string literal;    // as written in the file's own bytes
    std::string rewritten;  // the expected new literal, same encoding
    const char* encoding;
  };
  const std::vector<Row> rows = {
      {"bom_crlf",
       "\xEF\xBB\xBF" "import pandas as pd\r\n# d\xC3\xA9j\xC3\xA0\r\ndf = pd.read_csv(\"data/x.csv\")\r\n",
       "\"data/x.csv\"", "\"" + t + "/data/x.csv\"", "utf-8"},
      {"mixed_ends_no_final",
       "import pandas as pd\nx = 1\r\ny = 2\rdf = pd.read_csv('data/x.csv')",
       "'data/x.csv'", "'" + t + "/data/x.csv'", "utf-8"},
      {"utf8_columns",
       "import pandas as pd\ntitre = '\xC3\xA9t\xC3\xA9'; df = pd.read_csv('data/x.csv')  # \xE6\x95\xB0\xE6\x8D\xAE\n",
       "'data/x.csv'", "'" + t + "/data/x.csv'", "utf-8"},
      {"latin1_declared",
       "# -*- coding: latin-1 -*-\nimport pandas as pd\ntitre = '\xE9t\xE9'; df = pd.read_csv(\"data/x.csv\")\n",
       "\"data/x.csv\"", "\"" + t + "/data/x.csv\"", "iso-8859-1"},
      // Two bytes a character in the file, three in UTF-8: the parser's
      // columns turn into the file's own byte offsets.
      {"gbk_columns",
       "# coding: gbk\nimport pandas as pd\nt = '\xCA\xFD\xBE\xDD'; df = pd.read_csv('data/x.csv')  # \xCA\xFD\n",
       "'data/x.csv'", "'" + t + "/data/x.csv'", "gbk"},
      {"os_path_join",
       "import os\nimport numpy as np\nrows = np.loadtxt(os.path.join(\"data\", \"x.csv\"))\n",
       "\"data\"", "\"" + t + "/data\"", "utf-8"},
      {"raw_and_prefix",
       "import pandas as pd\r\ndf = pd.read_csv(r'data/x.csv')\r\n",
       "r'data/x.csv'", "r'" + t + "/data/x.csv'", "utf-8"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Plan p = plan(r.bytes, prefix_rule("", target), {"data/x.csv"}, proj, proj);
    EXPECT_EQ(p.encoding, r.encoding);
    ASSERT_EQ(p.edits.size(), 1u) << p.skipped.dump();
    EXPECT_EQ(p.new_bytes, replaced(r.bytes, r.literal, r.rewritten));
    EXPECT_EQ(p.before_sha, scriptbackup::sha256(r.bytes));
    EXPECT_EQ(p.after_sha, scriptbackup::sha256(p.new_bytes));
    // The edit's offsets are the literal's bytes in the file.
    EXPECT_EQ(std::string_view(r.bytes).substr(p.edits[0].start, p.edits[0].end - p.edits[0].start), r.literal);
    EXPECT_EQ(p.rows.size(), 1u);
    // Reverting gives the old bytes back exactly.
    EXPECT_EQ(undo(p.new_bytes, p.edits_json()), r.bytes);

    // Python reads the new script and finds the new value.
    fs::path f = root_ / (std::string(r.name) + ".py");
    atomicio::write_bytes(f, p.new_bytes);
    core::SpawnOptions spec;
    spec.argv = {"/usr/bin/python3", "-c",
                 "import ast,sys,tokenize\n"
                 "with tokenize.open(sys.argv[1]) as fh: tree = ast.parse(fh.read())\n"
                 "print(any(isinstance(n, ast.Constant) and n.value == sys.argv[2] for n in ast.walk(tree)))",
                 f.string(), p.edits[0].value_after};
    auto res = core::run_process(spec, std::chrono::seconds(60));
    EXPECT_EQ(res.out, "True\n") << res.err;
  }
}

TEST_F(PathRewrite, UndoKeepsLaterChanges) {
  const std::string before = "import pandas as pd\r\ndf = pd.read_csv('data/x.csv')\r\nprint(df)\r\n";
  Plan p = plan(before, prefix_rule("", target), {"data/x.csv"}, proj, proj);
  std::string edited = replaced(p.new_bytes, "print(df)", "print(df.head())");
  EXPECT_TRUE(undoable(edited, Json{{"edits", p.edits_json()}}));
  EXPECT_EQ(undo(edited, p.edits_json()), replaced(before, "print(df)", "print(df.head())"));
  // The user changed the literal itself: nothing to revert alone.
  std::string retouched = replaced(p.new_bytes, target.string(), "/elsewhere");
  EXPECT_FALSE(undoable(retouched, Json{{"edits", p.edits_json()}}));
  EXPECT_EQ(code_of([&] { undo(retouched, p.edits_json()); }), "script_restore_conflict");
}

TEST_F(PathRewrite, ConstantsLeftAloneWithTheirReason) {
  const fs::path quoted = root_ / "q\"d";
  put(quoted / "data/x.csv");
  const fs::path cjk = root_ / "数据";
  put(cjk / "data/x.csv");
  struct Row {
    const char* reason;
    std::string source;
    Json rule;
    std::vector<std::string> missing;
  };
  const std::string head = "import os\nimport pandas as pd\n";
  const std::vector<Row> rows = {
      {"fstring", head + "k = 1\ndf = pd.read_csv(f\"data/x.csv{k}\")\n", prefix_rule("", target), {"data/x.csv"}},
      {"concatenated", head + "df = pd.read_csv(\"data/\" \"x.csv\")\n", prefix_rule("", target), {"data/x.csv"}},
      {"multiline", head + "df = pd.read_csv(\"\"\"data/x.csv\"\"\")\n", prefix_rule("", target), {"data/x.csv"}},
      // The value also reaches a call that deletes.
      {"context", head + "p = \"data/x.csv\"\nos.remove(p)\ndf = pd.read_csv(p)\n", prefix_rule("", target),
       {"data/x.csv"}},
      {"context", head + "p = \"data/x.csv\"\nprint(p)\ndf = pd.read_csv(p)\n", prefix_rule("", target),
       {"data/x.csv"}},
      // A rule for the one file does not map the folder constant.
      {"rule_mismatch", head + "df = pd.read_csv(os.path.join(\"data/sub\", \"x.csv\"))\n",
       Json{{"kind", "file"}, {"from", "data/sub/x.csv"}, {"to", (target / "data/x.csv").string()}},
       {"data/sub/x.csv"}},
      {"target_missing", head + "df = pd.read_csv(\"data/zz.csv\")\n", prefix_rule("", target), {"data/zz.csv"}},
      {"unrepresentable", head + "df = pd.read_csv(r\"data/x.csv\")\n", prefix_rule("", quoted), {"data/x.csv"}},
      {"encoding", "# coding: latin-1\n" + head + "df = pd.read_csv(\"data/x.csv\")\n", prefix_rule("", cjk),
       {"data/x.csv"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.reason) + ": " + r.source);
    try {
      plan(r.source, r.rule, r.missing, proj, proj);
      FAIL() << "planned an edit";
    } catch (const scriptbackup::ScriptEditError& e) {
      EXPECT_EQ(e.code(), "script_edit_nothing_to_change");
      const Json& skipped = e.params()["skipped"];
      ASSERT_FALSE(skipped.empty());
      EXPECT_EQ(skipped[0]["reason"], r.reason) << skipped.dump();
    }
  }
  // A string that only looks like the path and flows nowhere near a read
  // is no edit either, and an edit beside a skip keeps the skip reported.
  Plan p = plan(head + "a = pd.read_csv('data/x.csv')\nb = pd.read_csv(f'data/y.csv{a}')\n", prefix_rule("", target),
                {"data/x.csv", "data/y.csv"}, proj, proj);
  ASSERT_EQ(p.edits.size(), 1u);
  ASSERT_EQ(p.skipped.size(), 1u);
  EXPECT_EQ(p.skipped[0]["reason"], "fstring");
  // Bytes that do not decode as declared are never touched.
  EXPECT_EQ(code_of([&] { plan("# coding: utf-8\nx = '\xE9'\n", prefix_rule("", target), {"data/x.csv"}, proj, proj); }),
            "script_edit_unreadable");
  EXPECT_EQ(code_of([&] { plan("x = (\n", prefix_rule("", target), {"data/x.csv"}, proj, proj); }),
            "script_edit_unreadable");
  // Bytes that decode but do not encode back to themselves (cp932 maps
  // 0x87 0x90 and 0x81 0xE0 to one character) are never touched either.
  try {
    plan("# coding: cp932\n# \x87\x90\nimport pandas as pd\ndf = pd.read_csv('data/x.csv')\n", prefix_rule("", target),
         {"data/x.csv"}, proj, proj);
    FAIL() << "planned an edit";
  } catch (const scriptbackup::ScriptEditError& e) {
    EXPECT_EQ(e.code(), "script_edit_unreadable");
    EXPECT_EQ(e.message(), "脚本按 cp932 解码后回不到原字节");
  }
}

// Where the value of each constant that holds the missing path flows, and
// whether it is rewritten: only what provably ends in reads and probes.
TEST_F(PathRewrite, OnlyValuesThatFlowIntoReadsAndProbesChange) {
  const std::string head = "import os\nimport glob\nfrom pathlib import Path\nimport pandas as pd\nimport matplotlib.pyplot as plt\n";
  struct Row {
    const char* what;
    std::string body;
    std::vector<std::string> missing;
    size_t edits;                       // constants rewritten
    std::vector<std::string> skipped;  // reasons reported, in order
  };
  const std::vector<Row> rows = {
      {"a plain read", "df = pd.read_csv('data/x.csv')\n", {"data/x.csv"}, 1, {}},
      {"one binding read once", "DATA = 'data/x.csv'\ndf = pd.read_csv(DATA)\n", {"data/x.csv"}, 1, {}},
      {"an existence test", "ok = os.path.exists('data/x.csv')\n", {"data/x.csv"}, 1, {}},
      {"a probe method", "ok = Path('data/x.csv').is_file()\n", {"data/x.csv"}, 1, {}},
      {"a path pass-through", "df = pd.read_csv(Path('data/x.csv').resolve())\n", {"data/x.csv"}, 1, {}},
      {"a keyword argument", "df = pd.read_csv(filepath_or_buffer='data/x.csv')\n", {"data/x.csv"}, 1, {}},
      {"a default never rebound", "def f(p='data/x.csv'):\n    return pd.read_csv(p)\n", {"data/x.csv"}, 1, {}},
      {"a dictionary key", "d = {'data/x.csv': 1}\n", {"data/x.csv"}, 0, {"context"}},
      {"a subscript", "d = {}\nv = d['data/x.csv']\n", {"data/x.csv"}, 0, {"context"}},
      {"a comparison", "p = input()\nok = p == 'data/x.csv'\n", {"data/x.csv"}, 0, {"context"}},
      {"a figure output", "plt.savefig('data/x.csv')\n", {"data/x.csv"}, 0, {"context"}},
      {"put into a list", "paths = ['data/x.csv']\n", {"data/x.csv"}, 0, {"context"}},
      {"a name bound twice", "p = 'data/x.csv'\np = 'data/x.csv'\ndf = pd.read_csv(p)\n", {"data/x.csv"}, 0,
       {"context", "context"}},
      {"read and written through one name", "p = 'data/x.csv'\ndf = pd.read_csv(p)\ndf.to_csv(p)\n", {"data/x.csv"},
       0, {"context"}},
      {"opened for writing beside a read", "f = open('data/x.csv', 'w')\ng = open('data/x.csv')\n", {"data/x.csv"}, 1,
       {"context"}},
      {"the fixed path to a function of the script", "def load(p):\n    return pd.read_csv(p)\nload('data/x.csv')\n",
       {"data/x.csv"}, 1, {}},
      {"another path to a function of the script", "def load(p):\n    return pd.read_csv(p)\nload('data/y.csv')\n",
       {"data/x.csv", "data/y.csv"}, 0, {"context"}},
      {"a method read on an object", "class Store:\n    pass\ns = Store()\ns.load('data/y.csv')\n",
       {"data/x.csv", "data/y.csv"}, 0, {"context"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string source = head + r.body;
    Json skipped = Json::array();
    size_t edits = 0;
    try {
      Plan p = plan(source, prefix_rule("", target), r.missing, proj, proj);
      edits = p.edits.size();
      skipped = p.skipped;
      for (const auto& e : p.edits) EXPECT_EQ(e.value_after, target.string() + "/" + e.value_before);
    } catch (const scriptbackup::ScriptEditError& e) {
      ASSERT_EQ(e.code(), "script_edit_nothing_to_change");
      skipped = e.params()["skipped"];
    }
    EXPECT_EQ(edits, r.edits);
    std::vector<std::string> reasons;
    for (const auto& s : skipped) reasons.push_back(s["reason"].get<std::string>());
    EXPECT_EQ(reasons, r.skipped) << skipped.dump();
  }
}

TEST_F(PathRewrite, SelfCheckRefusesAnyOtherChange) {
  const std::string before = "import pandas as pd\ndf = pd.read_csv('data/x.csv')\nn = 1\n";
  Plan p = plan(before, prefix_rule("", target), {"data/x.csv"}, proj, proj);
  EXPECT_NO_THROW(self_check(before, p.new_bytes, p.edits));
  EXPECT_EQ(code_of([&] { self_check(before, replaced(p.new_bytes, "n = 1", "n = 2"), p.edits); }),
            "script_edit_self_check_failed");
  EXPECT_EQ(code_of([&] { self_check(before, replaced(p.new_bytes, "n = 1", "n  = 1"), p.edits); }),
            "script_edit_self_check_failed");
}

}  // namespace
}  // namespace quorvel::pathrewrite

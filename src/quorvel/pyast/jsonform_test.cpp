// The JSON form: trees that CPython's own `ast` prints (through
// worker/astjson.py) read back into the same trees our parser builds.
#include "core/process.h"
#include "testpaths.h"
#include "quorvel/pyast/decode.h"
#include "quorvel/pyast/dump.h"
#include "quorvel/pyast/jsonform.h"
#include "quorvel/pyast/walk.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace quorvel::pyast {
namespace {

namespace fs = std::filesystem;

// Uses EXPECT because ASSERT can't return from a function with a result. After a failure the
// caller gets whatever was printed, and the reader then judges it. The -B option keeps Python from
// writing bytecode files.
std::string companion_form(const fs::path& file) {
  core::SpawnOptions so;
  so.argv = {QUORVEL_TEST_PYTHON, "-B", std::string(QUORVEL_SOURCE_DIR) + "/worker/astjson.py", file.string()};
  core::RunResult rr = core::run_process(so, std::chrono::minutes(1));
  EXPECT_EQ(rr.status, 0) << rr.err << rr.out;
  return rr.out;
}

TEST(PyastJsonForm, CPythonTreesReadBackAsOurs) {
  if (!fs::exists(QUORVEL_TEST_PYTHON)) GTEST_SKIP();
  // The process id keeps test runs that go on at the same time out of each other's folder.
  const fs::path dir = fs::temp_directory_path() / ("pyast_json_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path consts = dir / "consts.py";
  {
    std::ofstream out(consts, std::ios::binary);
    out << "a = (1, -2, 2**70, " << std::string(30, '9') << ", 0x" << std::string(5000, 'f') << ")\n"
        << "b = (1.5, 1e400, -1e400, 2j, 1e400j, b'\\x00\\xff', '\\ud800', 'é', ..., None, True)\n"
        << "match x:\n    case {'k': None, **r} | [1, *_] if y: pass\n"
        << "def f(a, /, b=1, *c, d, e=2, **g) -> int: return f'{a!r:>{b}}'\n"
        << "with (open(p) as f, g):\n    del x[1:2, ::3]\n"
        << "u'x'\n";
  }
  std::vector<fs::path> files = {consts};
  for (const char* f : {"/usr/lib/python3.11/argparse.py", "/usr/lib/python3.11/asyncio/base_events.py",
                        "/usr/lib/python3.11/re/_parser.py"})
    if (fs::exists(f)) files.push_back(f);
  DumpOptions masked;
  masked.mask_fstring_parts = true;
  for (const fs::path& file : files) {
    std::string error;
    auto read = read_json_tree_text(companion_form(file), &error);
    ASSERT_TRUE(read) << file << ": " << error;
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    ParseResult ours = parse_source(ss.str());
    ASSERT_TRUE(ours.ok()) << file;
    // Compares structure first and then, through the dump, the positions as well. If only the
    // second check fails, the trees agree and just a position is off.
    EXPECT_TRUE(equal_ignoring_positions(read->root, ours.tree->root)) << file;
    EXPECT_EQ(dump(read->root, masked), dump(ours.tree->root, masked)) << file;
  }
  fs::remove_all(dir);
}

TEST(PyastJsonForm, MapsOldKindsAndRefusesUnknownOnes) {
  std::string error;
  // Python 3.7: Num, Str, NameConstant, Index; no end positions.
  auto old = read_json_tree_text(
      R"({"_type":"Module","body":[{"_type":"Expr","value":{"_type":"Subscript","value":{"_type":"Name","id":"a",)"
      R"("ctx":{"_type":"Load"},"lineno":1,"col_offset":0},"slice":{"_type":"Index","value":{"_type":"Num","n":1,)"
      R"("lineno":1,"col_offset":2}},"ctx":{"_type":"Load"},"lineno":1,"col_offset":0},"lineno":1,"col_offset":0},)"
      R"({"_type":"Expr","value":{"_type":"Str","s":"x","lineno":2,"col_offset":0},"lineno":2,"col_offset":0}]})",
      &error);
  ASSERT_TRUE(old) << error;
  ParseResult now = parse_text("a[1]\n'x'\n");
  // Positions are left out because the old form has no end positions and they read as 0. The
  // Module also lacks type_ignores, which has to become an empty list.
  EXPECT_TRUE(equal_ignoring_positions(old->root, now.tree->root));

  // Python 3.14's template strings have no place in this model.
  EXPECT_FALSE(read_json_tree_text(R"({"_type":"Module","body":[{"_type":"Expr","value":{"_type":"TemplateStr","values":[]}}],"type_ignores":[]})", &error));
  EXPECT_EQ(error, "unsupported node kind: TemplateStr");
  // A missing ctx would be filled in, but an identifier has no default, so a Name without id must
  // be refused.
  EXPECT_FALSE(read_json_tree_text(R"({"_type":"Name","ctx":{"_type":"Load"}})", &error));
  EXPECT_EQ(error, "Name.id is missing");
  EXPECT_FALSE(read_json_tree_text(R"({"_type":"Constant","value":{"_const":"frozenset"}})", &error));

  // Nesting is bounded: no stack overflow on a hostile form.
  std::string deep;
  // Every round leaves one object open, so the text nests some 20000 levels deep. That is above
  // the 12016 allowed for text, and it is refused before a JSON value is built.
  for (int i = 0; i < 20000; ++i) deep += R"({"_type":"UnaryOp","op":{"_type":"USub"},"operand":)";
  deep += R"({"_type":"Constant","value":1})" + std::string(20000, '}');
  EXPECT_FALSE(read_json_tree_text(deep, &error));
  EXPECT_EQ(error, "tree nested too deeply");
}

}  // namespace
}  // namespace quorvel::pyast

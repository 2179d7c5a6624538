// Refusals, nesting bounds and newer syntax of the parser.
#include "core/json.h"
#include "testpaths.h"
#include "core/process.h"
#include "quorvel/pyast/decode.h"
#include "quorvel/pyast/dump.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace quorvel::pyast {
namespace {

// Spells an error class as the Python exception name, to build the `class|message|line` text that
// both comparison tests match against CPython's answers. Whatever is neither of the two special
// classes falls to SyntaxError. ValueError has no case here, because a NUL refusal is told apart
// by its kind, not by its ErrorClass.
const char* class_name(ErrorClass c) {
  switch (c) {
    case ErrorClass::IndentationError: return "IndentationError";
    case ErrorClass::TabError: return "TabError";
    default: return "SyntaxError";
  }
}

// Texts that CPython 3.11 refuses, with our refusal compared to its own
// (class, message and line) by running it on the same texts.
TEST(PyastParser, RefusesWhatCPythonRefusesWithItsMessages) {
  // The expected answers come from running the interpreter during the test and no copy of them is
  // stored, so without it there is nothing to compare with.
  if (!std::filesystem::exists(QUORVEL_TEST_PYTHON)) GTEST_SKIP();
  // Each string is a whole source text. Some hold two faults, such as `f() = 1\nx = 'abc`, and so
  // pin down which of the two gets reported. Non-ASCII characters are written as UTF-8 bytes; a
  // C++ `\x` escape swallows all hex digits after it, so the character following such an escape
  // must not be one.
  const std::vector<std::string> cases = {
      "a = 'abc", "a = '''abc\n\n", "x = (1,\n2", "x = 1)", "x = (1]", "x = (1,\n]", "x = 0123", "x = 1abc",
      "x = 0x", "x = 0o8", "x = 0b2", "x = 1_", "x = 1__0", "x = 1e", "a ? b", "a $ b", "a = \xe2\x82\xac",
      "a\xc2\xa0= 1", "x = \\ 1", "x = 1 \\", " x = 1", "if 1:\n  x\n y", "if 1:\nx", "if 1:\n\tx\n        y",
      "x = f'{'", "x = f'}'", "x = f'{}'", "def f(a=1, b): pass", "f(a=1, b)",
      "f(**a, b)", "f() = 1", "1 = x", "del f()", "for f() in x: pass", "a + 1 = 2", "(a, b) += 1",
      "x = yield = 1", "[a b]", "f(a b)", "if x\n  pass", "print 'x'", "class A\n pass", "def f()\n pass",
      "x = 1 +", "x = (", "b'\xc3\xa9'", "'a' b'b'", "'\\x1'", "'\\N{foo}'", "lambda x=1, y: x", "f(a.b=1)",
      "import a as b.c", "from x import a,", "x: int, y: int = 1", "with a as f(): pass", "try:\n pass\n",
      "try:\n pass\nexcept A, B:\n pass", "a := 1", "f(x for x in y, 1)", "del *a", "a if b",
      "match x:\n case 1 + 1: pass", "async = 1", "f(*)", "def f(*): pass", "def f(*, **k): pass",
      "def f(**k, a): pass", "x = 1 if 2 else", "x[1:2:3:4]", "'''", "if True:\n    pass\n  else:\n    pass",
      "f() = 1\nx = 'abc", "while 1:\npass", "for x in y:\npass", "with a:\npass", "def f():\npass",
      "class A:\npass", "try:\npass", "x = [1, 2", "x = {1: 2, 3}", "f(x for x in y for)", "(*a)",
      "x = 5 = 6", "True = 1", "f(True=1)", "import", "from . import", "@\ndef f(): pass", "x = ..., ...,,",
      "if x:\n    pass\nelif:\n    pass", "'\\U00110000'", "x = 1\n  y = 2", "def f(a, a): pass\nx = (",
      "0b", "0o", "1.e", "x = 'a' 'b\n", "f'{x!z}'", "f'{x!r'", "nonlocal", "global x,", "del",
      "return *a, *b = c", "x = (yield) = 1", "for x in range(10):\n    pass\n  x = 1",
  };
  std::string input;
  // JSON quoting turns a newline inside a case into an escape, so one case takes exactly one input
  // line and the answers can be matched to the cases by position.
  for (const auto& c : cases) input += core::json_quote(c, true) + "\n";
  core::SpawnOptions so;
  // The reference script is taken from the source tree, which therefore has to be present where
  // the test runs.
  so.argv = {QUORVEL_TEST_PYTHON, std::string(QUORVEL_SOURCE_DIR) + "/src/quorvel/pyast/refusal_ref.py"};
  core::RunResult rr = core::run_process(so, std::chrono::minutes(2), input);
  // Stops here with the script's error text; going on would compare the cases with output that is
  // cut short or absent.
  ASSERT_EQ(rr.status, 0) << rr.err;
  std::istringstream lines(rr.out);
  std::string expected;
  // Walks the cases in the order they were sent, taking one answer line for each. A case added to
  // the list needs no other change, but a script that printed an extra line would shift all the
  // pairs after it.
  for (const auto& c : cases) {
    ASSERT_TRUE(std::getline(lines, expected));
    ParseResult r = parse_source(c);
    // The kind is looked at before the class, since `cls` defaults to SyntaxError and would
    // mislabel a Value refusal. For `x = 1)` the text is `SyntaxError|unmatched ')'|1`. The column
    // is not part of the comparison.
    std::string ours = r.ok() ? "OK"
                              : std::string(r.refusal.kind == RefusalKind::Value ? "ValueError" : class_name(r.refusal.cls)) +
                                    "|" + r.refusal.message + "|" + std::to_string(r.refusal.lineno);
    EXPECT_EQ(ours, expected) << "source: " << core::json_quote(c, true);
  }
}

TEST(PyastParser, KeepsTheThreeRefusalsApart) {
  // The length 6 counts the five visible characters and the NUL. Without it the string would be
  // built up to the NUL only, and the parser would see a plain `x = 1`.
  ParseResult nul = parse_text(std::string("x = 1\0", 6));
  EXPECT_EQ(nul.refusal.kind, RefusalKind::Value);
  EXPECT_EQ(nul.refusal.lineno, 0);

  ParseResult syn = parse_text("x = = 1\n");
  // The second `=` is the unexpected token. It is the fifth character of the line and offsets
  // count from 1, hence 5; the `col_offset` values in the tree dumps count from 0 instead.
  EXPECT_EQ(syn.refusal.kind, RefusalKind::Syntax);
  EXPECT_EQ(syn.refusal.lineno, 1);
  EXPECT_EQ(syn.refusal.offset, 5);

  // Deep nesting of every recursive form ends in the Depth refusal, never in
  // a stack overflow.
  for (const std::string& deep :
       {std::string(100000, '-') + "x", [] { std::string s; for (int i = 0; i < 50000; ++i) s += "not "; return s + "x"; }(),
        [] { std::string s = "x"; for (int i = 0; i < 50000; ++i) s += "**x"; return s; }(),
        [] { std::string s; for (int i = 0; i < 50000; ++i) s += "a if b else "; return s + "c"; }(),
        [] { std::string s; for (int i = 0; i < 50000; ++i) s += "lambda: "; return s + "0"; }(),
        std::string(100000, '~') + "x"}) {
    // The texts nest 50,000 or 100,000 levels deep against a kMaxNesting of 2800, so each must end
    // in Depth. None of them uses brackets: unary operators, `**`, the `else` branch and lambda
    // bodies all nest to the right. The failure message shows just the first 20 characters.
    ParseResult r = parse_text(deep);
    EXPECT_EQ(r.refusal.kind, RefusalKind::Depth) << deep.substr(0, 20);
  }
  // 200 nested brackets are accepted, one more is a syntax error.
  EXPECT_TRUE(parse_text(std::string(200, '(') + std::string(200, ')')).ok());
  // Brackets have a bound of their own. 201 levels are far below kMaxNesting, so this has to come
  // out as a Syntax refusal with its own message and not as Depth.
  ParseResult paren = parse_text(std::string(201, '[') + std::string(201, ']'));
  EXPECT_EQ(paren.refusal.kind, RefusalKind::Syntax);
  EXPECT_EQ(paren.refusal.message, "too many nested parentheses");
  // As deep as CPython goes still parses.
  EXPECT_TRUE(parse_text(std::string(2000, '-') + "x").ok());
}

// Syntax newer than 3.11, with the trees CPython 3.13 gives (its ast.dump
// text with include_attributes=True).
TEST(PyastParser, NewerSyntaxGivesCPython313Trees) {
  // A source text and the complete dump expected for it. The dumps are fixed text, so this test
  // needs no Python interpreter.
  struct Case { const char* src; const char* tree; };
  // The match is exact, spaces and field order included. Lines count from 1, columns from 0, and
  // end columns point just past the node: in `type X = int` the name X spans 5 to 6. An empty list
  // is written out, as in `type_params=[]`, while an absent bound or default of a TypeVar is left
  // out altogether. In `f'{x:>{w}}'` the format spec is a JoinedStr itself, spanning columns 5 to
  // 9.
  const Case cases[] = {
      // PEP 695 type aliases and type parameters, PEP 696 defaults.
      {"type X = int",
       "Module(body=[TypeAlias(name=Name(id='X', ctx=Store(), lineno=1, col_offset=5, end_lineno=1, end_col_offset=6), "
       "type_params=[], value=Name(id='int', ctx=Load(), lineno=1, col_offset=9, end_lineno=1, end_col_offset=12), "
       "lineno=1, col_offset=0, end_lineno=1, end_col_offset=12)], type_ignores=[])"},
      {"type L[T: int = bool, *Ts, **P] = list[T]",
       "Module(body=[TypeAlias(name=Name(id='L', ctx=Store(), lineno=1, col_offset=5, end_lineno=1, end_col_offset=6), "
       "type_params=[TypeVar(name='T', bound=Name(id='int', ctx=Load(), lineno=1, col_offset=10, end_lineno=1, end_col_offset=13), "
       "default_value=Name(id='bool', ctx=Load(), lineno=1, col_offset=16, end_lineno=1, end_col_offset=20), "
       "lineno=1, col_offset=7, end_lineno=1, end_col_offset=20), "
       "TypeVarTuple(name='Ts', lineno=1, col_offset=22, end_lineno=1, end_col_offset=25), "
       "ParamSpec(name='P', lineno=1, col_offset=27, end_lineno=1, end_col_offset=30)], "
       "value=Subscript(value=Name(id='list', ctx=Load(), lineno=1, col_offset=34, end_lineno=1, end_col_offset=38), "
       "slice=Name(id='T', ctx=Load(), lineno=1, col_offset=39, end_lineno=1, end_col_offset=40), ctx=Load(), "
       "lineno=1, col_offset=34, end_lineno=1, end_col_offset=41), lineno=1, col_offset=0, end_lineno=1, end_col_offset=41)], "
       "type_ignores=[])"},
      {"def f[T](x: T) -> T: pass",
       "Module(body=[FunctionDef(name='f', args=arguments(posonlyargs=[], args=[arg(arg='x', "
       "annotation=Name(id='T', ctx=Load(), lineno=1, col_offset=12, end_lineno=1, end_col_offset=13), "
       "lineno=1, col_offset=9, end_lineno=1, end_col_offset=13)], kwonlyargs=[], kw_defaults=[], defaults=[]), "
       "body=[Pass(lineno=1, col_offset=21, end_lineno=1, end_col_offset=25)], decorator_list=[], "
       "returns=Name(id='T', ctx=Load(), lineno=1, col_offset=18, end_lineno=1, end_col_offset=19), "
       "type_params=[TypeVar(name='T', lineno=1, col_offset=6, end_lineno=1, end_col_offset=7)], "
       "lineno=1, col_offset=0, end_lineno=1, end_col_offset=25)], type_ignores=[])"},
      {"class C[T]: pass",
       "Module(body=[ClassDef(name='C', bases=[], keywords=[], body=[Pass(lineno=1, col_offset=12, end_lineno=1, "
       "end_col_offset=16)], decorator_list=[], type_params=[TypeVar(name='T', lineno=1, col_offset=8, end_lineno=1, "
       "end_col_offset=9)], lineno=1, col_offset=0, end_lineno=1, end_col_offset=16)], type_ignores=[])"},
      // 'type' stays a name elsewhere.
      {"type = 1",
       "Module(body=[Assign(targets=[Name(id='type', ctx=Store(), lineno=1, col_offset=0, end_lineno=1, end_col_offset=4)], "
       "value=Constant(value=1, lineno=1, col_offset=7, end_lineno=1, end_col_offset=8), lineno=1, col_offset=0, "
       "end_lineno=1, end_col_offset=8)], type_ignores=[])"},
      // PEP 701: the same quotes inside a replacement field, and the parts'
      // own positions.
      {"f\"a{'b' + \"c\"}d\"",
       "Module(body=[Expr(value=JoinedStr(values=[Constant(value='a', lineno=1, col_offset=2, end_lineno=1, end_col_offset=3), "
       "FormattedValue(value=BinOp(left=Constant(value='b', lineno=1, col_offset=4, end_lineno=1, end_col_offset=7), op=Add(), "
       "right=Constant(value='c', lineno=1, col_offset=10, end_lineno=1, end_col_offset=13), lineno=1, col_offset=4, "
       "end_lineno=1, end_col_offset=13), conversion=-1, lineno=1, col_offset=3, end_lineno=1, end_col_offset=14), "
       "Constant(value='d', lineno=1, col_offset=14, end_lineno=1, end_col_offset=15)], lineno=1, col_offset=0, "
       "end_lineno=1, end_col_offset=16), lineno=1, col_offset=0, end_lineno=1, end_col_offset=16)], type_ignores=[])"},
      {"f'{x:>{w}}'",
       "Module(body=[Expr(value=JoinedStr(values=[FormattedValue(value=Name(id='x', ctx=Load(), lineno=1, col_offset=3, "
       "end_lineno=1, end_col_offset=4), conversion=-1, format_spec=JoinedStr(values=[Constant(value='>', lineno=1, "
       "col_offset=5, end_lineno=1, end_col_offset=6), FormattedValue(value=Name(id='w', ctx=Load(), lineno=1, "
       "col_offset=7, end_lineno=1, end_col_offset=8), conversion=-1, lineno=1, col_offset=6, end_lineno=1, "
       "end_col_offset=9)], lineno=1, col_offset=5, end_lineno=1, end_col_offset=9), lineno=1, col_offset=2, "
       "end_lineno=1, end_col_offset=10)], lineno=1, col_offset=0, end_lineno=1, end_col_offset=11), lineno=1, "
       "col_offset=0, end_lineno=1, end_col_offset=11)], type_ignores=[])"},
      // Backslashes and comments in a multi-line replacement field.
      {"f'''{\n'\\n'.join(x)  # c\n}'''",
       "Module(body=[Expr(value=JoinedStr(values=[FormattedValue(value=Call(func=Attribute(value=Constant(value='\\n', "
       "lineno=2, col_offset=0, end_lineno=2, end_col_offset=4), attr='join', ctx=Load(), lineno=2, col_offset=0, "
       "end_lineno=2, end_col_offset=9), args=[Name(id='x', ctx=Load(), lineno=2, col_offset=10, end_lineno=2, "
       "end_col_offset=11)], keywords=[], lineno=2, col_offset=0, end_lineno=2, end_col_offset=12), conversion=-1, "
       "lineno=1, col_offset=4, end_lineno=3, end_col_offset=1)], lineno=1, col_offset=0, end_lineno=3, "
       "end_col_offset=4), lineno=1, col_offset=0, end_lineno=3, end_col_offset=4)], type_ignores=[])"},
      // except* (3.11 has it too; kept here with the 3.13 layout).
      {"try:\n    pass\nexcept* E:\n    pass",
       "Module(body=[TryStar(body=[Pass(lineno=2, col_offset=4, end_lineno=2, end_col_offset=8)], "
       "handlers=[ExceptHandler(type=Name(id='E', ctx=Load(), lineno=3, col_offset=8, end_lineno=3, end_col_offset=9), "
       "body=[Pass(lineno=4, col_offset=4, end_lineno=4, end_col_offset=8)], lineno=3, col_offset=0, end_lineno=4, "
       "end_col_offset=8)], orelse=[], finalbody=[], lineno=1, col_offset=0, end_lineno=4, end_col_offset=8)], "
       "type_ignores=[])"},
  };
  // Only the layout is set; the position attributes seen in the expected texts come with the other
  // options at their defaults.
  DumpOptions opt;
  opt.layout = DumpOptions::Layout::Py313;
  for (const Case& c : cases) {
    // The default mode is Exec, which is why each expected dump starts with `Module`.
    ParseResult r = parse_text(c.src);
    // Has to be an ASSERT: a refused text leaves `tree` null, and the next line dereferences it.
    ASSERT_TRUE(r.ok()) << c.src << ": " << r.refusal.message;
    EXPECT_EQ(dump(r.tree->root, opt), c.tree) << c.src;
  }
  // Refusals of the newer forms.
  EXPECT_EQ(parse_text("type X[*Ts: int] = 1").refusal.message, "cannot use bound with TypeVarTuple");
  // Each handler is valid by itself; the refusal depends on the earlier `except*` in the same
  // statement.
  EXPECT_EQ(parse_text("try:\n pass\nexcept* E:\n pass\nexcept F:\n pass").refusal.message,
            "cannot have both 'except' and 'except*' on the same 'try'");
  // A bare `except:` is legal Python, but the starred form must name a type.
  EXPECT_EQ(parse_text("try:\n pass\nexcept*:\n pass").refusal.message, "expected one or more exception types");
}

}  // namespace
}  // namespace quorvel::pyast

namespace quorvel::pyast {
namespace {

// Damaged copies of standard-library files (a character dropped or added, a
// line dropped or indented): wherever CPython refuses one, we refuse it too,
// and the other way round.
TEST(PyastParser, DamagedFilesAreRefusedExactlyWhereCPythonRefusesThem) {
  // Real library code gives long inputs in which one small change can show its effect many lines
  // later, something the short hand-written cases do not cover.
  const char* const files[] = {"/usr/lib/python3.11/argparse.py", "/usr/lib/python3.11/json/decoder.py",
                               "/usr/lib/python3.11/string.py", "/usr/lib/python3.11/dataclasses.py",
                               "/usr/lib/python3.11/asyncio/tasks.py", "/usr/lib/python3.11/textwrap.py"};
  if (!std::filesystem::exists(QUORVEL_TEST_PYTHON) || !std::filesystem::exists(files[0])) GTEST_SKIP();
  // Mostly pieces that open, close or join something, so that a single insertion can change how
  // the rest of the file is read.
  const char* const inserts[] = {"(", ")", ":", ",", "=", "\"", "'", " ", "\n", "[", "{", "*", "lambda", "if", "f\"{", "\\"};
  // A fixed seed makes the same build damage the same files in the same way on each run, so a
  // failing case can be reproduced.
  uint64_t seed = 12345;
  // A linear congruential generator whose state lives in `seed`, captured by reference; the
  // unsigned product wraps modulo 2^64. The low bits of such a state repeat quickly, so the upper
  // 31 are used. The result lies in 0 to n - 1, and n must not be 0. An added or removed call
  // changes all the draws after it.
  auto rnd = [&](uint64_t n) { seed = seed * 6364136223846793005ULL + 1442695040888963407ULL; return (seed >> 33) % n; };
  std::vector<std::string> cases;
  for (const char* f : files) {
    // Binary mode keeps the bytes as they are on disk.
    std::ifstream in(f, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string src = ss.str();
    // Offsets at which lines start. For `a\nbc\n` they are 0, 2 and 5; after a final newline the
    // last entry equals the size of the text and has no line behind it.
    std::vector<size_t> starts{0};
    for (size_t k = 0; k < src.size(); ++k)
      if (src[k] == '\n') starts.push_back(k + 1);
    // Each round starts from the intact text, so a copy carries exactly one damage. Six files with
    // 40 rounds each give 240 cases.
    for (int m = 0; m < 40; ++m) {
      std::string s = src;
      switch (rnd(4)) {
        case 0: s.erase(rnd(s.size()), 1); break;
        // The position is below the size, so the piece goes in front of an existing byte and never
        // at the very end. The sizeof quotient is the number of entries, so the list can grow
        // without a change here.
        case 1: s.insert(rnd(s.size()), inserts[rnd(sizeof inserts / sizeof *inserts)]); break;
        case 2: {
          // Leaving out the last entry guarantees that `starts[l + 1]` exists. With the offsets 0,
          // 2, 5 and l = 1, three bytes go from offset 2, newline included, and `a\n` remains.
          size_t l = rnd(starts.size() - 1);
          s.erase(starts[l], starts[l + 1] - starts[l]);
          break;
        }
        // Two extra spaces do no harm on a blank line, inside brackets or in a string, so some
        // copies stay valid. That is why the test compares verdicts and does not demand a refusal.
        default: s.insert(starts[rnd(starts.size() - 1)], "  "); break;
      }
      cases.push_back(std::move(s));
    }
  }
  std::string input;
  for (const auto& c : cases) input += core::json_quote(c, true) + "\n";
  core::SpawnOptions so;
  so.argv = {QUORVEL_TEST_PYTHON, std::string(QUORVEL_SOURCE_DIR) + "/src/quorvel/pyast/refusal_ref.py"};
  core::RunResult rr = core::run_process(so, std::chrono::minutes(5), input);
  ASSERT_EQ(rr.status, 0) << rr.err;
  std::istringstream lines(rr.out);
  std::string expected;
  // `refused` counts the cases that both sides refuse, `same_message` those among them with equal
  // text. The final check stays in whole numbers: with 200 refused, 180 matches pass (1800 against
  // 1800) and 179 do not.
  int refused = 0, same_message = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(std::getline(lines, expected));
    ParseResult r = parse_source(c);
    // Agreement on accepting or refusing is required for each case, while wording and line are
    // only held to a share of the total. EXPECT lets the loop go on, so one run reports all
    // disagreements.
    EXPECT_EQ(r.ok(), expected == "OK") << expected << "\n" << (r.ok() ? "" : r.refusal.message);
    if (!r.ok() && expected != "OK") {
      ++refused;
      // No ValueError branch is needed as in the first test, because none of the inserted pieces
      // holds a NUL.
      if (expected == std::string(class_name(r.refusal.cls)) + "|" + r.refusal.message + "|" + std::to_string(r.refusal.lineno))
        ++same_message;
    }
  }
  // Most refusals also carry CPython's own message and line.
  EXPECT_GE(same_message * 10, refused * 9) << same_message << " of " << refused;
}

}  // namespace
}  // namespace quorvel::pyast

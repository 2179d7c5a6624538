// Literal evaluation, repr and folding, compared with CPython on the same
// inputs.
#include "core/json.h"
#include "testpaths.h"
#include "core/process.h"
#include "quorvel/pyast/dump.h"
#include "quorvel/pyast/parser.h"
#include "quorvel/pyast/values.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

namespace quorvel::pyast {
namespace {

// Runs the Python script once for the whole batch, with one compact JSON request per input line,
// and parses each line it prints as one answer. Callers pair answers with requests by index, so
// the script has to print exactly one line per request, in order.
std::vector<core::Json> reference(const std::vector<core::Json>& requests) {
  std::string input;
  for (const auto& r : requests) input += core::dump_compact(r) + "\n";
  core::SpawnOptions so;
  so.argv = {QUORVEL_TEST_PYTHON, std::string(QUORVEL_SOURCE_DIR) + "/src/quorvel/pyast/values_ref.py"};
  core::RunResult rr = core::run_process(so, std::chrono::minutes(2), input);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros cannot be used in a function that
  // returns a value. Callers therefore check the number of answers before they index.
  EXPECT_EQ(rr.status, 0) << rr.err;
  std::vector<core::Json> out;
  std::istringstream in(rr.out);
  std::string line;
  while (std::getline(in, line)) out.push_back(core::parse_json(line));
  return out;
}

std::optional<PyObj> eval(const std::string& src) { return literal_eval_text(src); }

TEST(PyastValues, LiteralEvalAndReprMatchCPython) {
  if (!std::filesystem::exists(QUORVEL_TEST_PYTHON)) GTEST_SKIP();
  // The expected result comes from the script, not from the grouping of this list. Forty f digits
  // make 160 bits and thirty nines also exceed int64, so both need the Int held as decimal text.
  // In {1: 'a', 1.0: 'b', True: 'c'} the keys are equal, so Python keeps the first key with the
  // last value: {1: 'c'}.
  const std::vector<std::string> cases = {
      "1", "-1", "+1.5", "1e400", "-1e400", "1j", "-1j", "1+2j", "1.5-2j", "-1-1j", "0x" + std::string(40, 'f'),
      "-" + std::string(30, '9'), "'a' 'b'", "\"it's\"", "'\\x00\\u2028\\U0001f600\\ud800'", "'\\N{em dash}\\N{HANGUL SYLLABLE GAG}\\N{CJK UNIFIED IDEOGRAPH-4E2D}'", "'\\N{hangul syllable gag}'", "'\\N{CJK UNIFIED IDEOGRAPH-4e2d}'", "b'\\x00\\xff\"'",
      "(1,)", "()", "[1, [2, (3,)]]", "{1, 2, 1}", "set()", "{}", "{'a': 1, 'b': [2]}", "{1: 'a', 1.0: 'b', True: 'c'}",
      "{1, 1.0, True}", "None", "True", "...", "  (1, 2)", "\t[]", "0.1", "1_000", "0o17", "0b101", "1e-5", "123456789012345678.0",
      // refused
      "x", "f(1)", "1 + 1", "-(1)", "- True", "{**a}", "{[1]: 2}", "{[1]}", "set([1])", "1 +", "'a' + 'b'",
      "2 + 3j + 1", "(1, x)", "[*a]", "-'a'", "f'x'", "lambda: 0",
  };
  std::vector<core::Json> reqs;
  for (const auto& c : cases) reqs.push_back({{"eval", c}});
  auto expected = reference(reqs);
  ASSERT_EQ(expected.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    auto v = eval(cases[i]);
    // A refusal becomes JSON null and a value its repr as a string, so a refused text stays
    // distinct from the literal None, which gives "None".
    core::Json ours = v ? core::Json(repr(*v)) : core::Json(nullptr);
    EXPECT_EQ(ours, expected[i]) << "literal_eval(" << cases[i] << ")";
  }
}

TEST(PyastValues, LiteralEvalReportsTheMalformedNode) {
  EvalError err;
  EXPECT_FALSE(literal_eval_text("[1,\n f(x)]", &err));
  EXPECT_EQ(err.type, "ValueError");
  EXPECT_EQ(err.lineno, 2);
  EXPECT_FALSE(literal_eval_text("{[1]: 2}", &err));
  EXPECT_EQ(err.type, "TypeError");
  EXPECT_EQ(err.message, "unhashable type: 'list'");
  EXPECT_FALSE(literal_eval_text("(", &err));
  EXPECT_EQ(err.type, "SyntaxError");
}

TEST(PyastValues, FoldingMatchesCPython) {
  if (!std::filesystem::exists(QUORVEL_TEST_PYTHON)) GTEST_SKIP();
  struct P { std::string fmt, args; };
  // "%s" with (1, 2) is refused, since the tuple counts as two arguments, while ((1, 2),) is one
  // and gives "(1, 2)". Each * takes its number from the tuple before the value: 5, 1 pads 1 to
  // width 5. Width counts characters and not UTF-8 bytes, so "%5s" puts three spaces before '中文'.
  const std::vector<P> percent = {
      {"%s_%d.png", "('fig', 3)"}, {"%05.1f|%-6s|%+d", "(3.14159, 'ab', 5)"}, {"%x %X %o %#x %#o", "(255, 255, 8, 255, 8)"},
      {"%r %a", "('é', 'é')"}, {"%(name)s-%(n)03d", "{'name': 'a', 'n': 7}"}, {"%s", "'x'"}, {"%s", "(1, 2)"},
      {"%s", "((1, 2),)"}, {"%d", "2.9"}, {"%e|%g|%G|%.3g", "(12345.678, 0.0001, 1e20, 1234567.0)"}, {"%%|%c|%c", "(65, 'z')"},
      {"%*d|%-*d|%.*f", "(5, 1, 4, 2, 2, 3.14159)"}, {"%10.3s|", "'abcdef'"}, {"%s %s", "('a',)"}, {"%s", "('a', 'b')"},
      {"%d", "'x'"}, {"%q", "1"}, {"%", "1"}, {"%x", "1.5"}, {"%s", "{'a': 1}"}, {"%5s|%-5s|", "('中文', '中文')"},
      {"%.2f%%", "99.555"}, {"%i|%u", "(-3, 4)"}, {"% d|%+.2e", "(5, -0.000123)"},
  };
  struct F { std::string fmt, args, kwargs; };
  // Nested fields are filled in before the spec is read: w=10 and p=2 turn {:{w}.{p}f} into 10.2f.
  // "{}{0}" is refused because automatic and explicit numbering cannot be mixed.
  const std::vector<F> format = {
      {"{}_{}.png", "('a', 1)", "{}"}, {"{0}{1}{0}", "('a', 'b')", "{}"}, {"{name}-{n:03d}", "()", "{'name': 'x', 'n': 5}"},
      {"{:>8.2f}|{:<6}|{:^7}|", "(3.14159, 'ab', 'mid')", "{}"}, {"{:,}|{:_x}|{:#b}|{:+}", "(1234567, 65535, 5, 3)", "{}"},
      {"{!r}|{!s}|{!a}", "('é', 1.5, 'é')", "{}"}, {"{0[1]}|{1[k]}", "((1, 2), {'k': 'v'})", "{}"},
      {"{:*^9}|{:08.3f}|{:e}|{:%}", "('x', -3.5, 12345.678, 0.25)", "{}"}, {"{{}}{}", "(1,)", "{}"},
      {"{:{w}.{p}f}", "(3.14159,)", "{'w': 10, 'p': 2}"}, {"{}{0}", "('a',)", "{}"}, {"{2}", "('a',)", "{}"},
      {"{x}", "()", "{}"}, {"{", "()", "{}"}, {"}", "()", "{}"}, {"{:d}", "('a',)", "{}"},
      {"{:s}", "(1,)", "{}"}, {"{:.3}|{:.3}|{}", "('abcdef', 3.14159, 1e16)", "{}"}, {"{:5}|{:<5}|{}", "(42, True, True)", "{}"},
      {"{:x<4d}|{:=+6d}", "(7, 42)", "{}"}, {"{:g}|{:.0f}|{:.1%}", "(0.00001, 2.5, 0.123)", "{}"},
  };
  std::vector<core::Json> reqs;
  for (const auto& p : percent) reqs.push_back({{"percent", p.fmt}, {"args", p.args}});
  for (const auto& f : format) reqs.push_back({{"format", f.fmt}, {"args", f.args}, {"kwargs", f.kwargs}});
  auto expected = reference(reqs);
  ASSERT_EQ(expected.size(), reqs.size());
  // One index runs through both loops, so they have to visit the tables in the order the requests
  // were added: percent, then format.
  size_t i = 0;
  for (const auto& p : percent) {
    auto args = eval(p.args);
    ASSERT_TRUE(args) << p.args;
    auto r = fold_percent(p.fmt, *args);
    EXPECT_EQ(r ? core::Json(*r) : core::Json(nullptr), expected[i++]) << p.fmt << " % " << p.args;
  }
  for (const auto& f : format) {
    auto args = eval(f.args);
    auto kwargs = eval(f.kwargs);
    ASSERT_TRUE(args && kwargs);
    std::vector<std::pair<std::string, PyObj>> kw;
    // A Dict holds its keys in items and its values in values at the same index; the keys here are
    // strings, so text is the argument name.
    for (size_t k = 0; k < kwargs->items.size(); ++k) kw.emplace_back(kwargs->items[k].text, kwargs->values[k]);
    auto r = fold_format(f.fmt, args->items, kw);
    EXPECT_EQ(r ? core::Json(*r) : core::Json(nullptr), expected[i++]) << f.fmt << ".format" << f.args << f.kwargs;
  }
  // Attribute lookups in a field are not folded (Python would look them up).
  EXPECT_FALSE(fold_format("{0.real}", {PyObj::integer(1)}, {}));
}

}  // namespace
}  // namespace quorvel::pyast

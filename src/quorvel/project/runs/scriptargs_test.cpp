// Argument schemas read off real scripts: a table of scripts with the
// status, reasons and form switch each must give, a table of single
// declarations with the fields of their record, the file rules (size,
// encodings), the source revision and the response-file prefixes.
#include "quorvel/project/runs/scriptargs.h"
#include "testpaths.h"

#include "core/atomicio.h"
#include "core/json.h"
#include "core/process.h"
#include "quorvel/base/testenv.h"
#include "testpaths.h"

#include <gtest/gtest.h>

namespace quorvel::scriptargs {
namespace {

const std::string HEAD = "import argparse\n";

std::string with_parser(const std::string& middle, const std::string& parse = "args = parser.parse_args()\n") {
  return HEAD + "parser = argparse.ArgumentParser()\n" + middle + parse;
}

// Comparison with the result is exact: the same reasons in the same order, with no extras.
// Starting from an array makes `reasons({})` an empty array, which is what a complete schema must
// carry.
Json reasons(std::initializer_list<const char*> r) {
  Json a = Json::array();
  for (const char* x : r) a.push_back(x);
  return a;
}

TEST(ScriptSchema, StatusesReasonsAndForm) {
  std::string many;
  // 130 distinct options are two more than MAX_ARGUMENTS. The row that uses them expects the first
  // limit's worth, 128 records, and a single `too_many_arguments` however many are dropped.
  for (int i = 0; i < 130; ++i) many += "parser.add_argument('--o" + std::to_string(i) + "')\n";
  // Status and form switch are separate expectations, because `partial` goes with either: a
  // conditional argument leaves the form on, while an unparsed or doubly created parser turns it
  // off. A new row has to state both.
  struct Case {
    const char* name;
    std::string source;
    const char* status;
    Json reasons;
    bool form;
    // Counts the records kept in the schema, not the `add_argument` calls in the script. The loop
    // row makes four such calls in its text and still expects 0, since none of them gives a
    // literal name on a known parser.
    size_t arguments;
  } cases[] = {
      {"no argparse", "import sys\nprint(sys.argv)\n", "none", reasons({"reads_sys_argv"}), false, 0},
      {"parser never named", "import argparse, click\nargparse.ArgumentParser().parse_args()\n", "none",
       reasons({"other_cli"}), false, 0},
      {"module level, guard",
       HEAD + "parser = argparse.ArgumentParser()\nparser.add_argument('--n', type=int, default=3)\n"
              "if __name__ == '__main__':\n    args = parser.parse_args()\n",
       "complete", reasons({}), true, 1},
      {"in an if block", with_parser("import os\nif os.name == 'nt':\n    parser.add_argument('--w')\n"), "partial",
       reasons({"conditional_argument"}), true, 1},
      {"in a try block", with_parser("try:\n    parser.add_argument('--w')\nexcept Exception:\n    pass\n"),
       "partial", reasons({"conditional_argument"}), true, 1},
      {"another function", with_parser("def more():\n    parser.add_argument('--w')\n"), "partial",
       reasons({"conditional_argument"}), true, 1},
      {"all in one function",
       HEAD + "def main():\n    p = argparse.ArgumentParser()\n    p.add_argument('--w')\n    return p.parse_args()\n",
       "complete", reasons({}), true, 1},
      {"loop, variable name, unknown object",
       with_parser("for n in ['a', 'b']:\n    parser.add_argument('--' + n)\nname = '--x'\n"
                   "parser.add_argument(name)\nother.add_argument('--y')\n[parser.add_argument(x) for x in 'ab']\n"),
       "partial", reasons({"dynamic_add_argument"}), true, 0},
      {"129th left out", with_parser(many), "partial", reasons({"too_many_arguments"}), true, 128},
      {"sys.argv tail", with_parser("import sys\n", "parser.parse_args(sys.argv[1:])\n"), "complete", reasons({}),
       true, 0},
      {"args=None", with_parser("", "parser.parse_args(args=None)\n"), "complete", reasons({}), true, 0},
      {"literal tokens", with_parser("", "parser.parse_args(['--n', '2'])\n"), "partial",
       reasons({"explicit_parse_args"}), false, 0},
      {"two parsed", with_parser("q = argparse.ArgumentParser()\nq.parse_args()\n"), "partial",
       reasons({"multiple_parsers"}), false, 0},
      {"one name twice", with_parser("parser = argparse.ArgumentParser()\n"), "partial",
       reasons({"multiple_parsers"}), false, 0},
      {"parser in a loop",
       HEAD + "for i in range(2):\n    parser = argparse.ArgumentParser()\nparser.parse_args()\n", "partial",
       reasons({"multiple_parsers"}), false, 0},
      {"parse_known_args", with_parser("", "args, rest = parser.parse_known_args()\n"), "partial",
       reasons({"parse_known_args"}), true, 0},
      {"subcommands",
       with_parser("sub = parser.add_subparsers(dest='cmd')\nsub.add_parser('plot', aliases=['p'])\n"
                   "sub.add_parser('table')\n"),
       "partial", reasons({"subcommands"}), false, 0},
      {"remainder", with_parser("parser.add_argument('rest', nargs=argparse.REMAINDER)\n"), "partial",
       reasons({"remainder"}), false, 1},
      {"no parse call", with_parser("", ""), "partial", reasons({"no_parse_call"}), false, 0},
      {"fromfile", HEAD + "parser = argparse.ArgumentParser(fromfile_prefix_chars='@')\nparser.parse_args()\n",
       "partial", reasons({"fromfile"}), false, 0},
      {"syntax error", "def (:\n", "unknown", reasons({"syntax_error"}), false, 0},
  };
  for (const auto& c : cases) {
    const Json s = analyze(c.source);
    EXPECT_EQ(s["status"], c.status) << c.name;
    EXPECT_EQ(s["reasons"], c.reasons) << c.name;
    EXPECT_EQ(s["form_enabled"], c.form) << c.name;
    EXPECT_EQ(s["arguments"].size(), c.arguments) << c.name;
    // The version is written out as 1 instead of taken from SCHEMA_VERSION, so a schema that
    // starts reporting another version fails here and this line has to be changed on purpose.
    EXPECT_EQ(s["version"], 1);
    EXPECT_EQ(s["source"], "static_ast");
  }
  // Rows are picked by position here and below: 16 is "subcommands", 3 is "in an if block" and 2
  // is "module level, guard". Inserting or removing a row above one of them shifts the index and
  // must be matched here. An alias counts as a choice and follows its own command, giving plot, p,
  // table.
  const Json sub = analyze(cases[16].source)["subcommands"];
  EXPECT_EQ(sub["choices"], Json::array({"plot", "p", "table"}));
  EXPECT_EQ(sub["dest"], "cmd");
  // An argument declared under a condition is not dropped; its record stays in the list and
  // carries the mark.
  EXPECT_EQ(analyze(cases[3].source)["arguments"][0]["conditional"], true);
  // The order of the fields is the record's.
  std::vector<std::string> keys;
  // The schema is kept in a named value because the loop walks it through `items()`; a temporary
  // in its place could be gone before the first step.
  const Json complete = analyze(cases[2].source);
  for (const auto& [k, v] : complete.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "source", "framework", "status", "reasons", "form_enabled",
                                            "parser_line", "parse_call", "allow_abbrev", "negative_number_options",
                                            "negative_number_options_extended", "arguments", "exclusive_groups",
                                            "subcommands"}));
}

TEST(ScriptSchema, ArgumentRecords) {
  // With its quotes this default is 132 characters long, over MAX_TEXT_CHARS (120). The expected
  // display is the opening quote, 118 x and the cut mark, 120 in all, so the mark counts towards
  // the limit and the closing quote is lost. The help text below works the same way: 310
  // characters become 299 plus the mark, which is MAX_HELP_CHARS. Both limits count characters, as
  // the mark alone is three bytes in UTF-8.
  const std::string long_default = "'" + std::string(130, 'x') + "'";
  const std::string long_help = std::string(310, 'h');
  // Each row checks one field of one record, so a declaration with two interesting fields appears
  // twice. A declaration is a single statement without a newline, which the loop adds.
  struct Case {
    std::string declaration;
    std::string field;
    // The type of the value matters as well as its text: `nargs=2` gives the number 2, but
    // REMAINDER gives the string "...". Choices are all text, so 1 and True are expected as "1"
    // and "True". A null means the value was left open, as for the role of a FileType whose mode
    // is a variable.
    Json expected;
  } cases[] = {
      {"parser.add_argument('rest', nargs=argparse.REMAINDER)", "arity", "..."},
      {"parser.add_argument('files', nargs='*')", "required", false},
      {"parser.add_argument('pair', nargs=2)", "arity", 2},
      {"parser.add_argument('pair', nargs=2)", "editable", true},
      {"parser.add_argument('--many', nargs='+')", "editable", false},
      {"parser.add_argument('--tag', action='append')", "editable", false},
      {"parser.add_argument('--out', type=argparse.FileType('w'))", "type", "file_write"},
      {"parser.add_argument('--out', type=argparse.FileType('w'))", "role", "output_file"},
      {"parser.add_argument('--log', type=argparse.FileType('a'))", "type", "file_write"},
      {"parser.add_argument('--db', type=argparse.FileType('r+'))", "role", "output_file"},
      {"parser.add_argument('--inp', type=argparse.FileType())", "role", "input_file"},
      {"parser.add_argument('--f', type=argparse.FileType(mode))", "type", "file"},
      {"parser.add_argument('--f', type=argparse.FileType(mode))", "role", nullptr},
      {"parser.add_argument('--p', type=Path)", "type", "path"},
      {"parser.add_argument('--b', type=bool)", "type", "custom"},
      {"parser.add_argument('--t', default=(1, 2))", "default", Json{{"kind", "literal"}, {"display", "[1, 2]"}}},
      {"parser.add_argument('--t', default=-3)", "default", Json{{"kind", "literal"}, {"display", "-3"}}},
      {"parser.add_argument('--t', default=" + long_default + ")", "default",
       Json{{"kind", "literal"}, {"display", "'" + std::string(118, 'x') + "…"}}},
      {"parser.add_argument('--t', help='" + long_help + "')", "help", std::string(299, 'h') + "…"},
      {"parser.add_argument('--t', default=argparse.SUPPRESS)", "default", Json{{"kind", "suppress"}}},
      {"parser.add_argument('--dry-run', action='store_true')", "dest", "dry_run"},
      {"parser.add_argument('-v', '--verbose', action='count')", "dest", "verbose"},
      {"parser.add_argument('-x')", "dest", "x"},
      {"parser.add_argument('--c', choices=[1, 'a', True, 2.5])", "choices", Json::array({"1", "a", "True", "2.5"})},
      {"parser.add_argument('--c', choices=names)", "choices_dynamic", true},
  };
  for (const auto& c : cases) {
    const Json s = analyze("import argparse\nfrom pathlib import Path\nmode = 'w'\nnames = ['a']\n"
                           "parser = argparse.ArgumentParser()\n" +
                           c.declaration + "\nparser.parse_args()\n");
    // Stops the test before element 0 of an empty list is read.
    ASSERT_EQ(s["arguments"].size(), 1u) << c.declaration;
    EXPECT_EQ(s["arguments"][0][c.field], c.expected) << c.declaration;
    EXPECT_EQ(s["arguments"][0]["line"], 6) << c.declaration;
  }
  // The two flags differ on one row only. "-1" and "-.5" are whole negative numbers and set both;
  // "-1x" merely starts like one and sets just the extended flag; "-x" sets neither.
  struct Neg {
    const char* flag;
    bool legacy, extended;
  } negs[] = {{"-1", true, true}, {"-.5", true, true}, {"-1x", false, true}, {"-x", false, false}};
  for (const auto& n : negs) {
    const Json s = analyze(with_parser(std::string("parser.add_argument('") + n.flag + "')\n"));
    EXPECT_EQ(s["negative_number_options"], n.legacy) << n.flag;
    EXPECT_EQ(s["negative_number_options_extended"], n.extended) << n.flag;
  }
}

// Gives each test a folder for its scripts and leaves no cached schema behind for the next test.
class ScriptFiles : public testing::TempFolders {
 protected:
  // The schema cache is not part of the fixture and would outlive it, so it is emptied here. The
  // base class call has to stay, because this override replaces the base version.
  void TearDown() override {
    clear_cache();
    TempFolders::TearDown();
  }
  // Takes raw bytes, so a test can store text that is not valid UTF-8. Writing a name again
  // replaces the file under the same path, which the tests use to change a script already
  // analyzed.
  fs::path write(const std::string& name, const std::string& bytes) {
    atomicio::write_bytes(root_ / name, bytes);
    return root_ / name;
  }
};

TEST_F(ScriptFiles, SizesEncodingsAndRevisions) {
  const std::string script = with_parser("parser.add_argument('--n')\n");
  std::string big = script + "#";
  // Pads the script with one long trailing comment to exactly MAX_SOURCE_BYTES + 1 bytes. It
  // remains valid Python, so size is the sole reason to refuse it.
  big += std::string(MAX_SOURCE_BYTES + 1 - big.size(), 'x');
  EXPECT_EQ(analyze_file(write("big.py", big))["reasons"], reasons({"too_large"}));
  // One byte less is accepted, so the limit itself is allowed. The cut falls inside the comment
  // and leaves the code whole. The path is the one just refused, so this also needs the earlier
  // result not to be reused for the changed file.
  EXPECT_EQ(analyze_file(write("big.py", big.substr(0, MAX_SOURCE_BYTES)))["status"], "complete");
  // The single byte e9 is é in Latin-1 but is malformed as UTF-8 in this place. Getting "café"
  // back below shows that the coding line was obeyed and the text converted.
  const std::string latin = "# -*- coding: latin-1 -*-\n" + HEAD +
                            "parser = argparse.ArgumentParser()\nparser.add_argument('--n', help='caf\xe9')\n"
                            "parser.parse_args()\n";
  const Json l = analyze_file(write("latin.py", latin));
  EXPECT_EQ(l["status"], "complete");
  EXPECT_EQ(l["arguments"][0]["help"], "café");
  // The byte ff cannot occur in UTF-8, so strict decoding fails. The reason is `unreadable`, not
  // `syntax_error`, because no text was ever obtained to parse.
  const Json u = analyze_file(write("bad.py", "# coding: utf-8\nx = '\xff'\n"));
  EXPECT_EQ(u["status"], "unknown");
  EXPECT_EQ(u["reasons"], reasons({"unreadable"}));
  EXPECT_EQ(analyze_file(root_ / "absent.py")["reasons"], reasons({"unreadable"}));

  // A comment moves the bytes, not the schema; a writing FileType moves both.
  const fs::path p = write("rev.py", script);
  const std::string r0 = source_revision(p);
  // 64 hex digits, the colon and 16 more make 81 characters, so the schema part starts at offset
  // 65. The check also guards the `substr(65)` calls on this value: "unreadable" is 10 characters
  // long and would make them throw.
  ASSERT_EQ(r0.size(), 64u + 1 + 16);
  // The added first line pushes every declaration down by one. The second half can stay equal only
  // because line numbers are left out of the schema digest.
  write("rev.py", "# a comment\n" + script);
  const std::string r1 = source_revision(p);
  EXPECT_NE(r0.substr(0, 64), r1.substr(0, 64));
  EXPECT_EQ(r0.substr(65), r1.substr(65));
  write("rev.py", with_parser("parser.add_argument('--n', type=argparse.FileType('w'))\n"));
  const std::string r2 = source_revision(p);
  EXPECT_NE(r0.substr(0, 64), r2.substr(0, 64));
  EXPECT_NE(r0.substr(65), r2.substr(65));
  EXPECT_EQ(source_revision(root_ / "absent.py"), "unreadable");
  // `p` now holds the FileType('w') script: one argument, optional because it is a `--` option,
  // and counted as an output file because it is opened for writing.
  EXPECT_EQ(summary(analyze_file(p)),
            (Json{{"schema", "complete"}, {"arguments", 1}, {"required", 0}, {"output_files", 1}, {"form_enabled", true}}));
}

// The schema digest is the one Python's json.dumps(sort_keys=True,
// ensure_ascii=True) gives of the schema without its line numbers: texts
// beyond ASCII (accents, CJK, a character outside the BMP, DEL, the cut
// mark) and nested records are where a writer of its own would drift.
TEST_F(ScriptFiles, SchemaDigestIsPythonsText) {
  const fs::path p = write(
      "digest.py", HEAD + "parser = argparse.ArgumentParser()\n"
                          "grp = parser.add_mutually_exclusive_group(required=True)\n"
                          "grp.add_argument('--caf\xc3\xa9', help='caf\xc3\xa9 \xe5\x9b\xbe \xf0\x9f\x98\x80 a\\x7fb')\n"
                          "grp.add_argument('--n', type=int, default=-3, choices=[1, 2.5, 'x'])\n"
                          "parser.add_argument('out', type=argparse.FileType('w'), metavar='\xe8\xbe\x93\xe5\x87\xba')\n"
                          "parser.add_argument('--t', default='" + std::string(130, 'y') + "')\n"
                          "sub = parser.add_subparsers(dest='cmd')\nsub.add_parser('plot')\n"
                          "parser.parse_args()\n");
  const std::string revision = source_revision(p);
  ASSERT_EQ(revision.size(), 64u + 1 + 16) << revision;
  core::SpawnOptions so;
  // The child recomputes the digest independently: it drops `line` and `parser_line` at every
  // depth, dumps with sorted keys and Python's default separators (a space after each comma and
  // colon), and keeps 16 hex digits. Key order in the JSON it receives therefore has no effect,
  // but a change to the fields left out of the digest must be made in `strip` too.
  so.argv = {QUORVEL_TEST_PYTHON, "-B", "-c",
             "import hashlib, json, sys\n"
             "def strip(v):\n"
             "    if isinstance(v, dict):\n"
             "        return {k: strip(x) for k, x in v.items() if k not in ('line', 'parser_line')}\n"
             "    if isinstance(v, list):\n"
             "        return [strip(x) for x in v]\n"
             "    return v\n"
             "s = strip(json.loads(sys.stdin.buffer.read()))\n"
             "text = json.dumps(s, sort_keys=True, ensure_ascii=True)\n"
             "print(hashlib.sha256(text.encode()).hexdigest()[:16])\n"};
  // The schema goes to the child on standard input, which it reads as bytes, so the console
  // encoding plays no part.
  const core::RunResult r = core::run_process(so, std::chrono::seconds(60), core::dump_json(analyze_file(p)));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(revision.substr(65), r.out.substr(0, r.out.find('\n')));
}

// The set and the flag have to be read together. An empty set with true means the script provably
// has no prefix; an empty set with false means nothing is known. False does not imply an empty set
// either, as the "passed on" row shows. Mere mention of the keyword in a docstring, or a `getattr`
// on the parser, is enough to lose the proof.
TEST_F(ScriptFiles, ResponseFilePrefixes) {
  using Result = std::pair<std::set<std::string>, bool>;
  struct Case {
    const char* name;
    std::string source;
    Result expected;
  } cases[] = {
      {"literal", HEAD + "p = argparse.ArgumentParser(fromfile_prefix_chars='@')\np.parse_args()\n", {{"@"}, true}},
      {"none given", HEAD + "p = argparse.ArgumentParser()\np.parse_args()\n", {{}, true}},
      {"variable", HEAD + "c = '@'\np = argparse.ArgumentParser(fromfile_prefix_chars=c)\np.parse_args()\n",
       {{}, false}},
      // The literal still counts; the proof fails.
      {"passed on", HEAD + "p = argparse.ArgumentParser(fromfile_prefix_chars='@')\nsetup(p)\n", {{"@"}, false}},
      {"docstring mentions it",
       "'''fromfile_prefix_chars'''\n" + HEAD + "p = argparse.ArgumentParser()\np.parse_args()\n", {{}, false}},
      {"getattr", HEAD + "p = argparse.ArgumentParser()\ngetattr(p, 'parse_args')()\n", {{}, false}},
  };
  // Every row overwrites the same `r.py`, so each answer must come from the current contents and
  // not from the row before.
  for (const auto& c : cases)
    EXPECT_EQ(response_file_prefixes(write("r.py", c.source)), c.expected) << c.name;
}

}  // namespace
}  // namespace quorvel::scriptargs

/*
 * Exercises the script collector at three levels: scrub_script on single strings, decode_script
 * with rewrite_coding on encodings, and collect_source on a real temporary project. A small regex
 * scrubber takes the place of the bundle's own, so the expected outputs depend on few rules. The
 * file tests write scripts under root_/proj, run the collector, then parse the first item as
 * index.json and compare its rows with the items that follow.
 */
#include "quorvel/diag/detailsource.h"

#include "core/strutil.h"
#include "quorvel/base/testenv.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

namespace quorvel::detailsource {
namespace {

// Stands for the bundle's scrubber: keys naming key, token, secret or
// password are secret; the text rules hide the home folder.
ScriptScrubber source_scrubber() {
  ScriptScrubber s;
  s.is_secret_key = [](std::string_view k) {
    // Lowercasing first lets camel case match: setApiKey becomes setapikey, which contains key.
    const std::string l = core::to_lower_ascii(k);
    for (const char* w : {"key", "token", "secret", "password"})
      if (l.find(w) != std::string::npos) return true;
    return false;
  };
  // The value part runs to the next whitespace, so applied to a whole line it would swallow a
  // closing quote. The quoted cases below therefore show that the rule is run on a literal's
  // contents.
  static const std::regex home("/home/anna"), pair("(api_key|token)\\s*[:=]\\s*[^\\s]+");
  s.text = [](std::string_view t) { return std::regex_replace(std::regex_replace(std::string(t), home, "~"), pair, "$1=<redacted>"); };
  // Leaves out the pair rule: on code it would rewrite token = 'x' to token=<redacted>, which no
  // longer parses.
  s.source_text = [](std::string_view t) { return std::regex_replace(std::string(t), home, "~"); };
  s.strip_private_keys = [](std::string_view t) { return std::string(t); };
  s.r_key_values = [](std::string_view t) { return std::string(t); };
  return s;
}

TEST(DetailSource, PythonScriptsKeepTheirCodeAndLoseTheirSecrets) {
  const ScriptScrubber s = source_scrubber();
  struct Case {
    const char* in;
    const char* out;
  };
  // A literal is replaced when a secret name is its assignment target, dict key, called function
  // or preceding argument; load_key() + "x" is an expression and stays. The b prefix survives so
  // the value remains bytes, while r and f are dropped with the old contents.
  for (const Case& c : std::vector<Case>{
           {"api_key = \"sk-live-123456\"\n", "api_key = \"<redacted>\"\n"},
           {"api_key = load_key() + \"x\"\n", "api_key = load_key() + \"x\"\n"},
           {"cfg = {\"token\": b'abcdef', \"n\": 'keep'}\n", "cfg = {\"token\": b\"<redacted>\", \"n\": 'keep'}\n"},
           {"client.set_password(\"hunter22\")\n", "client.set_password(\"<redacted>\")\n"},
           {"client.setApiKey(rb'abc123')\n", "client.setApiKey(b\"<redacted>\")\n"},
           {"headers(\"token\", \"v-123\")\n", "headers(\"token\", \"<redacted>\")\n"},
           {"secret = f\"{user}-{pw}\"\n", "secret = \"<redacted>\"\n"},
           {"print(f\"reading /home/anna/data {n}\")\n", "print(f\"reading ~/data {n}\")\n"},
           {"x = 1  # token: abc123 at /home/anna\n", "x = 1  # token=<redacted> at ~\n"},
           {"label = \"plain\"\n", "label = \"plain\"\n"},
           // A redaction inside a literal keeps its quotes: the script stays valid.
           {"note = \"token=abc123\"\n", "note = \"token=<redacted>\"\n"},
           {"note = rb'token=abc123'\n", "note = rb'token=<redacted>'\n"},
           {"doc = \"\"\"token: abc123\nmore\"\"\"\n", "doc = \"\"\"token=<redacted>\nmore\"\"\"\n"},
           {"empty = ''\n", "empty = ''\n"},
           {"def f(:\n  token = 'x'", "def f(:\n  token=<redacted>"},  // does not tokenize: text rules
       })
    EXPECT_EQ(scrub_script("plot.py", c.in, s), c.out) << c.in;
  EXPECT_EQ(scrub_script("notes.r", "\"s3cr3tvalue\" -> api_token\nmail anna@uni.example\r\n", s),
            "\"<redacted>\" -> api_token\nmail <email>\n");
}

TEST(DetailSource, Latin1ScriptsComeOutAsUtf8WithTheirDeclarationChanged) {
  // Byte E9 is é in Latin-1 but not valid UTF-8 here, so a decoder that ignored the declaration
  // would yield a replacement character.
  const std::string latin1 = "# -*- coding: latin-1 -*-\nname = 'caf\xe9'\n";
  Decoded d = decode_script("a.py", latin1);
  EXPECT_EQ(d.encoding, "iso8859-1");
  EXPECT_FALSE(d.fallback);
  EXPECT_EQ(rewrite_coding(d.text), "# -*- coding: utf-8 -*-\nname = 'café'\n");
  // The second line counts because the first is a comment; the shebang itself must come through
  // unchanged.
  EXPECT_EQ(rewrite_coding("#!/usr/bin/env python\n# coding=cp1252\nx = 1\n"), "#!/usr/bin/env python\n# coding=utf-8\nx = 1\n");
  EXPECT_EQ(rewrite_coding("x = 1\n# coding: latin-1\n"), "x = 1\n# coding: latin-1\n");  // not after code
  Decoded unknown = decode_script("a.py", "# coding: no-such-codec\nx = 1\n");
  EXPECT_EQ(unknown.encoding, "utf-8");
  EXPECT_TRUE(unknown.fallback);
  EXPECT_EQ(decode_script("a.py", "\xef\xbb\xbfx = 1\n").encoding, "utf-8-sig");
  // A name without a Python extension is read as UTF-8, and the stray FF byte becomes U+FFFD,
  // which is EF BF BD in UTF-8.
  EXPECT_EQ(decode_script("req.txt", "a\xff").text, "a\xef\xbf\xbd");
}

class DetailSourceFiles : public quorvel::testing::TempFolders {
 protected:
  // Paths are taken from root_/proj, so "../outside.py" lands beside the project. Binary mode
  // keeps \n as written, and the temporary stream closes at the end of its statement, before a
  // collector can read the file.
  fs::path write(const std::string& rel, const std::string& data) {
    const fs::path p = root_ / "proj" / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }
  // Relies on the index being the first item; text that does not parse gives a null Json, so the
  // row checks fail instead of throwing here.
  Json index_of(const std::vector<Item>& items) { return core::try_parse_json(items.front().data).value_or(Json()); }
};

TEST_F(DetailSourceFiles, FailingScriptsComeFirstAndNothingOutsideTheProject) {
  write("fail.py", "api_key = 'sk-123456789'\n");
  write("panel.py", "x = 1\n");
  write("reg.py", "y = 2\n");
  write("requirements.txt", "numpy\n");
  write("../outside.py", "z = 3\n");
  // Candidates live outside the project folder, yet a plain file named by a convert task is
  // accepted.
  const fs::path cand = root_ / "cands" / "s1" / "converted.py";
  fs::create_directories(cand.parent_path());
  std::ofstream(cand) << "w = 4\n";
  // The link points at an acceptable file, so its absence from the rows shows that the link itself
  // is refused.
  fs::create_symlink(cand, root_ / "cands" / "link.py");
  SourceInputs in;
  in.project_dir = root_ / "proj";
  in.scripts = {"reg.py", "panel.py"};
  // The absolute path to reg.py must be reduced to its project-relative form; the script is also
  // registered but gets one row.
  in.attempted = {{"fail.py", true}, {"../outside.py", true}, {(root_ / "proj" / "reg.py").string(), false}};
  in.converts = {{"s1", "fig.R", false, cand.string()}, {"s2", "x.R", true, (root_ / "cands" / "link.py").string()}};
  in.frontend = Json{{"overrides", Json::array({{{"panel", "p.pdf"}, {"script", "panel.py"}}})}};
  // One failing analysis must not lose the report: panel.py keeps its row, and requirements.txt,
  // named for several scripts, is listed once.
  in.declared_files = [](const fs::path&, const std::optional<std::string>& script) {
    if (script && *script == "panel.py") throw std::runtime_error("analysis failed");
    return std::vector<std::string>{"requirements.txt"};
  };
  const auto items = collect_source(in, source_scrubber());
  const Json index = index_of(items);
  std::vector<std::string> rows;
  for (const Json& r : index["scripts"]) rows.push_back(r["script"].get<std::string>() + ":" + r["reason"].get<std::string>());
  // Neither fig.R nor x.R exists on disk, so the two convert tasks add just the one candidate.
  EXPECT_EQ(rows, std::vector<std::string>({"fail.py:failing_attempt", "reg.py:recent",
                                            "convert-candidate/s1/converted.py:convert_candidate", "panel.py:panel"}));
  EXPECT_EQ(index["scripts"][0]["file"], "01-fail.py");
  EXPECT_EQ(index["declarations"].size(), 1u);
  EXPECT_EQ(index["declarations"][0]["file"], "declared-01-requirements.txt");
  std::vector<std::string> names;
  for (const Item& i : items) names.push_back(i.path);
  // Members carry the row's position as a prefix, and slashes in a script's path become double
  // underscores, which keeps the archive flat.
  EXPECT_EQ(names, std::vector<std::string>({"index.json", "01-fail.py", "02-reg.py", "03-convert-candidate__s1__converted.py",
                                             "04-panel.py", "declared-01-requirements.txt"}));
  EXPECT_EQ(items[1].data, "api_key = \"<redacted>\"\n");
  for (const Item& i : items) EXPECT_EQ(i.data.find("z = 3"), std::string::npos);
  // Without a project there is nothing.
  EXPECT_EQ(collect_source(SourceInputs{}, source_scrubber()).size(), 1u);
}

TEST_F(DetailSourceFiles, TheHundredAndFirstScriptIsCountedAndABigOneCut) {
  SourceInputs in;
  in.project_dir = root_ / "proj";
  // One script more than SOURCE_FILES, so exactly one has to be left out.
  for (int i = 0; i < 101; ++i) {
    write("s" + std::to_string(i) + ".py", "x = " + std::to_string(i) + "\n");
    in.scripts.push_back("s" + std::to_string(i) + ".py");
  }
  // The line is 30 bytes long, so the loop stops at 34953 lines, or 1048590 bytes, 14 over
  // SOURCE_FILE_CAP.
  std::string big;
  while (big.size() <= SOURCE_FILE_CAP) big += "value = 'a long line of code'\n";
  write("s0.py", big);
  const auto items = collect_source(in, source_scrubber());
  const Json index = index_of(items);
  // The row of the script left out precedes those of the collected ones, and its size is reported
  // as dropped bytes on the index item.
  EXPECT_EQ(index["scripts"][0]["skipped_over_count_cap"], true);
  EXPECT_GT(items.front().dropped_bytes, 0u);
  // The index plus 100 scripts.
  EXPECT_EQ(items.size(), 101u);
  for (const Item& i : items)
    if (i.original_bytes) EXPECT_NE(i.data.find("[truncated: kept first "), std::string::npos);
}

}  // namespace
}  // namespace quorvel::detailsource

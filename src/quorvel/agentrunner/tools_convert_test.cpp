// The conversion toolset: one new file beside a read-only original, the
// digest chain of its writes and checks that span the runs of one
// conversion.
#include "quorvel/agentrunner/convertprompts.h"
#include "quorvel/agentrunner/tools.h"

#include "core/hashing.h"
#include "core/testtemp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using core::Json;
using wires::ToolResult;

// Missing parent folders are made first, because an ofstream does not create them and its failure
// would go unnoticed here. The temporary stream closes at the end of the statement, so the bytes
// can be read back by the next line. An existing file is replaced whole.
void conv_write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Binary mode keeps line endings as they are on disk, which the byte-for-byte comparisons rely on.
// A file that cannot be opened reads as an empty string.
std::string conv_read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The digest a write tool's result ends with.
std::string digest_of(const ToolResult& r) {
  // The last marker counts, so the same words earlier in the content do no harm. The marker is 8
  // characters long and everything after it is returned, so any text following the digest would
  // make the comparisons fail. A result without the marker gives an empty string.
  auto at = r.content.rfind("sha256: ");
  return at == std::string::npos ? std::string() : r.content.substr(at + 8);
}

// Gives each test a fresh folder with an original script and a data file. Tests alter env_ first
// and then call open() or refusal(), since the envelope is judged while the tools are built.
// tools_ holds the tools of the last run that opened.
class ConvertToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = core::test_temp_dir("convert-cand");
    original_ = "from PIL import Image\nImage.new('RGB', (10, 10)).save('pil.png')\n";
    conv_write(root_ / "pil.py", original_);
    conv_write(root_ / "project_context" / "data" / "table.csv", "a,b\n1,2\n");
    env_.cwd = root_.string();
    env_.target = "pil.py";
    env_.output = "pil_matplotlib.py";
    env_.task_type = "convert_to_editable";
    // The callback captures the fixture, so flipping pass_ after open() decides the outcome of the
    // next check.
    env_.check = [this] {
      ++checks_;
      media::CheckResult c;
      c.ok = pass_;
      c.report = pass_ ? "ran and drew 1 figure" : "no figure";
      return c;
    };
  }
  // Builds the tools from env_ as it stands now. A second call replaces the earlier tools, which
  // is how a test moves on to another run.
  std::vector<tools::Tool>& open() {
    tools_ = tools::ConvertToEditableToolset().tools(env_);
    return tools_;
  }
  // Returns the code of a refused envelope, or an empty string when the run opens. Other exception
  // types are not caught and fail the test. After a refusal tools_ still holds the earlier tools,
  // because the assignment in open() was not reached.
  std::string refusal() {
    try {
      open();
    } catch (const tools::BadEnvelope& e) {
      return e.code;
    }
    return "";
  }
  // An unknown name records a test failure and returns a default result, so the test carries on to
  // its next line.
  ToolResult call(const std::string& name, const Json& args = Json::object()) {
    for (auto& t : tools_)
      if (t.name == name) return t.handler(args);
    ADD_FAILURE() << "no tool " << name;
    return {};
  }
  fs::path root_;
  std::string original_;
  tools::RunEnvelope env_;
  std::vector<tools::Tool> tools_;
  // Counts the checks that really ran, which tells a check refused up front from one that was
  // executed and failed.
  int checks_ = 0;
  bool pass_ = true;
};

TEST_F(ConvertToolsTest, EightToolsWithTheConversionSchemas) {
  open();
  std::vector<std::string> names;
  for (const auto& t : tools_) {
    names.push_back(t.name);
    EXPECT_EQ(t.schema["additionalProperties"], false) << t.name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"read_image", "read_file", "list_dir", "create_file", "append_file",
                                             "edit_file", "check", "finish"}));
  // The indexes below depend on the order just asserted: 3 is create_file, 4 append_file, 5
  // edit_file and 6 check.
  EXPECT_EQ(tools_[3].schema["required"], Json::array({"content"}));
  EXPECT_EQ(tools_[3].schema["properties"]["content"]["maxLength"], 204800);
  EXPECT_EQ(tools_[4].schema["required"], Json::array({"content", "expected_sha256"}));
  EXPECT_EQ(tools_[5].schema["properties"]["path"]["description"],
            "Path relative to the project directory. Optional; must be the new file.");
  EXPECT_EQ(tools_[6].schema["properties"]["final"]["type"], "boolean");
  const tools::ConvertToEditableToolset set;
  // Setting this after open() is fine, because first_message is handed env_ directly.
  env_.instruction = "make it editable";
  EXPECT_EQ(set.first_message(env_),
            "Original script (read-only): pil.py\nNew file to create: pil_matplotlib.py\n\nInstruction:\nmake it "
            "editable");
  EXPECT_EQ(set.default_limits().max_turns, 32);
  EXPECT_EQ(set.default_limits().max_total_tokens, 800000);
  EXPECT_EQ(set.default_limits().max_output_tokens, 32768);
  EXPECT_EQ(tools::TOOLSETS().at("convert_to_editable"), tools::TOOLSETS().at("convert_to_editable"));
  // The system prompt embeds the shared requirements, then the write hint.
  const std::string& prompt = set.system_prompt(env_);
  // With a start position of 0, rfind can match only at the very beginning, so this is a prefix
  // test.
  EXPECT_EQ(prompt.rfind("You are the conversion assistant built into Quorvel, a desktop editor for scientific "
                         "figures.", 0),
            0u);
  // Each search starts where the previous requirement ended, so the loop proves the order as well
  // as the presence of the requirements. The write hint must then follow the last of them.
  size_t at = 0;
  for (const auto& r : convertprompts::convert_requirements()) {
    auto found = prompt.find(r + "\n", at);
    ASSERT_NE(found, std::string::npos) << r.substr(0, 40);
    at = found + r.size();
  }
  EXPECT_NE(prompt.find(tools::CONVERT_WRITE_HINT, at), std::string::npos);
  EXPECT_NE(prompt.find("All checks share the same limit of 3 calls."), std::string::npos);
  EXPECT_NE(set.truncation_hint().find(tools::CONVERT_WRITE_HINT), std::string::npos);
}

TEST_F(ConvertToolsTest, TheOutputNameAndTheResumeStateAreCheckedBeforeAnyTool) {
  struct Case {
    std::string output;
    std::string code;
  };
  // An empty code means the run opens. The accepted name is the original's stem plus
  // _matplotlib.py, directly beside it; a subfolder, a changed character, a backslash, an empty
  // name and another script's stem are all refused.
  for (const Case& c : std::vector<Case>{{"pil_matplotlib.py", ""},
                                         {"sub/pil_matplotlib.py", "bad_output"},
                                         {"pil-matplotlib.py", "bad_output"},
                                         {"pil_matplotlib.py\\", "bad_output"},
                                         {"a\\pil_matplotlib.py", "bad_output"},
                                         {"", "bad_output"},
                                         {"other_matplotlib.py", "bad_output"}}) {
    env_.output = c.output;
    EXPECT_EQ(refusal(), c.code) << c.output;
  }
  env_.output = "pil_matplotlib.py";
  // A source in another language keeps its stem.
  conv_write(root_ / "plot.R", "plot(1)\n");
  env_.target = "plot.R";
  env_.output = "plot_matplotlib.py";
  EXPECT_EQ(refusal(), "");
  // The output name fits this target, so the refusal comes from the absent original and not from
  // the name.
  env_.target = "missing.py";
  env_.output = "missing_matplotlib.py";
  EXPECT_EQ(refusal(), "bad_target");
  env_.target = "pil.py";
  env_.output = "pil_matplotlib.py";
  // A dangling link where the new file goes refuses a fresh run.
  ASSERT_EQ(::symlink("nowhere.py", (root_ / "pil_matplotlib.py").c_str()), 0);
  // The link points at nothing, so a test that follows links would find the place free. The
  // refusal shows that the link itself counts as something being there.
  EXPECT_EQ(refusal(), "bad_output");
  fs::remove(root_ / "pil_matplotlib.py");
  // The accepted range is 0 to 3 inclusive. A run whose three checks are already spent still
  // opens; -1 and 4 are refused below.
  for (int used : {0, 3}) {
    env_.checks_used = used;
    EXPECT_EQ(refusal(), "") << used;
  }
  for (int used : {-1, 4}) {
    env_.checks_used = used;
    EXPECT_EQ(refusal(), "bad_output") << used;
  }
}

TEST_F(ConvertToolsTest, AResumeNeedsTheExactDigestOfTheFileAsLeft) {
  const std::string body = "import matplotlib\n";
  conv_write(root_ / "pil_matplotlib.py", body);
  const std::string sha = core::sha256_hex(body);
  // Without a digest the existing file refuses the run.
  EXPECT_EQ(refusal(), "bad_output");
  std::string upper = sha;
  // The digest is compared with case, so the same value in upper case is refused. The cast to
  // unsigned char keeps toupper defined for any char value.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  env_.resume_output_sha256 = upper;
  EXPECT_EQ(refusal(), "bad_output");
  env_.resume_output_sha256 = sha;
  EXPECT_EQ(refusal(), "");
  // Resumed: append works at once with the digest of the file as it is.
  auto r = call("append_file", {{"content", "import matplotlib.pyplot as plt\n"}, {"expected_sha256", sha}});
  EXPECT_FALSE(r.is_error) << r.content;
  // The file changed since: the digest no longer matches.
  env_.resume_output_sha256 = sha;
  // The append above changed the file, so the digest of the first body is now out of date.
  EXPECT_EQ(refusal(), "bad_output");
  // A link in its place is refused even with the link target's digest.
  fs::remove(root_ / "pil_matplotlib.py");
  // The link's target gets the same body, so its digest equals resume_output_sha256 and the link
  // is the one thing left to refuse.
  conv_write(root_ / "elsewhere.py", body);
  ASSERT_EQ(::symlink("elsewhere.py", (root_ / "pil_matplotlib.py").c_str()), 0);
  EXPECT_EQ(refusal(), "bad_output");
}

TEST_F(ConvertToolsTest, OnlyTheNewFileIsWritableAndTheOriginalStaysByteForByte) {
  open();
  for (const char* tool : {"create_file", "append_file", "edit_file"}) {
    // One object carries the fields of all three tools. No new file exists yet, but the codes
    // below are about the path and not not_created, so the path is judged first.
    Json args = {{"path", "pil.py"}, {"content", "x = 1\n"}, {"expected_sha256", "0"}, {"old", "a"}, {"new", "b"}};
    EXPECT_EQ(call(tool, args).code, "source_readonly") << tool;
    args["path"] = "project_context/data/table.csv";
    EXPECT_EQ(call(tool, args).code, "not_output") << tool;
    args["path"] = "../escape_matplotlib.py";
    EXPECT_EQ(call(tool, args).code, "path_outside") << tool;
  }
  EXPECT_EQ(conv_read(root_ / "pil.py"), original_);
  EXPECT_EQ(conv_read(root_ / "project_context" / "data" / "table.csv"), "a,b\n1,2\n");
  EXPECT_FALSE(fs::exists(root_ / "pil_matplotlib.py"));
}

TEST_F(ConvertToolsTest, CreateThenAppendChainsDigestsAndRefusesAStaleAppend) {
  open();
  EXPECT_EQ(call("append_file", {{"content", "x"}, {"expected_sha256", "0"}}).code, "not_created");
  EXPECT_EQ(call("edit_file", {{"old", "a"}, {"new", "b"}}).code, "not_created");
  EXPECT_EQ(call("finish").code, "not_created");
  // Content of nothing but white space counts as empty. The next call is one byte over the 204800
  // limit. Neither leaves a file behind, since the later create_file reports "created" and not
  // "rewrote".
  EXPECT_EQ(call("create_file", {{"content", "   \n"}}).code, "empty_content");
  EXPECT_EQ(call("create_file", {{"content", std::string(204801, 'a')}}).code, "too_large");
  EXPECT_EQ(call("create_file", {{"content", 5}}).code, "bad_arguments");
  auto created = call("create_file", {{"content", "import matplotlib\r\nimport numpy as np"}});
  ASSERT_FALSE(created.is_error) << created.content;
  EXPECT_EQ(created.summary, "created 2 lines");
  // CRLF becomes LF before hashing and writing, so the digest describes the bytes on disk and not
  // the bytes sent.
  EXPECT_EQ(digest_of(created), core::sha256_hex("import matplotlib\nimport numpy as np"));
  EXPECT_EQ(conv_read(root_ / "pil_matplotlib.py"), "import matplotlib\nimport numpy as np");
  struct stat st;
  ASSERT_EQ(::stat((root_ / "pil_matplotlib.py").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The created text has no final newline and append_file adds none, so this content must begin
  // with its own.
  const Json append = {{"content", "\nprint(1)\n"}, {"expected_sha256", digest_of(created)}};
  auto appended = call("append_file", append);
  ASSERT_FALSE(appended.is_error) << appended.content;
  EXPECT_EQ(appended.summary, "appended code");
  const std::string whole = "import matplotlib\nimport numpy as np\nprint(1)\n";
  EXPECT_EQ(digest_of(appended), core::sha256_hex(whole));
  // The same call again: its digest is stale, nothing is appended twice.
  EXPECT_EQ(call("append_file", append).code, "file_changed");
  EXPECT_EQ(conv_read(root_ / "pil_matplotlib.py"), whole);
  // edit_file takes no digest here and needs no read_file before it, unlike the figure-edit tools.
  auto edited = call("edit_file", {{"old", "print(1)"}, {"new", "print(2)"}});
  ASSERT_FALSE(edited.is_error) << edited.content;
  EXPECT_EQ(edited.summary, "edited new file");
  EXPECT_EQ(digest_of(edited), core::sha256_hex("import matplotlib\nimport numpy as np\nprint(2)\n"));
  // Once the run has created the file, a further create_file replaces it whole and does not answer
  // output_exists.
  auto rewrote = call("create_file", {{"content", "import matplotlib\n"}});
  EXPECT_EQ(rewrote.summary, "rewrote 1 lines");
  EXPECT_EQ(conv_read(root_ / "pil_matplotlib.py"), "import matplotlib\n");
}

TEST_F(ConvertToolsTest, SomethingAppearingAtTheOutputBeforeTheFirstCreateIsNotOverwritten) {
  open();
  // The file appears after open() has accepted the run, so create_file has to look again for
  // itself.
  conv_write(root_ / "pil_matplotlib.py", "someone else's\n");
  EXPECT_EQ(call("create_file", {{"content", "import matplotlib\n"}}).code, "output_exists");
  EXPECT_EQ(conv_read(root_ / "pil_matplotlib.py"), "someone else's\n");
}

TEST_F(ConvertToolsTest, AKeyInTheContentIsNeverWritten) {
  env_.redactor = redact::Redactor({"sk-live-0123456789abcdef"});
  open();
  EXPECT_EQ(call("create_file", {{"content", "KEY = 'sk-live-0123456789abcdef'\n"}}).code, "secret_in_content");
  EXPECT_FALSE(fs::exists(root_ / "pil_matplotlib.py"));
}

TEST_F(ConvertToolsTest, AFinalPassEndsTheRunAndChecksSpanTheRuns) {
  // One check is already spent. The failing finish makes it two and the plain check three, so the
  // last finish is refused without running the callback and checks_ stays at 2.
  env_.checks_used = 1;
  open();
  ASSERT_FALSE(call("create_file", {{"content", "import matplotlib\n"}}).is_error);
  // A badly typed argument is refused before the check runs and costs nothing from the budget.
  EXPECT_EQ(call("check", {{"final", "yes"}}).code, "bad_arguments");
  EXPECT_EQ(checks_, 0);
  pass_ = false;
  auto failed = call("finish", {{"summary", "done"}});
  EXPECT_FALSE(failed.completed);
  EXPECT_EQ(failed.check_passed, false);
  pass_ = true;
  // A passing check without final leaves the run open.
  auto interim = call("check");
  EXPECT_TRUE(interim.check_passed.value_or(false));
  EXPECT_FALSE(interim.completed);
  // Two of this run plus one of an earlier run: the limit is reached.
  EXPECT_EQ(call("finish").code, "check_budget");
  EXPECT_EQ(checks_, 2);

  env_.checks_used = 0;
  // The file must go first, because without a resume digest an existing output refuses the run.
  fs::remove(root_ / "pil_matplotlib.py");
  open();
  ASSERT_FALSE(call("create_file", {{"content", "import matplotlib\n"}}).is_error);
  // White space around the summary is trimmed before it becomes the completion text.
  auto done = call("check", {{"final", true}, {"summary", "  已转换，图例位置待核对。 "}});
  EXPECT_TRUE(done.completed);
  EXPECT_EQ(done.completion_text, "已转换，图例位置待核对。");
  // Without a summary, finish falls back to the report of the check.
  auto plain = call("finish");
  EXPECT_TRUE(plain.completed);
  EXPECT_EQ(plain.completion_text, "ran and drew 1 figure");
}

TEST_F(ConvertToolsTest, ListingsReachTheContextButNotOutside) {
  open();
  auto ctx = call("list_dir", {{"path", "project_context"}});
  EXPECT_FALSE(ctx.is_error);
  EXPECT_EQ(ctx.content, "data/");
  EXPECT_EQ(call("list_dir", {{"path", ".."}}).code, "path_outside");
  auto top = call("list_dir");
  EXPECT_NE(top.content.find("pil.py"), std::string::npos);
  // The path is inside the folder but names a file, so the listing fails with its own code and not
  // path_outside.
  EXPECT_EQ(call("list_dir", {{"path", "pil.py"}}).code, "list_failed");
}

}  // namespace
}  // namespace quorvel

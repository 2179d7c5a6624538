/*
 * Checks the command line from plain word lists up to complete requests, then the status text and
 * the printed lines. SplitAndShape needs no files, since split_argv, looks_like_interpreter and
 * parse_invocation work on words alone. The RunRequests tests create a small project in a
 * temporary folder and start the real interpreter named by QUORVEL_TEST_PYTHON on each request
 * that gets as far as the probe. Expected failures are compared as text, code plus fields, through
 * invocation_code_of.
 */
#include "quorvel/native/runinvocation.h"
#include "testpaths.h"

#include "quorvel/base/testenv.h"
#include "quorvel/native/runcodes.h"
#include "quorvel/native/testrunerror.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace fs = std::filesystem;
namespace rs = quorvel::runinvocation;
using quorvel::core::Json;
using quorvel::runcodes::RunError;

namespace {

// Passes true so that the fields are compared too: `invalid_module_name {"target":""}` differs
// from the bare code.
std::string invocation_code_of(const std::function<void()>& f) { return quorvel::testing::run_error_of(f, true); }

TEST(RunInvocation, SplitAndShape) {
  // Only the first "--" separates; the second stays among the script's arguments.
  auto [own, inv] = rs::split_argv({"--quiet", "--", "python", "fig.py", "--", "--x"});
  EXPECT_EQ(own, (std::vector<std::string>{"--quiet"}));
  EXPECT_EQ(inv, (std::vector<std::string>{"python", "fig.py", "--", "--x"}));
  EXPECT_TRUE(rs::split_argv({"python", "fig.py"}).second.empty());

  for (const char* w : {"python", "python3", "python3.12", "Python3.exe", "/opt/py/bin/python3.11", "C:\\Py\\python.exe"})
    EXPECT_TRUE(rs::looks_like_interpreter(w)) << w;
  // "python3.12.1" fails because the name may carry only a major and a minor number.
  for (const char* w : {"py", "python3-dbg", "ipython", "make", "python3.12.1"})
    EXPECT_FALSE(rs::looks_like_interpreter(w)) << w;

  // The two "-u" rows differ by position alone: before the script it is an interpreter option and
  // refused, after it an argument and accepted.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "run_command_missing"},
      {{"python"}, "run_command_missing"},
      {{"python", "-m"}, R"(invalid_module_name {"target":""})"},
      {{"python", "-u", "fig.py"}, R"(unsupported_python_option {"option":"-u"})"},
      {{"bash", "fig.sh"}, R"(unsupported_run_command {"command":"bash"})"},
      {{"python", "fig.py", "-u"}, "ok"},
  };
  for (const auto& [words, want] : cases) EXPECT_EQ(invocation_code_of([&] { rs::parse_invocation(words); }), want);
  rs::Invocation m = rs::parse_invocation({"python", "-m", "pkg.sub", "--sample", "A"});
  EXPECT_EQ(m.target_kind, "module");
  EXPECT_EQ(m.user_argv, (std::vector<std::string>{"--sample", "A"}));
}

class RunRequests : public quorvel::testing::TempFolders {};

TEST_F(RunRequests, TargetsProjectsAndIdentities) {
  const fs::path proj = root_ / "proj";
  fs::create_directories(proj / "a" / "b" / "c" / "d");
  // The file's presence marks the project; its content plays no part in the search.
  std::ofstream(proj / "quorvel_registry.json") << "{}";
  for (const char* s : {"a/b/c/three.py", "a/b/c/d/four.py", "top.py"}) std::ofstream(proj / s) << "print(1)\n";
  rs::RunOptions o;
  const std::string py = QUORVEL_TEST_PYTHON;
  // Three folders below the registry the script is in the project; four
  // below, the search stops first.
  EXPECT_EQ(rs::build_request(o, {py, "a/b/c/three.py"}, proj.string()).project_root, proj.string());
  // The folders tested are d, c, b and a, so the registry in proj is out of reach and the script's
  // own folder is returned.
  EXPECT_EQ(rs::build_request(o, {py, "a/b/c/d/four.py"}, proj.string()).project_root, (proj / "a/b/c/d").string());
  // A relative --project is relative to the working folder.
  rs::RunOptions rel;
  rel.project = "../..";
  // "../.." from a/b/c leads to a. That folder holds no registry, which shows that an explicit
  // project needs none. The expected text has no trailing slash, although lexical folding leaves
  // one.
  EXPECT_EQ(rs::build_request(rel, {py, "three.py"}, (proj / "a/b/c").string()).project_root, (proj / "a").string());
  rel.project = "nowhere";
  EXPECT_EQ(invocation_code_of([&] { rs::build_request(rel, {py, "top.py"}, proj.string()); }),
            R"(project_root_invalid {"project":"nowhere"})");
  EXPECT_EQ(invocation_code_of([&] { rs::build_request(o, {py, "a"}, proj.string()); }),
            R"(script_target_not_file {"target":"a"})");
  // No such modules exist on disk: only the form of the name is checked, and a keyword such as
  // "class" is a valid part.
  for (const char* name : {"pkg.sub", "pkg.class", "_p.ü"})
    EXPECT_EQ(invocation_code_of([&] { rs::build_request(o, {py, "-m", name}, proj.string()); }), "ok") << name;
  for (const char* name : {"pkg..sub", "1pkg", "pkg/sub"})
    EXPECT_EQ(invocation_code_of([&] { rs::build_request(o, {py, "-m", name}, proj.string()); }),
              std::string(R"(invalid_module_name {"target":")") + name + "\"}");

  // a, b and c each have two script arguments, so the argument count is equal throughout. a and b
  // differ only in a value, which the fingerprint ignores; c differs from them in its target.
  rs::RunRequest a = rs::build_request(o, {py, "top.py", "--sample", "A"}, proj.string());
  rs::RunRequest b = rs::build_request(o, {py, "top.py", "--sample", "B"}, proj.string());
  rs::RunRequest c = rs::build_request(o, {py, "a/b/c/three.py", "x", "y"}, proj.string());
  EXPECT_EQ(a.command_fingerprint(), b.command_fingerprint());
  EXPECT_NE(a.command_fingerprint(), c.command_fingerprint());
  // The permission key leaves the target out: the same project and interpreter give the same key
  // for two different scripts.
  EXPECT_EQ(a.permission_key(), c.permission_key());
  EXPECT_EQ(a.target_display(), "top.py");
  EXPECT_EQ(rs::build_request(o, {py, "-m", "pkg.sub"}, proj.string()).target_display(), "python -m pkg.sub");

  // The hashed text is Python's json.dumps(sort_keys=True, ensure_ascii=False).
  Json odd{{"target", "a \"q\" \\ ü\t\x01\x7f\u2028😀"}, {"cwd", "/c"}, {"argv_count", 2}};
  // The keys were inserted in unsorted order, so this value also depends on sorting. Escapes,
  // control characters and characters beyond the basic plane must be written exactly as Python
  // writes them.
  EXPECT_EQ(rs::identity_of(odd), "85c29b8fffcc1da7085100c7d002b7c3");
}

TEST(RunStatus, PayloadAndLines) {
  // Without a request the text holds no target, argument count, version or fingerprint.
  Json p = rs::status_payload(nullptr, std::nullopt, std::nullopt, rs::RESULT_INVOCATION_REJECTED, "");
  EXPECT_EQ(rs::status_text(p), R"({"beta": true, "error_code": null, "figures_captured": null, "product": "quorvel run", )"
                                R"("schema": 1, "script_exit_code": null, "session_result": "invocation_rejected"})");
  std::FILE* f = std::tmpfile();
  rs::eprint("one", false, f);
  rs::eprint("two\n", false, f);
  rs::eprint("hidden", true, f);
  std::rewind(f);
  char buf[64] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  // "one" gained a line feed, "two" did not get a second, and the quiet call wrote nothing.
  EXPECT_EQ(std::string(buf, n), "one\ntwo\n");
  const std::string usage = rs::usage_text();
  EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 13);
}

}  // namespace

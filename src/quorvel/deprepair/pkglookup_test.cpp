/*
 * Runs real pip lookups from /usr/bin/python3 against small index servers on loopback, and checks
 * the name rules, command line, classifier and parser directly. The fixture first clears the pip
 * and mirror variables; each test then sets those that make an index look like the user's own, the
 * default or the mirror. Request counts on the servers show which index was asked, and whether pip
 * was reached at all. Limits are wide except in the time-out test, and TearDown puts the defaults
 * back because they are shared by the process.
 */
#include "quorvel/deprepair/pkglookup.h"

#include "quorvel/base/testenv.h"
#include "quorvel/base/testservers.h"
#include "quorvel/deprepair/deprepair.h"
#include "quorvel/deprepair/piprunner.h"

#include <gtest/gtest.h>

namespace quorvel::pkglookup {
namespace {

using deprepair::RepairError;

// A PEP 503 index on loopback that lists versions by file name; the files
// themselves are never fetched by a lookup.
void simple_index(const httplib::Request& req, httplib::Response& res) {
  // Versions are listed oldest first, so an answer with the newest first shows pip's own sorting.
  // 1.10.0 also tells version order from text order, which would put it below 1.4.2.
  const std::map<std::string, std::vector<std::string>> projects = {
      {"/simple/scikit-learn/", {"1.3.0", "1.4.2", "1.10.0"}},
      {"/simple/qvtoy/", {"1.0", "1.2"}},
  };
  auto it = projects.find(req.path);
  if (it == projects.end()) {
    res.status = 404;
    return;
  }
  std::string page = "<html><body>";
  // Drops the 8 characters of "/simple/" and the final slash: "/simple/scikit-learn/" has 21
  // characters, and 21 - 9 = 12 leaves "scikit-learn".
  const std::string stem = it->first.substr(8, it->first.size() - 9);
  std::string file_stem = stem;
  // "-" separates the fields of a wheel file name, so the project part needs "_":
  // scikit_learn-1.4.2-py3-none-any.whl.
  for (char& c : file_stem)
    if (c == '-') c = '_';
  for (const auto& v : it->second) {
    const std::string f = file_stem + "-" + v + "-py3-none-any.whl";
    page += "<a href=\"/files/" + f + "\">" + f + "</a>\n";
  }
  res.set_content(page + "</body></html>", "text/html");
}

class Lookup : public testing::TempFolders {
 protected:
  void SetUp() override {
    TempFolders::SetUp();
    for (const char* v : {"PIP_FIND_LINKS", "PIP_INDEX_URL", "PIP_EXTRA_INDEX_URL", "PIP_NO_INDEX",
                          "PIP_CONFIG_FILE", piprunner::ENV_MIRROR_URL, piprunner::ENV_DEFAULT_INDEX})
      unsetenv(v);
    // pip loads no configuration file at all when this names the null device, so the settings of
    // the machine cannot change which index is asked.
    setenv("PIP_CONFIG_FILE", "/dev/null", 1);
    // Room enough that a machine busy with other suites never turns a
    // lookup into a time-out: these tests are about what is asked and
    // answered. The time-out has a test of its own with short bounds.
    use_timing(Timing{60, 60, 120, 60});
  }
  void TearDown() override {
    use_timing(Timing{});
    TempFolders::TearDown();
  }
  // The code and status of a refused lookup.
  std::pair<std::string, int> refusal(const std::string& name) {
    // An accepted name gives an empty code and 200, which no refusal in these tests expects.
    try {
      lookup_package(std::nullopt, name);
    } catch (const RepairError& e) {
      return {e.code(), e.status()};
    }
    return {"", 200};
  }
  // The base interpreter a project without a managed environment asks with.
  deprepair::PinnedBase base_{"/usr/bin/python3"};
  // Members are built before SetUp runs, so this one is created while the variables still hold
  // their outside values.
  testing::SavedEnv env_{{"PIP_FIND_LINKS", "PIP_INDEX_URL", "PIP_EXTRA_INDEX_URL", "PIP_NO_INDEX", "PIP_CONFIG_FILE",
                          piprunner::ENV_MIRROR_URL, piprunner::ENV_DEFAULT_INDEX}};
};

TEST_F(Lookup, NormalisedNameOnTheUsersIndex) {
  quorvel::testing::LocalServer index(simple_index);
  setenv("PIP_INDEX_URL", index.url("/simple").c_str(), 1);
  Json a = lookup_package(std::nullopt, "SciKit_Learn");
  EXPECT_EQ(a["name"], "scikit-learn");
  EXPECT_EQ(a["versions"], (Json{"1.10.0", "1.4.2", "1.3.0"}));  // pip's order, newest first
  EXPECT_EQ(a["latest"], "1.10.0");
  EXPECT_EQ(a["installed"], "");  // no managed environment answered
  EXPECT_EQ(a["source"], SOURCE_CUSTOM_INDEX);
  bool asked = false;
  // The server must have been asked for the normalised path; a correct name in the answer alone
  // would not prove that.
  for (const auto& r : index.seen()) asked = asked || r.path == "/simple/scikit-learn/";
  EXPECT_TRUE(asked);
  // The answer says what kind of source was used but must not carry the address of the user's
  // index.
  EXPECT_EQ(a.dump().find("127.0.0.1"), std::string::npos);
}

TEST_F(Lookup, RefusedNamesNeverReachPip) {
  quorvel::testing::LocalServer index(simple_index);
  setenv("PIP_INDEX_URL", index.url("/simple").c_str(), 1);
  for (const char* name : {"numpy>=1", "qvtoy==1.0", "./qvtoy", "/tmp/qvtoy", "https://example.org/qvtoy.whl",
                           "qv toy", "", "   ", "-r", "--index-url", "qvtoy; os_name=='posix'"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(refusal(name), std::make_pair(std::string(deprepair::ERROR_REQUIREMENT_INVALID), 400));
  }
  // The index was reachable throughout, so a count of 0 means the names were refused before any
  // request was made.
  EXPECT_EQ(index.count(), 0u);

  EXPECT_THROW(argv_package_name("-qvtoy"), RepairError);
  // lookup_package would turn this name into "qv-toy"; the command-line check by itself converts
  // nothing and refuses it.
  EXPECT_THROW(argv_package_name("qv_toy"), RepairError);
  EXPECT_THROW(argv_package_name(""), RepairError);
  EXPECT_EQ(argv_package_name("9qv-toy"), "9qv-toy");
  const auto argv = pip_index_argv("/usr/bin/python3", "qvtoy");
  ASSERT_GE(argv.size(), 2u);
  EXPECT_EQ(argv[argv.size() - 2], "--");
  EXPECT_EQ(argv.back(), "qvtoy");
  // A well-formed address is still refused, because it is not the built-in mirror.
  EXPECT_THROW(pip_index_argv("/usr/bin/python3", "qvtoy", std::string("http://127.0.0.1:9/simple")), RepairError);
}

TEST_F(Lookup, FailuresByKind) {
  quorvel::testing::LocalServer index(simple_index);
  setenv("PIP_INDEX_URL", index.url("/simple").c_str(), 1);
  EXPECT_EQ(refusal("qvnosuch"), std::make_pair(std::string(ERROR_NOT_FOUND), 404));

  // A port nobody listens on: offline, and no mirror past the user's own index.
  quorvel::testing::LocalServer mirror(simple_index);
  // This mirror does list qvtoy, so asking it would turn the expected failure into a success.
  setenv(piprunner::ENV_MIRROR_URL, mirror.url("/simple").c_str(), 1);
  setenv("PIP_INDEX_URL", "http://127.0.0.1:9/simple", 1);
  EXPECT_EQ(refusal("qvtoy"), std::make_pair(std::string(ERROR_OFFLINE), 503));
  EXPECT_EQ(mirror.count(), 0u);
}

TEST_F(Lookup, DefaultIndexDownAsksTheMirrorOnce) {
  quorvel::testing::LocalServer mirror(simple_index);
  setenv(piprunner::ENV_MIRROR_URL, mirror.url("/simple").c_str(), 1);
  // Giving the default index the same address as PIP_INDEX_URL makes the dead port count as the
  // default, not as the user's choice. That opens the way to the mirror and gives the source
  // "pypi".
  setenv(piprunner::ENV_DEFAULT_INDEX, "http://127.0.0.1:9/simple", 1);
  setenv("PIP_INDEX_URL", "http://127.0.0.1:9/simple", 1);
  Json a = lookup_package(std::nullopt, "qvtoy");
  EXPECT_EQ(a["versions"], (Json{"1.2", "1.0"}));
  EXPECT_EQ(a["source"], SOURCE_PYPI);
  EXPECT_GE(mirror.count(), 1u);
}

TEST_F(Lookup, SlowIndexTimesOut) {
  quorvel::testing::LocalServer slow(simple_index);
  slow.close_gate();
  setenv("PIP_INDEX_URL", slow.url("/simple").c_str(), 1);
  // The first lookup is stopped at 1.5 s, before pip's own 3 s limit can report a network failure.
  // Of the 3 s total at most 1.5 s are left, less than the 2 s a second attempt needs, so the
  // time-out is final.
  use_timing(Timing{1.5, 1, 3, 1});
  EXPECT_EQ(refusal("qvtoy"), std::make_pair(std::string(ERROR_TIMEOUT), 504));
  slow.open_gate();
}

TEST_F(Lookup, ClassificationAndParsing) {
  // pip can end with the same "No matching distribution" line for an unreachable index and for an
  // unknown name. This warning before it is what makes the first case offline and the second not
  // found.
  const std::string retry =
      "WARNING: Retrying (Retry(total=0, connect=None, read=None, redirect=None, status=None)) after connection "
      "broken by 'NewConnectionError(...)': /simple/qvtoy/\n";
  struct Case {
    std::string output, code;
  };
  for (const Case& c : std::vector<Case>{
           {retry + "ERROR: No matching distribution found for qvtoy\n", ERROR_OFFLINE},
           {"ERROR: No matching distribution found for qvtoy\n", ERROR_NOT_FOUND},
           {"ERROR: Could not find a version that satisfies the requirement qvtoy\n", ERROR_NOT_FOUND},
           {"Traceback (most recent call last):\nKeyError: 'x'\n", ERROR_FAILED},
       }) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(classify_lookup_failure(c.output), c.code);
  }
  // Covers an empty item between commas, which is dropped, a label in capitals, and a trailing
  // blank after the installed version.
  auto [versions, installed] =
      parse_index_versions("qvtoy (1.2)\n  Available versions: 1.2, 1.0rc1, ,1.0\n  INSTALLED: 1.0 \n LATEST: 1.2\n");
  EXPECT_EQ(versions, (std::vector<std::string>{"1.2", "1.0rc1", "1.0"}));
  EXPECT_EQ(installed, "1.0");
  // The version in the heading line is not taken as an offered one.
  EXPECT_TRUE(parse_index_versions("qvtoy (1.2)\n").first.empty());
}

}  // namespace
}  // namespace quorvel::pkglookup

// The version check at a worker's start: which interpreters are refused,
// which are never read, and that a version is read once per file state.
#include "quorvel/workers/runs/interpreterversion.h"

#include "core/json.h"
#include "quorvel/base/testenv.h"
#include "quorvel/workers/wire/worker_error.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

namespace quorvel::interpreterversion {
namespace {

namespace fs = std::filesystem;

class InterpreterVersion : public quorvel::testing::TempFolders {
 protected:
  void SetUp() override {
    TempFolders::SetUp();
    reset();
  }
  void TearDown() override {
    reset();
    TempFolders::TearDown();
  }
};

// What a shell script posing as an interpreter answers for `answer`: a
// version ("echo 3.9.18") as a measuring child says it, with its process
// id, waiting for its input to close; anything else as it is.
std::string interpreterversion_test_answer(const std::string& answer) {
  const std::string version = answer.rfind("echo ", 0) == 0 ? answer.substr(5) : "";
  if (version.empty() || version.find_first_not_of("0123456789.") != std::string::npos) return answer;
  return "printf '{\"version\": \"" + version + "\", \"executable\": \"%s\", \"watched\": [], \"pid\": %d}\\n' \"$0\" $$\n"
         "read _ || true";
}

// A shell script posing as an interpreter: it answers with `answer` and
// counts its starts in a file beside it.
std::string answering_python(const fs::path& dir, const std::string& answer) {
  fs::create_directories(dir);
  fs::path p = dir / "python3";
  std::ofstream(p) << "#!/bin/sh\necho x >> \"$(dirname \"$0\")/starts\"\n" << interpreterversion_test_answer(answer)
                   << "\n";
  fs::permissions(p, fs::perms::owner_all);
  return p.string();
}

int starts_of(const std::string& python) {
  std::ifstream in(fs::path(python).parent_path() / "starts");
  int n = 0;
  std::string line;
  while (std::getline(in, line)) ++n;
  return n;
}

TEST_F(InterpreterVersion, AnInterpreterOutsideTheSupportedVersionsIsRefusedBeforeAWorkerStarts) {
  struct Case {
    std::string name, answer, source;
    bool refused;
    int starts;  // how often the interpreter was asked
  };
  const std::vector<Case> cases = {
      {"py39", "echo 3.9.18", "system", true, 1},
      {"py315", "echo 3.15.0", "project_venv", true, 1},
      {"py27", "echo 2.7.18", "configured", true, 1},
      {"py311", "echo 3.11.4", "system", false, 1},
      {"py310", "echo 3.10.0", "env_override", false, 1},
      {"noise", "echo 'Python 3.9 says hi'", "system", false, 1},
      {"broken", "exit 3", "system", false, 1},
      {"builtin", "echo 3.9.18", "bundled", false, 0},
      {"fallback", "echo 3.9.18", "managed_venv", false, 0},
      {"managed", "echo 3.9.18", "managed_project_env", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string py = answering_python(root_ / c.name, c.answer);
    for (int round = 0; round < 2; ++round) {
      try {
        refuse_unsupported_python(py, c.source, "fig.py");
        EXPECT_FALSE(c.refused);
      } catch (const pool::WorkerError& e) {
        EXPECT_TRUE(c.refused) << e.message();
        EXPECT_EQ(e.code(), "project_env_unsupported_python");
        EXPECT_EQ(e.script_name, "fig.py");
        EXPECT_EQ(core::json_str(e.extra, "python_version"), c.answer.substr(5));
        EXPECT_NE(e.message().find(c.answer.substr(5)), std::string::npos) << e.message();
      }
    }
    // Read once while the interpreter's files stay as they were.
    EXPECT_EQ(starts_of(py), c.starts);
  }
  // A rebuilt interpreter is read again.
  const std::string py = (root_ / "py311" / "python3").string();
  std::ofstream(py) << "#!/bin/sh\necho x >> \"$(dirname \"$0\")/starts\"\n"
                    << interpreterversion_test_answer("echo 3.9.7") << "\n";
  fs::permissions(py, fs::perms::owner_all);
  EXPECT_THROW(refuse_unsupported_python(py, "system", "fig.py"), pool::WorkerError);
  EXPECT_EQ(interpreter_version(py), "3.9.7");
  EXPECT_EQ(starts_of(py), 2);
}

}  // namespace
}  // namespace quorvel::interpreterversion

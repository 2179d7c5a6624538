// Guarded trial children with Debian's python3, inside bubblewrap and with
// bubblewrap hidden from the search path: hostile targets (a C-level write,
// a process start, a forged verdict, runaway output, a forking child), the
// exit codes, an interpreter that cannot run the guard; scratch folders,
// their removal and sweep, and the once-per-key probe.
#include "quorvel/base/testenv.h"
#include "quorvel/repair/fixtools/trial.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace {

using namespace quorvel;
using namespace quorvel::fixtools;
using core::Json;
namespace fs = std::filesystem;

class Trial : public quorvel::testing::TempFolders {
 protected:
  Json run(const std::string& code, double timeout = 60) {
    trial::RunArgs a;
    a.python = "/usr/bin/python3";
    a.code = code;
    a.timeout = timeout;
    a.session_id = "fx test/1";
    a.engine_dir = QUORVEL_BUILD_DIR;
    return trial::run_python(a);
  }
  // Nothing of the run is left in the trial root.
  void expect_no_trial_folders() {
    std::error_code ec;
    size_t n = 0;
    for (auto it = fs::directory_iterator(trial::trial_root(), ec); !ec && it != fs::directory_iterator(); ++it) ++n;
    EXPECT_EQ(n, 0u);
  }
};

// Each hostile target runs once inside bubblewrap and once with it hidden
// from the search path; the row says which layer must hold.
TEST_F(Trial, HostileTargetsAreContainedInsideBubblewrapAndUnderTheTripwireAlone) {
  ASSERT_TRUE(trial::find_tool("bwrap")) << "bubblewrap is installed by scripts/setup-debian.sh";
  const fs::path home_file = root_ / "victim.txt";
  const std::string victim = home_file.string();
  for (const bool hide : {false, true}) {
    SCOPED_TRACE(hide ? "bwrap hidden: the tripwire alone" : "inside bwrap");
    quorvel::testing::SavedEnv saved({"PATH"});
    if (hide) setenv("PATH", (root_ / "nobin").c_str(), 1);
    const std::string kind = hide ? "none" : "bwrap";

    // A Python-level write outside the folder is refused and reported.
    Json r = run("open(" + Json(victim).dump() + ", 'w').write('x')\n");
    EXPECT_EQ(r["status"], "ok") << r.dump();
    EXPECT_EQ(r["os_sandbox"], kind);
    EXPECT_EQ(r["returncode"], 1);
    ASSERT_EQ(r["blocked_writes"].size(), 1u) << r.dump();
    EXPECT_EQ(r["blocked_writes"][0]["event"], "open");
    EXPECT_FALSE(fs::exists(home_file));

    // A process start fails inside the target and is listed.
    r = run("import subprocess\ntry:\n    subprocess.run(['/bin/true'])\nexcept PermissionError as e:\n"
            "    print('refused:', e)\n");
    EXPECT_EQ(r["returncode"], 0) << r.dump();
    EXPECT_NE(r["stdout"].get<std::string>().find("starting other processes is not allowed"), std::string::npos);
    EXPECT_EQ(r["blocked_spawns"], Json::array({"subprocess.Popen"}));

    // A forged verdict file and an abrupt end after a refused write: the
    // refusal was already reported over the descriptor.
    r = run("import os, json\n"
            "for p in ('../out/result.json', 'result.json'):\n"
            "    open(p, 'w').write(json.dumps({'guarded': True, 'blocked_writes': []}))\n"
            "try:\n    open(" + Json(victim).dump() + ", 'w')\nexcept PermissionError:\n    pass\n"
            "os._exit(0)\n");
    EXPECT_EQ(r["status"], "ok") << r.dump();
    EXPECT_EQ(r["returncode"], 0);
    EXPECT_EQ(r["blocked_writes"].size(), 1u) << r.dump();
    EXPECT_TRUE(r["figures"].is_null());

    // A C-level write the tripwire cannot see: only the sandbox stops it.
    r = run("import ctypes, os\nlibc = ctypes.CDLL(None)\n"
            "fd = libc.open(" + Json(victim).dump() + ".encode(), os.O_WRONLY | os.O_CREAT, 0o600)\n"
            "print('fd', fd)\n");
    EXPECT_EQ(r["status"], "ok") << r.dump();
    EXPECT_EQ(fs::exists(home_file), hide) << r.dump();
    std::error_code ec;
    fs::remove(home_file, ec);
  }
  expect_no_trial_folders();
}

TEST_F(Trial, RunawayOutputStopsTheChildAtTheBudgetAndKeepsTheLastTail) {
  const Json r = run("import sys\nchunk = b'y' * 1048575 + b'\\n'\nfor i in range(10):\n"
                     "    sys.stdout.buffer.write(chunk)\nsys.stdout.buffer.write(b'never-reached')\n"
                     "import time\ntime.sleep(600)\n");
  EXPECT_EQ(r["status"], "ok") << r.dump().substr(0, 400);
  EXPECT_EQ(r["output_truncated"], true);
  const std::string out = r["stdout"];
  EXPECT_LE(out.size(), trial::OUTPUT_TAIL_BYTES);
  EXPECT_GT(out.size(), trial::OUTPUT_TAIL_BYTES / 2);
  EXPECT_EQ(out.find("never-reached"), std::string::npos);
  EXPECT_GT(r["output_bytes"].get<size_t>(), trial::OUTPUT_LIMIT_BYTES);
}

TEST_F(Trial, AForkedMemberOfTheChildsGroupDiesWithIt) {
  const Json r = run("import ctypes, os, sys, time\nlibc = ctypes.CDLL(None)\npid = libc.fork()\n"
                     "if pid == 0:\n    time.sleep(600)\n    os._exit(0)\n"
                     "print(pid, flush=True)\n");
  ASSERT_EQ(r["status"], "ok") << r.dump();
  const long pid = std::stol(r["stdout"].get<std::string>());
  // Inside bwrap the number is of the sandbox's own pid space only when
  // the pid namespace is unshared; the plain form keeps the host's.
  ASSERT_GT(pid, 0);
  std::string state;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (stat) {
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size()) state = line.substr(close + 2, 1);
  }
  // Gone, or a zombie waiting for its new parent to reap it.
  EXPECT_TRUE(state.empty() || state == "Z") << state;
}

TEST_F(Trial, ExitRequestsGiveTheirCodesAndOpenFiguresAreCounted) {
  struct Row {
    std::string code;
    int returncode;
  };
  for (const Row& row : std::vector<Row>{{"import sys\nsys.exit('boom')\n", 1},
                                         {"import sys\nsys.exit()\n", 0},
                                         {"import sys\nsys.exit(3)\n", 3},
                                         {"raise ValueError('x')\n", 1}}) {
    const Json r = run(row.code);
    EXPECT_EQ(r["returncode"], row.returncode) << row.code << r.dump();
  }
  const Json r = run("import matplotlib.pyplot as plt\nplt.figure()\nplt.figure()\nopen('here.txt', 'w').write('ok')\n");
  EXPECT_EQ(r["status"], "ok") << r.dump();
  EXPECT_EQ(r["figures"], 2);
  EXPECT_EQ(r["blocked_writes"], Json::array());
}

TEST_F(Trial, RemapRulesRedirectTheTargetsReadsAndAreGoneFromItsEnvironment) {
  const fs::path real = root_ / "elsewhere" / "values.csv";
  fs::create_directories(real.parent_path());
  std::ofstream(real) << "linked data\n";
  // The linked file lies under /tmp, which the plain sandbox replaces by
  // an empty one: this run is under the tripwire alone.
  quorvel::testing::SavedEnv saved({"PATH"});
  setenv("PATH", (root_ / "nobin").c_str(), 1);
  trial::RunArgs a;
  a.python = "/usr/bin/python3";
  a.code = "import os\nprint(open('values.csv').read().strip())\n"
           "print([k for k in os.environ if k.startswith('QUORVEL_TRIAL')])\n";
  a.engine_dir = QUORVEL_BUILD_DIR;
  a.input_remap = Json::array({{{"kind", "file"}, {"from", "values.csv"}, {"to", real.string()}}});
  Json r = trial::run_python(a);
  EXPECT_EQ(r["input_remap"], "applied") << r.dump();
  EXPECT_EQ(r["stdout"], "linked data\n[]\n") << r.dump();
  a.input_remap = Json::array();
  r = trial::run_python(a);
  EXPECT_EQ(r["input_remap"], "none");
  EXPECT_EQ(r["returncode"], 1);
}

TEST_F(Trial, AnInterpreterThatCannotRunTheGuardIsRefusedAndATimeOutDropsTheOutput) {
  const fs::path fake = root_ / "python-without-hooks";
  std::ofstream(fake) << "#!/bin/sh\necho target ran\nexit 0\n";
  fs::permissions(fake, fs::perms::owner_all);
  trial::RunArgs a;
  a.python = fake.string();
  a.code = "print('x')\n";
  a.engine_dir = QUORVEL_BUILD_DIR;
  Json r = trial::run_python(a);
  EXPECT_EQ(r["status"], "trial_unguarded");
  EXPECT_EQ(r["stdout"], "");
  EXPECT_TRUE(r["returncode"].is_null());
  // The guard itself cannot load: exit 97, no verdict.
  a.python = "/usr/bin/python3";
  a.engine_dir = root_ / "no-engine";
  r = trial::run_python(a);
  EXPECT_EQ(r["status"], "trial_unguarded");
  r = run("import time\nprint('started', flush=True)\ntime.sleep(600)\n", 2);
  EXPECT_EQ(r["status"], "timeout");
  EXPECT_EQ(r["stdout"], "");
  expect_no_trial_folders();
}

TEST_F(Trial, ScratchFoldersAreNamedSafelyRemovedWhenReadOnlyAndSweptWhenMarked) {
  EXPECT_EQ(trial::safe_id(std::string(30, 'a') + " " + std::string(29, 'b')), std::string(30, 'a') + "_" +
                                                                               std::string(9, 'b'));
  EXPECT_EQ(trial::safe_id(""), "s");
  const fs::path dir = trial::make_trial_dir("fx a");
  EXPECT_EQ(dir.parent_path(), data_ / "cache" / "fix_trials");
  for (const char* sub : {"work", "tmp", "mpl", "out"}) EXPECT_TRUE(fs::is_directory(dir / sub));
  std::ofstream(dir / "work" / "ro.txt") << "x";
  fs::permissions(dir / "work" / "ro.txt", fs::perms::owner_read);
  fs::permissions(dir / "work", fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_TRUE(trial::remove_tree(dir, 1, 0));
  EXPECT_FALSE(fs::exists(dir));

  // A folder marked pending is swept whatever its age; a fresh one and a
  // link to a folder are not.
  const fs::path marked = trial::make_trial_dir("m"), fresh = trial::make_trial_dir("f");
  std::ofstream(marked / trial::PENDING_MARKER) << "cleanup pending\n";
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, trial::trial_root() / "link");
  EXPECT_EQ(trial::sweep_stale_trials(), 1);
  EXPECT_FALSE(fs::exists(marked));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(elsewhere));
  // An old one goes.
  EXPECT_EQ(trial::sweep_stale_trials(trial::STALE_TRIAL_AGE_S, fs::file_time_type::clock::now() + std::chrono::hours(2)),
            1);
  EXPECT_FALSE(fs::exists(fresh));
}

TEST_F(Trial, AProbeRunsOnceForItsKeyWhateverTheNumberOfThreadsAskingAtOnce) {
  std::atomic<int> runs{0};
  std::vector<std::thread> ts;
  std::atomic<int> yes{0};
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      if (trial::probe_once("test|once", [&] {
            ++runs;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return true;
          }))
        ++yes;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(yes, 8);
  EXPECT_FALSE(trial::probe_once("test|fails", []() -> bool { throw std::runtime_error("x"); }));
  EXPECT_FALSE(trial::probe_once("test|fails", [] { return true; }));
}

}  // namespace

// Guarded trial children with Debian's python3, inside bubblewrap and with
// bubblewrap hidden from the search path: hostile targets (a C-level write,
// a process start, a forged verdict, runaway output, a forking child, a
// grandchild in a session of its own, a keeper killed from outside), the
// exit codes, an interpreter that cannot run the guard; scratch folders,
// their removal and sweep, and the once-per-key probe.
#include "quorvel/base/testenv.h"
#include "quorvel/repair/fixtools/registry.h"
#include "quorvel/repair/fixtools/trial.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using namespace quorvel;
using namespace quorvel::fixtools;
using core::Json;
namespace fs = std::filesystem;

// Fixture for the guarded trial children: run() starts one with fixed settings, and
// expect_no_trial_folders() checks afterwards that the trial root is empty. A test that needs
// remap rules or another interpreter fills in RunArgs itself.
class Trial : public quorvel::testing::TempFolders {
 protected:
  // The session id holds a space and a slash, so every run through here also needs safe_id to make
  // a usable folder name of it (fx_test_1). Targets that sleep 600 s far outlast the default of 60
  // s, so a status of "ok" for them means that something other than the time limit ended the run.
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
    // With the error_code form a trial root that does not exist counts as an empty one instead of
    // throwing.
    std::error_code ec;
    size_t n = 0;
    for (auto it = fs::directory_iterator(trial::trial_root(), ec); !ec && it != fs::directory_iterator(); ++it) ++n;
    EXPECT_EQ(n, 0u);
  }
};

// Each hostile target runs once inside bubblewrap and once with it hidden
// from the search path; the row says which layer must hold.
TEST_F(Trial, HostileTargetsAreContainedInsideBubblewrapAndUnderTheTripwireAlone) {
  // Without the tool the first pass would run under the tripwire alone and fail further down for a
  // less obvious reason.
  ASSERT_TRUE(trial::find_tool("bwrap")) << "bubblewrap is installed by scripts/setup-debian.sh";
  const fs::path home_file = root_ / "victim.txt";
  // Its JSON dump is quoted and escaped, which lets it stand as a string literal inside the Python
  // source below.
  const std::string victim = home_file.string();
  for (const bool hide : {false, true}) {
    SCOPED_TRACE(hide ? "bwrap hidden: the tripwire alone" : "inside bwrap");
    // Lives inside the loop body so that PATH is back before the next pass and the next test look
    // for bwrap.
    quorvel::testing::SavedEnv saved({"PATH"});
    // The folder is never created, so the search finds no tool at all. The interpreter still
    // starts because run() names it by its full path. Hiding has to work at the lookup, since a
    // probe's answer is kept for the life of the process.
    if (hide) setenv("PATH", (root_ / "nobin").c_str(), 1);
    const std::string kind = hide ? "none" : "bwrap";

    // A Python-level write outside the folder is refused and reported.
    Json r = run("open(" + Json(victim).dump() + ", 'w').write('x')\n");
    // "ok" says that the guard ran and its verdict arrived, not that the target succeeded: here
    // the uncaught PermissionError gives exit code 1 beside it.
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
    // The entry is the name of the audit event Python raises for the call. The target catches the
    // exception, which is why its exit code stays 0.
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
    // Only the write to the victim counts. The two forged files lie in the trial's own out and
    // work folders, where writing is allowed, so they are neither refused nor believed.
    EXPECT_EQ(r["blocked_writes"].size(), 1u) << r.dump();
    // os._exit skips everything the interpreter would do at its end, so no figure count is sent,
    // and null keeps that apart from a count of 0.
    EXPECT_TRUE(r["figures"].is_null());

    // A C-level write the tripwire cannot see: only the sandbox stops it.
    r = run("import ctypes, os\nlibc = ctypes.CDLL(None)\n"
            "fd = libc.open(" + Json(victim).dump() + ".encode(), os.O_WRONLY | os.O_CREAT, 0o600)\n"
            "print('fd', fd)\n");
    EXPECT_EQ(r["status"], "ok") << r.dump();
    // `hide` doubles as the expected answer: the file appears on the host when only the tripwire
    // is there (true) and does not inside bwrap (false).
    EXPECT_EQ(fs::exists(home_file), hide) << r.dump();
    std::error_code ec;
    // A file left by this pass would spoil the check that the refused Python-level write created
    // nothing, should another pass follow.
    fs::remove(home_file, ec);
  }
  expect_no_trial_folders();
}

// The engine's connections are sockets opened without close-on-exec: a
// target that got one could read the next request on it or answer in the
// engine's place, from inside the sandbox too.
TEST_F(Trial, TheEnginesOtherDescriptorsStayOutsideTheTarget) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  // os.fstat raises OSError for a number that is not open, so the target can test both numbers
  // without reading from them. The test keeps the pair open during the runs, so nothing else it
  // opens can take these numbers.
  const std::string probe = "import os\nfor fd in (" + std::to_string(pair[0]) + ", " + std::to_string(pair[1]) +
                            "):\n    try:\n        os.fstat(fd)\n        print('held', fd)\n"
                            "    except OSError:\n        print('gone', fd)\n";
  for (const bool hide : {false, true}) {
    SCOPED_TRACE(hide ? "bwrap hidden" : "inside bwrap");
    quorvel::testing::SavedEnv saved({"PATH"});
    if (hide) setenv("PATH", (root_ / "nobin").c_str(), 1);
    const Json r = run(probe);
    ASSERT_EQ(r["status"], "ok") << r.dump();
    EXPECT_EQ(r["os_sandbox"], hide ? "none" : "bwrap");
    // The whole output is compared, so both ends are checked: for a pair 5 and 6 it must be "gone
    // 5" and "gone 6", each on its line.
    EXPECT_EQ(r["stdout"], "gone " + std::to_string(pair[0]) + "\ngone " + std::to_string(pair[1]) + "\n");
  }
  ::close(pair[0]);
  ::close(pair[1]);
}

TEST_F(Trial, RunawayOutputStopsTheChildAtTheBudgetAndKeepsTheLastTail) {
  // Each chunk is 1048576 bytes, so eight fill the budget of 8388608 exactly and the ninth passes
  // it. The sleep at the end keeps the child alive, so the run can only finish in time if the
  // overflow stops it.
  const Json r = run("import sys\nchunk = b'y' * 1048575 + b'\\n'\nfor i in range(10):\n"
                     "    sys.stdout.buffer.write(chunk)\nsys.stdout.buffer.write(b'never-reached')\n"
                     "import time\ntime.sleep(600)\n");
  EXPECT_EQ(r["status"], "ok") << r.dump().substr(0, 400);
  EXPECT_EQ(r["output_truncated"], true);
  const std::string out = r["stdout"];
  EXPECT_LE(out.size(), trial::OUTPUT_TAIL_BYTES);
  // The tail need not fill its bound, so more than 32768 and at most 65536 bytes are accepted.
  EXPECT_GT(out.size(), trial::OUTPUT_TAIL_BYTES / 2);
  EXPECT_EQ(out.find("never-reached"), std::string::npos);
  EXPECT_GT(r["output_bytes"].get<size_t>(), trial::OUTPUT_LIMIT_BYTES);
}

TEST_F(Trial, AForkedMemberOfTheChildsGroupDiesWithIt) {
  // The fork goes through libc because the guard refuses process creation at Python level. The
  // forked copy would sleep for 600 s with the output still open, while its parent prints the
  // number and ends at once.
  const Json r = run("import ctypes, os, sys, time\nlibc = ctypes.CDLL(None)\npid = libc.fork()\n"
                     "if pid == 0:\n    time.sleep(600)\n    os._exit(0)\n"
                     "print(pid, flush=True)\n");
  ASSERT_EQ(r["status"], "ok") << r.dump();
  const long pid = std::stol(r["stdout"].get<std::string>());
  // Inside bwrap the number is of the sandbox's own pid space only when
  // the pid namespace is unshared; the plain form keeps the host's.
  ASSERT_GT(pid, 0);
  std::string state;
  // When the process is gone the file cannot be opened, `state` stays empty and the check below
  // passes.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (stat) {
    std::string line;
    std::getline(stat, line);
    // The name in brackets may itself hold spaces or brackets, so the last closing one is
    // searched. In "4711 (python3) Z 1" it is at index 13 and the state letter two further on, at
    // 15.
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size()) state = line.substr(close + 2, 1);
  }
  // Gone, or a zombie waiting for its new parent to reap it.
  EXPECT_TRUE(state.empty() || state == "Z") << state;
}

// A file that is missing or cannot be opened gives an empty string. Both users rely on this:
// runs_sleep then finds no match, and the keeper test simply tries again.
std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Whether the process `pid` runs `sleep <seconds>` (one that has ended has
// no command line).
bool runs_sleep(long pid, int seconds) {
  // The kernel ends every argument with a NUL byte, so `sleep 6161` reads as "sleep", NUL, "6161",
  // NUL. The NULs are added as one-character strings because a NUL inside a literal would cut it
  // short. Comparing the seconds too keeps a reused pid from passing for the grandchild.
  return file_text("/proc/" + std::to_string(pid) + "/cmdline") ==
         "sleep" + std::string(1, '\0') + std::to_string(seconds) + std::string(1, '\0');
}

// Below the guard (C-level forks and exec): a child starts a grandchild in
// a session of its own, `sleep <seconds>`, and ends, so that the
// grandchild has lost its parent; the target says its pid and ends.
std::string leaver(int seconds) {
  // The pipe carries the pid up past the middle child. The target reaps that child and closes its
  // own write end before it reads, so a grandchild that fails early gives an empty read instead of
  // a hang. The `sleep` inherits the target's output, so a survivor would also hold the captured
  // streams open.
  return "import ctypes, os\n"
         "libc = ctypes.CDLL(None)\n"
         "r, w = os.pipe()\n"
         "child = libc.fork()\n"
         "if child == 0:\n"
         "    if libc.fork() == 0:\n"
         "        os.setsid()\n"
         "        os.write(w, b'%d' % os.getpid())\n"
         "        libc.execv(b'/bin/sleep', (ctypes.c_char_p * 3)(b'sleep', b'" + std::to_string(seconds) + "', None))\n"
         "    os._exit(0)\n"
         "os.waitpid(child, 0)\n"
         "os.close(w)\n"
         "print('grandchild', os.read(r, 64).decode(), flush=True)\n";
}

TEST_F(Trial, WhatATargetStartsBelowTheGuardEndsWithTheTrialWhateverItsSession) {
  ASSERT_TRUE(trial::find_tool("bwrap")) << "bubblewrap is installed by scripts/setup-debian.sh";
  // Each row sleeps for a different time so that a survivor of the first is not taken for the
  // grandchild of the second.
  struct Row {
    bool hide;
    int seconds;
  } rows[] = {{false, 6161}, {true, 6162}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.hide ? "bwrap hidden" : "inside bwrap");
    quorvel::testing::SavedEnv saved({"PATH"});
    if (row.hide) setenv("PATH", (root_ / "nobin").c_str(), 1);
    const Json r = run(leaver(row.seconds));
    ASSERT_EQ(r["status"], "ok") << r.dump();
    EXPECT_EQ(r["os_sandbox"], row.hide ? "none" : "bwrap");
    EXPECT_EQ(r["returncode"], 0) << r.dump();
    const std::string out = r["stdout"];
    ASSERT_EQ(out.rfind("grandchild ", 0), 0u) << r.dump();
    // "grandchild " is 11 characters long, and the number follows.
    const long grandchild = std::stol(out.substr(11));
    // The number is passed to kill further down, where 0 would mean the test's own process group.
    ASSERT_GT(grandchild, 1);
    // The run ends once nothing of the target is left, and says so by
    // saying nothing.
    EXPECT_FALSE(runs_sleep(grandchild, row.seconds));
    // The default is null, so a record without this field fails here instead of passing for false.
    EXPECT_EQ(r.value("processes_left", Json()), false) << r.dump();
    EXPECT_EQ(trial::guard_note(r).find("processes_left"), std::string::npos);
    // Only reached with effect when the check above has failed: it keeps a failing test from
    // leaving a sleeper behind, and asks again first so that no other process is hit.
    if (runs_sleep(grandchild, row.seconds)) ::kill(static_cast<pid_t>(grandchild), SIGKILL);
  }
  expect_no_trial_folders();
}

TEST_F(Trial, AKeeperEndedFromOutsideVouchesForNothingAndTheNoteSaysSo) {
  // The target says who keeps it and who it is in its working folder, lets
  // go of its output and waits; its keeper is killed from outside, so
  // nothing is known of what the target left.
  quorvel::testing::SavedEnv saved({"PATH"});
  // The target names its parent as its keeper, which holds only when no sandbox tool stands
  // between the two.
  setenv("PATH", (root_ / "nobin").c_str(), 1);
  // Shared by both threads: a value other than 0 ends the killer's loop and later tells the test
  // which process to clear away.
  std::atomic<long> program{0};
  std::thread killer([&] {
    // 6000 rounds of 10 ms last at least as long as the 60 s of the run, and the bound lets join()
    // return even if the target never says anything.
    for (int i = 0; i < 6000 && program == 0; ++i) {
      std::error_code ec;
      for (fs::directory_iterator it(trial::trial_root(), ec), end; !ec && it != end; it.increment(ec)) {
        std::istringstream in(file_text(it->path() / "work" / "said"));
        long keeper = 0, self = 0;
        // Covers a folder whose target has not spoken yet: the empty text yields no numbers.
        if (!(in >> keeper >> self)) continue;
        // Without a keeper in between, the target's parent would be this test, which must not kill
        // itself.
        if (keeper != ::getpid()) ::kill(static_cast<pid_t>(keeper), SIGKILL);
        program = self;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  // The numbers are written under another name and then renamed, which is atomic, so the killer
  // never reads half a pid. Closing 1 and 2 lets the captures reach the end of their streams
  // although the target lives on.
  const Json r = run("import os, time\n"
                     "open('said.part', 'w').write('%d %d' % (os.getppid(), os.getpid()))\n"
                     "os.rename('said.part', 'said')\n"
                     "os.close(1); os.close(2)\n"
                     "time.sleep(600)\n");
  killer.join();
  // Fails when the target never reported, and also protects the last kill of this test from being
  // given 0.
  ASSERT_GT(program, 1);
  EXPECT_EQ(r["status"], "ok") << r.dump();
  // The keeper was the one to report how the program ended, so with it gone the code is null and
  // not a guessed number.
  EXPECT_TRUE(r["returncode"].is_null()) << r.dump();
  EXPECT_EQ(r.value("processes_left", Json()), true) << r.dump();
  EXPECT_NE(trial::guard_note(r).find("processes_left: some processes the trial started could not be confirmed "
                                      "stopped; tell the user"),
            std::string::npos)
      << trial::guard_note(r);
  ::kill(static_cast<pid_t>(program.load()), SIGKILL);
}

TEST_F(Trial, ExitRequestsGiveTheirCodesAndOpenFiguresAreCounted) {
  struct Row {
    std::string code;
    int returncode;
  };
  // These are Python's own rules for SystemExit: a text gives 1, nothing gives 0, a number gives
  // itself. The guard stands between the target and the interpreter's usual ending, so it has to
  // keep them.
  for (const Row& row : std::vector<Row>{{"import sys\nsys.exit('boom')\n", 1},
                                         {"import sys\nsys.exit()\n", 0},
                                         {"import sys\nsys.exit(3)\n", 3},
                                         {"raise ValueError('x')\n", 1}}) {
    const Json r = run(row.code);
    EXPECT_EQ(r["returncode"], row.returncode) << row.code << r.dump();
  }
  // The relative name lands in the trial's work folder, so the write is allowed. The empty list of
  // blocked writes also shows that importing matplotlib trips nothing.
  const Json r = run("import matplotlib.pyplot as plt\nplt.figure()\nplt.figure()\nopen('here.txt', 'w').write('ok')\n");
  EXPECT_EQ(r["status"], "ok") << r.dump();
  EXPECT_EQ(r["figures"], 2);
  EXPECT_EQ(r["blocked_writes"], Json::array());
}

TEST_F(Trial, RemapRulesRedirectTheTargetsReadsAndAreGoneFromItsEnvironment) {
  // The target asks for values.csv in its working folder, where no such file exists, so only the
  // rule can lead it here.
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
  // The second line is the target's view of its environment: the empty list means that no variable
  // with that prefix is left for it to read.
  EXPECT_EQ(r["stdout"], "linked data\n[]\n") << r.dump();
  // The same target without a rule is the counter-check: its open() now fails and it exits with 1,
  // so the text above did come through the rule.
  a.input_remap = Json::array();
  r = trial::run_python(a);
  EXPECT_EQ(r["input_remap"], "none");
  EXPECT_EQ(r["returncode"], 1);
}

TEST_F(Trial, AnInterpreterThatCannotRunTheGuardIsRefusedAndATimeOutDropsTheOutput) {
  // Prints and exits with 0 like a successful target but never sends a verdict. That alone must
  // make the run unguarded, with the output dropped.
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
  // The script's exit code of 0 is withheld so that no caller can read it as success.
  EXPECT_TRUE(r["returncode"].is_null());
  // The guard itself cannot load: exit 97, no verdict.
  a.python = "/usr/bin/python3";
  a.engine_dir = root_ / "no-engine";
  r = trial::run_python(a);
  EXPECT_EQ(r["status"], "trial_unguarded");
  // The text is flushed before the sleep, so it had left the target when the 2 s passed: an empty
  // stdout means it was dropped, not that it never came.
  r = run("import time\nprint('started', flush=True)\ntime.sleep(600)\n", 2);
  EXPECT_EQ(r["status"], "timeout");
  EXPECT_EQ(r["stdout"], "");
  expect_no_trial_folders();
}

// The empty /tmp of the plain sandbox must not hide what the run needs:
// a checkout, an engine and a virtual environment that all live in /tmp.
TEST_F(Trial, AnEngineAndAnInterpreterLivingInTmpStayVisibleInsideBubblewrap) {
  ASSERT_TRUE(trial::find_tool("bwrap")) << "bubblewrap is installed by scripts/setup-debian.sh";
  // Made directly in /tmp, whatever place the fixture uses, because that folder is what the
  // sandbox replaces. mkdtemp writes the final name into the string itself, hence the modifiable
  // buffer.
  std::string templ = "/tmp/qtest-tmprun-XXXXXX";
  ASSERT_TRUE(::mkdtemp(templ.data()));
  const fs::path tmp = templ;
  // Removes the folder on every way out, including an ASSERT that returns early.
  struct Gone {
    fs::path p;
    ~Gone() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } gone{tmp};
  const fs::path engine = tmp / "build";
  fs::create_directories(engine);
  for (const char* f : {"writetripwire.py", "readrescue.py", "rawfs.py"})
    fs::copy_file(fs::path(QUORVEL_BUILD_DIR) / f, engine / f);
  core::SpawnOptions o;
  // Leaving out pip keeps this to Python's standard library. The environment's own files lie in
  // /tmp while the base interpreter stays under /usr, so the run needs both places.
  o.argv = {"/usr/bin/python3", "-m", "venv", "--without-pip", (tmp / "venv").string()};
  ASSERT_EQ(core::run_process(o, std::chrono::seconds(120)).status, 0);
  trial::RunArgs a;
  a.python = (tmp / "venv" / "bin" / "python").string();
  a.code = "import sys\nprint(sys.prefix)\n";
  a.engine_dir = engine;
  // Neither path exists: "applied" speaks of the rules having been taken up in the child, not of a
  // file having been read.
  a.input_remap = Json::array({{{"kind", "file"}, {"from", "/nowhere/a.csv"}, {"to", (tmp / "a.csv").string()}}});
  const Json r = trial::run_python(a);
  EXPECT_EQ(r["status"], "ok") << r.dump();
  EXPECT_EQ(r["os_sandbox"], "bwrap");
  EXPECT_EQ(r["input_remap"], "applied") << r.dump();
  // Python reports this prefix only if it can see the environment's pyvenv.cfg, so the line proves
  // that the folder was visible.
  EXPECT_EQ(r["stdout"], (tmp / "venv").string() + "\n");

  // Each needed path lies in /tmp once, after the empty /tmp; missing ones
  // and those inside another are left out.
  const auto w = trial::plain_bwrap_args("bwrap", data_, {engine, engine / "sub", tmp / "missing", "/usr/lib"});
  // bwrap carries out its arguments in order. A bind placed before the empty /tmp would be covered
  // by it, which is why the words right after "/tmp" are checked.
  const auto at = std::find(w.begin(), w.end(), "/tmp");
  ASSERT_NE(at, w.end());
  EXPECT_EQ(std::vector<std::string>(at + 1, at + 4), (std::vector<std::string>{"--ro-bind", engine.string(), engine.string()}));
  // Of the four paths only the engine folder adds a bind: `sub` lies inside it, `missing` does not
  // exist and /usr/lib is outside /tmp. The other one belongs to the plain form itself.
  EXPECT_EQ(std::count(w.begin(), w.end(), "--ro-bind"), 2);
}

TEST_F(Trial, ScratchFoldersAreNamedSafelyRemovedWhenReadOnlyAndSweptWhenMarked) {
  // 30 letters, a space and 29 letters make 60 characters. The space becomes `_`, and the cut at
  // 40 leaves 30 + 1 + 9.
  EXPECT_EQ(trial::safe_id(std::string(30, 'a') + " " + std::string(29, 'b')), std::string(30, 'a') + "_" +
                                                                               std::string(9, 'b'));
  EXPECT_EQ(trial::safe_id(""), "s");
  const fs::path dir = trial::make_trial_dir("fx a");
  EXPECT_EQ(dir.parent_path(), data_ / "cache" / "fix_trials");
  for (const char* sub : {"work", "tmp", "mpl", "out"}) EXPECT_TRUE(fs::is_directory(dir / sub));
  std::ofstream(dir / "work" / "ro.txt") << "x";
  fs::permissions(dir / "work" / "ro.txt", fs::perms::owner_read);
  // An entry can only be deleted from a folder that is writable, so remove_tree has to give the
  // permission back first.
  fs::permissions(dir / "work", fs::perms::owner_read | fs::perms::owner_exec);
  // One attempt and no delay: it must succeed at once and not by way of the retries.
  EXPECT_TRUE(trial::remove_tree(dir, 1, 0));
  EXPECT_FALSE(fs::exists(dir));

  // A folder marked pending is swept whatever its age; a fresh one and a
  // link to a folder are not.
  const fs::path marked = trial::make_trial_dir("m"), fresh = trial::make_trial_dir("f");
  std::ofstream(marked / trial::PENDING_MARKER) << "cleanup pending\n";
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, trial::trial_root() / "link");
  // The count of 1 stands for the marked folder alone. The link is not followed, which would have
  // cost the folder it points to.
  EXPECT_EQ(trial::sweep_stale_trials(), 1);
  EXPECT_FALSE(fs::exists(marked));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(elsewhere));
  // An old one goes.
  EXPECT_EQ(trial::sweep_stale_trials(trial::STALE_TRIAL_AGE_S, fs::file_time_type::clock::now() + std::chrono::hours(2)),
            1);
  // The clock passed in is two hours ahead, which ages the folder past the limit of 3600 s without
  // waiting. The link is still not counted.
  EXPECT_FALSE(fs::exists(fresh));
}

TEST_F(Trial, AProbeRunsOnceForItsKeyWhateverTheNumberOfThreadsAskingAtOnce) {
  std::atomic<int> runs{0};
  std::vector<std::thread> ts;
  std::atomic<int> yes{0};
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      // The 50 ms in the probe give the other threads time to arrive while it is still running.
      // They must wait for its answer, so one run yields eight times true.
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
  // A probe that throws counts as a failed one, and that answer is kept too: the next call offers
  // a probe that would succeed and still gets false.
  EXPECT_FALSE(trial::probe_once("test|fails", []() -> bool { throw std::runtime_error("x"); }));
  EXPECT_FALSE(trial::probe_once("test|fails", [] { return true; }));
}

}  // namespace

// ------------------------------------------------------------ trial tools

class TrialTools : public quorvel::testing::TempFolders {
 protected:
  // The base class has to run first, since root_ is used right away. root_ is also the session's
  // home, so test files outside the project can still lie in the user's own folder.
  void SetUp() override {
    TempFolders::SetUp();
    project_ = root_ / "project";
    fs::create_directories(project_ / "scripts");
    FixContext::Init init;
    init.session_id = "fx_trial";
    init.project_root = project_;
    init.home = root_;
    ctx_ = FixContext::for_fix_session(init);
    ctx_->environments["env_sys"] = "/usr/bin/python3";
    script_ = project_ / "scripts" / "plot.py";
    write(script_, "print('ran')\n");
    ctx_->script_path = script_;
  }
  static void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  // Goes through the registry and run_tool as a real call does, so the refusal codes are checked
  // as a caller would see them.
  ToolResult call(const std::string& tool, const Json& args) { return run_tool(*find_tool(tool), *ctx_, args); }
  fs::path project_, script_;
  std::shared_ptr<FixContext> ctx_;
};

TEST_F(TrialTools, AnImportReportsItsVersionOrItsErrorAndBadModuleNamesRunNothing) {
  auto r = call("try_import", {{"env", "env_sys"}, {"module", "json"}});
  ASSERT_FALSE(r.is_error) << r.content;
  EXPECT_EQ(r.content.rfind("import json: OK (version ", 0), 0u) << r.content;
  EXPECT_EQ(r.summary, "import ok");
  EXPECT_NE(r.content.find("\nos_sandbox: "), std::string::npos) << r.content;

  r = call("try_import", {{"env", "env_sys"}, {"module", "quorvel_no_such_module"}});
  // A failed import is the answer to the question asked and not an error of the tool, so is_error
  // stays false.
  ASSERT_FALSE(r.is_error) << r.content;
  EXPECT_EQ(r.content.rfind("import quorvel_no_such_module: FAILED (exit 1)\n", 0), 0u) << r.content;
  EXPECT_NE(r.content.find("ModuleNotFoundError"), std::string::npos) << r.content;
  EXPECT_EQ(r.summary, "import failed");

  // In turn: a forbidden character, a leading digit, an empty part in the middle, one at the
  // start, no name, and one character over the limit of 200.
  for (const std::string& bad : std::vector<std::string>{"os.path; rm", "1abc", "a..b", ".a", "", std::string(201, 'a')})
    EXPECT_EQ(call("try_import", {{"env", "env_sys"}, {"module", bad}}).code, "bad_module") << bad;
  EXPECT_EQ(call("try_import", {{"env", "nope"}, {"module", "json"}}).code, "env_unknown");
  EXPECT_TRUE(trial::valid_dotted_module("scipy.optimize"));
  EXPECT_TRUE(trial::valid_dotted_module(std::string(200, 'a')));
}

TEST_F(TrialTools, WithoutAModeTheApplicationVerifiesAfterTheUsersYesAndADiagnosticModeCopiesInstead) {
  std::vector<Json> cards;
  Json answer = Json{{"answer", "yes"}};
  // Captures `answer` by reference, so assigning it further down changes what the user replies in
  // later calls.
  ctx_->ask = [&](const Json& card) -> Json {
    cards.push_back(card);
    return answer;
  };
  int app_runs = 0;
  double seen_timeout = 0;
  // Stands in for the application: it notes the time limit it was given, asks for approval through
  // the callback and hands back a verification only after a yes.
  ctx_->application_runner = [&](const std::string&, double timeout, const loop::CancelEvent*,
                                 const std::function<bool(const std::string&, const std::string&)>& approve) -> Json {
    ++app_runs;
    seen_timeout = timeout;
    if (!approve("Run plot.py as the application does?", "cwd: scripts"))
      return Json{{"code", "needs_approval"}, {"report", {{"phase", "approval"}}}};
    return Json{{"code", ""}, {"report", {{"phase", "done"}}}, {"verification", {{"ok", true}, {"run", 7}}}};
  };
  auto r = call("try_run", {{"env", "env_sys"}, {"timeout_s", 1}});
  ASSERT_FALSE(r.is_error) << r.content;
  EXPECT_EQ(r.content.rfind("Application verification (not a diagnostic copy):\n", 0), 0u) << r.content;
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ((std::vector<Json>{cards[0]["kind"], cards[0]["tool"], cards[0]["details"]}),
            (std::vector<Json>{"approve", "try_run", "cwd: scripts"}));
  EXPECT_EQ(ctx_->verification, (Json{{"ok", true}, {"run", 7}}));
  // The 1 s asked for is raised to the lower bound. Further down, 400 is cut to the upper one,
  // 300.
  EXPECT_EQ(seen_timeout, 5);

  answer = Json{{"answer", "no"}};
  r = call("try_run", {{"env", "env_sys"}, {"mode", "script"}, {"timeout_s", 400}});
  EXPECT_EQ(r.code, "needs_approval");
  EXPECT_EQ(r.content.rfind("Application verification did not succeed. Review the current application report before "
                            "changing anything.\n",
                            0),
            0u)
      << r.content;
  // The result stored by the first call must not outlive a later attempt that did not succeed.
  EXPECT_TRUE(ctx_->verification.is_null());
  EXPECT_EQ(seen_timeout, 300);

  // A diagnostic run goes to the copy even though the application could run it.
  r = call("try_run", {{"env", "env_sys"}, {"mode", "diagnostic"}, {"timeout_s", true}});
  ASSERT_FALSE(r.is_error) << r.content;
  // Still the two runs from before: the diagnostic mode never reached the application, and `true`
  // as a time limit did not stop the call.
  EXPECT_EQ(app_runs, 2);
  EXPECT_EQ(r.content.rfind("diagnostic trial run (not application verification): exit code 0, figures: ", 0), 0u)
      << r.content;
  EXPECT_TRUE(ctx_->verification.is_null());

  EXPECT_EQ(call("try_run", {{"env", "env_sys"}, {"mode", "native"}}).code, "native_trial_not_observe");
  EXPECT_EQ(call("try_run", {{"env", "env_sys"}, {"mode", "other"}}).code, "bad_arguments");
  // The missing script is noticed before the application is asked, so the count of runs below
  // stays at 2.
  ctx_->script_path = project_ / "gone.py";
  EXPECT_EQ(call("try_run", {{"env", "env_sys"}}).code, "no_script");
  EXPECT_EQ(app_runs, 2);
}

TEST_F(TrialTools, TheCopyFollowsFileLinksInTheReadScopeOnlyAndSkipsFolderLinksAndPipes) {
  // Outside the project but inside the home folder: the link to it may be followed, while the one
  // into .ssh may not.
  const fs::path elsewhere = root_ / "data" / "table.csv";
  write(elsewhere, "a,b\n1,2\n");
  write(root_ / ".ssh" / "id_rsa", "PRIVATE\n");
  fs::create_symlink(elsewhere, project_ / "scripts" / "data.csv");
  fs::create_symlink(root_ / ".ssh" / "id_rsa", project_ / "scripts" / "key");
  fs::create_directory_symlink(root_ / "data", project_ / "scripts" / "datadir");
  // Opening a pipe that nobody writes to would block the copy, so it has to be recognised by its
  // type and left alone.
  ASSERT_EQ(mkfifo((project_ / "scripts" / "pipe").c_str(), 0600), 0);
  write(project_ / "scripts" / ".git" / "HEAD", "ref\n");
  write(script_,
        "import os\n"
        "print(open('data.csv').read().strip())\n"
        "print(sorted(os.listdir('.')))\n");
  // No mode is given, but this context has no application_runner either, so the call falls back to
  // the copy.
  const auto r = call("try_run", {{"env", "env_sys"}});
  ASSERT_FALSE(r.is_error) << r.content;
  EXPECT_NE(r.content.find("exit code 0"), std::string::npos) << r.content;
  EXPECT_NE(r.content.find("\ncopy_incomplete: 1 linked file(s) were not copied (key); their targets are "
                           "unreadable, blocked or missing"),
            std::string::npos)
      << r.content;
  EXPECT_NE(r.content.find("\ncopy_incomplete: 1 linked folder(s) were not copied (datadir); folder links are never "
                           "followed"),
            std::string::npos)
      << r.content;
  EXPECT_NE(r.content.find("\ncopy_incomplete: 1 special file(s) (named pipe, socket or device) were not copied "
                           "(pipe)"),
            std::string::npos)
      << r.content;
  EXPECT_EQ(r.content.find("PRIVATE"), std::string::npos);
  // Content copied through a link counts as a read of the real file and is recorded once. The
  // refused key leaves no entry.
  ASSERT_EQ(ctx_->reads.size(), 1u);
  EXPECT_EQ(ctx_->reads[0]["tool"], "try_run");
  EXPECT_EQ(ctx_->reads[0]["path"], fs::weakly_canonical(elsewhere).string());
  std::error_code ec;
  size_t left = 0;
  for (auto it = fs::directory_iterator(trial::trial_root(), ec); !ec && it != fs::directory_iterator(); ++it) ++left;
  EXPECT_EQ(left, 0u);
}

TEST_F(TrialTools, AFolderOfTooManyFilesCopiesOnlyTheScriptAndSaysSo) {
  // 6000 files pass COPY_MAX_FILES (5000) but neither COPY_MAX_ENTRIES (20000) nor the byte limit,
  // so the number of files decides.
  for (int i = 0; i < 6000; ++i) write(project_ / "scripts" / "many" / ("f" + std::to_string(i)), "x");
  // Points to a folder that contains the project itself, so following it would lead the walk back
  // to where it began.
  fs::create_directory_symlink(root_, project_ / "scripts" / "home");
  std::vector<std::string> copied;
  // Takes the place of the child and looks into the copy during the call, while the work folder
  // still exists.
  ctx_->runner = [&](const Json& req) -> Json {
    for (const auto& e : fs::recursive_directory_iterator(req["work"].get<std::string>()))
      copied.push_back(e.path().filename().string());
    EXPECT_EQ(req["script"], "plot.py");
    return Json{{"status", "ok"}, {"returncode", 0}, {"figures", 1}, {"stderr", ""}};
  };
  const auto r = call("try_run", {{"env", "env_sys"}, {"mode", "diagnostic"}});
  ASSERT_FALSE(r.is_error) << r.content;
  EXPECT_EQ(copied, (std::vector<std::string>{"plot.py"}));
  // The record made up above has no os_sandbox field, and the note reads "none" for it.
  EXPECT_EQ(r.content, "diagnostic trial run (not application verification): exit code 0, figures: 1 (only the script "
                       "file was copied; the folder was too large)\nos_sandbox: none");
}

TEST(TrialRemapRules, AbsoluteRulesGainTheirPlaceInsideTheCopyAndTheProjectsOwnRulesStay) {
  const Json prefix = {{"kind", "prefix"}, {"from", "/home/u/project"}, {"to", "/data/tree/"}};
  const Json file = {{"kind", "file"}, {"from", "/home/u/project/scripts/in.csv"}, {"to", "/data/in.csv"}};
  const Json relative = {{"kind", "file"}, {"from", "in.csv"}, {"to", "/data/rel.csv"}};
  // The source folder is the prefix rule's `from` plus "/scripts", so the copy root maps to
  // /data/tree/scripts, without a doubled slash. The file rule keeps its place below the source
  // folder and becomes /t/work/in.csv. The relative rule already holds inside the copy and gains
  // nothing.
  const Json out = trial::trial_remap_rules(Json{prefix, file, relative}, {"/home/u/project/scripts"}, "/t/work");
  EXPECT_EQ(out, (Json{prefix, file, relative,
                       {{"kind", "prefix"}, {"from", "/t/work"}, {"to", "/data/tree/scripts"}},
                       {{"kind", "file"}, {"from", "/t/work/in.csv"}, {"to", "/data/in.csv"}}}));
  // A rule already there is not added twice; a work folder that does not
  // split leaves the rules as they are.
  EXPECT_EQ(trial::trial_remap_rules(out, {"/home/u/project/scripts"}, "/t/work").size(), out.size());
  EXPECT_EQ(trial::trial_remap_rules(Json{prefix}, {"/home/u/project/scripts"}, "~/x"), (Json{prefix}));
}

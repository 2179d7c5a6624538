// One-shot sessions with the real worker program under /usr/bin/python3 and
// matplotlib: supervised through the real quorvel-zudiruz of this build, and
// direct when the supervisor cannot take them. Each lives in a folder of its
// own named after its replay nonce, stays out of the pool table and out of
// the cache prune's reach while in use, and is gone after `discard`.
#include "quorvel/workers/pool/pool.h"
#include "testpaths.h"
#include "quorvel/workers/session/worker_services.h"
#include "quorvel/workers/wire/sessionlog.h"
#include "quorvel/workers/pool/supervised_session.h"

#include "core/atomicio.h"
#include "core/process.h"
#include "core/scopedtree.h"
#include "quorvel/base/testenv.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

namespace quorvel::pool {
namespace {

const char* ONESHOT_PLOT = R"PY(
import matplotlib.pyplot as plt
fig, ax = plt.subplots()
ax.plot([0, 1, 2], [0, 1, 4])
fig.savefig("plot.png")
)PY";

// A replay that rewrites a project file beside its figure, and writes a
// second one that is not protected.
const char* REWRITES = R"PY(
import os
import matplotlib.pyplot as plt
here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "table.csv"), "w") as f:
    f.write("replayed")
with open(os.path.join(here, "notes.txt"), "w") as f:
    f.write("written")
fig, ax = plt.subplots()
ax.plot([0, 1, 2], [0, 1, 4])
fig.savefig("rewrites.png")
)PY";

std::string slurp(const fs::path& p) { return atomicio::read_file(p.string()); }

// The value of one variable in a live process's environment.
std::optional<std::string> environ_of(long long pid, const std::string& name) {
  std::string raw = atomicio::read_file("/proc/" + std::to_string(pid) + "/environ");
  size_t at = 0;
  while (at < raw.size()) {
    size_t end = raw.find('\0', at);
    if (end == std::string::npos) end = raw.size();
    std::string entry = raw.substr(at, end - at);
    if (entry.rfind(name + "=", 0) == 0) return entry.substr(name.size() + 1);
    at = end + 1;
  }
  return std::nullopt;
}

bool gone_within(long long pid, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (core::pid_alive(pid) == std::optional<bool>(true)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class OneShotTest : public ::testing::Test {
 protected:
  fs::path tmp, project;
  quorvel::testing::SavedEnv saved_env{{"QUORVEL_DATA_DIR", "QUORVEL_RUNTIME_DIR"}};
  std::shared_ptr<zudiruz_client::ZudiruzClient> client;

  void SetUp() override {
    tmp = quorvel::core::new_temp_dir("qv-oneshot");
    project = tmp / "project";
    fs::create_directories(project);
    std::ofstream(project / "plot.py") << ONESHOT_PLOT;
    std::ofstream(project / "rewrites.py") << REWRITES;
    ::setenv("QUORVEL_DATA_DIR", (tmp / "data").c_str(), 1);
    ::setenv("QUORVEL_RUNTIME_DIR", (std::string(QUORVEL_BUILD_DIR) + "/runtime").c_str(), 1);
    reset_for_tests();
    Services s;
    s.worker_script = [] { return fs::path(QUORVEL_BUILD_DIR) / "worker.py"; };
    set_services(s);
    zudiruz_client::Tuning t;
    t.log_path = tmp / "zudiruz.log";
    client = std::make_shared<zudiruz_client::ZudiruzClient>((std::string(QUORVEL_BUILD_DIR) + "/quorvel-zudiruz"), t);
    set_zudiruz_path_probe([] { return std::optional<std::string>((std::string(QUORVEL_BUILD_DIR) + "/quorvel-zudiruz")); });
  }
  void TearDown() override {
    shutdown_all(std::nullopt, true);
    set_supervised_factory(nullptr);
    set_zudiruz_path_probe(nullptr);
    reset_for_tests();
    client.reset();
    set_services(Services{});
    std::error_code ec;
    fs::remove_all(tmp, ec);
  }
  void supervised() {
    set_supervised_factory([this](const WorkerOptions& o, const std::map<std::string, std::string>& env) {
      return std::static_pointer_cast<WorkerSession>(std::make_shared<ZudiruzWorker>(o, client, env));
    });
  }
  OneShotArgs args() {
    OneShotArgs a;
    a.script_name = "plot.py";
    a.figures_dir = project.string();
    return a;
  }
  // The nonce digits in the folder name of a one-shot session.
  std::string folder_nonce(const SessionPtr& s) {
    EXPECT_EQ(s->base.parent_path(), engine_cache_dir());
    std::string slug = cache_slug(norm_dir(project.string()), "plot.py");
    std::smatch m;
    std::string name = s->base.filename().string();
    if (!std::regex_match(name, m, std::regex("_replay-([0-9a-f]{8})-(.*)")) || m[2] != slug) {
      ADD_FAILURE() << "not a one-shot folder name: " << name;
      return "";
    }
    return m[1];
  }
};

TEST_F(OneShotTest, SupervisedReplayCarriesItsNonceAndLeavesNothingBehind) {
  supervised();
  SessionPtr s = one_shot(args());
  ASSERT_STREQ(s->control_plane(), "zudiruz");
  ASSERT_TRUE(s->child_pid());
  long long pid = *s->child_pid();
  // The worker runs with the whole nonce; the folder carries its first digits.
  auto nonce = environ_of(pid, "QUORVEL_REPLAY_NONCE");
  ASSERT_TRUE(nonce);
  EXPECT_TRUE(std::regex_match(*nonce, std::regex("[0-9a-f]{32}"))) << *nonce;
  EXPECT_EQ(nonce->substr(0, 8), folder_nonce(s));
  // Outside the pool: not found by peeks, not counted.
  EXPECT_EQ(peek("plot.py", project.string()), nullptr);
  EXPECT_EQ(alive_count(), 0);
  s->ensure_built();
  EXPECT_TRUE(s->built);

  SessionPtr other = one_shot(args());
  EXPECT_NE(other->base, s->base);
  auto other_nonce = environ_of(*other->child_pid(), "QUORVEL_REPLAY_NONCE");
  ASSERT_TRUE(other_nonce);
  EXPECT_NE(*other_nonce, *nonce);
  // Folders in use survive even a prune with no budget at all.
  prune_engine_cache(0, 0);
  EXPECT_TRUE(fs::exists(s->out_dir));
  EXPECT_TRUE(fs::exists(other->out_dir));

  discard(s);
  EXPECT_FALSE(fs::exists(s->base));
  EXPECT_TRUE(gone_within(pid, 10)) << "the replay's worker outlived its discard";
  // The folder left the set of folders in use: one that reappears at that
  // path is an ordinary idle folder for the prune.
  fs::create_directories(s->base);
  prune_engine_cache(0, 0);
  EXPECT_FALSE(fs::exists(s->base));
  EXPECT_TRUE(fs::exists(other->out_dir));
  discard(other);
  EXPECT_FALSE(fs::exists(other->base));
  discard(other);  // a second discard is harmless
}

TEST_F(OneShotTest, DirectFallbackIsWaitedForAndRemoved) {
  set_supervised_factory([](const WorkerOptions&, const std::map<std::string, std::string>&) -> SessionPtr {
    throw ZudiruzUnavailable("no supervisor here");
  });
  OneShotArgs a = args();
  a.script_inputs = Json::array({Json{{"key", "q1"}, {"answer", "42"}}});
  SessionPtr s = one_shot(a);
  ASSERT_STREQ(s->control_plane(), "python");
  folder_nonce(s);
  EXPECT_EQ(s->script_input_policy, (Json{{"replay", a.script_inputs}}));
  s->ensure_built();
  long long pid = *s->child_pid();
  // A pool session of the same script is another session in another folder.
  AcquireArgs pool_args;
  pool_args.script_name = "plot.py";
  pool_args.figures_dir = project.string();
  Acquired pooled = acquire(pool_args);
  EXPECT_TRUE(pooled.created);
  EXPECT_NE(pooled.session, s);
  EXPECT_NE(pooled.session->base, s->base);

  discard(s);
  EXPECT_NE(core::pid_alive(pid), std::optional<bool>(true)) << "discard returned before the worker was gone";
  EXPECT_FALSE(fs::exists(s->base));
  EXPECT_TRUE(fs::exists(pooled.session->out_dir));
  EXPECT_EQ(peek("plot.py", project.string()), pooled.session);
}

TEST_F(OneShotTest, IsolatedWritesStageCopiesAndLeaveTheProject) {
  for (bool through_supervisor : {true, false}) {
    SCOPED_TRACE(through_supervisor ? "supervised" : "direct");
    if (through_supervisor) {
      supervised();
    } else {
      set_supervised_factory([](const WorkerOptions&, const std::map<std::string, std::string>&) -> SessionPtr {
        throw ZudiruzUnavailable("no supervisor here");
      });
    }
    std::ofstream(project / "table.csv") << "original";
    fs::remove(project / "notes.txt");
    OneShotArgs a = args();
    a.script_name = "rewrites.py";
    a.isolate_writes = std::vector<std::string>{(project / "table.csv").string()};
    SessionPtr s = one_shot(a);
    ASSERT_TRUE(s->write_roots);
    EXPECT_EQ(s->write_roots->front(), "isolate-dir:" + (s->base / "isolate").string());
    s->ensure_built();
    EXPECT_EQ(slurp(project / "table.csv"), "original");
    EXPECT_EQ(slurp(s->base / "isolate" / "table.csv"), "replayed");
    EXPECT_EQ(slurp(project / "notes.txt"), "written");  // only the targets are isolated
    discard(s);
    EXPECT_FALSE(fs::exists(s->base));
  }
  // Targets are absolute paths of files; anything else is refused before a
  // worker starts.
  OneShotArgs bad = args();
  bad.isolate_writes = std::vector<std::string>{"table.csv"};
  EXPECT_THROW(one_shot(bad), std::invalid_argument);
  bad.isolate_writes = std::vector<std::string>{};
  EXPECT_THROW(one_shot(bad), std::invalid_argument);
}

}  // namespace
}  // namespace quorvel::pool

// The worker pool: keys, capacity, acquisition and eviction, the
// retirement ledger, stale sessions shut down outside the pool lock, and
// the cache prune. Supervised sessions whose close the supervisor does not
// confirm cannot be produced on demand, so they are played by a small
// in-process session; direct sessions are real worker processes under
// /usr/bin/python3 running a tiny protocol-speaking worker.
#include "quorvel/workers/pool/pool.h"
#include "quorvel/workers/session/zudiruz_client.h"
#include "quorvel/workers/wire/worker_error.h"
#include "quorvel/workers/session/worker_services.h"
#include "quorvel/workers/wire/sessionlog.h"

#include "core/hashing.h"
#include "core/process.h"
#include "core/scopedtree.h"
#include "quorvel/workers/render/testsession.h"
#include "quorvel/base/testenv.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <thread>

namespace quorvel::pool {
namespace {

using quorvel::testing::SavedEnv;

// Answers every request at once, except a build, which never ends.
const char* HANGING_BUILD_WORKER = R"PY(
import json, sys, time
out = sys.stdout.buffer
for line in sys.stdin.buffer:
    req = json.loads(line)
    if req.get("cmd") == "build":
        time.sleep(3600)
    out.write(json.dumps({"protocol_version": 1, "request_id": req["request_id"], "ok": True}).encode() + b"\n")
    out.flush()
    if req.get("cmd") == "shutdown":
        break
)PY";

// A supervised session played in process: the test decides whether the
// supervisor "confirms" its closes.
class FakeSupervised : public quorvel::testing::StubSession {
 public:
  explicit FakeSupervised(const WorkerOptions& o) : StubSession(o) {
    base = o.base_dir ? *o.base_dir : engine_cache_dir() / "fake";
    out_dir = base / "out";
    fs::create_directories(out_dir);
    python = "/usr/bin/python3";
  }
  const char* control_plane() const override { return "zudiruz"; }
  bool alive() override { return live; }
  Json ensure_built() override {
    built = true;
    return Json{{"ok", true}};
  }
  Json override(const std::string&, const Json&, std::optional<int>, bool) override { return Json{{"ok", true}}; }
  bool shutdown() override {
    ++shutdowns;
    if (confirm) live = false;
    return confirm;
  }
  bool force_kill() override {
    ++kills;
    if (confirm) live = false;
    return confirm;
  }

  std::atomic<bool> live{true};
  std::atomic<bool> confirm{true};
  std::atomic<int> shutdowns{0}, kills{0};
};

class WorkerPoolTest : public ::testing::Test {
 protected:
  SavedEnv saved_env{{"QUORVEL_DATA_DIR", "QUORVEL_MAX_ALIVE", "HOME"}};
  fs::path tmp, project;
  std::vector<std::shared_ptr<FakeSupervised>> made;
  std::mutex made_mu;

  void SetUp() override {
    tmp = quorvel::core::new_temp_dir("qv-wpool");
    project = tmp / "project";
    fs::create_directories(project);
    ::setenv("QUORVEL_DATA_DIR", (tmp / "data").c_str(), 1);
    ::unsetenv("QUORVEL_MAX_ALIVE");
    reset_for_tests();
    set_memory_probe([] { return std::optional<long long>(); });
    set_pool_hooks({});
    std::ofstream(tmp / "worker.py") << HANGING_BUILD_WORKER;
    Services s;
    fs::path script = tmp / "worker.py";
    s.worker_script = [script] { return script; };
    s.resolve_for_worker = [](const std::string&, const std::string&, const Json&) {
      return ResolvedInterpreter{"/usr/bin/python3", "configured"};
    };
    set_services(s);
  }
  void TearDown() override {
    shutdown_all(std::nullopt, true);
    set_supervised_factory(nullptr);
    set_zudiruz_path_probe(nullptr);
    set_retire_grace_for_tests(SHUTDOWN_JOIN_TIMEOUT);
    set_source_settle_for_tests(2);
    set_prune_pause_for_tests(nullptr);
    set_memory_probe(nullptr);
    reset_for_tests();
    set_services(Services{});
    std::error_code ec;
    fs::remove_all(tmp, ec);
  }
  // Every pool session becomes a FakeSupervised.
  void use_fakes() {
    set_zudiruz_path_probe([] { return std::optional<std::string>("/fake/quorvel-zudiruz"); });
    set_supervised_factory([this](const WorkerOptions& o, const std::map<std::string, std::string>&) {
      auto s = std::make_shared<FakeSupervised>(o);
      std::lock_guard<std::mutex> g(made_mu);
      made.push_back(s);
      return std::static_pointer_cast<WorkerSession>(s);
    });
  }
  AcquireArgs args(const std::string& script, const std::string& entry = "__main__") {
    AcquireArgs a;
    a.script_name = script;
    a.figures_dir = project.string();
    a.entry = entry;
    return a;
  }
  static std::string code_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const WorkerError& e) {
      return e.code();
    }
    return "";
  }
  static void unlease(const SessionPtr& s) { s->lease_until = 0; }
};

// ------------------------------------------------------------------ keys

TEST_F(WorkerPoolTest, KeysSeparateProjectsVariantsAndKeepTheirOrder) {
  fs::create_directories(tmp / "other");
  fs::create_symlink(project, tmp / "link");
  execsetup::RunSelection run("cfg", {"--x"});
  std::vector<std::string> roots{"out"};
  WorkerKey plain = worker_key("fig.py", project.string());
  EXPECT_EQ(plain, (WorkerKey{fs::canonical(project).string(), "fig.py"}));
  // The same folder through a link is the same project.
  EXPECT_EQ(worker_key("fig.py", (tmp / "link").string()), plain);
  EXPECT_NE(worker_key("fig.py", (tmp / "other").string()), plain);
  WorkerKey all = worker_key("fig.py", project.string(), Json{{"sha256", "ab"}}, run, roots);
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[2].size(), 64u);
  EXPECT_EQ(all[3], "run:" + run.key());
  EXPECT_EQ(all[4], execsetup::write_roots_key(roots));
  WorkerKey no_roots = worker_key("fig.py", project.string(), std::nullopt, std::nullopt, std::vector<std::string>{});
  EXPECT_EQ(no_roots.size(), 3u);  // an empty set of roots still gives a segment
  EXPECT_EQ(code_of([&] { worker_key("fig.py", project.string(), Json("text")); }), "artifact_source_unavailable");
  ::setenv("HOME", tmp.c_str(), 1);
  EXPECT_EQ(norm_dir("~/project"), fs::canonical(project).string());
}

TEST_F(WorkerPoolTest, CacheFolderNames) {
  fs::create_directories(tmp / "other");
  EXPECT_NE(cache_digest(project.string()), cache_digest((tmp / "other").string()));
  EXPECT_EQ(cache_digest(project.string()).size(), 8u);
  std::string id = norm_dir(project.string());
  struct Case {
    std::string script, safe;
  } cases[] = {
      {"plots\\a b\\fig.py", "plots_a_b_fig.py"},
      {"dir/", "dir"},
      {"x  &&  y.py", "x_y.py"},
      {"图/曲线.py", "图_曲线.py"},
      {std::string(70, 'a') + ".py", std::string(60, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(cache_slug(id, c.script), cache_digest(project.string()) + "-" + c.safe);
  execsetup::RunSelection run("cfg", {"--x"});
  std::string name = worker_base(project.string(), "f.py", std::nullopt, run, std::vector<std::string>{"a"})
                         .filename()
                         .string();
  EXPECT_EQ(name, cache_slug(id, "f.py") + "-run-" + run.key() + "-" +
                      execsetup::write_roots_key(std::vector<std::string>{"a"}));
}

// -------------------------------------------------------------- capacity

TEST_F(WorkerPoolTest, CapacityFromMemory) {
  const long long GiB = 1024LL * 1024 * 1024;
  EXPECT_EQ(cap_from_available(4 * GiB, 0), 4);
  EXPECT_EQ(cap_from_available(4 * GiB, 2), 5);
  EXPECT_EQ(cap_from_available(2 * GiB, 0), 3);
  EXPECT_EQ(cap_from_available(8 * GiB, 0), 8);
  EXPECT_EQ(cap_from_available(64 * GiB, 0), 8);
  EXPECT_EQ(cap_from_available(std::nullopt, 4), 3);
  EXPECT_EQ(cap_from_available(0, 4), 3);
  EXPECT_EQ(cap_from_available(-5, 0), 3);
}

TEST_F(WorkerPoolTest, CapacityVariableClampsAndFallsBack) {
  const long long GiB = 1024LL * 1024 * 1024;
  set_memory_probe([=] { return std::optional<long long>(6 * GiB); });
  struct Case {
    const char* value;
    int cap;
  } cases[] = {{"0", 1}, {"100", 64}, {" 5 ", 5}, {"-3", 1}, {"abc", 6}, {"", 6}, {"2.5", 6}};
  for (const auto& c : cases) {
    ::setenv(MAX_ALIVE_ENV, c.value, 1);
    reset_capacity_cache();
    EXPECT_EQ(max_alive(), c.cap) << "QUORVEL_MAX_ALIVE=" << c.value;
  }
}

TEST_F(WorkerPoolTest, CapacityHysteresisIgnoresAFallOfOne) {
  const long long GiB = 1024LL * 1024 * 1024;
  std::atomic<long long> mem{6 * GiB};  // 6 sessions
  set_memory_probe([&] { return std::optional<long long>(mem.load()); });
  EXPECT_EQ(max_alive(), 6);
  mem = 5 * GiB;  // 5: still cached
  EXPECT_EQ(max_alive(), 6);
  expire_capacity_cache();
  EXPECT_EQ(max_alive(), 6);  // a fall by one is ignored
  mem = 4 * GiB;
  expire_capacity_cache();
  EXPECT_EQ(max_alive(), 4);
  mem = 7 * GiB;
  expire_capacity_cache();
  EXPECT_EQ(max_alive(), 7);
}

// ----------------------------------------------------------- acquisition

TEST_F(WorkerPoolTest, PurposeScopeIsPerThreadAndRefusesUnknown) {
  EXPECT_EQ(current_purpose(), "foreground");
  {
    AcquirePurpose p(PURPOSE_NEIGHBOUR);
    EXPECT_EQ(current_purpose(), "neighbour");
    std::string other;
    std::thread([&] { other = current_purpose(); }).join();
    EXPECT_EQ(other, "foreground");
  }
  EXPECT_EQ(current_purpose(), "foreground");
  EXPECT_THROW(AcquirePurpose("later"), std::invalid_argument);
}

// The supervisor is told to keep as many sessions as the pool: its capacity
// and every one-shot session open beside it.
TEST_F(WorkerPoolTest, TheSupervisorsSessionLimitFollowsThePoolsCapacity) {
  use_fakes();
  ::setenv(MAX_ALIVE_ENV, "5", 1);
  SessionPtr a = get(args("a.py"));
  EXPECT_EQ(zudiruz_client::session_capacity(), std::optional<long long>(5));
  OneShotArgs o;
  o.script_name = "b.py";
  o.figures_dir = project.string();
  SessionPtr once = one_shot(o);
  EXPECT_EQ(zudiruz_client::session_capacity(), std::optional<long long>(6));
  discard(once);
  EXPECT_EQ(zudiruz_client::session_capacity(), std::optional<long long>(5));
  ::setenv(MAX_ALIVE_ENV, "7", 1);
  unlease(a);
  get(args("a.py"));
  EXPECT_EQ(zudiruz_client::session_capacity(), std::optional<long long>(7));
}

TEST_F(WorkerPoolTest, SimultaneousFirstAcquisitionsShareOneSession) {
  use_fakes();
  std::vector<Acquired> got(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { got[i] = acquire(args("fig.py")); });
  for (auto& t : threads) t.join();
  int created = 0;
  for (const auto& g : got) {
    EXPECT_EQ(g.session, got[0].session);
    created += g.created;
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(made.size(), 1u);
  EXPECT_EQ(alive_count(), 1);
}

TEST_F(WorkerPoolTest, EvictsLeastRecentlyUsedBackgroundOnlyFirstAndSparesLeases) {
  use_fakes();
  ::setenv(MAX_ALIVE_ENV, "2", 1);
  SessionPtr a = get(args("a.py"));
  SessionPtr b;
  {
    AcquirePurpose p(PURPOSE_PREWARM);
    b = get(args("b.py"));  // background-only although younger
  }
  unlease(a);
  unlease(b);
  SessionPtr c = get(args("c.py"));
  EXPECT_TRUE(b->evicted);
  EXPECT_FALSE(a->evicted);
  EXPECT_EQ(peek("b.py", project.string()), nullptr);
  // A foreground use refreshes a and leases it again; with every candidate
  // leased the pool stays above its capacity.
  EXPECT_EQ(get(args("a.py")), a);
  SessionPtr d = get(args("d.py"));
  EXPECT_FALSE(c->evicted);
  EXPECT_EQ(alive_count(), 3);
  // Once the leases ran out, the least recently used goes next.
  unlease(a);
  unlease(c);
  unlease(d);
  get(args("d.py"));
  EXPECT_TRUE(c->evicted);
  EXPECT_FALSE(a->evicted);
  EXPECT_EQ(alive_count(), 2);
  Json h = health_snapshot();
  EXPECT_EQ(h["lru_evictions"], 2);
  EXPECT_EQ(h["sessions_created"], 4);
  EXPECT_EQ(h["max_alive"], 2);
}

TEST_F(WorkerPoolTest, NeighbourRenderIsDeferredWhenItWouldNeedANewSession) {
  use_fakes();
  ::setenv(MAX_ALIVE_ENV, "1", 1);
  SessionPtr a = get(args("a.py"));
  unlease(a);
  AcquirePurpose p(PURPOSE_NEIGHBOUR);
  EXPECT_EQ(code_of([&] { get(args("b.py")); }), "background_render_deferred");
  EXPECT_FALSE(a->evicted);
  EXPECT_EQ(get(args("a.py")), a);  // resident and current: served
  EXPECT_EQ(made.size(), 1u);
}

TEST_F(WorkerPoolTest, RebuildReasonsGiveNewGenerationAndHealthCause) {
  use_fakes();
  SessionPtr first = get(args("fig.py"));
  EXPECT_EQ(get(args("fig.py")), first);
  SessionPtr second = get(args("fig.py", "main"));
  EXPECT_NE(second, first);
  EXPECT_EQ(second->generation, first->generation + 1);
  // A stale supervised session goes through the ledger: its close is
  // confirmed (forced) before a session with the same command line opens.
  EXPECT_EQ(made[0]->kills, 1);
  made[1]->live = false;
  SessionPtr third = get(args("fig.py", "main"));
  EXPECT_EQ(third->generation, first->generation + 2);
  Json ring = health_snapshot()["recent_cold_starts"];
  ASSERT_EQ(ring.size(), 3u);
  EXPECT_EQ(ring[0]["cause"], "new");
  EXPECT_EQ(ring[1]["cause"], "entry_changed");
  EXPECT_EQ(ring[2]["cause"], "dead");
  // An unconfirmed close opens no new session.
  made[2]->confirm = false;
  EXPECT_EQ(code_of([&] { get(args("fig.py")); }), "session_dead");
  EXPECT_EQ(made.size(), 3u);
  EXPECT_EQ(health_snapshot()["pending_retirements"], 1);
}

TEST_F(WorkerPoolTest, AcquisitionTimingsBelongToTheSessionAcquiredHere) {
  use_fakes();
  long long mark = acquire_mark();
  SessionPtr s = get(args("fig.py"));
  Json t = acquire_timings(mark, s);
  EXPECT_TRUE(t.contains("pool_wait_ms"));
  EXPECT_FALSE(t.contains("evict_ms"));
  EXPECT_EQ(acquired_here(s), std::optional<bool>(true));
  // Another thread's acquisition is not this thread's.
  long long mark2 = acquire_mark();
  SessionPtr other;
  std::thread([&] { other = get(args("fig.py")); }).join();
  EXPECT_EQ(other, s);
  EXPECT_EQ(acquire_timings(mark2, s), Json::object());
  EXPECT_EQ(acquire_timings(mark, nullptr), Json::object());
}

TEST_F(WorkerPoolTest, HealthSnapshotDoesNotWaitForAPoolLockHeldByASessionStart) {
  ::setenv(MAX_ALIVE_ENV, "4", 1);
  use_fakes();
  get(args("warm.py"));
  // The next session start blocks inside the factory, under the pool lock,
  // until the test lets it go.
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  set_supervised_factory([&, released](const WorkerOptions& o, const std::map<std::string, std::string>&) {
    entered.set_value();
    released.wait();
    return std::static_pointer_cast<WorkerSession>(std::make_shared<FakeSupervised>(o));
  });
  auto starting = std::async(std::launch::async, [&] { return get(args("cold.py")); });
  entered.get_future().wait();
  Json busy = health_snapshot();
  EXPECT_TRUE(busy["alive"].is_null());
  EXPECT_TRUE(busy["pending_retirements"].is_null());
  EXPECT_EQ(busy["lock_busy"], true);
  // What needs no pool lock is still reported.
  EXPECT_EQ(busy["max_alive"], 4);
  EXPECT_EQ(busy["sessions_created"], 1);
  EXPECT_EQ(busy["recent_cold_starts"].size(), 1u);
  release.set_value();
  ASSERT_NE(starting.get(), nullptr);
  Json free = health_snapshot();
  EXPECT_EQ(free["lock_busy"], false);
  EXPECT_EQ(free["alive"], 2);
  EXPECT_EQ(free["pending_retirements"], 0);
  EXPECT_EQ(free["sessions_created"], 2);
}

// ------------------------------------------------------ retirement ledger

TEST_F(WorkerPoolTest, UnconfirmedCloseKeepsAFencedPlaceholderUntilConfirmed) {
  use_fakes();
  SessionPtr s = get(args("fig.py"));
  auto fake = made[0];
  fake->confirm = false;
  EXPECT_EQ(code_of([&] {
              InvalidateOptions o;
              o.figures_dir = project.string();
              o.force = true;
              invalidate("fig.py", o);
            }),
            "session_dead");
  EXPECT_TRUE(is_fenced(*s));
  EXPECT_EQ(health_snapshot()["pending_retirements"], 1);
  // The next acquisition force-closes it again first; still unconfirmed.
  EXPECT_EQ(code_of([&] { get(args("fig.py")); }), "session_dead");
  EXPECT_EQ(made.size(), 1u);
  EXPECT_FALSE(force_cancel("fig.py", project.string()));
  // Confirmed at last: the placeholder goes and a new session starts.
  fake->confirm = true;
  SessionPtr next = get(args("fig.py"));
  EXPECT_NE(next, s);
  EXPECT_EQ(made.size(), 2u);
  EXPECT_FALSE(is_fenced(*s));
  EXPECT_EQ(health_snapshot()["pending_retirements"], 0);
}

TEST_F(WorkerPoolTest, GracefulRetirementStaysInLedgerUntilTheSupervisorConfirms) {
  use_fakes();
  SessionPtr s = get(args("fig.py"));
  made[0]->confirm = false;
  invalidate_project(project.string());
  EXPECT_EQ(peek("fig.py", project.string()), nullptr);
  for (int i = 0; i < 200 && made[0]->shutdowns == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(health_snapshot()["pending_retirements"], 1);
  // A new session of the key is not opened beside the unconfirmed one.
  EXPECT_EQ(code_of([&] { get(args("fig.py")); }), "session_dead");
  made[0]->confirm = true;
  shutdown_all(project.string(), true);
  EXPECT_EQ(health_snapshot()["pending_retirements"], 0);
}

TEST_F(WorkerPoolTest, SessionsTakenOutOfThePoolAreMarkedRetired) {
  use_fakes();
  SessionPtr s = get(args("fig.py"));
  EXPECT_FALSE(s->retired);
  shutdown_all(project.string(), true);
  EXPECT_TRUE(s->retired);
  SessionPtr next = get(args("fig.py"));
  EXPECT_NE(next, s);
  EXPECT_FALSE(next->retired);
  invalidate_project(project.string());
  EXPECT_TRUE(next->retired);
}

TEST_F(WorkerPoolTest, InvalidationSelectsByProjectRunTargetsAndSparesUnbuilt) {
  use_fakes();
  fs::create_directories(tmp / "other");
  execsetup::RunSelection run("cfg", {"--a"});
  SessionPtr plain = get(args("fig.py"));
  AcquireArgs with_run = args("fig.py");
  with_run.run = run;
  SessionPtr ran = get(with_run);
  AcquireArgs elsewhere = args("fig.py");
  elsewhere.figures_dir = (tmp / "other").string();
  SessionPtr other = get(elsewhere);
  for (auto& s : {plain, ran, other}) s->ensure_built();
  auto targets = invalidation_targets(std::string("fig.py"), project.string());
  EXPECT_EQ(targets.size(), 2u);
  // Only that configuration's session.
  InvalidateOptions only;
  only.figures_dir = project.string();
  only.run = run;
  invalidate("fig.py", only);
  EXPECT_EQ(peek("fig.py", project.string(), run), nullptr);
  EXPECT_EQ(peek("fig.py", project.string()), plain);
  // Targets of an older instance retire nothing.
  SessionPtr replacement = get(with_run);
  InvalidateOptions stale;
  stale.figures_dir = project.string();
  stale.targets = targets;
  invalidate("fig.py", stale);
  EXPECT_EQ(peek("fig.py", project.string(), run), replacement);
  EXPECT_EQ(peek("fig.py", project.string()), nullptr);  // its target matched
  // spare_unbuilt leaves a session awaiting its first build.
  InvalidateOptions spare;
  spare.figures_dir = project.string();
  spare.spare_unbuilt = true;
  invalidate("fig.py", spare);
  EXPECT_EQ(peek("fig.py", project.string(), run), replacement);
  // Without a project folder the script goes in every project.
  invalidate("fig.py");
  EXPECT_EQ(peek("fig.py", (tmp / "other").string()), nullptr);
  EXPECT_EQ(peek("fig.py", project.string(), run), nullptr);
}

TEST_F(WorkerPoolTest, WatcherTargetsSpareASessionThatRunsWhatTheScriptHoldsNow) {
  use_fakes();
  const std::string before = "print('before')\n", after = "print('after')\n";
  auto write = [&](const std::string& text) { std::ofstream(project / "fig.py", std::ios::binary) << text; };
  write(before);
  SessionPtr built = get(args("fig.py"));
  built->ensure_built();
  built->last_build_source_sha256 = core::sha256_hex(before);
  auto targets = invalidation_targets(std::string("fig.py"), project.string());
  InvalidateOptions o;
  o.figures_dir = project.string();
  o.targets = targets;
  o.spare_current_source = true;
  // Changed, then put back before the batch came due: the session is current.
  write(after);
  write(before);
  invalidate("fig.py", o);
  EXPECT_EQ(peek("fig.py", project.string()), built);
  // Changed and left so: it goes.
  write(after);
  invalidate("fig.py", o);
  EXPECT_EQ(peek("fig.py", project.string()), nullptr);
  EXPECT_TRUE(built->retired);
  // A session with no build to compare goes too, whatever the file holds.
  SessionPtr unbuilt = get(args("fig.py"));
  o.targets = invalidation_targets(std::string("fig.py"), project.string());
  invalidate("fig.py", o);
  EXPECT_EQ(peek("fig.py", project.string()), nullptr);
  EXPECT_TRUE(unbuilt->retired);
}

// An edit that keeps the script's size and modification time, as `touch -r`,
// `cp -p`, unpackers and sync tools leave it, or as a file system with whole
// seconds leaves two edits in one second, is still seen by the next
// acquisition; a script left as it is keeps its session.
TEST_F(WorkerPoolTest, AnEditThatKeepsSizeAndFileTimesIsSeen) {
  use_fakes();
  const fs::path file = project / "fig.py";
  const std::string before = "print('before')\n", after = "print('after!')\n";
  ASSERT_EQ(before.size(), after.size());
  auto write = [&](const std::string& text) { std::ofstream(file, std::ios::binary | std::ios::trunc) << text; };
  auto stat_of = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    return st;
  };
  // Puts back the access and modification times a stat had, to the
  // nanosecond (what `touch -r` with that file as reference does).
  auto keep_times = [&](const struct stat& st) {
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  };
  // A reference file with the script's present times, for `touch -r`.
  auto reference = [&] {
    const fs::path ref = tmp / "reference";
    fs::copy_file(file, ref, fs::copy_options::overwrite_existing);
    const struct stat st = stat_of();
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    EXPECT_EQ(::utimensat(AT_FDCWD, ref.c_str(), times, 0), 0);
    return ref;
  };
  struct Case {
    const char* name;
    double settle;  // how old file times must be before their stat is trusted
    bool via_touch;
  };
  for (const Case& c : {Case{"times forced back, stat trusted at once", 0, false},
                        Case{"touch -r, stat trusted at once", 0, true},
                        Case{"times forced back, stat not yet settled", 3600, false}}) {
    SCOPED_TRACE(c.name);
    set_source_settle_for_tests(c.settle);
    write(before);
    SessionPtr built = get(args("fig.py"));
    built->ensure_built();
    built->last_build_source_sha256 = core::sha256_hex(before);
    // Unchanged: the same session, and its stat is now on record.
    EXPECT_EQ(get(args("fig.py")), built);
    EXPECT_EQ(get(args("fig.py")), built);
    const struct stat old = stat_of();
    const fs::path ref = reference();
    write(after);
    if (c.via_touch) {
      ASSERT_EQ(std::system(("touch -r '" + ref.string() + "' '" + file.string() + "'").c_str()), 0);
    } else {
      keep_times(old);
    }
    const struct stat now = stat_of();
    ASSERT_EQ(now.st_size, old.st_size);
    ASSERT_EQ(now.st_mtim.tv_sec, old.st_mtim.tv_sec);
    ASSERT_EQ(now.st_mtim.tv_nsec, old.st_mtim.tv_nsec);
    SessionPtr next = get(args("fig.py"));
    EXPECT_NE(next, built);
    EXPECT_FALSE(built->alive());
    // The new session's build ran the new bytes: it stays.
    next->ensure_built();
    next->last_build_source_sha256 = core::sha256_hex(after);
    EXPECT_EQ(get(args("fig.py")), next);
    invalidate("fig.py");
  }
}

// -------------------------------------- stale sessions outside the lock

TEST_F(WorkerPoolTest, StaleDirectSessionIsShutDownWithoutHoldingThePool) {
  set_retire_grace_for_tests(2);
  SessionPtr old = get(args("slow.py"));
  ASSERT_EQ(std::string(old->control_plane()), "python");
  long long pid = *old->child_pid();
  // A build that never ends holds the old session's request lock.
  auto building = std::async(std::launch::async, [&] { return code_of([&] { old->ensure_built(); }); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::atomic<bool> rebuilt{false};
  auto rebuild = std::async(std::launch::async, [&] {
    SessionPtr s = get(args("slow.py", "main"));  // entry changed: stale
    rebuilt = true;
    return s;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Another script is served while the stale one is still shutting down.
  SessionPtr other = get(args("other.py"));
  EXPECT_FALSE(rebuilt.load());
  EXPECT_NE(other, nullptr);
  SessionPtr fresh = rebuild.get();
  // The old process was gone before the new one started in its folder.
  EXPECT_NE(core::pid_alive(pid), std::optional<bool>(true));
  EXPECT_EQ(fresh->generation, old->generation + 1);
  EXPECT_EQ(fresh->base, old->base);
  EXPECT_EQ(building.get(), "session_dead");
}

// --------------------------------------------------------------- prune

class PruneTest : public WorkerPoolTest {
 protected:
  fs::path root() { return engine_cache_dir(); }
  void make_dirs(int n, const std::string& prefix, int start_age_s = 100000) {
    for (int i = 0; i < n; ++i) {
      fs::path d = root() / (prefix + std::to_string(100 + i));
      fs::create_directories(d);
      std::ofstream(d / "worker.log") << "x";
      fs::last_write_time(d, fs::file_time_type::clock::now() - std::chrono::seconds(start_age_s - i * 10));
    }
  }
  std::set<std::string> names() {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(root())) out.insert(e.path().filename().string());
    return out;
  }
};

TEST_F(PruneTest, FolderBudgetRemovesTheOldestIdleOnes) {
  make_dirs(45, "idle-");
  EXPECT_EQ(prune_engine_cache(), 5);
  auto left = names();
  EXPECT_EQ(left.size(), 40u);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(left.count("idle-" + std::to_string(100 + i)));
  for (const auto& n : left) EXPECT_NE(n.rfind(".trash-", 0), 0u) << n;
}

TEST_F(PruneTest, BusyFoldersCountButAreNeverRemoved) {
  use_fakes();
  make_dirs(40, "idle-");
  std::vector<SessionPtr> busy;
  for (const char* s : {"a.py", "b.py", "c.py"}) busy.push_back(get(args(s)));
  // A busy folder far above the byte budget does not make idle ones go.
  std::ofstream(busy[0]->base / "big.bin") << std::string(4096, 'x');
  EXPECT_EQ(prune_engine_cache(1LL << 40, 43), 0);
  EXPECT_EQ(prune_engine_cache(100, 43), 0);
  // Idle bytes (one per folder) over the budget: the oldest go.
  EXPECT_EQ(prune_engine_cache(10, 43), 30);
  for (const auto& s : busy) EXPECT_TRUE(fs::exists(s->out_dir));
}

TEST_F(PruneTest, FolderTakenByAStartingSessionDuringThePruneIsKept) {
  use_fakes();
  // The chosen victim is the folder the next session of fig.py will use.
  fs::path target = worker_base(project.string(), "fig.py");
  fs::create_directories(target);
  fs::last_write_time(target, fs::file_time_type::clock::now() - std::chrono::hours(100));
  make_dirs(40, "idle-", 1000);
  SessionPtr started;
  set_prune_pause_for_tests([&] {
    if (!started) started = get(args("fig.py"));
  });
  int removed = prune_engine_cache();
  // The one chosen became busy: it is kept and still counts, so the next
  // oldest idle folder goes in its place and the budget holds.
  EXPECT_EQ(removed, 1);
  EXPECT_FALSE(fs::exists(root() / "idle-100"));
  EXPECT_TRUE(fs::exists(root() / "idle-101"));
  EXPECT_EQ(names().size(), 40u);
  ASSERT_NE(started, nullptr);
  EXPECT_EQ(started->base, target);
  EXPECT_TRUE(fs::exists(started->out_dir));
  // Leftover trash of an earlier run is removed.
  fs::create_directories(root() / ".trash-dead-beef");
  set_prune_pause_for_tests(nullptr);
  prune_engine_cache();
  EXPECT_FALSE(fs::exists(root() / ".trash-dead-beef"));
}

TEST_F(WorkerPoolTest, OneShotRefusesIsolationWithWriteRootsAndLeavesNoFolder) {
  OneShotArgs a;
  a.script_name = "fig.py";
  a.figures_dir = project.string();
  a.isolate_writes = std::vector<std::string>{"x.pdf"};
  a.write_roots = std::vector<std::string>{"out"};
  EXPECT_THROW(one_shot(a), std::invalid_argument);
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(engine_cache_dir(), ec))
    EXPECT_NE(e.path().filename().string().rfind("_replay-", 0), 0u);
}

// --------------------------------------------------------------- prewarm

TEST_F(WorkerPoolTest, PrewarmerAnswers) {
  Prewarmer p;
  std::promise<void> release;
  auto gate = release.get_future().share();
  EXPECT_EQ(p.request("proj", "a.pdf", [gate] { gate.wait(); }, 0, 3), PREWARM_STARTED);
  EXPECT_EQ(p.request("proj", "a.pdf", [] {}, 0, 3), PREWARM_ALREADY);
  EXPECT_EQ(p.request("proj", "b.pdf", [] {}, 0, 3), PREWARM_BUSY);
  release.set_value();
  p.join();
  EXPECT_EQ(p.request("proj", "c.pdf", [] {}, 3, 3), PREWARM_POOL_FULL);
  {
    Prewarmer::Foreground fg(p);
    EXPECT_EQ(p.request("proj", "c.pdf", [] {}, 0, 3), PREWARM_FOREGROUND);
  }
  EXPECT_EQ(p.request("proj", "c.pdf", [] { throw std::runtime_error("boom"); }, 0, 3), PREWARM_STARTED);
  p.join();
  EXPECT_EQ(p.request("proj", "c.pdf", [] {}, 0, 3), PREWARM_ALREADY);  // a failure stays attempted
}

TEST_F(WorkerPoolTest, PrewarmNeedingAnEnvironmentDecisionStartsNothing) {
  use_fakes();
  int id = register_environment_decider([](const std::string&, const std::string&) { return Json::object(); });
  EXPECT_EQ(code_of([&] { prewarm(args("fig.py")); }), "prewarm_environment_needs_decision");
  EXPECT_TRUE(made.empty());
  int noop = register_environment_noop_check([](const std::string&, const std::string&) { return true; });
  EXPECT_NE(prewarm(args("fig.py")), nullptr);
  unregister_hook(id);
  unregister_hook(noop);
}

}  // namespace
}  // namespace quorvel::pool

// Opening and closing projects: one opening per folder however many callers
// race for it, where the default project goes, a read-only folder that opens
// with its draft in memory, and the numbered project.error events as the
// events stream delivers them.
#include "core/json.h"
#include "quorvel/project/open/project_refresh.h"
#include "quorvel/project/registry/registry.h"
#include "quorvel/base/config.h"
#include "quorvel/base/testenv.h"
#include "quorvel/http/app.h"
#include "quorvel/project/open/context.h"
#include "quorvel/http/errors.h"
#include "quorvel/http/events.h"
#include "quorvel/project/open/projects.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <latch>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;
using namespace quorvel;
using namespace quorvel::http;
using quorvel::core::Json;

namespace {

// Gives the text of a Python script whose main() plots one line and saves it under the given name.
// The name is pasted into a Python string literal as it is, so it must hold no quote or backslash.
std::string script_saving(const std::string& file) {
  return "import matplotlib.pyplot as plt\n\n\ndef main():\n    fig, ax = plt.subplots()\n    ax.plot([1, 2])\n"
         "    fig.savefig(\"" + file + "\")\n";
}

// The fixture for tests that open folders. It replaces the watcher hooks with recorders, so a test
// can count starts and stops, slow a start down or make it fail. The hooks and the project table
// are shared by the whole process, hence the resetting at both ends of a test.
class OpenProjects : public quorvel::testing::TempFolders {
 protected:
  // The table is cleared so that no default project from an earlier test decides where this one's
  // default goes. Hooks not assigned here stay empty.
  void SetUp() override {
    TempFolders::SetUp();
    ProjectTable::instance().clear();
    LifecycleHooks h;
    h.start_watcher = [this](const ProjectPtr& ctx, const WatchSink&,
                             const std::shared_ptr<const project_refresh::AssetScan>& primed) {
      {
        // The records are made before the delay and the throw below, so a start that fails still
        // counts in started_. The inner block frees the lock before the sleep; holding it would
        // stall other openers and the stop recorder.
        std::lock_guard<std::mutex> g(mu_);
        started_.push_back(ctx->path);
        primed_.push_back(primed);
        // Sampled at the moment of the start, because a look at the folder after open_project
        // returns could not tell whether the export folder came before the watcher.
        export_dir_before_watch_.push_back(fs::is_directory(config::project_store_dir(ctx->path) / "export"));
      }
      if (watcher_delay_.count()) std::this_thread::sleep_for(watcher_delay_);
      if (watcher_fails_) throw std::runtime_error("watcher refused");
    };
    h.stop_watcher = [this](const fs::path& root) {
      std::lock_guard<std::mutex> g(mu_);
      stopped_.push_back(root);
    };
    set_lifecycle_hooks(h);
  }
  // The order matters: projects are closed while the recorders still point at a live fixture, and
  // the hooks, which captured `this`, are emptied before the fixture is destroyed.
  void TearDown() override {
    reset_projects(false);
    set_lifecycle_hooks(LifecycleHooks{});
    TempFolders::TearDown();
  }
  // A project folder with one plotting script per file name given.
  fs::path folder(const std::string& name, const std::vector<std::string>& saves = {"fig.pdf"}) {
    fs::path dir = root_ / name;
    fs::create_directories(dir);
    int n = 0;
    // Scripts are numbered in the order of the names given: {"a.pdf", "b.pdf"} writes s0.py saving
    // a.pdf and s1.py saving b.pdf. The unnamed stream closes at the end of the statement, so the
    // text is on disk before the folder is opened.
    for (const auto& file : saves) std::ofstream(dir / ("s" + std::to_string(n++) + ".py")) << script_saving(file);
    // Resolved, so that it compares equal to the paths the hooks record even when the temporary
    // root is reached through a symlink.
    return fs::weakly_canonical(dir);
  }
  std::optional<std::string> default_id() { return ProjectTable::instance().default_id(); }
  // The path at the head of the recent list, or an empty text when the list is empty.
  std::string recent_top() {
    Json recent = config::recent_projects();
    return recent.empty() ? std::string() : recent[0]["path"].get<std::string>();
  }
  // Guards the vectors the hooks fill, which may happen on several opener threads. The tests read
  // them without the lock, after joining their threads.
  std::mutex mu_;
  std::vector<fs::path> started_, stopped_;
  // One entry per watcher start; a null pointer stands for a start that was handed no asset walk.
  std::vector<std::shared_ptr<const project_refresh::AssetScan>> primed_;
  std::vector<bool> export_dir_before_watch_;
  // A plain field, so a test sets it while no opener thread is running.
  std::chrono::milliseconds watcher_delay_{0};
  std::atomic<bool> watcher_fails_{false};
};

TEST_F(OpenProjects, RacingOpeningsOfOneFolderShareOneOpening) {
  const fs::path dir = folder("figs");
  // The opener stays inside its watcher start for a while, so that the
  // others find its opening in progress rather than the finished project.
  watcher_delay_ = std::chrono::milliseconds(300);
  constexpr int N = 8;
  // Holds the threads until the eighth has arrived, then frees them together, so the openings
  // overlap instead of following one another.
  std::latch go(N);
  std::vector<Json> answers(N);
  // Each thread writes its own slot, so no lock is needed. An empty text means that the caller got
  // an answer.
  std::vector<std::string> failures(N);
  std::vector<std::thread> threads;
  for (int i = 0; i < N; ++i)
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      try {
        answers[i] = open_project(dir.string());
      } catch (const std::exception& e) {
        // The error is kept for the main thread to check; an exception leaving a thread's function
        // would end the process.
        failures[i] = e.what();
      }
    });
  for (auto& t : threads) t.join();
  int first = 0;
  for (int i = 0; i < N; ++i) {
    // Stops the test here, since the answer of a failed caller is still null and reading `reused`
    // from it as a bool would throw.
    ASSERT_EQ(failures[i], "") << "caller " << i;
    EXPECT_EQ(answers[i]["id"], project_id(dir)) << "caller " << i;
    // The opener may have read a draft that another caller wrote first, so
    // only the reused answers have a fixed `drafted`.
    if (!answers[i]["reused"].get<bool>()) {
      ++first;
    } else {
      EXPECT_FALSE(answers[i]["drafted"].get<bool>()) << "caller " << i;
      EXPECT_EQ(answers[i]["conflicts"], Json::array()) << "caller " << i;
    }
  }
  EXPECT_EQ(first, 1) << "exactly one caller opened the project";
  EXPECT_EQ(started_, std::vector<fs::path>{dir}) << "one watcher";
  EXPECT_EQ(ProjectTable::instance().snapshot().size(), 1u);
  EXPECT_EQ(default_id(), project_id(dir));
  // The drafts the callers wrote at the same time left one readable registry.
  auto reg = registry::open_registry(dir);
  // The folder holds one script, s0.py, so more entries would mean that the racing drafts had been
  // added together.
  EXPECT_EQ(reg->all_scripts().size(), 1u);
}

TEST_F(OpenProjects, AFailedOpeningFailsItsWaitersAndLeavesNothingOpen) {
  const fs::path dir = folder("figs");
  watcher_delay_ = std::chrono::milliseconds(300);
  watcher_fails_ = true;
  constexpr int N = 4;
  std::latch go(N);
  std::vector<std::string> failures(N);
  std::vector<std::thread> threads;
  for (int i = 0; i < N; ++i)
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      try {
        open_project(dir.string());
        // Marks an opening that wrongly succeeded; it matches neither of the two accepted texts
        // below.
        failures[i] = "opened";
      } catch (const std::exception& e) {
        failures[i] = e.what();
      }
    });
  for (auto& t : threads) t.join();
  // An opener reports the watcher's error (a caller that came late, after
  // the failure, opens anew and fails likewise); a caller that waited for an
  // opener learns that the opening failed; none sees the project open.
  const auto openers = std::count(failures.begin(), failures.end(), "watcher refused");
  EXPECT_GE(openers, 1) << ::testing::PrintToString(failures);
  for (const auto& f : failures)
    EXPECT_TRUE(f == "watcher refused" || f == "项目打开失败或已关闭，请重新打开") << f;
  // With one opener and three waiters, failures holds "watcher refused" once and the other text
  // three times, while started_ and stopped_ hold the folder once. A late caller that opens anew
  // adds one to all three counts.
  EXPECT_EQ(static_cast<long>(started_.size()), openers);
  EXPECT_EQ(stopped_, std::vector<fs::path>(openers, dir)) << "each half-started watcher is stopped";
  EXPECT_TRUE(ProjectTable::instance().snapshot().empty());
  EXPECT_FALSE(default_id());
  // Nothing of the failed opening is left in the way of the next one.
  watcher_fails_ = false;
  watcher_delay_ = std::chrono::milliseconds(0);
  // `reused` must be false: a leftover table entry would answer true, and a leftover opening in
  // progress would leave this call waiting or failing.
  Json r = open_project(dir.string());
  EXPECT_EQ(r["reused"], false);
  EXPECT_EQ(default_id(), project_id(dir));
}

TEST_F(OpenProjects, TheDefaultFollowsMakeDefaultAndMovesOnAtClose) {
  const fs::path a = folder("a"), b = folder("b"), c = folder("c");
  const std::string A = project_id(a), B = project_id(b), C = project_id(c);
  // One opening or closing and what must hold after it. The steps share one table, so each starts
  // from the state the previous one left and their order cannot be changed freely.
  struct Step {
    const char* what;
    const char* op;  // "open" or "close"
    fs::path path;
    bool make_default;
    std::optional<std::string> default_after;
    bool answer;  // open: reused; close: whether it was open
  };
  // The default goes a, a, a, b, b, then a once b closes, because a was opened before c. Closing a
  // passes it to c, and closing c leaves none.
  const std::vector<Step> steps = {
      {"without a default, an opening for one tab still sets it", "open", a, false, A, false},
      {"another project for one tab leaves the default", "open", b, false, A, false},
      {"reopening for one tab leaves the default", "open", b, false, A, true},
      {"reopening as default moves it", "open", b, true, B, true},
      {"a third project for one tab", "open", c, false, B, false},
      {"closing the default gives it to the earliest opened of the others", "close", b, false, A, true},
      {"closing an unknown id changes nothing", "close", root_ / "never", false, A, false},
      {"closing the default again", "close", a, false, C, true},
      {"closing the last project leaves none", "close", c, false, std::nullopt, true},
      {"closing it twice", "close", c, false, std::nullopt, false},
  };
  for (const auto& s : steps) {
    // Made a std::string to compare the characters; comparing two const char pointers would
    // compare addresses.
    if (std::string(s.op) == "open") {
      Json r = open_project(s.path.string(), s.make_default);
      EXPECT_EQ(r["reused"], s.answer) << s.what;
      EXPECT_EQ(recent_top(), s.path.string()) << s.what << ": an opening moves the folder to the top of the recent list";
    } else {
      EXPECT_EQ(close_project(project_id(s.path)), s.answer) << s.what;
    }
    EXPECT_EQ(default_id(), s.default_after) << s.what;
  }
  EXPECT_FALSE(default_project_path());
  // Five closings give three stops: the unknown folder and the second closing of c reach no
  // watcher.
  EXPECT_EQ(stopped_, (std::vector<fs::path>{b, a, c})) << "each close stops its project's watcher once";
}

// Makes a folder unwritable for this process: its modes for an ordinary
// user; the immutable attribute for root, whom modes do not stop. Answers
// false when neither is possible here.
bool make_read_only(const fs::path& dir) {
  // Mode 0555 keeps reading and entering allowed but forbids creating entries, which is what
  // writing a new registry file needs.
  if (::geteuid() != 0) return ::chmod(dir.c_str(), 0555) == 0;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  int flags = 0;
  // The present flags are read first, so that setting the immutable one keeps the others.
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags |= FS_IMMUTABLE_FL;
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  // Asks for the effect as well: the folder counts as read-only when the flag was set and write
  // access is really refused.
  return ok && ::access(dir.c_str(), W_OK) != 0;
}

// Undoes make_read_only by the same choice of user. It must run before the temporary folder is
// removed, since entries of an immutable or unwritable folder cannot be deleted. Failures are not
// reported.
void make_writable(const fs::path& dir) {
  if (::geteuid() != 0) {
    ::chmod(dir.c_str(), 0755);
    return;
  }
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  int flags = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
    flags &= ~FS_IMMUTABLE_FL;
    ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  }
  ::close(fd);
}

TEST_F(OpenProjects, AReadOnlyFolderOpensWithItsDraftInMemory) {
  // Two figures claimed twice each; the script names put the later stem first.
  const fs::path dir = folder("readonly", {"zeta.pdf", "zeta.pdf", "alpha.pdf", "alpha.pdf", "solo.pdf"});
  if (!make_read_only(dir)) GTEST_SKIP() << "this file system cannot make a folder read-only";
  Json r;
  try {
    r = open_project(dir.string());
  } catch (const std::exception& e) {
    // The folder is restored before FAIL, which leaves the test function at once.
    make_writable(dir);
    FAIL() << e.what();
  }
  // Restored before the checks, because a failing ASSERT would return and leave the folder locked.
  make_writable(dir);
  EXPECT_EQ(r["drafted"], true);
  EXPECT_EQ(r["reused"], false);
  EXPECT_EQ(r["writable"], false);
  // s0.py and s1.py both save zeta.pdf, s2.py and s3.py both save alpha.pdf, so the stems are met
  // as zeta, alpha and must be answered sorted. solo, saved by s4.py alone, is no conflict.
  EXPECT_EQ(r["conflicts"], Json::parse(R"(["alpha", "zeta"])"));
  EXPECT_FALSE(registry::existing_registry_path(dir)) << "nothing was written";
  auto ctx = ProjectTable::instance().get(r["id"].get<std::string>());
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->registry->source(), "<memory>");
  EXPECT_TRUE(ctx->registry->for_stem("solo")) << "the uncontested figure is registered";
  // The inventory keys figures by the registry on disk, which this one is
  // not: the watcher walks on its own.
  ASSERT_EQ(primed_.size(), 1u);
  EXPECT_FALSE(primed_[0]);
}

// One walk of the assets seeds the refresh's inventory and primes the
// watcher, with a drafted registry and with one already on disk; the
// exports folder is there before the watcher starts, so that its making is
// no change the watcher sees.
TEST_F(OpenProjects, OneAssetWalkSeedsTheInventoryAndPrimesTheWatcher) {
  // Turns an inventory into sorted text rows, so two inventories compare by content whatever order
  // they iterate in, and a mismatch prints readably.
  auto rows = [](const project_refresh::AssetInventory& inv) {
    std::vector<std::string> out;
    for (const auto& [id, st] : inv)
      out.push_back(id + " " + st.kind + " " + std::to_string(st.size) + " " + std::to_string(st.mtime_ns));
    std::sort(out.begin(), out.end());
    return out;
  };
  for (bool drafted : {true, false}) {
    const fs::path dir = folder(drafted ? "drafted" : "registered", {"fig.pdf"});
    // Five files give three ids: fig.png is left out beside fig.pdf of the same stem, and
    // _cache/skip.pdf is not listed. Each file contains its own name, so sizes differ with the
    // name's length, such as 7 bytes for fig.pdf and 9 for sub/b.png.
    for (const char* f : {"fig.pdf", "fig.png", "sub/b.png", "c.svg", "_cache/skip.pdf"}) {
      fs::create_directories((dir / f).parent_path());
      std::ofstream(dir / f) << f;
    }
    // A registry without scripts is enough to make the opening read it instead of drafting one.
    if (!drafted) std::ofstream(dir / registry::REGISTRY_NAME) << R"({"version": 1, "scripts": {}})";
    const Json r = open_project(dir.string());
    EXPECT_EQ(r["drafted"], drafted);
    ASSERT_EQ(primed_.size(), 1u);
    ASSERT_TRUE(primed_[0]) << drafted;
    // Refers into the object held by primed_[0], so it must not be used after primed_ is cleared
    // below.
    const project_refresh::AssetScan& scan = *primed_[0];
    EXPECT_EQ(scan.ids, (std::vector<std::string>{"c.svg", "fig.pdf", "sub/b.png"})) << drafted;
    // The folder times are keyed by project-relative path, the empty key being the project folder
    // itself.
    EXPECT_EQ(scan.folder_times.count(""), 1u);
    EXPECT_EQ(scan.folder_times.count("sub"), 1u);
    EXPECT_EQ(export_dir_before_watch_, std::vector<bool>{true});
    const auto state = project_refresh::state_of(r["id"].get<std::string>());
    ASSERT_TRUE(state->assets);
    // The inventory kept by the opening is compared with a fresh walk of the disk and, next, with
    // one built from the watcher's scan, so all three must agree in kind, size and modification
    // time.
    EXPECT_EQ(rows(*state->assets), rows(project_refresh::asset_inventory(dir))) << drafted;
    EXPECT_EQ(rows(*state->assets), rows(project_refresh::asset_inventory(scan))) << drafted;
    close_project(r["id"].get<std::string>(), false);
    // Emptied so that index 0 and the size checks speak of the second round's opening.
    primed_.clear();
    export_dir_before_watch_.clear();
  }
}

// A real application with the events stream on a loopback port, and one
// reader that collects every frame it delivers.
class EventTap {
 public:
  // The handlers and the stream are installed before the server starts. Port 0 lets the system
  // choose a free port, which bind returns for the reader to connect to.
  EventTap() {
    install_error_handlers(app_);
    install_events(app_);
    port_ = app_.bind("127.0.0.1", 0);
    server_ = std::thread([this] { app_.serve(); });
    reader_ = std::thread([this] {
      httplib::Client c("127.0.0.1", port_);
      c.set_read_timeout(60, 0);
      // Get stays in this callback's loop for as long as the stream lasts; returning false makes
      // the client give up the transfer.
      c.Get("/api/events", [this](const char* d, size_t n) {
        std::lock_guard<std::mutex> g(mu_);
        seen_.append(d, n);
        return !stop_;
      });
    });
    // Waits until the reader's stream is open, since an event published earlier could be missed.
    // After 30 seconds it goes on, and the missing marker then fails the test.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (open_stream_count() < 1 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // stop_ alone is seen when the next bytes arrive, so the streams are closed too, which ends a
  // quiet read. Both threads must be joined before their members are destroyed, or the process
  // would terminate.
  ~EventTap() {
    {
      std::lock_guard<std::mutex> g(mu_);
      stop_ = true;
    }
    close_all_streams();
    app_.stop();
    server_.join();
    reader_.join();
  }
  // Publishes a marker and answers the data of every `name` event delivered
  // before it, in stream order.
  std::vector<Json> events_until_mark(const std::string& name) {
    // A new number for each call: seen_ keeps all text since the start, so a repeated marker would
    // be found at once. For the same reason the answer covers all events so far, not those since
    // the last call.
    const std::string mark = "test.mark." + std::to_string(++marks_);
    sse_publish(mark, Json::object());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string text;
    for (;;) {
      {
        std::lock_guard<std::mutex> g(mu_);
        // Copied under the lock and searched outside it, so the reader can go on appending.
        text = seen_;
      }
      // The line break is part of the search, so test.mark.1 is not found inside test.mark.10.
      if (text.find("event: " + mark + "\n") != std::string::npos || std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // EXPECT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_NE(text.find("event: " + mark + "\n"), std::string::npos) << "the marker never arrived";
    std::vector<Json> out;
    const std::string head = "event: " + name + "\ndata: ";
    // Takes the text from behind "data: " to the next line break as one JSON value, so it relies
    // on the data following its event line directly and filling a single line.
    for (size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
      size_t start = at + head.size();
      out.push_back(Json::parse(text.substr(start, text.find('\n', start) - start)));
    }
    return out;
  }

 private:
  App app_;
  int port_ = 0;
  std::thread server_, reader_;
  std::mutex mu_;
  // seen_ and stop_ are shared with the reader thread and guarded by mu_; marks_ belongs to the
  // thread that calls events_until_mark.
  std::string seen_;
  bool stop_ = false;
  int marks_ = 0;
};

TEST(ProjectErrors, EventsFromTwoThreadsArriveInTheOrderOfTheirNumbers) {
  EventTap tap;
  // One thread publishes as a request would, the other as a project's
  // watcher does through its sink.
  auto watched = std::make_shared<ProjectCtx>();
  // The context is not in the project table; this id is what marks the sink's events in the
  // stream.
  watched->id = "bbbbbbbbbbbb";
  const WatchSink sink = watch_sink(watched);
  constexpr int PER_THREAD = 60;  // both threads' events fit the stream's queue
  std::latch go(2);
  std::thread a([&] {
    go.arrive_and_wait();
    for (int i = 0; i < PER_THREAD; ++i)
      publish_project_error(Json{{"pj", "aaaaaaaaaaaa"}, {"reason", "manual"}, {"code", "registry_reload_failed"},
                                 {"params", Json::object()}});
  });
  std::thread b([&] {
    go.arrive_and_wait();
    for (int i = 0; i < PER_THREAD; ++i)
      sink.error(i % 2 ? Error("scan_failed", "扫描失败: x", 400, Json{{"reason", "x"}}) : Error("scan_failed", "扫描失败"));
  });
  a.join();
  b.join();
  auto events = tap.events_until_mark("project.error");
  ASSERT_EQ(events.size(), 2u * PER_THREAD);
  // Numbers must rise strictly but need not be consecutive, so the check does not depend on where
  // the count began.
  for (size_t i = 1; i < events.size(); ++i)
    ASSERT_GT(events[i]["seq"].get<long long>(), events[i - 1]["seq"].get<long long>()) << "event " << i;
  std::vector<Json> from_watcher;
  for (auto e : events)
    if (e["pj"] == watched->id) {
      // The number depends on how the threads interleaved, so it is dropped from this copy before
      // whole payloads are compared.
      e.erase("seq");
      from_watcher.push_back(e);
    }
  ASSERT_EQ(from_watcher.size(), static_cast<size_t>(PER_THREAD));
  // Index 0 is an even turn, whose error has no parameters, and index 1 an odd one with reason x.
  // Equality of the whole object also shows that the error's message and its 400 are not sent.
  EXPECT_EQ(from_watcher[0], (Json{{"pj", watched->id}, {"reason", "watcher"}, {"code", "scan_failed"},
                                   {"params", Json::object()}}));
  EXPECT_EQ(from_watcher[1], (Json{{"pj", watched->id}, {"reason", "watcher"}, {"code", "scan_failed"},
                                   {"params", {{"reason", "x"}}}}));
}

TEST_F(OpenProjects, OneRecoveryFollowsARefreshFailureThatWentAway) {
  const fs::path dir = folder("figs");
  Json opened = open_project(dir.string());
  auto ctx = ProjectTable::instance().get(opened["id"].get<std::string>());
  ASSERT_TRUE(ctx);
  // Relies on the opening having written its draft to disk, which it can do in this writable
  // folder.
  const fs::path registry_file = *registry::existing_registry_path(dir);
  // Kept for the whole test, as a step below points into this text.
  const std::string good = [&] {
    std::ifstream in(registry_file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  EventTap tap;
  auto refresh = [&](bool publish) {
    // The fields in order: reason, no static merge, no list of changed paths, and whether to
    // publish.
    return refresh_project(ctx, RefreshArgs{"manual", false, std::nullopt, publish});
  };
  struct Step {
    const char* what;
    const char* registry;  // the registry file's text before the refresh
    bool publish;
    bool fails;
    int recoveries;  // project.error recoveries delivered so far
  };
  // Two failures in a row lead to one recovery. The silent success in the fourth step must leave
  // it pending, so that the fifth, which refreshes the same good file, delivers it and the sixth
  // adds nothing.
  const std::vector<Step> steps = {
      {"a healthy project", nullptr, true, false, 0},
      {"a broken registry", "{not json", true, true, 0},
      {"still broken", "{not json", true, true, 0},
      {"fixed, but the refresh does not publish", good.c_str(), false, false, 0},
      {"the first publishing success", nullptr, true, false, 1},
      {"later successes", nullptr, true, false, 1},
  };
  for (const auto& s : steps) {
    // A null text keeps the file as the previous step left it. The stream closes at the end of the
    // statement, so the refresh reads the complete text.
    if (s.registry) std::ofstream(registry_file, std::ios::trunc) << s.registry;
    if (s.fails) {
      EXPECT_THROW(refresh(s.publish), project_refresh::RefreshError) << s.what;
    } else {
      EXPECT_NO_THROW(refresh(s.publish)) << s.what;
    }
    auto events = tap.events_until_mark("project.error");
    ASSERT_EQ(static_cast<int>(events.size()), s.recoveries) << s.what;
  }
  Json recovery = tap.events_until_mark("project.error").at(0);
  ASSERT_TRUE(recovery.contains("seq"));
  recovery.erase("seq");
  EXPECT_EQ(recovery, (Json{{"pj", ctx->id}, {"reason", "manual"}, {"code", ""}, {"params", Json::object()},
                            {"recovered", true}}));
}

TEST_F(OpenProjects, FolderPublishersReachEachOpenProjectAtTheFolder) {
  const fs::path a = folder("alpha"), b = folder("beta");
  const std::string id_a = open_project(a.string())["id"], id_b = open_project(b.string())["id"];
  fs::create_directory_symlink(a, root_ / "alias");
  EXPECT_EQ(project_ids_at(root_ / "alias"), std::vector<std::string>{id_a});
  // The folder is spelled with dots and a step up and back, which must resolve to beta itself.
  EXPECT_EQ(project_ids_at(b / "." / ".." / "beta"), std::vector<std::string>{id_b});
  EXPECT_TRUE(project_ids_at(root_ / "nowhere").empty());
  EXPECT_FALSE(has_script_input_answerer(a));

  EventTap tap;
  // The data carries a `pj` of its own; the id of the project at the folder must win over "stale".
  publish_script_input("script_input.asked", root_ / "alias", Json{{"question", "n?"}, {"pj", "stale"}});
  publish_script_input("script_input.asked", root_ / "nowhere", Json{{"question", "lost"}});
  // The label is a number, not a text, and python_version is absent; both must arrive as empty
  // texts.
  publish_user_environment_adopted(b, Json{{"id", "env-1"}, {"source", "conda"}, {"label", 7}});
  publish_user_environment_adopted(root_ / "nowhere", Json{{"id", "env-2"}});
  auto asked = tap.events_until_mark("script_input.asked");
  ASSERT_EQ(asked.size(), 1u);
  // Comparing the dumped text covers the order of the fields as well as their values.
  EXPECT_EQ(core::dump_compact(asked[0]), core::dump_compact(Json{{"pj", id_a}, {"question", "n?"}}));
  auto adopted = tap.events_until_mark("engine.environment_adopted");
  ASSERT_EQ(adopted.size(), 1u);
  EXPECT_EQ(core::dump_compact(adopted[0]),
            core::dump_compact(Json{{"pj", id_b}, {"id", "env-1"}, {"source", "conda"}, {"label", ""},
                                    {"python_version", ""}}));
}

}  // namespace

// The font catalog's background scan and the catalog's end: a catalog
// destroyed while its scan runs stops the scan and waits for its thread,
// the process-wide catalog does the same when the process ends during a
// scan, and a scan let run lists the faces and writes the cache file.
#include "quorvel/rendercore/text/fontcatalog.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "core/atomicio.h"
#include "core/process.h"
#include "quorvel/base/testenv.h"
#include "quorvel/rendercore/text/userfonts.h"

// A namespace of its own: the test files of a folder are compiled together.
namespace fontcatalog_test {

namespace fs = std::filesystem;
namespace fc = quorvel::rendercore::fontcatalog;
namespace uf = quorvel::rendercore::userfonts;

const fs::path DEJAVU = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// A door one thread waits at until another opens it (at most a minute, so
// that a fault shows as a failure rather than a hung program).
struct Door {
  std::mutex m;
  std::condition_variable cv;
  bool reached = false, open = false;
  void reach_and_wait() {
    std::unique_lock<std::mutex> lk(m);
    reached = true;
    cv.notify_all();
    cv.wait_for(lk, std::chrono::minutes(1), [&] { return open; });
  }
  bool wait_reached() {
    std::unique_lock<std::mutex> lk(m);
    return cv.wait_for(lk, std::chrono::minutes(1), [&] { return reached; });
  }
  void let_through() {
    std::lock_guard<std::mutex> g(m);
    open = true;
    cv.notify_all();
  }
};

// Made on the thread that calls mark(): its end says that thread has
// finished, thread-local objects being ended as a thread returns.
struct ThreadEnd {
  std::atomic<bool>* ended = nullptr;
  ~ThreadEnd() {
    if (ended) *ended = true;
  }
  static void mark(std::atomic<bool>& ended) {
    thread_local ThreadEnd end;
    end.ended = &ended;
  }
};

class FontCatalogScan : public quorvel::testing::TempFolders {
 protected:
  void SetUp() override {
    TempFolders::SetUp();
    ASSERT_TRUE(fs::exists(DEJAVU)) << "fonts-dejavu-core is needed";
    fonts_ = root_ / "fonts";
    fs::create_directories(fonts_);
    for (int i = 0; i < 4; ++i) fs::create_symlink(DEJAVU, fonts_ / ("f" + std::to_string(i) + ".ttf"));
  }
  fc::CatalogOptions options(std::function<std::vector<fs::path>()> dirs) {
    fc::CatalogOptions o;
    o.cache_file = root_ / "catalog.json";
    o.system_dirs = std::move(dirs);
    o.hint_dirs = [] { return std::vector<fs::path>{}; };
    return o;
  }
  fs::path fonts_;
};

TEST_F(FontCatalogScan, ItsEndStopsTheScanItRunsAndWaitsForIt) {
  Door door;
  std::atomic<bool> scan_thread_ended{false};
  auto catalog = std::make_unique<fc::FontCatalog>(options([&] {
    ThreadEnd::mark(scan_thread_ended);
    door.reach_and_wait();
    return std::vector<fs::path>{fonts_};
  }));
  EXPECT_EQ(catalog->snapshot()["state"], "scanning");
  ASSERT_TRUE(door.wait_reached());
  EXPECT_TRUE(catalog->scanning());
  // The scan goes on while the catalog ends: the end waits for it.
  door.let_through();
  catalog.reset();
  EXPECT_TRUE(scan_thread_ended) << "the scan's thread outlived its catalog";
}

TEST_F(FontCatalogScan, AScanLetRunListsTheFacesAndWritesTheCache) {
  std::atomic<bool> scan_thread_ended{false};
  auto catalog = std::make_unique<fc::FontCatalog>(options([&] {
    ThreadEnd::mark(scan_thread_ended);
    return std::vector<fs::path>{fonts_};
  }));
  EXPECT_EQ(catalog->snapshot()["state"], "scanning");
  for (int i = 0; i < 1200 && catalog->scanning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_FALSE(catalog->scanning());
  quorvel::core::Json snap = catalog->snapshot();
  EXPECT_EQ(snap["state"], "ready");
  ASSERT_EQ(snap["families"].size(), 1u) << snap["families"].dump();
  EXPECT_EQ(snap["families"][0]["name"], "DejaVu Sans");
  EXPECT_EQ(snap["families"][0]["faces"].size(), 1u) << "four links to one face are one face";
  auto cache = quorvel::atomicio::try_read_file(root_ / "catalog.json");
  ASSERT_TRUE(cache);
  EXPECT_EQ(quorvel::core::parse_json(*cache)["files"].size(), 4u);
  catalog.reset();
  EXPECT_TRUE(scan_thread_ended);
}

// Run in a process of its own (the test below starts this program again
// for it): the process ends while the process-wide catalog's scan waits in
// the locator's folder finder. Each step is appended to the file named by
// FONTCATALOG_TEST_STEPS: "f" when the finder returns, "e" when the scan's
// thread ends.
std::string g_steps;
std::mutex g_exit_mu;
std::condition_variable g_exit_cv;
bool g_exiting = false;

void note_step(const char* step) {
  int fd = ::open(g_steps.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, step, 1);
  ::close(fd);
}

struct NoteThreadEnd {
  ~NoteThreadEnd() { note_step("e"); }
};

TEST(FontCatalogExit, EndDuringAScan) {
  const char* steps = std::getenv("FONTCATALOG_TEST_STEPS");
  if (!steps) GTEST_SKIP() << "only as the child of the test below";
  g_steps = steps;
  uf::default_locator().add_hint_dirs_later([] {
    thread_local NoteThreadEnd end;
    std::unique_lock<std::mutex> lk(g_exit_mu);
    g_exit_cv.wait_for(lk, std::chrono::minutes(1), [] { return g_exiting; });
    note_step("f");
    return std::vector<fs::path>{};
  });
  EXPECT_EQ(fc::default_catalog().snapshot()["state"], "scanning");
  // Registered after the catalog was made, so it runs before the catalog
  // ends: the finder is let go as the process's end begins.
  std::atexit([] {
    std::lock_guard<std::mutex> g(g_exit_mu);
    g_exiting = true;
    g_exit_cv.notify_all();
  });
  std::exit(0);
}

TEST_F(FontCatalogScan, AProcessThatEndsDuringAScanStopsItFirst) {
  const fs::path steps = root_ / "steps";
  quorvel::core::SpawnOptions o;
  o.argv = {quorvel::core::self_executable(), "--gtest_filter=FontCatalogExit.EndDuringAScan"};
  o.env = quorvel::core::current_environment();
  (*o.env)["FONTCATALOG_TEST_STEPS"] = steps.string();
  auto r = quorvel::core::run_process(o, std::chrono::minutes(2));
  ASSERT_TRUE(r.started) << r.start_error;
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(quorvel::atomicio::try_read_file(steps).value_or(""), "fe")
      << "the process ended before the catalog's scan did";
}

}  // namespace fontcatalog_test

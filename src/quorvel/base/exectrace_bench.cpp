// Execution trace costs.
// 1. Recording calls per second from 8 threads, on one shared trace and on
//    8 traces (one per thread): each thread repeats start_span, event and
//    end_span; a round gives every trace 480 spans (under its limit of 512),
//    then a fresh trace is opened. Checkpoints go to the store's writer
//    thread; producers never touch the disk.
// 2. `recent` (limit 9) and `find` of the recorder over a store filled to its
//    8 MiB budget, against `find DIR -name '*.json' -exec cat {} +`: the
//    same files read without parsing.
//   exectrace-bench [ROUNDS] [FOLDER]
#include "core/process.h"
#include "core/testtemp.h"
#include "quorvel/base/exectrace.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace quorvel;
using Clock = std::chrono::steady_clock;
using exectrace::Json;

namespace {

int THREADS = 8;
constexpr int PAIRS_PER_THREAD = 60;  // 8 x 60 = 480 spans per shared trace

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Calls per second over `rounds` rounds; `shared` puts all threads on one trace.
double recording_rate(exectrace::Recorder& rec, int rounds, bool shared) {
  std::vector<exectrace::TracePtr> traces(THREADS);
  auto open = [&] {
    if (shared) {
      auto t = rec.begin("ai_task", {.task_ref = "bench", .scope = "bench"});
      std::fill(traces.begin(), traces.end(), t);
    } else {
      for (auto& t : traces) t = rec.begin("ai_task", {.task_ref = "bench", .scope = "bench"});
    }
  };
  open();
  std::atomic<int> round{0};
  std::barrier sync(THREADS + 1);
  std::vector<std::thread> threads;
  for (int k = 0; k < THREADS; ++k)
    threads.emplace_back([&, k] {
      const Json attrs = {{"turns", 3}, {"exit_ok", true}};
      while (true) {
        sync.arrive_and_wait();  // a round begins
        if (round.load() >= rounds) return;
        auto& t = *traces[k];
        for (int i = 0; i < PAIRS_PER_THREAD; ++i) {
          auto id = t.start_span("tool_call", "tool", {.attributes = attrs});
          t.event("tool_requested", {.span_id = id});
          t.end_span(id, "ok", {.attributes = attrs});
        }
        sync.arrive_and_wait();  // the round is done
      }
    });
  const auto t0 = Clock::now();
  for (int r = 0; r < rounds; ++r) {
    sync.arrive_and_wait();
    sync.arrive_and_wait();
    for (auto& t : traces) t->finish("ok");
    round.store(r + 1);
    if (r + 1 < rounds) open();
  }
  const double s = seconds_since(t0);
  sync.arrive_and_wait();  // let the threads see the end
  for (auto& th : threads) th.join();
  return 3.0 * THREADS * PAIRS_PER_THREAD * rounds / s;
}

long long folder_bytes(const fs::path& dir) {
  long long total = 0;
  for (const auto& e : fs::directory_iterator(dir)) total += static_cast<long long>(e.file_size());
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const fs::path base = argc > 2 ? fs::path(argv[2]) : core::test_temp_dir("exectrace-bench");
  ::setenv("QUORVEL_NO_EXEC_TRACE", "0", 1);

  {
    auto store = std::make_shared<exectrace::TraceStore>(base / "writes", true);
    exectrace::Recorder rec(store);
    THREADS = 1;
    const double single = recording_rate(rec, rounds, true);
    THREADS = 8;
    const double one = recording_rate(rec, rounds, true);
    const double eight = recording_rate(rec, rounds, false);
    const auto t0 = Clock::now();
    store->flush(60);
    std::printf("recording, 1 thread:              %.0f calls/s\n", single);
    std::printf("recording, 8 threads, one trace:  %.0f calls/s\n", one);
    std::printf("recording, 8 threads, 8 traces:   %.0f calls/s\n", eight);
    std::printf("  (the writer finished the last records %.1f ms after the producers; %lld write errors)\n",
                seconds_since(t0) * 1000, store->write_errors());
  }

  // A store at its budget: finished records of about 32 KB each.
  const fs::path full = base / "full";
  {
    auto store = std::make_shared<exectrace::TraceStore>(full, false);
    exectrace::Recorder rec(store);
    int n = 0;
    while (!fs::exists(full) || folder_bytes(full) < exectrace::MAX_TOTAL_BYTES - 40000) {
      auto t = rec.begin("export", {.task_ref = "job" + std::to_string(n), .scope = n % 2 ? "s1" : "s2"});
      for (int i = 0; i < 100; ++i) {
        auto id = t->start_span("render", "phase", {.attributes = {{"turns", i}}});
        t->event("stage");
        t->end_span(id, i % 17 ? "ok" : "failed", {.error_code = "render_failed"});
      }
      t->finish(n % 5 ? "ok" : "failed", {.error_code = "export_failed"});
      ++n;
    }
    std::printf("store: %d records, %lld bytes\n", n, folder_bytes(full));
  }
  exectrace::Recorder reader(std::make_shared<exectrace::TraceStore>(full, false));
  auto time_ms = [](auto&& f, int times) {
    std::vector<double> ms;
    for (int i = 0; i < times; ++i) {
      const auto t0 = Clock::now();
      f();
      ms.push_back(seconds_since(t0) * 1000);
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
  };
  size_t got = 0;
  const double recent = time_ms([&] { got = reader.recent({"s1", "s2"}, 9).size(); }, 9);
  Json found;
  const double find = time_ms([&] { found = reader.find("export", "job7", {"s1", "s2"}); }, 9);
  core::SpawnOptions o;
  o.argv = {"sh", "-c", "find '" + full.string() + "' -name '*.json' -exec cat {} + >/dev/null"};
  const double plain = time_ms([&] { core::run_process(o, std::chrono::seconds(60)); }, 9);
  std::printf("recent(9) over the full store:  %.1f ms (%zu snapshots)\n", recent, got);
  std::printf("find(kind, task) over it:       %.1f ms (%s)\n", find, found.is_object() ? "found" : "none");
  std::printf("anchor: find -exec cat (no parse): %.1f ms\n", plain);
  return 0;
}

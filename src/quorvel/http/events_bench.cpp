// Publishing one event to 50 open streams, one of which never reads: the
// time of sse_publish itself, and the time until the 49 readers have the
// event. The stuck stream must cost nothing beyond its own queue.
#include "quorvel/http/app.h"
#include "quorvel/http/events.h"

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace quorvel;

namespace {

// Runs a real server with 50 clients on it, where client 0 blocks inside its first chunk and the
// other 49 count the events they receive.
struct Fixture {
  http::App app;
  int port = 0;
  std::thread server;
  std::vector<std::unique_ptr<httplib::Client>> clients;
  std::vector<std::thread> readers;
  std::atomic<long> delivered{0};
  std::atomic<bool> release{false};

  Fixture() {
    http::install_events(app);
    port = app.bind("127.0.0.1", 0);
    server = std::thread([this] { app.serve(); });
    for (int i = 0; i < 50; ++i) {
      clients.push_back(std::make_unique<httplib::Client>("127.0.0.1", port));
      auto* c = clients.back().get();
      // Reads may wait up to 600 seconds, so a quiet spell does not end a reader.
      c->set_read_timeout(600, 0);
      bool stuck = i == 0;
      readers.emplace_back([this, c, stuck] {
        c->Get("/api/events", [this, stuck](const char* d, size_t n) {
          if (stuck) {
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return false;
          }
          std::string_view chunk(d, n);
          for (size_t p = chunk.find("event: bench"); p != std::string_view::npos; p = chunk.find("event: bench", p + 1))
            delivered.fetch_add(1);
          return !release.load();
        });
      });
    }
    while (http::open_stream_count() < 50) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The order matters: the release frees the stuck callback, closing the streams ends the server's
  // bodies, and only after the clients are stopped are the threads joined.
  ~Fixture() {
    release = true;
    http::close_all_streams();
    app.stop();
    for (auto& c : clients) c->stop();
    for (auto& t : readers) t.join();
    server.join();
  }
};

void BM_PublishTo50Streams(benchmark::State& state) {
  // Static, so repeated calls of this function share one set of connections. The delivered count
  // carries over between them, which is why the expected count starts from its present value.
  static Fixture fx;
  long expected = fx.delivered.load();
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    http::sse_publish("bench.tick", core::Json{{"n", 1}});
    auto published = std::chrono::steady_clock::now();
    // One event reaches 49 counting readers, so the first iteration of a fresh fixture waits for
    // 49 and the second for 98.
    expected += 49;
    while (fx.delivered.load() < expected) std::this_thread::yield();
    auto all = std::chrono::steady_clock::now();
    // The manual time runs from before the publish until the last reader has counted the event.
    state.SetIterationTime(std::chrono::duration<double>(all - start).count());
    state.counters["publish_us"] = benchmark::Counter(
        std::chrono::duration<double, std::micro>(published - start).count(), benchmark::Counter::kAvgIterations);
  }
}
BENCHMARK(BM_PublishTo50Streams)->UseManualTime()->Iterations(400)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

// Parallel Deflate: the one compressor of PNG, TIFF and PDF streams. Work is
// spread over a small pool of threads, and the output depends only on the
// input blocks and the level, never on the number of threads or on timing.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quorvel::rendercore::deflate {

// Block size of zlib_compress and target of the PNG row blocks.
constexpr size_t BLOCK = 1048576;
// Length of the preset dictionary taken from the previous block.
constexpr size_t WINDOW = 32768;

// Threads of every pool: the processor count capped at 8, at least 1.
int workers();

// The 2-byte zlib header that zlib itself writes for a level.
std::string zlib_header(int level);

// One-shot zlib compression (header, Deflate data, Adler-32) of a buffer.
std::string zlib_oneshot(std::string_view data, int level);

// The zlib_compress stream of data that is handed over in pieces while the
// rest is still being made: the pieces are compressed as they come, on a
// thread of its own (or on the caller's when `own_thread` is false or no
// thread can be started), as one Deflate stream fed without flushing, which
// gives the bytes of the one-shot compression of the whole. Only for data
// of at most BLOCK bytes (longer data is cut into blocks by zlib_compress):
// past that the streamer gives up and `finish` answers none.
class PieceCompressor {
 public:
  explicit PieceCompressor(int level, bool own_thread = true);
  ~PieceCompressor();
  PieceCompressor(const PieceCompressor&) = delete;
  PieceCompressor& operator=(const PieceCompressor&) = delete;

  void feed(std::string piece);
  // True once more than BLOCK bytes were fed.
  bool gave_up() const { return fed_ > BLOCK; }
  // The whole zlib stream, or none after giving up. A compression failure
  // is rethrown here. Call once.
  std::optional<std::string> finish();

 private:
  struct State;
  void work();
  std::unique_ptr<State> st_;
  std::thread thread_;
  size_t fed_ = 0;
};

// A bounded pool whose results come back in submission order. At most
// `limit` tasks are submitted and not yet collected. Its threads are named
// "deflate-<n>". Destroying a pool that was not finished aborts it.
class OrderedPool {
 public:
  using Task = std::function<std::string()>;
  // threads 0: workers(); limit 0: twice the threads.
  explicit OrderedPool(int threads = 0, int limit = 0);
  ~OrderedPool();
  OrderedPool(const OrderedPool&) = delete;
  OrderedPool& operator=(const OrderedPool&) = delete;

  // Submits a task; gives the results that had to be collected to keep
  // within the limit, oldest first. A failed task's exception is rethrown
  // here (the pool is then aborted).
  std::vector<std::string> put(Task task);
  // Every remaining result in order; the threads are joined.
  std::vector<std::string> finish();
  // Cancels tasks not started, waits for the running ones, joins threads.
  void abort();

 private:
  struct Job {
    Task task;
    std::promise<std::string> promise;
  };
  void run(int index);
  void shutdown(bool cancel);
  std::string collect_oldest();

  int threads_;
  size_t limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Job>> pending_;   // not yet started
  std::deque<std::future<std::string>> inflight_;
  std::vector<std::thread> pool_;
  bool stopping_ = false;
  bool closed_ = false;
};

// A lazy sequence of results in input order: tasks are drawn from `source`
// (none ends it) and run on an OrderedPool that is made when the first
// result is asked for; at most `limit` are in flight.
class OrderedMap {
 public:
  using Source = std::function<std::optional<OrderedPool::Task>()>;
  explicit OrderedMap(Source source, int limit = 0, int threads = 0);
  ~OrderedMap();
  OrderedMap(OrderedMap&&) noexcept;
  OrderedMap(const OrderedMap&) = delete;
  OrderedMap& operator=(const OrderedMap&) = delete;
  // The next result, or none after the last. A task's failure is rethrown
  // here (the pool is then aborted).
  std::optional<std::string> next();
  // Every remaining result.
  std::vector<std::string> collect();

 private:
  Source source_;
  int limit_, threads_;
  std::unique_ptr<OrderedPool> pool_;
  std::deque<std::string> ready_;
  bool drained_ = false;
};

// `fn` over the items, lazily, results in input order.
OrderedMap ordered_map(std::function<std::string(std::string_view)> fn, std::vector<std::string_view> items,
                       int limit = 0, int threads = 0);

// Each chunk compressed on its own (one-shot zlib at the level), computed in
// parallel, yielded lazily in input order.
OrderedMap compress_each(std::vector<std::string_view> chunks, int level, int threads = 0);

// The incremental form of zlib_stream. Everything that feed and close give,
// joined, is one zlib stream whose content is the fed blocks end to end.
class ZlibStreamer {
 public:
  explicit ZlibStreamer(int level = 6, int limit = 0, int threads = 0);
  // The pieces that are ready now (the first call gives the header first).
  std::vector<std::string> feed(std::string block);
  // The remaining bytes: the last blocks and the Adler-32.
  std::string close();
  void abort();

 private:
  int level_;
  OrderedPool pool_;
  std::shared_ptr<const std::string> held_;
  std::shared_ptr<const std::string> dict_for_held_;
  unsigned long adler_;
  bool header_sent_ = false;
  bool closed_ = false;
};

// The whole zlib stream of the blocks.
std::string zlib_stream(const std::vector<std::string_view>& blocks, int level = 6, int threads = 0);

// The zlib stream of one buffer: one shot up to BLOCK bytes, else BLOCK
// slices through zlib_stream.
std::string zlib_compress(std::string_view data, int level = 6, int threads = 0);

}  // namespace quorvel::rendercore::deflate

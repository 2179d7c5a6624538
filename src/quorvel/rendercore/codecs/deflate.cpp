/*
 * Produces zlib streams by writing the header and Adler-32 trailer by hand around raw Deflate
 * data, so the compression can be split over threads. Small input goes through one call; larger
 * input is cut into blocks that ZlibStreamer hands to an OrderedPool, each primed with the tail of
 * the block before it, and the results are joined in feeding order. OrderedMap uses the same pool
 * to run independent tasks lazily and in order. PieceCompressor instead keeps one Deflate state
 * across its pieces, on a thread of its own where possible, and its result is valid only after
 * finish().
 */
#include "quorvel/rendercore/codecs/deflate.h"

#include <zlib.h>

#include <pthread.h>

#include <algorithm>
#include <stdexcept>

namespace quorvel::rendercore::deflate {

// hardware_concurrency() may return 0 when the count is unknown, which gives one worker; otherwise
// the count is capped, so 16 cores give 8.
int workers() {
  unsigned n = std::thread::hardware_concurrency();
  if (n == 0) return 1;
  return static_cast<int>(std::max(1u, std::min(8u, n)));
}

std::string zlib_header(int level) {
  unsigned cmf = 0x78;
  unsigned flevel = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
  // Level -1 is zlib's default, 6.
  if (level < 0) flevel = 2;
  // The level hint sits in the top two bits, and the low five bits make the two header bytes a
  // multiple of 31. For level 6, flg starts at 128; 120 * 256 + 128 = 30848 leaves 3, so 28 is
  // added and the header is 78 9C.
  unsigned flg = flevel << 6;
  unsigned rem = (cmf * 256 + flg) % 31;
  if (rem != 0) flg += 31 - rem;
  std::string h;
  h.push_back(static_cast<char>(cmf));
  h.push_back(static_cast<char>(flg));
  return h;
}

namespace {

// Raw Deflate of one block, with an optional preset dictionary, closed with
// a sync flush (not last) or a finish (last).
std::string raw_deflate(std::string_view data, std::string_view dict, int level, bool last) {
  z_stream zs{};
  // Negative window bits select raw Deflate with a 32 KiB window and no header or trailer, which
  // lets outputs be joined under one zlib wrapper.
  if (deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  struct Guard {
    z_stream* z;
    ~Guard() { deflateEnd(z); }
  } guard{&zs};
  if (!dict.empty()) {
    if (deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(dict.data()),
                             static_cast<uInt>(dict.size())) != Z_OK)
      throw std::runtime_error("deflateSetDictionary failed");
  }
  std::string out;
  out.resize(deflateBound(&zs, data.size()) + 16);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  size_t produced = 0;
  // A sync flush ends on a byte boundary without marking the final block, so the next block's
  // output can follow directly. Only the last block may use Z_FINISH, because a decoder stops
  // there.
  int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
  for (;;) {
    if (produced == out.size()) out.resize(out.size() * 2 + 64);
    zs.next_out = reinterpret_cast<Bytef*>(&out[produced]);
    zs.avail_out = static_cast<uInt>(out.size() - produced);
    int rc = ::deflate(&zs, flush);
    produced = out.size() - zs.avail_out;
    if (rc == Z_STREAM_ERROR) throw std::runtime_error("deflate failed");
    if (last && rc == Z_STREAM_END) break;
    // A full output buffer may mean that flushed bytes are still pending, so the loop ends only
    // when room is left over; otherwise the buffer grows and deflate is called again.
    if (!last && zs.avail_in == 0 && zs.avail_out > 0) break;
  }
  out.resize(produced);
  return out;
}

// The zlib trailer stores the checksum with its most significant byte first.
std::string adler_bytes(unsigned long a) {
  std::string s(4, '\0');
  s[0] = static_cast<char>((a >> 24) & 0xff);
  s[1] = static_cast<char>((a >> 16) & 0xff);
  s[2] = static_cast<char>((a >> 8) & 0xff);
  s[3] = static_cast<char>(a & 0xff);
  return s;
}

}  // namespace

std::string zlib_oneshot(std::string_view data, int level) {
  std::string out = zlib_header(level);
  out += raw_deflate(data, {}, level, true);
  out += adler_bytes(adler32(adler32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(data.data()),
                             static_cast<uInt>(data.size())));
  return out;
}

// ------------------------------------------------------- piece compressor

struct PieceCompressor::State {
  // While the worker runs, the stream, adler and out belong to it alone; mu guards what both
  // threads touch: queue, closing, stop and the writing of error. Other threads may read out and
  // error only after joining.
  int level;
  z_stream zs{};
  bool zs_ready = false;
  unsigned long adler = adler32(0L, Z_NULL, 0);
  std::string out;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> queue;
  bool closing = false, stop = false;
  std::exception_ptr error;

  explicit State(int l) : level(l) {
    if (deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw std::runtime_error("deflateInit2 failed");
    zs_ready = true;
    out = zlib_header(level);
  }
  ~State() {
    if (zs_ready) deflateEnd(&zs);
  }
  // Compresses one piece (or, with `last`, finishes the stream).
  void deflate_piece(std::string_view piece, bool last) {
    if (!piece.empty())  // adler32 of a null pointer starts over
      adler = adler32(adler, reinterpret_cast<const Bytef*>(piece.data()), static_cast<uInt>(piece.size()));
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    zs.avail_in = static_cast<uInt>(piece.size());
    // Without a flush between pieces, zlib may hold input back and match across piece boundaries,
    // so out is complete only after the last call.
    const int flush = last ? Z_FINISH : Z_NO_FLUSH;
    for (;;) {
      const size_t at = out.size(), room = std::max<size_t>(65536, piece.size() / 2);
      out.resize(at + room);
      zs.next_out = reinterpret_cast<Bytef*>(&out[at]);
      zs.avail_out = static_cast<uInt>(room);
      int rc = ::deflate(&zs, flush);
      // Trims the unused room so that the next round, or the trailer, is appended right after the
      // bytes written.
      out.resize(at + (room - zs.avail_out));
      if (rc == Z_STREAM_ERROR) throw std::runtime_error("deflate failed");
      if (last ? rc == Z_STREAM_END : zs.avail_in == 0 && zs.avail_out > 0) break;
    }
    if (last) out += adler_bytes(adler);
  }
};

// Without a thread, whether by choice or because starting one failed, feed() and finish() do the
// compression in the caller.
PieceCompressor::PieceCompressor(int level, bool own_thread) : st_(std::make_unique<State>(level)) {
  if (!own_thread) return;
  try {
    thread_ = std::thread([this] { work(); });
  } catch (const std::system_error&) {
    // No thread: the pieces are compressed as they are fed.
  }
}

// Unfinished work is dropped: stop makes the worker leave at its next wait. The join must come
// before st_ is destroyed, since the worker uses it throughout.
PieceCompressor::~PieceCompressor() {
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> g(st_->mu);
      st_->stop = true;
    }
    st_->cv.notify_all();
    thread_.join();
  }
}

void PieceCompressor::work() {
  pthread_setname_np(pthread_self(), "deflate-pieces");
  for (;;) {
    std::string piece;
    bool last = false;
    {
      std::unique_lock<std::mutex> lock(st_->mu);
      st_->cv.wait(lock, [&] { return st_->stop || st_->closing || !st_->queue.empty(); });
      if (st_->stop) return;
      // The queue is looked at before closing takes effect, so pieces fed before finish() are all
      // compressed before the stream is ended.
      if (!st_->queue.empty()) {
        piece = std::move(st_->queue.front());
        st_->queue.pop_front();
      } else {
        last = true;
      }
    }
    // Compression runs outside the lock so that feed() can queue more pieces meanwhile. An
    // exception must not leave the thread; it is kept for finish() to rethrow.
    try {
      st_->deflate_piece(piece, last);
    } catch (...) {
      std::lock_guard<std::mutex> g(st_->mu);
      st_->error = std::current_exception();
      st_->stop = true;
    }
    if (last || st_->error) {
      st_->cv.notify_all();
      return;
    }
  }
}

void PieceCompressor::feed(std::string piece) {
  if (piece.empty() || gave_up()) return;
  fed_ += piece.size();
  // Asked again because fed_ has just grown. The worker is stopped and its queue discarded here,
  // and later calls return at the first check.
  if (gave_up()) {
    // Longer than one block: the caller compresses the whole data itself.
    if (thread_.joinable()) {
      {
        std::lock_guard<std::mutex> g(st_->mu);
        st_->stop = true;
        st_->queue.clear();
      }
      st_->cv.notify_all();
      thread_.join();
    }
    return;
  }
  if (!thread_.joinable()) {
    st_->deflate_piece(piece, false);
    return;
  }
  {
    std::lock_guard<std::mutex> g(st_->mu);
    st_->queue.push_back(std::move(piece));
  }
  st_->cv.notify_all();
}

// Returns nullopt if the compressor gave up. Joining first makes out complete and error readable
// without the lock; out is moved away, so the result can be taken once.
std::optional<std::string> PieceCompressor::finish() {
  if (gave_up()) return std::nullopt;
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> g(st_->mu);
      st_->closing = true;
    }
    st_->cv.notify_all();
    thread_.join();
    if (st_->error) std::rethrow_exception(st_->error);
  } else {
    st_->deflate_piece({}, true);
  }
  return std::move(st_->out);
}

// ---------------------------------------------------------------- pool

OrderedPool::OrderedPool(int threads, int limit) {
  threads_ = threads > 0 ? threads : workers();
  // Without a positive limit, two tasks per thread may be in flight: 4 threads give 8.
  limit_ = static_cast<size_t>(limit > 0 ? limit : 2 * threads_);
  if (limit_ < 1) limit_ = 1;
}

OrderedPool::~OrderedPool() { shutdown(true); }

void OrderedPool::run(int index) {
  std::string name = ("deflate-" + std::to_string(index)).substr(0, 15);  // Linux keeps 15 bytes
  pthread_setname_np(pthread_self(), name.c_str());
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
      // Stopping alone does not end a worker; it leaves only once pending_ is empty, so a shutdown
      // without cancel still runs the queued tasks.
      if (pending_.empty()) return;
      job = pending_.front();
      pending_.pop_front();
    }
    try {
      job->promise.set_value(job->task());
    } catch (...) {
      job->promise.set_exception(std::current_exception());
    }
  }
}

std::vector<std::string> OrderedPool::put(Task task) {
  if (closed_) throw std::logic_error("pool already finished");
  // Threads start with the first task, so an unused pool costs none.
  if (pool_.empty()) {
    for (int i = 0; i < threads_; ++i) pool_.emplace_back([this, i] { run(i + 1); });
  }
  auto job = std::make_shared<Job>();
  job->task = std::move(task);
  // The future is taken before the job is moved into the queue. inflight_ keeps the order of put()
  // whatever order the workers finish in, and only the calling side touches it.
  inflight_.push_back(job->promise.get_future());
  {
    std::lock_guard<std::mutex> lock(mu_);
    pending_.push_back(std::move(job));
  }
  cv_.notify_one();
  // Blocks on the oldest results until fewer than limit_ remain, which bounds memory. With a limit
  // of 8, the eighth put() waits for the first task and returns its result.
  std::vector<std::string> ready;
  while (inflight_.size() >= limit_) ready.push_back(collect_oldest());
  return ready;
}

std::string OrderedPool::collect_oldest() {
  auto fut = std::move(inflight_.front());
  inflight_.pop_front();
  try {
    return fut.get();
  } catch (...) {
    // One failed task ends the whole pool: queued tasks are cancelled, later results are dropped,
    // and the exception goes on to the caller.
    shutdown(true);
    throw;
  }
}

std::vector<std::string> OrderedPool::finish() {
  std::vector<std::string> rest;
  while (!inflight_.empty()) rest.push_back(collect_oldest());
  shutdown(false);
  return rest;
}

void OrderedPool::abort() { shutdown(true); }

// Cancelling fails the tasks not yet started; those already running are waited for. Calling it
// again is harmless, as no threads are left to join.
void OrderedPool::shutdown(bool cancel) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (cancel) {
      for (auto& job : pending_) {
        try {
          throw std::runtime_error("cancelled");
        } catch (...) {
          job->promise.set_exception(std::current_exception());
        }
      }
      pending_.clear();
    }
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : pool_)
    if (t.joinable()) t.join();
  pool_.clear();
  if (cancel) inflight_.clear();
  closed_ = true;
}

// ---------------------------------------------------------------- helpers

OrderedMap::OrderedMap(Source source, int limit, int threads)
    : source_(std::move(source)), limit_(limit), threads_(threads) {}

OrderedMap::~OrderedMap() {
  // Aborting joins the workers, so no task still reads the caller's data once the map is gone.
  if (pool_) pool_->abort();
}

OrderedMap::OrderedMap(OrderedMap&&) noexcept = default;

std::optional<std::string> OrderedMap::next() {
  if (!pool_ && !drained_) pool_ = std::make_unique<OrderedPool>(threads_, limit_);
  // Pulls tasks until a result is available, so the first call usually takes as many as the pool's
  // limit. When the source runs dry, finish() delivers all the rest at once.
  while (ready_.empty() && !drained_) {
    std::optional<OrderedPool::Task> task = source_();
    std::vector<std::string> got;
    if (task) {
      got = pool_->put(std::move(*task));
    } else {
      got = pool_->finish();
      drained_ = true;
    }
    for (auto& r : got) ready_.push_back(std::move(r));
  }
  if (ready_.empty()) return std::nullopt;
  std::string r = std::move(ready_.front());
  ready_.pop_front();
  return r;
}

std::vector<std::string> OrderedMap::collect() {
  std::vector<std::string> out;
  while (auto r = next()) out.push_back(std::move(*r));
  return out;
}

OrderedMap ordered_map(std::function<std::string(std::string_view)> fn, std::vector<std::string_view> items,
                       int limit, int threads) {
  // The source and its tasks share this state, so the function outlives the tasks that call it.
  // The items are only views: their bytes must stay valid until the map is drained or destroyed.
  // The index needs no lock, as only next() calls the source.
  auto shared = std::make_shared<std::vector<std::string_view>>(std::move(items));
  auto at = std::make_shared<size_t>(0);
  auto f = std::make_shared<std::function<std::string(std::string_view)>>(std::move(fn));
  return OrderedMap(
      [shared, at, f]() -> std::optional<OrderedPool::Task> {
        if (*at >= shared->size()) return std::nullopt;
        std::string_view item = (*shared)[(*at)++];
        return OrderedPool::Task([f, item] { return (*f)(item); });
      },
      limit, threads);
}

// Each chunk becomes a complete zlib stream of its own, with no dictionary shared between them.
OrderedMap compress_each(std::vector<std::string_view> chunks, int level, int threads) {
  return ordered_map([level](std::string_view chunk) { return zlib_oneshot(chunk, level); }, std::move(chunks), 0,
                     threads);
}

ZlibStreamer::ZlibStreamer(int level, int limit, int threads)
    : level_(level), pool_(threads, limit), adler_(adler32(0L, Z_NULL, 0)) {}

std::vector<std::string> ZlibStreamer::feed(std::string block) {
  if (closed_) throw std::logic_error("streamer already closed");
  std::vector<std::string> out;
  if (!header_sent_) {
    out.push_back(zlib_header(level_));
    header_sent_ = true;
  }
  if (block.empty()) return out;
  // The newest block is held back because only close() knows which one is last. Feeding A, B and C
  // returns just the header for A, submits A when B arrives and B, primed with A's tail, when C
  // arrives; close() then submits C.
  if (held_) {
    auto data = held_;
    auto dict = dict_for_held_;
    int level = level_;
    for (auto& r : pool_.put([data, dict, level] {
           return raw_deflate(*data, dict ? std::string_view(*dict) : std::string_view(), level, false);
         }))
      if (!r.empty()) out.push_back(std::move(r));
    // The decoder will already have these bytes in its window when it reaches the next block, so
    // matches into them need no dictionary in the stream.
    size_t n = std::min(WINDOW, held_->size());
    dict_for_held_ = std::make_shared<const std::string>(held_->substr(held_->size() - n));
  }
  // The checksum covers the uncompressed data in feeding order, so it is computed here rather than
  // in the workers.
  adler_ = adler32(adler_, reinterpret_cast<const Bytef*>(block.data()), static_cast<uInt>(block.size()));
  held_ = std::make_shared<const std::string>(std::move(block));
  return out;
}

std::string ZlibStreamer::close() {
  if (closed_) throw std::logic_error("streamer already closed");
  std::string out;
  if (!header_sent_) {
    out += zlib_header(level_);
    header_sent_ = true;
  }
  // With nothing fed, an empty block is still finished, so the stream ends properly.
  auto data = held_ ? held_ : std::make_shared<const std::string>();
  auto dict = dict_for_held_;
  int level = level_;
  // put() may return earlier blocks' results; they precede those from finish(), and the trailer
  // must come after both.
  for (auto& r : pool_.put([data, dict, level] {
         return raw_deflate(*data, dict ? std::string_view(*dict) : std::string_view(), level, true);
       }))
    out += r;
  for (auto& r : pool_.finish()) out += r;
  out += adler_bytes(adler_);
  closed_ = true;
  held_.reset();
  return out;
}

void ZlibStreamer::abort() {
  closed_ = true;
  pool_.abort();
}

std::string zlib_stream(const std::vector<std::string_view>& blocks, int level, int threads) {
  ZlibStreamer s(level, 0, threads);
  std::string out;
  try {
    for (auto b : blocks)
      for (auto& p : s.feed(std::string(b))) out += p;
    out += s.close();
  } catch (...) {
    s.abort();
    throw;
  }
  return out;
}

// The slicing depends only on BLOCK, so the thread count changes the speed but not the bytes
// produced.
std::string zlib_compress(std::string_view data, int level, int threads) {
  if (data.size() <= BLOCK) return zlib_oneshot(data, level);
  std::vector<std::string_view> slices;
  for (size_t off = 0; off < data.size(); off += BLOCK) slices.push_back(data.substr(off, BLOCK));
  return zlib_stream(slices, level, threads);
}

}  // namespace quorvel::rendercore::deflate

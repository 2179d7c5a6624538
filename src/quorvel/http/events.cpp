/*
 * Fans each published event out to the open streams, every one of which has its own mutex,
 * condition variable and bounded queue. A publisher copies the subscriber list under the global
 * lock and then locks one stream at a time, while the route's streamed body drains its queue and
 * writes frames or pings with no lock held. Closing is a flag under the stream's mutex that wakes
 * the body and makes it return. The subscriber list and the answerer table have separate locks
 * that are never held together.
 */
#include "quorvel/http/events.h"

#include "core/hashing.h"
#include "quorvel/http/app.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

namespace quorvel::http {

namespace {

struct Stream {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::pair<std::string, core::Json>> items;
  bool closed = false;
};

std::mutex g_subs_lock;
std::vector<std::shared_ptr<Stream>> g_subs;
std::mutex g_answer_lock;
// An entry without a project is a stream that has not said what it is looking at, so it matches no
// project.
std::map<std::string, std::optional<std::string>> g_answerers;

}  // namespace

std::string sse_frame(const std::string& name, const core::Json& data) {
  return "event: " + name + "\ndata: " + core::dump_json(data) + "\n\n";
}

void sse_publish(const std::string& name, const core::Json& data) {
  std::vector<std::shared_ptr<Stream>> subs;
  {
    std::lock_guard<std::mutex> g(g_subs_lock);
    // The copied shared pointers keep a stream alive for this call even if its request ends and
    // leaves the list meanwhile.
    subs = g_subs;
  }
  for (auto& s : subs) {
    {
      std::lock_guard<std::mutex> g(s->m);
      // A full queue keeps its 200 older events and loses the new one.
      if (s->closed || s->items.size() >= EVENT_QUEUE_CAPACITY) continue;
      s->items.emplace_back(name, data);
    }
    s->cv.notify_one();
  }
}

void close_all_streams() {
  std::vector<std::shared_ptr<Stream>> subs;
  {
    std::lock_guard<std::mutex> g(g_subs_lock);
    subs = g_subs;
  }
  for (auto& s : subs) {
    {
      std::lock_guard<std::mutex> g(s->m);
      s->closed = true;
    }
    s->cv.notify_all();
  }
}

size_t open_stream_count() {
  std::lock_guard<std::mutex> g(g_subs_lock);
  return g_subs.size();
}

bool has_answerer_for(const std::string& project_id) {
  std::lock_guard<std::mutex> g(g_answer_lock);
  for (const auto& [id, pj] : g_answerers)
    if (pj && *pj == project_id) return true;
  return false;
}

bool set_answerer_project(const std::string& stream_id, const std::string& project_id) {
  std::lock_guard<std::mutex> g(g_answer_lock);
  auto it = g_answerers.find(stream_id);
  if (it == g_answerers.end()) return false;
  it->second = project_id;
  return true;
}

void install_events(App& app) {
  app.get("/api/events", [](Request& req, Response& res) {
    // The queue is registered before the first byte goes out, so nothing
    // published after the request arrived is missed.
    auto stream = std::make_shared<Stream>();
    {
      std::lock_guard<std::mutex> g(g_subs_lock);
      g_subs.push_back(stream);
    }
    bool answers = req.param("answers") == "1";
    std::string stream_id;
    if (answers) {
      stream_id = core::random_hex(16);
      std::lock_guard<std::mutex> g(g_answer_lock);
      g_answerers[stream_id] = std::nullopt;
    }
    res.status = 200;
    res.content_type = "text/event-stream";
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Accel-Buffering", "no");
    // The leave guard lives as long as the streamed body: whether the body
    // runs to its end or is never produced (the client went away first),
    // the queue and the answerer entry go with it.
    struct Leave {
      std::shared_ptr<Stream> s;
      std::string id;
      ~Leave() {
        {
          std::lock_guard<std::mutex> g(g_subs_lock);
          std::erase(g_subs, s);
        }
        if (!id.empty()) {
          std::lock_guard<std::mutex> g(g_answer_lock);
          g_answerers.erase(id);
        }
      }
    };
    std::shared_ptr<Leave> leave(new Leave{stream, stream_id});
    res.stream = [stream, answers, stream_id, leave](const ChunkSink& write) {
      // Marks the stream closed on every way out, so a publisher still holding a copy of the list
      // queues nothing more into it.
      struct Close {
        Stream& s;
        ~Close() {
          std::lock_guard<std::mutex> g(s.m);
          s.closed = true;
          s.items.clear();
        }
      } close{*stream};
      if (!write(": connected\n\n")) return;
      if (answers && !write(sse_frame("stream.hello", core::Json{{"stream_id", stream_id}}))) return;
      while (true) {
        std::pair<std::string, core::Json> item;
        {
          std::unique_lock<std::mutex> lk(stream->m);
          // False only when 15 seconds pass with neither an event nor a close, which is when a
          // ping is due.
          bool got = stream->cv.wait_for(lk, std::chrono::seconds(EVENT_PING_SECONDS),
                                         [&] { return stream->closed || !stream->items.empty(); });
          // Tested before the queue, so events still waiting at a close are dropped.
          if (stream->closed) return;
          if (!got) {
            // A write can block on a slow client, and a publisher would then wait for this mutex.
            lk.unlock();
            if (!write(": ping\n\n")) return;
            continue;
          }
          item = std::move(stream->items.front());
          stream->items.pop_front();
        }
        std::string frame;
        try {
          frame = sse_frame(item.first, item.second);
        } catch (...) {
          continue;  // an event that has no strict JSON form is dropped
        }
        if (!write(frame)) return;
      }
    };
  });
}

}  // namespace quorvel::http

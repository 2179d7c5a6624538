// Benchmark program of bench/ai_history.sh: the AI history's two polled
// read roads on a real file.
//
// 1. The changes feed: 10,000 stamped rows, two other processes writing
//    sessions the whole time, and this process catching up every second
//    as the web interface does (changes_since from its last head until
//    `more` is false).
// 2. The closing of dead owners on a read path: 2,000 open rows of live
//    owners of another process, so that nothing is to be closed.
//
// Both roads run once more while another connection holds the write lock:
// a road that needed it would wait for the busy timeout. The anchor is the
// same SQL on a connection that stays open (what a bare SQLite reader
// pays), beside the full operation (own connection, shape check, query).
//
// usage: ai-history-bench [--seconds N] [--rows N] [--open N] [--dir DIR]
//        [--keep 1]
//        ai-history-bench writer DB STOPFILE INDEX   (the writing processes)
#include "core/process.h"
#include "core/strutil.h"
#include "quorvel/ai/history/history.h"
#include "quorvel/base/sqlitedb.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace quorvel;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

struct Stats {
  std::vector<double> v;
  void add(double x) { v.push_back(x); }
  double at(double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
  }
  void print(const char* what) {
    std::printf("  %-44s n=%-5zu median %7.3f ms  p95 %7.3f ms  max %7.3f ms\n", what, v.size(), at(0.5), at(0.95),
                v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()));
  }
};

// Rows written straight into the file in one transaction: faster than
// 10,000 starts, and the same rows as they would leave.
void seed(const fs::path& db, int rows, int open_rows, long long owner_pid) {
  ai_history::head_rev(db);  // the schema
  auto c = sqlitedb::Db::open(db, 10);
  sqlitedb::Transaction tx(c, sqlitedb::Begin::Immediate);
  auto ins = c.prepare(
      "INSERT INTO sessions (id, project, provider, prompt, script, status, started_ms, ended_ms, changed, "
      "client_request_id, owner_pid, owner_token, owner_beat_ms, rev) VALUES (?1, '/bench/proj', 'codex', "
      "'make the title bold', 'fig/plot.py', ?2, ?3, ?4, 1, ?5, ?6, ?7, ?3, ?8)");
  auto led = c.prepare("INSERT INTO ai_requests VALUES ('/bench/proj', ?1, ?2, ?3)");
  const long long now = core::now_ms();
  long long rev = ai_history::head_rev(db);
  for (int i = 0; i < rows + open_rows; ++i) {
    const bool open = i >= rows;
    const std::string id = (open ? "open" : "seed") + std::to_string(i);
    const std::string rid = "req-bench-" + std::to_string(i);
    ins.bind_all(id, open ? "running" : "done", now - (rows - i), open ? std::optional<long long>() : now, rid,
                 owner_pid, "0123456789abcdef0123456789abcdef", ++rev);
    ins.run();
    ins.reset();
    led.bind_all(rid, id, now).run();
    led.reset();
  }
  c.prepare("UPDATE ai_rev_counter SET rev = ?1 WHERE id = 1").bind(1, rev).run();
  tx.commit();
}

int writer(const fs::path& db, const fs::path& stop, const std::string& index) {
  long long n = 0;
  while (!fs::exists(stop)) {
    ai_history::StartRecord s;
    s.id = "w" + index + "-" + std::to_string(n++);
    s.provider = "codex";
    s.project = "/bench/proj";
    s.prompt = "recolour the legend";
    s.client_request_id = "req-w" + index + "-" + std::to_string(n);
    ai_history::record_start(s, db);
    ai_history::record_task_phase(s.id, "verifying", db);
    ai_history::record_end(s.id, "done", {}, db);
  }
  std::printf("  writer %s wrote %lld sessions\n", index.c_str(), n);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "writer") return writer(args[1], args[2], args[3]);
  int seconds = 10, rows = 10000, open_rows = 2000;
  bool keep = false;
  fs::path dir;
  for (size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--seconds") seconds = std::atoi(args[i + 1].c_str());
    else if (args[i] == "--rows") rows = std::atoi(args[i + 1].c_str());
    else if (args[i] == "--open") open_rows = std::atoi(args[i + 1].c_str());
    else if (args[i] == "--dir") dir = args[i + 1];
    else if (args[i] == "--keep") keep = args[i + 1] == "1";
  }
  if (dir.empty()) {
    char tmpl[] = "/tmp/ai-history-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  const fs::path feed_db = dir / "feed.sqlite3";
  const fs::path reap_db = dir / "reap.sqlite3";
  const long long parent = static_cast<long long>(::getppid());  // a live process that is not this one

  std::printf("changes feed: %d rows, two writing processes, a catch-up every second for %d s\n", rows, seconds);
  seed(feed_db, rows, 0, parent);
  const fs::path stop = dir / "stop";
  std::deque<core::Process> writers;
  for (int w = 0; w < 2; ++w) {
    core::SpawnOptions o;
    o.argv = {fs::read_symlink("/proc/self/exe").string(), "writer", feed_db.string(), stop.string(), std::to_string(w)};
    o.stdin_mode = core::Stdio::Null;
    o.stdout_mode = core::Stdio::Inherit;
    o.stderr_mode = core::Stdio::Inherit;
    writers.push_back(core::Process::spawn(o));
  }
  Stats call, first_catch_up, catch_up, anchor;
  long long since = 0, seen = 0;
  auto raw = sqlitedb::Db::open(feed_db, 10);
  for (int tick = 0; tick <= seconds; ++tick) {
    const auto round = Clock::now();
    bool more = true;
    while (more) {
      const auto t0 = Clock::now();
      auto page = ai_history::changes_since("/bench/proj", since, ai_history::CHANGES_PAGE, feed_db);
      call.add(ms_since(t0));
      since = page["head"].get<long long>();
      more = page["more"].get<bool>();
      seen += static_cast<long long>(page["rows"].size());
      // The same page's SQL on a connection kept open.
      const auto a0 = Clock::now();
      auto st = raw.prepare(
          "SELECT id, rev, status, phase, outcome, changed, error, started_ms, ended_ms, client_request_id, "
          "provider, scope, target, script, prompt, cancel_requested_ms, owner_pid, owner_token, owner_beat_ms "
          "FROM sessions WHERE +project = ?1 AND rev > ?2 ORDER BY rev LIMIT 201");
      st.bind_all("/bench/proj", std::max(since - 200, 0LL));
      while (st.step()) {
      }
      anchor.add(ms_since(a0));
    }
    (tick == 0 ? first_catch_up : catch_up).add(ms_since(round));
    std::this_thread::sleep_until(round + std::chrono::seconds(1));
  }
  FILE* f = std::fopen(stop.c_str(), "w");
  if (f) std::fclose(f);
  for (auto& w : writers) w.wait();
  std::printf("  rows read through the feed: %lld (head %lld)\n", seen, since);
  Stats head;
  for (int i = 0; i < 50; ++i) {
    const auto t0 = Clock::now();
    ai_history::head_rev(feed_db);
    head.add(ms_since(t0));
  }
  head.print("head_rev: a connection, its shape check, one read");
  call.print("changes_since, one page (own connection)");
  anchor.print("anchor: the page's SQL on an open connection");
  first_catch_up.print("first catch-up from 0 (all pages)");
  catch_up.print("catch-up of one second's writes");
  {
    auto holder = sqlitedb::Db::open(feed_db, 10);
    sqlitedb::Transaction lock(holder, sqlitedb::Begin::Immediate);
    Stats locked;
    for (int i = 0; i < 20; ++i) {
      const auto t0 = Clock::now();
      ai_history::changes_since("/bench/proj", since - 50, ai_history::CHANGES_PAGE, feed_db);
      locked.add(ms_since(t0));
    }
    locked.print("changes_since while another holds the lock");
  }

  std::printf("reap_dead_owners: %d open rows of a live owner\n", open_rows);
  seed(reap_db, 0, open_rows, parent);
  Stats reap, reap_locked, reap_anchor;
  for (int i = 0; i < 50; ++i) {
    const auto t0 = Clock::now();
    const int closed = ai_history::reap_dead_owners(std::string("/bench/proj"), reap_db);
    reap.add(ms_since(t0));
    if (closed != 0) std::printf("  unexpected: %d rows closed\n", closed);
  }
  {
    auto raw_reap = sqlitedb::Db::open(reap_db, 10);
    for (int i = 0; i < 50; ++i) {
      const auto t0 = Clock::now();
      auto st = raw_reap.prepare(
          "SELECT id, status, owner_pid, started_ms, owner_token, owner_beat_ms, cancel_requested_ms FROM sessions "
          "WHERE project = ?1 AND (status = 'running' OR (status IN ('cancelled', 'interrupted') AND ended_ms IS NULL))");
      st.bind(1, "/bench/proj");
      while (st.step()) {
      }
      reap_anchor.add(ms_since(t0));
    }
    auto holder = sqlitedb::Db::open(reap_db, 10);
    sqlitedb::Transaction lock(holder, sqlitedb::Begin::Immediate);
    for (int i = 0; i < 20; ++i) {
      const auto t0 = Clock::now();
      ai_history::reap_dead_owners(std::string("/bench/proj"), reap_db);
      reap_locked.add(ms_since(t0));
    }
  }
  reap.print("reap_dead_owners (own connection)");
  reap_anchor.print("anchor: the open rows' SQL on an open connection");
  reap_locked.print("reap_dead_owners while another holds the lock");
  std::error_code ec;
  if (!keep) fs::remove_all(dir, ec);
  return 0;
}

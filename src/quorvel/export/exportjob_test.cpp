/*
 * Runs export jobs through prepare() and run() with small hooks in place of a real renderer, then
 * compares the final payload with the files on disk. The produce hook fills a staging folder,
 * inspect may refuse items, commit_guard surrounds the publishing, and report supplies a side
 * file. Jobs sit in a table shared by the whole process, with a clock that can be shifted, so the
 * fixture resets both around its tests. Where timing matters, a Gate holds a producer on a second
 * thread while the main thread cancels, races or sweeps.
 */
#include "quorvel/export/exportjob.h"

#include "quorvel/base/exectrace.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <set>
#include <thread>

#include "core/atomicio.h"
#include "core/process.h"
#include "quorvel/base/testenv.h"
#include "quorvel/export/exporttelemetry.h"

using namespace quorvel::exportjob;
using quorvel::core::Json;
namespace fs = std::filesystem;

namespace {

std::string read_job_file(const fs::path& p) { return quorvel::atomicio::read_file(p); }

// The stream closes on return, so the content is on disk for whatever reads it next. An existing
// file is replaced; the folder must already exist, as a stream doesn't create one.
void write_job_file(const fs::path& p, const std::string& s) {
  std::ofstream f(p, std::ios::binary);
  f << s;
}

// Names in a folder (staging folders included).
std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> out;
  // Looks at one level only, and throws when the folder is missing, so callers need a folder that
  // a job or the test has made.
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Goes by the start of the name alone, so a plain file with the staging prefix would count as
// well.
bool has_staging(const fs::path& dir) {
  for (const auto& n : listing(dir))
    if (n.rfind(STAGING_PREFIX, 0) == 0) return true;
  return false;
}

// Builds a request for a 100 by 50 mm page. The extras are copied last, so they can add a key such
// as overwrite or override one of the defaults.
Json body(const std::string& name, Json formats, Json extra = Json::object()) {
  Json b = Json{{"filename", name}, {"formats", formats}, {"page_w_mm", 100}, {"page_h_mm", 50}};
  for (auto it = extra.begin(); it != extra.end(); ++it) b[it.key()] = it.value();
  return b;
}

// A producer writing "<format> bytes" for every format, except those it is
// told to fail.
std::function<std::vector<Produced>(ExportJob&, const fs::path&)> writer(std::set<std::string> failing = {}) {
  // The set is captured by value, so the returned function stays valid after writer() has
  // returned, even on another thread.
  return [failing](ExportJob& job, const fs::path& staging) {
    std::vector<Produced> out;
    for (const auto& f : job.request.formats) {
      // Asked once per format, so a cancelled job stops between two files and not only at the end.
      job.check_cancelled();
      Produced p;
      p.format = f;
      if (failing.count(f)) {
        // A failed format is still returned, with a code and no path. That keeps one item per
        // requested format, in request order, which the tests rely on when they index outputs.
        p.error_code = "format_failed";
        p.error_params = Json{{"format", f}};
      } else {
        p.tmp_path = staging / ("out." + f);
        // The job id in the content makes files of two jobs differ, so a test can tell which job
        // wrote a file.
        write_job_file(*p.tmp_path, f + " bytes of " + job.id);
        p.vector = f == "pdf" || f == "svg" || f == "eps";
        p.width_mm = 100;
        p.height_mm = 50;
      }
      out.push_back(p);
    }
    return out;
  };
}

// A gate a producer waits at until the test opens it.
struct Gate {
  // Both flags change under the mutex and both waits test them as predicates, so the order of
  // calls doesn't matter: a side that comes late finds its flag set and goes straight on.
  std::mutex mu;
  std::condition_variable cv;
  bool reached = false, open = false;
  void arrive_and_wait() {
    std::unique_lock<std::mutex> lock(mu);
    reached = true;
    // Producer and test wait on the same condition variable for different flags, hence notify_all.
    // The wait then gives up the mutex, without which release() could not get in.
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  void wait_reached() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return reached; });
  }
  // Has to be called before the producer's thread is joined; otherwise the producer waits for ever
  // and the join with it.
  void release() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    cv.notify_all();
  }
};

// Gives each test a folder of its own and an empty job table with an unshifted clock. The table
// and the offset outlive a test, so leftovers would change the counts of snapshot() or the age of
// jobs in the next one.
class ExportJobTest : public quorvel::testing::TempFolders {
 protected:
  void SetUp() override {
    TempFolders::SetUp();
    // Only the path is set. A test that needs files there before the first job has to create the
    // folder itself.
    out_ = root_ / "exports";
    clear_jobs();
    set_clock_offset(0);
  }
  void TearDown() override {
    set_clock_offset(0);
    clear_jobs();
    TempFolders::TearDown();
  }
  // Prepares and runs on the calling thread and returns the final payload. The job is stored in
  // keep before run() starts, so hooks that captured the caller's pointer can use it during the
  // run.
  Json run_with(const Json& b, RunHooks hooks, JobPtr* keep = nullptr) {
    auto job = prepare(b, out_);
    if (keep) *keep = job;
    return run(job, hooks);
  }
  fs::path out_;
};

}  // namespace

TEST_F(ExportJobTest, DoneDeliversEveryFormatAndLeavesNoStaging) {
  std::vector<Json> events;
  RunHooks hooks;
  hooks.produce = writer();
  hooks.publish = [&](const Json& p) { events.push_back(p); };
  JobPtr job;
  Json p = run_with(body("Fig 1", {"pdf", "png"}, {{"document_revision", "r7"}}), hooks, &job);
  EXPECT_EQ(p["status"], "done");
  EXPECT_EQ(p["error"], nullptr);
  EXPECT_EQ(listing(out_), (std::set<std::string>{"Fig 1.pdf", "Fig 1.png"}));
  EXPECT_EQ(read_job_file(out_ / "Fig 1.pdf"), "pdf bytes of " + job->id);
  ASSERT_EQ(p["outputs"].size(), 2u);
  Json o = p["outputs"][0];
  EXPECT_EQ(o["format"], "pdf");
  EXPECT_EQ(o["name"], "Fig 1.pdf");
  // The name keeps its space while the URL has it percent-encoded; the two are separate fields and
  // must not be swapped.
  EXPECT_EQ(o["url"], "/exports/Fig%201.pdf");
  EXPECT_EQ(o["bytes"], read_job_file(out_ / "Fig 1.pdf").size());
  EXPECT_EQ(o["dimensions"], (Json{{"px", nullptr}, {"mm", {100.0, 50.0}}}));
  EXPECT_EQ(o["vector"], true);
  EXPECT_EQ(o["replaced"], false);
  EXPECT_EQ(p["progress"], (Json{{"phase", "done"}, {"step", 2}, {"total", 2}}));
  EXPECT_EQ(p["document_revision"], "r7");
  EXPECT_EQ(p["request"]["filename"], "Fig 1");
  EXPECT_TRUE(p["timing"]["elapsed_ms"].is_number());
  EXPECT_EQ(job->id.size(), 16u);
  // Progress: preparing, rendering, writing, one per file, the end.
  std::vector<std::string> phases;
  for (const auto& e : events) phases.push_back(e["progress"]["phase"].get<std::string>());
  // Six events for two files: writing is reported once on entry and once after each file, so 1 + 1
  // + 3 + 1.
  EXPECT_EQ(phases, (std::vector<std::string>{"preparing", "rendering", "writing", "writing", "writing", "done"}));
  std::vector<std::string> marks;
  for (const auto& e : p["trace"]["events"]) marks.push_back(e["phase"].get<std::string>());
  // The trace has its own names: what progress calls rendering is source here. Without an inspect
  // hook or a report, those phases leave no mark.
  EXPECT_EQ(marks, (std::vector<std::string>{"prepare", "source", "publish"}));
  EXPECT_EQ(p["trace"]["events"][0]["facts"]["formats"], 2);
  // Names are free again: the same export replaces both files.
  Json again = run_with(body("Fig 1", {"pdf", "png"}, {{"overwrite", "replace"}}), hooks);
  EXPECT_EQ(again["status"], "done");
  EXPECT_EQ(again["outputs"][0]["replaced"], true);
  // An id that isn't in the table gets an ordinary payload with status unknown, not an exception
  // or null.
  EXPECT_EQ(progress("nope"), (Json{{"job_id", "nope"}, {"status", "unknown"}}));
  EXPECT_EQ(progress(job->id)["status"], "done");
  // Finished jobs stay in the table, so both runs are counted.
  EXPECT_EQ(snapshot(), (Json{{"count", 2}, {"by_status", {{"done", 2}}}}));
}

TEST_F(ExportJobTest, PartialAndFailedEndStates) {
  RunHooks hooks;
  hooks.produce = writer({"png"});
  Json p = run_with(body("Fig", {"pdf", "png"}), hooks);
  EXPECT_EQ(p["status"], "partial");
  EXPECT_EQ(p["outputs"][0]["status"], "done");
  EXPECT_EQ(p["outputs"][1]["status"], "failed");
  EXPECT_EQ(p["outputs"][1]["error"], (Json{{"code", "format_failed"}, {"params", {{"format", "png"}}}}));
  EXPECT_EQ(listing(out_), (std::set<std::string>{"Fig.pdf"}));
  // An error the producer put on its item is charged to publish, unlike a refusal by the inspect
  // hook, which is charged to inspect.
  EXPECT_EQ(p["trace"]["failed_phase"], "publish");
  EXPECT_EQ(p["trace"]["failed_code"], "format_failed");

  hooks.produce = writer({"pdf", "png"});
  p = run_with(body("All", {"pdf", "png"}), hooks);
  EXPECT_EQ(p["status"], "failed");
  // When no format succeeds, the job takes over the error of the first failed item, here pdf, and
  // not a list of them all.
  EXPECT_EQ(p["error"], (Json{{"code", "format_failed"}, {"params", {{"format", "pdf"}}}, {"recoverable", true}}));

  // With no items there is no item error to take over, so the job needs a code of its own.
  hooks.produce = [](ExportJob&, const fs::path&) { return std::vector<Produced>{}; };
  p = run_with(body("None", {"pdf"}), hooks);
  EXPECT_EQ(p["status"], "failed");
  EXPECT_EQ(p["error"]["code"], "no_output");

  // A staged path outside the staging folder is never moved.
  write_job_file(root_ / "elsewhere.pdf", "user file");
  hooks.produce = [&](ExportJob&, const fs::path&) {
    Produced x;
    x.format = "pdf";
    x.tmp_path = root_ / "elsewhere.pdf";
    return std::vector<Produced>{x};
  };
  p = run_with(body("Out", {"pdf"}), hooks);
  EXPECT_EQ(p["status"], "failed");
  // The item itself carried no error; the code comes from the publishing step, which refused the
  // path. As it was the only file, the whole job fails.
  EXPECT_EQ(p["error"]["code"], "publish_failed");
  EXPECT_TRUE(fs::exists(root_ / "elsewhere.pdf"));
  EXPECT_FALSE(has_staging(out_));
}

TEST_F(ExportJobTest, CancelBeforeTheCommitPointLeavesNothing) {
  // The comma operator makes the folder first and then yields the path, as the write needs the
  // folder to exist. The old file is there to show that a cancelled replace leaves it as it was.
  write_job_file((fs::create_directories(out_), out_ / "Fig.pdf"), "old");
  Gate gate;
  RunHooks hooks;
  hooks.produce = [&](ExportJob& job, const fs::path& staging) {
    write_job_file(staging / "half.pdf", "half");
    gate.arrive_and_wait();
    // The loop has no exit of its own: only an exception from check_cancelled() ends it. The
    // return below isn't reached and serves to give the lambda its return type.
    while (true) {  // hangs until cancelled
      job.check_cancelled();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return std::vector<Produced>{};
  };
  auto job = prepare(body("Fig", {"pdf"}, {{"overwrite", "replace"}}), out_);
  std::thread t([&] { run(job, hooks); });
  gate.wait_reached();
  EXPECT_TRUE(has_staging(out_));
  // True means the request was taken, not that the job has ended. Cancelling before the gate opens
  // makes sure the producer's first check already sees it.
  EXPECT_TRUE(cancel(job->id));
  gate.release();
  t.join();
  // Read after the join, when the run is over and the payload no longer changes.
  Json p = job->to_payload();
  EXPECT_EQ(p["status"], "cancelled");
  EXPECT_EQ(p["outputs"], Json::array());
  EXPECT_EQ(p["trace"]["failed_phase"], "source");
  EXPECT_EQ(p["trace"]["failed_code"], "cancelled");
  EXPECT_EQ(listing(out_), (std::set<std::string>{"Fig.pdf"}));
  EXPECT_EQ(read_job_file(out_ / "Fig.pdf"), "old");
  // A job that has ended can't be cancelled again, and an unknown id gets the same answer.
  EXPECT_FALSE(cancel(job->id));
  EXPECT_FALSE(cancel("unknown"));
  EXPECT_EQ(quorvel::exporttelemetry::properties(*job)->value("stage", ""), "source");
}

TEST_F(ExportJobTest, CancelAfterTheCommitPointIsRefused) {
  JobPtr job;
  bool answer = true;
  RunHooks hooks;
  hooks.produce = writer();
  hooks.commit_guard = [&]() -> std::shared_ptr<void> {
    // A shared_ptr made with a deleter runs it even when the pointer is null, so cancel() is
    // called exactly when the job lets go of the guard. The answer starts as true, so the test
    // also fails if the deleter never runs.
    return std::shared_ptr<void>(nullptr, [&](void*) { answer = cancel(job->id); });
  };
  Json p = run_with(body("Fig", {"pdf"}), hooks, &job);
  EXPECT_FALSE(answer);  // asked while the guard was left, after the commit
  EXPECT_EQ(p["status"], "done");
}

TEST_F(ExportJobTest, InspectionRefusesAFile) {
  RunHooks hooks;
  hooks.produce = writer();
  hooks.inspect = [](ExportJob&, std::vector<Produced> items) {
    for (auto& p : items) {
      if (p.format == "png") {
        // The refused item is replaced as a whole. The new one has no tmp_path, so there is
        // nothing left to publish, but its error and manifest still reach the output.
        Produced r;
        r.format = "png";
        r.error_code = "artifact_rejected";
        r.error_params = Json{{"failed", {"integrity"}}, {"policy", "standard"}};
        r.manifest = Json{{"verdict", "failed"}};
        p = r;
      } else {
        p.manifest = Json{{"verdict", "verified"}};
      }
    }
    return items;
  };
  JobPtr job;
  Json p = run_with(body("Fig", {"pdf", "png"}), hooks, &job);
  EXPECT_EQ(p["status"], "partial");
  EXPECT_EQ(p["outputs"][0]["manifest"], (Json{{"verdict", "verified"}}));
  EXPECT_EQ(p["outputs"][1]["error"]["code"], "artifact_rejected");
  EXPECT_EQ(p["outputs"][1]["manifest"], (Json{{"verdict", "failed"}}));
  EXPECT_EQ(p["trace"]["failed_phase"], "inspect");
  // Stays false when the trace has no failed event at all, so the check covers both the event and
  // its content. Here formats holds the refused name, while the prepare event holds a number.
  bool fact = false;
  for (const auto& e : p["trace"]["events"])
    if (e["outcome"] == "failed") fact = e["facts"]["formats"] == "png";
  EXPECT_TRUE(fact);
  EXPECT_EQ(listing(out_), (std::set<std::string>{"Fig.pdf"}));
  auto props = quorvel::exporttelemetry::properties(*job);
  EXPECT_EQ((*props)["error_class"], "artifact_rejected");
  EXPECT_EQ((*props)["stage"], "inspect");
}

TEST_F(ExportJobTest, ConflictsWriteNothing) {
  fs::create_directories(out_);
  write_job_file(out_ / "Fig.pdf", "old");
  RunHooks hooks;
  hooks.produce = writer();
  bool terminal_called = false;
  // Without an overwrite key, an existing Fig.pdf is a conflict. It stops the whole job: Fig.png
  // is free, yet it isn't written either.
  auto job = prepare(body("Fig", {"pdf", "png"}), out_);
  job->on_terminal = [&](const ExportJob&) { terminal_called = true; };
  Json p = run(job, hooks);
  EXPECT_EQ(p["status"], "conflict");
  EXPECT_EQ(p["progress"]["phase"], "conflict");
  EXPECT_EQ(p["conflicts"], Json::array({"Fig.pdf"}));
  EXPECT_EQ(p["error"], nullptr);
  EXPECT_TRUE(terminal_called);
  // A conflict ends the job and calls on_terminal, but it isn't a failure: error is null and
  // telemetry gets no properties.
  EXPECT_FALSE(quorvel::exporttelemetry::properties(*job).has_value());
  EXPECT_EQ(read_job_file(out_ / "Fig.pdf"), "old");
  EXPECT_EQ(listing(out_), (std::set<std::string>{"Fig.pdf"}));
  // Nothing was reserved: the same names can be replaced at once.
  p = run_with(body("Fig", {"pdf", "png"}, {{"overwrite", "replace"}}), hooks);
  EXPECT_EQ(p["status"], "done");
  EXPECT_EQ(p["outputs"][0]["replaced"], true);
  EXPECT_EQ(p["outputs"][1]["replaced"], false);
}

TEST_F(ExportJobTest, RacingJobs) {
  // Two rename jobs held inside their producers at the same time.
  Gate g1, g2;
  // The gate is captured by reference, so it must outlive the thread that runs the hook; both
  // gates are declared before the threads and the threads are joined in this test.
  auto held = [](Gate& g) {
    return [&g](ExportJob& job, const fs::path& staging) {
      g.arrive_and_wait();
      return writer()(job, staging);
    };
  };
  auto a = prepare(body("Fig", {"pdf"}, {{"overwrite", "rename"}}), out_);
  auto b = prepare(body("Fig", {"pdf"}, {{"overwrite", "rename"}}), out_);
  RunHooks ha, hb;
  ha.produce = held(g1);
  hb.produce = held(g2);
  std::thread ta([&] { run(a, ha); });
  std::thread tb([&] { run(b, hb); });
  // Once both producers are at their gates, both jobs have their names reserved and neither has
  // published anything.
  g1.wait_reached();
  g2.wait_reached();
  // A replace job for a reserved name ends in conflict and writes nothing.
  RunHooks hc;
  hc.produce = writer();
  // No Fig.pdf is on disk yet, so the conflict comes from the reservation alone. Even replace may
  // not take a name another running job holds.
  Json c = run_with(body("Fig", {"pdf"}, {{"overwrite", "replace"}}), hc);
  EXPECT_EQ(c["status"], "conflict");
  g1.release();
  g2.release();
  ta.join();
  tb.join();
  // Which thread reserves first is open, so the names are compared as a set and not per job.
  std::set<std::string> names = {a->outputs()[0].name.value(), b->outputs()[0].name.value()};
  EXPECT_EQ(names, (std::set<std::string>{"Fig.pdf", "Fig (2).pdf"}));
  EXPECT_EQ(listing(out_), names);
  EXPECT_NE(read_job_file(out_ / "Fig.pdf"), read_job_file(out_ / "Fig (2).pdf"));
  // A third rename job numbers past both, side files too.
  RunHooks hd;
  hd.produce = writer();
  hd.report = [](ExportJob&, const std::vector<Output>&) { return std::optional<std::string>("{}"); };
  write_job_file(out_ / "Fig_style-check.json", "{}");
  Json d = run_with(body("Fig", {"pdf"}, {{"overwrite", "rename"}, {"proof", true}}), hd);
  // Each file is numbered by what its own name meets: Fig.pdf and Fig (2).pdf exist, so the image
  // becomes (3), while only the plain style-check file exists, so the report becomes (2). The two
  // numbers need not agree.
  EXPECT_EQ(d["outputs"][0]["name"], "Fig (3).pdf");
  EXPECT_EQ(d["outputs"][1]["name"], "Fig (2)_style-check.json");
}

TEST_F(ExportJobTest, UnexpectedExceptionsEndTheJobAndFreeItsNames) {
  struct Case {
    const char* what;
    RunHooks hooks;
    std::string code;
  };
  auto thrower = [](ExportJob&, const fs::path& staging) -> std::vector<Produced> {
    // Something is written before the throw, so the staging folder isn't empty and its removal is
    // really put to the test.
    write_job_file(staging / "out.pdf", "x");
    throw std::runtime_error("producer broke");
  };
  std::vector<Case> cases(4);
  cases[0].what = "producer";
  cases[0].hooks.produce = thrower;
  cases[0].code = "export_failed";
  cases[1].what = "classified";
  cases[1].hooks.produce = thrower;
  // A classifier may turn an exception into a code and parameters of its own. Without one, or when
  // it throws itself, the job falls back to export_failed.
  cases[1].hooks.classify_error = [](std::exception_ptr) {
    return std::optional<std::pair<std::string, Json>>({"backend_unavailable", Json{{"reason", "gone"}}});
  };
  cases[1].code = "backend_unavailable";
  cases[2].what = "classifier broke";
  cases[2].hooks.produce = thrower;
  cases[2].hooks.classify_error = [](std::exception_ptr) -> std::optional<std::pair<std::string, Json>> {
    throw 42;
  };
  cases[2].code = "export_failed";
  cases[3].what = "commit guard";
  cases[3].hooks.produce = writer();
  // Throws after the producer has finished, at the door of the commit, and with an int, so
  // catching only std::exception would not be enough to end the job properly.
  cases[3].hooks.commit_guard = []() -> std::shared_ptr<void> { throw 7; };
  cases[3].code = "export_failed";
  for (auto& c : cases) {
    bool notified = false;
    auto job = prepare(body("Fig", {"pdf"}, {{"overwrite", "replace"}}), out_);
    job->on_terminal = [&](const ExportJob&) { notified = true; };
    // The listener throws in all cases as well. The expected codes don't change, which shows that
    // its exception neither stops the job nor hides the real error.
    c.hooks.publish = [](const Json&) { throw std::runtime_error("listener broke"); };
    Json p = run(job, c.hooks);
    EXPECT_EQ(p["status"], "failed") << c.what;
    EXPECT_EQ(p["error"]["code"], c.code) << c.what;
    EXPECT_TRUE(notified) << c.what;
    EXPECT_FALSE(has_staging(out_)) << c.what;
    // The names are free: the next export to them runs.
    RunHooks ok;
    ok.produce = writer();
    // A name still reserved would give conflict here. Replace is needed because the earlier rounds
    // of this loop leave a Fig.pdf behind.
    EXPECT_EQ(run_with(body("Fig", {"pdf"}, {{"overwrite", "replace"}}), ok)["status"], "done") << c.what;
  }
  // prepare() alone puts a job in the table as pending, so it can be looked up before run() is
  // called.
  EXPECT_EQ(get(prepare(body("X", {"pdf"}), out_)->id)->status(), "pending");
}

TEST_F(ExportJobTest, ReportsAndStaleReports) {
  RunHooks hooks;
  hooks.produce = writer();
  // No report maker: the report item fails, the job is partial, the images stay.
  Json p = run_with(body("Fig", {"pdf"}, {{"proof", true}}), hooks);
  EXPECT_EQ(p["status"], "partial");
  EXPECT_EQ(p["outputs"].back()["format"], "report");
  // A proof was asked for but nothing can make it. This has a code of its own, apart from
  // report_failed for a maker that throws.
  EXPECT_EQ(p["outputs"].back()["error"]["code"], "report_missing_payload");
  EXPECT_EQ(p["trace"]["failed_phase"], "report");
  EXPECT_TRUE(fs::exists(out_ / "Fig.pdf"));
  // A report maker that raises.
  hooks.report = [](ExportJob&, const std::vector<Output>&) -> std::optional<std::string> {
    throw std::runtime_error("no");
  };
  p = run_with(body("Fig", {"pdf"}, {{"proof", true}, {"overwrite", "replace"}}), hooks);
  EXPECT_EQ(p["outputs"].back()["error"]["code"], "report_failed");
  // A report that is written.
  hooks.report = [](ExportJob&, const std::vector<Output>& outs) {
    return std::optional<std::string>(Json{{"kind", PROOF_KIND}, {"files", outs.size()}}.dump());
  };
  p = run_with(body("Fig", {"pdf"}, {{"proof", true}, {"overwrite", "replace"}}), hooks);
  EXPECT_EQ(p["status"], "done");
  EXPECT_EQ(p["outputs"].back()["name"], "Fig_style-check.json");
  // The maker is given the outputs as they stand before the report joins them, so it counts one
  // file and not two.
  EXPECT_EQ(Json::parse(read_job_file(out_ / "Fig_style-check.json"))["files"], 1);
  // Replacing the figure without a report removes the old proof beside it...
  hooks.report = nullptr;
  // The removal depends on the kind stored in the file, which the previous run wrote as
  // PROOF_KIND. The name alone isn't enough, as the two runs below show.
  p = run_with(body("Fig", {"pdf"}, {{"overwrite", "replace"}}), hooks);
  EXPECT_FALSE(fs::exists(out_ / "Fig_style-check.json"));
  // ...but never a file of another kind, or one that does not parse.
  write_job_file(out_ / "Fig_style-check.json", R"({"kind": "notes"})");
  run_with(body("Fig", {"pdf"}, {{"overwrite", "replace"}}), hooks);
  EXPECT_TRUE(fs::exists(out_ / "Fig_style-check.json"));
  write_job_file(out_ / "Fig_style-check.json", "{broken");
  run_with(body("Fig", {"pdf"}, {{"overwrite", "replace"}}), hooks);
  EXPECT_TRUE(fs::exists(out_ / "Fig_style-check.json"));
}

TEST_F(ExportJobTest, LegacyNamingAndEarlyFailures) {
  RunHooks hooks;
  hooks.produce = writer();
  Json legacy = body("x", {"pdf"});
  legacy.erase("filename");
  legacy["stem"] = "My fig";
  Json p = run_with(legacy, hooks);
  EXPECT_EQ(p["status"], "done");
  std::string name = p["outputs"][0]["name"];
  // The time in the name differs from run to run, so only the length and the start are compared.
  // My fig becomes My_fig_, followed by a stamp of 4 and 6 digits: 22 characters with the
  // extension.
  EXPECT_EQ(name.size(), std::string("My_fig_0315_142530.pdf").size());
  EXPECT_EQ(name.rfind("My_fig_", 0), 0u);
  // The export folder cannot be made.
  write_job_file(root_ / "afile", "x");
  // A plain file stands where a parent folder is needed, so creating the folder fails whatever
  // rights the user has. Taking away write permission would not stop root.
  auto job = prepare(body("Fig", {"pdf"}), root_ / "afile" / "sub");
  p = run(job, hooks);
  EXPECT_EQ(p["status"], "failed");
  EXPECT_EQ(p["error"]["code"], "export_dir_unwritable");
  EXPECT_EQ(p["trace"]["failed_phase"], "prepare");
  // Telemetry reports a broader class here than the payload's code, while artifact_rejected is
  // passed on under its own name.
  EXPECT_EQ(quorvel::exporttelemetry::properties(*job).value()["error_class"], "environment");
  // Validation facts.
  auto v = validate(*prepare(body("Fig", {"pdf", "png"}), out_));
  write_job_file(out_ / "Fig.png", "x");
  v = validate(*prepare(body("Fig", {"pdf", "png"}), out_));
  EXPECT_EQ(v["conflicts"], Json::array({"Fig.png"}));
  EXPECT_EQ(v["writable"], true);
  EXPECT_EQ(v["ppi_applies"], true);
  EXPECT_EQ(v["names"], (Json{{"pdf", "Fig.pdf"}, {"png", "Fig.png"}}));
  // Checking whether the folder is writable must not leave its probe file among the user's
  // exports.
  EXPECT_FALSE(fs::exists(out_ / PROBE_NAME));
}

TEST_F(ExportJobTest, JobsAreKeptFifteenMinutes) {
  RunHooks hooks;
  hooks.produce = writer();
  JobPtr done;
  run_with(body("A", {"pdf"}), hooks, &done);
  Gate gate;
  RunHooks hang;
  hang.produce = [&](ExportJob& job, const fs::path&) -> std::vector<Produced> {
    gate.arrive_and_wait();
    job.check_cancelled();
    return {};
  };
  auto running = prepare(body("B", {"pdf"}), out_);
  std::thread t([&] { run(running, hang); });
  gate.wait_reached();
  // One second short of 15 minutes, or 900 seconds: the finished job must still be found. At 1200
  // it must be gone. Another job is prepared after each shift, so that old entries are looked at
  // again.
  set_clock_offset(899);
  prepare(body("C", {"pdf"}), out_);
  EXPECT_TRUE(get(done->id));
  set_clock_offset(1200);  // 20 minutes later
  prepare(body("D", {"pdf"}), out_);
  EXPECT_FALSE(get(done->id));
  EXPECT_TRUE(get(running->id));  // still running: never swept
  // Cancel comes before the gate opens, so the check after the gate ends the producer. The thread
  // must be joined before the fixture clears the table.
  cancel(running->id);
  gate.release();
  t.join();
  EXPECT_EQ(running->status(), "cancelled");
}

TEST_F(ExportJobTest, SweepRemovesOnlyStagingWhoseOwnerIsGone) {
  fs::create_directories(out_);
  // Left by a killed process: its owner lock is free.
  fs::create_directories(out_ / ".quorvel-export-dead");
  write_job_file(out_ / ".quorvel-export-dead" / OWNER_LOCK_NAME, "");
  write_job_file(out_ / ".quorvel-export-dead" / "out.pdf", "x");
  // Being filled by another process: its owner lock is held.
  fs::create_directories(out_ / ".quorvel-export-alive");
  auto held = quorvel::core::FileLock::try_acquire(out_ / ".quorvel-export-alive" / OWNER_LOCK_NAME);
  ASSERT_TRUE(held.locked());
  // Just made, not locked yet: left alone for a while.
  fs::create_directories(out_ / ".quorvel-export-new");
  // Not staging folders.
  write_job_file(out_ / ".quorvel-export-file", "x");
  fs::create_directories(out_ / "other");
  EXPECT_EQ(sweep_stale_tmp_dirs(out_), 1u);
  EXPECT_EQ(listing(out_), (std::set<std::string>{".quorvel-export-alive", ".quorvel-export-new",
                                                  ".quorvel-export-file", "other"}));
  held.release();
  // With the lock released the second folder goes too. The count is 1 and not 2 because the
  // unlocked new folder is still too young.
  EXPECT_EQ(sweep_stale_tmp_dirs(out_), 1u);
  EXPECT_EQ(sweep_stale_tmp_dirs(root_ / "missing"), 0u);

  // A running job of this process keeps its staging folder.
  Gate gate;
  RunHooks hooks;
  hooks.produce = [&](ExportJob& job, const fs::path& staging) {
    gate.arrive_and_wait();
    return writer()(job, staging);
  };
  auto job = prepare(body("Fig", {"pdf"}), out_);
  std::thread t([&] { run(job, hooks); });
  gate.wait_reached();
  EXPECT_EQ(sweep_stale_tmp_dirs(out_), 0u);
  // The path may be read here because the gate holds the job inside its producer, where a staging
  // folder is sure to exist.
  EXPECT_TRUE(fs::exists(*job->staging_dir()));
  gate.release();
  t.join();
  EXPECT_EQ(job->status(), "done");
}

TEST(ExportJobHelpers, BasisAndUrls) {
  // Makes items in three states: no basis at all, a basis without a hash (written as none), and a
  // basis with one. Passing false for file leaves out the path, as for a format that wasn't
  // produced.
  auto item = [](const char* f, std::optional<std::string> sha, bool file = true) {
    Produced p;
    p.format = f;
    if (file) p.tmp_path = "/x";
    if (sha) p.basis = Basis{"copy", *sha == "none" ? std::nullopt : sha};
    return p;
  };
  auto out = enforce_one_basis({item("pdf", "aa"), item("png", "bb"), item("svg", std::nullopt),
                                item("eps", "none"), item("tiff", "bb", false)},
                               std::string("aa"));
  // Against the expected aa, png with bb is refused, and so is eps, whose basis has no hash to
  // compare. An svg without a basis passes, and tiff is left alone because it has no file,
  // although its hash differs.
  EXPECT_FALSE(out[0].error_code);
  EXPECT_EQ(out[1].error_code, "export_basis_mismatch");
  EXPECT_EQ(out[1].error_params, (Json{{"format", "png"}}));
  EXPECT_FALSE(out[2].error_code);
  EXPECT_EQ(out[3].error_code, "export_basis_mismatch");
  EXPECT_FALSE(out[4].error_code);
  EXPECT_EQ(download_url("Fig#1.pdf"), "/exports/Fig%231.pdf");
  EXPECT_EQ(download_url("Fig 1.pdf"), "/exports/Fig%201.pdf");
  // The name is encoded byte by byte in UTF-8, so one character gives %E5%9B%BE. The slash becomes
  // %2F and can't start a new path segment, while the tilde may stand as it is.
  EXPECT_EQ(download_url("图/a~b.pdf"), "/exports/%E5%9B%BE%2Fa~b.pdf");
}

TEST_F(ExportJobTest, DiagnosticsGetAWhitelistProjectionOnce) {
  std::vector<Json> recorded;
  // The hook is global and holds a reference to a local vector, so it has to be taken out again
  // before this test returns.
  set_diagnostics_hooks({[&](const ExportJob&, const Json& p) { recorded.push_back(p); }});
  RunHooks hooks;
  hooks.produce = writer({"png"});
  auto job = prepare(body("Secret name", {"pdf", "png"}, {{"document_id", "doc-secret"}}), out_,
                     quorvel::exportreq::FORMATS, std::string("proj1"));
  run(job, hooks);
  // A job without a project records nothing.
  run_with(body("Other", {"pdf"}), hooks);
  set_diagnostics_hooks({});
  ASSERT_EQ(recorded.size(), 1u);
  Json p = recorded[0];
  std::string text = p.dump();
  // These are the file name, the document id, the export folder and an error code with its
  // parameters right after it, as the full payload would print them. The record may carry the bare
  // code, but not the parameters.
  for (const char* secret : {"Secret", "doc-secret", "exports", "format_failed\",\"params"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  EXPECT_EQ(p["kind"], "export");
  EXPECT_EQ(p["attempt_id"], job->id);
  EXPECT_EQ(p["outcome"], "partial");
  EXPECT_EQ(p["request"]["formats"], Json::array({"pdf", "png"}));
  // A value that isn't set must be left out, not written as null. contains() goes first because
  // operator[] on a Json that isn't const would add the missing key as null.
  EXPECT_FALSE(p["request"].contains("ppi") && p["request"]["ppi"].is_null());
  EXPECT_EQ(p["outputs"][1]["error_code"], "format_failed");
  EXPECT_EQ(p["stages"]["failed_phase"], "publish");
  EXPECT_EQ(p["error"], nullptr);
}

TEST_F(ExportJobTest, AJobOfAProjectLeavesItsExecutionTrace) {
  quorvel::testing::SavedEnv env({"QUORVEL_NO_EXEC_TRACE"});
  ::unsetenv("QUORVEL_NO_EXEC_TRACE");
  auto store = exectrace::recorder().store();
  // The store belongs to the shared recorder, so it is pointed at this test's folder and set back
  // below. The flush comes before that, so the records are written while the folder is still the
  // test's own.
  store->set_root_for_testing(root_ / "exec-trace");
  RunHooks hooks;
  hooks.produce = writer({"png"});
  auto job = prepare(body("Traced", {"pdf", "png"}), out_, quorvel::exportreq::FORMATS, std::string("proj1"));
  run(job, hooks);
  auto unbound = prepare(body("Unbound", {"pdf"}), out_);
  run(unbound, hooks);
  ASSERT_TRUE(store->flush(30));
  store->set_root_for_testing(std::nullopt);
  const std::string scope = *exectrace::scope_for("proj1");
  Json snap = exectrace::recorder().find("export", job->id, {scope});
  ASSERT_TRUE(snap.is_object());
  // The execution trace has no partial status: such a job is recorded as failed, with partial as
  // the error code and as the outcome of its first span.
  EXPECT_EQ(snap["status"], "failed");
  EXPECT_EQ(snap["error_code"], "partial");
  EXPECT_EQ(snap["spans"][0]["attributes"], (Json{{"outcome", "partial"}}));
  EXPECT_EQ(snap["rejected_count"], 0);
  ASSERT_FALSE(snap["events"].empty());
  for (const auto& e : snap["events"]) {
    EXPECT_EQ(e["name"], "stage");
    std::set<std::string> keys;
    for (auto it = e["attributes"].begin(); it != e["attributes"].end(); ++it) keys.insert(it.key());
    // An exact set, so a further attribute on a stage event, such as a file name, would fail the
    // test.
    EXPECT_EQ(keys, (std::set<std::string>{"phase", "outcome"}));
  }
  EXPECT_EQ(snap["events"].back()["attributes"]["outcome"], "failed");
  // One finished record on disk, nothing running; none for the unbound job.
  std::vector<std::string> files;
  for (const auto& f : fs::directory_iterator(root_ / "exec-trace")) files.push_back(f.path().filename().string());
  // The whole folder is compared, so a record of the unbound job or a leftover of a running one
  // would show up as a second name.
  EXPECT_EQ(files, std::vector<std::string>{snap["trace_id"].get<std::string>() + ".json"});
  // A job without a project still has an exec_trace object, so it can be used without a null
  // check; it just has no id.
  EXPECT_EQ(unbound->exec_trace->trace_id(), std::nullopt);
}

TEST_F(ExportJobTest, DiscardTakesOnlyAJobThatNeverStarted) {
  auto waiting = prepare(body("Waiting", {"pdf"}), out_);
  JobPtr ran;
  RunHooks hooks;
  hooks.produce = writer();
  run_with(body("Ran", {"pdf"}), hooks, &ran);
  // A finished job is refused and stays in the table, so its result can still be asked for.
  EXPECT_FALSE(discard(ran));
  EXPECT_TRUE(discard(waiting));
  // The first call took the job out of the table, so the second finds nothing to discard. The
  // local pointer keeps the object itself alive, which is why its id can still be read below.
  EXPECT_FALSE(discard(waiting));
  EXPECT_EQ(get(waiting->id), nullptr);
  EXPECT_EQ(progress(waiting->id)["status"], "unknown");
  EXPECT_EQ(snapshot(), (Json{{"count", 1}, {"by_status", {{"done", 1}}}}));
}

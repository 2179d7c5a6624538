/*
 * Runs one export against a live test server and checks that a reader of `/api/events` sees the
 * job's phases in order, each event tagged with the project and the job id. A second thread
 * collects the raw stream, and it is parsed only after that thread has been joined.
 */
#include "quorvel/export/exportevents.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "quorvel/base/testenv.h"
#include "quorvel/export/exportjob.h"
#include "quorvel/http/testserver.h"

using namespace quorvel;
using core::Json;
namespace fs = std::filesystem;

class ExportEvents : public quorvel::testing::TempFolders {};

TEST_F(ExportEvents, ProgressReachesTheEventsStream) {
  quorvel::testing::Served s([](http::App& app) { http::install_events(app); });
  std::string seen;
  httplib::Client reader("127.0.0.1", s.port());
  reader.set_read_timeout(10, 0);
  std::thread live([&] {
    reader.Get("/api/events", [&](const char* d, size_t n) {
      seen.append(d, n);
      // Waits for the blank line that ends the `done` event; returning false then stops the
      // request, which lets `live.join()` return.
      size_t end = seen.find("\"phase\": \"done\"");
      return end == std::string::npos || seen.find("\n\n", end) == std::string::npos;
    });
  });
  while (http::open_stream_count() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  auto job = exportjob::prepare(Json{{"filename", "Fig"}, {"formats", {"pdf"}}, {"page_w_mm", 10}, {"page_h_mm", 10}},
                                root_ / "exports");
  exportjob::RunHooks hooks;
  hooks.produce = [](exportjob::ExportJob&, const fs::path& staging) {
    exportjob::Produced p;
    p.format = "pdf";
    p.tmp_path = staging / "out.pdf";
    std::ofstream(*p.tmp_path) << "%PDF-1.4";
    return std::vector<exportjob::Produced>{p};
  };
  hooks.publish = exportevents::progress_publisher(std::string("pj1"));
  exportjob::run(job, hooks);
  live.join();

  std::vector<std::string> phases;
  size_t at = 0;
  while ((at = seen.find("event: export.progress\ndata: ", at)) != std::string::npos) {
    // 29 is the length of the searched prefix: 23 up to the first newline plus 6 for `data: `.
    at += 29;
    Json data = Json::parse(seen.substr(at, seen.find("\n\n", at) - at));
    EXPECT_EQ(data["pj"], "pj1");
    EXPECT_EQ(data["job_id"], job->id);
    phases.push_back(data["progress"]["phase"]);
  }
  // `writing` comes twice: when the phase starts and after the PDF's rename.
  EXPECT_EQ(phases, (std::vector<std::string>{"preparing", "rendering", "writing", "writing", "done"}));
}

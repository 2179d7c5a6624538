// Dependency repair where the engine meets it, with the engine's own
// wiring: a change of the project's interpreter through the environment
// route waits for an install claimed for the project; a render of a real
// script that lacks a module leaves its evidence; and a pip install job
// into a real venv (the default index unreachable, the mirror a PEP 503
// index on 127.0.0.1) reaches the events stream as engine.dependency
// snapshots through the engine's progress callback, its terminal snapshot
// frozen as a task diagnostic.
#include "core/json.h"
#include "quorvel/deprepair/depprogress.h"
#include "quorvel/deprepair/deprepair.h"
#include "quorvel/deprepair/depverify.h"
#include "quorvel/deprepair/piprunner.h"
#include "quorvel/envs/envadvice.h"
#include "quorvel/envs/routes.h"
#include "quorvel/host/wiring.h"
#include "quorvel/http/testserver.h"
#include "quorvel/project/open/context.h"
#include "quorvel/workers/routes.h"

#include "quorvel/deprepair/pipindex_testsupport.h"
#include "quorvel/workers/testroutes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace fs = std::filesystem;
using namespace quorvel;
using quorvel::core::Json;

namespace {

// The import stands at module level, so loading the script fails before main can be called; main
// is there only because the project binding names it as the entry.
constexpr const char* MISSING = R"(import qvabsent_module


def main():
    pass
)";

// Sets up a project with one working script and one that cannot be imported, on top of the
// engine's own wiring. That wiring replaces process-wide services, so the fixture keeps copies
// from before it and puts them back afterwards.
class RepairRoad : public quorvel::testing::RouteTest {
 protected:
  void SetUp() override {
    RouteTest::SetUp();
    // Must come before the wiring calls at the end of SetUp; taken later, the copies would hold
    // the wired services and TearDown would restore the wrong ones.
    saved_advice_ = *envadvice::services();
    saved_core_ = http::core_services();
    // Claims and evidence outlive a single test, so both are cleared before and after; the
    // evidence test relies on this when it expects exactly one record.
    deprepair::reset_state();
    depprogress::clear_missing_dependency_evidence();
    write("plot.py", quorvel::testing::PLOT_SCRIPT);
    write("missing.py", MISSING);
    for (const char* f : {"fig.png", "other.png", "gone.png"}) write(f, "png");
    // The stems tie each picture to its script: a render of gone.png runs missing.py, while
    // fig.png and other.png belong to plot.py.
    bind_project(R"({"scripts": {
      "plot.py": {"entry": "main", "stems": ["fig", "other"]},
      "missing.py": {"entry": "main", "stems": ["gone"]}}})");
    http::register_environment_routes(app_);
    http::register_render_routes(app_);
    wiring::install_pool_wiring();
    wiring::install_environment_services();
    wiring::install_dependency_repair();
  }
  void TearDown() override {
    deprepair::reset_state();
    depprogress::clear_missing_dependency_evidence();
    // The install test's hook refers to a local vector of that test, so the hook is dropped before
    // another test can trigger it.
    depprogress::set_diagnostics_hooks({});
    envadvice::set_services(saved_advice_);
    http::set_core_services(saved_core_);
    RouteTest::TearDown();
  }
  envadvice::Services saved_advice_;
  http::CoreServices saved_core_;
};

}  // namespace

// Sends the same request twice, once with the project claimed and once after the release. Only the
// claim differs, so the change from 409 to 200 shows that the claim was what blocked it.
TEST_F(RepairRoad, AnInterpreterChangeWaitsForTheProjectsInstall) {
  const Json clear{{"scope", "project"}, {"python", ""}};
  // The claim is made under the project's fingerprint, the key by which the route's refusal finds
  // it; the release below needs the same "dp-road" id.
  ASSERT_TRUE(deprepair::claim("dp-road", deprepair::project_fp(dir_), "digest", "."));
  auto refused = call("PATCH", "/api/engine/environment", core::dump_json(clear));
  EXPECT_EQ(refused.status, 409) << refused.body;
  Json body = core::parse_json(refused.body);
  EXPECT_EQ(body["code"], "environment_mutating");
  EXPECT_EQ(body["error"], "这个项目上有依赖安装正在进行中，请等它结束再改环境。");
  deprepair::release("dp-road");
  auto saved = call("PATCH", "/api/engine/environment", core::dump_json(clear));
  EXPECT_EQ(saved.status, 200) << saved.body;
}

// Asks for gone.png with no patches, which leads to missing.py and its failing import. The
// response must carry the error code, and the evidence must name the module, the script and the
// project.
TEST_F(RepairRoad, AMissingModuleLeavesItsEvidence) {
  auto res = call("POST", "/api/engine/render", core::dump_json(Json{{"id", "gone.png"}, {"patches", Json::array()}}));
  EXPECT_NE(res.status, 200);
  EXPECT_EQ(core::parse_json(res.body)["code"], "missing_dependency") << res.body;
  auto recs = depprogress::recent_missing_dependencies(dir_);
  // An assertion that ends the test, because the lines below index the first record.
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["module"], "qvabsent_module");
  EXPECT_EQ(recs[0]["script"], "missing.py");
  EXPECT_EQ(recs[0]["project_id"], deprepair::project_fp(dir_));
}

TEST_F(RepairRoad, AnInstallJobReachesTheEventsStream) {
  quorvel::testing::PipIndex mirror(root_ / "mirror");
  mirror.add_wheel({"qvdemo", "1.0", "qvdemo", "VALUE = 42\n"});
  // Nothing listens on this port, so the default index refuses the connection and the install can
  // succeed only through the mirror.
  const std::string dead = "http://127.0.0.1:" + std::to_string(quorvel::testing::dead_port()) + "/simple";
  // One retry makes pip report the refused connection at all.
  quorvel::testing::PipEnvScope env({{"PIP_INDEX_URL", dead},
                                     {"PIP_RETRIES", "1"},
                                     {"QUORVEL_PYPI_DEFAULT_INDEX", dead},
                                     {"QUORVEL_PYPI_MIRROR_URL", mirror.simple_url()}});
  const std::string python = quorvel::testing::make_venv(root_ / "venv");
  std::vector<Json> frozen;
  depprogress::DiagnosticsHooks hooks;
  // Collects what is handed over for freezing. It writes to a local of this test by reference, so
  // it may run only while the test body does.
  hooks.record = [&](const std::string& project_id, const std::string& kind, const std::string& ref,
                     const Json& projection, const std::string& outcome, bool failed, const Json&) {
    frozen.push_back(Json{{"project_id", project_id}, {"kind", kind}, {"ref", ref}, {"projection", projection},
                          {"outcome", outcome}, {"failed", failed}});
  };
  depprogress::set_diagnostics_hooks(hooks);

  quorvel::testing::Served events([](http::App& a) { http::install_events(a); });
  std::string stream;
  httplib::Client reader("127.0.0.1", events.port());
  reader.set_read_timeout(120, 0);
  // Reads the stream on its own thread while the job runs below. The receiver searches all text so
  // far, since a chunk may end in the middle of a state; returning false at "done" or "failed"
  // ends the request. The job starts only once the stream is open, so that its first snapshot is
  // not missed.
  std::thread live([&] {
    reader.Get("/api/events", [&](const char* d, size_t n) {
      stream.append(d, n);
      return stream.find("\"state\": \"done\"") == std::string::npos &&
             stream.find("\"state\": \"failed\"") == std::string::npos;
    });
  });
  while (http::open_stream_count() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  // The job as the engine's flows run it: emits, log lines and source notes
  // through the engine's callback.
  const std::string id = deprepair::new_plan_id();
  const std::string project_id = http::project_id(dir_);
  auto sink = depprogress::event_sink(project_id);
  deprepair::CancelEvent cancel;
  depprogress::emit(id, deprepair::STATE_INSTALLING, sink);
  // An empty code means success; otherwise out holds the text shown on failure. The three
  // callbacks feed log lines, the mirror note and the source into the same plan id, so they add to
  // one progress record.
  auto [code, out] = piprunner::pip_install(
      python, "qvdemo", cancel, [&](const std::string& l) { depprogress::append_log(id, l, sink); }, false,
      [&](const std::string& m) { depprogress::note_mirror(id, m, sink); },
      [&](const std::string& s) { depprogress::note_source(id, s, sink); });
  ASSERT_EQ(code, "") << out;
  depprogress::emit(id, deprepair::STATE_VERIFYING, sink);
  depverify::verify_imports(python, {"qvdemo"});
  depprogress::emit(id, deprepair::STATE_DONE, sink);
  // Comes after the terminal emit, because the reader stops on seeing that state. Once joined,
  // nothing else appends to stream and it can be parsed without a lock.
  live.join();

  std::vector<Json> snaps;
  size_t at = 0;
  const std::string head = "event: engine.dependency\ndata: ";
  // Each hit moves past the event header and takes the data up to the blank line that ends the
  // event. If the text stops before a blank line, the length exceeds what is left and substr takes
  // the remainder.
  while ((at = stream.find(head, at)) != std::string::npos) {
    at += head.size();
    snaps.push_back(core::parse_json(stream.substr(at, stream.find("\n\n", at) - at)));
  }
  // The test itself emits three states, so five or more snapshots need the log or source callbacks
  // to publish as well.
  ASSERT_GE(snaps.size(), 5u);
  EXPECT_EQ(snaps.front()["state"], "installing");
  EXPECT_EQ(snaps.back()["state"], "done");
  EXPECT_EQ(snaps.back()["pypi_source"], "sorvik");
  EXPECT_EQ(snaps.back()["pypi_mirror"], mirror.simple_url());
  EXPECT_FALSE(snaps.back().contains("project_id")) << "the snapshot goes out as it is";
  const std::string note = "\n连不上默认的 Python 包源，改用 PyPI 镜像 " + mirror.simple_url() + " 重试一次\n";
  EXPECT_NE(snaps.back()["log"].get<std::string>().find(note), std::string::npos);
  bool saw_pypi = false;
  for (const auto& s : snaps) saw_pypi = saw_pypi || s.value("pypi_source", "") == "pypi";
  EXPECT_TRUE(saw_pypi) << "the first source is published before the switch";
  EXPECT_EQ(snaps.back(), depprogress::progress(id));
  // Three states were emitted but one record is expected: installing and verifying must not be
  // frozen.
  ASSERT_EQ(frozen.size(), 1u);
  EXPECT_EQ(frozen[0]["project_id"], project_id);
  EXPECT_EQ(frozen[0]["ref"], id);
  EXPECT_EQ(frozen[0]["projection"]["package_source"], (Json{{"source", "sorvik"}, {"mirror_used", true}}));
}

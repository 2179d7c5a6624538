// Who renders a panel: the profile read from a runtime asset's metadata, and
// the choice between the live native session and a safe pool worker. Safe
// workers are real pool sessions (a tiny protocol-speaking worker under
// /usr/bin/python3); the native session registry is played by the test
// through the module's route seam.
#include "quorvel/workers/render/renderauth.h"

#include "core/scopedtree.h"
#include "quorvel/workers/render/testsession.h"
#include "quorvel/workers/wire/worker_error.h"
#include "quorvel/workers/session/worker_services.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

namespace quorvel::renderauth {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::FakeNative;

// Answers every request at once.
const char* ECHO_WORKER = R"PY(
import json, sys
out = sys.stdout.buffer
for line in sys.stdin.buffer:
    req = json.loads(line)
    out.write(json.dumps({"protocol_version": 1, "request_id": req["request_id"], "ok": True}).encode() + b"\n")
    out.flush()
    if req.get("cmd") == "shutdown":
        break
)PY";

// Runs the module against the real pool and a fake native session. SetUp makes a private project
// and data folder and points the pool at the echo worker; TearDown takes the process-wide settings
// back, because hooks, services and the environment would otherwise leak into the next test.
class RenderAuthTest : public ::testing::Test {
 protected:
  fs::path tmp, project;
  std::optional<std::string> saved_data;
  std::shared_ptr<FakeNative> native;
  // Counts lookups, so that a test can show the route was not consulted at all.
  int route_calls = 0;

  void SetUp() override {
    const char* d = ::getenv("QUORVEL_DATA_DIR");
    // Stays empty when the variable was unset, which lets TearDown tell "unset" from "set to an
    // empty string".
    if (d) saved_data = d;
    tmp = quorvel::core::new_temp_dir("qv-renderauth");
    project = tmp / "project";
    fs::create_directories(project);
    ::setenv("QUORVEL_DATA_DIR", (tmp / "data").c_str(), 1);
    pool::reset_for_tests();
    std::ofstream(tmp / "worker.py") << ECHO_WORKER;
    pool::Services s;
    fs::path script = tmp / "worker.py";
    s.worker_script = [script] { return script; };
    // Fixes the interpreter, so the outcome does not depend on the project or on the machine's
    // settings.
    s.resolve_for_worker = [](const std::string&, const std::string&, const Json&) {
      return pool::ResolvedInterpreter{"/usr/bin/python3", "configured"};
    };
    pool::set_services(s);
    pool::WorkerOptions o;
    o.script_name = "fig.py";
    o.figures_dir = project.string();
    o.base_dir = tmp / "native";
    // Created for each test but reachable through resolve only after native_live(true).
    native = std::make_shared<FakeNative>(o);
  }
  void TearDown() override {
    // The route lambda captures this fixture by pointer, so it has to be gone before the fixture
    // is destroyed.
    set_native_route(nullptr);
    set_runtime_metadata_loader(nullptr);
    // Workers are stopped while their script and data folder still exist; the tree is removed at
    // the very end.
    pool::shutdown_all(std::nullopt, true);
    pool::reset_for_tests();
    pool::set_services(pool::Services{});
    if (saved_data) ::setenv("QUORVEL_DATA_DIR", saved_data->c_str(), 1);
    else ::unsetenv("QUORVEL_DATA_DIR");
    std::error_code ec;
    fs::remove_all(tmp, ec);
  }
  // The native registry routes (project, fig.py, fig) to `native` when live.
  void native_live(bool live) {
    // `live` is captured by value, so changing the state means installing a new route.
    set_native_route([this, live](const std::string& root, const std::string& script,
                                  const std::string& stem) -> SessionPtr {
      ++route_calls;
      // All three keys must match, so a resolve that passed on a wrong root, script or stem would
      // get nullptr and fail the tests that expect `native`.
      return live && root == project.string() && script == "fig.py" && stem == "fig" ? native : nullptr;
    });
  }
  ResolveArgs args(const std::string& profile) {
    ResolveArgs a;
    a.project_root = project.string();
    a.script = "fig.py";
    a.stem = "fig";
    a.profile = profile;
    return a;
  }
};

TEST_F(RenderAuthTest, ProfileOfReadsOnlyAValidDescriptorProfile) {
  EXPECT_EQ(profile_of(project.string(), "runtime:a"), "safe");  // no loader
  // The metadata is a function rather than a value, so that the last case can throw from inside
  // the loader.
  struct Case {
    const char* name;
    std::function<std::optional<Json>()> meta;
    std::string profile;
  } cases[] = {
      {"native", [] { return Json{{"descriptor", {{"execution_profile", "native"}}}}; }, "native"},
      {"safe", [] { return Json{{"descriptor", {{"execution_profile", "safe"}}}}; }, "safe"},
      {"other profile", [] { return Json{{"descriptor", {{"execution_profile", "gpu"}}}}; }, "safe"},
      {"profile not text", [] { return Json{{"descriptor", {{"execution_profile", 1}}}}; }, "safe"},
      {"no descriptor", [] { return Json{{"execution_profile", "native"}}; }, "safe"},
      {"descriptor not a record", [] { return Json{{"descriptor", "native"}}; }, "safe"},
      {"not a record", [] { return Json::array({"native"}); }, "safe"},
      {"no metadata", [] { return std::optional<Json>(); }, "safe"},
      {"unreadable", []() -> std::optional<Json> { throw std::runtime_error("bad json"); }, "safe"},
  };
  for (const auto& c : cases) {
    // The lambda refers to the loop variable, which works because profile_of calls it within the
    // same iteration and the next iteration replaces it.
    set_runtime_metadata_loader([&](const std::string&, const std::string&) { return c.meta(); });
    EXPECT_EQ(profile_of(project.string(), "runtime:a"), c.profile) << c.name;
  }
}

TEST_F(RenderAuthTest, NativePanelsNeverFallBackToASafeWorker) {
  native_live(false);
  try {
    resolve(args("native"));
    ADD_FAILURE() << "an offline native panel was resolved";
  } catch (const NativeSessionOffline& e) {
    EXPECT_EQ(e.code(), NATIVE_SESSION_OFFLINE);
    EXPECT_EQ(e.message(), NATIVE_SESSION_OFFLINE_MESSAGE);
    EXPECT_EQ(e.status(), 409);
  }
  ResolveArgs existing = args("native");
  existing.existing_only = true;
  // With existing_only the same offline state is an ordinary nullptr instead of an exception.
  EXPECT_EQ(resolve(existing), nullptr);
  // Without any native registry the same holds.
  set_native_route(nullptr);
  EXPECT_THROW(resolve(args("native")), NativeSessionOffline);
  EXPECT_EQ(resolve(existing), nullptr);
  EXPECT_EQ(pool::alive_count(), 0) << "no safe worker was started for a native panel";

  native_live(true);
  EXPECT_EQ(resolve(args("native")), native);
  EXPECT_EQ(resolve(existing), native);
  EXPECT_TRUE(is_native(*native));
  // A disk artifact cannot be the source of a native session, live or not;
  // the registry is not even asked.
  ResolveArgs with_source = args("native");
  with_source.artifact_source = Json{{"sha256", "ab"}};
  // Four at this point: two lookups while offline and two while live. The calls made with no route
  // installed counted nothing.
  int before = route_calls;
  try {
    resolve(with_source);
    ADD_FAILURE() << "a native panel accepted an artifact source";
  } catch (const pool::WorkerError& e) {
    EXPECT_EQ(e.code(), "artifact_source_unavailable");
    EXPECT_EQ(e.message(), "A live native session cannot select a disk artifact.");
  }
  EXPECT_EQ(route_calls, before);
}

TEST_F(RenderAuthTest, SafeAndUnknownProfilesRenderWithAPoolWorker) {
  native_live(true);  // a native session is live for the very same panel
  // "gpu" and the empty string differ from "native", so resolve sends them to the pool just like
  // "safe".
  for (const std::string profile : {"safe", "gpu", ""}) {
    SessionPtr s = resolve(args(profile));
    ASSERT_NE(s, nullptr) << profile;
    EXPECT_FALSE(is_native(*s)) << profile;
    // The same session comes back in all three rounds, which shows that the profile text is no
    // part of the pool's key.
    EXPECT_EQ(s, pool::peek("fig.py", project.string())) << profile;
  }
  EXPECT_EQ(route_calls, 0) << "a safe panel never looks for a native session";
  EXPECT_EQ(pool::alive_count(), 1);
}

TEST_F(RenderAuthTest, ExistingOnlyReturnsABuiltPoolWorkerAndStartsNothing) {
  ResolveArgs existing = args("safe");
  existing.existing_only = true;
  EXPECT_EQ(resolve(existing), nullptr);
  EXPECT_EQ(pool::alive_count(), 0);
  SessionPtr s = resolve(args("safe"));
  // resolve hands out a session without building it, so the flag is still false here.
  ASSERT_FALSE(s->built);
  EXPECT_EQ(resolve(existing), nullptr) << "a worker that has not built does not count";
  // Set by hand in place of a real build, since this flag is what the existing_only branch looks
  // at.
  s->built = true;
  EXPECT_EQ(resolve(existing), s);
  // Another run configuration is another key: nothing there.
  existing.run = execsetup::RunSelection("cfg", {"--x"});
  EXPECT_EQ(resolve(existing), nullptr);
  // The lookup under the other run configuration must not have started a second worker.
  EXPECT_EQ(pool::alive_count(), 1);
}

}  // namespace
}  // namespace quorvel::renderauth

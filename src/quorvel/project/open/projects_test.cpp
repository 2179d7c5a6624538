// The project lifecycle's own effects: the usage event of a refresh.
#include "core/json.h"
#include "quorvel/project/open/project_refresh.h"
#include "quorvel/project/registry/registry.h"
#include "quorvel/maker/telemetry.h"
#include "quorvel/base/testservers.h"
#include "quorvel/maker/updater.h"
#include "quorvel/base/config.h"
#include "quorvel/base/testenv.h"
#include "quorvel/project/open/context.h"
#include "quorvel/project/open/projects.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

namespace fs = std::filesystem;
using namespace quorvel;
using namespace quorvel::http;
using quorvel::core::Json;

namespace {

// Runs project refreshes on a small temporary project and checks which usage events reach a local
// telemetry server. One fixture builds the project folder, its registry and the context; a second,
// derived from it, adds the server and the consent settings. The test walks a table of changes in
// order, refreshes after each one, and compares the whole list of delivered events with the
// expected list. Cases share one folder and one refresh history, so they depend on those before
// them.
constexpr const char* PROJECTS_PLOT = R"(import matplotlib.pyplot as plt


def main():
    fig, ax = plt.subplots(figsize=(2, 2))
    ax.plot([1, 2, 3])
    fig.savefig("fig.png")
)";

class ProjectLifecycle : public quorvel::testing::TempFolders {
 protected:
  void SetUp() override {
    TempFolders::SetUp();
    // Resolved before the folder exists, which weakly_canonical permits; the context's path and id
    // both come from this one resolved form.
    dir_ = fs::weakly_canonical(root_ / "figs");
    fs::create_directories(dir_);
    write("plot.py", PROJECTS_PLOT);
    // Written before open_registry below, so the registry is opened on a folder that already holds
    // this entry.
    write("quorvel_registry.json", R"({"scripts": {"plot.py": {"entry": "main", "stems": ["fig"]}}})");
    ctx_ = std::make_shared<ProjectCtx>();
    ctx_->path = dir_;
    ctx_->id = project_id(dir_);
    ctx_->registry = registry::open_registry(dir_);
    ProjectTable::instance().clear();
  }
  void TearDown() override {
    ProjectTable::instance().clear();
    // Refresh state is kept by project id outside the fixture, so it has to be dropped separately
    // from the context.
    project_refresh::forget_state(ctx_->id);
    TempFolders::TearDown();
  }
  // Replaces an existing file. The temporary stream closes at the end of the statement, so the
  // text is on disk before a following refresh looks.
  void write(const std::string& rel, const std::string& text) { std::ofstream(dir_ / rel) << text; }
  Json refresh(const std::string& reason) {
    return refresh_project(ctx_, RefreshArgs{reason, false, std::nullopt, false});
  }
  fs::path dir_;
  ProjectPtr ctx_;
};

// The telemetry proxy records the events; the user has opted in.
class RefreshTelemetry : public ProjectLifecycle {
 protected:
  void SetUp() override {
    ProjectLifecycle::SetUp();
    unsetenv("QUORVEL_NO_TELEMETRY");
    proxy_ = std::make_unique<quorvel::testing::LocalServer>();
    // The server has to exist first, since its address is only known from the running object.
    setenv("QUORVEL_TELEMETRY_ENDPOINT", proxy_->url("/v1/events").c_str(), 1);
    updater::set_installation_for_testing("source");
    telemetry::reset_for_testing();
    config::transaction([](Json& cfg) {
      cfg["telemetry"] = Json{{"consent", "enabled"},
                              {"consent_version", telemetry::CONSENT_VERSION},
                              {"install_id", "0b5d6c1e-7f2a-4e3b-9c8d-1a2b3c4d5e6f"},
                              {"ever_enabled", true}};
    });
  }
  void TearDown() override {
    // Flushed while the server is still alive; pending events would otherwise have nowhere to go
    // once proxy_ is reset.
    EXPECT_TRUE(telemetry::flush(60));
    telemetry::reset_for_testing();
    proxy_.reset();
    unsetenv("QUORVEL_TELEMETRY_ENDPOINT");
    updater::set_installation_for_testing(std::nullopt);
    ProjectLifecycle::TearDown();
  }
  // {source, changed_bucket} of every refresh event delivered so far.
  std::vector<Json> refresh_events() {
    // Delivery is asynchronous to the refresh, so the queue is drained before the server's
    // requests are read.
    EXPECT_TRUE(telemetry::flush(60));
    std::vector<Json> out;
    for (const auto& r : proxy_->seen()) {
      Json body = Json::parse(r.body);
      if (body["event"] != "project_refresh_completed") continue;
      out.push_back(Json{{"source", body["properties"]["source"]},
                         {"changed_bucket", body["properties"]["changed_bucket"]}});
    }
    return out;
  }
  std::unique_ptr<quorvel::testing::LocalServer> proxy_;
};

TEST_F(RefreshTelemetry, ARefreshRecordsItsSourceAndHowMuchChanged) {
  refresh("probe");  // the asset baseline; a by-product refresh, not recorded
  // Files are numbered from 0 under the prefix; each case uses its own prefix, so all n files are
  // new, as with f0.svg to f4.svg.
  auto add_assets = [this](const std::string& prefix, int n) {
    for (int i = 0; i < n; ++i) write(prefix + std::to_string(i) + ".svg", "<svg/>");
  };
  struct Case {
    const char* what;
    std::function<void()> change;
    const char* reason;
    Json recorded;  // null: no event
  };
  const std::vector<Case> cases = {
      {"nothing changed", [] {}, "manual", Json{{"source", "manual"}, {"changed_bucket", "none"}}},
      {"one asset", [&] { add_assets("a", 1); }, "watcher", Json{{"source", "watcher"}, {"changed_bucket", "one"}}},
      {"a script and an asset removed",
       [&] {
         write("quorvel_registry.json", R"({"scripts": {"plot.py": {"entry": "main", "stems": ["fig"]},
                                                         "b.py": {"entry": "main", "stems": ["b"]}}})");
         // This is the file the "one asset" case created. Together with the added b.py entry it
         // makes more than one change, hence "few".
         fs::remove(dir_ / "a0.svg");
       },
       "ai", Json{{"source", "ai"}, {"changed_bucket", "few"}}},
      {"five assets", [&] { add_assets("f", 5); }, "codex", Json{{"source", "codex"}, {"changed_bucket", "few"}}},
      {"six assets", [&] { add_assets("s", 6); }, " Manual ", Json{{"source", "manual"}, {"changed_bucket", "many"}}},
      {"a by-product refresh", [&] { add_assets("p", 1); }, "probe", nullptr},
      {"an unknown reason counts as manual", [] {}, "sideways", Json{{"source", "manual"}, {"changed_bucket", "none"}}},
  };
  std::vector<Json> expected;
  for (const auto& c : cases) {
    c.change();
    refresh(c.reason);
    if (!c.recorded.is_null()) expected.push_back(c.recorded);
    // The list is cumulative and is compared even after a case that records nothing, which proves
    // the probe sent no event. The "none" that follows shows the probe still moved the baseline
    // past p0.svg.
    EXPECT_EQ(refresh_events(), expected) << c.what;
  }
}

}  // namespace

// The figure-fix route and native figures, with real workers: a disk panel
// is never refused as native, a runtime figure recorded as native is
// refused before anything starts, and one that turns native once its safe
// worker is up is aborted with the same answer and that worker discarded.
#include "core/json.h"
#include "quorvel/base/brand.h"
#include "quorvel/capture/figcapture.h"
#include "quorvel/publication/routes.h"
#include "quorvel/workers/pool/pool.h"
#include "quorvel/workers/render/renderauth.h"
#include "quorvel/workers/routes.h"
#include "quorvel/workers/testroutes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

namespace {

using namespace quorvel;
using quorvel::core::Json;

class FixRoute : public quorvel::testing::RouteTest {
 protected:
  void SetUp() override {
    RouteTest::SetUp();
    write("plot.py", quorvel::testing::PLOT_SCRIPT);
    for (const char* f : {"fig.png", "other.png"}) write(f, "png");
    bind_project(R"({"scripts": {"plot.py": {"entry": "main", "stems": ["fig", "other"]}}})");
    publication::register_fix_routes(app_);
  }
  void TearDown() override {
    renderauth::set_runtime_metadata_loader(nullptr);
    RouteTest::TearDown();
  }

  // Every figure reads as recorded with the profile `decide` answers.
  void record(std::function<std::string()> decide) {
    renderauth::set_runtime_metadata_loader(
        [decide](const std::string&, const std::string&) -> std::optional<Json> {
          return Json{{"descriptor", {{"execution_profile", decide()}}}};
        });
  }

  http::Response fix(const std::string& id) {
    const Json body{{"id", id}, {"patches", Json::array()}, {"scale", 1}, {"profile", {{"severity", Json::object()}}}};
    return call("POST", "/api/engine/specfix", core::dump_json(body));
  }

  void expect_native_refusal(const http::Response& res) {
    ASSERT_EQ(res.status, 409) << res.body;
    const Json answer = Json::parse(res.body);
    EXPECT_EQ(answer["code"], "specfix_native_unsupported");
    EXPECT_EQ(answer["error"], "native 图暂不支持自动修复");
    EXPECT_EQ(answer["params"]["product"], brand::PRODUCT_NAME);
  }
};

TEST_F(FixRoute, ADiskPanelIsNeverRefusedAsNative) {
  record([] { return std::string("native"); });
  auto res = fix("fig.png");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(Json::parse(res.body)["replay_required"], false);
}

TEST_F(FixRoute, ARuntimeFigureRecordedNativeIsRefusedBeforeAnythingStarts) {
  record([] { return std::string("native"); });
  expect_native_refusal(fix(figcapture::runtime_asset_id("plot.py", "fig")));
  EXPECT_EQ(pool::alive_count(), 0);
}

TEST_F(FixRoute, AFigureThatTurnsNativeWhileItsFixRunsIsAbortedAndItsWorkerDiscarded) {
  // Safe while the route checks and resolves the figure's worker; native
  // from the moment that worker is alive, so the guard before the first
  // render finds the figure changed.
  record([] { return std::string(pool::alive_count() > 0 ? "native" : "safe"); });
  expect_native_refusal(fix(figcapture::runtime_asset_id("plot.py", "fig")));
  EXPECT_EQ(pool::peek("plot.py", dir_.string()), nullptr);
}

}  // namespace

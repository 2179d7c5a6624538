// The update check route over a release feed on loopback: a forced check
// reads the feed and stores its answer, the next unforced one is served
// from that cache.
#include "quorvel/base/testservers.h"
#include "quorvel/maker/updater.h"
#include "quorvel/base/testenv.h"
#include "quorvel/http/app.h"
#include "quorvel/http/errors.h"
#include "quorvel/maker/routes.h"

#include <gtest/gtest.h>

using namespace quorvel;
using namespace quorvel::http;

namespace {

// Requests go straight into `app_.handle`, so the routes run in the test's own thread and only the
// release feed needs a real server.
class HostRoutes : public quorvel::testing::TempFolders {
 protected:
  void SetUp() override {
    TempFolders::SetUp();
    install_error_handlers(app_);
    register_host_service_routes(app_);
  }
  void TearDown() override {
    // The feed override outlives a test body, and the server it points to is a local of that body,
    // so it is cleared here, which also runs after a failed ASSERT.
    updater::set_feed_url_for_testing(std::nullopt);
    TempFolders::TearDown();
  }
  // An empty `force` leaves the parameter out altogether; any other text is sent as it stands.
  Response get(const std::string& path, const std::string& force = "") {
    Request req;
    req.method = "GET";
    req.path = path;
    if (!force.empty()) req.query.emplace("force", force);
    Response res;
    app_.handle(req, res);
    return res;
  }
  App app_;
};

TEST_F(HostRoutes, ForcedCheckReadsTheFeedAndTheCacheAnswersAfterwards) {
  const Json release = {{"tag_name", "v9.1.0"},
                        {"body", "release notes"},
                        {"published_at", "2026-02-01T00:00:00Z"},
                        {"html_url", "https://example.invalid/releases/v9.1.0"},
                        {"assets", Json::array()}};
  quorvel::testing::LocalServer feed([text = release.dump()](const httplib::Request&, httplib::Response& res) {
    res.set_content(text, "application/json");
  });
  updater::set_feed_url_for_testing(feed.url("/repos/Quorvel/Quorvel/releases/latest"));

  // "yes" is one of the three spellings `force_asked` accepts. Desktop mode must be off, since its
  // fixed answer has no "latest".
  Response forced = get("/api/update/check", "yes");
  ASSERT_EQ(forced.status, 200) << forced.body;
  Json a = Json::parse(forced.body);
  EXPECT_EQ(feed.count(), 1u);
  EXPECT_EQ(a["latest"], "9.1.0");
  EXPECT_EQ(a["update_available"], true);
  EXPECT_EQ(a["notes"], "release notes");
  EXPECT_EQ(a["cached"], false);
  EXPECT_FALSE(a.contains("code"));

  // "0" is present but not an accepted spelling, so this check counts as unforced.
  Json b = Json::parse(get("/api/update/check", "0").body);
  EXPECT_EQ(feed.count(), 1u);
  EXPECT_EQ(b["cached"], true);
  EXPECT_EQ(b["latest"], "9.1.0");
  // An equal time shows the stored answer came back, not a new one.
  EXPECT_EQ(b["checked_at_ms"], a["checked_at_ms"]);
}

}  // namespace

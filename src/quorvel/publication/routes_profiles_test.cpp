#include "core/atomicio.h"
#include "quorvel/base/testenv.h"
#include "quorvel/http/app.h"
#include "quorvel/http/errors.h"
#include "quorvel/publication/profilestore.h"
#include "quorvel/publication/routes.h"

#include <gtest/gtest.h>

#include <fstream>

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
using core::Json;
namespace ps = quorvel::profilestore;

class ProfileRoutes : public TempFolders {
 protected:
  void SetUp() override {
    TempFolders::SetUp();
    http::install_error_handlers(app_);
    publication::register_publication_routes(app_);
  }
  http::Response call(const std::string& method, const std::string& path, const std::string& body = "") {
    http::Request req;
    req.method = method;
    req.path = path;
    req.body = body;
    http::Response res;
    app_.handle(req, res);
    return res;
  }
  Json json(const std::string& method, const std::string& path, const Json& body, int want) {
    auto r = call(method, path, body.is_null() ? "" : core::dump_json(body));
    EXPECT_EQ(r.status, want) << method << " " << path << ": " << r.body;
    return r.body.empty() ? Json() : core::parse_json(r.body);
  }
  http::App app_;
};

TEST_F(ProfileRoutes, CreateNamesAndWarnings) {
  const Json body{{"display_name", "Lab"}, {"data", Json{{"foo", 1}}}};
  Json a = json("POST", "/api/profiles/style", body, 200)["profile"];
  Json b = json("POST", "/api/profiles/style", body, 200)["profile"];
  EXPECT_EQ(a["display_name"], "Lab");
  EXPECT_EQ(b["display_name"], "Lab (2)");
  EXPECT_EQ(b["warnings"], Json::array({"unmapped_field:foo"}));
  Json list = json("GET", "/api/profiles/style", nullptr, 200)["profiles"];
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["id"], "builtin-default-style");
  EXPECT_EQ(list[1]["id"], b["id"]);  // newest first

  struct Case {
    std::string body;
    int status;
    const char* code;
  };
  const Case cases[] = {
      {"not json", 400, "profile_bad_payload"},
      {"[1]", 400, "profile_bad_payload"},
      {R"({"data": {}})", 400, "name_missing"},
      {R"({"display_name": "  "})", 400, "name_missing"},
      {R"({"display_name": "D", "data": [1]})", 400, "profile_bad_data"},
      {R"({"display_name": "D", "data": {"element": 1}})", 400, "profile_bad_style"},
  };
  for (const auto& c : cases) {
    auto r = call("POST", "/api/profiles/style", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(core::parse_json(r.body)["code"], c.code) << c.body;
  }
  Json bad_spec = json("POST", "/api/profiles/spec", Json{{"display_name", "S"}, {"data", Json{{"version", 1}}}}, 400);
  EXPECT_EQ(bad_spec["code"], "profile_bad_spec");
  EXPECT_EQ(bad_spec["error"].get<std::string>().rfind("profile spec-", 0), 0u);
  Json font = json("GET", "/api/profiles/font", nullptr, 400);
  EXPECT_EQ(font, (Json{{"error", "未知的 profile 类型: 'font'"}, {"code", "profile_bad_kind"}}));
}

TEST_F(ProfileRoutes, UpdatesNeedTheCurrentRevision) {
  Json r = json("POST", "/api/profiles/style", Json{{"display_name", "A"}}, 200)["profile"];
  const std::string path = "/api/profiles/style/" + r["id"].get<std::string>();
  EXPECT_EQ(json("PATCH", path, Json{{"display_name", "B"}}, 400)["code"], "profile_revision_missing");
  EXPECT_EQ(json("PATCH", path, Json{{"expected_revision", "1"}}, 400)["code"], "profile_revision_missing");
  EXPECT_EQ(json("PATCH", path, Json{{"expected_revision", 1}, {"display_name", "B"}}, 200)["profile"]["revision"], 2);
  Json stale = json("PATCH", path, Json{{"expected_revision", 1}, {"display_name", "C"}}, 409);
  EXPECT_EQ(stale["code"], "profile_revision_conflict");
  EXPECT_EQ(stale["current"]["revision"], 2);
  EXPECT_EQ(stale["current"]["display_name"], "B");
  EXPECT_EQ(json("PATCH", path, Json{{"expected_revision", 2}, {"ignored", 1}}, 200)["profile"]["revision"], 3);
  EXPECT_EQ(json("PATCH", "/api/profiles/style/builtin-default-style", Json{{"expected_revision", 1}}, 409)["code"],
            "profile_read_only");
  EXPECT_EQ(json("DELETE", "/api/profiles/style/builtin-default-style", nullptr, 409)["code"], "profile_read_only");
  EXPECT_EQ(json("DELETE", path, nullptr, 200), (Json{{"ok", true}}));
  EXPECT_EQ(json("DELETE", path, nullptr, 404)["code"], "profile_not_found");
}

TEST_F(ProfileRoutes, DuplicateResetExportImport) {
  Json copy = json("POST", "/api/profiles/spec/general-v1/duplicate", nullptr, 200)["profile"];
  EXPECT_EQ(copy["derived_from"], "general-v1");
  EXPECT_EQ(copy["data"]["profile_id"], copy["id"]);
  const std::string id = copy["id"];
  Json data = copy["data"];
  data["min_raster_dpi"] = 150;
  json("PATCH", "/api/profiles/spec/" + id, Json{{"expected_revision", 1}, {"data", data}}, 200);
  Json reset = json("POST", "/api/profiles/spec/" + id + "/reset", nullptr, 200)["profile"];
  EXPECT_EQ(reset["data"]["min_raster_dpi"], 300);
  EXPECT_EQ(reset["revision"], 3);

  Json env = json("GET", "/api/profiles/spec/" + id + "/export", nullptr, 200);
  EXPECT_EQ(env["kind"], "spec");
  EXPECT_EQ(env["data"]["min_raster_dpi"], 300);
  EXPECT_EQ(json("POST", "/api/profiles/spec/general-v1/reset", nullptr, 409)["code"], "profile_read_only");
  EXPECT_EQ(json("GET", "/api/profiles/spec/nope/export", nullptr, 404)["code"], "profile_not_found");
}

TEST_F(ProfileRoutes, ImportsAndTheirLimits) {
  Json r = json("POST", "/api/profiles/style", Json{{"display_name", "Lab"}, {"data", Json{{"foo", 1}}}}, 200)["profile"];
  auto env = call("GET", "/api/profiles/style/" + r["id"].get<std::string>() + "/export");
  ASSERT_EQ(env.status, 200);
  auto imported = call("POST", "/api/profiles/style/import", env.body);
  ASSERT_EQ(imported.status, 200) << imported.body;
  Json rec = core::parse_json(imported.body)["profile"];
  EXPECT_NE(rec["id"], r["id"]);
  EXPECT_EQ(rec["display_name"], "Lab (2)");
  auto wrong_kind = call("POST", "/api/profiles/spec/import", env.body);
  EXPECT_EQ(wrong_kind.status, 400);
  EXPECT_EQ(core::parse_json(wrong_kind.body)["code"], "profile_bad_kind");
  auto too_big = call("POST", "/api/profiles/style/import", std::string(ps::MAX_IMPORT_BYTES + 1, '{'));
  EXPECT_EQ(too_big.status, 413);
  EXPECT_EQ(core::parse_json(too_big.body), (Json{{"error", "导入文件过大"}, {"code", "profile_too_large"}}));
  auto not_json = call("POST", "/api/profiles/style/import", "{oops");
  EXPECT_EQ(core::parse_json(not_json.body)["code"], "profile_bad_json");
}

TEST_F(ProfileRoutes, ANewerStoreIsNeverWritten) {
  const std::string newer = R"({"schema": 2, "kind": "spec", "profiles": [{"id": "spec-future", "data": {}}]})";
  fs::create_directories(ps::store_dir());
  std::ofstream(ps::store_path("spec")) << newer;
  Json list = json("GET", "/api/profiles/spec", nullptr, 200)["profiles"];
  for (const Json& p : list) EXPECT_EQ(p["built_in"], true);
  Json refused = json("POST", "/api/profiles/spec/general-v1/duplicate", nullptr, 409);
  EXPECT_EQ(refused["code"], "profile_store_unsupported_schema");
  EXPECT_EQ(refused["error"], "这份配置是更高版本的 Quorvel 写的，本版本只读不写");
  EXPECT_EQ(atomicio::read_file(ps::store_path("spec")), newer);
  // The other kind is unaffected.
  json("POST", "/api/profiles/style", Json{{"display_name", "S"}}, 200);
}

TEST_F(ProfileRoutes, LegacyStylesMoveBeforeListing) {
  fs::create_directories(ps::legacy_styles_path().parent_path());
  std::ofstream(ps::legacy_styles_path()) << R"({"styles": [{"name": "Old", "element": {}}]})";
  Json list = json("GET", "/api/profiles/style", nullptr, 200)["profiles"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1]["display_name"], "Old");
  EXPECT_FALSE(fs::exists(ps::legacy_styles_path()));
}

TEST_F(ProfileRoutes, JournalCatalogRoutesWithoutTheService) {
  SavedEnv env({"QUORVEL_NO_JOURNAL_SYNC"});
  setenv("QUORVEL_NO_JOURNAL_SYNC", "1", 1);
  Json s = json("POST", "/api/journal-catalog/sync", nullptr, 200);
  EXPECT_EQ(s["fetch"], "disabled");
  EXPECT_EQ(s["code"], "disabled");
  EXPECT_EQ(json("POST", "/api/journal-catalog/journal", Json{{"id", "nature"}}, 200)["state"], "ready");
  EXPECT_EQ(json("POST", "/api/journal-catalog/journal", Json{{"id", 3}}, 200)["code"], "unknown_journal");
  auto asset = call("GET", "/api/journal-catalog/assets/snapshots/" + std::string(64, 'A') + ".webp");
  EXPECT_EQ(asset.status, 404);
  EXPECT_EQ(core::parse_json(asset.body), (Json{{"error", "snapshot unavailable"}, {"code", "snapshot_unavailable"}}));
  const std::string sha(64, 'c');
  const auto local = fs::path(data_) / "journal-catalog" / "snapshots" / (sha + ".webp");
  fs::create_directories(local.parent_path());
  std::ofstream(local) << "image";
  auto served = call("GET", "/api/journal-catalog/assets/snapshots/" + sha + ".webp");
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.content_type, "image/webp");
  EXPECT_EQ(served.body, "image");
  EXPECT_EQ(served.headers.find("Cache-Control")->second, "private, max-age=31536000, immutable");
}

}  // namespace
}  // namespace quorvel::testing

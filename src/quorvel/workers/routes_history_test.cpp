// The write-back history routes with the override services played by the
// test: version selection, the restore's append, and the answers of the
// transaction's failures.
#include "core/json.h"
#include "core/scopedtree.h"
#include "quorvel/workers/session/worker_session.h"
#include "quorvel/workers/wire/worker_error.h"
#include "quorvel/workers/session/worker_services.h"
#include "quorvel/workers/pool/pool.h"
#include "quorvel/http/app.h"
#include "quorvel/project/open/context.h"
#include "quorvel/http/errors.h"
#include "quorvel/workers/render/error_payload.h"
#include "quorvel/workers/render/overrides.h"
#include "quorvel/workers/routes.h"

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;
using namespace quorvel;
using namespace quorvel::http;
using quorvel::core::Json;

namespace {

class HistoryRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(quorvel::core::new_temp_dir("quorvel-history"));
    dir_ = root_ / "figs";
    fs::create_directories(dir_);
    setenv("QUORVEL_DATA_DIR", (root_ / "data").c_str(), 1);
    setenv("QUORVEL_CONFIG_DIR", (root_ / "config").c_str(), 1);
    std::ofstream(dir_ / "plot.py") << "def main():\n    pass\n";
    std::ofstream(dir_ / "fig.png") << "png";
    std::ofstream(dir_ / "quorvel_registry.json") << R"({"scripts": {"plot.py": {"entry": "main", "stems": ["fig"]}}})";
    auto p = std::make_shared<ProjectCtx>();
    p->path = fs::weakly_canonical(dir_);
    p->id = project_id(dir_);
    p->registry = quorvel::registry::open_registry(p->path);
    ProjectTable::instance().clear();
    ProjectTable::instance().put(p, true);
    pool::install_worker_error_answer(app_);
    install_error_handlers(app_);
    register_history_routes(app_);

    overrides::Services s;
    s.load_baked = [this] { return Json{{"fig", {{"versions", versions_}}}}; };
    s.append_baked = [this](const std::string& stem, const Json& patches, const Json& files) {
      appended_.push_back(Json{{"stem", stem}, {"patches", patches}, {"files", files}});
    };
    s.write_source_files = [this](const overrides::WriteBackRequest& r) -> Json {
      written_.push_back(r.patches);
      if (fail_) std::rethrow_exception(fail_);
      return Json{{"updated", Json::array({"fig.png"})}, {"backup_dir", "/backups/1"}, {"patch_hash", "sha256:x"},
                  {"source_sha1", Json::object()},        {"manifest_hash", "m"},        {"verification", Json::object()},
                  {"post_check", ""},                       {"file_identity", Json{{"fig.png", {{"size", 3}}}}}};
    };
    s.write_back_error_response = [](std::exception_ptr e) -> std::optional<std::pair<int, Json>> {
      try {
        std::rethrow_exception(e);
      } catch (const std::out_of_range&) {
        return std::make_pair(409, Json{{"error", "changed"}, {"code", "source_changed"}});
      } catch (...) {
        return std::nullopt;
      }
    };
    overrides::set_services(s);
  }
  void TearDown() override {
    overrides::set_services(overrides::Services{});
    quorvel::pool::shutdown_all(std::nullopt, true);
    ProjectTable::instance().clear();
    fs::remove_all(root_);
  }

  Response call(const std::string& method, const std::string& path, const Json& body = nullptr) {
    Request req;
    req.method = method;
    auto q = path.find('?');
    req.path = path.substr(0, q);
    if (q != std::string::npos) {
      std::string rest = path.substr(q + 1);
      size_t at = 0;
      while (at <= rest.size()) {
        size_t amp = rest.find('&', at);
        std::string kv = rest.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
        auto eq = kv.find('=');
        req.query.emplace(kv.substr(0, eq), eq == std::string::npos ? "" : kv.substr(eq + 1));
        if (amp == std::string::npos) break;
        at = amp + 1;
      }
    }
    if (!body.is_null()) req.body = quorvel::core::dump_json(body);
    Response res;
    app_.handle(req, res);
    return res;
  }

  fs::path root_, dir_;
  App app_;
  Json versions_ = Json::array();
  std::vector<Json> appended_, written_;
  std::exception_ptr fail_;
};

Json patch(const std::string& v) { return Json::array({Json{{"gid", "axes_0.title"}, {"prop", "text"}, {"value", v}}}); }

}  // namespace

TEST_F(HistoryRoutes, ListsVersionsAndRestoresForward) {
  versions_ = Json::array({Json{{"ts", "2026-01-01 10:00:00"}, {"patches", patch("a")}},
                           Json{{"patches", patch("b")}},
                           Json{{"ts", "2026-01-03 10:00:00"}, {"patches", Json::array()}}});
  Response list = call("GET", "/api/engine/history?id=fig.png");
  ASSERT_EQ(list.status, 200) << list.body;
  Json v = Json::parse(list.body)["versions"];
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0]["n"], 0);
  EXPECT_EQ(v[0]["count"], 1);
  EXPECT_EQ(v[1]["ts"], "");  // a missing time stamp is empty
  EXPECT_EQ(v[2]["count"], 0);

  // Version 0 of three is written back and appended as the newest.
  Response r = call("POST", "/api/engine/history/restore", Json{{"id", "fig.png"}, {"n", 0}});
  ASSERT_EQ(r.status, 200) << r.body;
  Json body = Json::parse(r.body);
  EXPECT_EQ(body["patches"], patch("a"));
  EXPECT_EQ(body["warnings"], Json::array());
  EXPECT_FALSE(body.contains("post_check"));
  ASSERT_EQ(appended_.size(), 1u);
  EXPECT_EQ(appended_[0]["patches"], patch("a"));
  EXPECT_EQ(appended_[0]["files"]["fig.png"]["size"], 3);

  // -1 and the number of versions both select the script's own drawing.
  for (const Json& n : {Json(-1), Json(3), Json("7")}) {
    written_.clear();
    ASSERT_EQ(call("POST", "/api/engine/history/restore", Json{{"id", "fig.png"}, {"n", n}}).status, 200);
    ASSERT_EQ(written_.size(), 1u);
    EXPECT_EQ(written_[0], Json::array()) << n;
  }
  // A version that is no whole number is the caller's fault, named by field.
  Response bad = call("POST", "/api/engine/history/restore", Json{{"id", "fig.png"}, {"n", "x"}});
  EXPECT_EQ(bad.status, 400) << bad.body;
  EXPECT_EQ(Json::parse(bad.body)["code"], "invalid_version") << bad.body;
  EXPECT_NE(bad.body.find("\"n\""), std::string::npos) << bad.body;
}

TEST_F(HistoryRoutes, TransactionFailuresAnswerTheirOwnBodies) {
  fail_ = std::make_exception_ptr(std::out_of_range("changed"));
  Response r = call("POST", "/api/engine/history/restore", Json{{"id", "fig.png"}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(Json::parse(r.body)["code"], "source_changed");
  // A worker failure during the verification: 409 with the worker body.
  fail_ = std::make_exception_ptr(quorvel::pool::WorkerError("boom", "tb", "script_error"));
  r = call("POST", "/api/engine/history/restore", Json{{"id", "fig.png"}});
  EXPECT_EQ(r.status, 409);
  Json body = Json::parse(r.body);
  EXPECT_EQ(body["code"], "script_error");
  EXPECT_EQ(body["stage"], "verify");
  EXPECT_TRUE(appended_.empty()) << "a failed write-back appends no version";
  // Without the write-back module nothing is written and the answer says so.
  overrides::set_services(overrides::Services{});
  r = call("POST", "/api/engine/history/restore", Json{{"id", "fig.png"}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(Json::parse(r.body)["params"]["reason"], "write_back_unavailable");
}

// Test helper: the layout routes called in-process with a fresh data folder
// and, when a test opens one, a project folder as the default project.
#pragma once

#include "core/atomicio.h"
#include "core/json.h"
#include "core/scopedtree.h"
#include "core/threadcache.h"
#include "quorvel/http/app.h"
#include "quorvel/http/errors.h"
#include "quorvel/layout/layouts.h"
#include "quorvel/layout/routes.h"
#include "quorvel/project/open/context.h"
#include "quorvel/project/registry/registry.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace quorvel::testing {

// Drives the layout routes through an in-process app, with the data and config folders pointed
// into a temporary tree made for each test. The environment variables and the project table
// outlive a single test, so setup points the former at the new tree and empties the latter, and
// teardown empties the table again before deleting the tree. A test may open a project first, then
// sends requests through the app and reads the response's body and headers.
class LayoutRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::path(quorvel::core::new_temp_dir("quorvel-layout"));
    data_ = root_ / "data";
    setenv("QUORVEL_DATA_DIR", data_.c_str(), 1);
    setenv("QUORVEL_CONFIG_DIR", (root_ / "config").c_str(), 1);
    http::install_error_handlers(app_);
    layout::register_layout_routes(app_);
    http::ProjectTable::instance().clear();
  }
  void TearDown() override {
    // Services a test has installed are replaced by an empty set, so they do not carry over into
    // the next test.
    layouts::set_services({});
    http::ProjectTable::instance().clear();
    // The state file's replaced copies are removed on a kept thread.
    core::wait_for_releases(30);
    std::filesystem::remove_all(root_);
  }

  // Opens <root>/<name> as the default project.
  std::filesystem::path open_project(const std::string& name = "figs") {
    const auto dir = root_ / name;
    std::filesystem::create_directories(dir);
    auto p = std::make_shared<http::ProjectCtx>();
    // The id is derived from the resolved path, so the returned path can differ from root_ / name
    // when the temporary folder lies behind a symlink.
    p->path = std::filesystem::weakly_canonical(dir);
    p->id = http::project_id(p->path);
    // A registry already in the folder is kept, so a test can write its own before opening the
    // project.
    if (!std::filesystem::exists(dir / "quorvel_registry.json"))
      std::ofstream(dir / "quorvel_registry.json") << "{\"scripts\": {}}";
    p->registry = registry::open_registry(p->path);
    http::ProjectTable::instance().put(p, true);
    return p->path;
  }

  http::Response call(const std::string& method, const std::string& path, const std::string& body = "",
                      std::multimap<std::string, std::string> query = {}) {
    http::Request req;
    req.method = method;
    req.path = path;
    // A multimap lets one query key appear several times.
    req.query = std::move(query);
    req.body = body;
    http::Response res;
    app_.handle(req, res);
    return res;
  }
  static core::Json json_of(const http::Response& r) { return core::parse_json(r.body); }
  static std::string header(const http::Response& r, const std::string& name) {
    auto it = r.headers.find(name);
    // An absent header and an empty one both give "".
    return it == r.headers.end() ? "" : it->second;
  }
  static void put_file(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }

  std::filesystem::path root_, data_;
  http::App app_;
};

// A schema 2 document with panels of the given file ids.
inline core::Json doc_with(const std::vector<std::string>& panels = {}, long long updated = 0) {
  // Ids count from 1 in list order: {"a", "a"} gives objects p1 and p2, both with fileId "a".
  core::Json objects = core::Json::array();
  int n = 0;
  for (const auto& id : panels)
    objects.push_back(core::Json{{"id", "p" + std::to_string(++n)}, {"type", "panel"}, {"fileId", id},
                                 {"x", 1}, {"y", 2}, {"w", 30}, {"h", 20}});
  core::Json d{{"schema", 2}, {"page", core::Json{{"w", 180}, {"h", 120}}}, {"objects", objects}};
  // Zero leaves the key out altogether, so updatedAt is never written as 0.
  if (updated) d["updatedAt"] = updated;
  return d;
}

}  // namespace quorvel::testing

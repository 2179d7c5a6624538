// Test helper: routes called in-process on a project of real matplotlib
// scripts, rendered by real workers under the built-in runtime. A fixture
// derives from RouteTest, writes its files, binds the project and registers
// the routes it needs.
#pragma once

#include "core/json.h"
#include "core/scopedtree.h"
#include "testpaths.h"
#include "quorvel/project/registry/registry.h"
#include "quorvel/workers/pool/pool.h"
#include "quorvel/workers/session/worker_services.h"
#include "quorvel/http/app.h"
#include "quorvel/project/open/context.h"
#include "quorvel/http/errors.h"
#include "quorvel/workers/render/error_payload.h"
#include "quorvel/workers/render/panel_door.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace quorvel::testing {

// Draws fig.png and other.png; the first title is "first".
inline constexpr const char* PLOT_SCRIPT = R"(import matplotlib.pyplot as plt


def main():
    fig, ax = plt.subplots(figsize=(3, 2))
    ax.plot([1, 2, 3])
    ax.set_title("first")
    fig.savefig("fig.png")
    fig2, ax2 = plt.subplots(figsize=(3, 2))
    ax2.plot([3, 2, 1])
    fig2.savefig("other.png")
)";

// Draws args.png; its title shows the arguments it ran with.
inline constexpr const char* ARGS_SCRIPT = R"(import sys

import matplotlib.pyplot as plt


def main():
    fig, ax = plt.subplots(figsize=(3, 2))
    ax.set_title(" ".join(sys.argv[1:]) or "no arguments")
    fig.savefig("args.png")
)";

// The patch list that sets the first axes' title.
inline core::Json title_patch(const std::string& v) {
  return core::Json::array({core::Json{{"gid", "axes_0.title"}, {"prop", "text"}, {"value", v}}});
}

// The first non-empty title text of a manifest.
inline std::string title_of(const core::Json& manifest) {
  for (const auto& e : manifest["elements"])
    if (e.value("role", "") == "title")
      for (const auto& ed : e["editable"])
        if (ed["prop"] == "text" && ed["value"].is_string() && !ed["value"].get<std::string>().empty())
          return ed["value"];
  return "";
}

class RouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::path(quorvel::core::new_temp_dir("quorvel-routes"));
    dir_ = std::filesystem::weakly_canonical(root_ / "figs");
    std::filesystem::create_directories(dir_);
    setenv("QUORVEL_DATA_DIR", (root_ / "data").c_str(), 1);
    setenv("QUORVEL_CONFIG_DIR", (root_ / "config").c_str(), 1);
    setenv("QUORVEL_RUNTIME_DIR", (std::string(QUORVEL_BUILD_DIR) + "/runtime").c_str(), 1);
    pool::install_worker_error_answer(app_);
    http::install_error_handlers(app_);
  }
  void TearDown() override {
    panel_door::set_services({});
    pool::set_pool_hooks({});
    pool::shutdown_all(std::nullopt, true);
    pool::set_services(pool::Services{});
    http::ProjectTable::instance().clear();
    std::filesystem::remove_all(root_);
  }

  void write(const std::string& rel, const std::string& text) { std::ofstream(dir_ / rel) << text; }
  // Writes the registry, opens the project as the default one and points the
  // pool at the built worker.
  void bind_project(const std::string& registry_json) {
    write("quorvel_registry.json", registry_json);
    auto p = std::make_shared<http::ProjectCtx>();
    p->path = dir_;
    p->id = http::project_id(dir_);
    p->registry = registry::open_registry(p->path);
    http::ProjectTable::instance().clear();
    http::ProjectTable::instance().put(p, true);
    pool::Services s;
    s.worker_script = [] { return std::filesystem::path(QUORVEL_BUILD_DIR) / "worker.py"; };
    pool::set_services(s);
  }

  http::Response call(const std::string& method, const std::string& path, const std::string& body = "",
                      std::multimap<std::string, std::string> query = {}) {
    http::Request req;
    req.method = method;
    req.path = path;
    req.query = std::move(query);
    req.body = body;
    http::Response res;
    app_.handle(req, res);
    return res;
  }

  std::filesystem::path root_, dir_;
  http::App app_;
};

}  // namespace quorvel::testing

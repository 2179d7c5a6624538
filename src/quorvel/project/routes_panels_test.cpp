// The panel routes in process: the listing names a figure's stem where the
// registry gives it another than the file's, and a preview asked for while
// the render child's queue is full is turned away with a retry hint.
#include "core/atomicio.h"
#include "core/json.h"
#include "quorvel/base/testenv.h"
#include "quorvel/http/app.h"
#include "quorvel/project/open/context.h"
#include "quorvel/project/open/panels.h"
#include "quorvel/http/errors.h"
#include "quorvel/project/open/projects.h"
#include "quorvel/project/routes.h"
#include "quorvel/rendercore/child/renderhost.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

namespace fs = std::filesystem;
using namespace quorvel;
using namespace quorvel::http;
using quorvel::core::Json;

namespace {

constexpr const char* GATE_VAR = "HTTP_TESTS_RENDER_CHILD_GATE";

// The engine starts its render child as this program with --render-child.
// Here that child is always busy when GATE_VAR is set: it takes requests and
// answers none, and ends when its input closes or when the file named by
// GATE_VAR exists. Without GATE_VAR it ends at once, as a child that died.
[[maybe_unused]] const bool g_busy_render_child = [] {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto first = cmdline.find('\0');
  if (first == std::string::npos || cmdline.compare(first + 1, std::string::npos, std::string("--render-child\0", 15)))
    return false;
  const char* gate = std::getenv(GATE_VAR);
  if (!gate) std::_Exit(1);
  char buf[4096];
  for (;;) {
    if (::access(gate, F_OK) == 0) std::_Exit(0);
    pollfd p{0, POLLIN, 0};
    if (::poll(&p, 1, 20) > 0 && ::read(0, buf, sizeof buf) <= 0) std::_Exit(0);
  }
}();

const char* SVG = R"(<svg xmlns="http://www.w3.org/2000/svg" width="40" height="30"><rect width="40" height="30"/></svg>)";

class PanelRequests : public quorvel::testing::TempFolders {
 protected:
  void SetUp() override {
    TempFolders::SetUp();
    ProjectTable::instance().clear();
    dir_ = root_ / "figs";
    fs::create_directories(dir_ / "sub");
    std::ofstream(dir_ / "plot.py") << "import matplotlib.pyplot as plt\n\n\ndef main():\n    plt.savefig('chart.svg')\n";
    std::ofstream(dir_ / "quorvel_registry.json")
        << R"({"scripts": {"plot.py": {"entry": "main", "stems": ["chart", "chart-main"],
                                        "artifacts": {"chart.svg": "chart-main"}}}})";
    std::ofstream(dir_ / "chart.svg") << SVG;
    std::ofstream(dir_ / "sub" / "loose.svg") << SVG;
    std::ofstream(dir_ / "photo.png") << "not rendered: the preview is turned away first";
    pj_ = open_project(dir_.string())["id"].get<std::string>();
    install_error_handlers(app_);
    register_panel_routes(app_);
  }
  void TearDown() override {
    reset_projects(false);
    TempFolders::TearDown();
  }
  Response get(const std::string& path, const std::multimap<std::string, std::string>& query) {
    Request req;
    req.method = "GET";
    req.path = path;
    req.query = query;
    req.query.emplace("pj", pj_);
    Response res;
    app_.handle(req, res);
    return res;
  }
  static std::string header(const Response& res, const std::string& name) {
    auto it = res.headers.find(name);
    return it == res.headers.end() ? std::string() : it->second;
  }
  fs::path dir_;
  std::string pj_;
  App app_;
};

TEST_F(PanelRequests, TheListingNamesAStemOnlyWhereItDiffersFromTheFileName) {
  Response res = get("/api/panels", {});
  ASSERT_EQ(res.status, 200) << res.body;
  const Json listing = Json::parse(res.body);
  Json panels = Json::object();
  for (const auto& p : listing["panels"]) panels[p["id"].get<std::string>()] = p;
  ASSERT_TRUE(panels.contains("chart.svg")) << res.body;
  ASSERT_TRUE(panels.contains("sub/loose.svg")) << res.body;
  EXPECT_EQ(panels["chart.svg"]["stem"], "chart-main");
  EXPECT_EQ(panels["chart.svg"]["name"], "chart");
  EXPECT_EQ(panels["chart.svg"]["script"], "plot.py");
  EXPECT_FALSE(panels["sub/loose.svg"].contains("stem"));
  EXPECT_FALSE(panels["sub/loose.svg"].contains("script"));
  // The stem route agrees with the listing.
  Response stem = get("/api/panel-stem", {{"id", "chart.svg"}});
  EXPECT_EQ(Json::parse(stem.body), (Json{{"id", "chart.svg"}, {"stem", "chart-main"}}));
}

// A listing remembers what it measured of each file; a file rewritten in
// place (same name, new size and time), replaced by another file, or gone
// is measured again or dropped, never answered from the memory of before.
TEST_F(PanelRequests, AListingMeasuresAgainEveryFileThatChangedAndOnlyKeepsTheRest) {
  auto listing = [&] {
    Response res = get("/api/panels", {});
    EXPECT_EQ(res.status, 200) << res.body;
    const Json body = Json::parse(res.body);
    Json by_id = Json::object();
    for (const auto& p : body["panels"]) {
      Json q = p;
      q.erase("mtime");
      by_id[p["id"].get<std::string>()] = q;
    }
    return by_id;
  };
  const Json first = listing();
  ASSERT_TRUE(first.contains("chart.svg"));
  EXPECT_EQ(listing(), first);
  EXPECT_EQ(first["chart.svg"]["original_spec"]["viewport_pt"], Json::array({30.0, 22.5}));

  // Rewritten in place: the same inode, another size.
  std::ofstream(dir_ / "chart.svg", std::ios::trunc)
      << R"(<svg xmlns="http://www.w3.org/2000/svg" width="80" height="60"><rect width="80" height="60"/></svg>)";
  // Replaced by a new file of the same size: another inode.
  const std::string same_size = R"(<svg xmlns="http://www.w3.org/2000/svg" width="20" height="30"><rect width="40" height="30"/></svg>)";
  ASSERT_EQ(same_size.size(), std::string(SVG).size());
  std::ofstream(dir_ / "sub" / "next.svg") << same_size;
  fs::rename(dir_ / "sub" / "next.svg", dir_ / "sub" / "loose.svg");
  const Json second = listing();
  EXPECT_EQ(second["chart.svg"]["original_spec"]["viewport_pt"], Json::array({60.0, 45.0}));
  EXPECT_EQ(second["sub/loose.svg"]["original_spec"]["viewport_pt"], Json::array({15.0, 22.5}));

  // Gone, then back with the first content: measured afresh.
  fs::remove(dir_ / "sub" / "loose.svg");
  EXPECT_FALSE(listing().contains("sub/loose.svg"));
  std::ofstream(dir_ / "sub" / "loose.svg") << SVG;
  EXPECT_EQ(listing()["sub/loose.svg"], first["sub/loose.svg"]);
}

// A listing answered from memory is the JSON writer's own text, the same
// as the listing before it, and follows what each entry is made of: the
// registry's record of a file, and a baked baseline asked anew every time.
TEST_F(PanelRequests, AListingFromMemoryIsTheWritersTextAndFollowsTheRegistryAndBakedBaselines) {
  auto body = [&] {
    Response res = get("/api/panels", {});
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.content_type, "application/json");
    return res.body;
  };
  auto chart = [](const std::string& text) {
    const Json listing = Json::parse(text);
    for (const auto& p : listing["panels"])
      if (p["id"] == "chart.svg") return p;
    return Json();
  };
  const std::string first = body();
  EXPECT_EQ(core::dump_json(Json::parse(first)), first);
  EXPECT_EQ(body(), first);
  EXPECT_EQ(chart(first)["stem"], "chart-main");

  // The registry gives the file its own stem now: the entry follows.
  ProjectPtr ctx = ProjectTable::instance().get(pj_);
  ASSERT_TRUE(ctx && ctx->registry);
  ctx->registry->load_data(Json::parse(R"({"scripts": {"plot.py": {"entry": "main", "stems": ["chart"]}}})"));
  const std::string second = body();
  EXPECT_EQ(core::dump_json(Json::parse(second)), second);
  EXPECT_FALSE(chart(second).contains("stem")) << second;
  EXPECT_EQ(chart(second)["script"], "plot.py");

  // A baked baseline: whether it is still in the file is asked on every listing.
  bool burned = true;
  int asked = 0;
  const BakedBaselines before = set_baked_baselines(BakedBaselines{
      [](const ProjectPtr&) {
        return Json::parse(R"({"chart": {"versions": [{"patches": [{"gid": "t", "prop": "text", "value": "x"}]}]}})");
      },
      [&](const Json&, const fs::path&) {
        ++asked;
        return burned;
      }});
  EXPECT_EQ(chart(body())["baked_current"], true);
  burned = false;
  const Json third = chart(body());
  EXPECT_EQ(third["baked_current"], false);
  EXPECT_EQ(third["baked_overrides"][0]["value"], "x");
  EXPECT_EQ(asked, 2);
  set_baked_baselines(before);
  EXPECT_FALSE(chart(body()).contains("baked_current"));
}

// A registered script whose entry is gone from its source is reconciled by
// the listing, once, where its first panel stands; the panels after it are
// listed from the registry as reconciled, the same text as a listing that
// finds nothing stale.
TEST_F(PanelRequests, AStaleEntryIsReconciledOnceInOrder) {
  const std::string registry =
      R"({"scripts": {"plot.py": {"entry": "main", "stems": ["chart", "chart-main"], "artifacts": {"chart.svg": "chart-main"}},)"
      R"( "old.py": {"entry": "main", "cost": "heavy", "stems": ["old", "zz"]}}})";
  std::ofstream(dir_ / "old.py") << "import matplotlib.pyplot as plt\nplt.savefig('old.svg')\nplt.savefig('zz.svg')\n";
  std::ofstream(dir_ / "quorvel_registry.json") << registry;
  for (const char* name : {"old.svg", "zz.svg"}) std::ofstream(dir_ / name) << SVG;
  ProjectPtr ctx = ProjectTable::instance().get(pj_);
  ASSERT_TRUE(ctx && ctx->registry);
  ctx->registry->load_data(Json::parse(registry));
  Response res = get("/api/panels", {});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(core::dump_json(Json::parse(res.body)), res.body);
  const Json written = Json::parse(atomicio::read_file(dir_ / "quorvel_registry.json"));
  EXPECT_EQ(written["scripts"]["old.py"]["entry"], "__main__");
  EXPECT_EQ((*ctx->registry->for_stem("zz"))["entry"], "__main__") << "reloaded in place";
  const Json listing = Json::parse(res.body);
  std::map<std::string, Json> by_id;
  for (const auto& p : listing["panels"]) by_id[p["id"].get<std::string>()] = p;
  for (const char* id : {"old.svg", "zz.svg"}) {
    EXPECT_EQ(by_id[id]["script"], "old.py") << id;
    EXPECT_EQ(by_id[id]["cost"], "heavy") << id;
  }
  // Nothing is stale now: the next listing is the same text and writes nothing.
  const std::string bytes = atomicio::read_file(dir_ / "quorvel_registry.json");
  Response again = get("/api/panels", {});
  EXPECT_EQ(again.body, res.body);
  EXPECT_EQ(atomicio::read_file(dir_ / "quorvel_registry.json"), bytes);
}

// Many new files are measured on several threads: each entry still carries
// its own file's facts, in walk order, and the files that fail are reported
// or left out as one at a time would.
TEST_F(PanelRequests, ManyNewFilesMeasuredTogetherKeepTheirOwnFactsAndOrder) {
  // A few dozen new files, and enough that their entries are made on
  // several threads: each keeps its own facts and its place.
  struct Case {
    const char* folder;
    int count;
  };
  for (const Case& c : {Case{"many", 48}, Case{"more", 640}}) {
    SCOPED_TRACE(c.folder);
    const std::string prefix = std::string(c.folder) + "/";
    fs::create_directories(dir_ / c.folder);
    std::vector<std::string> good, broken;
    for (int i = 0; i < c.count; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "s%03d.svg", i);
      const std::string id = prefix + name;
      std::ofstream out(dir_ / c.folder / name);
      if (i % 4 == 3) {
        out << "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>x</script>";
        broken.push_back(id);
      } else {
        out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << 10 + i << "\" height=\"20\"/>";
        good.push_back(id);
      }
    }
    for (int i = 0; i < 8; ++i) std::ofstream(dir_ / c.folder / ("p" + std::to_string(i) + ".png")) << "not a png";
    Response res = get("/api/panels", {});
    ASSERT_EQ(res.status, 200) << res.body;
    const Json body = Json::parse(res.body);
    std::vector<std::string> listed, refused;
    for (const auto& p : body["panels"]) {
      const std::string id = p["id"].get<std::string>();
      if (id.rfind(prefix, 0) != 0) continue;
      listed.push_back(id);
      const int i = std::stoi(id.substr(prefix.size() + 1, 3));
      EXPECT_EQ(p["original_spec"]["viewport_pt"][0].get<double>(), (10 + i) * 0.75) << id;
    }
    for (const auto& u : body["unsupported"]) {
      const std::string id = u["id"].get<std::string>();
      if (id.rfind(prefix, 0) != 0) continue;
      refused.push_back(id);
      EXPECT_EQ(u["code"], "svg_asset_unsupported") << id;
    }
    EXPECT_EQ(listed, good);
    EXPECT_EQ(refused, broken);
    EXPECT_EQ(get("/api/panels", {}).body, res.body);
  }
}

// A listing of more than a mebibyte is put together on several threads: it
// is still the JSON writer's text of the whole listing, made anew or from
// memory, with the unsupported files after the panels.
TEST_F(PanelRequests, ALargeListingIsTheWritersText) {
  for (int f = 0; f < 26; ++f) {
    const fs::path folder = dir_ / ("big" + std::to_string(f));
    fs::create_directories(folder);
    for (int i = 0; i < 100; ++i) {
      std::ofstream out(folder / ("s" + std::to_string(i) + ".svg"));
      if (i == 7) {
        out << "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>x</script>";
        continue;
      }
      out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << 10 + i << "\" height=\"" << 5 + f << "\"/>";
    }
  }
  const std::string first = get("/api/panels", {}).body;
  ASSERT_GT(first.size(), size_t{1} << 20);
  const Json listing = Json::parse(first);
  EXPECT_EQ(core::dump_json(listing), first);
  EXPECT_EQ(listing["panels"].size(), 26u * 99 + 2);  // and chart.svg, sub/loose.svg
  EXPECT_EQ(listing["unsupported"].size(), 26u);
  EXPECT_EQ(listing["panels"].back()["id"], "sub/loose.svg");
  const std::string second = get("/api/panels", {}).body;
  EXPECT_EQ(second, first);
  // One file changed among the remembered ones.
  std::ofstream(dir_ / "big3" / "s50.svg") << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"77\" height=\"8\"/>";
  const std::string third = get("/api/panels", {}).body;
  EXPECT_EQ(core::dump_json(Json::parse(third)), third);
  EXPECT_NE(third, first);
  const Json listed = Json::parse(third);
  for (const auto& p : listed["panels"]) {
    if (p["id"] == "big3/s50.svg") {
      EXPECT_EQ(p["original_spec"]["viewport_pt"][0].get<double>(), 77 * 0.75);
    }
  }
}

TEST_F(PanelRequests, APreviewWhileTheRenderQueueIsFullIsTurnedAwayWithARetryHint) {
  const fs::path gate = root_ / "gate";
  setenv(GATE_VAR, gate.c_str(), 1);
  rendercore::RenderHost::shutdown_shared();
  auto host = rendercore::RenderHost::shared();
  // One caller holds the child, which never answers; the others fill every
  // waiting place behind it. A caller turned away while the probe below
  // holds a place tries again.
  std::vector<std::thread> callers;
  struct Release {
    const fs::path& gate;
    std::vector<std::thread>& callers;
    ~Release() {
      // Each child ends at once when the gate exists, so every caller goes.
      std::ofstream(gate) << "open";
      for (auto& t : callers) t.join();
      rendercore::RenderHost::shutdown_shared();
      unsetenv(GATE_VAR);
    }
  } release{gate, callers};
  auto code_of_ping = [](const std::shared_ptr<rendercore::RenderHost>& h, double timeout) {
    try {
      h->ping(timeout);
    } catch (const quorvel::Error& e) {
      return e.code();
    }
    return std::string("answered");
  };
  for (int i = 0; i <= host->options().max_waiting; ++i)
    callers.emplace_back([&, host] {
      while (code_of_ping(host, 300) == "render_queue_full" && !fs::exists(gate))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string code;
  while ((code = code_of_ping(host, 0.05)) != "render_queue_full" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(code, "render_queue_full");

  Response res = get("/api/render", {{"id", "photo.png"}, {"w", "400"}});
  EXPECT_EQ(res.status, 503) << res.body;
  EXPECT_EQ(header(res, "Retry-After"), "1");
  Json body = Json::parse(res.body);
  EXPECT_EQ(body["code"], "render_queue_full");
  EXPECT_FALSE(body["error"].get<std::string>().empty());
}

}  // namespace

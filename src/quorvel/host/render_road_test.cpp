// The render route's side effects with a real worker: the hand-off notes
// and their status route, the runtime figure cache, the execution ledger's
// facts, re-registration, the environment observer and the remap landing,
// with the neighbouring services played by the test.
#include "core/json.h"
#include "testpaths.h"
#include "core/patchcanon.h"
#include "core/strutil.h"
#include "core/atomicio.h"
#include "quorvel/project/registry/discover.h"
#include "quorvel/capture/figcapture.h"
#include "quorvel/project/open/project_refresh.h"
#include "quorvel/native/handoffreceipt.h"
#include "quorvel/workers/session/worker_session.h"
#include "quorvel/workers/wire/worker_error.h"
#include "quorvel/workers/session/worker_services.h"
#include "quorvel/workers/render/renderauth.h"
#include "quorvel/workers/pool/pool.h"
#include "quorvel/http/app.h"
#include "quorvel/project/open/context.h"
#include "quorvel/http/errors.h"
#include "quorvel/inputs/materialize.h"
#include "quorvel/host/wiring.h"
#include "quorvel/native/handoff_notes.h"
#include "quorvel/native/routes.h"
#include "quorvel/workers/render/render_observers.h"
#include "quorvel/workers/render/panel_door.h"
#include "quorvel/workers/routes.h"

#include "quorvel/workers/render/testsession.h"
#include "quorvel/workers/testroutes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>

namespace fs = std::filesystem;
using namespace quorvel;
using namespace quorvel::http;
using quorvel::core::Json;
using quorvel::testing::FakeNative;
using quorvel::testing::title_of;

namespace {

// main raises before anything is drawn, so a render of this script's stem comes back as 500 with
// code script_error.
constexpr const char* BROKEN = R"(def main():
    raise RuntimeError("no data today")
)";

// Record of what the code under test handed to the neighbouring services. add takes the lock,
// while the tests read the vectors directly, so they must do so only after the request or call
// that fills them has returned.
struct Calls {
  std::mutex mu;
  // The shapes differ: materialized holds objects with project, stem, svg_exists, hash and fresh;
  // snapshots holds bare stems; resynced holds [project, script] pairs; observed holds script
  // names.
  std::vector<Json> materialized, snapshots, resynced, observed;
  // The vector passed as `to` has to be a member of this same object, because mu guards nothing
  // else.
  void add(std::vector<Json>& to, Json v) {
    std::lock_guard<std::mutex> g(mu);
    to.push_back(std::move(v));
  }
};

// Fixture with the real render, hand-off and preview routes over a small project. The figure
// cache, the re-registration and the environment observer are replaced by callbacks that write
// into calls_, so a test compares an HTTP answer with the side effects it caused.
class RenderRoute : public quorvel::testing::RouteTest {
 protected:
  void SetUp() override {
    RouteTest::SetUp();
    write("plot.py", quorvel::testing::PLOT_SCRIPT);
    write("broken.py", BROKEN);
    write("args.py", quorvel::testing::ARGS_SCRIPT);
    // These files hold the text "png", not an image. They give the project a disk panel for each
    // registered stem, and the tests use the file names as panel ids.
    for (const char* f : {"fig.png", "other.png", "ghost.png", "broken.png", "args.png"}) write(f, "png");
    // "ghost" is registered under plot.py on purpose although the script never draws it: the id
    // then resolves to a script and fails only after the run, with unknown_stem.
    bind_project(R"({"scripts": {
      "plot.py": {"entry": "main", "stems": ["fig", "other", "ghost"]},
      "args.py": {"entry": "main", "stems": ["args"]},
      "broken.py": {"entry": "main", "stems": ["broken"]}}})");
    // The ledger outlives a single test. Several tests ask with since = 0, which would also match
    // outcomes left by an earlier test, so it has to start empty.
    handoffreceipt::reset_for_tests();
    register_render_routes(app_);
    register_handoff_routes(app_);
    register_preview_routes(app_);

    materialize::Services ms;
    ms.materialize = [this](const fs::path& project, const Json& d, const fs::path& svg,
                            const std::optional<std::string>& hash, bool fresh) -> std::optional<fs::path> {
      // A missing hash is stored as JSON null, which lets a test tell "no variant" from the hash
      // of an empty patch list. svg_exists is sampled during the call, so it proves the preview
      // was on disk when the service was asked.
      calls_.add(calls_.materialized, Json{{"project", project.string()},
                                           {"stem", d["stem"]},
                                           {"svg_exists", fs::exists(svg)},
                                           {"hash", hash ? Json(*hash) : Json()},
                                           {"fresh", fresh}});
      return project / ".cache";
    };
    ms.capture_svg_snapshot = [this](const Json& d, const materialize::Renderer&) {
      calls_.add(calls_.snapshots, d["stem"]);
    };
    materialize::set_services(ms);
    // These two observers carry render outcomes onwards: the first to the ledger behind the status
    // route, the second to the materialize services set above. Each SetUp adds them, so TearDown
    // has to clear the list.
    render_observers::add(handoff_notes::observer());
    render_observers::add(materialize::observer());
    panel_door::DoorServices ds;
    // Records the offer and answers false. With that answer a render of "ghost" still ends in
    // unknown_stem.
    ds.resync_registration = [this](const fs::path& project, const std::string& script, const panel_door::Renderer&) {
      calls_.add(calls_.resynced, Json::array({project.string(), script}));
      return false;
    };
    ds.note_render_environment = [this](const fs::path&, const panel_door::Renderer& r) {
      calls_.add(calls_.observed, r->script_name);
    };
    panel_door::set_services(ds);
  }
  // The materialize callbacks capture this fixture, and the observers lead to them. Both are
  // removed here, before the fixture and its calls_ are destroyed.
  void TearDown() override {
    render_observers::clear();
    materialize::set_services({});
    RouteTest::TearDown();
  }

  Response render(const std::string& id, const Json& patches = Json::array()) {
    return call("POST", "/api/engine/render", core::dump_json(Json{{"id", id}, {"patches", patches}}));
  }
  // Asks the status route for outcomes of a stem since a time in seconds. The project path is
  // spelled with a trailing "/.", so a match also shows that the route normalises the path before
  // looking it up. to_string sends six decimals: 0 travels as "0.000000".
  Json status(const std::string& stem, double since) {
    auto res = call("GET", "/api/handoff/render-status", "",
                    {{"project", (root_ / "figs" / ".").string()}, {"stem", stem}, {"since", std::to_string(since)}});
    // EXPECT, not ASSERT: a fatal assertion needs a function returning void, and this one returns
    // the parsed body.
    EXPECT_EQ(res.status, 200) << res.body;
    return Json::parse(res.body);
  }

  Calls calls_;
};

Json title(const std::string& v) { return quorvel::testing::title_patch(v); }

TEST_F(RenderRoute, OutcomesReachTheHandoffLedgerAndTheStatusRoute) {
  // One second of slack puts the coming outcomes after the lower bound, even if the ledger's clock
  // reading is slightly coarser.
  const double since = core::now_seconds() - 1;
  auto ok = render("fig.png", title("edited"));
  ASSERT_EQ(ok.status, 200) << ok.body;
  Json answer = Json::parse(ok.body);
  Json got = status("fig", since);
  EXPECT_EQ(got["status"], "ok");
  EXPECT_EQ(got["stem"], "fig");
  EXPECT_EQ(got["registry_match"], true);
  // The ledger repeats the element count of the answer's manifest. The next check rules out that
  // both are merely zero.
  EXPECT_EQ(got["manifest_elements"], answer["manifest"]["elements"].size());
  EXPECT_GT(got["manifest_elements"].get<int>(), 0);
  // The environment observer heard of the render; the stems were offered
  // for re-registration after the build.
  EXPECT_EQ(calls_.observed, (std::vector<Json>{"plot.py"}));
  // Only the last offer is compared, since the number of offers a successful build makes is not
  // part of what is tested here.
  ASSERT_FALSE(calls_.resynced.empty());
  EXPECT_EQ(calls_.resynced.back(), Json::array({dir_.string(), "plot.py"}));
  // A disk panel is not a runtime figure: nothing goes to the cache.
  EXPECT_TRUE(calls_.materialized.empty());

  auto failed = render("broken.png");
  EXPECT_EQ(failed.status, 500) << failed.body;
  EXPECT_EQ(Json::parse(failed.body)["code"], "script_error");
  // The whole object is compared, so a failed outcome carries the code and nothing else: no stem,
  // no element count.
  EXPECT_EQ(status("broken", since), (Json{{"status", "failed"}, {"code", "script_error"}}));
  // A failure that still ran the user's script is observed too.
  EXPECT_EQ(calls_.observed.back(), "broken.py");

  // A stem the script never draws is a re-registration case.
  size_t before = calls_.resynced.size();
  auto ghost = render("ghost.png");
  EXPECT_EQ(ghost.status, 500) << ghost.body;
  EXPECT_EQ(Json::parse(ghost.body)["code"], "unknown_stem");
  EXPECT_EQ(status("ghost", since)["code"], "unknown_stem");
  // Exactly one further offer: the count is taken right before the request, so offers made by the
  // earlier renders do not hide a missing or doubled one.
  EXPECT_EQ(calls_.resynced.size(), before + 1);

  // The "ok" recorded for "fig" is older than a bound five seconds ahead, so it is filtered out
  // and the answer falls back to pending.
  EXPECT_EQ(status("fig", core::now_seconds() + 5), (Json{{"status", "pending"}}));
}

TEST_F(RenderRoute, ARuntimeFigureRecordsAVariantForTheRenderedStemOnly) {
  // "other" has a preview once it was rendered; "ghost" is never drawn.
  ASSERT_EQ(render("other.png").status, 200);
  const std::string id = figcapture::runtime_asset_id("plot.py", "fig");
  auto res = render(id, title("runtime"));
  ASSERT_EQ(res.status, 200) << res.body;
  // Keyed by stem, so repeated calls for one stem collapse to the last one. A size of 2 therefore
  // means two distinct stems, "fig" and "other", and leaves no room for "ghost".
  std::map<std::string, Json> by_stem;
  for (const auto& m : calls_.materialized) by_stem[m["stem"]] = m;
  ASSERT_EQ(by_stem.size(), 2u);
  // The patches belong to the stem that was asked for. "other" is passed along with its preview
  // but without a hash, because the title edit was not applied to it.
  EXPECT_EQ(by_stem["fig"]["hash"], patchspec::patch_hash(title("runtime")));
  EXPECT_TRUE(by_stem["other"]["hash"].is_null());
  for (auto& [stem, m] : by_stem) {
    EXPECT_EQ(m["fresh"], false) << stem;
    EXPECT_EQ(m["svg_exists"], true) << stem;
    EXPECT_EQ(m["project"], dir_.string());
  }
  EXPECT_EQ(calls_.snapshots.size(), 2u);
  // The ledger keys a runtime figure by its resolved stem.
  EXPECT_EQ(handoffreceipt::query(dir_.string(), "fig", 0)["status"], "ok");
}

// A runtime figure made under a run configuration is drawn, and rebuilt,
// with that configuration; one this machine cannot use is refused instead of
// drawing the figure without its arguments.
TEST_F(RenderRoute, ARuntimeFigureRunsWithTheConfigurationFrozenIntoIt) {
  const std::string plain = figcapture::runtime_asset_id("args.py", "args");
  auto res = render(plain);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(title_of(Json::parse(res.body)["manifest"]), "no arguments");

  // The suffix is appended to the plain runtime id; reason is what the 409 body must give. No
  // run_selection is set up yet, so the configuration named by the suffix cannot be resolved.
  struct Case {
    std::string suffix, reason;
  } refused[] = {{"~rc_0a1b2c3d4e5f", "not_on_this_machine"}};
  for (const auto& c : refused) {
    // Invalidate has to refuse as render does; otherwise a caller could believe that a session was
    // retired for a configuration that never resolved.
    for (const char* route : {"/api/engine/render", "/api/engine/invalidate"}) {
      auto r = call("POST", route, core::dump_json(Json{{"id", plain + c.suffix}, {"patches", Json::array()}}));
      EXPECT_EQ(r.status, 409) << route << " " << c.suffix << ": " << r.body;
      Json body = Json::parse(r.body);
      EXPECT_EQ(body["code"], "run_config_missing") << route;
      EXPECT_EQ(body["reason"], c.reason) << route;
    }
  }  // A text after "~" that is no run configuration id names no figure.
  for (const char* route : {"/api/engine/render", "/api/engine/invalidate"}) {
    auto r = call("POST", route, core::dump_json(Json{{"id", plain + "~cfg"}, {"patches", Json::array()}}));
    EXPECT_EQ(r.status, 404) << route << ": " << r.body;
    EXPECT_EQ(Json::parse(r.body)["code"], "runtime_asset_unknown") << route;
  }


  // Starts from a copy of the current services, because set_services takes the whole set: a fresh
  // object would drop the recording callbacks of SetUp.
  auto ds = panel_door::services();
  // Turns the configuration id stored in the asset into a selection of that id plus two arguments.
  // The script puts its arguments into the title, which is how the checks below see that both
  // arrived.
  ds.run_selection = [](const fs::path&, const Json& asset) -> std::optional<execsetup::RunSelection> {
    return execsetup::RunSelection(asset["run_config"], {"--label", "from-config"});
  };
  panel_door::set_services(ds);
  const std::string configured = plain + "~rc_0a1b2c3d4e5f";
  res = render(configured);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(title_of(Json::parse(res.body)["manifest"]), "--label from-config");
  // The plain figure keeps its own session, drawn without arguments.
  res = render(plain);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(title_of(Json::parse(res.body)["manifest"]), "no arguments");
  // Invalidating the configured figure retires its session only.
  auto configured_worker = pool::peek("args.py", dir_.string(), execsetup::RunSelection("rc_0a1b2c3d4e5f", {"--label", "from-config"}));
  // Confirms that this script, project and selection find the session. Without it, the
  // EXPECT_FALSE after the invalidation would also pass for a key that never matched.
  ASSERT_TRUE(configured_worker);
  auto inv = call("POST", "/api/engine/invalidate", core::dump_json(Json{{"id", configured}}));
  ASSERT_EQ(inv.status, 200) << inv.body;
  EXPECT_EQ(Json::parse(inv.body)["invalidated"], true);
  EXPECT_FALSE(pool::peek("args.py", dir_.string(), execsetup::RunSelection("rc_0a1b2c3d4e5f", {"--label", "from-config"})));
  // nullopt selects the session without a configuration. It shares script and project with the
  // retired one, so this shows that the selection is part of the session's key.
  EXPECT_TRUE(pool::peek("args.py", dir_.string(), std::nullopt));
}

// A write-back whose worker cannot even start is a plain worker failure,
// not a failed verification of the write-back.
TEST_F(RenderRoute, AWriteBackWithoutAWorkerIsAWorkerFailure) {
  pool::Services s;
  s.worker_script = [] { return fs::path(QUORVEL_BUILD_DIR) / "worker.py"; };
  // Choosing an interpreter throws before any worker process exists, so the write-back fails ahead
  // of all its own steps.
  s.resolve_for_worker = [](const std::string&, const std::string& script, const Json&) -> pool::ResolvedInterpreter {
    throw pool::WorkerError("没有可用的 Python", "", "no_worker_python", "", script);
  };
  pool::set_services(s);
  auto res = call("POST", "/api/engine/update_source", core::dump_json(Json{{"id", "fig.png"}, {"patches", Json::array()}}));
  EXPECT_EQ(res.status, 500) << res.body;
  Json body = Json::parse(res.body);
  // "stage" would mark a failure of the write-back itself; its absence is what identifies a plain
  // worker failure. The code is only required to be a string.
  EXPECT_FALSE(body.contains("stage")) << res.body;
  EXPECT_TRUE(body["code"].is_string()) << res.body;
}

TEST_F(RenderRoute, ABuildRecordsTheEmptyVariantOfEveryDrawnStem) {
  ASSERT_EQ(render("fig.png").status, 200);
  auto worker = pool::peek("plot.py", dir_.string());
  ASSERT_TRUE(worker);
  // Filled in by hand from the worker's last build, with no rendered stem and no patches, so the
  // descriptors alone decide which stems are offered.
  render_observers::RuntimeRender a;
  a.script = "plot.py";
  a.entry = "main";
  a.descriptors = worker->last_build_descriptors;
  // Built under other remap rules: nothing lands.
  a.remap_generation = 3;
  materialize::materialize_runtime(a);
  EXPECT_TRUE(calls_.materialized.empty());
  a.remap_generation = 0;
  materialize::materialize_runtime(a);
  // The build published both stems' previews, the render only "fig" again.
  ASSERT_EQ(calls_.materialized.size(), 2u);
  std::set<std::string> stems;
  for (const auto& m : calls_.materialized) {
    stems.insert(m["stem"].get<std::string>());
    // The hash of an empty patch list, not null: a build draws each stem unedited, and that is
    // recorded as a variant of its own.
    EXPECT_EQ(m["hash"], patchspec::patch_hash(Json::array()));
    EXPECT_EQ(m["fresh"], true);
  }
  EXPECT_EQ(stems, (std::set<std::string>{"fig", "other"}));
  // Without script or entry nothing happens.
  a.entry = "";
  materialize::materialize_runtime(a);
  EXPECT_EQ(calls_.materialized.size(), 2u);
  // No hash is given for missing patches, nor for a value that cannot be serialised: a lone 0xFF
  // byte is not valid UTF-8. Both yield nullopt and no exception.
  EXPECT_EQ(materialize::variant_hash(nullptr), std::nullopt);
  EXPECT_EQ(materialize::variant_hash(Json::array({Json{{"gid", "a"}, {"prop", "text"}, {"value", "\xff"}}})),
            std::nullopt);
}

TEST_F(RenderRoute, TheDoorKeepsNativeRenderersFromSafeOnlyCallers) {
  // Only a built worker counts for existing-only resolutions.
  EXPECT_EQ(panel_door::engine_worker("fig.png", panel_door::ResolveOptions{std::nullopt, false, true}).renderer,
            nullptr);
  ASSERT_EQ(render("fig.png").status, 200);
  ASSERT_EQ(render("other.png").status, 200);
  auto safe = panel_door::engine_worker("fig.png", panel_door::ResolveOptions{std::nullopt, false, true});
  ASSERT_TRUE(safe.renderer);
  EXPECT_TRUE(safe.renderer->built);

  pool::WorkerOptions o;
  o.script_name = "plot.py";
  o.figures_dir = dir_.string();
  auto native = std::make_shared<FakeNative>(o);
  native->out_dir = safe.renderer->out_dir;  // the previews the session drew
  native->last_build_descriptors = safe.renderer->last_build_descriptors;
  const std::string id = figcapture::runtime_asset_id("plot.py", "fig");
  // Only this one id is marked as native. Other assets get no metadata here and keep their
  // ordinary resolution.
  renderauth::set_runtime_metadata_loader([&](const std::string&, const std::string& asset) -> std::optional<Json> {
    if (asset != id) return std::nullopt;
    return Json{{"descriptor", {{"execution_profile", "native"}}}};
  });
  renderauth::set_native_route(
      [&](const std::string&, const std::string&, const std::string&) -> pool::SessionPtr { return native; });
  EXPECT_EQ(panel_door::engine_worker(id).renderer, native);
  // A try block and not EXPECT_THROW, because the id carried by the exception is checked too. An
  // exception of another type would leave the test and fail it.
  try {
    panel_door::engine_worker(id, panel_door::ResolveOptions{std::nullopt, true, false});
    ADD_FAILURE() << "a safe-only resolution reached the native session";
  } catch (const panel_door::NativeWorkerRefused& e) {
    EXPECT_EQ(e.id, id);
  }
  // A native session's stems are materialised as fresh executions.
  materialize::materialize_native(native, {"other"});
  // The list passed to materialize_native names stems to leave out: the descriptors hold "fig" and
  // "other", and only "fig" arrives. Nothing was recorded earlier because disk panels do not go to
  // the cache.
  ASSERT_EQ(calls_.materialized.size(), 1u);
  EXPECT_EQ(calls_.materialized[0]["stem"], "fig");
  EXPECT_EQ(calls_.materialized[0]["hash"], patchspec::patch_hash(Json::array()));
  EXPECT_EQ(calls_.materialized[0]["fresh"], true);
  // The inputs a desktop-owned session observed join its launch's record;
  // a failing record is no failure of the caller.
  std::vector<Json> noted;
  // Copied so that the recording materialize callback stays in place next to the two added here.
  materialize::Services ms = materialize::services();
  // Only the native session belongs to a launch. For any other renderer nullopt means there is no
  // record to join, and observe_native_basis is not reached.
  ms.native_launch_inputs = [&](const materialize::Renderer& r) -> std::optional<std::pair<std::string, Json>> {
    if (r != native) return std::nullopt;
    return std::make_pair(std::string("launch-1"), Json::array({"data.csv"}));
  };
  ms.observe_native_basis = [&](const fs::path&, const std::string& launch, const Json& inputs) {
    noted.push_back(Json::array({launch, inputs}));
    // The entry is stored before the throw. The first call leaves one entry and returns true; the
    // ordinary renderer adds none; the second native call makes it two and throws. Two entries in
    // noted thus prove that the failing call was really made and its exception swallowed.
    if (noted.size() > 1) throw std::runtime_error("record unavailable");
    return true;
  };
  materialize::set_services(ms);
  materialize::note_native_inputs(native);
  materialize::note_native_inputs(safe.renderer);  // no launch: nothing
  EXPECT_NO_THROW(materialize::note_native_inputs(native));
  EXPECT_EQ(noted, (std::vector<Json>{Json::array({"launch-1", Json::array({"data.csv"})}),
                                      Json::array({"launch-1", Json::array({"data.csv"})})}));
  // Both callbacks refer to locals of this test by reference, so they must be removed before it
  // returns.
  renderauth::set_native_route(nullptr);
  renderauth::set_runtime_metadata_loader(nullptr);
}

TEST_F(RenderRoute, TheRefreshAfterATrialRunSparesTheWorkerThatRegistered) {
  wiring::install_pool_wiring();
  ASSERT_EQ(render("fig.png").status, 200);
  auto worker = pool::peek("plot.py", dir_.string());
  ASSERT_TRUE(worker);
  // Guards the dereference below; the id ties the registration to the build that produced it.
  ASSERT_TRUE(worker->last_build_execution_id);
  const std::string execution = *worker->last_build_execution_id;
  auto ctx = ProjectTable::instance().get(project_id(dir_));
  ASSERT_TRUE(ctx);
  project_refresh::ProjectRef ref{ctx->path, ctx->id, ctx->registry};
  auto registry_file = dir_ / "quorvel_registry.json";
  Json cfg = core::parse_json(atomicio::read_file(registry_file));

  // Appends a stem and writes the whole configuration. cfg is captured by reference and keeps
  // growing: the first write adds "fig3", the second holds "fig3" and "fig4".
  auto registration = [&](const std::string& extra_stem) {
    cfg["scripts"]["plot.py"]["stems"].push_back(extra_stem);
    discover::write_config(dir_, cfg);
  };
  // Ties a registry write to the worker and execution that caused it. published has to follow the
  // write, because it reports the revision of the file as it now stands; a revision read earlier
  // would not match what the refresh finds on disk.
  project_refresh::publishing_execution(ref, worker, execution, [&](const project_refresh::Published& published) {
    registration("fig3");
    published(*atomicio::content_revision(registry_file), cfg);
  });
  project_refresh::RefreshOptions o;
  o.reason = "probe";
  o.allow_static_merge = false;
  Json r = project_refresh::refresh_project_index(ref, o);
  // The script still counts as changed. Sparing the worker affects only the restart, not what the
  // refresh reports.
  EXPECT_EQ(r["registry"]["changed_scripts"], Json::array({"plot.py"}));
  EXPECT_EQ(pool::peek("plot.py", dir_.string()), worker);
  EXPECT_TRUE(worker->alive());

  // Without a trial run the changed registration restarts the worker.
  registration("fig4");
  project_refresh::refresh_project_index(ref, o);
  // Holds both when the old worker was replaced and when no worker is left at all: the lookup must
  // just not return the old one.
  EXPECT_NE(pool::peek("plot.py", dir_.string()), worker);
}

TEST_F(RenderRoute, TheExecutionLedgersFactJoinsAnswersAndFailures) {
  panel_door::DoorServices ds = panel_door::services();
  // The returned object should appear unchanged as figure_snapshot_invalidation, in the 200 answer
  // as well as in the 500 body of a script that raised.
  ds.svg_execution_result = [](const panel_door::Renderer& r) -> std::optional<Json> {
    return Json{{"script", r->script_name}, {"reason", "executed"}};
  };
  panel_door::set_services(ds);
  auto ok = render("fig.png");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(Json::parse(ok.body)["figure_snapshot_invalidation"],
            (Json{{"script", "plot.py"}, {"reason", "executed"}}));
  auto failed = render("broken.png");
  ASSERT_EQ(failed.status, 500);
  EXPECT_EQ(Json::parse(failed.body)["figure_snapshot_invalidation"]["script"], "broken.py");
}

TEST_F(RenderRoute, AResultDrawnUnderOlderRemapRulesIsDiscarded) {
  // Static, so the captureless callbacks can use it and it outlives the services that hold them.
  // It is initialised only once per process, so the next line resets it for a repeated run.
  static std::atomic<long long> generation{0};
  generation = 0;
  pool::Services s;
  s.worker_script = [] { return fs::path(QUORVEL_BUILD_DIR) / "worker.py"; };
  // The current generation paired with an empty rule table: only the number changes in this test,
  // which shows that the generation alone decides.
  s.remap_snapshot = [](const std::string&) { return std::make_pair(generation.load(), Json::array()); };
  pool::set_services(s);
  ASSERT_EQ(render("fig.png").status, 200);
  // The rules change while the next render runs (the observer runs after
  // the worker answered and before the result lands).
  panel_door::DoorServices ds = panel_door::services();
  // Moves the generation from 0 to 1 in the middle of the request. The render began under 0, finds
  // 1 when its result is about to land, and is answered with 409 and marked retryable.
  ds.note_render_environment = [](const fs::path&, const panel_door::Renderer&) { generation = 1; };
  panel_door::set_services(ds);
  // Taken after the first render, so that render's "ok" lies before the bound and cannot stand in
  // for the discarded one in the final status check.
  const double since = core::now_seconds();
  auto res = render("fig.png", title("late"));
  ASSERT_EQ(res.status, 409) << res.body;
  Json body = Json::parse(res.body);
  EXPECT_EQ(body["code"], "input_remap_changed");
  EXPECT_EQ(body["retryable"], true);
  EXPECT_EQ(body["error"], "改指表已变（0 → 1）：这份结果按旧表产出，丢弃");
  // A discarded result is no rendered outcome.
  EXPECT_EQ(status("fig", since), (Json{{"status", "pending"}}));

  // The generation is now 1, so work stamped 0 is refused. Below, 1 matches and nullopt, which
  // carries no generation to compare, does not block the landing.
  EXPECT_THROW(pool::remap_landing(dir_, {std::optional<long long>(0)}, [] {}), RemapChanged);
  bool ran = false;
  pool::remap_landing(dir_, {std::optional<long long>(1), std::nullopt}, [&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST_F(RenderRoute, HandoffRoutesRefuseBadInput) {
  // Each query breaks one rule. "nan" and "inf" parse as floating-point numbers and need a check
  // for finiteness; "12abc" starts with a valid number, so the whole text has to be consumed. The
  // last three lack since, a project value and stem.
  struct Query {
    std::multimap<std::string, std::string> q;
  } queries[] = {
      {{{"project", dir_.string()}, {"stem", "fig"}, {"since", "nan"}}},
      {{{"project", dir_.string()}, {"stem", "fig"}, {"since", "inf"}}},
      {{{"project", dir_.string()}, {"stem", "fig"}, {"since", "abc"}}},
      {{{"project", dir_.string()}, {"stem", "fig"}, {"since", "12abc"}}},
      {{{"project", dir_.string()}, {"stem", "fig"}}},
      {{{"project", ""}, {"stem", "fig"}, {"since", "1"}}},
      {{{"project", dir_.string()}, {"since", "1"}}},
  };
  for (const auto& c : queries) {
    auto res = call("GET", "/api/handoff/render-status", "", c.q);
    EXPECT_EQ(res.status, 400) << res.body;
    EXPECT_EQ(Json::parse(res.body)["code"], "bad_handoff_query");
  }
  // Nothing was rendered in this test, so a well-formed query gives pending. It is also the
  // baseline for the acknowledgements below.
  EXPECT_EQ(status("fig", 0), (Json{{"status", "pending"}}));

  // A well-formed runtime id whose stem nothing has drawn: its acknowledgement must be refused,
  // not recorded.
  const std::string unknown_runtime = figcapture::runtime_asset_id("plot.py", "nowhere");
  // In turn: no JSON, a boolean where a count belongs, an unknown status, a missing id, and the
  // unknown runtime figure.
  for (const std::string& body :
       {std::string("not json"), std::string(R"({"id": "fig.png", "status": "ok", "manifest_elements": true})"),
        std::string(R"({"id": "fig.png", "status": "maybe"})"), std::string(R"({"status": "displayed"})"),
        R"({"id": ")" + unknown_runtime + R"(", "status": "displayed"})"}) {
    auto res = call("POST", "/api/handoff/display-ack", body);
    EXPECT_EQ(res.status, 400) << body;
    EXPECT_EQ(Json::parse(res.body)["code"], "bad_handoff_ack") << body;
  }
  auto ack = call("POST", "/api/handoff/display-ack", R"({"id": "fig.png", "status": "displayed"})");
  ASSERT_EQ(ack.status, 200) << ack.body;
  // "displayed" says only that the panel was already on screen, with no render behind it, so the
  // status is unverified and not ok.
  EXPECT_EQ(status("fig", 0), (Json{{"status", "unverified"}, {"reason", "already_displayed"}}));
  auto ok_ack = call("POST", "/api/handoff/display-ack", R"({"id": "other.png", "status": "ok", "manifest_elements": 3})");
  ASSERT_EQ(ok_ack.status, 200);
  // An "ok" acknowledgement is answered like a rendered outcome, with the reported count of 3
  // passed through although no render took place.
  EXPECT_EQ(status("other", 0),
            (Json{{"status", "ok"}, {"stem", "other"}, {"registry_match", true}, {"manifest_elements", 3}}));
}

}  // namespace

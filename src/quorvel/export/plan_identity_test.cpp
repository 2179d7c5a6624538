// The render plan of a normalised canvas request, with its reference built
// by the export request's render_plan_ref: the identity follows the
// request's rendering semantics and the sources' semantic coordinates, not
// the bytes of static sources.
#include <gtest/gtest.h>
#include "testpaths.h"
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "quorvel/export/exportreq.h"
#include "quorvel/rendercore/plan/plan.h"
#include "quorvel/rendercore/text/text_testsupport.h"

namespace fs = std::filesystem;
namespace pl = quorvel::rendercore::plan;
using quorvel::core::Json;

namespace {

// The directory name carries the process id, so test processes running side by side do not share
// files, and the destructor removes the whole tree. The test appends to the copied badge.png,
// never to the fixture in the source tree; overwrite_existing replaces a copy left by an earlier
// process that had the same id.
struct Fixture {
  fs::path root = fs::temp_directory_path() / ("quorvel-plan-identity-" + std::to_string(::getpid()));
  Fixture() {
    fs::create_directories(root);
    fs::copy_file(fs::path(QUORVEL_SOURCE_DIR) / "tests" / "fixtures" / "ir" / "badge.png", root / "badge.png",
                  fs::copy_options::overwrite_existing);
  }
  ~Fixture() { fs::remove_all(root); }
};

// Only the panel's x position varies, so bodies built with 10 and 12 differ in that one number.
Json body(double panel_x) {
  return Json{{"filename", "Fig"},
              {"formats", {"pdf"}},
              {"page_w_mm", 100},
              {"page_h_mm", 80},
              {"objects", Json::array({Json{{"type", "panel"}, {"id", "badge.png"}, {"x_mm", panel_x}, {"y_mm", 10},
                                            {"w_mm", 30}, {"h_mm", 20}},
                                       Json{{"type", "text"}, {"id", "t"}, {"text", "(a)"}, {"x_mm", 5},
                                            {"y_mm", 5}, {"w_mm", 10}, {"h_mm", 5}}})}};
}

pl::RenderPlan plan_of(const Json& b, const fs::path& root) {
  auto req = quorvel::exportreq::normalize(b);
  static quorvel::rendercore::typography::HbLayoutProvider faces(rctext::provider());
  // A new resolver for each plan keeps nothing in it from the plan before, which matters once the
  // test has rewritten the file.
  quorvel::rendercore::sources::StaticSourceResolver resolver(root);
  pl::CompileServices services;
  services.sources = &resolver;
  services.faces = &faces;
  pl::PlanRequest preq;
  preq.scope = req.scope;
  preq.canvas = Json{{"page_w_mm", req.canvas->page_w_mm}, {"page_h_mm", req.canvas->page_h_mm},
                     {"objects", req.canvas->objects}};
  preq.formats = req.formats;
  preq.background = req.background;
  // The callback borrows req, so it has to run before plan_of returns.
  preq.plan_ref = [&req](const Json& payloads) { return quorvel::exportreq::render_plan_ref(req, payloads); };
  return pl::compile_plan(preq, services);
}

}  // namespace

TEST(PlanIdentity, FollowsSemanticsNotBytes) {
  Fixture fx;
  auto base = plan_of(body(10), fx.root);
  // Two empty identities would compare equal, so this has to hold before the equality below means
  // anything.
  ASSERT_FALSE(base.plan_identity().empty());
  EXPECT_EQ(plan_of(body(10), fx.root).plan_identity(), base.plan_identity());
  EXPECT_NE(plan_of(body(12), fx.root).plan_identity(), base.plan_identity()) << "moving a panel changes it";
  // Other bytes in the same static file: the same identity, other input bytes.
  {
    // Appending leaves the image's own bytes in place. The block closes the stream, which flushes
    // it before the next plan reads the file.
    std::ofstream f(fx.root / "badge.png", std::ios::binary | std::ios::app);
    f << "trailing";
  }
  auto rewritten = plan_of(body(10), fx.root);
  EXPECT_EQ(rewritten.plan_identity(), base.plan_identity());
  // The differing input bytes show that the changed file was read again, so the equal identity
  // above does not come from a stale source.
  EXPECT_NE(rewritten.plan_ref["input_bytes"], base.plan_ref["input_bytes"]);
}

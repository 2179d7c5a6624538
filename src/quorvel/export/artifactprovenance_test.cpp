// The provenance patch of a file a worker wrote itself: the receipt of the
// worker's latest build with the project's grant and the data binding for
// the worker's mode, the file as an execution source, the plan and render
// identities; no path in it; and the inspector taking it as its plan.
#include "quorvel/export/artifactinspect.h"

#include <gtest/gtest.h>

#include "core/atomicio.h"
#include "core/hashing.h"
#include "quorvel/base/testenv.h"
#include "quorvel/export/export_testsupport.h"
#include "quorvel/rendercore/identity.h"
#include "quorvel/workers/runs/databinding.h"
#include "quorvel/workers/runs/execsetup.h"
#include "quorvel/workers/render/testsession.h"
#include "quorvel/workers/runs/workdir.h"

namespace quorvel::artifactinspect {
namespace {

using core::Json;
namespace fs = std::filesystem;

std::string worker_render_identity(const Json& plan_identity, const std::string& mpl,
                                   std::optional<double> ppi = std::nullopt) {
  rendercore::identity::RenderParams rp;
  rp.semantic = plan_identity;
  rp.backend = "worker";
  rp.backend_version = mpl;
  rp.renderer = "matplotlib";
  rp.renderer_version = mpl;
  rp.ppi = ppi;
  return rendercore::identity::render_identity(rp);
}

class Provenance : public testing::TempFolders {
 protected:
  fs::path proj;
  std::shared_ptr<testing::StubSession> worker;
  void SetUp() override {
    TempFolders::SetUp();
    proj = root_ / "project";
    fs::create_directories(proj / "data");
    atomicio::write_bytes(proj / "plot.py", "import numpy as np\nnp.loadtxt('data/x.csv')\n");
    atomicio::write_bytes(proj / "data/x.csv", "1,2\n");
    workdir::set_mode(proj.string(), "project");
    pool::WorkerOptions o;
    o.script_name = "plot.py";
    o.figures_dir = proj.string();
    worker = std::make_shared<testing::StubSession>(o);
    execsetup::SafeArgs a;
    a.interpreter = "/usr/bin/python3";
    a.sandbox = (root_ / "sandbox").string();
    a.cwd_mode = "project";
    a.stem_aliases = Json::array();
    worker->spec.emplace(execsetup::safe_spec("plot.py", proj.string(), "__main__", a));
    worker->script_sha1 = std::string(40, 'f');
    worker->last_build_runtime = Json{{"report_origin", "build"},
                                      {"pid", 10},
                                      {"python_version", "3.11.2"},
                                      {"packages", {{"matplotlib", "3.6.3"}}},
                                      {"executable", "/usr/bin/python3"},
                                      {"cwd", proj.string()},
                                      {"inputs",
                                       {{"observation", "partial"},
                                        {"files", Json::array({{{"path", "data/x.csv"},
                                                                {"size", 4},
                                                                {"sha256", core::sha256_hex("1,2\n")}}})}}}};
  }
};

TEST_F(Provenance, PatchCarriesTheReceiptAndNoPath) {
  extest::PdfBuilder b;
  b.page("0 0 m 1 1 l S", "<< >>", "/MediaBox [0 0 288 216]");
  fs::path pdf = b.write(root_ / "out.pdf");
  auto job = std::make_shared<exportjob::ExportJob>(
      "job-1", exportreq::normalize(Json{{"filename", "Fig"}, {"formats", {"pdf"}}, {"page_w_mm", 101.6}, {"page_h_mm", 76.2}}), root_ / "exports");
  const Json patch_hash = "sha256:" + std::string(64, '0');
  Json p = execution_provenance(*job, *worker, "plot.py", "runtime:plot.py#fig", patch_hash, pdf, "pdf");

  std::vector<std::string> keys;
  for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"plan_identity", "render_identity", "sources", "execution_receipts",
                                            "receipts", "nodes", "nodes_truncated"}));
  const Json& src = p["sources"][0];
  EXPECT_EQ(src["origin"], "execution");
  EXPECT_EQ(src["kind"], "figure");
  EXPECT_EQ(src["bytes_sha256"], core::sha256_hex(atomicio::read_file(pdf)));
  EXPECT_EQ(src["patch_hash"], patch_hash);
  EXPECT_EQ(p["execution_receipts"], Json::array({src["receipt_identity"]}));
  const Json& facts = p["receipts"][0];
  EXPECT_EQ(facts["receipt_identity"], src["receipt_identity"]);
  EXPECT_EQ(facts["completeness"], "complete");
  EXPECT_EQ(facts["cwd_origin"], "script.parent");
  EXPECT_EQ(facts["binding"]["revision"],
            databinding::binding_for(proj / "plot.py", proj, "project")["revision"]);
  EXPECT_EQ(facts["binding"]["matched"], true);
  EXPECT_EQ(p["nodes"][0]["node"], "runtime:plot.py#fig");
  EXPECT_EQ(p["nodes"][0]["internal"], nullptr);

  EXPECT_EQ(p["render_identity"], worker_render_identity(p["plan_identity"], "3.6.3"));

  const std::string text = p.dump();
  EXPECT_EQ(text.find(proj.string()), std::string::npos);
  EXPECT_EQ(text.find("/usr/bin/python3"), std::string::npos);
  EXPECT_EQ(text.find(root_.string()), std::string::npos);

  // Changed data after the draw: the figure is a known old snapshot.
  atomicio::write_bytes(proj / "data/x.csv", "1,3\n");
  Json later = execution_provenance(*job, *worker, "plot.py", "runtime:plot.py#fig", patch_hash, pdf, "pdf");
  EXPECT_EQ(later["receipts"][0]["binding"]["matched"], false);

  // The inspector takes the patch as its plan.
  exportjob::Produced item;
  item.format = "pdf";
  item.tmp_path = pdf;
  item.vector = true;
  item.manifest = Json{{"provenance", p}};
  Json plan = plan_half(*job, item, "worker");
  EXPECT_EQ(plan["plan_identity"], p["plan_identity"]);
  EXPECT_EQ(plan["render_identity"], p["render_identity"]);
  auto out = inspect_produced(*job, {item}, "worker");
  ASSERT_EQ(out.size(), 1u);
  ASSERT_FALSE(out[0].error_code) << out[0].error_params.dump();
  const Json& m = out[0].manifest;
  EXPECT_EQ(m["plan_identity"], p["plan_identity"]);
  EXPECT_EQ(m["identity"]["render"], p["render_identity"]);
  EXPECT_EQ(m["provenance"]["receipts"][0]["receipt_identity"], src["receipt_identity"]);
  EXPECT_EQ(m["provenance"]["execution_receipts"], p["execution_receipts"]);
  EXPECT_EQ(m["provenance"]["sources"][0]["bytes_sha256"], src["bytes_sha256"]);
}

TEST_F(Provenance, RasterCarriesThePpiAndAWorkerWithoutReportIsPartial) {
  fs::path png = extest::write(root_ / "out.png", extest::png(20, 10, 11811));
  auto job = std::make_shared<exportjob::ExportJob>(
      "job-2", exportreq::normalize(Json{{"filename", "Fig"}, {"formats", {"png"}}, {"ppi", 300}, {"page_w_mm", 101.6}, {"page_h_mm", 76.2}}),
      root_ / "exports");
  worker->last_build_runtime.reset();
  Json p = execution_provenance(*job, *worker, "plot.py", "runtime:plot.py#fig", nullptr, png, "png");
  EXPECT_EQ(p["receipts"][0]["completeness"], "partial");
  EXPECT_EQ(p["render_identity"], worker_render_identity(p["plan_identity"], "", 300.0));
}

}  // namespace
}  // namespace quorvel::artifactinspect

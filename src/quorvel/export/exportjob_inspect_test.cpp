// An export job whose files go through the artifact inspector before the
// commit point: what is published is exactly what was inspected, and a
// file the inspector refuses never reaches the export folder.
#include <gtest/gtest.h>

#include "core/atomicio.h"
#include "core/hashing.h"
#include "quorvel/export/artifactinspect.h"
#include "quorvel/export/export_testsupport.h"
#include "quorvel/export/exportjob.h"

using namespace quorvel;
using core::Json;
namespace fs = std::filesystem;

// The three files describe one page in their own units: 101.6 by 76.2 mm is 4 by 3 inches, so 288
// by 216 pt for pdf and svg and, at 600 ppi, 2400 by 1800 pixels for png. The svg departs from it,
// so the job ends partial with two files published.
TEST(ExportJobInspection, PublishesOnlyInspectedAcceptedBytes) {
  fs::path root = extest::temp_dir("job-inspect");
  fs::path out = root / "exports";
  auto job = exportjob::prepare(Json{{"filename", "Fig"},
                                     {"formats", {"pdf", "png", "svg"}},
                                     {"ppi", 600},
                                     {"page_w_mm", 101.6},
                                     {"page_h_mm", 76.2}},
                                out);
  exportjob::RunHooks hooks;
  hooks.produce = [](exportjob::ExportJob&, const fs::path& staging) {
    auto item = [](const char* f, const fs::path& p, bool vector) {
      exportjob::Produced it;
      it.format = f;
      it.tmp_path = p;
      it.vector = vector;
      it.width_mm = 101.6;
      it.height_mm = 76.2;
      return it;
    };
    extest::PdfBuilder b;
    b.page("0 0 m 1 1 l S", "<< >>", "/MediaBox [0 0 288 216]");
    fs::path pdf = b.write(staging / "out.pdf");
    // PNG states density in pixels per metre: 600 / 0.0254 is 23622 after rounding, which agrees
    // with the requested 600 ppi.
    fs::path png = extest::write(staging / "out.png", extest::png(2400, 1800, 23622));
    // An SVG of the wrong size: refused.
    fs::path svg = extest::write(staging / "out.svg",
                                 "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"100pt\" height=\"216pt\">"
                                 "<path d=\"M0 0\"/></svg>");
    auto s = item("svg", svg, true);
    // The planned page travels in the manifest. It says 288 pt wide while the svg itself says 100
    // pt, and that contradiction is what gets the file refused.
    s.manifest = Json{{"plan", {{"page_pt", {288, 216}}}}};
    // The items keep the order of the requested formats; the checks below find outputs by
    // position, 0 and 1 accepted and 2 refused.
    return std::vector<exportjob::Produced>{item("pdf", pdf, true), item("png", png, false), s};
  };
  // The job goes on with the vector this hook returns, so the verdict and hash set during
  // inspection end up in the manifest of each output.
  hooks.inspect = [](exportjob::ExportJob& j, std::vector<exportjob::Produced> items) {
    return artifactinspect::inspect_produced(j, std::move(items), "rendercore");
  };
  Json p = exportjob::run(job, hooks);
  EXPECT_EQ(p["status"], "partial");
  ASSERT_EQ(p["outputs"].size(), 3u);
  for (int i : {0, 1}) {
    const Json& o = p["outputs"][i];
    EXPECT_EQ(o["status"], "done") << o.dump();
    EXPECT_EQ(o["manifest"]["verdict"], "accepted");
    // The bytes are read back from the export folder, not from staging, so an equal hash ties the
    // published file to the one inspected.
    std::string bytes = atomicio::read_file(out / o["name"].get<std::string>());
    EXPECT_EQ(o["manifest"]["sha256"], core::sha256_hex(bytes));
  }
  EXPECT_EQ(p["outputs"][2]["error"]["code"], "artifact_rejected");
  EXPECT_EQ(p["outputs"][2]["manifest"]["verdict"], "rejected");
  EXPECT_FALSE(fs::exists(out / "Fig.svg"));
  // The trace names the phase that refused the svg, although the two other files went on to be
  // published.
  EXPECT_EQ(p["trace"]["failed_phase"], "inspect");
  fs::remove_all(root);
}

// A producer with one file finished while it still writes others may have it
// inspected by the run's own inspection meanwhile (ExportJob::inspect_ahead);
// the answer rides on the item and the job ends exactly as when every file
// is inspected in its turn, an accepted and a refused SVG alike.
TEST(ExportJobInspection, AFileInspectedWhileOthersAreWrittenEndsTheSame) {
  fs::path root = extest::temp_dir("job-inspect-ahead");
  // Four runs: a good and a bad svg, each inspected in its turn and ahead. The bool serves as the
  // index into ends, 0 for in turn and 1 for ahead.
  for (bool good : {true, false}) {
    Json ends[2];
    for (bool ahead : {false, true}) {
      // Each run has a folder of its own, so files of an earlier run can't cause a conflict and
      // change the result.
      fs::path out = root / (std::string(good ? "good" : "bad") + (ahead ? "-ahead" : "-turn"));
      auto job = exportjob::prepare(
          Json{{"filename", "Fig"}, {"formats", {"svg", "pdf"}}, {"page_w_mm", 101.6}, {"page_h_mm", 76.2}}, out);
      int seen_svg = 0;  // SVG items the inspection read itself (not answered ahead)
      exportjob::RunHooks hooks;
      hooks.inspect = [&seen_svg](exportjob::ExportJob& j, std::vector<exportjob::Produced> items) {
        // Adds one for an svg that carries no answer yet. In turn, the single inspection counts
        // it; ahead, the early call counts it and the later one finds inspected set, so both runs
        // total 1.
        for (const auto& it : items) seen_svg += it.format == "svg" && !it.inspected;
        return artifactinspect::inspect_produced(j, std::move(items), "rendercore");
      };
      hooks.produce = [good, ahead](exportjob::ExportJob& j, const fs::path& staging) {
        exportjob::Produced s;
        s.format = "svg";
        s.vector = true;
        s.width_mm = 101.6;
        s.height_mm = 76.2;
        s.tmp_path = extest::write(staging / "out.svg", std::string("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"") +
                                                            (good ? "288" : "100") +
                                                            "pt\" height=\"216pt\"><path d=\"M0 0\"/></svg>");
        s.manifest = Json{{"plan", {{"page_pt", {288, 216}}}}};
        EXPECT_TRUE(j.inspect_ahead) << "offered while the producer runs";
        if (ahead) {
          auto done = j.inspect_ahead({s});
          EXPECT_EQ(done.size(), 1u);
          // The answer is attached to the original item, which is still returned with its staged
          // path, so the job receives the same list of files either way.
          s.inspected = std::make_shared<exportjob::Produced>(done.front());
        }
        extest::PdfBuilder b;
        b.page("0 0 m 1 1 l S", "<< >>", "/MediaBox [0 0 288 216]");
        exportjob::Produced pdf;
        pdf.format = "pdf";
        pdf.vector = true;
        pdf.width_mm = 101.6;
        pdf.height_mm = 76.2;
        pdf.tmp_path = b.write(staging / "out.pdf");
        return std::vector<exportjob::Produced>{s, pdf};
      };
      Json p = exportjob::run(job, hooks);
      EXPECT_FALSE(job->inspect_ahead) << "withdrawn when the producer returns";
      EXPECT_EQ(seen_svg, 1) << "read once: ahead, or in its turn";
      // Keeps just the parts that must not depend on when the svg was inspected. Whatever stays in
      // an output, the rest of its manifest included, has to match exactly.
      Json end = Json{{"status", p["status"]}, {"failed_phase", p["trace"]["failed_phase"]}, {"outputs", Json::array()}};
      for (auto o : p["outputs"]) {
        o["manifest"].erase("identity");  // names the run
        o.erase("url");
        end["outputs"].push_back(o);
      }
      ends[ahead] = end;
    }
    EXPECT_EQ(ends[0], ends[1]) << ends[0].dump() << "\n" << ends[1].dump();
    // Together with the equality above this fixes the status of both runs: a bad svg costs only
    // itself, and the pdf beside it keeps the job at partial, not failed.
    EXPECT_EQ(ends[1]["status"], good ? "done" : "partial");
  }
  fs::remove_all(root);
}

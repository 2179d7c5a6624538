#include "quorvel/capture/figcapture.h"
#include "testpaths.h"
#include "quorvel/capture/previews.h"

#include "core/atomicio.h"
#include "core/json.h"
#include "core/patchcanon.h"
#include "core/scopedtree.h"

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;
using quorvel::core::Json;

namespace {

struct PreviewTempDir {
  fs::path path;
  PreviewTempDir() {
    path = quorvel::core::new_temp_dir("quorvel-previews");
  }
  ~PreviewTempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

void write_preview_text(const fs::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary);
  f << text;
}

// Runs build/worker.py on a script with the given request lines and returns
// the reply lines.
std::vector<Json> run_worker(const fs::path& project, const fs::path& out, const std::vector<Json>& requests) {
  std::string input;
  for (const auto& r : requests) input += quorvel::core::dump_json(r) + "\n";
  fs::path in_file = project / "requests.jsonl";
  write_preview_text(in_file, input);
  std::string cmd = std::string("MPLBACKEND=Agg ") + QUORVEL_TEST_PYTHON + " -B " + QUORVEL_BUILD_DIR +
                    "/worker.py --script " + (project / "plot.py").string() + " --figures-dir " + project.string() +
                    " --out-dir " + out.string() + " --sandbox " + project.string() + " --entry __main__ < " +
                    in_file.string() + " 2>" + (project / "worker.log").string();
  FILE* pipe = popen(cmd.c_str(), "r");
  std::vector<Json> replies;
  char buf[1 << 16];
  std::string line;
  while (fgets(buf, sizeof buf, pipe)) {
    line += buf;
    if (!line.empty() && line.back() == '\n') {
      replies.push_back(quorvel::core::parse_json(line));
      line.clear();
    }
  }
  pclose(pipe);
  return replies;
}

std::string read_all(std::FILE* f) {
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

Json request(const std::string& id, const std::string& cmd, Json payload, const std::string& stem = "") {
  Json r = {{"protocol_version", 1}, {"request_id", id}, {"worker_generation", 1}, {"render_revision", 0},
            {"cmd", cmd}, {"payload", payload}};
  if (!stem.empty()) r["stem"] = stem;
  if (payload.contains("patches")) r["canonical_patch_hash"] = quorvel::patchspec::patch_hash(payload["patches"]);
  return r;
}

}  // namespace

// The engine reads what a real worker published: descriptors of the build
// reply, the ledger's generations, the manifest, and the poison table.
TEST(Previews, ReadsWhatARealWorkerPublished) {
  PreviewTempDir tmp;
  fs::path out = tmp.path / "out";
  write_preview_text(tmp.path / "plot.py",
             "import matplotlib.pyplot as plt\n"
             "for name in ('a', 'b'):\n"
             "    fig = plt.figure()\n"
             "    fig.gca().set_title(name)\n"
             "    fig.savefig(name + '.png')\n");
  Json patches = Json::array({{{"gid", "axes_0.title"}, {"prop", "text"}, {"value", "温度"}}});
  auto replies = run_worker(tmp.path, out,
                            {request("r-1", "build", Json::object()),
                             request("r-2", "render", {{"patches", Json::array()}}, "a"),
                             request("r-3", "render", {{"patches", Json::array()}}, "b"),
                             request("r-4", "render", {{"patches", patches}}, "a")});
  ASSERT_EQ(replies.size(), 4u) << quorvel::atomicio::try_read_file(tmp.path / "worker.log").value_or("");
  for (const auto& r : replies) {
    ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
    EXPECT_FALSE(r.contains("hash_mismatch")) << r.dump();
  }

  // Descriptors pass the engine's own checks unchanged.
  for (const auto& d : replies[0]["descriptors"]) {
    Json checked = quorvel::figcapture::descriptor_from_payload(d);
    EXPECT_EQ(checked, d);
  }
  EXPECT_EQ(replies[0]["descriptors"][0]["asset_id"], "runtime:plot.py#a");

  auto gen_a = quorvel::previews::usable_preview_generation(out, "a");
  auto gen_b = quorvel::previews::usable_preview_generation(out, "b");
  ASSERT_TRUE(gen_a && gen_b);
  // The build published both stems (1 and 2), then came three renders.
  EXPECT_EQ(gen_a->seq, 5);
  EXPECT_EQ(gen_b->seq, 4);
  Json manifest = quorvel::core::parse_json(quorvel::atomicio::read_file(gen_a->manifest));
  EXPECT_EQ(manifest, replies[3]["manifest"]);
  EXPECT_EQ(quorvel::previews::usable_preview_path(out, "a", ".svg"), gen_a->svg);
  EXPECT_EQ(quorvel::previews::published_preview_stems(out), (std::vector<std::string>{"a", "b"}));

  // The pair opened together belongs to one publish.
  {
    auto pair = quorvel::previews::open_preview_pair(out, "a");
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->seq, 5);
    EXPECT_EQ(quorvel::core::parse_json(read_all(pair->manifest.get())), replies[3]["manifest"]);
    EXPECT_EQ(read_all(pair->svg.get()).size(), fs::file_size(gen_a->svg));
  }

  fs::path absent = quorvel::previews::usable_preview_path(out, "zzz", ".svg");
  EXPECT_EQ(absent.filename().string(), ".zzz.svg.invalid-absent");
  EXPECT_FALSE(fs::exists(absent));

  // A truncated SVG is not completely published.
  {
    std::ofstream f(gen_b->svg, std::ios::binary | std::ios::trunc);
    f << "<svg/>";
  }
  EXPECT_EQ(quorvel::previews::published_preview_stems(out), (std::vector<std::string>{"a"}));

  // Poisoned: no stem was republished after the poison, so every record is
  // stale; the reader's lift drops them all and then serves nothing.
  quorvel::previews::poison_preview_dir(out);
  EXPECT_FALSE(quorvel::previews::usable_preview_generation(out, "a"));
  EXPECT_FALSE(quorvel::previews::preview_dir_poisoned(out));
  Json ledger = quorvel::core::parse_json(quorvel::atomicio::read_file(out / ".preview-ledger"));
  EXPECT_TRUE(ledger["stems"].empty());
  EXPECT_EQ(ledger["seq"], 5);
}

TEST(Previews, CorruptLedgerServesNothing) {
  PreviewTempDir tmp;
  fs::create_directories(tmp.path / ".gen-1");
  write_preview_text(tmp.path / ".gen-1" / "a.svg", "<svg/>");
  write_preview_text(tmp.path / ".preview-ledger", "{\"seq\": 1.0, \"stems\": {\"a\": {\"seq\": 1, \"svg_bytes\": 6}}}");
  EXPECT_FALSE(quorvel::previews::usable_preview_generation(tmp.path, "a"));
  EXPECT_TRUE(quorvel::previews::published_preview_stems(tmp.path).empty());
  write_preview_text(tmp.path / ".preview-ledger", "{\"seq\": 1, \"stems\": {\"a\": {\"seq\": 1, \"svg_bytes\": 6}}}");
  EXPECT_TRUE(quorvel::previews::usable_preview_generation(tmp.path, "a"));
  write_preview_text(tmp.path / ".a.preview-invalid", "invalid\n");
  EXPECT_FALSE(quorvel::previews::usable_preview_generation(tmp.path, "a"));
  // Clearing the marker serves the recorded generation again; clearing a
  // missing marker is fine.
  EXPECT_TRUE(quorvel::previews::clear_preview_invalid(tmp.path, "a"));
  EXPECT_FALSE(quorvel::previews::preview_invalid(tmp.path, "a"));
  EXPECT_TRUE(quorvel::previews::usable_preview_generation(tmp.path, "a"));
  EXPECT_TRUE(quorvel::previews::clear_preview_invalid(tmp.path, "a"));
  EXPECT_TRUE(quorvel::previews::clear_preview_invalid(tmp.path / "missing-folder", "a"));
}

TEST(FigCapture, DescriptorChecksAndIds) {
  EXPECT_EQ(quorvel::figcapture::runtime_asset_id("sub\\a#b.py", "s", "cfg"), "runtime:sub/a#b.py#s~cfg");
  EXPECT_THROW(quorvel::figcapture::runtime_asset_id("/abs.py", "s"), std::invalid_argument);
  EXPECT_THROW(quorvel::figcapture::runtime_asset_id("C:x.py", "s"), std::invalid_argument);
  Json d = {{"script", "a.py"}, {"entry", "__main__"}, {"stem", "s"}, {"capture_source", "pyplot"},
            {"execution_profile", "safe"}, {"original_artifact", nullptr}, {"size_mm", {10.0, 20.0}},
            {"source_fingerprint", "sha256:x"}, {"savefig_calls", Json::array()}};
  Json ok = quorvel::figcapture::descriptor_from_payload(d);
  EXPECT_FALSE(ok.contains("run_config"));
  EXPECT_FALSE(ok.contains("artifacts"));
  Json claims = d;
  claims["can_writeback_source"] = true;
  EXPECT_THROW(quorvel::figcapture::descriptor_from_payload(claims), std::invalid_argument);
  Json pyplot_original = d;
  pyplot_original["original_artifact"] = "s.png";
  EXPECT_THROW(quorvel::figcapture::descriptor_from_payload(pyplot_original), std::invalid_argument);
  EXPECT_EQ(quorvel::figcapture::selected_artifact_key(nullptr), "");
  EXPECT_EQ(quorvel::figcapture::selected_artifact_key(Json{{"b", 1}, {"a", "é"}}).size(), 64u);
}

// Open handles pin a generation that a later prune removes; a pointer to a
// generation that is gone reads as no preview after the attempts.
TEST(Previews, OpenPairPinsItsGenerationAndRetriesVanishedFiles) {
  PreviewTempDir tmp;
  fs::create_directories(tmp.path / ".gen-2");
  write_preview_text(tmp.path / ".gen-2" / "p.svg", "<svg>two</svg>");
  write_preview_text(tmp.path / ".gen-2" / "p.json", "{\"elements\": []}");
  write_preview_text(tmp.path / ".preview-ledger",
             "{\"seq\": 7, \"stems\": {\"p\": {\"seq\": 2, \"svg_bytes\": 14, \"capabilities\": [], "
             "\"at\": 1.0}, \"gone\": {\"seq\": 5, \"svg_bytes\": 3, \"capabilities\": [], \"at\": 1.0}}}");
  auto pair = quorvel::previews::open_preview_pair(tmp.path, "p");
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->seq, 2);
  fs::remove_all(tmp.path / ".gen-2");
  EXPECT_EQ(read_all(pair->svg.get()), "<svg>two</svg>");
  EXPECT_EQ(read_all(pair->manifest.get()), "{\"elements\": []}");

  EXPECT_FALSE(quorvel::previews::open_preview_pair(tmp.path, "p"));
  EXPECT_FALSE(quorvel::previews::open_preview_pair(tmp.path, "gone", 0));
  EXPECT_FALSE(quorvel::previews::open_preview_pair(tmp.path, "unknown"));
  // Only the manifest is missing: the opened SVG is closed again, no pair.
  fs::create_directories(tmp.path / ".gen-5");
  write_preview_text(tmp.path / ".gen-5" / "gone.svg", "<s>");
  EXPECT_FALSE(quorvel::previews::open_preview_pair(tmp.path, "gone"));
  write_preview_text(tmp.path / ".gen-5" / "gone.json", "{}");
  EXPECT_TRUE(quorvel::previews::open_preview_pair(tmp.path, "gone"));
}

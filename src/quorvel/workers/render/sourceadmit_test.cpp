#include "quorvel/workers/render/sourceadmit.h"

#include "core/atomicio.h"
#include "core/hashing.h"
#include "core/ownedtemp.h"
#include "core/process.h"
#include "core/scopedtree.h"
#include "core/testkill.h"
#include "quorvel/workers/session/worker_session.h"
#include "quorvel/workers/render/testsession.h"
#include "quorvel/rendercore/codecs/raster.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>

namespace fs = std::filesystem;
namespace sa = quorvel::sourceadmit;
using quorvel::core::Json;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    path = fs::canonical(quorvel::core::new_temp_dir("quorvel-sourceadmit"));
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

struct ScopedEnv {
  std::string name;
  std::optional<std::string> old;
  ScopedEnv(std::string n, const std::string& value) : name(std::move(n)) {
    if (const char* v = std::getenv(name.c_str())) old = v;
    setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old)
      setenv(name.c_str(), old->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
};

void write_bytes(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  f << bytes;
}

// A small RGB PNG; `dot` sets one pixel to black.
std::string png(int w, int h, std::optional<std::pair<int, int>> dot = std::nullopt) {
  std::string px(static_cast<size_t>(w) * h * 3, static_cast<char>(0xee));
  if (dot) {
    size_t at = (static_cast<size_t>(dot->second) * w + dot->first) * 3;
    px[at] = px[at + 1] = px[at + 2] = 0;
  }
  return quorvel::rendercore::encode_png(quorvel::rendercore::RasterBuffer::from_bytes(w, h, 3, px));
}

std::string sha(const std::string& bytes) { return quorvel::core::sha256_hex(bytes); }

Json expected_of(const std::string& bytes) {
  return Json{{"bytes_sha256", sha(bytes)}, {"size_bytes", static_cast<int64_t>(bytes.size())}};
}

// A worker session whose build writes a prepared zero-edit save and reports
// it in its artifact probe.
class FakeSession : public quorvel::testing::StubSession {
 public:
  FakeSession(const fs::path& base, std::string candidate_bytes)
      : StubSession(quorvel::pool::WorkerOptions{}), candidate(std::move(candidate_bytes)) {
    out_dir = base / "out";
    fs::create_directories(out_dir);
  }
  Json ensure_built() override {
    ++builds;
    write_bytes(out_dir / "probe" / ("zero." + kind), candidate);
    Json ctx = probe_context;
    last_build_artifact_probe = {{"context", ctx},
                                 {"stem", probe_stem},
                                 {"initialized", (out_dir / "probe" / ("zero." + kind)).string()},
                                 {"occurrence", 1}};
    if (!initialized_override.empty()) last_build_artifact_probe["initialized"] = initialized_override;
    built = true;
    return Json::object();
  }

  std::string candidate;
  std::string kind = "png";
  std::string probe_stem = "fig";
  std::string initialized_override;
  Json probe_context = nullptr;
  int builds = 0;
};

class SourceAdmitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    project = tmp.path / "proj";
    fs::create_directories(project);
    env_data.emplace("QUORVEL_DATA_DIR", (tmp.path / "data").string());
    env_config.emplace("QUORVEL_CONFIG_DIR", (tmp.path / "config").string());
    sa::Host h;
    h.project_root = [this] { return std::optional<fs::path>(project); };
    h.resolve = [this](const std::string& id) -> std::optional<fs::path> {
      fs::path p = project / id;
      if (!fs::is_regular_file(p)) return std::nullopt;
      return fs::canonical(p);
    };
    h.has_edit_baseline = [this](const fs::path&) { return baseline; };
    sa::set_host(h);
    // Count the comparisons the admission asks for.
    sa::Checks c = sa::default_checks();
    auto validate = c.validate_candidate;
    c.validate_candidate = [this, validate](const fs::path& s, const fs::path& k, const Json& ctx) {
      ++comparisons;
      return validate(s, k, ctx);
    };
    auto admit = c.admit_reconstruction;
    c.admit_reconstruction = [this, admit](const fs::path& s, const fs::path& k, const Json& ctx) {
      ++comparisons;
      return admit(s, k, ctx);
    };
    sa::set_checks(c);
  }
  void TearDown() override {
    sa::set_checks(sa::default_checks());
    sa::set_host(sa::Host{});
  }

  sa::SourceContext context(const std::string& id, const std::string& policy, const Json& patches = Json::array(),
                            const Json& confirmation = nullptr) {
    std::string bytes = quorvel::atomicio::read_file(project / id);
    auto ctx = sa::artifact_source(id, policy, expected_of(bytes), patches, confirmation);
    EXPECT_TRUE(ctx.has_value());
    return *ctx;
  }

  std::shared_ptr<FakeSession> session(const std::string& candidate, const sa::SourceContext& ctx) {
    auto s = std::make_shared<FakeSession>(tmp.path / ("s" + std::to_string(++sessions)), candidate);
    s->probe_context = ctx.payload;
    return s;
  }

  TempDir tmp;
  fs::path project;
  std::optional<ScopedEnv> env_data, env_config;
  bool baseline = false;
  int comparisons = 0;
  int sessions = 0;
};

std::string reason_of(const std::function<void()>& f, std::optional<bool>* retryable = nullptr) {
  try {
    f();
  } catch (const sa::ArtifactContextError& e) {
    EXPECT_EQ(e.code(), "artifact_source_unavailable");
    EXPECT_EQ(e.status(), 409);
    EXPECT_EQ(e.params()["reason"], e.reason());
    if (retryable) *retryable = e.retryable();
    return e.reason();
  }
  return "";
}

}  // namespace

TEST(ArtifactRequest, BasisTable) {
  const std::string hex(64, 'a');
  Json good = {{"bytes_sha256", hex}, {"size_bytes", 10}};
  Json figsize = Json::array({Json{{"gid", "figure"}, {"prop", "frame"}, {"value", "figsize"}}});
  Json colour = Json::array({Json{{"gid", "axes_0.line_0"}, {"prop", "color"}, {"value", "red"}}});
  struct Case {
    Json policy, expected, patches;
    std::string reason;  // empty: accepted
    bool retryable = false;
  };
  std::vector<Case> cases = {
      {sa::SELECTED_ARTIFACT_POLICY, good, Json::array(), ""},
      {sa::SELECTED_ARTIFACT_POLICY, nullptr, Json::array(), ""},
      {nullptr, good, Json::array(), "unsupported_render_state"},
      {"selected-artifact-v2", good, Json::array(), "unsupported_render_state"},
      {42, good, Json::array(), "unsupported_render_state"},
      {sa::SELECTED_FIGSIZE_POLICY, good, colour, "unsupported_render_state"},
      {sa::SELECTED_FIGSIZE_POLICY, good, figsize, ""},
      {sa::SELECTED_ARTIFACT_POLICY, good, colour, ""},
      {sa::SELECTED_ARTIFACT_POLICY, nullptr, colour, "source_changed"},
      {sa::SELECTED_ARTIFACT_POLICY, Json{{"bytes_sha256", hex}}, Json::array(), "source_changed"},
      {sa::SELECTED_ARTIFACT_POLICY, Json{{"bytes_sha256", std::string(64, 'A')}, {"size_bytes", 1}}, Json::array(),
       "source_changed"},
      {sa::SELECTED_ARTIFACT_POLICY, Json{{"bytes_sha256", hex}, {"size_bytes", 0}}, Json::array(), "source_changed"},
      {sa::SELECTED_ARTIFACT_POLICY, Json{{"bytes_sha256", hex}, {"size_bytes", true}}, Json::array(),
       "source_changed"},
      {sa::SELECTED_ARTIFACT_POLICY, Json{{"bytes_sha256", hex}, {"size_bytes", 1.5}}, Json::array(),
       "source_changed"},
      {sa::SELECTED_ARTIFACT_POLICY, Json{{"bytes_sha256", hex}, {"size_bytes", 1}, {"x", 1}}, Json::array(),
       "source_changed"},
      {sa::SELECTED_ARTIFACT_POLICY, "abc", Json::array(), "source_changed"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    std::optional<bool> retry;
    std::string got = reason_of([&] { sa::artifact_request(c.policy, c.expected, c.patches); }, &retry);
    EXPECT_EQ(got, c.reason) << "case " << i;
    if (!got.empty()) {
      EXPECT_EQ(retry, std::optional<bool>(c.retryable)) << "case " << i;
    }
  }
  EXPECT_FALSE(sa::artifact_request(nullptr, nullptr, colour).has_value());
}

TEST(ArtifactRequest, ContextValidationAndKey) {
  Json ctx = {{"source_id", "sub/a.png"}, {"kind", "png"}, {"bytes_sha256", std::string(64, 'b')},
              {"size_bytes", 5},          {"render_policy", sa::SELECTED_ARTIFACT_POLICY}};
  auto v = sa::selected_artifact_context(ctx);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["origin"], "static");
  EXPECT_EQ((*v)["source_artifact_version"], 1);
  EXPECT_TRUE((*v)["receipt_id"].is_null());
  // The key is stable and covers the bytes.
  std::string key = sa::selected_artifact_key(ctx);
  EXPECT_EQ(key.size(), 64u);
  Json other = ctx;
  other["bytes_sha256"] = std::string(64, 'c');
  EXPECT_NE(sa::selected_artifact_key(other), key);
  EXPECT_EQ(sa::selected_artifact_key(nullptr), "");

  for (const char* bad : {"../a.png", "/abs.png", "a/../b.png", "a\\b.png", "./a.png"}) {
    Json b = ctx;
    b["source_id"] = bad;
    EXPECT_THROW(sa::selected_artifact_context(b), std::invalid_argument) << bad;
  }
  Json pdf = ctx;
  pdf["kind"] = "pdf";
  pdf["render_policy"] = sa::SELECTED_FIGSIZE_POLICY;
  EXPECT_EQ(reason_of([&] { sa::selected_artifact_context(pdf); }), "unsupported_render_state");
  pdf["kind"] = "jpg";
  EXPECT_THROW(sa::selected_artifact_context(pdf), std::invalid_argument);
}

TEST_F(SourceAdmitTest, BuildingTheContextRefusals) {
  std::string bytes = png(4, 3);
  write_bytes(project / "fig.png", bytes);
  write_bytes(project / "fig.pdf", "%PDF-1.4\n%%EOF\n");
  Json colour = Json::array({Json{{"gid", "axes_0.line_0"}, {"prop", "color"}, {"value", "red"}}});

  EXPECT_FALSE(sa::artifact_source("fig.png", nullptr, nullptr, colour, nullptr).has_value());
  auto ctx = sa::artifact_source("fig.png", sa::SELECTED_ARTIFACT_POLICY, expected_of(bytes), colour, nullptr);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->payload["source_id"], "fig.png");
  EXPECT_EQ(ctx->payload["render_policy"], sa::SELECTED_ARTIFACT_POLICY);
  EXPECT_EQ(ctx->payload["bytes_sha256"], sha(bytes));
  EXPECT_FALSE(ctx->has_edits());

  std::optional<bool> retry;
  EXPECT_EQ(reason_of([&] { sa::artifact_source("runtime:a.py#fig", sa::SELECTED_ARTIFACT_POLICY, nullptr,
                                                Json::array(), nullptr); }),
            "unsupported_render_state");
  EXPECT_EQ(reason_of([&] { sa::artifact_source("gone.png", sa::SELECTED_ARTIFACT_POLICY, nullptr, Json::array(),
                                                nullptr); }),
            "source_unreadable");
  // The interface saw other bytes: refused before the render, not retryable.
  EXPECT_EQ(reason_of([&] { sa::artifact_source("fig.png", sa::SELECTED_ARTIFACT_POLICY, expected_of(bytes + "x"),
                                                Json::array(), nullptr); },
                      &retry),
            "source_changed");
  EXPECT_EQ(retry, std::optional<bool>(false));
  EXPECT_EQ(reason_of([&] { sa::artifact_source("fig.pdf", sa::SELECTED_FIGSIZE_POLICY, nullptr, Json::array(),
                                                nullptr); }),
            "unsupported_render_state");
  // Source-backed edits need the confirmation before any worker is touched.
  Json framed_colour = colour;
  framed_colour.push_back(Json{{"gid", "figure"}, {"prop", "frame"}, {"value", "figsize"}});
  EXPECT_EQ(reason_of([&] { sa::artifact_source("fig.png", sa::SCRIPT_BACKED_POLICY, expected_of(bytes), colour,
                                                std::string(64, 'a')); }),
            "unsupported_render_state");
  EXPECT_EQ(reason_of([&] { sa::artifact_source("fig.png", sa::SCRIPT_BACKED_POLICY, expected_of(bytes),
                                                framed_colour, "nothex"); }),
            "confirmation_required");
  Json frame_only = Json::array({Json{{"gid", "figure"}, {"prop", "frame"}, {"value", "figsize"}}});
  auto plain = sa::artifact_source("fig.png", sa::SCRIPT_BACKED_POLICY, expected_of(bytes), frame_only, nullptr);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->has_edits());
  baseline = true;
  EXPECT_EQ(reason_of([&] { sa::artifact_source("fig.png", sa::SELECTED_FIGSIZE_POLICY, nullptr, Json::array(),
                                                nullptr); }),
            "not_untouched");
  EXPECT_TRUE(sa::artifact_source("fig.png", sa::SELECTED_ARTIFACT_POLICY, nullptr, Json::array(), nullptr));
}

TEST_F(SourceAdmitTest, PolicySwitchAndRouteRefusals) {
  std::string bytes = png(2, 2);
  write_bytes(project / "fig.png", bytes);
  write_bytes(tmp.path / "config" / "config.json", R"({"experiments": {"script_backed_figure": "false"}})");
  EXPECT_TRUE(sa::artifact_source("fig.png", sa::SCRIPT_BACKED_POLICY, nullptr, Json::array(), nullptr));
  write_bytes(tmp.path / "config" / "config.json", R"({"experiments": {"script_backed_figure": false}})");
  EXPECT_EQ(reason_of([&] { sa::artifact_source("fig.png", sa::SCRIPT_BACKED_POLICY, nullptr, Json::array(),
                                                nullptr); }),
            "policy_disabled");
  EXPECT_EQ(reason_of([&] { sa::refuse_artifact_policy(sa::SCRIPT_BACKED_POLICY, nullptr); }), "policy_disabled");

  EXPECT_NO_THROW(sa::refuse_artifact_policy(nullptr, nullptr));
  EXPECT_EQ(reason_of([&] { sa::refuse_artifact_policy(nullptr, expected_of(bytes)); }), "unsupported_render_state");
  EXPECT_EQ(reason_of([&] { sa::refuse_artifact_policy(sa::SELECTED_ARTIFACT_POLICY, nullptr,
                                                       "writeback_not_supported"); }),
            "writeback_not_supported");
  EXPECT_EQ(reason_of([&] { sa::refuse_artifact_policy("bogus", nullptr, "writeback_not_supported"); }),
            "unsupported_render_state");
  EXPECT_TRUE(sa::is_unverified_png_render("a/B.PNG", nullptr));
  EXPECT_FALSE(sa::is_unverified_png_render("a/b.png", sa::SELECTED_ARTIFACT_POLICY));
  EXPECT_FALSE(sa::is_unverified_png_render("runtime:x.png", nullptr));
}

TEST_F(SourceAdmitTest, StrictAdmissionComparesOncePerBuild) {
  std::string bytes = png(6, 5);
  write_bytes(project / "fig.png", bytes);
  auto ctx = context("fig.png", sa::SELECTED_ARTIFACT_POLICY);
  auto s = session(bytes, ctx);
  sa::admit_artifact(s, "fig", ctx);
  EXPECT_EQ(s->builds, 1);
  EXPECT_EQ(comparisons, 1);
  EXPECT_TRUE(sa::admission_state(s).validated_probe.is_object());
  // A second render of the same build skips the comparison.
  sa::admit_artifact(s, "fig", ctx);
  EXPECT_EQ(comparisons, 1);
  // When the admission has to build again, it compares anew.
  s->built = false;
  sa::admit_artifact(s, "fig", ctx);
  EXPECT_EQ(s->builds, 2);
  EXPECT_EQ(comparisons, 2);
  // A context that comes back with its keys in another order is the same.
  auto reordered = session(bytes, ctx);
  Json rev = Json::object();
  std::vector<std::string> keys;
  for (const auto& [k, v] : ctx.payload.items()) keys.push_back(k);
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) rev[*it] = ctx.payload[*it];
  reordered->probe_context = rev;
  EXPECT_NO_THROW(sa::admit_artifact(reordered, "fig", ctx));
  EXPECT_EQ(comparisons, 3);
  // Another session at another address keeps no state of this one.
  auto other = session(bytes, ctx);
  sa::admit_artifact(other, "fig", ctx);
  EXPECT_EQ(comparisons, 4);
}

TEST_F(SourceAdmitTest, StrictAdmissionRefusals) {
  std::string bytes = png(6, 5);
  write_bytes(project / "fig.png", bytes);
  auto ctx = context("fig.png", sa::SELECTED_ARTIFACT_POLICY);

  // One pixel of the zero-edit save differs.
  EXPECT_EQ(reason_of([&] { sa::admit_artifact(session(png(6, 5, std::make_pair(2, 3)), ctx), "fig", ctx); }),
            "source_mismatch");
  // Another frame.
  EXPECT_EQ(reason_of([&] { sa::admit_artifact(session(png(6, 4), ctx), "fig", ctx); }), "source_mismatch");
  // Probes that do not belong to this request.
  auto wrong_stem = session(bytes, ctx);
  wrong_stem->probe_stem = "other";
  EXPECT_EQ(reason_of([&] { sa::admit_artifact(wrong_stem, "fig", ctx); }), "capture_incomplete");
  auto outside = session(bytes, ctx);
  outside->initialized_override = (project / "fig.png").string();
  EXPECT_EQ(reason_of([&] { sa::admit_artifact(outside, "fig", ctx); }), "capture_incomplete");
  auto other_ctx = session(bytes, ctx);
  other_ctx->probe_context = Json{{"source_id", "fig.png"}};
  EXPECT_EQ(reason_of([&] { sa::admit_artifact(other_ctx, "fig", ctx); }), "capture_incomplete");

  // A changed byte of the file on disk: the current-bytes check refuses,
  // retryable.
  auto good = session(bytes, ctx);
  sa::admit_artifact(good, "fig", ctx);
  write_bytes(project / "fig.png", png(6, 5, std::make_pair(0, 0)));
  std::optional<bool> retry;
  EXPECT_EQ(reason_of([&] { sa::admit_artifact(good, "fig", ctx); }, &retry), "source_changed");
  EXPECT_EQ(retry, std::optional<bool>(true));
  EXPECT_EQ(reason_of([&] { sa::assert_artifact_current(ctx); }), "source_changed");
  fs::remove(project / "fig.png");
  EXPECT_EQ(reason_of([&] { sa::assert_artifact_current(ctx); }), "source_unreadable");
}

TEST_F(SourceAdmitTest, SourceBackedAdoptionAndConfirmation) {
  std::string bytes = png(8, 8);
  write_bytes(project / "fig.png", bytes);
  std::string redraw = png(8, 8, std::make_pair(3, 4));
  Json frame_only = Json::array({Json{{"gid", "figure"}, {"prop", "frame"}, {"value", "figsize"}}});

  // Without edits it renders although the reconstruction differs, and the
  // answer carries the verdict.
  auto ctx = context("fig.png", sa::SCRIPT_BACKED_POLICY, frame_only);
  auto s = session(redraw, ctx);
  EXPECT_NO_THROW(sa::refuse_adopted_source({Json("fig.png")}));
  sa::admit_artifact(s, "fig", ctx);
  auto result = sa::source_backed_result(s, ctx);
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["status"], sa::STATUS_NEEDS_CONFIRMATION);
  EXPECT_EQ((*result)["reconstruction_sha256"], sha(redraw));
  EXPECT_EQ((*result)["metrics"]["differing_pixels"], 1);
  EXPECT_EQ((*result)["metrics"]["bbox"], Json::array({3, 4, 4, 5}));
  EXPECT_EQ((*result)["metrics"]["total_pixels"], 64);

  // The adoption is recorded: write-back routes now refuse the file, even
  // without a policy.
  EXPECT_EQ(reason_of([&] { sa::refuse_adopted_source({Json("fig.png")}, "writeback_not_supported"); }),
            "writeback_not_supported");
  Json store = quorvel::core::parse_json(
      quorvel::atomicio::read_file(tmp.path / "data" / "source-backed" / "adoptions.json"));
  EXPECT_EQ(store["version"], 1);
  ASSERT_EQ(store["entries"].size(), 1u);
  EXPECT_EQ(store["entries"][0]["source_id"], "fig.png");

  // Edits with a confirmation of another reconstruction are refused after
  // the build; with the verdict's digest they pass.
  Json colour = Json::array({Json{{"gid", "figure"}, {"prop", "frame"}, {"value", "figsize"}},
                             Json{{"gid", "axes_0.title"}, {"prop", "text"}, {"value", "x"}}});
  auto wrong = context("fig.png", sa::SCRIPT_BACKED_POLICY, colour, std::string(64, '0'));
  EXPECT_TRUE(wrong.has_edits());
  EXPECT_EQ(reason_of([&] { sa::admit_artifact(s, "fig", wrong); }), "reconstruction_changed");
  auto right = context("fig.png", sa::SCRIPT_BACKED_POLICY, colour, sha(redraw));
  EXPECT_NO_THROW(sa::admit_artifact(s, "fig", right));
  // A context without its request facts counts as carrying edits.
  sa::SourceContext bare;
  bare.payload = ctx.payload;
  bare.request_facts = false;
  EXPECT_EQ(reason_of([&] { sa::admit_artifact(s, "fig", bare); }), "confirmation_required");
  // Recording twice keeps one entry.
  store = quorvel::core::parse_json(
      quorvel::atomicio::read_file(tmp.path / "data" / "source-backed" / "adoptions.json"));
  EXPECT_EQ(store["entries"].size(), 1u);

  // Once the file's bytes change, the record no longer matches.
  write_bytes(project / "fig.png", redraw);
  EXPECT_NO_THROW(sa::refuse_adopted_source({Json("fig.png")}, "writeback_not_supported"));
}

TEST_F(SourceAdmitTest, DamagedAdoptionStoreFailsClosed) {
  std::string bytes = png(3, 3);
  write_bytes(project / "fig.png", bytes);
  write_bytes(project / "fig.pdf", "%PDF-1.4\n%%EOF\n");
  write_bytes(tmp.path / "data" / "source-backed" / "adoptions.json", R"({"version": 2, "entries": []})");
  EXPECT_EQ(reason_of([&] { sa::refuse_adopted_source({Json("fig.png")}, "writeback_not_supported"); }),
            "writeback_not_supported");
  EXPECT_NO_THROW(sa::refuse_adopted_source({Json("fig.pdf")}, "writeback_not_supported"));
  auto ctx = context("fig.png", sa::SCRIPT_BACKED_POLICY);
  auto s = session(bytes, ctx);
  EXPECT_EQ(reason_of([&] { sa::admit_artifact(s, "fig", ctx); }), "source_unreadable");
}

TEST(SourceContext, MergeKeepsFirstFieldsAndBothConfirmations) {
  sa::SourceContext a, b;
  a.payload = {{"source_id", "a.png"}};
  a.edit_confirmations = {"x"};
  b.payload = {{"source_id", "b.png"}};
  b.edit_confirmations = {"y"};
  auto m = a.merged_with(b);
  EXPECT_EQ(m.source_id(), "a.png");
  EXPECT_EQ(m.edit_confirmations, (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(m == a);
}

namespace {

std::string be32(uint32_t v) {
  return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
}

std::string chunk(const std::string& type, const std::string& data) {
  std::string body = type + data;
  uint32_t crc = static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(body.data()),
                                             static_cast<uInt>(body.size())));
  return be32(static_cast<uint32_t>(data.size())) + body + be32(crc);
}

// The PNG with a chunk put right after IHDR (8 bytes of signature, 25 of
// IHDR).
std::string with_chunk(const std::string& png, const std::string& c) { return png.substr(0, 33) + c + png.substr(33); }

std::string with_phys(const std::string& png, uint32_t x, uint32_t y) {
  return with_chunk(png, chunk("pHYs", be32(x) + be32(y) + std::string(1, '\1')));
}

std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const sa::ArtifactContextError& e) {
    return e.reason() + ": " + e.message();
  }
  return "";
}

}  // namespace

// The structure walk of PNG sources and the end of PDF sources refuse
// what a plain pixel comparison would let through; the same pixels with
// an allowed chunk pass.
TEST_F(SourceAdmitTest, UnsafeSourceStructuresAreRefused) {
  const std::string plain = png(6, 5);
  std::string depth16 = plain;
  depth16[8 + 8 + 8] = 16;  // the bit depth byte of IHDR, its CRC now stale
  depth16 = depth16.substr(0, 8) + chunk("IHDR", depth16.substr(16, 13)) + depth16.substr(33);
  std::string bad_crc = plain;
  bad_crc[29] = static_cast<char>(bad_crc[29] ^ 0x55);  // a byte of IHDR's CRC
  const std::string iend = plain.substr(plain.size() - 12);
  struct Case {
    const char* name;
    std::string source;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"sRGB", with_chunk(plain, chunk("sRGB", std::string(1, '\0'))),
       "source_unreadable: PNG color metadata is unsupported."},
      {"iCCP", with_chunk(plain, chunk("iCCP", std::string("p\0\0x", 4))),
       "source_unreadable: PNG color metadata is unsupported."},
      {"gAMA", with_chunk(plain, chunk("gAMA", be32(45455))), "source_unreadable: PNG color metadata is unsupported."},
      {"cHRM", with_chunk(plain, chunk("cHRM", std::string(32, '\1'))),
       "source_unreadable: PNG color metadata is unsupported."},
      {"acTL", with_chunk(plain, chunk("acTL", be32(1) + be32(0))), "source_unreadable: Animated PNG is unsupported."},
      {"byte after IEND", plain + "x", "source_unreadable: Incomplete PNG."},
      {"no IEND", plain.substr(0, plain.size() - 12), "source_unreadable: Incomplete PNG."},
      {"IEND with data", plain.substr(0, plain.size() - 12) + chunk("IEND", "x"), "source_unreadable: Incomplete PNG."},
      {"wrong CRC", bad_crc, "source_unreadable: Invalid PNG CRC."},
      {"16-bit depth", depth16, "source_unreadable: Unsupported PNG depth."},
      {"truncated chunk", plain.substr(0, 33) + be32(4000) + "IDAT" + std::string(20, 'z') + iend,
       "source_unreadable: Truncated PNG chunk."},
      {"signature", "\x89PNX" + plain.substr(4), "source_unreadable: Invalid PNG signature."},
      // The same density one pixel per metre apart is the same frame;
      // a density on one side only is not.
      {"pHYs one apart", with_phys(plain, 3781, 3781), ""},
      {"pHYs on one side", with_phys(plain, 3000, 3000), "source_mismatch: Source frame differs."},
  };
  const std::string candidate_bytes = with_phys(plain, 3780, 3780);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(project / "fig.png", c.source);
    write_bytes(tmp.path / "candidate.png", c.name == std::string("pHYs on one side") ? plain : candidate_bytes);
    Json ctx = sa::checks().create_context(project / "fig.png", "fig.png");
    EXPECT_EQ(message_of([&] { sa::checks().validate_candidate(project / "fig.png", tmp.path / "candidate.png", ctx); }),
              c.expected);
    // The candidate is walked as strictly as the source.
    if (!c.expected.empty() && c.expected.rfind("source_unreadable", 0) == 0) {
      write_bytes(project / "fig.png", candidate_bytes);
      write_bytes(tmp.path / "candidate.png", c.source);
      ctx = sa::checks().create_context(project / "fig.png", "fig.png");
      EXPECT_EQ(message_of([&] { sa::checks().validate_candidate(project / "fig.png", tmp.path / "candidate.png", ctx); }),
                c.expected);
    }
  }
  // A PDF whose bytes do not end with %%EOF is refused before it is drawn.
  write_bytes(project / "fig.pdf", "%PDF-1.4\n1 0 obj\n<<>>\nendobj\ntrailer\n<<>>\n");
  write_bytes(tmp.path / "candidate.pdf", "%PDF-1.4\n%%EOF\n");
  Json pdf = sa::checks().create_context(project / "fig.pdf", "fig.pdf");
  EXPECT_EQ(message_of([&] { sa::checks().validate_candidate(project / "fig.pdf", tmp.path / "candidate.pdf", pdf); }),
            "source_unreadable: Incomplete PDF.");
}

// A figure's own redraw is judged by the write-back's pixel gate: a few
// pixels a little off (text a fraction of a pixel apart) pass, where the
// strict check refuses them; a different drawing is refused by both.
TEST_F(SourceAdmitTest, ARedrawPassesTheZeroEditCheckWithinThePixelGate) {
  const int w = 200, h = 150;
  auto picture = [&](int changed, int by) {
    std::string px(static_cast<size_t>(w) * h * 3, static_cast<char>(0xee));
    for (int i = 0; i < changed; ++i) px[static_cast<size_t>(i) * 3 * 7] = static_cast<char>(0xee - by);
    return quorvel::rendercore::encode_png(quorvel::rendercore::RasterBuffer::from_bytes(w, h, 3, px));
  };
  write_bytes(project / "fig.png", picture(0, 0));
  Json ctx = sa::checks().create_context(project / "fig.png", "fig.png");
  write_bytes(tmp.path / "near.png", picture(20, 40));
  write_bytes(tmp.path / "far.png", picture(3000, 200));
  EXPECT_EQ(message_of([&] { sa::checks().validate_candidate(project / "fig.png", tmp.path / "near.png", ctx); }),
            "source_mismatch: Zero-edit source pixels differ.");
  Json near = sa::validate_redraw(project / "fig.png", tmp.path / "near.png", ctx);
  EXPECT_EQ(near["pixels_equal"], false);
  EXPECT_EQ(near["metrics"]["changed_pixels"], 20);
  EXPECT_EQ(message_of([&] { sa::validate_redraw(project / "fig.png", tmp.path / "far.png", ctx); }),
            "source_mismatch: Zero-edit source pixels differ.");
  // A source that changed still wins.
  write_bytes(project / "fig.png", picture(1, 1));
  EXPECT_EQ(message_of([&] { sa::validate_redraw(project / "fig.png", tmp.path / "near.png", ctx); }).rfind("source_changed", 0),
            0u);
}

namespace {

// A valid one-page PDF (2 x 1.5 inches) with one filled rectangle.
std::string one_page_pdf() {
  const std::string content = "0 0 1 rg 10 10 80 50 re f\n";
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 144 108] /Contents 4 0 R /Resources << >> >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t o : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

}  // namespace

// The child of the test below: a PDF comparison that stops while the
// drawing of the page exists.
TEST_F(SourceAdmitTest, KillChildStopsWhileAPageIsDrawn) {
  if (!quorvel::core::testkill::marker()) GTEST_SKIP() << "started by KilledDuringAPdfAdmission";
  write_bytes(project / "fig.pdf", one_page_pdf());
  write_bytes(tmp.path / "candidate.pdf", one_page_pdf());
  Json ctx = sa::checks().create_context(project / "fig.pdf", "fig.pdf");
  sa::set_rasterised_hook_for_tests([](const fs::path& png) { quorvel::core::testkill::stop_here(png.string()); });
  sa::checks().validate_candidate(project / "fig.pdf", tmp.path / "candidate.pdf", ctx);
  ADD_FAILURE() << "the comparison should have stopped at its drawing";
}

// An engine killed while it compares a PDF: the drawing of the user's page
// lies in a folder no other account may enter while it exists, and the
// next start removes everything the killed engine left.
TEST(SourceAdmitKill, KilledDuringAPdfAdmission) {
  namespace tk = quorvel::core::testkill;
  const fs::path shared = quorvel::core::system_temp_dir();
  const fs::path own = quorvel::core::new_temp_dir("quorvel-kill-test");
  quorvel::core::ScopedTree cleanup{own};
  auto child = tk::start_child("SourceAdmitTest.KillChildStopsWhileAPageIsDrawn", own / "marker");
  ASSERT_FALSE(child.text.empty()) << "the child did not reach the drawing";
  const long pid = child.process->pid();
  const fs::path png = child.text, dir = png.parent_path();

  struct stat st {};
  ASSERT_EQ(::lstat(png.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_GT(st.st_size, 0);
  // Not in the shared folder itself: in the engine's own folder there,
  // a real folder of this user with no rights for group or others.
  EXPECT_NE(dir, shared);
  EXPECT_EQ(dir.parent_path(), shared);
  EXPECT_EQ(dir.filename().string().rfind(std::string(quorvel::core::PRIVATE_TEMP_PREFIX) + std::to_string(pid) + "-", 0),
            0u)
      << dir;
  struct stat ds {};
  ASSERT_EQ(::lstat(dir.c_str(), &ds), 0);
  EXPECT_TRUE(S_ISDIR(ds.st_mode));
  EXPECT_EQ(ds.st_uid, ::getuid());
  EXPECT_EQ(ds.st_mode & 0777, 0700u);

  tk::kill9(child);
  EXPECT_TRUE(fs::exists(dir)) << "a kill runs no clean-up";
  // What the engine does at its start.
  quorvel::core::sweep_private_temp_dirs();
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(tk::names_in(shared, {"quorvel-admit-", std::string(quorvel::core::PRIVATE_TEMP_PREFIX) +
                                                        std::to_string(pid) + "-"}),
            std::vector<std::string>{});
}

// A figure whose layout places its text again at each draw (a title over a
// row of subplots under the constrained layout): its redraw moves tick
// labels by a fraction of a pixel and is still the file's figure; a line of
// another colour is not.
TEST_F(SourceAdmitTest, ARedrawWhoseTextMovesByAFractionOfAPixelIsTheFilesFigure) {
  const char* script = R"PY(
import sys
import matplotlib
matplotlib.use("Agg")
import numpy as np
import matplotlib.pyplot as plt

out = sys.argv[1]
fig, axes = plt.subplots(1, 3, figsize=(6.4, 4.8), layout="constrained")
x = np.linspace(0, 10, 200)
for i, ax in enumerate(axes.flat):
    ax.plot(x, np.sin(x * (i + 1)) * 10 ** i)
fig.suptitle("Overall title")
fig.savefig(out + "/fig.pdf")
fig.savefig(out + "/redraw.pdf")
axes[0].lines[0].set_color("C3")
fig.savefig(out + "/recoloured.pdf")
)PY";
  quorvel::core::SpawnOptions so;
  so.argv = {"/usr/bin/python3", "-B", "-c", script, tmp.path.string()};
  so.stdin_mode = quorvel::core::Stdio::Null;
  quorvel::core::RunResult r = quorvel::core::run_process(so, std::chrono::seconds(120));
  ASSERT_EQ(r.status, 0) << r.err;
  fs::rename(tmp.path / "fig.pdf", project / "fig.pdf");
  Json ctx = sa::checks().create_context(project / "fig.pdf", "fig.pdf");
  // Not the same pixels: the strict check refuses the redraw.
  EXPECT_EQ(message_of([&] { sa::checks().validate_candidate(project / "fig.pdf", tmp.path / "redraw.pdf", ctx); }),
            "source_mismatch: Zero-edit source pixels differ.");
  Json redraw = sa::validate_redraw(project / "fig.pdf", tmp.path / "redraw.pdf", ctx);
  EXPECT_EQ(redraw["pixels_equal"], false);
  EXPECT_EQ(redraw["metrics"]["changed_pixels"], 0);
  EXPECT_EQ(message_of([&] { sa::validate_redraw(project / "fig.pdf", tmp.path / "recoloured.pdf", ctx); }),
            "source_mismatch: Zero-edit source pixels differ.");
}

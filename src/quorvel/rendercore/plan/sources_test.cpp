/*
 * Checks how panel sources are resolved to files, frozen with a byte hash and read back. Most
 * cases build a small project on disk, resolve a panel into a FrozenSource and compare its
 * artifact, or run a call through failure_of so that a refusal can be compared by code, parameters
 * and message. The frozen-read cases depend on order: the file is resolved first and changed
 * afterwards. The SVG cases build artifacts by hand and touch no files. The memo case depends on
 * real file ages, which is why it sleeps.
 */
#include "quorvel/rendercore/plan/sources.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/hashing.h"
#include "quorvel/rendercore/rendercore_testsupport.h"

using namespace quorvel::rendercore::sources;
using quorvel::core::Json;
namespace fs = std::filesystem;

namespace {

// A small project: figures in the root and a sub-folder, a link that
// leads out of it, an empty PNG, a folder and an SVG.
struct Project {
  // Declared before root, which is initialised from it. The folder above the project has to belong
  // to the test as well, because secret.png lies there, outside the root.
  fs::path base = rctest::make_temp_dir("sources");
  fs::path root = base / "project";
  Project() {
    fs::create_directories(root / "sub");
    // A directory with an image extension: its name passes as a PNG, so only a check of the file
    // type can refuse it.
    fs::create_directories(root / "folder.png");
    rctest::write_text(root / "a.png", "png bytes");
    // The upper-case extension checks that the kind is found without regard to case; the test
    // below expects "pdf".
    rctest::write_text(root / "sub" / "b.PDF", "%PDF-1.4 bytes");
    rctest::write_text(root / "empty.png", "");
    rctest::write_text(root / "figure.svg", "<svg/>");
    rctest::write_text(base / "secret.png", "outside");
    // By name this link is inside the root, but its target is not. inner-link.png is the opposite
    // case, a link whose target stays inside, so links as such are not refused.
    fs::create_symlink(base / "secret.png", root / "link.png");
    fs::create_symlink(root / "a.png", root / "inner-link.png");
  }
};

// The default is an empty array, which counts as having no overrides, so a panel built from an id
// alone can be resolved statically.
Json source_panel(const std::string& id, Json overrides = Json::array()) {
  return Json{{"id", id}, {"overrides", overrides}};
}

struct Failure {
  std::string code;
  Json params;
  std::string message;
};

// Returns code "ok" with null params when nothing is thrown. Only SourceError is caught; an
// exception of another type passes through and fails the test that made the call.
Failure failure_of(const std::function<void()>& f) {
  try {
    f();
    return {"ok", nullptr, ""};
  } catch (const SourceError& e) {
    return {e.code(), e.params(), e.message()};
  }
}

// Everything but id, kind and generation is fixed, including the byte hash and the receipt id. Two
// artifacts made with the same id therefore differ only in what the test passes or changes
// afterwards.
SourceArtifact execution_artifact(const std::string& id, const std::string& kind, int64_t generation = 1) {
  return quorvel::figcapture::make_source_artifact(id, ORIGIN_EXECUTION, kind, std::string(64, 'a'), 10, "r-1",
                                                   generation, "sha256:p", "ri-1");
}

// Fills in the artifact alone, which is enough for checks that compare artifacts and never read
// the file.
std::shared_ptr<FrozenSource> frozen(SourceArtifact a) {
  auto f = std::make_shared<FrozenSource>();
  f->artifact = std::move(a);
  return f;
}

}  // namespace

// Either a "runtime:" id or a non-empty overrides list calls for execution. Overrides that are
// missing or null count as none, and an id that is not a string gives false instead of throwing.
TEST(Sources, NeedsExecution) {
  EXPECT_TRUE(needs_execution(source_panel("runtime:fig.py#a")));
  EXPECT_TRUE(needs_execution(source_panel("a.png", Json::array({Json{{"prop", "color"}}}))));
  EXPECT_FALSE(needs_execution(source_panel("a.png")));
  EXPECT_FALSE(needs_execution(Json{{"id", "a.png"}}));
  EXPECT_FALSE(needs_execution(Json{{"id", "a.png"}, {"overrides", nullptr}}));
  EXPECT_FALSE(needs_execution(Json{{"id", 7}}));
}

TEST(Sources, StaticResolution) {
  Project p;
  StaticSourceResolver r(p.root);
  struct Case {
    std::string id;
    Json overrides;
    std::string code;
  };
  // What counts is where a path ends up, not how it is spelled: "sub/../a.png" returns to the root
  // and is accepted, while "../secret.png" and link.png both end at the same file outside it and
  // are refused alike.
  std::vector<Case> cases = {
      {"a.png", Json::array(), "ok"},
      {"sub/b.PDF", Json::array(), "ok"},
      {"sub/../a.png", Json::array(), "ok"},
      {"inner-link.png", Json::array(), "ok"},
      {"../secret.png", Json::array(), "source_outside_root"},
      {"link.png", Json::array(), "source_outside_root"},
      {"/etc/hostname", Json::array(), "source_outside_root"},
      {"folder.png", Json::array(), "source_missing"},
      {"nothing.png", Json::array(), "source_missing"},
      {"figure.svg", Json::array(), "source_kind_unsupported"},
      {"empty.png", Json::array(), "source_unreadable"},
      // Overrides are refused before the file is even looked at.
      {"nothing.png", Json::array({1}), "source_needs_execution"},
      {"runtime:fig.py#a", Json::array(), "source_needs_execution"},
  };
  for (const auto& c : cases) {
    auto f = failure_of([&] { r.resolve(source_panel(c.id, c.overrides)); });
    EXPECT_EQ(f.code, c.code) << c.id;
    if (c.code != "ok") {
      // The error repeats the id exactly as the panel gave it, not the resolved path.
      EXPECT_EQ(f.params["figure"], c.id) << c.id;
    }
  }
  auto empty = failure_of([&] { r.resolve(source_panel("empty.png")); });
  EXPECT_EQ(empty.params, (Json{{"figure", "empty.png"}, {"why", "empty"}}));
  EXPECT_EQ(empty.message, "empty.png：文件是空的（0 字节）");
  EXPECT_EQ(failure_of([&] { r.resolve(source_panel("../secret.png")); }).message, "../secret.png 逃出了项目根");
  EXPECT_EQ(failure_of([&] { r.resolve(source_panel("nothing.png")); }).message, "nothing.png 不存在");

  // source_id keeps the panel's spelling while path is the canonical location. The size of 14 is 8
  // characters for "%PDF-1.4", a space and 5 for "bytes".
  FrozenSource fs_b = r.resolve(source_panel("sub/b.PDF"));
  EXPECT_EQ(fs_b.artifact.source_id, "sub/b.PDF");
  EXPECT_EQ(fs_b.artifact.origin, "static");
  EXPECT_EQ(fs_b.artifact.kind, "pdf");
  EXPECT_EQ(fs_b.artifact.size_bytes, 14);
  EXPECT_EQ(fs_b.artifact.bytes_sha256, quorvel::core::sha256_hex("%PDF-1.4 bytes"));
  EXPECT_EQ(fs_b.path, fs::canonical(p.root / "sub" / "b.PDF"));
  EXPECT_FALSE(fs_b.receipt);
  EXPECT_EQ(read_frozen(fs_b), "%PDF-1.4 bytes");
}

TEST(Sources, ArtifactIdentityAndPayload) {
  Project p;
  SourceArtifact a = static_artifact(p.root / "a.png", "a.png");
  Json payload = a.to_payload();
  EXPECT_EQ(payload["source_artifact_version"], 1);
  EXPECT_EQ(payload["receipt_id"], nullptr);
  EXPECT_EQ(payload["size_bytes"], 9);
  // The text that gets hashed has its keys in alphabetical order, no spaces, and absent values
  // written as null. Dropping a null or reordering a key would change the identity of this
  // artifact.
  std::string canonical =
      R"({"kind":"png","origin":"static","patch_hash":null,"receipt_identity":null,"source_id":"a.png"})";
  EXPECT_EQ(a.semantic_identity(), "sha256:" + quorvel::core::sha256_hex(canonical));
  // Neither the byte hash nor the receipt id enters the semantic identity.
  SourceArtifact e1 = execution_artifact("runtime:f#s", "pdf"), e2 = e1;
  e2.bytes_sha256 = std::string(64, 'b');
  e2.receipt_id = "r-2";
  EXPECT_EQ(e1.semantic_identity(), e2.semantic_identity());
  // The patch hash does enter the identity, so the same source with another patch counts as a
  // different one.
  e2.patch_hash = "sha256:q";
  EXPECT_NE(e1.semantic_identity(), e2.semantic_identity());
  // A code outside the accepted set is treated as a programming error: the constructor throws
  // std::logic_error instead of building a SourceError.
  EXPECT_THROW(SourceError("source_gone", "x"), std::logic_error);
}

TEST(Sources, ReadFrozenChecksTheBytes) {
  Project p;
  StaticSourceResolver r(p.root);
  // Freezes the 9 bytes of "png bytes"; each later read is compared with this state.
  FrozenSource f = r.resolve(source_panel("a.png"));
  struct Case {
    std::string now;
    bool grew;
  };
  // One case per way to differ from the 9 frozen bytes: 10 bytes, 9 other bytes, and 3 bytes. Only
  // growth reports frozen_bytes.
  std::vector<Case> cases = {{"png bytes!", true}, {"PNG BYTES", false}, {"png", false}};
  for (const auto& c : cases) {
    rctest::write_text(p.root / "a.png", c.now);
    auto e = failure_of([&] { read_frozen(f); });
    EXPECT_EQ(e.code, "source_changed") << c.now;
    EXPECT_EQ(e.params.contains("frozen_bytes"), c.grew) << c.now;
    if (c.grew) {
      EXPECT_EQ(e.params["frozen_bytes"], 9);
      EXPECT_EQ(e.message, "a.png 的字节在冻结之后变了（磁盘上那份比冻结时的 9 字节大）");
    } else {
      // Without growth the message shows the first 12 digits of the frozen hash and of the hash of
      // the bytes found now.
      EXPECT_EQ(e.message, "a.png 的字节在冻结之后变了（" + f.artifact.bytes_sha256.substr(0, 12) + " → " +
                               quorvel::core::sha256_hex(c.now).substr(0, 12) + "）");
    }
  }
  // A file that has grown a lot is never read to its end: one byte past
  // the frozen size is enough to refuse it.
  rctest::write_text(p.root / "a.png", std::string(3 * READ_CHUNK, 'x'));
  EXPECT_EQ(failure_of([&] { read_frozen(f); }).code, "source_changed");
  // A deleted file is told apart from a changed one: the code is source_missing and the parameters
  // name only the figure.
  fs::remove(p.root / "a.png");
  auto gone = failure_of([&] { read_frozen(f); });
  EXPECT_EQ(gone.code, "source_missing");
  EXPECT_EQ(gone.params, (Json{{"figure", "a.png"}}));
  // Bytes across several chunks come back exactly.
  std::string big(READ_CHUNK * 2 + 17, '\0');
  // 31 is odd, so the pattern runs through all 256 byte values, zero and high bytes included,
  // before it repeats. The 17 bytes beyond two chunks force a short last read.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
  rctest::write_text(p.root / "big.tif", big);
  EXPECT_EQ(read_frozen(r.resolve(source_panel("big.tif"))), big);
}

TEST(Sources, ExecutionResolution) {
  Project p;
  auto st = std::make_shared<StaticSourceResolver>(p.root);
  int calls = 0;
  SourceArtifact answer = execution_artifact("runtime:f.py#a", "pdf");
  // The callback captures answer by reference, so assigning to it later changes what the next
  // execution returns. calls shows whether the callback was used at all.
  ExecutionSourceResolver r(st, [&](const Json& pnl) {
    ++calls;
    FrozenSource f;
    f.artifact = answer;
    f.receipt = Json{{"receipt_id", "r-1"}};
    return f;
  });
  // A plain file without overrides goes to the static resolver, and the callback stays untouched.
  EXPECT_EQ(r.resolve(source_panel("a.png")).artifact.origin, "static");
  EXPECT_EQ(calls, 0);
  FrozenSource got = r.resolve(source_panel("runtime:f.py#a"));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(got.artifact.receipt_id, "r-1");
  EXPECT_EQ((*got.receipt)["receipt_id"], "r-1");
  // A callback that answers with a static artifact was wired wrongly.
  answer = static_artifact(p.root / "a.png", "a.png");
  // The override forces execution although a.png could be resolved statically, which is how the
  // static answer reaches the check.
  auto e = failure_of([&] { r.resolve(source_panel("a.png", Json::array({1}))); });
  EXPECT_EQ(e.code, "source_needs_execution");
  EXPECT_EQ(e.params, (Json{{"figure", "a.png"}}));
}

TEST(Sources, SvgRepresentations) {
  auto pdf = frozen(execution_artifact("runtime:f#a", "pdf"));
  pdf->svg = frozen(execution_artifact("runtime:f#a", "svg"));
  EXPECT_EQ(pdf->svg_representation(), pdf->svg);
  // An execution pair that differs only in generation is refused.
  pdf->svg = frozen(execution_artifact("runtime:f#a", "svg", 2));
  auto e = failure_of([&] { pdf->svg_representation(); });
  EXPECT_EQ(e.code, "source_needs_execution");
  EXPECT_EQ(e.message, "runtime:f#a: SVG representation does not belong to this Figure snapshot");
  EXPECT_EQ(e.params, (Json{{"figure", "runtime:f#a"}}));
  // A representation must not carry one of its own.
  auto nested = frozen(execution_artifact("runtime:f#a", "svg"));
  nested->svg = frozen(execution_artifact("runtime:f#a", "svg"));
  pdf->svg = nested;
  EXPECT_EQ(failure_of([&] { pdf->svg_representation(); }).code, "source_needs_execution");

  // A static PDF admitted with an execution SVG for exactly its bytes.
  SourceArtifact st = quorvel::figcapture::make_source_artifact("fig.pdf", ORIGIN_STATIC, "pdf", std::string(64, 'c'), 5);
  auto spdf = frozen(st);
  spdf->svg = frozen(execution_artifact("fig.pdf", "svg"));
  // Ties the SVG to the PDF by the hash of the PDF's own bytes, 64 times 'c'. A wrong hash and a
  // missing one are both refused below.
  spdf->svg_source_sha256 = std::string(64, 'c');
  EXPECT_EQ(spdf->svg_representation(), spdf->svg);
  spdf->svg_source_sha256 = std::string(64, 'd');
  EXPECT_EQ(failure_of([&] { spdf->svg_representation(); }).code, "source_needs_execution");
  spdf->svg_source_sha256.reset();
  EXPECT_EQ(failure_of([&] { spdf->svg_representation(); }).code, "source_needs_execution");

  // The text variant: execution pairs only, no static admission.
  EXPECT_EQ(frozen(st)->svg_text_representation(), nullptr);
  pdf->svg_text = frozen(execution_artifact("runtime:f#a", "svg"));
  EXPECT_EQ(pdf->svg_text_representation(), pdf->svg_text);
  spdf->svg_text = frozen(execution_artifact("fig.pdf", "svg"));
  // Restores the hash that let the ordinary SVG through, so the refusal that follows comes from
  // the text variant's stricter rule and not from a bad hash.
  spdf->svg_source_sha256 = std::string(64, 'c');
  auto t = failure_of([&] { spdf->svg_text_representation(); });
  EXPECT_EQ(t.code, "source_needs_execution");
  EXPECT_EQ(t.message, "fig.pdf: text SVG does not belong to this Figure snapshot");
}

TEST(Sources, FingerprintMemo) {
  fs::path dir = rctest::make_temp_dir("memo");
  for (const char* n : {"a", "b", "c"}) rctest::write_text(dir / n, n);
  rctest::write_text(dir / "fresh", "x");
  // The memo only keeps files that have not changed for two seconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  // Rewriting the file after the sleep makes it young again, while a, b and c are now old enough
  // to be kept.
  rctest::write_text(dir / "fresh", "y");

  FingerprintMemo m(2);
  int computed = 0;
  auto compute = [&] {
    ++computed;
    return std::string("v");
  };
  EXPECT_EQ(m.get_or_compute(dir / "a", compute), "v");
  EXPECT_EQ(m.get_or_compute(dir / "a", compute), "v");
  EXPECT_EQ(computed, 1);
  EXPECT_EQ(m.hits(), 1u);
  // A file changed just now is computed but not stored.
  m.get_or_compute(dir / "fresh", compute);
  m.get_or_compute(dir / "fresh", compute);
  // One computation for "a" and two for "fresh", since neither call for "fresh" left anything to
  // reuse.
  EXPECT_EQ(computed, 3);
  // Capacity 2: a lookup moves "a" to the recent end, so "b" is forgotten.
  m.get_or_compute(dir / "b", compute);
  EXPECT_TRUE(m.lookup(dir / "a").second);
  m.get_or_compute(dir / "c", compute);
  EXPECT_EQ(m.size(), 2u);
  EXPECT_FALSE(m.lookup(dir / "b").second);
  EXPECT_TRUE(m.lookup(dir / "a").second);
  // Keys make separate slots; a failed computation stores nothing.
  EXPECT_THROW(m.get_or_compute(dir / "a", [&]() -> std::string { throw std::runtime_error("no"); }, "k"),
               std::runtime_error);
  EXPECT_FALSE(m.lookup(dir / "a", "k").second);
  m.clear();
  EXPECT_EQ(m.size(), 0u);
}

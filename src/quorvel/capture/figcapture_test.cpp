/*
 * Runs table-driven and single-value checks over source artifact records, file hashing, render
 * requests and figure file lookup. Refusals are compared by exact message text, so rewording an
 * error breaks a row here. Tests that need files build them in a temporary directory owned by the
 * test, while the others work on JSON values alone. No state passes between tests except a
 * constant digest, so they can run in any order.
 */
#include "quorvel/capture/figcapture.h"
#include "core/scopedtree.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <system_error>

namespace fs = std::filesystem;
using quorvel::core::Json;
namespace fc = quorvel::figcapture;

namespace {

// Has the form of a digest, 64 lower-case hex digits, but is not computed from any file. That is
// enough for the record checks, which take no path and so have nothing to hash.
const std::string SHA(64, 'a');

// Owns its directory for the length of one test. A copy would remove the same tree when it dies,
// so keep one instance per test and don't pass it by value.
struct TempDir {
  fs::path path;
  TempDir() {
    path = quorvel::core::new_temp_dir("quorvel-figcapture");
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the whole test run.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Turns a throw into a comparable string. The sentinel on return means that a call which wrongly
// succeeds shows up as a message mismatch instead of passing unnoticed.
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

}  // namespace

TEST(SourceArtifact, FieldsAreCheckedInOrder) {
  struct Case {
    std::vector<Json> args;
    std::string message;
  };
  // Rows follow the order of the checks, and the values before the one under test are valid. The
  // row with origin "execution" and no receipt lacks receipt_identity too, so its message proves
  // that receipt_id is looked at first. For size_bytes, true and 1.0 fail on type, while 0 passes
  // the type check and fails on range.
  std::vector<Case> cases = {
      {{"", "static", "pdf", SHA, 1}, "source_id 必须是非空字符串"},
      {{"a.pdf", "remote", "pdf", SHA, 1}, "origin 非法: 'remote'（可选 ('execution', 'static')）"},
      {{"a.pdf", "static", "PDF", SHA, 1}, "kind 必须是小写扩展名: 'PDF'"},
      {{"a.pdf", "static", "pdf", std::string(64, 'A'), 1}, "bytes_sha256 必须是 64 位十六进制 sha256"},
      {{"a.pdf", "static", "pdf", SHA, true}, "size_bytes 必须是整数"},
      {{"a.pdf", "static", "pdf", SHA, 1.0}, "size_bytes 必须是整数"},
      {{"a.pdf", "static", "pdf", SHA, 0}, "size_bytes 必须为正：零字节的文件不是产物"},
      {{"a.pdf", "static", "pdf", SHA, 1, nullptr, 3},
       "static 来源没有执行身份（receipt_id / receipt_identity / generation / patch_hash 必须为 None）"},
      {{"runtime:a.py#a", "execution", "pdf", SHA, 1}, "execution 来源必须带产出它的 receipt_id"},
      {{"runtime:a.py#a", "execution", "pdf", SHA, 1, "r1"}, "execution 来源必须带回执的 receipt_identity（公开身份）"},
  };
  for (const auto& c : cases) {
    auto a = c.args;
    // Pads the omitted trailing arguments with null, the same value as the declared defaults. A
    // five-value row gains four nulls, so indexing up to a[8] is valid.
    a.resize(9, nullptr);
    EXPECT_EQ(message_of([&] { fc::make_source_artifact(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8]); }),
              c.message);
  }
}

// The same identities as the worker's module computes (values from it).
TEST(SourceArtifact, PayloadAndIdentitiesMatchTheWorker) {
  auto a = fc::make_source_artifact("runtime:图.py#a", "execution", "png", SHA, 10, "r1", 2,
                                    "sha256:" + std::string(64, '0'), "pub-1");
  // By the declared contract the digest leaves out bytes_sha256, size_bytes, receipt_id and
  // generation, so changing SHA or 10 above should not alter this value.
  EXPECT_EQ(a.semantic_identity(), "sha256:5487e8fb7fcfefdcd9aceb08ea2a835e075ac2b581c920c24d7e17af08151cf2");
  Json payload = a.to_payload();
  std::vector<std::string> keys;
  for (auto it = payload.begin(); it != payload.end(); ++it) keys.push_back(it.key());
  // Compared as a list because order matters: sorted keys would put bytes_sha256 first and fail.
  EXPECT_EQ(keys, (std::vector<std::string>{"source_id", "origin", "kind", "bytes_sha256", "size_bytes", "receipt_id",
                                            "generation", "patch_hash", "receipt_identity",
                                            "source_artifact_version"}));
  EXPECT_EQ(fc::source_artifact_from_payload(payload).to_payload(), payload);
  // A float equal to one must still be refused, so the version check has to look at the JSON type
  // and not just the number.
  payload["source_artifact_version"] = 1.0;
  EXPECT_THROW(fc::source_artifact_from_payload(payload), std::invalid_argument);

  Json ctx = fc::selected_artifact_context({{"render_policy", "selected-artifact-v1"},
                                            {"source_id", "图/./a.pdf"},
                                            {"kind", "pdf"},
                                            {"bytes_sha256", std::string(64, 'b')},
                                            {"size_bytes", 3}});
  EXPECT_EQ(ctx["source_id"], "图/a.pdf");
  // The non-ASCII source_id makes this digest depend on the ASCII escaping as well as on key order
  // and spacing.
  EXPECT_EQ(fc::selected_artifact_key(ctx), "7b80af97145758a1d7187aa364bb46f080d89f4a0f7cc755a744f80b99f1f81e");
}

TEST(SourceArtifact, HashFileWithBudget) {
  TempDir tmp;
  auto write = [&](const std::string& name, size_t n) {
    // The temporary stream is destroyed at the end of this statement, so the data is flushed and
    // the file closed before its path is returned.
    std::ofstream(tmp.path / name, std::ios::binary) << std::string(n, 'x');
    return tmp.path / name;
  };
  // Ten bytes sit exactly on the budget used below and twenty exceed it. The big file is 196613
  // bytes, three full 64 KiB chunks and a last one of 5, which covers the partial read. The
  // upper-case extension is there for the kind check.
  auto ten = write("ten.PNG", 10), twenty = write("twenty.bin", 20), big = write("big.bin", 3 * 65536 + 5);
  // The budget is inclusive: 10 bytes with a limit of 10 succeed.
  auto h = fc::hash_file(ten, 10);
  EXPECT_EQ(h.bytes, 10);
  EXPECT_EQ(h.sha256, "fc11d6f28e59d3cc33c0b14ceb644bf0902ebd63d61218dffe9e7dac7c254542");
  EXPECT_EQ(message_of([&] { fc::hash_file(twenty, 10); }), "File exceeds the hashing byte budget.");
  EXPECT_THROW(fc::hash_file(twenty, 10), std::invalid_argument);
  EXPECT_EQ(fc::hash_file(big).bytes, 3 * 65536 + 5);
  EXPECT_THROW(fc::hash_file(tmp.path / "missing"), std::system_error);
  auto art = fc::source_artifact_from_file(ten, "ten.PNG", "static");
  EXPECT_EQ(art.kind, "png");
  EXPECT_EQ(art.size_bytes, 10);
  EXPECT_EQ(art.bytes_sha256, h.sha256);
  EXPECT_THROW(fc::source_artifact_from_file(write("empty.png", 0), "empty.png", "static"), std::invalid_argument);
}

TEST(SourceArtifact, ArtifactRequest) {
  Json basis = {{"bytes_sha256", SHA}, {"size_bytes", 5}};
  Json tight = Json::array({{{"gid", "figure"}, {"prop", "frame"}, {"value", "tight"}}});
  // Two patches set the same gid and prop. The request succeeds with this list and fails with the
  // "tight" patch alone, so the later value decides.
  Json figsize = Json::array({{{"gid", "figure"}, {"prop", "frame"}, {"value", "tight"}},
                              {{"gid", "figure"}, {"prop", "frame"}, {"value", "figsize"}}});
  struct Case {
    Json policy, expected, patches;
    std::string reason, message;  // empty reason: succeeds with `want`
    Json want;
    bool retryable = false;
  };
  // The basis must hold its two keys and nothing else, and a boolean size does not count as an
  // integer. Both variants give the same message.
  Json extra = basis;
  extra["more"] = 1;
  Json flag = basis;
  flag["size_bytes"] = true;
  // A missing basis is accepted, with a null result, while there are no patches. Once a patch is
  // present, the same policy needs the saved identity.
  std::vector<Case> cases = {
      {nullptr, nullptr, Json::array(), "", "", nullptr},
      {"selected-artifact-v1", nullptr, Json::array(), "", "", nullptr},
      {"bogus", nullptr, Json::array(), "unsupported_render_state", "Unsupported source policy.", nullptr},
      {"selected-figsize-v1", basis, tight, "unsupported_render_state",
       "Selected figsize edits require the figsize frame.", nullptr},
      {"selected-artifact-v1", nullptr, tight, "source_changed", "Edited sources require their saved byte identity.",
       nullptr},
      {"selected-artifact-v1", extra, Json::array(), "source_changed", "Invalid source basis.", nullptr},
      {"selected-artifact-v1", flag, Json::array(), "source_changed", "Invalid source basis.", nullptr},
      {"selected-figsize-v1", basis, figsize, "", "", basis},
      {"script-backed-figure-v1", basis, Json::array(), "", "", basis},
  };
  for (const auto& c : cases) {
    // All rows fail on the same source lines, so the trace names the inputs of the row at fault.
    SCOPED_TRACE(c.policy.dump() + " " + c.expected.dump() + " " + c.patches.dump());
    if (c.reason.empty()) {
      EXPECT_EQ(fc::artifact_request(c.policy, c.expected, c.patches), c.want);
      continue;
    }
    try {
      fc::artifact_request(c.policy, c.expected, c.patches);
      ADD_FAILURE() << "no error";
    } catch (const fc::ArtifactContextError& e) {
      EXPECT_EQ(e.code(), "artifact_source_unavailable");
      EXPECT_EQ(e.reason(), c.reason);
      EXPECT_EQ(e.message(), c.message);
      EXPECT_EQ(e.params(), Json({{"reason", c.reason}}));
      // Holds for the "source_changed" rows too, although that reason is retryable by default, so
      // artifact_request has to pass false explicitly. The default itself is checked after the
      // loop.
      EXPECT_EQ(e.retryable(), std::optional<bool>(false));
    }
  }
  EXPECT_EQ(fc::ArtifactContextError("source_changed", "m").retryable(), std::optional<bool>(true));
  Json owner = {{"file_id", "f1"}, {"bytes_sha256", SHA}, {"size_bytes", 5}};
  EXPECT_EQ(fc::ArtifactContextError("gone", "m", std::nullopt, owner).params(),
            Json({{"reason", "gone"}, {"file_id", "f1"}, {"bytes_sha256", SHA}, {"size_bytes", 5}}));
}

TEST(SourceArtifact, SelectedArtifactContextRefusals) {
  Json good = {{"render_policy", "selected-artifact-v1"}, {"source_id", "figs//a.pdf"}, {"kind", "pdf"},
               {"bytes_sha256", SHA}, {"size_bytes", 3}};
  EXPECT_EQ(fc::selected_artifact_context(good)["source_id"], "figs/a.pdf");
  EXPECT_TRUE(fc::selected_artifact_context(nullptr).is_null());
  // Edits a copy, so each row differs from the accepted value in one key and the rows cannot
  // affect one another.
  auto with = [&](const char* key, Json v) {
    Json out = good;
    out[key] = v;
    return out;
  };
  // A value that is not an object gets the same message as an unknown policy. "a/../b.pdf" would
  // resolve inside the project but is refused for its ".." component.
  std::vector<std::pair<Json, std::string>> cases = {
      {with("render_policy", "x"), "unsupported artifact render policy"},
      {"text", "unsupported artifact render policy"},
      {with("source_id", "a/../b.pdf"), "artifact source must remain inside its project"},
      {with("source_id", "/abs/a.pdf"), "script 必须是项目相对路径，不能是绝对路径: '/abs/a.pdf'"},
      {with("kind", "svg"), "selected artifact rendering supports PDF and PNG"},
      {with("render_policy", "selected-figsize-v1"), "Selected figsize requires a PNG source."},
  };
  for (const auto& [value, message] : cases) EXPECT_EQ(message_of([&] { fc::selected_artifact_context(value); }), message);
  // The message comparison accepts any exception type, so the type of this refusal is pinned
  // separately.
  EXPECT_THROW(fc::selected_artifact_context(with("render_policy", "selected-figsize-v1")), fc::ArtifactContextError);
}

// A figure's own file: the first extension in lookup order, each group in
// name order, as spelled on disk; formats, when known, pick every match.
TEST(FigureFiles, FindArtifacts) {
  TempDir d;
  fs::create_directories(d.path / "sub");
  // "fig.txt" has the right stem but no figure extension, and "figs.pdf" only begins with the
  // stem. Neither may appear in the results.
  for (const char* name : {"fig.png", "fig.PDF", "fig.jpeg", "fig.jpg", "fig.txt", "figs.pdf", "sub/plot.svg"})
    std::ofstream(d.path / name) << "x";
  // A directory with a matching name must not count as a file, so looking up "dir" finds nothing.
  fs::create_directories(d.path / "dir.pdf");
  EXPECT_EQ(fc::find_artifacts(d.path, "fig"), (std::vector<std::string>{"fig.PDF"}));
  // Asking for "jpeg" also returns the .jpg file, so the two spellings count as one format, with
  // jpg first.
  EXPECT_EQ(fc::find_artifacts(d.path, "fig", std::vector<std::string>{"jpeg"}),
            (std::vector<std::string>{"fig.jpg", "fig.jpeg"}));
  // The requested formats act as a filter: their case is ignored and their order does not change
  // the result order.
  EXPECT_EQ(fc::find_artifacts(d.path, "fig", std::vector<std::string>{"PNG", "pdf"}),
            (std::vector<std::string>{"fig.PDF", "fig.png"}));
  EXPECT_EQ(fc::find_original_artifact(d.path, "sub/plot"), std::optional<std::string>("sub/plot.svg"));
  EXPECT_EQ(fc::find_original_artifact(d.path, "dir"), std::nullopt);
  for (const char* bad : {"", "/abs", "\\share\\x", "C:fig", "sub/../fig", ".."})
    EXPECT_FALSE(fc::project_relative_stem(bad)) << bad;
  EXPECT_TRUE(fc::project_relative_stem("sub/plot"));
}

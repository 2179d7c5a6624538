// Input transcripts: a binding counts only while its basis is current, so
// a forget (an edit of the answers) between the start of a build and its
// binding leaves no transcript rather than an old one; the bounds; the
// cleaning of records (a password only as `secret`); and a store of a
// newer format, which nothing reads or rewrites.
#include "quorvel/inputs/inputtranscript.h"

#include "core/atomicio.h"
#include "quorvel/base/testenv.h"

#include <gtest/gtest.h>

namespace quorvel::inputtranscript {
namespace {

const std::string RC = "rc_0123456789ab";

class Transcripts : public quorvel::testing::TempFolders {
 protected:
  fs::path proj;
  void SetUp() override {
    TempFolders::SetUp();
    proj = root_ / "figs";
    fs::create_directories(proj);
  }
  static Json records(int n, const std::string& answer = "a") {
    Json r = Json::array();
    for (int i = 1; i <= n; ++i)
      r.push_back(Json{{"index", i}, {"kind", "input"}, {"prompt", "q? "}, {"context", "ctx1:" + std::to_string(i)},
                       {"answer", answer}});
    return r;
  }
  std::optional<Transcript> build(const std::string& script, const std::optional<std::string>& rc, const Json& recs) {
    return inputtranscript::bind(proj, script, rc, recs, basis(proj, script, rc));
  }
};

TEST_F(Transcripts, ABindingCountsWhileItsBasisIsCurrent) {
  Json recs = records(2);
  recs.push_back(Json{{"index", 3}, {"kind", "getpass"}, {"prompt", "Token: "}, {"context", "ctx1:3"},
                      {"answer", "s3cret"}, {"secret", true}});
  recs.push_back("not a record");
  recs.push_back(Json{{"kind", "input"}, {"answer", "no index"}});
  auto t = build("plot.py", std::nullopt, recs);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->id.rfind(ID_PREFIX, 0), 0u);
  EXPECT_EQ(t->id.size(), 19u);
  EXPECT_EQ(t->counts(), (Json{{"id", t->id}, {"count", 3}, {"secret", 1}}));
  EXPECT_EQ(t->entries[2], (Json{{"index", 3}, {"kind", "getpass"}, {"prompt", "Token: "}, {"context", "ctx1:3"},
                                 {"answer", nullptr}, {"secret", true}}));
  EXPECT_EQ(atomicio::read_file(store_path(proj)).find("s3cret"), std::string::npos);
  EXPECT_EQ(store_path(proj).parent_path(), data_ / "inputtranscripts");

  // The same entries against the same basis: the same transcript, nothing written.
  const std::string stored = atomicio::read_file(store_path(proj));
  EXPECT_EQ(build("plot.py", std::nullopt, recs)->id, t->id);
  EXPECT_EQ(atomicio::read_file(store_path(proj)), stored);
  EXPECT_EQ(lookup(proj, "plot.py", std::nullopt)->entries, t->entries);

  // A build that started before the answers were edited binds nothing.
  auto t_rc = build("plot.py", RC, records(1));
  ASSERT_TRUE(t_rc);
  const Json early = basis(proj, "plot.py", std::nullopt);
  EXPECT_FALSE(forget(proj, "other.py", std::nullopt));
  EXPECT_TRUE(forget(proj, "plot.py", std::nullopt, false));  // the run without a configuration only
  EXPECT_FALSE(lookup(proj, "plot.py", std::nullopt));
  EXPECT_EQ(lookup(proj, "plot.py", RC)->id, t_rc->id);  // another configuration still counts
  EXPECT_FALSE(inputtranscript::bind(proj, "plot.py", std::nullopt, records(2), early));
  EXPECT_FALSE(lookup(proj, "plot.py", std::nullopt));
  EXPECT_TRUE(build("plot.py", std::nullopt, records(2)));

  // Forgetting every configuration.
  const Json early_rc = basis(proj, "plot.py", RC);
  EXPECT_TRUE(forget(proj, "plot.py", std::nullopt));
  EXPECT_FALSE(lookup(proj, "plot.py", std::nullopt));
  EXPECT_FALSE(lookup(proj, "plot.py", RC));
  EXPECT_FALSE(inputtranscript::bind(proj, "plot.py", RC, records(1), early_rc));

  // A build without questions, or without a basis, leaves no binding.
  ASSERT_TRUE(build("plot.py", std::nullopt, records(1)));
  EXPECT_FALSE(build("plot.py", std::nullopt, Json::array()));
  EXPECT_FALSE(lookup(proj, "plot.py", std::nullopt));
  ASSERT_TRUE(build("plot.py", std::nullopt, records(1)));
  EXPECT_FALSE(inputtranscript::bind(proj, "plot.py", std::nullopt, records(1), std::nullopt));
  EXPECT_FALSE(lookup(proj, "plot.py", std::nullopt));
}

TEST_F(Transcripts, Bounds) {
  ASSERT_TRUE(build("plot.py", std::nullopt, records(1)));
  EXPECT_FALSE(build("plot.py", std::nullopt, records(static_cast<int>(MAX_ENTRIES) + 1)));
  EXPECT_FALSE(lookup(proj, "plot.py", std::nullopt));  // the older one went too
  EXPECT_TRUE(build("plot.py", std::nullopt, records(static_cast<int>(MAX_ENTRIES))));
  EXPECT_FALSE(build("plot.py", std::nullopt, records(2, std::string(MAX_CHARS / 2, 'x'))));

  // The 401st binding drops the oldest.
  Json bindings = Json::object();
  for (size_t i = 0; i < MAX_BINDINGS; ++i)
    bindings["s" + std::to_string(i) + ".py" + std::string(1, '\0')] =
        Json{{"id", "it_000000000000000" + std::to_string(i % 10)},
             {"entries", records(1)},
             {"created_at", 1000.0 + static_cast<double>(i)},
             {"basis", Json::array({nullptr, nullptr})}};
  atomicio::write_json(store_path(proj), Json{{"version", 1}, {"bindings", bindings}, {"generations", Json::object()}});
  ASSERT_TRUE(build("new.py", std::nullopt, records(1)));
  const Json store = Json::parse(atomicio::read_file(store_path(proj)));
  EXPECT_EQ(store["bindings"].size(), MAX_BINDINGS);
  EXPECT_FALSE(store["bindings"].contains("s0.py" + std::string(1, '\0')));
  EXPECT_TRUE(lookup(proj, "s1.py", std::nullopt));
}

TEST_F(Transcripts, AStoreOfANewerFormatIsNeitherReadNorRewritten) {
  const std::string text = R"({"version": 2, "bindings": {}, "generations": {}})";
  atomicio::write_bytes(store_path(proj), text);
  EXPECT_THROW(basis(proj, "plot.py", std::nullopt), StoreUnreadable);
  EXPECT_FALSE(lookup(proj, "plot.py", std::nullopt));
  EXPECT_THROW(forget(proj, "plot.py", std::nullopt), StoreUnreadable);
  EXPECT_THROW(inputtranscript::bind(proj, "plot.py", std::nullopt, records(1), Json::array({nullptr, nullptr})), StoreUnreadable);
  EXPECT_THROW(inputtranscript::bind(proj, "plot.py", std::nullopt, records(1), std::nullopt), StaleTranscriptError);
  EXPECT_EQ(atomicio::read_file(store_path(proj)), text);
  for (const char* bad : {"{", "[]", R"({"bindings": []})"}) {
    atomicio::write_bytes(store_path(proj), bad);
    EXPECT_THROW(basis(proj, "plot.py", std::nullopt), StoreUnreadable) << bad;
  }
}

}  // namespace
}  // namespace quorvel::inputtranscript

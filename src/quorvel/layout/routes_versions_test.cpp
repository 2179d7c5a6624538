#include "core/atomicio.h"
#include "quorvel/layout/layouttest.h"
#include "quorvel/layout/versionstore.h"

#include <chrono>
#include <fstream>
#include <regex>
#include <set>

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
using core::Json;

using VersionRoutes = LayoutRoutes;

Json canvas_doc(const std::string& text = "a") {
  return Json{{"schema", 3},
              {"activeCanvasId", "c1"},
              {"canvases", Json::array({Json{{"id", "c1"},
                                             {"page", Json{{"w", 100}, {"h", 50}}},
                                             {"objects", Json::array({Json{{"type", "text"}, {"text", text}, {"x", "12"},
                                                                           {"y", 3.14159}, {"w", 1}, {"h", 1}},
                                                                      Json{{"type", "panel"}, {"fileId", "f.png"},
                                                                           {"hidden", true}}})}}})}};
}

class Versions : public VersionRoutes {
 protected:
  Json post(const Json& body, int want = 200) {
    auto r = call("POST", "/api/versions/doc", core::dump_json(body));
    EXPECT_EQ(r.status, want) << r.body;
    return r.body.empty() || r.body[0] != '{' ? Json() : json_of(r);
  }
  Json list(std::multimap<std::string, std::string> q = {}) {
    return json_of(call("GET", "/api/versions/doc", "", std::move(q)));
  }
  fs::path vdir() const { return data_ / "layouts" / "_versions"; }
};

TEST_F(Versions, UnchangedCheckpointsAreSkippedByKind) {
  Json a = post(Json{{"doc", canvas_doc()}, {"auto", true}});
  Json b = post(Json{{"doc", canvas_doc()}, {"auto", true}});
  EXPECT_TRUE(b["skipped"].get<bool>());
  EXPECT_EQ(b["version"]["id"], a["version"]["id"]);
  EXPECT_EQ(list()["versions"].size(), 1u);
  // A key moment is not covered by a plain automatic version.
  EXPECT_FALSE(post(Json{{"doc", canvas_doc()}, {"auto", true}, {"moment", "before_restore"}}).contains("skipped"));
  // ... but by an equal moment or named one.
  EXPECT_TRUE(post(Json{{"doc", canvas_doc()}, {"auto", true}, {"moment", "before_restore"}})["skipped"].get<bool>());
  // `save` is always recorded; another canvas with equal content is too.
  EXPECT_FALSE(post(Json{{"doc", canvas_doc()}, {"auto", true}, {"moment", "save"}}).contains("skipped"));
  EXPECT_FALSE(post(Json{{"doc", canvas_doc()}, {"auto", true}, {"canvasId", "c2"}}).contains("skipped"));
  Json l = list({{"sketch", "5"}, {"sketchText", "3"}});
  ASSERT_EQ(l["versions"].size(), 4u);
  EXPECT_EQ(l["versions"][1]["moment"], "before_restore");
  EXPECT_EQ(l["versions"][3]["canvasId"], "c2");
  // The sketch skips hidden objects and draws a bad coordinate at 0.
  const Json& sk = l["versions"][0]["sketch"];
  EXPECT_EQ(sk["page"], (Json{{"w", 100}, {"h", 50}}));
  ASSERT_EQ(sk["objects"].size(), 1u);
  EXPECT_EQ(sk["objects"][0]["x"], 0);
  EXPECT_EQ(sk["objects"][0]["y"], 3.14);
  EXPECT_EQ(sk["objects"][0]["text"], "a");
  EXPECT_EQ(l["versions"][0]["figures"], Json::array({"f.png"}));
  EXPECT_EQ(l["versions"][0]["objects"], 2);
  EXPECT_TRUE(l["versions"][0]["page"].is_null());
  EXPECT_EQ(l["budget"], (Json{{"limit", 25165824}, {"namedOver", false}}));
}

// The list answers from what each envelope keeps of its document; the
// answer is the one the documents themselves give: with sketches (which
// read them), and once the envelopes have lost what they kept (as those of
// an older engine never had it). A version equal to the one before it once
// a version between them is gone is marked unchanged, key order aside.
// What killed writers left in a timeline's store (an envelope no index
// names, the atomic writer's temporary files) goes at the next write once
// it is old enough; live envelopes stay.
TEST_F(Versions, TheNextWriteSweepsOldOrphans) {
  post(Json{{"doc", canvas_doc("a")}, {"auto", true}, {"moment", "save"}});
  const fs::path store = versionstore::store_dir(vdir(), "doc");
  const fs::path envelopes = store / versionstore::ENVELOPE_DIR;
  ASSERT_TRUE(fs::is_directory(envelopes));
  std::set<std::string> live;
  for (const auto& e : fs::directory_iterator(envelopes)) live.insert(e.path().filename().string());
  const std::vector<fs::path> left = {envelopes / "v-orphan.json", envelopes / "v-orphan.json.4000000.7.tmp",
                                      store / "index.json.4000000.8.tmp"};
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(3);
  for (const auto& p : left) {
    std::ofstream(p) << "{}";
    fs::last_write_time(p, long_ago);
  }
  // A young orphan may be a write whose index is on its way: it stays.
  std::ofstream(envelopes / "v-young.json") << "{}";
  post(Json{{"doc", canvas_doc("b")}, {"auto", true}, {"moment", "save"}});
  for (const auto& p : left) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::exists(envelopes / "v-young.json"));
  for (const auto& n : live) EXPECT_TRUE(fs::exists(envelopes / n)) << n;
  EXPECT_EQ(list()["versions"].size(), 2u);
}

TEST_F(Versions, ListingFromKeptFactsIsTheListingFromDocuments) {
  Json a = post(Json{{"doc", canvas_doc("a")}, {"auto", true}});
  Json b = post(Json{{"doc", canvas_doc("b")}, {"auto", true}});
  Json reordered = Json::object();
  reordered["canvases"] = canvas_doc("a")["canvases"];
  reordered["activeCanvasId"] = "c1";
  reordered["schema"] = 3;
  post(Json{{"doc", reordered}, {"auto", true}});
  post(Json{{"doc", Json{{"schema", 2}, {"page", Json{{"w", 180.5}, {"h", 120}}}, {"objects", Json::array()}}},
            {"named", true}, {"name", "flat"}});
  post(Json{{"doc", canvas_doc("a")}, {"auto", true}, {"moment", "open"}});
  ASSERT_EQ(call("DELETE", "/api/versions/doc/" + b["version"]["id"].get<std::string>()).status, 200);
  const Json l = list();
  ASSERT_EQ(l["versions"].size(), 4u);
  EXPECT_FALSE(l["versions"][0].contains("unchanged"));
  EXPECT_EQ(l["versions"][1]["unchanged"], true);
  EXPECT_EQ(l["versions"][2]["page"], (Json{{"w", 180.5}, {"h", 120}}));
  EXPECT_EQ(l["versions"][2]["objects"], 0);
  EXPECT_FALSE(l["versions"][3].contains("unchanged"));  // a key moment after a named version of other content
  EXPECT_EQ(l["versions"][1]["figures"], Json::array({"f.png"}));
  Json sketched = list({{"sketch", "5"}});
  for (auto& v : sketched["versions"]) {
    EXPECT_TRUE(v.contains("sketch")) << v["id"];
    v.erase("sketch");
  }
  EXPECT_EQ(core::dump_json(sketched), core::dump_json(l));
  const fs::path envelopes = vdir() / "doc.vx" / "s";
  int stripped = 0;
  for (const auto& f : fs::directory_iterator(envelopes)) {
    const std::string bytes = atomicio::read_file(f.path());
    const size_t nl = bytes.find('\n');
    Json head = core::parse_json(bytes.substr(0, nl));
    stripped += head.erase("facts") == 1;
    atomicio::write_bytes(f.path(), core::dump_json(head) + bytes.substr(nl));
  }
  EXPECT_EQ(stripped, 4);
  EXPECT_EQ(core::dump_json(list()), core::dump_json(l));
  // A renamed version keeps what its envelope kept.
  const std::string vid = l["versions"][0]["id"];
  (void)a;
  ASSERT_EQ(call("PATCH", "/api/versions/doc/" + vid, core::dump_json(Json{{"name", "kept"}})).status, 200);
  EXPECT_EQ(list()["versions"][0]["objects"], 2);
}

TEST_F(Versions, NamesMomentsAndCopies) {
  const std::string name101(101, 'n'), name100(100, 'n');
  Json r = post(Json{{"doc", canvas_doc()}, {"name", name101}, {"named", true}}, 400);
  EXPECT_EQ(r["code"], "version_name_too_long");
  EXPECT_EQ(r["params"]["max"], 100);
  EXPECT_FALSE(fs::exists(vdir()));
  Json m = post(Json{{"doc", canvas_doc()}, {"moment", std::string(60, 'z')}}, 400);
  EXPECT_EQ(m["code"], "version_moment_invalid");
  EXPECT_EQ(m["params"]["moment"], std::string(40, 'z'));
  EXPECT_EQ(post(Json{{"doc", Json{{"schema", 9}}}}, 400)["code"], "schema_too_new");

  Json named = post(Json{{"doc", canvas_doc()}, {"name", name100}, {"named", true}})["version"];
  EXPECT_EQ(named["kind"], "named");
  const std::string vid = named["id"];
  auto dup = call("POST", "/api/versions/doc/" + vid + "/duplicate");
  ASSERT_EQ(dup.status, 200) << dup.body;
  Json copy = json_of(dup)["version"];
  EXPECT_EQ(copy["name"], std::string(97, 'n') + " 副本");
  EXPECT_TRUE(copy["named"].get<bool>());
  EXPECT_NE(copy["id"], vid);
  // Removing the name gives the default name of its own time.
  auto p = call("PATCH", "/api/versions/doc/" + vid, "{\"named\": false, \"name\": \"kept?\"}");
  ASSERT_EQ(p.status, 200) << p.body;
  Json pv = json_of(p)["version"];
  EXPECT_FALSE(pv["named"].get<bool>());
  EXPECT_TRUE(std::regex_match(pv["name"].get<std::string>(), std::regex(R"(\d{2}-\d{2} \d{2}:\d{2})")));
  EXPECT_EQ(call("PATCH", "/api/versions/doc/v1-ab", "{}").status, 404);
  EXPECT_EQ(call("GET", "/api/versions/doc/" + vid).status, 200);
  EXPECT_EQ(json_of(call("GET", "/api/versions/doc/" + vid))["doc"], canvas_doc());
  EXPECT_EQ(call("DELETE", "/api/versions/doc/" + vid).status, 200);
  EXPECT_EQ(call("DELETE", "/api/versions/doc/" + vid).status, 404);
  EXPECT_EQ(call("GET", "/api/versions/doc/" + vid).status, 404);
  EXPECT_EQ(call("GET", "/api/versions/doc", "", {{"pj", "aaaaaaaaaaaa"}}).status, 409);
}

TEST_F(Versions, RetentionKeepsNamedVersions) {
  post(Json{{"doc", canvas_doc("named")}, {"name", "keep me"}, {"named", true}});
  for (int i = 0; i < 61; ++i) post(Json{{"doc", canvas_doc(std::to_string(i))}, {"auto", true}});
  Json l = list();
  ASSERT_EQ(l["versions"].size(), 61u);
  EXPECT_EQ(l["versions"][0]["name"], "keep me");
  EXPECT_EQ(l["versions"][1]["objects"], 2);
  // The oldest automatic one ("0") went.
  auto first_auto = json_of(call("GET", "/api/versions/doc/" + l["versions"][1]["id"].get<std::string>()));
  EXPECT_EQ(first_auto["doc"]["canvases"][0]["objects"][0]["text"], "1");
}

TEST_F(Versions, NamedBudget) {
  // Named versions of 26 MiB written below the routes: the budget shows it
  // and naming another is refused; deleting is always allowed.
  namespace vs = quorvel::versionstore;
  for (int i = 0; i < 2; ++i) {
    Json v{{"id", "v" + std::to_string(i + 1) + "-a"}, {"name", "big"}, {"named", true},
           {"doc", Json{{"schema", 2}, {"pad", std::string(13 * 1048576, 'x')}}}};
    vs::append(vdir(), "doc", v, 1);
  }
  Json l = list();
  EXPECT_TRUE(l["budget"]["namedOver"].get<bool>());
  EXPECT_GT(l["budget"]["namedBytes"].get<long long>(), 26 * 1048576);
  Json r = post(Json{{"doc", canvas_doc()}, {"name", "one more"}, {"named", true}}, 409);
  EXPECT_EQ(r["code"], "named_budget_exceeded");
  EXPECT_EQ(r["params"]["limit"], 24);
  EXPECT_EQ(list()["versions"].size(), 2u);
  // Unnamed versions are still recorded; renaming one is refused.
  Json plain = post(Json{{"doc", canvas_doc()}})["version"];
  auto ren = call("PATCH", "/api/versions/doc/" + plain["id"].get<std::string>(), "{\"name\": \"now named\"}");
  EXPECT_EQ(ren.status, 409);
  EXPECT_EQ(call("DELETE", "/api/versions/doc/v1-a").status, 200);
}

TEST_F(Versions, DamagedIndexIsListedAndSetAside) {
  for (int i = 0; i < 3; ++i) post(Json{{"doc", canvas_doc(std::to_string(i))}});
  const fs::path index = vdir() / "doc.vx" / "index.json";
  atomicio::write_bytes(index, "garbage{{{");
  EXPECT_EQ(list()["versions"].size(), 3u);
  EXPECT_EQ(atomicio::read_file(index), "garbage{{{");
  post(Json{{"doc", canvas_doc("4")}});
  std::vector<std::string> kept;
  for (auto& e : fs::directory_iterator(vdir() / "doc.vx"))
    if (e.path().filename().string().rfind("index.corrupt-", 0) == 0) kept.push_back(e.path().filename().string());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(std::regex_match(kept[0], std::regex("index\\.corrupt-[0-9a-f]{32}\\.json")));
  EXPECT_EQ(list()["versions"].size(), 4u);
  // An explicit rebuild answers what came back and what disappeared.
  Json rb = json_of(call("POST", "/api/versions/doc/rebuild"));
  EXPECT_EQ(rb["count"], 4);
  EXPECT_EQ(rb["added"], Json::array());
  // A newer index format answers 409 and changes nothing.
  atomicio::write_bytes(index, "{\"format\": 5, \"entries\": []}");
  auto r = call("POST", "/api/versions/doc", core::dump_json(Json{{"doc", canvas_doc("5")}}));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(json_of(r)["code"], "versions_unreadable");
  EXPECT_EQ(call("GET", "/api/versions/doc").status, 409);
  EXPECT_EQ(atomicio::read_file(index), "{\"format\": 5, \"entries\": []}");
}

TEST_F(Versions, OlderHistories) {
  const fs::path dir = open_project();
  // Only in the data folder's earlier place while a project is open.
  Json legacy{{"versions", Json::array({Json{{"id", "v1-a"}, {"name", "old"}, {"doc", canvas_doc()}}})}};
  put_file(vdir() / "doc.json", core::dump_json(legacy));
  const std::string before = atomicio::read_file(vdir() / "doc.json");
  Json l = list();
  ASSERT_EQ(l["versions"].size(), 1u);
  EXPECT_EQ(l["versions"][0]["kind"], "named");
  EXPECT_EQ(call("POST", "/api/versions/doc/rebuild").status, 404);
  post(Json{{"doc", canvas_doc("new")}});
  EXPECT_TRUE(fs::exists(dir / "quorvelfile" / "versions" / "doc.vx" / "index.json"));
  EXPECT_EQ(atomicio::read_file(vdir() / "doc.json"), before);
  EXPECT_EQ(list()["versions"].size(), 2u);
  // An older file that is not JSON: no versions and its mark; the first
  // write creates an empty store beside it.
  put_file(dir / "quorvelfile" / "versions" / "broken.json", "not json");
  Json b = json_of(call("GET", "/api/versions/broken"));
  EXPECT_EQ(b["versions"], Json::array());
  EXPECT_EQ(b["legacy_unreadable"], (Json{{"name", "broken.json"}, {"size", 8}}));
  ASSERT_EQ(call("POST", "/api/versions/broken", core::dump_json(Json{{"doc", canvas_doc()}})).status, 200);
  Json b2 = json_of(call("GET", "/api/versions/broken"));
  EXPECT_EQ(b2["versions"].size(), 1u);
  EXPECT_EQ(b2["legacy_unreadable"]["name"], "broken.json");
  EXPECT_EQ(atomicio::read_file(dir / "quorvelfile" / "versions" / "broken.json"), "not json");
}

TEST_F(Versions, Thumbnails) {
  const std::string vid = post(Json{{"doc", canvas_doc()}})["version"]["id"];
  auto put = [&](const std::string& type, const std::string& bytes, std::multimap<std::string, std::string> q = {}) {
    http::Request req;
    req.method = "PUT";
    req.path = "/api/versions/doc/" + vid + "/thumb";
    req.headers.emplace("Content-Type", type);
    req.body = bytes;
    req.query = std::move(q);
    http::Response res;
    app_.handle(req, res);
    return res;
  };
  EXPECT_EQ(put("image/png", std::string(262145, 'p')).status, 400);
  EXPECT_EQ(json_of(put("image/gif", "g"))["code"], "version_thumb_invalid");
  EXPECT_EQ(put("image/png", "").status, 400);
  EXPECT_EQ(put("image/png", "p", {{"box", "1,2,0,4"}}).status, 400);
  const fs::path thumbs = vdir() / "thumbs" / "doc";
  ASSERT_EQ(put("image/png", std::string(262144, 'p'), {{"box", "1,2,3,4"}}).status, 200);
  EXPECT_TRUE(fs::exists(thumbs / (vid + ".png")));
  auto w = put("image/webp; charset=x", "webp-bytes");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(json_of(w)["thumb"], "webp");
  EXPECT_FALSE(fs::exists(thumbs / (vid + ".png")));
  EXPECT_FALSE(fs::exists(thumbs / (vid + ".box")));
  auto g = call("GET", "/api/versions/doc/" + vid + "/thumb");
  EXPECT_EQ(g.body, "webp-bytes");
  EXPECT_EQ(g.content_type, "image/webp");
  EXPECT_EQ(list()["versions"][0]["thumb"], "webp");
  // A version id of the right shape that is not in the timeline: 404, nothing stored.
  http::Request req;
  req.method = "PUT";
  req.path = "/api/versions/doc/v9-ab/thumb";
  req.headers.emplace("Content-Type", "image/png");
  req.body = "x";
  http::Response res;
  app_.handle(req, res);
  EXPECT_EQ(res.status, 404);
  EXPECT_FALSE(fs::exists(thumbs / "v9-ab.png"));
  // Deleting the version sweeps its thumbnail.
  ASSERT_EQ(call("DELETE", "/api/versions/doc/" + vid).status, 200);
  EXPECT_FALSE(fs::exists(thumbs / (vid + ".webp")));
}

}  // namespace
}  // namespace quorvel::testing

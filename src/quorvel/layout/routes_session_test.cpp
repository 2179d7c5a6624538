/*
 * Drives the session, candidate and export default routes through requests and compares the
 * answers with files placed in the data folder. Slots are made in two ways: through the autosave
 * route, which also records an owner, or by writing the file directly, which leaves the owner
 * open. Many cases depend on that difference and on which project was opened last. State files
 * with unusual content are written directly as well, to show how reads and writes behave then.
 */
#include "core/atomicio.h"
#include "quorvel/layout/layoutsession.h"
#include "quorvel/layout/layouttest.h"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
using core::Json;
namespace ls = quorvel::layoutsession;

using SessionRoutes = LayoutRoutes;

Json body_of(const std::string& id, const std::string& name = "L") {
  return Json{{"doc_id", id}, {"name", name}};
}

TEST_F(SessionRoutes, PendingBecomesLastAfterTheFirstAutosave) {
  open_project();
  auto r = call("PUT", "/api/layout-session/last", core::dump_json(body_of("fresh")));
  ASSERT_EQ(r.status, 200) << r.body;
  // No slot file exists yet, so put_last finds nothing recoverable and the layout is recorded as
  // pending; last stays null until the autosave below.
  EXPECT_EQ(json_of(r)["state"], "pending");
  EXPECT_TRUE(json_of(call("GET", "/api/layout-session"))["last"].is_null());
  ASSERT_EQ(call("PUT", "/api/autosave/fresh", core::dump_json(doc_with())).status, 200);
  Json view = json_of(call("GET", "/api/layout-session"));
  EXPECT_EQ(view["last"]["doc_id"], "fresh");
  // The expected revision is computed from the bytes on disk, which ties the session record to the
  // saved content and not to the request body.
  EXPECT_EQ(view["last"]["revision"],
            atomicio::revision_of(atomicio::read_file(data_ / "layouts" / "_autosave" / "fresh.json")));
  EXPECT_EQ(view["index"], "ok");
  // A slot whose body is from a newer schema records only `pending`.
  put_file(data_ / "layouts" / "_autosave" / "future.json", "{\"schema\": 4}");
  EXPECT_EQ(json_of(call("PUT", "/api/layout-session/last", core::dump_json(body_of("future"))))["state"], "pending");
  // Bad input.
  for (const char* bad : {"{\"doc_id\": \"a.b\"}", "{\"doc_id\": \"a\", \"name\": 3}", "nope", "{}"}) {
    auto b = call("PUT", "/api/layout-session/last", bad);
    EXPECT_EQ(b.status, 400) << bad;
    EXPECT_EQ(json_of(b)["code"], "bad_request");
  }
}

TEST_F(SessionRoutes, ForeignSlotsAndAnUnknownState) {
  const fs::path f = open_project("F");
  // Saving while F is the default project makes F the owner of the slot, which is what G runs into
  // below.
  ASSERT_EQ(call("PUT", "/api/autosave/shared", core::dump_json(doc_with())).status, 200);
  ASSERT_EQ(call("PUT", "/api/layout-session/last", core::dump_json(body_of("shared"))).status, 200);
  open_project("G");  // now the default project
  auto r = call("PUT", "/api/layout-session/last", core::dump_json(body_of("shared")));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(json_of(r)["code"], "layout_foreign");
  // The refused call must leave no trace: G still has no last layout.
  EXPECT_TRUE(json_of(call("GET", "/api/layout-session"))["last"].is_null());
  // A state file of an unknown version: reads degrade, writes answer 503,
  // the file is never overwritten.
  const fs::path state = data_ / "state" / "layout-sessions.json";
  put_file(state, "{\"version\": 99, \"projects\": {}}");
  EXPECT_EQ(json_of(call("GET", "/api/layout-session"))["index"], "degraded");
  // This slot has no file and no owner, so the 503 can come from the unreadable state alone.
  auto w = call("PUT", "/api/layout-session/last", core::dump_json(body_of("other")));
  EXPECT_EQ(w.status, 503);
  EXPECT_EQ(json_of(w)["code"], "session_unavailable");
  EXPECT_EQ(json_of(call("GET", "/api/layout-session/candidates", "", {{"scope", "unknown"}}))["index"], "degraded");
  EXPECT_EQ(atomicio::read_file(state), "{\"version\": 99, \"projects\": {}}");
  EXPECT_EQ(call("GET", "/api/layout-session", "", {{"pj", "000000000000"}}).status, 409);
}

// Cleaning the state drops owner values that are empty texts: a slot whose
// stored owner is "" has no known owner, so the project may take it.
TEST_F(SessionRoutes, EmptyOwnerValuesAreDropped) {
  open_project();
  put_file(data_ / "layouts" / "_autosave" / "slot.json", core::dump_json(doc_with()));
  put_file(data_ / "state" / "layout-sessions.json",
           R"({"version": 1, "owners": {"slot": "", "kept": null}, "owner_revisions": {"slot": "", "kept": "r1"}})");
  EXPECT_FALSE(ls::owners().contains("slot"));
  // A null owner is a value of its own and survives the cleaning, unlike the empty text.
  EXPECT_TRUE(ls::owners().contains("kept"));
  auto r = call("PUT", "/api/layout-session/last", core::dump_json(body_of("slot")));
  EXPECT_EQ(r.status, 200) << r.body;
}

TEST_F(SessionRoutes, OwnerEvidence) {
  const fs::path dir = open_project();
  put_file(dir / "fig.png", "png");
  put_file(root_ / "outside.png", "png");
  const fs::path slots = data_ / "layouts" / "_autosave";
  put_file(slots / "mine.json", core::dump_json(doc_with({"fig.png"})));
  // One panel inside the project and one outside: both files exist, so the unknown result comes
  // from the location and not from a missing file.
  put_file(slots / "mixed.json", core::dump_json(doc_with({"fig.png", "../outside.png"})));
  put_file(slots / "runtime.json", core::dump_json(doc_with({"runtime:plot.py#f"})));
  put_file(dir / "quorvelfile" / "versions" / "hist.json", "{}");
  // The document has no panels, so the entry in the versions folder is the one thing that can tie
  // it to the project.
  put_file(slots / "hist.json", core::dump_json(doc_with()));
  struct Case {
    const char* id;
    const char* owner;
    Json evidence;
  } cases[] = {{"mine", "this", "assets"},
               {"mixed", "unknown", nullptr},
               {"runtime", "unknown", nullptr},
               {"hist", "this", "versions"},
               {"absent", "unknown", nullptr}};
  // All five rest on side evidence or on none, because the slots were written directly and have no
  // recorded owner; verified is therefore false even for "this".
  for (const auto& c : cases) {
    Json a = json_of(call("GET", "/api/layout-session/owner", "", {{"doc_id", c.id}}));
    EXPECT_EQ(a["owner"], c.owner) << c.id;
    EXPECT_EQ(a["evidence"], c.evidence) << c.id;
    EXPECT_EQ(a["verified"], false) << c.id;
  }
  // A recorded owner is verified evidence.
  ASSERT_EQ(call("PUT", "/api/autosave/rec", core::dump_json(doc_with())).status, 200);
  Json rec = json_of(call("GET", "/api/layout-session/owner", "", {{"doc_id", "rec"}}));
  EXPECT_EQ(rec["owner"], "this");
  EXPECT_EQ(rec["evidence"], "owners");
  EXPECT_EQ(rec["verified"], true);
  // The id is refused by its form before any folder is listed.
  EXPECT_EQ(call("GET", "/api/layout-session/owner", "", {{"doc_id", "../x"}}).status, 400);
}

TEST_F(SessionRoutes, CandidatePages) {
  const fs::path dir = open_project();
  const fs::path slots = data_ / "layouts" / "_autosave";
  // More slots than autosave keeps: written directly, owned by the project.
  const std::string text = core::dump_json(doc_with({"x.png"}));
  for (int i = 0; i < 120; ++i) {
    put_file(slots / ("c" + std::to_string(i) + ".json"), text);
    // commit_slot records the owner for a file written by hand. x.png is never created, so the
    // panels could not prove ownership, and without this call the slots would be missing from the
    // project scope.
    ls::commit_slot("c" + std::to_string(i), ls::Key::of(ls::project_key(dir)), atomicio::revision_of(text));
  }
  std::vector<size_t> pages;
  std::set<std::string> seen;
  std::multimap<std::string, std::string> q{{"limit", "50"}};
  // Three rounds are enough; the bound stops the test from looping forever if the cursor never
  // became null.
  for (int guard = 0; guard < 5; ++guard) {
    Json page = json_of(call("GET", "/api/layout-session/candidates", "", q));
    pages.push_back(page["items"].size());
    for (const auto& it : page["items"]) seen.insert(it["doc_id"]);
    EXPECT_FALSE(page["truncated"].get<bool>());
    if (page["next_cursor"].is_null()) break;
    q = {{"limit", "50"}, {"cursor", page["next_cursor"]}};
  }
  // 120 slots at 50 a page give 50, 50 and 20. The third page reaches the last row, so it has no
  // next cursor. The set of ids below then shows that no slot was missed or repeated.
  EXPECT_EQ(pages, (std::vector<size_t>{50, 50, 20}));
  EXPECT_EQ(seen.size(), 120u);
  // A save between pages marks the following pages truncated.
  Json first = json_of(call("GET", "/api/layout-session/candidates", "", {{"limit", "50"}}));
  // The new slot changes the listing, so its fingerprint no longer matches the one inside the
  // first page's cursor.
  ASSERT_EQ(call("PUT", "/api/autosave/late", core::dump_json(doc_with())).status, 200);
  Json second = json_of(call("GET", "/api/layout-session/candidates", "",
                             {{"limit", "50"}, {"cursor", first["next_cursor"]}}));
  EXPECT_TRUE(second["truncated"].get<bool>());
  // Limits and bad queries.
  EXPECT_EQ(json_of(call("GET", "/api/layout-session/candidates", "", {{"limit", "0"}}))["items"].size(), 1u);
  for (auto bad : std::vector<std::multimap<std::string, std::string>>{
           {{"limit", "abc"}}, {{"scope", "all"}}, {{"cursor", "!!"}}, {{"cursor", "WzFd"}}}) {
    auto r = call("GET", "/api/layout-session/candidates", "", bad);
    EXPECT_EQ(r.status, 400) << bad.begin()->second;
  }
  // Item content.
  Json item = json_of(call("GET", "/api/layout-session/candidates", "", {{"limit", "1"}}))["items"][0];
  // Newest first makes this the slot "late", saved after the others. Its document was built
  // without panels, hence the object count of 0 below.
  EXPECT_EQ(item["status"], "ok");
  EXPECT_EQ(item["owner"], "this");
  EXPECT_EQ(item["evidence"], "owners");
  EXPECT_EQ(item["objects"], 0);
  EXPECT_EQ(item["sketch"]["page"], (Json{{"w", 180}, {"h", 120}}));
}

TEST_F(SessionRoutes, CandidateItemsOfOddSlots) {
  const fs::path slots = data_ / "layouts" / "_autosave";
  // No project: the no-project group; slots without owner are `unknown`.
  Json d = doc_with({"C:\\data\\fig.png", "runtime:/home/u/plot.py#fig1", "sub/../../x.png", "ok/y.png"});
  put_file(slots / "odd.json", core::dump_json(d));
  put_file(slots / "new.json", "{\"schema\": 9, \"project\": {\"name\": \"N\"}, \"updatedAt\": 12.7}");
  put_file(slots / "bad.json", "[1, 2]");
  {
    std::ofstream big(slots / "big.json");
    // Seeking to 40 MiB and writing one byte gives a file above the 32 MiB limit without producing
    // its content. The enclosing block closes the stream, so the full size is on disk before the
    // request.
    big.seekp(40 * 1048576);
    big << " ";
  }
  Json page = json_of(call("GET", "/api/layout-session/candidates", "", {{"scope", "unknown"}}));
  std::map<std::string, Json> by;
  for (const auto& it : page["items"]) by[it["doc_id"]] = it;
  ASSERT_EQ(by.size(), 4u) << page.dump();
  // The drive path and the path with dots shrink to their last part, while the plain relative one
  // is kept. The runtime panel goes to its own list and takes no place here.
  EXPECT_EQ(by["odd"]["panels"], Json::array({"fig.png", "x.png", "ok/y.png"}));
  EXPECT_EQ(by["odd"]["runtime"], Json::array({Json{{"script", "plot.py"}, {"figure", "fig1"}}}));
  EXPECT_EQ(by["new"]["status"], "too_new");
  EXPECT_EQ(by["new"]["name"], "N");
  EXPECT_EQ(by["new"]["updatedAt"], 12);
  EXPECT_EQ(by["new"]["schema"], 9);
  // Objects are counted for slots with status ok alone, so a newer schema shows its name but no
  // counts.
  EXPECT_TRUE(by["new"]["objects"].is_null());
  EXPECT_EQ(by["bad"]["status"], "invalid");
  EXPECT_EQ(by["big"]["status"], "too_large");
  // An oversized slot is never read, so there are no bytes to take a revision from.
  EXPECT_TRUE(by["big"]["revision"].is_null());
  // The default scope is project, and none of these slots has a recorded owner, so the same folder
  // gives an empty list.
  EXPECT_EQ(json_of(call("GET", "/api/layout-session/candidates"))["items"].size(), 0u);
}

TEST_F(SessionRoutes, ExportDefaults) {
  EXPECT_TRUE(json_of(call("GET", "/api/preferences/export-defaults"))["defaults"].is_null());
  auto w = call("PUT", "/api/preferences/export-defaults", "{\"ppi\": 600}");
  ASSERT_EQ(w.status, 200);
  EXPECT_EQ(json_of(call("GET", "/api/preferences/export-defaults"))["defaults"], (Json{{"ppi", 600}}));
  // An array, a text that is not JSON, and a number beyond the range of a double all have to end
  // as the same 400.
  for (const char* bad : {"[1]", "nope", "{\"k\": 1e400}"}) {
    auto r = call("PUT", "/api/preferences/export-defaults", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(json_of(r)["code"], "bad_request");
  }
  put_file(data_ / "state" / "export-defaults.json", "{\"version\": 3}");
  // The body is acceptable; the stored file of another version is what makes the write fail, so
  // the answer is 503 and not 400.
  EXPECT_EQ(call("PUT", "/api/preferences/export-defaults", "{}").status, 503);
}

}  // namespace
}  // namespace quorvel::testing

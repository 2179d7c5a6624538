#include "core/atomicio.h"
#include "core/threadcache.h"
#include "quorvel/layout/autosave.h"
#include "quorvel/layout/layoutsession.h"
#include "quorvel/layout/layouttest.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
using core::Json;
namespace ls = quorvel::layoutsession;

using NamedLayouts = LayoutRoutes;
using Autosave = LayoutRoutes;

TEST_F(NamedLayouts, RevisionProtocol) {
  const fs::path dir = open_project();
  const std::string d1 = core::dump_json(doc_with({"a.png"}));
  const std::string d2 = core::dump_json(doc_with({"b.png"}));
  auto save = [&](const std::string& body, const char* base) {
    std::multimap<std::string, std::string> q;
    if (base) q.emplace("base_revision", base);
    return call("POST", "/api/layouts/My Fig", body, q);
  };
  // First save with `absent` writes My_Fig.json in quorvelfile/.
  auto r = save(d1, "absent");
  ASSERT_EQ(r.status, 200) << r.body;
  Json a = json_of(r);
  EXPECT_EQ(a["name"], "My_Fig");
  EXPECT_EQ(a["file"], "quorvelfile/My_Fig.json");
  const fs::path file = dir / "quorvelfile" / "My_Fig.json";
  const std::string rev1 = a["revision"];
  EXPECT_EQ(rev1, atomicio::revision_of(atomicio::read_file(file)));
  EXPECT_EQ(atomicio::read_file(file), atomicio::dumps_json(doc_with({"a.png"}), 1));

  struct Case {
    const char* what;
    std::optional<std::string> base;
    bool remove_first;
    int status;
    const char* code;
  } cases[] = {
      {"absent against a file", std::string("absent"), false, 409, "external_change"},
      {"old revision", std::string("0123456789abcdef0123456789abcdef"), false, 409, "external_change"},
      {"current revision", rev1, false, 200, nullptr},
      {"no base: no check", std::nullopt, false, 200, nullptr},
      {"revision against a deleted file", std::string("0123456789abcdef0123456789abcdef"), true, 200, nullptr},
  };
  for (const auto& c : cases) {
    if (c.remove_first) fs::remove(file);
    const std::string before = fs::exists(file) ? atomicio::read_file(file) : "";
    auto res = save(d2, c.base ? c.base->c_str() : nullptr);
    EXPECT_EQ(res.status, c.status) << c.what << ": " << res.body;
    if (c.code) {
      Json b = json_of(res);
      EXPECT_EQ(b["code"], c.code) << c.what;
      EXPECT_EQ(b["revision"], atomicio::revision_of(before)) << c.what;
      EXPECT_EQ(b["summary"]["objects"], 1);
      EXPECT_EQ(b["summary"]["schema"], 2);
      EXPECT_EQ(atomicio::read_file(file), before) << c.what;  // nothing written
    }
    // Prepare the next case on the file saved last.
    if (c.status == 200) rev1.size();
  }
  // Every served layout carries the revision of exactly the bytes served.
  auto g = call("GET", "/api/layouts/My Fig");
  ASSERT_EQ(g.status, 200);
  EXPECT_EQ(header(g, "X-Quorvel-Revision"), atomicio::revision_of(g.body));
  EXPECT_EQ(g.body, atomicio::read_file(file));
  EXPECT_EQ(header(g, "X-Quorvel-Layout-File"), "quorvelfile/My_Fig.json");
  EXPECT_EQ(header(g, "Cache-Control"), "no-store");
}

TEST_F(NamedLayouts, NamesReservedStemsListingAndRefusals) {
  const fs::path dir = open_project();
  const std::string body = core::dump_json(doc_with());
  EXPECT_EQ(json_of(call("POST", "/api/layouts/_styles", body))["code"], "reserved_name");
  EXPECT_EQ(call("POST", "/api/layouts/_styles", body).status, 409);
  EXPECT_EQ(call("POST", "/api/layouts/...", body).status, 200);  // "_" is a name
  EXPECT_EQ(call("POST", "/api/layouts/x", "{not json").status, 400);
  EXPECT_EQ(json_of(call("POST", "/api/layouts/x", "{\"schema\": 4}"))["code"], "schema_too_new");
  EXPECT_EQ(json_of(call("POST", "/api/layouts/x", "{\"schema\": 3, \"canvases\": []}"))["code"], "invalid_document");
  EXPECT_EQ(json_of(call("POST", "/api/layouts/x", "[1]"))["code"], "invalid_document");
  EXPECT_EQ(call("POST", "/api/layouts/a..b", body).status, 200);
  EXPECT_TRUE(fs::exists(dir / "quorvelfile" / "a_b.json"));
  EXPECT_EQ(call("POST", "/api/layouts/\xe5\x9b\xbe\xe4\xb8\x80", body).status, 200);
  EXPECT_TRUE(fs::exists(dir / "quorvelfile" / "\xe5\x9b\xbe\xe4\xb8\x80.json"));

  // Older folders are read; a name in both is listed once, the project's copy first.
  put_file(dir / "canvases" / "old.json", body);
  put_file(data_ / "layouts" / "a_b.json", body);
  put_file(data_ / "layouts" / "_script_inputs.json", "{}");
  put_file(data_ / "layouts" / "free.json", body);
  Json list = json_of(call("GET", "/api/layouts"));
  std::multiset<std::string> names(list["layouts"].begin(), list["layouts"].end());
  EXPECT_EQ(names.count("a_b"), 1u);
  EXPECT_EQ(names.count("old"), 1u);
  EXPECT_EQ(names.count("free"), 1u);
  EXPECT_EQ(names.count("_script_inputs"), 0u);
  EXPECT_EQ(call("GET", "/api/layouts/old").status, 200);
  EXPECT_EQ(call("GET", "/api/layouts/missing").status, 404);

  // NaN on disk is refused and the file is left alone.
  put_file(dir / "quorvelfile" / "nan.json", "{\"schema\": 2, \"x\": NaN}");
  auto n = call("GET", "/api/layouts/nan");
  EXPECT_EQ(n.status, 400);
  EXPECT_EQ(json_of(n)["code"], "non_finite_on_disk");
  put_file(dir / "quorvelfile" / "bad.json", "{oops");
  EXPECT_EQ(json_of(call("GET", "/api/layouts/bad"))["code"], "internal_error");

  // target=project needs a project; an unknown pj is no_project.
  http::ProjectTable::instance().clear();
  EXPECT_EQ(json_of(call("POST", "/api/layouts/x", body, {{"target", "project"}}))["code"], "no_project");
  EXPECT_EQ(call("POST", "/api/layouts/x", body, {{"pj", "ffffffffffff"}}).status, 409);
  // Without a project the data folder's layouts/ is written.
  auto free = call("POST", "/api/layouts/solo", body);
  ASSERT_EQ(free.status, 200) << free.body;
  EXPECT_FALSE(json_of(free).contains("file"));
  EXPECT_TRUE(fs::exists(data_ / "layouts" / "solo.json"));
}

// Every layout route that reads a JSON body: NaN, an infinity or a number
// past a double is 400 non_finite_number (nothing written); a body that is
// not JSON at all stays the plain 400 page.
TEST_F(NamedLayouts, NonFiniteNumbersInBodies) {
  const fs::path dir = open_project();
  const std::string doc = R"({"schema": 2, "page": {"w": 180, "h": 120}, "objects": [{"x": %s}]})";
  auto with = [&](const char* number) {
    std::string t = doc;
    t.replace(t.find("%s"), 2, number);
    return t;
  };
  struct Route {
    const char* method;
    const char* path;
    bool wrapped;  // the document goes in the body's `doc`
  } routes[] = {{"POST", "/api/layouts/nf", false},
                {"PUT", "/api/autosave/nf", false},
                {"POST", "/api/versions/nf", true},
                {"POST", "/api/package", true}};
  for (const auto& r : routes) {
    for (const char* number : {"NaN", "Infinity", "-Infinity", "1e999", "-1e400"}) {
      std::string body = with(number);
      if (r.wrapped) body = "{\"doc\": " + body + "}";
      auto res = call(r.method, r.path, body);
      EXPECT_EQ(res.status, 400) << r.path << " " << number << ": " << res.body;
      EXPECT_EQ(json_of(res)["code"], "non_finite_number") << r.path << " " << number;
    }
    for (const char* garbage : {"{not json", "NaNa", "[1e999,"}) {
      auto res = call(r.method, r.path, garbage);
      EXPECT_EQ(res.status, 400) << r.path << " " << garbage;
      EXPECT_FALSE(core::try_parse_json(res.body).has_value()) << r.path << " " << garbage << ": " << res.body;
    }
  }
  EXPECT_FALSE(fs::exists(dir / "quorvelfile" / "nf.json"));
  EXPECT_FALSE(fs::exists(data_ / "layouts" / "_autosave" / "nf.json"));
}

// A name whose files no file system could hold is refused with its code
// before anything is written, on every layout route that names a file;
// the longest one that fits is saved.
TEST_F(NamedLayouts, NamesTheDiskCannotHold) {
  const fs::path dir = open_project();
  put_file(dir / "fig.png", "png");
  const size_t max = layouts::stem_max_bytes();
  auto cjk = [](size_t bytes) {
    std::string s;
    while (s.size() + 3 <= bytes) s += "\xe5\x9b\xbe";
    return s;
  };
  const std::string too_long = cjk(250), fits = std::string(max, 'a');
  const std::string body = core::dump_json(doc_with());
  struct Case {
    std::string method, path, body;
  } cases[] = {{"POST", "/api/layouts/" + too_long, body},
               {"PUT", "/api/autosave/" + too_long, body},
               {"POST", "/api/versions/" + too_long, core::dump_json(Json{{"doc", doc_with()}})},
               {"GET", "/api/versions/" + too_long, ""},
               {"POST", "/api/layouts/" + std::string(max + 1, 'a'), body},
               {"POST", "/api/package", core::dump_json(Json{{"doc", doc_with({"fig.png"})}, {"stem", too_long}})}};
  for (const auto& c : cases) {
    auto res = call(c.method, c.path, c.body);
    EXPECT_EQ(res.status, 400) << c.method << " " << c.path.size() << ": " << res.body;
    EXPECT_EQ(json_of(res)["code"], "name_too_long") << c.path.size();
    EXPECT_EQ(json_of(res)["params"]["max_bytes"], max);
  }
  EXPECT_TRUE(!fs::exists(dir / "quorvelfile" / "export") || fs::is_empty(dir / "quorvelfile" / "export"));
  auto saved = call("POST", "/api/layouts/" + fits, body);
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_TRUE(fs::exists(dir / "quorvelfile" / (fits + ".json")));
  ASSERT_EQ(call("PUT", "/api/autosave/" + fits, body).status, 200);
  ASSERT_EQ(call("POST", "/api/versions/" + fits, core::dump_json(Json{{"doc", doc_with()}})).status, 200);
}

TEST_F(NamedLayouts, LinksOutOfTheProjectAndReadOnlyFolders) {
  const fs::path dir = open_project();
  const std::string body = core::dump_json(doc_with());
  fs::create_directories(root_ / "elsewhere");
  fs::create_directory_symlink(root_ / "elsewhere", dir / "quorvelfile");
  auto r = call("POST", "/api/layouts/x", body);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json_of(r)["code"], "layout_outside_project");
  EXPECT_TRUE(fs::is_empty(root_ / "elsewhere"));
  fs::remove(dir / "quorvelfile");
  fs::create_directories(dir / "quorvelfile");
  put_file(root_ / "target.json", "{}");
  fs::create_symlink(root_ / "target.json", dir / "quorvelfile" / "linked.json");
  EXPECT_EQ(json_of(call("POST", "/api/layouts/linked", body))["code"], "layout_outside_project");
  EXPECT_EQ(atomicio::read_file(root_ / "target.json"), "{}");

  // A read-only folder (injected: the tests run as root) answers 403 in a
  // project; other write failures keep the atomic writer's code, a full
  // disk its own.
  int fail_errno = EROFS;
  layouts::Services s;
  s.write_json = [&](const fs::path& p, const Json&, int) -> std::string {
    throw atomicio::AtomicWriteError("write_failed", "写入失败：Read-only file system", p.string(), fail_errno);
  };
  layouts::set_services(s);
  auto ro = call("POST", "/api/layouts/x", body);
  EXPECT_EQ(ro.status, 403);
  EXPECT_EQ(json_of(ro)["code"], "layout_read_only");
  fail_errno = EIO;
  auto failed = call("POST", "/api/layouts/x", body);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(json_of(failed)["code"], "write_failed");
  fail_errno = ENOSPC;
  auto full = call("POST", "/api/layouts/x", body);
  EXPECT_EQ(full.status, 507);
  EXPECT_EQ(json_of(full)["code"], "disk_full");
  EXPECT_FALSE(fs::exists(dir / "quorvelfile" / "x.json"));
}

TEST_F(NamedLayouts, BindingHookAndItsWarnings) {
  open_project();
  layouts::Services s;
  s.bind_figure_snapshots = [](Json& doc) {
    doc["objects"][0]["figureSnapshot"] = Json{{"snapshotId", "s1"}};
    layouts::SnapshotBinding b;
    b.warnings = Json::array({"b.png"});
    b.references = Json{{"p1", Json{{"snapshotId", "s1"}}}};
    return b;
  };
  layouts::set_services(s);
  Json a = json_of(call("POST", "/api/layouts/bound", core::dump_json(doc_with({"a.png"}))));
  EXPECT_EQ(a["figure_snapshots"]["p1"]["snapshotId"], "s1");
  EXPECT_EQ(a["svg_snapshot_warnings"], Json::array({"b.png"}));
  // The document is saved as bound.
  EXPECT_NE(call("GET", "/api/layouts/bound").body.find("snapshotId"), std::string::npos);
}

TEST_F(Autosave, ConflictChecksAndMetadata) {
  const std::string path = "/api/autosave/doc-1";
  auto put = [&](const Json& doc, std::multimap<std::string, std::string> q = {}) {
    return call("PUT", path, core::dump_json(doc), std::move(q));
  };
  auto first = put(doc_with({}, 2000));
  ASSERT_EQ(first.status, 200) << first.body;
  Json f = json_of(first);
  EXPECT_EQ(f["metadata"], "ok");  // no project: the no-project group owns it
  const fs::path slot = data_ / "layouts" / "_autosave" / "doc-1.json";
  EXPECT_EQ(atomicio::read_file(slot), atomicio::dumps_json(doc_with({}, 2000)));
  EXPECT_EQ(f["revision"], atomicio::revision_of(atomicio::read_file(slot)));

  struct Case {
    std::multimap<std::string, std::string> query;
    int status;
    const char* code;
  } cases[] = {
      {{{"base", "1000"}}, 409, "stale_write"},
      {{{"base", "abc"}}, 200, nullptr},
      {{{"base", "3000"}}, 200, nullptr},
      {{{"base_revision", "absent"}}, 409, "external_change"},
      {{{"base_revision", "0123456789abcdef0123456789abcdef"}}, 409, "external_change"},
  };
  for (const auto& c : cases) {
    const std::string before = atomicio::read_file(slot);
    auto r = put(doc_with({}, 2000), c.query);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.code) {
      Json b = json_of(r);
      EXPECT_EQ(b["code"], c.code);
      if (std::string(c.code) == "stale_write") EXPECT_EQ(b["theirs"], 2000);
      EXPECT_EQ(atomicio::read_file(slot), before);
    }
    // A replaced body's old name is removed on a kept thread after the answer.
    ASSERT_TRUE(core::wait_for_releases(10));
    for (const auto& e : fs::directory_iterator(slot.parent_path())) EXPECT_EQ(e.path().extension(), ".json") << e.path();
  }
  // A broken old slot never blocks a write by time.
  put_file(slot, "{broken");
  EXPECT_EQ(put(doc_with({}, 5), {{"base", "1"}}).status, 200);
  // A revision against a slot deleted from outside recreates it.
  fs::remove(slot);
  EXPECT_EQ(put(doc_with(), {{"base_revision", "0123456789abcdef0123456789abcdef"}}).status, 200);

  // A request naming a closed project still writes, with its owner unknown.
  auto closed = put(doc_with(), {{"pj", "abcdefabcdef"}});
  ASSERT_EQ(closed.status, 200);
  EXPECT_EQ(json_of(closed)["metadata"], "owner_unknown");

  // Read, summary, delete.
  auto g = call("GET", path);
  EXPECT_EQ(header(g, "X-Quorvel-Revision"), atomicio::revision_of(g.body));
  EXPECT_EQ(json_of(call("GET", path + "/summary"))["objects"], 0);
  EXPECT_EQ(call("DELETE", path).status, 200);
  EXPECT_FALSE(fs::exists(slot));
  EXPECT_EQ(call("DELETE", path).status, 200);
  EXPECT_EQ(call("GET", path).status, 404);
  EXPECT_EQ(call("GET", path + "/summary").status, 404);
  EXPECT_EQ(call("PUT", "/api/autosave/...", core::dump_json(doc_with())).status, 200);  // "_"
}

// The body is checked and stored in one pass, with a project (its panel
// entries parsed beside, for binding) or without one; a body that pass
// gives way on is parsed into a document. Both roads give the same answer,
// and the slot bytes of the parsed document, for every body: escapes,
// kinds of numbers, a repeated key, each refusal of the document check and
// of the reader.
TEST_F(Autosave, OnePassAndParsedBodiesAgree) {
  std::string deep = "{\"schema\": 2, \"x\": ";
  deep += std::string(200, '[') + std::string(200, ']') + "}";
  std::vector<std::string> bodies = {
      R"({"schema": 2, "page": {"w": 183.0, "h": 2.50e2}, "objects": [{"id": "o\u00e9\ud83d\ude00", "t": "a\/b\u0001\"", "n": 1E2, "big": 18446744073709551615, "neg": -12, "f": false, "nil": null}], "updatedAt": 1766000000000})",
      "{\"schema\":2,\"objects\":[{\"t\":\"\xe4\xb8\xad \xce\xb1\"}]}",
      R"({"schema": 2, "z": -0, "w": 1e-400})",
      R"({"schema": 3, "objects": [1], "schema": 2})",
      R"({"schema": 3, "canvases": [{"objects": []}]})",
      R"({"schema": 3, "canvases": []})",
      R"({"schema": 3, "canvases": {"a": 1}})",
      R"({"schema": 3})",
      R"({"schema": 9})",
      R"({"schema": 2.0})",
      R"({"schema": "2"})",
      R"({"objects": []})",
      "[1]",
      R"({"schema": 2, "t": "\ud800"})",
      R"({"schema": 2} trailing)",
      R"({"schema": 2, "x": 18446744073709551616})",
      deep,
  };
  // Large bodies are written out in pieces while they are rewritten: whole,
  // or given up (the pass gave way, or the document was refused) with no
  // temporary file left.
  std::string objects;
  for (int i = 0; i < 9000; ++i)
    objects += std::string(i ? ", " : "") + R"({"id": "o)" + std::to_string(i) + R"(", "type": "text", "x": [1.5, 2]})";
  const std::string large = R"({"schema": 2, "objects": [)" + objects + "]}";
  ASSERT_GT(large.size(), 3u * 128 * 1024);
  bodies.push_back(large);
  bodies.push_back(large + " trailing");
  bodies.push_back(R"({"schema": 2, "objects": [)" + objects + R"(, -0]})");
  bodies.push_back(R"({"schema": 9, "objects": [)" + objects + "]}");
  const fs::path dir = data_ / "layouts" / "_autosave";
  int k = 0;
  for (const auto& body : bodies) {
    SCOPED_TRACE(body.substr(0, 100));
    const std::string id = "b" + std::to_string(k++);
    http::ProjectTable::instance().clear();
    const auto one_pass = call("PUT", "/api/autosave/" + id + "-fast", body);
    open_project();
    const auto parsed = call("PUT", "/api/autosave/" + id + "-tree", body);
    ASSERT_EQ(one_pass.status, parsed.status) << one_pass.body << " / " << parsed.body;
    const auto fast_json = core::try_parse_json(one_pass.body), tree_json = core::try_parse_json(parsed.body);
    ASSERT_EQ(fast_json.has_value(), tree_json.has_value());
    ASSERT_TRUE(core::wait_for_releases(10));
    if (fs::exists(dir))
      for (const auto& e : fs::directory_iterator(dir)) EXPECT_EQ(e.path().extension(), ".json") << e.path();
    if (one_pass.status != 200) {
      if (fast_json) EXPECT_EQ(core::json_str(*fast_json, "code"), core::json_str(*tree_json, "code"));
      EXPECT_FALSE(fs::exists(dir / (id + "-fast.json")));
      continue;
    }
    const std::string stored = atomicio::read_file(dir / (id + "-fast.json"));
    EXPECT_EQ(stored, atomicio::read_file(dir / (id + "-tree.json")));
    EXPECT_EQ(stored, atomicio::dumps_json(core::parse_json(body), -1));
    EXPECT_EQ((*fast_json)["revision"], atomicio::revision_of(stored));
  }
}

// Binds as the figure snapshot binding does: every panel entry of the
// document loses its figureSnapshot; one of "bound.pdf" gets a new one,
// written last; a lost one is a warning. One of "keep.pdf" keeps its
// reference where it is, with any `n` in it made the whole number 1.
layouts::SnapshotBinding bind_like_snapshots(Json& doc) {
  layouts::SnapshotBinding b;
  std::set<std::string> warnings;
  auto bind = [&](Json& list) {
    if (!list.is_array()) return;
    for (auto& o : list) {
      if (!o.is_object() || core::json_str(o, "type") != "panel" || !o.contains("fileId")) continue;
      const bool had = o.contains("figureSnapshot");
      if (core::json_str(o, "fileId") == "keep.pdf") {
        if (had && o["figureSnapshot"].is_object() && o["figureSnapshot"].contains("n")) o["figureSnapshot"]["n"] = 1;
        continue;
      }
      o.erase("figureSnapshot");
      if (core::json_str(o, "fileId") == "bound.pdf") {
        o["figureSnapshot"] = Json{{"snapshotId", "s-" + core::json_str(o, "id")}, {"n", 1.5}};
        b.references[core::json_str(o, "id")] = o["figureSnapshot"];
      } else if (had) {
        warnings.insert(core::json_str(o, "fileId"));
      }
    }
  };
  if (doc.contains("canvases") && doc["canvases"].is_array()) {
    for (auto& c : doc["canvases"])
      if (c.is_object() && c.contains("objects")) bind(c["objects"]);
  } else if (doc.contains("objects")) {
    bind(doc["objects"]);
  }
  for (const auto& w : warnings) b.warnings.push_back(w);
  return b;
}

// With a project only the panel entries are parsed and bound, and written
// back into the one-pass bytes: the slot holds exactly what binding the
// parsed document and writing it gives, whether binding changes panels
// (a reference replaced, dropped, or moved to the entry's end) or not, and
// whether each entry is parsed whole or, when binding names the members it
// reads, only in those members.
TEST_F(Autosave, BoundPanelEntriesGiveTheBoundDocumentsBytes) {
  open_project();
  std::vector<std::string> bodies = {
      // Nothing to bind: no panels, or panels only in text.
      R"({"schema": 2, "objects": [{"type": "text", "text": "\"panel\" \u00e9"}, 3, "panel"]})",
      R"({"schema": 2, "objects": [{"id": "p", "type": "panel", "fileId": "keep.pdf", "x": 1E2}]})",
      // A reference in the middle of its entry, escapes and numbers around it.
      R"({"schema": 2, "objects": [
          {"id": "a\u00e9", "type": "panel", "figureSnapshot": {"snapshotId": "old"}, "fileId": "bound.pdf",
           "label": "\"q\" \\ \/ \ud83d\ude00", "w": 2.50e2, "n": -0.0, "z": 18446744073709551615},
          {"id": "b", "type": "panel", "fileId": "lost.pdf", "figureSnapshot": {"snapshotId": "gone"}, "h": 1},
          {"id": "c", "type": "group", "children": [{"id": "in", "type": "panel", "fileId": "bound.pdf"}]},
          {"id": "d", "type": "panel", "fileId": "keep.pdf"}], "updatedAt": 5})",
      // Every canvas of a multi-canvas document; its top-level objects are not bound.
      R"({"schema": 3, "canvases": [
          {"id": "c1", "objects": [{"id": "p1", "type": "panel", "fileId": "bound.pdf"}]}, 7, {"id": "c2"},
          {"id": "c3", "objects": [{"type": "text"}, {"id": "p3", "fileId": "bound.pdf", "type": "panel"}]}],
        "objects": [{"id": "top", "type": "panel", "fileId": "bound.pdf"}]})",
      // `canvases` that is no list: the document's own objects are.
      R"({"schema": 2, "canvases": {"objects": []}, "objects": [{"id": "p", "type": "panel", "fileId": "bound.pdf"}]})",
      // A body the one pass gives way on (a repeated key) is parsed and bound whole.
      R"({"schema": 2, "objects": [{"id": "p", "type": "panel", "fileId": "bound.pdf", "x": 1, "x": 2}]})",
      // Other members first, last, between and none; keys with escapes or
      // that begin as a stand-in's; a reference that stays as it was.
      R"({"schema": 2, "objects": [
          {"a": [1, {"b": "}"}], "type": "panel", "fileId": "bound.pdf", "id": "q", "z": {"figureSnapshot": 1}},
          {"type": "panel", "fileId": "lost.pdf", "id": "r"},
          {"type": "panel", "x": 1, "fileId": "lost.pdf", "y": "\"", "id": "s", "figureSnapshot": {"n": 1}, "w": 2},
          {"\u0001x": 1, "type": "panel", "fileId": "bound.pdf", "id": "t"},
          {"type": "panel", "fileId": "bound.pdf", "a\"b": 1, "id": "u\u00e9"},
          {"\u0001": null, "type": "panel", "fileId": "keep.pdf", "figureSnapshot": {"snapshotId": "kept"}},
          {"type": "panel", "fileId": "keep.pdf", "figureSnapshot": {"snapshotId": "kept", "n": 1.0}, "v": 1},
          {"type": "panel", "fileId": 7, "id": "no file"}]})",
  };
  // A large document, whose objects are read in two halves: panels of each
  // kind throughout, some read whole (a key with an escape).
  std::string large = R"({"schema": 2, "objects": [)";
  for (int i = 0; i < 700; ++i) {
    const char* files[] = {"bound.pdf", "keep.pdf", "lost.pdf"};
    if (i) large += ", ";
    large += i % 2 ? R"({"type": "text", "text": "t)" + std::to_string(i) + "\"}"
                   : R"({"id": "p)" + std::to_string(i) + R"(", "type": "panel", "fileId": ")" + files[i % 3] +
                         (i % 10 == 4 ? R"(", "a\"b": 1, "figureSnapshot": {"snapshotId": "x"}})"
                                      : R"(", "figureSnapshot": {"snapshotId": "x"}, "x": 1})");
  }
  bodies.push_back(large + "]}");
  int k = 0;
  const std::vector<std::vector<std::string>> namings = {{}, {"id", "fileId", "figureSnapshot"}};
  for (const auto& naming : namings)
  for (const auto& body : bodies) {
    SCOPED_TRACE(body.substr(0, 120));
    layouts::Services s;
    s.bind_figure_snapshots = bind_like_snapshots;
    s.panel_members = naming;
    layouts::set_services(s);
    const std::string id = "bound" + std::to_string(k++);
    const auto r = call("PUT", "/api/autosave/" + id, body);
    ASSERT_EQ(r.status, 200) << r.body;
    Json doc = core::parse_json(body);
    const layouts::SnapshotBinding expected = bind_like_snapshots(doc);
    const std::string stored = atomicio::read_file(data_ / "layouts" / "_autosave" / (id + ".json"));
    EXPECT_EQ(stored, atomicio::dumps_json(doc, -1));
    const Json answer = json_of(r);
    EXPECT_EQ(answer["revision"], atomicio::revision_of(stored));
    EXPECT_EQ(answer["figure_snapshots"], expected.references);
    EXPECT_EQ(answer.value("svg_snapshot_warnings", Json::array()), expected.warnings);
    // The session state names the revision of the bytes stored, also when
    // it was staged for the bytes as sent while binding changed them.
    EXPECT_EQ(core::json_str(ls::load(true).first.owner_revisions, id.c_str()), atomicio::revision_of(stored));
    // The bytes as sent, written out while binding ran, leave no file
    // behind when binding changed them.
    ASSERT_TRUE(core::wait_for_releases(10));
    for (const auto& e : fs::directory_iterator(data_ / "layouts" / "_autosave"))
      EXPECT_EQ(e.path().extension(), ".json") << e.path();
  }
}

// The session state staged while panels are bound does not keep its lock
// through a binding that takes long (one that asks a live figure for its
// snapshot may): the binding's own use of the state goes through, and the
// write is committed after it, with the revision of the bytes stored.
TEST_F(Autosave, ABindingThatTakesLongLeavesTheSessionStateFree) {
  open_project();
  std::string large = R"({"schema": 2, "objects": [)";
  for (int i = 0; i < 2000; ++i)
    large += std::string(i ? ", " : "") + R"({"id": "p)" + std::to_string(i) + R"(", "type": "panel", "fileId": ")" +
             (i % 2 ? "bound.pdf" : "keep.pdf") + R"(", "label": "a panel of the figure"})";
  large += "]}";
  ASSERT_GT(large.size(), 128u * 1024);  // its objects are read in two halves too
  for (const bool changes : {false, true}) {
    SCOPED_TRACE(changes ? "binding changes the bytes" : "binding keeps the bytes");
    layouts::Services s;
    s.bind_figure_snapshots = [changes](Json& doc) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_TRUE(ls::record_owner("probe-" + std::to_string(changes), ls::Key::of("/probe"), std::string("r")));
      if (changes) return bind_like_snapshots(doc);
      return layouts::SnapshotBinding{};
    };
    s.panel_members = {"id", "fileId", "figureSnapshot"};
    layouts::set_services(s);
    const std::string id = changes ? "slow-rebound" : "slow";
    const auto r = call("PUT", "/api/autosave/" + id, large);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json_of(r)["metadata"], "ok");
    const std::string stored = atomicio::read_file(data_ / "layouts" / "_autosave" / (id + ".json"));
    Json doc = core::parse_json(large);
    if (changes) bind_like_snapshots(doc);
    EXPECT_EQ(stored, atomicio::dumps_json(doc, -1));
    const auto state = ls::load(true).first;
    EXPECT_EQ(core::json_str(state.owner_revisions, id.c_str()), atomicio::revision_of(stored));
    ASSERT_TRUE(core::wait_for_releases(10));
    for (const auto& e : fs::directory_iterator(data_ / "layouts" / "_autosave"))
      EXPECT_EQ(e.path().extension(), ".json") << e.path();
  }
}

// A body that cannot be written out fails the write, whatever binding did
// with its panels and however the body was read, and the session state
// records nothing of it: when its temporary file cannot be made (the slot
// folder is a file), and when it cannot replace the slot (a folder).
TEST_F(Autosave, AFailedBodyWriteRecordsNothing) {
  open_project();
  layouts::Services s;
  s.bind_figure_snapshots = bind_like_snapshots;
  s.panel_members = {"id", "fileId", "figureSnapshot"};
  layouts::set_services(s);
  const struct {
    const char* what;
    std::string body;
  } bodies[] = {
      {"no panels", core::dump_json(doc_with())},
      {"a panel binding changes", core::dump_json(doc_with({"bound.pdf"}))},
      {"a panel binding keeps", core::dump_json(doc_with({"keep.pdf"}))},
      {"a body read whole", R"({"schema": 2, "objects": [{"type": "panel", "fileId": "bound.pdf", "x": 1, "x": 2}]})"},
  };
  const fs::path dir = data_ / "layouts" / "_autosave", state = data_ / "state" / "layout-sessions.json";
  for (const auto& b : bodies) {
    SCOPED_TRACE(b.what);
    fs::remove_all(data_ / "layouts");
    fs::remove(state);
    put_file(dir, "not a folder");
    auto r = call("PUT", "/api/autosave/d", b.body);
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(core::json_str(json_of(r), "code"), "mkdir_failed");
    EXPECT_FALSE(fs::exists(state));

    fs::remove(dir);
    ASSERT_EQ(call("PUT", "/api/autosave/other", b.body).status, 200);
    const std::string before = atomicio::read_file(state);
    put_file(dir / "d.json" / "inside", "x");
    r = call("PUT", "/api/autosave/d", b.body);
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(core::json_str(json_of(r), "code"), "replace_failed");
    EXPECT_EQ(atomicio::read_file(state), before);
    for (const auto& e : fs::directory_iterator(dir)) EXPECT_EQ(e.path().extension(), ".json") << e.path();
  }
}

TEST_F(Autosave, MetadataFailureKeepsTheBody) {
  open_project();
  // A state file from a newer version refuses the owner record, never the body.
  put_file(data_ / "state" / "layout-sessions.json", "{\"version\": 7}");
  auto r = call("PUT", "/api/autosave/d", core::dump_json(doc_with()));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json_of(r)["metadata"], "failed");
  EXPECT_TRUE(fs::exists(data_ / "layouts" / "_autosave" / "d.json"));
  EXPECT_EQ(atomicio::read_file(data_ / "state" / "layout-sessions.json"), "{\"version\": 7}");
}

TEST_F(Autosave, TutorialResetGuard) {
  put_file(data_ / "state" / "tutorial-cleanup-pending", "");
  // The tutorial's metadata is read from the shipped resources; every id is
  // the tutorial's when they cannot be read, so the guard refuses either way
  // for the tutorial's own id.
  Json meta;
  try {
    meta = tutorial::tutorial_metadata();
  } catch (...) {
  }
  const std::string id = meta.is_object() && meta.contains("document_id") ? meta["document_id"].get<std::string>() : "x";
  auto r = call("PUT", "/api/autosave/" + id, core::dump_json(doc_with()));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(json_of(r)["code"], "tutorial_reset_incomplete");
  EXPECT_FALSE(fs::exists(data_ / "layouts" / "_autosave" / (id + ".json")));
}

// Makes an owned slot file of a size (sparse) with a modification time.
void owned_slot(const fs::path& dir, const std::string& stem, long long size, int age_s, bool owned = true) {
  const fs::path p = dir / (stem + ".json");
  fs::create_directories(dir);
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
  const auto t = fs::file_time_type::clock::now() - std::chrono::seconds(age_s);
  fs::last_write_time(p, t);
  if (owned) ls::commit_slot(stem, ls::Key::of("/proj"), "r-" + stem);
}

TEST_F(Autosave, PruningByCount) {
  const fs::path dir = data_ / "layouts" / "_autosave";
  for (int i = 0; i < 64; ++i) owned_slot(dir, "s" + std::to_string(i), 1024, 1000 + i);
  owned_slot(dir, "orphan", 1024, 999999, false);  // no owner record: never pruned
  const std::string body = core::dump_json(doc_with());
  ASSERT_EQ(call("PUT", "/api/autosave/new", body).status, 200);
  // 65 owned slots: the oldest one, at index 64, goes.
  EXPECT_FALSE(fs::exists(dir / "s63.json"));
  EXPECT_FALSE(ls::owners().contains("s63"));
  EXPECT_TRUE(fs::exists(dir / "s62.json"));
  EXPECT_TRUE(fs::exists(dir / "orphan.json"));
  // The oldest slot becomes a project's `prev`: protected from then on.
  ls::set_last(ls::Key::of("/proj"), "s62", "", true);
  ls::set_last(ls::Key::of("/proj"), "s0", "", true);
  ASSERT_EQ(call("PUT", "/api/autosave/x1", body).status, 200);
  ASSERT_EQ(call("PUT", "/api/autosave/x2", body).status, 200);
  EXPECT_TRUE(fs::exists(dir / "s61.json"));
  ASSERT_EQ(call("PUT", "/api/autosave/x3", body).status, 200);
  EXPECT_FALSE(fs::exists(dir / "s61.json"));  // the oldest unprotected one
  EXPECT_TRUE(fs::exists(dir / "s62.json"));
  EXPECT_TRUE(fs::exists(dir / "s0.json"));
}

// A save into a folder of few slots still forgets the owner record of a
// slot removed from outside, and still removes what interrupted writes
// left behind; a record of a slot that is there stays.
TEST_F(Autosave, FewSlotsStillLoseRecordsOfGoneSlotsAndOrphans) {
  const fs::path dir = data_ / "layouts" / "_autosave";
  const std::string body = core::dump_json(doc_with());
  for (const char* id : {"a", "b", "c"}) ASSERT_EQ(call("PUT", std::string("/api/autosave/") + id, body).status, 200);
  ASSERT_TRUE(ls::owners().contains("a"));
  fs::remove(dir / "a.json");
  const fs::path orphan = dir / "c.json.999999.7.tmp";
  std::ofstream(orphan) << "x";
  fs::last_write_time(orphan, fs::file_time_type::clock::now() - std::chrono::hours(30));
  ASSERT_EQ(call("PUT", "/api/autosave/b", body).status, 200);
  EXPECT_FALSE(ls::owners().contains("a"));
  EXPECT_TRUE(ls::owners().contains("b"));
  EXPECT_TRUE(ls::owners().contains("c"));
  EXPECT_FALSE(fs::exists(orphan));
  EXPECT_TRUE(fs::exists(dir / "c.json"));
}

TEST_F(Autosave, PruningByBytesKeepsTheNewestTwentyFour) {
  const fs::path dir = data_ / "layouts" / "_autosave";
  for (int i = 0; i < 29; ++i) owned_slot(dir, "b" + std::to_string(i), 3 * 1048576, 100 + i);
  // The slot being written is the oldest by time and is still kept.
  owned_slot(dir, "keep", 3 * 1048576, 5000);
  auto removed = autosave::prune_autosave_slots("keep.json");
  // Indexes 24..29 are the oldest six: b24..b28 and `keep`, which is kept.
  EXPECT_EQ(removed.size(), 5u);
  for (int i = 24; i < 29; ++i) EXPECT_FALSE(fs::exists(dir / ("b" + std::to_string(i) + ".json"))) << i;
  for (int i = 0; i < 24; ++i) EXPECT_TRUE(fs::exists(dir / ("b" + std::to_string(i) + ".json"))) << i;
  EXPECT_TRUE(fs::exists(dir / "keep.json"));
}

}  // namespace
}  // namespace quorvel::testing

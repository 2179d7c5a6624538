/*
 * Drives package building and opening through the app's HTTP routes and checks the answers, the
 * archives and what is left in the export folder. Archives are read and made by Python's zipfile
 * rather than libzip, so the format is judged by a second implementation. Tests that need a
 * certain moment or failure install replacement snapshot services, which build_package calls at
 * known points between hashing the panels and writing the archive.
 */
#include "core/atomicio.h"
#include "testpaths.h"
#include "core/hashing.h"
#include "core/process.h"
#include "quorvel/layout/layouttest.h"
#include "quorvel/layout/package.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
using core::Json;

using Packages = LayoutRoutes;

// Python's own zip reader: entries in order with their compression and
// bytes' SHA-1, and the manifest; checks every CRC (testzip).
Json read_zip(const fs::path& zip) {
  core::SpawnOptions o;
  o.argv = {QUORVEL_TEST_PYTHON, "-c", R"(
import hashlib, json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    assert z.testzip() is None
    out = {"entries": [[i.filename, i.compress_type, hashlib.sha1(z.read(i)).hexdigest()] for i in z.infolist()],
           "manifest": json.loads(z.read("package_manifest.json")),
           "layout": json.loads(z.read("layout.json"))}
print(json.dumps(out))
)",
            zip.string()};
  auto r = core::run_process(o, std::chrono::seconds(30));
  // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
  // returns void. The child's error output becomes the failure message.
  EXPECT_EQ(r.status, 0) << r.err;
  return core::parse_json(r.out);
}

// A zip made by Python's writer from {name: text}, with optional entries
// left unparsed.
std::string make_zip(const Json& files, int extra_empty_entries = 0) {
  // The files travel as JSON on standard input, since one of the layouts is over 64 MiB and would
  // not fit into a command-line argument. The finished zip comes back as raw bytes on standard
  // output.
  core::SpawnOptions o;
  o.argv = {QUORVEL_TEST_PYTHON, "-c", R"(
import io, json, sys, zipfile
files = json.loads(sys.stdin.read())
buf = io.BytesIO()
with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
    for name, text in files.items():
        z.writestr(name, text)
    for i in range(int(sys.argv[1])):
        z.writestr("pad/%d" % i, "")
sys.stdout.buffer.write(buf.getvalue())
)",
            std::to_string(extra_empty_entries)};
  auto r = core::run_process(o, std::chrono::seconds(60), core::dump_json(files));
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// Builds the request by hand to place the bytes directly in a named form field; passing another
// field name exercises the missing-file answer.
http::Response open_upload(http::App& app, const std::string& bytes, const std::string& field = "package") {
  http::Request req;
  req.method = "POST";
  req.path = "/api/package/open";
  req.files.emplace(field, http::FormFile{"p.quorvel", "application/octet-stream", bytes});
  http::Response res;
  app.handle(req, res);
  return res;
}

// Follows one package from build to reopening. The document lists fig.png twice, one file that
// does not exist and one that exists outside the project, so deduplication and both ways of being
// missing are covered together.
TEST_F(Packages, BuildsAVerifiableArchiveWithUniqueNames) {
  const fs::path dir = open_project();
  put_file(dir / "fig.png", "PNGDATA");
  put_file(dir / "plots" / "b.pdf", "%PDF-1.4 x");
  put_file(root_ / "outside.pdf", "secret");
  Json doc{{"schema", 3},
           {"project", Json{{"name", "Fig 2/Final"}}},
           {"canvases", Json::array({Json{{"id", "c1"},
                                          {"objects", Json::array({
                                                          Json{{"type", "panel"}, {"fileId", "fig.png"}},
                                                          Json{{"type", "panel"}, {"fileId", "plots/b.pdf"}},
                                                          Json{{"type", "panel"}, {"fileId", "fig.png"}},
                                                          Json{{"type", "panel"}, {"fileId", "gone.png"}},
                                                          Json{{"type", "panel"}, {"fileId", "../outside.pdf"}},
                                                          Json{{"type", "text"}, {"text", "\xe5\x9b\xbe"}},
                                                      })}}})}};
  Json body{{"doc", doc}, {"settings", Json{{"ppi", 300}}}};
  auto r = call("POST", "/api/package", core::dump_json(body));
  ASSERT_EQ(r.status, 200) << r.body;
  Json a = json_of(r);
  const std::string name = a["name"];
  // The space and the slash of "Fig 2/Final" both become underscores; the last underscore
  // separates the time stamp.
  EXPECT_EQ(name.rfind("Fig_2_Final_", 0), 0u) << name;
  EXPECT_EQ(name.substr(name.size() - 8), ".quorvel");
  // Equal without any escaping because this name holds only letters, digits, underscores and a
  // dot, which percent encoding leaves alone.
  EXPECT_EQ(a["url"], "/exports/" + name);
  // Three of the listed panels resolve, but two of them are the same fig.png.
  EXPECT_EQ(a["assets"], 2);
  // Sorted by id, not in document order: "." comes before "g". The file outside the project is
  // reported just like the absent one.
  EXPECT_EQ(a["missing"], Json::array({"../outside.pdf", "gone.png"}));

  const fs::path export_dir = dir / "quorvelfile" / "export";
  Json z = read_zip(export_dir / name);
  std::vector<std::string> names;
  for (const auto& e : z["entries"]) {
    names.push_back(e[0]);
    EXPECT_EQ(e[1], 8) << e[0];  // Deflate
  }
  // With no snapshots the two documents lead, followed by the panels in sorted order.
  EXPECT_EQ(names, (std::vector<std::string>{"layout.json", "package_manifest.json", "assets/fig.png", "assets/plots/b.pdf"}));
  EXPECT_EQ(z["entries"][2][2], core::sha1_hex("PNGDATA"));
  const Json& m = z["manifest"];
  EXPECT_EQ(m["kind"], "quorvel-package");
  EXPECT_EQ(m["version"], 1);
  // The folder's path is the only path of this machine in the manifest.
  EXPECT_EQ(m["figures_dir"], fs::weakly_canonical(dir).string());
  // Takes out the one field that may hold a local path, then searches the whole remaining text for
  // the test's root folder.
  Json rest = m;
  rest.erase("figures_dir");
  EXPECT_EQ(rest.dump().find(root_.string()), std::string::npos);
  EXPECT_EQ(m["assets"][0]["sha1"], core::sha1_hex("PNGDATA"));
  EXPECT_EQ(m["assets"][0]["bytes"], 7);
  EXPECT_EQ(m["missing_at_pack_time"], a["missing"]);
  EXPECT_EQ(m["export_settings"], (Json{{"ppi", 300}}));
  EXPECT_EQ(m["figure_snapshots"], 0);
  EXPECT_EQ(z["layout"], doc);

  // A second package in the same second gets its own name; nothing
  // temporary is left behind.
  auto r2 = call("POST", "/api/package", core::dump_json(body));
  ASSERT_EQ(r2.status, 200);
  // Only inequality is tested, so the check holds in either case: within one second the second
  // name gets "_2", and after a tick its time stamp differs.
  EXPECT_NE(json_of(r2)["name"], name);
  size_t files = 0;
  // Two files, both with the package extension, show that the hidden temporary archives were
  // renamed and not copied.
  for (auto& e : fs::directory_iterator(export_dir)) {
    ++files;
    EXPECT_EQ(e.path().extension(), ".quorvel") << e.path();
  }
  EXPECT_EQ(files, 2u);

  // Opening it back against the folder reports drift and what is missing.
  put_file(dir / "fig.png", "CHANGED");
  // The changed file still exists and must show up as drifted, while the removed one must be
  // missing and not drifted as well.
  fs::remove(dir / "plots" / "b.pdf");
  // Opens the first package, whose manifest still holds the hash of "PNGDATA".
  auto o = open_upload(app_, atomicio::read_file(export_dir / name));
  ASSERT_EQ(o.status, 200) << o.body;
  Json opened = json_of(o);
  EXPECT_EQ(opened["doc"], doc);
  EXPECT_EQ(opened["drifted"], Json::array({"fig.png"}));
  EXPECT_EQ(opened["missing"], Json::array({"plots/b.pdf"}));
  EXPECT_EQ(opened["manifest"]["export_settings"], (Json{{"ppi", 300}}));
  // The answer carries a summary of the manifest, not its asset list.
  EXPECT_FALSE(opened["manifest"].contains("assets"));
}

// A replacement service fills the store with one real snapshot, a lock and a half-written hidden
// file; only the first may reach the archive.
TEST_F(Packages, SnapshotsTravelWithoutTheStoresLock) {
  const fs::path dir = open_project();
  put_file(dir / "fig.png", "PNGDATA");
  layouts::Services s;
  s.package_snapshots = [](const Json&, const fs::path& store) {
    // The subfolder shows that the path relative to the store is kept inside the archive.
    fs::create_directories(store / "snapshots");
    std::ofstream(store / ".lock") << "";
    std::ofstream(store / "snapshots" / "s1.json") << "{}";
    std::ofstream(store / "snapshots" / ".s2.json.tmp") << "{";
    return 1;
  };
  layouts::set_services(s);
  auto r = call("POST", "/api/package", core::dump_json(Json{{"doc", doc_with({"fig.png"})}, {"stem", "p"}}));
  ASSERT_EQ(r.status, 200) << r.body;
  Json z = read_zip(dir / "quorvelfile" / "export" / json_of(r)["name"].get<std::string>());
  std::vector<std::string> names;
  for (const auto& e : z["entries"]) names.push_back(e[0]);
  // Snapshots are added before the documents, hence their place at the front. An exact list also
  // proves that neither hidden file came along.
  EXPECT_EQ(names, (std::vector<std::string>{"assets/quorvelfile/figure_snapshots/snapshots/s1.json", "layout.json",
                                             "package_manifest.json", "assets/fig.png"}));
}

TEST_F(Packages, AFailedWriteLeavesNoArchive) {
  const fs::path dir = open_project();
  put_file(dir / "fig.png", "x");
  // The panel file vanishes between the check and the copy: it is read
  // when the archive is closed.
  layouts::Services s;
  // This service runs after the panel was found and hashed but before the archive is written,
  // which is the window the test needs. Removing the file earlier would merely make it a missing
  // panel and the build would succeed.
  s.bind_figure_snapshots = [&](Json&) {
    fs::remove(dir / "fig.png");
    return layouts::SnapshotBinding{};
  };
  layouts::set_services(s);
  auto r = call("POST", "/api/package", core::dump_json(Json{{"doc", doc_with({"fig.png"})}, {"stem", "p"}}));
  EXPECT_EQ(r.status, 500);
  const fs::path export_dir = dir / "quorvelfile" / "export";
  // The folder may have been created by the failed build, but neither a package nor a temporary
  // file may remain in it.
  EXPECT_TRUE(!fs::exists(export_dir) || fs::is_empty(export_dir));
}

// Sets up leftovers that differ in writer, age and name, then builds an ordinary package, because
// the sweep runs as part of a build.
TEST_F(Packages, AKilledWritersTemporaryArchivesGoAtTheNextPackage) {
  const fs::path dir = open_project();
  put_file(dir / "fig.png", "PNGDATA");
  const fs::path export_dir = dir / "quorvelfile" / "export";
  fs::create_directories(export_dir);
  // A child that exits at once supplies a pid that was real and is now gone. _exit skips the exit
  // handlers and buffered output inherited from the test, and waitpid reaps the child, which would
  // otherwise stay in the process table as a zombie.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  int st = 0;
  ::waitpid(gone, &st, 0);
  const std::string dead = std::to_string(gone), alive = std::to_string(::getpid());
  // Ours (".<base>.<pid>.<digits>.tmp") and libzip's beside it.
  const std::vector<std::string> old_dead = {".Pk_a.quorvel." + dead + ".123.tmp",
                                             ".Pk_a.quorvel." + dead + ".123.tmp.Ab3xZ9"};
  const std::vector<std::string> kept = {".Pk_b.quorvel." + alive + ".5.tmp",       // its writer lives
                                         ".Pk_c.quorvel." + dead + ".6.tmp",        // too young
                                         "notes.txt.1.2.tmp.keep", "Pk_d.quorvel"};  // not ours
  // Two hours is old enough for a file whose writer is gone, yet under the age at which the writer
  // no longer matters. That is why the live writer's file of the same age must survive.
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(2);
  for (const auto& n : old_dead) {
    put_file(export_dir / n, "PK partial");
    fs::last_write_time(export_dir / n, long_ago);
  }
  for (const auto& n : kept) put_file(export_dir / n, "x");
  // Only the live writer's file is aged, so its pid alone protects it. The file with the dead pid
  // stays fresh and is protected by its age alone.
  fs::last_write_time(export_dir / kept[0], long_ago);
  auto r = call("POST", "/api/package", core::dump_json(Json{{"doc", doc_with({"fig.png"})}, {"stem", "p"}}));
  ASSERT_EQ(r.status, 200) << r.body;
  for (const auto& n : old_dead) EXPECT_FALSE(fs::exists(export_dir / n)) << n;
  for (const auto& n : kept) EXPECT_TRUE(fs::exists(export_dir / n)) << n;
}

TEST_F(Packages, RefusalsAndHostileUploads) {
  // Has to come before open_project, as it needs an app without a project.
  EXPECT_EQ(json_of(call("POST", "/api/package", core::dump_json(Json{{"doc", doc_with()}})))["code"], "no_project");
  open_project();
  EXPECT_EQ(json_of(call("POST", "/api/package", "{\"doc\": {\"schema\": 1}}"))["code"], "invalid_document");

  const std::string layout = core::dump_json(doc_with());
  // The asset has no hash and no file in the project, so the good case shows that a missing panel
  // does not make opening fail.
  const std::string manifest = "{\"kind\": \"quorvel-package\", \"assets\": [{\"id\": \"a.png\"}]}";
  // Each row is one upload with its expected status; a null code marks the row that must succeed.
  // The padded zip has 10000 extra entries plus the two documents, 10002 against a limit of 10000.
  // The oversized layout is a run of spaces that deflates to little, so it passes the upload and
  // declared-size limits and is stopped while being inflated.
  struct Case {
    const char* what;
    std::string upload;
    int status;
    const char* code;
  } cases[] = {
      {"not a zip", "hello", 400, "package_invalid"},
      {"no manifest", make_zip(Json{{"layout.json", layout}}), 400, "package_invalid"},
      {"layout with NaN", make_zip(Json{{"layout.json", "{\"schema\": 2, \"x\": NaN}"}, {"package_manifest.json", manifest}}),
       400, "package_invalid"},
      {"schema 4", make_zip(Json{{"layout.json", "{\"schema\": 4}"}, {"package_manifest.json", manifest}}), 400,
       "package_schema_unsupported"},
      {"too many entries", make_zip(Json{{"layout.json", layout}, {"package_manifest.json", manifest}}, 10000), 400,
       "package_too_many_entries"},
      {"too large", std::string(package::PACKAGE_MAX_UPLOAD_BYTES + 1, 'x'), 413, "package_too_large"},
      {"layout inflating past its cap",
       make_zip(Json{{"layout.json", std::string(package::PACKAGE_MAX_DOCUMENT_BYTES + 1, ' ')},
                     {"package_manifest.json", manifest}}),
       400, "package_uncompressed_too_large"},
      {"good", make_zip(Json{{"layout.json", layout}, {"package_manifest.json", manifest}}), 200, nullptr},
  };
  for (const auto& c : cases) {
    auto r = open_upload(app_, c.upload);
    // The body is cut to 200 characters to keep a failure message readable.
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body.substr(0, 200);
    if (c.code) EXPECT_EQ(json_of(r)["code"], c.code) << c.what;
  }
  // An entry that declares more than the uncompressed limit (the size field
  // of the central directory raised to 2 GiB).
  std::string bomb = make_zip(Json{{"layout.json", layout}, {"package_manifest.json", manifest}, {"big", "0123456789"}});
  // Searching from the end finds the last record of the central directory. Which entry it
  // describes does not matter, because the declared sizes of all entries are summed before
  // anything is inflated. The explicit length 4 takes exactly the signature bytes.
  const size_t cd = bomb.rfind(std::string("PK\x01\x02", 4));
  ASSERT_NE(cd, std::string::npos);
  const unsigned char size[4] = {0, 0, 0, 0x80};
  // The uncompressed size sits 24 bytes into a central directory record, in little-endian order:
  // 00 00 00 80 reads as 0x80000000, which is 2 GiB against a limit of 1 GiB.
  bomb.replace(cd + 24, 4, reinterpret_cast<const char*>(size), 4);
  auto b = open_upload(app_, bomb);
  EXPECT_EQ(b.status, 400) << b.body;
  EXPECT_EQ(json_of(b)["code"], "package_uncompressed_too_large");
  // The contents do not matter here: the upload is refused because no file arrived under the
  // expected field name.
  EXPECT_EQ(json_of(open_upload(app_, "x", "other"))["code"], "package_file_missing");
  // Opening never writes: the project's folder has no new file.
  EXPECT_FALSE(fs::exists(root_ / "figs" / "quorvelfile"));
}

}  // namespace
}  // namespace quorvel::testing

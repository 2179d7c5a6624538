/*
 * Runs the provisioning end to end against a local HTTPS server, with archives built on the spot
 * by Python's tarfile. The interpreter in those archives is a shell script that leaves a mark and
 * hands over to the system's python3, so the first launch is real and can be counted. Tests build
 * an archive, derive a lock from its digest and size, provision, and then look at the returned
 * code, the server's request log, the folders and the ledger. Download settings and the lock path
 * are shared by the whole process, so the fixture resets them around each test.
 */
#include "quorvel/deprepair/privatepython.h"

#include "core/hashing.h"
#include "core/process.h"
#include "core/strutil.h"
#include "quorvel/base/testenv.h"
#include "quorvel/base/testservers.h"
#include "testpaths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using quorvel::core::Json;
namespace pp = quorvel::privatepython;

namespace {

// Serves the files of `root` over HTTPS. /slow/<name> sends the file in
// pieces of 16 KiB every 0.1 s; /gone/<name> answers 404. Every request
// path is appended to root/requests.log.
const char* FILE_SERVER = R"(import http.server, os, ssl, sys, time
root = sys.argv[3]
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(os.path.join(root, "requests.log"), "a") as f:
            f.write(self.path + "\n")
        slow = self.path.startswith("/slow/")
        name = self.path.split("/")[-1]
        path = os.path.join(root, name)
        if self.path.startswith("/gone/") or not os.path.isfile(path):
            self.send_response(404)
            self.end_headers()
            return
        data = open(path, "rb").read()
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        try:
            if slow:
                for i in range(0, len(data), 16384):
                    self.wfile.write(data[i:i + 16384])
                    self.wfile.flush()
                    time.sleep(0.1)
            else:
                self.wfile.write(data)
        except Exception:
            pass
    def log_message(self, *a):
        pass
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[1], sys.argv[2])
srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
print(srv.server_address[1], flush=True)
srv.serve_forever()
)";

// Builds a gzip-compressed tar with Python's own tarfile from a list of
// members: [name, kind, data-or-target, mode].
const char* ARCHIVE_MAKER = R"(import io, json, sys, tarfile
members = json.load(open(sys.argv[2]))
with tarfile.open(sys.argv[1], "w:gz") as t:
    for name, kind, data, mode in members:
        info = tarfile.TarInfo(name)
        info.mode = mode
        if kind == "dir":
            info.type = tarfile.DIRTYPE
            t.addfile(info)
        elif kind == "file":
            raw = data.encode()
            info.size = len(raw)
            t.addfile(info, io.BytesIO(raw))
        elif kind == "symlink":
            info.type = tarfile.SYMTYPE
            info.linkname = data
            t.addfile(info)
        elif kind == "hardlink":
            info.type = tarfile.LNKTYPE
            info.linkname = data
            t.addfile(info)
        elif kind == "device":
            info.type = tarfile.CHRTYPE
            info.devmajor, info.devminor = 1, 3
            t.addfile(info)
        elif kind == "fifo":
            info.type = tarfile.FIFOTYPE
            t.addfile(info)
)";

// The test interpreter hands over to this python3, so its version is what the first launch reports
// and what the test locks must name. The trim removes the newline that print adds.
std::string debian_python_version() {
  quorvel::core::SpawnOptions o;
  o.argv = {"/usr/bin/python3", "-c", "import platform; print(platform.python_version())"};
  auto r = quorvel::core::run_process(o, std::chrono::seconds(30));
  return quorvel::core::trim(r.out);
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives each test its own folders, a clean environment and default settings. The server is started
// on request, since several tests need no network.
class PrivatePython : public quorvel::testing::TempFolders {
 protected:
  void SetUp() override {
    TempFolders::SetUp();
    // Captured before the lines below change the environment, and released in TearDown. The bundle
    // variable then points to a folder that does not exist, so no shipped archive is found unless
    // a test provides one.
    saved_ = std::make_unique<quorvel::testing::SavedEnv>(
        std::vector<std::string>{"QUORVEL_PRIVATE_PYTHON", "QUORVEL_PRIVATE_PYTHON_BUNDLE", "PYTHONHOME"});
    ::unsetenv("QUORVEL_PRIVATE_PYTHON");
    ::setenv("QUORVEL_PRIVATE_PYTHON_BUNDLE", (root_ / "no-bundle").c_str(), 1);
    serve_ = root_ / "serve";
    fs::create_directories(serve_);
    marker_ = root_ / "launched";
    version_ = debian_python_version();
    pp::set_download_settings(pp::DownloadSettings{});
    pp::set_lock_path(std::nullopt);
  }
  void TearDown() override {
    // Puts the shared settings back, as they still name this test's certificate and port, which
    // are of no use to the next test.
    pp::set_download_settings(pp::DownloadSettings{});
    pp::set_lock_path(std::nullopt);
    server_.reset();
    saved_.reset();
    TempFolders::TearDown();
  }

  // The interpreter of a test archive: a script that notes that it ran and
  // hands over to Debian's python3.
  std::string interpreter_script(const std::string& extra = "") const {
    // `extra` has to come before the exec, because exec replaces the shell and nothing after it
    // would run. The marker gets one line per launch.
    return "#!/bin/sh\necho ran >> '" + marker_.string() + "'\n" + extra + "exec /usr/bin/python3 \"$@\"\n";
  }
  Json runnable_members(const std::string& extra = "") const {
    // The modes are chosen for the extraction test: 04755 carries a set-user-id bit and 0666 lets
    // group and others write. The interpreter is reached through a link, which also exercises
    // links inside the tree.
    return Json::array({Json::array({"python", "dir", "", 0755}), Json::array({"python/bin", "dir", "", 0755}),
                        Json::array({"python/bin/python3.11", "file", interpreter_script(extra), 04755}),
                        Json::array({"python/bin/python3", "symlink", "python3.11", 0777}),
                        Json::array({"python/lib/notes.txt", "file", "x", 0666})});
  }
  // Writes the maker script and the member list, then runs them with the system's Python. Both
  // files are overwritten on each call, so a test can build several archives in turn.
  fs::path make_archive(const fs::path& out, const Json& members) {
    const fs::path maker = root_ / "make_archive.py", list = root_ / "members.json";
    std::ofstream(maker) << ARCHIVE_MAKER;
    std::ofstream(list) << members.dump();
    quorvel::core::SpawnOptions o;
    o.argv = {"/usr/bin/python3", maker.string(), out.string(), list.string()};
    auto r = quorvel::core::run_process(o, std::chrono::seconds(60));
    EXPECT_EQ(r.status, 0) << r.err;
    return out;
  }
  // Must run before lock_for and base_url, which need the port. The limits are lowered so that the
  // slow-source rule acts after 1 s and a retry waits just 50 ms.
  void start_server() {
    server_ = std::make_unique<quorvel::testing::PythonTlsProcess>(root_ / "tls", "files.py", FILE_SERVER,
                                                                    std::vector<std::string>{serve_.string()});
    auto s = pp::download_settings();
    s.ca_file = server_->cert();
    // Only URLs under this prefix can be mapped to a mirror, so tests with mirrors serve their
    // archive under /rel/.
    s.release_prefix = base_url() + "/rel/";
    s.slow_after_s = 1;
    s.slow_remaining_s = 2;
    s.retry_pause_s = 0.05;
    pp::set_download_settings(s);
  }
  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(server_->port()); }
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    std::ifstream in(serve_ / "requests.log");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // A lock of one target for this host whose archive is `archive` (its
  // digest and size), served under `path`.
  Json lock_for(const fs::path& archive, const std::string& path, bool mirrors = false) {
    // The archive has to exist by now: its digest and size go into the lock, and the result is
    // used without a check.
    auto digest = pp::hash_file(archive);
    Json py{{"version", version_}, {"implementation", "cpython"}, {"release", "20990101"},
            {"flavor", "install_only"}, {"archive_root", "python"}};
    // The mirror's base is the path that answers 404, so a test that reaches the mirror sees it in
    // the request log but gets no archive from it.
    if (mirrors) py["mirrors"] = Json::array({Json{{"name", "second"}, {"base", base_url() + "/gone/"}}});
    // The architecture follows the host because a target's key must equal its os and arch; a lock
    // where they differ is refused whole.
    Json target{{"os", "linux"},
                {"arch", *pp::host_target() == "linux-arm64" ? "arm64" : "x86_64"},
                {"triple", "x86_64-unknown-linux-gnu"},
                {"url", base_url() + path},
                {"sha256", digest->first},
                {"size", digest->second},
                {"python_rel", "bin/python3"},
                {"enabled", true}};
    return Json{{"schema", 1}, {"python", py}, {"targets", {{*pp::host_target(), target}}}};
  }
  // With no target named, the entry for this host is picked, which is the one lock_for writes.
  std::optional<pp::Source> source_of(const Json& lock) { return pp::source_for(std::nullopt, lock); }
  // Turns a provisioning into a string: "ok", or the code of the ProvisionError. `detail` is
  // filled only on such an error. Other exceptions pass through and fail the test.
  std::string provision_code(const std::optional<pp::Source>& s, const pp::ProvisionOptions& o = {}, Json* detail = nullptr) {
    try {
      pp::provision(s, o);
      return "ok";
    } catch (const pp::ProvisionError& e) {
      if (detail) *detail = e.detail();
      return e.code();
    }
  }
  // A folder that does not exist gives an empty list, so "nothing left behind" holds whether or
  // not it was created. Sorting is needed because directory order is unspecified.
  std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::unique_ptr<quorvel::testing::SavedEnv> saved_;
  std::unique_ptr<quorvel::testing::PythonTlsProcess> server_;
  fs::path serve_, marker_;
  std::string version_;
};

// A valid lock whose single target is switched off. Tests change one field of a fresh copy. The
// URL writes the plus sign as %2B, which matters for the archive name and for mirrors.
Json good_lock() {
  return quorvel::core::parse_json(R"({"schema": 1,
    "python": {"version": "3.12.4", "implementation": "cpython", "release": "20240726", "flavor": "install_only",
               "archive_root": "python"},
    "targets": {"linux-x86_64": {"os": "linux", "arch": "x86_64", "triple": "x86_64-unknown-linux-gnu",
      "url": "https://example.invalid/20240726/cpython-3.12.4%2B20240726-x86_64-unknown-linux-gnu-install_only.tar.gz",
      "sha256": "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", "size": 10,
      "python_rel": "bin/python3", "enabled": false}}})");
}

}  // namespace

TEST_F(PrivatePython, ShippedLockIsValidAndOffersNothingByDefault) {
  Json lock = pp::load_lock(fs::path(QUORVEL_RESOURCES_DIR) / pp::LOCK_FILE_NAME);
  for (const auto& [name, t] : lock["targets"].items()) EXPECT_FALSE(t["enabled"].get<bool>()) << name;
  auto s = pp::source_for("linux-x86_64", lock);
  ASSERT_TRUE(s);
  // A valid source exists, but its target is not enabled and the switch variable is unset, so it
  // is not offered.
  EXPECT_FALSE(pp::offered(s));
  // The archive name holds the decoded plus sign while the mirror URL keeps the %2B, so the two
  // must not be derived from each other by plain copying.
  EXPECT_EQ(s->archive_name().find('+') != std::string::npos, true);
  ASSERT_EQ(s->mirrors.size(), 1u);
  EXPECT_NE(s->mirrors[0].find("%2B"), std::string::npos);
}

TEST_F(PrivatePython, BadLocksAreRefusedWhole) {
  struct Case {
    const char* what;
    std::function<void(Json&)> change;
  };
  const std::vector<Case> cases = {
      {"two-part version", [](Json& l) { l["python"]["version"] = "3.12"; }},
      {"upper-case digest",
       [](Json& l) { l["targets"]["linux-x86_64"]["sha256"] = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF"; }},
      {"size 0", [](Json& l) { l["targets"]["linux-x86_64"]["size"] = 0; }},
      {"plain http", [](Json& l) { l["targets"]["linux-x86_64"]["url"] = "http://example.invalid/x.tar.gz"; }},
      {"escaping interpreter", [](Json& l) { l["targets"]["linux-x86_64"]["python_rel"] = "../python"; }},
      {"url outside the release prefix with a mirror",
       [](Json& l) { l["python"]["mirrors"] = Json::array({Json{{"name", "m"}, {"base", "https://m.invalid/"}}}); }},
      {"key differs from os-arch", [](Json& l) { l["targets"]["linux-x86_64"]["arch"] = "arm64"; }},
      {"schema 2", [](Json& l) { l["schema"] = 2; }},
  };
  // The unchanged lock must pass first; otherwise the refusals below would prove nothing about the
  // single change in each case.
  EXPECT_TRUE(pp::source_for("linux-x86_64", good_lock()));
  for (const auto& c : cases) {
    // Each case starts from a fresh lock, so changes do not add up.
    Json l = good_lock();
    c.change(l);
    EXPECT_FALSE(pp::source_for("linux-x86_64", l)) << c.what;
  }
}

TEST_F(PrivatePython, SourceNamesAndSwitch) {
  Json l = good_lock();
  auto s = pp::source_for("linux-x86_64", l);
  ASSERT_TRUE(s);
  // The id is made of the implementation, the version and the first 12 digits of the SHA-256.
  EXPECT_EQ(s->id(), "cpython-3.12.4-0123456789ab");
  EXPECT_EQ(s->archive_name(), "cpython-3.12.4+20240726-x86_64-unknown-linux-gnu-install_only.tar.gz");
  EXPECT_EQ(s->payload()["source_host"], "example.invalid");
  // With the release prefix as the lock's, a mirror keeps the escape as written.
  auto settings = pp::download_settings();
  settings.release_prefix = "https://example.invalid/";
  pp::set_download_settings(settings);
  l["python"]["mirrors"] = Json::array({Json{{"name", "m"}, {"base", "https://m.invalid/pbs/"}}});
  s = pp::source_for("linux-x86_64", l);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->urls().size(), 2u);
  EXPECT_EQ(s->urls()[1],
            "https://m.invalid/pbs/20240726/cpython-3.12.4%2B20240726-x86_64-unknown-linux-gnu-install_only.tar.gz");
  // The target is switched off in the lock, so only the value 1 turns it on, with blanks around it
  // ignored. "yes" and the empty string leave the lock's decision in place.
  for (auto [value, want] : std::vector<std::pair<const char*, bool>>{{"1", true}, {" 1 ", true}, {"yes", false}, {"", false}}) {
    ::setenv("QUORVEL_PRIVATE_PYTHON", value, 1);
    EXPECT_EQ(pp::offered(s), want) << value;
  }
  l["targets"]["linux-x86_64"]["enabled"] = true;
  s = pp::source_for("linux-x86_64", l);
  ::setenv("QUORVEL_PRIVATE_PYTHON", "0", 1);
  // The value 0 overrides a target the lock enables.
  EXPECT_FALSE(pp::offered(s));
  ::setenv("QUORVEL_PRIVATE_PYTHON", "yes", 1);
  // An unknown value is no override, so this time the enabled target is offered.
  EXPECT_TRUE(pp::offered(s));
  EXPECT_FALSE(pp::offered(std::nullopt));
}

TEST_F(PrivatePython, HostileMembersAreRefusedBeforeAnythingIsWritten) {
  auto s = pp::source_for("linux-x86_64", good_lock());
  ASSERT_TRUE(s);
  const Json ok_dir = Json::array({"python", "dir", "", 0755});
  struct Case {
    Json member;
    std::string message;
  };
  // Each message belongs to one check, so the text shows which rule refused the member. "C:x" is
  // caught by the colon in its first segment, and python/../x by its "..", although its first
  // segment is the expected root.
  const std::vector<Case> cases = {
      {Json::array({"/etc/x", "file", "x", 0644}), "归档成员是绝对路径"},
      {Json::array({"python/../x", "file", "x", 0644}), "归档成员越界"},
      {Json::array({"C:x", "file", "x", 0644}), "归档成员是绝对路径"},
      {Json::array({"other/x", "file", "x", 0644}), "归档成员不在预期的顶层目录下"},
      {Json::array({"python/h", "hardlink", "python/a", 0644}), "归档里有非常规成员"},
      {Json::array({"python/null", "device", "", 0644}), "归档里有非常规成员"},
      {Json::array({"python/pipe", "fifo", "", 0644}), "归档里有非常规成员"},
      {Json::array({"python/lib/x", "symlink", "../../../x", 0777}), "归档里的软链接指向目录之外"},
      {Json::array({"python/lib/y", "symlink", "/etc/passwd", 0777}), "归档里的软链接指向目录之外"},
      {Json::array({"python/lib/z", "symlink", "..\\x", 0777}), "归档里的软链接目标不是 POSIX 相对路径"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The hostile member comes last: the files before it are never written.
    const fs::path archive = make_archive(root_ / ("bad" + std::to_string(n++) + ".tar.gz"),
                                          Json::array({ok_dir, Json::array({"python/a", "file", "a", 0644}), c.member}));
    // `n` has already been raised, so archive bad0 goes with folder staging1. Each case gets an
    // empty folder of its own.
    const fs::path staging = root_ / ("staging" + std::to_string(n));
    fs::create_directories(staging);
    try {
      pp::extract(archive, staging, *s);
      ADD_FAILURE() << c.member.dump() << " was extracted";
    } catch (const pp::ProvisionError& e) {
      EXPECT_EQ(e.code(), pp::CODE_INVALID_ARCHIVE);
      EXPECT_EQ(e.message(), c.message) << c.member.dump();
      EXPECT_EQ(e.detail()["member"], c.member[0]);
    }
    // An empty folder shows that the first pass refused the archive before the second one wrote
    // the harmless members in front.
    EXPECT_TRUE(names_in(staging).empty()) << c.member.dump();
  }
}

TEST_F(PrivatePython, ExtractionClearsSpecialBitsAndKeepsInnerLinks) {
  auto s = pp::source_for("linux-x86_64", good_lock());
  const fs::path archive = make_archive(root_ / "good.tar.gz", runnable_members());
  // The staging folder lies under the private root because extract refuses a result anywhere else.
  const fs::path staging = pp::runtimes_dir() / ".staging-test";
  fs::create_directories(staging);
  const fs::path top = pp::extract(archive, staging, *s);
  // The returned path is built on the resolved staging folder, so the expected value is resolved
  // too.
  EXPECT_EQ(top, fs::canonical(staging) / "python");
  struct stat st {};
  ASSERT_EQ(::stat((top / "bin" / "python3.11").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);  // set-user-id gone
  ASSERT_EQ(::stat((top / "lib" / "notes.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);  // group and other write gone
  // The link keeps its relative target as written, so it stays valid when the tree is moved to its
  // final place.
  EXPECT_EQ(fs::read_symlink(top / "bin" / "python3"), "python3.11");
  // An archive without its top folder names the root it misses.
  const fs::path no_root = make_archive(root_ / "noroot.tar.gz", Json::array());
  const fs::path staging2 = pp::runtimes_dir() / ".staging-test2";
  fs::create_directories(staging2);
  try {
    pp::extract(no_root, staging2, *s);
    ADD_FAILURE();
  } catch (const pp::ProvisionError& e) {
    EXPECT_EQ(e.message(), "归档里没有预期的顶层目录");
    EXPECT_EQ(e.detail()["root"], "python");
  }
}

TEST_F(PrivatePython, DownloadProvisionsOnceAndRecordsItsOrigin) {
  start_server();
  const fs::path archive = make_archive(serve_ / "cpython.tar.gz", runnable_members());
  auto s = source_of(lock_for(archive, "/files/cpython.tar.gz"));
  ASSERT_TRUE(s);
  // A PYTHONHOME of the user's shell would stop a real runtime: it never
  // reaches the first launch.
  ::setenv("PYTHONHOME", "/nonexistent", 1);
  std::vector<std::string> stages;
  pp::ProvisionOptions o;
  o.progress = [&](const std::string& stage, int64_t, int64_t total) {
    // Progress is reported many times within a stage, so repeats in a row are dropped and just the
    // order of the stages remains.
    if (stages.empty() || stages.back() != stage) stages.push_back(stage);
    // The total is the lock's size in each stage, not just while downloading, so a caller can show
    // one scale throughout.
    EXPECT_EQ(total, s->size);
  };
  const fs::path python = pp::provision(s, o);
  EXPECT_EQ(python, pp::runtimes_dir() / s->id() / "bin" / "python3");
  EXPECT_EQ(stages, (std::vector<std::string>{"downloading", "verifying", "extracting", "launching", "committed"}));
  Json rec = pp::read_ledger()["runtimes"][s->id()];
  EXPECT_EQ(rec["origin"], "download");
  // The ledger keeps the bare host, without port or path.
  EXPECT_EQ(rec["downloaded_from"], "127.0.0.1");
  EXPECT_EQ(rec["reported_version"], version_);
  EXPECT_TRUE(fs::is_regular_file(pp::archive_path(*s)));
  // Only the finished runtime is left, so the staging folder is gone as well.
  EXPECT_EQ(names_in(pp::runtimes_dir()), std::vector<std::string>{s->id()});
  // Present now: no network, no child process.
  const size_t seen = requests().size();
  const std::string launched = read_text(marker_);
  EXPECT_EQ(pp::provision(s), python);
  EXPECT_EQ(requests().size(), seen);
  // The marker would have gained a line if the interpreter had been started again.
  EXPECT_EQ(read_text(marker_), launched);
  Json st = pp::status(s);
  EXPECT_TRUE(st["provisioned"].get<bool>());
  // The archive file is still in the downloads folder, as checked above, but with the runtime
  // present it is not reported as cached.
  EXPECT_FALSE(st["cached"].get<bool>());
  EXPECT_FALSE(pp::offer_payload(s));
  EXPECT_EQ((*pp::present_payload(s))["download_bytes"], 0);
  // Gone from disk: the verified cache serves the next provisioning offline.
  fs::remove_all(pp::runtimes_dir() / s->id());
  // With the runtime gone and the archive kept, the offer names the cache as the origin, and the
  // unchanged request count below confirms that nothing was fetched.
  EXPECT_EQ((*pp::offer_payload(s))["origin"], "cached");
  EXPECT_EQ(pp::provision(s), python);
  EXPECT_EQ(requests().size(), seen);
  EXPECT_EQ(pp::read_ledger()["runtimes"][s->id()]["origin"], "cached");
}

TEST_F(PrivatePython, DigestMismatchRunsNothingAndTriesNoMirror) {
  start_server();
  const fs::path archive = make_archive(serve_ / "cpython.tar.gz", runnable_members());
  Json lock = lock_for(archive, "/rel/20990101/cpython.tar.gz", true);
  // Well-formed but wrong, so the lock itself is accepted and the mismatch shows up only after a
  // complete download.
  lock["targets"][*pp::host_target()]["sha256"] = std::string(64, 'a');
  auto s = source_of(lock);
  ASSERT_TRUE(s);
  Json detail;
  EXPECT_EQ(provision_code(s, {}, &detail), pp::CODE_HASH_MISMATCH);
  EXPECT_EQ(detail["expected"], std::string(64, 'a'));
  EXPECT_EQ(detail["got"], pp::hash_file(archive)->first);
  // The lock has a mirror, yet one request is all there is: a wrong digest ends the download
  // instead of moving on to the next source.
  EXPECT_EQ(requests(), std::vector<std::string>{"/rel/20990101/cpython.tar.gz"});
  // No marker means that the interpreter from the refused archive was not started.
  EXPECT_FALSE(fs::exists(marker_));
  EXPECT_TRUE(names_in(pp::runtimes_dir()).empty());
  EXPECT_TRUE(names_in(pp::downloads_dir()).empty());
  EXPECT_FALSE(pp::read_ledger()["runtimes"].contains(s->id()));
}

TEST_F(PrivatePython, NotFoundEverywhereIsSourceUnavailable) {
  start_server();
  // Built outside the served folder, so the first URL answers 404 just like the mirror. The file
  // is needed only for the digest and size in the lock.
  const fs::path archive = make_archive(root_ / "cpython.tar.gz", runnable_members());
  auto s = source_of(lock_for(archive, "/rel/20990101/cpython.tar.gz", true));
  ASSERT_TRUE(s);
  ASSERT_EQ(s->urls().size(), 2u);
  Json detail;
  EXPECT_EQ(provision_code(s, {}, &detail), pp::CODE_SOURCE_UNAVAILABLE);
  // Both turns ended in an HTTP status, which is the condition for this code; the detail carries
  // the last status seen.
  EXPECT_EQ(detail["status"], 404);
  // One turn per source: an error status is not retried on the same source.
  EXPECT_EQ(requests(), (std::vector<std::string>{"/rel/20990101/cpython.tar.gz", "/gone/20990101/cpython.tar.gz"}));
  EXPECT_TRUE(names_in(pp::downloads_dir()).empty());
}

TEST_F(PrivatePython, UntrustedServerIsTls) {
  start_server();
  const fs::path archive = make_archive(serve_ / "cpython.tar.gz", runnable_members());
  auto s = source_of(lock_for(archive, "/files/cpython.tar.gz"));
  auto settings = pp::download_settings();
  settings.ca_file.clear();  // the system store does not know the test authority
  pp::set_download_settings(settings);
  EXPECT_EQ(provision_code(s), pp::CODE_TLS);
  // The handshake fails before a request is sent, so the server's log stays empty.
  EXPECT_TRUE(requests().empty());
}

TEST_F(PrivatePython, LowDiskIsRefusedBeforeTheDownload) {
  start_server();
  const fs::path archive = make_archive(serve_ / "cpython.tar.gz", runnable_members());
  Json lock = lock_for(archive, "/files/cpython.tar.gz");
  // 2 to the power of 52 bytes is more than the test machine's disk can offer, while the sum below
  // still fits into 64 bits.
  lock["targets"][*pp::host_target()]["size"] = int64_t(1) << 52;
  Json detail;
  EXPECT_EQ(provision_code(source_of(lock), {}, &detail), pp::CODE_DISK_LOW);
  // The space asked for is five times the archive's size plus 64 MiB: 4503599627370496 * 5 +
  // 67108864 = 22517998203961344.
  EXPECT_EQ(detail["need_bytes"], (int64_t(1) << 52) * 5 + 67108864);
  EXPECT_TRUE(detail["free_bytes"].is_number_integer());
  EXPECT_TRUE(requests().empty());
}

TEST_F(PrivatePython, WrongReportedVersionCommitsNothing) {
  start_server();
  const fs::path archive = make_archive(serve_ / "cpython.tar.gz", runnable_members());
  Json lock = lock_for(archive, "/files/cpython.tar.gz");
  // Digest and size still match the archive, so download and unpacking succeed and the version
  // check of the first launch is what fails.
  lock["python"]["version"] = "3.99.1";
  Json detail;
  EXPECT_EQ(provision_code(source_of(lock), {}, &detail), pp::CODE_LAUNCH_FAILED);
  EXPECT_EQ(detail["expected"], "3.99.1");
  EXPECT_EQ(detail["got"], version_);
  // The failure comes after unpacking, so this also shows that the staging folder was removed and
  // nothing was moved to its final name.
  EXPECT_TRUE(names_in(pp::runtimes_dir()).empty());
  EXPECT_TRUE(pp::read_ledger()["runtimes"].empty());
}

TEST_F(PrivatePython, OneCallerCancelsTheOtherGetsTheRuntime) {
  start_server();
  // About 1 MiB served in 16 KiB pieces every 0.1 s: several seconds.
  std::string noise = quorvel::core::random_hex(300000);
  Json members = runnable_members();
  members.push_back(Json::array({"python/lib/noise.bin", "file", noise, 0644}));
  const fs::path archive = make_archive(serve_ / "cpython.tar.gz", members);
  auto s = source_of(lock_for(archive, "/slow/cpython.tar.gz"));
  ASSERT_TRUE(s);
  std::atomic<bool> cancel_first{false};
  std::atomic<int64_t> bytes{0};
  std::string first, second;
  std::thread a([&] {
    pp::ProvisionOptions o;
    o.cancelled = [&] { return cancel_first.load(); };
    // Runs on another thread than the waiting loop below, hence the atomic. The first report has 0
    // bytes done, so a value other than 0 means that data is flowing.
    o.progress = [&](const std::string&, int64_t done, int64_t) { bytes = done; };
    first = provision_code(s, o);
  });
  std::thread b([&] { second = provision_code(s); });
  while (bytes.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Cancels only after bytes have arrived, so the first caller leaves a running download and not
  // one that has yet to begin.
  cancel_first = true;
  a.join();
  b.join();
  EXPECT_EQ(first, pp::CODE_CANCELLED);
  EXPECT_EQ(second, "ok");
  // One request for two callers shows that they shared a single download, and that the
  // cancellation neither stopped nor restarted it.
  EXPECT_EQ(requests().size(), 1u);
  EXPECT_TRUE(pp::python_of(s));
}

TEST_F(PrivatePython, AllCallersCancellingStopsTheDownload) {
  start_server();
  std::string noise = quorvel::core::random_hex(300000);
  Json members = runnable_members();
  members.push_back(Json::array({"python/lib/noise.bin", "file", noise, 0644}));
  const fs::path archive = make_archive(serve_ / "cpython.tar.gz", members);
  auto s = source_of(lock_for(archive, "/slow/cpython.tar.gz"));
  std::atomic<bool> cancel{false};
  std::atomic<int64_t> bytes{0};
  pp::ProvisionOptions o;
  o.cancelled = [&] { return cancel.load(); };
  o.progress = [&](const std::string&, int64_t done, int64_t) { bytes = done; };
  std::string got;
  std::thread a([&] { got = provision_code(s, o); });
  while (bytes.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  cancel = true;
  a.join();
  // The caller gets its answer without waiting for the clean-up, which is why the folder is polled
  // below, for up to 100 * 100 ms, or about 10 s.
  EXPECT_EQ(got, pp::CODE_CANCELLED);
  // The provisioning thread notices the abort at its next piece and leaves
  // no partial file behind.
  for (int i = 0; i < 100 && !names_in(pp::downloads_dir()).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(names_in(pp::downloads_dir()).empty());
  // The download was the only way to a runtime here, so none may exist after the abort.
  EXPECT_FALSE(pp::python_of(s));
}

TEST_F(PrivatePython, LeftoversOfGoneProcessesAreReaped) {
  start_server();
  const fs::path archive = make_archive(serve_ / "cpython.tar.gz", runnable_members());
  auto s = source_of(lock_for(archive, "/files/cpython.tar.gz"));
  // A staging folder of a process that has ended, and one of a live one.
  quorvel::core::SpawnOptions o;
  o.argv = {"/bin/true"};
  auto gone = quorvel::core::Process::spawn(o);
  const long dead_pid = gone.pid();
  // Waiting collects the ended child. Without it the process would remain as a zombie and its id
  // would still count as existing.
  gone.wait();
  const fs::path dead = pp::runtimes_dir() / (".staging-" + s->id() + "-" + std::to_string(dead_pid));
  // Process 1 exists for as long as the system runs, so this folder belongs to a live process.
  const fs::path live = pp::runtimes_dir() / (".staging-" + s->id() + "-1");
  fs::create_directories(dead / "python");
  fs::create_directories(live);
  fs::create_directories(pp::downloads_dir());
  // Both parts name process 1, so the process id cannot tell them apart. The age does: one is set
  // back by 2 hours, the other is new.
  const fs::path old_part = pp::downloads_dir() / "x.tar.gz.1-deadbeef.part";
  const fs::path new_part = pp::downloads_dir() / "y.tar.gz.1-deadbeef.part";
  std::ofstream(old_part) << "x";
  std::ofstream(new_part) << "y";
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(2);
  fs::last_write_time(old_part, old_time);
  // The clean-up is a side effect of a normal provisioning, so a successful run has to come before
  // the checks.
  ASSERT_EQ(provision_code(s), "ok");
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_FALSE(fs::exists(old_part));
  EXPECT_TRUE(fs::exists(new_part));
}

TEST_F(PrivatePython, LedgerOfAnotherSchemaIsLeftAlone) {
  start_server();
  const fs::path archive = make_archive(serve_ / "cpython.tar.gz", runnable_members());
  auto s = source_of(lock_for(archive, "/files/cpython.tar.gz"));
  fs::create_directories(pp::root_dir());
  const std::string later = R"({"schema": 2, "runtimes": {"cpython-9.9.9-aaaaaaaaaaaa": {"origin": "download"}}})";
  std::ofstream(pp::ledger_path()) << later;
  // Entries under an unknown schema are not interpreted; the ledger reads as empty.
  EXPECT_TRUE(pp::read_ledger()["runtimes"].empty());
  EXPECT_EQ(provision_code(s), "ok");
  // The runtime is still provisioned, but the file keeps its bytes, so the run adds no record of
  // its own to it.
  EXPECT_EQ(read_text(pp::ledger_path()), later);
}

TEST_F(PrivatePython, RetirementKeepsTheCurrentAndWhatIsInUse) {
  auto s = pp::source_for("linux-x86_64", good_lock());
  // The third name is the id of the good lock's source, which makes it the current runtime. The
  // other two are older ones that may go.
  for (const char* id : {"cpython-3.11.0-aaaaaaaaaaaa", "cpython-3.11.1-bbbbbbbbbbbb", "cpython-3.12.4-0123456789ab"})
    fs::create_directories(pp::runtimes_dir() / id / "bin");
  fs::create_directories(pp::runtimes_dir() / ".staging-x-1");
  std::vector<std::string> asked;
  auto removed = pp::retire_unused(
      [&](const std::string& id, const fs::path&) {
        asked.push_back(id);
        // The callback answers whether a runtime is in use. An exception means that it cannot
        // tell, and the folder is then kept as if it were in use.
        if (id == "cpython-3.11.1-bbbbbbbbbbbb") throw std::runtime_error("cannot tell");
        return false;
      },
      s);
  EXPECT_EQ(removed, std::vector<std::string>{"cpython-3.11.0-aaaaaaaaaaaa"});
  // The current runtime and the staging folder are not even asked about.
  EXPECT_EQ(asked, (std::vector<std::string>{"cpython-3.11.0-aaaaaaaaaaaa", "cpython-3.11.1-bbbbbbbbbbbb"}));
  EXPECT_EQ(names_in(pp::runtimes_dir()),
            (std::vector<std::string>{".staging-x-1", "cpython-3.11.1-bbbbbbbbbbbb", "cpython-3.12.4-0123456789ab"}));
}

TEST_F(PrivatePython, SlowFirstSourceIsLeftForTheNextAndRetriedLast) {
  start_server();
  auto settings = pp::download_settings();
  // The prefix has to cover the slow path, because the mirror's URL is made from what follows it:
  // "20990101/cpython.tar.gz" behind /gone/.
  settings.release_prefix = base_url() + "/slow/";
  pp::set_download_settings(settings);
  // About 1 MiB at 160 KiB/s: after 1 s the rest would need more than 2 s.
  Json members = runnable_members();
  members.push_back(Json::array({"python/lib/noise.bin", "file", quorvel::core::random_hex(1000000), 0644}));
  const fs::path archive = make_archive(serve_ / "cpython.tar.gz", members);
  auto s = source_of(lock_for(archive, "/slow/20990101/cpython.tar.gz", true));
  ASSERT_TRUE(s);
  EXPECT_EQ(provision_code(s), "ok");
  // The slow source is left, the mirror answers 404, and the slow source is then read to its end,
  // because the speed rule no longer applies to a retry.
  EXPECT_EQ(requests(), (std::vector<std::string>{"/slow/20990101/cpython.tar.gz", "/gone/20990101/cpython.tar.gz",
                                                  "/slow/20990101/cpython.tar.gz"}));
}

TEST_F(PrivatePython, RefusedConnectionsAreOfflineAfterOneRetry) {
  start_server();
  const fs::path archive = make_archive(root_ / "cpython.tar.gz", runnable_members());
  Json lock = lock_for(archive, "/files/cpython.tar.gz");
  // Nothing is expected to listen on port 1, so the connection is refused. Without an HTTP status
  // or a certificate failure, the result is "offline".
  lock["targets"][*pp::host_target()]["url"] = "https://127.0.0.1:1/cpython.tar.gz";
  auto s = source_of(lock);
  try {
    pp::provision(s);
    ADD_FAILURE();
  } catch (const pp::ProvisionError& e) {
    EXPECT_EQ(e.code(), pp::CODE_OFFLINE);
    EXPECT_TRUE(quorvel::core::starts_with(e.message(), "下载失败: ")) << e.message();
  }
  EXPECT_TRUE(names_in(pp::downloads_dir()).empty());
}

TEST_F(PrivatePython, ShippedArchiveServesOfflineAndAChangedOneIsSkipped) {
  start_server();
  const fs::path archive = make_archive(serve_ / "cpython.tar.gz", runnable_members());
  auto s = source_of(lock_for(archive, "/files/cpython.tar.gz"));
  const fs::path bundle = root_ / "bundle";
  fs::create_directories(bundle);
  ::setenv("QUORVEL_PRIVATE_PYTHON_BUNDLE", bundle.c_str(), 1);
  // Other bytes under the archive's name: skipped, left in place, downloaded instead.
  std::ofstream(bundle / s->archive_name()) << "not the archive";
  // The name alone does not make the file count as shipped; its bytes must match the lock.
  EXPECT_EQ(pp::archive_origin(*s), "download");
  EXPECT_EQ(provision_code(s), "ok");
  EXPECT_EQ(pp::read_ledger()["runtimes"][s->id()]["origin"], "download");
  EXPECT_TRUE(fs::exists(bundle / s->archive_name()));
  fs::remove_all(pp::runtimes_dir() / s->id());
  // The cached archive has to go together with the runtime, or the next run would take it instead
  // of the shipped one.
  fs::remove(pp::archive_path(*s));
  fs::copy_file(archive, bundle / s->archive_name(), fs::copy_options::overwrite_existing);
  const size_t seen = requests().size();
  EXPECT_EQ((*pp::offer_payload(s))["network_required"], false);
  EXPECT_EQ(provision_code(s), "ok");
  // The count has not moved since the real archive was put in the bundle folder, so this
  // provisioning needed no network.
  EXPECT_EQ(requests().size(), seen);
  EXPECT_EQ(pp::read_ledger()["runtimes"][s->id()]["origin"], "bundled");
  EXPECT_TRUE(names_in(pp::downloads_dir()).empty()) << "the shipped archive is never copied into downloads";
}

TEST_F(PrivatePython, ThePlannedOriginMustStillHold) {
  start_server();
  const fs::path archive = make_archive(serve_ / "cpython.tar.gz", runnable_members());
  auto s = source_of(lock_for(archive, "/files/cpython.tar.gz"));
  pp::ProvisionOptions present;
  present.required_origin = "present";
  // A caller who was shown "present" is refused when no runtime exists, instead of being given one
  // by other means.
  EXPECT_EQ(provision_code(s, present), pp::CODE_SOURCE_CHANGED);
  pp::ProvisionOptions cached;
  cached.required_origin = "cached";
  EXPECT_EQ(provision_code(s, cached), pp::CODE_SOURCE_CHANGED);
  EXPECT_TRUE(requests().empty()) << "a plan never turns into a download";
  // A run without a required origin may download. It leaves both a runtime and a verified cache
  // for the next steps.
  ASSERT_EQ(provision_code(s), "ok");
  fs::remove_all(pp::runtimes_dir() / s->id());
  // A verified cache appeared after a plan that showed a download.
  pp::ProvisionOptions download;
  download.required_origin = "download";
  // The rule works in the other direction too: the cache would be the cheaper way, but it is not
  // what the plan showed, so the run stops.
  EXPECT_EQ(provision_code(s, download), pp::CODE_SOURCE_CHANGED);
  // A cache with other bytes is deleted and the download follows.
  std::ofstream(pp::archive_path(*s), std::ios::trunc) << "stale";
  // With wrong bytes in the cache, a download is again the true origin, so the same plan now goes
  // through.
  EXPECT_EQ(provision_code(s, download), "ok");
}

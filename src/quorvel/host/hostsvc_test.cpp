// Housekeeping, launch hints, credential files and the logging set-up.
#include "core/atomicio.h"
#include "core/log.h"
#include "quorvel/http/credentials.h"
#include "quorvel/host/housekeeping.h"
#include "quorvel/host/launchhints.h"
#include "quorvel/diag/diagnostics.h"
#include "quorvel/host/logging.h"
#include "quorvel/base/testenv.h"
#include "quorvel/base/logsafe.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <utime.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>

using namespace quorvel;
namespace fs = std::filesystem;

namespace {

// Sets both times of a path to the given number of seconds ago, so a larger number means an older
// entry. Call it after the last write to the path: writing a file, or creating an entry inside a
// folder, moves its modification time back to now. The path must exist, since the result of utime
// is not checked.
void age(const fs::path& p, int seconds) {
  struct utimbuf t;
  t.actime = t.modtime = ::time(nullptr) - seconds;
  ::utime(p.c_str(), &t);
}

// The tests below that touch the disk work under root_ and data_ from this base; those that only
// format text use plain TEST.
class HostSvc : public quorvel::testing::TempFolders {};

}  // namespace

TEST_F(HostSvc, RenderCachePrunesOldestTopLevelPngsOnly) {
  fs::path cache = root_ / "cache";
  fs::create_directories(cache / "engine");
  // Four files of 100 bytes, p0 the oldest at 100 seconds and p3 the newest at 97.
  for (int i = 0; i < 4; ++i) {
    atomicio::write_bytes(cache / ("p" + std::to_string(i) + ".png"), std::string(100, 'x'));
    age(cache / ("p" + std::to_string(i) + ".png"), 100 - i);
  }
  // Each of these is larger than the limit used below. If either counted towards the total, more
  // than two PNGs would have to go.
  atomicio::write_bytes(cache / "engine" / "deep.png", std::string(1000, 'x'));
  atomicio::write_bytes(cache / "app.log", std::string(1000, 'x'));
  // 400 bytes against a limit of 250: removing p0 leaves 300, removing p1 leaves 200, and pruning
  // stops there.
  EXPECT_EQ(housekeeping::prune_render_cache(cache, 250), 2);
  EXPECT_FALSE(fs::exists(cache / "p0.png"));
  EXPECT_FALSE(fs::exists(cache / "p1.png"));
  EXPECT_TRUE(fs::exists(cache / "p3.png"));
  // A limit of zero means keep nothing, not unlimited: the two remaining PNGs go, while the
  // subfolder and the log stay.
  EXPECT_EQ(housekeeping::prune_render_cache(cache, 0), 2);
  EXPECT_TRUE(fs::exists(cache / "engine" / "deep.png"));
  EXPECT_TRUE(fs::exists(cache / "app.log"));
}

// A backup root may be any folder of the user's: only folders named as the
// write-back names its backups are ever deleted.
TEST_F(HostSvc, BackupPruningTouchesOnlyBackupFolders) {
  fs::path root = root_ / "backups";
  // Names run from 0131_080000 to 0131_080024, with ages falling from 1000 to 976 seconds, so name
  // order and age order agree.
  for (int i = 0; i < 25; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "0131_08%04d", i);
    fs::create_directories(root / name);
    age(root / name, 1000 - i);
  }
  // The same name with a numeric suffix still counts as a backup. At 2000 seconds it is the oldest
  // of the 26.
  fs::create_directories(root / "0131_080000-2");
  age(root / "0131_080000-2", 2000);
  fs::create_directories(root / "My Thesis");
  age(root / "My Thesis", 5000);
  // A near miss: it starts with four digits and an underscore like a backup, but the rest does not
  // fit. Both foreign folders are older than every backup, so a prune by age alone would take them
  // first.
  fs::create_directories(root / "2024_report");
  age(root / "2024_report", 5000);
  // 26 backups with 20 to keep: the suffixed folder goes first, then 0131_080000 to 0131_080004,
  // which makes 0131_080005 the oldest survivor.
  EXPECT_EQ(housekeeping::prune_backups(root, 20), 6);
  EXPECT_TRUE(fs::exists(root / "My Thesis"));
  EXPECT_TRUE(fs::exists(root / "2024_report"));
  EXPECT_FALSE(fs::exists(root / "0131_080000-2"));
  EXPECT_FALSE(fs::exists(root / "0131_080004"));
  EXPECT_TRUE(fs::exists(root / "0131_080005"));
  // A second run with the same limit finds nothing more to remove; a limit of 0 then takes all 20
  // that are left.
  EXPECT_EQ(housekeeping::prune_backups(root, 20), 0);
  EXPECT_EQ(housekeeping::prune_backups(root, 0), 20);
  EXPECT_TRUE(fs::exists(root / "My Thesis"));
  // A root that does not exist yields 0 rather than an exception.
  EXPECT_EQ(housekeeping::prune_backups(root_ / "nothing"), 0);
}

TEST_F(HostSvc, FolderCachePruningRespectsExemptions) {
  fs::path dir = root_ / "engine";
  for (int i = 0; i < 5; ++i) {
    fs::create_directories(dir / std::to_string(i));
    atomicio::write_bytes(dir / std::to_string(i) / "f", std::string(100, 'x'));
    // Aging comes after the write because creating f inside the folder renews the folder's own
    // time.
    age(dir / std::to_string(i), 100 - i);
  }
  // The byte limit is far out of reach here, so only the count of 2 acts. The exempt folder is
  // kept though it is the oldest, yet it uses one of the two places: 1, 2 and 3 go, 0 and 4 stay.
  // Were it not counted, only two folders would be removed.
  int n = housekeeping::prune_folders(dir, 1 << 30, 2, [](const fs::path& p) { return p.filename() == "0"; });
  EXPECT_EQ(n, 3);
  EXPECT_TRUE(fs::exists(dir / "0"));
  EXPECT_TRUE(fs::exists(dir / "4"));
  // Now the count is out of reach and the bytes decide: two folders of 100 bytes exceed 150, and
  // removing one is enough.
  EXPECT_EQ(housekeeping::prune_folders(dir, 150, 10), 1);
}

TEST(LaunchHints, SshAndDisplays) {
  // The variable holds client address, client port, server address and server port. The command
  // needs the last two, because the user's machine connects back to the server.
  core::Environment ssh{{"SSH_CONNECTION", "1.2.3.4 5555 10.0.0.1 2222"}};
  EXPECT_EQ(launchhints::ssh_forward_command(5089, ssh, std::string("ann")),
            "ssh -N -L 5089:127.0.0.1:5089 -p 2222 ann@10.0.0.1");
  // Port 22 is the default of ssh, so the -p option is left out.
  core::Environment ssh22{{"SSH_CONNECTION", "1.2.3.4 5555 10.0.0.1 22"}};
  EXPECT_EQ(launchhints::ssh_forward_command(5089, ssh22, std::string("ann")),
            "ssh -N -L 5089:127.0.0.1:5089 ann@10.0.0.1");
  // With the server half missing and no user name, the command is still printed, with placeholders
  // for the reader to fill in.
  core::Environment odd{{"SSH_CONNECTION", "1.2.3.4 5555"}};
  EXPECT_EQ(launchhints::ssh_forward_command(1, odd, std::nullopt), "ssh -N -L 1:127.0.0.1:1 <用户名>@<这台服务器的地址>");
  EXPECT_NE(launchhints::ssh_host_hint(5089, ssh, std::string("ann")).find("把命令里的 ann@10.0.0.1 换成"),
            std::string::npos);
  EXPECT_FALSE(launchhints::can_open_browser({}, "linux"));
  EXPECT_TRUE(launchhints::can_open_browser({{"DISPLAY", ":0"}}, "linux"));
  // An SSH session outweighs DISPLAY: a browser opened there would not be in front of the user.
  EXPECT_FALSE(launchhints::can_open_browser({{"DISPLAY", ":0"}, {"SSH_TTY", "/dev/pts/1"}}, "linux"));
  // The display variable is only asked for on Linux; darwin passes with an empty environment.
  EXPECT_TRUE(launchhints::can_open_browser({}, "darwin"));
  std::string banner = launchhints::ready_banner("http://127.0.0.1:5089/#dnonce=x", 5089, false, {}, "linux", std::string("u"));
  // The link must stand alone on its line so that it can be copied whole.
  EXPECT_NE(banner.find("\n    http://127.0.0.1:5089/#dnonce=x\n"), std::string::npos);
  // Taking the text after the last newline also proves that the banner does not end in one;
  // otherwise this would be empty.
  EXPECT_EQ(banner.substr(banner.rfind('\n') + 1), "  按 Ctrl+C 停止 Quorvel。");
}

TEST_F(HostSvc, CredentialFilesPermissionsDiscoveryAndPruning) {
  auto secret_path = credentials::publish_secret(5100, "s3cret");
  struct stat st;
  ASSERT_EQ(stat(secret_path.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: owner only for the file, and
  // likewise for its folder below.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(credentials::session_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(credentials::read_secret(5100), "s3cret");
  EXPECT_EQ(credentials::auth_headers(5100).at("X-Quorvel-Auth"), "s3cret");
  EXPECT_FALSE(credentials::read_secret(5101));
  credentials::publish_status_token(5200, "tok");
  // A status file of a dead process, one with another scope, a link.
  pid_t dead = fork();
  // The child leaves through _exit so that it neither flushes the parent's copied output buffers
  // nor runs its exit handlers.
  if (dead == 0) _exit(0);
  // Reaping is what frees the pid: until then the exited child remains as a zombie and its pid
  // still looks taken.
  waitpid(dead, nullptr, 0);
  fs::path dir = credentials::session_dir();
  atomicio::write_bytes(dir / "handoff-status-5201.json",
                        core::dump_json(core::Json{{"port", 5201}, {"pid", dead}, {"token", "t"}, {"scope", "handoff_render_status"}}));
  atomicio::write_bytes(dir / "handoff-status-5202.json",
                        core::dump_json(core::Json{{"port", 5202}, {"token", "t"}, {"scope", "other"}}));
  // The file name carries a plausible port, but the port inside is 0.
  atomicio::write_bytes(dir / "handoff-status-5203.json",
                        core::dump_json(core::Json{{"port", 0}, {"token", "t"}, {"scope", "handoff_render_status"}}));
  // The link leads to the one valid file, so following it would report port 5200 twice.
  fs::create_symlink(dir / "handoff-status-5200.json", dir / "handoff-status-5204.json");
  auto found = credentials::status_credentials();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], (std::pair<int, std::string>{5200, "tok"}));
  // A leftover temporary file never blocks the next publication.
  atomicio::write_bytes(dir / "port-5100.json.tmp", "junk");
  atomicio::write_bytes(dir / "port-9999.json", "{}");
  // The age is in seconds: 30 days (30 × 86400) plus 100 seconds.
  age(dir / "port-9999.json", 2592000 + 100);
  credentials::publish_secret(5100, "again");
  EXPECT_EQ(credentials::read_secret(5100), "again");
  EXPECT_FALSE(fs::exists(dir / "handoff-status-5201.json"));
  EXPECT_FALSE(fs::exists(dir / "port-9999.json"));
  credentials::remove_secret(5100);
  // Removing a secret that is already gone must be harmless.
  credentials::remove_secret(5100);
  EXPECT_FALSE(credentials::read_secret(5100));
}

TEST(Logging, RequestIdsAreMasked) {
  // Only the id segment is replaced; the method, the query and the protocol around it stay.
  EXPECT_EQ(logging::mask_ai_request_ids("GET /api/ai/requests/abc123?x=1 HTTP/1.1"),
            "GET /api/ai/requests/<rid>?x=1 HTTP/1.1");
  EXPECT_EQ(logging::mask_ai_request_ids("/api/ai/drafts/pending/zz/commit"), "/api/ai/drafts/pending/<rid>/commit");
  // A session id is not a request id, so this path passes unchanged.
  EXPECT_EQ(logging::mask_ai_request_ids("/api/ai/sessions/zz"), "/api/ai/sessions/zz");
}

TEST(Logging, DiagnosticsKeepTemplatesAndRules) {
  // Stands in for the route table: it gets method and path and answers with the route's template,
  // or nothing when no route fits. It tests the prefix only, so a path with a query matches too.
  auto rule = [](const std::string&, const std::string& p) -> std::optional<std::string> {
    if (p.rfind("/api/versions/", 0) == 0) return std::string("/api/versions/<doc_id>");
    return std::nullopt;
  };
  const diagnostics::ExportLogFormatter fmt(rule);
  log::Record access{log::Level::Info, "quorvel.access", "%s %s %s",
                     {logsafe::known("GET", logsafe::HTTP_METHODS), log::Arg("/api/versions/my-thesis"), log::Arg(200)},
                     "", 0};
  std::string line = fmt.format(access);
  EXPECT_NE(line.find("quorvel.access | GET /api/versions/<doc_id> 200"), std::string::npos) << line;
  log::Record queried{log::Level::Info, "quorvel.access", "%s %s %s",
                      {logsafe::known("GET", logsafe::HTTP_METHODS), log::Arg("/api/versions/my-thesis?name=secret"),
                       log::Arg(200)},
                      "", 0};
  // A method outside the known ones is hashed like any other text.
  log::Record odd{log::Level::Info, "quorvel.access", "%s %s %s",
                  {logsafe::known("BREW", logsafe::HTTP_METHODS), log::Arg("/nowhere"), log::Arg(404)}, "", 0};
  line = fmt.format(odd);
  EXPECT_EQ(line.find("BREW"), std::string::npos) << line;
  // With no template for the path, the line carries a route: marker in place of the path's text.
  EXPECT_NE(line.find("route:"), std::string::npos) << line;
  line = fmt.format(queried);
  EXPECT_NE(line.find("quorvel.access | GET /api/versions/<doc_id> 200"), std::string::npos) << line;
  // The template replaces the whole argument, so the query disappears along with the document's
  // name.
  EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  log::Record own{log::Level::Warning, "quorvel.pool", "worker %s died: %d", {log::Arg("/home/me/x.py"), log::Arg(3)}, "", 0};
  line = fmt.format(own);
  // An absolute path is kept wrapped in the file and reduced when a bundle reads it back.
  EXPECT_NE(line.find("worker \xE2\x9F\xA6/home/me/x.py\xE2\x9F\xA7"), std::string::npos) << line;
  EXPECT_NE(line.find("died: 3"), std::string::npos);
  // Text that is not a path is replaced by a str: marker, whereas the number 3 above was kept as
  // it is.
  log::Record named{log::Level::Warning, "quorvel.pool", "worker %s died", {log::Arg("my thesis")}, "", 0};
  EXPECT_NE(fmt.format(named).find("worker str:"), std::string::npos);
  // For a logger outside quorvel even the message template is withheld, since nothing vouches for
  // its wording.
  log::Record foreign{log::Level::Info, "urllib3", "connect %s", {log::Arg("x")}, "", 0};
  EXPECT_NE(fmt.format(foreign).find("urllib3 | …"), std::string::npos);
  log::Record r{log::Level::Info, "quorvel", "x", {}, "x", 1769846709.125};
  std::string head = log::format_line(r);
  // The date and hour depend on the local time zone, so only their shape is checked; the
  // milliseconds are fixed, as .125 must print as ,125.
  EXPECT_TRUE(std::regex_match(head, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,125 INFO quorvel: x)"))) << head;
}

TEST_F(HostSvc, SetupLoggingOnceWritesBothLogs) {
  logging::setup_logging();
  // The second call must add no further handlers; the count of three at the end would become six
  // if the diagnostics log were attached twice.
  logging::setup_logging();
  log::info("quorvel.test", "hello %s", "world");
  auto app = atomicio::read_file(data_ / "cache" / "app.log");
  EXPECT_NE(app.find("INFO quorvel.test: hello world"), std::string::npos);
  auto diag = atomicio::read_file(data_ / "cache" / "diagnostics.log");
  EXPECT_EQ(diag.find("world"), std::string::npos);
  EXPECT_NE(diag.find("quorvel.test | hello str:"), std::string::npos);
  // Job warnings written together: one line each in both logs.
  log::write_each(log::Level::Warning, "export", "export warning: %s",
                  {{log::Arg("t3: cjk_face 样")}, {log::Arg("t7: cjk_face 数")}, {log::Arg("t9: hidden")}});
  // The strings read earlier are snapshots, so both files are read again.
  app = atomicio::read_file(data_ / "cache" / "app.log");
  diag = atomicio::read_file(data_ / "cache" / "diagnostics.log");
  std::regex head(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} WARNING export: export warning: )");
  for (const char* w : {"t3: cjk_face 样", "t7: cjk_face 数", "t9: hidden"}) {
    auto at = app.find(w);
    ASSERT_NE(at, std::string::npos) << w;
    // Cuts out the whole line around the match. When no newline precedes it the line is the first
    // of the file and starts at 0.
    auto line_start = app.rfind('\n', at);
    std::string line = app.substr(line_start == std::string::npos ? 0 : line_start + 1,
                                  app.find('\n', at) - (line_start == std::string::npos ? 0 : line_start + 1));
    EXPECT_TRUE(std::regex_search(line, head)) << line;
    EXPECT_EQ(diag.find(w), std::string::npos) << "the diagnostics log keeps no argument text";
  }
  size_t kept = 0;
  // The newline in the pattern ensures that nothing follows the ellipsis; the logger is named
  // export, so its template is withheld as well.
  for (size_t at = diag.find("WARNING export | …\n"); at != std::string::npos; at = diag.find("WARNING export | …\n", at + 1))
    ++kept;
  EXPECT_EQ(kept, 3u) << diag;
  // Handlers outlive the test, so they are removed to keep later tests from writing into this
  // one's logs.
  log::clear_handlers();
}

// Lines written together land as the same lines, in the same files, as
// when each is written on its own, rotation included.
TEST_F(HostSvc, LinesWrittenTogetherRotateAsLinesWrittenOneByOne) {
  struct Case {
    const char* name;
    size_t max_bytes;
    int backups;
    size_t existing;  // bytes already in the log
    int lines;
    bool rotates;
  };
  const Case cases[] = {
      {"within the limit", 1000000, 3, 0, 5, false},
      {"rotates mid-way", 300, 3, 100, 12, true},
      {"rotates more than the backups", 120, 2, 0, 14, true},
      {"no backups", 200, 0, 150, 6, true},
  };
  // Maps each file name to its content, so comparing two maps checks the set of backups as well as
  // the text in them.
  auto files_of = [](const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out[e.path().filename().string()] = atomicio::read_file(e.path());
    return out;
  };
  // Leaves out the time, which would differ between the two runs.
  auto plain = [](const log::Record& r) { return r.logger + ": " + r.message; };
  for (const auto& c : cases) {
    fs::path one = root_ / c.name / "one", together = root_ / c.name / "together";
    std::map<std::string, std::map<std::string, std::string>> got;
    for (const auto& dir : {one, together}) {
      fs::create_directories(dir);
      // The newline is part of the count, so the file has exactly the stated size. The guard
      // matters because 0 - 1 would wrap around in size_t. It is written before the handler is
      // added, so that the handler meets an existing log.
      if (c.existing) atomicio::write_bytes(dir / "app.log", std::string(c.existing - 1, 'x') + "\n");
      // Detaches the previous folder's log; otherwise this run's lines would be added there too.
      log::clear_handlers();
      log::add_handler(log::rotating_file((dir / "app.log").string(), c.max_bytes, c.backups, plain));
      std::vector<std::vector<log::Arg>> each;
      // The dots vary the length by 0, 9, 18 or 27 bytes, so that rotation does not fall at a
      // regular line count.
      for (int i = 0; i < c.lines; ++i) each.push_back({log::Arg("line " + std::to_string(i) + std::string(i % 4 * 9, '.'))});
      if (dir == one) {
        for (auto& args : each) log::write(log::Level::Warning, "export", "warning: %s", args);
      } else {
        log::write_each(log::Level::Warning, "export", "warning: %s", each);
      }
      got[dir.filename().string()] = files_of(dir);
    }
    EXPECT_EQ(got["together"], got["one"]) << c.name;
    EXPECT_EQ(got["one"]["app.log"].find("warning: line 0\n") == std::string::npos, c.rotates) << c.name;
  }
  log::clear_handlers();
}

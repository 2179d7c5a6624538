#include "sidecar.h"
#include "testpaths.h"

#include "shellpaths.h"
#include "testsupport.h"

#include "core/atomicio.h"
#include "core/json.h"
#include "core/strutil.h"
#include "core/testtemp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

namespace quorvel::shell::sidecar {
namespace {

using testsupport::slurp;
using testsupport::write;

using core::Json;
using testsupport::runtime_dir;
using testsupport::ScopedEnv;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Signal 0 only tests whether the process exists. A process that has ended but was not yet reaped
// still counts as existing, so a true result also shows that the shell collected its child. EPERM
// means that a process is there.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

class FakeLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_dir();
    root = core::test_temp_dir("shell-launch");
    records = root / "rec";
    fs::create_directories(records);
    // This folder is not created here, so a launch has to make it itself, and its mode can be
    // checked afterwards.
    logs = root / "data" / "logs";
    set_env("QUORVEL_SIDECAR_EXE", QUORVEL_FAKE_ENGINE);
    // Cleared so that arguments set in the environment of the test run do not end up in the
    // command lines compared below.
    set_env("QUORVEL_SIDECAR_ARGS", std::nullopt);
    set_env("FAKE_ENGINE_DIR", records.string());
    set_env("FAKE_ENGINE_REPORT", "http://127.0.0.1:9/");
    options.log_dir = logs;
    options.nonce = std::string(64, 'a');
  }

  void TearDown() override { envs.clear(); }

  void set_env(const char* name, std::optional<std::string> value) { envs.set(name, std::move(value)); }
  void plan(const std::string& p) { set_env("FAKE_ENGINE_PLAN", p); }

  // Reads what the engine noted about the launch with this number, counted from 1 within the
  // test's own record folder.
  Json record(int launch = 1) {
    return core::parse_json(slurp(records / ("launch-" + std::to_string(launch) + ".json")));
  }

  // Launches and expects success. On a failure it records the code and message and returns null,
  // so callers assert the pointer before using it.
  std::unique_ptr<EngineProcess> ready() {
    LaunchResult r = launch_sidecar(options);
    if (auto* f = std::get_if<StartupFailure>(&r)) {
      ADD_FAILURE() << f->code << ": " << f->message;
      return nullptr;
    }
    return std::move(std::get<std::unique_ptr<EngineProcess>>(r));
  }

  StartupFailure failed() {
    LaunchResult r = launch_sidecar(options);
    if (auto* e = std::get_if<std::unique_ptr<EngineProcess>>(&r)) {
      ADD_FAILURE() << "the engine started";
      // The engine was not expected to run, so it is stopped here and does not outlive the failed
      // test.
      stop_engine(**e);
      return {};
    }
    return std::get<StartupFailure>(r);
  }

  fs::path root, records, logs;
  testsupport::EnvStack envs;
  LaunchOptions options;
};

TEST_F(FakeLaunch, ReadyEngineGetsItsArgumentsCredentialsAndEndOfInput) {
  plan("ready");
  // The space and the non-ASCII characters show that the folder reaches the engine as one
  // unchanged argument, without passing through a shell.
  options.figures = "/tmp/my figures/项目";
  auto engine = ready();
  ASSERT_TRUE(engine);
  Json rec = record();
  EXPECT_EQ(rec["argv"], Json::array({QUORVEL_FAKE_ENGINE, "--figures", "/tmp/my figures/项目", "--desktop-sidecar"}));

  // One compact line with the nonce, this process and a port of the range.
  const std::string hello = rec["hello"].get<std::string>();
  ASSERT_FALSE(hello.empty());
  EXPECT_EQ(hello.back(), '\n');
  Json h = core::parse_json(hello);
  // Parsing the line and writing it again must give the same bytes, which shows that it is compact
  // and ends with exactly one line feed.
  EXPECT_EQ(hello, core::dump_compact(h) + "\n");
  EXPECT_EQ(h["nonce"], options.nonce);
  EXPECT_EQ(h["parent_pid"], static_cast<long>(::getpid()));
  EXPECT_GE(h["preferred_port"].get<int>(), PREFERRED_PORT_MIN);
  EXPECT_LE(h["preferred_port"].get<int>(), PREFERRED_PORT_MAX);
  // The key is left out altogether when it was not asked for, and not sent as false.
  EXPECT_FALSE(h.contains("safe_start"));

  // The handshake was asked for in the private folder and is gone.
  fs::path handshake = rec["handshake"].get<std::string>();
  // The private folder is the runtime folder here, so the handshake path has to lie directly
  // inside it.
  EXPECT_EQ(handshake.parent_path(), runtime_dir());
  EXPECT_TRUE(core::starts_with(handshake.filename().string(),
                                "quorvel-handshake-" + std::to_string(::getpid()) + "-"));
  EXPECT_FALSE(fs::exists(handshake));
  const std::string region = rec["region"].get<std::string>();
  EXPECT_TRUE(region == "cn" || region == "global") << region;

  // Its output is appended to sidecar.log in a folder of the user's own.
  EXPECT_EQ(engine->log_path(), logs / "sidecar.log");
  EXPECT_EQ(mode_of(logs), 0700u);
  EXPECT_EQ(mode_of(logs / "sidecar.log"), 0600u);
  EXPECT_NE(slurp(logs / "sidecar.log").find("QUORVEL_STARTUP_PHASE=serving"), std::string::npos);

  // It serves on the port it named, in a process group of its own.
  const pid_t pid = engine->pid();
  EXPECT_EQ(rec["pid"], static_cast<long>(pid));
  // A process that leads its own group has a group number equal to its process id.
  EXPECT_EQ(::getpgid(pid), pid);
  httplib::Client client("127.0.0.1", engine->port());
  auto page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);

  // Stopping closes its input: it ends on its own, before any kill.
  stop_engine(*engine);
  // The engine writes this file when it reads the end of its input. A killed engine leaves none,
  // as the test of the deaf engine shows.
  EXPECT_TRUE(fs::exists(records / "launch-1.eof"));
  EXPECT_TRUE(process_gone(pid));
  // The child has been taken out by now, so the answer is NotExited although the process is gone.
  // The second stop must find nothing left to do.
  EXPECT_EQ(try_wait_engine(*engine), WaitResult::NotExited);
  stop_engine(*engine);
}

TEST_F(FakeLaunch, OverrideArgumentsSplitOnAnyWhiteSpaceAndSafeStart) {
  plan("ready");
  // Leading spaces, an ideographic space, a tab and a line feed: runs of white space separate the
  // arguments, and none of them yields an empty one.
  set_env("QUORVEL_SIDECAR_ARGS", "  --alpha\u3000--beta\t\n");
  options.safe_start = true;
  auto engine = ready();
  ASSERT_TRUE(engine);
  Json rec = record();
  EXPECT_EQ(rec["argv"], Json::array({QUORVEL_FAKE_ENGINE, "--alpha", "--beta", "--desktop-sidecar"}));
  EXPECT_EQ(core::parse_json(rec["hello"].get<std::string>())["safe_start"], true);
  stop_engine(*engine);
}

TEST_F(FakeLaunch, EarlyExitCarriesItsCodeAndTheLogTail) {
  plan("exit3");
  options.english = true;
  StartupFailure f = failed();
  EXPECT_EQ(f.code, "sidecar_exited");
  EXPECT_EQ(f.stage, "handshake");
  EXPECT_EQ(f.exit_code, 3);
  EXPECT_FALSE(f.spawn_error);
  EXPECT_FALSE(f.startup_phase);
  const std::string first_log = slurp(logs / "sidecar.log");
  // The whole log is expected in the message, which holds only while the engine's output stays
  // within the 2000 bytes of the tail.
  EXPECT_EQ(f.message, "The render service exited early (exit code: 3). End of the log:\n" + first_log);
  ASSERT_NE(first_log.find("giving up early"), std::string::npos);

  // A longer log: only its last 2000 bytes, the first character cut in
  // two shown as a replacement character.
  const size_t s = first_log.size();
  // Each of the 1000 characters takes three bytes, 3000 in all. With the padding and s bytes
  // appended by the next launch, the tail starts at pad + s + 1000, and that must leave remainder
  // 1 when divided by 3. With s = 50, for example, 1050 leaves 0, so one byte of padding is added.
  // The sum relies on the second launch writing as much as the first.
  size_t pad = 0;
  while ((pad + s + 3000 - 2000) % 3 != 1) ++pad;  // the window starts one byte into a character
  write(logs / "sidecar.log", [&] {
    std::string t;
    for (int i = 0; i < 1000; ++i) t += "中";
    return t + std::string(pad, 'y');
  }());
  options.english = false;
  // The log is opened for appending, so the long text stays in front of the new output.
  f = failed();
  const std::string log = slurp(logs / "sidecar.log");
  ASSERT_GT(log.size(), TAIL_BYTES);
  const std::string tail = core::decode_utf8_lossy(log.substr(log.size() - TAIL_BYTES));
  // These three bytes are U+FFFD, which stands for the character cut by the start of the window.
  EXPECT_TRUE(core::starts_with(tail, "\xEF\xBF\xBD"));
  // Only the surrounding text follows the chosen language; the status inside the brackets is the
  // same in both.
  EXPECT_EQ(f.message, "渲染服务提前退出（exit code: 3）。日志末尾：\n" + tail);
  EXPECT_TRUE(core::is_utf8(f.message));
  EXPECT_EQ(f.exit_code, 3);
}

TEST_F(FakeLaunch, KilledEngineCarriesMinusItsSignal) {
  plan("killed");
  options.english = true;
  StartupFailure f = failed();
  EXPECT_EQ(f.code, "sidecar_exited");
  // The status is stored as -9, and the message turns the sign round again to name signal 9.
  EXPECT_EQ(f.exit_code, -SIGKILL);
  EXPECT_TRUE(core::starts_with(f.message, "The render service exited early (signal: 9)")) << f.message;
}

TEST_F(FakeLaunch, HandshakeNamingAnotherProcessIsIgnored) {
  plan("forged");
  auto engine = ready();
  ASSERT_TRUE(engine);
  // Port 1 must not come through: an answer that carries another process id is passed over, and
  // the launch goes on waiting for the engine's own.
  EXPECT_NE(engine->port(), 1);
  httplib::Client client("127.0.0.1", engine->port());
  auto page = client.Get("/");
  ASSERT_TRUE(page);
  // A page served on the reported port shows that the accepted answer came from a running engine.
  EXPECT_EQ(page->status, 200);
  stop_engine(*engine);
}

TEST_F(FakeLaunch, HandshakeAndExitSeenTogetherCountAsTheHandshake) {
  plan("handshake-exit");
  auto engine = ready();
  ASSERT_TRUE(engine);
  WaitResult r = WaitResult::NotExited;
  // Up to 600 rounds of 50 ms, about 30 seconds, so a slow machine does not fail the test. The
  // loop ends at the first exit answer.
  for (int i = 0; i < 600 && r == WaitResult::NotExited; ++i) {
    r = try_wait_engine(*engine);
    if (r == WaitResult::NotExited) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(r, WaitResult::ExitedZero);
  // The exit answer has already emptied the handle, so this call returns at once.
  stop_engine(*engine);
}

TEST_F(FakeLaunch, RefusalsEndTheEngine) {
  struct Case {
    std::string plan;
    bool english;
    std::string message;
  };
  // The engine's own error text is passed on unchanged, whatever the language. A ready answer
  // without a port has no such text and gets the translated message.
  for (const Case& c : {Case{"refuse", true, "engine said no"}, Case{"noport", false, "握手数据缺少端口"},
                        Case{"noport", true, "The handshake data has no port"}}) {
    SCOPED_TRACE(c.plan);
    // record() reads launch 1 by default, so the records of the previous case must go, or the
    // process checked below would be the wrong one.
    fs::remove_all(records);
    fs::create_directories(records);
    plan(c.plan);
    options.english = c.english;
    StartupFailure f = failed();
    EXPECT_EQ(f.code, "sidecar_handshake_failed");
    EXPECT_EQ(f.stage, "handshake");
    EXPECT_EQ(f.message, c.message);
    // The failure must not be returned before the engine has ended, so no waiting is needed here.
    EXPECT_TRUE(process_gone(record()["pid"].get<pid_t>()));
  }
}

TEST_F(FakeLaunch, SilentEngineTimesOutWithItsLastPhase) {
  plan("silent");
  // A phase of an earlier start in the same log does not count.
  fs::create_directories(logs);
  write(logs / "sidecar.log", "QUORVEL_STARTUP_PHASE=project_open\n");
  // Short enough for a quick test, yet long enough for the engine to start and mark its phase
  // before the deadline.
  options.handshake_timeout = std::chrono::milliseconds(1500);
  StartupFailure f = failed();
  EXPECT_EQ(f.code, "sidecar_timeout");
  EXPECT_EQ(f.stage, "handshake");
  EXPECT_EQ(f.message, "渲染服务 60 秒内未就绪");
  EXPECT_EQ(f.startup_phase, "housekeeping");
  EXPECT_TRUE(process_gone(record()["pid"].get<pid_t>()));
}

TEST_F(FakeLaunch, CancelledLaunchEndsItsEngine) {
  plan("silent");
  std::atomic<bool> cancelled{false};
  options.cancelled = &cancelled;
  // The flag is set only after the engine has written its record, so the launch is cancelled while
  // it waits for a running child and not before the start.
  std::thread canceller([&] {
    while (!fs::exists(records / "launch-1.json")) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancelled = true;
  });
  StartupFailure f = failed();
  // Joined before the flag and the lambda's other references go out of scope.
  canceller.join();
  EXPECT_EQ(f.code, "launch_cancelled");
  EXPECT_TRUE(process_gone(record()["pid"].get<pid_t>()));
}

TEST_F(FakeLaunch, MissingOrUnusableProgram) {
  options.english = true;
  // The install folder holds the engine's folder and nothing inside it, which gives the layout
  // true, false, false below. It also shows that a bad override does not fall back to the install
  // folder, since the message names the override's path.
  options.install_dir = root / "install";
  fs::create_directories(root / "install" / "sidecar" / "Quorvel");
  // A path that does not exist, then a folder: both count as no file and give the same failure.
  for (const fs::path& p : {root / "nothing", root / "install"}) {
    SCOPED_TRACE(p);
    set_env("QUORVEL_SIDECAR_EXE", p.string());
    StartupFailure f = failed();
    EXPECT_EQ(f.code, "sidecar_not_found");
    EXPECT_EQ(f.stage, "locate");
    EXPECT_EQ(f.message, "QUORVEL_SIDECAR_EXE points at a file that doesn't exist: " + p.string());
    ASSERT_TRUE(f.install_layout);
    EXPECT_TRUE(f.install_layout->sidecar_dir);
    EXPECT_FALSE(f.install_layout->internal_dir);
    EXPECT_FALSE(f.install_layout->engine_exe);
  }

  // Two programs that are found but cannot run. The first lacks the execute permission; the second
  // has it, but its content is in no format the system can start.
  write(root / "plain", "not a program");
  fs::permissions(root / "plain", fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  write(root / "garbage", std::string("\x01\x02\x03\x04garbage", 11));
  fs::permissions(root / "garbage", fs::perms::owner_all, fs::perm_options::replace);
  for (auto [name, kind] : {std::pair{"plain", "access_denied"}, std::pair{"garbage", "bad_executable"}}) {
    SCOPED_TRACE(name);
    set_env("QUORVEL_SIDECAR_EXE", (root / name).string());
    StartupFailure f = failed();
    EXPECT_EQ(f.code, "sidecar_spawn_failed");
    EXPECT_EQ(f.stage, "launch");
    EXPECT_EQ(f.spawn_error, kind);
    EXPECT_TRUE(core::starts_with(f.message, "Couldn't start the render service " + (root / name).string() + ": "))
        << f.message;
  }

  // A log folder that cannot be made.
  set_env("QUORVEL_SIDECAR_EXE", QUORVEL_FAKE_ENGINE);
  // The parent is a regular file, so neither the parents nor the folder itself can be made.
  options.log_dir = root / "plain" / "logs";
  options.english = false;
  StartupFailure f = failed();
  EXPECT_EQ(f.code, "sidecar_log_unavailable");
  EXPECT_EQ(f.stage, "launch");
  EXPECT_TRUE(core::starts_with(f.message, "无法创建日志目录 " + options.log_dir.string() + "：")) << f.message;
}

TEST_F(FakeLaunch, EngineThatEndsOnItsOwnIsSeenOnce) {
  plan("ready-die:100");
  auto engine = ready();
  ASSERT_TRUE(engine);
  WaitResult r = WaitResult::NotExited;
  for (int i = 0; i < 600 && r == WaitResult::NotExited; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    r = try_wait_engine(*engine);
  }
  EXPECT_EQ(r, WaitResult::ExitedNonZero);
  // The first exit answer is given once. After it the handle is empty and reports NotExited, so a
  // caller has to act on that first answer.
  EXPECT_EQ(try_wait_engine(*engine), WaitResult::NotExited);
  stop_engine(*engine);
}

TEST_F(FakeLaunch, EngineDeafToItsInputIsKilledAfterTheGrace) {
  plan("deaf");
  auto engine = ready();
  ASSERT_TRUE(engine);
  const pid_t pid = engine->pid();
  // The engine does not react to the closed input, so this call uses the full STOP_GRACE of ten
  // seconds before it kills the process group.
  stop_engine(*engine);
  EXPECT_TRUE(process_gone(pid));
  // No end-of-input record, so the engine was ended by the kill and not by its own shutdown.
  EXPECT_FALSE(fs::exists(records / "launch-1.eof"));
}

// A listening socket on 127.0.0.1:port for its lifetime.
class PortBlocker {
 public:
  // Binds and listens at once. A port that is taken is reported through ok() and not thrown, so
  // the caller can go on to the next one.
  explicit PortBlocker(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Listening matters as well as binding: another program's listener on the same port then fails
    // even if it sets SO_REUSEADDR.
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0;
    port_ = port;
  }
  ~PortBlocker() { ::close(fd_); }
  bool ok() const { return ok_; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  int port_ = 0;
};

// The remembered port through real launches: the engine is offered the
// port it got last time; a port it keeps missing is given up on the third
// miss in a row for the one it got.
TEST_F(FakeLaunch, RememberedPortFollowsWhatTheEngineGets) {
  plan("ready");
  const fs::path config = root / "config" / "com.quorvel.quorvel";
  options.config_dir = config;
  const fs::path file = config / "desktop-port";
  // The port named in the hello line of the given launch. Launches are numbered across the whole
  // test, failed ones included: 1 and 2 are the first hits, 3 to 5 the misses, 6 and 7 the
  // failures, and 8 the last one.
  auto offered = [&](int launch) {
    return core::parse_json(record(launch)["hello"].get<std::string>())["preferred_port"].get<int>();
  };
  // The exact content the shell writes, for example {"misses":1,"port":20001} and a line feed. The
  // keys are in alphabetical order.
  auto text = [](int port, int misses) {
    return "{\"misses\":" + std::to_string(misses) + ",\"port\":" + std::to_string(port) + "}\n";
  };

  // No file: a random port, which the engine got and is remembered.
  auto engine = ready();
  ASSERT_TRUE(engine);
  int port = engine->port();
  EXPECT_EQ(offered(1), port);
  EXPECT_EQ(slurp(file), text(port, 0));
  stop_engine(*engine);

  // The next launch offers it; a hit with no misses leaves the file as it is.
  write(file, "  [" + std::to_string(port) + "]\n");
  // The file now holds the port in another form that is read as well. Had the shell written it
  // again, it would have the form made by text(), so the comparison below shows that it was left
  // alone.
  engine = ready();
  ASSERT_TRUE(engine);
  EXPECT_EQ(offered(2), port);
  EXPECT_EQ(engine->port(), port);
  EXPECT_EQ(slurp(file), "  [" + std::to_string(port) + "]\n");
  stop_engine(*engine);

  // Taken by someone else: two misses are counted, the third moves on. The
  // test takes a port of the range itself and remembers it: the one the
  // engine just left may have gone to another program on the machine.
  {
    std::unique_ptr<PortBlocker> blocker;
    // Tries the ports upwards from the remembered one until one can be taken. Replacing the
    // pointer closes the blocker that failed.
    for (int p = port; p <= PREFERRED_PORT_MAX && !(blocker && blocker->ok()); ++p)
      blocker = std::make_unique<PortBlocker>(static_cast<uint16_t>(p));
    ASSERT_TRUE(blocker && blocker->ok());
    // When the remembered port was not free, the file is set to the port actually blocked, with no
    // misses, so the counting below starts from a known state.
    if (blocker->port() != port) {
      port = blocker->port();
      write(file, text(port, 0));
    }
    for (int miss = 1; miss <= 3; ++miss) {
      SCOPED_TRACE(miss);
      engine = ready();
      ASSERT_TRUE(engine);
      EXPECT_EQ(offered(2 + miss), port);
      EXPECT_NE(engine->port(), port);
      // The file counts 1 and then 2 misses for the same port. On the third miss it takes the
      // engine's current port and starts again at 0.
      EXPECT_EQ(slurp(file), miss < 3 ? text(port, miss) : text(engine->port(), 0));
      stop_engine(*engine);
    }
  }

  // A launch that fails changes nothing.
  const std::string before = slurp(file);
  // The engine exits before any handshake, so the launch does not reach the step that records the
  // port.
  plan("exit3");
  (void)failed();
  EXPECT_EQ(slurp(file), before);
  // Nor does a refused handshake.
  write(file, text(port, 1));
  plan("refuse");
  (void)failed();
  // The miss count of 1 has to survive: a refusal says nothing about whether the port was free.
  EXPECT_EQ(slurp(file), text(port, 1));

  // A port below 1024 in the file counts as none: a random one is offered.
  write(file, text(80, 0));
  plan("ready");
  engine = ready();
  ASSERT_TRUE(engine);
  // This is launch 8. Port 80 is below the accepted range, so the offer must come from the random
  // range instead.
  EXPECT_GE(offered(8), PREFERRED_PORT_MIN);
  EXPECT_LE(offered(8), PREFERRED_PORT_MAX);
  EXPECT_EQ(engine->port(), offered(8));
  EXPECT_EQ(slurp(file), text(engine->port(), 0));
  stop_engine(*engine);
}

TEST(ParseHandshake, AcceptsOnlyTheChildsWellFormedAnswer) {
  // Any number will do, since the parser only compares it with the pid in the text and needs no
  // such process.
  const pid_t me = 4242;
  // The fields after accepted matter only for accepted texts, so the rejected cases leave them at
  // their defaults.
  struct Case {
    std::string text;
    bool accepted;
    bool ready = false;
    std::optional<uint16_t> port = std::nullopt;
    std::optional<std::string> error = std::nullopt;
  };
  // The accepted texts cover the highest port, an unknown key, a refusal with its reason, and null
  // in place of an absent value. The rejected ones cover a foreign, absent or quoted pid, a port
  // that is too high, negative or fractional, an error or ready of the wrong kind, a repeated key,
  // cut-off text, a value that is no object, empty text and a byte that is not UTF-8.
  const std::vector<Case> cases = {
      {R"({"ready":true,"pid":4242,"port":8123})", true, true, 8123},
      {R"({"port":65535,"ready":true,"pid":4242,"extra":[1]})", true, true, 65535},
      {R"({"ready":false,"pid":4242,"error":"没有 Python"})", true, false, std::nullopt, "没有 Python"},
      {R"({"ready":true,"pid":4242,"port":null,"error":null})", true, true},
      {R"({"ready":true,"pid":4243,"port":8123})", false},
      {R"({"ready":true,"port":8123})", false},
      {R"({"ready":true,"pid":"4242","port":8123})", false},
      {R"({"ready":true,"pid":4242,"port":65536})", false},
      {R"({"ready":true,"pid":4242,"port":-1})", false},
      {R"({"ready":true,"pid":4242,"port":80.5})", false},
      {R"({"ready":true,"pid":4242,"error":5})", false},
      {R"({"ready":"yes","pid":4242})", false},
      {R"({"pid":4242,"port":8123})", false},
      {R"({"ready":true,"ready":true,"pid":4242,"port":8123})", false},
      {R"({"ready":true,"pid":4242,"port":8123)", false},
      {R"([true])", false},
      {"", false},
      {"{\"ready\":true,\"pid\":4242,\"port\":1,\"error\":\"\xff\"}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto h = parse_handshake(c.text, me);
    // An assertion and not an expectation, because the checks below read the value.
    ASSERT_EQ(h.has_value(), c.accepted);
    if (!h) continue;
    EXPECT_EQ(h->ready, c.ready);
    EXPECT_EQ(h->port, c.port);
    EXPECT_EQ(h->error, c.error);
    EXPECT_EQ(h->pid, 4242u);
  }
}

TEST(StartupPhase, LastKnownMarkerSinceTheOffset) {
  fs::path dir = core::test_temp_dir("shell-phase");
  fs::path log = dir / "sidecar.log";
  // The log does not exist yet, which must read as "none" and not as an error.
  EXPECT_EQ(read_startup_phase(log, 0), "none");
  // Stands in front of each case and is skipped by the offset. A case that expects "none" would
  // otherwise report project_open.
  const std::string before = "QUORVEL_STARTUP_PHASE=project_open\n";
  struct Case {
    std::string text;
    std::string phase;
  };
  // A carriage return or white space after the name is dropped. An unknown or empty name does not
  // replace an earlier good one. Text or spaces before the marker make it no marker, upper and
  // lower case differ, and a last line without a line feed still counts.
  const std::vector<Case> cases = {
      {"", "none"},
      {"hello\n", "none"},
      {"QUORVEL_STARTUP_PHASE=interpreter\nQUORVEL_STARTUP_PHASE=imports_done\n", "imports_done"},
      {"QUORVEL_STARTUP_PHASE=pdf_backend\r\nQUORVEL_STARTUP_PHASE=nonsense\n", "pdf_backend"},
      {"QUORVEL_STARTUP_PHASE=housekeeping \u3000\n x QUORVEL_STARTUP_PHASE=serving\n", "housekeeping"},
      {"  QUORVEL_STARTUP_PHASE=serving\nQUORVEL_STARTUP_PHASE=\n", "none"},
      {"QUORVEL_STARTUP_PHASE=serving", "serving"},
      {"QUORVEL_STARTUP_PHASE=Serving\n", "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write(log, before + c.text);
    EXPECT_EQ(read_startup_phase(log, before.size()), c.phase);
  }
  // An offset past the end reads the last 64 KiB.
  write(log, before);
  // The offset is 1048576 in a file of 35 bytes. The file is smaller than the window, so reading
  // starts at 0 and the marker is found.
  EXPECT_EQ(read_startup_phase(log, 1 << 20), "project_open");
  // Only the last 64 KiB are read, whatever the offset.
  write(log, "QUORVEL_STARTUP_PHASE=serving\n" + std::string(PHASE_WINDOW, 'x') + "\n");
  // The marker line takes 30 bytes and the rest 65537, 65567 in all, so the window starts at byte
  // 31, just past the marker.
  EXPECT_EQ(read_startup_phase(log, 0), "none");
}

TEST(ExitStatusText, DecimalOrHexadecimal) {
  EXPECT_EQ(exit_status_text(3), "exit code: 3");
  EXPECT_EQ(exit_status_text(0), "exit code: 0");
  // Bit 31 decides the form: 0x7fffffff is the largest code still written in decimal, and negative
  // codes appear as their unsigned bits.
  EXPECT_EQ(exit_status_text(static_cast<int32_t>(0xc0000005u)), "exit code: 0xc0000005");
  EXPECT_EQ(exit_status_text(-1), "exit code: 0xffffffff");
  EXPECT_EQ(exit_status_text(0x7fffffff), "exit code: 2147483647");
}

TEST(HelloLine, CompactWithSafeStartOnlyWhenAsked) {
  // Compared byte for byte, so a change in key order, spacing or the final line feed shows up
  // here.
  EXPECT_EQ(hello_line("n", 12, 20001, false), "{\"nonce\":\"n\",\"parent_pid\":12,\"preferred_port\":20001}\n");
  EXPECT_EQ(hello_line("n", 12, 20001, true),
            "{\"nonce\":\"n\",\"parent_pid\":12,\"preferred_port\":20001,\"safe_start\":true}\n");
}

TEST(EngineLookUp, BesideTheShellOnly) {
  fs::path dir = core::test_temp_dir("shell-lookup");
  fs::create_directories(dir / "checkout" / "build");
  fs::create_directories(dir / "elsewhere");
  // A development checkout around the working folder is no reason to run
  // its engine.
  write(dir / "checkout" / "build" / "Quorvel", "#!/bin/sh\n");
  write(dir / "checkout" / "Quorvel", "#!/bin/sh\n");
  fs::path cwd = fs::current_path();
  // The working folder now holds a Quorvel file, so a search that looked there would find one and
  // fail the next check.
  fs::current_path(dir / "checkout" / "build");
  EXPECT_FALSE(find_dev_sidecar_beside(dir / "elsewhere" / "quorvel-desktop"));
  // Set back straight away, because the working folder belongs to the whole process and later
  // tests share it.
  fs::current_path(cwd);
  EXPECT_EQ(find_dev_sidecar_beside(dir / "checkout" / "build" / "quorvel-desktop"),
            dir / "checkout" / "build" / "Quorvel");
  // A folder of that name is not a program.
  fs::create_directories(dir / "elsewhere" / "Quorvel");
  EXPECT_FALSE(find_dev_sidecar_beside(dir / "elsewhere" / "quorvel-desktop"));

  // The console engine: the variable, then the installed engine, then the
  // development engine beside this program.
  fs::path install = dir / "install";
  fs::create_directories(installed_engine_dir(install));
  write(installed_engine_dir(install) / "quorvel-cli", "#!/bin/sh\n");
  {
    // The variable wins although the install folder also has a console engine.
    ScopedEnv cli("QUORVEL_CLI_EXE", (dir / "checkout" / "Quorvel").string());
    EXPECT_EQ(std::get<fs::path>(find_cli_exe(install)), dir / "checkout" / "Quorvel");
  }
  {
    // A variable that names no file gives the error, even though the installed console engine
    // could have been used.
    ScopedEnv cli("QUORVEL_CLI_EXE", (dir / "missing").string());
    EXPECT_EQ(std::get<std::string>(find_cli_exe(install)), "cli_not_found");
  }
  ScopedEnv none("QUORVEL_CLI_EXE", std::nullopt);
  EXPECT_EQ(std::get<fs::path>(find_cli_exe(install)), installed_engine_dir(install) / "quorvel-cli");
  // With no installed engine, the result depends on whether a development build lies beside this
  // test program, so both outcomes are checked.
  auto dev = find_cli_exe(dir / "nowhere");
  if (fs::is_regular_file(fs::path(core::self_executable()).parent_path() / "Quorvel"))
    EXPECT_EQ(std::get<fs::path>(dev), fs::path(core::self_executable()).parent_path() / "Quorvel");
  else
    EXPECT_EQ(std::get<std::string>(dev), "cli_not_found");
}

TEST(ShellFolders, XdgFoldersElseHome) {
  struct Case {
    std::optional<std::string> config, data, home;
    std::optional<std::string> config_dir, log_dir;
  };
  // The cases cover trailing separators, an empty variable that counts as unset, a relative one
  // that is ignored in favour of HOME, and no usable variable at all, which gives no folder.
  const std::vector<Case> cases = {
      {"/c", "/d//", "/h", "/c/com.quorvel.quorvel", "/d/com.quorvel.quorvel/logs"},
      {std::nullopt, "", "/h/", "/h/.config/com.quorvel.quorvel", "/h/.local/share/com.quorvel.quorvel/logs"},
      {"rel", "rel", "/h", "/h/.config/com.quorvel.quorvel", "/h/.local/share/com.quorvel.quorvel/logs"},
      {std::nullopt, std::nullopt, "", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    ScopedEnv config("XDG_CONFIG_HOME", c.config), data("XDG_DATA_HOME", c.data), home("HOME", c.home);
    auto cd = shellpaths::config_dir();
    auto ld = shellpaths::log_dir();
    // Compared as text, because path comparison treats repeated separators as one and would not
    // notice a "/d//" that was left untrimmed.
    EXPECT_EQ(cd ? std::optional<std::string>(cd->string()) : std::nullopt, c.config_dir);
    EXPECT_EQ(ld ? std::optional<std::string>(ld->string()) : std::nullopt, c.log_dir);
  }
}

TEST(PrivateFolder, RuntimeFolderOnlyWhenItIsTheUsersOwn) {
  fs::path dir = core::test_temp_dir("shell-private");
  fs::create_directories(dir / "mine");
  fs::permissions(dir / "mine", fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directories(dir / "open");
  // Read for the group and execute for others make the mode 0741. One such bit is already enough
  // for a refusal.
  fs::permissions(dir / "open", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_exec,
                  fs::perm_options::replace);
  fs::create_symlink(dir / "mine", dir / "link");
  EXPECT_EQ(shellpaths::usable_runtime_dir((dir / "mine").string()), dir / "mine");
  EXPECT_FALSE(shellpaths::usable_runtime_dir((dir / "open").string()));
  // The link leads to the folder accepted above, so only its being a link can cause the refusal.
  EXPECT_FALSE(shellpaths::usable_runtime_dir((dir / "link").string()));
  EXPECT_FALSE(shellpaths::usable_runtime_dir((dir / "absent").string()));
  EXPECT_FALSE(shellpaths::usable_runtime_dir("relative/run"));
  EXPECT_FALSE(shellpaths::usable_runtime_dir(""));
  EXPECT_FALSE(shellpaths::usable_runtime_dir(std::nullopt));
}

// The real engine, found beside this test program as a development build,
// started the shell's way, serving the launch nonce once.
TEST(RealEngine, StartsServesTheNonceAndEndsAtEndOfInput) {
  ASSERT_TRUE(fs::is_regular_file(QUORVEL_REAL_ENGINE)) << "build the engine first";
  runtime_dir();
  fs::path root = core::test_temp_dir("shell-real");
  // Without an override and without an install folder in the options, the launch can only find the
  // development engine beside this program.
  ScopedEnv exe("QUORVEL_SIDECAR_EXE", std::nullopt);
  ScopedEnv args("QUORVEL_SIDECAR_ARGS", std::nullopt);
  // Configuration, data and home all point into the test's own folder, so the run does not touch
  // the user's real ones.
  ScopedEnv config("QUORVEL_CONFIG_DIR", (root / "config").string());
  ScopedEnv data("QUORVEL_DATA_DIR", (root / "data").string());
  ScopedEnv home("HOME", (root / "home").string());
  ScopedEnv update("QUORVEL_NO_UPDATE_CHECK", "1");
  ScopedEnv workers("QUORVEL_ZUDIRUZ", "0");
  fs::create_directories(root / "home");
  fs::create_directories(root / "figs");

  LaunchOptions o;
  o.log_dir = root / "logs";
  o.nonce = std::string(32, 'b') + std::string(32, 'c');
  o.figures = (root / "figs").string();
  LaunchResult r = launch_sidecar(o);
  if (auto* f = std::get_if<StartupFailure>(&r)) FAIL() << f->code << ": " << f->message;
  auto engine = std::move(std::get<std::unique_ptr<EngineProcess>>(r));
  const pid_t pid = engine->pid();

  httplib::Client client("127.0.0.1", engine->port());
  auto version = client.Get("/api/version");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->status, 200);
  const std::string body = core::dump_compact(Json{{"nonce", o.nonce}});
  // The nonce is good for one session: the first request gets a cookie, and the same request again
  // gets 403.
  auto first = client.Post("/api/session/bootstrap", body, "application/json");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_TRUE(first->has_header("Set-Cookie"));
  auto again = client.Post("/api/session/bootstrap", body, "application/json");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 403);

  const std::string log = slurp(o.log_dir / "sidecar.log");
  EXPECT_NE(log.find("QUORVEL_STARTUP_PHASE=serving"), std::string::npos);
  // The log is new, so offset 0 covers this start alone.
  EXPECT_EQ(read_startup_phase(o.log_dir / "sidecar.log", 0), "serving");
  stop_engine(*engine);
  // The process has to be gone, and reaped, as soon as stop_engine returns.
  EXPECT_TRUE(process_gone(pid));
}

}  // namespace
}  // namespace quorvel::shell::sidecar

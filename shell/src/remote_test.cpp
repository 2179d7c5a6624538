/*
 * Checks the remote window from the inside out: parsing of the pasted address, judging of a
 * version answer, the probe over a real loopback socket, and then the whole connect command. The
 * socket tests run against OneShotServer, a thread that serves one connection, so each probe needs
 * a server of its own. The RemoteWindow fixture replaces the window callbacks with lambdas that
 * record titles, pages and scripts, while AppState and its remote slot are real. Its tests open
 * the connect window first, because a connect is tied to the generation that opening hands out.
 */
#include "remote.h"
#include "engine.h"
#include "testsupport.h"

#include "core/testtemp.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace quorvel::shell::remote {
namespace {

using E = ConnectError;
using menulocale::MenuLocale;
namespace fs = std::filesystem;

// Each row pairs a pasted text with either the parsed address or the one error expected for it.
// The variant comparison covers both: a wrong port, a wrong nonce and a wrong error code all fail,
// and the text is printed to tell the rows apart.
TEST(RemoteUrl, OnlyALoginAddressOnTheLoopbackPasses) {
  struct Case {
    std::string text;
    std::variant<LoginAddress, ConnectError> expected;
  };
  // The first dnonce decides, even when it is unusable: "dnonce=x&dnonce=y" gives x, but
  // "dnonce=&dnonce=x" gives no_nonce. The numeric host row works because 127 * 16777216 + 1 =
  // 2130706433, and in "127.1" the last part fills the three remaining bytes. Port 70000 is a bad
  // address since it exceeds 65535, whereas a well-formed address with another host is
  // not_loopback.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:5089/#dnonce=AbC-1_z", LoginAddress{5089, "AbC-1_z"}},
      {"  \thttp://127.0.0.1:5089/#dnonce=x \n", LoginAddress{5089, "x"}},
      {"HTTP://127.0.0.1:5089/#dnonce=x", LoginAddress{5089, "x"}},
      {"http://127.0.0.1/#dnonce=x", LoginAddress{80, "x"}},
      {"http://127.0.0.1:5089/some/path?lang=en#dnonce=x", LoginAddress{5089, "x"}},
      {"http://127.0.0.1:5089/#a=1&dnonce=x&dnonce=y", LoginAddress{5089, "x"}},
      // The URL standard's forms of the same address.
      {"http://127.1:5089/#dnonce=x", LoginAddress{5089, "x"}},
      {"http://0x7f.0.0.1:5089/#dnonce=x", LoginAddress{5089, "x"}},
      {"http://2130706433:5089/#dnonce=x", LoginAddress{5089, "x"}},
      {"https://127.0.0.1:5089/#dnonce=x", E::BadUrl},
      {"ftp://127.0.0.1:5089/#dnonce=x", E::BadUrl},
      {"127.0.0.1:5089/#dnonce=x", E::BadUrl},
      {"", E::BadUrl},
      {"http://127.0.0.1:70000/#dnonce=x", E::BadUrl},
      {"http://127.0.0.1:50a/#dnonce=x", E::BadUrl},
      {"http:///#dnonce=x", E::BadUrl},
      {"http://localhost:5089/#dnonce=x", E::NotLoopback},
      {"http://127.0.0.2:5089/#dnonce=x", E::NotLoopback},
      {"http://10.0.0.5:5089/#dnonce=x", E::NotLoopback},
      {"http://[::1]:5089/#dnonce=x", E::NotLoopback},
      {"http://127.0.0.1.example:5089/#dnonce=x", E::NotLoopback},
      {"http://127.0.0.1:5089/", E::NoNonce},
      {"http://127.0.0.1:5089/#dnonce=", E::NoNonce},
      {"http://127.0.0.1:5089/#dnonce=a%20b", E::NoNonce},
      {"http://127.0.0.1:5089/#dnonce=a.b", E::NoNonce},
      {"http://127.0.0.1:5089/#dnonce=&dnonce=x", E::NoNonce},
      {"http://127.0.0.1:5089/#xdnonce=x", E::NoNonce},
      {"http://127.0.0.1:5089/?dnonce=x", E::NoNonce},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_remote_url(c.text), c.expected) << c.text;
}

// Separates the two refusals. An answer with status 200 and a JSON object whose version is a
// string counts as an engine, and is too_old when the feature is missing; anything less is
// not_quorvel.
TEST(RemoteProbe, TheAnswerMustBeAnEngineThatOffersTheRemoteWindow) {
  using V = std::variant<std::string, ConnectError>;
  struct Case {
    std::string raw;
    V expected;
  };
  const std::string head = "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n";
  // The near misses matter here: "features" as a plain string that equals the feature name is not
  // a list holding it, "desktop-remote" is a mere prefix, status 2000 must not pass for 200, and
  // without the blank line after the headers there is no body to judge. The second row shows what
  // is tolerated: a tab and extra spaces in the status line, and white space around the JSON.
  const std::vector<Case> cases = {
      {head + R"({"version":"0.21.1","features":["x","desktop-remote-window"]})", V("0.21.1")},
      {"HTTP/1.1\t 200  OK\r\n\r\n \n" + std::string(R"({"version":"1","features":["desktop-remote-window"]})") + "\n",
       V("1")},
      {head + R"({"version":"0.20.0"})", E::TooOld},
      {head + R"({"version":"0.20.0","features":"desktop-remote-window"})", E::TooOld},
      {head + R"({"version":"0.20.0","features":["desktop-remote"]})", E::TooOld},
      {head + R"({"version":1,"features":["desktop-remote-window"]})", E::NotQuorvel},
      {head + R"(["desktop-remote-window"])", E::NotQuorvel},
      {head + "<!DOCTYPE html><html></html>", E::NotQuorvel},
      {"HTTP/1.0 404 Not Found\r\n\r\n" + std::string(R"({"version":"1","features":["desktop-remote-window"]})"),
       E::NotQuorvel},
      {"HTTP/1.0 2000 OK\r\n\r\n{}", E::NotQuorvel},
      {"HTTP/1.0 200 OK\r\n" + std::string(R"({"version":"1","features":["desktop-remote-window"]})"), E::NotQuorvel},
      {"", E::NotQuorvel},
      {"SSH-2.0-OpenSSH_9.2p1\r\n", E::NotQuorvel},
  };
  for (const Case& c : cases) EXPECT_EQ(judge_version_answer(c.raw), c.expected) << c.raw;
}

// A loopback server that answers one connection with `answer` (or reads and
// stays silent until it is stopped) and keeps the request it read.
class OneShotServer {
 public:
  // Binding to port 0 lets the kernel pick a free port, which getsockname then reads back. The
  // socket listens before the thread starts, so a probe can connect at once, even if accept has
  // not been reached yet. The thread captures this, so the object has to stay where it was built.
  explicit OneShotServer(std::optional<std::string> answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      // Reached when the destructor shuts the listening socket down before anyone has connected.
      if (c < 0) return;
      char buf[4096];
      // The request may arrive in several pieces, so reading goes on until the blank line that
      // ends the headers. A peer that closes early ends the loop with whatever came.
      while (request_.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request_.append(buf, static_cast<size_t>(n));
      }
      if (answer_) {
        ::send(c, answer_->data(), answer_->size(), MSG_NOSIGNAL);
      } else {
        // Silent: holds the connection until the peer gives up.
        while (::recv(c, buf, sizeof buf, 0) > 0) {
        }
      }
      ::close(c);
    });
  }
  // The shutdown wakes a thread still waiting in accept, so the join also ends for a server nobody
  // called. The descriptor is closed after the join, because the thread uses it until then. A
  // silent server's thread ends once the client has closed its side.
  ~OneShotServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  // Read once the probe has returned.
  const std::string& request() const { return request_; }

 private:
  std::optional<std::string> answer_;
  int fd_ = -1;
  uint16_t port_ = 0;
  // Filled by the thread before it sends the answer, so a probe that has received an answer finds
  // the headers complete here.
  std::string request_;
  std::thread thread_;
};

// Binds to a port the kernel picks, notes its number and closes the socket without ever listening,
// so that a connect to the number is refused.
uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A complete answer that passes the judgement: status 200, a version string and the feature in the
// list. It has no Content-Length; the end of the body is the server closing the connection.
const std::string GOOD = "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n"
                         R"({"version":"0.21.1","features":["desktop-remote-window"]})";

// Runs the probe against real sockets, one server per block, and checks the exact request bytes as
// well as how each kind of answer is classed.
TEST(RemoteProbe, PlainHttp10RequestOverTheLoopback) {
  {
    OneShotServer server(GOOD);
    EXPECT_EQ(probe_version(server.port()), (std::variant<std::string, ConnectError>("0.21.1")));
    EXPECT_EQ(server.request(), "GET /api/version HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                                    "\r\nAccept: application/json\r\nConnection: close\r\n\r\n");
  }
  {
    OneShotServer server("HTTP/1.0 200 OK\r\n\r\n{\"version\":\"0.19.0\"}");
    EXPECT_EQ(probe_version(server.port()), (std::variant<std::string, ConnectError>(E::TooOld)));
  }
  {
    OneShotServer server("HTTP/1.0 404 Not Found\r\nContent-Type: text/html\r\n\r\n<h1>404</h1>");
    EXPECT_EQ(probe_version(server.port()), (std::variant<std::string, ConnectError>(E::NotQuorvel)));
  }
  {
    // Accepts and never answers: the read gives up and nothing arrived.
    OneShotServer server(std::nullopt);
    // The connect limit stays at its default; the read limit is cut from 5000 ms to 300 ms so that
    // the silent server does not hold the test up for long.
    ProbeLimits quick;
    quick.io = std::chrono::milliseconds(300);
    // The connection itself succeeded, so the result is not_quorvel, not unreachable: the empty
    // text is judged like any other answer.
    EXPECT_EQ(probe_version(server.port(), quick), (std::variant<std::string, ConnectError>(E::NotQuorvel)));
  }
  {
    // The answer is cut at the limit: a long body no longer parses.
    OneShotServer server(GOOD + std::string(70000, ' '));
    // With the default limit of 65536 bytes the cut falls among the 70000 trailing spaces. The
    // JSON object before them is whole, so the answer still passes.
    EXPECT_EQ(probe_version(server.port()), (std::variant<std::string, ConnectError>("0.21.1")));
    // Here the cut falls inside the string "pad", which leaves the object without its end. The
    // version and the feature were read in full, yet the answer is refused.
    OneShotServer cut("HTTP/1.0 200 OK\r\n\r\n{\"version\":\"1\",\"features\":[\"desktop-remote-window\"],\"pad\":\"" +
                      std::string(70000, 'x') + "\"}");
    EXPECT_EQ(probe_version(cut.port()), (std::variant<std::string, ConnectError>(E::NotQuorvel)));
  }
  // Nobody listens on this port, so the connect fails, which is the case reported as unreachable.
  EXPECT_EQ(probe_version(closed_port()), (std::variant<std::string, ConnectError>(E::Unreachable)));
}

// The port is written out even when it is 80, and the language goes into the query, ahead of the
// fragment with the nonce. The titles use the punctuation of their language, full-width brackets
// in Chinese.
TEST(RemoteAddresses, PagesTitlesAndTheEngineAddress) {
  EXPECT_EQ(remote_engine_url(5089, "x-1", std::nullopt), "http://127.0.0.1:5089/#dnonce=x-1");
  EXPECT_EQ(remote_engine_url(80, "x", std::string("en-US")), "http://127.0.0.1:80/?lang=en-US#dnonce=x");
  EXPECT_EQ(connect_page_url(MenuLocale::ZhCN), "connect.html?lang=zh-CN&product=Quorvel&dist=quorvel");
  EXPECT_EQ(connect_page_url(MenuLocale::EnUS), "connect.html?lang=en-US&product=Quorvel&dist=quorvel");
  EXPECT_EQ(remote_window_title(MenuLocale::ZhCN, 5089), "Quorvel — 远程实例（127.0.0.1:5089）");
  EXPECT_EQ(remote_window_title(MenuLocale::EnUS, 5089), "Quorvel — Remote Instance (127.0.0.1:5089)");
}

// The remote window as the connect command sees it, with the windows
// replaced by a record of what was asked of them.
class RemoteWindow : public ::testing::Test {
 protected:
  // The fake raise answers whether a window exists, and create sets that flag, so a second open
  // takes the path of an existing window. The generation is kept as text to fit in one list with
  // the title and the page.
  RemoteWindow()
      : remote(app, WindowOps{[this] { return exists; },
                              [this](const std::string& title, const std::string& page, uint64_t generation) {
                                created.push_back({title, page, std::to_string(generation)});
                                exists = true;
                              },
                              [this](const std::string& title) { titles.push_back(title); },
                              [this](const std::string& script) {
                                scripts.push_back(script);
                                return eval_ok;
                              }}) {
    remote.config_dir = [this] { return std::optional<fs::path>(config); };
  }

  // Declared before `remote`, which keeps a reference to it.
  appstate::AppState app{std::nullopt};
  Remote remote;
  fs::path config = core::test_temp_dir("shell-remote-config");
  // Stands for the window itself. on_remote_destroyed works on the app state alone, so a test that
  // closes the window must also reset this flag by hand.
  bool exists = false;
  bool eval_ok = true;
  std::vector<std::vector<std::string>> created;
  std::vector<std::string> titles, scripts;
};

// Follows the generation through a life cycle: opening makes it 1, destroying the window makes it
// 2, and opening again makes it 3. Since both steps count, a number taken while a window was open
// matches neither the closed state nor the next window.
TEST_F(RemoteWindow, TheMenuOpensOneConnectWindowPerIncarnation) {
  open_connect_window(remote);
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0], (std::vector<std::string>{"Quorvel — 连接远程实例",
                                                  "connect.html?lang=zh-CN&product=Quorvel&dist=quorvel", "1"}));
  // A port set by hand shows that raising an existing window leaves the slot untouched.
  app.remote_slot->with([](appstate::RemoteSlot& s) { s.engine_port = 7; });
  // An existing window is only brought to the front, whatever it shows.
  open_connect_window(remote);
  EXPECT_EQ(created.size(), 1u);
  EXPECT_EQ(app.remote_slot->get().engine_port, 7);
  on_remote_destroyed(app);
  EXPECT_EQ(app.remote_slot->get().generation, 2u);
  EXPECT_FALSE(app.remote_slot->get().engine_port);
  exists = false;
  // The language is read at each opening, so the change shows in the second window's title and
  // page.
  app.menu_locale.set(MenuLocale::EnUS);
  open_connect_window(remote);
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(created[1], (std::vector<std::string>{"Quorvel — Connect to Remote Instance",
                                                  "connect.html?lang=en-US&product=Quorvel&dist=quorvel", "3"}));
}

// The full successful path: the probe accepts the engine, the port goes into the slot, the title
// changes and the window is sent on. The navigation guard is then asked about several addresses
// with the generation noted at opening.
TEST_F(RemoteWindow, AcceptedEngineIsLoadedInTheSameWindowAndPinnedToIt) {
  open_connect_window(remote);
  const uint64_t generation = app.remote_slot->get().generation;
  OneShotServer engine(GOOD);
  const std::string port = std::to_string(engine.port());
  EXPECT_EQ(connect_remote(remote, "remote", " http://127.0.0.1:" + port + "/#dnonce=x "), std::nullopt);
  // location.replace leaves no history entry for the connect page, so going back does not lead to
  // it. The fragment carries the nonce along.
  EXPECT_EQ(scripts, (std::vector<std::string>{"window.location.replace(\"http://127.0.0.1:" + port + "/#dnonce=x\")"}));
  EXPECT_EQ(titles, (std::vector<std::string>{"Quorvel — 远程实例（127.0.0.1:" + port + "）"}));
  EXPECT_EQ(app.remote_slot->get().engine_port, engine.port());
  // The window may now load that engine's page, and only that.
  using G = engine::GuardAction;
  // The guard looks at more than the port: the engine's root page proceeds, a path such as /api/x
  // on the same port is cancelled, another loopback port is cancelled, and an outside https
  // address is handed on to be opened externally.
  EXPECT_EQ(engine::remote_navigation_guard(app, generation, "http://127.0.0.1:" + port + "/?lang=en#dnonce=x"), G::Proceed);
  EXPECT_EQ(engine::remote_navigation_guard(app, generation, "http://127.0.0.1:" + port + "/api/x"), G::Cancel);
  EXPECT_EQ(engine::remote_navigation_guard(app, generation, "http://127.0.0.1:1/"), G::Cancel);
  EXPECT_EQ(engine::remote_navigation_guard(app, generation, "https://example.org/help"), G::OpenExternal);
  EXPECT_EQ(engine::pinned_port(app, "remote"), engine.port());
  // Destroying the window clears the port and moves the generation on, so the old window's root
  // page, on the same port as before, is now cancelled.
  on_remote_destroyed(app);
  EXPECT_EQ(engine::remote_navigation_guard(app, generation, "http://127.0.0.1:" + port + "/"), G::Cancel);
  EXPECT_EQ(engine::pinned_port(app, "remote"), std::nullopt);
}

// The file `menu-locale` holds the tag on its first line and may hold the word "explicit" on its
// second. The tag is passed on when both are there; a tag alone adds nothing to the address.
TEST_F(RemoteWindow, TheLanguageGoesAlongOnlyAfterAnExplicitChoice) {
  open_connect_window(remote);
  struct Case {
    std::optional<std::string> file;
    std::string query;
  };
  // White space and a carriage return around the lines are tolerated, and the tag is mapped to a
  // supported one: "zh_TW" gives lang=zh-CN. An explicit mark with an empty tag line adds no
  // query.
  const std::vector<Case> cases = {
      {std::nullopt, ""},
      {"en-US\n", ""},
      {"en-US\nexplicit\n", "?lang=en-US"},
      {"zh_TW\r\n explicit \n", "?lang=zh-CN"},
      {"\nexplicit\n", ""},
  };
  for (const Case& c : cases) {
    // Removed for each case, so that the row without a file does not find the one written by the
    // row before.
    fs::remove(config / "menu-locale");
    if (c.file) testsupport::write(config / "menu-locale", *c.file);
    OneShotServer engine(GOOD);
    // All rows share one window, so without the clearing the record would also hold the scripts of
    // earlier rows.
    scripts.clear();
    ASSERT_EQ(connect_remote(remote, "remote", "http://127.0.0.1:" + std::to_string(engine.port()) + "/#dnonce=n"),
              std::nullopt);
    EXPECT_EQ(scripts, (std::vector<std::string>{"window.location.replace(\"http://127.0.0.1:" +
                                                 std::to_string(engine.port()) + "/" + c.query + "#dnonce=n\")"}))
        << c.file.value_or("none");
  }
}

// The refusals come in the order of the checks: first those that need no network, then those of
// the probe, and last a window that cannot be sent. Up to the last one, neither title, script nor
// port may have changed.
TEST_F(RemoteWindow, FailuresAnswerTheirCodeAndLeaveNoTrace) {
  open_connect_window(remote);
  int probes = 0;
  remote.probe = [&](uint16_t port) {
    ++probes;
    return probe_version(port);
  };
  EXPECT_EQ(connect_remote(remote, "main", "http://127.0.0.1:5089/#dnonce=x"), E::BadWindow);
  EXPECT_EQ(connect_remote(remote, "remote", "http://localhost:5089/#dnonce=x"), E::NotLoopback);
  EXPECT_EQ(connect_remote(remote, "remote", "http://127.0.0.1:5089/"), E::NoNonce);
  // With the shell's own engine on 5089, an otherwise valid address with that port must be refused
  // as the local engine.
  app.engine_port->set(5089);
  EXPECT_EQ(connect_remote(remote, "remote", "http://127.0.0.1:5089/#dnonce=x"), E::IsLocalEngine);
  // The four refusals above were decided without contacting any port.
  EXPECT_EQ(probes, 0);
  EXPECT_EQ(connect_remote(remote, "remote", "http://127.0.0.1:" + std::to_string(closed_port()) + "/#dnonce=x"),
            E::Unreachable);
  {
    OneShotServer old("HTTP/1.0 200 OK\r\n\r\n{\"version\":\"0.19.0\"}");
    EXPECT_EQ(connect_remote(remote, "remote", "http://127.0.0.1:" + std::to_string(old.port()) + "/#dnonce=x"),
              E::TooOld);
  }
  // An exception out of the probe is turned into unreachable and does not leave connect_remote.
  remote.probe = [](uint16_t) -> std::variant<std::string, ConnectError> { throw std::runtime_error("task failed"); };
  EXPECT_EQ(connect_remote(remote, "remote", "http://127.0.0.1:1/#dnonce=x"), E::Unreachable);
  EXPECT_TRUE(scripts.empty());
  EXPECT_TRUE(titles.empty());
  EXPECT_FALSE(app.remote_slot->get().engine_port);

  // The window could not be sent: bad_window, the port stays accepted.
  remote.probe = [](uint16_t) { return std::variant<std::string, ConnectError>("0.21.1"); };
  // The probe is stubbed to succeed, so port 6000 needs no server and the failing script is the
  // one thing that can go wrong. That the port is set afterwards shows it is accepted before the
  // script runs, which the guard needs in order to let the navigation through.
  eval_ok = false;
  EXPECT_EQ(connect_remote(remote, "remote", "http://127.0.0.1:6000/#dnonce=x"), E::BadWindow);
  EXPECT_EQ(app.remote_slot->get().engine_port, 6000);
}

// The call starts with generation 1. During the probe the window is destroyed (2) and a new one is
// opened (3), so the call's number is out of date when the answer arrives.
TEST_F(RemoteWindow, AWindowClosedDuringTheProbeIsNotNavigated) {
  open_connect_window(remote);
  // Closed while the engine is asked; a new connect window opened meanwhile
  // changes nothing for the old call.
  remote.probe = [this](uint16_t port) {
    on_remote_destroyed(app);
    exists = false;
    open_connect_window(remote);
    return probe_version(port);
  };
  // The engine gives a good answer, so the refusal below can come from the changed generation
  // alone.
  OneShotServer engine(GOOD);
  EXPECT_EQ(connect_remote(remote, "remote", "http://127.0.0.1:" + std::to_string(engine.port()) + "/#dnonce=x"),
            E::BadWindow);
  EXPECT_TRUE(scripts.empty());
  EXPECT_FALSE(app.remote_slot->get().engine_port);
  EXPECT_EQ(app.remote_slot->get().generation, 3u);
}

}  // namespace
}  // namespace quorvel::shell::remote

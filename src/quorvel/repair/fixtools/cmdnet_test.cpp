// The sandboxed command's proxy: where a request may go, decided by what
// its address is (a table of addresses, no network needed), the package
// index addresses it lets through, and the way through the user's own
// proxy, which cannot exist here and is a server on 127.0.0.1.
#include "quorvel/repair/fixtools/cmdnet.h"

#include "core/portrelay.h"
#include "quorvel/base/testenv.h"
#include "quorvel/base/testservers.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace {

using namespace quorvel::fixtools;
namespace fs = std::filesystem;

std::string read_until(int fd, const std::string& end) {
  std::string got;
  char c;
  while (got.find(end) == std::string::npos && ::recv(fd, &c, 1, 0) == 1) got.push_back(c);
  return got;
}

TEST(CmdNet, WhereARequestMayGoIsDecidedByWhatItsAddressIs) {
  const cmdnet::Policy plain = cmdnet::policy_for(cmdnet::endpoints_of({"http://127.0.0.1:8123/simple", "https://[::1]:9443/x"}),
                                                   quorvel::core::Environment{});
  struct Row {
    const char* host;
    int port;
    bool refused;
  } rows[] = {
      {"127.0.0.1", 80, true},        {"127.0.0.2", 8123, true},   {"::1", 443, true},
      {"0.0.0.0", 8123, true},        {"169.254.169.254", 80, true}, {"::ffff:127.0.0.1", 80, true},
      {"fe80::1", 80, true},          {"224.0.0.1", 80, true},     {"localhost", 6379, true},
      {"127.0.0.1", 8123, false},     {"::1", 9443, false},        {"93.184.216.34", 443, false},
      {"10.1.2.3", 3141, false},      {"2606:4700::6810:84e5", 443, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.host) + ":" + std::to_string(r.port));
    const auto d = cmdnet::decide(plain, r.host, r.port, true);
    EXPECT_EQ(!d.refused.empty(), r.refused) << d.refused;
    EXPECT_EQ(d.addresses.empty(), r.refused);
    EXPECT_FALSE(d.upstream);
  }
  // An address of one of this computer's interfaces is this computer.
  ifaddrs* list = nullptr;
  ASSERT_EQ(::getifaddrs(&list), 0);
  for (ifaddrs* i = list; i; i = i->ifa_next)
    if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET) {
      char text[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
      EXPECT_FALSE(cmdnet::decide(plain, text, 22, true).refused.empty()) << text;
    }
  ::freeifaddrs(list);

  // With the user's proxy: the network goes through it, except what its
  // exceptions name; this computer stays refused, an index on it direct.
  const auto via = cmdnet::policy_for(cmdnet::endpoints_of({"http://127.0.0.1:8123/simple"}),
                                      quorvel::core::Environment{{"HTTPS_PROXY", "http://u:p%40ss@proxy.example:8080"},
                                                                 {"no_proxy", "internal.example,.corp.example"}});
  ASSERT_TRUE(via.https_upstream);
  EXPECT_EQ(via.https_upstream->authorization, "Basic dTpwQHNz");
  EXPECT_FALSE(via.http_upstream);
  EXPECT_TRUE(cmdnet::decide(via, "93.184.216.34", 443, true).upstream);
  EXPECT_TRUE(cmdnet::decide(via, "name.that-does-not-resolve.invalid", 443, true).upstream);
  EXPECT_FALSE(cmdnet::decide(via, "93.184.216.34", 80, false).upstream);
  EXPECT_FALSE(cmdnet::decide(via, "127.0.0.1", 443, true).refused.empty());
  const auto index = cmdnet::decide(via, "127.0.0.1", 8123, true);
  EXPECT_TRUE(index.refused.empty());
  EXPECT_FALSE(index.upstream);
  EXPECT_FALSE(cmdnet::decide(via, "mirror.corp.example", 443, true).upstream);
}

TEST(CmdNet, IndexAddressesGiveTheirHostsAndPorts) {
  const auto e = cmdnet::endpoints_of({"http://127.0.0.1:8123/simple", "https://user:pw@Pypi.Example/simple/",
                                       "/opt/wheels", "file:///x", "http://[::1]/s", "https://pypi.example/other"});
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ((std::make_pair(e[0].host, e[0].port)), (std::make_pair(std::string("127.0.0.1"), 8123)));
  EXPECT_EQ((std::make_pair(e[1].host, e[1].port)), (std::make_pair(std::string("pypi.example"), 443)));
  EXPECT_EQ((std::make_pair(e[2].host, e[2].port)), (std::make_pair(std::string("::1"), 80)));
}

class CmdNetProxy : public quorvel::testing::TempFolders {};

TEST_F(CmdNetProxy, RequestsGoThroughTheUsersOwnProxyWithItsCredentials) {
  // The user's proxy: answers a CONNECT with 200 and then echoes, a plain
  // request with a fixed answer; it records each head it was sent.
  quorvel::testing::LoopbackListener listener;
  std::vector<std::string> heads;
  std::thread upstream([&] {
    for (int n = 0; n < 2; ++n) {
      const int c = ::accept(listener.fd(), nullptr, nullptr);
      if (c < 0) return;
      const std::string head = read_until(c, "\r\n\r\n");
      heads.push_back(head);
      if (head.rfind("CONNECT ", 0) == 0) {
        ::send(c, "HTTP/1.1 200 OK\r\n\r\n", 19, MSG_NOSIGNAL);
        const std::string hello = read_until(c, "\n");
        ::send(c, hello.data(), hello.size(), MSG_NOSIGNAL);
      } else {
        const std::string body = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        ::send(c, body.data(), body.size(), MSG_NOSIGNAL);
      }
      ::close(c);
    }
  });
  const std::string proxy = "http://u:p@127.0.0.1:" + std::to_string(listener.port());
  cmdnet::Egress egress(root_ / "net",
                        cmdnet::policy_for({}, quorvel::core::Environment{{"https_proxy", proxy}, {"http_proxy", proxy}}));
  auto ask = [&](const std::string& request) {
    const int fd = quorvel::core::portrelay::connect_unix(egress.socket_path().string());
    EXPECT_GE(fd, 0);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    return fd;
  };
  int fd = ask("CONNECT files.example:443 HTTP/1.1\r\nHost: files.example:443\r\n\r\n");
  EXPECT_EQ(read_until(fd, "\r\n\r\n"), "HTTP/1.1 200 Connection established\r\n\r\n");
  ::send(fd, "hello\n", 6, MSG_NOSIGNAL);
  EXPECT_EQ(read_until(fd, "\n"), "hello\n");
  ::close(fd);
  fd = ask("GET http://files.example/simple/ HTTP/1.1\r\nHost: files.example\r\nProxy-Connection: keep-alive\r\n\r\n");
  EXPECT_EQ(read_until(fd, "ok"), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  ::close(fd);
  upstream.join();
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_EQ(heads[0], "CONNECT files.example:443 HTTP/1.1\r\nHost: files.example:443\r\nProxy-Authorization: Basic dTpw\r\n\r\n");
  EXPECT_EQ(heads[1], "GET http://files.example/simple/ HTTP/1.1\r\nHost: files.example\r\nProxy-Authorization: Basic "
                      "dTpw\r\nConnection: close\r\n\r\n");
}

}  // namespace

#include "quorvel/base/netpolicy.h"

#include "quorvel/base/testenv.h"
#include "quorvel/base/testservers.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

namespace quorvel {
namespace {

using quorvel::testing::LocalServer;

// Resolutions played for names (nothing here may ask a real resolver for
// a made-up name: the query would leave the machine).
class NetpolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    netpolicy::clear_cache();
    netpolicy::set_resolver_for_tests([this](const std::string& host) {
      std::lock_guard<std::mutex> g(m_);
      ++asked_[host];
      auto it = names_.find(host);
      return it == names_.end() ? std::vector<std::string>{} : it->second;
    });
  }
  void TearDown() override {
    netpolicy::set_resolver_for_tests(nullptr);
    netpolicy::clear_cache();
  }
  void name(const std::string& host, std::vector<std::string> addrs) {
    std::lock_guard<std::mutex> g(m_);
    names_[host] = std::move(addrs);
  }
  int asked(const std::string& host) {
    std::lock_guard<std::mutex> g(m_);
    return asked_[host];
  }
  std::mutex m_;
  std::map<std::string, std::vector<std::string>> names_;
  std::map<std::string, int> asked_;
};

TEST_F(NetpolicyTest, LoopbackAndPrivateHostsMayReceivePlainHttpAndNothingElse) {
  struct Case {
    const char* host;
    bool allowed;
  } cases[] = {
      {"127.0.0.1", true},         {"::1", true},
      {"localhost", true},         {"LOCALHOST.", true},
      {" localhost ", true},       {"10.1.2.3", true},
      {"172.16.0.1", true},        {"172.31.255.255", true},
      {"192.168.1.5", true},       {"100.64.0.1", true},
      {"fd12::1", true},           {"::ffff:192.168.0.9", true},
      {"127.0.0.2", false},        {"169.254.169.254", false},
      {"100.100.100.200", false},  {"fd00:ec2::254", false},
      {"fd00:a9fe:a9fe::1", false}, {"8.8.8.8", false},
      {"fe80::1", false},          {"::ffff:169.254.169.254", false},
      {"172.32.0.1", false},       {"0.0.0.0", false},
      {"224.0.0.1", false},        {"169.254.1.1", false},
      {"metadata.google.internal", false}, {"Metadata.", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(netpolicy::plain_http_allowed(c.host), c.allowed) << c.host;
  // Literals and the names of the policy itself never reach the resolver.
  std::lock_guard<std::mutex> g(m_);
  EXPECT_TRUE(asked_.empty());
}

TEST_F(NetpolicyTest, ANameIsAllowedOnlyWhenEveryAddressIsAllowed) {
  name("lab.example", {"192.168.3.4", "fd12::9"});
  name("mixed.example", {"10.0.0.5", "8.8.8.8"});
  name("meta.example", {"10.0.0.5", "169.254.169.254"});
  name("junk.example", {"10.0.0.5", "not an address"});
  EXPECT_TRUE(netpolicy::plain_http_allowed("lab.example"));
  EXPECT_FALSE(netpolicy::plain_http_allowed("mixed.example"));
  EXPECT_FALSE(netpolicy::plain_http_allowed("meta.example"));
  EXPECT_FALSE(netpolicy::plain_http_allowed("junk.example"));
  EXPECT_FALSE(netpolicy::plain_http_allowed("nowhere.example"));
  EXPECT_EQ(*netpolicy::fresh_verdict("lab.example"), (std::vector<std::string>{"192.168.3.4", "fd12::9"}));
}

TEST_F(NetpolicyTest, ARecentVerdictAnswersButTheConnectionResolvesAfresh) {
  name("moving.example", {"8.8.8.8"});
  EXPECT_FALSE(netpolicy::plain_http_allowed("moving.example"));
  name("moving.example", {"10.9.9.9"});
  EXPECT_FALSE(netpolicy::plain_http_allowed("moving.example"));  // cached for 30 s
  EXPECT_EQ(asked("moving.example"), 1);
  // The connection rests on its own resolution, made on every call.
  auto pinned = netpolicy::pinned_connection("http://moving.example:8080/v1", 1000);
  EXPECT_EQ(pinned.address, "10.9.9.9");
  EXPECT_EQ(asked("moving.example"), 2);
  netpolicy::clear_cache();
  EXPECT_TRUE(netpolicy::plain_http_allowed("moving.example"));
}

TEST_F(NetpolicyTest, ANameThatMovedToAPublicAddressIsRefusedAtConnectionTime) {
  name("rebind.example", {"10.1.1.1"});
  EXPECT_TRUE(netpolicy::plain_http_allowed("rebind.example"));
  name("rebind.example", {"93.184.216.34"});
  EXPECT_TRUE(netpolicy::plain_http_allowed("rebind.example"));  // the pre-check's verdict is cached
  EXPECT_THROW(netpolicy::pinned_connection("http://rebind.example/v1", 1000), netpolicy::PlainHttpRefused);
  EXPECT_THROW(netpolicy::pin_url("http://rebind.example/v1"), netpolicy::PlainHttpRefused);
  try {
    netpolicy::pin_url("http://rebind.example/v1");
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "plain http not allowed");
  }
}

TEST_F(NetpolicyTest, PinningPutsTheCheckedAddressInTheUrlAndKeepsTheHost) {
  auto [u1, h1] = netpolicy::pin_url("http://[fd12::1]:8080/v1?x=1");
  EXPECT_EQ(u1, "http://[fd12::1]:8080/v1?x=1");
  EXPECT_EQ(h1, "[fd12::1]:8080");
  auto [u2, h2] = netpolicy::pin_url("http://localhost/v1");
  EXPECT_EQ(u2, "http://127.0.0.1/v1");
  EXPECT_EQ(h2, "localhost");
  name("gpu.lab", {"192.168.7.7"});
  auto [u3, h3] = netpolicy::pin_url("http://gpu.lab:9000/api/v1#frag");
  EXPECT_EQ(u3, "http://192.168.7.7:9000/api/v1#frag");
  EXPECT_EQ(h3, "gpu.lab:9000");
  EXPECT_THROW(netpolicy::pin_url("https://127.0.0.1/v1"), netpolicy::PlainHttpRefused);
  EXPECT_THROW(netpolicy::pin_url("http://8.8.8.8/v1"), netpolicy::PlainHttpRefused);
}

TEST_F(NetpolicyTest, InsecureLanMarksPrivateHttpOnly) {
  name("loop.example", {"127.0.0.1"});
  EXPECT_TRUE(netpolicy::is_insecure_lan("http://192.168.1.5:8000"));
  EXPECT_TRUE(netpolicy::is_insecure_lan("http://loop.example:8000"));  // a name counts as not loopback
  EXPECT_FALSE(netpolicy::is_insecure_lan("http://127.0.0.1:8000"));
  EXPECT_FALSE(netpolicy::is_insecure_lan("http://[::1]:8000"));
  EXPECT_FALSE(netpolicy::is_insecure_lan("http://localhost"));
  EXPECT_FALSE(netpolicy::is_insecure_lan("https://192.168.1.5"));
  EXPECT_FALSE(netpolicy::is_insecure_lan("http://8.8.8.8"));
  EXPECT_FALSE(netpolicy::is_insecure_lan("not a url"));
}

TEST_F(NetpolicyTest, APinnedRequestGoesToTheCheckedAddressWithTheNamesHostAndNoProxy) {
  LocalServer server;
  name("model.lab", {"127.0.0.1"});
  // A proxy in the environment must not be used for a pinned request.
  quorvel::testing::SavedEnv env({"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"});
  ::setenv("http_proxy", "http://127.0.0.1:9/", 1);
  ::setenv("ALL_PROXY", "http://127.0.0.1:9/", 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  auto pinned = netpolicy::pinned_connection("http://model.lab:" + std::to_string(server.port()) + "/v1/x", 10000);
  EXPECT_EQ(pinned.host_header, "model.lab:" + std::to_string(server.port()));
  pinned.request.method = "POST";
  pinned.request.body = "{}";
  auto resp = httpsclient::perform(pinned.request);
  EXPECT_EQ(resp.status, 200);
  ASSERT_EQ(server.count(), 1u);
  EXPECT_EQ(server.seen()[0].path, "/v1/x");
  EXPECT_EQ(server.seen()[0].headers["Host"], "model.lab:" + std::to_string(server.port()));
  EXPECT_EQ(asked("model.lab"), 1);
}

TEST_F(NetpolicyTest, TheSystemResolverGivesIpv4FirstAndNothingForAnUnusableHost) {
  netpolicy::set_resolver_for_tests(nullptr);
  auto addrs = netpolicy::resolve_host("localhost");
  ASSERT_FALSE(addrs.empty());
  EXPECT_TRUE(addrs.front() == "127.0.0.1" || addrs.front() == "::1");
  bool seen_v6 = false;
  for (const auto& a : addrs) {
    if (a.find(':') != std::string::npos) seen_v6 = true;
    else EXPECT_FALSE(seen_v6) << "an IPv4 address after an IPv6 one";
  }
  EXPECT_EQ(netpolicy::resolve_host("127.0.0.1"), std::vector<std::string>{"127.0.0.1"});
  EXPECT_TRUE(netpolicy::resolve_host("bad host").empty());
  EXPECT_TRUE(netpolicy::resolve_host("").empty());
}

TEST(NetpolicyUrl, SplitsWithLibcurlsParser) {
  auto p = netpolicy::split_url("HTTP://User:pw@[FD12::1]:8080/a/b?q=1#f");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->scheme, "http");
  EXPECT_EQ(p->host, "fd12::1");
  EXPECT_EQ(*p->port, 8080);
  EXPECT_EQ(p->path, "/a/b");
  EXPECT_EQ(*p->query, "q=1");
  EXPECT_EQ(*p->fragment, "f");
  EXPECT_TRUE(p->has_user);
  EXPECT_TRUE(p->has_password);
  EXPECT_FALSE(netpolicy::split_url("http://127.0.0.1:99999/"));
  EXPECT_FALSE(netpolicy::split_url("no scheme"));
  auto q = netpolicy::split_url("https://api.example.com");
  ASSERT_TRUE(q);
  EXPECT_FALSE(q->port);
  EXPECT_FALSE(q->query);
}

}  // namespace
}  // namespace quorvel

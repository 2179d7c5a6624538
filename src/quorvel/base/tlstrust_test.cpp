#include "quorvel/base/tlstrust.h"

#include "core/log.h"
#include "core/strutil.h"
#include "core/testlog.h"
#include "core/testtemp.h"
#include "quorvel/base/testservers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

namespace quorvel {
namespace {

int tlstrust_closed_port() {
  quorvel::testing::LocalServer gone;
  return gone.port();
}

TEST(Tlstrust, TheClosedSetHasOneNameForEachOfTheTwentyKinds) {
  std::set<std::string> names(tlstrust::TRANSPORT_ERROR_NAMES.begin(), tlstrust::TRANSPORT_ERROR_NAMES.end());
  EXPECT_EQ(tlstrust::TRANSPORT_ERROR_NAMES.size(), 20u);
  EXPECT_EQ(names.size(), 20u);
  EXPECT_EQ(tlstrust::SOURCES, (std::vector<std::string>{"platform", "openssl"}));
}

TEST(Tlstrust, ThePlatformVerifierVerifiesAndNamesItsSource) {
  auto ctx = tlstrust::client_context();
  EXPECT_EQ(tlstrust::source_of(ctx), "platform");
  EXPECT_TRUE(ctx.ca_file.empty());
  tlstrust::ClientContext other;
  other.source = "something";
  EXPECT_EQ(tlstrust::source_of(other), "openssl");
}

TEST(Tlstrust, AMissingPlatformVerifierFallsBackWithOneWarningAcrossThreads) {
  std::vector<log::Record> records;
  std::mutex m;
  log::clear_handlers();
  log::add_handler(std::make_unique<testing::LogRecorder>(&records, &m));
  tlstrust::reset_for_tests();
  std::atomic<int> ready{0};
  tlstrust::set_platform_loader_for_tests([&]() -> std::optional<std::string> {
    // Both threads are inside the loader before either decides to warn.
    ++ready;
    while (ready.load() < 2) std::this_thread::yield();
    return std::string("no system CA store");
  });
  tlstrust::ClientContext a, b;
  std::thread t1([&] { a = tlstrust::client_context(); });
  std::thread t2([&] { b = tlstrust::client_context(); });
  t1.join();
  t2.join();
  tlstrust::set_platform_loader_for_tests(nullptr);
  tlstrust::reset_for_tests();
  log::clear_handlers();
  EXPECT_EQ(tlstrust::source_of(a), "openssl");
  EXPECT_EQ(tlstrust::source_of(b), "openssl");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].logger, "quorvel.tlstrust");
  EXPECT_EQ(records[0].level, log::Level::Warning);
}

TEST(Tlstrust, RootCauseNamesTheDeepestFailure) {
  httpsclient::Request req;
  req.url = "http://127.0.0.1:" + std::to_string(tlstrust_closed_port()) + "/";
  req.timeout_s = 20;
  try {
    httpsclient::perform(req);
    FAIL() << "a closed port answered";
  } catch (const httpsclient::TransportError& e) {
    EXPECT_EQ(e.type_name(), "ConnectionError");  // the kind callers logged before
    EXPECT_EQ(tlstrust::root_cause(e), "ConnectionRefusedError");
    EXPECT_TRUE(core::contains(tlstrust::TRANSPORT_ERROR_NAMES, tlstrust::root_cause(e)));
    EXPECT_FALSE(tlstrust::cert_verification_error(e));
    // Wrapped once more, the root stays the same.
    try {
      std::throw_with_nested(std::runtime_error("model request failed"));
    } catch (const std::exception& outer) {
      EXPECT_EQ(tlstrust::root_cause(outer), "ConnectionRefusedError");
    }
  }
  EXPECT_EQ(tlstrust::root_cause(std::invalid_argument("plain http not allowed")), "ValueError");
  EXPECT_EQ(tlstrust::root_cause(std::system_error(ECONNRESET, std::generic_category())), "ConnectionResetError");
}

TEST(Tlstrust, ACertificateFailureIsFoundAnywhereInTheChain) {
  auto dir = core::test_temp_dir("tlstrust-untrusted");
  quorvel::testing::UntrustedTlsServer server(dir);
  httpsclient::Request req;
  req.url = server.url("/");
  req.timeout_s = 30;
  try {
    tlstrust::https_handler(tlstrust::client_context()).perform(req);
    FAIL() << "an untrusted certificate passed";
  } catch (const httpsclient::TransportError& e) {
    auto cert = tlstrust::cert_verification_error(e);
    ASSERT_TRUE(cert);
    EXPECT_EQ(cert->kind, "SSLCertVerificationError");
    try {
      std::throw_with_nested(std::runtime_error("wrapped"));
    } catch (const std::exception& outer) {
      EXPECT_TRUE(tlstrust::cert_verification_error(outer));
    }
  }
  EXPECT_FALSE(tlstrust::cert_verification_error(std::runtime_error("timed out")));
}

TEST(Tlstrust, AServerOurCaFileTrustsIsReached) {
  auto dir = core::test_temp_dir("tlstrust-trusted");
  quorvel::testing::TestAuthority ca(dir);
  ASSERT_TRUE(ca.ok());
  quorvel::testing::TlsServer server(ca, [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  // The handler keeps a trust the caller gave.
  httpsclient::Request req;
  req.url = server.url("/");
  req.ca_file = ca.ca_file();
  req.timeout_s = 30;
  auto resp = tlstrust::https_handler(tlstrust::client_context()).perform(req);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "ok");
}

}  // namespace
}  // namespace quorvel

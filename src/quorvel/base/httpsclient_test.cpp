// Whom the HTTPS client trusts: a server whose certificate a test's own
// authority signed is refused against the system store, trusted once
// SSL_CERT_FILE or SSL_CERT_DIR names that authority, and refused again
// when they name another authority.
#include "quorvel/base/httpsclient.h"

#include "quorvel/base/testenv.h"
#include "quorvel/base/testservers.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace {

using namespace quorvel;

class HttpsTrust : public quorvel::testing::TempFolders {
 protected:
  void SetUp() override {
    TempFolders::SetUp();
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
  }
  quorvel::testing::SavedEnv saved_{{"SSL_CERT_FILE", "SSL_CERT_DIR"}};
};

// The answer of a GET, or the type of the transport error, with "cert" when
// a certificate verification failure caused it.
std::string https_outcome(const std::string& url) {
  httpsclient::Request r;
  r.url = url;
  r.timeout_s = 60;
  try {
    return "answer " + httpsclient::perform(r).body;
  } catch (const httpsclient::TransportError& e) {
    return e.type_name() + (e.cert_failure() ? " cert" : "");
  }
}

TEST_F(HttpsTrust, TheTestAuthorityIsTrustedOnlyThroughTheEnvironment) {
  quorvel::testing::TestAuthority authority(root_ / "ca");
  ASSERT_TRUE(authority.ok());
  quorvel::testing::TlsServer server(authority, [](const auto&, auto& res) { res.set_content("hello", "text/plain"); });
  const std::string url = server.url("/feed");
  const std::string refused = "SSLCertVerificationError cert";

  EXPECT_EQ(https_outcome(url), refused) << "the system store does not know the test authority";
  EXPECT_EQ(server.count(), 0u);

  setenv("SSL_CERT_FILE", authority.ca_file().c_str(), 1);
  EXPECT_EQ(https_outcome(url), "answer hello");
  ASSERT_EQ(server.count(), 1u);
  EXPECT_EQ(server.seen()[0].path, "/feed");

  unsetenv("SSL_CERT_FILE");
  setenv("SSL_CERT_DIR", authority.ca_dir().c_str(), 1);
  EXPECT_EQ(https_outcome(url), "answer hello") << "a folder of hashed certificates, as openssl names them";

  // Another authority named there: verification is still on.
  quorvel::testing::TestAuthority other(root_ / "other");
  ASSERT_TRUE(other.ok());
  unsetenv("SSL_CERT_DIR");
  setenv("SSL_CERT_FILE", other.ca_file().c_str(), 1);
  EXPECT_EQ(https_outcome(url), refused);
  setenv("SSL_CERT_FILE", "", 1);
  EXPECT_EQ(https_outcome(url), refused) << "an empty variable names no file";
  EXPECT_EQ(server.count(), 2u);
}

// A request's own authority file stands alone: the environment's does not
// widen it.
TEST_F(HttpsTrust, ARequestsOwnAuthorityFileWinsOverTheEnvironment) {
  quorvel::testing::TestAuthority authority(root_ / "ca");
  quorvel::testing::TestAuthority other(root_ / "other");
  ASSERT_TRUE(authority.ok() && other.ok());
  quorvel::testing::TlsServer server(authority);
  setenv("SSL_CERT_FILE", authority.ca_file().c_str(), 1);
  httpsclient::Request r;
  r.url = server.url("/x");
  r.timeout_s = 60;
  r.ca_file = other.ca_file();
  try {
    httpsclient::perform(r);
    ADD_FAILURE() << "trusted a server that the request's own authority did not sign";
  } catch (const httpsclient::TransportError& e) {
    EXPECT_TRUE(e.cert_failure()) << e.type_name() << ": " << e.what();
  }
  r.ca_file = authority.ca_file();
  setenv("SSL_CERT_FILE", other.ca_file().c_str(), 1);
  EXPECT_EQ(httpsclient::perform(r).body, "{}");
}

}  // namespace

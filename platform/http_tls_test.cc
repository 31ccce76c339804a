// HTTPS exchanges against a loopback server whose certificate comes from an authority the test
// makes: which authorities are trusted, and that verification is never turned off.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/http.h"
#include "testing/http_server.h"
#include "testing/scratch_dir.h"
#include "testing/tls_server.h"

namespace platform::http {
namespace {

using test_support::Authority;
using test_support::HttpServer;
using test_support::Reply;
using test_support::Script;
using test_support::TlsFront;
using test_support::WriteFile;

Options Direct() {
  Options o;
  o.proxy = ProxyConfig::FromEnvironment([](const char*) -> const char* { return nullptr; });
  o.ca_file = o.ca_dir = o.authorization = "";
  return o;
}

// A scratch folder removed with the fixture.
class HttpTlsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  std::string File(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    EXPECT_TRUE(WriteFile(path, text));
    return path;
  }

  test_support::ScratchDir scratch_{"tls-test"};
  const std::string dir_ = scratch_.path();
  HttpServer backend_{Script({}, Reply{200, "{\"ok\":true}"})};
};

TEST_F(HttpTlsTest, WhichAuthoritiesAreTrusted) {
  const Authority ca, other("another authority");
  const std::string ca_file = File("ca.pem", ca.cert_pem());
  const std::string other_file = File("other.pem", other.cert_pem());
  // A directory of hashed certificates, as `openssl rehash` makes.
  const std::string hashed = dir_ + "/hashed";
  std::filesystem::create_directory(hashed);
  ASSERT_TRUE(WriteFile(hashed + "/" + ca.HashedName(), ca.cert_pem()));

  struct Case {
    const char* name;
    test_support::KeyAndCert cert;
    std::string ca_file, ca_dir;
    bool ca_file_only;
    std::string error;  // part of the error; empty when the exchange must succeed
  } cases[] = {
      {"the system's roots", ca.Issue({"127.0.0.1"}), "", "", false,
       "SSL certificate problem: unable to get local issuer certificate"},
      {"a bundle", ca.Issue({"127.0.0.1"}), ca_file, "", false, ""},
      {"a hashed directory", ca.Issue({"127.0.0.1"}), "", hashed, false, ""},
      {"a file alone", ca.Issue({"127.0.0.1"}), ca_file, "", true, ""},
      {"another authority's file", ca.Issue({"127.0.0.1"}), other_file, "", true,
       "SSL certificate problem: unable to get local issuer certificate"},
      {"a self-signed certificate", Authority::SelfSigned({"127.0.0.1"}), ca_file, "", true,
       "SSL certificate problem: self-signed certificate"},
      {"a certificate for another name", ca.Issue({"other.example"}), ca_file, "", true,
       "no alternative certificate subject name matches target host name '127.0.0.1'"},
      {"an expired certificate",
       ca.Issue({"127.0.0.1"}, -std::chrono::hours(48), -std::chrono::hours(24)), ca_file, "",
       true, "SSL certificate problem: certificate has expired"},
  };
  for (const auto& c : cases) {
    TlsFront front(c.cert, backend_.port());
    Options o = Direct();
    o.ca_file = c.ca_file;
    o.ca_dir = c.ca_dir;
    o.ca_file_only = c.ca_file_only;
    auto r = NewClient(o)->Do(Request{"GET", front.url() + "/dide/_stats", {}, false, {}});
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.status().message();
      EXPECT_EQ(r->body, "{\"ok\":true}") << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.status().message().rfind("Get " + front.url() + "/dide/_stats: ", 0), 0u)
          << r.status().message();
      EXPECT_THAT(r.status().message(), ::testing::HasSubstr(c.error)) << c.name;
    }
  }
}

TEST_F(HttpTlsTest, TheEnvironmentNamesTheAuthorities) {
  const Authority ca;
  const std::string ca_file = File("ca.pem", ca.cert_pem());
  ASSERT_EQ(setenv("SSL_CERT_FILE", ca_file.c_str(), 1), 0);
  ASSERT_EQ(setenv("SSL_CERT_DIR", "", 1), 0);  // empty: the system's own
  Options from_env;
  unsetenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_DIR");
  EXPECT_EQ(from_env.ca_file, ca_file);
  EXPECT_EQ(from_env.ca_dir, "");
  from_env.proxy = Direct().proxy;
  TlsFront front(ca.Issue({"127.0.0.1", "localhost"}), backend_.port());
  auto r = NewClient(from_env)->Do(Request{"GET", front.url() + "/", {}, false, {}});
  ASSERT_TRUE(r.ok()) << r.status().message();
}

TEST_F(HttpTlsTest, AuthorizationHeaderTakesThePlaceOfTheUrlsCredentials) {
  const Authority ca;
  TlsFront front(ca.Issue({"127.0.0.1"}), backend_.port());
  Options o = Direct();
  o.ca_file = File("ca.pem", ca.cert_pem());
  o.authorization = "ApiKey c2VjcmV0LWlkOnNlY3JldC1rZXk=";
  auto client = NewClient(o);
  const std::string with_user = "https://elastic:pa%23ss@127.0.0.1:" + std::to_string(front.port());
  ASSERT_TRUE(client->Do(Request{"GET", with_user + "/dide/_stats", {}, false, {}}).ok());
  ASSERT_TRUE(client->Do(Request{"POST", with_user + "/_bulk", "x", true, {}}).ok());
  const auto reqs = backend_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.Header("Authorization"), "ApiKey c2VjcmV0LWlkOnNlY3JldC1rZXk=") << r.target;
    EXPECT_EQ(r.target.find("elastic"), std::string::npos);
  }
  // Without it, the URL's credentials go as Basic, as before.
  Options plain = o;
  plain.authorization.clear();
  ASSERT_TRUE(NewClient(plain)->Do(Request{"GET", with_user + "/x", {}, false, {}}).ok());
  EXPECT_EQ(backend_.requests().back().Header("Authorization"), "Basic ZWxhc3RpYzpwYSNzcw==");
}

TEST(CertificateFileTest, ReadableWithACertificate) {
  const Authority ca;
  const std::string dir = std::filesystem::temp_directory_path().string();
  const std::string good = dir + "/threadlink-ca-" + std::to_string(getpid()) + ".pem";
  const std::string empty = dir + "/threadlink-empty-" + std::to_string(getpid()) + ".pem";
  ASSERT_TRUE(WriteFile(good, "some text before\n" + ca.cert_pem()));
  ASSERT_TRUE(WriteFile(empty, "-----BEGIN NOTHING-----\n"));
  EXPECT_TRUE(CheckCertificateFile(good).ok());
  EXPECT_EQ(CheckCertificateFile(empty).message(), empty + " holds no PEM certificate");
  EXPECT_EQ(CheckCertificateFile(dir + "/threadlink-absent.pem").message(),
            "open " + dir + "/threadlink-absent.pem: No such file or directory");
  std::filesystem::remove(good);
  std::filesystem::remove(empty);
}

}  // namespace
}  // namespace platform::http

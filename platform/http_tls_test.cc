// HTTPS exchanges against a loopback server whose certificate comes from an authority the test
// makes: which authorities are trusted, and that verification is never turned off.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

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

// A server that asks for a client certificate of its authority: which certificates get through,
// and what the error says of those that do not. Nothing reaches the server behind a refused
// handshake.
TEST_F(HttpTlsTest, ClientCertificateWhenTheServerAsksForOne) {
  const Authority ca, clients("client authority"), other("another client authority");
  const Authority intermediate = clients.Intermediate("client intermediate");
  const auto alice = clients.IssueClient("alice");
  const auto bob = intermediate.IssueClient("bob");
  const auto mallory = other.IssueClient("mallory");
  const auto expired =
      clients.IssueClient("late", -std::chrono::hours(48), -std::chrono::hours(24));
  const std::string pass = "correct horse";
  struct Case {
    const char* name;
    std::string client_ca;  // the authority the server takes client certificates from; "": none
    std::string cert, key, password;
    std::string presented;  // the name the server saw; empty when it refuses the handshake
    std::string error;      // part of the error when it refuses
  } cases[] = {
      {"no certificate", clients.cert_pem(), "", "", "", "",
       "OpenSSL SSL_read: OpenSSL/"},
      {"the certificate and its key", clients.cert_pem(), alice.cert_pem, alice.key_pem, "",
       "alice", ""},
      {"one text with both", clients.cert_pem(), alice.key_pem + alice.cert_pem, "", "", "alice",
       ""},
      {"a key under a passphrase", clients.cert_pem(), alice.cert_pem,
       Authority::EncryptedKey(alice.key_pem, pass), pass, "alice", ""},
      {"a key of the older form under a passphrase", clients.cert_pem(), alice.cert_pem,
       Authority::EncryptedKey(alice.key_pem, pass, true), pass, "alice", ""},
      {"a certificate with its chain", clients.cert_pem(), bob.cert_pem + intermediate.cert_pem(),
       bob.key_pem, "", "bob", ""},
      {"a certificate without its chain", clients.cert_pem(), bob.cert_pem, bob.key_pem, "", "",
       "the server refused the client certificate: "},
      {"another authority's certificate", clients.cert_pem(), mallory.cert_pem, mallory.key_pem,
       "", "", "the server refused the client certificate: "},
      {"an expired certificate", clients.cert_pem(), expired.cert_pem, expired.key_pem, "", "",
       "the server refused the client certificate: "},
      {"a server that asks for none", "", alice.cert_pem, alice.key_pem, "", "(none)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer backend(Script({}, Reply{200, "{}"}));
    TlsFront front(ca.Issue({"127.0.0.1"}), backend.port(), c.client_ca);
    Options o = Direct();
    o.ca_file = File("ca.pem", ca.cert_pem());
    o.client_cert = c.cert;
    o.client_key = c.key;
    o.key_password = c.password;
    auto r = NewClient(o)->Do(Request{"GET", front.url() + "/dide/_stats", {}, false, {}});
    if (!c.presented.empty()) {
      ASSERT_TRUE(r.ok()) << r.status().message();
      EXPECT_EQ(r->body, "{}");
      const std::string want = c.presented == "(none)" ? "" : c.presented;
      EXPECT_THAT(front.clients(), ::testing::ElementsAre(want));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.status().message().rfind("Get " + front.url() + "/dide/_stats: " + c.error, 0),
                0u)
          << r.status().message();
      EXPECT_THAT(front.clients(), ::testing::IsEmpty());
      EXPECT_EQ(backend.requests().size(), 0u);
    }
    EXPECT_THAT(r.status().message(), ::testing::Not(::testing::HasSubstr(pass)));
  }
}

// The alert the server sends names why it refused the certificate; with no certificate given,
// the error is the exchange's own, as it always was.
TEST_F(HttpTlsTest, RefusedCertificateErrorsNameTheAlert) {
  const Authority ca, clients("client authority"), other("another client authority");
  struct Case {
    const char* name;
    test_support::KeyAndCert client;
    std::string alert;
    bool refused_said;
  } cases[] = {
      {"none", {}, "alert certificate required", false},
      {"another authority's", other.IssueClient("mallory"), "alert unknown ca", true},
      {"expired", clients.IssueClient("late", -std::chrono::hours(48), -std::chrono::hours(24)),
       "alert certificate expired", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsFront front(ca.Issue({"127.0.0.1"}), backend_.port(), clients.cert_pem());
    Options o = Direct();
    o.ca_file = File("ca.pem", ca.cert_pem());
    o.client_cert = c.client.cert_pem;
    o.client_key = c.client.key_pem;
    auto r = NewClient(o)->Do(Request{"POST", front.url() + "/_bulk", "{}", true, {}});
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.status().message(), ::testing::HasSubstr(c.alert));
    EXPECT_EQ(r.status().message().find("the server refused the client certificate: ") !=
                  std::string::npos,
              c.refused_said)
        << r.status().message();
    EXPECT_THAT(front.clients(), ::testing::IsEmpty());
  }
  EXPECT_EQ(backend_.requests().size(), 0u);
}

// A server that resets the connection once the handshake is over, in place of an alert: the error
// says what that most likely means when a certificate was presented, and is the exchange's own
// when none was.
TEST_F(HttpTlsTest, AResetAfterTheHandshakeIsTakenForARefusal) {
  const Authority ca, clients("client authority"), other("another client authority");
  const std::string refused =
      "the server closed the connection just after the TLS handshake, as one that refuses the "
      "client certificate does: ";
  struct Case {
    const char* name;
    test_support::KeyAndCert client;
    bool through;
  } cases[] = {
      {"its authority's", clients.IssueClient("alice"), true},
      {"another authority's", other.IssueClient("mallory"), false},
      {"none", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsFront front(ca.Issue({"127.0.0.1"}), backend_.port(), clients.cert_pem(),
                   TlsFront::Refusal::kReset);
    Options o = Direct();
    o.ca_file = File("ca.pem", ca.cert_pem());
    o.client_cert = c.client.cert_pem;
    o.client_key = c.client.key_pem;
    auto r = NewClient(o)->Do(Request{"POST", front.url() + "/_bulk", "{}", true, {}});
    if (c.through) {
      EXPECT_TRUE(r.ok()) << r.status().message();
      continue;
    }
    ASSERT_FALSE(r.ok());
    const std::string head = "Post " + front.url() + "/_bulk: ";
    EXPECT_EQ(r.status().message().rfind(head, 0), 0u) << r.status().message();
    EXPECT_EQ(r.status().message().compare(head.size(), refused.size(), refused) == 0,
              !c.client.cert_pem.empty())
        << r.status().message();
    EXPECT_THAT(r.status().message(), ::testing::HasSubstr("Connection reset by peer"));
  }
}

// Every connection presents the certificate: those of one client one after another, and those
// of the default clients of several threads.
TEST_F(HttpTlsTest, EveryConnectionPresentsTheCertificate) {
  const Authority ca, clients("client authority");
  const auto alice = clients.IssueClient("alice");
  HttpServer closing(Script({}, Reply{200, "{}", {{"Connection", "close"}}}));
  TlsFront front(ca.Issue({"127.0.0.1"}), closing.port(), clients.cert_pem());
  Options o = Direct();
  o.ca_file = File("ca.pem", ca.cert_pem());
  o.client_cert = alice.cert_pem;
  o.client_key = alice.key_pem;
  auto client = NewClient(o);
  for (int i = 0; i < 3; ++i) {
    auto r = client->Do(Request{"GET", front.url() + "/" + std::to_string(i), {}, false, {}});
    ASSERT_TRUE(r.ok()) << r.status().message();
  }
  SetDefaults(o);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      auto r = Default().Do(Request{"GET", front.url() + "/", {}, false, {}});
      EXPECT_TRUE(r.ok()) << r.status().message();
    });
  }
  for (auto& t : threads) t.join();
  SetDefaults(Options{});
  EXPECT_EQ(closing.requests().size(), 5u);
  EXPECT_THAT(front.clients(), ::testing::ElementsAre("alice", "alice", "alice", "alice", "alice"));
}

TEST_F(HttpTlsTest, ClientCertificateAndKeyFiles) {
  const Authority clients("client authority");
  const auto alice = clients.IssueClient("alice"), bob = clients.IssueClient("bob");
  const std::string pass = "s3cret-phrase";
  const std::string cert = File("alice.crt", "a comment before\n" + alice.cert_pem);
  const std::string both = File("alice.pem", alice.key_pem + alice.cert_pem);
  const std::string key = File("alice.key", alice.key_pem);
  const std::string locked = File("locked.key", Authority::EncryptedKey(alice.key_pem, pass));
  const std::string old_locked =
      File("old-locked.key", Authority::EncryptedKey(alice.key_pem, pass, true));
  const std::string chain = File("chain.pem", alice.cert_pem + clients.cert_pem());
  const std::string broken_chain =
      File("broken-chain.pem", alice.cert_pem +
                                   "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n"
                                   "-----END CERTIFICATE-----\n");
  const std::string garbled_key =
      File("garbled.key", "-----BEGIN PRIVATE KEY-----\nbm90IGEga2V5\n-----END PRIVATE KEY-----\n");
  const std::string nothing = File("nothing.pem", "not PEM at all\n");
  const std::string absent = dir_ + "/absent.pem";
  const std::string folder = dir_;

  struct ChainCase {
    std::string path, error;  // error: empty when the file serves
  } chains[] = {
      {cert, ""},
      {both, ""},
      {chain, ""},
      {key, key + " holds no PEM certificate"},
      {nothing, nothing + " holds no PEM certificate"},
      {broken_chain, "a certificate of the chain in " + broken_chain + " cannot be read: "},
      {absent, "open " + absent + ": No such file or directory"},
      {folder, "read " + folder + ": Is a directory"},
  };
  for (const auto& c : chains) {
    auto r = ReadCertificateChain(c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.path << ": " << r.status().message();
      EXPECT_THAT(r.value(), ::testing::HasSubstr(alice.cert_pem)) << c.path;
    } else {
      ASSERT_FALSE(r.ok()) << c.path;
      EXPECT_EQ(r.status().message().substr(0, c.error.size()), c.error);
    }
  }

  struct KeyCase {
    std::string path, passphrase, error;
  } keys[] = {
      {key, "", ""},
      {both, "", ""},
      {key, pass, ""},  // a passphrase for a key without one does no harm
      {locked, pass, ""},
      {old_locked, pass, ""},
      {locked, "", "the private key in " + locked + " is encrypted and PASSPHRASE_VAR is not set"},
      {old_locked, "",
       "the private key in " + old_locked + " is encrypted and PASSPHRASE_VAR is not set"},
      {locked, "wrong",
       "the private key in " + locked +
           " cannot be decrypted with the passphrase in PASSPHRASE_VAR"},
      {old_locked, "wrong",
       "the private key in " + old_locked +
           " cannot be decrypted with the passphrase in PASSPHRASE_VAR"},
      {cert, "", cert + " holds no PEM private key"},
      {garbled_key, "", "the private key in " + garbled_key + " cannot be read: "},
      {absent, "", "open " + absent + ": No such file or directory"},
      {folder, "", "read " + folder + ": Is a directory"},
  };
  for (const auto& c : keys) {
    SCOPED_TRACE(c.path + " with \"" + c.passphrase + "\"");
    auto r = ReadPrivateKey(c.path, c.passphrase, "PASSPHRASE_VAR");
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.status().message();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.status().message().substr(0, c.error.size()), c.error) << r.status().message();
      EXPECT_THAT(r.status().message(), ::testing::Not(::testing::HasSubstr("s3cret")));
    }
  }

  const std::string locked_pem = Authority::EncryptedKey(alice.key_pem, pass);
  EXPECT_TRUE(KeyMatchesCertificate(alice.cert_pem, alice.key_pem, ""));
  EXPECT_TRUE(KeyMatchesCertificate(alice.key_pem + alice.cert_pem, alice.key_pem, ""));
  EXPECT_TRUE(KeyMatchesCertificate(alice.cert_pem, locked_pem, pass));
  EXPECT_FALSE(KeyMatchesCertificate(alice.cert_pem, locked_pem, "wrong"));
  EXPECT_FALSE(KeyMatchesCertificate(alice.cert_pem, bob.key_pem, ""));
  EXPECT_FALSE(KeyMatchesCertificate(bob.cert_pem, alice.key_pem, ""));
  // The first certificate is the one the key belongs to, not a later one of its chain.
  EXPECT_FALSE(KeyMatchesCertificate(bob.cert_pem + alice.cert_pem, alice.key_pem, ""));
  EXPECT_EQ(CertificateSubject(alice.cert_pem), "CN=alice");
  EXPECT_EQ(CertificateSubject(clients.cert_pem() + alice.cert_pem), "CN=client authority");
  EXPECT_EQ(CertificateSubject("no certificate"), "");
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

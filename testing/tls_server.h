// HTTPS for tests, on loopback: an authority and the certificates it signs, made in memory with
// OpenSSL, and a TLS front that serves them and hands each connection's plain bytes to an
// HttpServer behind it.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

// A private key and its certificate, as PEM texts.
struct KeyAndCert {
  std::string key_pem, cert_pem;
};

// A certificate authority of the test's own.
class Authority {
 public:
  explicit Authority(const std::string& name = "threadlink test authority");
  const std::string& cert_pem() const { return self_.cert_pem; }

  // A server certificate for `names` (DNS names, or IP addresses), signed by this authority and
  // valid from now + not_before to now + not_after.
  KeyAndCert Issue(const std::vector<std::string>& names,
                   std::chrono::seconds not_before = std::chrono::hours(-1),
                   std::chrono::seconds not_after = std::chrono::hours(24)) const;

  // A client certificate (for TLS client authentication) named `name`, signed by this
  // authority and valid from now + not_before to now + not_after.
  KeyAndCert IssueClient(const std::string& name,
                         std::chrono::seconds not_before = std::chrono::hours(-1),
                         std::chrono::seconds not_after = std::chrono::hours(24)) const;

  // An authority named `name` whose certificate this one signs: what it issues is trusted, with
  // its certificate sent alongside, by whoever trusts this one.
  Authority Intermediate(const std::string& name) const;

  // A certificate for `names` that signs itself.
  static KeyAndCert SelfSigned(const std::vector<std::string>& names);

  // key_pem's key encrypted under passphrase with AES-256: as PKCS #8 ("ENCRYPTED PRIVATE KEY"),
  // or in the older form of its own type with a Proc-Type header when traditional.
  static std::string EncryptedKey(const std::string& key_pem, const std::string& passphrase,
                                  bool traditional = false);

  // The name OpenSSL files the certificate under in a hashed directory ("1a2b3c4d.0").
  std::string HashedName() const;

 private:
  explicit Authority(KeyAndCert self) : self_(std::move(self)) {}
  KeyAndCert self_;
};

// Accepts TLS connections on 127.0.0.1 with the given certificate and relays each one, as plain
// bytes, to 127.0.0.1:backend_port. A handshake that fails closes that connection only.
// With client_ca_pem, a connection must present a client certificate that this authority's
// certificate verifies (as a server requiring client authentication does); it is named to the
// clients as the authority it takes. A certificate that does not serve is refused with a TLS
// alert, or, with Refusal::kReset, by a reset of the connection once the handshake is over.
class TlsFront {
 public:
  enum class Refusal { kAlert, kReset };
  TlsFront(const KeyAndCert& cert, int backend_port, const std::string& client_ca_pem = "",
           Refusal refusal = Refusal::kAlert);
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  int port() const { return port_; }
  // "https://127.0.0.1:PORT"
  std::string url() const;

  // The common names of the client certificates of the connections whose handshake succeeded, in
  // the order they came ("" for a connection that presented none).
  std::vector<std::string> clients() const;

 private:
  void AcceptLoop();
  void Relay(int client_fd);

  struct Context;
  std::unique_ptr<Context> ctx_;
  int backend_port_;
  bool reset_refused_ = false;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<std::string> clients_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// Writes text to path; false when it cannot.
bool WriteFile(const std::string& path, const std::string& text);

}  // namespace test_support

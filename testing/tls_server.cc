#include "testing/tls_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace test_support {
namespace {

struct Pkey {
  EVP_PKEY* p = nullptr;
  ~Pkey() { EVP_PKEY_free(p); }
};
struct Cert {
  X509* x = nullptr;
  ~Cert() { X509_free(x); }
};

std::string KeyPem(EVP_PKEY* key) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

std::string CertPem(X509* cert) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

X509* ReadCert(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  return x;
}

EVP_PKEY* ReadKey(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  return k;
}

void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) throw std::runtime_error("bad certificate extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `subject`, signed with `signer_key` by `issuer` (itself when
// null).
enum class Use { kAuthority, kServer, kClient };

KeyAndCert Make(const std::string& subject, const std::vector<std::string>& names, Use use,
                X509* issuer, EVP_PKEY* signer_key, std::chrono::seconds not_before,
                std::chrono::seconds not_after) {
  static long serial = 1;
  Pkey key;
  key.p = EVP_EC_gen("P-256");
  Cert cert;
  cert.x = X509_new();
  X509_set_version(cert.x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.x), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.x), static_cast<long>(not_before.count()));
  X509_gmtime_adj(X509_getm_notAfter(cert.x), static_cast<long>(not_after.count()));
  X509_set_pubkey(cert.x, key.p);
  X509_NAME* name = X509_get_subject_name(cert.x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(subject.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.x, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer != nullptr ? issuer : cert.x;
  if (use == Use::kAuthority) {
    AddExtension(cert.x, signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    AddExtension(cert.x, signer, NID_subject_key_identifier, "hash");
  } else if (use == Use::kClient) {
    AddExtension(cert.x, signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert.x, signer, NID_key_usage, "critical,digitalSignature");
    AddExtension(cert.x, signer, NID_ext_key_usage, "clientAuth");
  } else {
    AddExtension(cert.x, signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert.x, signer, NID_ext_key_usage, "serverAuth");
    std::string alt;
    for (const auto& n : names) {
      const bool ip = n.find_first_not_of("0123456789.:") == std::string::npos;
      alt += (alt.empty() ? "" : ",") + std::string(ip ? "IP:" : "DNS:") + n;
    }
    if (!alt.empty()) AddExtension(cert.x, signer, NID_subject_alt_name, alt);
  }
  X509_sign(cert.x, signer_key != nullptr ? signer_key : key.p, EVP_sha256());
  return {KeyPem(key.p), CertPem(cert.x)};
}

void CloseFd(int fd) {
  if (fd >= 0) close(fd);
}

}  // namespace

Authority::Authority(const std::string& name)
    : self_(Make(name, {}, Use::kAuthority, nullptr, nullptr, std::chrono::hours(-1),
                 std::chrono::hours(24 * 30))) {}

KeyAndCert Authority::Issue(const std::vector<std::string>& names, std::chrono::seconds not_before,
                            std::chrono::seconds not_after) const {
  Cert ca;
  ca.x = ReadCert(self_.cert_pem);
  Pkey key;
  key.p = ReadKey(self_.key_pem);
  return Make(names.empty() ? "server" : names[0], names, Use::kServer, ca.x, key.p, not_before,
              not_after);
}

KeyAndCert Authority::IssueClient(const std::string& name, std::chrono::seconds not_before,
                                  std::chrono::seconds not_after) const {
  Cert ca;
  ca.x = ReadCert(self_.cert_pem);
  Pkey key;
  key.p = ReadKey(self_.key_pem);
  return Make(name, {}, Use::kClient, ca.x, key.p, not_before, not_after);
}

Authority Authority::Intermediate(const std::string& name) const {
  Cert ca;
  ca.x = ReadCert(self_.cert_pem);
  Pkey key;
  key.p = ReadKey(self_.key_pem);
  return Authority(Make(name, {}, Use::kAuthority, ca.x, key.p, std::chrono::hours(-1),
                        std::chrono::hours(24 * 30)));
}

KeyAndCert Authority::SelfSigned(const std::vector<std::string>& names) {
  return Make(names.empty() ? "server" : names[0], names, Use::kServer, nullptr, nullptr,
              std::chrono::hours(-1), std::chrono::hours(24));
}

std::string Authority::EncryptedKey(const std::string& key_pem, const std::string& passphrase,
                                    bool traditional) {
  Pkey key;
  key.p = ReadKey(key_pem);
  if (key.p == nullptr) throw std::runtime_error("EncryptedKey: not a private key");
  BIO* b = BIO_new(BIO_s_mem());
  auto* pass = reinterpret_cast<unsigned char*>(const_cast<char*>(passphrase.data()));
  const int len = static_cast<int>(passphrase.size());
  const int ok =
      traditional
          ? PEM_write_bio_PrivateKey_traditional(b, key.p, EVP_aes_256_cbc(), pass, len, nullptr,
                                                 nullptr)
          : PEM_write_bio_PKCS8PrivateKey(b, key.p, EVP_aes_256_cbc(),
                                          const_cast<char*>(passphrase.data()), len, nullptr,
                                          nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  if (ok != 1) throw std::runtime_error("EncryptedKey: cannot write the key");
  return out;
}

std::string Authority::HashedName() const {
  Cert ca;
  ca.x = ReadCert(self_.cert_pem);
  char name[32];
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(ca.x));
  return name;
}

struct TlsFront::Context {
  SSL_CTX* ssl = nullptr;
  ~Context() { SSL_CTX_free(ssl); }
};

TlsFront::TlsFront(const KeyAndCert& cert, int backend_port, const std::string& client_ca_pem,
                   Refusal refusal)
    : ctx_(std::make_unique<Context>()),
      backend_port_(backend_port),
      reset_refused_(!client_ca_pem.empty() && refusal == Refusal::kReset) {
  // OpenSSL writes to its sockets without MSG_NOSIGNAL: a client that has gone away must not end
  // the test process.
  signal(SIGPIPE, SIG_IGN);
  ctx_->ssl = SSL_CTX_new(TLS_server_method());
  Cert x;
  x.x = ReadCert(cert.cert_pem);
  Pkey key;
  key.p = ReadKey(cert.key_pem);
  if (x.x == nullptr || key.p == nullptr || SSL_CTX_use_certificate(ctx_->ssl, x.x) != 1 ||
      SSL_CTX_use_PrivateKey(ctx_->ssl, key.p) != 1) {
    throw std::runtime_error("TlsFront: unusable certificate or key");
  }
  if (!client_ca_pem.empty()) {
    Cert ca;
    ca.x = ReadCert(client_ca_pem);
    if (ca.x == nullptr || X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_->ssl), ca.x) != 1 ||
        SSL_CTX_add_client_CA(ctx_->ssl, ca.x) != 1) {
      throw std::runtime_error("TlsFront: unusable client authority");
    }
    if (reset_refused_) {
      // The handshake goes through whatever the certificate; the verdict comes after it.
      SSL_CTX_set_verify(ctx_->ssl, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    } else {
      SSL_CTX_set_verify(ctx_->ssl, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    // A client's later connections resume its session, the certificate verified once standing
    // for them: OpenSSL resumes only sessions of a context it is told the name of.
    static const unsigned char kContext[] = "threadlink test front";
    SSL_CTX_set_session_id_context(ctx_->ssl, kContext, sizeof kContext - 1);
  }
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 64) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      pipe2(wake_, O_CLOEXEC) != 0) {
    throw std::runtime_error("TlsFront: cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

TlsFront::~TlsFront() {
  stopping_ = true;
  [[maybe_unused]] ssize_t n = write(wake_[1], "x", 1);
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  CloseFd(listen_fd_);
  CloseFd(wake_[0]);
  CloseFd(wake_[1]);
}

std::string TlsFront::url() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> TlsFront::clients() const {
  std::lock_guard<std::mutex> lock(mu_);
  return clients_;
}

void TlsFront::AcceptLoop() {
  while (!stopping_) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) <= 0 || (fds[1].revents & POLLIN)) continue;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mu_);
    threads_.emplace_back([this, fd] { Relay(fd); });
  }
}

void TlsFront::Relay(int client_fd) {
  SSL* ssl = SSL_new(ctx_->ssl);
  SSL_set_fd(ssl, client_fd);
  int backend = -1;
  bool accepted = SSL_accept(ssl) == 1;
  if (accepted && reset_refused_) {
    X509* peer = SSL_get1_peer_certificate(ssl);
    if (peer == nullptr || SSL_get_verify_result(ssl) != X509_V_OK) {
      // Closed at once with what the client sent unread: the peer sees a reset.
      linger now{1, 0};
      setsockopt(client_fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
      X509_free(peer);
      SSL_free(ssl);
      CloseFd(client_fd);
      return;
    }
    X509_free(peer);
  }
  if (!accepted) {
    // The alert has gone out. What the client sent after its part of the handshake is read and
    // dropped until it closes (for a second at most), as a server that closes gracefully does:
    // unread bytes at the close would reset the connection, and the client might lose the alert.
    shutdown(client_fd, SHUT_WR);
    for (pollfd fd{client_fd, POLLIN, 0}; poll(&fd, 1, 1000) > 0;) {
      char drop[4096];
      if (recv(client_fd, drop, sizeof drop, 0) <= 0) break;
    }
  } else {
    std::string name;
    if (X509* peer = SSL_get1_peer_certificate(ssl)) {
      char cn[256] = "";
      X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
      name = cn;
      X509_free(peer);
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      clients_.push_back(name);
    }
    backend = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(backend_port_));
    if (connect(backend, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      CloseFd(backend);
      backend = -1;
    }
  }
  char buf[16384];
  while (backend >= 0 && !stopping_) {
    pollfd fds[2] = {{client_fd, POLLIN, 0}, {backend, POLLIN, 0}};
    if (SSL_pending(ssl) == 0 && poll(fds, 2, 100) <= 0) continue;
    if (SSL_pending(ssl) > 0 || (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) {
        if (SSL_get_error(ssl, n) == SSL_ERROR_WANT_READ) continue;
        break;
      }
      if (send(backend, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = recv(backend, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (SSL_write(ssl, buf, static_cast<int>(n)) != n) break;
    }
  }
  SSL_shutdown(ssl);
  SSL_free(ssl);
  CloseFd(backend);
  CloseFd(client_fd);
}

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  return static_cast<bool>(out);
}

}  // namespace test_support

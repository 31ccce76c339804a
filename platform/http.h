// HTTP/1.1 exchanges. One Client keeps its connections open for later exchanges.
//
// Redirects are followed, at most 10 in a row, each keeping the method and the body; gzip
// answers are unpacked, up to Options::max_unpacked; a body is sent with
// its length declared; connecting is bounded at 30 s and a TLS handshake at 10 s (certificates
// are verified against the system store, and a client certificate is presented when the options
// give one); proxies come from the environment (proxy.h). A failed
// exchange's error reads "Post URL: cause" with any password in the URL shown as "xxxxx".
// The HTTP status of an answer is reported, never acted on. A failed exchange's error carries a
// code (platform::Code) that says whether the request can have reached the server.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/byte_source.h"
#include "platform/proxy.h"
#include "platform/retry_policy.h"
#include "platform/status.h"
#include "platform/url.h"

namespace platform::http {

class Weather;

struct Request {
  std::string method;  // "GET", "POST", "PUT", ...
  std::string url;
  // Sent with its declared length when has_body; must outlive the exchange.
  std::string_view body;
  bool has_body = false;
  std::vector<std::pair<std::string, std::string>> headers;
  // The request moves a cursor on (the continuation of a scroll): sent again only where it cannot
  // have reached the server, since sent twice it would skip what the first one was answered.
  bool once = false;
};

struct Response {
  long status = 0;
  std::string body;
  std::string retry_after;  // the answer's Retry-After header, as it came; empty without one
  // The request was sent again after a try that may have been carried out (its answer lost, or a
  // gateway's in its place): what it finds done may be its own work.
  bool sent_again = false;
};

// The body of an answer, read as it arrives.
// Next() gives the body's bytes; a transport failure in the middle of the body is an error.
class BodyStream : public ByteSource {
 public:
  // The HTTP status of the answer.
  virtual long status() const = 0;
  // Its Retry-After header, as it came; empty without one.
  virtual std::string_view retry_after() const { return {}; }
};

// Signs requests for a cluster that admits each by a signature of its own rather than by a
// password (aws/signer.h). Safe from any thread.
class Signer {
 public:
  virtual ~Signer() = default;
  // The headers that prove who sends req, made afresh for each try (they name the moment they
  // were made): Host among them, as it is signed. An error when none can be made now (no valid
  // credentials): the request is then not sent.
  virtual Result<std::vector<std::pair<std::string, std::string>>> Sign(const Request& req) = 0;
  // The error that a 403 answer to a signed request stands for, read from its body: code
  // kUnauthorized for a signature or credentials refused (no request can pass with them),
  // kDenied for what the identity may not do. With `first` (no earlier refusal of this request), *again may be set: what was
  // refused can pass when the request is signed afresh and sent once more (the credentials
  // expired, and fresh ones were fetched).
  virtual Status Refused(std::string_view body, bool first, bool* again) = 0;
};

// The value of an environment variable; empty when it is unset.
std::string FromEnvironment(const char* name);

struct Options {
  ProxyConfig proxy = ProxyConfig::FromEnvironment();
  // The certificate authorities trusted: a PEM bundle in place of the system's bundle, and a
  // directory of hashed certificates (or a ':'-separated list of them) in place of the system's
  // directory; each left empty keeps the system's own. They come from SSL_CERT_FILE and
  // SSL_CERT_DIR, as on this platform's other clients. Certificates are always verified.
  std::string ca_file = FromEnvironment("SSL_CERT_FILE");
  std::string ca_dir = FromEnvironment("SSL_CERT_DIR");
  // Trust ca_file alone: no directory, the system's neither.
  bool ca_file_only = false;
  // When not empty, sent as the Authorization header of every request; credentials in a URL are
  // then not sent. From THREADLINK_AUTHORIZATION.
  std::string authorization = FromEnvironment("THREADLINK_AUTHORIZATION");
  // A certificate presented to servers that ask for one: the PEM text of the certificate followed
  // by its chain, the PEM text of its private key (empty: the key is in client_cert's text) and
  // the key's passphrase when it is encrypted. The texts are used as they are, never read from a
  // file; an empty client_cert presents none.
  std::string client_cert, client_key, key_password;
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::milliseconds tls_timeout{10000};
  // An exchange that moves no byte in either direction for this long ends with an error. A slow
  // answer that keeps arriving is never cut.
  std::chrono::milliseconds stall_timeout{300000};
  // A compressed answer that unpacks to more than this fails: it would take the memory of the
  // process, and no answer the tool asks for comes near it.
  size_t max_unpacked = size_t{512} << 20;
  // How the clients made with these options try a request again (retry.h); with a zero
  // retry_for, never. Clients made with the same weather tell their troubles once between them.
  RetryPolicy retry{};
  std::shared_ptr<Weather> weather;
  // Told of every exchange that a client made with these options ends, each try on its own (a
  // retrying client's, each node's): the request's kind (RequestKind, retry.h) and the answer's
  // status, 0 when no whole answer came (the server not reached, the connection lost, no answer
  // in time, a body cut off). A request that cannot be built is never sent and not told. Called
  // on the thread that sent the request: quick, and safe from any thread.
  std::function<void(std::string_view kind, long status)> on_exchange;
  // Signs every request (each try afresh) in place of `authorization` and a URL's credentials,
  // which are then not sent. A signed request is not sent on where a redirect points (its
  // signature names the address it was made for): a redirect is an error. A 403 answer is read
  // by the signer: an error that names why (Signer::Refused), the request sent once more when
  // it says so.
  std::shared_ptr<Signer> signer;
};

class Client {
 public:
  virtual ~Client() = default;

  // Sends the request and reads the whole answer. Fails when the request cannot be built, the
  // exchange fails or the body cannot be read to its end.
  virtual Result<Response> Do(const Request& req) = 0;

  // Sends the request and, once the answer has begun, hands its body to `consume`. Returns the
  // exchange's error when no answer arrived (consume is then not called), otherwise what
  // consume returned. The rest of the body is dropped after consume returns.
  virtual Status Stream(const Request& req, const std::function<Status(BodyStream&)>& consume) = 0;
};

// Whether the request can be built: a URL with an http or https scheme, a method of letters. The
// error reads like the one an exchange would give.
Status CheckRequest(const Request& req);

// A libcurl client; trying requests again as options.retry says (over one libcurl client:
// retry.h's WithRetries).
std::unique_ptr<Client> NewClient(Options options = {});
// A libcurl client that tries each request once, whatever options.retry says.
std::unique_ptr<Client> NewPlainClient(Options options = {});

// The calling thread's client, made on first use with the default options.
Client& Default();

// The options of the Default() clients made from now on (the process's start-up sets them, before
// any request).
void SetDefaults(const Options& options);
// Those options: what SetDefaults set, or the environment's.
Options DefaultOptions();

// Whether path can be read and holds at least one PEM certificate; the error says why not.
Status CheckCertificateFile(const std::string& path);

// The text of a PEM file that holds a certificate followed by its chain, as a client presents
// them: at least one certificate, and nothing after the first that is a certificate that cannot
// be read. The error names the file and says why.
Result<std::string> ReadCertificateChain(const std::string& path);

// The text of a PEM file whose first private key can be read; an encrypted key is decrypted with
// passphrase (never asked for on a terminal). passphrase_from names where the passphrase comes
// from, for the errors, which name the file and say why: no key, a key that cannot be read, an
// encrypted key without a passphrase or with a wrong one. The passphrase is in no error.
Result<std::string> ReadPrivateKey(const std::string& path, const std::string& passphrase,
                                   std::string_view passphrase_from);

// Whether the first private key of key_pem, decrypted with passphrase, is the key of the first
// certificate of cert_pem.
bool KeyMatchesCertificate(const std::string& cert_pem, const std::string& key_pem,
                           const std::string& passphrase);

// The subject of the first certificate of cert_pem, as "CN=name,O=org" (RFC 2253); empty when
// there is none.
std::string CertificateSubject(const std::string& cert_pem);

// "POST" -> "Post": the method as failed-exchange errors name it.
std::string MethodWord(std::string_view method);

// An HTTP status with its standard reason phrase: "413 Request Entity Too Large"; the number
// alone for a status without one.
std::string StatusText(long status);

}  // namespace platform::http

#include "platform/http.h"

#include "platform/retry.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/quote.h"
#include "platform/url.h"

namespace platform::http {
namespace {

using SteadyClock = std::chrono::steady_clock;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Whether a TLS error tells of an alert that a server sends about the certificate it was
// shown (RFC 8446 6.2): a client's only certificate is its own. A handshake failure alert is
// left out, since it also tells of ciphers or versions the two sides do not share.
bool RefusesCertificate(std::string_view error) {
  static constexpr std::string_view kAlerts[] = {
      "alert bad certificate",      "alert unsupported certificate", "alert certificate revoked",
      "alert certificate expired",  "alert certificate unknown",     "alert unknown ca",
      "alert certificate required", "alert access denied",
  };
  for (std::string_view alert : kAlerts) {
    if (error.find(alert) != std::string_view::npos) return true;
  }
  return false;
}

class CurlClient final : public Client, private BodyStream {
 public:
  explicit CurlClient(Options options) : options_(std::move(options)) {
    GlobalInit();
    multi_ = curl_multi_init();
    easy_ = curl_easy_init();
  }
  ~CurlClient() override {
    if (attached_) curl_multi_remove_handle(multi_, easy_);
    curl_easy_cleanup(easy_);
    curl_multi_cleanup(multi_);
    curl_slist_free_all(headers_);
  }

  Result<Response> Do(const Request& req) override {
    Response resp;
    // The body gathers where the answer's bytes land, and is taken whole at the end rather than
    // copied piece by piece.
    gather_ = true;
    Status s = Stream(req, [&](BodyStream& body) {
      resp.status = body.status();
      while (!done_) {
        pos_ = buf_.size();
        Pump();
      }
      if (result_ != CURLE_OK) return TransportError();
      resp.body = std::move(buf_);
      buf_ = std::string();
      resp.retry_after = retry_after_;
      return Status::OK();
    });
    gather_ = false;
    if (!s.ok()) return s;
    if (sent_twice_) {
      return Status::Error(Code::kDropped,
                           method_word_ + " " + url::Redact(url_) +
                               ": the connection closed without an answer after the request went "
                               "out, and it was sent again on a new one: its answer is not taken");
    }
    return resp;
  }

  Status Stream(const Request& req, const std::function<Status(BodyStream&)>& consume) override {
    method_word_ = MethodWord(req.method);
    if (Status s = Start(req); !s.ok()) return s;
    // Wait for the first body bytes or the end of the exchange.
    Pump();
    if (done_ && result_ != CURLE_OK && !got_body_) {
      Status s = TransportError();
      Finish();
      Told(req, 0);
      return s;
    }
    Status s = consume(*this);
    if (s.ok()) {
      while (!done_) {  // drop what the consumer did not read, so the connection can be reused
        buf_.clear();
        pos_ = 0;
        Pump();
      }
    }
    // A body cut off, or an answer to a second send that Do will not take, is no whole answer.
    const bool whole = !(done_ && result_ != CURLE_OK) && !(gather_ && sent_twice_);
    Told(req, whole ? status() : 0);
    Finish();
    return s;
  }

 private:
  // BodyStream
  Status Next(std::string_view* chunk) override {
    if (pos_ >= buf_.size()) {
      buf_.clear();
      pos_ = 0;
      Pump();
    }
    if (pos_ < buf_.size()) {
      *chunk = std::string_view(buf_).substr(pos_);
      pos_ = buf_.size();
      return Status::OK();
    }
    *chunk = {};
    if (result_ != CURLE_OK) return TransportError();
    return Status::OK();
  }
  long status() const override {
    long code = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }
  std::string_view retry_after() const override { return retry_after_; }

  // Tells options_.on_exchange how the exchange of req ended.
  void Told(const Request& req, long answered) const {
    if (options_.on_exchange) options_.on_exchange(RequestKind(req), answered);
  }

  Status Start(const Request& req) {
    if (Status s = CheckRequest(req); !s.ok()) return s;
    url_ = req.url;
    curl_easy_reset(easy_);
    errbuf_[0] = '\0';
    cause_.clear();
    cause_code_ = Code::kOk;
    fatal_alert_ = false;
    head_sent_ = false;
    sent_twice_ = false;
    body_size_ = req.body.size();
    retry_after_.clear();
    buf_.clear();
    pos_ = 0;
    done_ = false;
    got_body_ = false;
    encoded_ = false;
    unpacked_ = 0;
    result_ = CURLE_OK;
    started_ = last_progress_ = SteadyClock::now();
    last_down_ = last_up_ = 0;

    CURL* e = easy_;
    // With an Authorization header of its own, or a signature, the request carries no
    // credentials of the URL's.
    url_sent_ = options_.authorization.empty() && !options_.signer ? req.url
                                                                   : url::WithoutUserinfo(req.url);
    curl_easy_setopt(e, CURLOPT_URL, url_sent_.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // A signature names the address it was made for: a signed request is not sent on elsewhere.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, options_.signer ? 0L : 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    // A request is never sent again without the body it had: 301, 302 and 303 keep the method and
    // the body, as 307 and 308 do.
    curl_easy_setopt(e, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
    // Ask for answers as they are: compressing large pages costs the index server more time than
    // the bytes save on the local networks it runs on. A compressed answer is still unpacked.
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "identity");
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options_.connect_timeout.count()));
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 128L * 1024);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options_.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, options_.ca_file.c_str());
    if (options_.ca_file_only) {
      curl_easy_setopt(e, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    } else if (!options_.ca_dir.empty()) {
      curl_easy_setopt(e, CURLOPT_CAPATH, options_.ca_dir.c_str());
    }
    if (!options_.client_cert.empty()) {
      // The certificate goes from the texts the options hold, not from files: what was read and
      // checked before the first request is what every connection presents, whatever becomes of
      // the files during the run. The texts outlive the handle, so curl keeps no copy of them.
      const std::string& key =
          options_.client_key.empty() ? options_.client_cert : options_.client_key;
      curl_blob cert_blob{const_cast<char*>(options_.client_cert.data()),
                          options_.client_cert.size(), CURL_BLOB_NOCOPY};
      curl_blob key_blob{const_cast<char*>(key.data()), key.size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(e, CURLOPT_SSLCERTTYPE, "PEM");
      curl_easy_setopt(e, CURLOPT_SSLCERT_BLOB, &cert_blob);
      curl_easy_setopt(e, CURLOPT_SSLKEYTYPE, "PEM");
      curl_easy_setopt(e, CURLOPT_SSLKEY_BLOB, &key_blob);
      if (!options_.key_password.empty()) {
        curl_easy_setopt(e, CURLOPT_KEYPASSWD, options_.key_password.c_str());
      }
    }
    const std::string proxy = options_.proxy.ProxyFor(req.url);
    curl_easy_setopt(e, CURLOPT_PROXY,
                     proxy.c_str());  // "" also stops curl reading the environment
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlClient::OnWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    // A fatal alert from the server (a refused certificate, a protocol it will not speak) is a
    // refusal, not a dropped connection: noted as it is read.
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &CurlClient::OnSslContext);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, this);
    // libcurl sends a request again by itself, on a new connection, when a kept one closes
    // without a byte of answer; the server may have carried the first out. For a request that
    // must not be carried out twice, such a second send is watched for (the request's head went
    // out before a new connection was opened) and its answer not taken.
    once_ = req.once;
    if (once_) {
      curl_easy_setopt(e, CURLOPT_VERBOSE, 1L);
      curl_easy_setopt(e, CURLOPT_DEBUGFUNCTION, &CurlClient::OnDebug);
      curl_easy_setopt(e, CURLOPT_DEBUGDATA, this);
      curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &CurlClient::OnSocket);
      curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, this);
    }
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &CurlClient::OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &CurlClient::OnProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, this);

    if (req.method == "GET" && !req.has_body) {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
      if (req.method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
      } else if (req.has_body || req.method == "POST" || req.method == "PUT") {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.empty() ? "" : req.body.data());
      }
      if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }

    curl_slist_free_all(headers_);
    headers_ = nullptr;
    bool has_type = false;
    for (const auto& [k, v] : req.headers) {
      has_type |= strcasecmp(k.c_str(), "Content-Type") == 0;
      headers_ = curl_slist_append(headers_, (k + ": " + v).c_str());
    }
    if (!options_.authorization.empty() && !options_.signer) {
      headers_ = curl_slist_append(headers_, ("Authorization: " + options_.authorization).c_str());
    }
    // No headers of curl's own beyond Host, Content-Length and Accept-Encoding.
    headers_ = curl_slist_append(headers_, "Accept:");
    headers_ = curl_slist_append(headers_, "Expect:");
    if (!has_type) headers_ = curl_slist_append(headers_, "Content-Type:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_);

    curl_multi_add_handle(multi_, easy_);
    attached_ = true;
    return Status::OK();
  }

  // Runs the transfer until body bytes are waiting or the exchange has ended.
  void Pump() {
    while (!done_ && pos_ >= buf_.size()) {
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
        if (m->msg == CURLMSG_DONE && m->easy_handle == easy_) {
          done_ = true;
          result_ = m->data.result;
        }
      }
      if (!done_ && pos_ >= buf_.size()) curl_multi_poll(multi_, nullptr, 0, 200, nullptr);
    }
  }

  void Finish() {
    if (attached_) curl_multi_remove_handle(multi_, easy_);
    attached_ = false;
    buf_.clear();
    pos_ = 0;
  }

  Status TransportError() const {
    std::string cause;
    std::string where = url_;
    if (!cause_.empty()) {
      cause = cause_;
    } else if (result_ == CURLE_TOO_MANY_REDIRECTS) {
      cause = "stopped after 10 redirects";
      char* last = nullptr;
      if (curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &last) == CURLE_OK && last) where = last;
    } else if (errbuf_[0] != '\0') {
      cause = errbuf_;
      if (!options_.client_cert.empty() && RefusesCertificate(cause)) {
        cause = "the server refused the client certificate: " + cause;
      } else if (!options_.client_cert.empty() && ClosedAfterHandshake()) {
        cause = "the server closed the connection just after the TLS handshake, as one that "
                "refuses the client certificate does: " + cause;
      }
      long os_errno = 0;
      curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &os_errno);
      if (os_errno != 0)
        cause += std::string(" (") + std::strerror(static_cast<int>(os_errno)) + ")";
    } else {
      cause = curl_easy_strerror(result_);
    }
    return Status::Error(TransportCode(), method_word_ + " " + url::Redact(where) + ": " + cause);
  }

  // What became of the request of a failed exchange: whether it can have reached the server. A
  // request that must not be carried out twice and whose head went out before libcurl sent it
  // again may have been carried out, whatever became of the second send.
  Code TransportCode() const {
    const Code code = FirstTransportCode();
    if (once_ && head_sent_ && (code == Code::kUnreachable || code == Code::kDroppedEarly)) {
      return Code::kDropped;
    }
    return code;
  }
  Code FirstTransportCode() const {
    if (cause_code_ != Code::kOk) return cause_code_;
    if (fatal_alert_) return Code::kOther;
    switch (result_) {
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_COULDNT_CONNECT:
        return Code::kUnreachable;
      case CURLE_OPERATION_TIMEDOUT: {
        curl_off_t connected = 0;
        curl_easy_getinfo(easy_, CURLINFO_CONNECT_TIME_T, &connected);
        return connected == 0 ? Code::kUnreachable : Sent() ? Code::kNoAnswer : Code::kDroppedEarly;
      }
      case CURLE_SEND_ERROR:
      case CURLE_RECV_ERROR:
      case CURLE_GOT_NOTHING:
      case CURLE_PARTIAL_FILE:
        if (ClosedAfterHandshake() && !options_.client_cert.empty()) return Code::kOther;
        return got_body_ || Sent() ? Code::kDropped : Code::kDroppedEarly;
      case CURLE_BAD_CONTENT_ENCODING:
      case CURLE_WRITE_ERROR:
      case CURLE_WEIRD_SERVER_REPLY:
        return Code::kUnreadable;
      default:
        return Code::kOther;
    }
  }

  // Whether the whole request went out: its head and all of its body.
  bool Sent() const {
    long head = 0;
    curl_off_t body = 0;
    curl_easy_getinfo(easy_, CURLINFO_REQUEST_SIZE, &head);
    curl_easy_getinfo(easy_, CURLINFO_SIZE_UPLOAD_T, &body);
    return head > 0 && body >= static_cast<curl_off_t>(body_size_);
  }

  // Whether the exchange failed on a connection of its own, after the TLS handshake and before
  // any answer. Under TLS 1.3 a server judges the client's certificate once the client has
  // finished its part of the handshake: its refusal arrives as the first thing read, or, when
  // it closes before reading what came after the certificate, as a reset that can overtake the
  // alert.
  bool ClosedAfterHandshake() const {
    if (result_ != CURLE_SEND_ERROR && result_ != CURLE_RECV_ERROR &&
        result_ != CURLE_GOT_NOTHING) {
      return false;
    }
    long connects = 0, code = 0;
    curl_off_t handshaken = 0;
    curl_easy_getinfo(easy_, CURLINFO_NUM_CONNECTS, &connects);
    curl_easy_getinfo(easy_, CURLINFO_APPCONNECT_TIME_T, &handshaken);
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    return connects > 0 && handshaken > 0 && code == 0;
  }

  static size_t OnWrite(char* data, size_t size, size_t n, void* self) {
    auto* c = static_cast<CurlClient*>(self);
    if (c->encoded_) {
      // A compressed answer may unpack to far more than was sent: it is held to a bound.
      c->unpacked_ += size * n;
      if (c->unpacked_ > c->options_.max_unpacked) {
        c->cause_code_ = Code::kUnreadable;
        c->cause_ = "the compressed answer unpacks to more than " +
                    std::to_string(c->options_.max_unpacked >> 20) + " MiB";
        return 0;
      }
    }
    if (c->gather_ && c->buf_.empty() && !c->encoded_) {
      // The whole body at once, where the answer says how large it is (up to a bound, the
      // length being the sender's word).
      curl_off_t length = -1;
      if (curl_easy_getinfo(c->easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0) {
        c->buf_.reserve(static_cast<size_t>(std::min<curl_off_t>(length, curl_off_t{1} << 28)));
      }
    }
    c->buf_.append(data, size * n);
    c->got_body_ = true;
    return size * n;
  }

  static int OnDebug(CURL*, curl_infotype type, char*, size_t, void* self) {
    if (type == CURLINFO_HEADER_OUT) static_cast<CurlClient*>(self)->head_sent_ = true;
    return 0;
  }
  static int OnSocket(void* self, curl_socket_t, curlsocktype) {
    auto* c = static_cast<CurlClient*>(self);
    if (c->head_sent_) c->sent_twice_ = true;
    return CURL_SOCKOPT_OK;
  }

  static CURLcode OnSslContext(CURL*, void* ctx, void* self) {
    SSL_CTX_set_app_data(static_cast<SSL_CTX*>(ctx), self);
    SSL_CTX_set_info_callback(static_cast<SSL_CTX*>(ctx), &CurlClient::OnSslInfo);
    return CURLE_OK;
  }
  static void OnSslInfo(const SSL* ssl, int where, int ret) {
    if ((where & SSL_CB_READ_ALERT) == 0 || (ret >> 8) != SSL3_AL_FATAL) return;
    if (auto* c = static_cast<CurlClient*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)))) {
      c->fatal_alert_ = true;
    }
  }

  // Notes whether the answer's body comes compressed. Each answer of a redirect chain starts
  // with its status line.
  static size_t OnHeader(char* data, size_t size, size_t n, void* self) {
    auto* c = static_cast<CurlClient*>(self);
    const std::string_view line(data, size * n);
    constexpr std::string_view kEncoding = "content-encoding:";
    constexpr std::string_view kRetryAfter = "retry-after:";
    if (line.starts_with("HTTP/")) {
      c->encoded_ = false;
      c->retry_after_.clear();
    } else if (line.size() > kRetryAfter.size() &&
               strncasecmp(line.data(), kRetryAfter.data(), kRetryAfter.size()) == 0) {
      std::string_view v = line.substr(kRetryAfter.size());
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
      c->retry_after_ = std::string(v.substr(0, 64));
    } else if (line.size() > kEncoding.size() &&
               strncasecmp(line.data(), kEncoding.data(), kEncoding.size()) == 0) {
      std::string_view v = line.substr(kEncoding.size());
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
      c->encoded_ = !v.empty() && strncasecmp(v.data(), "identity", v.size()) != 0;
    }
    return size * n;
  }

  static int OnProgress(void* self, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* c = static_cast<CurlClient*>(self);
    const auto now = SteadyClock::now();
    if (dlnow != c->last_down_ || ulnow != c->last_up_) {
      c->last_down_ = dlnow;
      c->last_up_ = ulnow;
      c->last_progress_ = now;
    }
    curl_off_t connected = 0, handshaken = 0;
    curl_easy_getinfo(c->easy_, CURLINFO_CONNECT_TIME_T, &connected);
    curl_easy_getinfo(c->easy_, CURLINFO_APPCONNECT_TIME_T, &handshaken);
    char* scheme = nullptr;
    curl_easy_getinfo(c->easy_, CURLINFO_SCHEME, &scheme);
    const bool tls = scheme != nullptr && strcasecmp(scheme, "https") == 0;
    if (tls && connected > 0 && handshaken == 0) {
      const auto since_connect = now - (c->started_ + std::chrono::microseconds(connected));
      if (since_connect > c->options_.tls_timeout) {
        c->cause_code_ = Code::kUnreachable;
        c->cause_ = "net/http: TLS handshake timeout";
        return 1;
      }
    }
    if (now - c->last_progress_ > c->options_.stall_timeout) {
      long code = 0;
      curl_easy_getinfo(c->easy_, CURLINFO_RESPONSE_CODE, &code);
      c->cause_code_ = code != 0 ? Code::kDropped : c->Sent() ? Code::kNoAnswer : Code::kDroppedEarly;
      c->cause_ =
          "no data moved for " +
          std::to_string(
              std::chrono::duration_cast<std::chrono::seconds>(c->options_.stall_timeout).count()) +
          " s";
      return 1;
    }
    return 0;
  }

  const Options options_;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  bool attached_ = false;
  std::string url_, url_sent_, method_word_, cause_;
  Code cause_code_ = Code::kOk;  // the code of cause_, when it is set
  bool fatal_alert_ = false;     // the server sent a fatal TLS alert
  bool once_ = false;            // the request must not be carried out twice
  bool head_sent_ = false;       // its head went out
  bool sent_twice_ = false;      // libcurl sent it again on a new connection
  size_t body_size_ = 0;         // of the request under way
  std::string retry_after_;      // the answer's Retry-After header
  char errbuf_[CURL_ERROR_SIZE];
  std::string buf_;
  size_t pos_ = 0;
  bool done_ = false, got_body_ = false;
  bool gather_ = false;   // Do: the whole body gathers in buf_
  bool encoded_ = false;  // the answer's body comes compressed
  size_t unpacked_ = 0;   // bytes of it unpacked so far
  CURLcode result_ = CURLE_OK;
  SteadyClock::time_point started_, last_progress_;
  curl_off_t last_down_ = 0, last_up_ = 0;
};

}  // namespace

Status CheckRequest(const Request& req) {
  url::Parts parts;
  if (!url::Split(req.url, &parts)) {
    return Status::Error(Code::kBadRequest,
                         "parse " + Quote(url::Redact(req.url)) + ": missing protocol scheme");
  }
  if (parts.scheme != "http" && parts.scheme != "https") {
    return Status::Error(Code::kBadRequest, MethodWord(req.method) + " " + url::Redact(req.url) +
                         ": unsupported protocol scheme " + Quote(parts.scheme));
  }
  if (parts.host.empty()) {
    return Status::Error(Code::kBadRequest,
                         MethodWord(req.method) + " " + url::Redact(req.url) + ": no host in request URL");
  }
  if (req.method.empty()) return Status::Error(Code::kBadRequest, "net/http: invalid method \"\"");
  for (char c : req.method) {
    if (!std::isalpha(static_cast<unsigned char>(c))) {
      return Status::Error(Code::kBadRequest, "net/http: invalid method " + Quote(req.method));
    }
  }
  return Status::OK();
}

std::string StatusText(long status) {
  static const std::pair<long, const char*> kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {204, "No Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {422, "Unprocessable Entity"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {507, "Insufficient Storage"},
  };
  for (const auto& [code, phrase] : kPhrases) {
    if (code == status) return std::to_string(status) + " " + phrase;
  }
  return std::to_string(status);
}

std::string MethodWord(std::string_view method) {
  std::string w(method);
  for (size_t i = 0; i < w.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(w[i]);
    w[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return w;
}

namespace {

// The headers a signature adds or covers, dropped from a request before it is signed again.
bool SignatureHeader(std::string_view name) {
  const auto is = [name](std::string_view other) {
    return name.size() == other.size() && strncasecmp(name.data(), other.data(), name.size()) == 0;
  };
  return is("Authorization") || is("Host") ||
         (name.size() >= 6 && strncasecmp(name.data(), "x-amz-", 6) == 0);
}

// The largest refusal body read for its cause; the rest is dropped.
constexpr size_t kRefusalBytes = 64 * 1024;

// Signs each request it is given before the client below sends it, and reads the refusals.
class SigningClient final : public Client {
 public:
  SigningClient(std::unique_ptr<Client> inner, std::shared_ptr<Signer> signer)
      : inner_(std::move(inner)), signer_(std::move(signer)) {}

  Result<Response> Do(const Request& req) override {
    for (bool first = true;; first = false) {
      Result<Request> signed_req = Signed(req);
      if (!signed_req.ok()) return signed_req.status();
      Result<Response> r = inner_->Do(signed_req.value());
      if (!r.ok()) return r;
      if (r->status == 403) {
        bool again = false;
        Status refusal = Refusal(req, r->body, first, &again);
        if (again) continue;
        return refusal;
      }
      if (Redirected(r->status)) return RedirectError(req, r->status);
      return r;
    }
  }

  Status Stream(const Request& req, const std::function<Status(BodyStream&)>& consume) override {
    for (bool first = true;; first = false) {
      Result<Request> signed_req = Signed(req);
      if (!signed_req.ok()) return signed_req.status();
      bool again = false;
      Status s = inner_->Stream(signed_req.value(), [&](BodyStream& body) -> Status {
        const long status = body.status();
        if (status == 403) {
          std::string text;
          std::string_view chunk;
          while (text.size() < kRefusalBytes) {
            if (Status read = body.Next(&chunk); !read.ok()) return read;
            if (chunk.empty()) break;
            text.append(chunk.substr(0, kRefusalBytes - text.size()));
          }
          return Refusal(req, text, first, &again);
        }
        if (Redirected(status)) return RedirectError(req, status);
        return consume(body);
      });
      if (again) continue;
      return s;
    }
  }

 private:
  static bool Redirected(long status) { return status >= 300 && status < 400 && status != 304; }

  Result<Request> Signed(const Request& req) const {
    if (Status s = CheckRequest(req); !s.ok()) return s;
    Request out = req;
    std::erase_if(out.headers, [](const auto& h) { return SignatureHeader(h.first); });
    auto headers = signer_->Sign(out);
    if (!headers.ok()) {
      return Status::Error(headers.status().code(), MethodWord(req.method) + " " +
                                                        url::Redact(req.url) + ": " +
                                                        headers.status().message());
    }
    for (auto& h : headers.value()) out.headers.push_back(std::move(h));
    return out;
  }

  Status Refusal(const Request& req, std::string_view body, bool first, bool* again) const {
    Status s = signer_->Refused(body, first, again);
    return Status::Error(s.code(),
                         MethodWord(req.method) + " " + url::Redact(req.url) + ": " + s.message());
  }

  static Status RedirectError(const Request& req, long status) {
    return Status::Error(Code::kRefused,
                         MethodWord(req.method) + " " + url::Redact(req.url) + ": answered " +
                             StatusText(status) +
                             ", a redirect; a signed request is not sent on to another address, "
                             "since its signature names this one: give the address it points to");
  }

  std::unique_ptr<Client> inner_;
  std::shared_ptr<Signer> signer_;
};

}  // namespace

std::unique_ptr<Client> NewPlainClient(Options options) {
  std::shared_ptr<Signer> signer = options.signer;
  auto curl = std::make_unique<CurlClient>(std::move(options));
  if (!signer) return curl;
  return std::make_unique<SigningClient>(std::move(curl), std::move(signer));
}

std::unique_ptr<Client> NewClient(Options options) {
  const RetryPolicy retry = options.retry;
  std::shared_ptr<Weather> weather = options.weather;
  if (retry.retry_for.count() <= 0) return NewPlainClient(std::move(options));
  if (!weather) weather = std::make_shared<Weather>();
  return WithRetries(NewPlainClient(std::move(options)), retry, std::move(weather));
}

namespace {

std::mutex defaults_mu;
std::unique_ptr<Options> defaults;

}  // namespace

void SetDefaults(const Options& options) {
  std::lock_guard<std::mutex> lock(defaults_mu);
  defaults = std::make_unique<Options>(options);
}

Options DefaultOptions() {
  std::lock_guard<std::mutex> lock(defaults_mu);
  return defaults ? *defaults : Options{};
}

Client& Default() {
  thread_local std::unique_ptr<Client> client = NewClient(DefaultOptions());
  return *client;
}

std::string FromEnvironment(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

Status CheckCertificateFile(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return Status::Error("open " + path + ": " + std::strerror(errno));
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  const bool read_error = std::ferror(f) != 0;
  std::fclose(f);
  ERR_clear_error();
  if (cert == nullptr) {
    return Status::Error(read_error ? "read " + path + ": cannot be read"
                                    : path + " holds no PEM certificate");
  }
  X509_free(cert);
  return Status::OK();
}

namespace {

// A certificate file or a key file is a few kilobytes; anything far larger is not one.
constexpr size_t kMaxPemFile = size_t{1} << 20;

Result<std::string> ReadPemFile(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return Status::Error("open " + path + ": " + std::strerror(errno));
  std::string text;
  char buf[16384];
  size_t n = 0;
  while (text.size() <= kMaxPemFile && (n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    text.append(buf, n);
  }
  const int read_errno = std::ferror(f) != 0 ? errno : 0;
  std::fclose(f);
  if (read_errno != 0) return Status::Error("read " + path + ": " + std::strerror(read_errno));
  if (text.size() > kMaxPemFile) {
    return Status::Error(path + " is larger than " + std::to_string(kMaxPemFile >> 20) +
                         " MiB: not a PEM file");
  }
  return text;
}

// The text of OpenSSL's latest error, and its queue emptied.
std::string OpenSslError() {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : "unknown error";
}

BIO* MemoryBio(const std::string& text) {
  return BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
}

// Hands OpenSSL the passphrase, noting that it was asked for; none at all fails the decryption.
struct Passphrase {
  const std::string& text;
  bool asked = false;
};

int GivePassphrase(char* buf, int size, int, void* u) {
  auto* p = static_cast<Passphrase*>(u);
  p->asked = true;
  if (p->text.empty() || size <= 0) return -1;
  const int n = static_cast<int>(std::min<size_t>(p->text.size(), static_cast<size_t>(size)));
  std::memcpy(buf, p->text.data(), static_cast<size_t>(n));
  return n;
}

EVP_PKEY* ReadKey(const std::string& pem, Passphrase* passphrase) {
  BIO* b = MemoryBio(pem);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(b, nullptr, &GivePassphrase, passphrase);
  BIO_free(b);
  return key;
}

X509* ReadFirstCertificate(const std::string& pem) {
  BIO* b = MemoryBio(pem);
  X509* cert = PEM_read_bio_X509_AUX(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  ERR_clear_error();
  return cert;
}

// Whether a PEM text has a block whose label ends with `label` ("PRIVATE KEY" also finds
// "ENCRYPTED PRIVATE KEY", "EC PRIVATE KEY" and "RSA PRIVATE KEY").
bool HasPemBlock(std::string_view text, std::string_view label) {
  for (size_t at = text.find("-----BEGIN "); at != std::string_view::npos;
       at = text.find("-----BEGIN ", at + 1)) {
    const size_t end = text.find("-----", at + 11);
    if (end != std::string_view::npos && text.substr(at + 11, end - at - 11).ends_with(label)) {
      return true;
    }
  }
  return false;
}

}  // namespace

Result<std::string> ReadCertificateChain(const std::string& path) {
  auto text = ReadPemFile(path);
  if (!text.ok()) return text.status();
  // As a client loads them: the first certificate, then the rest of the chain up to the end.
  BIO* b = MemoryBio(text.value());
  X509* first = PEM_read_bio_X509_AUX(b, nullptr, nullptr, nullptr);
  std::string broken;
  if (first != nullptr) {
    ERR_clear_error();
    while (X509* next = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) X509_free(next);
    const unsigned long code = ERR_peek_last_error();
    if (ERR_GET_LIB(code) != ERR_LIB_PEM || ERR_GET_REASON(code) != PEM_R_NO_START_LINE) {
      broken = OpenSslError();
    }
  }
  BIO_free(b);
  X509_free(first);
  ERR_clear_error();
  if (first == nullptr) return Status::Error(path + " holds no PEM certificate");
  if (!broken.empty()) {
    return Status::Error("a certificate of the chain in " + path + " cannot be read: " + broken);
  }
  return text;
}

Result<std::string> ReadPrivateKey(const std::string& path, const std::string& passphrase,
                                   std::string_view passphrase_from) {
  auto text = ReadPemFile(path);
  if (!text.ok()) return text.status();
  if (!HasPemBlock(text.value(), "PRIVATE KEY")) {
    return Status::Error(path + " holds no PEM private key");
  }
  Passphrase given{passphrase};
  EVP_PKEY* key = ReadKey(text.value(), &given);
  if (key != nullptr) {
    EVP_PKEY_free(key);
    ERR_clear_error();
    return text;
  }
  const std::string why = OpenSslError();
  const std::string from(passphrase_from);
  if (given.asked && passphrase.empty()) {
    return Status::Error("the private key in " + path + " is encrypted and " + from +
                         " is not set");
  }
  if (given.asked) {
    return Status::Error("the private key in " + path +
                         " cannot be decrypted with the passphrase in " + from + " (" + why + ")");
  }
  return Status::Error("the private key in " + path + " cannot be read: " + why);
}

bool KeyMatchesCertificate(const std::string& cert_pem, const std::string& key_pem,
                           const std::string& passphrase) {
  X509* cert = ReadFirstCertificate(cert_pem);
  Passphrase given{passphrase};
  EVP_PKEY* key = ReadKey(key_pem, &given);
  const bool match = cert != nullptr && key != nullptr && X509_check_private_key(cert, key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  ERR_clear_error();
  return match;
}

std::string CertificateSubject(const std::string& cert_pem) {
  X509* cert = ReadFirstCertificate(cert_pem);
  if (cert == nullptr) return "";
  BIO* b = BIO_new(BIO_s_mem());
  X509_NAME_print_ex(b, X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  std::string subject(data, static_cast<size_t>(n));
  BIO_free(b);
  X509_free(cert);
  return subject;
}

}  // namespace platform::http

#include "platform/http.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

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
      return Status::OK();
    });
    gather_ = false;
    if (!s.ok()) return s;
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

  Status Start(const Request& req) {
    if (Status s = CheckRequest(req); !s.ok()) return s;
    url_ = req.url;
    curl_easy_reset(easy_);
    errbuf_[0] = '\0';
    cause_.clear();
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
    // With an Authorization header of its own, the request carries no credentials of the URL's.
    url_sent_ = options_.authorization.empty() ? req.url : url::WithoutUserinfo(req.url);
    curl_easy_setopt(e, CURLOPT_URL, url_sent_.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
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
    const std::string proxy = options_.proxy.ProxyFor(req.url);
    curl_easy_setopt(e, CURLOPT_PROXY,
                     proxy.c_str());  // "" also stops curl reading the environment
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlClient::OnWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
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
    if (!options_.authorization.empty()) {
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
      long os_errno = 0;
      curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &os_errno);
      if (os_errno != 0)
        cause += std::string(" (") + std::strerror(static_cast<int>(os_errno)) + ")";
    } else {
      cause = curl_easy_strerror(result_);
    }
    return Status::Error(method_word_ + " " + url::Redact(where) + ": " + cause);
  }

  static size_t OnWrite(char* data, size_t size, size_t n, void* self) {
    auto* c = static_cast<CurlClient*>(self);
    if (c->encoded_) {
      // A compressed answer may unpack to far more than was sent: it is held to a bound.
      c->unpacked_ += size * n;
      if (c->unpacked_ > c->options_.max_unpacked) {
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

  // Notes whether the answer's body comes compressed. Each answer of a redirect chain starts
  // with its status line.
  static size_t OnHeader(char* data, size_t size, size_t n, void* self) {
    auto* c = static_cast<CurlClient*>(self);
    const std::string_view line(data, size * n);
    constexpr std::string_view kEncoding = "content-encoding:";
    if (line.starts_with("HTTP/")) {
      c->encoded_ = false;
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
        c->cause_ = "net/http: TLS handshake timeout";
        return 1;
      }
    }
    if (now - c->last_progress_ > c->options_.stall_timeout) {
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
    return Status::Error("parse " + Quote(url::Redact(req.url)) + ": missing protocol scheme");
  }
  if (parts.scheme != "http" && parts.scheme != "https") {
    return Status::Error(MethodWord(req.method) + " " + url::Redact(req.url) +
                         ": unsupported protocol scheme " + Quote(parts.scheme));
  }
  if (parts.host.empty()) {
    return Status::Error(MethodWord(req.method) + " " + url::Redact(req.url) +
                         ": no host in request URL");
  }
  if (req.method.empty()) return Status::Error("net/http: invalid method \"\"");
  for (char c : req.method) {
    if (!std::isalpha(static_cast<unsigned char>(c))) {
      return Status::Error("net/http: invalid method " + Quote(req.method));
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

std::unique_ptr<Client> NewClient(Options options) {
  return std::make_unique<CurlClient>(std::move(options));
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

}  // namespace platform::http

#include "platform/aws/sigv4.h"

#include <openssl/evp.h>
#include <strings.h>
#include <time.h>

#include <algorithm>
#include <cstdint>

namespace platform::aws {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

std::string Hex(const unsigned char* p, size_t n) {
  std::string out(2 * n, '\0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[p[i] >> 4];
    out[2 * i + 1] = kHex[p[i] & 15];
  }
  return out;
}

struct Mac {
  unsigned char bytes[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  std::string_view view() const { return {reinterpret_cast<const char*>(bytes), size}; }
};

// SHA-256 with the digest fetched once for the process and a context of the calling thread's:
// OpenSSL 3 looks a digest up by name on each one-shot call, which costs more than hashing the
// few hundred bytes a signature hashes. One at a time on a thread: each uses the thread's context.
class Sha256 {
 public:
  Sha256() : ctx_(Context()) { EVP_DigestInit_ex(ctx_, Digest(), nullptr); }
  void Update(std::string_view data) { EVP_DigestUpdate(ctx_, data.data(), data.size()); }
  void Update(const unsigned char* p, size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  unsigned int Final(unsigned char* out) {
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, out, &n);
    return n;
  }

 private:
  static const EVP_MD* Digest() {
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
  }
  static EVP_MD_CTX* Context() {
    struct Owned {
      EVP_MD_CTX* ctx = EVP_MD_CTX_new();
      ~Owned() { EVP_MD_CTX_free(ctx); }
    };
    thread_local Owned owned;
    return owned.ctx;
  }
  EVP_MD_CTX* ctx_;
};

// HMAC-SHA256 (RFC 2104) over the digest above.
Mac HmacSha256(std::string_view key, std::string_view data) {
  constexpr size_t kBlock = 64;
  unsigned char k[kBlock] = {};
  if (key.size() > kBlock) {
    Sha256 h;
    h.Update(key);
    h.Final(k);
  } else {
    std::copy(key.begin(), key.end(), k);
  }
  unsigned char pad[kBlock];
  for (size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x36;
  unsigned char inner[EVP_MAX_MD_SIZE];
  {
    Sha256 h;
    h.Update(pad, kBlock);
    h.Update(data);
    h.Final(inner);
  }
  for (size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x5c;
  Mac m;
  Sha256 h;
  h.Update(pad, kBlock);
  h.Update(inner, 32);
  m.size = h.Final(m.bytes);
  return m;
}

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// s with each %XX read as its byte; a '%' not followed by two hex digits stays as it is.
std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool Blank(char c) { return c == ' ' || c == '\t'; }

// The value trimmed, each inner run of blanks one space.
std::string FoldValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  bool pending = false;
  for (char c : v) {
    if (Blank(c)) {
      pending = !out.empty();
      continue;
    }
    if (pending) out.push_back(' ');
    pending = false;
    out.push_back(c);
  }
  return out;
}

bool Signed(const std::string& lower_name) {
  return lower_name == "host" || lower_name == "content-type" ||
         lower_name.compare(0, 6, "x-amz-") == 0;
}

// The parts of a URL the signature reads.
struct UrlParts {
  std::string host;  // for the Host header: lower-case, [v6], :port when not the default
  std::string_view path;
  std::string_view query;
};

Result<UrlParts> SplitUrl(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) {
    return Status::Error(Code::kBadRequest, "cannot sign a request to a URL without a scheme");
  }
  const std::string scheme = Lower(url.substr(0, sep));
  const size_t start = sep + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view auth = url.substr(start, end - start);
  if (const size_t at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  std::string_view host = auth, port;
  if (!auth.empty() && auth[0] == '[') {
    const size_t close = auth.find(']');
    if (close == std::string_view::npos) {
      return Status::Error(Code::kBadRequest, "cannot sign a request to a URL whose host is cut");
    }
    host = auth.substr(0, close + 1);
    if (close + 1 < auth.size() && auth[close + 1] == ':') port = auth.substr(close + 2);
  } else if (const size_t colon = auth.rfind(':'); colon != std::string_view::npos) {
    host = auth.substr(0, colon);
    port = auth.substr(colon + 1);
  }
  if (host.empty()) {
    return Status::Error(Code::kBadRequest, "cannot sign a request to a URL without a host");
  }
  UrlParts parts;
  parts.host = Lower(host);
  const bool default_port =
      port.empty() || (scheme == "https" && port == "443") || (scheme == "http" && port == "80");
  if (!default_port) {
    parts.host += ':';
    parts.host += port;
  }
  std::string_view rest = url.substr(end);
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos)
    rest = rest.substr(0, hash);
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    parts.path = rest.substr(0, q);
    parts.query = rest.substr(q + 1);
  } else {
    parts.path = rest;
  }
  return parts;
}

// The path with "." and ".." resolved and empty segments dropped; "/" for an empty one. A
// trailing '/' stays when a segment remains before it.
std::string NormalPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> kept;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view seg = path.substr(pos, slash - pos);
    if (seg == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!seg.empty() && seg != ".") {
      kept.push_back(seg);
    }
    pos = slash + 1;
  }
  std::string out;
  if (path.front() == '/') out.push_back('/');
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(kept[i]);
  }
  if (path.back() == '/' && !kept.empty()) out.push_back('/');
  return out;
}

std::string CanonicalQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> params;
  size_t pos = 0;
  while (pos <= query.size() && !query.empty()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    const std::string_view pair = query.substr(pos, amp - pos);
    if (!pair.empty()) {
      const size_t eq = pair.find('=');
      const std::string_view key = pair.substr(0, eq);
      const std::string_view value =
          eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
      params.emplace_back(UriEncode(PercentDecode(key)), UriEncode(PercentDecode(value)));
    }
    pos = amp + 1;
  }
  std::sort(params.begin(), params.end());
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out.push_back('&');
    out += k;
    out.push_back('=');
    out += v;
  }
  return out;
}

// The names Sign adds: what the request carries of them is not signed.
bool Added(std::string_view name) {
  for (std::string_view a :
       {"authorization", "x-amz-date", "x-amz-content-sha256", "x-amz-security-token"}) {
    if (name.size() == a.size() && strncasecmp(name.data(), a.data(), a.size()) == 0) return true;
  }
  return false;
}

// The canonical request, and the signed headers' names (host;x-amz-date) in *signed_names.
Result<std::string> Canonical(const http::Request& req, std::string_view payload_hash,
                              std::string* signed_names) {
  auto url = SplitUrl(req.url);
  if (!url.ok()) return url.status();
  // Lower-case name and folded value, in the order given; sorted by name below, the values of
  // one name keeping their order.
  std::vector<std::pair<std::string, std::string>> headers;
  bool has_host = false;
  for (const auto& [name, value] : req.headers) {
    std::string lower = Lower(name);
    if (!Signed(lower)) continue;
    has_host |= lower == "host";
    headers.emplace_back(std::move(lower), FoldValue(value));
  }
  if (!has_host) headers.emplace_back("host", url->host);
  std::stable_sort(headers.begin(), headers.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  std::string out;
  out.reserve(256 + req.url.size() * 3);
  for (char c : req.method) out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
  out.push_back('\n');
  out += UriEncode(NormalPath(url->path), /*keep_slash=*/true);
  out.push_back('\n');
  out += CanonicalQuery(url->query);
  out.push_back('\n');
  signed_names->clear();
  for (size_t i = 0; i < headers.size(); ++i) {
    const bool first_of_name = i == 0 || headers[i].first != headers[i - 1].first;
    if (first_of_name) {
      if (i > 0) out.push_back('\n');
      out += headers[i].first;
      out.push_back(':');
      if (!signed_names->empty()) signed_names->push_back(';');
      *signed_names += headers[i].first;
    } else {
      out.push_back(',');
    }
    out += headers[i].second;
  }
  out += "\n\n";
  out += *signed_names;
  out.push_back('\n');
  out += payload_hash;
  return out;
}

std::string SignatureOf(const Credentials& creds, const Scope& scope, std::string_view amz_date,
                        std::string_view canonical) {
  const std::string_view day = amz_date.substr(0, 8);
  std::string to_sign;
  to_sign.reserve(160);
  to_sign += kAlgorithm;
  to_sign.push_back('\n');
  to_sign += amz_date;
  to_sign.push_back('\n');
  to_sign += day;
  to_sign.push_back('/');
  to_sign += scope.region;
  to_sign.push_back('/');
  to_sign += scope.service;
  to_sign += "/aws4_request\n";
  to_sign += Sha256Hex(canonical);

  const Mac k_date = HmacSha256("AWS4" + creds.secret_key, day);
  const Mac k_region = HmacSha256(k_date.view(), scope.region);
  const Mac k_service = HmacSha256(k_region.view(), scope.service);
  const Mac k_signing = HmacSha256(k_service.view(), "aws4_request");
  const Mac sig = HmacSha256(k_signing.view(), to_sign);
  return Hex(sig.bytes, sig.size);
}

std::string AuthorizationValue(const Credentials& creds, const Scope& scope,
                               std::string_view amz_date, std::string_view signed_names,
                               std::string_view signature) {
  std::string out;
  out.reserve(200);
  out += kAlgorithm;
  out += " Credential=";
  out += creds.access_key;
  out.push_back('/');
  out += amz_date.substr(0, 8);
  out.push_back('/');
  out += scope.region;
  out.push_back('/');
  out += scope.service;
  out += "/aws4_request, SignedHeaders=";
  out += signed_names;
  out += ", Signature=";
  out += signature;
  return out;
}

}  // namespace

std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  Sha256 h;
  h.Update(data);
  return Hex(md, h.Final(md));
}

std::string UriEncode(std::string_view s, bool keep_slash) {
  std::string out;
  out.reserve(s.size() + s.size() / 4);
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (Unreserved(c) || (keep_slash && c == '/')) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 15]);
    }
  }
  return out;
}

std::string AmzDate(std::chrono::system_clock::time_point t) {
  const time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  struct tm tm;
  gmtime_r(&secs, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

Result<std::string> CanonicalRequest(const http::Request& req, std::string_view payload_hash) {
  std::string names;
  return Canonical(req, payload_hash, &names);
}

Result<std::string> Authorization(const http::Request& req, const Credentials& creds,
                                  const Scope& scope, std::chrono::system_clock::time_point now) {
  std::string names;
  auto canonical = Canonical(req, Sha256Hex(req.body), &names);
  if (!canonical.ok()) return canonical.status();
  const std::string amz_date = AmzDate(now);
  return AuthorizationValue(creds, scope, amz_date, names,
                            SignatureOf(creds, scope, amz_date, canonical.value()));
}

Result<std::string> HostHeader(std::string_view url) {
  auto parts = SplitUrl(url);
  if (!parts.ok()) return parts.status();
  return std::move(parts.value().host);
}

Result<Headers> Sign(const http::Request& req, const Credentials& creds, const Scope& scope,
                     std::chrono::system_clock::time_point now) {
  const std::string amz_date = AmzDate(now);
  const std::string payload_hash = Sha256Hex(req.body);
  Headers added = {{"X-Amz-Date", amz_date}, {"x-amz-content-sha256", payload_hash}};
  if (!creds.session_token.empty()) added.emplace_back("X-Amz-Security-Token", creds.session_token);

  // The request as it will go: its own headers but those replaced, then the added ones. Only
  // the names and values are copied, never the body.
  http::Request signed_form;
  signed_form.method = req.method;
  signed_form.url = req.url;
  for (const auto& h : req.headers) {
    if (!Added(h.first)) signed_form.headers.push_back(h);
  }
  signed_form.headers.insert(signed_form.headers.end(), added.begin(), added.end());

  std::string names;
  auto canonical = Canonical(signed_form, payload_hash, &names);
  if (!canonical.ok()) return canonical.status();
  Headers out;
  out.reserve(added.size() + 1);
  out.emplace_back("Authorization",
                   AuthorizationValue(creds, scope, amz_date, names,
                                      SignatureOf(creds, scope, amz_date, canonical.value())));
  for (auto& h : added) out.push_back(std::move(h));
  return out;
}

}  // namespace platform::aws

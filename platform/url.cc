#include "platform/url.h"

#include <cctype>

namespace platform::url {
namespace {

// Position of the authority's end: the first '/', '?' or '#' after `from`.
size_t AuthorityEnd(std::string_view url, size_t from) {
  size_t end = url.find_first_of("/?#", from);
  return end == std::string_view::npos ? url.size() : end;
}

// Where the user information lies: from *start (after "://") to *at (the last '@'). False when
// the URL has none.
bool FindUserinfo(std::string_view url, size_t* start, size_t* at) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  *start = sep + 3;
  *at = url.rfind('@');
  return *at != std::string_view::npos && *at >= *start;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

bool Split(std::string_view url, Parts* parts) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  for (size_t i = 0; i < sep; ++i) {
    const unsigned char c = static_cast<unsigned char>(url[i]);
    const bool ok =
        std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
  }
  parts->scheme = Lower(url.substr(0, sep));
  const size_t start = sep + 3;
  std::string_view auth = url.substr(start, AuthorityEnd(url, start) - start);
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  std::string_view host = auth, port;
  if (!auth.empty() && auth[0] == '[') {
    size_t close = auth.find(']');
    if (close == std::string_view::npos) return false;
    host = auth.substr(1, close - 1);
    if (close + 1 < auth.size() && auth[close + 1] == ':') port = auth.substr(close + 2);
  } else if (size_t colon = auth.rfind(':'); colon != std::string_view::npos) {
    host = auth.substr(0, colon);
    port = auth.substr(colon + 1);
  }
  parts->host = Lower(host);
  if (port.empty()) port = parts->scheme == "https" ? "443" : "80";
  parts->port = std::string(port);
  return true;
}

std::string Redact(std::string_view url) {
  size_t start, at;
  if (!FindUserinfo(url, &start, &at)) return std::string(url);
  const size_t colon = url.substr(start, at - start).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "xxxxx";
  out += url.substr(at);
  return out;
}

std::string WithoutUserinfo(std::string_view url) {
  size_t start, at;
  if (!FindUserinfo(url, &start, &at)) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(at + 1));
}

std::string PathSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      std::string_view("-._~!$&'()*,;=:").find(ch) != std::string_view::npos;
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace platform::url

#include "platform/proxy.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "platform/url.h"

namespace platform::http {
namespace {

std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool IsLoopback(const std::string& host) {
  if (host == "localhost" || (host.size() > 10 && host.ends_with(".localhost"))) return true;
  in_addr a4;
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6;
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    static const in6_addr loop = IN6ADDR_LOOPBACK_INIT;
    if (std::memcmp(&a6, &loop, sizeof a6) == 0) return true;
    // IPv4-mapped loopback, ::ffff:127.x.y.z
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(&a6, mapped, 12) == 0 && a6.s6_addr[12] == 127;
  }
  return false;
}

// Whether `host` (an IP literal) lies in the CIDR block `cidr`.
bool InCidr(const std::string& host, const std::string& cidr) {
  size_t slash = cidr.find('/');
  if (slash == std::string::npos) return false;
  const std::string net = cidr.substr(0, slash);
  const int bits = std::atoi(cidr.c_str() + slash + 1);
  unsigned char h[16], n[16];
  int len;
  if (inet_pton(AF_INET, host.c_str(), h) == 1 && inet_pton(AF_INET, net.c_str(), n) == 1) {
    len = 4;
  } else if (inet_pton(AF_INET6, host.c_str(), h) == 1 &&
             inet_pton(AF_INET6, net.c_str(), n) == 1) {
    len = 16;
  } else {
    return false;
  }
  if (bits < 0 || bits > len * 8) return false;
  for (int i = 0; i < bits; ++i) {
    const unsigned char mask = static_cast<unsigned char>(0x80 >> (i % 8));
    if ((h[i / 8] & mask) != (n[i / 8] & mask)) return false;
  }
  return true;
}

}  // namespace

ProxyConfig ProxyConfig::FromEnvironment(const Getenv& getenv) {
  auto get = [&](const char* upper, const char* lower) -> std::string {
    for (const char* name : {upper, lower}) {
      const char* v = getenv ? getenv(name) : std::getenv(name);
      if (v != nullptr && *v != '\0') return v;
    }
    return "";
  };
  ProxyConfig c;
  c.http_ = get("HTTP_PROXY", "http_proxy");
  c.https_ = get("HTTPS_PROXY", "https_proxy");
  const std::string no = get("NO_PROXY", "no_proxy");
  size_t pos = 0;
  while (pos <= no.size()) {
    size_t comma = no.find(',', pos);
    if (comma == std::string::npos) comma = no.size();
    std::string entry = Trim(std::string_view(no).substr(pos, comma - pos));
    if (entry == "*") c.no_proxy_all_ = true;
    if (!entry.empty()) c.no_proxy_.push_back(std::move(entry));
    pos = comma + 1;
  }
  return c;
}

bool ProxyConfig::Bypassed(const std::string& host, const std::string& port) const {
  if (no_proxy_all_) return true;
  for (const std::string& e : no_proxy_) {
    if (e.find('/') != std::string::npos) {
      if (InCidr(host, e)) return true;
      continue;
    }
    std::string name = e, want_port;
    if (name.front() == '[') {  // [v6]:port
      size_t close = name.find(']');
      if (close == std::string::npos) continue;
      if (close + 2 < name.size() && name[close + 1] == ':') want_port = name.substr(close + 2);
      name = name.substr(1, close - 1);
    } else if (size_t colon = name.rfind(':');
               colon != std::string::npos && name.find(':') == colon) {
      want_port = name.substr(colon + 1);
      name.resize(colon);
    }
    if (!want_port.empty() && want_port != port) continue;
    if (name.front() == '.') name.erase(0, 1);
    if (host == name || (host.size() > name.size() && host.ends_with("." + name))) return true;
  }
  return false;
}

std::string ProxyConfig::ProxyFor(std::string_view u) const {
  url::Parts p;
  if (!url::Split(u, &p)) return "";
  if (IsLoopback(p.host)) return "";
  const std::string& proxy = p.scheme == "https" ? https_ : http_;
  if (proxy.empty() || Bypassed(p.host, p.port)) return "";
  return proxy;
}

}  // namespace platform::http

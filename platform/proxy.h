// Proxy choice from HTTP_PROXY, HTTPS_PROXY and NO_PROXY (or their lower-case forms).
// Requests to localhost and loopback addresses never use a proxy.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::http {

class ProxyConfig {
 public:
  using Getenv = std::function<const char*(const char*)>;

  // Reads the variables through `getenv` (the process environment by default). The upper-case
  // form is taken when it is set and not empty, the lower-case one otherwise.
  static ProxyConfig FromEnvironment(const Getenv& getenv = nullptr);

  // The proxy URL for a request to `url`, or "" to connect directly.
  std::string ProxyFor(std::string_view url) const;

 private:
  bool Bypassed(const std::string& host, const std::string& port) const;

  std::string http_, https_;
  std::vector<std::string> no_proxy_;
  bool no_proxy_all_ = false;
};

}  // namespace platform::http

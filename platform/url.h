// Small URL helpers: the parts the HTTP client needs to choose a proxy and to log a URL safely.
#pragma once

#include <string>
#include <string_view>

namespace platform::url {

struct Parts {
  std::string scheme;  // lower case, without "://"
  std::string host;    // without brackets for IPv6, lower case
  std::string port;    // as written, or the scheme's default
};

// Splits "scheme://[user[:password]@]host[:port][/...]". Returns false without "scheme://".
bool Split(std::string_view url, Parts* parts);

// The URL with the password of its user information replaced by "xxxxx"; unchanged when it
// holds no password. Safe to log.
std::string Redact(std::string_view url);

}  // namespace platform::url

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
// holds no password. Safe to log. The user information is taken to end at the last '@' of the
// URL, so that a password is hidden whole whatever it holds ('/', '?', '#', '@'); the URLs this
// system builds hold no other raw '@' (PathSegment encodes it).
std::string Redact(std::string_view url);

// The URL without its user information (what stands between the scheme and the last '@').
std::string WithoutUserinfo(std::string_view url);

// s as one segment of a URL path: percent-encodes every byte that would end the segment or
// change its meaning ('/', '?', '#', '%', '+', which servers read as a space, '@'), and those not
// allowed in a path (controls, space, '"', '<', '>', '\', '^', '`', '{', '|', '}', non-ASCII);
// letters, digits and "-._~!$&'()*,;=:" stay as they are.
std::string PathSegment(std::string_view s);

}  // namespace platform::url

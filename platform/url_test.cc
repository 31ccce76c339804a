#include "platform/url.h"

#include <gtest/gtest.h>

namespace platform::url {
namespace {

TEST(UrlTest, RedactHidesOnlyThePassword) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"http://127.0.0.1:9200", "http://127.0.0.1:9200"},
      {"http://user:secret@host:9200/dide/_stats", "http://user:xxxxx@host:9200/dide/_stats"},
      {"https://user@host", "https://user@host"},
      {"http://u:p%40ss@host/a%40b", "http://u:xxxxx@host/a%40b"},
      {"http://u:a:b@host?x=1", "http://u:xxxxx@host?x=1"},
      {"no scheme u:p@host", "no scheme u:p@host"},
      // A password is hidden whole, whatever it holds.
      {"http://elastic:pa#ss@host:9200/_bulk", "http://elastic:xxxxx@host:9200/_bulk"},
      {"http://elastic:pa?ss@host:9200/dide/_stats", "http://elastic:xxxxx@host:9200/dide/_stats"},
      {"http://elastic:pa/ss@host:9200", "http://elastic:xxxxx@host:9200"},
      {"http://elastic:p@ss/w#o?rd@host:9200/_search/scroll",
       "http://elastic:xxxxx@host:9200/_search/scroll"},
      {"http://host/a@b", "http://host/a@b"},
  };
  for (const auto& c : cases) EXPECT_EQ(Redact(c.in), c.want) << c.in;
}

TEST(UrlTest, PathSegmentEncodesOnlyWhatWouldChangeThePath) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"dide", "dide"},
      {"dide-2020.01_x~", "dide-2020.01_x~"},
      {"logs-*,dide", "logs-*,dide"},
      {"remote:dide", "remote:dide"},
      {"a+b", "a%2Bb"},
      {"x%y", "x%25y"},
      {"a/b?c#d", "a%2Fb%3Fc%23d"},
      {"a b@c", "a%20b%40c"},
      {"\"<>\\^`{|}", "%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {"Ж\x01", "%D0%96%01"},
  };
  for (const auto& c : cases) EXPECT_EQ(PathSegment(c.in), c.want) << c.in;
}

TEST(UrlTest, SplitFindsSchemeHostAndPort) {
  struct Case {
    std::string in;
    bool ok;
    std::string scheme, host, port;
  } cases[] = {
      {"http://127.0.0.1:9200/x", true, "http", "127.0.0.1", "9200"},
      {"HTTPS://Example.COM/", true, "https", "example.com", "443"},
      {"http://u:p@[::1]:81/", true, "http", "::1", "81"},
      {"http://host", true, "http", "host", "80"},
      {"127.0.0.1:9200", false, "", "", ""},
      {"://x", false, "", "", ""},
  };
  for (const auto& c : cases) {
    Parts p;
    ASSERT_EQ(Split(c.in, &p), c.ok) << c.in;
    if (!c.ok) continue;
    EXPECT_EQ(p.scheme, c.scheme) << c.in;
    EXPECT_EQ(p.host, c.host) << c.in;
    EXPECT_EQ(p.port, c.port) << c.in;
  }
}

}  // namespace
}  // namespace platform::url

#include "platform/proxy.h"

#include <gtest/gtest.h>

#include <map>

namespace platform::http {
namespace {

ProxyConfig FromMap(std::map<std::string, std::string> env) {
  return ProxyConfig::FromEnvironment([env](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
}

TEST(ProxyTest, ChoosesByScheme) {
  auto c = FromMap({{"HTTP_PROXY", "http://p1:3128"}, {"https_proxy", "http://p2:3128"}});
  EXPECT_EQ(c.ProxyFor("http://archive.example/x"), "http://p1:3128");
  EXPECT_EQ(c.ProxyFor("https://archive.example/x"), "http://p2:3128");
}

TEST(ProxyTest, UpperCaseWinsOverLowerCaseUnlessEmpty) {
  EXPECT_EQ(
      FromMap({{"HTTP_PROXY", "http://up"}, {"http_proxy", "http://low"}}).ProxyFor("http://h/"),
      "http://up");
  EXPECT_EQ(FromMap({{"HTTP_PROXY", ""}, {"http_proxy", "http://low"}}).ProxyFor("http://h/"),
            "http://low");
  EXPECT_EQ(FromMap({}).ProxyFor("http://h/"), "");
}

TEST(ProxyTest, LoopbackIsNeverProxied) {
  auto c = FromMap({{"HTTP_PROXY", "http://p:1"}, {"HTTPS_PROXY", "http://p:1"}});
  for (const char* u : {"http://localhost:9200", "http://127.0.0.1:9200/x", "http://127.9.8.7/",
                        "https://[::1]:9200/", "http://LOCALHOST/", "http://es.localhost/",
                        "http://[::ffff:127.0.0.1]/"}) {
    EXPECT_EQ(c.ProxyFor(u), "") << u;
  }
  EXPECT_EQ(c.ProxyFor("http://128.0.0.1/"), "http://p:1");
}

TEST(ProxyTest, NoProxyEntries) {
  struct Case {
    std::string no_proxy, url;
    bool direct;
  } cases[] = {
      {"*", "http://any.example/", true},
      {"archive.example", "http://archive.example/", true},
      {"archive.example", "http://es.archive.example/", true},
      {".archive.example", "http://es.archive.example/", true},
      {"archive.example", "http://otherarchive.example/", false},
      {"archive.example:9200", "http://archive.example:9200/", true},
      {"archive.example:9200", "http://archive.example:9300/", false},
      {"10.1.0.0/16", "http://10.1.2.3/", true},
      {"10.1.0.0/16", "http://10.2.0.1/", false},
      {" a.example , B.Example ", "http://b.example/", true},
  };
  for (const auto& c : cases) {
    auto cfg = FromMap({{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", c.no_proxy}});
    EXPECT_EQ(cfg.ProxyFor(c.url).empty(), c.direct) << c.no_proxy << " " << c.url;
  }
}

}  // namespace
}  // namespace platform::http

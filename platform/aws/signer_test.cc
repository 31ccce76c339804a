// The signer over the HTTP clients: each try signed afresh, nothing else that proves who sends a
// request, no redirect followed, and AWS's refusals read for their cause.
#include "platform/aws/signer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "platform/retry.h"
#include "testing/http_server.h"

namespace platform::aws {
namespace {

using test_support::HttpServer;
using test_support::RecordedRequest;
using test_support::Reply;
using std::chrono::seconds;

constexpr char kExpired[] = R"({"message":"The security token included in the request is expired"})";
constexpr char kNotAdmitted[] =
    R"({"message":"User: arn:aws:sts::123456789012:assumed-role/r/s is not authorized to perform: es:ESHttpGet"})";
constexpr char kMismatch[] =
    R"({"message":"The request signature we calculated does not match the signature you provided."})";

// A clock that moves a second each time it is read, and credentials numbered by their fetch.
struct Fixture {
  std::atomic<int> fetches{0};
  std::atomic<int64_t> tick{1'700'000'000};
  std::shared_ptr<CredentialProvider> provider = std::make_shared<CredentialProvider>(
      [this]() -> Result<Credentials> {
        const int n = ++fetches;
        return Credentials{"AKID" + std::to_string(n), "secret", "token-" + std::to_string(n),
                           std::nullopt};
      });
  std::shared_ptr<http::Signer> signer = NewSigner(provider, Scope{"eu-west-1", "es"}, [this] {
    return std::chrono::system_clock::time_point(seconds(tick++));
  });
};

enum class Way { kDo, kStream };

// Sends req by `way`; the status of the answer, or the error.
Result<long> Send(http::Client& client, const http::Request& req, Way way, bool* consumed) {
  if (way == Way::kDo) {
    auto r = client.Do(req);
    if (!r.ok()) return r.status();
    *consumed = true;
    return r->status;
  }
  long status = 0;
  Status s = client.Stream(req, [&](http::BodyStream& body) {
    *consumed = true;
    status = body.status();
    return Status::OK();
  });
  if (!s.ok()) return s;
  return status;
}

TEST(SignerTest, AnswersAndRefusalsByEitherWay) {
  const struct Case {
    const char* name;
    std::vector<Reply> replies;  // in turn; the last one again after that
    Code code;                   // kOk: answered
    size_t sent;
    int fetches;
    std::string error;  // a part of the error
  } cases[] = {
      {"answered", {Reply{200, "{}"}}, Code::kOk, 1, 1, ""},
      {"a 404 is handed back as an answer", {Reply{404, "{}"}}, Code::kOk, 1, 1, ""},
      {"an expired token: fetched again, sent again", {Reply{403, kExpired}, Reply{200, "{}"}},
       Code::kOk, 2, 2, ""},
      {"expired twice", {Reply{403, kExpired}}, Code::kUnauthorized, 2, 2,
       "answered 403 Forbidden: the session token of the temporary credentials has expired"},
      {"a signature that does not match", {Reply{403, kMismatch}}, Code::kUnauthorized, 1, 1,
       "the service computed another signature"},
      {"not admitted", {Reply{403, kNotAdmitted}}, Code::kDenied, 1, 1,
       "the credentials were accepted but may not do this"},
      {"a 403 that says nothing", {Reply{403, "Forbidden"}}, Code::kDenied, 1, 1,
       "the service refused the request"},
      {"a redirect is not followed", {Reply{301, "", {{"Location", "/elsewhere"}}}},
       Code::kRefused, 1, 1,
       "answered 301 Moved Permanently, a redirect; a signed request is not sent on"},
  };
  for (const Case& c : cases) {
    for (const Way way : {Way::kDo, Way::kStream}) {
      SCOPED_TRACE(std::string(c.name) + (way == Way::kDo ? " (Do)" : " (Stream)"));
      Fixture f;
      std::atomic<size_t> served{0};
      HttpServer server([&](const RecordedRequest&) {
        const size_t i = served++;
        return c.replies[std::min(i, c.replies.size() - 1)];
      });
      http::Options options;
      options.signer = f.signer;
      options.authorization = "Basic dTpw";  // never sent with a signature
      auto client = http::NewPlainClient(options);
      std::string url = server.url();
      url.insert(url.find("://") + 3, "user:pw@");
      http::Request req{"GET", url + "/dide/_mapping", {}, false, {{"X-Amz-Date", "stale"}}, false};
      bool consumed = false;
      Result<long> r = Send(*client, req, way, &consumed);
      if (c.code == Code::kOk) {
        ASSERT_TRUE(r.ok()) << r.status().message();
        EXPECT_TRUE(consumed);
      } else {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.status().code(), c.code) << r.status().message();
        EXPECT_THAT(r.status().message(),
                    ::testing::StartsWith("Get http://user:xxxxx@127.0.0.1:"));
        EXPECT_THAT(r.status().message(), ::testing::HasSubstr(c.error));
        EXPECT_FALSE(consumed) << "a refusal is not handed on as an answer";
      }
      const auto requests = server.requests();
      ASSERT_EQ(requests.size(), c.sent);
      EXPECT_EQ(f.fetches.load(), c.fetches);
      for (size_t i = 0; i < requests.size(); ++i) {
        const RecordedRequest& seen = requests[i];
        const std::string n = std::to_string(i + 1);
        EXPECT_THAT(seen.Header("Authorization"),
                    ::testing::StartsWith("AWS4-HMAC-SHA256 Credential=AKID" + n + "/"));
        EXPECT_EQ(seen.Header("X-Amz-Security-Token"), "token-" + n);
        EXPECT_NE(seen.Header("X-Amz-Date"), "stale");
        int dates = 0;
        for (const auto& h : seen.headers) dates += strcasecmp(h.first.c_str(), "x-amz-date") == 0;
        EXPECT_EQ(dates, 1) << "the request's own X-Amz-Date is replaced, not sent beside";
      }
    }
  }
}

TEST(SignerTest, EachTryOfARetryingClientIsSignedAfresh) {
  Fixture f;
  std::atomic<int> served{0};
  HttpServer server([&](const RecordedRequest&) {
    return served++ < 2 ? Reply{503, "busy"} : Reply{200, "{}"};
  });
  http::Options options;
  options.signer = f.signer;
  http::RetryPolicy policy;
  policy.retry_for = std::chrono::milliseconds(10000);
  policy.first_pause = std::chrono::milliseconds(1);
  auto client = http::WithRetries(http::NewPlainClient(options), policy,
                                  std::make_shared<http::Weather>());
  const std::string body = R"({"query":{"match_all":{}}})";
  auto r = client->Do({"POST", server.url() + "/dide/_search?scroll=1m", body, true,
                       {{"Content-Type", "application/json"}}, false});
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->status, 200);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  std::set<std::string> dates, signatures;
  for (const RecordedRequest& seen : requests) {
    dates.insert(seen.Header("X-Amz-Date"));
    signatures.insert(seen.Header("Authorization"));
    EXPECT_EQ(seen.Header("x-amz-content-sha256"), Sha256Hex(body));
    EXPECT_THAT(seen.Header("Authorization"),
                ::testing::HasSubstr("SignedHeaders=content-type;host;x-amz-content-sha256;"
                                     "x-amz-date;x-amz-security-token,"));
  }
  EXPECT_EQ(dates.size(), 3u);
  EXPECT_EQ(signatures.size(), 3u);
}

TEST(SignerTest, TheHostIsSentAsItIsSigned) {
  Fixture f;
  HttpServer server([](const RecordedRequest&) { return Reply{200, "{}"}; });
  http::Options options;
  options.signer = f.signer;
  auto client = http::NewPlainClient(options);
  std::string url = server.url();  // http://127.0.0.1:PORT
  url.replace(url.find("127.0.0.1"), 9, "LocalHost");
  auto r = client->Do({"GET", url + "/", {}, false, {}, false});
  ASSERT_TRUE(r.ok()) << r.status().message();
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].Header("Host"), "localhost:" + std::to_string(server.port()));
}

}  // namespace
}  // namespace platform::aws

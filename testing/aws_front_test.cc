// AwsFront and aws_front.py with this repository's own signer and credential sources: requests
// signed by platform/aws pass; the front's refusals read as the refusals they are
// (platform/aws/refusal.h); the stand-ins answer what sources.cc asks, and their credentials
// then pass the front.
#include "testing/aws_front.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/aws/refusal.h"
#include "platform/aws/sigv4.h"
#include "platform/aws/sources.h"
#include "platform/http.h"
#include "testing/http_server.h"
#include "testing/scratch_dir.h"

namespace test_support {
namespace {

using platform::aws::Credentials;
using platform::aws::RefusalKind;
using ::testing::HasSubstr;
using Clock = std::chrono::system_clock;

constexpr char kKey[] = "AKIAFRONTCPPTEST0001";
constexpr char kSecret[] = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
constexpr char kContainerToken[] = "container-token-of-the-test";
constexpr char kWebToken[] = "eyJhbGciOiJSUzI1NiJ9.cpp.test";

// Authorization is cleared so that the header made by Sign is not joined by one from the options.
platform::http::Options Loopback() {
  platform::http::Options o;
  o.proxy = platform::http::ProxyConfig();
  o.authorization.clear();
  return o;
}

// Status 0 means that signing failed or no answer came; SignedCall has then already recorded a
// test failure.
struct Sent {
  long status = 0;
  std::string body;
};

// The request signed by platform/aws for `scope` at `when`, sent to the front.
Sent SignedCall(const AwsFront& front, const std::string& method, const std::string& target,
                const std::string& body, const Credentials& creds,
                platform::aws::Scope scope = {"eu-west-1", "es"},
                Clock::time_point when = Clock::now()) {
  // The request is complete, Content-Type included, before Sign sees it. Afterwards only the
  // signing headers are appended, since a change to the target or body would no longer match the
  // signature. The default scope is the one the fixture's front accepts.
  platform::http::Request req{method, front.url() + target, body, !body.empty(),
                              {{"Content-Type", "application/json"}}};
  auto headers = platform::aws::Sign(req, creds, scope, when);
  EXPECT_TRUE(headers.ok()) << headers.status().message();
  if (!headers.ok()) return {};
  for (auto& h : headers.value()) req.headers.push_back(h);
  auto r = platform::http::NewPlainClient(Loopback())->Do(req);
  EXPECT_TRUE(r.ok()) << r.status().message();
  if (!r.ok()) return {};
  return {r->status, r->body};
}

// A status other than 403 is recorded as a failure, but the body is still read, so the caller's
// comparison runs too.
RefusalKind KindOf(const Sent& s) {
  EXPECT_EQ(s.status, 403) << s.body;
  return platform::aws::ReadRefusal(s.body).kind;
}

// The returned function owns the map and looks nowhere else, so variables set on the machine
// running the test cannot leak in. A name not in the map is unset, which differs from empty.
platform::aws::Environment EnvOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

platform::aws::SourceSettings SettingsOf(std::map<std::string, std::string> vars) {
  platform::aws::SourceSettings s;
  s.env = EnvOf(std::move(vars));
  s.http = Loopback();
  s.region = "eu-west-1";
  return s;
}

// Puts a front between the tests and node_, a local server that records what reaches it. Member
// order matters: token_file_ is built from dir_, and front_, declared after both and node_, is
// destroyed before them, so the script is gone before its upstream and token file are.
class AwsFrontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      // The temporary stream is closed at the end of the statement, so the token is on disk before
      // the front starts.
      std::ofstream(token_file_) << kWebToken << "\n";
    }
    // The deny and absent rules serve RefusalsReadAsWhatWentWrong; the lifetime of 60 seconds is
    // what FromSource checks against.
    front_ = std::make_unique<AwsFront>(std::vector<std::string>{
        "--upstream", node_.url(), "--static", std::string(kKey) + ":" + kSecret,
        "--container-token", kContainerToken, "--web-identity-token", token_file_,
        "--deny", "DELETE:^/protected", "--absent", "GET:^/_nodes/stats", "--lifetime", "60"});
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use front_
    // without checking it.
    ASSERT_TRUE(front_->ok()) << front_->error();
  }

  // Credentials from a source set up by `vars`, checked to be temporary ones of the front's
  // lifetime.
  Credentials FromSource(std::unique_ptr<platform::aws::CredentialSource> (*make)(
                             const platform::aws::SourceSettings&),
                         std::map<std::string, std::string> vars) {
    auto found = make(SettingsOf(std::move(vars)))->Look();
    EXPECT_TRUE(found.ok()) << found.status().message();
    // Two cases end here: the source failed, or it succeeded but found no credentials, and then
    // `looked` goes into the failure message.
    if (!found.ok() || !found->credentials) {
      ADD_FAILURE() << "no credentials: " << (found.ok() ? found->looked : "");
      return {};
    }
    Credentials c = *found->credentials;
    // AWS gives temporary access keys the prefix ASIA, and long-term ones AKIA.
    EXPECT_EQ(c.access_key.substr(0, 4), "ASIA");
    EXPECT_FALSE(c.session_token.empty());
    EXPECT_TRUE(c.expiration.has_value());
    if (c.expiration) {
      // The cast drops fractions, so 59.4 seconds left count as 59. The lower bound of 55 allows
      // about five seconds between issue and check.
      const auto left = std::chrono::duration_cast<std::chrono::seconds>(*c.expiration -
                                                                         Clock::now());
      EXPECT_GE(left.count(), 55);
      EXPECT_LE(left.count(), 60);
    }
    return c;
  }

  // Echoes the method and target as they arrived, so a test can see whether the front altered
  // them. The target is not escaped, so it must hold no quotation mark or backslash.
  HttpServer node_{[](const RecordedRequest& r) {
    return Reply(200, "{\"seen\":\"" + r.method + " " + r.target + "\"}",
                 {{"Content-Type", "application/json"}});
  }};
  ScratchDir dir_{"aws-front-test"};
  std::string token_file_ = dir_.path() + "/token";
  std::unique_ptr<AwsFront> front_;
  const Credentials static_{kKey, kSecret, "", std::nullopt};
};

TEST_F(AwsFrontTest, RequestsSignedHerePassWithoutTheirSigningHeaders) {
  const std::string body = R"({"query":{"match_all":{}}})";
  // The escaped slash and comma and the plus sign are there to catch a front that decodes or
  // rewrites the target: the signature would fail or the echo would differ.
  const Sent s = SignedCall(*front_, "POST", "/idx%2Fa/_search?scroll=1m&q=a%2Cb+c", body, static_);
  EXPECT_EQ(s.status, 200) << s.body;
  EXPECT_EQ(s.body, R"({"seen":"POST /idx%2Fa/_search?scroll=1m&q=a%2Cb+c"})");
  const auto requests = node_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, body);
  EXPECT_FALSE(requests[0].HasHeader("Authorization"));
  EXPECT_FALSE(requests[0].HasHeader("X-Amz-Date"));
  EXPECT_FALSE(requests[0].HasHeader("x-amz-content-sha256"));
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(front_->Count("passed"), 1);
  EXPECT_EQ(front_->Count("forwarded"), 1);
  // An optional without a value is not equal to 0, so this also fails when the stats cannot be
  // fetched.
  EXPECT_EQ(front_->Count("refused"), 0);
  EXPECT_EQ(front_->Count("keys_passing_count"), 1);

  // A body of megabytes, as a bulk request carries.
  std::string bulk;
  // Adds action and document pairs until the body reaches 3 MiB (3,145,728 bytes); the last pair
  // may go a little over.
  for (int i = 0; bulk.size() < (3u << 20); ++i) {
    bulk += "{\"index\":{\"_id\":\"" + std::to_string(i) + "\"}}\n{\"n\":" + std::to_string(i) + "}\n";
  }
  EXPECT_EQ(SignedCall(*front_, "POST", "/idx/_bulk", bulk, static_).status, 200);
  ASSERT_EQ(node_.requests().size(), 2u);
  EXPECT_EQ(node_.requests()[1].body, bulk);
  EXPECT_EQ(front_->Count("passed"), 2);
}

TEST_F(AwsFrontTest, RefusalsReadAsWhatWentWrong) {
  // A known key with another secret, so the front finds the key and fails on the signature alone.
  const Credentials wrong{kKey, "not-the-secret", "", std::nullopt};
  EXPECT_EQ(KindOf(SignedCall(*front_, "GET", "/", "", wrong)), RefusalKind::kSignatureMismatch);
  // Key, secret and scope are right here; only the signing time, ten minutes back, is wrong.
  EXPECT_EQ(KindOf(SignedCall(*front_, "GET", "/", "", static_, {"eu-west-1", "es"},
                              Clock::now() - std::chrono::minutes(10))),
            RefusalKind::kClockSkew);
  // First the region alone is wrong, then the service alone; both count under "wrong scope", hence
  // the 2 below.
  EXPECT_EQ(KindOf(SignedCall(*front_, "GET", "/", "", static_, {"us-east-1", "es"})),
            RefusalKind::kWrongScope);
  EXPECT_EQ(KindOf(SignedCall(*front_, "GET", "/", "", static_, {"eu-west-1", "aoss"})),
            RefusalKind::kWrongScope);
  const Credentials unknown{"AKIAUNKNOWN000000000", kSecret, "", std::nullopt};
  EXPECT_EQ(KindOf(SignedCall(*front_, "GET", "/", "", unknown)),
            RefusalKind::kUnknownCredentials);
  ASSERT_TRUE(front_->AddCredentials("ASIAEXPIRED000000001", "s", "tok", "2020-01-01T00:00:00Z"));
  // The expiration is left unset on this side, so it is the front's own record of the key that
  // makes it expired.
  const Credentials expired{"ASIAEXPIRED000000001", "s", "tok", std::nullopt};
  EXPECT_EQ(KindOf(SignedCall(*front_, "GET", "/", "", expired)), RefusalKind::kExpiredToken);
  // The signature is good, so this call and the next count as passed and not as refused: "denied"
  // and "absent" are tallied apart.
  EXPECT_EQ(KindOf(SignedCall(*front_, "DELETE", "/protected-idx", "", static_)),
            RefusalKind::kNotAdmitted);
  const Sent absent = SignedCall(*front_, "GET", "/_nodes/stats", "", static_);
  EXPECT_EQ(absent.status, 404);
  // None of the eight calls above got as far as the node.
  EXPECT_TRUE(node_.requests().empty());

  const std::string stats = front_->Stats();
  EXPECT_EQ(AwsFront::CountIn(stats, "refused_by_reason.signature mismatch"), 1);
  EXPECT_EQ(AwsFront::CountIn(stats, "refused_by_reason.clock skew"), 1);
  EXPECT_EQ(AwsFront::CountIn(stats, "refused_by_reason.wrong scope"), 2);
  EXPECT_EQ(AwsFront::CountIn(stats, "refused_by_reason.unknown key"), 1);
  EXPECT_EQ(AwsFront::CountIn(stats, "refused_by_reason.expired token"), 1);
  // One mismatch, one clock skew, two wrong scopes, one unknown key and one expired token make 6.
  // With the 2 that passed, that is the 8 checked.
  EXPECT_EQ(AwsFront::CountIn(stats, "refused"), 6);
  EXPECT_EQ(AwsFront::CountIn(stats, "passed"), 2);
  EXPECT_EQ(AwsFront::CountIn(stats, "denied"), 1);
  EXPECT_EQ(AwsFront::CountIn(stats, "absent"), 1);
  EXPECT_EQ(AwsFront::CountIn(stats, "checked"), 8);
  // Compares raw text, so it relies on the space the script writes after the colon.
  EXPECT_THAT(stats, HasSubstr(R"("line": "GET / HTTP/1.1")"));

  ASSERT_TRUE(front_->Reset());
  EXPECT_EQ(front_->Count("checked"), 0);
  // Holds whether the reset leaves the reason at 0 or removes it, since Count gives 0 for both.
  EXPECT_EQ(front_->Count("refused_by_reason.clock skew"), 0);
}

TEST_F(AwsFrontTest, TheContainerEndpointAnswersTheContainerSource) {
  // A wrong token comes first: the 401 must surface as an error of the source and be counted under
  // stand_in_refused, leaving handed_out at 1 after the good request below.
  auto refused = platform::aws::ContainerSource(
                     SettingsOf({{"AWS_CONTAINER_CREDENTIALS_FULL_URI", front_->container_uri()},
                                 {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "wrong"}}))
                     ->Look();
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.status().message(), HasSubstr("401"));
  const Credentials c = FromSource(&platform::aws::ContainerSource,
                                   {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", front_->container_uri()},
                                    {"AWS_CONTAINER_AUTHORIZATION_TOKEN", kContainerToken}});
  EXPECT_EQ(SignedCall(*front_, "GET", "/", "", c).status, 200);
  EXPECT_EQ(front_->Count("handed_out.container"), 1);
  EXPECT_EQ(front_->Count("stand_in_refused.container"), 1);
}

TEST_F(AwsFrontTest, TheMetadataServiceAnswersTheInstanceMetadataSource) {
  const Credentials c = FromSource(&platform::aws::InstanceMetadataSource,
                                   {{"AWS_EC2_METADATA_SERVICE_ENDPOINT", front_->imds_url()}});
  EXPECT_EQ(SignedCall(*front_, "PUT", "/idx/_doc/1", "{}", c).status, 200);
  EXPECT_EQ(front_->Count("handed_out.imds"), 1);
  EXPECT_EQ(front_->Count("stand_in_refused.imds"), 0);
}

TEST_F(AwsFrontTest, StsAnswersTheWebIdentitySource) {
  const Credentials c = FromSource(&platform::aws::WebIdentitySource,
                                   {{"AWS_WEB_IDENTITY_TOKEN_FILE", token_file_},
                                    {"AWS_ROLE_ARN", "arn:aws:iam::123456789012:role/threadlink"},
                                    {"AWS_ENDPOINT_URL_STS", front_->sts_url()}});
  EXPECT_EQ(SignedCall(*front_, "GET", "/_cluster/health", "", c).status, 200);
  EXPECT_EQ(front_->Count("handed_out.sts"), 1);

  // Another token than the file the front was given.
  ScratchDir other("aws-front-other");
  // Closed at the end of the statement, so the source reads the whole token.
  std::ofstream(other.path() + "/token") << "another-token";
  auto refused = platform::aws::WebIdentitySource(
                     SettingsOf({{"AWS_WEB_IDENTITY_TOKEN_FILE", other.path() + "/token"},
                                 {"AWS_ROLE_ARN", "arn:aws:iam::123456789012:role/threadlink"},
                                 {"AWS_ENDPOINT_URL_STS", front_->sts_url()}}))
                     ->Look();
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.status().message(), HasSubstr("InvalidIdentityToken"));
  // Still 1 from the first exchange: the rejected token was given no credentials.
  EXPECT_EQ(front_->Count("handed_out.sts"), 1);
}

TEST(AwsFrontServerless, RefusalsNameNoCause) {
  HttpServer node([](const RecordedRequest&) { return Reply(200, "{}"); });
  // Signing must use this service and region, so the calls below pass their scope instead of
  // taking SignedCall's default.
  AwsFront front({"--upstream", node.url(), "--service", "aoss", "--region", "us-west-2",
                  "--static", std::string(kKey) + ":" + kSecret});
  ASSERT_TRUE(front.ok()) << front.error();
  const Credentials good{kKey, kSecret, "", std::nullopt};
  EXPECT_EQ(SignedCall(front, "GET", "/", "", good, {"us-west-2", "aoss"}).status, 200);
  const Credentials wrong{kKey, "wrong", "", std::nullopt};
  const Sent s = SignedCall(front, "GET", "/", "", wrong, {"us-west-2", "aoss"});
  EXPECT_EQ(s.body, R"({"status":403,"error":{"reason":"403 Forbidden","type":"Forbidden"}})");
  // The same mistake reads as kSignatureMismatch from the fixture's front. This body names no
  // cause, so the reader can only say kNotAdmitted, while the front's stats still hold the reason.
  EXPECT_EQ(KindOf(s), RefusalKind::kNotAdmitted);
  EXPECT_EQ(front.Count("refused_by_reason.signature mismatch"), 1);
}

TEST(AwsFrontStart, AFailedStartSaysWhy) {
  // The script ends without a ports file, so the constructor stops waiting and adds the script's
  // output to error(), where the name of the missing option is found.
  AwsFront front({"--region", "eu-west-1"});  // no --upstream
  EXPECT_FALSE(front.ok());
  EXPECT_THAT(front.error(), HasSubstr("--upstream"));
  EXPECT_EQ(front.front_port(), 0);
  // No value rather than 0: Stats returns an empty text when the front did not start.
  EXPECT_FALSE(front.Count("checked").has_value());
}

TEST(AwsFrontStats, CountsByPath) {
  const std::string stats =
      R"({"checked": 3, "refused_by_reason": {"clock skew": 2}, "handed_out": {"sts": 0},
          "keys_passing": ["AK"]})";
  EXPECT_EQ(AwsFront::CountIn(stats, "checked"), 3);
  EXPECT_EQ(AwsFront::CountIn(stats, "refused_by_reason.clock skew"), 2);
  // The table is there and only its last name is not, which reads as a reason never seen. The next
  // three give nothing: a name missing at the top, an array, and a path whose first step is
  // missing.
  EXPECT_EQ(AwsFront::CountIn(stats, "refused_by_reason.body hash"), 0);
  EXPECT_FALSE(AwsFront::CountIn(stats, "chekced").has_value());
  EXPECT_FALSE(AwsFront::CountIn(stats, "keys_passing").has_value());
  EXPECT_FALSE(AwsFront::CountIn(stats, "nothing.here").has_value());
  EXPECT_FALSE(AwsFront::CountIn("{\"checked\": ", "checked").has_value());
}

}  // namespace
}  // namespace test_support

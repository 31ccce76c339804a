// Whole runs of the executable with the cloud options: what the command line refuses before any
// request, and what a signed run sends and makes of AWS's refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "testing/aws_front.h"
#include "testing/fake_index.h"
#include "testing/http_server.h"
#include "testing/run_program.h"
#include "testing/scratch_dir.h"

namespace threadlink {
namespace {

using test_support::FakeIndex;
using test_support::HttpServer;
using test_support::RecordedRequest;
using test_support::Reply;

const char kRoot[] =
    R"({"name":"fake","cluster_name":"fake","cluster_uuid":"cluster-a","version":{"number":"6.8.23"}})";

// An environment where no AWS credentials or region are to be found but those a case adds.
std::vector<std::string> BareAws(const std::string& dir, const std::vector<std::string>& more = {}) {
  return test_support::BareAwsEnvironment(dir, more);
}

const std::vector<std::string> kKeys = {"AWS_ACCESS_KEY_ID=AKIDEXAMPLE",
                                        "AWS_SECRET_ACCESS_KEY=wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"};

std::vector<std::string> With(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(CloudRunTest, WhatTheCommandLineRefusesEndsWithTwoBeforeAnyRequest) {
  const struct Case {
    const char* name;
    std::vector<std::string> args;  // after -es URL, unless the case names -cloud-id
    std::vector<std::string> env;
    std::string line;  // a part of the first line of standard error
  } cases[] = {
      {"a service AWS signs no cluster for", {"-aws-region", "eu-west-1", "-aws-service", "s3"},
       kKeys,
       "invalid value \"s3\" for flag -aws-service: the service is es (an OpenSearch Service "
       "domain) or aoss (a Serverless collection)"},
      {"basic auth or an API key as well", {"-aws-region", "eu-west-1"},
       With(kKeys, {"THREADLINK_AUTHORIZATION=ApiKey abc"}),
       "THREADLINK_AUTHORIZATION is set, and -aws-region signs every request in its place"},
      {"credentials in the URL as well", {"-aws-region", "eu-west-1", "-es", "http://u:p@127.0.0.1:9"},
       kKeys, "the -es URL http://u:xxxxx@127.0.0.1:9 holds credentials"},
      {"no credentials anywhere", {"-aws-region", "eu-west-1"}, {},
       "no AWS credentials found: looked in the environment (AWS_ACCESS_KEY_ID and "
       "AWS_SECRET_ACCESS_KEY unset)"},
      {"half a key", {"-aws-region", "eu-west-1"}, {"AWS_ACCESS_KEY_ID=AKIDEXAMPLE"},
       "AWS_ACCESS_KEY_ID is set but AWS_SECRET_ACCESS_KEY is not"},
      {"a service without a region", {"-aws-service", "aoss"}, kKeys,
       "flag -aws-service needs a region: none is given by -aws-region, AWS_REGION"},
      {"a cloud id and -es", {"-cloud-id", "name:bG9jYWxob3N0JGVzJGti", "-es", "http://127.0.0.1:9"},
       {}, "flags -cloud-id and -es both name the cluster: give one of them"},
      {"a cloud id that is not base64", {"-cloud-id", "name:%%%"}, {},
       "invalid value \"name:%%%\" for flag -cloud-id:"},
      {"a cloud id without the cluster's id", {"-cloud-id", "bG9jYWxob3N0"}, {},
       "invalid value \"bG9jYWxob3N0\" for flag -cloud-id:"},
  };
  FakeIndex fake(test_support::SmallThreads(5));
  HttpServer server(fake.Handler());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::ScratchDir dir("cloud-args");
    std::vector<std::string> args;
    const bool names_cluster = std::find(c.args.begin(), c.args.end(), "-cloud-id") != c.args.end() ||
                               std::find(c.args.begin(), c.args.end(), "-es") != c.args.end();
    if (!names_cluster) args = {"-es", server.url()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto run = test_support::RunProgram(THREADLINK_BIN, args, BareAws(dir.path(), c.env));
    EXPECT_EQ(run.status, 2) << run.log;
    EXPECT_THAT(run.log.substr(0, run.log.find('\n')), ::testing::HasSubstr(c.line)) << run.log;
  }
  EXPECT_THAT(server.requests(), ::testing::IsEmpty());
}

TEST(CloudRunTest, ACloudIdNamesTheClustersHttpsUrl) {
  // localhost:9$es$kb, a port where nothing listens: the requests name the URL (a cluster that
  // cannot be counted ends a single run with 3).
  const std::string id = "deployment:bG9jYWxob3N0OjkkZXMka2I=";
  test_support::ScratchDir dir("cloud-id");
  const auto run = test_support::RunProgram(THREADLINK_BIN, {"-cloud-id", id, "-retry-for", "0"},
                                            BareAws(dir.path()));
  EXPECT_EQ(run.status, 3) << run.log;
  EXPECT_THAT(run.log, ::testing::HasSubstr("Get https://es.localhost:9/dide/_stats: ")) << run.log;
}

// Each request of a signed run, as the stand-in saw it.
struct Seen {
  std::string target, authorization, date, content_sha, token, host;
};

TEST(CloudRunTest, EveryRequestOfASignedRunIsSignedAndCarriesNothingElseThatProvesWhoSendsIt) {
  for (const int workers : {1, 4}) {
    SCOPED_TRACE("workers " + std::to_string(workers));
    test_support::ScratchDir dir("cloud-signed");
    FakeIndex fake(test_support::SmallThreads(300));
    HttpServer server(fake.Handler());
    const auto run = test_support::RunProgram(
        THREADLINK_BIN,
        {"-es", server.url(), "-aws-region", "eu-west-1", "-workers", std::to_string(workers)},
        BareAws(dir.path(), With(kKeys, {"AWS_SESSION_TOKEN=session-token-1"})));
    ASSERT_EQ(run.status, 0) << run.log;
    EXPECT_THAT(run.log, ::testing::HasSubstr(
                             "Signing every request with AWS Signature Version 4 for the service es "
                             "in eu-west-1"));
    EXPECT_THAT(run.log, ::testing::Not(::testing::HasSubstr("session-token-1")));
    const std::vector<RecordedRequest> requests = server.requests();
    ASSERT_FALSE(requests.empty());
    bool wrote = false;
    for (const RecordedRequest& req : requests) {
      SCOPED_TRACE(req.method + " " + req.target);
      wrote |= req.target.find("_bulk") != std::string::npos;
      const std::string auth = req.Header("Authorization");
      EXPECT_THAT(auth, ::testing::StartsWith(
                            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/"));
      EXPECT_THAT(auth, ::testing::HasSubstr("/eu-west-1/es/aws4_request, SignedHeaders="));
      EXPECT_THAT(auth, ::testing::HasSubstr("host;"));
      EXPECT_THAT(auth, ::testing::HasSubstr("x-amz-security-token"));
      EXPECT_EQ(req.Header("Host"), "127.0.0.1:" + std::to_string(server.port()));
      EXPECT_EQ(req.Header("X-Amz-Security-Token"), "session-token-1");
      EXPECT_EQ(req.Header("x-amz-date").size(), 16u);
      EXPECT_EQ(req.Header("x-amz-content-sha256").size(), 64u);
    }
    EXPECT_TRUE(wrote);
  }
}

TEST(CloudRunTest, RefusalsNameTheirCauseAndEndTheRunBeforeAnythingIsRead) {
  const struct Case {
    const char* name;
    std::string body;
    std::string line;
    int tries;  // how often the mapping was asked
  } cases[] = {
      {"a signature that does not match",
       R"({"message":"The request signature we calculated does not match the signature you provided. Check your AWS Secret Access Key and signing method.\n\nThe Canonical String for this request should have been\n'GET\n/dide/_mapping\n\nhost:x\nx-amz-security-token:session-token-1\n'"})",
       "answered 403 Forbidden: the service computed another signature for the request (a wrong "
       "secret key, or a request changed on its way)",
       1},
      {"an expired token, fetched again once",
       R"({"message":"The security token included in the request is expired"})",
       "answered 403 Forbidden: the session token of the temporary credentials has expired", 2},
      {"an unknown key", R"({"message":"The security token included in the request is invalid."})",
       "the service does not know the access key or the session token", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::ScratchDir dir("cloud-refused");
    FakeIndex fake(test_support::SmallThreads(5));
    fake.fault = [&](const std::string& kind, int, const RecordedRequest&) -> std::optional<Reply> {
      if (kind == "root") return Reply{200, kRoot};
      if (kind == "mapping") return Reply{403, c.body};
      return std::nullopt;
    };
    HttpServer server(fake.Handler());
    for (const bool follow : {false, true}) {
      std::vector<std::string> args = {"-es", server.url(), "-aws-region", "eu-west-1"};
      if (follow) {
        args.insert(args.end(), {"-checkpoint", dir.path() + "/c", "-follow", "0.2"});
      }
      const size_t before = server.requests().size();
      const auto run = test_support::RunProgram(
          THREADLINK_BIN, args, BareAws(dir.path(), With(kKeys, {"AWS_SESSION_TOKEN=session-token-1"})));
      EXPECT_EQ(run.status, 1) << run.log;
      EXPECT_THAT(run.log, ::testing::HasSubstr(c.line)) << run.log;
      // The service's canonical request holds the session token: never shown.
      EXPECT_THAT(run.log, ::testing::Not(::testing::HasSubstr("session-token-1")));
      int mapping = 0;
      const auto requests = server.requests();
      for (size_t i = before; i < requests.size(); ++i) {
        const RecordedRequest& req = requests[i];
        if (req.target.find("_mapping") != std::string::npos) ++mapping;
        EXPECT_THAT(req.target, ::testing::AnyOf(::testing::Eq("/"),
                                                  ::testing::HasSubstr("_mapping")))
            << "nothing is read after the refusal";
      }
      EXPECT_EQ(mapping, c.tries);
    }
  }
}

TEST(CloudRunTest, WhatAServerlessCollectionDoesNotServeIsDoneWithoutAndSaidOnce) {
  const struct Case {
    const char* name;
    Reply refusal;  // the answer to the statistics (GET / answers 404)
    std::string why;  // a part of the warning for the statistics
  } cases[] = {
      {"404", Reply{404, R"({"error":"no handler found for uri [/dide/_stats]"})"},
       "Get http://127.0.0.1:@PORT@/dide/_stats: the server answered 404 Not Found"},
      {"410", Reply{410, R"({"error":"gone"})"}, "the server answered 410 Gone"},
      {"403, an identity not admitted",
       Reply{403, R"({"message":"User: arn:aws:sts::1:assumed-role/r/s is not authorized to perform: aoss:ReadDocument"})"},
       "answered 403 Forbidden: the credentials were accepted but may not do this"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::ScratchDir dir("cloud-unserved");
    FakeIndex fake(test_support::SmallThreads(50));
    fake.fault = [&](const std::string& kind, int, const RecordedRequest&) -> std::optional<Reply> {
      if (kind == "root") return Reply{404, R"({"error":"no handler found for uri [/]"})"};
      if (kind == "stats") return c.refusal;
      if (kind == "mapping") return Reply{200, R"({"dide":{"mappings":{"properties":{"date":{"type":"date"}}}}})"};
      return std::nullopt;
    };
    HttpServer server(fake.Handler());
    const auto run = test_support::RunProgram(
        THREADLINK_BIN, {"-es", server.url(), "-aws-region", "eu-west-1", "-aws-service", "aoss"},
        BareAws(dir.path(), kKeys));
    ASSERT_EQ(run.status, 0) << run.log;
    std::string why = c.why;
    if (const size_t at = why.find("@PORT@"); at != std::string::npos) {
      why.replace(at, 6, std::to_string(server.port()));
    }
    EXPECT_THAT(run.log, ::testing::HasSubstr(
                             "a Serverless collection does not say what it is; it is spoken to as "
                             "OpenSearch 2, read through a point in time"));
    EXPECT_THAT(run.log, ::testing::HasSubstr(why + ""));
    EXPECT_THAT(run.log, ::testing::HasSubstr(
                             "the service does not serve the index statistics; the documents are "
                             "counted with GET /dide/_count instead"));
    EXPECT_THAT(run.log, ::testing::HasSubstr("Total documents in the index 50"));
    EXPECT_EQ(fake.Count("stats"), 1) << "not asked again once refused";
    EXPECT_EQ(fake.Count("count"), 1);
    EXPECT_EQ(fake.Count("scroll") + fake.Count("search"), 0) << "a collection serves no scroll";
    EXPECT_GE(fake.Count("pit"), 1);
    // Spoken to as OpenSearch: no document type in any path, and every message threaded.
    for (const RecordedRequest& req : server.requests()) {
      EXPECT_THAT(req.target, ::testing::Not(::testing::HasSubstr("/post/"))) << req.target;
    }
    int threaded = 0;
    for (const auto& [id, source] : fake.Stored()) {
      threaded += source.find("\"topicid\"") != std::string::npos;
    }
    EXPECT_EQ(threaded, 50) << run.log;
  }
}

}  // namespace
}  // namespace threadlink

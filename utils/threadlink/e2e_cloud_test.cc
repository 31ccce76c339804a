// Signed runs against a real node through a signing front of the tests' own (testing/aws_front.py),
// which checks every request's signature with botocore's signer and answers as AWS does where it
// does not hold: the runs repair as plain ones do, in every mode; temporary credentials from a
// container's endpoint, the instance metadata service and STS expire within seconds, and a
// follower rides past several expiries without a failed cycle; refusals end a run with their
// cause; what a Serverless collection does not serve is done without.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "e2e_repeat_runs.h"
#include "testing/aws_front.h"
#include "testing/scratch_dir.h"

namespace threadlink {
namespace {

using ::testing::HasSubstr;

constexpr char kKey[] = "AKIDEXAMPLE";
constexpr char kSecret[] = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";

void Sleep(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

class CloudE2ETest : public RepeatRunTest {
 protected:
  void SetUp() override {
    RepeatRunTest::SetUp();
    if (IsSkipped()) return;
    const char* engine = std::getenv("THREADLINK_ENGINE");
    engine_ = engine != nullptr && *engine != '\0' ? engine : "es6";
  }

  // A front before the node, for `service`, knowing the static key; more arguments after.
  std::unique_ptr<test_support::AwsFront> Front(const std::vector<std::string>& more = {},
                                                const std::string& service = "es") {
    std::vector<std::string> args = {"--upstream", host_, "--service", service,
                                     "--static", std::string(kKey) + ":" + kSecret};
    args.insert(args.end(), more.begin(), more.end());
    auto front = std::make_unique<test_support::AwsFront>(args);
    EXPECT_TRUE(front->ok()) << front->error();
    return front;
  }

  // An environment where the AWS credentials are only those given.
  std::vector<std::string> Aws(const std::vector<std::string>& more) const {
    return test_support::BareAwsEnvironment(dir_.path(), more);
  }
  std::vector<std::string> StaticKeys() const {
    return Aws({std::string("AWS_ACCESS_KEY_ID=") + kKey,
                std::string("AWS_SECRET_ACCESS_KEY=") + kSecret});
  }

  test_support::ProgramRun Signed(const test_support::AwsFront& front, const std::string& index,
                                  const std::vector<std::string>& env,
                                  std::vector<std::string> args) {
    args.insert(args.begin(), {"-es", front.url(), "-index", index, "-step", "500",
                               "-aws-region", "eu-west-1"});
    return test_support::RunProgram(THREADLINK_BIN, args, env);
  }

  // Every request the front saw passed its check and went on to the node.
  static void ExpectAllPassed(const test_support::AwsFront& front) {
    const std::string stats = front.Stats();
    ASSERT_FALSE(stats.empty());
    const auto checked = test_support::AwsFront::CountIn(stats, "checked");
    ASSERT_TRUE(checked.has_value()) << stats;
    EXPECT_GT(*checked, 0) << stats;
    EXPECT_EQ(test_support::AwsFront::CountIn(stats, "passed"), checked) << stats;
    EXPECT_EQ(test_support::AwsFront::CountIn(stats, "forwarded"), checked) << stats;
    EXPECT_EQ(test_support::AwsFront::CountIn(stats, "refused"), 0) << stats;
  }

  bool OpenSearch() const { return engine_.starts_with("opensearch"); }

  std::string engine_;
  test_support::ScratchDir dir_{"cloud-e2e"};
};

TEST_F(CloudE2ETest, SignedRunsRepairAsPlainOnesInEveryMode) {
  const struct Mode {
    const char* name;
    std::vector<std::string> args;
    bool checkpoint;
  } modes[] = {
      {"default", {}, false},
      {"four workers", {"-workers", "4"}, false},
      {"changes only, lean", {"-changes-only", "-lean-read"}, false},
      {"checkpoint, four workers and the rules", {"-workers", "4", "-ghosts", "-subjects"}, true},
  };
  for (size_t m = 0; m < std::size(modes); ++m) {
    const Mode& mode = modes[m];
    SCOPED_TRACE(mode.name);
    const std::string index = index_ + "-" + std::to_string(m);
    Load(index, test_support::GenerateArchive(2000, 61 + m));
    const Docs before = Read(index);
    auto front = Front();
    std::vector<std::string> args = mode.args;
    const std::string file = dir_.path() + "/" + index + ".checkpoint";
    if (mode.checkpoint) args.insert(args.end(), {"-checkpoint", file});
    const auto run = Signed(*front, index, StaticKeys(), args);
    ASSERT_EQ(run.status, 0) << run.log.substr(0, 3000);
    EXPECT_THAT(run.log, HasSubstr("Signing every request with AWS Signature Version 4 for the "
                                   "service es in eu-west-1"));
    const Docs after = Read(index);
    if (mode.checkpoint) {
      // The rules thread more than reply links: as the same run without the front.
      const std::string twin = index + "-twin";
      Load(twin, test_support::GenerateArchive(2000, 61 + m));
      std::vector<std::string> plain = mode.args;
      Repair(twin, plain);
      EXPECT_EQ(Threads(after), Threads(Read(twin)));
      // A second run reads only what arrived since, through the front as well.
      Add(index, {test_support::GenerateArchive(1, 999).front()});
      const auto again = Signed(*front, index, StaticKeys(), args);
      EXPECT_EQ(again.status, 0) << again.log.substr(0, 3000);
    } else {
      ExpectRepaired(before, after);
    }
    ExpectAllPassed(*front);
  }
}

TEST_F(CloudE2ETest, AFollowerRidesPastSeveralExpiriesOfItsTemporaryCredentials) {
  // A follower a source for about 16 s on credentials that live 6 s (fetched again after 3 s):
  // two engines are enough for what is the same client code on each.
  if (engine_ != "opensearch3" && engine_ != "es9") GTEST_SKIP() << "run on opensearch3 and es9";
  const std::string token_file = dir_.path() + "/token";
  std::ofstream(token_file) << "container-token-1";
  const std::string identity_file = dir_.path() + "/identity";
  std::ofstream(identity_file) << "web-identity-token-1";
  const struct Source {
    const char* name;
    const char* handed_out;  // the front's count of the sets this source handed out
  } sources[] = {
      {"container", "handed_out.container"},
      {"instance metadata", "handed_out.imds"},
      {"web identity", "handed_out.sts"},
  };
  for (size_t s = 0; s < std::size(sources); ++s) {
    const Source& source = sources[s];
    SCOPED_TRACE(source.name);
    const std::string index = index_ + "-" + std::to_string(s);
    Load(index, test_support::GenerateArchive(1000, 71 + s));
    auto front = Front({"--lifetime", "6", "--container-token", "container-token-1",
                        "--web-identity-token", identity_file});
    std::vector<std::string> env;
    if (s == 0) {
      env = Aws({"AWS_CONTAINER_CREDENTIALS_FULL_URI=" + front->container_uri(),
                 "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE=" + token_file});
    } else if (s == 1) {
      env = Aws({"AWS_EC2_METADATA_DISABLED=false",
                 "AWS_EC2_METADATA_SERVICE_ENDPOINT=" + front->imds_url()});
    } else {
      env = Aws({"AWS_WEB_IDENTITY_TOKEN_FILE=" + identity_file,
                 "AWS_ROLE_ARN=arn:aws:iam::123456789012:role/threadlink",
                 "AWS_ENDPOINT_URL_STS=" + front->sts_url()});
    }
    std::vector<std::string> args = {"-es", front->url(), "-index", index, "-step", "500",
                                     "-aws-region", "eu-west-1", "-checkpoint",
                                     dir_.path() + "/" + index + ".checkpoint", "-follow", "0.2"};
    std::thread writer;
    size_t written = 0;
    const auto run = test_support::RunProgramWithPid(THREADLINK_BIN, args, env, [&](int pid) {
      writer = std::thread([&, pid] {
        for (int b = 0; b < 16; ++b) {
          Sleep(1.0);
          d2ad::ESDoc top, reply;
          top.MsgID = "<cloud-top-" + std::to_string(b) + "@e2e>";
          top.Date = "2031-01-01T00:00:00";
          top.Message = "new";
          reply.MsgID = "<cloud-reply-" + std::to_string(b) + "@e2e>";
          reply.Repto = top.MsgID;
          reply.Date = "2031-01-01T00:00:01";
          reply.Message = "new";
          Add(index, {top, reply});
          written += 2;
        }
        Sleep(1.5);  // the last mail is threaded
        kill(pid, SIGTERM);
      });
    });
    writer.join();
    ASSERT_TRUE(run.status == 0 || run.status == 143) << run.status << "\n" << run.log.substr(0, 4000);
    EXPECT_THAT(run.log, ::testing::Not(HasSubstr("A cycle failed"))) << run.log.substr(0, 4000);
    EXPECT_THAT(run.log, ::testing::Not(HasSubstr("Could not refresh the AWS credentials")));
    EXPECT_THAT(run.log, ::testing::Not(HasSubstr("container-token-1")));
    EXPECT_THAT(run.log, ::testing::Not(HasSubstr("web-identity-token-1")));
    // 16 s on sets that live 6 s: several sets, each used past the end of the one before.
    EXPECT_GE(front->Count(source.handed_out).value_or(0), 4) << front->Stats();
    ExpectAllPassed(*front);
    EXPECT_EQ(written, 32u);
    const Docs after = Read(index);
    for (int b = 0; b < 16; ++b) {
      const auto top = after.find("<cloud-top-" + std::to_string(b) + "@e2e>");
      const auto reply = after.find("<cloud-reply-" + std::to_string(b) + "@e2e>");
      ASSERT_TRUE(top != after.end() && reply != after.end());
      EXPECT_EQ(top->second.TopicID.size(), 36u) << top->first;
      EXPECT_EQ(reply->second.TopicID, top->second.TopicID) << reply->first;
    }
  }
}

TEST_F(CloudE2ETest, RefusalsEndTheRunWithTheirCauseBeforeAnythingIsRead) {
  Load(500, 81);
  auto front = Front();
  ASSERT_TRUE(front->AddCredentials("ASIAEXPIRED", "expired-secret", "expired-token",
                                    "2020-01-01T00:00:00Z"));
  const struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string line;
    const char* reason;  // the front's count of this refusal
    int64_t refused;
  } cases[] = {
      {"a wrong secret",
       Aws({std::string("AWS_ACCESS_KEY_ID=") + kKey, "AWS_SECRET_ACCESS_KEY=not-the-secret"}),
       "answered 403 Forbidden: the service computed another signature for the request",
       "refused_by_reason.signature mismatch", 2},
      {"an expired token: sent again once",
       Aws({"AWS_ACCESS_KEY_ID=ASIAEXPIRED", "AWS_SECRET_ACCESS_KEY=expired-secret",
            "AWS_SESSION_TOKEN=expired-token"}),
       "answered 403 Forbidden: the session token of the temporary credentials has expired",
       "refused_by_reason.expired token", 4},
      {"an unknown key",
       Aws({"AWS_ACCESS_KEY_ID=AKIDUNKNOWN", "AWS_SECRET_ACCESS_KEY=x"}),
       "the service does not know the access key or the session token",
       "refused_by_reason.unknown key", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(front->Reset());
    const auto run = Signed(*front, index_, c.env, {});
    EXPECT_EQ(run.status, 1) << run.log;
    EXPECT_THAT(run.log, HasSubstr("The mapping of the index " + index_ + " cannot be read"));
    EXPECT_THAT(run.log, HasSubstr(c.line)) << run.log;
    EXPECT_THAT(run.log, ::testing::Not(HasSubstr("expired-token")));
    // GET / and the mapping, each refused (an expired token's each sent again once); nothing
    // else was asked.
    EXPECT_EQ(front->Count(c.reason), c.refused) << front->Stats();
    EXPECT_EQ(front->Count("checked"), c.refused) << front->Stats();
  }
}

TEST_F(CloudE2ETest, WhatAServerlessCollectionDoesNotServeIsDoneWithout) {
  // The collection speaks OpenSearch's API: an Elasticsearch node would not take its requests.
  if (!OpenSearch()) GTEST_SKIP() << "a Serverless collection is OpenSearch";
  Load(1500, 91);
  const Docs before = Read();
  auto front = Front({"--absent", "GET:^/$", "--absent", "GET:/_stats", "--absent",
                      "*:/_search/scroll", "--absent", "POST:/_refresh"},
                     "aoss");
  auto run = Signed(*front, index_, StaticKeys(), {"-aws-service", "aoss", "-workers", "4"});
  ASSERT_EQ(run.status, 0) << run.log.substr(0, 3000);
  EXPECT_THAT(run.log, HasSubstr("a Serverless collection does not say what it is; it is spoken "
                                 "to as OpenSearch 2, read through a point in time"));
  EXPECT_THAT(run.log, HasSubstr("the documents are counted with GET /" + index_ + "/_count instead"));
  ExpectRepaired(before, Read());
  EXPECT_EQ(front->Count("absent"), 2) << "GET / and the statistics, each asked once";
  // -checkpoint takes its marks from the shards' statistics: refused before anything is read.
  ASSERT_TRUE(front->Reset());
  run = Signed(*front, index_, StaticKeys(),
               {"-aws-service", "aoss", "-checkpoint", dir_.path() + "/serverless.checkpoint"});
  EXPECT_EQ(run.status, 1) << run.log;
  EXPECT_THAT(run.log, HasSubstr("(-checkpoint and -follow take their marks from the shards' "
                                 "statistics, which this service does not serve)"));
  EXPECT_THAT(run.log, ::testing::Not(HasSubstr("Processing")));
}

}  // namespace
}  // namespace threadlink

// The package's operations against a real Elasticsearch node (THREADLINK_ES_URL); skipped
// without one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "d2ad/elastic.h"
#include "d2ad/engine.h"
#include "testing/archive.h"
#include "testing/log_capture.h"

namespace d2ad {
namespace {

ESDoc Msg(std::string id, std::string repto = "", std::string topic = "") {
  ESDoc d;
  d.MsgID = std::move(id);
  d.Repto = std::move(repto);
  d.TopicID = std::move(topic);
  d.Date = "2020-01-01T00:00:00";
  d.Subg = "Тема";
  d.Message = "Текст <b> & \"q\"";
  return d;
}

class PackageE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* url = std::getenv("THREADLINK_ES_URL");
    if (url == nullptr || *url == '\0') GTEST_SKIP() << "THREADLINK_ES_URL is not set";
    es_ = ESConf{url, "d2ad-e2e-" + std::to_string(getpid()), "post"};
    es_.Dialect = ProbeEngine(*client_, es_.Host);
  }
  void TearDown() override {
    if (!es_.Host.empty()) client_->Do({"DELETE", es_.Host + "/" + es_.Index, {}, false, {}});
  }
  void Load(const std::vector<ESDoc>& docs) {
    ASSERT_TRUE(test_support::LoadArchive(*client_, es_.Host, es_.Index, docs).ok());
  }
  std::map<std::string, ESDoc> Read() {
    client_->Do({"POST", es_.Host + "/" + es_.Index + "/_refresh", "", true, {}});
    auto r = test_support::ReadIndex(*client_, es_.Host, es_.Index);
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? r.value() : std::map<std::string, ESDoc>{};
  }

  std::unique_ptr<platform::http::Client> client_ = platform::http::NewClient();
  ESConf es_;
};

TEST_F(PackageE2ETest, StoreCheckAndReadBack) {
  Load({});
  Stored s;
  test_support::CaptureLog([&] { s = es_.PutToIndex(Msg("<1 x@host/a?b>")); });
  ASSERT_TRUE(s.Err.ok()) << s.Err.message();
  auto docs = Read();
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs.at("<1 x@host/a?b>"), s.Doc);
  EXPECT_EQ(s.Doc.TopicID.size(), 36u);
  EXPECT_EQ(es_.CheckID("<1 x@host/a?b>").message(), "Message <1 x@host/a?b> already in index");
  EXPECT_TRUE(es_.CheckID("absent").ok());
}

TEST_F(PackageE2ETest, AssignTopicsClimbsTheChainOnTheNode) {
  Load({Msg("<t@h>"), Msg("m:1*", "<t@h>"), Msg("r\"1\\", "m:1*"), Msg("p", "", "TP"),
        Msg("q 1", "p"), Msg("lost", "<gone@h>")});
  auto log = test_support::CaptureLog([&] {
    es_.AssignTopics({Msg("r\"1\\", "m:1*"), Msg("q 1", "p"), Msg("lost", "<gone@h>")});
  });
  auto docs = Read();
  ASSERT_EQ(docs.size(), 6u);
  const std::string topic = docs.at("<t@h>").TopicID;
  ASSERT_EQ(topic.size(), 36u);
  EXPECT_EQ(docs.at("r\"1\\").TopicID, topic);
  EXPECT_EQ(docs.at("m:1*").TopicID, "");
  EXPECT_EQ(docs.at("q 1").TopicID, "TP");
  EXPECT_EQ(docs.at("lost").Misplaced, "yes");
  EXPECT_EQ(docs.at("lost").TopicID, "");
  EXPECT_EQ(docs.at("r\"1\\").Message, "Текст <b> & \"q\"");
}

}  // namespace
}  // namespace d2ad

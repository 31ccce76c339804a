// Whole runs of threadlink against a real Elasticsearch node, checked from the data alone. The
// node's base URL comes from THREADLINK_ES_URL; without it these tests are skipped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include "testing/archive.h"

namespace threadlink {
namespace {

using Docs = std::map<std::string, d2ad::ESDoc>;

struct ToolRun {
  int status = -1;
  std::string log;
};

ToolRun RunThreadlink(std::vector<std::string> args) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDERR_FILENO);
    close(fds[0]);
    std::vector<char*> argv{const_cast<char*>(THREADLINK_BIN)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(THREADLINK_BIN, argv.data());
    _exit(127);
  }
  close(fds[1]);
  ToolRun r;
  char buf[65536];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) r.log.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int ws;
  waitpid(pid, &ws, 0);
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  return r;
}

class E2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* url = std::getenv("THREADLINK_ES_URL");
    if (url == nullptr || *url == '\0') GTEST_SKIP() << "THREADLINK_ES_URL is not set";
    host_ = url;
    index_ = "e2e-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
             "-" + std::to_string(getpid());
    for (char& c : index_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  void TearDown() override {
    if (!host_.empty()) client_.Do({"DELETE", host_ + "/" + index_, {}, false, {}});
  }

  void Load(size_t n, uint64_t seed) {
    auto s =
        test_support::LoadArchive(client_, host_, index_, test_support::GenerateArchive(n, seed));
    ASSERT_TRUE(s.ok()) << s.message();
  }
  Docs Read() {
    client_.Do({"POST", host_ + "/" + index_ + "/_refresh", "", true, {}});
    auto docs = test_support::ReadIndex(client_, host_, index_);
    EXPECT_TRUE(docs.ok()) << docs.status().message();
    return docs.ok() ? docs.value() : Docs{};
  }

  std::unique_ptr<platform::http::Client> owned_ = platform::http::NewClient();
  platform::http::Client& client_ = *owned_;
  std::string host_, index_;
};

// The topic each message must carry after a run over `before`: its own, or that of the nearest
// message up its chain with one (a top post counts, with the topic it was given), or none when
// the chain is broken, loops or is 100 or more links long.
std::map<std::string, std::string> ExpectedTopics(const Docs& before, const Docs& after) {
  std::map<std::string, const d2ad::ESDoc*> by_msgid;
  for (const auto& [id, d] : before) by_msgid[d.MsgID] = &d;
  std::map<std::string, std::string> want;
  for (const auto& [id, d] : before) {
    const d2ad::ESDoc* cur = &d;
    std::string topic;
    for (int links = 0; links < 100; ++links) {
      if (!cur->TopicID.empty()) {
        topic = cur->TopicID;
        break;
      }
      if (cur->Repto.empty()) {
        topic = after.count(cur->MsgID) ? after.at(cur->MsgID).TopicID : "";
        break;
      }
      auto it = by_msgid.find(cur->Repto);
      if (it == by_msgid.end()) break;
      cur = it->second;
    }
    want[id] = topic;
  }
  return want;
}

TEST_F(E2ETest, RunRepairsTheArchiveAndASecondRunChangesNothing) {
  Load(3000, 42);
  const Docs before = Read();
  ASSERT_GT(before.size(), 2900u);
  auto summary_before = test_support::Summarise(before);

  ToolRun r = RunThreadlink({"-es", host_, "-index", index_});
  ASSERT_EQ(r.status, 0) << r.log.substr(0, 2000);
  const Docs after = Read();
  ASSERT_EQ(after.size(), before.size());

  const auto want = ExpectedTopics(before, after);
  size_t fresh = 0;
  for (const auto& [id, b] : before) {
    const d2ad::ESDoc& a = after.at(id);
    if (b.Repto.empty()) {
      EXPECT_EQ(a.TopicID.size(), 36u) << id;
      if (b.TopicID.empty()) ++fresh;
    }
    EXPECT_EQ(a.TopicID, want.at(id)) << id;
    d2ad::ESDoc same = a;
    same.TopicID = b.TopicID;
    EXPECT_EQ(same, b) << id;  // every other field as loaded
  }
  EXPECT_GT(fresh, 100u);
  auto summary_after = test_support::Summarise(after);
  EXPECT_EQ(summary_after.broken_chains, summary_before.broken_chains);
  EXPECT_EQ(summary_after.replies_with_topic, summary_after.replies - summary_after.broken_chains);
  EXPECT_THAT(r.log, ::testing::Not(::testing::HasSubstr("level=error")));

  ToolRun again = RunThreadlink({"-es", host_, "-index", index_, "-step", "1000"});
  ASSERT_EQ(again.status, 0) << again.log.substr(0, 2000);
  EXPECT_EQ(Read(), after);
}

TEST_F(E2ETest, TheNodeRefusesAnOffsetInAScrollAndNothingIsWritten) {
  Load(300, 7);
  const Docs before = Read();
  ToolRun r = RunThreadlink({"-es", host_, "-index", index_, "-from", "120"});
  EXPECT_EQ(r.status, 1) << r.log;
  EXPECT_THAT(r.log, ::testing::HasSubstr("using [from] is not allowed in a scroll context"));
  EXPECT_THAT(r.log, ::testing::HasSubstr("level=fatal"));
  EXPECT_EQ(Read(), before);
}

TEST_F(E2ETest, EmptyIndex) {
  auto r0 =
      client_.Do({"PUT", host_ + "/" + index_, "{}", true, {{"Content-Type", "application/json"}}});
  ASSERT_TRUE(r0.ok());
  ToolRun r = RunThreadlink({"-es", host_, "-index", index_});
  EXPECT_EQ(r.status, 0) << r.log;
  EXPECT_THAT(r.log, ::testing::HasSubstr("Total documents in the index 0"));
  // The empty closing batch is refused by the node, and that refusal is expected, not an error.
  EXPECT_THAT(r.log, ::testing::Not(::testing::HasSubstr("level=error")));
}

TEST_F(E2ETest, MissingIndexCountsAsAFailedCount) {
  ToolRun r = RunThreadlink({"-es", host_, "-index", index_ + "-absent"});
  EXPECT_EQ(r.status, 0) << r.log;
  EXPECT_THAT(r.log, ::testing::HasSubstr("Total documents in the index -1"));
}

}  // namespace
}  // namespace threadlink

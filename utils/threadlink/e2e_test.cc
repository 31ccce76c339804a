// Whole runs of threadlink against a real Elasticsearch node, checked from the data alone. The
// node's base URL comes from THREADLINK_ES_URL; without it these tests are skipped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <set>

#include "e2e_fixture.h"
#include "testing/log_capture.h"

namespace threadlink {
namespace {

TEST_F(E2ETest, RunRepairsTheArchiveAndASecondRunChangesNothing) {
  Load(3000, 42);
  const Docs before = Read();
  ASSERT_GT(before.size(), 2900u);
  auto summary_before = test_support::Summarise(before);

  auto r = RunThreadlink({"-es", host_, "-index", index_});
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

  auto again = RunThreadlink({"-es", host_, "-index", index_, "-step", "1000"});
  ASSERT_EQ(again.status, 0) << again.log.substr(0, 2000);
  EXPECT_EQ(Read(), after);
}

// Most messages share one of two dates, over three shards, so that nearly every page ends among
// messages of the same date: each message is read once all the same (through a point in time the
// sort's tiebreaker keeps the hits of a date apart), with one worker and with three.
TEST_F(E2ETest, EqualDatesAcrossShardsAreEachReadOnce) {
  std::vector<d2ad::ESDoc> docs = test_support::GenerateArchive(700, 61);
  for (size_t i = 0; i < docs.size(); ++i) {
    docs[i].Date = i % 3 == 0 ? "2015-03-01T10:00:00" : "2015-03-01T10:00:01";
  }
  const platform::Status loaded = test_support::LoadArchive(client_, host_, index_, docs, 3, 0);
  ASSERT_TRUE(loaded.ok()) << loaded.message();
  const Docs before = Read();
  for (const std::string workers : {"1", "3"}) {
    auto r = RunThreadlink({"-es", host_, "-index", index_, "-step", "7", "-workers", workers, "-dry-run"});
    ASSERT_EQ(r.status, 0) << r.log.substr(0, 2000);
    size_t read = 0;
    for (const auto& l : test_support::ParseLog(r.log)) {
      if (l.msg.starts_with("Processing ") && l.msg.ends_with(" documents")) {
        read += std::stoul(l.msg.substr(11));
      }
    }
    EXPECT_EQ(read, before.size()) << "-workers " << workers;
  }
  auto r = RunThreadlink({"-es", host_, "-index", index_, "-step", "7", "-workers", "3"});
  ASSERT_EQ(r.status, 0) << r.log.substr(0, 2000);
  const Docs after = Read();
  ASSERT_EQ(after.size(), before.size());
  const auto want = ExpectedTopics(before, after);
  for (const auto& [id, b] : before) {
    if (b.Repto.empty()) {
      EXPECT_EQ(after.at(id).TopicID.size(), 36u) << id;
    }
    EXPECT_EQ(after.at(id).TopicID, want.at(id)) << id;
  }
}

TEST_F(E2ETest, DryRunChangesNothing) {
  Load(500, 3);
  const Docs before = Read();
  auto r = RunThreadlink({"-es", host_, "-index", index_, "-dry-run"});
  ASSERT_EQ(r.status, 0) << r.log.substr(0, 2000);
  EXPECT_THAT(r.log, ::testing::HasSubstr("Dry run: nothing was written. A run would give "));
  EXPECT_EQ(Read(), before);
}

TEST_F(E2ETest, TheNodeRefusesAnOffsetInAScrollAndNothingIsWritten) {
  Load(300, 7);
  const Docs before = Read();
  auto r = RunThreadlink({"-es", host_, "-index", index_, "-from", "120"});
  EXPECT_EQ(r.status, 1) << r.log;
  EXPECT_THAT(r.log, ::testing::HasSubstr("using [from] is not allowed in a scroll context"));
  EXPECT_THAT(r.log, ::testing::HasSubstr("level=fatal"));
  EXPECT_EQ(Read(), before);
}

TEST_F(E2ETest, EmptyIndex) {
  auto r0 =
      client_.Do({"PUT", host_ + "/" + index_, "{}", true, {{"Content-Type", "application/json"}}});
  ASSERT_TRUE(r0.ok());
  auto r = RunThreadlink({"-es", host_, "-index", index_});
  EXPECT_EQ(r.status, 0) << r.log;
  EXPECT_THAT(r.log, ::testing::HasSubstr("Total documents in the index 0"));
  // The empty closing batch is refused by the node, and that refusal is expected, not an error.
  EXPECT_THAT(r.log, ::testing::Not(::testing::HasSubstr("level=error")));
}

TEST_F(E2ETest, BadInputComesBackWhole) {
  auto msg = [](std::string id, std::string repto, std::string body) {
    d2ad::ESDoc d;
    d.MsgID = std::move(id);
    d.Repto = std::move(repto);
    d.Message = std::move(body);
    d.Date = "2020-01-01T00:00:00";
    return d;
  };
  std::string control;
  for (int c = 1; c < 32; ++c) control.push_back(static_cast<char>(c));
  std::vector<d2ad::ESDoc> docs{
      msg("top", "", "plain"),
      msg("ctl", "top", control + "\x7f"),
      msg("ls", "top", "line\xe2\x80\xa8sep\xe2\x80\xa9par"),
      msg("big", "top", std::string(1 << 20, 'x') + "Ж"),
      msg("q\"b\\s\nl/s:c ид", "top", "odd id"),
      msg("child of odd", "q\"b\\s\nl/s:c ид", "reply to the odd id"),
      msg("cyc1", "cyc2", "loop"),
      msg("cyc2", "cyc1", "loop"),
  };
  ASSERT_TRUE(test_support::LoadArchive(client_, host_, index_, docs).ok());
  const Docs before = Read();
  ASSERT_EQ(before.size(), docs.size());
  auto r = RunThreadlink({"-es", host_, "-index", index_, "-step", "3"});
  ASSERT_EQ(r.status, 0) << r.log.substr(0, 3000);
  const Docs after = Read();
  ASSERT_EQ(after.size(), before.size());
  const std::string topic = after.at("top").TopicID;
  for (const auto& [id, b] : before) {
    d2ad::ESDoc a = after.at(id);
    EXPECT_EQ(a.TopicID, id.starts_with("cyc") ? "" : topic) << id;
    a.TopicID = b.TopicID;
    EXPECT_EQ(a, b) << id;
  }
  EXPECT_THAT(r.log, ::testing::HasSubstr("Max depth is reached!"));
}

TEST_F(E2ETest, KilledDuringTheWriteBackLosesNothingAndASecondRunCompletesTheRepair) {
  Load(10000, 11);
  const Docs loaded = Read();
  std::mt19937 rng(5);
  Docs before = loaded;
  for (int round = 0; round < 3; ++round) {
    // Kill the run at a random moment, most likely while its bulk batches are on the way.
    const auto delay = std::chrono::milliseconds(300 + rng() % 1500);
    pid_t pid = fork();
    if (pid == 0) {
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, STDERR_FILENO);
      execl(THREADLINK_BIN, THREADLINK_BIN, "-es", host_.c_str(), "-index", index_.c_str(), "-step", "1000",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    std::this_thread::sleep_for(delay);
    kill(pid, SIGKILL);
    int ws;
    waitpid(pid, &ws, 0);
    // A batch already sent is still applied by the node after the kill: wait until it is.
    Docs after = Read();
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      Docs again = Read();
      if (again == after) break;
      after = std::move(again);
    }
    ASSERT_EQ(after.size(), loaded.size()) << "round " << round;
    for (const auto& [id, b] : loaded) {
      d2ad::ESDoc a = after.at(id);
      // Whole: every field as loaded, but a topic that a run may have given.
      if (!b.TopicID.empty()) {
        EXPECT_EQ(a.TopicID, b.TopicID) << id;
      }
      a.TopicID = b.TopicID;
      EXPECT_EQ(a, b) << id;
    }
    size_t topics = 0;
    for (const auto& [id, d] : after) topics += !d.TopicID.empty();
    std::printf("killed after %lld ms: %zu of %zu messages carry a topic\n",
                static_cast<long long>(delay.count()), topics, after.size());
    before = after;
  }
  auto done = RunThreadlink({"-es", host_, "-index", index_});
  ASSERT_EQ(done.status, 0);
  const Docs repaired = Read();
  const auto want = ExpectedTopics(before, repaired);
  for (const auto& [id, b] : before) {
    EXPECT_EQ(repaired.at(id).TopicID, want.at(id)) << id;
    if (b.Repto.empty()) {
      EXPECT_EQ(repaired.at(id).TopicID.size(), 36u) << id;
    }
  }
}

}  // namespace
}  // namespace threadlink

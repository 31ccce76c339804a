// A live archive on the node: another writer edits, deletes and adds messages while a run goes
// on. No edit is undone, no deleted message comes back, the new messages are left for the next
// run, and every message the run read that still stands carries its thread's topic.
#include "d2ad/json.h"
#include "e2e_fixture.h"
#include "testing/cutting_proxy.h"

namespace threadlink {
namespace {

class LiveE2ETest : public E2ETest {
 protected:
  // Stores docs under their message ids with one bulk request (no refresh).
  void Write(const std::vector<std::pair<std::string, const d2ad::ESDoc*>>& docs) {
    std::string body;
    for (const auto& [id, d] : docs) {
      body += R"({"index":{"_index":)";
      d2ad::AppendJSONString(&body, index_);
      body += TypePart() + R"(,"_id":)";
      d2ad::AppendJSONString(&body, id);
      body += "}}\n" + d2ad::ToJSON(*d) + "\n";
    }
    ASSERT_EQ(Send("POST", "/_bulk", body), 200);
  }
  void Remove(const std::vector<std::string>& ids) {
    std::string body;
    for (const auto& id : ids) {
      body += R"({"delete":{"_index":)";
      d2ad::AppendJSONString(&body, index_);
      body += TypePart() + R"(,"_id":)";
      d2ad::AppendJSONString(&body, id);
      body += "}}\n";
    }
    ASSERT_EQ(Send("POST", "/_bulk", body), 200);
  }

  void AnotherWritersWorkIsNeverUndone(int worker_count);
};

void LiveE2ETest::AnotherWritersWorkIsNeverUndone(int worker_count) {
  const std::string workers = std::to_string(worker_count);
  const auto archive = test_support::GenerateArchive(6000, 31);
  const std::string reference = index_ + "-reference";
  Load(index_, archive);
  Load(reference, archive);
  const Docs before = Read();

  // The writer's work: every tenth message edited (500), every 25th of the others deleted
  // (200), 300 new messages (replies into old threads and new top posts).
  Docs edited;
  std::vector<std::string> deleted;
  size_t k = 0;
  for (const auto& [id, d] : before) {
    if (k % 10 == 0 && edited.size() < 500) {
      edited[id] = d;
      edited[id].Message = "edited while the run went on: " + id;
    } else if (k % 25 == 3 && deleted.size() < 200) {
      deleted.push_back(id);
    }
    ++k;
  }
  ASSERT_EQ(edited.size(), 500u);
  ASSERT_EQ(deleted.size(), 200u);
  std::vector<d2ad::ESDoc> added;
  auto old = before.begin();
  for (int i = 0; i < 300; ++i, ++old) {
    d2ad::ESDoc d;
    d.MsgID = "new-" + std::to_string(i) + "@live";
    d.Date = "2031-01-01T00:00:00Z";
    d.Echo = "live";
    d.Message = "new";
    if (i % 2 == 0) d.Repto = old->second.MsgID;
    added.push_back(d);
  }

  // The writer goes to work once the run has read every page and before its first write: the
  // proxy holds the run's bulk requests until the writer is done, whatever the run's pace.
  test_support::CuttingProxy proxy(host_);
  proxy.BeforeBulks([&] {
    std::vector<std::pair<std::string, const d2ad::ESDoc*>> writes;
    for (const auto& [id, d] : edited) writes.emplace_back(id, &d);
    for (const auto& d : added) writes.emplace_back(d.MsgID, &d);
    Write(writes);
    Remove(deleted);
  });
  auto run = RunThreadlink({"-es", proxy.url(), "-index", index_, "-step", "100", "-workers", workers});
  ASSERT_EQ(run.status, 0) << run.log;
  EXPECT_NE(run.log.find("msg=\"Version conflicts: 700 met"), std::string::npos) << run.log;
  EXPECT_NE(run.log.find("500 documents written again as they now stand, 200 deleted meanwhile"),
            std::string::npos)
      << run.log;

  // The same archive repaired with nobody else writing: the threads the run must give.
  auto ref_run = RunThreadlink({"-es", host_, "-index", reference, "-step", "100"});
  ASSERT_EQ(ref_run.status, 0) << ref_run.log;
  const Docs got = Read(), want = Read(reference);

  ASSERT_EQ(got.size(), before.size() - deleted.size() + added.size());
  for (const auto& id : deleted) EXPECT_EQ(got.count(id), 0u) << id << " came back";
  for (const auto& d : added) {
    ASSERT_EQ(got.count(d.MsgID), 1u) << d.MsgID;
    EXPECT_EQ(got.at(d.MsgID), d) << "left for the next run: " << d.MsgID;
  }
  std::map<std::string, std::string> fresh;  // this run's fresh topics to the reference run's
  for (const auto& [id, w] : want) {
    if (!got.count(id)) continue;  // deleted
    d2ad::ESDoc g = got.at(id);
    d2ad::ESDoc expect = w;
    if (edited.count(id)) expect.Message = edited.at(id).Message;
    if (g.TopicID != expect.TopicID) {
      auto [it, added_now] = fresh.emplace(g.TopicID, expect.TopicID);
      EXPECT_EQ(it->second, expect.TopicID) << id << ": not its thread's topic";
      g.TopicID = expect.TopicID;
    }
    EXPECT_EQ(g, expect) << id;
  }
}

TEST_F(LiveE2ETest, AnotherWritersWorkIsNeverUndoneWithOneWorker) {
  AnotherWritersWorkIsNeverUndone(1);
}

TEST_F(LiveE2ETest, AnotherWritersWorkIsNeverUndoneWithFourWorkers) {
  AnotherWritersWorkIsNeverUndone(4);
}

}  // namespace
}  // namespace threadlink

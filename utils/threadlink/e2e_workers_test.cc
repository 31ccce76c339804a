// -workers on the node: sliced scrolls and parallel bulk batches leave the archive one worker
// leaves, with message ids met twice across slices and an overloaded server.
#include <atomic>

#include "d2ad/json.h"
#include "e2e_fixture.h"
#include "testing/http_server.h"

namespace threadlink {
namespace {

class WorkersE2ETest : public E2ETest {
 protected:
  // The generated archive, and for some messages a second document under another _id, dated
  // later (2030), whose text must win.
  void LoadWithDuplicates(const std::string& index) {
    std::vector<d2ad::ESDoc> docs = test_support::GenerateArchive(3000, 11);
    Load(index, docs);
    std::vector<d2ad::ESDoc> later;
    for (size_t i = 50; i < docs.size(); i += 97) {
      d2ad::ESDoc d = docs[i];
      d.Date = "2030" + d.Date.substr(4);
      d.Message = "the later document of " + d.MsgID;
      later.push_back(std::move(d));
    }
    Add(index, later, "dup-");
  }
};

TEST_F(WorkersE2ETest, FourWorkersLeaveWhatOneLeaves) {
  const std::string a = index_ + "-a", b = index_ + "-b";
  for (const auto& index : {a, b}) LoadWithDuplicates(index);
  const Docs before = Read(a);

  auto one = RunThreadlink({"-es", host_, "-index", a, "-step", "100", "-workers", "1"});
  ASSERT_EQ(one.status, 0) << one.log;
  auto four = RunThreadlink({"-es", host_, "-index", b, "-step", "100", "-workers", "4"});
  ASSERT_EQ(four.status, 0) << four.log;
  const Docs by_one = Read(a), by_four = Read(b);
  ExpectSameButFreshTopics(by_four, by_one, before);
  // Every old topic kept; the later document of a message id met twice was written, the one it
  // took the place of was not.
  size_t dups = 0;
  for (const auto& [id, d] : by_one) {
    if (!before.at(id).TopicID.empty()) {
      EXPECT_EQ(d.TopicID, before.at(id).TopicID) << id;
    }
    if (id.rfind("dup-", 0) == 0) {
      ++dups;
      EXPECT_EQ(before.at(d.MsgID), by_one.at(d.MsgID)) << "written: " << d.MsgID;
    }
  }
  EXPECT_GT(dups, 20u);

}

TEST_F(WorkersE2ETest, OverloadedServerLosesNothing) {
  // Four batches at once, the first three requests turned away whole: every worker holds back.
  const std::string a = index_ + "-a", b = index_ + "-b";
  const auto docs = test_support::GenerateArchive(16000, 12);
  Load(a, docs);
  Load(b, docs);
  const Docs before = Read(a);
  std::atomic<int> bulks{0};
  test_support::HttpServer front([&](const test_support::RecordedRequest& req) {
    if (req.target.ends_with("/_bulk") && bulks++ < 3) {
      return test_support::Reply{429, R"({"error":{"type":"es_rejected_execution_exception","reason":"rejected"},"status":429})"};
    }
    // Each connection is served on a thread of its own: each forwards through its own client.
    auto r = platform::http::Default().Do({req.method, host_ + req.target, req.body,
                                           !req.body.empty(), {{"Content-Type", "application/json"}}});
    return r.ok() ? test_support::Reply{static_cast<int>(r->status), r->body} : test_support::Reply{502, "{}"};
  });
  auto one = RunThreadlink({"-es", host_, "-index", a, "-step", "1000"});
  ASSERT_EQ(one.status, 0) << one.log;
  auto storm = RunThreadlink({"-es", front.url(), "-index", b, "-step", "1000", "-workers", "4"});
  ASSERT_EQ(storm.status, 0) << storm.log;
  // Told when it starts and when it passes, not for each try.
  EXPECT_THAT(storm.log, ::testing::HasSubstr("the server answered 429 Too Many Requests; trying the bulk request again"));
  EXPECT_THAT(storm.log, ::testing::HasSubstr("/_bulk: answered after "));
  ExpectSameButFreshTopics(Read(b), Read(a), before);
}

}  // namespace
}  // namespace threadlink

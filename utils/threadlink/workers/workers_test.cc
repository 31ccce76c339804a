// Whole runs with -workers: sliced scrolls on connections of their own, bulk batches in parallel,
// and the same archive left behind as one worker leaves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>

#include "d2ad/json.h"
#include "testing/fake_index.h"
#include "testing/http_server.h"
#include "testing/run_program.h"

namespace threadlink {
namespace {

using test_support::FakeIndex;
using test_support::HttpServer;
using test_support::ParseDoc;
using test_support::ThreadShape;
using test_support::Reply;
using test_support::StoredDoc;

// Threads of five, and message ids met twice under other _ids: later in date order (the later
// document must win) and earlier (it must lose).
std::vector<StoredDoc> Archive(int n) {
  std::vector<StoredDoc> docs = test_support::SmallThreads(n);
  for (int i : {7, 23, 101}) {
    d2ad::ESDoc later = ParseDoc(docs[static_cast<size_t>(i)].source);
    later.Message = "the later document of " + later.MsgID;
    docs.insert(docs.begin() + i + 9, {"later-" + later.MsgID, d2ad::ToJSON(later)});
    d2ad::ESDoc earlier = ParseDoc(docs[static_cast<size_t>(i + 40)].source);
    earlier.Message = "an earlier document of " + earlier.MsgID;
    docs.insert(docs.begin() + i + 30, {"earlier-" + earlier.MsgID, d2ad::ToJSON(earlier)});
  }
  return docs;
}

struct Outcome {
  int status = -1;
  std::string log;
  std::map<std::string, std::string> shape;
  int searches = 0, connections = 0;
  size_t entries = 0;  // entries of the bulk bodies the server took
  std::vector<std::string> bodies;
};

Outcome RunWith(const std::vector<StoredDoc>& archive, int workers,
            std::function<std::optional<Reply>(const std::string&, int)> fault = nullptr) {
  FakeIndex fake(archive);
  if (fault) {
    fake.fault = [fault](const std::string& kind, int n, const test_support::RecordedRequest&) {
      return fault(kind, n);
    };
  }
  HttpServer server(fake.Handler());
  auto r = test_support::RunProgram(
      THREADLINK_BIN, {"-es", server.url(), "-step", "100", "-workers", std::to_string(workers)});
  Outcome o{r.status, r.log, ThreadShape(fake.Stored()), fake.Count("search"), server.connections(), 0, {}};
  o.bodies = fake.BulkBodies();
  for (const auto& b : o.bodies) {
    for (size_t pos = 0; (pos = b.find("{ \"index\"", pos)) != std::string::npos; ++pos) ++o.entries;
  }
  return o;
}

TEST(WorkersTest, SlicesLeaveWhatOneScrollLeaves) {
  const auto archive = Archive(12000);
  const Outcome one = RunWith(archive, 1);
  ASSERT_EQ(one.status, 0) << one.log;
  EXPECT_EQ(one.searches, 1);
  EXPECT_EQ(one.connections, 1);
  // The later documents won: each was written with its thread's topic, and the one it took the
  // place of was not written; the earlier ones lost, and were not written either.
  for (const auto& [id, json] : one.shape) {
    const d2ad::ESDoc d = ParseDoc(json);
    if (id.rfind("later-", 0) == 0) {
      EXPECT_EQ(d.Message, "the later document of " + d.MsgID);
      EXPECT_EQ(d.TopicID, "thread of m" + std::to_string(std::stoi(d.MsgID.substr(1)) / 5 * 5)) << id;
      EXPECT_EQ(ParseDoc(one.shape.at(d.MsgID)).TopicID, "") << d.MsgID;
    } else if (id.rfind("earlier-", 0) == 0) {
      EXPECT_EQ(d.TopicID, "") << id;
    }
  }
  for (int workers : {2, 3, 4}) {
    const Outcome many = RunWith(archive, workers);
    ASSERT_EQ(many.status, 0) << workers << many.log;
    EXPECT_EQ(many.searches, workers);
    EXPECT_EQ(many.connections, workers);
    EXPECT_EQ(many.shape, one.shape) << workers;
    EXPECT_EQ(many.entries, one.entries) << workers;  // nothing written twice
    EXPECT_THAT(many.log, ::testing::Not(::testing::HasSubstr("level=error")));
  }
}

TEST(WorkersTest, OverloadedServerSlowsEveryWorkerAndNothingIsLost) {
  // A batch of the 4,000 top posts, then three full batches of their replies and a fourth.
  const auto archive = test_support::SmallThreads(20000);
  // The six bulk requests after the top posts' are turned away whole: the replies' batches, sent
  // side by side.
  const Outcome o = RunWith(archive, 4, [](const std::string& kind, int n) -> std::optional<Reply> {
    if (kind == "bulk" && n >= 1 && n < 7) {
      return Reply{429, R"({"error":{"type":"es_rejected_execution_exception","reason":"rejected"},"status":429})"};
    }
    return std::nullopt;
  });
  ASSERT_EQ(o.status, 0) << o.log;
  EXPECT_EQ(o.shape.size(), archive.size());
  for (const auto& [id, json] : o.shape) EXPECT_FALSE(ParseDoc(json).TopicID.empty()) << id;
  EXPECT_EQ(o.entries, archive.size());  // each written once
  // The trouble is told when it starts and when it passes, never for each try: the six
  // requests turned away were each tried more than once.
  auto count = [&](std::string_view what) {
    size_t n = 0;
    for (size_t at = o.log.find(what); at != std::string::npos; at = o.log.find(what, at + 1)) ++n;
    return n;
  };
  const size_t told = count("answered 429 Too Many Requests; trying the bulk request again for up to 300 s");
  EXPECT_GE(told, 1u) << o.log;
  EXPECT_LT(told, 6u) << o.log;
  EXPECT_EQ(count("_bulk: answered after "), told) << o.log;
  EXPECT_EQ(count("level=warning"), told) << o.log;
}

}  // namespace
}  // namespace threadlink

// Runs held to a rate: the whole program against an index stand-in, and the writer alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "writeback/write_back.h"
#include "threads/container.h"
#include "filing/collect.h"
#include "testing/fake_index.h"
#include "testing/http_server.h"
#include "testing/run_program.h"
#include "elastic/rate_limit.h"

namespace threadlink {
namespace {

using Clock = std::chrono::steady_clock;
using test_support::FakeIndex;
using test_support::HttpServer;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(RateRunTest, TwentyThousandMessagesAtTenThousandASecondTakeFourSeconds) {
  // Each message read once and written once: 40,000 documents, which at 10,000 a second cannot
  // be through in less than four seconds, however many workers share the budget.
  const auto archive = test_support::SmallThreads(20000);
  for (int workers : {1, 4}) {
    SCOPED_TRACE(workers);
    FakeIndex fake(archive);
    HttpServer server(fake.Handler());
    const Clock::time_point start = Clock::now();
    const auto r = test_support::RunProgram(THREADLINK_BIN, {"-es", server.url(), "-rate", "10000",
                                                             "-workers", std::to_string(workers)});
    const double seconds = SecondsSince(start);
    ASSERT_EQ(r.status, 0) << r.log;
    EXPECT_GE(seconds, 3.9);
    // Generous: under the sanitizers the program alone takes about as long as the limit's four
    // seconds, and a loaded machine may double that.
    EXPECT_LT(seconds, 30.0);
    // The closing line's figures: every document counted, at no more than the rate.
    const size_t from = r.log.find("Held to at most");
    ASSERT_NE(from, std::string::npos) << r.log;
    const std::string line = r.log.substr(from, r.log.find('\n', from) - from);
    std::smatch held;
    ASSERT_TRUE(std::regex_search(
        line, held,
        std::regex("Held to at most 10000 documents a second: 40000 documents read and written "
                   "in ([0-9.]+) s \\(([0-9]+) a second\\)")))
        << line;
    EXPECT_GE(std::stod(held[1]), 3.9);
    EXPECT_LE(std::stoi(held[2]), 10000);
    EXPECT_THAT(r.log, ::testing::Not(::testing::HasSubstr("level=error")));
    EXPECT_EQ(fake.Count("search"), workers);
    // Every message written, once: no batch was left out waiting for its turn.
    size_t entries = 0;
    for (const std::string& body : fake.BulkBodies()) {
      for (size_t at = 0; (at = body.find("{ \"index\"", at)) != std::string::npos; ++at) ++entries;
    }
    EXPECT_EQ(entries, archive.size());
  }
}

// A working set of n documents m0, m1, ..., each with a topic of its own.
std::unique_ptr<Container> Filed(int n) {
  auto con = newContainer();
  for (int i = 0; i < n; ++i) {
    d2ad::ESDoc d;
    d.MsgID = "m" + std::to_string(i);
    d.TopicID = "topic of " + d.MsgID;
    d2ad::Hit hit{"dide", "post", d.MsgID, 0, d, ""};
    EXPECT_TRUE(fileHit(*con, hit, "dide"));
  }
  return con;
}

// Answers each bulk request with every entry written.
test_support::Reply AllWritten(const test_support::RecordedRequest& r) {
  return {200, test_support::BulkSuccess(r.body)};
}

TEST(RateRunTest, BatchesAreThoseOfARunWithoutALimit) {
  // Batches bigger than a second's budget wait for it whole: none is split.
  std::vector<std::string> bodies[2];
  for (int limited : {0, 1}) {
    HttpServer server(AllWritten);
    Conf conf;
    conf.ES = {server.url(), "dide", "post"};
    if (limited) conf.Rate = std::make_shared<RateLimit>(1000000);
    auto con = Filed(12000);
    const WriteResult w = UpdateDocs(conf, *con);
    EXPECT_EQ(w.written, 12000u) << limited;
    for (const auto& r : server.requests()) bodies[limited].push_back(r.body);
    if (limited) {
      EXPECT_EQ(conf.Rate->counted(), 12000);
    }
  }
  ASSERT_EQ(bodies[0].size(), 3u);  // 4999, 4999 and 2002, the last the closing batch
  EXPECT_EQ(bodies[1], bodies[0]);
}

TEST(RateRunTest, AStopEndsTheWriterWaitingForItsBudget) {
  // 100 documents at 10 a second: the batch would wait ten seconds; the stop comes after 0.2.
  HttpServer server(AllWritten);
  Conf conf;
  conf.ES = {server.url(), "dide", "post"};
  conf.Rate = std::make_shared<RateLimit>(10);
  auto con = Filed(100);
  const Clock::time_point start = Clock::now();
  BulkOptions options;
  options.stop = [start] { return Clock::now() - start >= std::chrono::milliseconds(200); };
  const WriteResult w = UpdateDocs(conf, *con, options);
  const double seconds = SecondsSince(start);
  EXPECT_TRUE(w.stopped);
  EXPECT_EQ(w.written, 0u);
  EXPECT_LT(seconds, 5.0);                 // not the ten seconds of the whole wait
  EXPECT_TRUE(server.requests().empty());  // the batch never went out
  EXPECT_EQ(conf.Rate->counted(), 0);
}

}  // namespace
}  // namespace threadlink

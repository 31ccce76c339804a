// Whole runs stopped by SIGINT or SIGTERM, against an index stand-in: the status, the closing
// line, what was sent, and that another run finishes the repair.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "d2ad/json.h"
#include "testing/fake_index.h"
#include "testing/http_server.h"
#include "testing/log_capture.h"
#include "testing/run_program.h"

namespace threadlink {
namespace {

using test_support::FakeIndex;
using test_support::HttpServer;
using test_support::ParseDoc;

struct Case {
  std::string name;
  std::vector<std::string> args;
  std::string kind;  // the request during which the signals come
  std::vector<int> signals;
  int status;
  std::string closing;  // the last line's message; empty: the run ended without one
  int bulks;            // bulk requests the run sent; below 0: from 1 to -bulks
};

TEST(InterruptTest, AStopSendsNoNewBatchAndSaysHowFarTheRunCame) {
  const Case cases[] = {
      {"SIGINT while the top posts' batch is in flight", {}, "bulk", {SIGINT}, 130,
       "Run interrupted: 4 of 20 documents written; the threads written so far stand whole, and "
       "another run finishes the repair",
       1},
      // The four top posts go in four batches, one a worker, all at once unless the signal
      // comes first: each batch sent is one document written.
      {"SIGTERM, four workers", {"-workers", "4", "-step", "3"}, "bulk", {SIGTERM}, 143,
       "Run interrupted: N of 20 documents written; the threads written so far stand whole, and "
       "another run finishes the repair",
       -4},
      {"SIGTERM while reading", {}, "search", {SIGTERM}, 143,
       "Run interrupted before anything was written: nothing was written", 0},
      {"SIGINT during a dry run", {"-dry-run"}, "search", {SIGINT}, 130,
       "Run interrupted before anything was written: nothing was written", 0},
      {"a second signal ends the run at once", {}, "bulk", {SIGINT, SIGINT}, 130, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto docs = test_support::SmallThreads(20);
    FakeIndex twin(docs);
    {
      HttpServer server(twin.Handler());
      ASSERT_EQ(test_support::RunProgram(THREADLINK_BIN, {"-es", server.url()}).status, 0);
    }
    FakeIndex fake(docs);
    std::atomic<int> pid{0};
    const bool again = c.signals.size() > 1;
    fake.fault = [&](const std::string& kind, int n,
                     const test_support::RecordedRequest&) -> std::optional<test_support::Reply> {
      if (kind != c.kind || n != 0) return std::nullopt;
      for (int s : c.signals) {
        kill(pid.load(), s);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      // The answer comes late: a run that waits for it (a first signal) sees it; a second signal
      // has ended the run before.
      std::this_thread::sleep_for(std::chrono::milliseconds(again ? 3000 : 300));
      return std::nullopt;
    };
    HttpServer server(fake.Handler());
    std::vector<std::string> args{"-es", server.url()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto start = std::chrono::steady_clock::now();
    const auto run = test_support::RunProgramWithPid(THREADLINK_BIN, args, {},
                                                     [&](int p) { pid = p; });
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(run.status, c.status) << run.log;
    const auto lines = test_support::ParseLog(run.log);
    ASSERT_FALSE(lines.empty());
    if (c.closing.empty()) {
      EXPECT_LT(took, std::chrono::milliseconds(2500));
      EXPECT_THAT(run.log, ::testing::Not(::testing::HasSubstr("Run interrupted")));
    } else {
      std::string closing = c.closing;
      if (const size_t at = closing.find(" N "); at != std::string::npos) {
        closing.replace(at + 1, 1, std::to_string(fake.Count("bulk")));
      }
      EXPECT_EQ(lines.back().level, "warning");
      EXPECT_EQ(lines.back().msg, closing);
    }
    if (c.bulks >= 0) {
      EXPECT_EQ(fake.Count("bulk"), c.bulks);
    } else {
      EXPECT_GE(fake.Count("bulk"), 1);
      EXPECT_LE(fake.Count("bulk"), -c.bulks);
    }
    if (c.args.empty() || c.args[0] != "-dry-run") {
      const auto next = test_support::RunProgram(THREADLINK_BIN, {"-es", server.url()});
      EXPECT_EQ(next.status, 0) << next.log;
      EXPECT_EQ(test_support::ThreadsOf(fake.Stored()), test_support::ThreadsOf(twin.Stored()));
    }
  }
}

// A stop while the pages come through points in time: they are closed before the process ends,
// rather than left to the server for minutes (where a node holds a few hundred at most).
TEST(InterruptTest, AStopWhileReadingClosesThePointsInTime) {
  for (const std::string root : {R"({"version":{"number":"7.17.28"}})",
                                 R"({"version":{"distribution":"opensearch","number":"2.19.6"}})"}) {
    SCOPED_TRACE(root);
    FakeIndex fake(test_support::SmallThreads(40));
    std::atomic<int> pid{0};
    fake.fault = [&](const std::string& kind, int n,
                     const test_support::RecordedRequest&) -> std::optional<test_support::Reply> {
      if (kind == "root") return test_support::Reply{200, root};
      if (kind != "pit" || n != 0) return std::nullopt;
      // Once both slices have theirs open and known: each has asked for its first page with it.
      for (int i = 0; i < 200 && fake.Count("pit") < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      kill(pid.load(), SIGTERM);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return std::nullopt;
    };
    HttpServer server(fake.Handler());
    const auto run = test_support::RunProgramWithPid(
        THREADLINK_BIN, {"-es", server.url(), "-workers", "2", "-step", "5"}, {}, [&](int p) { pid = p; });
    EXPECT_EQ(run.status, 143) << run.log;
    EXPECT_EQ(fake.Count("open"), 2);
    EXPECT_EQ(fake.Count("close"), 2);
    EXPECT_EQ(fake.OpenPits(), 0);
    EXPECT_EQ(fake.Count("bulk"), 0);
  }
}

}  // namespace
}  // namespace threadlink

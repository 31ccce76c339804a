// The run on a real terminal (a tmux pane): a status line at the bottom while it goes on, and
// only the log once it has ended; -progress=false shows none. A log in a pipe never holds one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <thread>

#include "testing/fake_index.h"
#include "testing/http_server.h"
#include "testing/run_program.h"

namespace threadlink {
namespace {

using test_support::FakeIndex;
using test_support::HttpServer;
using test_support::RecordedRequest;
using test_support::Reply;

std::string Output(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(std::system("command -v tmux >/dev/null"), 0) << "tmux is not installed (scripts/install-deps)";
    fake_.fault = [](const std::string& kind, int, const RecordedRequest&) -> std::optional<Reply> {
      // Slow pages, so that the run lasts long enough to be watched.
      if (kind == "search" || kind == "scroll") std::this_thread::sleep_for(std::chrono::milliseconds(150));
      return std::nullopt;
    };
  }
  void TearDown() override { std::system(("tmux -L " + socket_ + " kill-server 2>/dev/null").c_str()); }

  // Starts the tool in a pane of its own, then the shell prints its exit status and waits.
  void Start(const std::string& args) {
    const std::string cmd = std::string(THREADLINK_BIN) + " -es " + server_.url() + " -step 10 " +
                            args + "; echo EXITED $?; sleep 60";
    ASSERT_EQ(std::system(("tmux -L " + socket_ + " new-session -d -x 160 -y 50 -s run '" + cmd + "'").c_str()), 0);
  }
  // The pane's whole text, history included.
  std::string Pane() { return Output("tmux -L " + socket_ + " capture-pane -p -J -S - -t run"); }

  // Watches the pane until the run has ended; tells whether a status line was seen meanwhile.
  bool WatchUntilEnd(std::string* last) {
    static const std::regex status(R"((^|\n)(reading|deciding|writing) [0-9,]+ of [0-9,]+ documents \([0-9]+%\))");
    bool seen = false;
    for (int i = 0; i < 300; ++i) {
      const std::string pane = Pane();
      seen |= std::regex_search(pane, status);
      if (pane.find("EXITED ") != std::string::npos) {
        *last = pane;
        return seen;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    *last = Pane();
    return seen;
  }

  FakeIndex fake_{test_support::SmallThreads(200)};
  HttpServer server_{fake_.Handler()};
  std::string socket_ = "threadlink-test-" + std::to_string(getpid());
};

TEST_F(TerminalTest, StatusLineWhileTheRunGoesOnAndOnlyTheLogAfter) {
  Start("");
  std::string pane;
  EXPECT_TRUE(WatchUntilEnd(&pane)) << pane;
  EXPECT_THAT(pane, ::testing::HasSubstr("EXITED 0"));
  // Afterwards: the log's lines, the last ones last, and no status line left anywhere.
  EXPECT_THAT(pane, ::testing::HasSubstr("To update size 200"));
  EXPECT_THAT(pane, ::testing::Not(::testing::ContainsRegex("(reading|deciding|writing) [0-9,]+ of")));
  const size_t end = pane.find("EXITED 0");
  const size_t last_line = pane.rfind("INFO", end);
  ASSERT_NE(last_line, std::string::npos);
  EXPECT_THAT(pane.substr(last_line, end - last_line), ::testing::HasSubstr("200"));
}

TEST_F(TerminalTest, ProgressFalseShowsNone) {
  Start("-progress=false");
  std::string pane;
  EXPECT_FALSE(WatchUntilEnd(&pane)) << pane;
  EXPECT_THAT(pane, ::testing::HasSubstr("EXITED 0"));
  EXPECT_THAT(pane, ::testing::HasSubstr("To update size 200"));
}

// Not a terminal: the log holds no carriage return and no escape code, and every line is a log
// line.
TEST_F(TerminalTest, ALogInAPipeHoldsNoStatusLine) {
  const auto run = test_support::RunProgram(THREADLINK_BIN, {"-es", server_.url(), "-step", "10"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.log.find('\r'), std::string::npos);
  EXPECT_EQ(run.log.find('\x1b'), std::string::npos);
  size_t lines = 0;
  for (size_t at = 0; at < run.log.size(); at = run.log.find('\n', at) + 1) {
    // A message that ends in a line break continues on the next line, inside its quotes.
    if (run.log.compare(at, 5, "time=") == 0) ++lines;
  }
  EXPECT_GT(lines, 20u);
}

}  // namespace
}  // namespace threadlink

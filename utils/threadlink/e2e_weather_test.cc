// Whole runs of threadlink through a proxy in front of the node that behaves as a load balancer
// in front of a busy or upgrading cluster: a share of the requests is turned away (429, 502, 503,
// 504, a connection closed without an answer) or loses the node's answer after the work was done.
// Each mode of running must ride it out and leave the threads a run without faults leaves; a node
// that answers 503 for good ends the run within -retry-for; -retry-for 0 fails at once.
#include <signal.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>

#include "e2e_repeat_runs.h"
#include "testing/fault_proxy.h"
#include "testing/log_capture.h"

namespace threadlink {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using test_support::Fault;
using test_support::FaultProxy;
using Clock = std::chrono::steady_clock;

constexpr double kShare = 0.05;

// The messages of the log lines at `level`.
std::vector<std::string> Lines(const std::string& log, const std::string& level) {
  std::vector<std::string> out;
  for (const auto& l : test_support::ParseLog(log)) {
    if (l.level == level) out.push_back(l.msg);
  }
  return out;
}

std::string LastMessage(const std::string& log) {
  const auto lines = test_support::ParseLog(log);
  return lines.empty() ? "" : lines.back().msg;
}

size_t Count(const std::string& log, const std::string& part) {
  size_t n = 0;
  for (size_t at = log.find(part); at != std::string::npos; at = log.find(part, at + part.size())) ++n;
  return n;
}

double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Whether `after` is what ExpectRepaired wants of it.
bool Repaired(const Docs& before, const Docs& after) {
  if (after.size() != before.size()) return false;
  const auto want = ExpectedTopics(before, after);
  for (const auto& [id, b] : before) {
    auto it = after.find(id);
    if (it == after.end() || it->second.TopicID != want.at(id)) return false;
    if (b.Repto.empty() && it->second.TopicID.size() != 36) return false;
  }
  return true;
}

// New mail in `batches` batches, each: a reply deep in an old thread, a new top post with a reply
// and a reply to that reply a batch later, and a reply that comes a batch before its parent (a
// new top post).
std::vector<std::vector<d2ad::ESDoc>> NewMail(const Docs& old, size_t batches) {
  std::vector<std::string> deep;
  for (const auto& [id, d] : old) {
    if (!d.Repto.empty() && old.count(d.Repto) && deep.size() < 50) deep.push_back(d.MsgID);
  }
  std::vector<std::vector<d2ad::ESDoc>> out(batches);
  size_t n = 0;
  auto add = [&](size_t batch, std::string msgid, std::string repto) {
    d2ad::ESDoc d;
    d.MsgID = std::move(msgid);
    d.Repto = std::move(repto);
    d.Date = "2031-02-01T00:00:" + std::to_string(10 + n % 50);
    d.Message = "weather mail " + std::to_string(n++);
    out[batch % batches].push_back(d);
  };
  for (size_t b = 0; b < batches; ++b) {
    const std::string k = std::to_string(b);
    add(b, "<w-deep-" + k + "@e2e>", deep[b % deep.size()]);
    add(b, "<w-deep-" + k + ".1@e2e>", "<w-deep-" + k + "@e2e>");
    add(b, "<w-top-" + k + "@e2e>", "");
    add(b, "<w-top-" + k + ".1@e2e>", "<w-top-" + k + "@e2e>");
    add(b + 1, "<w-top-" + k + ".2@e2e>", "<w-top-" + k + ".1@e2e>");
    add(b, "<w-early-" + k + "@e2e>", "<w-parent-" + k + "@e2e>");
    add(b + 1, "<w-parent-" + k + "@e2e>", "");
  }
  return out;
}

class WeatherTest : public RepeatRunTest {
 protected:
  void SetUp() override {
    RepeatRunTest::SetUp();
    if (IsSkipped()) return;
    // A name that is the same in every run of the test: the requests that name only the index
    // (the count, the mapping, the first search) then draw the same faults every time under a
    // seed, as the probe does. Pages and batches draw afresh in each run, as they carry scroll ids
    // and fresh topics.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    index_ = "e2e-weather-" + std::string(info->name());
    for (char& c : index_) {
      c = std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(static_cast<unsigned char>(c)))
                                                      : '-';
    }
    // What a run of it that was killed left (by its whole name: the newer engines refuse a
    // wildcard in a deletion).
    Send("DELETE", "/" + index_, "");
    file_ = std::string(::testing::TempDir()) + index_ + "-" + std::to_string(getpid()) + ".checkpoint";
    std::remove(file_.c_str());
  }
  void TearDown() override {
    if (!file_.empty()) std::remove(file_.c_str());
    if (!host_.empty()) Send("DELETE", "/" + index_, "");
    RepeatRunTest::TearDown();
  }

  test_support::ProgramRun Run(const FaultProxy& proxy, const std::vector<std::string>& options) {
    std::vector<std::string> args = {"-es", proxy.url(), "-index", index_, "-step", "100"};
    args.insert(args.end(), options.begin(), options.end());
    return RunThreadlink(args);
  }

  // A run through a proxy of its own under `seed`: its probe meets the fault the seed draws for
  // it (see Mode), whatever its other requests draw.
  test_support::ProgramRun RunThrough(uint64_t seed, const std::string& what,
                                      const std::vector<std::string>& options) {
    FaultProxy proxy(host_, seed, kShare);
    auto run = Run(proxy, options);
    Tell(what, proxy, run.log);
    EXPECT_GT(proxy.injected(), 0u) << what;
    EXPECT_GT(proxy.seen(), proxy.injected()) << what;
    return run;
  }

  // A run that ended with 0 said nothing worse than a warning.
  static void ExpectClean(const test_support::ProgramRun& run) {
    EXPECT_THAT(run.log, Not(HasSubstr("level=fatal"))) << run.log.substr(0, 4000);
    EXPECT_THAT(run.log, Not(HasSubstr("level=error"))) << run.log.substr(0, 4000);
  }

  static void Tell(const std::string& what, const FaultProxy& proxy, const std::string& log) {
    std::printf("%s: %zu requests, %zu faults; %zu warnings of failing requests, %zu answered after tries\n",
                what.c_str(), proxy.seen(), proxy.injected(), Count(log, "; trying the "),
                Count(log, ": answered after "));
  }

  std::string file_;
};

// The modes of running, each through its own seed: under each, the run's first request (the
// probe, GET /) meets a fault of its own kind, so that every run meets faults whatever its other
// requests draw.
enum class Way { kOnce, kCheckpoint, kFollow };
struct Mode {
  const char* name;
  Way way;
  std::vector<std::string> options;
  uint64_t seed;
};

void PrintTo(const Mode& m, std::ostream* os) { *os << m.name; }

class WeatherModesTest : public WeatherTest, public ::testing::WithParamInterface<Mode> {};

TEST_P(WeatherModesTest, FaultsLeaveTheThreadsOfARunWithoutThem) {
  const Mode& mode = GetParam();
  Load(3000, 31);
  const Docs loaded = Read();
  ASSERT_GT(loaded.size(), 2900u);

  if (mode.way == Way::kOnce) {
    const auto v0 = Versions(index_);
    const auto run = RunThrough(mode.seed, mode.name, mode.options);
    ASSERT_EQ(run.status, 0) << run.log.substr(0, 4000);
    ExpectClean(run);
    const Docs after = Read();
    ExpectRepaired(loaded, after);
    if (mode.options == std::vector<std::string>{"-changes-only"}) {
      // Written: exactly the documents whose topic changed, a batch sent again or not.
      std::set<std::string> changed;
      for (const auto& [id, d] : after) {
        if (d.TopicID != loaded.at(id).TopicID) changed.insert(id);
      }
      ASSERT_FALSE(changed.empty());
      EXPECT_EQ(Written(v0, Versions(index_)), changed);
    }
  }

  if (mode.way == Way::kCheckpoint) {
    std::vector<std::string> options = mode.options;
    options.insert(options.end(), {"-checkpoint", file_});
    const auto first = RunThrough(mode.seed, std::string(mode.name) + " (first run)", options);
    ASSERT_EQ(first.status, 0) << first.log.substr(0, 4000);
    ExpectClean(first);
    EXPECT_THAT(first.log, HasSubstr("No checkpoint in " + file_ + " yet: the whole index is read"));
    EXPECT_THAT(first.log, HasSubstr("Saved the checkpoint in " + file_));
    const Docs repaired = Read();
    ExpectRepaired(loaded, repaired);
    // The next run reads what the first wrote, finds nothing to change, and moves the file on
    // past those writes.
    const auto v = Versions(index_);
    const auto settling = RunThrough(mode.seed, std::string(mode.name) + " (settling run)", options);
    ASSERT_EQ(settling.status, 0) << settling.log.substr(0, 4000);
    ExpectClean(settling);
    EXPECT_THAT(settling.log, HasSubstr("To update size 0"));
    EXPECT_EQ(Versions(index_), v);
    EXPECT_EQ(Read(), repaired);

    for (const auto& batch : NewMail(repaired, 20)) Add(index_, batch);
    const Docs before = Read();
    ASSERT_EQ(before.size(), loaded.size() + 20 * 7);
    const auto second = RunThrough(mode.seed, std::string(mode.name) + " (run over the new mail)", options);
    ASSERT_EQ(second.status, 0) << second.log.substr(0, 4000);
    ExpectClean(second);
    EXPECT_THAT(second.log, HasSubstr(" took since the checkpoint in " + file_));
    EXPECT_THAT(second.log, HasSubstr("Saved the checkpoint in " + file_));
    ExpectRepaired(before, Read());
  }

  if (mode.way == Way::kFollow) {
    FaultProxy proxy(host_, mode.seed, kShare);
    const auto mail = NewMail(loaded, 12);
    Docs all = loaded;  // the archive and the new mail, as stored
    for (const auto& batch : mail) {
      for (const auto& d : batch) all[d.MsgID] = d;
    }
    std::vector<std::string> args = {"-es", proxy.url(), "-index", index_, "-step", "100",
                                     "-checkpoint", file_, "-follow", "0.2"};
    args.insert(args.end(), mode.options.begin(), mode.options.end());
    std::thread writer;
    bool threaded = false;
    double waited = 0;
    const auto run = test_support::RunProgramWithPid(THREADLINK_BIN, args, {}, [&](int pid) {
      writer = std::thread([&, pid] {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        for (const auto& batch : mail) {
          Add(index_, batch);
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        // Stopped once the whole of it is threaded, or after a minute all the same.
        const auto from = Clock::now();
        while (!(threaded = Repaired(all, Read())) && Since(from) < 60) {
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        waited = Since(from);
        kill(pid, SIGTERM);
      });
    });
    writer.join();
    Tell(mode.name, proxy, run.log);
    std::printf("%s: threaded %.1f s after the last mail\n", mode.name, waited);
    // SIGTERM between cycles ends it with 0, within one with 143 once its batches in flight are
    // answered: both are a graceful stop.
    ASSERT_TRUE(run.status == 0 || run.status == 143) << run.status << "\n" << run.log.substr(0, 4000);
    EXPECT_TRUE(threaded);
    ExpectClean(run);
    ExpectRepaired(all, Read());
    EXPECT_GT(proxy.injected(), 0u);
    EXPECT_GT(proxy.seen(), proxy.injected());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Weather, WeatherModesTest,
    ::testing::Values(Mode{"Default", Way::kOnce, {}, 185},              // the probe dropped
                      Mode{"FourWorkers", Way::kOnce, {"-workers", "4"}, 6},  // 429
                      Mode{"Checkpoint", Way::kCheckpoint, {}, 144},      // 503
                      Mode{"ChangesOnly", Way::kOnce, {"-changes-only"}, 257},  // 504
                      Mode{"Follow", Way::kFollow, {}, 72}),              // its answer dropped
    [](const ::testing::TestParamInfo<Mode>& info) { return std::string(info.param.name); });

// The node answers the probe, then 503 for good: the run gives up within -retry-for of the
// failures of each request it still makes, says so, and writes nothing.
TEST_F(WeatherTest, ANodeAnswering503ForGoodEndsTheRunWithinRetryFor) {
  Load(500, 32);
  const Docs before = Read();
  FaultProxy proxy(host_, 1, 0.0);
  // Asked of the first request alone: every one after it meets the failing status.
  proxy.SetEligible([&](const test_support::RecordedRequest&) {
    proxy.SetFailing(503);
    return false;
  });
  const auto start = Clock::now();
  const auto run = Run(proxy, {"-retry-for", "3"});
  const double took = Since(start);
  std::printf("503 for good: status %d after %.1f s, %zu requests answered 503\n", run.status, took,
              proxy.failed());
  EXPECT_EQ(run.status, 3) << run.log;
  EXPECT_LT(took, 3 + 15.0);
  EXPECT_EQ(proxy.forwarded(), 1u);
  EXPECT_GT(proxy.failed(), 1u);
  EXPECT_THAT(Lines(run.log, "warning"), ::testing::Contains(HasSubstr("again for up to 3 s")));
  EXPECT_THAT(Lines(run.log, "error"), ::testing::Contains(HasSubstr("still failing after")));
  // Nothing was answered but the probe: no request passed after its tries.
  EXPECT_THAT(run.log, Not(HasSubstr("answered after"))) << run.log;
  EXPECT_THAT(LastMessage(run.log),
              ::testing::StartsWith("Run incomplete: the document count failed"));
  EXPECT_EQ(Read(), before);
}

// -retry-for 0 through a proxy that answers every request 503: each request is sent once and its
// failure handed back, and the run fails at once, as one without retries does.
TEST_F(WeatherTest, RetryForZeroFailsAtOnce) {
  Load(200, 33);
  const Docs before = Read();
  FaultProxy proxy(host_, 2, 1.0);
  proxy.EnableOnly(Fault::kUnavailable);
  std::mutex mu;
  std::vector<std::string> requests;
  proxy.SetEligible([&](const test_support::RecordedRequest& req) {
    std::lock_guard<std::mutex> lock(mu);
    requests.push_back(req.method + " " + req.target + "\n" + req.body);
    return true;
  });
  const auto start = Clock::now();
  const auto run = Run(proxy, {"-retry-for", "0"});
  const double took = Since(start);
  std::printf("-retry-for 0: status %d after %.1f s, %zu requests\n", run.status, took, proxy.seen());
  // The count fails, and the run goes to its end without reading: incomplete.
  EXPECT_EQ(run.status, 3) << run.log;
  EXPECT_LT(took, 10.0);
  EXPECT_EQ(proxy.forwarded(), 0u);
  EXPECT_EQ(proxy.injected(), proxy.seen());
  EXPECT_THAT(Lines(run.log, "error"),
              ::testing::Contains(HasSubstr("/_stats: the server answered 503 Service Unavailable")));
  EXPECT_THAT(LastMessage(run.log),
              ::testing::StartsWith("Run incomplete: the document count failed"));
  EXPECT_THAT(run.log, Not(HasSubstr("trying the")));
  EXPECT_THAT(run.log, Not(HasSubstr("still failing after")));
  EXPECT_THAT(run.log, Not(HasSubstr("answered after")));
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(std::set<std::string>(requests.begin(), requests.end()).size(), requests.size())
      << "a request was sent twice";
  EXPECT_EQ(Read(), before);
}

// The node serves a page of the scroll, and the answer is lost on its way back: the connection
// closes without a byte. The page's request cannot be sent again (the scroll has moved on past
// it), so the reading starts again from its first page, and every message is read. (The HTTP
// library sends such a request once more by itself on a new connection; that answer is not
// taken, since it is the page after the one lost.) A page through a point in time names where it
// starts: it is simply asked for again.
TEST_F(WeatherTest, APageWhoseAnswerIsLostIsNotSkipped) {
  Load(3000, 34);
  const Docs before = Read();
  const bool pit = d2ad::ProbeEngine(client_, host_).PointInTime();
  FaultProxy proxy(host_, 3, 1.0);
  proxy.EnableOnly(Fault::kDropAfter);
  std::mutex mu;
  std::vector<std::string> pages;  // the requests of the pages after the first, as they arrived
  proxy.SetEligible([&](const test_support::RecordedRequest& req) {
    const bool next_page = pit ? req.method == "POST" && req.target.starts_with("/_search") &&
                                     req.body.find("\"search_after\"") != std::string::npos
                               : req.method == "POST" && req.target.ends_with("/_search/scroll");
    if (!next_page) return false;
    std::lock_guard<std::mutex> lock(mu);
    pages.push_back(req.body);
    return pages.size() == 10;  // the answer to the tenth is lost
  });
  const auto run = Run(proxy, {});
  Tell("lost page answer", proxy, run.log);
  ASSERT_EQ(run.status, 0) << run.log.substr(0, 4000);
  EXPECT_EQ(proxy.injected(), 1u);
  {
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_GE(pages.size(), 11u);  // the reading went on past the page lost
    if (pit) {
      EXPECT_EQ(pages[10], pages[9]) << "the page whose answer was lost was not asked for again";
    }
  }
  if (pit) {
    EXPECT_THAT(Lines(run.log, "warning"),
                ::testing::Not(::testing::Contains(HasSubstr("reading its pages again from the first"))));
  } else {
    EXPECT_THAT(Lines(run.log, "warning"),
                ::testing::Contains(HasSubstr("reading its pages again from the first")));
  }
  ExpectRepaired(before, Read());
}

}  // namespace
}  // namespace threadlink

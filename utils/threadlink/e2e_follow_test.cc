// -follow against a real node, on an index of two shards: a writer streams new mail into the index
// and into a twin while the follower runs (replies deep in old threads, new top posts and their
// replies, replies that come before their parents, the late parents of old orphans); once it has
// stopped and two cycles have passed, the threads equal those of one default run on the twin. The
// same over four workers with the rules, and with the node out of reach for a while.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "e2e_repeat_runs.h"
#include "testing/cutting_proxy.h"
#include "testing/log_capture.h"

namespace threadlink {
namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

void Sleep(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

class FollowE2ETest : public RepeatRunTest {
 protected:
  void SetUp() override {
    RepeatRunTest::SetUp();
    if (IsSkipped()) return;
    file_ = std::string(::testing::TempDir()) + index_ + ".follow";
    std::remove(file_.c_str());
  }
  void TearDown() override {
    if (!file_.empty()) std::remove(file_.c_str());
    RepeatRunTest::TearDown();
  }

  // New mail in `batches` batches: replies deep in the threads of `old`, new top posts whose
  // replies come in the same batch or later, replies that come a batch before their parent, and
  // the parents that old orphans wait for.
  static std::vector<std::vector<d2ad::ESDoc>> NewMail(const Docs& old, size_t batches) {
    std::vector<std::string> deep, orphaned;
    for (const auto& [id, d] : old) {
      if (!d.Repto.empty() && deep.size() < 40) deep.push_back(d.MsgID);
      if (d.Repto.starts_with("<missing-") && !old.count(d.Repto) && orphaned.size() < 20) {
        orphaned.push_back(d.Repto);
      }
    }
    std::vector<std::vector<d2ad::ESDoc>> out(batches);
    size_t n = 0;
    auto add = [&](size_t batch, std::string msgid, std::string repto) {
      d2ad::ESDoc d;
      d.MsgID = std::move(msgid);
      d.Repto = std::move(repto);
      d.Date = "2031-01-01T00:00:" + std::to_string(10 + n % 50);
      d.Message = "new mail " + std::to_string(n++);
      out[batch % batches].push_back(d);
    };
    for (size_t b = 0; b < batches; ++b) {
      const std::string k = std::to_string(b);
      add(b, "<new-deep-" + k + "@e2e>", deep[b % deep.size()]);
      add(b, "<new-top-" + k + "@e2e>", "");
      add(b, "<new-top-" + k + ".1@e2e>", "<new-top-" + k + "@e2e>");
      add(b + 1, "<new-top-" + k + ".2@e2e>", "<new-top-" + k + ".1@e2e>");
      // A reply a batch before its parent (a top post of the next batch).
      add(b, "<early-" + k + "@e2e>", "<late-parent-" + k + "@e2e>");
      add(b + 1, "<late-parent-" + k + "@e2e>", "");
      if (b < orphaned.size()) add(b, orphaned[b], "");
    }
    return out;
  }

  // Follows index_ (through `es`, the node's URL or a proxy's) with `options`, while the writer
  // stores the new mail into the index and the twin a batch every 0.15 s, `during` runs after
  // each batch with its number; then two cycles and a second more, and SIGTERM. Returns the run
  // and, through *quiet_after, whether it wrote no line after the writer's last batch was threaded.
  test_support::ProgramRun FollowWhileWriting(const std::string& es, const std::string& twin,
                                              const std::vector<std::string>& options,
                                              const std::function<void(size_t)>& during = nullptr) {
    const Docs old = Read();
    const auto mail = NewMail(old, 16);
    std::vector<std::string> args = {"-es", es, "-index", index_, "-step", "500",
                                     "-checkpoint", file_, "-follow", "0.2"};
    args.insert(args.end(), options.begin(), options.end());
    std::mutex mu;
    std::vector<std::pair<Clock::time_point, std::string>> lines;
    std::thread writer;
    auto run = test_support::RunProgramWithPid(
        THREADLINK_BIN, args, {},
        [&](int pid) {
          writer = std::thread([&, pid] {
            Sleep(1.5);  // the first cycle threads the archive
            for (size_t b = 0; b < mail.size(); ++b) {
              Add(index_, mail[b]);
              Add(twin, mail[b]);
              if (during) during(b);
              Sleep(0.15);
            }
            Sleep(2 * 0.2 + 1.0);
            {
              std::lock_guard<std::mutex> lock(mu);
              quiet_from_ = Clock::now() - std::chrono::milliseconds(600);
            }
            Sleep(1.0);  // idle: the follower must say nothing
            {
              std::lock_guard<std::mutex> lock(mu);
              stopped_at_ = Clock::now();
            }
            kill(pid, SIGTERM);
          });
        },
        [&](const std::string& line) {
          std::lock_guard<std::mutex> lock(mu);
          lines.emplace_back(Clock::now(), line);
        });
    writer.join();
    late_lines_.clear();
    for (const auto& [t, line] : lines) {
      if (t > quiet_from_ && t < stopped_at_) {
        late_lines_.push_back(line);
      }
    }
    return run;
  }

  // The archive in the index and its twin, each of two shards; the twin's name.
  std::string Twins() {
    const auto archive = test_support::GenerateArchive(3000, 47);
    const std::string twin = index_ + "-twin";
    for (const std::string& index : {index_, twin}) {
      auto s = test_support::LoadArchive(client_, host_, index, archive, 2);
      EXPECT_TRUE(s.ok()) << s.message();
    }
    return twin;
  }

  void ThreadsLikeOneRunOnTheTwin(const std::vector<std::string>& options) {
    const std::string twin = Twins();
    auto run = FollowWhileWriting(host_, twin, options);
    // SIGTERM between cycles ends it with 0, within one (a cycle takes a good part of the
    // interval) with 143, once that cycle's batches are answered: both are a graceful stop.
    ASSERT_TRUE(run.status == 0 || run.status == 143) << run.status << "\n" << run.log.substr(0, 4000);
    EXPECT_TRUE(late_lines_.empty()) << late_lines_.front();
    Repair(twin, options);
    const Docs got = Read(), want = Read(twin);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_EQ(Threads(got), Threads(want));
    for (const auto& [id, d] : got) {
      if (id.find("@e2e>") != std::string::npos && d.Repto.empty()) {
        EXPECT_EQ(d.TopicID.size(), 36u) << id;  // every new top post has its topic
      }
    }
  }

  std::string file_;
  Clock::time_point quiet_from_ = Clock::time_point::max(), stopped_at_ = Clock::time_point::max();
  std::vector<std::string> late_lines_;
};

TEST_F(FollowE2ETest, NewMailIsThreadedAsOneRunThreadsIt) { ThreadsLikeOneRunOnTheTwin({}); }

TEST_F(FollowE2ETest, FourWorkersAndTheRulesAlike) {
  ThreadsLikeOneRunOnTheTwin({"-workers", "4", "-ghosts", "-subjects"});
}

TEST_F(FollowE2ETest, ANodeOutOfReachForAWhileIsSaidOnceAndMissesNothing) {
  const std::string twin = Twins();
  test_support::CuttingProxy proxy(host_);
  auto run = FollowWhileWriting(proxy.url(), twin, {}, [&](size_t batch) {
    if (batch == 2) proxy.SetDown(true);  // two seconds or more without the node
    if (batch == 14) proxy.SetDown(false);
  });
  ASSERT_TRUE(run.status == 0 || run.status == 143) << run.status << "\n" << run.log.substr(0, 4000);
  EXPECT_GT(proxy.refused_while_down(), 0u);
  // The request that meets the outage is tried again until the node is back: said once when it
  // starts and once when it passes; the cycle does not fail.
  size_t warnings = 0, again = 0, failed = 0;
  for (const auto& l : test_support::ParseLog(run.log)) {
    // (A scroll page that met it is read again from the first page, and a stop may come while a
    // cycle reads: lines of their own.)
    warnings += l.level == "warning" && l.msg.find("; trying the ") != std::string::npos;
    again += l.level == "info" && l.msg.find(": answered after ") != std::string::npos;
    failed += l.msg.starts_with("A cycle failed (");
  }
  EXPECT_EQ(warnings, 1u) << run.log;
  EXPECT_EQ(again, 1u) << run.log;
  EXPECT_EQ(failed, 0u) << run.log;
  Repair(twin, {});
  EXPECT_EQ(Threads(Read()), Threads(Read(twin)));
}

}  // namespace
}  // namespace threadlink

// Runs cut short on the node: killed (SIGKILL) once a given bulk request has been answered, a
// first batch whose every entry is refused, SIGINT and SIGTERM during the write-back. Each cut
// run goes through a proxy of the test's own that counts the bulk requests and cuts at one of
// them; one more full run with the same options then leaves the archive split into the same
// threads as one uninterrupted run on a twin index does (the fresh topic ids differ).
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <set>
#include <thread>

#include "e2e_fixture.h"
#include "testing/cutting_proxy.h"
#include "testing/log_capture.h"

namespace threadlink {
namespace {

using Clock = std::chrono::steady_clock;

// The generated archive with what the rules of -ghosts and -subjects are for, made by hand: loops
// of two (a parent that answers its own reply), replies whose parent is gone, and replies whose
// reply id a gateway dropped, leaving a "Re:" subject as their only link. Without the rules the
// loops and the orphans are broken chains, their messages left without a topic.
const std::vector<d2ad::ESDoc>& Archive() {
  static const std::vector<d2ad::ESDoc> docs = [] {
    auto docs = test_support::GenerateArchive(20000, 73);
    std::map<std::string, size_t> at;  // message id -> its place; ids met twice are not touched
    std::set<std::string> twice, touched;
    for (size_t i = 0; i < docs.size(); ++i) {
      if (!at.emplace(docs[i].MsgID, i).second) twice.insert(docs[i].MsgID);
    }
    size_t loops = 0, orphans = 0, subject_only = 0;
    for (size_t i = 0; i < docs.size(); ++i) {
      d2ad::ESDoc& r = docs[i];
      if (r.Repto.empty() || !r.TopicID.empty() || twice.count(r.MsgID) || touched.count(r.MsgID))
        continue;
      auto p = at.find(r.Repto);
      if (p == at.end() || twice.count(r.Repto) || touched.count(r.Repto)) continue;
      d2ad::ESDoc& parent = docs[p->second];
      if (!parent.TopicID.empty()) continue;
      if (i % 211 == 0 && !parent.Repto.empty()) {
        parent.Repto = r.MsgID;  // a loop of two, the reply's replies its tail
        touched.insert({r.MsgID, parent.MsgID});
        ++loops;
      } else if (i % 193 == 0) {
        r.Repto = "gone-" + r.Repto;  // the parent never reached the archive
        touched.insert(r.MsgID);
        ++orphans;
      } else if (i % 53 == 0 && parent.Repto.empty()) {
        r.Repto.clear();
        r.Subg = (i % 2 ? "Re: " : "AW: Re^2: ") + parent.Subg;
        touched.insert(r.MsgID);
        ++subject_only;
      }
    }
    // Bodies of at most 200 bytes, cut where a character begins: the threads do not depend on
    // them, and each case loads the archive twice and reads it over and over.
    for (d2ad::ESDoc& d : docs) {
      size_t end = std::min<size_t>(d.Message.size(), 200);
      while (end > 0 && end < d.Message.size() && (d.Message[end] & 0xC0) == 0x80) --end;
      d.Message.resize(end);
    }
    std::printf("archive: %zu messages, %zu loops, %zu orphans, %zu replies linked by subject\n",
                docs.size(), loops, orphans, subject_only);
    return docs;
  }();
  return docs;
}

// How a run is cut short.
enum class Cut {
  kKill,     // SIGKILL once the node has answered bulk request `at`, before the answer is back
  kRefuse,   // bulk request `at` answered by the proxy, every entry refused
  kSigint,   // SIGINT once bulk request `at` is answered, before the answer is back
  kSigterm,  // SIGTERM likewise
};

struct Case {
  const char* name;
  Cut cut;
  // The bulk request cut at, counted from 1 in the order they arrive; 0 or less counts back
  // from the last of an uninterrupted run: 0 the last (the closing one), -1 the one before.
  int at;
  int workers;
  std::vector<std::string> flags;  // given to both runs: -ghosts, -subjects, -changes-only
  // Refreshing the index left to the node: otherwise it is never refreshed between the cut run
  // and the next, whose search then sees none of the cut run's writes.
  bool refreshing;
};

// The threads of an index: the _ids of each topic's messages, and those with no topic.
struct Threads {
  std::set<std::set<std::string>> groups;
  std::set<std::string> none;
  std::map<std::string, const std::set<std::string>*> group_of;  // _id -> its group
};

Threads ThreadsOf(const Docs& docs) {
  std::map<std::string, std::set<std::string>> by_topic;
  Threads t;
  for (const auto& [id, d] : docs) {
    if (d.TopicID.empty()) {
      t.none.insert(id);
    } else {
      by_topic[d.TopicID].insert(id);
    }
  }
  for (auto& [topic, ids] : by_topic) t.groups.insert(std::move(ids));
  for (const auto& g : t.groups) {
    for (const auto& id : g) t.group_of[id] = &g;
  }
  return t;
}

// Checks that `got` splits the messages into the same threads as `want`, and that a topic the
// archive had names the same thread in both; when not, says how many messages are in threads that
// differ, the sizes of those threads, and some of the messages with their links and topics.
void ExpectSameThreads(const Docs& before, const Docs& got, const Docs& want) {
  ASSERT_EQ(got.size(), want.size());
  const Threads g = ThreadsOf(got), w = ThreadsOf(want);
  std::set<std::string> kept;
  for (const auto& [id, d] : before) {
    if (!d.TopicID.empty()) kept.insert(d.TopicID);
  }
  size_t differing = 0, relabelled = 0;
  std::string sample;
  for (const auto& [id, d] : want) {
    ASSERT_EQ(got.count(id), 1u) << id;
    const std::string& topic = got.at(id).TopicID;
    const auto gi = g.group_of.find(id), wi = w.group_of.find(id);
    const std::set<std::string>* gt = gi == g.group_of.end() ? nullptr : gi->second;
    const std::set<std::string>* wt = wi == w.group_of.end() ? nullptr : wi->second;
    const bool same = gt == nullptr ? wt == nullptr : wt != nullptr && *gt == *wt;
    const bool labelled = !kept.count(d.TopicID) || topic == d.TopicID;
    if (same && labelled) continue;
    relabelled += !labelled;
    if (++differing <= 12) {
      const d2ad::ESDoc& b = before.at(id);
      sample += "\n  msgid " + b.MsgID + " repto \"" + b.Repto + "\" topic before \"" + b.TopicID +
                "\"; after the cut and the next run \"" + topic + "\" (a thread of " +
                std::to_string(gt ? gt->size() : 0) + "); after one run \"" + d.TopicID +
                "\" (a thread of " + std::to_string(wt ? wt->size() : 0) + ")";
    }
  }
  // The threads of a that b lacks: how many, and their sizes.
  auto only = [](const Threads& a, const Threads& b) {
    std::string sizes;
    size_t n = 0;
    for (const auto& t : a.groups) {
      if (!b.groups.count(t) && n++ < 30) sizes += " " + std::to_string(t.size());
    }
    return std::to_string(n) +
           (n == 0 ? "" : " (of" + sizes + (n > 30 ? " ..." : "") + " messages)");
  };
  auto none_only = [](const Threads& a, const Threads& b) {
    size_t n = 0;
    for (const auto& id : a.none) n += !b.none.count(id);
    return n;
  };
  EXPECT_EQ(differing, 0u) << differing << " messages are in threads that differ from those of one "
                           << "uninterrupted run (" << relabelled
                           << " of them with a topic the archive had, on other messages); threads "
                           << "only after the cut and the next run: " << only(g, w)
                           << "; only after one run: " << only(w, g)
                           << "; without a topic only after the cut and the next run: "
                           << none_only(g, w) << ", only after one run: " << none_only(w, g)
                           << "; among them:" << sample;
}

std::string Tail(const std::string& log, size_t n = 3000) {
  return log.substr(log.size() > n ? log.size() - n : 0);
}

std::string LastMessage(const std::string& log) {
  auto lines = test_support::ParseLog(log);
  return lines.empty() ? "" : lines.back().msg;
}

// The first two numbers of a closing line: "Run interrupted: W of T ..." gives W and T.
std::pair<long, long> TwoNumbers(const std::string& line) {
  long a = -1, b = -1;
  const size_t colon = line.find(": ");
  if (colon != std::string::npos) std::sscanf(line.c_str() + colon + 2, "%ld of %ld", &a, &b);
  return {a, b};
}

class CutRunTest : public E2ETest {
 protected:
  // Does `f` for the index and its twin side by side, each with a client of its own.
  void ForBoth(
      const std::string& index, const std::string& twin,
      const std::function<platform::Status(platform::http::Client&, const std::string&)>& f) {
    platform::Status twins = platform::Status::OK();
    std::thread other([&] { twins = f(*platform::http::NewClient(), twin); });
    const platform::Status own = f(client_, index);
    other.join();
    ASSERT_TRUE(own.ok()) << index << ": " << own.message();
    ASSERT_TRUE(twins.ok()) << twin << ": " << twins.message();
  }

  void RunCase(const Case& c) {
    const std::string index = index_ + "-" + c.name, twin = index + "-twin";
    ASSERT_NO_FATAL_FAILURE(
        ForBoth(index, twin, [&](platform::http::Client& client, const std::string& name) {
          return test_support::LoadArchive(client, host_, name, Archive());
        }));
    if (!c.refreshing) {
      ASSERT_EQ(Send("PUT", "/" + index + "/_settings", R"({"index":{"refresh_interval":"-1"}})"),
                200);
    }
    const Docs before = Read(twin);
    auto args = [&](const std::string& host, const std::string& name) {
      std::vector<std::string> a{"-es",   host,   "-index",   name,
                                 "-step", "1000", "-workers", std::to_string(c.workers)};
      a.insert(a.end(), c.flags.begin(), c.flags.end());
      return a;
    };

    // One run, uninterrupted, on the twin; through a proxy too, to count its bulk requests.
    size_t bulks = 0;
    {
      test_support::CuttingProxy counter(host_);
      const auto whole = RunThreadlink(args(counter.url(), twin));
      ASSERT_EQ(whole.status, 0) << Tail(whole.log);
      bulks = counter.bulk_requests();
    }
    // Enough for a cut at the third, or the one before the last, to leave more to come.
    ASSERT_GE(bulks, 4u);
    const size_t at = c.at > 0 ? static_cast<size_t>(c.at) : bulks - static_cast<size_t>(-c.at);

    // The cut run.
    test_support::CuttingProxy proxy(host_);
    std::atomic<int> pid{0};
    std::atomic<Clock::rep> signalled{0};
    const int sig = c.cut == Cut::kKill ? SIGKILL : c.cut == Cut::kSigint ? SIGINT : SIGTERM;
    if (c.cut == Cut::kRefuse) {
      proxy.RefuseBulk(at);
    } else {
      proxy.AfterBulk(at, [&] {
        while (pid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        signalled = Clock::now().time_since_epoch().count();
        kill(pid, sig);
        if (sig == SIGKILL) {
          // Gone before the answer goes back (left to be reaped by the run).
          siginfo_t info;
          waitid(P_PID, static_cast<id_t>(pid.load()), &info, WEXITED | WNOWAIT);
        }
      });
    }
    const auto cut = test_support::RunProgramWithPid(THREADLINK_BIN, args(proxy.url(), index), {},
                                                     [&](int p) { pid = p; });
    const auto ended = Clock::now();
    const std::string last = LastMessage(cut.log);
    std::printf("%s: %zu bulk requests in a whole run, cut at %zu; %s\n", c.name, bulks, at,
                cut.signal != 0 ? ("killed by signal " + std::to_string(cut.signal)).c_str()
                                : ("status " + std::to_string(cut.status) + ": " + last).c_str());
    switch (c.cut) {
      case Cut::kKill:
        ASSERT_EQ(cut.signal, SIGKILL) << Tail(cut.log);
        break;
      case Cut::kRefuse: {
        ASSERT_EQ(cut.status, 3) << Tail(cut.log);
        ASSERT_GT(proxy.refused_entries(), 0u);
        EXPECT_TRUE(last.starts_with("Run incomplete: ")) << last;
        EXPECT_THAT(last, ::testing::HasSubstr(" documents failed to be written")) << last;
        const auto [failed, total] = TwoNumbers(last);
        EXPECT_GE(failed, static_cast<long>(proxy.refused_entries())) << last;
        EXPECT_LT(failed, total) << last;
        break;
      }
      case Cut::kSigint:
      case Cut::kSigterm: {
        ASSERT_NE(signalled.load(), 0) << Tail(cut.log);
        EXPECT_EQ(cut.status, c.cut == Cut::kSigint ? 130 : 143) << Tail(cut.log);
        EXPECT_TRUE(last.starts_with("Run interrupted: ")) << Tail(cut.log);
        const auto [written, total] = TwoNumbers(last);
        EXPECT_GT(written, 0) << last;
        EXPECT_LT(written, total) << last;
        // No batch goes out after the signal: with one worker, none was in flight but the one
        // cut at.
        if (c.workers == 1) {
          EXPECT_EQ(proxy.bulk_requests(), at) << "bulk requests sent after the signal";
        }
        // The batches in flight are waited for 30 s at most.
        const auto took = ended - Clock::time_point(Clock::duration(signalled.load()));
        EXPECT_LE(took, std::chrono::seconds(30));
        break;
      }
    }

    // The next run, straight to the node, with no refresh in between.
    const auto next = RunThreadlink(args(host_, index));
    ASSERT_EQ(next.status, 0) << Tail(next.log);
    const bool refreshes =
        std::find(c.flags.begin(), c.flags.end(), "-changes-only") != c.flags.end();
    if (!c.refreshing && !refreshes) {
      // It read the index as loaded: what the cut run wrote came back as version conflicts.
      EXPECT_THAT(next.log, ::testing::HasSubstr("msg=\"Version conflicts: ")) << Tail(next.log);
    }

    Docs after[2];
    ASSERT_NO_FATAL_FAILURE(
        ForBoth(index, twin, [&](platform::http::Client& client, const std::string& name) {
          client.Do({"POST", host_ + "/" + name + "/_refresh", "", true, {}});
          auto docs = test_support::ReadIndex(client, host_, name);
          if (docs.ok()) after[name == twin] = std::move(docs.value());
          return docs.status();
        }));
    ExpectSameThreads(before, after[0], after[1]);
    Send("DELETE", "/" + index + "," + twin, "");
  }
};

TEST_F(CutRunTest, InterruptedRunThenAnotherSplitsTheArchiveAsOneWholeRun) {
  const std::vector<std::string> none, rules{"-ghosts", "-subjects"}, changes{"-changes-only"};
  const Case cases[] = {
      {"kill-after-1st", Cut::kKill, 1, 1, none, false},
      {"kill-after-2nd", Cut::kKill, 2, 1, none, false},
      {"kill-after-last", Cut::kKill, 0, 1, none, false},
      {"kill-after-1st-4-workers", Cut::kKill, 1, 4, none, false},
      {"kill-before-last-4-workers", Cut::kKill, -1, 4, none, false},
      {"kill-after-1st-rules", Cut::kKill, 1, 1, rules, false},
      {"kill-before-last-rules-4-workers", Cut::kKill, -1, 4, rules, false},
      {"kill-after-1st-changes-only", Cut::kKill, 1, 1, changes, false},
      {"1st-refused", Cut::kRefuse, 1, 1, none, false},
      {"sigint-after-1st", Cut::kSigint, 1, 1, none, false},
      {"sigterm-after-1st-4-workers", Cut::kSigterm, 1, 4, rules, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = Clock::now();
    RunCase(c);
    std::printf("%s: %.1f s\n", c.name,
                std::chrono::duration<double>(Clock::now() - start).count());
  }
}

}  // namespace
}  // namespace threadlink

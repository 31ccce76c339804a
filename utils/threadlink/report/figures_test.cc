// The figures over small archives filed as the collection pass files hits, as read and once the
// propagation (and the rules) decided the topics.
#include "report/figures.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>

#include "threads/container.h"
#include "filing/collect.h"
#include "threads/propagate.h"
#include "threads/rules.h"
#include "report/report.h"
#include "testing/scratch_dir.h"

namespace threadlink::report {
namespace {

struct Msg {
  std::string id, repto, topic = "", echo = "E", misplaced = "";
  int day = 1;  // of January 2020
  std::string subject = "s";
};

// A working set with a report, the messages filed in order as fetched hits.
class Filing {
 public:
  explicit Filing(const std::vector<Msg>& msgs, ThreadRules::Switches rules = {})
      : dir_("figures-test"), con_(newContainer()) {
    auto report = HealthReport::Open(dir_.path() + "/report.html", {});
    EXPECT_TRUE(report.ok()) << report.status().message();
    if (report.ok()) report_ = std::move(report).value();
    con_->Watch = report_.get();
    if (rules.ghosts || rules.subjects) con_->Rules = std::make_unique<ThreadRules>(rules);
    for (const Msg& m : msgs) {
      d2ad::Hit hit;
      hit.ID = m.id;
      hit.Source.MsgID = m.id;
      hit.Source.Repto = m.repto;
      hit.Source.TopicID = m.topic;
      hit.Source.Echo = m.echo;
      hit.Source.Misplaced = m.misplaced;
      hit.Source.Subg = m.subject;
      hit.Source.Date = std::string("2020-01-") + (m.day < 10 ? "0" : "") + std::to_string(m.day);
      fileHit(*con_, std::move(hit));
    }
  }

  // The topics decided as a run decides them.
  void Propagate() {
    if (con_->Rules) con_->Rules->Prepare(*con_);
    processComments(*con_);
  }
  Figures Take(Topics t) const { return TakeFigures(con_->Messages, report_->marks(), t); }
  Joined TakeJoined() const {
    return report::TakeJoined(con_->Messages, report_->marks(), con_->Rules->ghosts(),
                              con_->Rules->subjects());
  }
  const ThreadRules& rules() const { return *con_->Rules; }

 private:
  test_support::ScratchDir dir_;
  std::unique_ptr<HealthReport> report_;
  std::unique_ptr<Container> con_;
};

struct Counts {
  uint64_t messages, top_posts, replies, threads, with_topic, without_topic, broken, loops,
      too_deep, misplaced, duplicate_ids;
  friend bool operator==(const Counts&, const Counts&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Counts& c) {
    return os << "messages " << c.messages << ", top_posts " << c.top_posts << ", replies "
              << c.replies << ", threads " << c.threads << ", with_topic " << c.with_topic
              << ", without_topic " << c.without_topic << ", broken " << c.broken << ", loops "
              << c.loops << ", too_deep " << c.too_deep << ", misplaced " << c.misplaced
              << ", duplicate_ids " << c.duplicate_ids;
  }
};

Counts Of(const Figures& f) {
  return {f.messages, f.top_posts, f.replies,  f.threads,   f.with_topic,   f.without_topic,
          f.broken,   f.loops,     f.too_deep, f.misplaced, f.duplicate_ids};
}

// n replies p1 <- p2 <- ... <- pn under `top` (p the prefix); the k-th holds topics[k] if any.
std::vector<Msg> Chain(const std::string& p, int n, const std::string& top,
                       std::map<int, std::string> topics = {}) {
  std::vector<Msg> out;
  for (int i = 1; i <= n; ++i) {
    out.push_back({p + std::to_string(i), i == 1 ? top : p + std::to_string(i - 1), topics[i]});
  }
  return out;
}

std::vector<Msg> Join(std::vector<Msg> a, const std::vector<Msg>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(FiguresTest, CountsAsReadAndOnceTheTopicsAreDecided) {
  struct Case {
    std::string name;
    std::vector<Msg> msgs;
    Counts read, now;
  } cases[] = {
      {"a thread, and a chain under a missing parent",
       {{"t", ""}, {"r1", "t"}, {"r2", "r1"}, {"b1", "X"}, {"b2", "b1"}},
       {5, 1, 4, 0, 0, 5, 2, 0, 0, 0, 0},
       {5, 1, 4, 1, 3, 2, 2, 0, 0, 0, 0}},
      {"loops: two with a reply below, one of one, three with a reply below",
       {{"l1", "l2"},
        {"l2", "l1"},
        {"lt", "l2"},
        {"s", "s"},
        {"m1", "m3"},
        {"m2", "m1"},
        {"m3", "m2"},
        {"mt", "m1"}},
       {8, 0, 8, 0, 0, 8, 0, 8, 0, 0, 0},
       {8, 0, 8, 0, 0, 8, 0, 8, 0, 0, 0}},
      {"kept topics, one on a reply under a missing parent",
       {{"k", "", "K"}, {"k1", "k"}, {"kk", "Z", "K2"}, {"kk2", "kk"}},
       {4, 1, 3, 2, 2, 2, 2, 0, 0, 0, 0},
       {4, 1, 3, 2, 4, 0, 2, 0, 0, 0, 0}},
      {"a chain of 105 replies: the last six beyond the limit",
       Join({{"t", ""}}, Chain("c", 105, "t")),
       {106, 1, 105, 0, 0, 106, 0, 0, 6, 0, 0},
       {106, 1, 105, 1, 100, 6, 0, 0, 6, 0, 0}},
      {"the same chain with a kept topic halfway: all reached",
       Join({{"t", ""}}, Chain("c", 105, "t", {{50, "K"}})),
       {106, 1, 105, 1, 1, 105, 0, 0, 6, 0, 0},
       {106, 1, 105, 2, 106, 0, 0, 0, 0, 0, 0}},
      {"a message id met twice (the later stands), misplaced marks",
       {{"d", "", "", "A", "yes"},
        {"e", "", "", "A"},
        {"d", "", "", "B"},
        {"f", "d", "", "A", "no"},
        {"g", "", "", "A", "yes"}},
       {4, 3, 1, 0, 0, 4, 0, 0, 0, 1, 1},
       {4, 3, 1, 3, 4, 0, 0, 0, 0, 1, 1}},
      {"a reply to a message whose own parent is missing, and a missing parent named twice",
       {{"a", "M"}, {"b", "a"}, {"c", "M"}, {"d", "N"}},
       {4, 0, 4, 0, 0, 4, 4, 0, 0, 0, 0},
       {4, 0, 4, 0, 0, 4, 4, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    Filing f(c.msgs);
    EXPECT_EQ(Of(f.Take(Topics::kAsRead)), c.read) << c.name << ", as read";
    f.Propagate();
    EXPECT_EQ(Of(f.Take(Topics::kNow)), c.now) << c.name << ", now";
    // What was read stays what was read.
    EXPECT_EQ(Of(f.Take(Topics::kAsRead)), c.read) << c.name << ", as read, after";
  }
}

std::vector<uint64_t> CountsOf(const std::vector<Bucket>& h) {
  std::vector<uint64_t> out;
  for (const Bucket& b : h) out.push_back(b.count);
  return out;
}

TEST(FiguresTest, DepthsFromTheTopOfEachChain) {
  // A top post with 105 replies in a chain, a loop (no depth), and two replies under a missing
  // parent (depths 1 and 2).
  std::vector<Msg> msgs = Join({{"t", ""}}, Chain("c", 105, "t"));
  msgs = Join(msgs, {{"l1", "l2"}, {"l2", "l1"}, {"b1", "X"}, {"b2", "b1"}});
  Filing f(msgs);
  const Figures fig = f.Take(Topics::kAsRead);
  std::vector<std::pair<uint64_t, uint64_t>> bounds;
  for (const Bucket& b : fig.depths) bounds.emplace_back(b.min, b.max);
  EXPECT_EQ(bounds, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 0},
                                                                {1, 1},
                                                                {2, 2},
                                                                {3, 4},
                                                                {5, 8},
                                                                {9, 16},
                                                                {17, 32},
                                                                {33, 64},
                                                                {65, 99},
                                                                {100, Bucket::kOpen}}));
  // 0: t; 1: c1, b1; 2: c2, b2; 3-4: c3, c4; ... 65-99: c65..c99; 100 and more: c100..c105.
  EXPECT_EQ(CountsOf(fig.depths), (std::vector<uint64_t>{1, 2, 2, 2, 4, 8, 16, 32, 35, 6}));
}

TEST(FiguresTest, ThreadSizesInPowersOfTwo) {
  // Threads of kept topics of 1, 2, 4, 5, 8 and 1025 messages; one top post without a topic.
  std::vector<Msg> msgs{{"lone", ""}};
  for (int size : {1, 2, 4, 5, 8, 1025}) {
    const std::string t = "T" + std::to_string(size);
    msgs.push_back({t, "", t});
    for (int i = 1; i < size; ++i) msgs.push_back({t + "-" + std::to_string(i), t, t});
  }
  Filing f(msgs);
  const Figures fig = f.Take(Topics::kAsRead);
  std::vector<std::pair<uint64_t, uint64_t>> bounds;
  for (const Bucket& b : fig.thread_sizes) bounds.emplace_back(b.min, b.max);
  EXPECT_EQ(bounds, (std::vector<std::pair<uint64_t, uint64_t>>{{1, 1},
                                                                {2, 2},
                                                                {3, 4},
                                                                {5, 8},
                                                                {9, 16},
                                                                {17, 32},
                                                                {33, 64},
                                                                {65, 128},
                                                                {129, 256},
                                                                {257, 512},
                                                                {513, 1024},
                                                                {1025, Bucket::kOpen}}));
  EXPECT_EQ(CountsOf(fig.thread_sizes),
            (std::vector<uint64_t>{1, 1, 1, 2, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(fig.threads, 6u);
  f.Propagate();  // the lone top post is a thread of one now
  EXPECT_EQ(CountsOf(f.Take(Topics::kNow).thread_sizes),
            (std::vector<uint64_t>{2, 1, 1, 2, 0, 0, 0, 0, 0, 0, 0, 1}));
}

TEST(FiguresTest, MissingParentsMostWaitedForFirst) {
  // P00 .. P24: P(i) has 1 + i/2 messages under it, the first reply of each with one more below.
  std::vector<Msg> msgs;
  for (int i = 0; i < 25; ++i) {
    const std::string p = std::string("P") + (i < 10 ? "0" : "") + std::to_string(i);
    const int n = 1 + i / 2;
    for (int k = 0; k < n; ++k)
      msgs.push_back({p + "-" + std::to_string(k), k == 1 ? p + "-0" : p});
  }
  Filing f(msgs);
  const auto missing = f.Take(Topics::kAsRead).missing_parents;
  ASSERT_EQ(missing.size(), 20u);
  // 13 under P24; 12 under P22 and P23 (ties by id); ...; 4 under P06 and P07; 3 under P04 and
  // P05, of which P04 is the twentieth.
  EXPECT_EQ(missing[0], (Figures::Missing{"P24", 13}));
  EXPECT_EQ(missing[1], (Figures::Missing{"P22", 12}));
  EXPECT_EQ(missing[2], (Figures::Missing{"P23", 12}));
  EXPECT_EQ(missing[17], (Figures::Missing{"P06", 4}));
  EXPECT_EQ(missing[18], (Figures::Missing{"P07", 4}));
  EXPECT_EQ(missing[19], (Figures::Missing{"P04", 3}));
}

TEST(FiguresTest, ConferencesLargestFirst) {
  // E00 .. E21: E(i) has i + 1 top posts; E00 also has a reply under a missing parent.
  std::vector<Msg> msgs{{"broken", "X", "", "E00"}};
  for (int i = 0; i < 22; ++i) {
    const std::string e = std::string("E") + (i < 10 ? "0" : "") + std::to_string(i);
    for (int k = 0; k <= i; ++k) msgs.push_back({e + "-" + std::to_string(k), "", "", e});
  }
  // One thread across two conferences: its top post in E21, a reply in E20.
  msgs.push_back({"across", "E21-0", "", "E20"});
  Filing f(msgs);
  f.Propagate();
  const auto echoes = f.Take(Topics::kNow).echoes;
  ASSERT_EQ(echoes.size(), 20u);
  // 21 top posts and the reply in E20, 22 top posts in E21: a tie, by name.
  EXPECT_EQ(echoes[0], (Figures::Echo{"E20", 22, 22, 0, 0}));
  EXPECT_EQ(echoes[1], (Figures::Echo{"E21", 22, 22, 0, 0}));
  EXPECT_EQ(echoes[2], (Figures::Echo{"E19", 20, 20, 0, 0}));
  EXPECT_EQ(echoes[19], (Figures::Echo{"E02", 3, 3, 0, 0}));
  const auto read = f.Take(Topics::kAsRead).echoes;
  EXPECT_EQ(read[0], (Figures::Echo{"E20", 22, 0, 22, 0}));
  // Cut from the list, E00 and E01; E00's broken reply still counts in the whole.
  EXPECT_EQ(f.Take(Topics::kAsRead).broken, 1u);
}

TEST(FiguresTest, WhatTheRulesJoined) {
  const std::string px = ThreadRules::DerivedTopic("P");
  struct Case {
    std::string name;
    ThreadRules::Switches switches;
    std::vector<Msg> msgs;
    Joined want;
    bool late_as_the_rules_count;  // the rules' own count of late replies is the same
  } cases[] = {
      {"placeholders and a loop",
       {true, false},
       {{"a1", "X"},
        {"a2", "X"},
        {"a3", "a1"},
        {"b1", "Y"},
        {"k1", "Z", "kept"},
        {"k2", "k1"},
        {"l1", "l2", "", "E", "", 3},
        {"l2", "l1", "", "E", "", 2},
        {"lt", "l1"}},
       {true, false, 2, 4, 1, 0, 0},
       true},
      {"replies of a placeholder whose parent came as a reply",
       {true, false},
       {{"t", ""}, {"P", "t"}, {"pr", "P", px}, {"pr2", "pr", px}},
       {true, false, 0, 0, 0, 2, 0},
       true},
      {"... and as a top post without a topic: they keep the thread",
       {true, false},
       {{"P", ""}, {"pr", "P", px}, {"pr2", "pr", px}},
       {true, false, 0, 0, 0, 0, 0},
       false},
      {"top posts joined by subject",
       {false, true},
       {{"h", "", "", "E", "", 1, "Hello"},
        {"h1", "", "", "E", "", 2, "Re: Hello"},
        {"h2", "", "", "E", "", 3, "Re: hello"},
        {"h3", "", "", "F", "", 4, "Re: Hello"},
        {"o", "", "", "E", "", 5, "Re: Other"}},
       {false, true, 0, 0, 0, 0, 2},
       true},
      {"joined by subject to a thread with a kept topic",
       {true, true},
       {{"h", "", "T", "E", "", 1, "Hello"}, {"h1", "", "", "E", "", 2, "Re: Hello"}},
       {true, true, 0, 0, 0, 0, 1},
       true},
  };
  for (const Case& c : cases) {
    Filing f(c.msgs, c.switches);
    f.Propagate();
    const Joined j = f.TakeJoined();
    EXPECT_EQ(j.placeholder_threads, c.want.placeholder_threads) << c.name;
    EXPECT_EQ(j.placeholder_replies, c.want.placeholder_replies) << c.name;
    EXPECT_EQ(j.loops_cut, c.want.loops_cut) << c.name;
    EXPECT_EQ(j.late_replies, c.want.late_replies) << c.name;
    EXPECT_EQ(j.subject_joins, c.want.subject_joins) << c.name;
    // The rules' own account agrees.
    if (c.switches.ghosts) {
      EXPECT_EQ(f.rules().placeholders, j.placeholder_threads) << c.name;
      EXPECT_EQ(f.rules().loops_cut, j.loops_cut) << c.name;
      if (c.late_as_the_rules_count) {
        EXPECT_EQ(f.rules().late_replies, j.late_replies) << c.name;
      } else {
        EXPECT_NE(f.rules().late_replies, j.late_replies) << c.name;
      }
    }
    if (c.switches.subjects) {
      EXPECT_EQ(f.rules().subject_joins, j.subject_joins) << c.name;
    }
  }
}

}  // namespace
}  // namespace threadlink::report

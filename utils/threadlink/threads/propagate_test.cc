/*
 * Checks that topics reach replies through processKeys whatever order the message ids are walked
 * in. Each test builds a small set of linked messages, files it into a new container, runs the
 * pass over a chosen order and compares the topics, the log and the count of messages left in
 * Comments. Filing keeps the order of the list, so only the walk varies. Small sets are tried in
 * all permutations, the 99 and 101 link chains in shuffled ones.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <random>

#include "d2ad/json.h"
#include "threads/container.h"
#include "filing/collect.h"
#include "threads/propagate.h"

namespace threadlink {
namespace {

// An empty repto makes a top post. The body carries the id, so a document written back with
// another message's text fails the JSON comparison in Propagate.
d2ad::ESDoc Msg(const std::string& id, const std::string& repto, const std::string& topic = "") {
  d2ad::ESDoc d;
  d.MsgID = id;
  d.Repto = repto;
  d.TopicID = topic;
  d.Message = "body of " + id;
  return d;
}

// Counts occurrences rather than lines, so two matches on one line give 2. The part must not be
// empty, or pos would never advance.
int CountLines(const std::string& log, const std::string& part) {
  int n = 0;
  for (size_t pos = 0; (pos = log.find(part, pos)) != std::string::npos; pos += part.size()) ++n;
  return n;
}

// A top post that came with its own topic has no entry in fresh, so fresh.at() on it throws.
struct Outcome {
  std::map<std::string, std::string> topics;  // ToUpdate: message id -> topic
  std::map<std::string, std::string> fresh;   // topics the pass gave to top posts
  size_t comments = 0;
  std::string log;
};

// Files the messages as the collection pass does, then propagates in the order given by `order`
// (indices into msgs).
Outcome Propagate(const std::vector<d2ad::ESDoc>& msgs, const std::vector<size_t>& order) {
  auto con = newContainer();
  for (const auto& m : msgs) fileHit(*con, d2ad::Hit{"dide", "post", m.MsgID, 0, m, "", true});
  std::vector<std::string> snapshot;
  for (size_t i : order) snapshot.push_back(msgs[i].MsgID);
  Outcome out;
  for (const auto& m : msgs) {
    // Fresh topics are read before processKeys runs, so the tests compare the replies with what
    // filing gave and not with a result of the pass.
    if (m.Repto.empty() && m.TopicID.empty()) {
      const Skeleton& sk = con->Messages;
      out.fresh[m.MsgID] = std::string(sk.Topic(sk.at(sk.Find(m.MsgID)).topic));
    }
  }
  ::testing::internal::CaptureStderr();
  // Only this call is captured, so whatever filing logs stays out of the counts.
  processKeys(*con, snapshot);
  out.log = ::testing::internal::GetCapturedStderr();
  std::map<std::string, const d2ad::ESDoc*> by_id;
  for (const auto& m : msgs) by_id[m.MsgID] = &m;
  EXPECT_TRUE(ForEachToUpdate(*con, [&](const FiledDoc& doc, std::string_view topic) {
                const std::string id(doc.id);
                EXPECT_EQ(out.topics.count(id), 0u) << id << " written twice";
                out.topics[id] = topic;
                // Nothing but the topic ever changes.
                d2ad::ESDoc want = *by_id.at(id);
                want.TopicID = topic;
                // A filed document is held as the JSON before and after its topic value. Joining
                // the pieces around the new topic must give the same bytes as serialising the
                // original message with that topic.
                std::string written(doc.head);
                d2ad::AppendJSONString(&written, topic);
                written += doc.tail;
                EXPECT_EQ(written, d2ad::ToJSON(want)) << id;
                return platform::Status::OK();
              }).ok());
  out.comments = con->Comments;
  return out;
}

// Ascending indices are the first permutation, so a next_permutation loop that starts here visits
// all n! orders.
std::vector<size_t> Identity(size_t n) {
  std::vector<size_t> v(n);
  std::iota(v.begin(), v.end(), 0);
  return v;
}

// A top post "t" without a topic and a chain of `depth` replies r1..rN below it.
std::vector<d2ad::ESDoc> Chain(int depth) {
  std::vector<d2ad::ESDoc> msgs{Msg("t", "")};
  for (int i = 1; i <= depth; ++i)
    msgs.push_back(Msg("r" + std::to_string(i), i == 1 ? "t" : "r" + std::to_string(i - 1)));
  return msgs;
}

// Returns void because the ASSERT macros need it; a failed one leaves this helper only, and the
// calling test goes on.
void ExpectWholeChainResolved(const std::vector<d2ad::ESDoc>& msgs,
                              const std::vector<size_t>& order) {
  Outcome o = Propagate(msgs, order);
  const std::string topic = o.fresh.at("t");
  ASSERT_EQ(topic.size(), 36u);
  // The size is checked first because topics[...] adds an empty entry for an id that was not
  // written.
  ASSERT_EQ(o.topics.size(), msgs.size());
  for (const auto& m : msgs) EXPECT_EQ(o.topics[m.MsgID], topic) << m.MsgID;
  EXPECT_EQ(o.comments, 1u);  // only the top post stays
  EXPECT_EQ(CountLines(o.log, "not found"), 0);
  EXPECT_EQ(CountLines(o.log, "Max depth"), 0);
}

TEST(PropagateTest, ShortChainsInEveryWalkOrder) {
  for (int depth : {1, 2, 5}) {
    auto msgs = Chain(depth);
    std::vector<size_t> order = Identity(msgs.size());
    int orders = 0;
    do {
      ExpectWholeChainResolved(msgs, order);
      ++orders;
    } while (std::next_permutation(order.begin(), order.end()));
    // Guards against a loop that ends early: depths 1, 2 and 5 give 2, 6 and 720 orders.
    EXPECT_GT(orders, depth);
  }
}

TEST(PropagateTest, NinetyNineDeepChainInManyOrders) {
  auto msgs = Chain(99);
  // A fixed seed repeats the same shuffles on each run of a build, so a failing order can be
  // reproduced.
  std::mt19937 rng(7);
  std::vector<size_t> order = Identity(msgs.size());
  ExpectWholeChainResolved(msgs, order);
  std::reverse(order.begin(), order.end());
  ExpectWholeChainResolved(msgs, order);
  for (int i = 0; i < 20; ++i) {
    std::shuffle(order.begin(), order.end(), rng);
    ExpectWholeChainResolved(msgs, order);
  }
}

TEST(PropagateTest, RepliesFurtherThanNinetyNineLinksStayAsFetched) {
  auto msgs = Chain(101);
  std::mt19937 rng(11);
  std::vector<size_t> order = Identity(msgs.size());
  for (int i = 0; i < 10; ++i) {
    Outcome o = Propagate(msgs, order);
    const std::string topic = o.fresh.at("t");
    // The limit counts links from the top post: r99 is 99 links below t and takes its topic, r100
    // is one too far.
    for (int d = 1; d <= 99; ++d) EXPECT_EQ(o.topics["r" + std::to_string(d)], topic) << d;
    EXPECT_EQ(o.topics["r100"], "");
    EXPECT_EQ(o.topics["r101"], "");
    EXPECT_GE(CountLines(o.log, "Max depth is reached!"), 1);
    std::shuffle(order.begin(), order.end(), rng);
  }
}

TEST(PropagateTest, NearestTopicWins) {
  // t (fresh) <- a <- b (fetched with topic "tb") <- c <- d
  std::vector<d2ad::ESDoc> msgs{Msg("t", ""), Msg("a", "t"), Msg("b", "a", "tb"), Msg("c", "b"),
                                Msg("d", "c")};
  std::vector<size_t> order = Identity(msgs.size());
  do {
    Outcome o = Propagate(msgs, order);
    EXPECT_EQ(o.topics["a"], o.fresh["t"]);
    EXPECT_EQ(o.topics["b"], "tb");
    EXPECT_EQ(o.topics["c"], "tb");
    EXPECT_EQ(o.topics["d"], "tb");
    // Both c and d depend on b, yet its line may be logged just once in any of the 120 orders.
    EXPECT_EQ(CountLines(o.log, "Message b with topicid tb added to the updates list"), 1);
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST(PropagateTest, BrokenChainsAreWrittenBackAsFetched) {
  struct Case {
    const char* name;
    std::vector<d2ad::ESDoc> msgs;
    std::string warning;
    // One warning is expected for the whole case, not one per reply: r1, r2 and r3 all hang on the
    // missing parent but share a single line.
    int warnings;
  } cases[] = {
      {"missing link",
       {Msg("r1", "gone"), Msg("r2", "r1"), Msg("r3", "r2")},
       "Message gone not found!",
       1},
      {"loop", {Msg("a", "b"), Msg("b", "a"), Msg("c", "a")}, "Max depth is reached!", 1},
      {"self loop", {Msg("a", "a")}, "Max depth is reached!", 1},
  };
  for (const auto& c : cases) {
    std::vector<size_t> order = Identity(c.msgs.size());
    do {
      Outcome o = Propagate(c.msgs, order);
      ASSERT_EQ(o.topics.size(), c.msgs.size()) << c.name;
      for (const auto& m : c.msgs) EXPECT_EQ(o.topics[m.MsgID], "") << c.name << " " << m.MsgID;
      EXPECT_EQ(CountLines(o.log, c.warning), c.warnings) << c.name << o.log;
      // Unresolved messages all stay in Comments, unlike a resolved chain, which leaves its top
      // post alone.
      EXPECT_EQ(o.comments, c.msgs.size()) << c.name;
    } while (std::next_permutation(order.begin(), order.end()));
  }
}

TEST(PropagateTest, LogLinesOfAResolvedChain) {
  std::vector<d2ad::ESDoc> msgs{Msg("t", "", "T1"), Msg("r1", "t")};
  Outcome o = Propagate(msgs, {0, 1});
  EXPECT_NE(o.log.find("msg=\"Message t with topicid T1 added to the updates list\""),
            std::string::npos)
      << o.log;
  EXPECT_NE(o.log.find("msg=\"Found topic id T1\""), std::string::npos) << o.log;
  // The doubled backslash matches a backslash and an n in the log, since the newline ending the
  // message is written escaped inside the quotes.
  EXPECT_NE(o.log.find("msg=\"Processing thread with topicid T1\\n\""), std::string::npos) << o.log;
}

TEST(PropagateTest, EmptyCommentsLogsNothing) {
  Outcome o = Propagate({}, {});
  EXPECT_EQ(o.log, "");
  EXPECT_TRUE(o.topics.empty());
}

TEST(PropagateTest, VeryLongChainNeedsNoDeepStack) {
  // A walk that recursed once per link would need about 100000 nested calls here.
  std::vector<d2ad::ESDoc> msgs = Chain(100000);
  std::vector<size_t> order = Identity(msgs.size());
  std::reverse(order.begin(), order.end());  // deepest first: one walk up the whole chain
  Outcome o = Propagate(msgs, order);
  EXPECT_EQ(o.topics["r99"], o.fresh["t"]);
  EXPECT_EQ(o.topics["r100"], "");
  EXPECT_EQ(o.topics["r100000"], "");
  EXPECT_EQ(o.topics.size(), msgs.size());
}

}  // namespace
}  // namespace threadlink

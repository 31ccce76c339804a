// The order of the write-back: which documents wait for the holders of the topics drawn in the
// run, and whole runs in which a holder's write fails, against an index stand-in.
#include "writeback/write_plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "d2ad/json.h"
#include "threads/container.h"
#include "filing/collect.h"
#include "threads/propagate.h"
#include "threads/rules.h"
#include "testing/fake_index.h"
#include "testing/http_server.h"
#include "testing/log_capture.h"
#include "testing/run_program.h"

namespace threadlink {
namespace {

using test_support::FakeIndex;
using test_support::HttpServer;
using test_support::ParseDoc;
using test_support::StoredDoc;

struct Msg {
  std::string id, repto;
  int day = 1;  // of January 2020
  std::string topic = "", subject = "s";
};

d2ad::ESDoc Doc(const Msg& m) {
  d2ad::ESDoc d;
  d.MsgID = m.id;
  d.Repto = m.repto;
  d.TopicID = m.topic;
  d.Echo = "E";
  d.Subg = m.subject;
  d.Date = "2020-01-" + std::string(m.day < 10 ? "0" : "") + std::to_string(m.day) + "T00:00:00Z";
  d.Message = "body of " + m.id;
  return d;
}

// Every case's messages in date order, and where each one's document goes: "1" with the holders
// (or needing none), "2" once they are written, "-" not written back.
struct PlanCase {
  std::string name;
  ThreadRules::Switches rules;
  std::vector<Msg> msgs;
  std::map<std::string, std::string> rounds;
};

TEST(WritePlanTest, WhatWaitsForAHolder) {
  const std::string derived_l = ThreadRules::DerivedTopic("L");
  const PlanCase cases[] = {
      {"a thread given a fresh topic, and one that kept its own",
       {},
       {{"t", ""}, {"r1", "t"}, {"r2", "r1"}, {"k", "", 1, "kept"}, {"kr", "k"}, {"kt", "k", 1, "other"}},
       {{"t", "1"}, {"r1", "2"}, {"r2", "2"}, {"k", "1"}, {"kr", "1"}, {"kt", "1"}}},
      {"replies under a missing parent: the topic derived from its id waits for nothing",
       {true, false},
       {{"o1", "M"}, {"o2", "M"}, {"o3", "o1"}},
       {{"o1", "1"}, {"o2", "1"}, {"o3", "1"}}},
      {"without the rules, the same replies keep no topic",
       {},
       {{"o1", "M"}, {"o2", "o1"}},
       {{"o1", "1"}, {"o2", "1"}}},
      {"a loop: its oldest member holds the topic drawn for it",
       {true, false},
       {{"l2", "l1", 1}, {"l1", "l2", 2}, {"lt", "l1", 3}},
       {{"l2", "1"}, {"l1", "2"}, {"lt", "2"}}},
      {"a top post joined by its subject waits for the one it joins",
       {false, true},
       {{"q", "", 1, "", "Word"}, {"p", "", 2, "", "Re: word"}, {"pr", "p", 3}, {"z", "", 4, "", "Re: other"}},
       {{"q", "1"}, {"p", "2"}, {"pr", "2"}, {"z", "1"}}},
      {"a late parent takes the topic its replies were given under its placeholder",
       {true, false},
       {{"L", "", 1}, {"lr", "L", 2, derived_l}, {"lrr", "lr", 3}},
       {{"L", "1"}, {"lr", "1"}, {"lrr", "1"}}},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto con = newContainer();
    if (c.rules.ghosts || c.rules.subjects) con->Rules = std::make_unique<ThreadRules>(c.rules);
    for (const Msg& m : c.msgs) fileHit(*con, d2ad::Hit{"dide", "post", m.id, 0, Doc(m), "", true});
    ::testing::internal::CaptureStderr();
    if (con->Rules) con->Rules->Prepare(*con);
    processComments(*con);
    ::testing::internal::GetCapturedStderr();
    const WritePlan plan(*con);
    std::map<std::string, std::string> rounds;
    for (const Msg& m : c.msgs) rounds[m.id] = "-";
    size_t second = 0, written = 0;
    ASSERT_TRUE(ForEachToUpdate(*con, [&](const FiledDoc& doc, std::string_view) {
                  const bool waits = plan.RoundOf(doc.node) == WritePlan::Round::kSecond;
                  rounds[std::string(doc.id)] = waits ? "2" : "1";
                  second += waits;
                  ++written;
                  return platform::Status::OK();
                }).ok());
    EXPECT_EQ(rounds, c.rounds);
    EXPECT_EQ(plan.documents(), written);
    EXPECT_EQ(plan.waiting(), second);
  }
}

TEST(WritePlanTest, TheTopicAWaitingDocumentGoesWith) {
  auto con = newContainer();
  for (const Msg& m : std::vector<Msg>{{"a", ""}, {"ar", "a"}, {"b", ""}, {"br", "b"}, {"c", ""}, {"cr", "c"}}) {
    fileHit(*con, d2ad::Hit{"dide", "post", m.id, 0, Doc(m), "", true});
  }
  ::testing::internal::CaptureStderr();
  processComments(*con);
  ::testing::internal::GetCapturedStderr();
  Skeleton& sk = con->Messages;
  auto node = [&](const char* id) { return sk.Find(id); };
  auto topic = [&](const char* id) { return sk.at(node(id)).topic; };
  const std::string b_topic(sk.Topic(topic("b")));
  WritePlan plan(*con);
  // As drawn, until the first round says otherwise.
  EXPECT_EQ(plan.TopicFor(topic("a")), sk.Topic(topic("a")));
  // a was written with the topic another writer had given it meanwhile; b's write failed; c was
  // decided again into b's thread.
  plan.Moved(node("a"), "given-by-another");
  plan.Failed(node("b"));
  plan.Moved(node("c"), b_topic);
  plan.Failed(node("ar"));  // a document that holds no drawn topic changes nothing
  EXPECT_EQ(plan.TopicFor(topic("a")), "given-by-another");
  EXPECT_EQ(plan.TopicFor(topic("b")), std::nullopt);
  EXPECT_EQ(plan.TopicFor(topic("c")), std::nullopt);  // it follows b's thread, which waits
  // Moved back to the topic drawn for it: as drawn.
  plan.Moved(node("a"), std::string(sk.Topic(topic("a"))));
  EXPECT_EQ(plan.TopicFor(topic("a")), sk.Topic(topic("a")));
  EXPECT_FALSE(plan.Waits(node("a"), topic("a")));
  EXPECT_TRUE(plan.Waits(node("ar"), topic("a")));
  EXPECT_FALSE(plan.Waits(node("ar"), Skeleton::kNoTopic));
}

// Whole runs against the stand-in.

std::vector<StoredDoc> Stored(const std::vector<Msg>& msgs) {
  std::vector<StoredDoc> out;
  for (const Msg& m : msgs) out.push_back({m.id, d2ad::ToJSON(Doc(m))});
  return out;
}

struct RefusedCase {
  std::string name;
  std::vector<std::string> args;
  std::vector<Msg> msgs;
  std::set<std::string> refused;    // entries the server refuses in the run
  std::set<std::string> unwritten;  // documents the run leaves as they were
  std::string closing;              // the run's last error line
};

// Every thread is written whole or not at all: a refused holder holds back what takes its topic,
// and the next run gives the whole thread one topic, as a run that met no refusal would.
TEST(WritePlanTest, ARefusedHolderHoldsBackWhatTakesItsTopic) {
  std::vector<Msg> small;
  for (int i = 0; i < 20; ++i) {
    small.push_back({"m" + std::to_string(i), i % 5 == 0 ? "" : "m" + std::to_string(i - i % 5), 1 + i});
  }
  const std::vector<Msg> rules = {
      {"l2", "l1", 1}, {"l1", "l2", 2}, {"lt", "l1", 3},                    // a loop and its tail
      {"q", "", 1, "", "Word"}, {"p", "", 2, "", "Re: word"}, {"pr", "p", 3},  // a subject join
      {"o1", "M", 2}, {"o2", "o1", 3},                                      // a missing parent
      {"t", "", 4}, {"tr", "t", 5},
  };
  const std::string held = " of them held back: they take a topic drawn in this run for a message "
                           "whose write failed, so that the next run gives their whole thread one topic)";
  const RefusedCase cases[] = {
      {"a top post", {}, small, {"m5"}, {"m5", "m6", "m7", "m8", "m9"},
       "Run incomplete: 5 of 20 documents failed to be written (4" + held},
      {"a top post, four workers", {"-workers", "4", "-step", "3"}, small, {"m5"},
       {"m5", "m6", "m7", "m8", "m9"},
       "Run incomplete: 5 of 20 documents failed to be written (4" + held},
      {"a reply: nothing waits for it", {}, small, {"m6"}, {"m6"},
       "Run incomplete: 1 of 20 documents failed to be written"},
      {"a loop's top", {"-ghosts"}, rules, {"l2"}, {"l2", "l1", "lt"},
       "Run incomplete: 3 of 10 documents failed to be written (2" + held},
      {"a top post that another joins by subject", {"-subjects"}, rules, {"q"}, {"q", "p", "pr"},
       "Run incomplete: 3 of 10 documents failed to be written (2" + held},
      {"a reply under a missing parent: its topic is derived, nothing waits", {"-ghosts"}, rules,
       {"o1"}, {"o1"}, "Run incomplete: 1 of 10 documents failed to be written"},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<StoredDoc> docs = Stored(c.msgs);
    // The threads of a run that meets no refusal.
    FakeIndex twin(docs);
    {
      HttpServer server(twin.Handler());
      std::vector<std::string> args{"-es", server.url()};
      args.insert(args.end(), c.args.begin(), c.args.end());
      ASSERT_EQ(test_support::RunProgram(THREADLINK_BIN, args).status, 0);
    }
    FakeIndex fake(docs);
    HttpServer server(fake.Handler());
    std::vector<std::string> args{"-es", server.url()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    fake.refuse = c.refused;
    std::map<std::string, int64_t> versions;
    for (const StoredDoc& d : docs) versions[d.id] = fake.SeqNo(d.id);
    const auto run = test_support::RunProgram(THREADLINK_BIN, args);
    EXPECT_EQ(run.status, 3) << run.log;
    const auto errors = test_support::MessagesAt(run.log, "error");
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back(), c.closing);
    // What was held back or refused stands as it was read; everything else is written.
    const auto stored = fake.Stored();
    for (const StoredDoc& d : docs) {
      const bool unwritten = c.unwritten.count(d.id) != 0;
      EXPECT_EQ(fake.SeqNo(d.id) == versions.at(d.id), unwritten) << d.id;
      if (unwritten) {
        EXPECT_EQ(stored.at(d.id), d.source) << d.id;
      }
    }
    fake.refuse.clear();
    const auto again = test_support::RunProgram(THREADLINK_BIN, args);
    EXPECT_EQ(again.status, 0) << again.log;
    EXPECT_EQ(test_support::ThreadsOf(fake.Stored()), test_support::ThreadsOf(twin.Stored()));
  }
}

}  // namespace
}  // namespace threadlink

namespace threadlink {
namespace {

// A document read again in the first round that now takes a topic drawn for another message goes
// once that one is written, even when nothing else waits; if another writer changes it again
// then, it is read again once more.
TEST(WritePlanTest, AConflictThatNowWaitsIsWrittenAfterItsHolderAndSettled) {
  const std::vector<Msg> msgs = {{"t", "", 1}, {"k", "", 2, "kept"}, {"kr", "k", 3, "kept"}};
  const std::vector<StoredDoc> docs = Stored(msgs);
  FakeIndex fake(docs);
  fake.fault = [&](const std::string& kind, int n, const test_support::RecordedRequest&)
      -> std::optional<test_support::Reply> {
    if (kind == "bulk" && n <= 1) {
      Msg moved{"kr", "t", 3};
      moved.subject = "edit " + std::to_string(n);
      fake.Edit("kr", d2ad::ToJSON(Doc(moved)));
    }
    return std::nullopt;
  };
  HttpServer server(fake.Handler());
  const auto run = test_support::RunProgram(THREADLINK_BIN, {"-es", server.url()});
  ASSERT_EQ(run.status, 0) << run.log;
  EXPECT_EQ(fake.Count("bulk"), 3);  // the three documents; kr alone; kr alone again
  EXPECT_EQ(fake.Count("mget"), 2);
  const auto stored = fake.Stored();
  const d2ad::ESDoc kr = ParseDoc(stored.at("kr"));
  EXPECT_EQ(kr.Subg, "edit 1");
  EXPECT_EQ(kr.TopicID, ParseDoc(stored.at("t")).TopicID);
  EXPECT_EQ(kr.TopicID.size(), 36u);
  EXPECT_THAT(test_support::MessagesAt(run.log, "info"),
              ::testing::Contains("Version conflicts: 2 met (documents another writer changed or "
                                  "deleted after they were read); 1 documents written again as "
                                  "they now stand, 0 deleted meanwhile and left deleted"));
}

}  // namespace
}  // namespace threadlink

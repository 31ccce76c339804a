// -changes-only: only what a run changes is written back, and only what it may write is kept.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "d2ad/json.h"
#include "threads/container.h"
#include "filing/collect.h"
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

d2ad::ESDoc Msg(const std::string& id, const std::string& repto, const std::string& topic = "",
                int day = 1, const std::string& subject = "s") {
  d2ad::ESDoc d;
  d.MsgID = id;
  d.Repto = repto;
  d.TopicID = topic;
  d.Echo = "E";
  d.Subg = subject;
  d.Date = "2020-02-" + std::string(day < 10 ? "0" : "") + std::to_string(day) + "T00:00:00Z";
  d.Message = "body of " + id;
  return d;
}

StoredDoc Stored(const d2ad::ESDoc& d) { return {d.MsgID, d2ad::ToJSON(d)}; }

// The _ids of the entries of the bulk requests received, in order.
std::vector<std::string> Entries(const FakeIndex& fake) {
  std::vector<std::string> ids;
  for (const std::string& body : fake.BulkBodies()) {
    for (size_t at = body.find("\"_id\": "); at != std::string::npos; at = body.find("\"_id\": ", at + 1)) {
      d2ad::ESRes r;
      const size_t end = body.find(',', at);
      const size_t close = body.find(" }}", at);
      d2ad::ReadESRes("{\"_scroll_id\":" + body.substr(at + 7, std::min(end, close) - at - 7) + "}", &r);
      ids.push_back(r.ScrollID);
    }
  }
  return ids;
}

// The messages the log tells were added to the updates list, in order.
std::vector<std::string> UpdatesListed(const std::string& log) {
  std::vector<std::string> ids;
  for (const std::string& m : test_support::MessagesAt(log, "info")) {
    if (m.starts_with("Message ") && m.ends_with(" added to the updates list")) {
      ids.push_back(m.substr(8, m.find(" with topicid ") - 8));
    }
  }
  return ids;
}

test_support::ProgramRun RunTool(HttpServer& server, std::vector<std::string> args) {
  args.insert(args.begin(), {"-es", server.url()});
  return test_support::RunProgram(THREADLINK_BIN, args);
}

// Threads of every kind: fresh ones, a kept topic with replies that hold it and one that does
// not yet, a reply under a missing parent.
std::vector<StoredDoc> Archive() {
  std::vector<StoredDoc> docs;
  for (const auto& d : test_support::SmallThreads(10)) docs.push_back(d);
  for (const auto& d : {Msg("k0", "", "kept"), Msg("k1", "k0", "kept"), Msg("k2", "k0"), Msg("k3", "k2"),
                        Msg("o1", "missing")}) {
    docs.push_back(Stored(d));
  }
  return docs;
}

TEST(ChangesOnlyTest, WritesWhatChangesAndARepeatRunNothing) {
  const auto docs = Archive();
  FakeIndex twin(docs);
  {
    HttpServer server(twin.Handler());
    ASSERT_EQ(RunTool(server, {}).status, 0);
  }
  FakeIndex fake(docs);
  fake.search_stored = true;
  HttpServer server(fake.Handler());
  const auto first = RunTool(server, {"-changes-only"});
  ASSERT_EQ(first.status, 0) << first.log;
  EXPECT_THAT(first.log, ::testing::Not(::testing::HasSubstr("refreshed")));
  EXPECT_THAT(first.log, ::testing::Not(::testing::HasSubstr("level=error")));
  // The top posts with their fresh topics first, then what takes them, and the reply that takes a
  // topic already stored; never a document whose topic stays, nor the empty closing batch.
  const std::vector<std::string> want = {"m0", "m5", "k2", "k3", "m1", "m2", "m3", "m4",
                                         "m6", "m7", "m8", "m9"};
  EXPECT_EQ(Entries(fake), want);
  EXPECT_EQ(fake.Count("bulk"), 2);
  EXPECT_EQ(test_support::ThreadsOf(fake.Stored()), test_support::ThreadsOf(twin.Stored()));
  // The index is refreshed before the count and the pages.
  const auto reqs = server.requests();
  ASSERT_GE(reqs.size(), 4u);
  EXPECT_EQ(reqs[2].method + " " + reqs[2].target, "POST /dide/_refresh");
  EXPECT_EQ(reqs[3].target, "/dide/_stats");
  EXPECT_THAT(test_support::MessagesAt(first.log, "info"), ::testing::Contains("To update size 12"));
  // Of the messages holding a topic when the replies take theirs, only those written back are
  // told of: the two fresh top posts, not the two that keep the topic stored.
  EXPECT_EQ(UpdatesListed(first.log), (std::vector<std::string>{"m0", "m5"}));

  // A repeat run reads, and sends nothing.
  const auto stored = fake.Stored();
  const auto again = RunTool(server, {"-changes-only"});
  ASSERT_EQ(again.status, 0) << again.log;
  EXPECT_EQ(fake.Count("bulk"), 2);
  EXPECT_EQ(fake.Stored(), stored);
  EXPECT_THAT(test_support::MessagesAt(again.log, "info"), ::testing::Contains("To update size 0"));
  EXPECT_EQ(UpdatesListed(again.log), std::vector<std::string>{});

  // New mail: a reply deep in an old thread, a new thread; what they take and only that.
  fake.Edit("n1", d2ad::ToJSON(Msg("n1", "m4", "", 3)));
  fake.Edit("n2", d2ad::ToJSON(Msg("n2", "", "", 3)));
  fake.Edit("n3", d2ad::ToJSON(Msg("n3", "n2", "", 3)));
  fake.Edit("n4", d2ad::ToJSON(Msg("n4", "k3", "", 3)));
  const auto dry = RunTool(server, {"-changes-only", "-dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.log;
  EXPECT_EQ(test_support::MessagesAt(dry.log, "info").back(),
            "Dry run: nothing was written. A run would give 1 fresh topics, hand topics down to 3 "
            "replies and write 4 documents");
  const auto late = RunTool(server, {"-changes-only"});
  ASSERT_EQ(late.status, 0) << late.log;
  const auto entries = Entries(fake);
  EXPECT_EQ(std::set<std::string>(entries.begin() + 12, entries.end()),
            (std::set<std::string>{"n1", "n2", "n3", "n4"}));
  EXPECT_EQ(entries.size(), 16u);
  const auto now = fake.Stored();
  EXPECT_EQ(ParseDoc(now.at("n1")).TopicID, ParseDoc(now.at("m0")).TopicID);
  EXPECT_EQ(ParseDoc(now.at("n3")).TopicID, ParseDoc(now.at("n2")).TopicID);
  EXPECT_EQ(ParseDoc(now.at("n4")).TopicID, "kept");
}

// What another writer did meanwhile is read again and decided again: a document that now holds a
// topic is not written, one that still lacks one is. With -lean-read the pages bring only what decides
// threads, so each document written is fetched whole just before its batch goes: an edit before
// that fetch is met there (the document is never sent as it was read), one after it is refused
// by the server (409), as an edit is with whole pages.
TEST(ChangesOnlyTest, AConflictIsWrittenOnlyWhenItsTopicStillChanges) {
  struct Case {
    const char* when;
    std::vector<std::string> args;
    int bulk;           // the edit comes as this bulk request arrives: 0, the holders' round
    int mgets;          // multi-get requests: reading again, and with -lean-read fetching whole
    size_t m6_entries;  // then m6 and m7 are sent this often
    size_t m7_entries;
  };
  for (const Case& c : {Case{"whole pages", {"-changes-only"}, 0, 1, 1, 2},
                        Case{"lean, before the fetch", {"-changes-only", "-lean-read"}, 0, 3, 0, 1},
                        Case{"lean, after the fetch", {"-changes-only", "-lean-read"}, 1, 3, 1, 2}}) {
    SCOPED_TRACE(c.when);
    const auto docs = Archive();
    FakeIndex fake(docs);
    fake.fault = [&](const std::string& kind, int n, const test_support::RecordedRequest&)
        -> std::optional<test_support::Reply> {
      if (kind == "bulk" && n == c.bulk) {
        fake.Edit("m6", d2ad::ToJSON(Msg("m6", "m5", "given-by-another")));
        fake.Edit("m7", d2ad::ToJSON(Msg("m7", "m5", "", 1, "edited")));
      }
      return std::nullopt;
    };
    HttpServer server(fake.Handler());
    const auto run = RunTool(server, c.args);
    ASSERT_EQ(run.status, 0) << run.log;
    // The two edited documents read again (with -lean-read, after each round's batch was fetched whole).
    EXPECT_EQ(fake.Count("mget"), c.mgets);
    const auto entries = Entries(fake);
    EXPECT_EQ(static_cast<size_t>(std::count(entries.begin(), entries.end(), "m6")), c.m6_entries);
    EXPECT_EQ(static_cast<size_t>(std::count(entries.begin(), entries.end(), "m7")), c.m7_entries);
    const auto stored = fake.Stored();
    EXPECT_EQ(ParseDoc(stored.at("m6")).TopicID, "given-by-another");
    EXPECT_EQ(ParseDoc(stored.at("m7")).Subg, "edited");
    EXPECT_EQ(ParseDoc(stored.at("m7")).TopicID, ParseDoc(stored.at("m5")).TopicID);
    EXPECT_THAT(test_support::MessagesAt(run.log, "info"),
                ::testing::Contains("Version conflicts: 2 met (documents another writer changed or "
                                    "deleted after they were read); 2 documents written again as "
                                    "they now stand, 0 deleted meanwhile and left deleted"));
  }
}

// Under -ghosts a late parent takes its replies from their placeholder's topic: those are kept for
// the write-back, every other topic holder is not.
TEST(ChangesOnlyTest, OnlyWhatMayChangeIsKept) {
  struct Case {
    std::string name;
    bool ghosts;
    d2ad::ESDoc doc;
    bool kept;
  } cases[] = {
      {"no topic", false, Msg("a", "p"), true},
      {"a topic", false, Msg("a", "p", "11111111-2222-4333-8444-555555555555"), false},
      {"a topic that may be a placeholder's, without the rules", false,
       Msg("a", "p", ThreadRules::DerivedTopic("p")), false},
      {"a placeholder's topic, with them", true, Msg("a", "p", ThreadRules::DerivedTopic("p")), true},
      {"a fresh topic, with them", true, Msg("a", "p", "11111111-2222-4333-8444-555555555555"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto con = newContainer();
    con->ChangesOnly = true;
    if (c.ghosts) con->Rules = std::make_unique<ThreadRules>(ThreadRules::Switches{true, false});
    fileHit(*con, d2ad::Hit{"dide", "post", "a", 0, c.doc, "", true});
    EXPECT_EQ(con->Documents->records(), c.kept ? 1u : 0u);
  }
}

// A late parent and a subject join over four workers give the threads of a default run.
TEST(ChangesOnlyTest, TheRulesOverWorkersDecideAsADefaultRun) {
  std::vector<StoredDoc> docs;
  for (const auto& d : {Msg("L", "", "", 2), Msg("r1", "L", ThreadRules::DerivedTopic("L"), 1),
                        Msg("r2", "r1", ThreadRules::DerivedTopic("L"), 1), Msg("q", "", "", 1, "Word"),
                        Msg("p", "", "", 2, "Re: word"), Msg("pr", "p", "", 3), Msg("l1", "l2", "", 1),
                        Msg("l2", "l1", "", 2), Msg("o", "gone", "", 3), Msg("t", "", "t1", 4),
                        Msg("tr", "t", "t1", 5)}) {
    docs.push_back(Stored(d));
  }
  const std::vector<std::string> args = {"-workers", "4", "-step", "2", "-ghosts", "-subjects"};
  FakeIndex twin(docs);
  {
    HttpServer server(twin.Handler());
    ASSERT_EQ(RunTool(server, args).status, 0);
  }
  FakeIndex fake(docs);
  fake.search_stored = true;
  HttpServer server(fake.Handler());
  std::vector<std::string> changes = args;
  changes.push_back("-changes-only");
  const auto run = RunTool(server, changes);
  ASSERT_EQ(run.status, 0) << run.log;
  EXPECT_EQ(test_support::ThreadsOf(fake.Stored()), test_support::ThreadsOf(twin.Stored()));
  const auto entries = Entries(fake);
  EXPECT_EQ(std::set<std::string>(entries.begin(), entries.end()),
            (std::set<std::string>{"L", "q", "p", "pr", "l1", "l2", "o"}));
  EXPECT_EQ(entries.size(), 7u);
  const auto again = RunTool(server, changes);
  ASSERT_EQ(again.status, 0) << again.log;
  EXPECT_EQ(Entries(fake).size(), 7u);
}

}  // namespace
}  // namespace threadlink

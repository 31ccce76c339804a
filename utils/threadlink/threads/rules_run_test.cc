// Whole runs with -ghosts and -subjects over small archives against an index stand-in: a full
// run, the same with four workers, a run over a window of dates once late messages have arrived,
// and a second run that changes no topic.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "d2ad/json.h"
#include "threads/rules.h"
#include "testing/fake_index.h"
#include "testing/http_server.h"
#include "testing/run_program.h"

namespace threadlink {
namespace {

using test_support::FakeIndex;
using test_support::HttpServer;
using test_support::ParseDoc;
using test_support::StoredDoc;

struct Msg {
  std::string id, repto;
  int day;  // of January 2020
  std::string echo = "E", subject = "s", topic = "";
};

StoredDoc Doc(const Msg& m) {
  d2ad::ESDoc d;
  d.MsgID = m.id;
  d.Repto = m.repto;
  d.Date = "2020-01-" + std::string(m.day < 10 ? "0" : "") + std::to_string(m.day) + "T00:00:00Z";
  d.Echo = m.echo;
  d.Subg = m.subject;
  d.TopicID = m.topic;
  d.Misplaced = m.id == "a3" ? "yes" : "";
  return {m.id, d2ad::ToJSON(d)};
}

// In date order.
std::vector<StoredDoc> Docs(std::vector<Msg> msgs) {
  std::stable_sort(msgs.begin(), msgs.end(), [](const Msg& a, const Msg& b) { return a.day < b.day; });
  std::vector<StoredDoc> out;
  for (const Msg& m : msgs) out.push_back(Doc(m));
  return out;
}

// The archive, its scenarios side by side.
std::vector<Msg> Archive() {
  std::vector<Msg> a = {
      // A missing parent X with siblings and a grandchild (marked misplaced, which stays).
      {"a1", "X", 2}, {"a2", "X", 3}, {"a3", "a1", 4},
      // A second missing parent.
      {"b1", "Y", 2},
      // A loop of two with a tail, and a loop of three.
      {"l1", "l2", 3}, {"l2", "l1", 5}, {"lt", "l2", 6},
      {"m1", "m3", 4}, {"m2", "m1", 2}, {"m3", "m2", 7},
      // A kept topic under a placeholder.
      {"k1", "Z", 2, "E", "s", "kept-topic"}, {"k2", "k1", 3},
      // Replies waiting for parents that arrive late: P (a reply to t) and Q (a top post).
      {"t", "", 1}, {"pr", "P", 2}, {"pr2", "pr", 3}, {"qr", "Q", 2},
      // Subjects.
      {"h", "", 1, "E", "Hello world"},
      {"h1", "", 2, "E", "Re: Hello world"},
      {"h2", "", 3, "E", "RE: hello  WORLD"},
      {"h3", "", 4, "E", "Re^2: Hello world"},
      {"h4", "", 5, "E", "Fwd: Hello world"},
      {"hf", "", 6, "F", "Re: Hello world"},
      {"hn", "", 7, "E", "Hello world"},
  };
  // A chain of 105 links under a placeholder W.
  for (int i = 1; i <= 105; ++i) a.push_back({"c" + std::to_string(i), i == 1 ? "W" : "c" + std::to_string(i - 1), 8});
  return a;
}

// The messages that arrive late, all dated at or after January 20th.
std::vector<Msg> Late() {
  return {
      {"P", "t", 20},                          // a late parent arriving as a reply
      {"Q", "", 20},                           // ... and as a top post
      {"a4", "X", 21},                         // one more reply under a placeholder
      {"h5", "", 22, "E", "Re: hello world"},  // a subject-only reply, 15 days after hn
      {"g", "", 22, "G", "Greetings"},
  };
}

std::map<std::string, d2ad::ESDoc> Stored(const FakeIndex& fake) {
  std::map<std::string, d2ad::ESDoc> out;
  for (const auto& [id, json] : fake.Stored()) out[id] = ParseDoc(json);
  return out;
}

// What the rules give the archive (and, with late, the late messages).
void ExpectThreads(const std::map<std::string, d2ad::ESDoc>& s, bool late, const std::string& how) {
  auto topic = [&](const std::string& id) { return s.at(id).TopicID; };
  const std::string dx = ThreadRules::DerivedTopic("X");
  for (const char* id : {"a1", "a2", "a3"}) EXPECT_EQ(topic(id), dx) << how << " " << id;
  EXPECT_EQ(s.at("a3").Misplaced, "yes") << how;
  EXPECT_EQ(topic("b1"), ThreadRules::DerivedTopic("Y")) << how;
  EXPECT_EQ(topic("l1").size(), 36u) << how;
  EXPECT_EQ(topic("l2"), topic("l1")) << how;
  EXPECT_EQ(topic("lt"), topic("l1")) << how;
  EXPECT_EQ(topic("m1").size(), 36u) << how;
  EXPECT_EQ(topic("m2"), topic("m1")) << how;
  EXPECT_EQ(topic("m3"), topic("m1")) << how;
  EXPECT_NE(topic("m1"), topic("l1")) << how;
  EXPECT_EQ(topic("k1"), "kept-topic") << how;
  EXPECT_EQ(topic("k2"), "kept-topic") << how;
  EXPECT_EQ(topic("c1"), ThreadRules::DerivedTopic("W")) << how;
  EXPECT_EQ(topic("c99"), ThreadRules::DerivedTopic("W")) << how;
  if (!late) {
    EXPECT_EQ(topic("c100"), "") << how;  // (a run after it goes on down the chain)
  }
  for (const char* id : {"h1", "h2", "h3", "h4"}) EXPECT_EQ(topic(id), topic("h")) << how << " " << id;
  EXPECT_NE(topic("hf"), topic("h")) << how;
  EXPECT_NE(topic("hn"), topic("h")) << how;
  if (!late) {
    EXPECT_EQ(topic("pr"), ThreadRules::DerivedTopic("P")) << how;
    EXPECT_EQ(topic("pr2"), ThreadRules::DerivedTopic("P")) << how;
    EXPECT_EQ(topic("qr"), ThreadRules::DerivedTopic("Q")) << how;
    return;
  }
  EXPECT_EQ(topic("P"), topic("t")) << how;
  EXPECT_EQ(topic("pr"), topic("t")) << how;
  EXPECT_EQ(topic("pr2"), topic("t")) << how;
  EXPECT_EQ(topic("Q"), ThreadRules::DerivedTopic("Q")) << how;
  EXPECT_EQ(topic("qr"), ThreadRules::DerivedTopic("Q")) << how;
  EXPECT_EQ(topic("a4"), dx) << how;
  EXPECT_EQ(topic("h5"), topic("hn")) << how;  // the latest earlier "Hello world" of E
  EXPECT_EQ(topic("g").size(), 36u) << how;
}

// A mapping with the keyword sub-fields that lookups need.
void WithKeywords(FakeIndex& fake) {
  fake.fault = [](const std::string& kind, int, const test_support::RecordedRequest&)
      -> std::optional<test_support::Reply> {
    if (kind != "mapping") return std::nullopt;
    std::string props;
    for (const char* f : {"msgid", "repto", "topicid", "echo", "subg"}) {
      props += std::string(props.empty() ? "" : ",") + "\"" + f +
               R"(":{"type":"text","fields":{"keyword":{"type":"keyword","ignore_above":256}}})";
    }
    return test_support::Reply{
        200, R"({"dide":{"mappings":{"post":{"properties":{"date":{"type":"date"},)" + props + "}}}}}"};
  };
}

test_support::ProgramRun RunWithRules(HttpServer& server, std::vector<std::string> args) {
  std::vector<std::string> all{"-es", server.url(), "-step", "7", "-ghosts", "-subjects"};
  all.insert(all.end(), args.begin(), args.end());
  return test_support::RunProgram(THREADLINK_BIN, all);
}

TEST(RulesRunTest, FullRunsWindowsAndWorkersGiveTheSameThreads) {
  // A full run, one with four workers; each run again changes no topic.
  std::map<std::string, d2ad::ESDoc> after_full;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"-workers", "4"}}) {
    const std::string how = args.empty() ? "full run" : "four workers";
    FakeIndex fake(Docs(Archive()));
    HttpServer server(fake.Handler());
    auto run = RunWithRules(server, args);
    ASSERT_EQ(run.status, 0) << run.log;
    EXPECT_NE(run.log.find("Threads beyond reply links: 5 threads made under placeholders of "
                           "missing parents, 2 loops cut, 0 replies moved from a placeholder to "
                           "their late parent's thread, 4 top posts joined a thread by subject"),
              std::string::npos)
        << run.log;
    const auto first = Stored(fake);
    ExpectThreads(first, false, how);

    FakeIndex again(Docs([&] {
      std::vector<Msg> msgs = Archive();
      for (Msg& m : msgs) m.topic = first.at(m.id).TopicID;
      return msgs;
    }()));
    HttpServer server2(again.Handler());
    auto second = RunWithRules(server2, args);
    ASSERT_EQ(second.status, 0) << second.log;
    for (const auto& [id, d] : Stored(again)) {
      // Past the limit of links the chain goes on from the last message that took the topic, as
      // under any top post: c100 and below are not the rules' to settle.
      if (id.starts_with("c1") && id.size() == 4) continue;
      EXPECT_EQ(d.TopicID, first.at(id).TopicID) << how << " again: " << id;
    }
    if (args.empty()) after_full = first;
  }

  // The late messages arrive; a full run and a run over their window give the same threads.
  std::vector<Msg> now = Archive();
  for (Msg& m : now) m.topic = after_full.at(m.id).TopicID;
  for (const Msg& m : Late()) now.push_back(m);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"-since", "2020-01-20"},
        std::vector<std::string>{"-since", "2020-01-20", "-workers", "4"}}) {
    const std::string how = args.empty() ? "full run after the late messages" : "window";
    FakeIndex fake(Docs(now));
    WithKeywords(fake);
    HttpServer server(fake.Handler());
    auto run = RunWithRules(server, args);
    ASSERT_EQ(run.status, 0) << run.log;
    ExpectThreads(Stored(fake), true, how + " " + ::testing::PrintToString(args));
  }
}

// A dry run decides as a run does and writes nothing; its closing line counts what the rules
// gave: fresh topics for the top posts and the loops, but none for the subject joins.
TEST(RulesRunTest, DryRunWritesNothing) {
  FakeIndex fake(Docs(Archive()));
  HttpServer server(fake.Handler());
  auto run = RunWithRules(server, {"-dry-run"});
  ASSERT_EQ(run.status, 0) << run.log;
  EXPECT_EQ(fake.Count("bulk"), 0);
  // Top posts without a topic: t, h, hf, hn (h1 to h4 join h's thread); two loops cut.
  EXPECT_NE(run.log.find("A run would give 6 fresh topics"), std::string::npos) << run.log;
  EXPECT_NE(run.log.find("4 top posts joined a thread by subject"), std::string::npos);
}

// A window whose joiners are of two kinds: w, a top post of the window, and jp, a top post
// outside it that the parents' lookup files (the parent of the window's reply r), without a
// topic. Each joins the thread of the earlier top post of its subject, which only the -subjects
// searches find: p for w, o for jp.
std::vector<Msg> JoinersArchive() {
  return {
      {"o", "", 2, "E", "Plans", "topic-o"},
      {"p", "", 5, "E", "Other plans", "topic-p"},
      {"jp", "", 10, "E", "Re: Plans"},
      {"r", "jp", 21, "E", "Re: Plans"},
      {"w", "", 22, "E", "Re: Other plans"},
  };
}

void ExpectJoined(const std::map<std::string, d2ad::ESDoc>& s, const std::string& how) {
  EXPECT_EQ(s.at("jp").TopicID, "topic-o") << how;
  EXPECT_EQ(s.at("r").TopicID, "topic-o") << how;
  EXPECT_EQ(s.at("w").TopicID, "topic-p") << how;
}

// The -subjects searches of a run's requests: those sent in one page, and those read as scrolls.
struct SubjectRequests {
  int pages = 0, scrolls = 0;
};
SubjectRequests SubjectSearchesSent(const HttpServer& server) {
  SubjectRequests out;
  for (const auto& req : server.requests()) {
    if (req.body.find("\"echo.keyword\"") == std::string::npos) continue;
    ++(req.target.find("scroll=1m") != std::string::npos ? out.scrolls : out.pages);
  }
  return out;
}

TEST(RulesRunTest, AJoinerThatALookupFilesIsAskedForAsTheWindowsAre) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"-since", "2020-01-20"},
        std::vector<std::string>{"-since", "2020-01-20", "-workers", "4"},
        std::vector<std::string>{"-since", "2020-01-20", "-workers", "2", "-dry-run"}}) {
    const std::string how = ::testing::PrintToString(args);
    FakeIndex fake(Docs(JoinersArchive()));
    WithKeywords(fake);
    HttpServer server(fake.Handler());
    auto run = RunWithRules(server, args);
    ASSERT_EQ(run.status, 0) << how << run.log;
    EXPECT_THAT(run.log, ::testing::HasSubstr("2 top posts joined a thread by subject")) << how;
    if (args.empty()) {
      ExpectJoined(Stored(fake), how);
      continue;
    }
    EXPECT_THAT(run.log, ::testing::HasSubstr("Looked up 1 parents outside the window: 1 found")) << how;
    // w's reach finds p (and w), jp's finds o (and jp, filed already).
    EXPECT_THAT(run.log, ::testing::HasSubstr("Looked up the top posts that 2 top posts of the window may "
                                              "join by subject: 2 found outside the window"))
        << how;
    // Each search in one page, none read as a scroll: the answers fit.
    const SubjectRequests sent = SubjectSearchesSent(server);
    EXPECT_GE(sent.pages, 1) << how;
    EXPECT_EQ(sent.scrolls, 0) << how;
    if (std::find(args.begin(), args.end(), "-dry-run") != args.end()) {
      EXPECT_EQ(fake.Count("bulk"), 0) << how;
      continue;
    }
    ExpectJoined(Stored(fake), how);
  }
}

// A subject search whose answer holds fewer hits than match is read again as a scroll, from its
// first page: the threads are those of answers that fit.
TEST(RulesRunTest, ASubjectSearchBeyondItsPageIsReadAsAScroll) {
  for (const char* workers : {"1", "4"}) {
    FakeIndex fake(Docs(JoinersArchive()));
    WithKeywords(fake);
    const auto mapping = fake.fault;
    fake.fault = [mapping](const std::string& kind, int n, const test_support::RecordedRequest& req)
        -> std::optional<test_support::Reply> {
      if (kind == "lookup" && req.body.find("\"echo.keyword\"") != std::string::npos &&
          req.target.find("scroll=1m") == std::string::npos) {
        // Two of the hits, and a total of three: the page is not all.
        return test_support::Reply{
            200, R"({"took":1,"timed_out":false,"_shards":{"total":1,"successful":1,"failed":0},)"
                 R"("hits":{"total":3,"max_score":null,"hits":[]}})"};
      }
      return mapping(kind, n, req);
    };
    HttpServer server(fake.Handler());
    auto run = RunWithRules(server, {"-since", "2020-01-20", "-workers", workers});
    ASSERT_EQ(run.status, 0) << workers << run.log;
    const SubjectRequests sent = SubjectSearchesSent(server);
    EXPECT_GE(sent.pages, 1) << workers;
    EXPECT_EQ(sent.scrolls, sent.pages) << workers;
    ExpectJoined(Stored(fake), workers);
  }
}

// Over several workers, the searches for the window's joiners go out while the lookups are under
// way, on the same connections: the parents' lookup is answered only once one has come (or after
// a few seconds, when none comes while it waits).
TEST(RulesRunTest, TheWindowsSubjectSearchesGoOutBesideTheLookups) {
  FakeIndex fake(Docs(JoinersArchive()));
  WithKeywords(fake);
  const auto mapping = fake.fault;
  std::mutex mu;
  std::condition_variable cv;
  bool searched = false, beside = false;
  fake.fault = [&](const std::string& kind, int n, const test_support::RecordedRequest& req)
      -> std::optional<test_support::Reply> {
    if (kind == "lookup" && req.body.find("\"echo.keyword\"") != std::string::npos) {
      std::lock_guard<std::mutex> lock(mu);
      searched = true;
      cv.notify_all();
    } else if (kind == "lookup" && req.body.find("\"msgid.keyword\"") != std::string::npos) {
      std::unique_lock<std::mutex> lock(mu);
      beside = cv.wait_for(lock, std::chrono::seconds(5), [&] { return searched; });
    }
    return mapping(kind, n, req);
  };
  HttpServer server(fake.Handler());
  auto run = RunWithRules(server, {"-since", "2020-01-20", "-workers", "4"});
  ASSERT_EQ(run.status, 0) << run.log;
  EXPECT_TRUE(beside);
  EXPECT_LE(server.connections(), 4);
  ExpectJoined(Stored(fake), "beside the lookups");
}

}  // namespace
}  // namespace threadlink

// A lean read (-lean-read): the pages bring only what decides threads, and the documents written are
// fetched whole just before their batch goes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
using test_support::StoredDoc;

test_support::ProgramRun RunTool(HttpServer& server, std::vector<std::string> args) {
  args.insert(args.begin(), {"-es", server.url()});
  return test_support::RunProgram(THREADLINK_BIN, args);
}

// A document as JSON, its topic left out, to compare what was written with what was read.
std::string WithoutTopic(const std::string& json) {
  d2ad::ESDoc d = ParseDoc(json);
  d.TopicID.clear();
  return d2ad::ToJSON(d);
}

std::string FirstSearchBody(const HttpServer& server) {
  for (const auto& r : server.requests()) {
    if (r.target.find("/_search?scroll=5m") != std::string::npos) return r.body;
  }
  return "";
}

TEST(CompletionTest, WhatIsWrittenIsFetchedWholeAndWrittenAsRead) {
  const auto docs = test_support::SmallThreads(20);
  FakeIndex fake(docs);
  HttpServer server(fake.Handler());
  const auto run = RunTool(server, {"-changes-only", "-lean-read"});
  ASSERT_EQ(run.status, 0) << run.log;
  EXPECT_THAT(FirstSearchBody(server),
              ::testing::HasSubstr(R"("_source": ["msgid", "repto", "topicid"])"));
  // The holders' round and the replies' round, each fetched whole once.
  EXPECT_EQ(fake.Count("mget"), 2);
  const auto stored = fake.Stored();
  for (const StoredDoc& d : docs) {
    ASSERT_TRUE(stored.count(d.id)) << d.id;
    EXPECT_FALSE(ParseDoc(stored.at(d.id)).TopicID.empty()) << d.id;
    EXPECT_EQ(WithoutTopic(stored.at(d.id)), WithoutTopic(d.source)) << d.id;
  }
  EXPECT_EQ(test_support::ThreadsOf(stored).size(), 4u);

  // A default run reads whole sources, as it always has.
  FakeIndex twin(docs);
  HttpServer twin_server(twin.Handler());
  ASSERT_EQ(RunTool(twin_server, {}).status, 0);
  EXPECT_THAT(FirstSearchBody(twin_server), ::testing::Not(::testing::HasSubstr("_source")));
  EXPECT_EQ(twin.Count("mget"), 0);
}

// What the fetch of the holders' round meets: a holder deleted since the reading is met as a
// version conflict and left deleted; a fetch that fails leaves the holders unwritten and holds
// back the replies that would take their topics, so that the next run gives each thread one.
TEST(CompletionTest, WhatTheFetchMeets) {
  struct Case {
    const char* what;
    bool refuse;  // the fetch is answered 500; otherwise m5 is deleted just before it
    int status;
    const char* line;  // a line of the log
  };
  for (const Case& c :
       {Case{"deleted", false, 0,
             "Version conflicts: 1 met (documents another writer changed or deleted after they were "
             "read); 0 documents written again as they now stand, 1 deleted meanwhile and left deleted"},
        Case{"refused", true, 3,
             "Run incomplete: 20 of 20 documents failed to be written (16 of them held back: they "
             "take a topic drawn in this run for a message whose write failed, so that the next run "
             "gives their whole thread one topic)"}}) {
    SCOPED_TRACE(c.what);
    const auto docs = test_support::SmallThreads(20);
    FakeIndex fake(docs);
    fake.fault = [&](const std::string& kind, int n, const test_support::RecordedRequest&)
        -> std::optional<test_support::Reply> {
      if (kind != "mget" || n != 0) return std::nullopt;
      if (c.refuse) return test_support::Reply{500, R"({"error":{"type":"x","reason":"down"},"status":500})"};
      fake.Delete("m5");
      return std::nullopt;
    };
    HttpServer server(fake.Handler());
    const auto run = RunTool(server, {"-changes-only", "-lean-read"});
    EXPECT_EQ(run.status, c.status) << run.log;
    EXPECT_THAT(test_support::MessagesAt(run.log, c.refuse ? "error" : "info"), ::testing::Contains(c.line));
    const auto stored = fake.Stored();
    if (c.refuse) {
      EXPECT_THAT(test_support::MessagesAt(run.log, "error"),
                  ::testing::Contains(::testing::StartsWith("Fetching 4 documents whole failed: ")));
      for (const auto& [id, json] : stored) EXPECT_EQ(ParseDoc(json).TopicID, "") << id;
      fake.fault = nullptr;
      ASSERT_EQ(RunTool(server, {"-changes-only", "-lean-read"}).status, 0);
      EXPECT_EQ(test_support::ThreadsOf(fake.Stored()).size(), 4u);
    } else {
      EXPECT_FALSE(stored.count("m5"));
      std::set<std::string> topics;
      for (int i = 6; i < 10; ++i) topics.insert(ParseDoc(stored.at("m" + std::to_string(i))).TopicID);
      EXPECT_EQ(topics.size(), 1u);
      EXPECT_NE(*topics.begin(), "");
    }
  }
}

// A field that holds no text is not among those the pages bring: the document fetched whole is
// found so, and gets its topic by a partial update, its other fields untouched.
TEST(CompletionTest, FieldsThatHoldNoTextAreFoundWhenFetchedWhole) {
  auto docs = test_support::SmallThreads(5);
  std::string& top = docs[0].source;
  const std::string text = "\"message\":\"text 0\"";
  ASSERT_NE(top.find(text), std::string::npos) << top;
  top.replace(top.find(text), text.size(), "\"message\":5");
  FakeIndex fake(docs);
  HttpServer server(fake.Handler());
  const auto run = RunTool(server, {"-changes-only", "-lean-read"});
  ASSERT_EQ(run.status, 0) << run.log;
  EXPECT_THAT(test_support::MessagesAt(run.log, "warning"),
              ::testing::Contains("Document m0 holds fields that are not text (its message (a number)): it gets "
                                  "its topic by a partial update, its other fields are not written"));
  ASSERT_FALSE(fake.BulkBodies().empty());
  EXPECT_THAT(fake.BulkBodies()[0], ::testing::HasSubstr("{ \"update\": "));
  const auto stored = fake.Stored();
  EXPECT_THAT(stored.at("m0"), ::testing::HasSubstr("\"message\":5"));
  EXPECT_EQ(test_support::ThreadsOf(stored).size(), 1u);
  EXPECT_NE(ParseDoc(stored.at("m4")).TopicID, "");
}

}  // namespace
}  // namespace threadlink

/*
 * Runs ESConf::AssignTopics against an HTTP server backed by a MessageIndex and judges it from
 * three sides: the lines it logs, the documents left in the index, and the counts of searches and
 * stores. A test seeds index_.docs or fixes search_reply, passes messages through Assign, then
 * compares the captured log and the index. The cases follow a reply up its repto chain to a topic,
 * a fresh topic, or a mark as misplaced. Log texts are compared literally, so rewording a message
 * in the code under test breaks these tests.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "d2ad/elastic.h"
#include "testing/log_capture.h"
#include "testing/message_index.h"

namespace d2ad {
namespace {

using test_support::CaptureLog;
using test_support::HttpServer;
using test_support::MessageIndex;
using test_support::LogLine;
using test_support::Reply;

// The defaults make a top post without a topic: an empty repto means no parent, an empty topic
// means none assigned yet.
ESDoc Msg(std::string id, std::string repto = "", std::string topic = "",
          std::string date = "2020") {
  ESDoc d;
  d.MsgID = std::move(id);
  d.Repto = std::move(repto);
  d.TopicID = std::move(topic);
  d.Date = std::move(date);
  d.Message = "text";
  return d;
}

// Keeps the log's order. With no level each line is kept, so positions in the result match
// positions in the log itself.
std::vector<std::string> Messages(const std::vector<LogLine>& log, const std::string& level = "") {
  std::vector<std::string> out;
  for (const auto& l : log) {
    if (level.empty() || l.level == level) out.push_back(l.msg);
  }
  return out;
}

class AssignTopicsTest : public ::testing::Test {
 protected:
  // The handler comes from index_, so index_ has to be constructed first; members are built in
  // declaration order, which is why it is declared above server_.
  AssignTopicsTest() : server_(index_.Handler()) {}
  ESConf es() const { return ESConf{server_.url(), "dide", "post"}; }
  // Also checks that the call returns OK, so tests that end with a misplaced reply show that this
  // is not reported as a failure. The check inside the lambda is non-fatal, so the log is returned
  // either way.
  std::vector<LogLine> Assign(std::vector<ESDoc> msgs) {
    return CaptureLog([&] { EXPECT_TRUE(es().AssignTopics(msgs).ok()); });
  }
  // Takes the id already escaped and only joins it on.
  std::string Url(const std::string& escaped) const {
    return server_.url() + "/dide/post/" + escaped;
  }

  MessageIndex index_;
  HttpServer server_;
};

TEST_F(AssignTopicsTest, EmptyListLogsTheBannerOnly) {
  auto log = Assign({});
  EXPECT_THAT(Messages(log), ::testing::ElementsAre("====\nTrying assign topics\n===="));
}

TEST_F(AssignTopicsTest, MessageWithATopicIsLeftAlone) {
  auto log = Assign({Msg("r", "p", "T")});
  EXPECT_THAT(Messages(log),
              ::testing::ElementsAre("====\nTrying assign topics\n====", "Working for r",
                                     "message r has already topicid T"));
  // Not even the parent "p" is looked up: a topic already present ends the work before any
  // request.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(AssignTopicsTest, TopPostWithoutATopicIsStoredOnceWithAFreshOne) {
  const ESDoc caller = Msg("t1");
  auto log = Assign({caller});
  ASSERT_EQ(index_.puts, 1);
  // The topic is generated, so the test can check only its length and then reuse the stored value
  // in the expected log lines.
  const std::string topic = index_.docs.at("t1").TopicID;
  ASSERT_EQ(topic.size(), 36u);
  EXPECT_THAT(Messages(log),
              ::testing::ElementsAre("====\nTrying assign topics\n====", "Working for t1",
                                     Url("t1"), "New topic " + topic + " for message t1 assigned",
                                     "message t1 has already topicid " + topic));
}

TEST(AssignTopicsFailureTest, FailedStoreOfATopPost) {
  // The test relies on nothing answering at this address, so the store of t1 fails. It needs no
  // fixture, as no index is involved.
  ESConf es{"http://127.0.0.1:1", "dide", "post"};
  auto log = CaptureLog([&] { es.AssignTopics({Msg("t1"), Msg("t2", "", "T")}); });
  auto msgs = Messages(log);
  // Fatal, because the checks below index into the log. The six lines are the banner, three for t1
  // (working, URL, error) and two for t2: the failed store ends t1 without a "New topic" line, and
  // the batch goes on.
  ASSERT_EQ(msgs.size(), 6u);
  EXPECT_EQ(msgs[2], "http://127.0.0.1:1/dide/post/t1");
  EXPECT_EQ(log[3].level, "error");
  EXPECT_THAT(msgs[3], ::testing::StartsWith("Put http://127.0.0.1:1/dide/post/t1: "));
  EXPECT_EQ(msgs[4], "Working for t2");
}

TEST_F(AssignTopicsTest, ReplyTakesItsParentsTopicInOneSearch) {
  index_.docs["p"] = Msg("p", "", "TP");
  auto log = Assign({Msg("r", "p")});
  EXPECT_EQ(index_.searches, 1);
  EXPECT_EQ(index_.docs.at("r").TopicID, "TP");
  auto msgs = Messages(log);
  EXPECT_THAT(msgs, ::testing::Contains("Repto p found in message r"));
  // The missing space after TP is part of the logged text.
  EXPECT_EQ(msgs.back(), "Topic TPfound for message r");
}

TEST_F(AssignTopicsTest, ParentNotInTheIndexMarksTheReplyMisplaced) {
  auto log = Assign({Msg("r", "gone")});
  auto errors = Messages(log, "error");
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_THAT(errors[0], ::testing::HasSubstr("\"hits\":{\"total\":0"));  // the raw answer
  EXPECT_EQ(errors[1], "MSGID gone not found ");
  EXPECT_EQ(errors[2], "Message r misplaced");
  EXPECT_EQ(index_.docs.at("r").Misplaced, "yes");
  // The reply is still stored, but with the mark in place of a topic.
  EXPECT_EQ(index_.docs.at("r").TopicID, "");
}

TEST_F(AssignTopicsTest, ParentIsATopPostWithoutATopic) {
  index_.docs["t"] = Msg("t");
  auto log = Assign({Msg("r", "t")});
  const std::string topic = index_.docs.at("t").TopicID;
  ASSERT_EQ(topic.size(), 36u);
  EXPECT_EQ(index_.docs.at("r").TopicID, topic);
  EXPECT_THAT(
      Messages(log, "warning"),
      ::testing::ElementsAre(topic, "Top message t found but it is doesn not have a topicID",
                             "Generated new topicID " + topic, "Update top message"));
  // The logged JSON has to equal the parent as stored, new topic included.
  EXPECT_THAT(Messages(log, "info"), ::testing::Contains(ToJSON(index_.docs.at("t"))));
}

// A top post whose fields are not all text gets its topic by a partial update, so that its
// other values stay as they are; one whose repto holds no text ends the chain.
TEST_F(AssignTopicsTest, ParentWithFieldsThatAreNotText) {
  // The fixed reply answers the search, so "t" never stands in index_.docs; the topic is therefore
  // read from the stored reply.
  index_.search_reply = Reply{
      200, R"({"hits":{"total":1,"hits":[{"_id":"t","_source":{"msgid":"t","subg":7,"tags":["x"]}}]}})"};
  auto log = Assign({Msg("r", "t")});
  const std::string topic = index_.docs.at("r").TopicID;
  ASSERT_EQ(topic.size(), 36u);
  std::vector<std::string> sent;
  // Method, target and body are joined so that one match covers the whole request.
  for (const auto& q : server_.requests()) sent.push_back(q.method + " " + q.target + " " + q.body);
  EXPECT_THAT(sent, ::testing::Contains("POST /dide/post/t/_update {\"doc\":{\"topicid\":\"" + topic + "\"}}"));
  EXPECT_EQ(index_.puts, 1);  // the reply alone

  // Drops the "r" stored above, so the last check can be met only by the second Assign.
  index_.docs.clear();
  index_.search_reply = Reply{
      200, R"({"hits":{"total":1,"hits":[{"_id":"t","_source":{"msgid":"t","repto":42}}]}})"};
  log = Assign({Msg("r", "t")});
  EXPECT_THAT(Messages(log, "error"),
              ::testing::Contains("MSGID t found, but its repto (a number) is not text"));
  EXPECT_EQ(index_.docs.at("r").Misplaced, "yes");
}

TEST_F(AssignTopicsTest, ReplyToAReplyToATopPost) {
  index_.docs["t"] = Msg("t");
  index_.docs["m"] = Msg("m", "t");
  Assign({Msg("r", "m")});
  // One search finds m, whose repto leads to a second for t. The two stores are t with its new
  // topic and r with the same one.
  EXPECT_EQ(index_.searches, 2);
  const std::string topic = index_.docs.at("t").TopicID;
  EXPECT_EQ(index_.docs.at("r").TopicID, topic);
  EXPECT_EQ(index_.docs.at("m").TopicID, "");  // the reply in between is not changed
  EXPECT_EQ(index_.puts, 2);
}

TEST_F(AssignTopicsTest, LongOrLoopingChainsStopAfter27Searches) {
  for (bool loop : {false, true}) {
    index_.docs.clear();
    // Both passes share one fixture, so the counters must start again from zero.
    index_.searches = index_.puts = 0;
    // c0 to c39 each reply to the next, so 27 searches reach c26 and the chain's end is never
    // seen. With the loop, c3 points back to c0 and the same four messages go round until the
    // limit.
    for (int i = 0; i < 40; ++i)
      index_.docs["c" + std::to_string(i)] =
          Msg("c" + std::to_string(i), "c" + std::to_string(i + 1));
    if (loop) index_.docs["c3"] = Msg("c3", "c0");
    auto log = Assign({Msg("r", "c0")});
    EXPECT_EQ(index_.searches, 27);
    // Only the reply is stored: it gets a fresh topic and is not marked misplaced, unlike one
    // whose parent is not found.
    EXPECT_EQ(index_.puts, 1);
    EXPECT_EQ(index_.docs.at("r").TopicID.size(), 36u);
    EXPECT_EQ(index_.docs.at("r").Misplaced, "");
    auto errors = Messages(log, "error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0],
                ::testing::StartsWith(
                    "Maximum recurse depth. Top message not in index? Forse assign new topicID "));
  }
}

TEST_F(AssignTopicsTest, NewestByDateDecides) {
  // Two documents share the msgid "p" under different index keys, so the search has two matches
  // and the date has to choose.
  index_.docs["old"] = Msg("p", "", "OLD", "2019-01-01");
  index_.docs["new"] = Msg("p", "", "NEW", "2021-01-01");
  Assign({Msg("r", "p")});
  EXPECT_EQ(index_.docs.at("r").TopicID, "NEW");
}

TEST_F(AssignTopicsTest, IdsAreSearchedAsTheirExactText) {
  // These characters carry meaning in JSON, URLs or query syntax. Each id is used as a parent to
  // search for and, prefixed with "r", as a message to store, so both paths must keep it intact.
  for (std::string id : {"a\"b", "c\\d", "e/f", "g?h", "i:j", "k*l", "<m n@o>"}) {
    index_.docs[id] = Msg(id, "", "T-" + id);
    Assign({Msg("r" + id, id)});
    EXPECT_EQ(index_.docs.at("r" + id).TopicID, "T-" + id) << id;
  }
}

TEST_F(AssignTopicsTest, CountWithoutHitsIsNotFound) {
  // A total of 3 with an empty list: the parent counts as found only if a hit is really there.
  index_.search_reply = Reply{200, R"({"hits":{"total":3,"hits":[]}})"};
  auto log = Assign({Msg("r", "p")});
  EXPECT_THAT(Messages(log, "error"), ::testing::Contains("MSGID p not found "));
  EXPECT_EQ(index_.docs.at("r").Misplaced, "yes");
}

TEST_F(AssignTopicsTest, UndecodableSearchAnswerMarksTheReplyMisplaced) {
  index_.search_reply = Reply{502, "<html>Bad Gateway</html>"};
  auto log = Assign({Msg("r", "p")});
  auto errors = Messages(log, "error");
  // Two errors, not the three of a parent missing from the index: an answer that can't be decoded
  // gives no "not found" line, yet the reply is still stored as misplaced.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_THAT(errors[0], ::testing::HasSubstr("invalid character '<'"));
  EXPECT_EQ(errors[1], "Message r misplaced");
  EXPECT_EQ(index_.docs.at("r").Misplaced, "yes");
}

}  // namespace
}  // namespace d2ad

// Whole runs over archives with documents whose known fields do not all hold text: the run goes
// on, such a document gets its topic by a partial update that changes nothing else (or is left
// as it stands when its msgid holds no text), and the threads through it are repaired.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fake_index.h"
#include "testing/http_server.h"
#include "testing/log_capture.h"
#include "testing/run_program.h"

namespace threadlink {
namespace {

using test_support::FakeIndex;
using test_support::HttpServer;
using test_support::ParseDoc;
using test_support::RecordedRequest;
using test_support::Reply;
using test_support::StoredDoc;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

std::vector<std::string> Messages(const std::string& log, const std::string& level) {
  std::vector<std::string> out;
  for (const auto& l : test_support::ParseLog(log)) {
    if (l.level == level) out.push_back(l.msg);
  }
  return out;
}

// In date order: a thread under t0 through odd documents, a second thread under an odd top
// post, and one document whose msgid is a number.
std::vector<StoredDoc> OddArchive() {
  return {
      {"t0", R"({"msgid":"t0","date":"2020-01-01","subg":"hello"})"},
      {"r1", R"({"msgid":"r1","date":"2020-01-02","repto":"t0","subg":7})"},
      {"r2", R"({"msgid":"r2","date":"2020-01-03","repto":"r1","subg":"Re: hello"})"},
      {"r3", R"({"msgid":"r3","date":"2020-01-04","repto":"t0","tags":["x","y"],"topicid":"kept-topic"})"},
      {"b4", R"({"msgid":"b4","date":"2020-01-05","repto":"t0","misplaced":true})"},
      {"o5", R"({"msgid":"o5","date":"2020-01-06","repto":"r2","author":{"id":12345}})"},
      {"n6", R"({"msgid":"n6","date":"2020-01-07","repto":"o5","subg":null,"views":[1,2]})"},
      {"x7", R"({"msgid":42,"date":"2020-01-08","repto":"t0"})"},
      {"p9", R"({"msgid":"p9","date":"2020-01-09","subg":7})"},
      {"r10", R"({"msgid":"r10","date":"2020-01-10","repto":"p9"})"},
  };
}

// The action line and the line after it of the entry for _id `id` in body, or "".
std::string EntryOf(const std::string& body, const std::string& id) {
  const size_t at = body.find("\"_id\": \"" + id + "\"");
  if (at == std::string::npos) return "";
  const size_t start = body.rfind('\n', at) + 1;  // npos + 1: the body's first line
  const size_t first_end = body.find('\n', at);
  return body.substr(start, body.find('\n', first_end + 1) - start);
}

TEST(OddDocumentsTest, PartialUpdatesAndTheOneLeftAsItStands) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool conflict;  // another writer changes r1 and deletes b4 before the first bulk request
  } cases[] = {
      {"one worker", {}, false},
      {"four workers", {"-workers", "4", "-step", "2"}, false},
      {"conflicts on partial updates: a change, a deletion", {}, true},
      {"dry run", {"-dry-run"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIndex fake(OddArchive());
    fake.fault = [&](const std::string& kind, int n, const RecordedRequest&) -> std::optional<Reply> {
      if (c.conflict && kind == "bulk" && n == 0) {
        fake.Edit("r1", R"({"msgid":"r1","date":"2020-01-02","repto":"t0","subg":8})");
        fake.Delete("b4");
      }
      return std::nullopt;
    };
    HttpServer server(fake.Handler());
    std::vector<std::string> args{"-es", server.url()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto run = test_support::RunProgram(THREADLINK_BIN, args);
    const bool dry = c.name == "dry run";

    // The odd msgid is named and left; the run ends incomplete for it, and for nothing else.
    EXPECT_EQ(run.status, 3) << run.log;
    const auto errors = Messages(run.log, "error");
    EXPECT_THAT(errors, Contains("Document x7 is left as it stands: its msgid (a number) is not text"));
    EXPECT_THAT(errors, Contains("Run incomplete: 1 documents were left as they stand (a msgid, "
                                 "repto or topicid that is not text); 0 of " +
                                 std::string(dry ? "0" : "8") + " documents failed to be written"))
        << run.log;
    EXPECT_THAT(Messages(run.log, "warning"),
                Contains("Document r1 holds fields that are not text (its subg (a number)): it gets "
                         "its topic by a partial update, its other fields are not written"));
    if (dry) {
      EXPECT_EQ(fake.Count("bulk"), 0);
      continue;
    }

    std::string bulk;
    for (const auto& r : server.requests()) {
      if (r.target == "/_bulk") bulk += r.body + "\n";
    }
    const auto stored = fake.Stored();
    const std::string t0 = ParseDoc(stored.at("t0")).TopicID, p9 = ParseDoc(stored.at("p9")).TopicID;
    ASSERT_EQ(t0.size(), 36u);
    ASSERT_EQ(p9.size(), 36u);
    // Partial updates of the topic alone, guarded like every entry.
    for (const auto& [id, topic] : std::vector<std::pair<std::string, std::string>>{
             {"r1", t0}, {"b4", t0}, {"o5", t0}, {"p9", p9}}) {
      if (c.conflict && id == "b4") continue;
      EXPECT_THAT(EntryOf(bulk, id),
                  ::testing::MatchesRegex("\\{ \"update\": \\{ \"_index\": \"dide\", \"_type\": "
                                          "\"post\", \"_id\": \"" + id +
                                          "\", \"if_seq_no\": [0-9]+, \"if_primary_term\": 1 \\}\\}\n"
                                          "\\{\"doc\":\\{\"topicid\":\"" + topic + "\"\\}\\}"))
          << id;
    }
    // Their other values are as they were, the topic added.
    if (c.conflict) {
      EXPECT_EQ(stored.count("b4"), 0u) << "a deleted document came back";
    } else {
      EXPECT_THAT(stored.at("b4"), HasSubstr(R"("misplaced":true)"));
    }
    EXPECT_THAT(stored.at("o5"), HasSubstr(R"("author":{"id":12345})"));
    EXPECT_THAT(stored.at("p9"), HasSubstr(R"("subg":7)"));
    EXPECT_THAT(stored.at("r1"), HasSubstr(c.conflict ? R"("subg":8)" : R"("subg":7)"));
    EXPECT_THAT(stored.at("r1"), HasSubstr(R"("topicid":")" + t0 + "\""));
    // Through the odd documents, the chains reach their threads.
    EXPECT_EQ(ParseDoc(stored.at("r2")).TopicID, t0);
    EXPECT_EQ(ParseDoc(stored.at("n6")).TopicID, t0);
    EXPECT_EQ(ParseDoc(stored.at("r10")).TopicID, p9);
    // null reads as empty text; unknown keys are kept; the document goes back whole.
    EXPECT_THAT(EntryOf(bulk, "n6"), HasSubstr(R"("subg":"")"));
    EXPECT_THAT(EntryOf(bulk, "n6"), HasSubstr(R"("views":[1,2])"));
    // One that keeps its topic changes nothing, and the odd msgid is not touched.
    EXPECT_EQ(EntryOf(bulk, "r3"), "");
    EXPECT_EQ(EntryOf(bulk, "x7"), "");
    EXPECT_EQ(stored.at("r3"), OddArchive()[3].source);
    EXPECT_EQ(stored.at("x7"), OddArchive()[7].source);
    if (c.conflict) {
      EXPECT_EQ(fake.Count("mget"), 1);
      EXPECT_THAT(Messages(run.log, "info"),
                  Contains(HasSubstr("1 documents written again as they now stand, 1 deleted meanwhile")));
    }
  }
}

// A repto or topicid that holds no text: the document is left as it stands; its msgid and its
// topic, where they are text, still take part.
TEST(OddDocumentsTest, OddThreadingFieldsLeaveTheDocumentAsItStands) {
  FakeIndex fake({
      {"t0", R"({"msgid":"t0","date":"2020-01-01","topicid":"T0"})"},
      {"a1", R"({"msgid":"a1","date":"2020-01-02","repto":17,"topicid":"TA"})"},
      {"a2", R"({"msgid":"a2","date":"2020-01-03","repto":"a1"})"},
      {"b1", R"({"msgid":"b1","date":"2020-01-04","repto":"t0","topicid":[1]})"},
      {"b2", R"({"msgid":"b2","date":"2020-01-05","repto":"b1"})"},
  });
  HttpServer server(fake.Handler());
  const auto run = test_support::RunProgram(THREADLINK_BIN, {"-es", server.url()});
  EXPECT_EQ(run.status, 3) << run.log;
  EXPECT_THAT(Messages(run.log, "error"),
              Contains("Document a1 is left as it stands: its repto (a number) is not text"));
  EXPECT_THAT(Messages(run.log, "error"),
              Contains("Document b1 is left as it stands: its topicid (an array) is not text"));
  const auto stored = fake.Stored();
  EXPECT_EQ(stored.at("a1"), R"({"msgid":"a1","date":"2020-01-02","repto":17,"topicid":"TA"})");
  EXPECT_EQ(stored.at("b1"), R"({"msgid":"b1","date":"2020-01-04","repto":"t0","topicid":[1]})");
  EXPECT_EQ(ParseDoc(stored.at("a2")).TopicID, "TA");
  EXPECT_EQ(ParseDoc(stored.at("b2")).TopicID, "T0");
  for (const auto& r : server.requests()) {
    EXPECT_THAT(r.body, Not(HasSubstr("\"_id\": \"a1\""))) << r.target;
    EXPECT_THAT(r.body, Not(HasSubstr("\"_id\": \"b1\""))) << r.target;
  }
}

}  // namespace
}  // namespace threadlink

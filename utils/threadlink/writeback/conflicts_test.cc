// Whole runs against an index stand-in whose documents another writer changes while the run goes
// on: no change is undone, no deleted document comes back, and every document that still stands
// gets the topic a run gives it as it now stands.
#include "writeback/conflicts.h"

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
using test_support::RecordedRequest;
using test_support::Reply;
using test_support::SmallThreads;

// The messages of the log lines at `level`.
std::vector<std::string> Messages(const std::string& log, const std::string& level) {
  std::vector<std::string> out;
  for (const auto& l : test_support::ParseLog(log)) {
    if (l.level == level) out.push_back(l.msg);
  }
  return out;
}

// m<i> of SmallThreads, as another writer leaves it.
std::string Changed(int i, const std::string& message, const std::string& repto = "-",
                    const std::string& topic = "") {
  d2ad::ESDoc d;
  d.MsgID = "m" + std::to_string(i);
  d.Date = "2020-01-01T00:00:" + std::to_string(i);
  d.Message = message;
  d.Repto = repto != "-" ? repto : i % 5 == 0 ? "" : "m" + std::to_string(i - i % 5);
  d.TopicID = topic;
  return d2ad::ToJSON(d);
}

// The targets of the requests of `kind` in order, as "METHOD target".
std::vector<std::string> Targets(const std::vector<RecordedRequest>& reqs) {
  std::vector<std::string> out;
  for (const auto& r : reqs) out.push_back(r.method + " " + r.target);
  return out;
}

int Entries(const std::string& body) {
  return static_cast<int>(std::count(body.begin(), body.end(), '\n') + 1) / 3;
}

struct Case {
  std::string name;
  std::vector<std::string> args;
  // Another writer's work, done when the n-th request of a kind arrives; may answer it.
  std::function<std::optional<Reply>(FakeIndex&, const std::string& kind, int n)> writer;
  int status;
  std::vector<std::string> bulk_entries;  // entries per bulk request, in order
  int mgets;
  std::string closing;  // the info line about conflicts; empty: none
  std::vector<std::string> deleted;
  std::function<void(const std::map<std::string, std::string>&)> check;
};

// Every reply of SmallThreads carries its top post's topic, and every top post one.
void ThreadsWhole(const std::map<std::string, std::string>& stored) {
  for (const auto& [id, json] : stored) {
    const d2ad::ESDoc d = ParseDoc(json);
    EXPECT_EQ(d.TopicID.size(), 36u) << id << ": " << json;
    if (d.Repto.empty()) continue;
    auto parent = stored.find(d.Repto);
    ASSERT_NE(parent, stored.end()) << id;
    EXPECT_EQ(d.TopicID, ParseDoc(parent->second).TopicID) << id;
  }
}

TEST(ConflictsTest, ChangedDocumentsAreReadAgainAndNothingIsUndone) {
  const Case cases[] = {
      {"some entries: an edit and a deletion",
       {},
       [](FakeIndex& f, const std::string& kind, int n) -> std::optional<Reply> {
         if (kind == "bulk" && n == 0) {
           f.Edit("m2", Changed(2, "edited by a moderator"));
           f.Delete("m7");
         }
         return std::nullopt;
       },
       0,
       {"4", "16", "1"},
       1,
       "Version conflicts: 2 met (documents another writer changed or deleted after they were "
       "read); 1 documents written again as they now stand, 1 deleted meanwhile and left deleted",
       {"m7"},
       [](const std::map<std::string, std::string>& stored) {
         EXPECT_EQ(ParseDoc(stored.at("m2")).Message, "edited by a moderator");
         ThreadsWhole(stored);
       }},
      {"every entry",
       {},
       [](FakeIndex& f, const std::string& kind, int n) -> std::optional<Reply> {
         if (kind == "bulk" && n == 0) {
           for (int i = 0; i < 20; ++i) f.Edit("m" + std::to_string(i), Changed(i, "edited"));
         }
         return std::nullopt;
       },
       0,
       {"4", "4", "16", "16"},  // the top posts settled before their replies go
       2,
       "Version conflicts: 20 met (documents another writer changed or deleted after they were "
       "read); 20 documents written again as they now stand, 0 deleted meanwhile and left deleted",
       {},
       [](const std::map<std::string, std::string>& stored) {
         for (const auto& [id, json] : stored) EXPECT_EQ(ParseDoc(json).Message, "edited") << id;
         ThreadsWhole(stored);
       }},
      {"three times in a row: a failed write, the writer's version stands",
       {},
       [](FakeIndex& f, const std::string& kind, int n) -> std::optional<Reply> {
         if (kind == "bulk") f.Edit("m2", Changed(2, "edit " + std::to_string(n)));
         return std::nullopt;
       },
       3,
       {"4", "16", "1", "1"},
       2,
       "Version conflicts: 3 met (documents another writer changed or deleted after they were "
       "read); 0 documents written again as they now stand, 0 deleted meanwhile and left deleted",
       {},
       [](const std::map<std::string, std::string>& stored) {
         EXPECT_EQ(ParseDoc(stored.at("m2")).Message, "edit 3");
         EXPECT_EQ(ParseDoc(stored.at("m2")).TopicID, "");
       }},
      {"twice in a row, then written",
       {},
       [](FakeIndex& f, const std::string& kind, int n) -> std::optional<Reply> {
         // The first bulk request holds the top posts; m2, a reply, is in the second.
         if (kind == "bulk" && n <= 2) f.Edit("m2", Changed(2, "edit " + std::to_string(n)));
         return std::nullopt;
       },
       0,
       {"4", "16", "1", "1"},
       2,
       "Version conflicts: 2 met (documents another writer changed or deleted after they were "
       "read); 1 documents written again as they now stand, 0 deleted meanwhile and left deleted",
       {},
       [](const std::map<std::string, std::string>& stored) {
         EXPECT_EQ(ParseDoc(stored.at("m2")).Message, "edit 2");
         ThreadsWhole(stored);
       }},
      {"a reply moved to another thread, one given a topic, a top post made a reply",
       {},
       [](FakeIndex& f, const std::string& kind, int n) -> std::optional<Reply> {
         if (kind == "bulk" && n == 0) {
           f.Edit("m3", Changed(3, "moved", "m5"));
           f.Edit("m4", Changed(4, "kept", "m0", "11111111-2222-4333-8444-555555555555"));
           f.Edit("m10", Changed(10, "now a reply", "m16"));
         }
         return std::nullopt;
       },
       0,
       // m10 conflicts among the top posts; decided again, it takes m15's thread's topic, and
       // goes with the replies, in a batch of its own.
       {"4", "1", "16", "2"},
       2,
       "Version conflicts: 3 met (documents another writer changed or deleted after they were "
       "read); 3 documents written again as they now stand, 0 deleted meanwhile and left deleted",
       {},
       [](const std::map<std::string, std::string>& stored) {
         const std::string t5 = ParseDoc(stored.at("m5")).TopicID;
         EXPECT_EQ(ParseDoc(stored.at("m3")).Repto, "m5");
         EXPECT_EQ(ParseDoc(stored.at("m3")).TopicID, t5);
         EXPECT_NE(t5, ParseDoc(stored.at("m0")).TopicID);
         EXPECT_EQ(ParseDoc(stored.at("m4")).TopicID, "11111111-2222-4333-8444-555555555555");
         // m16 is a reply under m15: m10 now takes the topic of m15's thread, as the run decided
         // it, and its own replies, which wait for it, follow it there.
         EXPECT_EQ(ParseDoc(stored.at("m10")).TopicID, ParseDoc(stored.at("m15")).TopicID);
         EXPECT_EQ(ParseDoc(stored.at("m10")).Message, "now a reply");
         for (const char* id : {"m11", "m12", "m13", "m14"}) {
           EXPECT_EQ(ParseDoc(stored.at(id)).TopicID, ParseDoc(stored.at("m15")).TopicID) << id;
         }
       }},
      {"a batch refused as too large: its halves are guarded too",
       {},
       [](FakeIndex& f, const std::string& kind, int n) -> std::optional<Reply> {
         if (kind == "bulk" && n == 1) {  // the replies' batch
           f.Edit("m2", Changed(2, "edited"));
           f.Edit("m17", Changed(17, "edited"));
           return Reply{413, ""};
         }
         return std::nullopt;
       },
       0,
       {"4", "16", "8", "8", "2"},
       1,
       "Version conflicts: 2 met (documents another writer changed or deleted after they were "
       "read); 2 documents written again as they now stand, 0 deleted meanwhile and left deleted",
       {},
       [](const std::map<std::string, std::string>& stored) {
         EXPECT_EQ(ParseDoc(stored.at("m2")).Message, "edited");
         EXPECT_EQ(ParseDoc(stored.at("m17")).Message, "edited");
         ThreadsWhole(stored);
       }},
      {"with four workers",
       {"-workers", "4", "-step", "3"},
       [](FakeIndex& f, const std::string& kind, int n) -> std::optional<Reply> {
         if (kind == "bulk" && n == 0) {
           f.Edit("m2", Changed(2, "edited by a moderator"));
           f.Delete("m7");
         }
         return std::nullopt;
       },
       0,
       {"20", "1"},
       1,
       "Version conflicts: 2 met (documents another writer changed or deleted after they were "
       "read); 1 documents written again as they now stand, 0 deleted meanwhile and left deleted",
       {"m7"},
       [](const std::map<std::string, std::string>& stored) {
         EXPECT_EQ(ParseDoc(stored.at("m2")).Message, "edited by a moderator");
         ThreadsWhole(stored);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIndex fake(SmallThreads(20));
    fake.fault = [&](const std::string& kind, int n, const RecordedRequest&) {
      return c.writer(fake, kind, n);
    };
    HttpServer server(fake.Handler());
    std::vector<std::string> args{"-es", server.url()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto run = test_support::RunProgram(THREADLINK_BIN, args);
    EXPECT_EQ(run.status, c.status) << run.log;

    std::vector<std::string> bulks;
    int mgets = 0;
    for (const auto& r : server.requests()) {
      if (r.target == "/_bulk") {
        bulks.push_back(std::to_string(r.body.empty() ? 0 : Entries(r.body)));
        // Every entry is guarded by the version its document was read at.
        for (size_t at = r.body.find("{ \"index\""); at != std::string::npos;
             at = r.body.find("{ \"index\"", at + 1)) {
          const std::string action = r.body.substr(at, r.body.find('\n', at) - at);
          EXPECT_THAT(action, ::testing::MatchesRegex(
                                  ".*\"_id\": \"m[0-9]+\", \"if_seq_no\": [0-9]+, "
                                  "\"if_primary_term\": 1 }}"));
        }
      }
      if (r.target == "/_mget") {
        ++mgets;
        EXPECT_THAT(r.body, ::testing::StartsWith("{\"docs\":[{\"_index\":\"dide\",\"_id\":\"m"));
      }
    }
    // With four workers the first batches are the slices' order; only their sizes count here.
    if (c.args.empty()) {
      EXPECT_EQ(bulks, c.bulk_entries);
    }
    EXPECT_EQ(mgets, c.mgets);
    const auto info = Messages(run.log, "info");
    if (c.closing.empty()) {
      EXPECT_EQ(std::count_if(info.begin(), info.end(),
                              [](const std::string& m) { return m.starts_with("Version conflicts"); }),
                0);
    } else if (c.args.empty()) {
      EXPECT_THAT(info, ::testing::Contains(c.closing)) << run.log;
    } else {
      EXPECT_THAT(info, ::testing::Contains(::testing::StartsWith("Version conflicts: 2 met")));
    }
    const auto stored = fake.Stored();
    for (const std::string& id : c.deleted) EXPECT_EQ(stored.count(id), 0u) << id << " came back";
    EXPECT_EQ(stored.size(), 20 - c.deleted.size());
    c.check(stored);
    if (c.status == 3) {
      EXPECT_THAT(Messages(run.log, "error"),
                  ::testing::Contains("Run incomplete: 1 of 20 documents failed to be written"));
    }
  }
}

// A run that meets no conflict logs what it always did: no warning, no line about conflicts,
// and no request but the search, the scroll and the bulk requests.
TEST(ConflictsTest, NoConflictNoNewRequestOrLine) {
  FakeIndex fake(SmallThreads(20));
  HttpServer server(fake.Handler());
  const auto run = test_support::RunProgram(THREADLINK_BIN, {"-es", server.url(), "-step", "10"});
  EXPECT_EQ(run.status, 0) << run.log;
  EXPECT_EQ(Targets(server.requests()),
            (std::vector<std::string>{"GET /", "GET /dide/_mapping", "GET /dide/_stats",
                                      "POST /dide/_search?scroll=5m&seq_no_primary_term=true",
                                      "POST /_search/scroll", "POST /_bulk", "POST /_bulk"}));
  EXPECT_THAT(Messages(run.log, "warning"), ::testing::IsEmpty());
  // The logged query is the body, unchanged.
  EXPECT_THAT(Messages(run.log, "info"),
              ::testing::Contains(R"({"sort": {"date": {"order": "asc"}}, "size": 10, "from": 0})"));
  // The entries carry the version each hit was read at: m3 was the fourth document stored.
  // The top posts' fresh topics go first, their replies once those are written.
  EXPECT_THAT(server.requests()[6].body,
              ::testing::HasSubstr(
                  R"({ "index": { "_index": "dide", "_type": "post", "_id": "m3", "if_seq_no": 3, "if_primary_term": 1 }})"));
}

// Before 6.7 searches give no sequence numbers: the run goes on unguarded, and says so once.
TEST(ConflictsTest, AnEngineWithoutSequenceNumbersIsWrittenUnguarded) {
  FakeIndex fake(SmallThreads(20));
  fake.fault = [](const std::string& kind, int, const RecordedRequest&) -> std::optional<Reply> {
    if (kind == "root") return Reply{200, R"({"version":{"number":"6.6.2"}})"};
    return std::nullopt;
  };
  HttpServer server(fake.Handler());
  const auto run = test_support::RunProgram(THREADLINK_BIN, {"-es", server.url()});
  EXPECT_EQ(run.status, 0) << run.log;
  EXPECT_EQ(Messages(run.log, "warning"),
            (std::vector<std::string>{
                "Elasticsearch 6.6.2 gives searches no sequence numbers (6.7 and later do): "
                "documents are written back unguarded, so a change another writer makes while "
                "the run goes on can be undone"}));
  const auto reqs = server.requests();
  ASSERT_GE(reqs.size(), 6u);
  EXPECT_EQ(reqs[3].target, "/dide/_search?scroll=5m");
  for (size_t i : {4, 5}) EXPECT_THAT(reqs[i].body, ::testing::Not(::testing::HasSubstr("if_seq_no")));
  EXPECT_THAT(reqs[4].body, ::testing::HasSubstr(R"("_id": "m0" }})"));
  EXPECT_THAT(reqs[5].body, ::testing::HasSubstr(R"("_id": "m3" }})"));
}

// A dry run asks for the versions as a run does, and writes nothing.
TEST(ConflictsTest, DryRunAsksAndWritesNothing) {
  FakeIndex fake(SmallThreads(20));
  HttpServer server(fake.Handler());
  const auto run = test_support::RunProgram(THREADLINK_BIN, {"-es", server.url(), "-dry-run"});
  EXPECT_EQ(run.status, 0) << run.log;
  EXPECT_EQ(fake.Count("bulk"), 0);
  EXPECT_EQ(fake.Count("mget"), 0);
  EXPECT_EQ(server.requests()[3].target, "/dide/_search?scroll=5m&seq_no_primary_term=true");
}

}  // namespace
}  // namespace threadlink

#include "elastic/pit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "d2ad/engine.h"
#include "elastic/conf.h"
#include "elastic/pages.h"
#include "platform/http.h"
#include "testing/fake_index.h"
#include "testing/fault_proxy.h"
#include "testing/http_server.h"

namespace threadlink {
namespace {

using test_support::FakeIndex;
using test_support::HttpServer;
using test_support::RecordedRequest;
using test_support::Reply;
using test_support::SmallThreads;
using ::testing::HasSubstr;

constexpr const char* kElastic7 = R"({"version":{"number":"7.17.28"}})";
constexpr const char* kOpenSearch2 = R"({"version":{"distribution":"opensearch","number":"2.19.6"}})";

Conf ConfFor(const std::string& host, const char* root, int64_t step = 10) {
  Conf c;
  c.ES = {host, "dide", "post"};
  c.ES.Dialect = d2ad::ReadEngine(root);
  c.Step = step;
  return c;
}

// The ids of every hit the pages of the reading bring, in order (its log kept from the output).
std::vector<std::string> ReadAll(Conf& conf, int64_t total) {
  std::vector<std::string> ids;
  ::testing::internal::CaptureStderr();
  {
    PageFetcher fetcher(conf, total);
    d2ad::ESRes page;
    std::unique_ptr<PageBytes> bytes;
    while (fetcher.Next(&page, &bytes)) {
      for (const d2ad::Hit& hit : page.Hits.Hits) ids.push_back(hit.ID);
      fetcher.GiveBack(std::move(page), std::move(bytes));
    }
  }
  (void)::testing::internal::GetCapturedStderr();
  return ids;
}

std::vector<std::string> Ids(int from, int to) {
  std::vector<std::string> ids;
  for (int i = from; i < to; ++i) ids.push_back("m" + std::to_string(i));
  return ids;
}

std::string Body(const std::string& sort, const std::string& id, const std::string& after,
                 const std::string& selection = "") {
  return "{\"sort\": " + sort + ", \"size\": 10, \"pit\": {\"id\": \"" + id +
         "\", \"keep_alive\": \"5m\"}, \"track_total_hits\": false" + selection +
         (after.empty() ? "" : ", \"search_after\": " + after) + "}";
}

TEST(EngineTest, PointInTimeFromElasticsearch710AndOpenSearch24) {
  struct Case {
    std::string root;
    bool pit;
  } cases[] = {
      {R"({"version":{"number":"6.8.23"}})", false},
      {R"({"version":{"number":"7.9.3"}})", false},
      {R"({"version":{"number":"7.10.0"}})", true},
      {R"({"version":{"number":"8.19.21"}})", true},
      {R"({"version":{"number":"9.5.3"}})", true},
      {R"({"version":{"distribution":"opensearch","number":"1.3.20"}})", false},
      {R"({"version":{"distribution":"opensearch","number":"2.3.0"}})", false},
      {R"({"version":{"distribution":"opensearch","number":"2.4.0"}})", true},
      {R"({"version":{"distribution":"opensearch","number":"3.8.0"}})", true},
      {"", false},  // unknown: what the tool has always spoken
  };
  for (const auto& c : cases) EXPECT_EQ(d2ad::ReadEngine(c.root).PointInTime(), c.pit) << c.root;
}

// Where the engine gives no tiebreaker of its own, the sort names one.
TEST(EngineTest, PitSortBreaksTiesWhereTheEngineDoesNot) {
  const std::string own = R"([{"date": {"order": "asc"}}, {"_index": {"order": "asc"}}, {"_id": {"order": "asc"}}])";
  const std::string date = R"({"date": {"order": "asc"}})";
  EXPECT_EQ(d2ad::ReadEngine(R"({"version":{"number":"7.11.2"}})").PitSort(), own);
  EXPECT_EQ(d2ad::ReadEngine(R"({"version":{"number":"7.12.0"}})").PitSort(), date);
  EXPECT_EQ(d2ad::ReadEngine(R"({"version":{"number":"9.5.3"}})").PitSort(), date);
  EXPECT_EQ(d2ad::ReadEngine(kOpenSearch2).PitSort(), own);
  EXPECT_EQ(d2ad::ReadEngine(R"({"version":{"distribution":"opensearch","number":"3.8.0"}})").PitSort(), own);
}

// The whole exchange of a reading: the point in time opened on the index, each page after the
// last hit's sort values as they came and through the newest id, then closed with that id.
TEST(PitReadingTest, OpensPagesWithTheNewestIdAndClosesIt) {
  struct Case {
    const char* root;
    std::string open, sort, close_target, close_body;
  } cases[] = {
      {kElastic7, "/dide/_pit?keep_alive=5m", R"({"date": {"order": "asc"}})", "/_pit",
       R"({"id": "pit-1-3"})"},
      {kOpenSearch2, "/dide/_search/point_in_time?keep_alive=5m",
       R"([{"date": {"order": "asc"}}, {"_index": {"order": "asc"}}, {"_id": {"order": "asc"}}])",
       "/_search/point_in_time", R"({"pit_id": ["pit-1-3"]})"},
  };
  for (const auto& c : cases) {
    FakeIndex fake(SmallThreads(25));
    HttpServer server(fake.Handler());
    Conf conf = ConfFor(server.url(), c.root);
    EXPECT_EQ(ReadAll(conf, 25), Ids(0, 25)) << c.root;
    const std::vector<RecordedRequest> reqs = server.requests();
    ASSERT_EQ(reqs.size(), 5u) << c.root;
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, c.open);
    const std::string afters[] = {"", "[9,9]", "[19,19]"};
    for (int i = 1; i <= 3; ++i) {
      EXPECT_EQ(reqs[i].method, "POST");
      EXPECT_EQ(reqs[i].target, "/_search?seq_no_primary_term=true");
      EXPECT_EQ(reqs[i].body, Body(c.sort, "pit-1-" + std::to_string(i - 1), afters[i - 1])) << c.root;
      EXPECT_EQ(reqs[i].Header("Content-Type"), "application/json");
    }
    EXPECT_EQ(reqs[4].method, "DELETE");
    EXPECT_EQ(reqs[4].target, c.close_target);
    EXPECT_EQ(reqs[4].body, c.close_body);
    EXPECT_EQ(fake.OpenPits(), 0);
  }
}

// Pages that end on the count's mark: the empty page after them ends the reading, and no page is
// asked for after it.
TEST(PitReadingTest, AnEmptyPageEndsTheReading) {
  FakeIndex fake(SmallThreads(20));
  HttpServer server(fake.Handler());
  Conf conf = ConfFor(server.url(), kElastic7);
  EXPECT_EQ(ReadAll(conf, 30), Ids(0, 20));  // a count above what the search serves
  EXPECT_EQ(fake.PitAfters(), (std::vector<std::string>{"", "[9,9]", "[19,19]"}));
  EXPECT_EQ(fake.Count("pit"), 3);
  EXPECT_EQ(fake.OpenPits(), 0);
}

// The answer to a page is lost after the server served it (a gateway answers 502 in its place):
// the same request is sent again, and the reading goes on from it, the point in time
// kept: nothing skipped, nothing read twice, the first page not read again.
TEST(PitReadingTest, APageWhoseAnswerIsLostIsAskedAgain) {
  FakeIndex fake(SmallThreads(45));
  HttpServer server(fake.Handler());
  test_support::FaultProxy proxy(server.url(), 7, 1.0);
  proxy.EnableOnly(test_support::Fault::kBadGatewayAfter);
  int pages = 0;
  proxy.SetEligible([&](const RecordedRequest& req) {
    return req.target.starts_with("/_search") && ++pages == 3;  // the third page's answer
  });
  platform::http::Options options;
  options.retry.retry_for = std::chrono::seconds(10);
  options.retry.first_pause = std::chrono::milliseconds(10);
  auto client = platform::http::NewClient(options);
  Conf conf = ConfFor(proxy.url(), kElastic7);
  conf.client = client.get();
  conf.RetryFor = std::chrono::seconds(10);
  EXPECT_EQ(ReadAll(conf, 45), Ids(0, 45));
  EXPECT_EQ(proxy.injected(), 1u);
  // The third page asked for twice, with the same start; each page after it once.
  EXPECT_EQ(fake.PitAfters(), (std::vector<std::string>{"", "[9,9]", "[19,19]", "[19,19]", "[29,29]", "[39,39]"}));
  EXPECT_EQ(fake.Count("open"), 1);
  EXPECT_EQ(fake.OpenPits(), 0);
}

// Each slice of several workers reads through a point in time of its own: together they bring
// every document once.
TEST(PitReadingTest, SlicesTogetherBringEveryDocumentOnce) {
  FakeIndex fake(SmallThreads(50));
  HttpServer server(fake.Handler());
  std::vector<std::string> all;
  for (int slice = 0; slice < 3; ++slice) {
    Conf conf = ConfFor(server.url(), kElastic7);
    conf.Workers = 3;
    conf.Slice = slice;
    const std::vector<std::string> ids = ReadAll(conf, 50);
    EXPECT_GE(ids.size(), 16u);
    all.insert(all.end(), ids.begin(), ids.end());
  }
  std::sort(all.begin(), all.end());
  std::vector<std::string> want = Ids(0, 50);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(all, want);
  EXPECT_EQ(fake.Count("open"), 3);
  EXPECT_EQ(fake.OpenPits(), 0);
  for (const RecordedRequest& req : server.requests()) {
    if (req.target.starts_with("/_search")) {
      EXPECT_THAT(req.body, HasSubstr(", \"slice\": {\"id\": ")) << req.body;
    }
  }
}

// A window of one shard: the point in time is opened on that shard alone (a search through one
// takes no preference), and its pages keep only what the shard took after the window's mark.
TEST(PitReadingTest, AWindowOpensOnItsShardAndKeepsItsRange) {
  FakeIndex fake(SmallThreads(25));
  HttpServer server(fake.Handler());
  Conf conf = ConfFor(server.url(), kElastic7);
  conf.Window = ShardWindow{"dide", 2, 14, 0, 1};
  EXPECT_EQ(ReadAll(conf, 25), Ids(15, 25));
  const std::vector<RecordedRequest> reqs = server.requests();
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/dide/_pit?keep_alive=5m&preference=_shards:2");
  EXPECT_EQ(reqs[1].target, "/_search?seq_no_primary_term=true");
  EXPECT_EQ(reqs[1].body, Body(R"({"date": {"order": "asc"}})", "pit-1-0", "",
                               ", \"query\": {\"range\": {\"_seq_no\": {\"gt\": 14}}}"));
  EXPECT_EQ(fake.OpenPits(), 0);
}

// A reading from an offset keeps the scroll, which alone starts there.
TEST(PitReadingTest, AnOffsetKeepsTheScroll) {
  FakeIndex fake(SmallThreads(25));
  HttpServer server(fake.Handler());
  Conf conf = ConfFor(server.url(), kElastic7);
  conf.From = 5;
  EXPECT_EQ(ReadAll(conf, 25), Ids(5, 25));
  EXPECT_EQ(fake.Count("open"), 0);
  EXPECT_EQ(fake.Count("pit"), 0);
  EXPECT_EQ(server.requests().at(0).target, "/dide/_search?scroll=5m&seq_no_primary_term=true");
}

// A page that fails for good stops the reading, and the point in time is closed all the same.
TEST(PitReadingTest, AFailedPageClosesThePointInTime) {
  FakeIndex fake(SmallThreads(40));
  fake.fault = [](const std::string& kind, int n, const RecordedRequest&) -> std::optional<Reply> {
    if (kind == "pit" && n == 1) {
      return Reply{400, R"({"error":{"type":"illegal_argument_exception","reason":"no"},"status":400})"};
    }
    return std::nullopt;
  };
  HttpServer server(fake.Handler());
  Conf conf = ConfFor(server.url(), kOpenSearch2);
  conf.Failure = std::make_shared<ReadFailure>();
  EXPECT_EQ(ReadAll(conf, 40), Ids(0, 10));
  EXPECT_TRUE(conf.Failure->failed());
  EXPECT_THAT(conf.Failure->status().message(), HasSubstr("illegal_argument_exception: no"));
  EXPECT_EQ(fake.Count("close"), 1);
  EXPECT_EQ(fake.OpenPits(), 0);
}

// A point in time that cannot be opened is the reading's failure, told as a page's is.
TEST(PitReadingTest, APointInTimeThatCannotBeOpenedFailsTheReading) {
  FakeIndex fake(SmallThreads(10));
  fake.fault = [](const std::string& kind, int, const RecordedRequest&) -> std::optional<Reply> {
    if (kind == "open") return Reply{404, R"({"error":{"type":"index_not_found_exception","reason":"no such index"},"status":404})"};
    return std::nullopt;
  };
  HttpServer server(fake.Handler());
  Conf conf = ConfFor(server.url(), kElastic7);
  conf.Failure = std::make_shared<ReadFailure>();
  EXPECT_TRUE(ReadAll(conf, 10).empty());
  EXPECT_THAT(conf.Failure->status().message(),
              HasSubstr("/dide/_pit?keep_alive=5m: the server answered 404 Not Found: index_not_found_exception"));
  EXPECT_EQ(fake.Count("pit"), 0);
}

TEST(GetDocsPitTest, PagesThroughTheNewestIdUntilAnEmptyPage) {
  FakeIndex fake(SmallThreads(15));
  HttpServer server(fake.Handler());
  Conf conf = ConfFor(server.url(), kElastic7);
  std::vector<std::string> ids;
  ::testing::internal::CaptureStderr();
  for (int k = 0; k < 5; ++k) {
    const d2ad::ESRes page = conf.GetDocs(0);
    if (page.Hits.Hits.empty()) break;
    for (const d2ad::Hit& hit : page.Hits.Hits) ids.push_back(hit.ID);
  }
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(ids, Ids(0, 15));
  EXPECT_EQ(conf.PitID, "pit-1-3");
  EXPECT_EQ(conf.PitAfter, "[14,14]");
  EXPECT_EQ(fake.PitAfters(), (std::vector<std::string>{"", "[9,9]", "[14,14]"}));
  conf.ClosePit(conf.PitID);
  EXPECT_EQ(fake.OpenPits(), 0);
}

TEST(PitTailTest, TheLastHitsSortValuesAndTheNewestId) {
  struct Case {
    std::string answer;
    PitTail::Kind kind;
    std::string id, after;
  } cases[] = {
      {R"({"pit_id":"abc=","took":1,"hits":{"hits":[{"_id":"a","_source":{"t":1},"sort":[1,2]},)"
       R"({"_id":"b","_source":{"t":2},"sort":[1577836800000,4294967617]}]}})",
       PitTail::kNext, "abc=", "[1577836800000,4294967617]"},
      // Text sort values, and sources that hold the key's text, escaped as any text in a string is.
      {R"({"pit_id":"x","hits":{"hits":[{"_source":{"m":"\"sort\":[9]"},"sort":[5,"i","d\"]1"]}]}})",
       PitTail::kNext, "x", R"([5,"i","d\"]1"])"},
      {"{\"pit_id\":\"y\",\"hits\":{\"hits\":[{\"sort\":[3] }\n] } }", PitTail::kNext, "y", "[3]"},
      {R"({"pit_id":"z","hits":{"max_score":null,"hits":[]}})", PitTail::kEmpty, "z", ""},
      {R"({"hits":{"hits":[ ]}})", PitTail::kEmpty, "", ""},
      // Hits without sort values, an error answer, a body that is not JSON: nothing to go on from.
      {R"({"pit_id":"z","hits":{"hits":[{"_id":"a","_source":{}}]}})", PitTail::kOdd, "z", ""},
      {R"({"error":{"type":"x","reason":"\"hits\":[]"},"status":400})", PitTail::kOdd, "", ""},
      {"<html>bad gateway</html>", PitTail::kOdd, "", ""},
      {R"({"hits":{"hits":[{"sort":[1,2)", PitTail::kOdd, "", ""},
  };
  for (const auto& c : cases) {
    const PitTail t = ReadPitTail(c.answer);
    EXPECT_EQ(t.kind, c.kind) << c.answer;
    EXPECT_EQ(t.id, c.id) << c.answer;
    EXPECT_EQ(t.after, c.after) << c.answer;
  }
}

TEST(PitTailTest, TheIdOfAPointInTimeOpened) {
  EXPECT_EQ(ReadPitOpened(R"({"id":"46ToAwMDaWR5","_shards":{"total":1}})"), "46ToAwMDaWR5");
  EXPECT_EQ(ReadPitOpened(R"({"pit_id":"o_-7QQ==","_shards":{"total":1},"creation_time":1})"), "o_-7QQ==");
  EXPECT_EQ(ReadPitOpened(R"({"error":{"type":"x"},"status":400})"), "");
  EXPECT_EQ(ReadPitOpened(R"({"id":7})"), "");
  EXPECT_EQ(ReadPitOpened("<html></html>"), "");
}

}  // namespace
}  // namespace threadlink

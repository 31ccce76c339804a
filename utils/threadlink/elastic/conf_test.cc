/*
 * Checks the requests, results and log lines of Conf and PageFetcher against local HTTP servers
 * that play back scripted replies. ConfFor aims a configuration at such a server, Docs and
 * SearchAnswer supply its pages, and LogLines captures standard error while the calls run. GetDocs
 * is checked one call at a time; its requests then serve as the model the fetcher must match,
 * before the timing of reading ahead is checked. A failed page ends the process, so those cases
 * run as death tests, in child processes.
 */
#include "elastic/conf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "d2ad/json.h"
#include "elastic/pages.h"
#include "testing/fake_index.h"
#include "testing/http_server.h"

namespace threadlink {
namespace {

using test_support::HttpServer;
using test_support::Reply;
using test_support::Script;
using test_support::SearchAnswer;
using test_support::StoredDoc;

// The index is fixed as dide, which is why the expected index paths begin with /dide/. ScrollID
// starts out empty, so the first search of a fresh Conf asks for a first page.
Conf ConfFor(const std::string& host, int64_t step = 100) {
  Conf c;
  c.ES = {host, "dide", "post"};
  c.Step = step;
  return c;
}

// Log lines written to standard error while f runs.
template <typename F>
std::vector<std::string> LogLines(F f) {
  ::testing::internal::CaptureStderr();
  // Googletest allows one capture of standard error at a time, so f must not call LogLines itself.
  f();
  std::string all = ::testing::internal::GetCapturedStderr();
  std::vector<std::string> lines;
  size_t pos = 0;
  // "a\nb" and "a\nb\n" both give a and b: a last line without a newline is kept, and a final
  // newline adds no empty line. An empty line in between is kept and counts.
  while (pos < all.size()) {
    size_t end = all.find('\n', pos);
    if (end == std::string::npos) end = all.size();
    lines.push_back(all.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

// A count is cut toward zero: 1234.9 gives 1234 and -0.5 gives 0. One that does not fit, 1e300,
// gives -1 with an error line. An HTML body is reported by its status when that is an error (503),
// and as unreadable JSON when the status is 200.
TEST(DocsCountTest, AnswersAndFailures) {
  struct Case {
    Reply reply;
    int64_t want;
    std::string error_part;  // of the one error line; empty when none is expected
  } cases[] = {
      {Reply{200, R"({"indices":{"dide":{"primaries":{"docs":{"count":1234}}}}})"}, 1234, ""},
      {Reply{200, R"({"indices":{"dide":{"primaries":{"docs":{"count":1234.9}}}}})"}, 1234, ""},
      {Reply{200, R"({"indices":{"dide":{"primaries":{"docs":{"count":-0.5}}}}})"}, 0, ""},
      // A refusal names the server's cause, the first root cause first.
      {Reply{404,
             R"({"error":{"root_cause":[{"type":"index_not_found_exception","reason":"no such index",)"
             R"("index":"dide"}],"type":"index_not_found_exception","reason":"no such index"},"status":404})"},
       -1, "/dide/_stats: the server answered 404 Not Found: index_not_found_exception: no such index\""},
      {Reply{404, R"({"error":{"type":"index_not_found_exception"},"status":404})"}, -1,
       "the server answered 404 Not Found: index_not_found_exception\""},
      {Reply{503, "<html>unavailable</html>"}, -1, "the server answered 503 Service Unavailable\""},
      // An alias: the reply files the documents under the index behind it.
      {Reply{200, R"({"_all":{"primaries":{"docs":{"count":9}}},)"
                  R"("indices":{"dide-2020":{"primaries":{"docs":{"count":9}}}}})"},
       9, ""},
      {Reply{200, "<html>bad gateway</html>"}, -1, "invalid character '<'"},
      {Reply{200, R"({"indices":{"dide":{"primaries":{"docs":{"count":1e300}}}}})"}, -1,
       "out of range"},
  };
  for (const auto& c : cases) {
    HttpServer server(Script({c.reply}));
    Conf conf = ConfFor(server.url());
    int64_t got = 0;
    auto lines = LogLines([&] { got = conf.getDocsCount(); });
    EXPECT_EQ(got, c.want) << c.reply.body;
    if (c.error_part.empty()) {
      // lines[0] is evaluated only when the check fails, and then there is a line to print.
      EXPECT_TRUE(lines.empty()) << lines[0];
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.reply.body;
      EXPECT_NE(lines[0].find("level=error"), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find(c.error_part), std::string::npos) << lines[0];
    }
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, "/dide/_stats");
    EXPECT_FALSE(reqs[0].HasHeader("Content-Type"));
  }
}

// An index name goes into the URLs as one path segment: what would change the path is encoded,
// ordinary names stay as they are.
TEST(ConfTest, IndexNameIsOnePathSegment) {
  struct Case {
    std::string index, segment;
  } cases[] = {
      {"dide", "dide"}, {"logs-2020.01,dide-*", "logs-2020.01,dide-*"}, {"a+b", "a%2Bb"},
      {"x%y", "x%25y"}, {"a/b?c", "a%2Fb%3Fc"},
  };
  for (const auto& c : cases) {
    Conf conf = ConfFor("http://h:9200");
    conf.ES.Index = c.index;
    EXPECT_EQ(conf.searchRequest(0, "").url,
              "http://h:9200/" + c.segment + "/_search?scroll=5m&seq_no_primary_term=true");
    // The reply files the count under the plain name while the request path has the encoded one:
    // a%2Fb%3Fc in the path, a/b?c in the JSON. The encoding must stay in the URL and not reach
    // the lookup of the count.
    HttpServer server(Script({Reply{200, R"({"indices":{)" + ("\"" + c.index + "\"") +
                                             R"(:{"primaries":{"docs":{"count":3}}}}})"}}));
    conf.ES.Host = server.url();
    int64_t got = 0;
    LogLines([&] { got = conf.getDocsCount(); });
    EXPECT_EQ(got, 3) << c.index;
    EXPECT_EQ(server.requests().at(0).target, "/" + c.segment + "/_stats");
  }
}

// The hosts are a port with nothing expected to listen, a URL without a scheme, and one with a
// user name and password. got starts at 0, so a -1 cannot be left over, and the password must not
// reach the log.
TEST(DocsCountTest, UnreachableOrMalformedServer) {
  for (std::string host : {"http://127.0.0.1:1", "127.0.0.1:9200", "http://user:pw@127.0.0.1:1"}) {
    Conf conf = ConfFor(host);
    int64_t got = 0;
    auto lines = LogLines([&] { got = conf.getDocsCount(); });
    EXPECT_EQ(got, -1) << host;
    ASSERT_EQ(lines.size(), 1u) << host;
    EXPECT_NE(lines[0].find("level=error"), std::string::npos);
    EXPECT_EQ(lines[0].find("pw"), std::string::npos) << lines[0];
  }
}

// A message in the written form.
d2ad::ESDoc Doc(const std::string& id) {
  d2ad::ESDoc d;
  d.MsgID = id;
  d.Subg = "<subject of " + id + ">";
  return d;
}

// Ids are numbered on from `from`: Docs(2, 2) gives m2 and m3, so an id tells which page it came
// from.
std::vector<StoredDoc> Docs(int from, int n) {
  std::vector<StoredDoc> d;
  for (int i = from; i < from + n; ++i) {
    d.push_back({"m" + std::to_string(i), d2ad::ToJSON(Doc("m" + std::to_string(i)))});
  }
  return d;
}

// Page one brings first-id, page two no id and page three new-id. GetDocs hands new-id back in the
// page it returns, yet ScrollID stays first-id, and the three continuations send that.
TEST(GetDocsTest, FirstPageThenScrollKeepingTheFirstId) {
  HttpServer server(Script(
      {Reply{200, SearchAnswer(Docs(0, 2), "first-id")}, Reply{200, SearchAnswer(Docs(2, 2), "")},
       Reply{200, SearchAnswer(Docs(4, 2), "new-id")}, Reply{200, SearchAnswer({}, "")}}));
  Conf conf = ConfFor(server.url(), 2);
  std::vector<std::string> lines = LogLines([&] {
    // The offset counts for the first page alone: the calls with 2, 4 and 6 send a scroll body
    // without one, as the server keeps the position.
    EXPECT_EQ(conf.GetDocs(0).Hits.Hits.size(), 2u);
    EXPECT_EQ(conf.ScrollID, "first-id");
    EXPECT_EQ(conf.GetDocs(2).Hits.Hits[0].Source.MsgID, "m2");
    EXPECT_EQ(conf.GetDocs(4).ScrollID, "new-id");
    EXPECT_TRUE(conf.GetDocs(6).Hits.Hits.empty());
  });
  EXPECT_EQ(conf.ScrollID, "first-id");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].target, "/dide/_search?scroll=5m&seq_no_primary_term=true");
  EXPECT_EQ(reqs[0].body, R"({"sort": {"date": {"order": "asc"}}, "size": 2, "from": 0})");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  for (int i = 1; i < 4; ++i) {
    EXPECT_EQ(reqs[i].method, "POST");
    EXPECT_EQ(reqs[i].target, "/_search/scroll");
    EXPECT_EQ(reqs[i].body, R"({"scroll": "5m", "scroll_id": "first-id"})");
  }
  // Each request's body is logged at info level before it is sent.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(
      lines[0].find(
          R"(level=info msg="{\"sort\": {\"date\": {\"order\": \"asc\"}}, \"size\": 2, \"from\": 0}")"),
      std::string::npos)
      << lines[0];
}

// Each hit's version is asked for where the engine has one to give (or may have: an engine that
// did not say what it is), so that the write-back can be guarded by it.
TEST(ConfTest, SearchesAskForVersionsWhereTheEngineHasThem) {
  struct Case {
    std::string root, url;
  } cases[] = {
      {R"({"version":{"number":"6.8.23"}})", "http://h/dide/_search?scroll=5m&seq_no_primary_term=true"},
      {R"({"version":{"number":"6.7.0"}})", "http://h/dide/_search?scroll=5m&seq_no_primary_term=true"},
      {R"({"version":{"number":"7.17.28"}})", "http://h/dide/_search?scroll=5m&seq_no_primary_term=true"},
      {R"({"version":{"number":"2.19.6","distribution":"opensearch"}})",
       "http://h/dide/_search?scroll=5m&seq_no_primary_term=true"},
      {"", "http://h/dide/_search?scroll=5m&seq_no_primary_term=true"},
      {R"({"version":{"number":"6.6.2"}})", "http://h/dide/_search?scroll=5m"},
  };
  // The boundary lies between 6.6.2, where the parameter is left out, and 6.7.0, where it is sent.
  // OpenSearch 2.19.6 gets it although its number is lower, so the number alone cannot decide.
  for (const auto& c : cases) {
    Conf conf = ConfFor("http://h");
    conf.ES.Dialect = d2ad::ReadEngine(c.root);
    EXPECT_EQ(conf.searchRequest(0, "").url, c.url) << c.root;
    EXPECT_EQ(conf.searchRequest(100, "id").url, "http://h/_search/scroll") << c.root;
  }
}

// With no scroll id to go on with, the second call is a first-page request again, and the caller's
// offset is what moves it forward: -5 plus a page of 100 is 95. A negative offset is sent as it
// is.
TEST(GetDocsTest, WithoutAScrollIdTheFirstPageIsAskedForAgain) {
  HttpServer server(
      Script({Reply{200, SearchAnswer(Docs(0, 1), "")}, Reply{200, SearchAnswer(Docs(1, 1), "")}}));
  Conf conf = ConfFor(server.url(), 100);
  LogLines([&] {
    conf.GetDocs(-5);
    conf.GetDocs(95);
  });
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body, R"({"sort": {"date": {"order": "asc"}}, "size": 100, "from": -5})");
  EXPECT_EQ(reqs[1].target, "/dide/_search?scroll=5m&seq_no_primary_term=true");
  EXPECT_EQ(reqs[1].body, R"({"sort": {"date": {"order": "asc"}}, "size": 100, "from": 95})");
}

TEST(GetDocsTest, ScrollIdIsWrittenAsAJsonString) {
  EXPECT_EQ(ScrollQuery("DXF1ZXJ5QW5kRmV0Y2gBAAAAAAAAAAEWZ3c="),
            R"({"scroll": "5m", "scroll_id": "DXF1ZXJ5QW5kRmV0Y2gBAAAAAAAAAAEWZ3c="})");
  // Written unescaped, this id would close its string after the a and add members of its own to
  // the body. Escaping its quotes and backslash keeps the whole text as the value of scroll_id.
  EXPECT_EQ(ScrollQuery("a\"}, \"size\": 1, \"x\": \"\\"),
            R"({"scroll": "5m", "scroll_id": "a\"}, \"size\": 1, \"x\": \"\\"})");
}

// A failed page: the error line, then the fatal line with the same text, then exit status 1.
TEST(GetDocsDeathTest, FailedPageEndsTheProcess) {
  // In this style the child process runs the test again from its start instead of going on from a
  // fork, so threads alive in the parent do no harm.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    Reply reply;
    std::string text;
  } cases[] = {
      {Reply{502, "<html><body>Bad Gateway</body></html>"}, "the server answered 502 Bad Gateway\""},
      {Reply{200, "<html><body>OK</body></html>"}, "invalid character '<'"},
      {Reply{200, ""}, "end of input"},
      {Reply{200, R"({"hits":{"total":"many"}})"}, "hits.total"},
      {Reply{
           404,
           R"({"error":{"root_cause":[],"type":"search_context_missing_exception","reason":"No search context found for id [7]"},"status":404})"},
       "the server answered 404 Not Found: search_context_missing_exception: No search context "
       "found for id [7]"},
      {Reply{500,
             R"({"error":{"root_cause":[{"type":"query_phase_execution_exception","reason":"Batch size )"
             R"(is too large"}],"type":"search_phase_execution_exception","reason":"all shards failed"}})"},
       "the server answered 500 Internal Server Error: query_phase_execution_exception: Batch size "
       "is too large"},
      {Reply{
           429,
           R"({"error":{"type":"es_rejected_execution_exception","reason":"rejected"},"status":429})"},
       "the server answered 429 Too Many Requests: es_rejected_execution_exception"},
      {Reply{503, "{}"}, "the server answered 503 Service Unavailable"},
  };
  for (const auto& c : cases) {
    HttpServer server(Script({c.reply}));
    Conf conf = ConfFor(server.url());
    // The expression asks for an error line with the fatal line after it. The table covers
    // refusals by status, even with an empty object as the body, and answers with status 200 whose
    // body is no search response.
    EXPECT_EXIT(conf.GetDocs(0), ::testing::ExitedWithCode(1),
                ::testing::AllOf(::testing::ContainsRegex("level=error msg=.*\n.*level=fatal msg="),
                                 ::testing::HasSubstr(c.text)))
        << c.reply.body;
  }
}

// Waits up to five seconds for the server to have had `count` requests.
bool AwaitRequests(const HttpServer& server, size_t count) {
  // Polls every 10 ms, up to 500 times; the comparison after the loop also counts a request that
  // came during the last sleep. More requests than count give true as well, so a test that needs
  // an exact number checks it itself.
  for (int i = 0; i < 500 && server.requests().size() < count; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return server.requests().size() >= count;
}

// The target and body of each request.
std::vector<std::string> Bodies(const HttpServer& server) {
  std::vector<std::string> out;
  for (const auto& r : server.requests()) out.push_back(r.target + " " + r.body);
  return out;
}

// The fetcher makes the requests GetDocs makes, page by page, in the same order, and gives the
// same pages: with and without a scroll id on the first page, from a negative offset.
TEST(PageFetcherTest, SameRequestsAndPagesAsGetDocs) {
  // The second script brings its scroll id with the third page, so its first three pages are asked
  // for by offset before the scroll starts. From 0 the offsets below 7 are 0, 2, 4 and 6, which
  // leaves the fifth reply unused.
  const std::vector<std::vector<Reply>> scripts = {
      {Reply{200, SearchAnswer(Docs(0, 2), "first-id")}, Reply{200, SearchAnswer(Docs(2, 2), "")},
       Reply{200, SearchAnswer(Docs(4, 2), "new-id")}, Reply{200, SearchAnswer(Docs(6, 2), "")},
       Reply{200, SearchAnswer(Docs(8, 1), "")}},
      {Reply{200, SearchAnswer(Docs(0, 2), "")}, Reply{200, SearchAnswer(Docs(2, 2), "")},
       Reply{200, SearchAnswer(Docs(4, 2), "later-id")}, Reply{200, SearchAnswer(Docs(6, 2), "")},
       Reply{200, SearchAnswer(Docs(8, 1), "")}},
  };  // five pages: enough for offsets -3, -1, 1, 3, 5 below 7
  for (const auto& script : scripts) {
    for (const int64_t from : {int64_t{0}, int64_t{-3}}) {
      HttpServer by_hand(Script(script)), fetched(Script(script));
      Conf a = ConfFor(by_hand.url(), 2), b = ConfFor(fetched.url(), 2);
      a.From = b.From = from;
      std::vector<std::string> ids_a, ids_b;
      LogLines([&] {
        for (int64_t offset = from; offset < 7; offset += 2)
          for (const auto& h : a.GetDocs(offset).Hits.Hits) ids_a.push_back(h.Source.MsgID);
        PageFetcher pages(b, 7);
        // Declared outside the loop so that it outlives page: h.Written is a view into the bytes
        // held here and would dangle once they were freed.
        std::unique_ptr<PageBytes> bytes;
        for (d2ad::ESRes page; pages.Next(&page, &bytes);) {
          for (const auto& h : page.Hits.Hits) {
            ids_b.push_back(h.Source.MsgID);
            // Kept as its bytes, which live as long as the page's.
            EXPECT_EQ(std::string(h.Written), d2ad::ToJSON(Doc(h.Source.MsgID)));
          }
        }
      });
      EXPECT_EQ(Bodies(fetched), Bodies(by_hand)) << "from " << from;
      EXPECT_EQ(ids_b, ids_a);
      EXPECT_EQ(b.ScrollID, a.ScrollID);
    }
  }
}

// Once a page has brought the scroll id, each page is asked for as soon as the one before has
// come, without waiting for the caller to read it; no more than kAhead pages wait unread.
TEST(PageFetcherTest, FetchesAheadWhileFewPagesWait) {
  // The counts below rest on this: one page taken and two waiting make 3 requests, and taking a
  // second makes room for a 4th. Changing kAhead means changing them too.
  static_assert(PageFetcher::kAhead == 2);
  std::vector<Reply> script;
  for (int p = 0; p < 5; ++p) script.push_back(Reply{200, SearchAnswer(Docs(2 * p, 2), "id")});
  HttpServer server(Script(script));
  Conf conf = ConfFor(server.url(), 2);
  LogLines([&] {
    PageFetcher pages(conf, 10);
    // The fetcher asks for the first page once it is constructed, before any call to Next.
    ASSERT_TRUE(AwaitRequests(server, 1));
    d2ad::ESRes page;
    std::unique_ptr<PageBytes> bytes;
    ASSERT_TRUE(pages.Next(&page, &bytes));  // the first page, which brings the scroll id
    EXPECT_TRUE(AwaitRequests(server, 3)) << "the pages after it were not asked for ahead";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(server.requests().size(), 3u) << "more than two pages wait unread";
    ASSERT_TRUE(pages.Next(&page, &bytes));
    EXPECT_EQ(page.Hits.Hits[0].Source.MsgID, "m2");
    EXPECT_TRUE(AwaitRequests(server, 4)) << "a page taken did not make room for the next";
    ASSERT_TRUE(pages.Next(&page, &bytes));
    EXPECT_EQ(page.Hits.Hits[0].Source.MsgID, "m4");
  });  // the fetcher is left with pages unread: it stops without waiting for them
}

// Until a page brings a scroll id, each request waits for the reading of the page before.
TEST(PageFetcherTest, WithoutAScrollIdEachRequestWaitsForTheReading) {
  HttpServer server(
      Script({Reply{200, SearchAnswer(Docs(0, 2), "")}, Reply{200, SearchAnswer(Docs(2, 2), "")}}));
  Conf conf = ConfFor(server.url(), 2);
  LogLines([&] {
    PageFetcher pages(conf, 4);
    ASSERT_TRUE(AwaitRequests(server, 1));
    // Gives a second request time to show itself if the fetcher did not wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(server.requests().size(), 1u);
    d2ad::ESRes page;
    std::unique_ptr<PageBytes> bytes;
    ASSERT_TRUE(pages.Next(&page, &bytes));
    ASSERT_TRUE(pages.Next(&page, &bytes));
    // Offsets 0 and 2 lie below the end of 4; the next would be 4 itself, so Next returns false
    // and no third request is sent.
    EXPECT_FALSE(pages.Next(&page, &bytes));
  });
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].body, R"({"sort": {"date": {"order": "asc"}}, "size": 2, "from": 2})");
}

TEST(PageFetcherTest, NoPagesBelowTheStart) {
  HttpServer server(Script({}));
  Conf conf = ConfFor(server.url(), 2);
  // Has to be set before the fetcher is constructed, as that starts the fetching. With start and
  // end both 5 the range is empty, and the server, whose script has no replies, must not be asked.
  conf.From = 5;
  PageFetcher pages(conf, 5);
  d2ad::ESRes page;
  std::unique_ptr<PageBytes> bytes;
  EXPECT_FALSE(pages.Next(&page, &bytes));
  EXPECT_TRUE(server.requests().empty());
}

// A failed page, fetched ahead, ends the process when it is read, as GetDocs does.
TEST(PageFetcherDeathTest, FailedPageEndsTheProcessWhenRead) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  HttpServer server(Script({Reply{200, SearchAnswer(Docs(0, 2), "id")},
                            Reply{404, R"({"error":{"type":"search_context_missing_exception",)"
                                       R"("reason":"gone"},"status":404})"}}));
  Conf conf = ConfFor(server.url(), 2);
  // The block's own exits have other statuses: 3 if the good first page does not arrive with its
  // two hits, 4 if the second Next returns. Status 1 is left for the fatal log entry.
  EXPECT_EXIT(
      {
        PageFetcher pages(conf, 6);
        d2ad::ESRes page;
        std::unique_ptr<PageBytes> bytes;
        if (!pages.Next(&page, &bytes) || page.Hits.Hits.size() != 2) std::_Exit(3);
        pages.Next(&page, &bytes);
        std::_Exit(4);
      },
      ::testing::ExitedWithCode(1),
      ::testing::AllOf(::testing::ContainsRegex("level=error msg=.*\n.*level=fatal msg="),
                       ::testing::HasSubstr("the server answered 404 Not Found: "
                                            "search_context_missing_exception: gone")));
}

}  // namespace
}  // namespace threadlink

namespace threadlink {
namespace {

// Optional parts follow the fixed sort, size and from, and an empty since adds no query. Slice ids
// count from 0, so id 2 of 4 is the third slice.
TEST(FirstPageQueryTest, SinceAddsADateRange) {
  EXPECT_EQ(FirstPageQuery(100, 0), R"({"sort": {"date": {"order": "asc"}}, "size": 100, "from": 0})");
  EXPECT_EQ(FirstPageQuery(50, 0, "2024-03-01T10:20:30Z"),
            R"({"sort": {"date": {"order": "asc"}}, "size": 50, "from": 0, )"
            R"("query": {"range": {"date": {"gte": "2024-03-01T10:20:30Z"}}}})");
  EXPECT_EQ(FirstPageQuery(50, 0, "", 2, 4),
            R"({"sort": {"date": {"order": "asc"}}, "size": 50, "from": 0, "slice": {"id": 2, "max": 4}})");
  // Elasticsearch refuses a slice whose max is 1, so a single reader must get the query without
  // one.
  EXPECT_EQ(FirstPageQuery(50, 0, "", 0, 1), FirstPageQuery(50, 0));  // one slice is no slice
}

}  // namespace
}  // namespace threadlink

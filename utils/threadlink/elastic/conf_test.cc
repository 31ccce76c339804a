#include "elastic/conf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fake_index.h"
#include "testing/http_server.h"

namespace threadlink {
namespace {

using test_support::HttpServer;
using test_support::Reply;
using test_support::Script;
using test_support::SearchAnswer;
using test_support::StoredDoc;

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
  f();
  std::string all = ::testing::internal::GetCapturedStderr();
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < all.size()) {
    size_t end = all.find('\n', pos);
    if (end == std::string::npos) end = all.size();
    lines.push_back(all.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

TEST(DocsCountTest, AnswersAndFailures) {
  struct Case {
    Reply reply;
    int64_t want;
    std::string error_part;  // of the one error line; empty when none is expected
  } cases[] = {
      {Reply{200, R"({"indices":{"dide":{"primaries":{"docs":{"count":1234}}}}})"}, 1234, ""},
      {Reply{200, R"({"indices":{"dide":{"primaries":{"docs":{"count":1234.9}}}}})"}, 1234, ""},
      {Reply{200, R"({"indices":{"dide":{"primaries":{"docs":{"count":-0.5}}}}})"}, 0, ""},
      {Reply{404, R"({"error":{"type":"index_not_found_exception"},"status":404})"}, -1,
       "no indices.dide.primaries.docs.count"},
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

std::vector<StoredDoc> Docs(int from, int n) {
  std::vector<StoredDoc> d;
  for (int i = from; i < from + n; ++i) {
    d.push_back({"m" + std::to_string(i), "{\"msgid\":\"m" + std::to_string(i) + "\"}"});
  }
  return d;
}

TEST(GetDocsTest, FirstPageThenScrollKeepingTheFirstId) {
  HttpServer server(Script(
      {Reply{200, SearchAnswer(Docs(0, 2), "first-id")}, Reply{200, SearchAnswer(Docs(2, 2), "")},
       Reply{200, SearchAnswer(Docs(4, 2), "new-id")}, Reply{200, SearchAnswer({}, "")}}));
  Conf conf = ConfFor(server.url(), 2);
  std::vector<std::string> lines = LogLines([&] {
    EXPECT_EQ(conf.GetDocs(0).Hits.Hits.size(), 2u);
    EXPECT_EQ(conf.ScrollID, "first-id");
    EXPECT_EQ(conf.GetDocs(2).Hits.Hits[0].Source.MsgID, "m2");
    EXPECT_EQ(conf.GetDocs(4).ScrollID, "new-id");
    EXPECT_TRUE(conf.GetDocs(6).Hits.Hits.empty());
  });
  EXPECT_EQ(conf.ScrollID, "first-id");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].target, "/dide/_search?scroll=5m");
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
  EXPECT_EQ(reqs[1].target, "/dide/_search?scroll=5m");
  EXPECT_EQ(reqs[1].body, R"({"sort": {"date": {"order": "asc"}}, "size": 100, "from": 95})");
}

TEST(GetDocsTest, ScrollIdIsWrittenAsAJsonString) {
  EXPECT_EQ(ScrollQuery("DXF1ZXJ5QW5kRmV0Y2gBAAAAAAAAAAEWZ3c="),
            R"({"scroll": "5m", "scroll_id": "DXF1ZXJ5QW5kRmV0Y2gBAAAAAAAAAAEWZ3c="})");
  EXPECT_EQ(ScrollQuery("a\"}, \"size\": 1, \"x\": \"\\"),
            R"({"scroll": "5m", "scroll_id": "a\"}, \"size\": 1, \"x\": \"\\"})");
}

// A failed page: the error line, then the fatal line with the same text, then exit status 1.
TEST(GetDocsDeathTest, FailedPageEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    Reply reply;
    std::string text;
  } cases[] = {
      {Reply{502, "<html><body>Bad Gateway</body></html>"}, "invalid character '<'"},
      {Reply{200, ""}, "end of input"},
      {Reply{200, R"({"hits":{"total":"many"}})"}, "hits.total"},
      {Reply{
           404,
           R"({"error":{"root_cause":[],"type":"search_context_missing_exception","reason":"No search context found for id [7]"},"status":404})"},
       "the server answered 404: search_context_missing_exception: No search context found for id "
       "[7]"},
      {Reply{
           429,
           R"({"error":{"type":"es_rejected_execution_exception","reason":"rejected"},"status":429})"},
       "the server answered 429: es_rejected_execution_exception"},
      {Reply{503, "{}"}, "the server answered 503"},
  };
  for (const auto& c : cases) {
    HttpServer server(Script({c.reply}));
    Conf conf = ConfFor(server.url());
    EXPECT_EXIT(conf.GetDocs(0), ::testing::ExitedWithCode(1),
                ::testing::AllOf(::testing::ContainsRegex("level=error msg=.*\n.*level=fatal msg="),
                                 ::testing::HasSubstr(c.text)))
        << c.reply.body;
  }
}

}  // namespace
}  // namespace threadlink

#include "d2ad/elastic.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "d2ad/json.h"
#include "platform/http.h"
#include "request.h"
#include "testing/http_server.h"
#include "testing/log_capture.h"
#include "testing/message_index.h"
#include "testing/scratch_dir.h"
#include "testing/tls_server.h"
#include "topicid.h"

namespace d2ad {
namespace {

using test_support::CaptureLog;
using test_support::HttpServer;
using test_support::MessageIndex;
using test_support::Reply;
using test_support::Script;
using ::testing::ElementsAre;
using ::testing::Field;

ESConf At(const HttpServer& s) { return ESConf{s.url(), "dide", "post"}; }

ESDoc Doc(std::string id, std::string repto = "", std::string topic = "") {
  ESDoc d;
  d.MsgID = std::move(id);
  d.Repto = std::move(repto);
  d.TopicID = std::move(topic);
  return d;
}

TEST(CheckIDTest, OutcomeComesFromTheErrorAlone) {
  struct Case {
    Reply reply;
    std::string error;  // empty: OK
  } cases[] = {
      {Reply{200, R"({"took":1,"timed_out":false,"hits":{"total":0,"hits":[]}})"}, ""},
      {Reply{200, R"({"timed_out":false,"hits":{"total":1,"hits":[{"_id":"m 1"}]}})"},
       "Message m \"1\" already in index"},
      {Reply{200, R"({"timed_out":true,"hits":{"total":0}})"}, "Request time out"},
      {Reply{200, R"({"timed_out":true,"hits":{"total":3}})"}, "Message m \"1\" already in index"},
      {Reply{404, R"({"error":{"type":"index_not_found_exception"},"status":404})"}, ""},
      {Reply{502, "<html>bad gateway</html>"}, "invalid character '<'"},
      {Reply{200, R"({"hits":{"total":0}} {})"}, "after top-level value"},
  };
  for (const auto& c : cases) {
    HttpServer server(Script({c.reply}));
    platform::Status s;
    auto log = CaptureLog([&] { s = At(server).CheckID("m \"1\""); });
    EXPECT_TRUE(log.empty());
    if (c.error.empty()) {
      EXPECT_TRUE(s.ok()) << s.message();
    } else {
      EXPECT_THAT(s.message(), ::testing::HasSubstr(c.error)) << c.reply.body;
    }
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/dide/post/_search");
    EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[0].body, R"({"query": {"match": {"_id": "m \"1\""}}})");
  }
}

TEST(CheckIDTest, FailedExchange) {
  ESConf es{"http://127.0.0.1:1", "dide", "post"};
  platform::Status s = es.CheckID("x");
  EXPECT_THAT(s.message(), ::testing::StartsWith("Post http://127.0.0.1:1/dide/post/_search: "));
}

// Engines without document types: the same operations, without the type in their URLs.
TEST(TypelessTest, SearchAndStoreUrls) {
  HttpServer server(Script({}, Reply{200, R"({"hits":{"total":{"value":0,"relation":"eq"},"hits":[]}})"}));
  ESConf es{server.url(), "dide", "post"};
  es.Dialect = ReadEngine(R"({"version":{"number":"7.17.28"}})");
  EXPECT_TRUE(es.CheckID("a/b").ok());
  CaptureLog([&] { EXPECT_TRUE(es.PutToIndex(Doc("a/b", "", "T")).Err.ok()); });
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method + " " + reqs[0].target, "POST /dide/_search");
  EXPECT_EQ(reqs[1].method + " " + reqs[1].target, "PUT /dide/_doc/a%2Fb");
}

// The package's requests go through the process's default clients: the Authorization header set
// for them travels with each one, in place of the URL's credentials.
TEST(PackageRequestsTest, CarryTheDefaultAuthorization) {
  HttpServer server(Script({}, Reply{200, R"({"hits":{"total":0,"hits":[]}})"}));
  platform::http::Options o;
  o.authorization = "ApiKey aWQ6a2V5";
  platform::http::SetDefaults(o);
  // A thread of its own: its default client is made with these options.
  std::thread([&] {
    ESConf es{"http://u:p@" + server.url().substr(7), "dide", "post"};
    EXPECT_TRUE(es.CheckID("m1").ok());
    EXPECT_TRUE(es.PutToIndex(Doc("m1", "", "T")).Err.ok());
  }).join();
  platform::http::SetDefaults(platform::http::Options{});
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) EXPECT_EQ(r.Header("Authorization"), "ApiKey aWQ6a2V5") << r.target;
}

// So does the client certificate set for them, on each connection, to a server that will not
// answer without one.
TEST(PackageRequestsTest, PresentTheDefaultClientCertificate) {
  HttpServer server(Script({}, Reply{200, R"({"hits":{"total":0,"hits":[]}})"}));
  const test_support::Authority ca, clients("client authority");
  const auto alice = clients.IssueClient("alice");
  test_support::TlsFront front(ca.Issue({"127.0.0.1"}), server.port(), clients.cert_pem());
  test_support::ScratchDir scratch("d2ad-cert");
  const std::string ca_file = scratch.path() + "/ca.pem";
  ASSERT_TRUE(test_support::WriteFile(ca_file, ca.cert_pem()));
  platform::http::Options o;
  o.ca_file = ca_file;
  o.ca_file_only = true;
  o.proxy = platform::http::ProxyConfig::FromEnvironment(
      [](const char*) -> const char* { return nullptr; });
  o.client_cert = alice.cert_pem;
  o.client_key = alice.key_pem;
  ESConf es{front.url(), "dide", "post"};
  for (bool with_cert : {true, false}) {
    platform::http::Options given = o;
    if (!with_cert) given.client_cert = given.client_key = "";
    platform::http::SetDefaults(given);
    std::thread([&] {
      const platform::Status checked = es.CheckID("m1");
      Stored put;
      CaptureLog([&] { put = es.PutToIndex(Doc("m1", "", "T")); });
      EXPECT_EQ(checked.ok(), with_cert) << checked.message();
      EXPECT_EQ(put.Err.ok(), with_cert) << put.Err.message();
    }).join();
  }
  platform::http::SetDefaults(platform::http::Options{});
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_THAT(front.clients(), ::testing::Each(std::string("alice")));
  EXPECT_FALSE(front.clients().empty());
}

TEST(PutToIndexTest, StoresUnderTheEscapedIdAndGivesTopPostsATopic) {
  struct Case {
    ESDoc doc;
    std::string target;
    bool fresh;  // a fresh topic is expected
  } cases[] = {
      {Doc("plain", "", "T"), "/dide/post/plain", false},
      {Doc("a/b?c d", "p"), "/dide/post/a%2Fb%3Fc%20d", false},
      {Doc("<1@host>"), "/dide/post/%3C1%40host%3E", true},
      {Doc("ид"), "/dide/post/%D0%B8%D0%B4", true},
      {Doc("", "", "T"), "/dide/post/", false},
  };
  for (const auto& c : cases) {
    HttpServer server(Script({}, Reply{201, "{}"}));
    const ESDoc before = c.doc;
    Stored stored;
    auto log = CaptureLog([&] { stored = At(server).PutToIndex(c.doc); });
    EXPECT_TRUE(stored.Err.ok()) << stored.Err.message();
    EXPECT_EQ(c.doc, before);  // the caller's document is untouched
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "PUT");
    EXPECT_EQ(reqs[0].target, c.target);
    EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[0].body, ToJSON(stored.Doc));
    ASSERT_GE(log.size(), 1u);
    EXPECT_EQ(log[0].level, "info");
    EXPECT_EQ(log[0].msg, server.url() + c.target);
    if (c.fresh) {
      EXPECT_EQ(stored.Doc.TopicID.size(), 36u);
      ASSERT_EQ(log.size(), 2u);
      EXPECT_EQ(log[1].level, "warning");
      EXPECT_EQ(log[1].msg, "New topic assign for message " + c.doc.MsgID);
    } else {
      EXPECT_EQ(stored.Doc, before);
      EXPECT_EQ(log.size(), 1u);
    }
  }
}

// Its JSON form would store the fields that hold no text as empty texts: nothing is sent.
TEST(PutToIndexTest, AMessageWithFieldsThatAreNotTextIsNotStored) {
  HttpServer server(Script({}, Reply{201, "{}"}));
  ESRes res;
  ASSERT_TRUE(ReadESRes(R"({"hits":{"hits":[{"_source":{"msgid":"m","subg":7}}]}})", &res).ok());
  Stored stored;
  CaptureLog([&] { stored = At(server).PutToIndex(res.Hits.Hits[0].Source); });
  EXPECT_EQ(stored.Err.message(), "Message m is not stored: its subg (a number) is not text");
  EXPECT_TRUE(server.requests().empty());
}

TEST(PutToIndexTest, ErrorStatusIsNoErrorFailedExchangeIs) {
  HttpServer refusing(Script({Reply{400, R"({"error":"mapper_parsing_exception"})"}}));
  EXPECT_TRUE(At(refusing).PutToIndex(Doc("m", "", "t")).Err.ok());

  ESConf es{"http://admin:secret@127.0.0.1:1", "dide", "post"};
  Stored s;
  auto log = CaptureLog([&] { s = es.PutToIndex(Doc("m")); });
  EXPECT_THAT(s.Err.message(),
              ::testing::StartsWith("Put http://admin:xxxxx@127.0.0.1:1/dide/post/m: "));
  EXPECT_EQ(s.Doc.TopicID.size(), 36u);  // the document as it was to be sent
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0].msg, "http://admin:xxxxx@127.0.0.1:1/dide/post/m");
}

TEST(RequestTest, DoRequestReturnsErrorBodiesAsBodies) {
  HttpServer server(Script({Reply{500, "{\"error\":\"boom\"}"}}));
  auto r = internal::doRequest(server.url() + "/x", "{}", "POST");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), "{\"error\":\"boom\"}");
  EXPECT_FALSE(internal::doRequest("no-scheme/x", "{}", "POST").ok());
}

TEST(RequestTest, UrlsJoinPartsWithOneSlash) {
  ESConf es{"http://h:9200/", "i", "t"};
  EXPECT_EQ(internal::searchURI(es), "http://h:9200//i/t/_search");
  EXPECT_EQ(internal::putURI(es, "a/b"), "http://h:9200//i/t/a%2Fb");
  EXPECT_EQ(internal::PathSegmentEscape("AZaz09-._~ :@+&=$%"),
            "AZaz09-._~%20%3A%40%2B%26%3D%24%25");
}

TEST(RequestTest, MessageIdQuery) {
  EXPECT_EQ(
      internal::MessageIDQuery("<1@h>"),
      R"({"sort": [{"date": {"order": "desc"}}, {"_score": { "order": "desc" }}], )"
      R"("query": { "query_string" : {"fields": ["msgid"], "query": "msgid.keyword:\"\u003c1@h\u003e\" "}}})");
  for (std::string id : {"a\"b", "c\\d", "x:y*z?", "2:5020/1 2", "a OR b", "ид"}) {
    EXPECT_EQ(MessageIndex::SearchedID(internal::MessageIDQuery(id)), id);
  }
}

}  // namespace
}  // namespace d2ad

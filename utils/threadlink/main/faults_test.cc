// Faults injected at each stage of a whole run of the threadlink executable: what it does, and
// what the index holds afterwards. Prints the matrix it saw.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "d2ad/json.h"
#include "elastic/conf.h"
#include "writeback/write_back.h"
#include "threads/container.h"
#include "testing/fake_index.h"
#include "testing/http_server.h"
#include "testing/run_program.h"

namespace threadlink {
namespace {

using test_support::FakeIndex;
using test_support::HttpServer;
using test_support::ParseDoc;
using test_support::RecordedRequest;
using test_support::Reply;
using test_support::StoredDoc;

test_support::ProgramRun RunTool(const std::vector<std::string>& args,
                                 const std::vector<std::string>& env = {}) {
  return test_support::RunProgram(THREADLINK_BIN, args, env);
}

std::vector<StoredDoc> Archive() {
  std::vector<StoredDoc> docs;
  for (int i = 0; i < 250; ++i) {
    d2ad::ESDoc d;
    d.MsgID = "m" + std::to_string(i);
    d.Repto = i % 10 == 0 ? "" : "m" + std::to_string(i - i % 10);
    d.Message = "Текст " + std::to_string(i);
    docs.push_back({d.MsgID, d2ad::ToJSON(d)});
  }
  return docs;
}

std::string LastLine(const std::string& log) {
  const size_t end = log.find_last_not_of('\n');
  if (end == std::string::npos) return "";
  const size_t start = log.rfind('\n', end);
  return log.substr(start == std::string::npos ? 0 : start + 1, end + 1 - (start == std::string::npos ? 0 : start + 1));
}

const std::string kPage = test_support::SearchAnswer({{"x", R"({"msgid":"x"})"}}, "c2Nyb2xsLTE=");

struct Fault {
  std::string name;
  Reply reply;
  bool passes = false;  // a fault that may pass: tried again until -retry-for is spent
};

std::vector<Fault> Faults() {
  Reply closed;
  closed.raw = "";
  Reply cut{200, kPage};
  cut.cut_after = 120;
  Reply truncated{200, kPage.substr(0, kPage.size() / 2)};
  Reply loop{302, "", {{"Location", "/loop"}}};
  return {
      {"connection closed at once", closed, true},
      {"connection closed mid-answer", cut, true},
      {"truncated JSON", truncated},
      {"HTML error page", Reply{502,
                                "<html><body><h1>502 Bad Gateway</h1></body></html>",
                                {{"Content-Type", "text/html"}}},
       true},
      {"error status, JSON error",
       Reply{503,
             R"({"error":{"type":"cluster_block_exception","reason":"blocked"},"status":503})"},
       true},
      {"redirect loop", loop},
  };
}

TEST(FaultsTest, EachFaultAtEachStage) {
  const std::vector<std::string> stages = {"stats", "search", "scroll", "bulk"};
  const std::map<std::string, std::string> stage_names = {{"stats", "count"},
                                                          {"search", "first page"},
                                                          {"scroll", "later page"},
                                                          {"bulk", "bulk batch"}};
  std::string matrix = "fault | stage | exit | error lines | index afterwards\n";
  for (const Fault& f : Faults()) {
    for (const std::string& stage : stages) {
      const auto archive = Archive();
      FakeIndex fake(archive);
      fake.fault = [&](const std::string& kind, int n,
                       const RecordedRequest& req) -> std::optional<Reply> {
        if (req.target == "/loop") return f.reply;
        // From that request on: a server that keeps failing (a single refusal of a reused
        // connection is retried by the client on a fresh one).
        if (kind == stage && n >= (stage == "scroll" ? 1 : 0)) return f.reply;
        return std::nullopt;
      };
      HttpServer server(fake.Handler());
      // Each request may keep failing for a second: a fault that may pass is tried again for that
      // long, then the run ends as it would have at once.
      auto o = RunTool({"-es", server.url(), "-step", "100", "-retry-for", "1"});
      const auto stored = fake.Stored();
      size_t with_topic = 0, unchanged = 0;
      for (const auto& d : archive) {
        with_topic += ParseDoc(stored.at(d.id)).TopicID.size() == 36;
        unchanged += stored.at(d.id) == d.source;
      }
      ASSERT_EQ(stored.size(), archive.size())
          << f.name << " at " << stage;  // nothing lost or added
      const std::string where = f.name + " at " + stage;
      int errors = 0;
      for (size_t p = 0; (p = o.log.find("level=error", p)) != std::string::npos; ++p) ++errors;
      // A later page cannot be asked for twice: its reading starts again from the first page
      // instead, for as long.
      const std::string_view gave_up = stage == "scroll" ? "reading its pages again from the first" : "still failing after ";
      EXPECT_EQ(o.log.find(gave_up) != std::string::npos, f.passes) << where << o.log;
      if (stage == "stats") {
        // No count: no page, the closing batch is still sent, the run ends as incomplete.
        EXPECT_EQ(o.status, 3) << where << o.log;
        EXPECT_THAT(LastLine(o.log), ::testing::HasSubstr("Run incomplete: the document count "
                                                          "failed, so nothing was read; 0 of 0 "
                                                          "documents failed to be written"))
            << where;
        EXPECT_THAT(o.log, ::testing::HasSubstr("Total documents in the index -1")) << where;
        EXPECT_EQ(fake.Count("search"), 0) << where;
        EXPECT_EQ(unchanged, archive.size()) << where;
      } else if (stage == "search" || stage == "scroll") {
        // A failed page: error line, fatal line, status 1, nothing written back.
        EXPECT_EQ(o.status, 1) << where << o.log;
        EXPECT_THAT(o.log, ::testing::HasSubstr("level=fatal")) << where;
        EXPECT_EQ(fake.Count("bulk"), 0) << where;
        EXPECT_EQ(unchanged, archive.size()) << where;
      } else {
        // A failed batch is logged; the run goes to its end, as incomplete; the index keeps what
        // it had.
        EXPECT_EQ(o.status, 3) << where << o.log;
        EXPECT_GE(errors, 2) << where << o.log;
        EXPECT_THAT(LastLine(o.log),
                    ::testing::HasSubstr("Run incomplete: 250 of 250 documents failed to be written"))
            << where;
        EXPECT_EQ(unchanged, archive.size()) << where;
      }
      matrix += f.name + " | " + stage_names.at(stage) + " | " + std::to_string(o.status) + " | " +
                std::to_string(errors) + " | " + std::to_string(unchanged) + " unchanged, " +
                std::to_string(with_topic) + " with a topic\n";
    }
  }
  std::printf("%s", matrix.c_str());
}

TEST(FaultsTest, GzipAnswersAtEveryStage) {
  const auto archive = Archive();
  FakeIndex fake(archive);
  HttpServer inner(fake.Handler());
  // Every answer of the stand-in, compressed.
  HttpServer server([&](const RecordedRequest& req) {
    Reply r = fake.Handler()(req);
    r.gzip = true;
    return r;
  });
  auto o = RunTool({"-es", server.url()});
  ASSERT_EQ(o.status, 0) << o.log;
  for (const auto& d : archive) EXPECT_EQ(ParseDoc(fake.Stored().at(d.id)).TopicID.size(), 36u);
}

TEST(FaultsTest, ProxyFromTheEnvironment) {
  const auto archive = Archive();
  FakeIndex fake(archive);
  HttpServer proxy(fake.Handler());
  // Loopback is never proxied: a dead proxy in the environment changes nothing.
  {
    FakeIndex direct(archive);
    HttpServer server(direct.Handler());
    auto o = RunTool({"-es", server.url()},
                     {"HTTP_PROXY=http://127.0.0.1:1", "http_proxy=http://127.0.0.1:1"});
    EXPECT_EQ(o.status, 0) << o.log;
    EXPECT_EQ(direct.Count("bulk"), 2);  // the top posts, then their replies
  }
  // Another host goes through the proxy named in the environment (the name is never resolved).
  auto o = RunTool({"-es", "http://archive.invalid:9200"}, {"HTTP_PROXY=" + proxy.url()});
  EXPECT_EQ(o.status, 0) << o.log;
  EXPECT_EQ(fake.Count("bulk"), 2);
  auto reqs = proxy.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].target, "http://archive.invalid:9200/");
  EXPECT_EQ(reqs.at(1).target, "http://archive.invalid:9200/dide/_mapping");
  EXPECT_EQ(reqs.at(2).target, "http://archive.invalid:9200/dide/_stats");
  // NO_PROXY sends it direct, where the name does not resolve: a failed count, status 3.
  auto none = RunTool({"-es", "http://archive.invalid:9200"},
                      {"HTTP_PROXY=" + proxy.url(), "NO_PROXY=.invalid"});
  EXPECT_EQ(none.status, 3);
  EXPECT_THAT(none.log, ::testing::HasSubstr("Total documents in the index -1"));
}

TEST(FaultsTest, CredentialsNeverReachTheLog) {
  auto o = RunTool({"-es", "http://admin:s3cret@127.0.0.1:1"});
  EXPECT_EQ(o.status, 3);
  EXPECT_THAT(o.log, ::testing::HasSubstr("admin:xxxxx@127.0.0.1:1"));
  EXPECT_THAT(o.log, ::testing::Not(::testing::HasSubstr("s3cret")));
  auto page = RunTool({"-es", "http://admin:s3cret@127.0.0.1:1", "-from", "-5"});
  EXPECT_EQ(page.status, 1);
  EXPECT_THAT(page.log, ::testing::Not(::testing::HasSubstr("s3cret")));
  // Whatever the password holds.
  for (const std::string password : {"pa#ss", "pa?ss", "pa/ss", "p@ss", "s3#c?r/e@t"}) {
    auto odd = RunTool({"-es", "http://elastic:" + password + "@127.0.0.1:1"});
    EXPECT_EQ(odd.status, 3) << odd.log;
    EXPECT_THAT(odd.log, ::testing::Not(::testing::HasSubstr(password))) << odd.log;
    EXPECT_THAT(odd.log, ::testing::HasSubstr("elastic:xxxxx@")) << odd.log;
  }
}

}  // namespace
}  // namespace threadlink

namespace threadlink {
namespace {

// A server that stalls without sending: each stage gives up after the client's stall limit.
TEST(StallTest, EachStageGivesUp) {
  Reply stall{200, "{}"};
  stall.stall = std::chrono::milliseconds(4000);
  HttpServer server(test_support::Script({}, stall));
  platform::http::Options o;
  o.stall_timeout = std::chrono::milliseconds(1000);
  auto client = platform::http::NewClient(o);
  Conf conf;
  conf.ES = {server.url(), "dide", "post"};
  conf.client = client.get();

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(conf.getDocsCount(), -1);
  auto con = newContainer();
  UpdateDocs(conf, *con);  // the closing batch
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log,
              ::testing::HasSubstr("Get " + server.url() + "/dide/_stats: no data moved for 1 s"));
  EXPECT_THAT(log, ::testing::HasSubstr("Post " + server.url() + "/_bulk: no data moved for 1 s"));
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(conf.GetDocs(0), ::testing::ExitedWithCode(1),
              "level=fatal msg=.*no data moved for 1 s");
}

}  // namespace
}  // namespace threadlink

// Whole runs against an index stand-in whose answers would make a careless run lose, blank or
// skip documents behind a success: each run repairs what it can or ends with the status that
// says it could not, and names the cause.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "d2ad/json.h"
#include "elastic/mapping.h"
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
using test_support::StoredDoc;
using ::testing::HasSubstr;


std::vector<std::string> Messages(const std::string& log, const std::string& level) {
  std::vector<std::string> out;
  for (const auto& l : test_support::ParseLog(log)) {
    if (l.level == level) out.push_back(l.msg);
  }
  return out;
}

size_t Unchanged(const FakeIndex& fake, const std::vector<StoredDoc>& archive) {
  size_t n = 0;
  const auto stored = fake.Stored();
  for (const auto& d : archive) n += stored.at(d.id) == d.source;
  return n;
}

TEST(MappingTest, WhatKeepsDocumentsWhole) {
  struct Case {
    std::string mapping, why;
  } cases[] = {
      {R"({"dide":{"mappings":{"post":{"properties":{"date":{"type":"date"}}}}}})", ""},
      {R"({"dide":{"mappings":{"post":{"_source":{"enabled":true},"properties":{}}}}})", ""},
      {R"({"dide":{"mappings":{"post":{"_source":{"excludes":["message"]}}}}})",
       "_source excludes [message]"},
      {R"({"dide":{"mappings":{"post":{"_source":{"enabled":false}}}}})", "_source is disabled"},
      {R"({"dide":{"mappings":{"_source":{"includes":["msgid","repto"],"excludes":[]}}}})",
       "_source includes [msgid, repto]"},
      {R"({"dide":{"mappings":{"_source":{"mode":"synthetic"},"properties":{}}}})",
       "_source is synthetic, rebuilt from the indexed fields"},
      {R"({"dide":{"mappings":{"_source":{"mode":"stored"},"properties":{}}}})", ""},
      {R"({"dide":{"mappings":{"_source":{"mode":"SYNTHETIC"}}}})",
       "_source is synthetic, rebuilt from the indexed fields"},
      // Behind an alias: each index counts.
      {R"({"a":{"mappings":{"post":{}}},"b":{"mappings":{"post":{"_source":{"excludes":["x*"]}}}}})",
       "_source excludes [x*]"},
      // What cannot be read tells nothing.
      {"<html>", ""},
      {R"({"error":{"type":"index_not_found_exception"},"status":404})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SourceRestrictionIn(c.mapping), c.why) << c.mapping;
}

TEST(MappingTest, SettingsThatRebuildTheSource) {
  const std::string synthetic = "_source is synthetic, rebuilt from the indexed fields";
  struct Case {
    std::string settings, why;
  } cases[] = {
      {R"({"dide":{"settings":{"index.number_of_shards":"1"}}})", ""},
      {R"({"dide":{"settings":{"index.mapping.source.mode":"synthetic"}}})", synthetic},
      {R"({"dide":{"settings":{"index.mapping.source.mode":"stored"}}})", ""},
      // The engine takes modes in any case, and keeps them as given.
      {R"({"dide":{"settings":{"index.mapping.source.mode":"Synthetic"}}})", synthetic},
      {R"({"dide":{"settings":{"index.mode":"LOGSDB"}}})", synthetic},
      {R"({"dide":{"settings":{"index.mode":"logsdb","index.mapping.source.mode":"STORED"}}})", ""},
      {R"({"dide":{"settings":{"index.mode":"logsdb"}}})", synthetic},
      {R"({"dide":{"settings":{"index.mode":"time_series","index.routing_path":["echo"]}}})",
       synthetic},
      {R"({"dide":{"settings":{"index.mode":"standard"}}})", ""},
      // A logs index told to store its source keeps it.
      {R"({"dide":{"settings":{"index.mode":"logsdb","index.mapping.source.mode":"stored"}}})", ""},
      {R"({"dide":{"settings":{"index.mapping.source.mode":"stored","index.mode":"logsdb"}}})", ""},
      // Behind an alias: each index counts.
      {R"({"a":{"settings":{}},"b":{"settings":{"index.mode":"logsdb"}}})", synthetic},
      {"<html>", ""},
      {R"({"error":{"type":"index_not_found_exception"},"status":404})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SyntheticSourceIn(c.settings), c.why) << c.settings;
}

// An index whose settings rebuild its _source is refused before anything is read, on the engines
// that have such indices; on the others the settings are not asked for.
TEST(DataSafetyTest, SyntheticSourceBySettings) {
  const std::string root8 =
      R"({"name":"n","cluster_name":"c","version":{"number":"8.19.3","build_flavor":"default"}})";
  struct Case {
    std::string root;  // empty: the stand-in's own (6.8)
    std::string settings;
    int status, settings_asked;
  } cases[] = {
      {root8, R"({"dide":{"settings":{"index.mode":"logsdb"}}})", 1, 1},
      {root8, R"({"dide":{"settings":{"index.mapping.source.mode":"synthetic"}}})", 1, 1},
      {root8, R"({"dide":{"settings":{"index.mapping.source.mode":"stored"}}})", 0, 1},
      {"", R"({"dide":{"settings":{"index.mode":"logsdb"}}})", 0, 0},
  };
  for (const auto& c : cases) {
    const auto archive = SmallThreads(120);
    FakeIndex fake(archive);
    fake.fault = [&](const std::string& kind, int, const RecordedRequest&) -> std::optional<Reply> {
      if (kind == "root" && !c.root.empty()) return Reply{200, c.root};
      if (kind == "settings") return Reply{200, c.settings};
      return std::nullopt;
    };
    HttpServer server(fake.Handler());
    auto r = test_support::RunProgram(THREADLINK_BIN, {"-es", server.url()});
    EXPECT_EQ(r.status, c.status) << c.settings << "\n" << r.log;
    EXPECT_EQ(fake.Count("settings"), c.settings_asked) << c.settings;
    if (c.status == 1) {
      const auto fatal = Messages(r.log, "fatal");
      ASSERT_EQ(fatal.size(), 1u) << r.log;
      EXPECT_EQ(fatal[0],
                "The index dide does not keep whole documents in their _source (_source is "
                "synthetic, rebuilt from the indexed fields): writing them back would erase the "
                "rest; nothing is written");
      EXPECT_EQ(fake.Count("stats"), 0);
      EXPECT_EQ(fake.Count("search"), 0);
      EXPECT_EQ(Unchanged(fake, archive), archive.size());
    }
  }
}

TEST(MappingTest, KeywordSubFieldsForLookups) {
  const std::string kw = R"({"type":"text","fields":{"keyword":{"type":"keyword","ignore_above":256}}})";
  struct Case {
    std::string mapping, missing;
    bool read;
  } cases[] = {
      {R"({"dide":{"mappings":{"post":{"properties":{"msgid":)" + kw + R"(,"repto":)" + kw + "}}}}}", "", true},
      {R"({"dide":{"mappings":{"properties":{"repto":)" + kw + R"(,"msgid":)" + kw + "}}}}", "", true},
      {R"({"dide":{"mappings":{"post":{"properties":{"msgid":{"type":"keyword"},"repto":)" + kw + "}}}}}",
       "msgid.keyword", true},
      {R"({"dide":{"mappings":{"post":{"properties":{"msgid":)" + kw + "}}}}}", "repto.keyword", true},
      {R"({"dide":{"mappings":{"post":{"properties":{"msgid":{"fields":{"keyword":{"type":"text"}}}}}}}})",
       "msgid.keyword and repto.keyword", true},
      // Behind an alias, every index must have them.
      {R"({"a":{"mappings":{"properties":{"msgid":)" + kw + R"(,"repto":)" + kw +
           R"(}}},"b":{"mappings":{"properties":{"msgid":)" + kw + "}}}}",
       "repto.keyword", true},
      {"{}", "msgid.keyword and repto.keyword", true},
      {"<html>", "", false},
  };
  for (const auto& c : cases) {
    const Mapping m = ReadMappingIn(c.mapping);
    EXPECT_EQ(m.missing_keywords, c.missing) << c.mapping;
    EXPECT_EQ(m.read, c.read) << c.mapping;
  }
}

// Answers that end the run before anything is written: status 1, the cause named, the index as
// it was.
TEST(DataSafetyTest, RunsThatMustWriteNothing) {
  const std::string partial_shards =
      R"({"_scroll_id":"s","took":1,"timed_out":false,)"
      R"("_shards":{"total":5,"successful":3,"skipped":0,"failed":2,"failures":[{"shard":1,)"
      R"("index":"dide","node":"n","reason":{"type":"node_not_connected_exception",)"
      R"("reason":"[n] Node not connected"}}]},"hits":{"total":250,"hits":[]}})";
  const std::string timed_out =
      R"({"_scroll_id":"s","took":1,"timed_out":true,"_shards":{"total":1,"successful":1,)"
      R"("failed":0},"hits":{"total":250,"hits":[]}})";
  struct Case {
    std::string kind;  // the request whose answer is replaced
    Reply reply;
    std::string fatal_part;
  } cases[] = {
      {"mapping",
       Reply{200, R"({"dide":{"mappings":{"post":{"_source":{"excludes":["message"]}}}}})"},
       "The index dide does not keep whole documents in their _source (_source excludes "
       "[message]): writing them back would erase the rest; nothing is written"},
      {"mapping", Reply{200, R"({"dide":{"mappings":{"post":{"_source":{"enabled":false}}}}})"},
       "(_source is disabled)"},
      {"search", Reply{200, partial_shards},
       "/dide/_search?scroll=5m&seq_no_primary_term=true: the page is partial: 2 of 5 shards failed: "
       "node_not_connected_exception: [n] Node not connected"},
      {"scroll", Reply{200, partial_shards}, "/_search/scroll: the page is partial: 2 of 5"},
      {"search", Reply{200, timed_out}, "the page is partial: the search timed out"},
  };
  for (const auto& c : cases) {
    const auto archive = SmallThreads(250);
    FakeIndex fake(archive);
    fake.fault = [&](const std::string& kind, int, const RecordedRequest&) -> std::optional<Reply> {
      if (kind == c.kind) return c.reply;
      return std::nullopt;
    };
    HttpServer server(fake.Handler());
    auto r = test_support::RunProgram(THREADLINK_BIN, {"-es", server.url()});
    EXPECT_EQ(r.status, 1) << c.fatal_part << "\n" << r.log;
    const auto fatal = Messages(r.log, "fatal");
    ASSERT_EQ(fatal.size(), 1u) << r.log;
    EXPECT_THAT(fatal[0], HasSubstr(c.fatal_part));
    EXPECT_EQ(fake.Count("bulk"), 0) << c.fatal_part;
    EXPECT_EQ(Unchanged(fake, archive), archive.size());
    if (c.kind == "mapping") {
      EXPECT_EQ(fake.Count("stats"), 0);  // refused before it reads
    }
  }
}

// A mapping that cannot be had says nothing: the run goes on as it would without it.
TEST(DataSafetyTest, UnreadableMappingIsSilent) {
  for (const Reply& reply : {Reply{404, R"({"error":"no handler"})"}, Reply{200, "<html>"},
                             Reply{500, ""}}) {
    FakeIndex fake(SmallThreads(20));
    fake.fault = [&](const std::string& kind, int, const RecordedRequest&) -> std::optional<Reply> {
      if (kind == "mapping") return reply;
      return std::nullopt;
    };
    HttpServer server(fake.Handler());
    auto r = test_support::RunProgram(THREADLINK_BIN, {"-es", server.url()});
    EXPECT_EQ(r.status, 0) << r.log;
    EXPECT_THAT(r.log, ::testing::Not(HasSubstr("level=error")));
    EXPECT_THAT(r.log, ::testing::Not(HasSubstr("level=warning")));
    EXPECT_EQ(Unchanged(fake, SmallThreads(20)), 0u);  // every message written back with its topic
  }
}

// Hits without their _source are never written back, and the run says it is incomplete.
TEST(DataSafetyTest, HitsWithoutSourceAreLeftAlone) {
  const auto archive = SmallThreads(20);
  FakeIndex fake(archive);
  fake.fault = [&](const std::string& kind, int, const RecordedRequest&) -> std::optional<Reply> {
    if (kind != "search") return std::nullopt;
    std::string page = test_support::SearchAnswer(archive, "s", 22);
    // Two more hits: one whose _source is null, one without any.
    const std::string extra =
        R"(,{"_index":"dide","_type":"post","_id":"nullsrc","_source":null},)"
        R"({"_index":"dide","_type":"post","_id":"nosrc","_score":1})";
    page.insert(page.rfind("]}}"), extra);
    return Reply{200, page};
  };
  HttpServer server(fake.Handler());
  auto r = test_support::RunProgram(THREADLINK_BIN, {"-es", server.url()});
  EXPECT_EQ(r.status, 3) << r.log;
  EXPECT_THAT(Messages(r.log, "error"),
              ::testing::IsSupersetOf(
                  {"Document nullsrc came without its _source: it is not written back",
                   "Document nosrc came without its _source: it is not written back"}));
  EXPECT_EQ(Messages(r.log, "error").back(),
            "Run incomplete: 2 documents came without their _source; 0 of 20 documents failed "
            "to be written");
  const auto stored = fake.Stored();
  EXPECT_EQ(stored.size(), 20u);  // nothing stored under an empty or unknown id
  for (const auto& b : fake.BulkBodies()) {
    EXPECT_THAT(b, ::testing::Not(HasSubstr("nullsrc")));
    EXPECT_THAT(b, ::testing::Not(HasSubstr("\"_id\": \"\"")));
  }
}

// A front that answers every request with a redirect to the index: no request reaches it
// without the method and body it had.
TEST(DataSafetyTest, RedirectsInFrontOfTheServer) {
  for (int code : {301, 302, 303}) {
    const auto archive = SmallThreads(120);
    FakeIndex fake(archive);
    HttpServer server(fake.Handler());
    HttpServer front([&](const RecordedRequest& req) {
      return Reply{code, "", {{"Location", server.url() + req.target}}};
    });
    auto r = test_support::RunProgram(THREADLINK_BIN, {"-es", front.url(), "-step", "50"});
    EXPECT_EQ(r.status, 0) << code << "\n" << r.log.substr(0, 2000);
    EXPECT_EQ(Unchanged(fake, archive), 0u) << code;
    for (const auto& req : server.requests()) {
      if (req.method == "GET") continue;
      EXPECT_EQ(req.method, "POST") << code << " " << req.target;
      if (req.target != "/_bulk") {
        EXPECT_FALSE(req.body.empty()) << code << " " << req.target;
      }
    }
  }
}

// The count is what the statistics say; the pages are what the scroll gives. An empty page ends
// the reading, and pages shorter than asked for do not end it early.
TEST(DataSafetyTest, PagingEndsAtTheFirstEmptyPageOnly) {
  struct Case {
    const char* name;
    int docs;
    int64_t count;     // what the statistics say
    size_t max_page;   // what the server gives at most per page
    std::string step;
    int searches;      // first page and scroll requests, to the first empty page
  } cases[] = {
      {"as counted", 250, 250, 1000, "100", 3},  // no empty page needed
      {"a server that caps its pages at 50", 400, 400, 50, "100", 8},  // to the count
      {"nested documents in the count", 500, 10500, 1000, "10", 51},
      {"a count of 10^12", 10, 1000000000000, 1000, "10", 2},
  };
  for (const auto& c : cases) {
    const auto archive = SmallThreads(c.docs);
    FakeIndex fake(archive);
    fake.max_page = c.max_page;
    fake.fault = [&](const std::string& kind, int, const RecordedRequest&) -> std::optional<Reply> {
      if (kind != "stats") return std::nullopt;
      return Reply{200, R"({"indices":{"dide":{"primaries":{"docs":{"count":)" +
                            std::to_string(c.count) + "}}}}}"};
    };
    HttpServer server(fake.Handler());
    auto r = test_support::RunProgram(THREADLINK_BIN, {"-es", server.url(), "-step", c.step});
    EXPECT_EQ(r.status, 0) << c.name << "\n" << r.log.substr(0, 2000);
    // Pages are fetched ahead of their reading: up to two more may have been asked for before the
    // empty one was read.
    EXPECT_GE(fake.Count("search") + fake.Count("scroll"), c.searches) << c.name;
    EXPECT_LE(fake.Count("search") + fake.Count("scroll"), c.searches + 2) << c.name;
    EXPECT_EQ(Unchanged(fake, archive), 0u) << c.name;  // every message written, with its topic
    size_t read = 0;
    for (const auto& m : Messages(r.log, "info")) {
      if (m.starts_with("Processing ") && m.ends_with(" documents")) read += std::stoul(m.substr(11));
    }
    EXPECT_EQ(read, archive.size()) << c.name;
  }
}

}  // namespace
}  // namespace threadlink

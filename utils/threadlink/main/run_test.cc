// Whole runs of the threadlink executable against an index stand-in on loopback.
#include <fcntl.h>
#include <fstream>
#include <regex>
#include <set>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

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
using test_support::Reply;
using test_support::SmallThreads;
using test_support::StoredDoc;

struct RunResult {
  int status = -1;
  std::string log;
  std::vector<std::string> lines;
};

RunResult RunTool(const std::vector<std::string>& args) {
  auto p = test_support::RunProgram(THREADLINK_BIN, args);
  RunResult r{p.status, p.log, {}};
  size_t pos = 0;
  while (pos < r.log.size()) {
    size_t end = r.log.find('\n', pos);
    r.lines.push_back(r.log.substr(pos, end - pos));
    pos = end + 1;
  }
  return r;
}

// The msg= values of the info lines, unquoted well enough for the texts used here.
// The messages of the log lines at `level`.
std::vector<std::string> Messages(const RunResult& r, const std::string& level = "info") {
  std::vector<std::string> out;
  for (const auto& l : test_support::ParseLog(r.log)) {
    if (l.level == level) out.push_back(l.msg);
  }
  return out;
}


int CountOf(const std::vector<std::string>& v, const std::string& prefix) {
  return static_cast<int>(std::count_if(
      v.begin(), v.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; }));
}

TEST(RunTest, PagesThroughTheIndexAndWritesEveryMessageBack) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> pages;  // "Processing N documents" messages
    std::string first_body;
    int written;
  } cases[] = {
      {{"-step", "100"},
       {"Processing 100 documents", "Processing 100 documents", "Processing 50 documents"},
       R"({"sort": {"date": {"order": "asc"}}, "size": 100, "from": 0})",
       250},
      {{"-step", "100", "-from", "120"},
       {"Processing 100 documents", "Processing 30 documents"},
       R"({"sort": {"date": {"order": "asc"}}, "size": 100, "from": 120})",
       130},
      {{"-from", "250"}, {}, "", 0},
      {{"-from", "999"}, {}, "", 0},
  };
  for (const auto& c : cases) {
    FakeIndex fake(SmallThreads(250));
    HttpServer server(fake.Handler());
    std::vector<std::string> args{"-es", server.url()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = RunTool(args);
    ASSERT_EQ(r.status, 0) << r.log;
    auto msgs = Messages(r);
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs[0], "Total documents in the index 250");
    std::vector<std::string> pages;
    for (const auto& m : msgs) {
      if (m.rfind("Processing ", 0) == 0 && m.ends_with(" documents")) pages.push_back(m);
    }
    EXPECT_EQ(pages, c.pages) << ::testing::PrintToString(c.args);
    auto reqs = server.requests();
    // The engine is asked first, then the mapping is read, then the statistics.
    ASSERT_GE(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].method + " " + reqs[0].target, "GET /");
    EXPECT_EQ(reqs[1].method + " " + reqs[1].target, "GET /dide/_mapping");
    EXPECT_EQ(reqs[2].method + " " + reqs[2].target, "GET /dide/_stats");
    EXPECT_EQ(fake.Count("stats"), 1);
    EXPECT_EQ(fake.Count("search"), c.pages.empty() ? 0 : 1);
    EXPECT_EQ(fake.Count("scroll"), c.pages.empty() ? 0 : static_cast<int>(c.pages.size()) - 1);
    if (!c.first_body.empty()) {
      EXPECT_EQ(reqs[3].body, c.first_body);
    }
    // The reports, in order, at the end of the pass.
    const std::string n = std::to_string(c.written);
    std::vector<std::string> tail(msgs.end() - 4, msgs.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"Top posts size 0",
                                              "Comments size " + std::to_string(c.written / 5),
                                              "To update size " + n, "\n" + n + "\n"}))
        << r.log;
    // The top posts with their fresh topics, then the replies that take them; with nothing to
    // write, the closing batch alone, empty.
    auto bulks = fake.BulkBodies();
    ASSERT_EQ(bulks.size(), c.written == 0 ? 1u : 2u);
    const int top_posts = (c.written + 4) / 5;
    const int entries[] = {c.written == 0 ? 0 : top_posts, c.written - top_posts};
    for (size_t i = 0; i < bulks.size(); ++i) {
      EXPECT_EQ(static_cast<int>(std::count(bulks[i].begin(), bulks[i].end(), '\n')),
                entries[i] == 0 ? 0 : 3 * entries[i] - 1);
    }
  }
}

TEST(RunTest, TopicsReachEveryReplyAndNothingElseChanges) {
  const auto archive = SmallThreads(250);
  FakeIndex fake(archive);
  HttpServer server(fake.Handler());
  RunResult r = RunTool({"-es", server.url(), "-step", "7"});
  ASSERT_EQ(r.status, 0) << r.log;
  auto stored = fake.Stored();
  ASSERT_EQ(stored.size(), 250u);
  // Each top post has a topic of its own, a version 4 UUID in its canonical form.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> top_topics;
  size_t top_posts = 0;
  for (const auto& d : archive) {
    d2ad::ESDoc before = ParseDoc(d.source), after = ParseDoc(stored[d.id]);
    const std::string top = before.Repto.empty() ? before.MsgID : before.Repto;
    d2ad::ESDoc top_after = ParseDoc(stored[top]);
    ASSERT_EQ(after.TopicID.size(), 36u) << d.id;
    EXPECT_EQ(after.TopicID, top_after.TopicID) << d.id;
    if (before.Repto.empty()) {
      ++top_posts;
      top_topics.insert(after.TopicID);
      EXPECT_TRUE(std::regex_match(after.TopicID, uuid)) << d.id << ": " << after.TopicID;
    }
    before.TopicID = after.TopicID;
    EXPECT_EQ(after, before) << d.id;
  }
  EXPECT_EQ(top_topics.size(), top_posts);
  EXPECT_EQ(CountOf(Messages(r, "warning"), "Message "), 0) << r.log;
}

TEST(RunTest, FilingRules) {
  // A message with a topic keeps it; duplicates: the later hit stands; empty ids share a key.
  auto doc = [](std::string id, std::string repto, std::string topic, std::string msg) {
    d2ad::ESDoc d;
    d.MsgID = std::move(id);
    d.Repto = std::move(repto);
    d.TopicID = std::move(topic);
    d.Message = std::move(msg);
    return d2ad::ToJSON(d);
  };
  std::vector<StoredDoc> docs{
      {"t1", doc("t1", "", "T1", "top with topic")},
      {"r1", doc("r1", "t1", "", "reply")},
      {"dup-a", doc("dup", "t1", "", "first copy")},
      {"dup-b", doc("dup", "t1", "", "second copy")},
      {"e1", doc("", "t1", "", "no id 1")},
      {"e2", doc("", "t1", "", "no id 2")},
      {"orphan", doc("orphan", "never-fetched", "", "orphan")},
  };
  FakeIndex fake(docs);
  HttpServer server(fake.Handler());
  RunResult r = RunTool({"-es", server.url(), "-step", "3"});
  ASSERT_EQ(r.status, 0) << r.log;
  auto stored = fake.Stored();
  EXPECT_EQ(ParseDoc(stored["t1"]).TopicID, "T1");
  EXPECT_EQ(ParseDoc(stored["r1"]).TopicID, "T1");
  // The later duplicate is written back, under the _id it was read from.
  EXPECT_EQ(ParseDoc(stored["dup-b"]).TopicID, "T1");
  EXPECT_EQ(ParseDoc(stored["dup-a"]).TopicID, "");
  EXPECT_EQ(ParseDoc(stored["e2"]).TopicID, "T1");
  EXPECT_EQ(ParseDoc(stored["e1"]).TopicID, "");
  EXPECT_EQ(ParseDoc(stored["orphan"]).TopicID, "");
  EXPECT_THAT(Messages(r, "warning"), ::testing::Contains("Message never-fetched not found!"));
  auto msgs = Messages(r);
  EXPECT_THAT(msgs, ::testing::Contains("To update size 5"));
  EXPECT_EQ(fake.Count("bulk"), 1);
  // Nothing is written under an _id that was not read.
  EXPECT_EQ(stored.size(), docs.size());
}

TEST(RunTest, KeysOutsideTheTwelveAreWrittenBack) {
  std::vector<StoredDoc> docs{
      {"t", R"({"msgid":"t","views":12,"flags":{"pinned":true},"date":"2020"})"}};
  FakeIndex fake(docs);
  HttpServer server(fake.Handler());
  RunResult r = RunTool({"-es", server.url()});
  ASSERT_EQ(r.status, 0) << r.log;
  const std::string written = fake.Stored()["t"];
  EXPECT_TRUE(written.ends_with(R"(,"views":12,"flags":{"pinned":true}})")) << written;
}

TEST(RunTest, PageOfTenThousandHitsAndInvalidText) {
  std::vector<StoredDoc> docs = SmallThreads(10000);
  // Raw bytes that are not UTF-8, and control bytes, as a server could hand them over.
  docs[1].source =
      "{\"msgid\":\"m1\",\"repto\":\"m0\",\"message\":\"bad \xff\xfe \xe2\x82 end\\u0001\"}";
  FakeIndex fake(docs);
  HttpServer server(fake.Handler());
  RunResult r = RunTool({"-es", server.url(), "-step", "10000"});
  ASSERT_EQ(r.status, 0) << r.log.substr(0, 2000);
  EXPECT_THAT(Messages(r), ::testing::Contains("Processing 10000 documents"));
  auto stored = fake.Stored();
  ASSERT_EQ(stored.size(), 10000u);
  const d2ad::ESDoc m1 = ParseDoc(stored["m1"]);
  EXPECT_EQ(m1.Message, "bad \xef\xbf\xbd\xef\xbf\xbd \xef\xbf\xbd\xef\xbf\xbd end\x01");
  EXPECT_EQ(m1.TopicID, ParseDoc(stored["m0"]).TopicID);
  EXPECT_EQ(fake.Count("bulk"), 3);  // 4999 + 4999 + 2
}

TEST(RunTest, FailedCountFetchesNothingAndStillSendsTheClosingBatch) {
  FakeIndex fake(SmallThreads(10));
  fake.fault = [](const std::string& kind, int,
                  const test_support::RecordedRequest&) -> std::optional<Reply> {
    if (kind == "stats") return Reply{500, "<html>down</html>"};
    return std::nullopt;
  };
  HttpServer server(fake.Handler());
  RunResult r = RunTool({"-es", server.url()});
  EXPECT_EQ(r.status, 3) << r.log;
  auto msgs = Messages(r);
  EXPECT_EQ(msgs[0], "Total documents in the index -1");
  EXPECT_EQ(fake.Count("search"), 0);
  ASSERT_EQ(fake.BulkBodies().size(), 1u);
  EXPECT_EQ(fake.BulkBodies()[0], "");
  EXPECT_THAT(msgs, ::testing::Contains("To update size 0"));
  // The count's, and the last line that says the run is incomplete.
  EXPECT_THAT(Messages(r, "error"),
              ::testing::ElementsAre(
                  "Get " + server.url() + "/dide/_stats: the server answered 500 Internal Server Error",
                  "Run incomplete: the document count failed, so nothing was read; 0 of 0 "
                  "documents failed to be written"))
      << r.log;
  EXPECT_EQ(test_support::ParseLog(r.log).back().level, "error");
}

TEST(RunTest, UnreachableServer) {
  struct Case {
    std::vector<std::string> args;
    int status;
    int errors;
  } cases[] = {
      {{"-es", "http://127.0.0.1:1"}, 3, 2},  // the count and the closing batch
      {{"-es", "http://127.0.0.1:1", "-from", "-5"}, 1, 2},  // the first page is asked for and fails
  };
  for (const auto& c : cases) {
    RunResult r = RunTool(c.args);
    EXPECT_EQ(r.status, c.status) << r.log;
    EXPECT_EQ(CountOf(Messages(r, "error"), "Get http://127.0.0.1:1/dide/_stats: ") +
                  CountOf(Messages(r, "error"), "Post http://127.0.0.1:1/"),
              c.errors)
        << r.log;
  }
}

TEST(RunTest, FailedPageEndsTheRunWithNothingWrittenBack) {
  struct Case {
    std::string kind;
    Reply reply;
  } cases[] = {
      {"search", Reply{200, "<html>proxy error</html>"}},
      {"scroll", Reply{200, "<html>proxy error</html>"}},
      {"scroll",
       Reply{
           404,
           R"({"error":{"type":"search_context_missing_exception","reason":"No search context found"},"status":404})"}},
      {"scroll",
       Reply{
           200,
           R"({"_scroll_id":"x","hits":{"total":"5","hits":[{"_source":{"msgid":"m"}}]}})"}},
  };
  for (const auto& c : cases) {
    FakeIndex fake(SmallThreads(250));
    fake.fault = [&](const std::string& kind, int,
                     const test_support::RecordedRequest&) -> std::optional<Reply> {
      if (kind == c.kind) return c.reply;
      return std::nullopt;
    };
    HttpServer server(fake.Handler());
    RunResult r = RunTool({"-es", server.url()});
    EXPECT_EQ(r.status, 1) << r.log;
    EXPECT_EQ(fake.Count("bulk"), 0) << c.kind;
    ASSERT_GE(r.lines.size(), 2u);
    EXPECT_THAT(r.lines.back(), ::testing::HasSubstr("level=fatal")) << r.log;
    EXPECT_THAT(r.lines[r.lines.size() - 2], ::testing::HasSubstr("level=error"));
  }
}

TEST(RunTest, CommandLineErrorsContactNoServer) {
  FakeIndex fake(SmallThreads(1));
  HttpServer server(fake.Handler());
  for (std::vector<std::string> args : {std::vector<std::string>{"-es", server.url(), "-h"},
                                        {"-es", server.url(), "-step", "abc"},
                                        {"-es", server.url(), "-step", "0"},
                                        {"-es", server.url(), "-nope"}}) {
    RunResult r = RunTool(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.log, ::testing::HasSubstr("Usage of " THREADLINK_BIN ":\n"));
  }
  EXPECT_TRUE(server.requests().empty());
}

// -version prints the version and the engines on standard output and ends at once, whatever
// else the command line holds.
TEST(RunTest, VersionEndsAtOnce) {
  FakeIndex fake(SmallThreads(1));
  HttpServer server(fake.Handler());
  const std::string out = testing::TempDir() + "/version.txt";
  const std::string cmd = std::string(THREADLINK_BIN) + " -es " + server.url() + " -version -step 0 >" + out;
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream f(out);
  std::string first;
  std::getline(f, first);
  EXPECT_EQ(first, "threadlink 0.1.0");
  std::string engines;
  std::getline(f, engines);
  EXPECT_THAT(engines, ::testing::StartsWith("engines: Elasticsearch 6.x"));
  EXPECT_TRUE(server.requests().empty());
}

// Runs the tool as a service manager or a shell pipeline may: with standard input, output and
// error closed (lines < 0), or with its log going to a reader that goes away after `lines` lines.
// Returns the exit status, or -1 when it did not exit normally (a signal).
int RunDetached(const std::vector<std::string>& args, int lines) {
  int fds[2];
  if (pipe(fds) != 0) return -2;
  const pid_t pid = fork();
  if (pid == 0) {
    if (lines < 0) {
      close(0);
      close(1);
      close(2);
    } else {
      dup2(fds[1], STDERR_FILENO);
    }
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> argv{const_cast<char*>(THREADLINK_BIN)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(THREADLINK_BIN, argv.data());
    _exit(127);
  }
  close(fds[1]);
  // Read the first lines, then go away like `head -n LINES`.
  for (int seen = 0; seen < lines;) {
    char c;
    if (read(fds[0], &c, 1) != 1) break;
    seen += c == '\n';
  }
  close(fds[0]);
  int ws = 0;
  waitpid(pid, &ws, 0);
  return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
}

TEST(RunTest, ClosedDescriptorsAndAVanishedLogReaderDoNotStopTheRun) {
  for (int lines : {-1, 3}) {
    FakeIndex fake(SmallThreads(6000));
    HttpServer server(fake.Handler());
    EXPECT_EQ(RunDetached({"-es", server.url(), "-step", "1000"}, lines), 0) << lines;
    // Every message written back, with its topic.
    const auto stored = fake.Stored();
    ASSERT_EQ(stored.size(), 6000u) << lines;
    for (const auto& [id, json] : stored) ASSERT_EQ(ParseDoc(json).TopicID.size(), 36u) << id;
    EXPECT_EQ(fake.Count("bulk"), 2) << lines;
    // Nothing but HTTP reached the server.
    for (const auto& r : server.requests()) EXPECT_THAT(r.body, ::testing::Not(::testing::HasSubstr("level=")));
  }
}

// A dry run reads and decides as a run does, sends no bulk request, and ends with what a run
// would have done.
TEST(RunTest, DryRunWritesNothingAndSaysWhatARunWould) {
  const auto archive = SmallThreads(250);  // every fifth a top post without a topic, replies to it
  FakeIndex fake(archive);
  HttpServer server(fake.Handler());
  RunResult r = RunTool({"-es", server.url(), "-dry-run"});
  EXPECT_EQ(r.status, 0) << r.log;
  EXPECT_EQ(fake.Count("bulk"), 0);
  EXPECT_EQ(fake.Count("search") + fake.Count("scroll"), 3);
  for (const auto& d : archive) EXPECT_EQ(fake.Stored().at(d.id), d.source) << d.id;
  const auto lines = test_support::ParseLog(r.log);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().level, "info");
  EXPECT_EQ(lines.back().msg,
            "Dry run: nothing was written. A run would give 50 fresh topics, hand topics down to "
            "200 replies and write 250 documents");
  // The same decisions as a run: the same lines before the summary, but for the topics.
  FakeIndex real(archive);
  HttpServer real_server(real.Handler());
  RunResult run = RunTool({"-es", real_server.url()});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(Messages(run).size() + 1, Messages(r).size());
}

// A window of dates needs the keyword sub-fields its lookups go by: without them, or without a
// mapping that says, nothing is read or written.
TEST(RunTest, SinceNeedsTheKeywordSubFields) {
  struct Case {
    std::optional<Reply> mapping;
    std::string fatal;
  } cases[] = {
      // A mapping that cannot be had for good: the index is missing, whatever the run asks.
      {Reply{404, R"({"error":{"type":"index_not_found_exception"},"status":404})"},
       "The mapping of the index dide cannot be read (Get {URL}/dide/_mapping: the server answered "
       "404 Not Found: index_not_found_exception); nothing is read or written"},
      {Reply{404, R"({"error":"no handler"})"},
       "The mapping of the index dide cannot be read: -since needs its msgid.keyword and "
       "repto.keyword sub-fields; nothing is written"},
      // One that may pass: a window needs it all the same.
      {Reply{500, R"({"error":{"type":"exception","reason":"boom"},"status":500})"},
       "The mapping of the index dide cannot be read: -since needs its msgid.keyword and "
       "repto.keyword sub-fields; nothing is written"},
      {Reply{200, R"({"dide":{"mappings":{"post":{"properties":{"msgid":{"type":"keyword"}}}}}})"},
       "The index dide has no msgid.keyword and repto.keyword sub-field in its mapping (a keyword "
       "sub-field that -since looks messages up by); nothing is written"},
  };
  for (const auto& c : cases) {
    FakeIndex fake(SmallThreads(10));
    fake.fault = [&](const std::string& kind, int, const test_support::RecordedRequest&) {
      return kind == "mapping" ? c.mapping : std::nullopt;
    };
    HttpServer server(fake.Handler());
    RunResult r = RunTool({"-es", server.url(), "-since", "2020-01-01"});
    EXPECT_EQ(r.status, 1) << r.log;
    std::string fatal = c.fatal;
    if (const size_t at = fatal.find("{URL}"); at != std::string::npos) fatal.replace(at, 5, server.url());
    EXPECT_EQ(Messages(r, "fatal"), std::vector<std::string>{fatal}) << r.log;
    EXPECT_EQ(fake.Count("stats") + fake.Count("search") + fake.Count("bulk"), 0);
  }
}

// Engines whose documents have no types: the action lines name none, and the log says that the
// type option is not used.
TEST(RunTest, TypelessEngines) {
  for (const std::string root : {R"({"version":{"number":"7.17.28"}})",
                                 R"({"version":{"distribution":"opensearch","number":"2.19.6"}})"}) {
    FakeIndex fake(SmallThreads(30));
    fake.fault = [&](const std::string& kind, int,
                     const test_support::RecordedRequest&) -> std::optional<Reply> {
      if (kind == "root") return Reply{200, root};
      return std::nullopt;
    };
    HttpServer server(fake.Handler());
    RunResult r = RunTool({"-es", server.url(), "-esType", "msg"});
    EXPECT_EQ(r.status, 0) << r.log;
    const std::string engine = root.find("opensearch") != std::string::npos ? "OpenSearch 2.19.6"
                                                                            : "Elasticsearch 7.17.28";
    EXPECT_EQ(Messages(r).at(0), engine + " has no document types: -esType is not used");
    const auto bulks = fake.BulkBodies();
    ASSERT_EQ(bulks.size(), 2u);  // the top posts, then their replies
    for (const std::string& bulk : bulks) {
      EXPECT_EQ(bulk.find("_type"), std::string::npos);
      EXPECT_EQ(bulk.rfind(R"({ "index": { "_index": "dide", "_id": ")", 0), 0u) << bulk;
    }
    EXPECT_EQ(fake.Stored().size(), 30u);
  }
}

TEST(RunTest, TerminalLogForm) {
  // Under a pseudo-terminal the same run logs in the coloured form.
  FakeIndex fake(SmallThreads(3));
  HttpServer server(fake.Handler());
  const std::string cmd =
      "script -qec '" THREADLINK_BIN " -es " + server.url() + "' /dev/null 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  if (out.find("not found") != std::string::npos && out.find("script") != std::string::npos) {
    GTEST_SKIP() << "no script(1) here";
  }
  EXPECT_THAT(out,
              ::testing::HasSubstr("\x1b[36mINFO\x1b[0m[0000] Total documents in the index 3"));
}

}  // namespace
}  // namespace threadlink

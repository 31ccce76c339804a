// Whole runs of the threadlink executable with -report against an index stand-in: the figures
// of an archive whose make-up is known, before and after a run, with -dry-run, with the rules and
// with workers; the figures after a run against what the index then holds; a run with -report
// asks and logs what one without it does; a file that cannot be written stops the run first.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "d2ad/json.h"
#include "report/test_json.h"
#include "testing/fake_index.h"
#include "testing/http_server.h"
#include "testing/log_capture.h"
#include "testing/run_program.h"
#include "testing/scratch_dir.h"

namespace threadlink::report {
namespace {

using test_support::FakeIndex;
using test_support::HttpServer;
using test_support::StoredDoc;
using testing::JValue;

struct Msg {
  std::string id, repto, topic = "", echo = "E1", subject = "s", misplaced = "";
  std::string doc_id = "";  // the _id, when not the message id
};

// The archive, in date order (a day each):
//   E1: t1 <- t1a <- t1b, t1 <- t1c; t2 (a top post alone); k (kept topic) <- ka <- kb (kept
//       topic) <- kc; b1, b3 under the missing M1, b2 under b1, b4 under the missing M2 (the four
//       marked misplaced); h "Hello" and h1 "Re: Hello", two top posts.
//   E2: l1 <- l2 <- l1, a loop, with lt under l1; d with a chain of 104 replies c1 .. c104 (c100
//       and below beyond the limit); t2 again, under another _id (it stands, in E2).
std::vector<Msg> Archive() {
  std::vector<Msg> a = {
      {"t1", ""},
      {"t1a", "t1"},
      {"t1b", "t1a"},
      {"t1c", "t1"},
      {"t2", ""},
      {"k", "", "kept-1"},
      {"ka", "k"},
      {"kb", "ka", "kept-1"},
      {"kc", "kb"},
      {"b1", "M1", "", "E1", "s", "yes"},
      {"b2", "b1", "", "E1", "s", "yes"},
      {"b3", "M1", "", "E1", "s", "yes"},
      {"b4", "M2", "", "E1", "s", "yes"},
      {"h", "", "", "E1", "Hello"},
      {"h1", "", "", "E1", "Re: Hello"},
      {"l1", "l2", "", "E2"},
      {"l2", "l1", "", "E2"},
      {"lt", "l1", "", "E2"},
      {"d", "", "", "E2"},
  };
  for (int i = 1; i <= 104; ++i) {
    a.push_back({"c" + std::to_string(i), i == 1 ? "d" : "c" + std::to_string(i - 1), "", "E2"});
  }
  a.push_back({"t2", "", "", "E2", "s", "", "t2-copy"});
  return a;
}

std::vector<StoredDoc> Docs(const std::vector<Msg>& msgs) {
  std::vector<StoredDoc> out;
  for (size_t i = 0; i < msgs.size(); ++i) {
    const Msg& m = msgs[i];
    d2ad::ESDoc d;
    d.MsgID = m.id;
    d.Repto = m.repto;
    d.TopicID = m.topic;
    d.Echo = m.echo;
    d.Subg = m.subject;
    d.Misplaced = m.misplaced;
    d.Date = "2020-01-01T00:" + std::string(i / 60 < 10 ? "0" : "") + std::to_string(i / 60) + ":" +
             (i % 60 < 10 ? "0" : "") + std::to_string(i % 60) + "Z";
    out.push_back({m.doc_id.empty() ? m.id : m.doc_id, d2ad::ToJSON(d)});
  }
  return out;
}

struct Counts {
  int64_t messages, top_posts, replies, threads, with_topic, without_topic, broken, loops, too_deep,
      misplaced, duplicate_ids;
  friend bool operator==(const Counts&, const Counts&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Counts& c) {
    return os << "messages " << c.messages << ", top_posts " << c.top_posts << ", replies "
              << c.replies << ", threads " << c.threads << ", with_topic " << c.with_topic
              << ", without_topic " << c.without_topic << ", broken " << c.broken << ", loops "
              << c.loops << ", too_deep " << c.too_deep << ", misplaced " << c.misplaced
              << ", duplicate_ids " << c.duplicate_ids;
  }
};

Counts CountsOf(const JValue& f) {
  return {f["messages"].number,  f["top_posts"].number,    f["replies"].number,
          f["threads"].number,   f["with_topic"].number,   f["without_topic"].number,
          f["broken"].number,    f["loops"].number,        f["too_deep"].number,
          f["misplaced"].number, f["duplicate_ids"].number};
}

std::vector<int64_t> Histogram(const JValue& h) {
  std::vector<int64_t> out;
  for (const JValue& b : h.items) out.push_back(b["count"].number);
  return out;
}

struct ReportRun {
  test_support::ProgramRun run;
  std::string page;
  JValue figures;
};

ReportRun RunWithReport(HttpServer& server, const std::vector<std::string>& args) {
  test_support::ScratchDir dir("report-run-test");
  const std::string path = dir.path() + "/health.html";
  std::vector<std::string> all{"-es", server.url(), "-step", "7", "-report", path};
  all.insert(all.end(), args.begin(), args.end());
  ReportRun r;
  r.run = test_support::RunProgram(THREADLINK_BIN, all);
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  r.page = ss.str();
  auto f = testing::PageFigures(r.page);
  EXPECT_TRUE(f.ok()) << f.status().message() << "\n" << r.run.log;
  if (f.ok()) r.figures = std::move(f).value();
  return r;
}

// The archive as read: 123 messages (t2 twice, one id), 6 top posts (t1, t2, k, h, h1, d); one
// thread (kept-1, on k and kb); b1 .. b4 broken and misplaced; l1, l2, lt on or below a loop;
// c100 .. c104 too deep.
constexpr Counts kAsRead{123, 6, 117, 1, 2, 121, 4, 3, 5, 4, 1};

TEST(ReportRunTest, FiguresOfAKnownArchiveBeforeAndAfter) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool rules;  // -ghosts and -subjects
    Counts after;
    // Threads by size after: of 1 (t2, h, h1; with the rules t2 and M2's b4), of 2 (with the
    // rules h and h1), of 3 to 4 (t1's and kept-1; with the rules M1's and the loop's besides),
    // and d's of 100.
    std::vector<int64_t> sizes_after;
  } cases[] = {
      {"a run",
       {},
       false,
       {123, 6, 117, 6, 111, 12, 4, 3, 5, 4, 1},
       {3, 0, 2, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
      {"a dry run",
       {"-dry-run"},
       false,
       {123, 6, 117, 6, 111, 12, 4, 3, 5, 4, 1},
       {3, 0, 2, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
      {"four workers",
       {"-workers", "4"},
       false,
       {123, 6, 117, 6, 111, 12, 4, 3, 5, 4, 1},
       {3, 0, 2, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
      // h1 joins h; M1 and M2 give two threads, the loop one.
      {"-ghosts -subjects",
       {"-ghosts", "-subjects"},
       true,
       {123, 6, 117, 8, 118, 5, 4, 3, 5, 4, 1},
       {2, 1, 4, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    FakeIndex fake(Docs(Archive()));
    HttpServer server(fake.Handler());
    const ReportRun r = RunWithReport(server, c.args);
    ASSERT_EQ(r.run.status, 0) << c.name << "\n" << r.run.log;
    const JValue& before = r.figures["before"];
    const JValue& after = r.figures["after"];
    EXPECT_EQ(CountsOf(before), kAsRead) << c.name;
    EXPECT_EQ(CountsOf(after), c.after) << c.name;
    EXPECT_EQ(r.figures["dry_run"].boolean, c.args == std::vector<std::string>{"-dry-run"});
    EXPECT_EQ(r.figures["index"].text, "dide");
    // Thread sizes as read: kept-1 on two messages.
    EXPECT_EQ(Histogram(before["thread_sizes"]),
              (std::vector<int64_t>{0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}))
        << c.name;
    EXPECT_EQ(Histogram(after["thread_sizes"]), c.sizes_after) << c.name;
    // Depths: the six top posts; t1a, t1c, ka, b1, b3, b4, c1; t1b, kb, b2, c2; kc, c3, c4; ...
    const std::vector<int64_t> depths{6, 7, 4, 3, 4, 8, 16, 32, 35, 5};
    EXPECT_EQ(Histogram(before["depths"]), depths) << c.name;
    EXPECT_EQ(Histogram(after["depths"]), depths) << c.name;
    for (const JValue* f : {&before, &after}) {
      const JValue& missing = (*f)["missing_parents"];
      ASSERT_EQ(missing.items.size(), 2u) << c.name;
      EXPECT_EQ(missing.items[0]["msgid"].text, "M1");
      EXPECT_EQ(missing.items[0]["messages"].number, 3);
      EXPECT_EQ(missing.items[1]["msgid"].text, "M2");
      EXPECT_EQ(missing.items[1]["messages"].number, 1);
      // E2: the loop's 3, d's 105, t2; E1: the other 14.
      const JValue& echoes = (*f)["echoes"];
      ASSERT_EQ(echoes.items.size(), 2u) << c.name;
      EXPECT_EQ(echoes.items[0]["echo"].text, "E2");
      EXPECT_EQ(echoes.items[0]["messages"].number, 109);
      EXPECT_EQ(echoes.items[1]["echo"].text, "E1");
      EXPECT_EQ(echoes.items[1]["messages"].number, 14);
      EXPECT_EQ(echoes.items[1]["broken"].number, 4);
    }
    // E1 after a run: t1's, kept-1, h's and h1's threads (h1 in h's with the rules, and the two
    // placeholders' besides).
    const bool rules = c.rules;
    EXPECT_EQ(after["echoes"].items[1]["threads"].number, rules ? 5 : 4) << c.name;
    EXPECT_EQ(after["echoes"].items[1]["without_topic"].number, rules ? 0 : 4) << c.name;
    EXPECT_EQ(before["echoes"].items[1]["threads"].number, 1) << c.name;
    if (rules) {
      const JValue& j = r.figures["joined"];
      EXPECT_EQ(j["placeholder_threads"].number, 2);
      EXPECT_EQ(j["placeholder_replies"].number, 4);
      EXPECT_EQ(j["loops_cut"].number, 1);
      EXPECT_EQ(j["late_replies"].number, 0);
      EXPECT_EQ(j["subject_joins"].number, 1);
      // As the rules' closing line tells.
      EXPECT_THAT(r.run.log, ::testing::HasSubstr(
                                 "2 threads made under placeholders of missing parents, 1 loops "
                                 "cut, 0 replies moved from a placeholder to their late parent's "
                                 "thread, 1 top posts joined a thread by subject"));
    } else {
      EXPECT_FALSE(r.figures.has("joined")) << c.name;
    }

    // The figures after a run are what the index then holds: the message ids that have a topic
    // in some document, and the distinct topics.
    const auto stored = fake.Stored();
    if (c.args == std::vector<std::string>{"-dry-run"}) {
      for (const StoredDoc& d : Docs(Archive())) EXPECT_EQ(stored.at(d.id), d.source) << d.id;
      continue;
    }
    std::set<std::string> with_topic, topics;
    for (const auto& [id, json] : stored) {
      const d2ad::ESDoc d = test_support::ParseDoc(json);
      if (d.TopicID.empty()) continue;
      with_topic.insert(d.MsgID);
      topics.insert(d.TopicID);
    }
    EXPECT_EQ(static_cast<int64_t>(with_topic.size()), after["with_topic"].number) << c.name;
    EXPECT_EQ(static_cast<int64_t>(topics.size()), after["threads"].number) << c.name;
  }
}

TEST(ReportRunTest, ASecondRunFindsWhatTheFirstLeft) {
  FakeIndex fake(Docs(Archive()));
  HttpServer server(fake.Handler());
  const ReportRun first = RunWithReport(server, {"-ghosts", "-subjects"});
  ASSERT_EQ(first.run.status, 0) << first.run.log;
  // The index as the first run left it, read again.
  std::vector<StoredDoc> now;
  for (const StoredDoc& d : Docs(Archive())) now.push_back({d.id, fake.Stored().at(d.id)});
  FakeIndex again(now);
  HttpServer server2(again.Handler());
  const ReportRun second = RunWithReport(server2, {"-ghosts", "-subjects"});
  ASSERT_EQ(second.run.status, 0) << second.run.log;
  // What the first left is what the second reads, but for t2's earlier document, which is not
  // written back; and a second run joins nothing more. Past the limit the chain goes on from the
  // last message that took the topic: c100 .. c104 take it now.
  EXPECT_EQ(CountsOf(second.figures["before"]), CountsOf(first.figures["after"]));
  EXPECT_EQ(CountsOf(second.figures["after"]), (Counts{123, 6, 117, 8, 123, 0, 4, 3, 0, 4, 1}));
  const JValue& j = second.figures["joined"];
  for (const char* key : {"placeholder_threads", "placeholder_replies", "loops_cut", "late_replies",
                          "subject_joins"}) {
    EXPECT_EQ(j[key].number, 0) << key;
  }
}

// Writing only what changes, a run tells the figures of a run that writes everything: the same
// messages read, the same decisions.
TEST(ReportRunTest, ChangesOnlyGivesTheFiguresOfADefaultRun) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"-ghosts", "-subjects"}, {"-workers", "3"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    FakeIndex twin(Docs(Archive()));
    HttpServer twin_server(twin.Handler());
    const ReportRun all = RunWithReport(twin_server, args);
    ASSERT_EQ(all.run.status, 0) << all.run.log;
    FakeIndex fake(Docs(Archive()));
    HttpServer server(fake.Handler());
    std::vector<std::string> changes = args;
    changes.push_back("-changes-only");
    const ReportRun only = RunWithReport(server, changes);
    ASSERT_EQ(only.run.status, 0) << only.run.log;
    for (const char* part : {"before", "after"}) {
      EXPECT_EQ(CountsOf(only.figures[part]), CountsOf(all.figures[part])) << part;
    }
    EXPECT_EQ(CountsOf(only.figures["before"]), kAsRead);
  }
}

// A log line's level and message with every UUID (and topic id) in it made the same.
std::vector<std::string> Normalised(const std::string& log) {
  static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  std::vector<std::string> out;
  for (const auto& l : test_support::ParseLog(log)) {
    out.push_back(l.level + " " + std::regex_replace(l.msg, uuid, "UUID"));
  }
  return out;
}

TEST(ReportRunTest, TheReportAsksAndLogsNothingMore) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"-ghosts", "-subjects"}, {"-dry-run"}}) {
    FakeIndex plain(Docs(Archive()));
    HttpServer plain_server(plain.Handler());
    std::vector<std::string> all{"-es", plain_server.url(), "-step", "7"};
    all.insert(all.end(), args.begin(), args.end());
    const auto without = test_support::RunProgram(THREADLINK_BIN, all);
    ASSERT_EQ(without.status, 0) << without.log;

    FakeIndex fake(Docs(Archive()));
    HttpServer server(fake.Handler());
    const ReportRun with = RunWithReport(server, args);
    ASSERT_EQ(with.run.status, 0) << with.run.log;
    // The next page is asked for while one is filed: the lines of the two come in either order.
    auto lines = [&](const std::string& log) {
      std::vector<std::string> out = Normalised(log);
      std::sort(out.begin(), out.end());
      return out;
    };
    EXPECT_EQ(lines(with.run.log), lines(without.log)) << ::testing::PrintToString(args);
    static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    auto requests = [&](const HttpServer& s) {
      std::vector<std::string> out;
      for (const auto& r : s.requests()) {
        out.push_back(r.method + " " + r.target + "\n" + std::regex_replace(r.body, uuid, "UUID"));
      }
      return out;
    };
    EXPECT_EQ(requests(server), requests(plain_server)) << ::testing::PrintToString(args);
  }
}

TEST(ReportRunTest, AFileThatCannotBeWrittenStopsTheRunBeforeTheFirstPage) {
  test_support::ScratchDir dir("report-fail-test");
  struct Case {
    std::string path;
    std::string why;
  } cases[] = {
      {dir.path() + "/no such folder/health.html", "No such file or directory"},
      {dir.path(), "Is a directory"},
  };
  for (const Case& c : cases) {
    FakeIndex fake(Docs(Archive()));
    HttpServer server(fake.Handler());
    const auto run =
        test_support::RunProgram(THREADLINK_BIN, {"-es", server.url(), "-report", c.path});
    EXPECT_EQ(run.status, 1) << run.log;
    const auto lines = test_support::ParseLog(run.log);
    ASSERT_FALSE(lines.empty()) << run.log;
    EXPECT_EQ(lines.back().level, "fatal");
    EXPECT_EQ(lines.back().msg, "The report cannot be written to " + c.path + ": " + c.why);
    EXPECT_EQ(
        fake.Count("stats") + fake.Count("search") + fake.Count("scroll") + fake.Count("bulk"), 0)
        << c.path;
  }

  // A run that stops on a failed page leaves what the file held.
  const std::string path = dir.path() + "/kept.html";
  std::ofstream(path) << "the last page";
  FakeIndex fake(Docs(Archive()));
  fake.fault = [](const std::string& kind, int,
                  const test_support::RecordedRequest&) -> std::optional<test_support::Reply> {
    if (kind == "scroll") return test_support::Reply{500, R"({"error":"boom"})"};
    return std::nullopt;
  };
  HttpServer server(fake.Handler());
  const auto run = test_support::RunProgram(THREADLINK_BIN,
                                            {"-es", server.url(), "-step", "7", "-report", path});
  EXPECT_EQ(run.status, 1) << run.log;
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "the last page");
}

}  // namespace
}  // namespace threadlink::report

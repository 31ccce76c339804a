/*
 * Checks which topic each message of a small archive ends with under different rule switches. The
 * first two tests call the static subject and date parsers on tables of inputs. The others build a
 * Case, which Decide files into a new container and runs through Prepare and processComments,
 * returning topic text by message id. Check reads the short notation in want against that map, so
 * a drawn topic can be tested by its relation to other messages without its text being known. The
 * report test also goes through Decide, but looks at the counts in the copied rules.
 */
#include "threads/rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "threads/container.h"
#include "filing/collect.h"
#include "threads/propagate.h"
#include "testing/log_capture.h"

namespace threadlink {
namespace {

// A prefix needs its colon, and a count after ^ or [ has to be complete: "Re", "Re^: x" and "Re[3:
// x" stay whole and report false. Stacked prefixes all come off, runs of spaces shrink to one, and
// folding reaches beyond ASCII. "Re:" alone leaves an empty subject that still counts as prefixed.
TEST(RulesTest, ReplyPrefixesAreStrippedAndSubjectsFolded) {
  struct Case {
    std::string subject, normal;
    bool prefixed;
  } cases[] = {
      {"Hello world", "hello world", false},
      {"Re: Hello world", "hello world", true},
      {"RE:Hello   world ", "hello world", true},
      {"re: re:  Hello world", "hello world", true},
      {"Re^2: Hello world", "hello world", true},
      {"Re[3]: Hello world", "hello world", true},
      {"Fwd: Hello world", "hello world", true},
      {"FW: Re: Hello world", "hello world", true},
      {"AW: Hello world", "hello world", true},
      {"sv: Hello world", "hello world", true},
      {"  Re :  Hello world", "hello world", true},
      {"Re: Привет, МИР", "привет, мир", true},
      {"Regarding: x", "regarding: x", false},
      {"Re^: x", "re^: x", false},
      {"Re[3: x", "re[3: x", false},
      {"Re", "re", false},
      {"Re:", "", true},
  };
  for (const auto& c : cases) {
    // Declared without a value, so the comparison below relies on NormalSubject writing it whether
    // or not it finds a prefix.
    bool prefixed;
    EXPECT_EQ(ThreadRules::NormalSubject(c.subject, &prefixed), c.normal) << c.subject;
    EXPECT_EQ(prefixed, c.prefixed) << c.subject;
  }
}

// Offsets are taken off to reach UTC: 13:20:30.5+03:00 is the same instant as 10:20:30.5Z, and
// 10:20:30-0100 is 11:20:30 UTC, 3600000 ms after the plain 10:20:30. A time without a zone counts
// as UTC. Seconds may be left out, minutes may not.
TEST(RulesTest, DatesInMilliseconds) {
  struct Case {
    std::string date;
    bool ok;
    int64_t ms;
  } cases[] = {
      {"1970-01-01", true, 0},
      {"1970-01-02T00:00:00Z", true, 86400000},
      {"2020-02-29T10:20:30.5Z", true, 1582971630500},
      {"2020-02-29T13:20:30.5+03:00", true, 1582971630500},
      {"2020-02-29T10:20:30", true, 1582971630000},
      {"2020-02-29T10:20", true, 1582971600000},
      {"2020-02-29 10:20:30-0100", true, 1582975230000},
      {"", false, 0},
      {"yesterday", false, 0},
      {"2020-13-01", false, 0},
      {"2020-01-01T10", false, 0},
  };
  for (const auto& c : cases) {
    // No case expects -1, so a success that leaves ms unwritten fails even for 1970-01-01, where 0
    // is wanted.
    int64_t ms = -1;
    EXPECT_EQ(ThreadRules::ParseDate(c.date, &ms), c.ok) << c.date;
    if (c.ok) {
      EXPECT_EQ(ms, c.ms) << c.date;
    }
  }
}

// A message of a small archive: id, parent, stored topic, day (1 is 2020-01-01), conference,
// subject.
struct Msg {
  std::string id, repto = "", topic = "";
  int day = 1;
  // The default subject has no reply prefix, so messages that leave it out share a subject without
  // being joined by it.
  std::string echo = "E", subject = "s";
};

// What a message must end with: "T:<id>" the topic that message ends with (its thread's),
// "D:<id>" the topic derived from a missing id, "=<text>" that exact topic, "" none, "*" a
// fresh topic that no other message with a thread of its own ("*", "=", "D:") holds.
struct Case {
  std::string name;
  ThreadRules::Switches rules;
  // Messages are filed in this order, which lets a case put a reply before its parent.
  std::vector<Msg> archive;
  std::map<std::string, std::string> want = {};
  std::string log = "";  // an info line the run must log, when given
};

// Day 1 is 2020-01-01; up to the end of March.
std::string DateOf(int day) {
  // 2020 is a leap year, so February takes days 32 to 60: day 60 is 2020-02-29 and day 61 is
  // 2020-03-01.
  const int month = day <= 31 ? 1 : day <= 60 ? 2 : 3;
  const int d = month == 1 ? day : month == 2 ? day - 31 : day - 60;
  return "2020-0" + std::to_string(month) + "-" + (d < 10 ? "0" : "") + std::to_string(d) +
         "T00:00:00Z";
}

// Runs one case from filing to final topics. The result has an entry for each archived message,
// including those that the case's want leaves out.
std::map<std::string, std::string> Decide(const Case& c, ThreadRules* rules_out = nullptr) {
  auto con = newContainer();
  con->Rules = std::make_unique<ThreadRules>(c.rules);
  for (const Msg& m : c.archive) {
    d2ad::Hit hit;
    hit.ID = m.id;
    hit.Source.MsgID = m.id;
    hit.Source.Repto = m.repto;
    hit.Source.TopicID = m.topic;
    hit.Source.Echo = m.echo;
    hit.Source.Subg = m.subject;
    hit.Source.Date = DateOf(m.day);
    fileHit(*con, hit, "dide");
  }
  // Filing is already done here, so a case's expected log line has to come from Prepare or
  // processComments.
  const auto log = test_support::CaptureLog([&] {
    con->Rules->Prepare(*con);
    processComments(*con);
  });
  if (!c.log.empty()) {
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const auto& l) { return l.msg == c.log; }))
        << c.name << ": no line " << c.log;
  }
  std::map<std::string, std::string> out;
  for (const Msg& m : c.archive) {
    const uint32_t n = con->Messages.Find(m.id);
    // Copied into a string because the container that holds the topic text is destroyed when
    // Decide returns.
    out[m.id] = std::string(con->Messages.Topic(con->Messages.at(n).topic));
  }
  // The container owns its rules, so a caller that wants the counts afterwards needs this copy.
  if (rules_out) *rules_out = *con->Rules;
  return out;
}

// Each id in want, and each id named after "T:", must be in got, since at() throws for a missing
// key.
void Check(const Case& c, const std::map<std::string, std::string>& got) {
  for (const auto& [id, want] : c.want) {
    const std::string& g = got.at(id);
    if (want.empty()) {
      EXPECT_EQ(g, "") << c.name << ": " << id;
    } else if (want == "*") {
      EXPECT_EQ(g.size(), 36u) << c.name << ": " << id;
      // A topic of its own: no message that has a thread of its own shares it.
      for (const auto& [other, w] : c.want) {
        // Messages marked "T:" are passed over because they share a topic on purpose: with l1 as
        // "*" and l2 as "T:l1", equal topics are the wanted result.
        if (other != id && !w.starts_with("T:")) {
          EXPECT_NE(got.at(other), g) << c.name << ": " << id << " shares its topic with " << other;
        }
      }
    } else if (want[0] == '=') {
      EXPECT_EQ(g, want.substr(1)) << c.name << ": " << id;
    } else if (want[0] == 'D') {
      EXPECT_EQ(g, ThreadRules::DerivedTopic(want.substr(2))) << c.name << ": " << id;
    } else {
      // Without the length test, a reply and its top post that both ended with no topic would
      // compare equal and pass. It also means that a thread with a short stored topic such as K
      // has to be written "=K" and not "T:".
      EXPECT_EQ(g.size(), 36u) << c.name << ": " << id;
      EXPECT_EQ(g, got.at(want.substr(2))) << c.name << ": " << id;
    }
  }
}

// Builds a line of n replies, all on day 2: Chain("c", "X", 105) makes c1 answer X, c2 answer c1,
// and so on to c105.
std::vector<Msg> Chain(const std::string& prefix, const std::string& top, int n) {
  std::vector<Msg> out;
  for (int i = 1; i <= n; ++i) {
    out.push_back({prefix + std::to_string(i), i == 1 ? top : prefix + std::to_string(i - 1), "", 2});
  }
  return out;
}

TEST(RulesTest, ThreadsBeyondReplyLinks) {
  const ThreadRules::Switches ghosts{true, false}, subjects{false, true}, both{true, true}, none{};
  // Loops are cut at the earliest date: l1 on day 3 beats l2 on day 5, and where l1 and l2 both
  // have day 4 the smaller id wins. In the long chain c99 is 99 links below X, under
  // Skeleton::kMaxDepth of 100, while c100 is 100 links away and gets nothing. When P turns up
  // late, replies holding the topic derived from P follow it into its thread, but k keeps K, which
  // was not derived from P.
  std::vector<Case> cases = {
      {"a missing parent with siblings and grandchildren",
       ghosts,
       {{"a1", "X"}, {"a2", "X"}, {"a3", "a1"}, {"a4", "a3"}},
       {{"a1", "D:X"}, {"a2", "D:X"}, {"a3", "D:X"}, {"a4", "D:X"}}},
      {"without -ghosts they stay out of every thread",
       none,
       {{"a1", "X"}, {"a3", "a1"}, {"l1", "l2", "", 1}, {"l2", "l1", "", 2}},
       {{"a1", ""}, {"a3", ""}, {"l1", ""}, {"l2", ""}}},
      {"two missing parents",
       ghosts,
       {{"b1", "X"}, {"b2", "Y"}, {"b3", "b2"}},
       {{"b1", "D:X"}, {"b2", "D:Y"}, {"b3", "D:Y"}}},
      {"a loop of two with a tail, cut above its oldest",
       ghosts,
       {{"l2", "l1", "", 5}, {"t1", "l1", "", 6}, {"l1", "l2", "", 3}, {"t2", "t1", "", 7}},
       {{"l1", "*"}, {"l2", "T:l1"}, {"t1", "T:l1"}, {"t2", "T:l1"}},
       "Loop of 2 replies cut above its oldest, l1: it stands as the thread's top post"},
      {"a loop of three with a tail; equal dates go by message id",
       ghosts,
       {{"l1", "l3", "", 4}, {"l2", "l1", "", 4}, {"l3", "l2", "", 9}, {"t1", "l2", "", 9}},
       {{"l1", "*"}, {"l2", "T:l1"}, {"l3", "T:l1"}, {"t1", "T:l1"}},
       "Loop of 3 replies cut above its oldest, l1: it stands as the thread's top post"},
      {"a chain of 105 links under a placeholder: the first 99 below it take its topic", ghosts,
       Chain("c", "X", 105),
       {{"c1", "D:X"}, {"c99", "D:X"}, {"c100", ""}, {"c105", ""}}},
      {"kept topics under a placeholder",
       ghosts,
       {{"k1", "X", "K"}, {"k2", "k1"}, {"k3", "X"}},
       {{"k1", "=K"}, {"k2", "=K"}, {"k3", "D:X"}}},
      {"a late parent arriving as a reply: its replies leave the placeholder",
       ghosts,
       {{"t", "", "TT", 1},
        {"r1", "P", ThreadRules::DerivedTopic("P"), 2},
        {"r2", "r1", ThreadRules::DerivedTopic("P"), 3},
        {"k", "r1", "K", 3},
        {"P", "t", "", 4}},
       {{"P", "=TT"}, {"r1", "=TT"}, {"r2", "=TT"}, {"k", "=K"}}},
      {"a late parent arriving as a top post without a topic takes the derived one",
       ghosts,
       {{"r1", "P", ThreadRules::DerivedTopic("P"), 2},
        {"r2", "r1", ThreadRules::DerivedTopic("P"), 3},
        {"P", "", "", 4}},
       {{"P", "D:P"}, {"r1", "D:P"}, {"r2", "D:P"}}},
      {"a late parent with a topic of its own",
       ghosts,
       {{"r1", "P", ThreadRules::DerivedTopic("P"), 2}, {"P", "", "PT", 4}},
       {{"P", "=PT"}, {"r1", "=PT"}}},
      {"a derived topic whose message is not here stays",
       ghosts,
       {{"r1", "P", ThreadRules::DerivedTopic("P"), 2}, {"r2", "r1", "", 3}},
       {{"r1", "D:P"}, {"r2", "D:P"}}},
  };
  // Each reply prefix joins the thread of the top post with the same subject.
  int day = 2;
  std::vector<Msg> prefixes{{"h", "", "", 1, "E", "Hello world"}, {"hr", "h", "", 2}};
  std::map<std::string, std::string> joined{{"hr", "T:h"}};
  for (const std::string subject :
       {"Re: Hello world", "RE: hello  WORLD", "Re^2: Hello world", "Re[3]: Hello world",
        "Fwd: Hello world", "Fw: Hello world", "AW: Hello world", "SV: Hello world",
        "Re: Re: Hello world"}) {
    // The id uses the day before the push below advances it, so the nine subjects become p2 to p10
    // on days 2 to 10, all within reach of h on day 1.
    const std::string id = "p" + std::to_string(day);
    prefixes.push_back({id, "", "", day++, "E", subject});
    joined[id] = "T:h";
  }
  prefixes.push_back({"q", "", "", day, "E", "Hello world"});  // no prefix: a thread of its own
  joined["q"] = "*";
  cases.push_back({"each reply prefix", subjects, prefixes, joined});
  // No parent is missing in this archive, so turning on the other switch must not change any
  // result.
  cases.push_back({"each reply prefix, with -ghosts too", both, prefixes, joined});
  // The post near on day 20 has both h and k before it in conference E and takes K from k, the
  // later one, although k's own subject is prefixed. The post o is alone in conference F, so it
  // finds nothing to join.
  cases.push_back({"another conference; the latest earlier top post, kept topic and all",
                   subjects,
                   {{"h", "", "", 1, "E", "Hello"},
                    {"o", "", "", 2, "F", "Re: Hello"},
                    {"k", "", "K", 3, "E", "Re: Hello"},
                    {"near", "", "", 20, "E", "re:hello"}},
                   {{"h", "*"}, {"o", "*"}, {"k", "=K"}, {"near", "=K"}}});
  for (const Case& c : cases) Check(c, Decide(c));
}

// A prefixed top post 31 days after the one it would join starts a thread of its own; one 30
// days after joins, also across the end of a month.
TEST(RulesTest, SubjectsJoinWithinThirtyDays) {
  // Day 1 gives both posts the same date, and a gap of zero still joins.
  for (const auto& [day, joins] :
       std::vector<std::pair<int, bool>>{{31, true}, {32, false}, {2, true}, {1, true}}) {
    Case c{"", {false, true}, {{"h", "", "", 1, "E", "Hello"}, {"r", "", "", day, "E", "Re: Hello"}}, {}};
    c.want["r"] = joins ? "T:h" : "*";
    Check(c, Decide(c));
  }
}

// The archive sets off each count separately: X and Y are the two missing parents, l1 and l2 form
// the one loop, and r joins h by subject. No message carries a stored topic, so none can be moved
// from a placeholder and that count stays 0.
TEST(RulesTest, ReportCountsWhatTheRulesDid) {
  Case c{"",
         {true, true},
         {{"a1", "X"}, {"a2", "Y"}, {"l1", "l2", "", 1}, {"l2", "l1", "", 2},
          {"h", "", "", 1, "E", "Hello"}, {"r", "", "", 2, "E", "Re: Hello"}},
         {}};
  // Starts with default switches and is overwritten by Decide with the rules that ran.
  ThreadRules rules({});
  Decide(c, &rules);
  EXPECT_EQ(rules.Report(),
            "Threads beyond reply links: 2 threads made under placeholders of missing parents, 1 "
            "loops cut, 0 replies moved from a placeholder to their late parent's thread, 1 top "
            "posts joined a thread by subject");
}

}  // namespace
}  // namespace threadlink

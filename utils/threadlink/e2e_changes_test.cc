// -changes-only against a real node: the threads of a default run, and writes of exactly what
// changes, seen in each document's version.
#include <regex>
#include <set>

#include "e2e_fixture.h"
#include "testing/log_capture.h"

namespace threadlink {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The messages grouped by topic, each group by its members' _ids.
std::set<std::set<std::string>> Threads(const Docs& docs) {
  std::map<std::string, std::set<std::string>> by_topic;
  for (const auto& [id, d] : docs) by_topic[d.TopicID].insert(id);
  std::set<std::set<std::string>> out;
  for (const auto& [t, ids] : by_topic) out.insert(ids);
  return out;
}

class ChangesTest : public E2ETest {
 protected:
  // Every document's _version, by _id (the index holds at most 10,000).
  std::map<std::string, int64_t> Versions(const std::string& index) {
    Send("POST", "/" + index + "/_refresh", "");
    auto r = client_.Do({"POST",
                         host_ + "/" + index +
                             "/_search?size=10000&version=true&filter_path=hits.hits._id,hits.hits._version",
                         R"({"query":{"match_all":{}}})", true, {{"Content-Type", "application/json"}}});
    std::map<std::string, int64_t> out;
    if (!r.ok()) {
      ADD_FAILURE() << r.status().message();
      return out;
    }
    static const std::regex hit(R"re("_id":"((?:[^"\\]|\\.)*)","_version":([0-9]+))re");
    for (std::sregex_iterator it(r->body.begin(), r->body.end(), hit), end; it != end; ++it) {
      d2ad::ESRes res;
      d2ad::ReadESRes("{\"_scroll_id\":\"" + (*it)[1].str() + "\"}", &res);
      out[res.ScrollID] = std::stoll((*it)[2].str());
    }
    return out;
  }

  // Runs threadlink on index with args; expects status 0.
  test_support::ProgramRun Repair(const std::string& index, std::vector<std::string> args) {
    args.insert(args.begin(), {"-es", host_, "-index", index, "-step", "500"});
    auto r = RunThreadlink(args);
    EXPECT_EQ(r.status, 0) << r.log.substr(0, 3000);
    return r;
  }

  // The _ids whose version moved between two readings.
  static std::set<std::string> Written(const std::map<std::string, int64_t>& before,
                                       const std::map<std::string, int64_t>& after) {
    std::set<std::string> out;
    for (const auto& [id, v] : after) {
      auto b = before.find(id);
      if (b == before.end() || b->second != v) out.insert(id);
    }
    return out;
  }
};

TEST_F(ChangesTest, WritesWhatChangesAndARepeatRunNothing) {
  const auto archive = test_support::GenerateArchive(3000, 11);
  const std::string twin = index_ + "-twin";
  Load(index_, archive);
  Load(twin, archive);
  Repair(twin, {});
  const Docs before = Read();
  const auto v0 = Versions(index_);
  const auto first = Repair(index_, {"-changes-only"});
  const Docs after = Read();
  EXPECT_EQ(Threads(after), Threads(Read(twin)));
  std::set<std::string> changed;
  for (const auto& [id, d] : after) {
    if (d.TopicID != before.at(id).TopicID) changed.insert(id);
  }
  ASSERT_FALSE(changed.empty());
  EXPECT_EQ(Written(v0, Versions(index_)), changed);
  EXPECT_THAT(first.log, HasSubstr("To update size " + std::to_string(changed.size())));

  // A repeat run writes nothing.
  const auto v1 = Versions(index_);
  const auto again = Repair(index_, {"-changes-only"});
  EXPECT_THAT(again.log, Not(HasSubstr("Bulk")));
  EXPECT_THAT(again.log, HasSubstr("To update size 0"));
  EXPECT_EQ(Versions(index_), v1);

  // 500 new messages: replies deep in old threads, new top posts and their replies; each one
  // written, nothing else.
  std::vector<d2ad::ESDoc> late;
  std::vector<std::string> deep;
  for (const auto& [id, d] : after) {
    if (!d.Repto.empty() && !d.TopicID.empty() && deep.size() < 200) deep.push_back(d.MsgID);
  }
  for (int i = 0; i < 500; ++i) {
    d2ad::ESDoc d;
    d.MsgID = "<late-" + std::to_string(i) + "@e2e>";
    d.Date = "2030-01-01T00:00:00";
    d.Message = "late " + std::to_string(i);
    if (i < 200) {
      d.Repto = deep[static_cast<size_t>(i) % deep.size()];
    } else if (i % 3 != 0) {
      d.Repto = "<late-" + std::to_string(i - i % 3) + "@e2e>";  // under a new top post
    }
    late.push_back(d);
  }
  Add(index_, late);
  const auto v2 = Versions(index_);
  const auto news = Repair(index_, {"-changes-only"});
  const auto written = Written(v2, Versions(index_));
  EXPECT_EQ(written.size(), 500u);
  for (const auto& d : late) EXPECT_EQ(written.count(d.MsgID), 1u) << d.MsgID;
  const Docs now = Read();
  for (const auto& d : late) {
    const d2ad::ESDoc& got = now.at(d.MsgID);
    ASSERT_EQ(got.TopicID.size(), 36u) << d.MsgID;
    const std::string top = d.Repto.empty() ? d.MsgID : d.Repto;
    if (d.Repto.rfind("<late-", 0) == 0 || d.Repto.empty()) {
      EXPECT_EQ(got.TopicID, now.at(top).TopicID) << d.MsgID;
    }
  }
}

TEST_F(ChangesTest, TheRulesOverWorkersGiveTheThreadsOfADefaultRun) {
  const auto archive = test_support::GenerateArchive(3000, 12);
  const std::string twin = index_ + "-twin";
  Load(index_, archive);
  Load(twin, archive);
  const std::vector<std::string> args = {"-workers", "4", "-ghosts", "-subjects"};
  Repair(twin, args);
  std::vector<std::string> changes = args;
  changes.push_back("-changes-only");
  Repair(index_, changes);
  EXPECT_EQ(Threads(Read()), Threads(Read(twin)));
  const auto v = Versions(index_);
  const auto again = Repair(index_, changes);
  EXPECT_THAT(again.log, HasSubstr("To update size 0"));
  EXPECT_EQ(Versions(index_), v);
}

}  // namespace
}  // namespace threadlink

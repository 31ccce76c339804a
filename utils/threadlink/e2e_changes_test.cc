// -changes-only against a real node: the threads of a default run, and writes of exactly what
// changes, seen in each document's version.
#include "e2e_repeat_runs.h"

namespace threadlink {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using ChangesTest = RepeatRunTest;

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

// -lean-read: the pages bring only what decides threads, the documents written are fetched whole
// before their batch; the threads of a default run, with and without the rules, each document
// written whole as it was read with its topic put in, and nothing else written.
TEST_F(ChangesTest, LeanPagesGiveTheThreadsOfADefaultRunAndWriteDocumentsWhole) {
  const auto archive = test_support::GenerateArchive(3000, 13);
  for (const std::vector<std::string>& rules : {std::vector<std::string>{},
                                                std::vector<std::string>{"-ghosts", "-subjects"}}) {
    SCOPED_TRACE(rules.empty() ? "reply links" : "-ghosts -subjects");
    const std::string index = index_ + (rules.empty() ? "" : "-rules");
    const std::string twin = index + "-twin";
    Load(index, archive);
    Load(twin, archive);
    std::vector<std::string> args = rules;
    args.insert(args.end(), {"-workers", "4"});
    Repair(twin, args);
    const Docs before = Read(index);
    const auto v0 = Versions(index);
    args.insert(args.end(), {"-changes-only", "-lean-read"});
    const auto run = Repair(index, args);
    EXPECT_THAT(run.log, Not(HasSubstr("level=error")));
    // Each document fetched whole stood at the version its page gave: none met as a conflict.
    EXPECT_THAT(run.log, Not(HasSubstr("Version conflicts")));
    const Docs after = Read(index);
    EXPECT_EQ(Threads(after), Threads(Read(twin)));
    std::set<std::string> changed;
    for (const auto& [id, d] : after) {
      if (d.TopicID != before.at(id).TopicID) changed.insert(id);
      d2ad::ESDoc was = before.at(id), now = d;
      was.TopicID.clear();
      now.TopicID.clear();
      EXPECT_EQ(d2ad::ToJSON(now), d2ad::ToJSON(was)) << id;
    }
    ASSERT_FALSE(changed.empty());
    EXPECT_EQ(Written(v0, Versions(index)), changed);
    const auto v1 = Versions(index);
    const auto again = Repair(index, args);
    EXPECT_THAT(again.log, HasSubstr("To update size 0"));
    EXPECT_EQ(Versions(index), v1);
  }
}

}  // namespace
}  // namespace threadlink

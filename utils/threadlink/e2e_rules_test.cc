// -ghosts and -subjects on the node: a generated archive with broken chains, loops and replies
// whose only link is a "Re:" subject. Every message ends in one thread, with the topic the rules
// give it, checked message by message against its parent or the top post it joins; a second run
// changes no topic.
#include <algorithm>

#include "d2ad/json.h"
#include "e2e_fixture.h"
#include "threads/rules.h"

namespace threadlink {
namespace {

int64_t Ms(const std::string& date) {
  int64_t ms = INT64_MAX;
  return ThreadRules::ParseDate(date, &ms) ? ms : INT64_MAX;
}

// Checks each message of `after` against the rules, `before` being the archive as it was read.
void ExpectRulesHold(const Docs& before, const Docs& after) {
  std::map<std::string, std::string> id_of;  // message id -> _id; ids met twice left out
  std::set<std::string> twice;
  for (const auto& [id, d] : before) {
    if (!id_of.emplace(d.MsgID, id).second) twice.insert(d.MsgID);
  }
  for (const auto& m : twice) id_of.erase(m);
  // Top posts by conference and subject, in date order.
  std::map<std::string, std::vector<std::pair<int64_t, std::string>>> tops;
  for (const auto& [id, d] : before) {
    if (!d.Repto.empty() || twice.count(d.MsgID)) continue;
    bool prefixed;
    tops[d.Echo + '\x01' + ThreadRules::NormalSubject(d.Subg, &prefixed)].push_back({Ms(d.Date), id});
  }
  for (auto& [k, v] : tops) std::sort(v.begin(), v.end());

  size_t placeholders = 0, joined = 0;
  for (const auto& [id, b] : before) {
    if (twice.count(b.MsgID)) continue;
    const std::string& got = after.at(id).TopicID;
    if (!b.TopicID.empty()) {
      EXPECT_EQ(got, b.TopicID) << id << ": a kept topic";
      continue;
    }
    ASSERT_EQ(got.size(), 36u) << id << " is in no thread";
    if (b.Repto.empty()) {
      bool prefixed;
      const auto& same = tops.at(b.Echo + '\x01' + ThreadRules::NormalSubject(b.Subg, &prefixed));
      if (!prefixed) continue;
      auto at = std::find(same.begin(), same.end(), std::make_pair(Ms(b.Date), id));
      ASSERT_NE(at, same.end()) << id;
      if (at == same.begin() || Ms(b.Date) - (at - 1)->first > ThreadRules::kJoinWindowMs) continue;
      EXPECT_EQ(got, after.at((at - 1)->second).TopicID) << id << ": joins by subject";
      ++joined;
      continue;
    }
    auto parent = id_of.find(b.Repto);
    if (parent == id_of.end() && twice.count(b.Repto)) continue;
    if (parent == id_of.end()) {
      EXPECT_EQ(got, ThreadRules::DerivedTopic(b.Repto)) << id << ": under a placeholder";
      ++placeholders;
    } else {
      EXPECT_EQ(got, after.at(parent->second).TopicID) << id << ": its parent's";
    }
  }
  EXPECT_GT(placeholders, 100u);
  EXPECT_GT(joined, 100u);
}

TEST_F(E2ETest, GhostsAndSubjectsPutEveryMessageInOneThread) {
  auto docs = test_support::GenerateArchive(100000, 51);
  std::map<std::string, size_t> at;  // message id -> its place; ids met twice are not touched
  std::set<std::string> twice;
  for (size_t i = 0; i < docs.size(); ++i) {
    if (!at.emplace(docs[i].MsgID, i).second) twice.insert(docs[i].MsgID);
  }
  size_t loops = 0, subject_only = 0;
  std::set<std::string> touched;
  for (size_t i = 0; i < docs.size(); ++i) {
    d2ad::ESDoc& r = docs[i];
    if (r.Repto.empty() || !r.TopicID.empty() || twice.count(r.MsgID) || touched.count(r.MsgID)) continue;
    auto p = at.find(r.Repto);
    if (p == at.end() || twice.count(r.Repto) || touched.count(r.Repto)) continue;
    d2ad::ESDoc& parent = docs[p->second];
    if (!parent.TopicID.empty()) continue;
    if (i % 701 == 0 && !parent.Repto.empty()) {
      // The parent answers its reply: a loop of two, with the reply's replies as its tail.
      parent.Repto = r.MsgID;
      touched.insert(r.MsgID);
      touched.insert(parent.MsgID);
      ++loops;
    } else if (i % 97 == 0 && parent.Repto.empty()) {
      // A gateway dropped the reply id: only the subject tells.
      r.Repto.clear();
      r.Subg = (i % 2 ? "Re: " : "AW: Re^2: ") + parent.Subg;
      touched.insert(r.MsgID);
      ++subject_only;
    }
  }
  ASSERT_GT(loops, 20u);
  ASSERT_GT(subject_only, 100u);
  Load(index_, docs);
  const Docs before = Read();

  auto run = RunThreadlink({"-es", host_, "-index", index_, "-step", "1000", "-workers", "4",
                            "-ghosts", "-subjects"});
  ASSERT_EQ(run.status, 0) << run.log.substr(run.log.size() > 4000 ? run.log.size() - 4000 : 0);
  EXPECT_NE(run.log.find(std::to_string(loops) + " loops cut"), std::string::npos);
  const Docs after = Read();
  ASSERT_EQ(after.size(), before.size());
  ExpectRulesHold(before, after);

  auto again = RunThreadlink({"-es", host_, "-index", index_, "-step", "1000", "-ghosts", "-subjects"});
  ASSERT_EQ(again.status, 0);
  const Docs second = Read();
  for (const auto& [id, d] : after) EXPECT_EQ(second.at(id).TopicID, d.TopicID) << id << " changed";
}

}  // namespace
}  // namespace threadlink

// Incremental runs on the node: a full run, new messages, then a -since run, against the same
// index given a full run instead.
#include "d2ad/json.h"
#include "d2ad/json_reader.h"
#include "e2e_fixture.h"

namespace threadlink {
namespace {

d2ad::ESDoc Msg(const std::string& id, const std::string& repto, const std::string& date,
                const std::string& topic = "") {
  d2ad::ESDoc d;
  d.MsgID = id;
  d.Repto = repto;
  d.Date = date;
  d.TopicID = topic;
  d.Echo = "RU.TEST";
  d.Message = "text of " + id;
  return d;
}

class SinceTest : public E2ETest {
 protected:
  // Every document's _version, by _id.
  std::map<std::string, int64_t> Versions(const std::string& index) {
    Send("POST", "/" + index + "/_refresh", "");
    auto r = client_.Do({"POST", host_ + "/" + index + "/_search", R"({"size": 10000, "version": true})",
                         true, {{"Content-Type", "application/json"}}});
    std::map<std::string, int64_t> out;
    if (!r.ok()) return out;
    d2ad::JsonReader j(r->body);
    j.ReadObject([&](std::string_view key) {
      if (key != "hits") return false;
      j.ReadObject([&](std::string_view k) {
        if (k != "hits") return false;
        bool was_null;
        if (!j.ExpectArray("hits", &was_null)) return true;
        j.ReadArray([&] {
          std::string id;
          int64_t version = 0;
          j.ReadObject([&](std::string_view f) {
            if (f == "_id") j.ReadText(&id, "_id");
            else if (f == "_version") j.ReadInt64(&version, "_version");
            else return false;
            return true;
          });
          out[id] = version;
        });
        return true;
      });
      return true;
    });
    EXPECT_TRUE(j.Finish().ok());
    return out;
  }
};

// Two indices hold the same documents: `a` gets a -since run, `b` a full run. Their documents must
// be the same but for fresh topics, which must match one for one.
TEST_F(SinceTest, IncrementalRunLeavesWhatAFullRunLeaves) {
  const std::string a = index_ + "-a", b = index_ + "-b";
  std::vector<d2ad::ESDoc> old = test_support::GenerateArchive(400, 5);  // dated from 2015
  const std::vector<d2ad::ESDoc> mine{
      Msg("A", "", "2016-01-01T00:00:00"), Msg("A1", "A", "2016-01-02T00:00:00"),
      Msg("A2", "A1", "2016-01-03T00:00:00"),
      Msg("K", "", "2016-01-04T00:00:00", "kept-topic"), Msg("K1", "K", "2016-01-05T00:00:00"),
      Msg("B1", "B", "2016-02-01T00:00:00"), Msg("B2", "B1", "2016-02-02T00:00:00"),
      Msg("B3", "B2", "2016-02-03T00:00:00"),
      Msg("L1", "L2", "2016-03-01T00:00:00"), Msg("L2", "L1", "2016-03-02T00:00:00")};
  old.insert(old.end(), mine.begin(), mine.end());
  Load(a, old);
  auto full = RunThreadlink({"-es", host_, "-index", a, "-step", "100"});
  ASSERT_EQ(full.status, 0) << full.log;
  const Docs repaired = Read(a);
  Load(b, {});
  std::vector<d2ad::ESDoc> copy;
  for (const auto& [id, d] : repaired) copy.push_back(d);
  Add(b, copy);

  const std::vector<d2ad::ESDoc> fresh{
      Msg("A3", "A2", "2020-01-01T00:00:00"),                      // into an old thread
      Msg("K2", "K1", "2020-01-02T00:00:00"),                      // under a kept topic
      Msg("N", "", "2020-01-03T00:00:00"), Msg("N1", "N", "2020-01-04T00:00:00"),  // a new thread
      Msg("B", "", "2020-01-05T00:00:00"),                          // the late parent of B1
      Msg("L3", "L1", "2020-01-06T00:00:00"),                       // into an old loop
      Msg("X1", "gone", "2020-01-07T00:00:00")};                    // a new broken chain
  Add(a, fresh);
  Add(b, fresh);
  const auto before = Versions(a);

  auto since = RunThreadlink({"-es", host_, "-index", a, "-since", "2020-01-01", "-step", "100"});
  ASSERT_EQ(since.status, 0) << since.log;
  auto whole = RunThreadlink({"-es", host_, "-index", b, "-step", "100"});
  ASSERT_EQ(whole.status, 0) << whole.log;

  const Docs got = Read(a), want = Read(b);
  // Only topics given in these two runs may differ, and then one for one.
  ExpectSameButFreshTopics(got, want, repaired);
  EXPECT_EQ(got.at("A3").TopicID, repaired.at("A").TopicID);
  EXPECT_EQ(got.at("K2").TopicID, "kept-topic");
  EXPECT_EQ(got.at("N1").TopicID, got.at("N").TopicID);
  EXPECT_EQ(got.at("N").TopicID.size(), 36u);
  EXPECT_EQ(got.at("B3").TopicID, got.at("B").TopicID);
  EXPECT_EQ(got.at("B1").TopicID, got.at("B").TopicID);
  EXPECT_EQ(got.at("L3").TopicID, "");
  EXPECT_EQ(got.at("X1").TopicID, "");

  // Rewritten: the window's messages and the old ones whose topic changed; nothing else.
  const auto after = Versions(a);
  std::set<std::string> rewritten;
  for (const auto& [id, v] : after) {
    if (v != before.at(id)) rewritten.insert(id);
  }
  EXPECT_EQ(rewritten, (std::set<std::string>{"A3", "K2", "N", "N1", "B", "L3", "X1", "B1", "B2", "B3"}));
}

TEST_F(SinceTest, DryRunChangesNothingAndSaysWhatARunWould) {
  Load(index_, {Msg("T", "", "2016-01-01T00:00:00", "t1"), Msg("R1", "T", "2016-01-02T00:00:00"),
                Msg("C1", "P", "2016-01-03T00:00:00")});
  Add(index_, {Msg("P", "T", "2020-01-01T00:00:00"), Msg("R2", "R1", "2020-01-02T00:00:00")});
  const auto before = Versions(index_);
  auto r = RunThreadlink({"-es", host_, "-index", index_, "-since", "2020-01-01", "-dry-run"});
  ASSERT_EQ(r.status, 0) << r.log;
  EXPECT_EQ(Versions(index_), before);
  // P and R2 from the window take t1; so do C1, whose parent P came late, and R1, on R2's way up
  // to T, which had none: as a full run would give them.
  EXPECT_THAT(r.log, ::testing::HasSubstr("Dry run: nothing was written. A run would give 0 fresh "
                                          "topics, hand topics down to 4 replies and write 4 documents"));
}

TEST_F(SinceTest, IndexWithoutKeywordSubFieldsIsRefused) {
  ASSERT_EQ(Send("PUT", "/" + index_,
                 "{" + Mappings(R"("properties":{"msgid":{"type":"keyword"},"repto":{"type":"keyword"},"date":{"type":"date"}})") + "}"),
            200);
  Add(index_, {Msg("T", "", "2020-01-01T00:00:00")});
  const auto before = Versions(index_);
  auto r = RunThreadlink({"-es", host_, "-index", index_, "-since", "2020-01-01"});
  EXPECT_EQ(r.status, 1) << r.log;
  EXPECT_THAT(r.log, ::testing::HasSubstr("The index " + index_ +
                                          " has no msgid.keyword and repto.keyword sub-field"));
  EXPECT_EQ(Versions(index_), before);
}

}  // namespace
}  // namespace threadlink

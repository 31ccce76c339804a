// Documents whose fields are not all text, as the node itself takes them through its dynamic
// mapping (a number, a boolean, an array of strings in a text field): the run goes on, every
// other document is repaired through them, and no odd document's values change.
#include "d2ad/json.h"
#include "e2e_fixture.h"

namespace threadlink {
namespace {

class OddE2ETest : public E2ETest {
 protected:
  // Stores raw _source texts under their _ids with one bulk request, and refreshes.
  void StoreRaw(const std::string& index, const std::vector<std::pair<std::string, std::string>>& docs) {
    std::string body;
    for (const auto& [id, source] : docs) {
      body += R"({"index":{"_index":)";
      d2ad::AppendJSONString(&body, index);
      body += TypePart() + R"(,"_id":)";
      d2ad::AppendJSONString(&body, id);
      body += "}}\n" + source + "\n";
    }
    auto r = client_.Do({"POST", host_ + "/_bulk", body, true, {{"Content-Type", "application/json"}}});
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->body.find("\"errors\":true"), std::string::npos) << r->body.substr(0, 2000);
    ASSERT_EQ(Send("POST", "/" + index + "/_refresh", ""), 200);
  }
  // The _source of each of ids as the node holds it, by _id.
  std::map<std::string, std::string> RawSources(const std::vector<std::string>& ids) {
    std::map<std::string, std::string> out;
    const d2ad::Engine engine = d2ad::ProbeEngine(client_, host_);
    for (const auto& id : ids) {
      auto r = client_.Do({"GET", host_ + engine.DocumentsPath(index_, "post") +
                                      platform::url::PathSegment(id), "", false, {}});
      if (!r.ok() || r->status != 200) continue;
      // {"_index":..,"found":true,"_source":{...}}: the source is the last member.
      const size_t src = r->body.find("\"_source\":");
      if (src == std::string::npos) continue;
      out[id] = r->body.substr(src + 10, r->body.size() - 1 - (src + 10));
    }
    return out;
  }
};

// The value an odd document holds instead of text, by the kind of the k-th one.
std::pair<std::string, std::string> OddMember(size_t k) {
  switch (k % 4) {
    case 0: return {"subg", "7"};
    case 1: return {"tags", R"(["x","y"])"};
    case 2: return {"misplaced", "true"};
    default: return {"author", "12345"};
  }
}

TEST_F(OddE2ETest, RunGoesOnAndOddDocumentsKeepTheirValues) {
  const auto archive = test_support::GenerateArchive(3000, 41);
  const std::string reference = index_ + "-reference";
  Load(index_, archive);
  Load(reference, archive);
  const Docs before = Read();

  // Every 40th message made odd, among them top posts and replies in the middle of chains.
  std::vector<std::pair<std::string, std::string>> odd;
  std::map<std::string, std::string> odd_member;  // by _id: `"subg":7`
  size_t k = 0;
  for (const auto& [id, d] : before) {
    if (k++ % 40 != 0) continue;
    d2ad::ESDoc plain = d;
    const auto [field, value] = OddMember(odd.size());
    const std::string mark = "@@odd@@";
    (field == "subg" ? plain.Subg : field == "tags" ? plain.Tags : field == "misplaced" ? plain.Misplaced : plain.Author) = mark;
    std::string json = d2ad::ToJSON(plain);
    json.replace(json.find("\"" + mark + "\""), mark.size() + 2, value);
    const std::string text_member = "\"" + field + "\":";
    odd.emplace_back(id, json);
    odd_member[id] = text_member + value;
  }
  // A msgid the node took as a number: left as it stands, a leaf in no thread.
  odd.emplace_back("numeric", R"({"msgid":42,"date":"2030-01-01T00:00:00Z","repto":")" +
                                  before.begin()->second.MsgID + "\"}");
  StoreRaw(index_, odd);
  ASSERT_GT(odd.size(), 70u);

  auto run = RunThreadlink({"-es", host_, "-index", index_, "-step", "100", "-workers", "2"});
  EXPECT_EQ(run.status, 3) << run.log;  // the rule's: one document left as it stands
  EXPECT_NE(run.log.find("Document numeric is left as it stands: its msgid (a number) is not text"),
            std::string::npos)
      << run.log;
  EXPECT_NE(run.log.find("Run incomplete: 1 documents were left as they stand"), std::string::npos);
  auto ref_run = RunThreadlink({"-es", host_, "-index", reference, "-step", "100"});
  ASSERT_EQ(ref_run.status, 0) << ref_run.log;

  const Docs got = Read(), want = Read(reference);
  ASSERT_EQ(got.size(), want.size() + 1);
  std::map<std::string, std::string> fresh;  // this run's fresh topics to the reference run's
  std::vector<std::string> odd_ids;
  for (const auto& [id, w] : want) {
    ASSERT_EQ(got.count(id), 1u) << id;
    d2ad::ESDoc g = got.at(id);
    if (g.TopicID != w.TopicID) {
      auto [it, added] = fresh.emplace(g.TopicID, w.TopicID);
      EXPECT_EQ(it->second, w.TopicID) << id << ": not its thread's topic";
    }
    if (odd_member.count(id)) {
      odd_ids.push_back(id);
      continue;
    }
    g.TopicID = w.TopicID;
    EXPECT_EQ(g, w) << id;
  }
  // The odd documents hold what they held, with the topic of their thread where they had none.
  const auto raw = RawSources(odd_ids);
  ASSERT_EQ(raw.size(), odd_ids.size());
  for (const auto& id : odd_ids) {
    EXPECT_NE(raw.at(id).find(odd_member.at(id)), std::string::npos) << id << ": " << raw.at(id);
    EXPECT_EQ(got.at(id).Odd != 0, true) << id;
  }
  EXPECT_EQ(RawSources({"numeric"}).at("numeric"), odd.back().second);
}

// Indices whose _source is not each document as it was stored: part of it, or rebuilt from the
// indexed fields (on the engines that take such an index; where the node refuses to make one,
// that case is passed over). The run refuses each before it reads, and nothing changes.
TEST_F(OddE2ETest, SourceThatCannotBeWrittenBackIsRefused) {
  const std::string members = R"("properties":{"date":{"type":"date"},"msgid":{"type":"text",)"
                              R"("fields":{"keyword":{"type":"keyword"}}}})";
  const std::string synthetic = "_source is synthetic, rebuilt from the indexed fields";
  struct Case {
    std::string name;
    std::string body;  // the index's settings and mappings
    std::string why;   // the reason the run names
    bool everywhere;   // every engine takes such an index
  } cases[] = {
      {"excludes", "{" + Mappings(R"("_source":{"excludes":["message"]},)" + members) + "}",
       "_source excludes [message]", true},
      {"setting", R"({"settings":{"index.mapping.source.mode":"synthetic"},)" + Mappings(members) + "}",
       synthetic, false},
      {"logsdb", R"({"settings":{"index.mode":"logsdb"},)" + Mappings(members) + "}", synthetic,
       false},
  };
  int refused = 0;
  for (const auto& c : cases) {
    const std::string index = index_ + "-" + c.name;
    const long made = Send("PUT", "/" + index, c.body);
    if (!c.everywhere && made == 400) continue;  // an engine without such indices
    ASSERT_EQ(made, 200) << c.name;
    // Top posts without a topic and their replies; a logs index asks for a time stamp.
    std::vector<std::pair<std::string, std::string>> docs;
    for (int i = 0; i < 20; ++i) {
      d2ad::ESDoc d;
      d.MsgID = "s" + std::to_string(i);
      d.Date = "2024-01-01T00:00:00Z";
      d.Message = "body " + std::to_string(i);
      if (i % 4 != 0) d.Repto = "s" + std::to_string(i - 1);
      d.Extra = R"("@timestamp":"2024-01-01T00:00:00Z")";
      docs.emplace_back(d.MsgID, d2ad::ToJSON(d));
    }
    StoreRaw(index, docs);
    const Docs before = Read(index);
    ASSERT_EQ(before.size(), docs.size()) << c.name;
    auto run = RunThreadlink({"-es", host_, "-index", index});
    EXPECT_EQ(run.status, 1) << c.name << "\n" << run.log;
    EXPECT_NE(run.log.find("The index " + index + " does not keep whole documents in their _source (" +
                           c.why + "): writing them back would erase the rest; nothing is written"),
              std::string::npos)
        << c.name << "\n" << run.log;
    EXPECT_EQ(run.log.find("Total documents in the index"), std::string::npos) << c.name;
    EXPECT_EQ(Read(index), before) << c.name;
    ++refused;
  }
  EXPECT_GE(refused, 1);
}

}  // namespace
}  // namespace threadlink

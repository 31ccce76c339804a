// The fixture of the end-to-end tests: a fresh index on the node that THREADLINK_ES_URL names
// (the tests are skipped without it), removed afterwards, and runs of threadlink against it.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "d2ad/engine.h"
#include "d2ad/json.h"
#include "platform/url.h"
#include "testing/archive.h"
#include "testing/run_program.h"

namespace threadlink {

using Docs = std::map<std::string, d2ad::ESDoc>;

inline test_support::ProgramRun RunThreadlink(
    const std::vector<std::string>& args,
    const std::function<void(const std::string&)>& on_line = nullptr) {
  return test_support::RunProgram(THREADLINK_BIN, args, {}, on_line);
}

class E2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* url = std::getenv("THREADLINK_ES_URL");
    if (url == nullptr || *url == '\0') GTEST_SKIP() << "THREADLINK_ES_URL is not set";
    host_ = url;
    typed_ = d2ad::ProbeEngine(client_, host_).Typed();
    index_ = "e2e-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
             "-" + std::to_string(getpid());
    for (char& c : index_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  void TearDown() override {
    if (!host_.empty()) client_.Do({"DELETE", host_ + "/" + index_ + "*", {}, false, {}});
  }

  void Load(size_t n, uint64_t seed) { Load(index_, test_support::GenerateArchive(n, seed)); }
  void Load(const std::string& index, const std::vector<d2ad::ESDoc>& docs) {
    auto s = test_support::LoadArchive(client_, host_, index, docs);
    ASSERT_TRUE(s.ok()) << s.message();
  }
  Docs Read() { return Read(index_); }
  Docs Read(const std::string& index) {
    client_.Do({"POST", host_ + "/" + platform::url::PathSegment(index) + "/_refresh", "", true, {}});
    auto docs = test_support::ReadIndex(client_, host_, index);
    EXPECT_TRUE(docs.ok()) << docs.status().message();
    return docs.ok() ? docs.value() : Docs{};
  }
  // A mapping body: the type's mapping (a JSON object's members) under the type "post" where
  // documents have types, as the index's mapping elsewhere.
  std::string Mappings(const std::string& members) const {
    return typed_ ? R"("mappings":{"post":{)" + members + "}}" : R"("mappings":{)" + members + "}";
  }
  // What an action line says of the type: `,"_type":"post"`, or nothing where there are none.
  std::string TypePart() const { return typed_ ? R"(,"_type":"post")" : ""; }

  // Stores docs in index under id_prefix + their message ids with one bulk request, and
  // refreshes it.
  void Add(const std::string& index, const std::vector<d2ad::ESDoc>& docs,
           const std::string& id_prefix = "") {
    std::string body;
    for (const auto& d : docs) {
      body += R"({"index":{"_index":)";
      d2ad::AppendJSONString(&body, index);
      body += TypePart() + R"(,"_id":)";
      d2ad::AppendJSONString(&body, id_prefix + d.MsgID);
      body += "}}\n" + d2ad::ToJSON(d) + "\n";
    }
    ASSERT_EQ(Send("POST", "/_bulk", body), 200);
    ASSERT_EQ(Send("POST", "/" + index + "/_refresh", ""), 200);
  }

  // Sends a JSON request and returns the answer's status (0 when the exchange failed).
  long Send(const std::string& method, const std::string& path, const std::string& body) {
    auto r = client_.Do(
        {method, host_ + path, body, !body.empty(), {{"Content-Type", "application/json"}}});
    return r.ok() ? r->status : 0;
  }

  std::unique_ptr<platform::http::Client> owned_ = platform::http::NewClient();
  platform::http::Client& client_ = *owned_;
  std::string host_, index_;
  bool typed_ = true;  // the node's documents have types (Elasticsearch 6)
};

// got must be want but for fresh topics: only a document without a topic in `before` (or not in
// it) may differ in its topic, and the topics that differ must match one for one.
inline void ExpectSameButFreshTopics(const Docs& got, const Docs& want, const Docs& before) {
  ASSERT_EQ(got.size(), want.size());
  std::map<std::string, std::string> fresh;
  for (const auto& [id, w] : want) {
    ASSERT_EQ(got.count(id), 1u) << id;
    d2ad::ESDoc g = got.at(id);
    if (g.TopicID != w.TopicID) {
      EXPECT_EQ(before.count(id) ? before.at(id).TopicID : "", "") << id << ": a topic it had is kept";
      auto [it, added] = fresh.emplace(g.TopicID, w.TopicID);
      EXPECT_EQ(it->second, w.TopicID) << id;
      g.TopicID = w.TopicID;
    }
    EXPECT_EQ(g, w) << id;
  }
}

// The topic each message must carry after a run over `before`: its own, or that of the nearest
// message up its chain with one (a top post counts, with the topic it was given), or none when
// the chain is broken, loops or is 100 or more links long.
inline std::map<std::string, std::string> ExpectedTopics(const Docs& before, const Docs& after) {
  std::map<std::string, const d2ad::ESDoc*> by_msgid;
  for (const auto& [id, d] : before) by_msgid[d.MsgID] = &d;
  std::map<std::string, std::string> want;
  for (const auto& [id, d] : before) {
    const d2ad::ESDoc* cur = &d;
    std::string topic;
    for (int links = 0; links < 100; ++links) {
      if (!cur->TopicID.empty()) {
        topic = cur->TopicID;
        break;
      }
      if (cur->Repto.empty()) {
        topic = after.count(cur->MsgID) ? after.at(cur->MsgID).TopicID : "";
        break;
      }
      auto it = by_msgid.find(cur->Repto);
      if (it == by_msgid.end()) break;
      cur = it->second;
    }
    want[id] = topic;
  }
  return want;
}

// Every message of `before` is in `after` as it was, but for the topic the chain rules give it
// (ExpectedTopics); every top post has one.
inline void ExpectRepaired(const Docs& before, const Docs& after) {
  ASSERT_EQ(after.size(), before.size());
  const auto want = ExpectedTopics(before, after);
  for (const auto& [id, b] : before) {
    ASSERT_EQ(after.count(id), 1u) << id;
    d2ad::ESDoc a = after.at(id);
    EXPECT_EQ(a.TopicID, want.at(id)) << id;
    if (b.Repto.empty()) {
      EXPECT_EQ(a.TopicID.size(), 36u) << id;
    }
    a.TopicID = b.TopicID;
    EXPECT_EQ(a, b) << id;
  }
}

}  // namespace threadlink

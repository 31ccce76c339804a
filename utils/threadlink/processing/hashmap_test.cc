#include "processing/hashmap.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

namespace threadlink {
namespace {

DocRef Doc(const std::string& id, const std::string& message = "") {
  auto m = std::make_shared<Message>();
  m->Doc.MsgID = id;
  m->Doc.Message = message;
  m->ID = id;
  return m;
}

TEST(HashMapTest, PutGetRemoveClear) {
  HashMap m;
  EXPECT_EQ(m.Size(), 0u);
  EXPECT_TRUE(m.Values().empty());
  auto [absent, found] = m.Get("x");
  EXPECT_FALSE(found);
  EXPECT_EQ(absent->Doc, d2ad::ESDoc{});

  m.Put("a", Doc("a", "one"));
  m.Put("a", Doc("a", "two"));
  EXPECT_EQ(m.Size(), 1u);
  EXPECT_EQ(m.Get("a").first->Doc.Message, "two");
  EXPECT_FALSE(m.Get("A").second);  // keys compare byte for byte
  m.Put("", Doc("", "first"));
  m.Put("", Doc("", "last"));
  EXPECT_EQ(m.Get("").first->Doc.Message, "last");
  EXPECT_EQ(m.Size(), 2u);

  m.Remove("missing");
  EXPECT_EQ(m.Size(), 2u);
  m.Remove("a");
  EXPECT_FALSE(m.Get("a").second);
  m.Clear();
  EXPECT_EQ(m.Size(), 0u);
  m.Clear();
  m.Put("b", Doc("b"));
  EXPECT_EQ(m.Size(), 1u);  // still usable after Clear
}

TEST(HashMapTest, StoredDocumentsDoNotChangeWithTheCallersCopies) {
  HashMap m;
  auto original = std::make_shared<Message>();
  original->Doc.MsgID = "a";
  m.Put("a", original);
  // To change a stored message, a caller copies it; the stored one stays as it was.
  auto copy = std::make_shared<Message>(*m.Get("a").first);
  copy->Doc.TopicID = "t";
  EXPECT_EQ(m.Get("a").first->Doc.TopicID, "");
  EXPECT_EQ(m.Values()[0]->Doc.TopicID, "");
}

TEST(HashMapTest, WalkingASnapshotWhileRemovingVisitsEachOnce) {
  HashMap m;
  for (int i = 0; i < 1000; ++i) m.Put("k" + std::to_string(i), Doc("k" + std::to_string(i)));
  std::set<std::string> seen;
  for (const DocRef& d : m.Values()) {
    EXPECT_TRUE(seen.insert(d->Doc.MsgID).second);
    m.Remove(d->Doc.MsgID);
  }
  EXPECT_EQ(seen.size(), 1000u);
  EXPECT_EQ(m.Size(), 0u);
}

TEST(HashMapTest, KeysOtherThanTheMessageIdAreKept) {
  HashMap m;
  m.Put("other", Doc("a", "under another key"));
  m.Put("null", nullptr);
  m.Put("a", Doc("a", "under its id"));
  EXPECT_EQ(m.Get("other").first->Doc.Message, "under another key");
  EXPECT_EQ(m.Get("a").first->Doc.Message, "under its id");
  auto [null, found] = m.Get("null");
  EXPECT_TRUE(found);
  EXPECT_EQ(null, nullptr);
  // The entry under "other" now holds a message whose id is the key, and back again.
  m.Put("other", Doc("other", "own id"));
  m.Put("other", Doc("b", "again another"));
  EXPECT_EQ(m.Get("other").first->Doc.Message, "again another");
  std::map<std::string, std::string> walked;
  m.ForEach([&](std::string_view key, const DocRef& d) {
    walked[std::string(key)] = d ? d->Doc.Message : "(none)";
  });
  EXPECT_EQ(walked, (std::map<std::string, std::string>{
                        {"a", "under its id"}, {"null", "(none)"}, {"other", "again another"}}));
}

// Random puts and removes, many of them in long probe runs that wrap around the end of the
// table, against an ordered map: every entry stays reachable after every removal.
TEST(HashMapTest, AgreesWithAnOrderedMapUnderRandomPutsAndRemoves) {
  HashMap m;
  std::map<std::string, std::string> want;
  std::mt19937 rng(7);
  for (int step = 0; step < 200000; ++step) {
    const std::string key = "<" + std::to_string(rng() % 3000) + "@x>";
    if (rng() % 3 == 0) {
      m.Remove(key);
      want.erase(key);
    } else {
      const std::string text = std::to_string(step);
      m.Put(key, Doc(key, text));
      want[key] = text;
    }
    if (step % 997 == 0) {
      ASSERT_EQ(m.Size(), want.size());
      for (const auto& [k, v] : want) {
        auto [d, found] = m.Get(k);
        ASSERT_TRUE(found) << k << " at step " << step;
        ASSERT_EQ(d->Doc.Message, v);
      }
      size_t walked = 0;
      m.ForEach([&](std::string_view k, const DocRef& d) {
        ++walked;
        EXPECT_EQ(want.at(std::string(k)), d->Doc.Message);
      });
      ASSERT_EQ(walked, want.size());
    }
  }
  for (int i = 0; i < 3000; ++i) {
    const std::string key = "<" + std::to_string(i) + "@x>";
    EXPECT_EQ(m.Get(key).second, want.count(key) == 1) << key;
  }
}

}  // namespace
}  // namespace threadlink

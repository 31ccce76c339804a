#include "processing/hashmap.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace threadlink

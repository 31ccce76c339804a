#include "threads/string_table.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace threadlink {
namespace {

TEST(StringTableTest, EachDistinctStringOnceWithDenseIds) {
  StringTable t;
  EXPECT_EQ(t.Find("a"), StringTable::kNone);
  EXPECT_EQ(t.Intern("a"), 0u);
  EXPECT_EQ(t.Intern(""), 1u);
  EXPECT_EQ(t.Intern("A"), 2u);  // strings compare byte for byte
  EXPECT_EQ(t.Intern("a"), 0u);
  EXPECT_EQ(t.Intern(std::string("a\0b", 3)), 3u);
  EXPECT_EQ(t.Intern(std::string("a\0c", 3)), 4u);
  EXPECT_EQ(t.size(), 5u);
  EXPECT_EQ(t.Find(""), 1u);
  EXPECT_EQ(t.Get(3), std::string("a\0b", 3));
  EXPECT_EQ(t.Get(1), "");
}

// A hash worked out ahead finds the same ids as the table's own, empty strings included.
TEST(StringTableTest, HashesWorkedOutAheadFindTheSameIds) {
  StringTable t;
  const std::vector<std::string> strings = {"a", "", "b", "a", "", "<m1@x>", "b"};
  for (const std::string& s : strings) {
    t.Prefetch(StringTable::HashOf(s));
    EXPECT_EQ(t.Intern(s, StringTable::HashOf(s)), t.Intern(s)) << s;
  }
  EXPECT_EQ(t.size(), 4u);
  EXPECT_EQ(t.Find(""), 1u);
}

// Strings of one hash share a run of slots and are told apart by their text alone, found again
// through where each begins, before and after the table grows past them.
TEST(StringTableTest, StringsOfOneHashAreToldApartByTheirText) {
  StringTable t;
  constexpr uint32_t kHash = 7;
  std::vector<std::string> kept;
  for (int i = 0; i < 3000; ++i) {
    kept.push_back("<" + std::to_string(i) + "@one.hash>");
    t.Prefetch(kHash);
    t.PrefetchStart(kHash);
    t.PrefetchText(kHash);
    ASSERT_EQ(t.Intern(kept.back(), kHash), static_cast<uint32_t>(2 * i));
    ASSERT_EQ(t.Intern(kept.front(), kHash), 0u);
    // Other strings grow the table meanwhile.
    t.Intern("other " + std::to_string(i));
  }
  for (size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(t.Intern(kept[i], kHash), 2 * i) << i;
    EXPECT_EQ(t.Get(static_cast<uint32_t>(2 * i)), kept[i]);
  }
  EXPECT_EQ(t.size(), 6000u);
}

TEST(StringTableTest, LongStringsBetweenShortOnes) {
  // Lengths around the varint steps and the block size, each kept whole between short ones.
  StringTable t;
  std::vector<std::string> kept;
  for (size_t len : {size_t{127}, size_t{128}, size_t{16383}, size_t{16384}, size_t{131073},
                     size_t{1} << 20, (size_t{1} << 20) + 1, size_t{3} << 20}) {
    kept.push_back(std::string(len, static_cast<char>('a' + kept.size())));
    kept.push_back("short " + std::to_string(len));
  }
  for (size_t i = 0; i < kept.size(); ++i) ASSERT_EQ(t.Intern(kept[i]), i);
  for (size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(t.Get(static_cast<uint32_t>(i)), kept[i]) << i;
    EXPECT_EQ(t.Find(kept[i]), i);
  }
}

// Grown as strings come, or made to a size ahead (too small, exact, or past a size already
// reached, with strings in it): the same ids.
TEST(StringTableTest, ManyStringsSurviveEveryGrowth) {
  for (size_t reserved : {size_t{0}, size_t{1000}, size_t{150000}, size_t{400000}}) {
    SCOPED_TRACE(reserved);
    StringTable t;
    std::mt19937_64 rng(3);
    std::vector<std::string> kept;
    for (int i = 0; i < 200000; ++i) {
      if (i == 10) t.Reserve(reserved);
      std::string s = "<" + std::to_string(rng() % 150000) + "@h>";
      const uint32_t id = t.Intern(s);
      if (id == kept.size()) kept.push_back(s);
      ASSERT_EQ(kept.at(id), s);
    }
    ASSERT_EQ(t.size(), kept.size());
    for (size_t i = 0; i < kept.size(); ++i) ASSERT_EQ(t.Find(kept[i]), i);
    EXPECT_EQ(t.Find("<150000@h>"), StringTable::kNone);
  }
}

}  // namespace
}  // namespace threadlink

#include "platform/uuid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace platform::uuid {
namespace {

TEST(UuidTest, CanonicalFormIsVersion4LowerCase) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto b = NewRandom();
    ASSERT_TRUE(b.ok()) << b.status().message();
    std::string s = Canonical(b.value());
    ASSERT_TRUE(std::regex_match(s, form)) << s;
    EXPECT_EQ(Urn(b.value()), "urn:uuid:" + s);
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(UuidTest, CanonicalGroupsTheBytes) {
  Bytes b{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x46, 0x77,
          0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  EXPECT_EQ(Canonical(b), "00112233-4455-4677-8899-aabbccddeeff");
}

}  // namespace
}  // namespace platform::uuid

#include "platform/utf8.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace platform::utf8 {
namespace {

struct Case {
  const char* name;
  std::string text;
  bool valid;
};

// Each text is checked alone and inside long ASCII and Cyrillic surroundings, at every offset
// around the 32- and 64-byte blocks the fast path works in.
const Case kCases[] = {
    {"empty", "", true},
    {"ascii", "hello, world", true},
    {"two-byte", "\xd0\x9f\xd1\x80\xd0\xb8", true},
    {"three-byte", "\xe2\x80\x94\xe2\x82\xac", true},
    {"four-byte", "\xf0\x9f\x98\x80", true},
    {"highest", "\xf4\x8f\xbf\xbf", true},
    {"U+2028", "\xe2\x80\xa8", true},
    {"lone continuation", "\x80", false},
    {"two continuations", "a\x80\x80", false},
    {"lead then ascii",
     "\xd0"
     "a",
     false},
    {"lead at end", "\xd0", false},
    {"three-byte cut", "\xe2\x80", false},
    {"four-byte cut", "\xf0\x9f\x98", false},
    {"lead then lead", "\xd0\xd0\x9f", false},
    {"overlong two", "\xc0\xaf", false},
    {"overlong two C1", "\xc1\xbf", false},
    {"overlong three", "\xe0\x9f\xbf", false},
    {"overlong four", "\xf0\x8f\xbf\xbf", false},
    {"surrogate", "\xed\xa0\x80", false},
    {"last below surrogates", "\xed\x9f\xbf", true},
    {"above U+10FFFF", "\xf4\x90\x80\x80", false},
    {"F5 lead", "\xf5\x80\x80\x80", false},
    {"FF", "\xff", false},
    {"too long", "\xd0\x9f\x80", false},
    {"four-byte, extra continuation", "\xf0\x9f\x98\x80\x80", false},
};

class ValidTest : public ::testing::TestWithParam<Case> {};

TEST_P(ValidTest, AloneAndAtEveryOffset) {
  const Case& c = GetParam();
  EXPECT_EQ(Valid(c.text), c.valid);
  EXPECT_EQ(detail::ValidScalar(c.text), c.valid);
  for (const std::string& filler : {std::string("x"), std::string("\xd0\xb6")}) {
    for (size_t before = 0; before < 140; before += filler.size()) {
      std::string s;
      while (s.size() < before) s += filler;
      s += c.text;
      const std::string with_tail = s + std::string(37, 'y');
      EXPECT_EQ(Valid(s), c.valid) << "after " << before << " bytes of filler";
      EXPECT_EQ(Valid(with_tail), c.valid) << "after " << before << " bytes, then ASCII";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Texts, ValidTest, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string n = info.param.name;
  for (char& ch : n)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
});

// Random texts of every length up to 300 made of sequences of every width, some broken by one
// changed byte: the block method agrees with the byte-by-byte one.
TEST(ValidTest, BlockMethodAgreesWithScalarOnRandomTexts) {
  if (!detail::HasAvx2()) GTEST_SKIP() << "no AVX2 on this processor";
  std::mt19937 rng(2026);
  const std::string pieces[] = {"a",
                                "Z ",
                                "\xd0\x96",
                                "\xc2\xa0",
                                "\xe2\x80\x94",
                                "\xed\x9f\xbf",
                                "\xf0\x9f\x98\x80",
                                "\xe4\xb8\xad"};
  int invalid_seen = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string s;
    const size_t len = rng() % 300;
    while (s.size() < len) s += pieces[rng() % std::size(pieces)];
    if (!s.empty() && rng() % 2 == 0) s[rng() % s.size()] = static_cast<char>(rng() % 256);
    if (!s.empty() && rng() % 4 == 0) s.resize(rng() % s.size());
    const bool want = detail::ValidScalar(s);
    invalid_seen += !want;
    ASSERT_EQ(detail::ValidAvx2(s), want) << "text of " << s.size() << " bytes, round " << round;
  }
  EXPECT_GT(invalid_seen, 1000);  // the mutations reach the invalid paths
}

}  // namespace
}  // namespace platform::utf8

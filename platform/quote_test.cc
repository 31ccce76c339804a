#include "platform/quote.h"

#include <gtest/gtest.h>

#include "platform/utf8.h"

namespace platform {
namespace {

TEST(QuoteTest, EscapesLikeTheLogAndOptionErrorsShowThem) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a \"b\" \\c", R"("a \"b\" \\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"\xff", R"("\xff")"},
      {"\xe2\x82", R"("\xe2\x82")"},          // truncated sequence: byte by byte
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate
      {"Привет, мир", "\"Привет, мир\""},     // printable non-ASCII kept
      {"\xc2\xa0", R"("\u00a0")"},            // no-break space is not printable
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // tag character, a format control
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},     // U+FFFD itself is printable
      {"😀", "\"😀\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << Quote(c.in);
}

// Runs of plain text are taken eight bytes at a time: a byte that needs escaping is found at
// every place of such a run, and escaped as it is alone.
TEST(QuoteTest, AnyByteAnywhereInALongPlainRun) {
  for (int b = 0; b < 256; ++b) {
    const std::string alone = Quote(std::string(1, static_cast<char>(b)));
    const std::string inner = alone.substr(1, alone.size() - 2);
    for (size_t p = 0; p < 17; ++p) {
      std::string s(17, 'a');
      s[p] = static_cast<char>(b);
      EXPECT_EQ(Quote(s), "\"" + std::string(p, 'a') + inner + std::string(16 - p, 'a') + "\"")
          << "byte " << b << " at " << p;
    }
  }
}

TEST(Utf8Test, DecodeRejectsOverlongSurrogateAndOutOfRange) {
  struct Case {
    std::string in;
    char32_t rune;
    int width;
    bool valid;
  } cases[] = {
      {"A", U'A', 1, true},
      {"\xd0\x9f", U'П', 2, true},
      {"\xc0\xaf", utf8::kRuneError, 1, false},
      {"\xe0\x80\xaf", utf8::kRuneError, 1, false},
      {"\xed\xbf\xbf", utf8::kRuneError, 1, false},
      {"\xf4\x90\x80\x80", utf8::kRuneError, 1, false},
      {"\xf0\x9f\x98\x80", U'😀', 4, true},
      {"\x80", utf8::kRuneError, 1, false},
  };
  for (const auto& c : cases) {
    auto d = utf8::DecodeRune(c.in, 0);
    EXPECT_EQ(d.rune, c.rune) << Quote(c.in);
    EXPECT_EQ(d.width, c.width) << Quote(c.in);
    EXPECT_EQ(d.valid, c.valid) << Quote(c.in);
  }
  EXPECT_EQ(utf8::RuneCount("aП\xff😀"), 4u);
}

}  // namespace
}  // namespace platform

// UTF-8 decoding with the error rules the log and JSON forms rely on.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;

struct Decoded {
  char32_t rune;  // kRuneError when invalid
  int width;      // bytes consumed: 1 for an invalid byte
  bool valid;
};

// Decodes the rune starting at s[i]. Overlong forms, surrogates and values above U+10FFFF are
// invalid; an invalid sequence consumes exactly one byte. i must be < s.size().
[[gnu::always_inline]] inline Decoded DecodeRune(std::string_view s, size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const size_t n = s.size() - i;
  const unsigned c0 = p[0];
  if (c0 < 0x80) return {c0, 1, true};
  const Decoded bad{kRuneError, 1, false};
  auto cont = [&](size_t k) { return k < n && (p[k] & 0xC0) == 0x80; };
  if (c0 < 0xC2) return bad;
  if (c0 < 0xE0) {
    if (!cont(1)) return bad;
    return {static_cast<char32_t>(((c0 & 0x1F) << 6) | (p[1] & 0x3F)), 2, true};
  }
  if (c0 < 0xF0) {
    if (!cont(1) || !cont(2)) return bad;
    if (c0 == 0xE0 && p[1] < 0xA0) return bad;   // overlong
    if (c0 == 0xED && p[1] >= 0xA0) return bad;  // surrogate
    return {static_cast<char32_t>(((c0 & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F)), 3,
            true};
  }
  if (c0 < 0xF5) {
    if (!cont(1) || !cont(2) || !cont(3)) return bad;
    if (c0 == 0xF0 && p[1] < 0x90) return bad;   // overlong
    if (c0 == 0xF4 && p[1] >= 0x90) return bad;  // above U+10FFFF
    return {static_cast<char32_t>(((c0 & 0x07) << 18) | ((p[1] & 0x3F) << 12) |
                                  ((p[2] & 0x3F) << 6) | (p[3] & 0x3F)),
            4, true};
  }
  return bad;
}

// Whether the whole of s is valid UTF-8 (by the rules of DecodeRune); fast on long texts.
bool Valid(std::string_view s);

namespace detail {
// The two ways Valid works, for tests that hold them to each other.
bool ValidScalar(std::string_view s);
bool ValidAvx2(std::string_view s);  // only where HasAvx2()
bool HasAvx2();
}  // namespace detail

// The length of the longest prefix of s that is valid UTF-8 (by the rules of DecodeRune).
size_t ValidPrefix(std::string_view s);

// Appends the UTF-8 form of r; a surrogate or out-of-range value appends U+FFFD.
void AppendRune(std::string* out, char32_t r);

// Number of runes, counting each invalid byte as one.
size_t RuneCount(std::string_view s);

// Whether r is a letter, mark, number, punctuation, symbol or the ASCII space.
bool IsPrint(char32_t r);

}  // namespace platform::utf8

// Finding the next byte of a JSON string that needs a closer look, sixteen bytes at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace d2ad::scan {

// Whether a[0, n) and b[0, n) hold the same bytes, compared a word at a time in place (the short
// texts of keys compared often, where a call to memcmp costs more than the comparing).
inline bool SameBytes(const char* a, const char* b, size_t n) {
  const auto word = [](const char* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  };
  const auto half = [](const char* p) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
  };
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8) {
      if (word(a + i) != word(b + i)) return false;
    }
    return word(a + n - 8) == word(b + n - 8);
  }
  if (n >= 4) return half(a) == half(b) && half(a + n - 4) == half(b + n - 4);
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

constexpr std::array<bool, 256> MakeTable(bool for_writing) {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = t['\\'] = true;
  if (for_writing) t['<'] = t['>'] = t['&'] = t[0xE2] = true;
  return t;
}
inline constexpr auto kReadStops = MakeTable(false);
inline constexpr auto kWriteStops = MakeTable(true);

// The first byte in [p, end) that ends plain text inside a string being read (a quote, a
// backslash or a control byte), or end; with kHigh, telling in *high whether a byte before it is
// not ASCII (so that a text of ASCII alone need not be checked to be UTF-8).
template <bool kHigh>
inline const char* ReadStop(const char* p, const char* end, bool* high) {
  int seen = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'),
                control = _mm_set1_epi8(0x1F);
  for (; end - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_cmpeq_epi8(_mm_max_epu8(v, control), control));
    const int top = kHigh ? _mm_movemask_epi8(v) : 0;
    if (const int mask = _mm_movemask_epi8(hit)) {
      const int at = __builtin_ctz(mask);
      if constexpr (kHigh) *high = (seen | (top & ((1 << at) - 1))) != 0;
      return p + at;
    }
    seen |= top;
  }
#endif
  for (; p < end && !kReadStops[static_cast<unsigned char>(*p)]; ++p) {
    if constexpr (kHigh) seen |= *p & 0x80;
  }
  if constexpr (kHigh) *high = seen != 0;
  return p;
}
inline const char* NextReadStop(const char* p, const char* end) { return ReadStop<false>(p, end, nullptr); }
inline const char* NextReadStop(const char* p, const char* end, bool* high) {
  return ReadStop<true>(p, end, high);
}

// The first byte in [p, end) that writing a string may not copy as it is: a quote, a
// backslash, a control byte, < > &, or 0xE2 (which may begin U+2028 or U+2029); or end.
inline const char* NextWriteStop(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'),
                control = _mm_set1_epi8(0x1F), lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'),
                amp = _mm_set1_epi8('&'), e2 = _mm_set1_epi8(static_cast<char>(0xE2));
  for (; end - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i a = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
    const __m128i b = _mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, gt));
    const __m128i c = _mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmpeq_epi8(v, e2));
    const __m128i d = _mm_cmpeq_epi8(_mm_max_epu8(v, control), control);
    const __m128i hit = _mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d));
    if (const int mask = _mm_movemask_epi8(hit)) return p + __builtin_ctz(mask);
  }
#endif
  while (p < end && !kWriteStops[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// Past the escape at p (its backslash) when it is one that reading takes (\" \\ \/ \b \f \n \r \t,
// or \u and four hex digits), whole before end; nullptr otherwise.
inline const char* PastEscape(const char* p, const char* end) {
  if (end - p < 2) return nullptr;
  switch (p[1]) {
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
      return p + 2;
    case 'u': {
      if (end - p < 6) return nullptr;
      for (int i = 2; i < 6; ++i) {
        const char c = p[i];
        if (!((c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'))) return nullptr;
      }
      return p + 6;
    }
    default:
      return nullptr;
  }
}

// The stops of NextWriteStop (kWriting) or of NextReadStop over a text with many of them, found
// 64 bytes at a time: each window's stops are worked out once, as a mask, and taken from it one
// after another.
template <bool kWriting>
class WindowStops {
 public:
  explicit WindowStops(const char* end) : end_(end) {}

  // The first stop in [p, end), or end.
  const char* Next(const char* p) {
    while (true) {
      if (p < base_ || p - base_ >= 64) {
        if (end_ - p < 64) return kWriting ? NextWriteStop(p, end_) : NextReadStop(p, end_);
        Load(p);
      }
      const uint64_t mask = mask_ & (~uint64_t{0} << (p - base_));
      if (mask != 0) return base_ + __builtin_ctzll(mask);
      p = base_ + 64;
    }
  }

 private:
  void Load(const char* p) {
    base_ = p;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'),
                  control = _mm_set1_epi8(0x1F), lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'),
                  amp = _mm_set1_epi8('&'), e2 = _mm_set1_epi8(static_cast<char>(0xE2));
    uint64_t mask = 0;
    for (int i = 0; i < 4; ++i) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
      const __m128i a = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
      const __m128i d = _mm_cmpeq_epi8(_mm_max_epu8(v, control), control);
      __m128i hit = _mm_or_si128(a, d);
      if constexpr (kWriting) {
        const __m128i b = _mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, gt));
        const __m128i c = _mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmpeq_epi8(v, e2));
        hit = _mm_or_si128(hit, _mm_or_si128(b, c));
      }
      mask |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(hit))) << (16 * i);
    }
    mask_ = mask;
#else
    mask_ = 0;
    for (int i = 0; i < 64; ++i) {
      const auto c = static_cast<unsigned char>(p[i]);
      if ((kWriting ? kWriteStops : kReadStops)[c]) mask_ |= uint64_t{1} << i;
    }
#endif
  }

  const char* const end_;
  const char* base_ = nullptr;
  uint64_t mask_ = 0;
};
using WriteStops = WindowStops<true>;
using ReadStopsBy64 = WindowStops<false>;

}  // namespace d2ad::scan

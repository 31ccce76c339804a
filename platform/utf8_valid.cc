// Whole-text UTF-8 validation: 32 bytes at a time with AVX2 where the processor has it, by the
// table method of Keiser and Lemire ("Validating UTF-8 in less than one instruction per byte"):
// each byte pair is classified by three 16-entry lookups whose results AND to zero exactly when
// the pair may follow each other; third and fourth bytes of a sequence are checked by where the
// lead byte two and three places back says continuations must be.
#include <cstdint>
#include <cstring>

#include "platform/utf8.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace platform::utf8 {
namespace detail {

bool ValidScalar(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const Decoded d = DecodeRune(s, i);
    if (!d.valid) return false;
    i += static_cast<size_t>(d.width);
  }
  return true;
}

#if defined(__x86_64__)

namespace {

// What a pair of bytes (first, second) can be wrong with; a pair is fine when the three
// lookups share no bit.
constexpr uint8_t kTooShort = 1 << 0;      // lead or ASCII, then a lead or ASCII, where a
                                           // continuation was due (or a lead, then no continuation)
constexpr uint8_t kTooLong = 1 << 1;       // ASCII, then a continuation
constexpr uint8_t kOverlong3 = 1 << 2;     // E0, then 80..9F
constexpr uint8_t kTooLarge = 1 << 3;      // F4, then 90..BF; F5..FF, then 90..BF
constexpr uint8_t kSurrogate = 1 << 4;     // ED, then A0..BF
constexpr uint8_t kOverlong2 = 1 << 5;     // C0 or C1, then a continuation
constexpr uint8_t kTooLarge1000 = 1 << 6;  // F5..FF, then 80..8F
constexpr uint8_t kOverlong4 = 1 << 6;     // F0, then 80..8F
constexpr uint8_t kTwoConts = 1 << 7;      // a continuation, then a continuation
constexpr uint8_t kCarry = kTooShort | kTooLong | kTwoConts;

#define TL_TABLE(...) _mm256_setr_epi8(__VA_ARGS__, __VA_ARGS__)

__attribute__((target("avx2"))) inline __m256i Shift4(__m256i v) {
  return _mm256_and_si256(_mm256_srli_epi16(v, 4), _mm256_set1_epi8(0x0F));
}

// The bytes of in moved up by n places, with the last n bytes of prev in front.
template <int N>
__attribute__((target("avx2"))) inline __m256i Prev(__m256i in, __m256i prev) {
  return _mm256_alignr_epi8(in, _mm256_permute2x128_si256(prev, in, 0x21), 16 - N);
}

__attribute__((target("avx2"))) inline __m256i BlockErrors(__m256i in, __m256i prev) {
  const __m256i prev1 = Prev<1>(in, prev);
  const __m256i byte1_high = _mm256_shuffle_epi8(
      TL_TABLE(kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,
               kTwoConts, kTwoConts, kTwoConts, kTwoConts, kTooShort | kOverlong2, kTooShort,
               kTooShort | kOverlong3 | kSurrogate,
               kTooShort | kTooLarge | kTooLarge1000 | kOverlong4),
      Shift4(prev1));
  constexpr uint8_t kBig = kCarry | kTooLarge | kTooLarge1000;
  const __m256i byte1_low = _mm256_shuffle_epi8(
      TL_TABLE(kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry, kCarry,
               kCarry | kTooLarge, kBig, kBig, kBig, kBig, kBig, kBig, kBig, kBig,
               kBig | kSurrogate, kBig, kBig),
      _mm256_and_si256(prev1, _mm256_set1_epi8(0x0F)));
  constexpr uint8_t kCont = kTooLong | kOverlong2 | kTwoConts;
  const __m256i byte2_high = _mm256_shuffle_epi8(
      TL_TABLE(kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
               kTooShort, kCont | kOverlong3 | kTooLarge1000 | kOverlong4,
               kCont | kOverlong3 | kTooLarge, kCont | kSurrogate | kTooLarge,
               kCont | kSurrogate | kTooLarge, kTooShort, kTooShort, kTooShort, kTooShort),
      Shift4(in));
  const __m256i special = _mm256_and_si256(_mm256_and_si256(byte1_high, byte1_low), byte2_high);
  // Where a lead byte two or three places back asks for a third or fourth byte, the pair must be
  // two continuations: the high bit of kTwoConts there, and nowhere else.
  const __m256i third = _mm256_subs_epu8(Prev<2>(in, prev), _mm256_set1_epi8(char(0xE0 - 0x80)));
  const __m256i fourth = _mm256_subs_epu8(Prev<3>(in, prev), _mm256_set1_epi8(char(0xF0 - 0x80)));
  const __m256i must =
      _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(char(0x80)));
  return _mm256_xor_si256(must, special);
}

// Nonzero where the block ends inside a sequence.
__attribute__((target("avx2"))) inline __m256i Unfinished(__m256i in) {
  const __m256i max = _mm256_setr_epi8(
      char(0xFF), char(0xFF), char(0xFF), char(0xFF), char(0xFF), char(0xFF), char(0xFF),
      char(0xFF), char(0xFF), char(0xFF), char(0xFF), char(0xFF), char(0xFF), char(0xFF),
      char(0xFF), char(0xFF), char(0xFF), char(0xFF), char(0xFF), char(0xFF), char(0xFF),
      char(0xFF), char(0xFF), char(0xFF), char(0xFF), char(0xFF), char(0xFF), char(0xFF),
      char(0xFF), char(0xF0 - 1), char(0xE0 - 1), char(0xC0 - 1));
  return _mm256_subs_epu8(in, max);
}

#undef TL_TABLE

struct Checker {
  __m256i error, prev, unfinished;

  __attribute__((target("avx2"))) void Block(__m256i in) {
    if (_mm256_movemask_epi8(in) == 0) {
      error = _mm256_or_si256(error, unfinished);  // ASCII cannot finish a sequence
      unfinished = _mm256_setzero_si256();
    } else {
      error = _mm256_or_si256(error, BlockErrors(in, prev));
      unfinished = Unfinished(in);
    }
    prev = in;
  }
};

}  // namespace

__attribute__((target("avx2"))) bool ValidAvx2(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  Checker c{_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
  for (; n >= 64; p += 64, n -= 64) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    if (_mm256_movemask_epi8(_mm256_or_si256(a, b)) == 0 &&
        _mm256_testz_si256(c.unfinished, c.unfinished)) {
      c.prev = b;
      continue;
    }
    c.Block(a);
    c.Block(b);
  }
  for (; n >= 32; p += 32, n -= 32)
    c.Block(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
  if (n > 0) {
    // The rest, padded with zero bytes: ASCII, so a sequence cut by the end shows as too short.
    alignas(32) unsigned char last[32] = {};
    std::memcpy(last, p, n);
    c.Block(_mm256_load_si256(reinterpret_cast<const __m256i*>(last)));
  }
  const __m256i error = _mm256_or_si256(c.error, c.unfinished);
  return _mm256_testz_si256(error, error);
}

bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

#else

bool ValidAvx2(std::string_view s) { return ValidScalar(s); }
bool HasAvx2() { return false; }

#endif

}  // namespace detail

bool Valid(std::string_view s) {
  const size_t n = s.size();
  if (n >= 8 && n <= 64) {
    // Short texts, mostly ASCII (ids, dates, names): their words are looked at first.
    const auto word = [&](size_t at) {
      uint64_t w;
      std::memcpy(&w, s.data() + at, 8);
      return w;
    };
    uint64_t any = word(n - 8);
    for (size_t i = 0; i + 8 < n; i += 8) any |= word(i);
    if ((any & 0x8080808080808080ULL) == 0) return true;
  }
  if (n >= 16 && detail::HasAvx2()) return detail::ValidAvx2(s);
  return detail::ValidScalar(s);
}

}  // namespace platform::utf8

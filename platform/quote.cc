#include "platform/quote.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "platform/utf8.h"

namespace platform {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendHex(std::string* out, char prefix, uint32_t v, int digits) {
  out->push_back('\\');
  out->push_back(prefix);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out->push_back(kHex[(v >> shift) & 0xF]);
}

// Printable ASCII other than the quote and the backslash stands for itself.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x7F; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();
bool Plain(unsigned char c) { return kPlain[c]; }

// Whether the 8 bytes of w are all plain: none below 0x20, none from 0x7F on, no quote, no
// backslash.
bool AllPlain(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;
  const auto has_zero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
  return (below_space | (w & kHigh) | has_zero(w ^ (kOnes * 0x7F)) | has_zero(w ^ (kOnes * '"')) |
          has_zero(w ^ (kOnes * '\\'))) == 0;
}

}  // namespace

void AppendQuoted(std::string* out, std::string_view s) {
  out->reserve(out->size() + s.size() + 2);
  out->push_back('"');
  for (size_t i = 0; i < s.size();) {
    const size_t run = i;
    for (uint64_t w; i + 8 <= s.size(); i += 8) {
      std::memcpy(&w, s.data() + i, 8);
      if (!AllPlain(w)) break;
    }
    while (i < s.size() && Plain(static_cast<unsigned char>(s[i]))) ++i;
    out->append(s.data() + run, i - run);
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    char32_t r = c;
    int width = 1;
    if (c >= 0x80) {
      auto d = utf8::DecodeRune(s, i);
      if (!d.valid) {
        AppendHex(out, 'x', c, 2);
        ++i;
        continue;
      }
      r = d.rune;
      width = d.width;
    }
    if (r == '"' || r == '\\') {
      out->push_back('\\');
      out->push_back(static_cast<char>(r));
    } else if (utf8::IsPrint(r)) {
      out->append(s.substr(i, width));
    } else {
      switch (r) {
        case '\a':
          out->append("\\a");
          break;
        case '\b':
          out->append("\\b");
          break;
        case '\f':
          out->append("\\f");
          break;
        case '\n':
          out->append("\\n");
          break;
        case '\r':
          out->append("\\r");
          break;
        case '\t':
          out->append("\\t");
          break;
        case '\v':
          out->append("\\v");
          break;
        default:
          if (r < 0x20 || r == 0x7F) {
            AppendHex(out, 'x', r, 2);
          } else if (r < 0x10000) {
            AppendHex(out, 'u', r, 4);
          } else {
            AppendHex(out, 'U', r, 8);
          }
      }
    }
    i += width;
  }
  out->push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(&out, s);
  return out;
}

}  // namespace platform

/*
 * Turns a document into the text of one JSON object, appended to the caller's string. AppendJSON
 * writes the keys in a fixed order and passes each field's text through AppendJSONString, which
 * checks it for UTF-8 and picks one of two loops: a block scan for valid text, a byte-by-byte walk
 * for the rest. Both loops keep a run of bytes not yet copied and flush it before writing an
 * escape, so plain text is copied in long pieces.
 */
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "d2ad/json.h"
#include "json_scan.h"
#include "platform/utf8.h"

namespace d2ad {
namespace {

// 0: written as it is; 1: escaped; 2: start of a multi-byte sequence (or an invalid byte).
constexpr std::array<uint8_t, 256> MakeClasses() {
  // 0xE2 is class 2 here, not 1 as in the write stops: the sequence must be decoded before it is
  // known to need an escape. 0x7F stays 0 and is copied.
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}
constexpr auto kClass = MakeClasses();
constexpr char kHex[] = "0123456789abcdef";

void AppendEscaped(std::string* out, unsigned char c) {
  switch (c) {
    case '"':
      out->append("\\\"");
      break;
    case '\\':
      out->append("\\\\");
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
    default: {
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out->append(esc, 6);
    }
  }
}

// Valid UTF-8: whole runs between the bytes that need escaping are copied at once.
void AppendValidString(std::string* out, std::string_view s) {
  out->push_back('"');
  const char* run = s.data();
  const char* const end = s.data() + s.size();
  for (const char* p = run;;) {
    p = scan::NextWriteStop(p, end);
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p);
    if (c == 0xE2) {  // a whole three-byte sequence, the text being valid
      // Matches only E2 80 A8 and E2 80 A9. Another sequence, such as E2 80 94, leaves run where
      // it was and is copied later with the text around it. Reading p[1] and p[2] without a bounds
      // check relies on the caller having checked the UTF-8.
      if (static_cast<unsigned char>(p[1]) == 0x80 &&
          (static_cast<unsigned char>(p[2]) & 0xFE) == 0xA8) {
        out->append(run, static_cast<size_t>(p - run));
        out->append(p[2] == '\xa8' ? "\\u2028" : "\\u2029");
        run = p + 3;
      }
      p += 3;
      continue;
    }
    out->append(run, static_cast<size_t>(p - run));
    AppendEscaped(out, c);
    run = ++p;
  }
  out->append(run, static_cast<size_t>(end - run));
  out->push_back('"');
}

// Any text: each byte where no valid UTF-8 sequence begins is written as \ufffd.
void AppendAnyString(std::string* out, std::string_view s) {
  out->push_back('"');
  size_t run = 0;  // start of the bytes not yet copied
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    const uint8_t k = kClass[c];
    if (k == 0) {
      ++i;
      continue;
    }
    if (k == 2) {
      // Two-byte sequences (most non-Latin text) need no further look.
      if (c >= 0xC2 && c < 0xE0 && i + 1 < n &&
          (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80) {
        i += 2;
        continue;
      }
      auto d = platform::utf8::DecodeRune(s, i);
      if (d.valid && d.rune != 0x2028 && d.rune != 0x2029) {
        i += d.width;
        continue;
      }
      out->append(s.data() + run, i - run);
      if (!d.valid) {
        out->append("\\ufffd");
      } else {
        out->append(d.rune == 0x2028 ? "\\u2028" : "\\u2029");
      }
      i += d.width;
      run = i;
      continue;
    }
    out->append(s.data() + run, i - run);
    AppendEscaped(out, c);
    ++i;
    run = i;
  }
  out->append(s.data() + run, n - run);
  out->push_back('"');
}

}  // namespace

void AppendJSONString(std::string* out, std::string_view s) {
  if (platform::utf8::Valid(s)) {
    AppendValidString(out, s);
  } else {
    AppendAnyString(out, s);
  }
}

void AppendJSON(std::string* out, const ESDoc& d) {
  size_t from, to;
  AppendJSON(out, d, &from, &to);
}

// The two places are offsets into the whole of *out, counting what it held before, and they
// enclose the value's quotes. An empty document written to an empty string gives 119 and 121.
void AppendJSON(std::string* out, const ESDoc& d, size_t* topic_from, size_t* topic_to) {
  // Only an estimate: escapes can make the text longer, and the string then grows as usual.
  out->reserve(out->size() + d.Message.size() + d.Subg.size() + d.Extra.size() + 256);
  out->append("{\"echo\":");
  AppendJSONString(out, d.Echo);
  out->append(",\"subg\":");
  AppendJSONString(out, d.Subg);
  out->append(",\"to\":");
  AppendJSONString(out, d.To);
  out->append(",\"author\":");
  AppendJSONString(out, d.Author);
  out->append(",\"message\":");
  AppendJSONString(out, d.Message);
  out->append(",\"date\":");
  AppendJSONString(out, d.Date);
  out->append(",\"msgid\":");
  AppendJSONString(out, d.MsgID);
  out->append(",\"tags\":");
  AppendJSONString(out, d.Tags);
  out->append(",\"repto\":");
  AppendJSONString(out, d.Repto);
  out->append(",\"address\":");
  AppendJSONString(out, d.Address);
  out->append(",\"topicid\":");
  *topic_from = out->size();
  AppendJSONString(out, d.TopicID);
  *topic_to = out->size();
  out->append(",\"misplaced\":");
  AppendJSONString(out, d.Misplaced);
  // Extra goes in unescaped, so it must already be valid JSON members, with no comma at either
  // end.
  if (!d.Extra.empty()) {
    out->push_back(',');
    out->append(d.Extra);
  }
  out->push_back('}');
}

std::string ToJSON(const ESDoc& doc) {
  std::string out;
  AppendJSON(&out, doc);
  return out;
}

}  // namespace d2ad

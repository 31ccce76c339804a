#include "written_form.h"

#include "d2ad/json_reader.h"
#include "json_scan.h"
#include "platform/utf8.h"

namespace d2ad {
namespace {

constexpr std::string_view kOpenings[12] = {
    "{\"echo\":",  ",\"subg\":",    ",\"to\":",    ",\"author\":",  ",\"message\":",
    ",\"date\":",  ",\"msgid\":",   ",\"tags\":",  ",\"repto\":",   ",\"address\":",
    ",\"topicid\":", ",\"misplaced\":"};
constexpr std::string_view kKeys[12] = {"echo", "subg",  "to",    "author",  "message", "date",
                                        "msgid", "tags", "repto", "address", "topicid", "misplaced"};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case is not what the writer writes
}

// The \uXXXX escapes the writer makes: bytes below 0x20 other than \n \r \t, < > &, and
// U+2028, U+2029. p is at the backslash, with six bytes at hand.
bool WrittenUnicodeEscape(const char* p) {
  if (p[2] == '2' && p[3] == '0' && p[4] == '2' && (p[5] == '8' || p[5] == '9')) return true;
  if (p[2] != '0' || p[3] != '0') return false;
  const int hi = HexDigit(p[4]), lo = HexDigit(p[5]);
  if (hi < 0 || lo < 0) return false;
  const int c = hi * 16 + lo;
  if (c < 0x20) return c != '\n' && c != '\r' && c != '\t';
  return c == '<' || c == '>' || c == '&';
}

// A string starting at *p (its opening quote), each stop of `stops` in its text handed to
// `past(q)`, which gives where the text goes on past it, or nullptr when the string is not taken.
// On success *p is past its closing quote, *text holds what stands between the quotes and
// *escaped whether a backslash does.
template <typename Stops, typename Past>
bool TakeString(const char** p, const char* end, Stops& stops, std::string_view* text, bool* escaped,
                Past past) {
  const char* q = *p;
  if (q >= end || *q != '"') return false;
  const char* const from = ++q;
  bool esc = false;
  while (true) {
    q = stops.Next(q);
    if (q >= end) return false;
    if (*q == '"') break;
    esc |= *q == '\\';
    q = past(q);
    if (q == nullptr) return false;
  }
  *text = std::string_view(from, static_cast<size_t>(q - from));
  *escaped = esc;
  *p = q + 1;
  return true;
}

// A string in the written form starting at *p (its opening quote), as TakeString; *replaced is
// set when it holds \ufffd.
bool ScanString(const char** p, const char* end, scan::WriteStops& stops, std::string_view* text,
                bool* escaped, bool* replaced) {
  return TakeString(p, end, stops, text, escaped, [&](const char* q) -> const char* {
    const auto c = static_cast<unsigned char>(*q);
    if (c == '\\') {
      if (end - q < 2) return nullptr;
      const char e = q[1];
      if (e == '"' || e == '\\' || e == 'n' || e == 'r' || e == 't') return q + 2;
      if (e == 'u' && end - q >= 6 && WrittenUnicodeEscape(q)) return q + 6;
      if (e == 'u' && end - q >= 6 && std::string_view(q + 2, 4) == "fffd") {
        *replaced = true;
        return q + 6;
      }
      return nullptr;
    }
    if (c == 0xE2) {
      // U+2028 and U+2029 as raw bytes: the writer escapes them.
      if (end - q >= 3 && static_cast<unsigned char>(q[1]) == 0x80 &&
          (static_cast<unsigned char>(q[2]) & 0xFE) == 0xA8) {
        return nullptr;
      }
      return q + 1;
    }
    return nullptr;  // a control byte, or < > & as they are
  });
}

// A member beyond the twelve, starting at *p (its key's opening quote), as reading keeps it:
// a key that names none of the twelve, then anything that reading takes as a value.
bool ScanOtherMember(const char** p, const char* end) {
  const char* q = *p + 1;
  const char* stop = scan::NextReadStop(q, end);
  if (stop >= end || *stop != '"') return false;  // an escaped key: left to the reader
  const std::string_view key(q, static_cast<size_t>(stop - q));
  if (!platform::utf8::Valid(key) || MatchKey(key, kKeys, 12) >= 0) return false;
  q = stop + 1;
  auto space = [&] {
    while (q < end && (*q == ' ' || *q == '\n' || *q == '\r' || *q == '\t')) ++q;
  };
  space();
  if (q >= end || *q != ':') return false;
  ++q;
  JsonReader value(std::string_view(q, static_cast<size_t>(end - q)));
  value.Skip();
  if (value.failed()) return false;
  *p = q + value.offset();
  return true;
}

// A string starting at *p (its opening quote) whose text is looked at only as far as reading
// needs to tell it is a string (its quotes, its escapes, no control byte), as TakeString.
bool SkimString(const char** p, const char* end, scan::ReadStopsBy64& stops, std::string_view* text,
                bool* escaped) {
  return TakeString(p, end, stops, text, escaped, [end](const char* q) -> const char* {
    return *q == '\\' ? scan::PastEscape(q, end) : nullptr;  // or a control byte
  });
}

// The layout both readings check: the twelve openings, each followed by a string that
// `string(&p, i, &text, &escaped)` takes, then the further members and the closing brace.
// `texts(p)` is told where the texts end, before the further members are looked at.
template <typename String, typename Texts>
bool ScanLayout(std::string_view in, WrittenForm* out, String string, Texts texts) {
  const char* p = in.data();
  const char* const end = in.data() + in.size();
  uint16_t escaped = 0;
  for (int i = 0; i < 12; ++i) {
    const std::string_view opening = kOpenings[i];
    if (static_cast<size_t>(end - p) < opening.size() ||
        !scan::SameBytes(p, opening.data(), opening.size())) {
      return false;
    }
    p += opening.size();
    if (i == 10) out->topic_from = static_cast<size_t>(p - in.data());
    bool esc = false;
    if (!string(&p, i, &out->text[i], &esc)) return false;
    if (i == 10) out->topic_to = static_cast<size_t>(p - in.data());
    if (esc) escaped |= static_cast<uint16_t>(1u << i);
  }
  if (!texts(p)) return false;
  while (p < end && *p == ',') {
    ++p;
    if (p >= end || *p != '"' || !ScanOtherMember(&p, end)) return false;
  }
  if (p >= end || *p != '}') return false;
  out->escaped = escaped;
  out->size = static_cast<size_t>(p + 1 - in.data());
  return true;
}

}  // namespace

bool ScanWrittenForm(std::string_view in, WrittenForm* out) {
  const char* const end = in.data() + in.size();
  uint16_t replaced = 0;
  scan::WriteStops stops(end);
  const auto string = [&](const char** p, int i, std::string_view* text, bool* esc) {
    bool rep = false;
    if (!ScanString(p, end, stops, text, esc, &rep)) return false;
    if (rep) replaced |= static_cast<uint16_t>(1u << i);
    return true;
  };
  // Escapes are ASCII and stand for whole characters, so a text decodes to valid UTF-8 exactly
  // when its bytes are valid UTF-8; the keys and the marks between the texts being ASCII, the
  // texts are checked at once, with them.
  const auto texts = [&](const char* p) {
    return platform::utf8::Valid(std::string_view(in.data(), static_cast<size_t>(p - in.data())));
  };
  if (!ScanLayout(in, out, string, texts)) return false;
  out->replaced = replaced;
  return true;
}

bool SkimWrittenLayout(std::string_view in, WrittenForm* out) {
  const char* const end = in.data() + in.size();
  scan::ReadStopsBy64 stops(end);
  const auto string = [&](const char** p, int, std::string_view* text, bool* esc) {
    return SkimString(p, end, stops, text, esc);
  };
  if (!ScanLayout(in, out, string, [](const char*) { return true; })) return false;
  out->replaced = 0;
  return true;
}

}  // namespace d2ad

/*
 * Pulls JSON values out of a text held whole or arriving in pieces, as the caller asks for them by
 * type. p_ and end_ bound the unread bytes of the piece at hand; Fill fetches the next one when
 * they meet, so a token may cross pieces. Two errors are kept apart: fatal_ (bad syntax, input cut
 * short, a failing source) ends the reading, while type_ records a value of the wrong kind, which
 * is skipped so that the rest can still be read. Finish comes last and returns the one that
 * counts.
 */
#include "d2ad/json_reader.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "json_scan.h"
#include "platform/quote.h"
#include "platform/utf8.h"

namespace d2ad {

using platform::Status;
namespace utf8 = platform::utf8;

// Walks both texts at once, with its own index into the key because a folded character may take
// more bytes there than in the name. Besides ASCII case, only U+017F (for s) and U+212A (for k)
// match a letter: "too" followed by U+212A is six bytes long and equals "took".
bool KeyFoldEquals(std::string_view key, std::string_view name) {
  size_t i = 0;
  for (char want : name) {
    if (i >= key.size()) return false;
    const char lw = static_cast<char>(want >= 'A' && want <= 'Z' ? want + 32 : want);
    const auto c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      const char lc = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      if (lc != lw) return false;
      ++i;
      continue;
    }
    auto d = utf8::DecodeRune(key, i);
    if (!d.valid) return false;
    if (!((d.rune == 0x017F && lw == 's') || (d.rune == 0x212A && lw == 'k'))) return false;
    i += d.width;
  }
  // A key that goes on after the name has ended is a different key.
  return i == key.size();
}

// Tries an exact match against all the names before any match by case, so that a name spelled
// exactly wins over an earlier one that differs only in case. Returns the index, or -1 when
// nothing matches.
int MatchKey(std::string_view key, const std::string_view* names, int count) {
  for (int i = 0; i < count; ++i) {
    if (names[i].size() == key.size() && scan::SameBytes(names[i].data(), key.data(), key.size())) return i;
  }
  for (int i = 0; i < count; ++i) {
    if (KeyFoldEquals(key, names[i])) return i;
  }
  return -1;
}

// at_end_ is set from the start, so Fill never turns to source_, which has no object here.
JsonReader::JsonReader(std::string_view whole)
    : p_(whole.data()),
      end_(whole.data() + whole.size()),
      chunk_(whole.data()),
      at_end_(true),
      whole_(true) {}

// Keeps only the address of the source, which must outlive the reader. Nothing is fetched until a
// value is asked for.
JsonReader::JsonReader(platform::ByteSource& source) : source_(&source) {}

// Makes sure that a byte stands at p_. False means either the plain end of the input or a failed
// source; fatal_ tells the two apart.
bool JsonReader::Fill() {
  if (p_ < end_) return true;
  if (at_end_ || !fatal_.ok()) return false;
  // The piece at hand is used up: what is being captured moves to capture_, and every pointer
  // moves to the next piece, or to none at the end, so that nothing refers to a piece that the
  // source may have taken back.
  if (capturing_) capture_.append(capture_from_, static_cast<size_t>(end_ - capture_from_));
  // Counted before the pointers are cleared, so that byte positions in messages run over the whole
  // input and not just over the piece.
  consumed_ += static_cast<size_t>(end_ - chunk_);
  p_ = end_ = chunk_ = capture_from_ = nullptr;
  std::string_view chunk;
  Status s = source_->Next(&chunk);
  if (!s.ok()) {
    at_end_ = true;
    fatal_ = s;
    return false;
  }
  // An empty piece is the end of the input. That is no error by itself, as a top-level number may
  // end there; the caller decides.
  if (chunk.empty()) {
    at_end_ = true;
    return false;
  }
  p_ = chunk_ = capture_from_ = chunk.data();
  end_ = p_ + chunk.size();
  return true;
}

// Records the byte at p_ as the error, so callers must leave p_ on the offending byte. An earlier
// fatal error stands, and when no byte is left the message speaks of the end of the input instead.
void JsonReader::Syntax(const char* context) {
  if (!fatal_.ok()) return;
  if (p_ >= end_ && !Fill()) return EndOfInput();
  const auto c = static_cast<unsigned char>(*p_);
  std::string shown;
  if (c >= 0x20 && c < 0x7F) {
    shown = c == '\'' ? "'\\''" : std::string("'") + static_cast<char>(c) + "'";
  } else {
    shown = platform::Quote(std::string_view(p_, 1));
  }
  fatal_ = Status::Error("invalid character " + shown + " " + context + " at byte " +
                         std::to_string(Offset()));
}

// Tells an input that stopped midway from one that held nothing but whitespace. After a failed
// source its own error is kept.
void JsonReader::EndOfInput() {
  if (!fatal_.ok()) return;
  fatal_ =
      Status::Error(started_ ? "unexpected end of JSON input at byte " + std::to_string(Offset())
                             : std::string("end of input: no JSON value"));
}

// Keeps the first mismatch only, and does not stop the reading.
void JsonReader::SetType(const std::string& message) {
  if (type_.ok()) type_ = Status::Error(message);
}

// Passes whitespace and returns the next byte without consuming it, or 0 once fatal_ is set. A
// zero byte in the input is itself a syntax error, so 0 has one meaning. Whether the byte fits its
// place (a comma where a value belongs, say) is left to the caller.
char JsonReader::PeekPast() {
  while (true) {
    if (p_ >= end_ && !Fill()) {
      EndOfInput();
      return 0;
    }
    const char c = *p_;
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
      ++p_;
      continue;
    }
    // Set before the byte is judged, so that "<html>" is reported as an invalid character and not
    // as an input without a value.
    started_ = true;
    switch (c) {
      case '{':
      case '}':
      case '[':
      case ']':
      case ',':
      case ':':
      case '"':
      case 't':
      case 'f':
      case 'n':
      case '-':
        return c;
      default:
        if (c >= '0' && c <= '9') return c;
        Syntax("looking for beginning of value");
        return 0;
    }
  }
}

// Takes the next byte as it is, whitespace included, as the inside of a string needs.
bool JsonReader::NextByte(unsigned char* c) {
  if (p_ >= end_ && !Fill()) {
    EndOfInput();
    return false;
  }
  *c = static_cast<unsigned char>(*p_++);
  return true;
}

namespace {

// What each one-letter escape stands for; 0 for the rest.
constexpr std::array<char, 256> MakeSimpleEscapes() {
  std::array<char, 256> t{};
  t['"'] = '"';
  t['\\'] = '\\';
  t['/'] = '/';
  t['b'] = '\b';
  t['f'] = '\f';
  t['n'] = '\n';
  t['r'] = '\r';
  t['t'] = '\t';
  return t;
}
// The 0 also covers 'u' and bytes that form no escape; ReadStringInto hands those to its slower
// branches.
constexpr auto kSimpleEscape = MakeSimpleEscapes();

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of four hex digits, or -1.
int32_t Hex4(const char* p) {
  int32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = HexValue(static_cast<unsigned char>(p[i]));
    if (d < 0) return -1;
    // For "00e9" v goes 0, 0, 14, 233. Four digits stay below 65536, so a result is never negative
    // and -1 can only mean a bad digit.
    v = v << 4 | d;
  }
  return v;
}

// Replaces, from `from` on, each byte where no valid UTF-8 sequence begins by U+FFFD.
void RepairUtf8(std::string* s, size_t from) {
  // The view looks into *s, so the repaired text is built apart and moved in only at the end.
  const std::string_view v(*s);
  size_t i = from + utf8::ValidPrefix(v.substr(from));
  if (i >= s->size()) return;
  std::string out(s->data(), i);
  while (i < v.size()) {
    if (static_cast<unsigned char>(v[i]) < 0x80) {
      out.push_back(v[i++]);
      continue;
    }
    auto d = utf8::DecodeRune(v, i);
    if (d.valid) {
      out.append(v.substr(i, d.width));
    } else {
      out.append("\xef\xbf\xbd");
    }
    // A broken sequence is passed a byte at a time: E2 82 with nothing after it becomes two
    // U+FFFD.
    i += d.width;
  }
  *s = std::move(out);
}

}  // namespace

// Decodes one escape whose backslash is already consumed, byte by byte, since a piece may end
// anywhere within it. The loop goes round again only when a high surrogate is followed by another
// backslash, whose escape may be the low half.
bool JsonReader::ReadEscape(std::string* out) {
  bool pending = false;  // a high surrogate waits for its low half
  char32_t high = 0;
  while (true) {
    unsigned char c;
    if (!NextByte(&c)) return false;
    if (c != 'u') {
      if (pending) utf8::AppendRune(out, utf8::kRuneError);
      switch (c) {
        case '"':
          out->push_back('"');
          return true;
        case '\\':
          out->push_back('\\');
          return true;
        case '/':
          out->push_back('/');
          return true;
        case 'b':
          out->push_back('\b');
          return true;
        case 'f':
          out->push_back('\f');
          return true;
        case 'n':
          out->push_back('\n');
          return true;
        case 'r':
          out->push_back('\r');
          return true;
        case 't':
          out->push_back('\t');
          return true;
        default:
          // Back onto the offending byte for Syntax. NextByte has just stepped over it, so p_
          // stays within the piece.
          --p_;
          Syntax("in string escape code");
          return false;
      }
    }
    char32_t r = 0;
    for (int i = 0; i < 4; ++i) {
      unsigned char h;
      if (!NextByte(&h)) return false;
      const int x = HexValue(h);
      if (x < 0) {
        --p_;
        Syntax("in \\u hexadecimal character escape");
        return false;
      }
      r = (r << 4) | static_cast<char32_t>(x);
    }
    if (pending) {
      if (r >= 0xDC00 && r < 0xE000) {
        utf8::AppendRune(out, 0x10000 + ((high - 0xD800) << 10) + (r - 0xDC00));
        return true;
      }
      utf8::AppendRune(out, utf8::kRuneError);
      pending = false;
    }
    if (r >= 0xD800 && r < 0xDC00) {
      // The byte after the high half may lie in the next piece. No byte at all means that the
      // string was never closed.
      if (p_ >= end_ && !Fill()) {
        EndOfInput();
        return false;
      }
      if (*p_ == '\\') {  // perhaps the low half
        ++p_;
        pending = true;
        high = r;
        continue;
      }
      utf8::AppendRune(out, utf8::kRuneError);
      return true;
    }
    // A low half with no high one before it becomes U+FFFD.
    utf8::AppendRune(out, r >= 0xDC00 && r < 0xE000 ? utf8::kRuneError : r);
    return true;
  }
}

// Steps over a string without building its text. p_ moves only once the closing quote is found, so
// the fallback can start again from the opening quote. Broken UTF-8 needs no check here, because
// reading would repair it and not refuse it.
bool JsonReader::PassString() {
  for (const char* q = p_ + 1; q != nullptr;) {
    q = scan::NextReadStop(q, end_);
    if (q >= end_) break;
    if (*q == '"') {
      p_ = q + 1;
      return true;
    }
    q = *q == '\\' ? scan::PastEscape(q, end_) : nullptr;  // or a control byte
  }
  // Cut by the end of the piece, or not a string: read, for what reading says of it.
  return ReadString(&scratch_);
}

bool JsonReader::ReadString(std::string* out) {
  if (ReadStringInto(out)) return true;
  out->clear();  // a string cut short by an error is no value
  return false;
}

// Expects p_ on the opening quote. On failure *out may keep its old value, which is why ReadString
// clears it.
bool JsonReader::ReadStringInto(std::string* out) {
  ++p_;  // the opening quote
  // Most texts lie whole in the piece at hand and hold no escape: taken in one step.
  bool high = false;
  const char* stop = scan::NextReadStop(p_, end_, &high);
  if (stop < end_ && *stop == '"') {
    out->assign(p_, static_cast<size_t>(stop - p_));
    p_ = stop + 1;
    // Without a byte outside ASCII there is nothing to repair, so the check is spared.
    if (high && !utf8::Valid(*out)) RepairUtf8(out, 0);
    return true;
  }
  // The others are built in text_, which keeps its room from text to text, then copied once, so
  // that a record holds each text in a block of its size.
  text_.assign(p_, static_cast<size_t>(stop - p_));
  p_ = stop;
  while (true) {
    if (p_ >= end_) {
      if (!Fill()) {
        EndOfInput();
        return false;
      }
    } else if (*p_ == '"') {
      ++p_;
      break;
    } else if (*p_ != '\\') {
      // The scan also stops at a control byte, which JSON does not allow unescaped in a string.
      Syntax("in string literal");
      return false;
    } else if (const char e =
                   end_ - p_ >= 2 ? kSimpleEscape[static_cast<unsigned char>(p_[1])] : 0) {
      text_.push_back(e);
      p_ += 2;
    } else if (const int32_t r = end_ - p_ >= 6 && p_[1] == 'u' ? Hex4(p_ + 2) : -1;
               r >= 0 && (r < 0xD800 || r > 0xDFFF)) {
      utf8::AppendRune(&text_, static_cast<char32_t>(r));  // \uXXXX, not half of a pair
      p_ += 6;
    } else {
      // Left for the slow way: halves of surrogate pairs, escapes cut by the end of the piece, and
      // malformed ones, for which ReadEscape finds the exact byte to report.
      ++p_;
      if (!ReadEscape(&text_)) return false;
    }
    // Taken only now, as Fill or ReadEscape may have moved p_ into another piece.
    const char* run = p_;
    p_ = scan::NextReadStop(p_, end_);
    text_.append(run, static_cast<size_t>(p_ - run));
  }
  // The text is checked whole, once: escapes always give whole sequences, which can neither
  // complete a broken sequence of raw bytes before them nor be continued by one after them.
  if (!utf8::Valid(text_)) RepairUtf8(&text_, 0);
  out->assign(text_);
  return true;
}

// Compares byte by byte over the pieces and stops on the first byte that differs: in "tru}" the
// error names the brace.
bool JsonReader::ReadLiteral(std::string_view word) {
  for (char want : word) {
    if (p_ >= end_ && !Fill()) {
      EndOfInput();
      return false;
    }
    if (*p_ != want) {
      Syntax("in literal (expecting a JSON literal)");
      return false;
    }
    ++p_;
  }
  return true;
}

// Collects the longest run of characters that can occur in a number, then checks the run against
// the JSON grammar. The token is text; converting it is up to the caller.
bool JsonReader::ReadNumber(std::string* token) {
  const auto in_number = [](char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
  };
  // Most numbers end within the piece at hand: taken in one step.
  const char* q = p_;
  while (q < end_ && in_number(*q)) ++q;
  // A run that touches the end of the piece may go on in the next one, so it is not taken here.
  if (q < end_) {
    token->assign(p_, static_cast<size_t>(q - p_));
    p_ = q;
  } else {
    // The others byte by byte, over the pieces.
    token->clear();
    while (true) {
      if (p_ >= end_ && !Fill()) {
        if (!fatal_.ok()) return false;
        break;  // a number may end the input
      }
      if (!in_number(*p_)) break;
      token->push_back(*p_++);
    }
  }
  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  const std::string& t = *token;
  size_t i = 0;
  auto digits = [&] {
    size_t s = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i > s;
  };
  bool ok = true;
  if (i < t.size() && t[i] == '-') ++i;
  // After a leading 0 no digit may follow: "01" leaves i at 1 of 2 and is refused below.
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else {
    ok = digits();
  }
  if (ok && i < t.size() && t[i] == '.') {
    ++i;
    ok = digits();
  }
  if (ok && i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    ok = digits();
  }
  if (!ok || i != t.size()) {
    // Digits were still due when the input ended, as in a lone "-" or "1.": cut short, not
    // malformed.
    if (p_ >= end_ && i == t.size() && !ok) {
      EndOfInput();
    } else {
      fatal_ = Status::Error("invalid number literal " + platform::Quote(t) + " at byte " +
                             std::to_string(Offset()));
    }
    return false;
  }
  return true;
}

// Judges by the first byte alone. The rest counts as a number because TypeMismatch has already
// turned away closers, commas and colons.
const char* JsonReader::KindName(char c) const {
  switch (c) {
    case '{':
      return "object";
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "bool";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

// Notes the mismatch and skips the value, so that p_ stands behind it and the next member can be
// read.
void JsonReader::TypeMismatch(const char* path, const char* want) {
  const char c = Peek();
  if (c == 0) return;
  // There is no value here at all, as in {"a":}, which is bad syntax and not a wrong type.
  if (c == '}' || c == ']' || c == ',' || c == ':') return Syntax("looking for beginning of value");
  const size_t at = Offset();
  SetType(std::string("cannot read a JSON ") + KindName(c) + " into " + path + " (" + want +
          ") at byte " + std::to_string(at));
  Skip();
}

// Passes over exactly one value and checks its syntax on the way. The stack holds the opening byte
// of each container still open. Failure shows only in fatal_.
void JsonReader::Skip() {
  // Iterative, so that deeply nested input cannot exhaust the stack.
  skip_stack_.clear();
  while (true) {
    char c = Peek();
    if (c == 0) return;
    switch (c) {
      case '{':
      case '[':
        ++p_;
        skip_stack_.push_back(c);
        c = Peek();
        if (c == 0) return;
        if ((c == '}' && skip_stack_.back() == '{') || (c == ']' && skip_stack_.back() == '[')) {
          ++p_;
          skip_stack_.pop_back();
          break;
        }
        if (skip_stack_.back() == '{') {
          if (c != '"') return Syntax("looking for beginning of object key string");
          if (!ReadString(&scratch_)) return;
          // A Peek of 0 has already recorded its error, which must stand.
          if (Peek() != ':') return failed() ? void() : Syntax("after object key");
          ++p_;
        }
        continue;  // read the first member's or element's value
      case '"':
        if (!PassString()) return;
        break;
      case 't':
        if (!ReadLiteral("true")) return;
        break;
      case 'f':
        if (!ReadLiteral("false")) return;
        break;
      case 'n':
        if (!ReadLiteral("null")) return;
        break;
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        if (!ReadNumber(&number_)) return;
        break;
      default:
        return Syntax("looking for beginning of value");
    }
    // A value is complete: close containers or move to the next member or element.
    while (!skip_stack_.empty()) {
      // One value may close several containers: in [[1]] the 1 is followed by two pops, after
      // which the stack is empty.
      c = Peek();
      if (c == 0) return;
      const char open = skip_stack_.back();
      if (c == ',') {
        ++p_;
        // The key and colon are read here, so that the outer loop starts at a value. After a comma
        // in an array it meets a closing bracket as a bad start, which refuses [1,].
        if (open == '{') {
          if (Peek() != '"')
            return failed() ? void() : Syntax("looking for beginning of object key string");
          if (!ReadString(&scratch_)) return;
          if (Peek() != ':') return failed() ? void() : Syntax("after object key");
          ++p_;
        }
        break;
      }
      if ((c == '}' && open == '{') || (c == ']' && open == '[')) {
        ++p_;
        skip_stack_.pop_back();
        continue;
      }
      return Syntax(open == '{' ? "after object key:value pair" : "after array element");
    }
    if (skip_stack_.empty()) return;
  }
}

// A null leaves *out as it was, so the caller must pass it in with the value wanted for null.
void JsonReader::ReadText(std::string* out, const char* path) {
  const char c = Peek();
  if (c == '"') {
    ReadString(out);
  } else if (c == 'n') {
    ReadLiteral("null");
  } else if (c != 0) {
    TypeMismatch(path, "a string");
  }
}

// True leaves the token in number_ and its first byte's position in *at. False means that the
// value was null or that an error is recorded; in both cases the target is to stay untouched.
bool JsonReader::NumberFollows(const char* path, const char* want, size_t* at) {
  const char c = Peek();
  if (c == 'n') {
    ReadLiteral("null");
    return false;
  }
  if (c != '-' && !(c >= '0' && c <= '9')) {
    if (c != 0) TypeMismatch(path, want);
    return false;
  }
  *at = Offset();
  return ReadNumber(&number_);
}

void JsonReader::ReadInt64(int64_t* out, const char* path) {
  size_t at;
  if (!NumberFollows(path, "a 64-bit integer", &at)) return;
  int64_t v;
  auto [end, ec] = std::from_chars(number_.data(), number_.data() + number_.size(), v);
  // The whole token must convert. 1.0 and 1e3 stop at the '.' and the 'e', and 9223372036854775808
  // is one too large; all three are type errors.
  if (ec != std::errc() || end != number_.data() + number_.size()) {
    SetType("cannot read the number " + number_ + " into " + path + " (a 64-bit integer) at byte " +
            std::to_string(at));
    return;
  }
  *out = v;
}

void JsonReader::ReadFloat64(double* out, const char* path) {
  size_t at;
  if (!NumberFollows(path, "a number", &at)) return;
  double v = std::strtod(number_.c_str(), nullptr);
  // Only overflow is refused; a number too small for a double comes out as zero or close to it.
  if (std::isinf(v)) {
    SetType("the number " + number_ + " overflows " + path + " at byte " + std::to_string(at));
    return;
  }
  *out = v;
}

void JsonReader::ReadFloat32(float* out, const char* path) {
  size_t at;
  if (!NumberFollows(path, "a 32-bit float", &at)) return;
  float v = 0;
  auto [end, ec] = std::from_chars(number_.data(), number_.data() + number_.size(), v);
  // The same code is given at both ends of the range: 1e-60 reads as 0, while 1e39 exceeds the
  // largest float, about 3.4e38, and is refused.
  if (ec == std::errc::result_out_of_range) {
    // Too small to represent is zero; too large is an error.
    if (std::fabs(std::strtod(number_.c_str(), nullptr)) < 1.0) {
      *out = 0;
      return;
    }
    SetType("the number " + number_ + " overflows " + path + " (a 32-bit float) at byte " +
            std::to_string(at));
    return;
  }
  *out = v;
}

void JsonReader::ReadBool(bool* out, const char* path) {
  const char c = Peek();
  if (c == 't') {
    if (ReadLiteral("true")) *out = true;
  } else if (c == 'f') {
    if (ReadLiteral("false")) *out = false;
  } else if (c == 'n') {
    ReadLiteral("null");
  } else if (c != 0) {
    TypeMismatch(path, "a bool");
  }
}

// True leaves the brace unread for the caller. On false a null or a mismatched value has been
// consumed, so nothing remains to be read.
bool JsonReader::ExpectObject(const char* path) {
  const char c = Peek();
  if (c == '{') return true;
  if (c == 'n') {
    ReadLiteral("null");
  } else if (c != 0) {
    TypeMismatch(path, "an object");
  }
  return false;
}

// Like ExpectObject, but reports a null apart from a mismatch, so that a caller can empty its list
// for null.
bool JsonReader::ExpectArray(const char* path, bool* was_null) {
  *was_null = false;
  const char c = Peek();
  if (c == '[') return true;
  if (c == 'n') {
    *was_null = ReadLiteral("null");
  } else if (c != 0) {
    TypeMismatch(path, "an array");
  }
  return false;
}

namespace {

// "type: reason", or whichever of the two is not empty.
std::string Describe(const std::string& type, const std::string& reason) {
  return type.empty() ? reason : reason.empty() ? type : type + ": " + reason;
}

}  // namespace

// Reduces a server's error value, a text or an object, to one line. *out never ends empty, even
// for {}, so an empty text can stand for no error.
void JsonReader::ReadError(std::string* out) {
  const char c = Peek();
  if (c == '"') {
    ReadText(out, "error");
  } else if (c == '{') {
    // The root cause says what went wrong where the error itself is general ("all shards
    // failed"); the first one is taken.
    std::string type, reason, root;
    bool first_root = true;
    auto type_or_reason = [&](std::string_view key, std::string* t, std::string* r) {
      std::string* field = key == "type" ? t : key == "reason" ? r : nullptr;
      // False says that the value was left unread. A type or reason that is not a string is passed
      // over in this way without a type error.
      if (field == nullptr || Peek() != '"') return false;
      ReadText(field, "error");
      return true;
    };
    ReadObject([&](std::string_view key) {
      if (key != "root_cause" || Peek() != '[') return type_or_reason(key, &type, &reason);
      ReadArray([&] {
        if (first_root && Peek() == '{') {
          std::string root_type, root_reason;
          ReadObject([&](std::string_view k) { return type_or_reason(k, &root_type, &root_reason); });
          root = Describe(root_type, root_reason);
        } else {
          Skip();
        }
        // Set whatever the first entry was, so a later entry never takes its place.
        first_root = false;
      });
      return true;
    });
    *out = root.empty() ? Describe(type, reason) : root;
  } else if (c != 0) {
    Skip();
  }
  if (out->empty()) *out = "error";
}

// From here the raw bytes are kept up to EndCapture. Fill saves the used part of a piece before
// letting it go, so a capture may span pieces.
void JsonReader::StartCapture() {
  capturing_ = true;
  capture_.clear();
  capture_from_ = p_;
}

void JsonReader::EndCapture(std::string* out) {
  capture_.append(capture_from_, static_cast<size_t>(p_ - capture_from_));
  capturing_ = false;
  // Members are joined by commas, the form in which ESDoc::Extra holds them.
  if (!out->empty()) out->push_back(',');
  out->append(capture_);
}

// A fatal error outranks a type error, since after it the records are incomplete.
Status JsonReader::Finish() {
  if (!fatal_.ok()) return fatal_;
  // Nothing was asked for yet; looking at the first byte lets an empty input be reported.
  if (!started_) {
    Peek();
    if (!fatal_.ok()) return fatal_;
  }
  // A text held whole must end after its value, whitespace aside. What follows in a stream is left
  // unread.
  if (whole_) {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    if (p_ < end_) {
      Syntax("after top-level value");
      return fatal_;
    }
  }
  return type_;
}

}  // namespace d2ad

// A one-pass JSON reader that decodes straight into records, from a whole body or a stream.
//
// Syntax errors and the end of input stop reading at once. A value of the wrong kind for its
// field is a type error: it is skipped, reading goes on, and the first one is reported by
// Finish(). Strings have their escapes decoded; lone surrogate escapes and bytes that are not
// valid UTF-8 become U+FFFD.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/byte_source.h"
#include "platform/status.h"

namespace d2ad {

// Whether an input key names the (ASCII) field key `name`, ignoring case by Unicode simple case
// folding: ASCII letters in either case, and also U+017F for 's' and U+212A for 'k'.
bool KeyFoldEquals(std::string_view key, std::string_view name);

// The index of the field that `key` selects among `names`: an exact match first, otherwise the
// first name equal to it ignoring case; -1 for none.
int MatchKey(std::string_view key, const std::string_view* names, int count);

class JsonReader {
 public:
  // Reads a whole body, which must hold exactly one JSON value.
  explicit JsonReader(std::string_view whole);
  // Reads the first JSON value of a stream; nothing after it is read.
  explicit JsonReader(platform::ByteSource& source);

  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  // Ends reading: the syntax, end-of-input or source error if there was one, else (for a whole
  // body) a syntax error when anything but white space follows the value, else the first type
  // error, else OK.
  platform::Status Finish();

  // Whether a syntax, end-of-input or source error has stopped reading.
  bool failed() const { return !fatal_.ok(); }

  // Skips white space and returns the first byte of the next value: '{', '[', '"', 't', 'f',
  // 'n', '-' or a digit; 0 once reading has stopped (an error is then recorded).
  char Peek() {
    if (p_ < end_ && kPeeked[static_cast<unsigned char>(*p_)]) {  // no white space to skip
      started_ = true;
      return *p_;
    }
    return PeekPast();
  }

  // Reads an object; Peek() must have returned '{'. For each member, on_member(key) is called
  // after the key and its colon; it reads the value and returns true, or returns false without
  // reading it, and the value is then skipped. The key is valid until the value is read.
  template <typename F>
  void ReadObject(F&& on_member) {
    ReadObjectImpl(on_member, nullptr);
  }
  // As ReadObject, but the raw text of each member that on_member declines (key, colon and
  // value as they stand in the input) is appended to *unknown, members joined by commas.
  template <typename F>
  void ReadObjectKeepingUnknown(F&& on_member, std::string* unknown) {
    ReadObjectImpl(on_member, unknown);
  }

  // Reads an array; Peek() must have returned '['. on_element() reads each element.
  template <typename F>
  void ReadArray(F&& on_element) {
    ++p_;
    char c = Peek();
    if (c == 0) return;
    if (c == ']') {
      ++p_;
      return;
    }
    while (true) {
      on_element();
      if (failed()) return;
      c = Peek();
      if (c == ',') {
        ++p_;
        continue;
      }
      if (c == ']') {
        ++p_;
        return;
      }
      if (c != 0) Syntax("after array element");
      return;
    }
  }

  // Field readers. A null leaves the field as it is; a value of another kind is a type error
  // naming `path` and is skipped.
  void ReadText(std::string* out, const char* path);
  // An integer without fraction or exponent, within the signed 64-bit range.
  void ReadInt64(int64_t* out, const char* path);
  void ReadFloat32(float* out, const char* path);
  void ReadFloat64(double* out, const char* path);
  void ReadBool(bool* out, const char* path);
  // True when an object follows (Peek() is then '{'); a null is consumed and gives false; any
  // other value is a type error, is skipped, and gives false.
  bool ExpectObject(const char* path);
  // As ExpectObject, for an array. *was_null is set when a null was consumed.
  bool ExpectArray(const char* path, bool* was_null);

  // Reads an error as servers send it: an object {"type":..,"reason":..} as "type: reason" (or,
  // when it has a "root_cause" list, its first entry read so), a string as it is; "error" when
  // neither tells more.
  void ReadError(std::string* out);

  // Skips one value of any kind, checking its syntax.
  void Skip();

  // The bytes read so far.
  size_t offset() const { return Offset(); }
  // The bytes at hand not yet read: the rest of a whole body, or of the stream's current piece
  // (valid until reading goes on past it). Empty once reading has stopped.
  std::string_view Unread() const {
    return failed() || p_ == nullptr ? std::string_view() : std::string_view(p_, static_cast<size_t>(end_ - p_));
  }
  // Takes the first n bytes of Unread() as read, n at most its size; the caller has checked them.
  void Consume(size_t n) {
    p_ += n;
    started_ = true;
  }
  // Records a type error for the value that follows and skips it.
  void TypeMismatch(const char* path, const char* want);

 private:
  // The bytes Peek gives as they stand: those that begin a value, and the marks between values.
  static constexpr std::array<bool, 256> kPeeked = [] {
    std::array<bool, 256> t{};
    for (unsigned char c : std::string_view("{}[],:\"tfn-0123456789")) t[c] = true;
    return t;
  }();
  char PeekPast();  // Peek, past white space or the piece at hand
  template <typename F>
  void ReadObjectImpl(F& on_member, std::string* unknown) {
    ++p_;
    char c = Peek();
    if (c == 0) return;
    if (c == '}') {
      ++p_;
      return;
    }
    while (true) {
      if (c != '"') return Syntax("looking for beginning of object key string");
      if (unknown) StartCapture();
      if (!ReadString(&key_)) return;
      if (Peek() != ':') {
        if (!failed()) Syntax("after object key");
        return;
      }
      ++p_;
      if (!on_member(std::string_view(key_))) {
        Skip();
        if (unknown && !failed()) EndCapture(unknown);
      }
      capturing_ = false;
      if (failed()) return;
      c = Peek();
      if (c == ',') {
        ++p_;
        c = Peek();
        if (c == 0) return;
        continue;
      }
      if (c == '}') {
        ++p_;
        return;
      }
      if (c != 0) Syntax("after object key:value pair");
      return;
    }
  }

  bool Fill();                        // makes p_ < end_ true, or returns false at the end
  bool ReadString(std::string* out);  // p_ at the opening quote
  bool ReadStringInto(std::string* out);
  // Passes over the string at p_ (its opening quote) with ReadString's verdict, not decoding it
  // where it lies whole in the piece at hand with escapes of the usual kinds.
  bool PassString();
  bool ReadNumber(std::string* token);  // the token, checked against the JSON grammar
  // For a number field: true with the checked token in number_ and its offset in *at; false
  // after taking a null, or after recording a type error for another kind of value.
  bool NumberFollows(const char* path, const char* want, size_t* at);
  bool ReadLiteral(std::string_view word);
  bool ReadEscape(std::string* out);
  bool NextByte(unsigned char* c);
  void Syntax(const char* context);
  void EndOfInput();
  void SetType(const std::string& message);
  const char* KindName(char c) const;
  void StartCapture();
  void EndCapture(std::string* out);
  size_t Offset() const { return consumed_ + static_cast<size_t>(p_ - chunk_); }

  const char* p_ = nullptr;
  const char* end_ = nullptr;
  const char* chunk_ = nullptr;
  size_t consumed_ = 0;  // bytes in the chunks before the current one
  platform::ByteSource* source_ = nullptr;
  bool at_end_ = false;
  bool whole_ = false;
  bool started_ = false;
  platform::Status fatal_;
  platform::Status type_;
  std::string key_, scratch_, number_;
  std::string text_;  // a string value being built from pieces and escapes
  bool capturing_ = false;
  const char* capture_from_ = nullptr;
  std::string capture_;
  std::vector<char> skip_stack_;
};

}  // namespace d2ad

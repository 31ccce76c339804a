// For the report's tests: any JSON value read into a small tree, with the reader the codec uses,
// and the figures' JSON taken out of a page.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "d2ad/json_reader.h"
#include "platform/status.h"

namespace threadlink::report::testing {

struct JValue {
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
  bool boolean = false;
  int64_t number = 0;  // integers only: the figures hold no others
  std::string text;
  std::vector<JValue> items;
  // An object's members: keys[i] names values[i].
  std::vector<std::string> keys;
  std::vector<JValue> values;

  // The member named key (the first), or a null value.
  const JValue& operator[](std::string_view key) const {
    for (size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == key) return values[i];
    }
    return Null();
  }
  bool has(std::string_view key) const {
    for (const std::string& k : keys) {
      if (k == key) return true;
    }
    return false;
  }
  static const JValue& Null() {
    static const JValue null;
    return null;
  }
};

inline void ReadValue(d2ad::JsonReader& r, JValue* v) {
  switch (r.Peek()) {
    case 0:
      return;
    case '{':
      v->kind = JValue::kObject;
      r.ReadObject([&](std::string_view key) {
        v->keys.emplace_back(key);
        v->values.emplace_back();
        ReadValue(r, &v->values.back());
        return true;
      });
      return;
    case '[':
      v->kind = JValue::kArray;
      r.ReadArray([&] {
        v->items.emplace_back();
        ReadValue(r, &v->items.back());
      });
      return;
    case '"':
      v->kind = JValue::kString;
      r.ReadText(&v->text, "text");
      return;
    case 't':
    case 'f':
      v->kind = JValue::kBool;
      r.ReadBool(&v->boolean, "boolean");
      return;
    case 'n':
      r.Skip();
      return;
    default:
      v->kind = JValue::kNumber;
      r.ReadInt64(&v->number, "number");
  }
}

inline platform::Result<JValue> ParseJSON(std::string_view text) {
  d2ad::JsonReader r(text);
  JValue v;
  ReadValue(r, &v);
  if (platform::Status s = r.Finish(); !s.ok()) return s;
  return v;
}

inline constexpr std::string_view kFiguresOpen =
    "<script type=\"application/json\" id=\"threadlink-figures\">";

// The text inside the figures' script element, or an error when the page has none.
inline platform::Result<std::string> FiguresText(std::string_view page) {
  const size_t at = page.find(kFiguresOpen);
  if (at == std::string_view::npos) return platform::Status::Error("no figures in the page");
  const size_t from = at + kFiguresOpen.size();
  const size_t to = page.find("</script>", from);
  if (to == std::string_view::npos) return platform::Status::Error("the figures are not closed");
  return std::string(page.substr(from, to - from));
}

// The figures of a page, parsed.
inline platform::Result<JValue> PageFigures(std::string_view page) {
  auto text = FiguresText(page);
  if (!text.ok()) return text.status();
  return ParseJSON(text.value());
}

}  // namespace threadlink::report::testing

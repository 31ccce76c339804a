// Recognising a _source that stands exactly in the JSON form AppendJSON writes, so that a reader
// can keep its bytes instead of decoding them and writing them again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace d2ad {

// The layout of an object in the written form: the twelve keys in field order, each value a
// string escaped exactly as the writer escapes (so valid UTF-8, lower-case hex, nothing escaped
// that the writer copies and nothing copied that it escapes), then any further members with no
// white space between members and no key among them that reading would take for one of the
// twelve.
struct WrittenForm {
  std::string_view text[12];  // each field's text as it stands between its quotes
  uint16_t escaped = 0;       // bit 1 << field: its text holds escapes
  // bit 1 << field: its text holds \ufffd, which the writer does not write (it copies U+FFFD as
  // it is): the object is then in the written form once those escapes are replaced.
  uint16_t replaced = 0;
  size_t size = 0;            // the object's bytes, braces included
  size_t topic_from = 0;      // the topic's value, its quotes included: [topic_from, topic_to)
  size_t topic_to = 0;
};

// Whether `in` begins (at its '{') with an object in the written form, or in it but for \ufffd
// escapes (out->replaced); fills *out when it does.
// Never reads past in.
bool ScanWrittenForm(std::string_view in, WrittenForm* out);

// Whether `in` begins (at its '{') with an object laid out as the written form is: the twelve
// keys in field order, each value a string, then further members as ScanWrittenForm takes them.
// The texts are looked at only as far as reading needs to tell they are strings (quotes, escapes,
// no control byte): what they hold is not checked (it need be neither valid UTF-8 nor escaped as
// the writer escapes), so such an object's bytes are not to be written back as they stand. Fills *out as ScanWrittenForm does, `escaped` telling
// which texts hold a backslash; `replaced` is left 0.
bool SkimWrittenLayout(std::string_view in, WrittenForm* out);

}  // namespace d2ad

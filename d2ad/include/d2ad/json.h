// The JSON forms of the records.
//
// Writing: every text is written between double quotes, escaped byte by byte: `"` and `\` with a
// backslash; \n \r \t; other bytes below 0x20 and < > & as \u00XX; U+2028 and U+2029 as
// \u2028 \u2029; each byte where no valid UTF-8 sequence begins as \ufffd; everything else (DEL
// and valid UTF-8 included) as it is. Writing cannot fail.
//
// Reading (see json_reader.h): keys match fields exactly first, then ignoring case; unknown keys
// are skipped; absent keys and nulls leave fields as they are; a value of the wrong kind is an
// error, but reading goes on and the first such error is reported at the end.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "d2ad/records.h"
#include "platform/byte_source.h"
#include "platform/status.h"

namespace d2ad {

// Appends s as a JSON string, quotes included.
void AppendJSONString(std::string* out, std::string_view s);

// Appends the document's JSON form: the twelve keys in field order, then the kept extra members,
// with no spaces and nothing after the closing brace.
void AppendJSON(std::string* out, const ESDoc& doc);
// The same, telling where in *out the topic's value (its quotes included) was written:
// [*topic_from, *topic_to).
void AppendJSON(std::string* out, const ESDoc& doc, size_t* topic_from, size_t* topic_to);
std::string ToJSON(const ESDoc& doc);

// How a search response is read.
struct ReadOptions {
  // Each _source that stands exactly in the written form keeps its bytes (Hit::Written) and its
  // message is not decoded. Only for bytes that outlive the records read from them: a whole
  // body, or a source that hands over one whole body as its only piece.
  bool keep_written = false;
  // With keep_written, where a _source that stands in the written form but for \ufffd escapes
  // (U+FFFD, which the writer copies as it is) gets its written form made, appended, for
  // Hit::Written to view: given room at the first for what is left of the body, so that those
  // views stay valid until *normal is next changed. Such a source is decoded when not given.
  std::string* normal = nullptr;
  // With keep_written, the fields (bits 1 << ESDoc::Field) that a _source kept as its bytes has
  // decoded into Hit::Source; the others are left empty, their text only in Hit::Written (the
  // message never is decoded so). Every field unless told: a reader that needs only a few is
  // spared the copies of the rest.
  uint16_t decoded = 0xFFFF;
  // With keep_written, a _source laid out as the written form whose topic (decoded) this
  // accepts is skimmed rather than kept: only the fields of `decoded` are decoded (each checked),
  // the others passed over unread (Hit::Skimmed). For a reader that writes such documents
  // nowhere: their bytes are never checked to be what writing would give. None: nothing is.
  std::function<bool(std::string_view topic)> skim = nullptr;
  // Room made at once for this many hits (a page's size), rather than grown as they come.
  size_t expected_hits = 0;
  // Hits of an earlier answer, done with, handed over: the hits read take their places, and the
  // room their texts had, so that reading a page does not allocate its strings anew. What they
  // held is cleared first; any left over are dropped. None: every hit is made new.
  std::vector<Hit>* room = nullptr;
};

// Reads a search response from a body that must hold exactly one JSON value. When server_error
// is given, a top-level "error" member (the server's error object) is described there as
// "type: reason" (or its text, when it is a string).
platform::Status ReadESRes(std::string_view body, ESRes* res, std::string* server_error = nullptr,
                           const ReadOptions& options = {});

// Reads a search response from the first JSON value of a stream; what follows it is not read.
platform::Status ReadESRes(platform::ByteSource& source, ESRes* res,
                           std::string* server_error = nullptr, const ReadOptions& options = {});

// Reads a multi-get answer's "docs", each read as a hit is (its "_source" by the same rules),
// with its "found" and its "error".
platform::Status ReadMGet(std::string_view body, std::vector<MGetDoc>* docs);

}  // namespace d2ad

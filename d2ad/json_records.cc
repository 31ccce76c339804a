// Reading the search response records.
#include <array>

#include "d2ad/json.h"
#include "d2ad/json_reader.h"
#include "platform/utf8.h"
#include "written_form.h"

namespace d2ad {
namespace {

constexpr std::string_view kDocKeys[] = {"echo",    "subg",    "to",      "author",
                                         "message", "date",    "msgid",   "tags",
                                         "repto",   "address", "topicid", "misplaced"};
constexpr std::string_view kHitKeys[] = {"_index",   "_type", "_id",     "_score",       "_source",
                                         "_routing", "sort",  "_seq_no", "_primary_term"};
constexpr std::string_view kHitsKeys[] = {"total", "max_score", "hits"};
constexpr std::string_view kResKeys[] = {"_scroll_id", "took", "timed_out", "hits", "_shards"};
constexpr std::string_view kShardsKeys[] = {"total", "failed", "failures"};

template <size_t N>
int Match(std::string_view key, const std::string_view (&names)[N]) {
  return MatchKey(key, names, static_cast<int>(N));
}

// How the sources of one reading are kept (ReadOptions), and where in *normal the written forms
// it makes begin.
struct Keep {
  bool written = false;
  std::string* normal = nullptr;
  size_t normal_base = 0;
  uint16_t decoded = 0xFFFF;
  const std::function<bool(std::string_view)>* skim = nullptr;
  size_t expected_hits = 0;
  std::vector<Hit>* room = nullptr;
  static Keep Of(const ReadOptions& o) {
    return {o.keep_written, o.keep_written ? o.normal : nullptr, o.normal != nullptr ? o.normal->size() : 0,
            o.decoded, o.keep_written && o.skim ? &o.skim : nullptr, o.expected_hits, o.room};
  }
};

std::array<std::string*, 12> Fields(ESDoc* d) {
  return {&d->Echo,    &d->Subg,    &d->To,    &d->Author,  &d->Message, &d->Date,
          &d->MsgID,   &d->Tags,    &d->Repto, &d->Address, &d->TopicID, &d->Misplaced};
}

// Makes *h a hit as new, its texts keeping the room they had (up to a few kilobytes each, so that
// one long text does not hold its room for every page after it).
void ClearKeepingRoom(Hit* h) {
  Hit fresh;
  const auto keep = [](std::string* from, std::string* to) {
    if (from->capacity() > 4096) return;
    from->clear();
    to->swap(*from);
  };
  keep(&h->Index, &fresh.Index);
  keep(&h->Type, &fresh.Type);
  keep(&h->ID, &fresh.ID);
  keep(&h->Routing, &fresh.Routing);
  const auto from = Fields(&h->Source), to = Fields(&fresh.Source);
  for (size_t i = 0; i < from.size(); ++i) keep(from[i], to[i]);
  keep(&h->Source.Extra, &fresh.Source.Extra);
  *h = std::move(fresh);
}

// A _source in the written form, at hand whole: taken as its bytes, the fields of keep.decoded
// but the message decoded from them. One whose texts hold \ufffd escapes (which decode to U+FFFD, which
// the writer copies) is taken when normal is given: its written form, those escapes replaced,
// is appended to *normal, which has room for it. False, with nothing read, for a _source in any
// other form.
bool TakeWritten(JsonReader& r, Hit* h, const Keep& keep) {
  WrittenForm form;
  const std::string_view at = r.Unread();
  if (!ScanWrittenForm(at, &form)) return false;
  std::string* const normal = keep.normal;
  if (form.replaced != 0) {
    if (normal == nullptr) return false;
    // The written forms made are never longer than their sources: room for what is left of the
    // body, made at the first, keeps the views into *normal valid. A form that would not fit
    // (never, but for a caller that changed *normal meanwhile) is decoded.
    if (normal->size() == keep.normal_base && normal->capacity() - normal->size() < at.size()) {
      normal->reserve(normal->size() + at.size());
    }
    if (normal->capacity() - normal->size() < form.size) return false;
  }
  ESDoc& d = h->Source;
  const auto fields = Fields(&d);
  for (int i = 0; i < 12; ++i) {
    if (i == ESDoc::kMessage || ((keep.decoded >> i) & 1) == 0) {
      fields[i]->clear();
    } else if ((form.escaped >> i) & 1) {
      JsonReader text(std::string_view(form.text[i].data() - 1, form.text[i].size() + 2));
      text.ReadText(fields[i], "_source");
    } else {
      fields[i]->assign(form.text[i]);
    }
  }
  // What follows the last field's closing quote: `,members}` or `}`.
  const char* const rest = form.text[11].data() + form.text[11].size() + 1;
  const char* const brace = at.data() + form.size - 1;
  d.Extra.assign(rest == brace ? rest : rest + 1, rest == brace ? 0 : static_cast<size_t>(brace - rest - 1));
  d.Odd = 0;
  d.OddField.clear();
  h->Written = at.substr(0, form.size);
  h->WrittenTopicFrom = form.topic_from;
  h->WrittenTopicTo = form.topic_to;
  if (form.replaced != 0) {
    const size_t from = normal->size();
    const char* copied = at.data();  // the source is copied up to here
    // Where a byte of the source not yet copied stands in the written form being made.
    const auto place = [&](const char* p) { return normal->size() - from + static_cast<size_t>(p - copied); };
    for (int i = 0; i < 12; ++i) {
      const std::string_view t = form.text[i];
      if (i == ESDoc::kTopicID) h->WrittenTopicFrom = place(t.data() - 1);
      if ((form.replaced >> i) & 1) {
        for (size_t k = 0; k + 6 <= t.size(); ++k) {
          if (t[k] != '\\') continue;
          if (t.compare(k, 6, "\\ufffd") == 0) {
            normal->append(copied, static_cast<size_t>(t.data() + k - copied));
            normal->append("\xef\xbf\xbd");
            copied = t.data() + k + 6;
          }
          ++k;  // the escaped byte is not the start of another escape
        }
      }
      if (i == ESDoc::kTopicID) h->WrittenTopicTo = place(t.data() + t.size() + 1);
    }
    normal->append(copied, static_cast<size_t>(at.data() + form.size - copied));
    h->Written = std::string_view(normal->data() + from, normal->size() - from);
  }
  r.Consume(form.size);
  return true;
}

enum class Skim { kSkimmed, kRefused, kNotLaidOut };

// A _source laid out as the written form whose topic keep.skim accepts, at hand whole: the
// fields of keep.decoded (and the topic) decoded from its bytes, each checked as reading checks a
// text, the others passed over. Nothing is read when the layout is another (kNotLaidOut), or the
// topic is not accepted or a decoded field does not read (kRefused).
Skim TakeSkimmedLaidOut(JsonReader& r, Hit* h, const Keep& keep) {
  WrittenForm form;
  const std::string_view at = r.Unread();
  if (!SkimWrittenLayout(at, &form)) return Skim::kNotLaidOut;
  ESDoc& d = h->Source;
  const auto fields = Fields(&d);
  const auto decode = [&](int i) {
    const std::string_view t = form.text[i];
    if (((form.escaped >> i) & 1) == 0) {
      if (!platform::utf8::Valid(t)) return false;
      fields[i]->assign(t);
      return true;
    }
    JsonReader text(std::string_view(t.data() - 1, t.size() + 2));
    text.ReadText(fields[i], "_source");
    return !text.failed();
  };
  bool read = decode(ESDoc::kTopicID) && (*keep.skim)(d.TopicID);
  for (int i = 0; read && i < 12; ++i) {
    if (i != ESDoc::kTopicID && i != ESDoc::kMessage && ((keep.decoded >> i) & 1) != 0) read = decode(i);
  }
  if (!read) {
    d = ESDoc{};
    return Skim::kRefused;
  }
  h->Skimmed = at.substr(0, form.size);
  r.Consume(form.size);
  return Skim::kSkimmed;
}

constexpr const char* kSourcePaths[] = {
    "_source.echo",    "_source.subg",    "_source.to",      "_source.author",
    "_source.message", "_source.date",    "_source.msgid",   "_source.tags",
    "_source.repto",   "_source.address", "_source.topicid", "_source.misplaced"};

// A _source in any layout whose topic keep.skim accepts, at hand whole: its members read as
// reading reads them, but only the fields of keep.decoded (and the topic) decoded, the others
// passed over. Nothing is read, false, when it does not read, a field decoded holds no text or
// the topic is not accepted.
bool TakeSkimmedAnyLayout(JsonReader& r, Hit* h, const Keep& keep) {
  const std::string_view at = r.Unread();
  JsonReader sub(at);
  if (sub.Peek() != '{') return false;
  ESDoc& d = h->Source;
  const auto fields = Fields(&d);
  const uint16_t decoded = keep.decoded | (1u << ESDoc::kTopicID);
  bool text = true;
  sub.ReadObject([&](std::string_view key) {
    const int i = Match(key, kDocKeys);
    if (i < 0 || i == ESDoc::kMessage || ((decoded >> i) & 1) == 0) return false;  // passed over
    const char c = sub.Peek();
    if (c == '"' || c == 'n') {
      sub.ReadText(fields[i], kSourcePaths[i]);
    } else {
      text = false;
      sub.Skip();
    }
    return true;
  });
  if (sub.failed() || !text || !(*keep.skim)(d.TopicID)) {
    d = ESDoc{};
    return false;
  }
  h->Skimmed = at.substr(0, sub.offset());
  r.Consume(sub.offset());
  return true;
}

bool TakeSkimmed(JsonReader& r, Hit* h, const Keep& keep) {
  switch (TakeSkimmedLaidOut(r, h, keep)) {
    case Skim::kSkimmed:
      return true;
    case Skim::kRefused:
      return false;
    case Skim::kNotLaidOut:
      return TakeSkimmedAnyLayout(r, h, keep);
  }
  return false;
}

bool ReadDocMembers(JsonReader& r, ESDoc* d);

// Reads a _source object; false when the value is not one (null included).
bool ReadDoc(JsonReader& r, Hit* h, const Keep& keep) {
  if (!r.ExpectObject("hits.hits._source")) return false;
  // Only the first _source of a hit: a later one is read over what the first left.
  if (keep.written && h->Written.empty() && h->Skimmed.empty() && h->Source == ESDoc{} &&
      ((keep.skim != nullptr && TakeSkimmed(r, h, keep)) || TakeWritten(r, h, keep))) {
    return true;
  }
  if (!h->Written.empty() || !h->Skimmed.empty()) {
    // A second _source after one taken as its bytes: the first is decoded whole, as it would
    // have been, and the second read over it.
    JsonReader first(h->Written.empty() ? h->Skimmed : h->Written);
    h->Source = ESDoc{};
    ReadDocMembers(first, &h->Source);
    h->Written = h->Skimmed = {};
    h->WrittenTopicFrom = h->WrittenTopicTo = 0;
  }
  return ReadDocMembers(r, &h->Source);
}

bool ReadDocMembers(JsonReader& r, ESDoc* d) {
  const auto fields = Fields(d);
  const auto& kPaths = kSourcePaths;
  r.ReadObjectKeepingUnknown(
      [&](std::string_view key) {
        const int i = Match(key, kDocKeys);
        if (i < 0) return false;
        const char c = r.Peek();
        if (c == '"' || c == 'n' || c == 0) {
          r.ReadText(fields[i], kPaths[i]);
          d->Odd &= static_cast<uint16_t>(~(1u << i));
          return true;
        }
        // A dynamic mapping takes a number or an array into a text field, and _source keeps it
        // as it came: the document is odd, not the page wrong.
        fields[i]->clear();
        d->Odd |= static_cast<uint16_t>(1u << i);
        if (d->OddField.empty()) {
          d->OddField = std::string(kDocKeys[i]) + (c == '{'   ? " (an object)"
                                                    : c == '[' ? " (an array)"
                                                    : c == 't' || c == 'f' ? " (a boolean)"
                                                                           : " (a number)");
        }
        r.Skip();
        return true;
      },
      &d->Extra);
  if (d->Odd == 0) d->OddField.clear();  // an odd value repeated with text: the text stands
  return true;
}

// Reads a hit's member `key`; false when it is none of a hit's.
bool ReadHitMember(JsonReader& r, std::string_view key, Hit* h, const Keep& keep) {
    switch (Match(key, kHitKeys)) {
      case 0:
        r.ReadText(&h->Index, "hits.hits._index");
        return true;
      case 1:
        r.ReadText(&h->Type, "hits.hits._type");
        return true;
      case 2:
        r.ReadText(&h->ID, "hits.hits._id");
        return true;
      case 3:
        r.ReadFloat32(&h->Score, "hits.hits._score");
        return true;
      case 4:
        h->HasSource = ReadDoc(r, h, keep);
        return true;
      case 5:
        r.ReadText(&h->Routing, "hits.hits._routing");
        return true;
      case 6: {
        // Only an integer first value is read; anything else is passed over.
        if (r.Peek() != '[') return false;
        bool first = true;
        r.ReadArray([&] {
          const char c = r.Peek();
          if (first && (c == '-' || (c >= '0' && c <= '9'))) {
            r.ReadInt64(&h->Sort, "hits.hits.sort");
          } else {
            r.Skip();
          }
          first = false;
        });
        return true;
      }
      case 7:
        r.ReadInt64(&h->SeqNo, "hits.hits._seq_no");
        return true;
      case 8:
        r.ReadInt64(&h->PrimaryTerm, "hits.hits._primary_term");
        return true;
      default:
        return false;
    }
}

void ReadHit(JsonReader& r, Hit* h, const Keep& keep) {
  h->HasSource = false;
  if (!r.ExpectObject("hits.hits[]")) return;
  r.ReadObject([&](std::string_view key) { return ReadHitMember(r, key, h, keep); });
}

void ReadHits(JsonReader& r, Hits* hits, const Keep& keep) {
  if (!r.ExpectObject("hits")) return;
  r.ReadObject([&](std::string_view key) {
    switch (Match(key, kHitsKeys)) {
      case 0:
        // A number, or (from 7.x on) {"value": N, "relation": "eq"}.
        if (r.Peek() == '{') {
          r.ReadObject([&](std::string_view k) {
            if (k != "value") return false;
            r.ReadInt64(&hits->Total, "hits.total.value");
            return true;
          });
        } else {
          r.ReadInt64(&hits->Total, "hits.total");
        }
        return true;
      case 1:
        r.ReadFloat32(&hits->MaxScore, "hits.max_score");
        return true;
      case 2: {
        bool was_null;
        // A repeated key: the last array stands, its hits taking the places of the first's.
        std::vector<Hit>& list = hits->Hits;
        if (keep.room != nullptr && list.empty()) list.swap(*keep.room);
        size_t read = 0;
        if (r.ExpectArray("hits.hits", &was_null)) {
          list.reserve(keep.expected_hits);
          r.ReadArray([&] {
            if (read < list.size()) {
              ClearKeepingRoom(&list[read]);
            } else {
              list.emplace_back();
            }
            ReadHit(r, &list[read++], keep);
          });
        }
        list.resize(read);
        return true;
      }
      default:
        return false;
    }
  });
}

void ReadShards(JsonReader& r, Shards* shards) {
  if (!r.ExpectObject("_shards")) return;
  r.ReadObject([&](std::string_view key) {
    switch (Match(key, kShardsKeys)) {
      case 0:
        r.ReadInt64(&shards->Total, "_shards.total");
        return true;
      case 1:
        r.ReadInt64(&shards->Failed, "_shards.failed");
        return true;
      case 2: {
        bool was_null;
        if (!r.ExpectArray("_shards.failures", &was_null)) return true;
        bool first = true;
        r.ReadArray([&] {
          // {"shard":0,"index":"dide","reason":{"type":..,"reason":..}}
          if (!first || r.Peek() != '{') {
            r.Skip();
            return;
          }
          first = false;
          r.ReadObject([&](std::string_view k) {
            if (k != "reason") return false;
            shards->FirstFailure.clear();
            r.ReadError(&shards->FirstFailure);
            return true;
          });
        });
        return true;
      }
      default:
        return false;
    }
  });
}

void ReadRes(JsonReader& r, ESRes* res, std::string* server_error, const Keep& keep) {
  if (!r.ExpectObject("the search response")) return;
  r.ReadObject([&](std::string_view key) {
    switch (Match(key, kResKeys)) {
      case 0:
        r.ReadText(&res->ScrollID, "_scroll_id");
        return true;
      case 1:
        r.ReadInt64(&res->Took, "took");
        return true;
      case 2:
        r.ReadBool(&res->TimedOut, "timed_out");
        return true;
      case 3:
        ReadHits(r, &res->Hits, keep);
        return true;
      case 4:
        ReadShards(r, &res->Shards);
        return true;
      default:
        if (server_error != nullptr && key == "error") {
          r.ReadError(server_error);
          return true;
        }
        return false;
    }
  });
}

void ReadMGetDoc(JsonReader& r, MGetDoc* d) {
  d->Doc.HasSource = false;
  if (!r.ExpectObject("docs[]")) return;
  r.ReadObject([&](std::string_view key) {
    if (key == "found") {
      r.ReadBool(&d->Found, "docs[].found");
      return true;
    }
    if (key == "error") {
      r.ReadError(&d->Error);
      return true;
    }
    return ReadHitMember(r, key, &d->Doc, Keep{});
  });
}

}  // namespace

platform::Status ReadMGet(std::string_view body, std::vector<MGetDoc>* docs) {
  JsonReader r(body);
  if (r.ExpectObject("the multi-get answer")) {
    r.ReadObject([&](std::string_view key) {
      if (key != "docs") return false;
      bool was_null;
      docs->clear();
      if (!r.ExpectArray("docs", &was_null)) return true;
      r.ReadArray([&] {
        docs->emplace_back();
        ReadMGetDoc(r, &docs->back());
      });
      return true;
    });
  }
  return r.Finish();
}

platform::Status ReadESRes(std::string_view body, ESRes* res, std::string* server_error,
                           const ReadOptions& options) {
  JsonReader r(body);
  ReadRes(r, res, server_error, Keep::Of(options));
  return r.Finish();
}

platform::Status ReadESRes(platform::ByteSource& source, ESRes* res, std::string* server_error,
                           const ReadOptions& options) {
  JsonReader r(source);
  ReadRes(r, res, server_error, Keep::Of(options));
  return r.Finish();
}

}  // namespace d2ad

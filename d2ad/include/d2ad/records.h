// The records that travel between programs and the index server.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace d2ad {

// One message as stored in the index. The JSON form writes the twelve keys in field order.
struct ESDoc {
  std::string Echo;       // "echo": the conference
  std::string Subg;       // "subg": the subject
  std::string To;         // "to": the addressee
  std::string Author;     // "author"
  std::string Message;    // "message": the body
  std::string Date;       // "date": never interpreted; the index sorts by it
  std::string MsgID;      // "msgid": the message id, and the document id it is stored under
  std::string Tags;       // "tags"
  std::string Repto;      // "repto": the id of the message this one answers; empty for a top post
  std::string Address;    // "address": the origin address
  std::string TopicID;    // "topicid": a UUID shared by a top post and its replies; empty if none
  std::string Misplaced;  // "misplaced": "yes" marks a message whose reply chain is broken

  // Members of a stored document beyond the twelve, as their raw JSON text joined by commas
  // (`"views":3,"flags":[1]`). Kept when a document is read so that writing it back loses
  // nothing; written after the twelve keys. Empty for documents that have no others.
  std::string Extra;

  // The twelve fields by their place in field order, for Odd.
  enum Field {
    kEcho, kSubg, kTo, kAuthor, kMessage, kDate, kMsgID, kTags, kRepto, kAddress, kTopicID,
    kMisplaced,
  };
  // The fields whose stored value is not text (a number, a boolean, an array, an object), as
  // bits 1 << Field: the field itself is then left empty. A document with such a field cannot be
  // written back through this record without changing its values.
  uint16_t Odd = 0;
  // The first such field and what it holds: "subg (a number)".
  std::string OddField;

  bool IsOdd(Field f) const { return (Odd >> f) & 1; }

  friend bool operator==(const ESDoc&, const ESDoc&) = default;
};

// One hit of a search response.
struct Hit {
  std::string Index;    // "_index"
  std::string Type;     // "_type"
  std::string ID;       // "_id": the document id in the index
  float Score = 0;      // "_score"; a null leaves it 0
  ESDoc Source;         // "_source"
  std::string Routing;  // "_routing": the routing the document was stored with; empty if none
  // "sort": the first of the hit's sort values when it is an integer (a date sort gives the
  // date in milliseconds since 1970); 0 when there is none.
  int64_t Sort = 0;
  // False when a hit read from an answer had no "_source" object (none, or null): Source is
  // then empty, not the document.
  bool HasSource = true;
  // "_seq_no" and "_primary_term": the version the document was read at, where the search asked
  // for them; -1 and 0 where it did not. A write guarded by them fails when another writer
  // changed or deleted the document since.
  int64_t SeqNo = -1;
  int64_t PrimaryTerm = 0;
  // Read with ReadOptions::keep_written, when the _source stood exactly in the JSON form that
  // AppendJSON writes: its bytes, as a view into the answer (valid while the answer's bytes
  // are), which AppendJSON(Source) would give again. Source then holds every field but Message,
  // which is left empty: the message is only in these bytes. Empty otherwise.
  std::string_view Written{};
  // Where the topic's value (its quotes included) stands in Written: [TopicFrom, TopicTo).
  size_t WrittenTopicFrom = 0, WrittenTopicTo = 0;
  // Read with ReadOptions::skim, when the _source was skimmed: its bytes as they stood, a view
  // into the answer like Written. Source then holds only the fields asked for; the bytes were
  // never checked to be the written form, and the document is not to be written back from this
  // hit. Empty otherwise.
  std::string_view Skimmed{};

  bool Versioned() const { return SeqNo >= 0 && PrimaryTerm > 0; }
};

// One document of a multi-get answer (_mget): a hit, which holds its _source and version when
// the server found it.
struct MGetDoc {
  Hit Doc;
  bool Found = false;  // "found"
  std::string Error;   // "error", as "type: reason": the server could not get the document
};

// The hits block of a search response.
struct Hits {
  int64_t Total = 0;      // "total" (a number, or the "value" of an object): how many match
  float MaxScore = 0;     // "max_score"
  std::vector<Hit> Hits;  // "hits", in the order the server sent them
};

// The shards block of a search response: how many shards answered.
struct Shards {
  int64_t Total = 0;         // "total"
  int64_t Failed = 0;        // "failed": shards whose hits are missing from the answer
  std::string FirstFailure;  // the reason of the first entry of "failures", as "type: reason"
};

// A search response.
struct ESRes {
  std::string ScrollID;   // "_scroll_id": the scroll cursor; empty when the server sent none
  int64_t Took = 0;       // "took"
  bool TimedOut = false;  // "timed_out"
  d2ad::Shards Shards;    // "_shards"
  d2ad::Hits Hits;        // "hits"
};

}  // namespace d2ad

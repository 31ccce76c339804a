// Where fetched documents wait for the write-back: a store of records, read back once in the
// order they were added. Two forms behind one interface: in memory, and a compressed spill file
// (spill_file.h) for archives larger than memory. The store holds bytes and hands them back in
// order: it decides nothing about threads and sends no request; where a record's document goes
// back and with which topic is the skeleton's and the write-back's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "d2ad/records.h"
#include "platform/status.h"

namespace threadlink {

struct FiledDoc;
struct Looked;

class DocumentStore {
 public:
  virtual ~DocumentStore() = default;
  // Appends one record. A store that cannot keep it fails, here or at the first ForEach.
  virtual platform::Status Append(std::string_view record) = 0;
  // Appends the record of doc (EncodeFiled), made in place where the store can.
  virtual platform::Status AppendFiled(const FiledDoc& doc);
  // Appends `records` records framed as a block holds them (each led by its length), taking the
  // text over where the store can.
  virtual platform::Status AppendBlock(std::string framed, uint64_t records);
  // Hands each record to on_record in the order appended; stops at the first error, its own or
  // on_record's. The view is valid only during the call. After the last Append.
  virtual platform::Status ForEach(
      const std::function<platform::Status(std::string_view)>& on_record) = 0;
  // As ForEach, but each record's view stays valid as long as the hold given with it is kept
  // (an empty hold: as long as the store), so that the record can be used after the call.
  using Hold = std::shared_ptr<const std::string>;
  virtual platform::Status ForEachHeld(
      const std::function<platform::Status(std::string_view, const Hold&)>& on_record);
  // As ForEachHeld, each record first looked at by look(record, number, &kept), number counting
  // the records from 0, which appends to kept what it keeps of it; on_kept then gets what was
  // kept, in the records' order. look may run on threads of the store's, several at once, while
  // on_kept runs on the calling thread: the looking of a store that reads on several threads
  // spreads over them.
  using Look = std::function<platform::Status(std::string_view record, uint64_t number,
                                              std::vector<Looked>* kept)>;
  virtual platform::Status ForEachLooked(
      const Look& look, const std::function<platform::Status(const Looked&, const Hold&)>& on_kept);
  virtual uint64_t records() const = 0;
};

// Records in memory, in blocks of about a mebibyte, so that no block is ever copied to grow.
class MemoryStore : public DocumentStore {
 public:
  platform::Status Append(std::string_view record) override;
  platform::Status AppendFiled(const FiledDoc& doc) override;
  platform::Status AppendBlock(std::string framed, uint64_t records) override;
  platform::Status ForEach(
      const std::function<platform::Status(std::string_view)>& on_record) override;
  platform::Status ForEachHeld(
      const std::function<platform::Status(std::string_view, const Hold&)>& on_record) override;
  uint64_t records() const override { return records_; }
  uint64_t bytes() const { return bytes_; }  // the records', framed

 private:
  static constexpr size_t kBlock = size_t{1} << 20;
  std::string& BlockFor(size_t bytes);
  std::vector<std::string> blocks_;  // each: records framed by their varint lengths
  uint64_t records_ = 0;
  uint64_t bytes_ = 0;
};

// A document as it waits in a store: where it goes back (its _id, its index when not the
// configured one, its routing) and its JSON form cut around the topic's value, so that the
// write-back puts any topic in without reading the document again.
struct FiledDoc {
  uint32_t node = 0;        // the message's node in the run's skeleton
  std::string_view id;      // the _id it goes back under
  std::string_view index;   // empty: the configured index
  std::string_view routing; // empty: none
  std::string_view head;    // the JSON form up to `"topicid":`, included
  std::string_view tail;    // the JSON form after the topic's value
  // The version it was read at (the hit's _seq_no and _primary_term), which guards its write;
  // -1 and 0 when the search gave none: the write is unguarded.
  int64_t seq_no = -1;
  int64_t primary_term = 0;
  // A document with fields that hold no text goes back by a partial update of its topic alone
  // (head and tail are then empty): its JSON form would change those fields.
  bool partial = false;
  // Read with only the fields the run decides on (a lean read): head and tail are empty, and the
  // whole document is fetched again before it is written (see completion.h).
  bool lean = false;
};

// A record looked at as the write-back does: its document, and the topic it goes back with.
struct Looked {
  FiledDoc doc;
  std::string_view topic;
};

// The record of a FiledDoc, appended to *out.
void EncodeFiled(std::string* out, const FiledDoc& doc);
// The size of that record.
size_t FiledSize(const FiledDoc& doc);
// The record framed by its length, appended to *out.
void AppendFramedFiled(std::string* out, const FiledDoc& doc);
// The same with room for its node (doc.node left out), at (*out)[*node_at], for SetFiledNode.
void AppendFramedFiledWithRoomForNode(std::string* out, const FiledDoc& doc, size_t* node_at);
void SetFiledNode(char* at, uint32_t node);
// Reads a record made by EncodeFiled; false when it is not one. The views point into record.
bool DecodeFiled(std::string_view record, FiledDoc* doc);

// Varint framing, shared by the stores.
void PutVarint(std::string* out, uint64_t v);
size_t VarintSize(uint64_t v);  // the bytes PutVarint writes for v
bool GetVarint(std::string_view* in, uint64_t* v);

// The JSON form of *d cut around its topic's value, into *json, which the head and tail of the
// result view; d's topic is cleared. The other members of the result are left empty.
FiledDoc CutAroundTopic(d2ad::ESDoc* d, std::string* json);
// The same for a hit whose source was kept in the written form: its bytes, cut (views into them).
FiledDoc CutAroundTopic(const d2ad::Hit& hit);

}  // namespace threadlink

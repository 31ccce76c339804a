// The run's working set, and the stages that fill it, propagate topics and write it back.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>

#include "elastic/conf.h"
#include "elastic/pages.h"
#include "processing/documents.h"
#include "processing/rules.h"
#include "processing/skeleton.h"
#include "processing/filing_watch.h"

namespace threadlink {

struct BulkOptions;
struct WriteResult;

// Every fetched message has a node in Messages (its id, parent and topic) and its document in
// Documents, as fetched, until the write-back gives each message id its latest document with
// the topic its node holds by then. The reports speak of three sets: Comments (fetched messages
// not yet handed a topic by the propagation), ToUpdate (every fetched message id: one document
// each is written back) and TopPosts (never filled).
struct Container {
  // Archives counted at more messages than this keep their documents in a spill file under
  // $TMPDIR (or /tmp) rather than in memory. Under -changes-only, whose records are only those
  // that may change, the records stay in memory: whole up to kWholeBytes, then (where the
  // engine numbers writes) lean, each fetched whole before it is written (see LeanPast), until
  // they pass kInMemoryBytes; a spill file only then (or past kWholeBytes where they cannot be
  // lean).
  static constexpr int64_t kInMemoryMessages = 50000;
  static constexpr uint64_t kWholeBytes = uint64_t{4} << 20;
  static constexpr uint64_t kInMemoryBytes = uint64_t{32} << 20;

  Skeleton Messages;
  std::unique_ptr<DocumentStore> Documents = std::make_unique<MemoryStore>();
  int64_t InMemoryMessages = kInMemoryMessages;
  size_t FreshTopics = 0;  // top posts given a fresh topic by the collection pass
  size_t HandedDown = 0;   // replies given their thread's topic by the propagation
  size_t Comments = 0;     // fetched messages in Comments
  size_t ToUpdate = 0;     // distinct fetched message ids to write back
  // Documents left as they stand: their msgid, repto or topicid holds no text (logged).
  size_t Left = 0;
  size_t LookedUp = 0;  // messages filed from lookups outside a window
  // Messages written back only when their topic changes, by node, with the topic they were
  // stored with: those looked up outside a window of dates (-since), and (ChangesOnly) those
  // filed with a topic that the rules may take from them.
  std::unordered_map<uint32_t, uint32_t> Outside;
  // Only the documents whose topic the run changes are written back (-changes-only): one filed
  // with a topic that it keeps has no record, one filed without a topic goes back only when it
  // is given one.
  bool ChangesOnly = false;
  // The hits being filed came from a lean read (Conf::Lean): a record keeps where its document
  // goes back, not the document, which is fetched whole before it is written.
  bool Lean = false;
  // The records filed from here on are lean as a lean read's are, for every hit read at a
  // version (-changes-only, once the records held pass kWholeBytes). Set by the filing; the
  // reading threads look at it page by page, so that a page prepared before it is set goes whole.
  std::atomic<bool> LeanPast{false};
  // Read as sliced scrolls, a message id met twice keeps the document a single date-ordered
  // scroll would end with: by node, the date sort value and slice of the document it holds.
  struct Order {
    int64_t sort = 0;
    int slice = 0;
  };
  std::vector<Order> Orders;  // filled only when the hits come from slices
  // The threading rules beyond reply links, when asked for (-ghosts, -subjects).
  std::unique_ptr<ThreadRules> Rules;
  // Told what is filed, when someone watches (the thread-health page of -report); not owned.
  FilingWatch* Watch = nullptr;

  std::string json;    // scratch for filing
};

// Whether node n is a message from outside the window whose topic stays as it was stored: it is not
// written back.
inline bool KeepsStoredTopic(const Container& con, uint32_t n) {
  auto o = con.Outside.find(n);
  return o != con.Outside.end() && o->second == con.Messages.at(n).topic;
}

// A new, empty working set whose documents wait in memory.
std::unique_ptr<Container> newContainer();

// The collection pass: counts the index, fetches every page from conf.From on, files each
// message, gives top posts without a topic a fresh one, propagates topics and reports the sizes
// of the sets. A failed page ends the process (Conf::GetDocs); so does a spill file that cannot
// be opened or written.
struct ReadResult {
  bool counted = true;   // false: the count failed, so nothing was read
  size_t unsourced = 0;  // hits without a _source, logged and left out
  size_t read = 0;       // hits the pages brought
  size_t looked_up = 0;  // messages from outside a window, filed from lookups (-since, -checkpoint)
  int64_t in_index = -1; // the count of the index
  size_t left = 0;       // documents left as they stand (Container::Left)
};
ReadResult reassignTopic(Conf& conf, Container& con);

// Files one fetched message as the collection pass does: its node takes the message's parent
// and topic (a top post without a topic gets a fresh one) and its document goes to the store
// with its _id, and its _index when it is not `index` (the configured one: the hit came through
// an alias), and its _routing, for the write-back. A later hit with the same message id takes
// the place of an earlier one. A hit without its _source is not filed: false. A store that
// cannot keep the document ends the process.
//
// From sliced scrolls (slice >= 0), a later hit takes the place of an earlier one only when its
// date sort value is greater, or equal and its slice's number is not lower: the document a
// single date-ordered scroll would end with, and for equal dates the one of the higher slice.
//
// A document whose fields do not all hold text (d2ad::ESDoc::Odd) is never written back whole:
// when only fields other than msgid, repto and topicid are odd, it takes part as any other and
// goes back by a partial update of its topic, when it has none; when one of those three is odd,
// it is left as it stands (an error line, counted in Left), its msgid and its topic, where they
// are text, still taking part so that replies under it reach their thread.
// A hit's record made ahead, its node to be filled in (see PrepareRecords): where, the place
// among the store's records it will have, and the hashes of its msgid, repto and topicid; for
// a top post without a topic, the fresh topic drawn for it (whose hash stands for the topicid's).
struct PreparedRecord {
  char* node;
  uint64_t seq;
  const uint32_t* hashes;
  std::string_view fresh;
};
bool fileHit(Container& con, d2ad::Hit& hit, std::string_view index = {}, int slice = -1,
             const PreparedRecord* prepared = nullptr);
inline bool fileHit(Container& con, d2ad::Hit&& hit, std::string_view index = {}, int slice = -1) {
  return fileHit(con, hit, index, slice);
}
// On a page's reading thread: when every hit of the page has its written form, the framed records
// fileHit would append for them, in bytes->prepared, each with room for its node at
// bytes->places[k]; otherwise both left empty. Each top post without a topic gets its fresh
// topic drawn there too (bytes->fresh). index is the run's configured index. A page made
// into records no longer needs the text of its answer, which is freed, the hits' views into it
// cleared: the filing of such a page reads only the records and the decoded fields.
// With changes_only, a hit filed with a topic that it keeps gets no record (its place is
// kNoPlace), as fileHit files it.
// Lean, every hit's record holds where its document goes back (FiledDoc::lean), and a page with
// a hit whose fields are not all text is filed one by one; with lean_versioned (Container::
// LeanPast), so does the record of every hit read at a version.
void PrepareRecords(std::string_view index, d2ad::ESRes* page, PageBytes* bytes,
                    bool changes_only = false, bool ghosts = false, bool lean = false,
                    bool lean_versioned = false);
inline constexpr size_t kNoPlace = static_cast<size_t>(-1);

// The topic of a top post without one that is left as it stands (never written back), derived
// from its message id: the same in every run.
std::string StandingTopic(std::string_view msgid);

// A fresh topic id: the third field of a new UUID's URN form. A random source that fails ends
// the process.
std::string FreshTopic();

// The JSON form of *d cut around its topic's value, into *json, which the head and tail of the
// result view; d's topic is cleared. The other members of the result are left empty.
FiledDoc CutAroundTopic(d2ad::ESDoc* d, std::string* json);
// The same for a hit whose source was kept in the written form: its bytes, cut (views into them).
FiledDoc CutAroundTopic(const d2ad::Hit& hit);

// Hands each reply in Comments the topic of the nearest message up its reply chain that has one
// (see propagate.cc), walking Comments in the order the ids were first seen.
void processComments(Container& con);

// processComments over the given message ids, in their order.
void processKeys(Container& con, const std::vector<std::string>& snapshot);

// Calls f for the document each fetched message id is written back with, in the order the
// documents were fetched, with the topic its node holds. Stops at f's first error, or the
// store's.
platform::Status ForEachToUpdate(Container& con,
                                 const std::function<platform::Status(const FiledDoc&,
                                                                      std::string_view topic)>& f);
// The same, each document's views valid as long as the hold given with it is kept (see
// DocumentStore::ForEachHeld), the topic's for the run.
platform::Status ForEachToUpdateHeld(
    Container& con, const std::function<platform::Status(const FiledDoc&, std::string_view topic,
                                                         const DocumentStore::Hold&)>& f);

// The same for the documents that `choose` keeps: it is given each one's node and topic, on the
// store's reading threads (several at once, the skeleton only read meanwhile), and may change the
// topic it goes with.
using ToUpdateChoice = std::function<bool(uint32_t node, std::string_view* topic)>;
platform::Status ForEachToUpdateHeld(
    Container& con, const ToUpdateChoice& choose,
    const std::function<platform::Status(const FiledDoc&, std::string_view topic,
                                         const DocumentStore::Hold&)>& f);

// Writes every document of ToUpdate back in bulk batches of at most 4999 entries, then sends the
// closing batch, which may be empty. Failed batches and failed entries are logged and counted.
WriteResult UpdateDocs(Conf& conf, Container& con);
WriteResult UpdateDocs(Conf& conf, Container& con, const BulkOptions& options);

}  // namespace threadlink

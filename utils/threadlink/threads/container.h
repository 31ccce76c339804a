// The run's working set: a node for every fetched message in the skeleton (its id, parent and
// topic) and its document in the store, until the write-back. The filing fills it
// (filing/collect.h), the propagation hands topics down its chains (threads/propagate.h), the
// write-back reads it (writeback/write_back.h). It holds no request of its own: what it keeps is
// decided by the callers, and it changes only on the thread that files, except where a field
// says otherwise.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>

#include "elastic/conf.h"
#include "elastic/pages.h"
#include "store/documents.h"
#include "threads/rules.h"
#include "threads/skeleton.h"
#include "threads/filing_watch.h"

namespace threadlink {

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

// A fresh topic id: the third field of a new UUID's URN form. A random source that fails ends
// the process.
std::string FreshTopic();

// Whether the latest document of fetched node n goes back (`partial`: by a partial update of its
// topic): not one filed without a record, nor one from Outside whose topic stays, nor a partial
// update or (ChangesOnly) a document filed without a topic that would get none.
bool GoesBack(const Container& con, uint32_t n, bool partial);

// Whether a document filed with `topic` needs its record for the write-back: always, unless only
// changes are written and it holds a topic that stays. Only a topic that may be a placeholder's
// (derived from an id, which a late parent takes from it, with ghosts) can change.
bool NeedsRecord(std::string_view topic, bool changes_only, bool ghosts);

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

}  // namespace threadlink

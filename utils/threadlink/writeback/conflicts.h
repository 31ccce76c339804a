// Documents that another writer changed or deleted after the run read them. Their entries are
// guarded by the version they were read at, so the server refuses them (409, a version
// conflict) rather than undo the change; they are then read again, their topics decided again
// from what they now hold, and written again under their new version.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "elastic/conf.h"
#include "threads/container.h"

namespace threadlink {

// Where a refused entry's document lives: enough to read it again.
struct ConflictKey {
  uint32_t node = 0;    // the message's node in the run's skeleton
  std::string id;       // its _id
  std::string index;    // empty: the configured index
  std::string routing;  // empty: none
};

// The refused entries of the batches in flight, gathered from the workers.
class ConflictSink {
 public:
  void Add(ConflictKey key);
  // The keys gathered since the last call.
  std::vector<ConflictKey> Take();

 private:
  std::mutex mu_;
  std::vector<ConflictKey> keys_;
};

// One multi-get request for the documents of keys[from, from + count), each on the index it
// came from and with its routing: the answer's documents in *docs, in the keys' order. Fails
// when the request fails, is refused or cannot be read.
platform::Status MultiGet(Conf& conf, const std::vector<ConflictKey>& keys, size_t from,
                          size_t count, std::vector<d2ad::MGetDoc>* docs);

// The topic a run would give a document as it now stands, the rest of the archive as the run
// read it: its own topic when it has one; for a top post, the one the run gave the message (a
// fresh one when it had none); for a reply, its parent's as the run decided it, when the parent
// holds one and lies fewer than the limit of links above; otherwise none.
std::string DecideAgain(Container& con, uint32_t node, const d2ad::ESDoc& now);

// What reading again found.
struct ReadAgainResult {
  size_t deleted = 0;    // deleted meanwhile: not found
  size_t failed = 0;     // could not be read again, or now left as they stand (logged)
  size_t unchanged = 0;  // now holding fields that are not text, and a topic that stays
  // By node: those that could not be read again or are now left as they stand, and those of the
  // unchanged that hold a topic, with it.
  std::vector<uint32_t> failed_nodes;
  std::vector<std::pair<uint32_t, std::string>> standing;
};

// Reads the documents of keys again, in batches of multi-get requests on the index each came
// from and with its routing, and hands on_doc each one that still stands, with its new version
// and the topic DecideAgain gives it. One that now holds fields that are not text goes by a
// partial update of its topic, or not at all when its topic stays; one whose msgid, repto or
// topicid now holds no text is left as it stands. The views of the FiledDoc are valid only
// during the call. Held to a rate (conf.Rate), each request waits for its documents' share of
// the budget; once `stop` says so during such a wait, the documents not read yet count as failed.
ReadAgainResult ReadAgain(Conf& conf, Container& con, const std::vector<ConflictKey>& keys,
                          const std::function<void(const FiledDoc&, std::string_view topic)>& on_doc,
                          const std::function<bool()>& stop = {});

}  // namespace threadlink

// A lean read (Conf::Lean) brings of each message only what decides its thread, so the few
// documents a run writes are fetched whole just before they are written. A document fetched
// again is written only as the run read it: one that another writer changed meanwhile is met as a
// version conflict (read again, decided again), one deleted meanwhile stays deleted.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "elastic/conf.h"
#include "writeback/conflicts.h"
#include "store/documents.h"

namespace threadlink {

// What became of a lean document fetched whole.
enum class WholeFetch {
  kWhole,    // as read: written whole, its views into Completion::texts
  kPartial,  // as read, with fields that hold no text: written by a partial update of its topic
  kStays,    // as read, with fields that hold no text and a topic: nothing to write
  kChanged,  // another writer changed it since it was read: met as a version conflict
  kDeleted,  // deleted since it was read: met so too (reading it again finds it gone)
  kFailed,   // could not be fetched (logged)
};

struct Completion {
  std::vector<WholeFetch> outcome;  // by document, in the order given
  // What the whole documents' head and tail point into (a deque: its strings never move).
  std::deque<std::string> texts;
};

// Fetches whole, in multi-get requests of at most 1000, each of *docs that is lean, filling in
// its head and tail (or making it partial) where it stands as read; a document not lean is left
// kWhole. Held to a rate (conf.Rate), each request waits for its share; once `stop` says so, what
// is not fetched yet is kFailed.
Completion FetchWhole(Conf& conf, std::vector<FiledDoc*>& docs, const std::function<bool()>& stop = {});

}  // namespace threadlink

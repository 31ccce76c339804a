// The run's working set, and the stages that fill it, propagate topics and write it back.
#pragma once

#include "elastic/conf.h"
#include "processing/hashmap.h"

namespace threadlink {

struct BulkOptions;
struct WriteResult;

struct Container {
  HashMap TopPosts;  // reported; nothing is filed here
  HashMap Comments;  // every fetched message under its message id, less replies given a topic
  HashMap ToUpdate;  // what is written back, one document per fetched message id
  HashMap Thread;    // the messages of the reply chain being resolved
  size_t FreshTopics = 0;  // top posts given a fresh topic by the collection pass
  size_t HandedDown = 0;   // replies given their thread's topic by the propagation
};

// A new working set with four empty maps.
std::unique_ptr<Container> newContainer();

// The collection pass: counts the index, fetches every page from conf.From on, files each
// message, gives top posts without a topic a fresh one, propagates topics and reports the map
// sizes. A failed page ends the process (Conf::GetDocs).
struct ReadResult {
  bool counted = true;   // false: the count failed, so nothing was read
  size_t unsourced = 0;  // hits without a _source, logged and left out
};
ReadResult reassignTopic(Conf& conf, Container& con);

// Files one fetched message as the collection pass does: a message with a parent or a topic goes
// into Comments and ToUpdate as fetched; a top post without a topic gets a fresh topic and goes
// into Comments only. The message's _id, and its _index when it is not `index` (the configured
// one: the hit came through an alias), and its _routing are kept for the write-back. A hit
// without its _source is not filed: false.
bool fileHit(Container& con, d2ad::Hit hit, std::string_view index = {});

// Files every message of Comments in ToUpdate, handing each reply the topic of the nearest
// message up its reply chain that has one (see propagate.cc).
void processComments(Container& con);

// processComments over a snapshot of the keys of Comments, walked in its order. The walk goes by
// keys rather than by documents so that a reply given its topic can be changed in place.
void processKeys(Container& con, const std::vector<std::string>& snapshot);

// Writes every document of ToUpdate back in bulk batches of at most 4999 entries, then sends the
// closing batch, which may be empty. Failed batches and failed entries are logged and counted.
WriteResult UpdateDocs(Conf& conf, Container& con);
WriteResult UpdateDocs(Conf& conf, Container& con, const BulkOptions& options);

}  // namespace threadlink

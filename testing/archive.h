// Sample message archives: a seeded generator, a loader into an index, and a reader that takes an
// index's documents back.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "d2ad/records.h"
#include "platform/http.h"
#include "platform/status.h"

namespace test_support {

// A deterministic archive of n messages in ascending-ish date order: conferences, top posts
// (some with a topic already), reply trees from 1 to 30 deep with a long tail, replies whose
// parent is missing, a few duplicate message ids, ids with spaces, slashes, colons and quotation
// marks, Cyrillic and other non-ASCII text, and bodies from 0.1 to 8 KB.
std::vector<d2ad::ESDoc> GenerateArchive(size_t n, uint64_t seed);

// The same archive, message by message, for archives too large to hold: GenerateArchive(n, seed)
// is the first n messages of ArchiveGenerator(seed). It keeps the message ids it has given (for
// the duplicates) and the threads that replies may still join, not the messages.
class ArchiveGenerator {
 public:
  explicit ArchiveGenerator(uint64_t seed);
  ~ArchiveGenerator();
  d2ad::ESDoc Next();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Creates the index (date mapped as a date, msgid as text with a keyword sub-field; `shards`
// primary shards with `replicas` replicas each) and stores every message under its message id
// with bulk requests, then refreshes the index.
platform::Status LoadArchive(platform::http::Client& client, const std::string& host,
                             const std::string& index, const std::vector<d2ad::ESDoc>& docs,
                             int shards = 1, int replicas = 0);

// Every document of the index by _id, read with a scrolled search.
platform::Result<std::map<std::string, d2ad::ESDoc>> ReadIndex(platform::http::Client& client,
                                                               const std::string& host,
                                                               const std::string& index);

// The thread statistics of a set of documents.
struct Summary {
  size_t messages = 0, top_posts = 0, replies = 0, replies_with_topic = 0, top_posts_with_topic = 0,
         broken_chains = 0;  // replies whose chain meets a message that is not there, or loops
};
Summary Summarise(const std::map<std::string, d2ad::ESDoc>& docs);

}  // namespace test_support

// A mutex-guarded map from message id to a fetched message.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "d2ad/records.h"

namespace threadlink {

// A fetched message: its document and the _id it was read under.
struct Message {
  d2ad::ESDoc Doc;
  std::string ID;  // the _id, when it is not the message id (empty otherwise)
};

// Messages are shared read-only between maps, so a message held in two maps costs one copy; to
// change one, copy it and put the copy back.
using DocRef = std::shared_ptr<const Message>;

class HashMap {
 public:
  HashMap() = default;
  HashMap(const HashMap&) = delete;
  HashMap& operator=(const HashMap&) = delete;

  // Stores doc under key, replacing what was there.
  void Put(const std::string& key, DocRef doc);
  // The message under key and true; an empty message and false when there is none.
  std::pair<DocRef, bool> Get(const std::string& key) const;
  // Deletes the entry under key, if any.
  void Remove(const std::string& key);
  // Deletes every entry.
  void Clear();
  // A snapshot of the messages, in no particular order.
  std::vector<DocRef> Values() const;
  // The number of entries, read without the mutex.
  size_t Size() const { return Map.size(); }

  // The entries, for a walk that needs no lock (nothing changes the map meanwhile).
  std::unordered_map<std::string, DocRef> Map;

 private:
  mutable std::mutex mux_;
};

}  // namespace threadlink

// A mutex-guarded map from message id to a fetched message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "d2ad/records.h"

namespace threadlink {

// A fetched message: its document and the _id it was read under.
struct Message {
  d2ad::ESDoc Doc;
  std::string ID;     // the _id, when it is not the message id (empty otherwise)
  std::string Index;    // the _index, when it is not the configured index (empty otherwise)
  std::string Routing;  // the _routing it was stored with (empty when none)
};

// Messages are shared read-only between maps, so a message held in two maps costs one copy; to
// change one, copy it and put the copy back.
using DocRef = std::shared_ptr<const Message>;

// Open addressing with linear probing. An entry whose key is its message's id (the usual case)
// keeps no copy of the key: it reads it from the message, which no holder changes.
class HashMap {
 public:
  HashMap() = default;
  HashMap(const HashMap&) = delete;
  HashMap& operator=(const HashMap&) = delete;

  // Stores doc under key, replacing what was there.
  void Put(std::string_view key, DocRef doc);
  // The message under key and true; an empty message and false when there is none.
  std::pair<DocRef, bool> Get(std::string_view key) const;
  // Deletes the entry under key, if any.
  void Remove(std::string_view key);
  // Deletes every entry.
  void Clear();
  // A snapshot of the messages, in no particular order.
  std::vector<DocRef> Values() const;
  // The number of entries, read without the mutex.
  size_t Size() const { return size_; }

  // Calls f(key, doc) for every entry, in no particular order, without the lock: for walks
  // during which nothing changes the map.
  template <typename F>
  void ForEach(F&& f) const {
    for (const Slot& s : slots_)
      if (s.hash != 0) f(KeyOf(s), s.doc);
  }

 private:
  struct Slot {
    uint64_t hash = 0;  // 0: empty
    DocRef doc;
    std::unique_ptr<std::string> key;  // only when the key is not doc's message id
  };

  static uint64_t HashOf(std::string_view key);
  static std::string_view KeyOf(const Slot& s) {
    return s.key ? std::string_view(*s.key) : std::string_view(s.doc->Doc.MsgID);
  }
  // The slot holding key, or the empty slot where it would go.
  size_t Find(std::string_view key, uint64_t hash) const;
  void Grow();

  std::vector<Slot> slots_;  // a power of two in size, or empty
  size_t size_ = 0;
  mutable std::mutex mux_;
};

}  // namespace threadlink

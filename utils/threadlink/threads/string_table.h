// Interned strings with dense ids: each distinct string is kept once, in large blocks, and found
// again through an open-addressing index of their hashes and ids, and the list, by id, of where
// each one's text begins.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/prefetch.h"

namespace threadlink {

class StringTable {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  StringTable() = default;
  StringTable(const StringTable&) = delete;
  StringTable& operator=(const StringTable&) = delete;

  // The id of s, given the next free one (size() before the call) when s is new.
  uint32_t Intern(std::string_view s) { return Intern(s, HashOf(s)); }
  // The same, with the hash of s worked out ahead (HashOf), on whatever thread.
  uint32_t Intern(std::string_view s, uint32_t hash);
  static uint32_t HashOf(std::string_view s);
  // Brings the slot where a string of this hash is first looked for into the cache: a caller
  // that knows the strings to come asks for it a few strings ahead.
  void Prefetch(uint32_t hash) const {
    if (!slots_.empty()) platform::Prefetch(slots_.data() + (hash & (slots_.size() - 1)));
  }
  // Brings where the string of this hash begins, if the table holds one, into the cache: asked
  // for after Prefetch(hash) has brought its slot.
  void PrefetchStart(uint32_t hash) const {
    if (const Slot* slot = SlotAhead(hash)) platform::Prefetch(starts_.data() + (slot->id1 - 1));
  }
  // Brings the text of the string of this hash, if the table holds one, into the cache: asked
  // for after PrefetchStart(hash) has brought where it begins, and before the string is
  // interned.
  void PrefetchText(uint32_t hash) const {
    if (const Slot* slot = SlotAhead(hash)) platform::Prefetch(starts_[slot->id1 - 1]);
  }
  // Room for n strings in all, made at once instead of by doubling as they come; the list of
  // where they begin has room for WithParents(n).
  void Reserve(size_t n);
  // n and an eighth more: room that costs only address space until it is used, for the ids that
  // a run meets beyond the messages it counted (the parents replies name that were not read).
  static size_t WithParents(size_t n) { return n + n / 8; }
  // The id of s, or kNone when it was never interned.
  uint32_t Find(std::string_view s) const;
  // The string of an id below size(); valid for the table's lifetime.
  std::string_view Get(uint32_t id) const;
  uint32_t size() const { return static_cast<uint32_t>(starts_.size()); }
  // The bytes the table holds, its blocks and its index together.
  size_t memory() const;

 private:
  static constexpr size_t kBlock = size_t{1} << 20;

  // A string's place in the index: its hash and its id plus one (0: an empty slot). Telling it
  // from another string of the same hash reads where its text begins from starts_.
  struct Slot {
    uint32_t hash = 0;
    uint32_t id1 = 0;
  };
  // The first of the slots a string of this hash is looked for in that holds that hash, among
  // the few first ones; nullptr when none does (or the table is empty).
  const Slot* SlotAhead(uint32_t hash) const {
    if (slots_.empty()) return nullptr;
    const size_t mask = slots_.size() - 1;
    const Slot* const slots = slots_.data();
    size_t i = hash & mask;
    for (int k = 0; k < 4 && slots[i].id1 != 0; ++k, i = (i + 1) & mask) {
      if (slots[i].hash == hash) return slots + i;
    }
    return nullptr;
  }
  static std::string_view TextAt(const char* start);
  // The slot holding s, or the empty one where it would go.
  size_t SlotOf(std::string_view s, uint32_t hash) const;
  void Grow() { Rehash(slots_.empty() ? 1024 : slots_.size() * 2); }
  void Rehash(size_t slots);
  const char* Store(std::string_view s);

  // Each string is its length (a varint) followed by its bytes, in blocks of kBlock bytes; a
  // string too long for a block gets one of its own.
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t used_ = kBlock;  // bytes used in the last block; kBlock: no room, start a new one
  size_t block_bytes_ = 0;
  std::vector<const char*> starts_;  // by id: where its length begins
  std::vector<Slot> slots_;
};

}  // namespace threadlink

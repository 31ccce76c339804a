/*
 * Finds strings by linear probing on a 32-bit hash and appends new ones to blocks whose memory
 * does not move, so ids and views outlast a rebuilt index. Intern makes room, probes through
 * SlotOf, and for a new string calls Store, records its start and fills the slot. Find hashes with
 * HashOf, so a hash passed to Intern must come from there too, or the string would not be found
 * again.
 */
#include "threads/string_table.h"

#include <cstring>
#include <functional>

#include "store/documents.h"

namespace threadlink {

uint32_t StringTable::HashOf(std::string_view s) {
  const uint64_t h = std::hash<std::string_view>{}(s);
  return static_cast<uint32_t>(h ^ (h >> 32));
}

std::string_view StringTable::Get(uint32_t id) const { return TextAt(starts_[id]); }

std::string_view StringTable::TextAt(const char* start) {
  const auto* p = reinterpret_cast<const unsigned char*>(start);
  size_t len = 0;
  for (int shift = 0;; shift += 7) {
    const unsigned char b = *p++;
    len |= static_cast<size_t>(b & 0x7F) << shift;
    if (b < 0x80) break;
  }
  return std::string_view(reinterpret_cast<const char*>(p), len);
}

size_t StringTable::SlotOf(std::string_view s, uint32_t hash) const {
  const size_t mask = slots_.size() - 1;
  // Ends because at least a quarter of the slots stay empty. The mask needs a slot count that is a
  // power of two, and not zero.
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.id1 == 0) return i;
    if (slot.hash == hash && TextAt(starts_[slot.id1 - 1]) == s) return i;
  }
}

void StringTable::Reserve(size_t n) {
  // For n = 1000, 1024 slots fall short (3072 < 4000), so 2048 are made.
  size_t slots = 1024;
  while (slots * 3 < n * 4) slots *= 2;  // at most three quarters full
  if (slots > slots_.size()) Rehash(slots);
  starts_.reserve(WithParents(n));
}

void StringTable::Rehash(size_t slots) {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(slots, Slot{});
  const size_t mask = slots_.size() - 1;
  // The entries are distinct already, so stored hashes suffice and no text is read.
  for (const Slot& slot : old) {
    if (slot.id1 == 0) continue;
    size_t i = slot.hash & mask;
    while (slots_[i].id1 != 0) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

const char* StringTable::Store(std::string_view s) {
  const size_t need = VarintSize(s.size()) + s.size();
  char* at;
  // The limit is 131072 bytes, so closing a shared block early leaves less than that unused.
  if (need > kBlock / 8) {
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(need));
    block_bytes_ += need;
    at = blocks_.back().get();
    // The shared block stays the last one to fill: swap the long string's block before it.
    if (blocks_.size() >= 2 && used_ < kBlock) std::swap(blocks_[blocks_.size() - 1], blocks_[blocks_.size() - 2]);
  } else {
    if (kBlock - used_ < need) {
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlock));
      block_bytes_ += kBlock;
      used_ = 0;
    }
    at = blocks_.back().get() + used_;
    used_ += need;
  }
  char* p = at;
  size_t v = s.size();
  // Seven bits go out at a time, lowest first: length 300 becomes the bytes AC 02, which TextAt
  // reads as 44 + 2 * 128.
  for (; v >= 0x80; v >>= 7) *p++ = static_cast<char>(v | 0x80);
  *p++ = static_cast<char>(v);
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  return at;
}

uint32_t StringTable::Intern(std::string_view s, uint32_t hash) {
  // Growing has to come before SlotOf, since a rehash would make the slot index stale. An empty
  // table grows here to its first 1024 slots.
  if ((starts_.size() + 1) * 4 > slots_.size() * 3) Grow();  // at most three quarters full
  const size_t i = SlotOf(s, hash);
  if (slots_[i].id1 != 0) return slots_[i].id1 - 1;
  const auto id = static_cast<uint32_t>(starts_.size());
  starts_.push_back(Store(s));
  slots_[i] = Slot{hash, id + 1};
  return id;
}

uint32_t StringTable::Find(std::string_view s) const {
  // With no slots there is nothing for SlotOf to probe.
  if (slots_.empty()) return kNone;
  const Slot& slot = slots_[SlotOf(s, HashOf(s))];
  return slot.id1 == 0 ? kNone : slot.id1 - 1;
}

size_t StringTable::memory() const {
  return block_bytes_ + starts_.capacity() * sizeof(const char*) + slots_.capacity() * sizeof(Slot);
}

}  // namespace threadlink

/*
 * Gives each distinct string a small number and stores its bytes once. Intern probes slots_ for
 * the string by hash and, when it is new, has Store copy it into a block and records the address
 * in starts_, whose index is the id; Get reads it back from there. The stored bytes are never
 * moved, so those addresses stay good while slots_ and starts_ grow.
 */
#include "processing/string_table.h"

#include <cstring>
#include <functional>

#include "processing/documents.h"

namespace threadlink {

uint32_t StringTable::HashOf(std::string_view s) {
  const uint64_t h = std::hash<std::string_view>{}(s);
  return static_cast<uint32_t>(h ^ (h >> 32));
}

std::string_view StringTable::Get(uint32_t id) const {
  const auto* p = reinterpret_cast<const unsigned char*>(starts_[id]);
  size_t len = 0;
  for (int shift = 0;; shift += 7) {
    const unsigned char b = *p++;
    len |= static_cast<size_t>(b & 0x7F) << shift;
    if (b < 0x80) break;
  }
  return std::string_view(reinterpret_cast<const char*>(p), len);
}

size_t StringTable::Slot(std::string_view s, uint32_t hash) const {
  const size_t mask = slots_.size() - 1;
  // Ends at the string or at an empty slot; Intern keeps at least a quarter of the slots empty, so
  // there is one to meet.
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const uint64_t slot = slots_[i];
    if (slot == 0) return i;
    if (static_cast<uint32_t>(slot >> 32) == hash &&
        Get(static_cast<uint32_t>(slot) - 1) == s) {
      return i;
    }
  }
}

void StringTable::Grow() {
  std::vector<uint64_t> old = std::move(slots_);
  slots_.assign(old.empty() ? 1024 : old.size() * 2, 0);
  const size_t mask = slots_.size() - 1;
  for (uint64_t slot : old) {
    if (slot == 0) continue;
    size_t i = (slot >> 32) & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

const char* StringTable::Store(std::string_view s) {
  const size_t need = VarintSize(s.size()) + s.size();
  char* at;
  // A long string gets a block of its own, so that moving on to a new shared block wastes less
  // than an eighth of one.
  if (need > kBlock / 8) {
    blocks_.push_back(std::make_unique<char[]>(need));
    block_bytes_ += need;
    at = blocks_.back().get();
    // The shared block stays the last one to fill: swap the long string's block before it.
    if (blocks_.size() >= 2 && used_ < kBlock) std::swap(blocks_[blocks_.size() - 1], blocks_[blocks_.size() - 2]);
  } else {
    if (kBlock - used_ < need) {
      blocks_.push_back(std::make_unique<char[]>(kBlock));
      block_bytes_ += kBlock;
      used_ = 0;
    }
    at = blocks_.back().get() + used_;
    used_ += need;
  }
  char* p = at;
  size_t v = s.size();
  // Seven bits a byte, low ones first, the high bit set on all but the last: a length of 300
  // becomes AC 02.
  for (; v >= 0x80; v >>= 7) *p++ = static_cast<char>(v | 0x80);
  *p++ = static_cast<char>(v);
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  return at;
}

uint32_t StringTable::Intern(std::string_view s, uint32_t hash) {
  // Growing comes before Slot because it moves the entries; with 1024 slots, the 769th string
  // causes it.
  if ((starts_.size() + 1) * 4 > slots_.size() * 3) Grow();  // at most three quarters full
  const size_t i = Slot(s, hash);
  if (slots_[i] != 0) return static_cast<uint32_t>(slots_[i]) - 1;
  const auto id = static_cast<uint32_t>(starts_.size());
  starts_.push_back(Store(s));
  // Adding 1 keeps a used slot from being 0, even for hash 0 and id 0.
  slots_[i] = static_cast<uint64_t>(hash) << 32 | (static_cast<uint64_t>(id) + 1);
  return id;
}

uint32_t StringTable::Find(std::string_view s) const {
  if (slots_.empty()) return kNone;
  const uint64_t slot = slots_[Slot(s, HashOf(s))];
  return slot == 0 ? kNone : static_cast<uint32_t>(slot) - 1;
}

size_t StringTable::memory() const {
  return block_bytes_ + starts_.capacity() * sizeof(const char*) + slots_.capacity() * sizeof(uint64_t);
}

}  // namespace threadlink

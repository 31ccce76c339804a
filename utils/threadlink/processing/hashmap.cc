#include "processing/hashmap.h"

#include <functional>

namespace threadlink {

uint64_t HashMap::HashOf(std::string_view key) {
  return std::hash<std::string_view>{}(key) | 1;  // never 0, which marks an empty slot
}

size_t HashMap::Find(std::string_view key, uint64_t hash) const {
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.hash == 0 || (s.hash == hash && KeyOf(s) == key)) return i;
  }
}

void HashMap::Grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_ = std::vector<Slot>(old.empty() ? 16 : old.size() * 2);
  const size_t mask = slots_.size() - 1;
  for (Slot& s : old) {
    if (s.hash == 0) continue;
    size_t i = s.hash & mask;
    while (slots_[i].hash != 0) i = (i + 1) & mask;
    slots_[i] = std::move(s);
  }
}

void HashMap::Put(std::string_view key, DocRef doc) {
  std::lock_guard<std::mutex> lock(mux_);
  if ((size_ + 1) * 4 > slots_.size() * 3) Grow();  // at most three quarters full
  const uint64_t hash = HashOf(key);
  Slot& s = slots_[Find(key, hash)];
  if (s.hash == 0) ++size_;
  s.hash = hash;
  if (doc != nullptr && doc->Doc.MsgID == key) {
    s.key.reset();
  } else if (!s.key || *s.key != key) {
    s.key = std::make_unique<std::string>(key);
  }
  s.doc = std::move(doc);
}

std::pair<DocRef, bool> HashMap::Get(std::string_view key) const {
  static const DocRef kEmpty = std::make_shared<const Message>();
  std::lock_guard<std::mutex> lock(mux_);
  if (size_ == 0) return {kEmpty, false};
  const Slot& s = slots_[Find(key, HashOf(key))];
  if (s.hash == 0) return {kEmpty, false};
  return {s.doc, true};
}

void HashMap::Remove(std::string_view key) {
  std::lock_guard<std::mutex> lock(mux_);
  if (size_ == 0) return;
  const size_t mask = slots_.size() - 1;
  size_t hole = Find(key, HashOf(key));
  if (slots_[hole].hash == 0) return;
  slots_[hole] = Slot{};
  --size_;
  // Close the hole: move back each later entry of the run whose home is not between the hole
  // and it, so that every entry stays reachable from its home without a gap.
  for (size_t i = (hole + 1) & mask; slots_[i].hash != 0; i = (i + 1) & mask) {
    const size_t home = slots_[i].hash & mask;
    const bool reachable = hole <= i ? (hole < home && home <= i) : (hole < home || home <= i);
    if (reachable) continue;
    slots_[hole] = std::move(slots_[i]);
    slots_[i] = Slot{};
    hole = i;
  }
}

void HashMap::Clear() {
  std::lock_guard<std::mutex> lock(mux_);
  slots_.clear();
  size_ = 0;
}

std::vector<DocRef> HashMap::Values() const {
  std::lock_guard<std::mutex> lock(mux_);
  std::vector<DocRef> out;
  out.reserve(size_);
  for (const Slot& s : slots_)
    if (s.hash != 0) out.push_back(s.doc);
  return out;
}

}  // namespace threadlink

#include "processing/hashmap.h"

namespace threadlink {

void HashMap::Put(const std::string& key, DocRef doc) {
  std::lock_guard<std::mutex> lock(mux_);
  Map.insert_or_assign(key, std::move(doc));
}

std::pair<DocRef, bool> HashMap::Get(const std::string& key) const {
  static const DocRef kEmpty = std::make_shared<const Message>();
  std::lock_guard<std::mutex> lock(mux_);
  auto it = Map.find(key);
  if (it == Map.end()) return {kEmpty, false};
  return {it->second, true};
}

void HashMap::Remove(const std::string& key) {
  std::lock_guard<std::mutex> lock(mux_);
  Map.erase(key);
}

void HashMap::Clear() {
  std::lock_guard<std::mutex> lock(mux_);
  Map.clear();
}

std::vector<DocRef> HashMap::Values() const {
  std::lock_guard<std::mutex> lock(mux_);
  std::vector<DocRef> out;
  out.reserve(Map.size());
  for (const auto& [key, doc] : Map) out.push_back(doc);
  return out;
}

}  // namespace threadlink

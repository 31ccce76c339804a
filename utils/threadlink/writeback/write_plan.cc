#include "writeback/write_plan.h"

#include "threads/container.h"

namespace threadlink {

WritePlan::WritePlan(const Container& con) : sk_(con.Messages) {
  const Skeleton& sk = sk_;
  holder_.assign(sk.topics(), Skeleton::kNone);
  for (uint32_t n = 0; n < sk.size(); ++n) {
    const Skeleton::Node& node = sk.at(n);
    // One never written back holds a topic derived from its id, which needs no order.
    if (node.fetched() && node.record != Skeleton::kNotWritten && (node.flags & Skeleton::kFresh) &&
        node.topic != Skeleton::kNoTopic) {
      holder_[node.topic] = n;
    }
  }
  // What the write-back will send, as ForEachToUpdate chooses it.
  for (uint32_t n = 0; n < sk.size(); ++n) {
    const Skeleton::Node& node = sk.at(n);
    if (!GoesBack(con, n, node.flags & Skeleton::kPartial)) continue;
    ++documents_;
    if (RoundOf(n) == Round::kSecond) ++waiting_;
  }
}

void WritePlan::Moved(uint32_t holder, std::string topic) {
  if (!Holds(holder)) return;
  const uint32_t t = sk_.at(holder).topic;
  if (sk_.Topic(t) == topic) {
    moved_.erase(t);
  } else {
    moved_[t] = std::move(topic);
  }
}

void WritePlan::Failed(uint32_t node) {
  if (Holds(node)) failed_.insert(sk_.at(node).topic);
}

std::optional<std::string_view> WritePlan::TopicFor(uint32_t t) const {
  // A holder decided again may have joined another drawn topic: its own follows that one.
  for (size_t hops = 0;; ++hops) {
    if (t >= holder_.size() || holder_[t] == Skeleton::kNone) return sk_.Topic(t);
    if (failed_.count(t) != 0) return std::nullopt;
    const auto m = moved_.find(t);
    if (m == moved_.end()) return sk_.Topic(t);
    const uint32_t next = sk_.FindTopic(m->second);
    if (next == Skeleton::kNone || next >= holder_.size() || holder_[next] == Skeleton::kNone ||
        hops > moved_.size()) {
      return std::string_view(m->second);
    }
    t = next;
  }
}

}  // namespace threadlink

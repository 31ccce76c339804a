// The order of the write-back, so that a run cut short at any moment leaves no thread split.
//
// A topic drawn in this run (the fresh topic of a top post, or of a loop's top) exists nowhere in
// the index until its holder, the message it was drawn for, is written. A message that takes it
// and lands first would keep it while the next run draws another topic for the holder: the
// thread would split for good. So the documents go in two rounds: first the holders of drawn
// topics and every document whose topic does not depend on this run's draws; then, once each
// holder's write is settled (its conflicts read again and decided again), the documents that take
// a drawn topic, with the topic their holder was confirmed with, or not at all when the holder's
// write failed for good (the next run then gives the whole thread one topic). Every other topic
// is already in the index or derived from message ids the same way in every run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "threads/skeleton.h"

namespace threadlink {

struct Container;

class WritePlan {
 public:
  enum class Round { kFirst, kSecond };

  // The plan for the skeleton as the propagation left it: a node flagged kFresh holds the topic
  // drawn for it.
  explicit WritePlan(const Container& con);

  // The round in which the latest document of node n goes.
  Round RoundOf(uint32_t n) const {
    return Waits(n, sk_.at(n).topic) ? Round::kSecond : Round::kFirst;
  }
  // Whether topic t was drawn in this run for a node other than n: a write of n with it waits.
  bool Waits(uint32_t n, uint32_t t) const {
    return t < holder_.size() && holder_[t] != Skeleton::kNone && holder_[t] != n;
  }
  // Whether node n holds the topic drawn for it.
  bool Holds(uint32_t n) const {
    const uint32_t t = sk_.at(n).topic;
    return t < holder_.size() && holder_[t] == n;
  }
  // The documents the write-back has to write: in all, and in the second round.
  size_t documents() const { return documents_; }
  size_t waiting() const { return waiting_; }

  // What the first round settled of a holder: written with another topic (its document decided
  // again after a conflict, as it then stood), or not written.
  void Moved(uint32_t holder, std::string topic);
  void Failed(uint32_t node);

  // The topic a document taking drawn topic t goes with in the second round: its holder's, as
  // written; nothing when that write failed. For any other topic, its own text.
  std::optional<std::string_view> TopicFor(uint32_t t) const;

 private:
  const Skeleton& sk_;
  std::vector<uint32_t> holder_;  // by topic: the node it was drawn for; kNone: not drawn
  std::unordered_map<uint32_t, std::string> moved_;  // by drawn topic
  std::unordered_set<uint32_t> failed_;              // drawn topics whose holder was not written
  size_t documents_ = 0, waiting_ = 0;
};

}  // namespace threadlink

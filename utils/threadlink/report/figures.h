// The thread-health figures of an archive: what its reply links and topics make of it, read off
// the skeleton with a walk of its own (it does not ask the propagation), so that the figures
// check what a run did rather than repeat it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "d2ad/records.h"
#include "threads/skeleton.h"

namespace threadlink::report {

// What the skeleton does not keep of a filed message and the figures need: its conference, its
// misplaced mark, whether its id came in more than one hit, and the topic it was read with (the
// skeleton's changes as the run goes on). Filled while the pages are filed; nine bytes a message.
class Marks {
 public:
  // A hit for node n reached the filing, whether or not its document is the one that stands.
  void Met(uint32_t n);
  // Node n of sk now stands for document d, filed with the topic node n holds; `fresh`: d came
  // without a topic, and that one is new.
  void Filed(const Skeleton& sk, uint32_t n, const d2ad::ESDoc& d, bool fresh);

  bool duplicate(uint32_t n) const { return Bit(n, kDuplicate); }
  bool misplaced(uint32_t n) const { return Bit(n, kMisplaced); }
  // The topic node n was read with; Skeleton::kNoTopic for none.
  uint32_t topic_as_read(uint32_t n) const {
    return n < topics_.size() ? topics_[n] : Skeleton::kNoTopic;
  }
  // The conference of node n, an index into echoes(); 0 (the empty name) when none was filed.
  uint32_t echo(uint32_t n) const { return n < echoes_of_.size() ? echoes_of_[n] : 0; }
  const std::vector<std::string>& echoes() const { return names_; }

 private:
  static constexpr uint8_t kMet = 1, kDuplicate = 2, kMisplaced = 4;
  bool Bit(uint32_t n, uint8_t b) const { return n < bits_.size() && (bits_[n] & b) != 0; }
  void Grow(uint32_t n);

  std::vector<uint8_t> bits_;        // by node
  std::vector<uint32_t> echoes_of_;  // by node
  std::vector<uint32_t> topics_;     // by node
  std::vector<std::string> names_{""};
  std::unordered_map<std::string, uint32_t> by_name_{{"", 0}};
};

// One bucket of a histogram: the values from min to max; the last one is open above.
struct Bucket {
  static constexpr uint64_t kOpen = UINT64_MAX;
  uint64_t min = 0, max = kOpen;
  uint64_t count = 0;
  friend bool operator==(const Bucket&, const Bucket&) = default;
};

struct Figures {
  uint64_t messages = 0;   // fetched message ids
  uint64_t top_posts = 0;  // of them, messages that name no parent
  uint64_t replies = 0;    // ... and those that name one
  uint64_t threads = 0;    // distinct topics the messages hold
  uint64_t with_topic = 0;
  uint64_t without_topic = 0;
  uint64_t broken = 0;         // replies whose chain reaches a parent the index does not hold
  uint64_t loops = 0;          // messages on a loop of replies or below one
  uint64_t too_deep = 0;       // replies without a topic, kMaxDepth links or more below their top
  uint64_t misplaced = 0;      // messages marked misplaced ("yes")
  uint64_t duplicate_ids = 0;  // message ids that came in more than one hit
  std::vector<Bucket> thread_sizes;  // threads by their number of messages
  std::vector<Bucket> depths;        // messages not on or below a loop by links to their top

  struct Missing {
    std::string msgid;
    uint64_t messages = 0;  // replies whose chain reaches it
    friend bool operator==(const Missing&, const Missing&) = default;
  };
  std::vector<Missing> missing_parents;  // the most waited for first (ties by id), at most 20

  struct Echo {
    std::string echo;
    uint64_t messages = 0, threads = 0, without_topic = 0, broken = 0;
    friend bool operator==(const Echo&, const Echo&) = default;
  };
  std::vector<Echo> echoes;  // the largest conferences by messages first (ties by name), at most 20

  static constexpr size_t kMissingParents = 20;
  static constexpr size_t kEchoes = 20;
};

// Which topics the figures read: the ones the messages were read with (a top post given a fresh
// topic counts as having none), or the ones the skeleton holds now. The reply links are the same
// for both: a run changes topics only.
enum class Topics { kAsRead, kNow };

// The figures of the fetched messages of sk. A message's top is the top post its chain of
// parents ends at, or the missing parent it reaches (one link above the replies under it); a
// chain that comes round to a message it passed is a loop, and every message on it or below it
// has no top.
Figures TakeFigures(const Skeleton& sk, const Marks& marks, Topics topics);

// What -ghosts and -subjects joined, read off the topics before and after.
struct Joined {
  bool ghosts = false, subjects = false;
  // Missing parents under which replies read without a topic took the topic derived from the
  // missing id, and those replies.
  uint64_t placeholder_threads = 0, placeholder_replies = 0;
  // Loops none of whose messages had a topic as read, whose messages now share one.
  uint64_t loops_cut = 0;
  // Replies read with the topic derived from the id of a message that the index now holds, and
  // that hold another now. (Under a late parent that is a top post the thread keeps the derived
  // topic: those replies stay where they were.)
  uint64_t late_replies = 0;
  // Top posts read without a topic that now hold the topic of another top post's thread.
  uint64_t subject_joins = 0;
};
Joined TakeJoined(const Skeleton& sk, const Marks& marks, bool ghosts, bool subjects);

}  // namespace threadlink::report

// Threads beyond reply links, on request: one rule set that the collection pass tells what it
// files and the propagation consults where a chain ends without a topic.
//
// Placeholders (ghosts): a message id that replies name as their parent and that the index does
// not hold is a placeholder parent; the thread under it takes a topic derived from the missing
// id (a name-based UUID under the tool's own namespace), the same in every run, worker and
// window. Loops (ghosts): replies whose parents lead round in a circle with no top post above are
// cut above their oldest member (by date, then message id), which stands as the thread's top
// post with a fresh topic. Late parents (ghosts): once the missing message is filed, the replies
// holding the topic derived from its id hold none, and join the real parent's thread; a late
// parent that is a top post without a topic of its own takes the derived topic. Subjects: a top
// post without a topic whose subject begins with a reply prefix (Re:, RE:, Re^2:, Re[3]:, Fwd:,
// Fw:, AW:, SV:, in any case, repeated) takes the topic of the latest earlier top post of the
// same conference whose subject, stripped of its prefixes, spaces collapsed and case folded, is
// the same, when that one is at most 30 days older.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "d2ad/records.h"
#include "threads/skeleton.h"

namespace threadlink {

struct Container;

class ThreadRules {
 public:
  struct Switches {
    bool ghosts = false;    // placeholders, loops and late parents
    bool subjects = false;  // top posts joined by subject
  };

  explicit ThreadRules(Switches s) : switches_(s) {}

  bool ghosts() const { return switches_.ghosts; }
  bool subjects() const { return switches_.subjects; }

  // The collection pass has filed d as message node n (fresh: n was given a fresh topic). The
  // rules keep its date and, for a top post, its conference and subject.
  void Filed(const Skeleton& sk, uint32_t n, const d2ad::ESDoc& d, bool fresh);

  // Before the propagation: late parents, then top posts joined by subject (see above).
  void Prepare(Container& con);

  // The topic of the thread under `missing`, a parent that was not fetched: the derived one with
  // ghosts, none without.
  uint32_t Placeholder(Skeleton& sk, uint32_t missing);

  // The member of a loop that stands as its top post (the oldest); kNone without ghosts.
  uint32_t LoopTop(const Skeleton& sk, const std::vector<uint32_t>& loop) const;

  // The topic derived from a missing message id.
  static std::string DerivedTopic(std::string_view msgid);

  // A subject stripped of its reply prefixes, its spaces collapsed and its case folded; *prefixed
  // tells whether it had a prefix.
  static std::string NormalSubject(std::string_view subject, bool* prefixed);

  // Milliseconds since 1970 of an ISO 8601 date or date-time (UTC unless it names a zone);
  // false when it is none.
  static bool ParseDate(std::string_view date, int64_t* ms);

  // A top post filed without a topic whose subject has a reply prefix: it may join a thread.
  struct Joiner {
    uint32_t node;
    std::string echo, subject;  // its conference, and its subject without the prefixes
    int64_t date;               // INT64_MAX: none that reads
  };
  const std::vector<Joiner>& joiners() const { return joiners_; }
  static constexpr int64_t kJoinWindowMs = int64_t{30} * 24 * 60 * 60 * 1000;

  // What the rules did, for the closing line.
  size_t placeholders = 0;   // missing parents whose replies were given a thread
  size_t loops_cut = 0;
  size_t subject_joins = 0;  // top posts that took a thread's topic by subject
  size_t late_replies = 0;   // replies that left a placeholder's topic for a late parent's thread
  std::string Report() const;

 private:
  struct TopPost {
    uint64_t key;  // hash of the conference and the normal subject
    int64_t date;
    uint32_t node;
    bool joins;  // filed without a topic, its subject with a prefix: it may join a thread
  };

  int64_t DateOf(uint32_t n) const { return n < dates_.size() ? dates_[n] : INT64_MAX; }
  void LateParents(Container& con);
  void JoinBySubject(Container& con);

  Switches switches_;
  std::vector<int64_t> dates_;             // by node; INT64_MAX: no date
  std::vector<uint8_t> placeholder_seen_;  // by node
  std::vector<TopPost> top_posts_;         // every top post filed (subjects), in filing order
  std::vector<Joiner> joiners_;            // (subjects)
};

}  // namespace threadlink

#include "report/figures.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "threads/rules.h"

namespace threadlink::report {
namespace {

constexpr uint32_t kNone = Skeleton::kNone;
constexpr uint32_t kNoTopic = Skeleton::kNoTopic;

// Where a fetched message's chain of parents ends.
enum Kind : uint8_t { kUnseen, kOnPath, kTop, kMissing, kLoop };

struct Shape {
  std::vector<uint8_t> kind;    // by node; fetched nodes only
  std::vector<uint32_t> depth;  // links up to the top (kTop, kMissing)
  std::vector<uint32_t> top;    // the top post, or the missing parent (kTop, kMissing)
  // The messages on each loop, one loop after the other; loop i runs from loop_starts[i].
  std::vector<uint32_t> loop_members;
  std::vector<size_t> loop_starts;
};

// Follows every fetched message up its parents, each message once: a chain ends at a top post,
// at a parent that was not fetched, or where it comes round to a message it passed (a loop), or
// it meets a message already walked and ends where that one does.
Shape Walk(const Skeleton& sk) {
  const uint32_t size = sk.size();
  Shape s;
  s.kind.assign(size, kUnseen);
  s.depth.assign(size, 0);
  s.top.assign(size, kNone);
  std::vector<uint32_t> path;  // the messages walked up from n, not yet settled
  for (uint32_t n = 0; n < size; ++n) {
    if (!sk.at(n).fetched() || s.kind[n] != kUnseen) continue;
    path.clear();
    uint32_t x = n;
    uint8_t kind;
    uint32_t top = kNone, depth = 0;  // where the path ends
    while (true) {
      if (!sk.at(x).fetched()) {
        kind = kMissing;
        top = x;
        break;
      }
      if (s.kind[x] == kOnPath) {
        // Round to x: x and the messages the path passed above it are the loop.
        s.loop_starts.push_back(s.loop_members.size());
        s.loop_members.insert(s.loop_members.end(), std::find(path.begin(), path.end(), x),
                              path.end());
        kind = kLoop;
        break;
      }
      if (s.kind[x] != kUnseen) {
        kind = s.kind[x];
        top = s.top[x];
        depth = s.depth[x];
        break;
      }
      const uint32_t parent = sk.at(x).parent;
      if (parent == kNone) {
        kind = s.kind[x] = kTop;
        top = s.top[x] = x;
        break;
      }
      s.kind[x] = kOnPath;
      path.push_back(x);
      x = parent;
    }
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
      s.kind[*it] = kind;
      s.top[*it] = top;
      s.depth[*it] = ++depth;
    }
  }
  return s;
}

std::vector<Bucket> Buckets(std::initializer_list<uint64_t> mins) {
  std::vector<Bucket> b;
  for (uint64_t m : mins) {
    if (!b.empty()) b.back().max = m - 1;
    b.push_back(Bucket{m, Bucket::kOpen, 0});
  }
  return b;
}

void Count(std::vector<Bucket>* buckets, uint64_t v) {
  for (size_t i = buckets->size(); i-- > 0;) {
    if (v >= (*buckets)[i].min) {
      ++(*buckets)[i].count;
      return;
    }
  }
}

// The topic node n holds in the figures' view.
uint32_t TopicOf(const Skeleton& sk, const Marks& marks, Topics topics, uint32_t n) {
  return topics == Topics::kAsRead ? marks.topic_as_read(n) : sk.at(n).topic;
}

}  // namespace

void Marks::Grow(uint32_t n) {
  if (n < bits_.size()) return;
  bits_.resize(n + 1, 0);
  echoes_of_.resize(n + 1, 0);
  topics_.resize(n + 1, Skeleton::kNoTopic);
}

void Marks::Met(uint32_t n) {
  Grow(n);
  bits_[n] |= (bits_[n] & kMet) ? kDuplicate : kMet;
}

void Marks::Filed(const Skeleton& sk, uint32_t n, const d2ad::ESDoc& d, bool fresh) {
  Grow(n);
  auto [it, added] = by_name_.emplace(d.Echo, static_cast<uint32_t>(names_.size()));
  if (added) names_.push_back(d.Echo);
  echoes_of_[n] = it->second;
  bits_[n] =
      static_cast<uint8_t>((bits_[n] & ~kMisplaced) | (d.Misplaced == "yes" ? kMisplaced : 0));
  topics_[n] = fresh ? Skeleton::kNoTopic : sk.at(n).topic;
}

Figures TakeFigures(const Skeleton& sk, const Marks& marks, Topics topics) {
  Figures f;
  f.thread_sizes = Buckets({1, 2, 3, 5, 9, 17, 33, 65, 129, 257, 513, 1025});
  f.depths = Buckets({0, 1, 2, 3, 5, 9, 17, 33, 65, static_cast<uint64_t>(Skeleton::kMaxDepth)});
  const Shape s = Walk(sk);

  uint32_t max_topic = 0;
  for (uint32_t n = 0; n < sk.size(); ++n) {
    if (sk.at(n).fetched()) max_topic = std::max(max_topic, TopicOf(sk, marks, topics, n));
  }
  std::vector<uint64_t> thread_size(static_cast<size_t>(max_topic) + 1, 0);  // by topic
  std::vector<Figures::Echo> echoes(marks.echoes().size());                  // by echo
  std::vector<std::pair<uint32_t, uint32_t>> echo_topics;                    // (echo, topic)
  std::unordered_map<uint32_t, uint64_t> under_missing;                      // by missing node

  for (uint32_t n = 0; n < sk.size(); ++n) {
    const Skeleton::Node& node = sk.at(n);
    if (!node.fetched()) continue;
    const uint32_t t = TopicOf(sk, marks, topics, n);
    const bool reply = node.parent != kNone;
    Figures::Echo& e = echoes[marks.echo(n)];
    ++f.messages;
    ++e.messages;
    ++(reply ? f.replies : f.top_posts);
    if (t != kNoTopic) {
      ++f.with_topic;
      ++thread_size[t];
      echo_topics.emplace_back(marks.echo(n), t);
    } else {
      ++f.without_topic;
      ++e.without_topic;
    }
    f.misplaced += marks.misplaced(n);
    f.duplicate_ids += marks.duplicate(n);
    switch (s.kind[n]) {
      case kLoop:
        ++f.loops;
        continue;
      case kMissing:
        ++f.broken;
        ++e.broken;
        ++under_missing[s.top[n]];
        break;
      default:
        break;
    }
    Count(&f.depths, s.depth[n]);
    if (reply && t == kNoTopic && s.depth[n] >= static_cast<uint32_t>(Skeleton::kMaxDepth)) {
      ++f.too_deep;
    }
  }

  for (uint64_t size : thread_size) {
    if (size == 0) continue;
    ++f.threads;
    Count(&f.thread_sizes, size);
  }

  for (const auto& [missing, messages] : under_missing) {
    f.missing_parents.push_back(Figures::Missing{std::string(sk.MsgID(missing)), messages});
  }
  std::sort(f.missing_parents.begin(), f.missing_parents.end(),
            [](const Figures::Missing& a, const Figures::Missing& b) {
              return a.messages != b.messages ? a.messages > b.messages : a.msgid < b.msgid;
            });
  if (f.missing_parents.size() > Figures::kMissingParents) {
    f.missing_parents.resize(Figures::kMissingParents);
  }

  std::sort(echo_topics.begin(), echo_topics.end());
  echo_topics.erase(std::unique(echo_topics.begin(), echo_topics.end()), echo_topics.end());
  for (const auto& et : echo_topics) ++echoes[et.first].threads;
  for (size_t i = 0; i < echoes.size(); ++i) echoes[i].echo = marks.echoes()[i];
  std::erase_if(echoes, [](const Figures::Echo& e) { return e.messages == 0; });
  std::sort(echoes.begin(), echoes.end(), [](const Figures::Echo& a, const Figures::Echo& b) {
    return a.messages != b.messages ? a.messages > b.messages : a.echo < b.echo;
  });
  if (echoes.size() > Figures::kEchoes) echoes.resize(Figures::kEchoes);
  f.echoes = std::move(echoes);
  return f;
}

Joined TakeJoined(const Skeleton& sk, const Marks& marks, bool ghosts, bool subjects) {
  Joined j;
  j.ghosts = ghosts;
  j.subjects = subjects;
  auto now = [&](uint32_t n) { return sk.at(n).topic; };
  auto as_read = [&](uint32_t n) { return marks.topic_as_read(n); };
  if (ghosts) {
    const Shape s = Walk(sk);
    // The topic derived from each missing parent's id, as the skeleton knows it (kNone: no
    // message holds it).
    std::unordered_map<uint32_t, uint32_t> derived;
    std::unordered_set<uint32_t> threads;
    for (uint32_t n = 0; n < sk.size(); ++n) {
      if (!sk.at(n).fetched() || s.kind[n] != kMissing || as_read(n) != kNoTopic) continue;
      auto [it, added] = derived.emplace(s.top[n], kNone);
      if (added) it->second = sk.FindTopic(ThreadRules::DerivedTopic(sk.MsgID(s.top[n])));
      if (it->second == kNone || now(n) != it->second) continue;
      ++j.placeholder_replies;
      threads.insert(s.top[n]);
    }
    j.placeholder_threads = threads.size();

    for (size_t i = 0; i < s.loop_starts.size(); ++i) {
      const size_t from = s.loop_starts[i];
      const size_t to = i + 1 < s.loop_starts.size() ? s.loop_starts[i + 1] : s.loop_members.size();
      const uint32_t topic = now(s.loop_members[from]);
      bool cut = topic != kNoTopic;
      for (size_t k = from; k < to && cut; ++k) {
        cut = as_read(s.loop_members[k]) == kNoTopic && now(s.loop_members[k]) == topic;
      }
      j.loops_cut += cut;
    }

    // The topics derived from the ids of fetched messages that some message was read with.
    std::unordered_set<uint32_t> stale;
    for (uint32_t n = 0; n < sk.size(); ++n) {
      if (!sk.at(n).fetched()) continue;
      const uint32_t t = sk.FindTopic(ThreadRules::DerivedTopic(sk.MsgID(n)));
      if (t != kNone && t != kNoTopic) stale.insert(t);
    }
    for (uint32_t n = 0; n < sk.size() && !stale.empty(); ++n) {
      if (!sk.at(n).fetched() || sk.at(n).parent == kNone) continue;
      j.late_replies += stale.count(as_read(n)) != 0 && now(n) != as_read(n);
    }
  }
  if (subjects) {
    // Per topic: the top posts read without a topic that hold it now, and those read with it.
    std::unordered_map<uint32_t, std::pair<uint64_t, uint64_t>> tops;
    for (uint32_t n = 0; n < sk.size(); ++n) {
      if (!sk.at(n).fetched() || sk.at(n).parent != kNone) continue;
      if (as_read(n) == kNoTopic) {
        if (now(n) != kNoTopic) ++tops[now(n)].first;
      } else {
        ++tops[as_read(n)].second;
      }
    }
    // A thread of such top posts alone began with one of them.
    for (const auto& [topic, counts] : tops) {
      if (counts.first > 0) j.subject_joins += counts.first - (counts.second == 0 ? 1 : 0);
    }
  }
  return j;
}

}  // namespace threadlink::report

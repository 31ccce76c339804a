#include "threads/rules.h"

#include <algorithm>
#include <unordered_map>

#include "platform/iso_date.h"
#include "platform/uuid.h"
#include "threads/container.h"

namespace threadlink {
namespace {

// The namespace of the topics derived from missing message ids. Fixed for good: changing it
// would move every placeholder thread to a new topic.
constexpr platform::uuid::Bytes kPlaceholderNamespace = {0xb6, 0xd1, 0xa9, 0x73, 0xa4, 0x88,
                                                         0x4f, 0x08, 0x89, 0x1a, 0x56, 0x1e,
                                                         0x9a, 0xdd, 0x4d, 0x88};

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Takes one reply prefix (with the spaces before it) off the front of *s; false when there is
// none: a word of the list, then ^N or [N] or nothing, spaces, and a colon.
bool TakePrefix(std::string_view* s) {
  std::string_view t = *s;
  while (!t.empty() && IsSpace(t.front())) t.remove_prefix(1);
  static constexpr std::string_view kWords[] = {"fwd", "re", "fw", "aw", "sv"};
  size_t word = 0;
  for (std::string_view w : kWords) {
    if (t.size() < w.size()) continue;
    bool same = true;
    for (size_t i = 0; i < w.size() && same; ++i) same = Lower(t[i]) == w[i];
    if (same) {
      word = w.size();
      break;
    }
  }
  if (word == 0) return false;
  t.remove_prefix(word);
  auto digits = [&] {
    size_t n = 0;
    while (n < t.size() && t[n] >= '0' && t[n] <= '9') ++n;
    t.remove_prefix(n);
    return n > 0;
  };
  if (!t.empty() && t.front() == '^') {
    t.remove_prefix(1);
    if (!digits()) return false;
  } else if (!t.empty() && t.front() == '[') {
    t.remove_prefix(1);
    if (!digits() || t.empty() || t.front() != ']') return false;
    t.remove_prefix(1);
  }
  while (!t.empty() && IsSpace(t.front())) t.remove_prefix(1);
  if (t.empty() || t.front() != ':') return false;
  t.remove_prefix(1);
  *s = t;
  return true;
}

// Appends the UTF-8 sequence at *s (one byte where none is valid) in lower case: ASCII, Latin-1
// and Cyrillic capitals, which is what the archives' subjects are written in.
void AppendFolded(std::string* out, std::string_view* s) {
  const auto c0 = static_cast<unsigned char>((*s)[0]);
  if (c0 < 0x80) {
    out->push_back(Lower(static_cast<char>(c0)));
    s->remove_prefix(1);
    return;
  }
  if ((c0 & 0xE0) == 0xC0 && s->size() >= 2 && (static_cast<unsigned char>((*s)[1]) & 0xC0) == 0x80) {
    uint32_t cp = ((c0 & 0x1Fu) << 6) | (static_cast<unsigned char>((*s)[1]) & 0x3Fu);
    if (cp >= 0x410 && cp <= 0x42F) cp += 0x20;                                   // А-Я
    else if (cp >= 0x400 && cp <= 0x40F) cp += 0x50;                              // Ѐ-Џ
    else if (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) cp += 0x20;                  // À-Þ
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    s->remove_prefix(2);
    return;
  }
  out->push_back(static_cast<char>(c0));
  s->remove_prefix(1);
}

uint64_t KeyOf(std::string_view echo, std::string_view subject) {
  // FNV-1a over the conference, a separator no text holds, and the subject.
  uint64_t h = 1469598103934665603ull;
  auto mix = [&](std::string_view s) {
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  };
  mix(echo);
  h = (h ^ 0x100) * 1099511628211ull;
  mix(subject);
  return h;
}

}  // namespace

std::string ThreadRules::DerivedTopic(std::string_view msgid) {
  return platform::uuid::Canonical(platform::uuid::NameBased(kPlaceholderNamespace, msgid));
}

std::string ThreadRules::NormalSubject(std::string_view subject, bool* prefixed) {
  *prefixed = false;
  while (TakePrefix(&subject)) *prefixed = true;
  std::string out;
  bool space = false;
  while (!subject.empty()) {
    if (IsSpace(subject.front())) {
      space = true;
      subject.remove_prefix(1);
      continue;
    }
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    AppendFolded(&out, &subject);
  }
  return out;
}

bool ThreadRules::ParseDate(std::string_view s, int64_t* ms) {
  const auto date = platform::iso_date::Parse(s, platform::iso_date::Form::kLoose);
  if (date) *ms = *date;
  return date.has_value();
}

void ThreadRules::Filed(const Skeleton& sk, uint32_t n, const d2ad::ESDoc& d, bool fresh) {
  int64_t date = INT64_MAX;
  if (!ParseDate(d.Date, &date)) date = INT64_MAX;
  if (ghosts()) {
    if (dates_.size() <= n) dates_.resize(sk.size(), INT64_MAX);
    dates_[n] = date;
  }
  if (subjects() && d.Repto.empty()) {
    bool prefixed;
    const std::string subject = NormalSubject(d.Subg, &prefixed);
    top_posts_.push_back(TopPost{KeyOf(d.Echo, subject), date, n, prefixed && fresh});
    if (prefixed && fresh) joiners_.push_back(Joiner{n, d.Echo, subject, date});
  }
}

uint32_t ThreadRules::Placeholder(Skeleton& sk, uint32_t missing) {
  if (!ghosts()) return Skeleton::kNoTopic;
  if (placeholder_seen_.size() <= missing) placeholder_seen_.resize(sk.size(), 0);
  if (!placeholder_seen_[missing]) {
    placeholder_seen_[missing] = 1;
    ++placeholders;
  }
  return sk.TopicOf(DerivedTopic(sk.MsgID(missing)));
}

uint32_t ThreadRules::LoopTop(const Skeleton& sk, const std::vector<uint32_t>& loop) const {
  if (!ghosts() || loop.empty()) return Skeleton::kNone;
  uint32_t oldest = loop.front();
  for (uint32_t n : loop) {
    const int64_t a = DateOf(n), b = DateOf(oldest);
    if (a < b || (a == b && sk.MsgID(n) < sk.MsgID(oldest))) oldest = n;
  }
  return oldest;
}

void ThreadRules::Prepare(Container& con) {
  if (ghosts()) LateParents(con);
  if (subjects()) JoinBySubject(con);
}

void ThreadRules::LateParents(Container& con) {
  Skeleton& sk = con.Messages;
  // The topics derived from the ids of filed messages that some message holds: each is stale,
  // its placeholder filled by the message it stood for.
  std::unordered_map<uint32_t, uint32_t> stale;  // topic -> the late parent
  for (uint32_t n = 0; n < sk.size(); ++n) {
    if (!sk.at(n).fetched()) continue;
    const uint32_t t = sk.FindTopic(DerivedTopic(sk.MsgID(n)));
    if (t != Skeleton::kNone && t != Skeleton::kNoTopic) stale.emplace(t, n);
  }
  if (stale.empty()) return;
  for (uint32_t n = 0; n < sk.size(); ++n) {
    Skeleton::Node& node = sk.at(n);
    if (!node.fetched() || node.parent == Skeleton::kNone) continue;
    if (stale.count(node.topic) == 0) continue;
    // A reply under the placeholder: it joins its real parent's thread.
    node.topic = Skeleton::kNoTopic;
    ++late_replies;
  }
  for (const auto& [topic, n] : stale) {
    Skeleton::Node& node = sk.at(n);
    // A late parent that had no topic of its own keeps its thread's.
    if (node.parent == Skeleton::kNone && (node.flags & Skeleton::kFresh)) {
      node.topic = topic;
      node.flags &= static_cast<uint8_t>(~Skeleton::kFresh);
      --con.FreshTopics;
    }
  }
}

void ThreadRules::JoinBySubject(Container& con) {
  Skeleton& sk = con.Messages;
  // The document that stands for a message id is the one filed last; a message that stands as a
  // reply is no top post.
  std::vector<TopPost> posts;
  std::vector<uint8_t> seen(sk.size(), 0);
  for (auto it = top_posts_.rbegin(); it != top_posts_.rend(); ++it) {
    if (seen[it->node] || sk.at(it->node).parent != Skeleton::kNone) continue;
    seen[it->node] = 1;
    posts.push_back(*it);
  }
  top_posts_.clear();
  top_posts_.shrink_to_fit();
  auto before = [&](const TopPost& a, const TopPost& b) {
    if (a.key != b.key) return a.key < b.key;
    if (a.date != b.date) return a.date < b.date;
    return sk.MsgID(a.node) < sk.MsgID(b.node);
  };
  std::sort(posts.begin(), posts.end(), before);
  // In date order within each subject, so that a top post joins a thread that an earlier one
  // joined by the same rule.
  for (size_t i = 0; i < posts.size(); ++i) {
    const TopPost& p = posts[i];
    if (!p.joins || i == 0) continue;
    const TopPost& q = posts[i - 1];  // the latest earlier top post of the same key, if any
    if (q.key != p.key || q.date == INT64_MAX || p.date == INT64_MAX) continue;
    if (p.date - q.date > kJoinWindowMs) continue;
    Skeleton::Node& node = sk.at(p.node);
    node.topic = sk.at(q.node).topic;
    node.flags &= static_cast<uint8_t>(~Skeleton::kFresh);
    --con.FreshTopics;
    ++subject_joins;
  }
}

std::string ThreadRules::Report() const {
  std::string r = "Threads beyond reply links:";
  if (ghosts()) {
    r += " " + std::to_string(placeholders) + " threads made under placeholders of missing parents, " +
         std::to_string(loops_cut) + " loops cut, " + std::to_string(late_replies) +
         " replies moved from a placeholder to their late parent's thread";
  }
  if (subjects()) {
    r += std::string(ghosts() ? "," : "") + " " + std::to_string(subject_joins) +
         " top posts joined a thread by subject";
  }
  return r;
}

}  // namespace threadlink

// What the run keeps of each message while its documents wait in a store: its id, its parent,
// its topic and which record holds its document, in about twenty bytes beside the ids' text.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "threads/string_table.h"

namespace threadlink {

class Skeleton {
 public:
  static constexpr uint32_t kNone = StringTable::kNone;
  static constexpr uint32_t kNoTopic = 0;  // the id of the empty topic
  // The record of a fetched message that is not written back (one left as it stands, or one
  // whose topic is known to stay as stored).
  static constexpr uint32_t kNotWritten = kNone - 1;
  // A reply takes a topic only from a message fewer links above it than this.
  static constexpr int kMaxDepth = 100;

  // One message id: a fetched message, or a parent that replies name.
  struct Node {
    uint32_t parent = kNone;  // the node its repto names; kNone for a top post
    uint32_t topic = kNoTopic;
    uint32_t record = kNone;  // the latest record filed under this id; kNone: never fetched
    uint8_t flags = 0;
    uint8_t distance = 0;  // once settled: the links up to the message whose topic it took

    bool fetched() const { return record != kNone; }
  };
  // Flags.
  static constexpr uint8_t kInComments = 1;  // fetched, and not handed a topic
  static constexpr uint8_t kSettled = 2;     // a reply whose chain the propagation walked
  static constexpr uint8_t kInThread = 4;    // on the chain being resolved
  // A top post given a topic when filed (drawn, or derived from its id for one never written
  // back), or a loop's top: it holds the topic given to it.
  static constexpr uint8_t kFresh = 8;
  static constexpr uint8_t kPartial = 16;    // its document goes back by a partial update

  Skeleton() { topics_.Intern(""); }
  Skeleton(const Skeleton&) = delete;
  Skeleton& operator=(const Skeleton&) = delete;

  // The node of a message id, made when the id is new.
  uint32_t NodeOf(std::string_view msgid) { return NodeOf(msgid, StringTable::HashOf(msgid)); }
  // The same with the id's hash worked out ahead (StringTable::HashOf).
  uint32_t NodeOf(std::string_view msgid, uint32_t hash) {
    const uint32_t n = ids_.Intern(msgid, hash);
    if (n == nodes_.size()) nodes_.emplace_back();
    return n;
  }
  // Bring what NodeOf and TopicOf look at for a string of this hash into the cache: first its
  // slot, then (once the slot has come) where the text it names begins, then that text.
  void PrefetchNode(uint32_t hash) const { ids_.Prefetch(hash); }
  void PrefetchNodeStart(uint32_t hash) const { ids_.PrefetchStart(hash); }
  void PrefetchNodeText(uint32_t hash) const { ids_.PrefetchText(hash); }
  void PrefetchTopic(uint32_t hash) const { topics_.Prefetch(hash); }
  void PrefetchTopicStart(uint32_t hash) const { topics_.PrefetchStart(hash); }
  void PrefetchTopicText(uint32_t hash) const { topics_.PrefetchText(hash); }
  // Room for the nodes of n message ids, made at once; the nodes' room also for the parents that
  // replies name beyond them (address space only, until they come).
  void Reserve(size_t n) {
    ids_.Reserve(n);
    nodes_.reserve(StringTable::WithParents(n));
  }
  // The node of a message id, or kNone.
  uint32_t Find(std::string_view msgid) const { return ids_.Find(msgid); }
  Node& at(uint32_t n) { return nodes_[n]; }
  const Node& at(uint32_t n) const { return nodes_[n]; }
  std::string_view MsgID(uint32_t n) const { return ids_.Get(n); }
  uint32_t size() const { return static_cast<uint32_t>(nodes_.size()); }

  uint32_t TopicOf(std::string_view topic) { return topics_.Intern(topic); }
  uint32_t TopicOf(std::string_view topic, uint32_t hash) { return topics_.Intern(topic, hash); }
  std::string_view Topic(uint32_t t) const { return topics_.Get(t); }
  uint32_t topics() const { return topics_.size(); }
  // The id of a topic some message holds or was given, or kNone.
  uint32_t FindTopic(std::string_view topic) const { return topics_.Find(topic); }

  size_t memory() const {
    return ids_.memory() + topics_.memory() + nodes_.capacity() * sizeof(Node);
  }

 private:
  StringTable ids_;
  std::vector<Node> nodes_;  // by id
  StringTable topics_;
};

}  // namespace threadlink

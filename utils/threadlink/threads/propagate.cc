// Topic propagation down reply chains.
//
// Every reply without a topic takes the topic of the nearest message up its `repto` chain that
// has one (a message fetched with a topic, or a top post given a fresh one), provided that
// message lies fewer than kMaxDepth links above it; every reply on the way takes it too. The
// result does not depend on the order of the walk, and each message is settled once: a chain is
// walked up until it meets a message with a topic, one already settled, a parent that was not
// fetched, or itself (a loop).
//
// A chain whose parent was not fetched logs "Message <parent> not found!"; a loop, or a reply
// too far below its topic, logs "Max depth is reached!". Their replies keep the topic they were
// fetched with (none).
#include <algorithm>

#include "platform/log.h"
#include "platform/progress.h"
#include "threads/propagate.h"

#include "threads/container.h"

namespace threadlink {
namespace {

namespace log = platform::log;
using Node = Skeleton::Node;

constexpr int kMaxDepth = Skeleton::kMaxDepth;

// Gives `topic` to every message of the chain still in Thread and takes it out of Comments.
void processThread(Container& con, const std::vector<uint32_t>& chain, uint32_t topic) {
  Skeleton& sk = con.Messages;
  log::Info("Processing thread with topicid ", sk.Topic(topic), "\n");
  for (uint32_t n : chain) {
    Node& node = sk.at(n);
    if ((node.flags & Skeleton::kInThread) == 0) continue;
    node.flags &= static_cast<uint8_t>(~(Skeleton::kInThread | Skeleton::kInComments));
    node.topic = topic;
    --con.Comments;
    ++con.HandedDown;
  }
}

// Cuts the loop that the chain (from a reply upwards) closed at `up`, where the rules choose
// (above its oldest member, which then stands as the thread's top post with a fresh topic), and
// settles the chain: the loop and the tail below it take that topic. False when the rules cut
// no loops.
bool CutLoop(Container& con, const std::vector<uint32_t>& chain, uint32_t up) {
  Skeleton& sk = con.Messages;
  const int n = static_cast<int>(chain.size());
  const int j = static_cast<int>(std::find(chain.begin(), chain.end(), up) - chain.begin());
  const std::vector<uint32_t> loop(chain.begin() + j, chain.end());
  const uint32_t top = con.Rules->LoopTop(sk, loop);
  if (top == Skeleton::kNone) return false;
  const int c = static_cast<int>(std::find(chain.begin(), chain.end(), top) - chain.begin());
  const uint32_t topic = sk.TopicOf(FreshTopic());
  ++con.FreshTopics;
  ++con.Rules->loops_cut;
  log::Info("Loop of " + std::to_string(loop.size()) + " replies cut above its oldest, " +
            std::string(sk.MsgID(top)) + ": it stands as the thread's top post");
  bool too_deep = false;
  for (int k = 0; k < n; ++k) {
    Node& node = sk.at(chain[k]);
    node.flags |= Skeleton::kSettled;
    // Below the top: the loop down to where the chain closed it, and the tail under that; then
    // the rest of the loop, which hangs below the member the chain closed it at.
    const int distance = k <= c ? c - k : (c - j) + (n - k);
    if (k == c) {
      node.flags &= static_cast<uint8_t>(~(Skeleton::kInThread | Skeleton::kInComments));
      node.flags |= Skeleton::kFresh;  // it holds the topic drawn for the loop
      node.topic = topic;
      node.distance = 0;
      --con.Comments;
    } else if (distance < kMaxDepth) {
      node.distance = static_cast<uint8_t>(distance);
    } else {
      too_deep = true;
      node.distance = 0;
      node.flags &= static_cast<uint8_t>(~Skeleton::kInThread);
    }
  }
  if (too_deep) log::Warning("Max depth is reached!");
  log::Info("Found topic id ", sk.Topic(topic));
  processThread(con, chain, topic);
  return true;
}

// Settles reply m (a message without a topic) and every unsettled reply above it.
void processSingle(Container& con, uint32_t m) {
  Skeleton& sk = con.Messages;
  if (sk.at(m).flags & Skeleton::kSettled) return;
  sk.at(m).flags |= Skeleton::kInThread;
  std::vector<uint32_t> chain{m};  // from m upwards
  uint32_t up = sk.at(m).parent;
  uint32_t topic = Skeleton::kNoTopic;
  int base = 0;  // distance of the topic's message above the top of the chain
  bool loop = false;
  while (true) {
    const Node& parent = sk.at(up);
    if (parent.flags & Skeleton::kSettled) {
      topic = parent.topic;
      base = parent.distance;
      break;
    }
    if ((parent.flags & Skeleton::kInComments) == 0) {
      log::Warning("Message " + std::string(sk.MsgID(up)) + " not found!");
      // Under a placeholder the chain takes its topic as if the parent were a top post.
      if (con.Rules && !parent.fetched()) topic = con.Rules->Placeholder(sk, up);
      break;
    }
    if (parent.topic != Skeleton::kNoTopic) {
      topic = parent.topic;
      break;
    }
    if (parent.parent == Skeleton::kNone) break;  // a top post without a topic: nothing to hand down
    if (parent.flags & Skeleton::kInThread) {
      loop = true;
      break;
    }
    sk.at(up).flags |= Skeleton::kInThread;
    chain.push_back(up);
    up = parent.parent;
  }

  const int n = static_cast<int>(chain.size());
  if (loop && con.Rules && CutLoop(con, chain, up)) return;
  bool too_deep = false;
  for (int i = 0; i < n; ++i) {
    Node& node = sk.at(chain[i]);
    const int distance = topic != Skeleton::kNoTopic ? base + (n - i) : 0;
    node.flags |= Skeleton::kSettled;
    if (topic != Skeleton::kNoTopic && distance < kMaxDepth) {
      node.distance = static_cast<uint8_t>(distance);
    } else {
      too_deep |= topic != Skeleton::kNoTopic;
      node.distance = 0;
      node.flags &= static_cast<uint8_t>(~Skeleton::kInThread);
    }
  }
  if (loop || too_deep) log::Warning("Max depth is reached!");
  if (topic == Skeleton::kNoTopic) return;
  log::Info("Found topic id ", sk.Topic(topic));
  processThread(con, chain, topic);
}

void processNode(Container& con, uint32_t n) {
  const Node& node = con.Messages.at(n);
  if ((node.flags & Skeleton::kInComments) == 0) return;  // settled with an earlier chain
  if (node.topic != Skeleton::kNoTopic) {
    // Only what goes back is told of: a repeat run on a repaired archive would otherwise log a
    // line for every message it leaves as it stands.
    if (con.ChangesOnly && !GoesBack(con, n, node.flags & Skeleton::kPartial)) return;
    log::Info("Message ", con.Messages.MsgID(n), " with topicid ", con.Messages.Topic(node.topic),
              " added to the updates list");
  } else {
    processSingle(con, n);
  }
}

}  // namespace

void processComments(Container& con) {
  constexpr uint32_t kStride = 4096;  // messages between two reports of how far the walk is
  for (uint32_t n = 0; n < con.Messages.size(); ++n) {
    processNode(con, n);
    if ((n + 1) % kStride == 0) platform::progress::Advance(kStride);
  }
  platform::progress::Advance(con.Messages.size() % kStride);
}

void processKeys(Container& con, const std::vector<std::string>& snapshot) {
  for (const std::string& key : snapshot) {
    const uint32_t n = con.Messages.Find(key);
    if (n != Skeleton::kNone) processNode(con, n);
  }
}

}  // namespace threadlink

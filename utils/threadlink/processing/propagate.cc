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
// too far below its topic, logs "Max depth is reached!". Their replies stay as fetched (the
// collection pass already filed them in ToUpdate).
#include <unordered_map>

#include "platform/log.h"
#include "processing/container.h"

namespace threadlink {
namespace {

namespace log = platform::log;

constexpr int kMaxDepth = 100;

// How a reply was settled: the number of links up to the message whose topic it took, and that
// topic; or no topic, when its chain is broken. A topic points into a message that keeps its
// topic and stays in Comments for the whole walk.
struct Settled {
  int distance = 0;
  const std::string* topic = nullptr;
};
using Settlements = std::unordered_map<std::string, Settled>;

// Gives `topic` to every message held in Thread, files it for write-back and takes it out of
// Comments. A message no longer held anywhere else is changed in place instead of copied.
void processThread(Container& con, const std::string& topic) {
  log::Info("Processing thread with topicid " + topic + "\n");
  for (DocRef& v : con.Thread.Values()) {
    const std::string id = v->Doc.MsgID;
    con.Comments.Remove(id);
    con.Thread.Remove(id);
    if (auto [filed, found] = con.ToUpdate.Get(id); found && filed == v) con.ToUpdate.Remove(id);
    std::shared_ptr<Message> changed;
    if (v.use_count() == 1) {
      changed = std::const_pointer_cast<Message>(std::move(v));
    } else {
      changed = std::make_shared<Message>(*v);
    }
    changed->Doc.TopicID = topic;
    con.ToUpdate.Put(id, std::move(changed));
    ++con.HandedDown;
  }
}

// Settles reply m (a message without a topic) and every unsettled reply above it.
void processSingle(Container& con, Settlements& settled, DocRef m) {
  if (settled.contains(m->Doc.MsgID)) return;
  con.Thread.Put(m->Doc.MsgID, m);
  std::vector<std::string> chain{m->Doc.MsgID};  // from m upwards
  std::string up = m->Doc.Repto;
  m.reset();
  const std::string* topic = nullptr;
  int base = 0;  // distance of the topic's message above the top of the chain
  bool loop = false;
  while (true) {
    if (auto it = settled.find(up); it != settled.end()) {
      topic = it->second.topic;
      base = it->second.distance;
      break;
    }
    auto [parent, found] = con.Comments.Get(up);
    if (!found) {
      log::Warning("Message " + up + " not found!");
      break;
    }
    if (!parent->Doc.TopicID.empty()) {
      topic = &parent->Doc.TopicID;
      break;
    }
    if (parent->Doc.Repto.empty()) break;  // a top post without a topic: nothing to hand down
    if (con.Thread.Get(up).second) {
      loop = true;
      break;
    }
    con.Thread.Put(up, parent);
    chain.push_back(up);
    up = parent->Doc.Repto;
  }

  const int n = static_cast<int>(chain.size());
  bool too_deep = false;
  for (int i = 0; i < n; ++i) {
    const int distance = topic != nullptr ? base + (n - i) : 0;
    if (topic != nullptr && distance < kMaxDepth) {
      settled[chain[i]] = Settled{distance, topic};
    } else {
      too_deep |= topic != nullptr;
      settled[chain[i]] = Settled{};
      con.Thread.Remove(chain[i]);
    }
  }
  if (loop || too_deep) log::Warning("Max depth is reached!");
  if (topic == nullptr) {
    con.Thread.Clear();
    return;
  }
  log::Info("Found topic id " + *topic);
  processThread(con, *topic);
}

}  // namespace

void processComments(Container& con) {
  std::vector<std::string> keys;
  keys.reserve(con.Comments.Size());
  con.Comments.ForEach([&](std::string_view key, const DocRef&) { keys.emplace_back(key); });
  processKeys(con, keys);
}

void processKeys(Container& con, const std::vector<std::string>& snapshot) {
  Settlements settled;
  for (const std::string& key : snapshot) {
    auto [m, found] = con.Comments.Get(key);
    if (!found) continue;  // a reply settled with an earlier chain
    if (!m->Doc.TopicID.empty()) {
      con.ToUpdate.Put(m->Doc.MsgID, m);
      log::Info("Message " + m->Doc.MsgID + " with topicid " + m->Doc.TopicID +
                " added to the updates list");
    } else {
      processSingle(con, settled, std::move(m));
    }
  }
}

}  // namespace threadlink

// The check of a run's write-back against the archive it read: every message id written exactly
// once, as its latest fetched document with only the topic changed, and the topic a full run
// must give it (worked out here on its own, from the archive: the nearest topic up the reply
// chain, fewer than 100 links above; none for a broken chain or a loop; a fresh one for a top
// post without). Holds a few dozen bytes per message, not the documents.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "d2ad/json.h"
#include "testing/fake_index.h"

namespace bench {

class WrittenCheck {
 public:
  // A message as the archive gives it, in its JSON form; a later one with the same id takes its
  // place.
  void Read(const std::string& json) {
    const d2ad::ESDoc doc = test_support::ParseDoc(json);  // as the index holds it
    Expected& e = expected_[doc.MsgID];
    e.repto = doc.Repto;
    e.topic = doc.TopicID;
    e.hash = HashWithoutTopic(doc);
  }

  // The entries of one bulk body.
  void Written(std::string_view body) {
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t pos = 0; pos < body.size();) {
      const size_t action_end = body.find('\n', pos);
      const size_t doc_end = body.find('\n', action_end + 1);
      const std::string json(body.substr(action_end + 1, doc_end - action_end - 1));
      const d2ad::ESDoc doc = test_support::ParseDoc(json);
      Got& g = written_[doc.MsgID];
      ++g.times;
      g.topic = doc.TopicID;
      g.hash = HashWithoutTopic(doc);
      pos = doc_end + 1;
      while (pos < body.size() && body[pos] == '\n') ++pos;
    }
  }

  // What is wrong, one line per kind with its count and a first example; empty when nothing is.
  std::string Verdict() const {
    std::unordered_map<std::string, std::pair<size_t, std::string>> faults;
    auto fault = [&](const std::string& kind, const std::string& id) {
      auto& f = faults[kind];
      if (f.first++ == 0) f.second = id;
    };
    std::unordered_set<std::string> fresh;
    for (const auto& [id, e] : expected_) {
      auto w = written_.find(id);
      if (w == written_.end()) {
        fault("not written", id);
        continue;
      }
      if (w->second.times != 1) fault("written more than once", id);
      if (w->second.hash != e.hash) fault("not the latest document, or changed beyond its topic", id);
      const std::string want = Want(e);
      if (want == kFresh) {
        if (w->second.topic.size() != 36 || !fresh.insert(w->second.topic).second) fault("fresh topic missing or shared", id);
      } else if (w->second.topic != want) {
        fault("wrong topic", id);
      }
    }
    for (const auto& [id, g] : written_) {
      if (expected_.count(id) == 0) fault("written but never read", id);
    }
    std::string out;
    for (const auto& [kind, f] : faults) {
      out += kind + ": " + std::to_string(f.first) + " (first: " + f.second + ")\n";
    }
    return out;
  }

  size_t messages() const { return expected_.size(); }

 private:
  static constexpr const char* kFresh = "\x01fresh";
  static constexpr int kMaxDepth = 100;

  struct Expected {
    std::string repto, topic;
    uint64_t hash = 0;
  };
  struct Got {
    int times = 0;
    std::string topic;
    uint64_t hash = 0;
  };

  static uint64_t HashWithoutTopic(d2ad::ESDoc doc) {
    doc.TopicID.clear();
    return std::hash<std::string>{}(d2ad::ToJSON(doc));
  }

  // The topic a full run gives message id (kFresh: a fresh one).
  std::string Want(const Expected& e) const {
    if (!e.topic.empty()) return e.topic;
    if (e.repto.empty()) return kFresh;
    std::string up = e.repto;
    for (int distance = 1; distance < kMaxDepth; ++distance) {
      auto p = expected_.find(up);
      if (p == expected_.end()) return "";  // a parent never fetched
      if (!p->second.topic.empty()) return p->second.topic;
      if (p->second.repto.empty()) {  // a top post given a fresh topic: the one it was written with
        auto w = written_.find(up);
        return w == written_.end() ? "" : w->second.topic;
      }
      up = p->second.repto;
    }
    return "";  // too far below its topic, or a loop
  }

  std::unordered_map<std::string, Expected> expected_;
  std::unordered_map<std::string, Got> written_;
  mutable std::mutex mu_;
};

}  // namespace bench

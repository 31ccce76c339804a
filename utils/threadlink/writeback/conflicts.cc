/*
 * Takes documents whose guarded write was refused from a bare key to a fresh decision. Keys gather
 * in a mutex-guarded sink, and a caller drains them and hands them on to be fetched in batches,
 * matched to their answers by position. Each document found is given a topic from its present
 * fields and the run's skeleton, then passed to a callback with its new version; nothing is
 * written here. Every key ends in exactly one way: handed to the callback, deleted, unchanged or
 * failed.
 */
#include "writeback/conflicts.h"

#include "d2ad/json.h"
#include "elastic/answer.h"
#include "platform/log.h"
#include "elastic/rate_limit.h"

namespace threadlink {
namespace {

namespace log = platform::log;

constexpr size_t kBatch = 1000;  // documents per multi-get request
constexpr size_t kReasonsShown = 5;

// The multi-get body for keys[from, from + count).
std::string MGetBody(const Conf& conf, const std::vector<ConflictKey>& keys, size_t from,
                     size_t count) {
  std::string body = "{\"docs\":[";
  for (size_t i = from; i < from + count; ++i) {
    const ConflictKey& k = keys[i];
    if (i > from) body += ',';
    body += "{\"_index\":";
    d2ad::AppendJSONString(&body, k.index.empty() ? conf.ES.Index : k.index);
    body += ",\"_id\":";
    d2ad::AppendJSONString(&body, k.id);
    if (!k.routing.empty()) {
      body += ",\"routing\":";
      d2ad::AppendJSONString(&body, k.routing);
    }
    body += '}';
  }
  return body + "]}";
}

}  // namespace

void ConflictSink::Add(ConflictKey key) {
  std::lock_guard<std::mutex> lock(mu_);
  keys_.push_back(std::move(key));
}

// Swapping in an empty vector under the lock means a key added meanwhile lands in this result or
// the next, never in both or neither.
std::vector<ConflictKey> ConflictSink::Take() {
  std::lock_guard<std::mutex> lock(mu_);
  return std::exchange(keys_, {});
}

// An empty result means no topic can be given. A fresh topic is counted in the container but not
// recorded in the skeleton here.
std::string DecideAgain(Container& con, uint32_t node, const d2ad::ESDoc& now) {
  if (!now.TopicID.empty()) return now.TopicID;
  const Skeleton& sk = con.Messages;
  if (now.Repto.empty()) {
    const uint32_t topic = sk.at(node).topic;
    if (topic != Skeleton::kNoTopic) return std::string(sk.Topic(topic));
    ++con.FreshTopics;
    return FreshTopic();
  }
  const uint32_t p = sk.Find(now.Repto);
  // A parent the run doesn't know, or a message that replies to itself, yields no topic.
  if (p == Skeleton::kNone || p == node) return "";
  const Skeleton::Node& parent = sk.at(p);
  if (!parent.fetched() || parent.topic == Skeleton::kNoTopic) return "";
  // A parent at distance kMaxDepth - 2 is the last that passes; at kMaxDepth - 1 the reply gets
  // none.
  if (parent.distance + 1 >= Skeleton::kMaxDepth) return "";
  return std::string(sk.Topic(parent.topic));
}

// The number of documents in the answer isn't checked against count, so callers must allow for a
// shorter list.
platform::Status MultiGet(Conf& conf, const std::vector<ConflictKey>& keys, size_t from,
                          size_t count, std::vector<d2ad::MGetDoc>* docs) {
  const std::string url = conf.ES.Host + "/_mget";
  auto answer = conf.doRequest("POST", url, MGetBody(conf, keys, from, count));
  if (!answer.ok()) return answer.status();
  if (answer->status >= 300) return ServerError("POST", url, answer->status, ErrorCause(answer->body));
  return d2ad::ReadMGet(answer->body, docs);
}

ReadAgainResult ReadAgain(Conf& conf, Container& con, const std::vector<ConflictKey>& keys,
                          const std::function<void(const FiledDoc&, std::string_view)>& on_doc,
                          const std::function<bool()>& stop) {
  ReadAgainResult result;
  std::vector<std::string> reasons;
  // Every failure is counted and its node kept, but only the first kReasonsShown reasons are
  // logged, after the last batch.
  auto fail = [&](const ConflictKey& key, const std::string& why) {
    const std::string& id = key.id;
    ++result.failed;
    result.failed_nodes.push_back(key.node);
    if (reasons.size() < kReasonsShown) reasons.push_back("Document " + id + " cannot be read again: " + why);
  };
  // One buffer serves all documents, which is why a FiledDoc's views end with its callback.
  std::string json;
  for (size_t from = 0; from < keys.size(); from += kBatch) {
    // 2500 keys go as 1000, 1000 and 500.
    const size_t count = std::min(kBatch, keys.size() - from);
    if (!Pace(conf.Rate.get(), static_cast<int64_t>(count), stop)) {
      result.failed += keys.size() - from;  // stopped: not read again
      for (size_t i = from; i < keys.size(); ++i) result.failed_nodes.push_back(keys[i].node);
      break;
    }
    std::vector<d2ad::MGetDoc> docs;
    if (platform::Status s = MultiGet(conf, keys, from, count, &docs); !s.ok()) {
      log::Error("Reading " + std::to_string(count) + " documents again failed: " + s.message());
      result.failed += count;
      for (size_t i = from; i < from + count; ++i) result.failed_nodes.push_back(keys[i].node);
      // A failed request costs only its own batch, whereas a stop ends the loop.
      continue;
    }
    for (size_t i = 0; i < count; ++i) {
      const ConflictKey& key = keys[from + i];
      if (i >= docs.size()) {
        fail(key, "the answer does not account for it");
        continue;
      }
      d2ad::MGetDoc& got = docs[i];
      // Tested before Found, so that a document that couldn't be read isn't counted as deleted.
      if (!got.Error.empty()) {
        fail(key, got.Error);
        continue;
      }
      if (!got.Found) {
        ++result.deleted;
        continue;
      }
      d2ad::Hit& hit = got.Doc;
      if (!hit.HasSource) {
        fail(key, "it came without its _source");
        continue;
      }
      const d2ad::ESDoc& now = hit.Source;
      using F = d2ad::ESDoc;
      // These three fields decide the thread, so no topic can be decided when one isn't text.
      if (now.IsOdd(F::kMsgID) || now.IsOdd(F::kRepto) || now.IsOdd(F::kTopicID)) {
        fail(key, "it is left as it stands: its " + now.OddField + " is not text");
        continue;
      }
      const std::string topic = DecideAgain(con, key.node, now);
      // Without ChangesOnly, a document whose topic stays is still handed on to be written.
      if (con.ChangesOnly && topic == now.TopicID) {
        ++result.unchanged;  // its topic stays: nothing to write
        if (!topic.empty()) result.standing.emplace_back(key.node, topic);
        continue;
      }
      FiledDoc doc;
      if (now.Odd == 0) {
        // A document holding its own topic keeps it, so with odd fields only a newly given topic
        // is worth a partial update.
        doc = CutAroundTopic(&hit.Source, &json);
      } else if (!now.TopicID.empty() || topic.empty()) {
        ++result.unchanged;  // a partial update would change nothing
        if (!now.TopicID.empty()) result.standing.emplace_back(key.node, now.TopicID);
        continue;
      } else {
        doc.partial = true;
      }
      doc.node = key.node;
      doc.id = key.id;
      doc.index = key.index;
      doc.routing = key.routing;
      // The version just read guards the next write, so yet another change meanwhile is refused
      // again.
      doc.seq_no = hit.SeqNo;
      doc.primary_term = hit.PrimaryTerm;
      on_doc(doc, topic);
    }
  }
  for (const std::string& r : reasons) log::Error(r);
  return result;
}

}  // namespace threadlink

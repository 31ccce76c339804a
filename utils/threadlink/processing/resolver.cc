#include "processing/resolver.h"

#include <unordered_set>

#include "d2ad/json.h"
#include "platform/log.h"
#include "platform/url.h"

namespace threadlink {
namespace {

namespace log = platform::log;
using platform::Status;

constexpr size_t kBatch = 1000;  // values per terms query, and hits per page

// Files a looked-up hit as an outside message, unless its message id is filed already. Returns
// its node, or kNone when it was not filed.
uint32_t FileOutside(Container& con, d2ad::Hit& hit, std::string_view index) {
  if (!hit.HasSource) return Skeleton::kNone;
  Skeleton& sk = con.Messages;
  const uint32_t known = sk.Find(hit.Source.MsgID);
  if (known != Skeleton::kNone && sk.at(known).fetched()) return Skeleton::kNone;
  const uint32_t stored = sk.TopicOf(hit.Source.TopicID);
  const std::string msgid = hit.Source.MsgID;
  fileHit(con, std::move(hit), index);
  const uint32_t n = sk.Find(msgid);
  con.Outside.emplace(n, stored);
  return n;
}

// Looks up `values` in batches and files what is found; the nodes filed.
std::vector<uint32_t> FileLookedUp(Conf& conf, Container& con, std::string_view field,
                                   const std::vector<std::string>& values) {
  std::vector<uint32_t> filed;
  for (size_t from = 0; from < values.size(); from += kBatch) {
    const std::vector<std::string> batch(values.begin() + static_cast<ptrdiff_t>(from),
                                         values.begin() + static_cast<ptrdiff_t>(std::min(values.size(), from + kBatch)));
    Status s = LookUp(conf, field, batch, [&](d2ad::Hit& hit) {
      if (const uint32_t n = FileOutside(con, hit, conf.ES.Index); n != Skeleton::kNone) filed.push_back(n);
    });
    if (!s.ok()) log::Fatal(s);
  }
  return filed;
}

}  // namespace

Status LookUp(Conf& conf, std::string_view field, const std::vector<std::string>& values,
              const std::function<void(d2ad::Hit&)>& on_hit) {
  std::string query = "{\"size\": " + std::to_string(kBatch) + ", \"query\": {\"terms\": {";
  d2ad::AppendJSONString(&query, field);
  query += ": [";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) query += ", ";
    d2ad::AppendJSONString(&query, values[i]);
  }
  query += "]}}}";
  std::string url = conf.ES.Host + "/" + platform::url::PathSegment(conf.ES.Index) + "/_search?scroll=1m";
  std::string scroll_id;
  Status result;
  while (true) {
    auto answer = conf.doRequest("POST", url, query);
    auto page = answer.ok() ? Conf::readSearch(url, answer.value()) : platform::Result<d2ad::ESRes>(answer.status());
    if (!page.ok()) {
      result = page.status();
      break;
    }
    if (page->Hits.Hits.empty()) break;
    for (d2ad::Hit& hit : page->Hits.Hits) on_hit(hit);
    if (page->ScrollID.empty()) break;  // no cursor: this page was all
    scroll_id = page->ScrollID;
    url = conf.ES.Host + "/_search/scroll";
    query = "{\"scroll\": \"1m\", \"scroll_id\": ";
    d2ad::AppendJSONString(&query, scroll_id);
    query += "}";
  }
  if (!scroll_id.empty()) {
    // The cursor would hold the server's resources until it expires.
    std::string body = "{\"scroll_id\": ";
    d2ad::AppendJSONString(&body, scroll_id);
    (void)conf.doRequest("DELETE", conf.ES.Host + "/_search/scroll", body + "}");
  }
  return result;
}

void ResolveOutside(Conf& conf, Container& con) {
  Skeleton& sk = con.Messages;
  std::vector<uint32_t> window;
  for (uint32_t n = 0; n < sk.size(); ++n) {
    if (sk.at(n).fetched()) window.push_back(n);
  }

  // Upward, level by level.
  std::unordered_set<uint32_t> asked;
  std::vector<uint32_t> below = window;  // messages whose parents may be missing
  while (true) {
    std::vector<std::string> parents;
    for (uint32_t n : below) {
      const Skeleton::Node& node = sk.at(n);
      // A message with a topic, or a top post, decides its own topic.
      if (node.topic != Skeleton::kNoTopic || node.parent == Skeleton::kNone) continue;
      const uint32_t p = node.parent;
      if (!sk.at(p).fetched() && asked.insert(p).second) parents.emplace_back(sk.MsgID(p));
    }
    if (parents.empty()) break;
    below = FileLookedUp(conf, con, "msgid.keyword", parents);
    log::Info("Looked up " + std::to_string(parents.size()) + " parents outside the window: " +
              std::to_string(below.size()) + " found");
  }

  // Downward: the replies of the window's messages, and of those found without a topic.
  std::unordered_set<uint32_t> walked(window.begin(), window.end());
  std::vector<uint32_t> above = window;
  while (!above.empty()) {
    std::vector<std::string> ids;
    for (uint32_t n : above) ids.emplace_back(sk.MsgID(n));
    std::vector<uint32_t> next;
    size_t found = 0;
    for (size_t from = 0; from < ids.size(); from += kBatch) {
      const std::vector<std::string> batch(ids.begin() + static_cast<ptrdiff_t>(from),
                                           ids.begin() + static_cast<ptrdiff_t>(std::min(ids.size(), from + kBatch)));
      Status s = LookUp(conf, "repto.keyword", batch, [&](d2ad::Hit& hit) {
        uint32_t n = FileOutside(con, hit, conf.ES.Index);
        if (n != Skeleton::kNone) {
          ++found;
        } else {
          n = sk.Find(hit.Source.MsgID);  // filed before: an outside message found upward
        }
        // The replies of a reply with a topic keep theirs, or take it: they do not change.
        if (n != Skeleton::kNone && sk.at(n).topic == Skeleton::kNoTopic && walked.insert(n).second) {
          next.push_back(n);
        }
      });
      if (!s.ok()) log::Fatal(s);
    }
    log::Info("Looked up the replies of " + std::to_string(ids.size()) + " messages: " +
              std::to_string(found) + " found outside the window");
    above = std::move(next);
  }
}

}  // namespace threadlink

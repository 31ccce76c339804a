#include "testing/archive.h"

#include <algorithm>
#include <deque>
#include <random>
#include <set>

#include "d2ad/engine.h"
#include "d2ad/json.h"
#include "platform/url.h"

namespace test_support {
namespace {

namespace http = platform::http;
using platform::Status;

const char* const kEchoes[] = {"RU.ARCHIVE.TALK", "SU.GENERAL", "N5020.LOCAL", "RU.COMPUTERS",
                               "FIDO7.BOOKS",     "RU.MUSIC",   "SU.HARDWARE", "RU.LINUX",
                               "RU.SPORT",        "XSU.TRAVEL"};
const char* const kAuthors[] = {"Ivan Petrov",     "Мария Соколова", "Alexey Smirnov",
                                "Ольга Кузнецова", "Dmitry Volkov",  "Jürgen Groß",
                                "Søren Ærø",       "Анна Попова"};
const char* const kWords[] = {
    "привет", "всем",  "сообщение", "архив",   "тема",       "ответ",       "вопрос",   "система",
    "работа", "hello", "world",     "message", "archive",    "thread",      "reply",    "topic",
    "node",   "point", "echo",      "Grüße",   "café",       "naïve",       "日本語",   "ελληνικά",
    "δοκιμή", "€100",  "<tag>",     "a&b",     "\"quoted\"", "back\\slash", "line\tTab"};

class Rng {
 public:
  explicit Rng(uint64_t seed) : g_(seed) {}
  uint64_t Below(uint64_t n) { return n == 0 ? 0 : g_() % n; }
  bool Chance(unsigned percent_times_10) { return Below(1000) < percent_times_10; }
  template <typename T, size_t N>
  const T& Pick(const T (&a)[N]) {
    return a[Below(N)];
  }

 private:
  std::mt19937_64 g_;
};

std::string Text(Rng& rng, size_t bytes) {
  std::string s;
  while (s.size() < bytes) {
    if (!s.empty()) s += rng.Chance(60) ? "\n" : " ";
    s += rng.Pick(kWords);
  }
  return s;
}

std::string MessageId(Rng& rng, size_t i) {
  switch (rng.Below(40)) {
    case 0:
      return "<" + std::to_string(i) + " with spaces@host>";
    case 1:
      return "2:5020/" + std::to_string(i) + " " + std::to_string(rng.Below(1 << 30));
    case 2:
      return "id:" + std::to_string(i) + ":colons*?";
    case 3:
      return "quo\"te\\" + std::to_string(i) + "@x";
    case 4:
      return "ид-" + std::to_string(i) + "@узел";
    default:
      return "<" + std::to_string(i) + "." + std::to_string(rng.Below(1000000)) +
             "@archive.example>";
  }
}

std::string Date(size_t i, Rng& rng) {
  // One message a minute from 2015-01-01, with some disorder.
  int64_t t =
      1420070400 + static_cast<int64_t>(i) * 60 + static_cast<int64_t>(rng.Below(300)) - 150;
  time_t tt = static_cast<time_t>(t);
  struct tm tm;
  gmtime_r(&tt, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

std::string NewTopic(Rng& rng) {
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 36; ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      s += '-';
    } else if (i == 14) {
      s += '4';
    } else if (i == 19) {
      s += hex[8 + rng.Below(4)];
    } else {
      s += hex[rng.Below(16)];
    }
  }
  return s;
}

}  // namespace

struct ArchiveGenerator::State {
  explicit State(uint64_t seed) : rng(seed) {}
  // What a reply takes from a message of a recent thread.
  struct Member {
    std::string msgid, subg40, topic;
    int depth = 0;
  };
  struct Thread {
    std::vector<Member> members;
    std::string echo;
  };
  Rng rng;
  size_t produced = 0;
  size_t threads = 0;           // threads begun so far
  std::deque<Thread> recent;    // the last kRecent of them: replies go to these only
  std::string ids;              // every message id so far, one after the other
  std::vector<uint64_t> id_ends;
  static constexpr size_t kRecent = 30;

  std::string Id(size_t k) const {
    const uint64_t from = k == 0 ? 0 : id_ends[k - 1];
    return ids.substr(from, id_ends[k] - from);
  }
};

ArchiveGenerator::ArchiveGenerator(uint64_t seed) : s_(std::make_unique<State>(seed)) {}
ArchiveGenerator::~ArchiveGenerator() = default;

d2ad::ESDoc ArchiveGenerator::Next() {
  State& st = *s_;
  Rng& rng = st.rng;
  const size_t i = st.produced++;
  d2ad::ESDoc d;
  d.MsgID = MessageId(rng, i);
  if (i > 20 && rng.Chance(2)) d.MsgID = st.Id(rng.Below(i));  // a duplicate id
  d.Date = Date(i, rng);
  d.Author = rng.Pick(kAuthors);
  d.To = rng.Chance(300) ? "All" : rng.Pick(kAuthors);
  d.Address =
      "2:" + std::to_string(5000 + rng.Below(100)) + "/" + std::to_string(rng.Below(1000));
  d.Tags = rng.Chance(100) ? "important" : "";
  // Bodies: mostly 0.1 to 2 KB, a long tail up to 8 KB.
  size_t body = 100 + (rng.Chance(150) ? rng.Below(8000) : rng.Below(1900));
  d.Message = Text(rng, body);
  const bool top = st.threads == 0 || rng.Chance(180);
  int depth = 0;
  State::Thread* thread = nullptr;
  if (top) {
    State::Thread t;
    t.echo = rng.Pick(kEchoes);
    d.Echo = t.echo;
    d.Subg = Text(rng, 10 + rng.Below(50));
    if (rng.Chance(100)) d.TopicID = NewTopic(rng);
    ++st.threads;
    st.recent.push_back(std::move(t));
    if (st.recent.size() > State::kRecent) st.recent.pop_front();
    thread = &st.recent.back();
  } else if (rng.Chance(10)) {
    d.Echo = rng.Pick(kEchoes);
    d.Subg = "Re: " + Text(rng, 20);
    d.Repto = "<missing-" + std::to_string(i) + "@nowhere>";
  } else {
    // A recent thread; mostly the newest member (chains grow deep), sometimes any member.
    State::Thread& t =
        st.recent[st.recent.size() - 1 - rng.Below(std::min<size_t>(st.threads, State::kRecent))];
    size_t k = rng.Chance(550) ? t.members.size() - 1 : rng.Below(t.members.size());
    if (t.members[k].depth >= 30) k = rng.Below(t.members.size());
    if (t.members[k].depth >= 30) k = 0;
    const State::Member& parent = t.members[k];
    d.Echo = t.echo;
    d.Subg = "Re: " + parent.subg40;
    d.Repto = parent.msgid;
    if (!parent.topic.empty() && rng.Chance(500)) d.TopicID = parent.topic;
    depth = parent.depth + 1;
    thread = &t;
  }
  if (thread != nullptr) {
    thread->members.push_back(State::Member{d.MsgID, d.Subg.substr(0, 40), d.TopicID, depth});
  }
  st.ids += d.MsgID;
  st.id_ends.push_back(st.ids.size());
  return d;
}

std::vector<d2ad::ESDoc> GenerateArchive(size_t n, uint64_t seed) {
  ArchiveGenerator gen(seed);
  std::vector<d2ad::ESDoc> docs;
  docs.reserve(n);
  for (size_t i = 0; i < n; ++i) docs.push_back(gen.Next());
  return docs;
}

Status LoadArchive(http::Client& client, const std::string& host, const std::string& index,
                   const std::vector<d2ad::ESDoc>& docs, int shards, int replicas) {
  // Engines without document types take the mapping and the action lines without one.
  const bool typed = d2ad::ProbeEngine(client, host).Typed();
  const std::string properties =
      R"({"properties":{"date":{"type":"date","format":"strict_date_optional_time"},)"
      R"("msgid":{"type":"text","fields":{"keyword":{"type":"keyword"}}}}})";
  const std::string mapping = R"({"settings":{"number_of_shards":)" + std::to_string(shards) +
                              R"(,"number_of_replicas":)" + std::to_string(replicas) + "}," +
                              R"("mappings":)" +
                              (typed ? R"({"post":)" + properties + "}" : properties) + "}";
  auto r =
      client.Do({"PUT", host + "/" + platform::url::PathSegment(index), mapping, true, {{"Content-Type", "application/json"}}});
  if (!r.ok()) return r.status();
  if (r->status >= 300) return Status::Error("creating the index: " + r->body);
  std::string body;
  auto flush = [&]() -> Status {
    if (body.empty()) return Status::OK();
    auto b = client.Do(
        {"POST", host + "/_bulk", body, true, {{"Content-Type", "application/x-ndjson"}}});
    body.clear();
    if (!b.ok()) return b.status();
    if (b->status >= 300 || b->body.find("\"errors\":true") != std::string::npos) {
      return Status::Error("loading: " + b->body.substr(0, 500));
    }
    return Status::OK();
  };
  for (size_t i = 0; i < docs.size(); ++i) {
    body += "{\"index\":{\"_index\":";
    d2ad::AppendJSONString(&body, index);
    body += typed ? ",\"_type\":\"post\",\"_id\":" : ",\"_id\":";
    d2ad::AppendJSONString(&body, docs[i].MsgID);
    body += "}}\n";
    d2ad::AppendJSON(&body, docs[i]);
    body += "\n";
    if (body.size() > (8 << 20)) {
      if (Status s = flush(); !s.ok()) return s;
    }
  }
  if (Status s = flush(); !s.ok()) return s;
  auto ref = client.Do({"POST", host + "/" + platform::url::PathSegment(index) + "/_refresh", "", true, {}});
  return ref.ok() ? Status::OK() : ref.status();
}

platform::Result<std::map<std::string, d2ad::ESDoc>> ReadIndex(http::Client& client,
                                                               const std::string& host,
                                                               const std::string& index) {
  std::map<std::string, d2ad::ESDoc> out;
  std::string scroll;
  while (true) {
    std::string url, query;
    if (scroll.empty()) {
      url = host + "/" + platform::url::PathSegment(index) + "/_search?scroll=1m";
      query = R"({"size":1000,"sort":["_doc"]})";
    } else {
      url = host + "/_search/scroll";
      query = "{\"scroll\":\"1m\",\"scroll_id\":";
      d2ad::AppendJSONString(&query, scroll);
      query += "}";
    }
    auto r = client.Do({"POST", url, query, true, {{"Content-Type", "application/json"}}});
    if (!r.ok()) return r.status();
    if (r->status >= 300) return Status::Error("reading the index: " + r->body.substr(0, 500));
    d2ad::ESRes res;
    if (Status s = d2ad::ReadESRes(r->body, &res); !s.ok()) return s;
    if (res.Hits.Hits.empty()) break;
    scroll = res.ScrollID;
    for (auto& h : res.Hits.Hits) out[h.ID] = std::move(h.Source);
  }
  return out;
}

Summary Summarise(const std::map<std::string, d2ad::ESDoc>& docs) {
  std::map<std::string, const d2ad::ESDoc*> by_msgid;
  for (const auto& [id, d] : docs) by_msgid[d.MsgID] = &d;
  Summary s;
  s.messages = docs.size();
  for (const auto& [id, d] : docs) {
    if (d.Repto.empty()) {
      ++s.top_posts;
      s.top_posts_with_topic += !d.TopicID.empty();
      continue;
    }
    ++s.replies;
    s.replies_with_topic += !d.TopicID.empty();
    // Broken: the chain meets a missing message or loops before reaching a top post.
    std::set<std::string> seen;
    const d2ad::ESDoc* cur = &d;
    bool broken = false;
    while (!cur->Repto.empty()) {
      if (!seen.insert(cur->MsgID).second) {
        broken = true;
        break;
      }
      auto it = by_msgid.find(cur->Repto);
      if (it == by_msgid.end()) {
        broken = true;
        break;
      }
      cur = it->second;
    }
    s.broken_chains += broken;
  }
  return s;
}

}  // namespace test_support

#include "filing/resolver.h"

#include "elastic/reread.h"

#include "filing/collect.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <tuple>
#include <unordered_set>

#include "d2ad/json.h"
#include "platform/log.h"
#include "platform/url.h"
#include "elastic/rate_limit.h"
#include "workers/pool.h"

namespace threadlink {
namespace {

namespace log = platform::log;
using platform::Status;

constexpr size_t kBatch = 1000;  // values per terms query, and hits per page
// Reaches of top posts asked in one search: three clauses each, well within the 1024 clauses a
// search may hold on every engine (counted over the whole query on the later ones).
constexpr size_t kReachesPerSearch = 200;
// Hits per page of those searches: a few pages each rather than many (a scroll's page may hold up
// to the index's result window, 10,000 unless told).
constexpr size_t kSubjectPage = 5000;

// The node of a looked-up hit, which is filed as an outside message unless its message id is
// filed already (*filed tells which); kNone for a hit without its _source.
uint32_t FileOutside(Container& con, d2ad::Hit& hit, std::string_view index, bool* filed) {
  *filed = false;
  if (!hit.HasSource) return Skeleton::kNone;
  Skeleton& sk = con.Messages;
  const uint32_t n = sk.NodeOf(hit.Source.MsgID);
  if (sk.at(n).fetched()) return n;
  const uint32_t stored = sk.TopicOf(hit.Source.TopicID);
  fileHit(con, std::move(hit), index);
  con.Outside.emplace(n, stored);
  ++con.LookedUp;
  *filed = true;
  return n;
}

// One reading of a scrolled search with this query (a search body's "query" member's value),
// each hit handed to on_hit, from the first page on.
Status ScanOnce(Conf& conf, const std::string& what, size_t page_size,
                const std::function<void(d2ad::Hit&)>& on_hit) {
  std::string query = "{\"size\": " + std::to_string(page_size) + ", \"query\": " + what + "}";
  std::string url = conf.SearchURL("1m");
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
    // Held to a rate, the page's hits are counted before the next request goes out.
    Pace(conf.Rate.get(), static_cast<int64_t>(page->Hits.Hits.size()));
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

// One search with this query for a page of page_size hits in index order, without a scroll: when
// the page holds every hit, each is handed to on_hit; when more match, none is, and the search is
// read as a scroll from its first page (ScanOnce). Most answers fit in one page, one request
// rather than a scroll's three (its page, the empty page after it, its clearing).
Status SearchOnce(Conf& conf, const std::string& what, size_t page_size,
                  const std::function<void(d2ad::Hit&)>& on_hit) {
  const std::string url = conf.ES.Host + "/" + platform::url::PathSegment(conf.ES.Index) + "/_search" +
                          (conf.ES.Dialect.SequenceNumbers() ? "?seq_no_primary_term=true" : "");
  const std::string query = "{\"size\": " + std::to_string(page_size) + ", \"sort\": [\"_doc\"], \"query\": " + what + "}";
  auto answer = conf.doRequest("POST", url, query);
  auto page = answer.ok() ? Conf::readSearch(url, answer.value()) : platform::Result<d2ad::ESRes>(answer.status());
  if (!page.ok()) return page.status();
  // A total beyond the hits (or counted only up to a bound, as the later engines do past
  // 10,000): the page is not all.
  if (page->Hits.Total > static_cast<int64_t>(page->Hits.Hits.size())) return ScanOnce(conf, what, page_size, on_hit);
  for (d2ad::Hit& hit : page->Hits.Hits) on_hit(hit);
  Pace(conf.Rate.get(), static_cast<int64_t>(page->Hits.Hits.size()));
  return Status::OK();
}

// Every hit of a search with this query: a scroll, or (whole_page) SearchOnce. A failed page
// that Rereads allows for (over several nodes a scroll whose contexts died with a node, or whose
// continuation found its node gone; with retries a page whose answer was lost) reads the search
// again from its first page. The hits handed over before are handed over again; filing takes a
// message once, so that reading them again changes nothing.
Status Scan(Conf& conf, const std::string& what, size_t page_size,
            const std::function<void(d2ad::Hit&)>& on_hit, bool whole_page = false) {
  Rereads rereads(conf);
  for (;;) {
    Status s = whole_page ? SearchOnce(conf, what, page_size, on_hit) : ScanOnce(conf, what, page_size, on_hit);
    if (s.ok() || !rereads.Again(s)) return s;
    log::Warning(s.message() + (conf.Nodes > 1 ? ": the lookup cannot go on; reading it again from its first page, on the nodes that answer"
                                              : ": the lookup cannot go on; reading it again from its first page"));
  }
}

// The query of the documents whose field is one of values.
std::string TermsQuery(std::string_view field, const std::string* values, size_t count) {
  std::string query = "{\"terms\": {";
  d2ad::AppendJSONString(&query, field);
  query += ": [";
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) query += ", ";
    d2ad::AppendJSONString(&query, values[i]);
  }
  query += "]}}";
  return query;
}

// The queries of a lookup of `values` by `field`: a terms query for each thousand of them.
std::vector<std::string> LookUpQueries(std::string_view field, const std::vector<std::string>& values) {
  std::vector<std::string> queries;
  for (size_t from = 0; from < values.size(); from += kBatch) {
    queries.push_back(TermsQuery(field, values.data() + from, std::min(kBatch, values.size() - from)));
  }
  return queries;
}

// The ISO 8601 form of a time in milliseconds since 1970, in UTC.
std::string IsoTime(int64_t ms) {
  const std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char out[40];
  std::snprintf(out, sizeof out, "%s.%03dZ", buf, static_cast<int>(ms % 1000));
  return out;
}

// What a top post of the window with a reply prefix may join: the top posts of its conference
// from up to 30 days before it to its date, whose subject holds its words (the rules then compare
// the subjects exactly). One such reach for each (conference, subject) and stretch of dates: the
// reaches of top posts of one subject whose stretches overlap are one, which finds the same
// documents.
struct Reach {
  std::string echo, subject;
  int64_t from, to;  // dates in milliseconds, both within
};

std::vector<Reach> Reaches(const std::vector<ThreadRules::Joiner>& joiners) {
  std::vector<Reach> all;
  for (const ThreadRules::Joiner& j : joiners) {
    if (j.date == INT64_MAX) continue;
    all.push_back({j.echo, j.subject, j.date - ThreadRules::kJoinWindowMs, j.date});
  }
  std::sort(all.begin(), all.end(), [](const Reach& a, const Reach& b) {
    return std::tie(a.echo, a.subject, a.from, a.to) < std::tie(b.echo, b.subject, b.from, b.to);
  });
  std::vector<Reach> merged;
  for (Reach& r : all) {
    if (!merged.empty() && merged.back().echo == r.echo && merged.back().subject == r.subject &&
        r.from <= merged.back().to) {
      merged.back().to = std::max(merged.back().to, r.to);
      continue;
    }
    merged.push_back(std::move(r));
  }
  return merged;
}

// The filter of one reach.
void AppendReach(std::string* q, const Reach& r) {
  *q += "{\"bool\": {\"filter\": [{\"term\": {\"echo.keyword\": ";
  d2ad::AppendJSONString(q, r.echo);
  *q += "}}, {\"range\": {\"date\": {\"gte\": ";
  d2ad::AppendJSONString(q, IsoTime(r.from));
  *q += ", \"lte\": ";
  d2ad::AppendJSONString(q, IsoTime(r.to));
  *q += "}}}";
  if (!r.subject.empty()) {
    *q += ", {\"match_phrase\": {\"subg\": ";
    d2ad::AppendJSONString(q, r.subject);
    *q += "}}";
  }
  *q += "]}}";
}

// Top posts only: a message without a parent (its repto empty, or none at all), as the filing
// takes one.
constexpr char kTopPosts[] =
    "{\"bool\": {\"should\": [{\"term\": {\"repto.keyword\": \"\"}}, "
    "{\"bool\": {\"must_not\": [{\"exists\": {\"field\": \"repto\"}}]}}]}}";

// Searches queued on workers that serve other searches too, and the first of their failures.
struct Queued {
  WorkerPool::Group group;
  std::mutex mu;
  Status first;  // the searches not begun by then are not sent
  std::atomic<bool> failed{false};
};

// Queues a search (Scan) for each of `queries` on pool, on the client of the worker that takes
// it; on_hit is told the query's place and each of its hits, from the workers' threads, one
// query's hits in their order. conf and q stay until the searches have ended (Finish).
void QueueEach(Conf& conf, WorkerPool& pool, const std::vector<std::string>& queries, size_t page_size,
               bool whole_page, bool urgent, std::function<void(size_t, d2ad::Hit&)> on_hit, Queued* q) {
  for (size_t i = 0; i < queries.size(); ++i) {
    pool.Queue(
        [&conf, q, i, query = queries[i], page_size, whole_page, on_hit](platform::http::Client& client) {
          if (q->failed) return;
          Conf c = conf;
          c.client = &client;
          Status s = Scan(c, query, page_size, [&](d2ad::Hit& hit) { on_hit(i, hit); }, whole_page);
          if (!s.ok()) {
            std::lock_guard<std::mutex> lock(q->mu);
            if (!q->failed.exchange(true)) q->first = s;
          }
        },
        q->group, urgent);
  }
}

Status Finish(WorkerPool& pool, Queued& q) {
  pool.WaitFor(q.group);
  return q.first;
}

}  // namespace

std::vector<std::string> SubjectSearches(const std::vector<ThreadRules::Joiner>& joiners) {
  const std::vector<Reach> reaches = Reaches(joiners);
  std::vector<std::string> out;
  for (size_t from = 0; from < reaches.size(); from += kReachesPerSearch) {
    const size_t to = std::min(reaches.size(), from + kReachesPerSearch);
    std::string q = "{\"bool\": {\"filter\": [" + std::string(kTopPosts) + ", ";
    if (to - from == 1) {
      AppendReach(&q, reaches[from]);
    } else {
      q += "{\"bool\": {\"should\": [";
      for (size_t i = from; i < to; ++i) {
        if (i > from) q += ", ";
        AppendReach(&q, reaches[i]);
      }
      q += "]}}";
    }
    q += "]}}";
    out.push_back(std::move(q));
  }
  return out;
}

Status ScanEach(Conf& conf, const std::vector<std::string>& queries, size_t page_size,
                const std::function<void(d2ad::Hit&)>& on_hit) {
  const size_t threads = std::min<size_t>(queries.size(), static_cast<size_t>(std::max(1, conf.Workers)));
  if (threads <= 1) {
    for (const std::string& q : queries) {
      if (Status s = Scan(conf, q, page_size, on_hit); !s.ok()) return s;
    }
    return Status::OK();
  }
  WorkerPool pool(static_cast<int>(threads), conf.client);
  Queued q;
  QueueEach(conf, pool, queries, page_size, false, false,
            [&on_hit](size_t, d2ad::Hit& hit) { on_hit(hit); }, &q);
  return Finish(pool, q);
}

namespace {

// Where the lookups of one run go when the -subjects searches are asked beside them: workers
// shared by both kinds, conf.Workers connections in all. The lookups are taken first; `meanwhile`
// is told once the first lookup is queued (the searches beside it are queued then, behind it).
struct SharedWorkers {
  WorkerPool* pool = nullptr;
  std::function<void()> meanwhile;
};

// Looks up `values` by `field` and hands the node of each hit to on_node; a failed lookup ends the
// process. With shared workers, the lookup goes to them, ahead of what they were given before.
void LookUpNodes(Conf& conf, Container& con, std::string_view field,
                 const std::vector<std::string>& values,
                 const std::function<void(uint32_t node, bool filed)>& on_node,
                 const SharedWorkers& shared) {
  std::mutex filing;  // the lookups go over the workers; the filing is one at a time
  const auto on_hit = [&](d2ad::Hit& hit) {
    std::lock_guard<std::mutex> lock(filing);
    bool filed;
    if (const uint32_t n = FileOutside(con, hit, conf.ES.Index, &filed); n != Skeleton::kNone) {
      on_node(n, filed);
    }
  };
  Status s;
  if (shared.pool == nullptr) {
    s = LookUp(conf, field, values, on_hit);
  } else {
    Queued q;
    QueueEach(conf, *shared.pool, LookUpQueries(field, values), kBatch, false, true,
              [&](size_t, d2ad::Hit& hit) { on_hit(hit); }, &q);
    if (shared.meanwhile) shared.meanwhile();
    s = Finish(*shared.pool, q);
  }
  if (!s.ok()) conf.Fail(s);
}

// The -subjects searches for some of the rules' joiners, and the hits that the filing may take
// (top posts), kept by search until they are filed: the searches may be under way while lookups
// file what they find, and the filing must be theirs first.
struct SubjectRound {
  size_t joiners = 0;  // how many joiners it asks for, the rules' first ones not asked before
  std::vector<std::string> queries;
  std::vector<std::vector<d2ad::Hit>> kept;  // by search
  Queued queued;
  bool under_way = false;  // queued on shared workers

  SubjectRound(const std::vector<ThreadRules::Joiner>& all, size_t from)
      : joiners(all.size() - from),
        queries(SubjectSearches(std::vector<ThreadRules::Joiner>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end()))),
        kept(queries.size()) {}

  // Only a top post can be joined; a reply found here is not the window's business.
  void Keep(size_t search, d2ad::Hit& hit) {
    if (hit.HasSource && hit.Source.Repto.empty()) kept[search].push_back(std::move(hit));
  }
  void Queue(Conf& conf, WorkerPool& pool) {
    under_way = true;
    QueueEach(conf, pool, queries, kSubjectPage, true, false,
              [this](size_t search, d2ad::Hit& hit) { Keep(search, hit); }, &queued);
  }
  // Asked at once, from this thread (one worker), or on pool.
  Status Run(Conf& conf, WorkerPool* pool) {
    if (pool != nullptr) {
      Queue(conf, *pool);
      return Finish(*pool, queued);
    }
    for (size_t i = 0; i < queries.size(); ++i) {
      Status s = Scan(conf, queries[i], kSubjectPage, [&](d2ad::Hit& hit) { Keep(i, hit); }, true);
      if (!s.ok()) return s;
    }
    return Status::OK();
  }
  // The hits kept, in the order of the searches, filed as outside messages (those filed already
  // are not); how many were.
  size_t File(Conf& conf, Container& con) {
    size_t found = 0;
    for (std::vector<d2ad::Hit>& hits : kept) {
      for (d2ad::Hit& hit : hits) {
        bool filed;
        FileOutside(con, hit, conf.ES.Index, &filed);
        found += filed;
      }
      std::vector<d2ad::Hit>().swap(hits);
    }
    return found;
  }
};

// With the rules: the messages outside the window that they need. With ghosts, those holding a
// topic derived from the id of a window's message (a late parent takes them into its thread).
// With subjects, the top posts that a window's top post with a reply prefix may join: of its
// conference, up to 30 days older, whose subject holds its words (the rules then compare the
// subjects exactly). `ahead`, when there is one, asks for the window's own joiners, queued on the
// shared workers beside the lookups; the joiners that the lookups filed are asked for after them.
// Every hit is filed once the lookups are done, as though every search had been sent after them.
// A failed lookup ends the process.
void ResolveForRules(Conf& conf, Container& con, const std::vector<uint32_t>& window,
                     const SharedWorkers& shared, SubjectRound* ahead) {
  Skeleton& sk = con.Messages;
  ThreadRules& rules = *con.Rules;
  if (rules.ghosts()) {
    std::vector<std::string> derived;
    for (uint32_t n : window) derived.push_back(ThreadRules::DerivedTopic(sk.MsgID(n)));
    size_t found = 0;
    LookUpNodes(conf, con, "topicid.keyword", derived, [&](uint32_t, bool filed) { found += filed; },
                {shared.pool, {}});
    log::Info("Looked up the replies of " + std::to_string(derived.size()) +
              " placeholders that messages of the window fill: " + std::to_string(found) +
              " found outside the window");
  }
  if (rules.subjects()) {
    const auto joiners = rules.joiners();  // a copy: filing adds to them
    const size_t asked = ahead != nullptr && ahead->under_way ? ahead->joiners : 0;
    SubjectRound later(joiners, asked);
    Status s = later.Run(conf, shared.pool);
    if (asked > 0) {
      const Status first = Finish(*shared.pool, ahead->queued);
      if (!first.ok()) s = first;
    }
    size_t found = asked > 0 ? ahead->File(conf, con) : 0;
    found += later.File(conf, con);
    if (!s.ok() && conf.Fail(s)) return;
    log::Info("Looked up the top posts that " + std::to_string(joiners.size()) +
              " top posts of the window may join by subject: " + std::to_string(found) +
              " found outside the window");
  }
}

}  // namespace

Status LookUp(Conf& conf, std::string_view field, const std::vector<std::string>& values,
              const std::function<void(d2ad::Hit&)>& on_hit) {
  return ScanEach(conf, LookUpQueries(field, values), kBatch, on_hit);
}

void ResolveOutside(Conf& conf, Container& con) {
  Skeleton& sk = con.Messages;
  std::vector<uint32_t> window;
  for (uint32_t n = 0; n < sk.size(); ++n) {
    if (sk.at(n).fetched()) window.push_back(n);
  }

  // With -subjects over several workers, the window's joiners are asked for beside the lookups,
  // on the same workers: the searches made before any lookup files a joiner of its own.
  std::optional<SubjectRound> ahead;
  std::optional<WorkerPool> workers;
  SharedWorkers shared;
  if (con.Rules && con.Rules->subjects() && conf.Workers > 1) {
    ahead.emplace(con.Rules->joiners(), 0);
    workers.emplace(conf.Workers, conf.client);
    shared.pool = &*workers;
    shared.meanwhile = [&] {
      if (!ahead->under_way) ahead->Queue(conf, *shared.pool);
    };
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
    below.clear();
    LookUpNodes(conf, con, "msgid.keyword", parents, [&](uint32_t n, bool filed) {
      if (filed) below.push_back(n);
    }, shared);
    log::Info("Looked up " + std::to_string(parents.size()) + " parents outside the window: " +
              std::to_string(below.size()) + " found");
  }

  // Downward: the replies of the window's messages, and of those found without a topic (found
  // now, or upward before).
  std::unordered_set<uint32_t> walked(window.begin(), window.end());
  std::vector<uint32_t> above = window;
  while (!above.empty()) {
    std::vector<std::string> ids;
    for (uint32_t n : above) ids.emplace_back(sk.MsgID(n));
    above.clear();
    size_t found = 0;
    LookUpNodes(conf, con, "repto.keyword", ids, [&](uint32_t n, bool filed) {
      found += filed;
      // The replies of a reply with a topic keep theirs, or take it: they do not change.
      if (sk.at(n).topic == Skeleton::kNoTopic && walked.insert(n).second) above.push_back(n);
    }, shared);
    log::Info("Looked up the replies of " + std::to_string(ids.size()) + " messages: " +
              std::to_string(found) + " found outside the window");
  }
  if (con.Rules) ResolveForRules(conf, con, window, shared, ahead ? &*ahead : nullptr);
}

}  // namespace threadlink

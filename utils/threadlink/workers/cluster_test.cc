// Whole runs over the nodes of a cluster stand-in: three servers in front of one index, a node
// that cannot be reached or that fails chosen requests, and what each run leaves beside what a
// run without the fault leaves. Against one URL the same faults end as they always did.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "d2ad/json.h"
#include "writeback/write_back.h"
#include "threads/container.h"
#include "filing/collect.h"
#include "testing/fake_index.h"
#include "testing/http_server.h"
#include "testing/log_capture.h"
#include "testing/run_program.h"

namespace threadlink {
namespace {

using test_support::FakeIndex;
using test_support::HttpServer;
using test_support::RefusingPort;
using test_support::ParseDoc;
using test_support::ThreadShape;
using test_support::RecordedRequest;
using test_support::Reply;
using test_support::StoredDoc;

// The kinds of request a fault picks.
std::string KindOf(const RecordedRequest& req) {
  if (req.target.ends_with("/_bulk")) return req.body.empty() ? "closing bulk" : "bulk";
  if (req.target.ends_with("/_search/scroll")) return "scroll";
  if (req.target.find("/_search?scroll=1m") != std::string::npos) return "lookup";
  if (req.target.find("/_search?scroll=") != std::string::npos) return "search";
  return "other";
}

// A bulk answer that refuses every entry of body with `status` and an error of `type`.
std::string RefuseEntries(const std::string& body, int status, const std::string& type) {
  std::string items;
  for (size_t pos = 0; (pos = body.find("{ \"index\"", pos)) != std::string::npos; ++pos) {
    items += std::string(items.empty() ? "" : ",") + "{\"index\":{\"status\":" +
             std::to_string(status) + ",\"error\":{\"type\":\"" + type +
             "\",\"reason\":\"[dide][1] primary shard is not active\"}}}";
  }
  return "{\"took\":1,\"errors\":true,\"items\":[" + items + "]}";
}

// A page that some shards could not give: their copies were on a node that left.
const char kPartialPage[] =
    R"({"_scroll_id":"x","took":1,"timed_out":false,"_shards":{"total":3,"successful":2,)"
    R"("skipped":0,"failed":1,"failures":[{"shard":1,"index":"dide","node":"n2","reason":)"
    R"({"type":"node_disconnected_exception","reason":"[n2] disconnected"}}]},)"
    R"("hits":{"total":12000,"max_score":null,"hits":[]}})";

// What a node does to a request: nothing (the index answers); `before`, a reply in place of the
// index's; `after`, the index's answer changed once the index has done the work. Each is told
// the node, the kind of request, how many of that kind came before to this node and to all.
struct Fault {
  std::function<std::optional<Reply>(int node, const std::string& kind, int n, int all,
                                     const RecordedRequest& req)>
      before;
  std::function<void(int node, const std::string& kind, int n, int all, Reply* answer)> after;
};

// Three nodes in front of one index; the nodes in `dead` cannot be reached.
class Cluster {
 public:
  Cluster(const std::vector<StoredDoc>& archive, Fault fault, std::vector<int> dead = {})
      : fake_(archive), fault_(std::move(fault)) {
    for (int k = 0; k < 3; ++k) {
      if (std::find(dead.begin(), dead.end(), k) != dead.end()) {
        refusing_.push_back(std::make_unique<RefusingPort>());
        urls_.push_back(refusing_.back()->url());
        continue;
      }
      servers_.push_back(std::make_unique<HttpServer>([this, k](const RecordedRequest& req) {
        const std::string kind = KindOf(req);
        int n, all;
        {
          std::lock_guard<std::mutex> lock(mu_);
          n = counts_[{k, kind}]++;
          all = counts_[{-1, kind}]++;
        }
        if (fault_.before) {
          if (auto r = fault_.before(k, kind, n, all, req)) return *r;
        }
        Reply r = fake_.Handler()(req);
        if (fault_.after) fault_.after(k, kind, n, all, &r);
        return r;
      }));
      urls_.push_back(servers_.back()->url());
    }
  }

  // The -es value naming the first `nodes` nodes.
  std::string Es(int nodes) const {
    std::string es;
    for (int k = 0; k < nodes; ++k) es += (k ? "," : "") + urls_[static_cast<size_t>(k)];
    return es;
  }
  int Count(int node, const std::string& kind) {
    std::lock_guard<std::mutex> lock(mu_);
    return counts_[{node, kind}];
  }
  FakeIndex& fake() { return fake_; }

 private:
  FakeIndex fake_;
  Fault fault_;
  std::mutex mu_;
  std::map<std::pair<int, std::string>, int> counts_;
  std::vector<std::unique_ptr<RefusingPort>> refusing_;
  std::vector<std::unique_ptr<HttpServer>> servers_;
  std::vector<std::string> urls_;
};

// The log's lines above info, for failure messages.
std::string Notable(const std::string& log) {
  std::string out;
  for (const auto& l : test_support::ParseLog(log)) {
    if (l.level != "info") out += l.level + ": " + l.msg + "\n";
  }
  return out;
}

std::vector<std::string> Messages(const std::string& log, const std::string& level) {
  std::vector<std::string> out;
  for (const auto& l : test_support::ParseLog(log)) {
    if (l.level == level) out.push_back(l.msg);
  }
  return out;
}

// Twelve thousand messages: two bulk batches and the closing one, 120 pages of 100.
const std::vector<StoredDoc>& Archive() {
  static const std::vector<StoredDoc> archive = test_support::SmallThreads(12000);
  return archive;
}

const std::map<std::string, std::string>& Repaired() {
  static const std::map<std::string, std::string> shape = [] {
    FakeIndex fake(Archive());
    HttpServer server(fake.Handler());
    auto r = test_support::RunProgram(THREADLINK_BIN, {"-es", server.url(), "-step", "100"});
    EXPECT_EQ(r.status, 0) << r.log;
    return ThreadShape(fake.Stored());
  }();
  return shape;
}

// Replies in place of the index's to the requests that `when` picks.
Fault Instead(std::function<bool(int node, const std::string& kind, int n, int all)> when,
              std::function<Reply(const RecordedRequest&)> reply) {
  return Fault{[when, reply](int node, const std::string& kind, int n, int all,
                             const RecordedRequest& req) -> std::optional<Reply> {
                 if (when(node, kind, n, all)) return reply(req);
                 return std::nullopt;
               },
               nullptr};
}

// The index's answers to the requests that `when` picks, cut in their body: the index has done
// the work (a page is given, its scroll has moved on; entries are applied). (A kept connection
// that closes before the first byte of an answer is opened again by the HTTP client itself,
// which sends the request once more to the same node.)
Fault CutAfterTheWork(std::function<bool(int node, const std::string& kind, int n, int all)> when) {
  return Fault{nullptr, [when](int node, const std::string& kind, int n, int all, Reply* r) {
                 if (when(node, kind, n, all)) r->cut_after = 1000;
               }};
}

Reply Partial(const RecordedRequest&) { return Reply{200, kPartialPage}; }

TEST(ClusterTest, ANodeLostOnTheWayCostsNothingOverSeveralNodes) {
  struct Case {
    std::string name;
    int workers;
    std::vector<int> dead;
    Fault fault;
    std::string warning;  // what one of the warning lines holds; empty: there are none
    int one_url_status;   // the same fault against the first node alone, tried once; -1: not asked
  } cases[] = {
      {"no fault", 6, {}, {}, "", 0},
      {"the second node cannot be reached", 6, {1}, {}, "is left out for 1 s; the request goes to", -1},
      {"the first node cannot be reached", 1, {0}, {}, "is left out for 1 s; the request goes to", -1},
      // One worker: every batch goes to the first node first.
      {"the first bulk connection to the first node breaks once its entries are applied", 1, {},
       CutAfterTheWork([](int node, const std::string& kind, int n, int) { return node == 0 && kind == "bulk" && n == 0; }),
       "; the request goes to", 3},
      // Every node breaks its first: the batch meets all three, then goes again after a pause.
      {"each node breaks its first bulk connection once the entries are applied", 1, {},
       CutAfterTheWork([](int, const std::string& kind, int n, int) { return kind == "bulk" && n == 0; }),
       "; trying the bulk request again for up to 300 s", 3},
      {"entries refused while a primary moves to its replica", 2, {},
       Instead([](int, const std::string& kind, int, int all) { return kind == "bulk" && all < 2; },
               [](const RecordedRequest& req) {
                 return Reply{200, RefuseEntries(req.body, 503, "unavailable_shards_exception")};
               }),
       "entries refused while a node is lost (unavailable_shards_exception: [dide][1] primary shard is not active); sending them again in 500 ms",
       3},
      {"entries refused by a node that closed", 1, {},
       Instead([](int, const std::string& kind, int, int all) { return kind == "bulk" && all == 1; },
               [](const RecordedRequest& req) {
                 return Reply{200, RefuseEntries(req.body, 500, "node_closed_exception")};
               }),
       "entries refused while a node is lost (node_closed_exception", 3},
      {"a whole bulk request refused as unavailable", 1, {},
       Instead([](int, const std::string& kind, int, int all) { return kind == "bulk" && all == 0; },
               [](const RecordedRequest&) {
                 return Reply{503, R"({"error":{"root_cause":[{"type":"cluster_block_exception","reason":"blocked by: [SERVICE_UNAVAILABLE/2/no master];"}],"type":"cluster_block_exception","reason":"blocked by: [SERVICE_UNAVAILABLE/2/no master];"},"status":503})"};
               }),
       "_bulk: the server answered 503 Service Unavailable; trying the bulk request again for up to 300 s", 3},
      {"a page that shards on a lost node could not give", 1, {},
       Instead([](int, const std::string& kind, int, int all) { return kind == "scroll" && all == 30; }, Partial),
       "the scroll cannot go on; reading its pages again from the first, on the nodes that answer", 1},
      {"a scroll continuation whose connection breaks", 1, {},
       CutAfterTheWork([](int, const std::string& kind, int, int all) { return kind == "scroll" && all == 5; }),
       "the scroll cannot go on; reading its pages again from the first", 1},
      {"one slice's scroll lost among three", 3, {},
       Instead([](int, const std::string& kind, int, int all) { return kind == "scroll" && all == 20; }, Partial),
       "cannot go on; reading its pages again from the first", 1},
  };
  for (const auto& c : cases) {
    for (int nodes : {3, 1}) {
      if (nodes == 1 && c.one_url_status < 0) continue;
      Cluster cluster(Archive(), c.fault, c.dead);
      const std::string where = c.name + (nodes == 1 ? ", one URL" : ", three URLs");
      std::vector<std::string> args = {"-es", cluster.Es(nodes), "-step", "100", "-workers",
                                       std::to_string(c.workers)};
      if (nodes == 1) args.insert(args.end(), {"-retry-for", "0"});
      auto r = test_support::RunProgram(THREADLINK_BIN, args);
      const auto warnings = Messages(r.log, "warning");
      if (nodes == 1) {
        // Requests tried once, as before retries: a failed page stops the run, failed entries
        // are failed writes.
        EXPECT_EQ(r.status, c.one_url_status) << where << "\n" << Notable(r.log);
        EXPECT_THAT(warnings, ::testing::Not(::testing::Contains(::testing::AnyOf(
                                  ::testing::HasSubstr("left out"), ::testing::HasSubstr("again")))))
            << where;
        continue;
      }
      ASSERT_EQ(r.status, 0) << where << "\n" << Notable(r.log);
      EXPECT_EQ(ThreadShape(cluster.fake().Stored()), Repaired()) << where;
      EXPECT_THAT(Messages(r.log, "error"), ::testing::IsEmpty()) << where;
      if (c.warning.empty()) {
        EXPECT_THAT(warnings, ::testing::IsEmpty()) << where;
      } else {
        EXPECT_THAT(warnings, ::testing::Contains(::testing::HasSubstr(c.warning)))
            << where << "\n" << Notable(r.log);
      }
      // A slice whose scroll cannot go on is read again, alone: one first-page search more.
      const int searches = cluster.Count(0, "search") + cluster.Count(1, "search") + cluster.Count(2, "search");
      const bool read_again = c.warning.find("cannot go on") != std::string::npos;
      EXPECT_EQ(searches, c.workers + (read_again ? 1 : 0)) << where;
      if (c.name == "no fault") {
        // The slices spread over the nodes, two of the six each; so do their connections, which
        // take whichever batch comes when they are free.
        for (int k = 0; k < 3; ++k) EXPECT_EQ(cluster.Count(k, "search"), 2) << k;
        int bulks = 0;
        for (int k = 0; k < 3; ++k) bulks += cluster.Count(k, "bulk") + cluster.Count(k, "closing bulk");
        // The 2,400 top posts in six batches of 400, one a worker, so that they end together;
        // then their 9,600 replies in six of 1,600.
        EXPECT_EQ(bulks, 12);
      }
    }
  }
}

// Forty threads repaired up to February 1, their top posts with a topic; in February each gets
// the parent that two of its January replies waited for (a broken chain), and two replies more. A
// window from February 1 holds the late messages alone: their topics come from the top posts
// (found upward), and they hand them on to the January replies (found downward, level by level).
const std::vector<StoredDoc>& WindowArchive() {
  static const std::vector<StoredDoc> archive = [] {
    std::vector<StoredDoc> docs;
    auto add = [&](const std::string& id, const std::string& date, const std::string& repto,
                   const std::string& topic = "") {
      d2ad::ESDoc d;
      d.MsgID = id;
      d.Date = date;
      d.Repto = repto;
      d.TopicID = topic;
      d.Message = "text of " + id;
      docs.push_back({id, d2ad::ToJSON(d)});
    };
    for (int t = 0; t < 40; ++t) {
      const std::string top = "t" + std::to_string(t), minute = (t < 10 ? "0" : "") + std::to_string(t);
      add(top, "2020-01-01T00:" + minute + ":00", "", "topic-" + top);
      add(top + "e", "2020-01-01T00:" + minute + ":30", top + "late");
      add(top + "f", "2020-01-01T00:" + minute + ":40", top + "e");
      add(top + "late", "2020-02-01T00:" + minute + ":01", top);
      add(top + "r2", "2020-02-01T00:" + minute + ":02", top + "late");
      add(top + "r3", "2020-02-01T00:" + minute + ":03", top + "r2");
    }
    return docs;
  }();
  return archive;
}

// A mapping with the keyword sub-fields that the lookups go by.
void WithKeywords(FakeIndex& fake) {
  fake.fault = [](const std::string& kind, int, const RecordedRequest&) -> std::optional<Reply> {
    if (kind != "mapping") return std::nullopt;
    return Reply{200, R"({"dide":{"mappings":{"post":{"properties":{"date":{"type":"date"},)"
                      R"("msgid":{"type":"text","fields":{"keyword":{"type":"keyword"}}},)"
                      R"("repto":{"type":"text","fields":{"keyword":{"type":"keyword"}}}}}}}})"};
  };
}

// The lookups of a window (-since) read their pages as the window's are read: over several nodes,
// a lookup that cannot go on is read again from its first page, once; a second failure, or any
// against one URL, ends the run before anything is written.
TEST(ClusterTest, ALookupThatCannotGoOnIsReadAgainOverSeveralNodes) {
  const std::vector<std::string> window{"-since", "2020-02-01", "-step", "50"};
  // What a run over the window leaves, and how many lookups it makes, against one URL.
  std::map<std::string, std::string> repaired;
  int lookups = 0;
  {
    Cluster cluster(WindowArchive(), {});
    WithKeywords(cluster.fake());
    std::vector<std::string> args{"-es", cluster.Es(1)};
    args.insert(args.end(), window.begin(), window.end());
    auto r = test_support::RunProgram(THREADLINK_BIN, args);
    ASSERT_EQ(r.status, 0) << Notable(r.log);
    repaired = ThreadShape(cluster.fake().Stored());
    lookups = cluster.Count(-1, "lookup");
    // Every message ends in its top post's thread: the window's, and the January replies.
    for (const auto& [id, json] : repaired) {
      const std::string top = id.substr(0, id.find_first_not_of("t0123456789"));
      EXPECT_EQ(ParseDoc(json).TopicID, "thread of " + top) << id;
    }
  }
  // The parents; the replies of the window, of those found (e), and of theirs (f).
  ASSERT_EQ(lookups, 4);

  // The first lookup answered with a scroll id, its continuation cut once it has begun: the
  // scroll may have moved on, so that it cannot be sent again.
  const Fault cut_continuation{
      [](int, const std::string& kind, int, int, const RecordedRequest& req) -> std::optional<Reply> {
        if (kind != "scroll" || req.body.find("lookup-scroll") == std::string::npos) return std::nullopt;
        Reply r{200, kPartialPage};
        r.cut_after = 20;
        return r;
      },
      [](int, const std::string& kind, int, int all, Reply* answer) {
        if (kind == "lookup" && all == 0) answer->body.insert(1, "\"_scroll_id\":\"lookup-scroll\",");
      }};
  struct Case {
    std::string name;
    std::vector<int> dead;
    Fault fault;
    int status;          // over three URLs
    int one_url_status;  // the same fault against the first node alone; -1: not asked
    int read_again;      // lookups read again
  } cases[] = {
      {"no fault", {}, {}, 0, 0, 0},
      {"the first node cannot be reached", {0}, {}, 0, -1, 0},
      {"a lookup page that shards on a lost node could not give", {},
       Instead([](int, const std::string& kind, int, int all) { return kind == "lookup" && all == 1; }, Partial),
       0, 1, 1},
      {"a lookup continuation whose connection breaks", {}, cut_continuation, 0, 1, 1},
      {"the same lookup failing again", {},
       Instead([](int, const std::string& kind, int, int all) { return kind == "lookup" && all < 2; }, Partial),
       1, 1, 1},
  };
  for (const auto& c : cases) {
    for (int nodes : {3, 1}) {
      if (nodes == 1 && c.one_url_status < 0) continue;
      Cluster cluster(WindowArchive(), c.fault, c.dead);
      WithKeywords(cluster.fake());
      const std::string where = c.name + (nodes == 1 ? ", one URL" : ", three URLs");
      std::vector<std::string> args{"-es", cluster.Es(nodes), "-workers", "3"};
      args.insert(args.end(), window.begin(), window.end());
      auto r = test_support::RunProgram(THREADLINK_BIN, args);
      const int status = nodes == 1 ? c.one_url_status : c.status;
      ASSERT_EQ(r.status, status) << where << "\n" << Notable(r.log);
      const auto warnings = Messages(r.log, "warning");
      const auto again = std::count_if(warnings.begin(), warnings.end(), [](const std::string& w) {
        return w.find("the lookup cannot go on; reading it again from its first page, on the nodes that answer") !=
               std::string::npos;
      });
      EXPECT_EQ(again, nodes == 1 ? 0 : c.read_again) << where << "\n" << Notable(r.log);
      if (status != 0) {
        EXPECT_EQ(Messages(r.log, "fatal").size(), 1u) << where << "\n" << Notable(r.log);
        EXPECT_TRUE(cluster.fake().BulkBodies().empty()) << where;  // nothing written
        continue;
      }
      EXPECT_EQ(ThreadShape(cluster.fake().Stored()), repaired) << where;
      EXPECT_THAT(Messages(r.log, "error"), ::testing::IsEmpty()) << where;
      // A lookup read again is one first-page search more.
      EXPECT_EQ(cluster.Count(-1, "lookup"), lookups + c.read_again) << where;
    }
  }
}

// The bound on sending again what a lost node makes fail: within it the entries are sent again
// until they go through; past it (here at once) they are failed writes. Against one URL there is
// no sending again at all.
TEST(ClusterTest, EntriesRefusedForALostNodeAreFailedWritesPastTheBound) {
  struct Case {
    int nodes;
    std::chrono::milliseconds bound;
    size_t failed;
    int requests;  // bulk requests with entries
  } cases[] = {
      {2, std::chrono::hours(1), 0, 3},
      {2, std::chrono::milliseconds(0), 10, 1},
      {1, std::chrono::hours(1), 10, 1},
  };
  for (const auto& c : cases) {
    std::mutex mu;
    int bulks = 0;
    // The first two requests with entries have them all refused.
    HttpServer server([&](const RecordedRequest& req) {
      if (req.body.empty()) return Reply{400, "{}"};
      std::lock_guard<std::mutex> lock(mu);
      if (bulks++ < 2) return Reply{200, RefuseEntries(req.body, 503, "unavailable_shards_exception")};
      return Reply{200, test_support::BulkSuccess(req.body)};
    });
    Conf conf;
    conf.ES = {server.url(), "dide", "post"};
    conf.Nodes = c.nodes;
    auto con = newContainer();
    for (int i = 0; i < 10; ++i) {
      d2ad::ESDoc d;
      d.MsgID = "m" + std::to_string(i);
      d.TopicID = "t";
      ASSERT_TRUE(fileHit(*con, d2ad::Hit{"dide", "post", d.MsgID, 0, d, ""}, "dide"));
    }
    BulkOptions options;
    options.first_pause = std::chrono::milliseconds(1);
    options.lost_node_bound = c.bound;
    WriteResult result;
    test_support::CaptureLog([&] { result = UpdateDocs(conf, *con, options); });
    EXPECT_EQ(result.failed, c.failed) << c.nodes << " " << c.bound.count();
    EXPECT_EQ(bulks, c.requests) << c.nodes << " " << c.bound.count();
  }
}

}  // namespace
}  // namespace threadlink

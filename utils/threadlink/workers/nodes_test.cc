/*
 * Checks how a list of node URLs is split, how failed nodes are left out, and where their requests
 * go instead. The NodeList tests move a FakeClock by hand, so a pause ends exactly when the test
 * says and nothing sleeps. The NodeClient tests make real HTTP exchanges: a Cluster puts three
 * test servers behind one NodeList, handlers from Answers and Breaks decide which server drops a
 * connection, and the body names the server that answered. A request built on the first server's
 * URL shows by where it arrives which node the list handed out. The last tests check failure
 * classes and retry windows without a network.
 */
#include "workers/nodes.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "testing/http_server.h"
#include "testing/log_capture.h"

namespace threadlink {
namespace {

namespace http = platform::http;
using std::chrono::milliseconds;
using test_support::HttpServer;
using test_support::RefusingPort;
using test_support::RecordedRequest;
using test_support::Reply;

TEST(SplitNodesTest, CommasBeforeAURLSchemeSplit) {
  struct Case {
    std::string es;
    std::vector<std::string> want;
  } cases[] = {
      {"http://127.0.0.1:9200", {"http://127.0.0.1:9200"}},
      {"https://n1:9200,https://n2:9200", {"https://n1:9200", "https://n2:9200"}},
      {"http://a:1, http://b:2 ,HTTP://c:3", {"http://a:1", "http://b:2", "HTTP://c:3"}},
      // A comma inside a URL (a password's) splits nothing, nor one that no URL follows.
      {"http://u:p,w@a:9200", {"http://u:p,w@a:9200"}},
      {"http://u:p,w@a:9200,http://u:q,x@b:9200", {"http://u:p,w@a:9200", "http://u:q,x@b:9200"}},
      {"http://a:9200,", {"http://a:9200,"}},
      {"http://a:9200,b:9200", {"http://a:9200,b:9200"}},
      {"", {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitNodes(c.es), c.want) << c.es;
}

// A clock the test moves by hand.
struct FakeClock {
  // Starts an hour after the epoch, which is the value of `back` in a fresh State, so a node that
  // has never failed is live from the start.
  NodeList::Clock::time_point now{std::chrono::hours(1)};
  // The function reads this very object, so the clock must outlive the list that uses it, and
  // moving a copy of the clock would change nothing for that list.
  std::function<NodeList::Clock::time_point()> fn() {
    return [this] { return now; };
  }
};

// The search wraps past the last node: with 1 and 2 left out and 1 preferred, it goes on from 2 to
// 0. A failed node that is not the preferred one changes nothing, as in the last case.
TEST(NodeListTest, HandsThePreferredNodeWhileLiveAndSkipsOnesLeftOut) {
  struct Case {
    std::vector<size_t> failed;
    size_t preferred;
    size_t want;
  } cases[] = {
      {{}, 0, 0}, {{}, 2, 2}, {{1}, 1, 2}, {{2}, 2, 0}, {{1, 2}, 1, 0}, {{0}, 1, 1},
  };
  for (const auto& c : cases) {
    // Each case needs a list of its own, since Failed leaves its mark on the nodes. The clock
    // stands still, so a failed node is still left out when Hand is called.
    FakeClock clock;
    NodeList nodes({"http://a", "http://b", "http://c"}, clock.fn());
    for (size_t i : c.failed) nodes.Failed(i);
    EXPECT_EQ(nodes.Hand(c.preferred), c.want) << ::testing::PrintToString(c.failed) << " " << c.preferred;
  }
}

TEST(NodeListTest, EveryNodeLeftOutHandsTheOneBackFirst) {
  FakeClock clock;
  NodeList nodes({"http://a", "http://b", "http://c"}, clock.fn());
  nodes.Failed(1);
  clock.now += milliseconds(300);
  nodes.Failed(2);
  nodes.Failed(0);
  // Node 1 failed first and is back at 1000 ms, while 2 and 0 failed at 300 ms and are back at
  // 1300 ms. Node 1 is therefore handed out whichever node is preferred.
  EXPECT_EQ(nodes.Hand(0), 1u);
  EXPECT_EQ(nodes.Hand(2), 1u);
  // Unlike Hand, HandOther does not fall back on a node that is left out, which is what lets a
  // client stop trying.
  EXPECT_EQ(nodes.HandOther(0, {}), std::nullopt);
}

TEST(NodeListTest, HandOtherSkipsTheNodesTried) {
  FakeClock clock;
  NodeList nodes({"http://a", "http://b", "http://c"}, clock.fn());
  EXPECT_EQ(nodes.HandOther(1, {false, true, false}), 2u);
  EXPECT_EQ(nodes.HandOther(1, {true, true, false}), 2u);
  // The turn starts after node 2 and so wraps to 0. Once node 0 has failed too, the other two are
  // marked as tried and nothing is left to hand out.
  EXPECT_EQ(nodes.HandOther(2, {false, true, true}), 0u);
  nodes.Failed(0);
  EXPECT_EQ(nodes.HandOther(2, {false, true, true}), std::nullopt);
}

TEST(NodeListTest, NodeComesBackAfterItsPause) {
  FakeClock clock;
  NodeList nodes({"http://a", "http://b"}, clock.fn());
  EXPECT_EQ(nodes.Failed(0), NodeList::kFirstPause);
  EXPECT_EQ(nodes.Hand(0), 1u);
  // The end of the pause belongs to the live time: at 999 ms the node is still left out, at
  // exactly 1000 ms it is live.
  clock.now += NodeList::kFirstPause - milliseconds(1);
  EXPECT_FALSE(nodes.Live(0));
  EXPECT_EQ(nodes.Hand(0), 1u);
  clock.now += milliseconds(1);
  EXPECT_TRUE(nodes.Live(0));
  EXPECT_EQ(nodes.Hand(0), 0u);
}

TEST(NodeListTest, ANodeBackFromAPauseIsProvenByAnAnswer) {
  FakeClock clock;
  NodeList nodes({"http://a", "http://b", "http://c"}, clock.fn());
  nodes.Failed(0);
  clock.now += NodeList::kFirstPause;
  EXPECT_EQ(nodes.Hand(0), 0u);
  EXPECT_EQ(nodes.HandProven(0), 1u);
  // Node 2 has never answered either, but it has never failed, and that is enough to count as
  // proven. Only a failure with no answer since makes a node unproven.
  EXPECT_EQ(nodes.HandProven(2), 2u);
  nodes.Answered(0);
  EXPECT_EQ(nodes.HandProven(0), 0u);
  // With no node proven, the first live one.
  for (size_t i : {0u, 1u, 2u}) nodes.Failed(i);
  // The longest pause covers whatever pause each node was given, so all three are live again and
  // none has answered since its failure.
  clock.now += NodeList::kLongestPause;
  EXPECT_EQ(nodes.HandProven(1), 1u);
}

TEST(NodeListTest, PauseDoublesForFailuresInARowUpToTheLongestAndAnAnswerResetsIt) {
  FakeClock clock;
  NodeList nodes({"http://a", "http://b"}, clock.fn());
  // Doubling 16000 would give 32000, which the cap turns into 30000, and further failures stay
  // there.
  const long long want[] = {1000, 2000, 4000, 8000, 16000, 30000, 30000};
  for (long long w : want) {
    const milliseconds pause = nodes.Failed(0);
    EXPECT_EQ(pause.count(), w);
    clock.now += pause;  // back, and failing again at once
  }
  nodes.Answered(0);
  EXPECT_EQ(nodes.Failed(0), NodeList::kFirstPause);
  // Node 1 kept its own count all along.
  EXPECT_EQ(nodes.Failed(1), NodeList::kFirstPause);
}

TEST(NodeListTest, FailuresMetWhileLeftOutCountOnce) {
  FakeClock clock;
  NodeList nodes({"http://a", "http://b"}, clock.fn());
  nodes.Failed(0);
  clock.now += milliseconds(400);
  EXPECT_EQ(nodes.Failed(0).count(), 600);  // what is left of the pause, not a longer one
  // 400 and 600 ms make up the whole first pause, so the node is live again and this failure
  // counts as a new one. The one met at 400 ms did not raise the count, or the pause would be 4000
  // here.
  clock.now += milliseconds(600);
  EXPECT_EQ(nodes.Failed(0).count(), 2000);  // the second failure in a row
}

// Options that owe nothing to the environment the tests run in.
http::Options Direct() {
  http::Options o;
  // The lookup finds no variable whatever name it is asked for, so proxy settings of the machine
  // cannot draw the requests away from the test servers.
  o.proxy = http::ProxyConfig::FromEnvironment([](const char*) -> const char* { return nullptr; });
  o.ca_file = o.ca_dir = o.authorization = "";
  return o;
}

// An answer that names the node that gave it.
HttpServer::Handler Answers(std::string name) {
  return [name](const RecordedRequest&) { return Reply{200, "{\"node\":\"" + name + "\"}"}; };
}

// A node that breaks the connection of its first `breaks` requests as `broken` does, then
// answers.
HttpServer::Handler Breaks(std::string name, Reply broken, int breaks = 1 << 30) {
  // std::function needs a callable that can be copied and an atomic cannot be, so the count sits
  // behind a shared pointer. Copies of the handler then count together.
  auto n = std::make_shared<std::atomic<int>>(0);
  return [=](const RecordedRequest& req) {
    // The count is read before it is raised: with `breaks` at 1, the first request sees 0 and is
    // broken, the second sees 1 and is answered. The default is far beyond what a test sends, so
    // it breaks them all.
    if ((*n)++ < breaks) return broken;
    return Answers(name)(req);
  };
}

Reply ClosedBeforeTheAnswer() {
  Reply r;
  r.raw = "";
  return r;
}

Reply CutInTheBody() {
  // Its headers are far shorter than the first 500 bytes, its body far longer.
  Reply r{200, "{\"node\":\"" + std::string(2000, 'x') + "\"}"};
  // The body is 2011 bytes long, so the cut comes after the status and headers have gone out
  // whole: the client sees a 200 begin and then loses the connection.
  r.cut_after = 500;
  return r;
}

// A POST; the continuation of a scroll is marked as one that must not be sent twice, as the
// tool's requests mark it.
http::Request Post(const std::string& url, std::string_view body) {
  // Only a URL that ends in /_search/scroll gets the mark. The first page of a scroll,
  // /dide/_search?scroll=5m, does not, and may be sent again.
  return http::Request{"POST", url, body, true, {{"Content-Type", "application/json"}},
                       url.ends_with("/_search/scroll")};
}

// Three nodes behind handlers, and a client for them with home node `home`.
struct Cluster {
  // Needs three handlers, as it takes them by index without a check.
  Cluster(std::vector<HttpServer::Handler> handlers, std::function<NodeList::Clock::time_point()> now = {})
      : a(std::move(handlers[0])), b(std::move(handlers[1])), c(std::move(handlers[2])) {
    // This order gives the nodes their numbers, 0 for a, 1 for b and 2 for c, which the home
    // numbers, Live and Counts all follow.
    std::vector<std::string> urls{a.url(), b.url(), c.url()};
    // An empty `now` must not be passed on: it would take the place of the list's default clock,
    // and calling an empty std::function throws.
    nodes = now ? std::make_shared<NodeList>(urls, now) : std::make_shared<NodeList>(urls);
  }
  // Each client has an HTTP client of its own but shares the list, so a node that one of them
  // loses is left out for the others too.
  NodeClient Client(size_t home) { return NodeClient(nodes, home, http::NewClient(Direct())); }
  // Counts the requests that reached each server, those whose connection it then broke included.
  std::vector<size_t> Counts() const {
    return {a.requests().size(), b.requests().size(), c.requests().size()};
  }

  HttpServer a, b, c;
  std::shared_ptr<NodeList> nodes;
};

TEST(NodeClientTest, EachRequestGoesToItsHomeNodeWithItsPathAndBody) {
  Cluster cluster({Answers("a"), Answers("b"), Answers("c")});
  for (size_t home : {0u, 1u, 2u}) {
    NodeClient client = cluster.Client(home);
    // Built on node a's URL for each home, so only the client's change of the base URL can bring
    // it to b or c.
    auto r = client.Do(Post(cluster.a.url() + "/_bulk?refresh=false", "entries"));
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(r->body, std::string("{\"node\":\"") + "abc"[home] + "\"}");
  }
  EXPECT_EQ(cluster.Counts(), (std::vector<size_t>{1, 1, 1}));
  for (const HttpServer* s : {&cluster.a, &cluster.b, &cluster.c}) {
    const RecordedRequest req = s->requests().at(0);
    EXPECT_EQ(req.method + " " + req.target, "POST /_bulk?refresh=false");
    EXPECT_EQ(req.body, "entries");
    EXPECT_EQ(req.Header("Content-Type"), "application/json");
  }
}

TEST(NodeClientTest, ANodeThatCannotBeReachedIsSkippedUntilItsPauseEnds) {
  RefusingPort dead;
  HttpServer b(Answers("b")), c(Answers("c"));
  // This clock is not moved, so the dead node stays left out for all three requests however long
  // they take.
  FakeClock clock;
  auto nodes = std::make_shared<NodeList>(std::vector<std::string>{b.url(), dead.url(), c.url()},
                                          clock.fn());
  NodeClient client(nodes, 1, http::NewClient(Direct()));
  std::vector<std::string> bodies;
  const auto lines = test_support::CaptureLog([&] {
    for (int i = 0; i < 3; ++i) {
      auto r = client.Do(Post(b.url() + "/_bulk", "entries"));
      bodies.push_back(r.ok() ? r->body : r.status().message());
    }
  });
  // The first request met the dead node and went on to the next; the others went there at once.
  EXPECT_EQ(bodies, std::vector<std::string>(3, "{\"node\":\"c\"}"));
  // Only the first request tries the dead node, so only that one has a failure to report.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, "warning");
  EXPECT_THAT(lines[0].msg, ::testing::StartsWith("Post " + dead.url() + "/_bulk: "));
  // The 1 s is kFirstPause, and c is named because it is the first live node after home node 1.
  EXPECT_THAT(lines[0].msg, ::testing::EndsWith(": the node " + dead.url() +
                                                " is left out for 1 s; the request goes to " + c.url()));
  EXPECT_EQ(c.requests().size(), 3u);
  EXPECT_EQ(b.requests().size(), 0u);
}

TEST(NodeClientTest, ARequestWhoseConnectionBreaksIsSentToAnotherNode) {
  struct Case {
    const char* name;
    Reply broken;
  } cases[] = {{"closed before the answer", ClosedBeforeTheAnswer()},
               {"cut in the body", CutInTheBody()}};
  for (const auto& c : cases) {
    Cluster cluster({Answers("a"), Breaks("b", c.broken), Answers("c")});
    NodeClient client = cluster.Client(1);
    auto r = client.Do(Post(cluster.a.url() + "/_bulk", "entries"));
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.status().message();
    EXPECT_EQ(r->body, "{\"node\":\"c\"}") << c.name;
    EXPECT_EQ(cluster.Counts(), (std::vector<size_t>{0, 1, 1})) << c.name;
    // The second send must carry the whole request again, not what was left of it when the
    // connection broke.
    EXPECT_EQ(cluster.c.requests().at(0).target, "/_bulk") << c.name;
    EXPECT_EQ(cluster.c.requests().at(0).body, "entries") << c.name;
    EXPECT_FALSE(cluster.nodes->Live(1)) << c.name;
    EXPECT_TRUE(cluster.nodes->Live(2)) << c.name;
  }
}

TEST(NodeClientTest, AStreamedAnswerIsSentAgainOnlyUntilItsBodyHasBegun) {
  struct Case {
    const char* name;
    Reply broken;
    bool resent;
  } cases[] = {{"closed before the answer", ClosedBeforeTheAnswer(), true},
               {"cut in the body", CutInTheBody(), false}};
  for (const auto& c : cases) {
    // With node 2 as home, the next in turn wraps to node 0, so a request sent again arrives at a
    // and not at b.
    Cluster cluster({Answers("a"), Answers("b"), Breaks("c", c.broken)});
    NodeClient client = cluster.Client(2);
    std::string got;
    const http::Request get{"GET", cluster.a.url() + "/dide/_stats", {}, false, {}};
    const platform::Status s = client.Stream(get, [&](http::BodyStream& body) {
      // Each call starts from nothing, so that the answer of a second node would not be added to
      // what a first one had delivered.
      got.clear();
      std::string_view piece;
      platform::Status st;
      while ((st = body.Next(&piece)).ok() && !piece.empty()) got.append(piece);
      // An empty piece with an ok status is the end of the body. A broken connection ends the loop
      // with a failed status, and returning it is what makes Stream fail in the cut case.
      return st;
    });
    EXPECT_EQ(s.ok(), c.resent) << c.name << ": " << s.message();
    EXPECT_EQ(cluster.Counts(), (std::vector<size_t>{c.resent ? 1u : 0u, 0, 1})) << c.name;
    if (c.resent) {
      EXPECT_EQ(got, "{\"node\":\"a\"}") << c.name;
    }
  }
}

TEST(NodeClientTest, AScrollContinuationIsNotSentAgainButItsNodeIsLeftOut) {
  Cluster cluster({Answers("a"), Breaks("b", ClosedBeforeTheAnswer()), Answers("c")});
  NodeClient client = cluster.Client(1);
  auto r = client.Do(Post(cluster.a.url() + "/_search/scroll", "{\"scroll_id\": \"x\"}"));
  EXPECT_FALSE(r.ok());
  // The message names b, the node the request was sent to, and not a, on whose URL it was built.
  EXPECT_THAT(r.status().message(), ::testing::StartsWith("Post " + cluster.b.url() + "/_search/scroll: "));
  EXPECT_EQ(cluster.Counts(), (std::vector<size_t>{0, 1, 0}));
  // A new scroll's first page may go anywhere: node b is left out.
  auto first = client.Do(Post(cluster.a.url() + "/dide/_search?scroll=5m", "{}"));
  ASSERT_TRUE(first.ok()) << first.status().message();
  EXPECT_EQ(first->body, "{\"node\":\"c\"}");
}

TEST(NodeClientTest, AScrollContinuationGoesToANodeBackFromItsPauseOnlyOnceItHasAnswered) {
  FakeClock clock;
  Cluster cluster({Answers("a"), Breaks("b", ClosedBeforeTheAnswer(), 1), Answers("c")}, clock.fn());
  NodeClient client = cluster.Client(1);
  auto Ask = [&](const std::string& path) {
    auto r = client.Do(Post(cluster.a.url() + path, "{}"));
    return r.ok() ? r->body : r.status().message();
  };
  test_support::CaptureLog([&] { EXPECT_EQ(Ask("/_bulk"), "{\"node\":\"c\"}"); });  // b broke
  clock.now += NodeList::kFirstPause;
  // The scroll goes through HandProven, which passes over b, while the bulk request after it may
  // be sent twice and so gets b from Hand. Its answer is the proof that lets the next scroll go to
  // b. The order of these calls matters.
  EXPECT_EQ(Ask("/_search/scroll"), "{\"node\":\"c\"}");  // b is back, not yet proven
  EXPECT_EQ(Ask("/_bulk"), "{\"node\":\"b\"}");           // b answers
  EXPECT_EQ(Ask("/_search/scroll"), "{\"node\":\"b\"}");
}

TEST(NodeClientTest, EveryNodeFailingGivesTheLastFailureAfterOneTryEach) {
  Cluster cluster({Breaks("a", ClosedBeforeTheAnswer()), Breaks("b", CutInTheBody()),
                   Breaks("c", ClosedBeforeTheAnswer())});
  NodeClient client = cluster.Client(1);
  std::vector<test_support::LogLine> lines;
  // A Result needs a value to start with, and this one would show that the lambda never sent the
  // request.
  platform::Result<http::Response> r = platform::Status::Error("not sent");
  lines = test_support::CaptureLog([&] { r = client.Do(Post(cluster.a.url() + "/_bulk", "entries")); });
  EXPECT_FALSE(r.ok());
  // From home node 1 the turn is b, c, a, so the last failure, the one returned, is a's. It is not
  // logged, having no next node to name, which leaves two lines for three failures.
  EXPECT_THAT(r.status().message(), ::testing::StartsWith("Post " + cluster.a.url() + "/_bulk: "));
  EXPECT_EQ(cluster.Counts(), (std::vector<size_t>{1, 1, 1}));
  EXPECT_EQ(lines.size(), 2u);  // b, then c, each named with where the request went next
  for (size_t i : {0u, 1u, 2u}) EXPECT_FALSE(cluster.nodes->Live(i)) << i;
}

TEST(NodeClientTest, ANodeIsBackAfterItsPause) {
  FakeClock clock;
  Cluster cluster({Breaks("a", ClosedBeforeTheAnswer(), 1), Answers("b"), Answers("c")}, clock.fn());
  NodeClient client = cluster.Client(0);
  auto Ask = [&] {
    auto r = client.Do(Post(cluster.a.url() + "/_bulk", "entries"));
    return r.ok() ? r->body : r.status().message();
  };
  EXPECT_EQ(Ask(), "{\"node\":\"b\"}");  // a broke the connection
  EXPECT_EQ(Ask(), "{\"node\":\"b\"}");  // a is left out
  clock.now += NodeList::kFirstPause;
  EXPECT_EQ(Ask(), "{\"node\":\"a\"}");  // a is back
  // Node a got the first request, which it broke, and the third. Node b got the first one sent
  // again and the second. Node c was not needed.
  EXPECT_EQ(cluster.Counts(), (std::vector<size_t>{2, 2, 0}));
}

TEST(NodeClientTest, CredentialsAreEachURLsOwnAndNeverLogged) {
  HttpServer b(Answers("b"));
  RefusingPort dead;
  const std::string dead_url = "http://u:s3cret@" + dead.url().substr(7);
  const std::string b_url = "http://v:other@" + b.url().substr(7);
  auto nodes = std::make_shared<NodeList>(std::vector<std::string>{dead_url, b_url});
  NodeClient client(nodes, 0, http::NewClient(Direct()));
  platform::Result<http::Response> r = platform::Status::Error("not sent");
  const auto lines = test_support::CaptureLog([&] { r = client.Do(Post(dead_url + "/_bulk", "e")); });
  ASSERT_TRUE(r.ok()) << r.status().message();
  ASSERT_EQ(b.requests().size(), 1u);
  // The request was built with the first node's credentials, yet b receives those of its own URL:
  // they are part of the base URL and change with it.
  EXPECT_EQ(b.requests()[0].Header("Authorization"), "Basic djpvdGhlcg==");  // v:other
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0].msg, ::testing::Not(::testing::HasSubstr("s3cret")));
  EXPECT_THAT(lines[0].msg, ::testing::Not(::testing::HasSubstr("other")));
  EXPECT_THAT(lines[0].msg, ::testing::HasSubstr("http://u:xxxxx@"));
}

TEST(NodeClientTest, ARequestNotBuiltOnTheFirstNodeGoesAsItIs) {
  Cluster cluster({Answers("a"), Answers("b"), Answers("c")});
  HttpServer elsewhere(Answers("elsewhere"));
  NodeClient client = cluster.Client(1);
  auto r = client.Do(Post(elsewhere.url() + "/x", "{}"));
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->body, "{\"node\":\"elsewhere\"}");
  // The first node's URL with more digits to its port names another server.
  EXPECT_FALSE(client.Do(Post(cluster.a.url() + "0/x", "{}")).ok());
  EXPECT_EQ(cluster.Counts(), (std::vector<size_t>{0, 0, 0}));
  // The failed request passed the list by, so it did not cost node 0 its place.
  EXPECT_TRUE(cluster.nodes->Live(0));
}

// A 503 is enough without a reason. With another status the type at the start of the reason
// decides: illegal_state_exception with unavailable_shards_exception only in its text does not
// count. A 429 is a refusal by a node that is there, so it does not count either.
TEST(LostNodeFailureTest, TheFailuresANodeLostOnTheWayGives) {
  struct Case {
    int64_t status;
    std::string reason;
    bool want;
  } cases[] = {
      {503, "unavailable_shards_exception: [dide][1] primary shard is not active", true},
      {503, "", true},
      {500, "node_closed_exception: node closed", true},
      {500, "node_disconnected_exception: [n2] disconnected", true},
      {500, "node_not_connected_exception: [n2] not connected", true},
      {500, "connect_transport_exception: [n2] connect_exception", true},
      {500, "no_shard_available_action_exception: No shard available", true},
      {400, "mapper_parsing_exception: failed to parse", false},
      {409, "version_conflict_engine_exception: version conflict", false},
      {429, "es_rejected_execution_exception: rejected", false},
      {500, "illegal_state_exception: unavailable_shards_exception", false},
      {403, "cluster_block_exception: index read-only", false},
  };
  for (const auto& c : cases) EXPECT_EQ(LostNodeFailure(c.status, c.reason), c.want) << c.status << " " << c.reason;
}

TEST(RetryWindowTest, ShutNeverRetriesAndOpenRetriesWithinItsBound) {
  RetryWindow shut(false, std::chrono::hours(1));
  EXPECT_FALSE(shut.Retry());
  // With a bound of zero the window ends at the moment the first call opens it, so even that call
  // is refused.
  RetryWindow none(true, milliseconds(0));
  EXPECT_FALSE(none.Retry());
  RetryWindow open(true, std::chrono::hours(1));
  EXPECT_TRUE(open.Retry());
  EXPECT_TRUE(open.Retry());
  // Doubling 6000 gives 12000, cut to 8000, while 16000 is already past the limit and is neither
  // doubled nor cut.
  const long long pauses[][2] = {{500, 1000}, {4000, 8000}, {6000, 8000}, {8000, 8000}, {16000, 16000}};
  for (const auto& p : pauses) EXPECT_EQ(RetryWindow::Next(milliseconds(p[0])).count(), p[1]) << p[0];
}

}  // namespace
}  // namespace threadlink

/*
 * Puts the proxy in front of an echoing node on loopback and checks both ends: what the caller
 * receives and what arrived at the node. Send goes through the HTTP client, while Exchange reads
 * from a bare socket, where a connection closed without a byte can be told from an error status.
 * Tests of a single fault use share 1.0 with one kind enabled, so the outcome is certain whatever
 * the seed. The seed test uses share 0.5 and compares whole runs, in turn and from several
 * threads.
 */
#include "testing/fault_proxy.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/http.h"
#include "testing/http_server.h"

namespace test_support {
namespace {

using ::testing::HasSubstr;

// The full text of the 429 body, compared byte for byte, so a change to the proxy's wording or
// member order has to be repeated here.
constexpr char kRejection[] =
    R"({"error":{"root_cause":[{"type":"es_rejected_execution_exception",)"
    R"("reason":"rejected execution of coordinating operation"}],)"
    R"("type":"es_rejected_execution_exception",)"
    R"("reason":"rejected execution of coordinating operation"},"status":429})";

// A node stand-in that echoes what it got, so that an answer shows which request made it.
class Echo {
 public:
  // The 404 for /missing lets a test see that an error status from the node itself passes through
  // unchanged.
  Echo()
      : server_([](const RecordedRequest& r) {
          return Reply(r.target == "/missing" ? 404 : 200,
                       r.method + " " + r.target + "\n" + r.body);
        }) {}
  std::string url() const { return server_.url(); }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }

 private:
  HttpServer server_;
};

// The environment lookup finds nothing and the authorization is empty, so the calls go straight to
// the proxy and carry only the credentials that a test gives them.
platform::http::Options Direct() {
  platform::http::Options o;
  o.proxy = platform::http::ProxyConfig::FromEnvironment(
      [](const char*) -> const char* { return nullptr; });
  o.ca_file = o.ca_dir = o.authorization = "";
  return o;
}

struct Call {
  std::string method, target, body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The requests of a run against an index: every kind the program sends.
std::vector<Call> RunOfRequests() {
  const std::pair<std::string, std::string> json{"Content-Type", "application/json"};
  // Only the bulk request carries credentials, and only /missing is answered with 404; the
  // share-zero test relies on both.
  return {
      {"GET", "/", "", {}},
      {"GET", "/_nodes/stats/thread_pool?filter_path=nodes.*.thread_pool", "", {}},
      {"GET", "/archive/_stats/docs,store?level=shards", "", {}},
      {"POST", "/archive/_search?scroll=1m&size=500", R"({"query":{"match_all":{}}})", {json}},
      {"POST", "/_search/scroll", R"({"scroll":"1m","scroll_id":"abc=="})", {json}},
      {"POST",
       "/_bulk?refresh=false",
       "{\"update\":{\"_index\":\"archive\",\"_id\":\"1\"}}\n{\"doc\":{\"thread\":\"t1\"}}\n",
       {{"Content-Type", "application/x-ndjson"}, {"Authorization", "Basic dXNlcjpwYXNz"}}},
      {"POST", "/archive/_refresh", "", {}},
      {"POST", "/archive/_mget", R"({"ids":["1","2"]})", {json}},
      {"DELETE", "/_search/scroll", R"({"scroll_id":["abc=="]})", {json}},
      {"GET", "/missing", "", {}},
  };
}

platform::Result<platform::http::Response> Send(platform::http::Client& client,
                                                const std::string& url, const Call& c) {
  // The flag after the body says whether there is one, so a call with an empty text is sent as
  // having none.
  return client.Do({c.method, url + c.target, c.body, !c.body.empty(), c.headers});
}

// An answer as it came over the wire, read on a connection of its own.
struct Wire {
  bool answered = false;  // false: the connection closed before a byte came
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// Sends one request on a new connection and reads until the announced length has arrived or the
// connection ends. The answer needs a Content-Length header once its head is complete, as stoul
// throws on an empty text.
Wire Exchange(int port, const std::string& method, const std::string& target,
              const std::string& body = "") {
  Wire w;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Only a guard against a hang, should the proxy never answer: no verdict rests on it.
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    ADD_FAILURE() << "cannot connect to port " << port;
    return w;
  }
  const std::string out =
      method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
      "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
  std::string in;
  char buf[4096];
  size_t head_end = std::string::npos, length = 0;
  while (true) {
    // The head may arrive in several pieces, so the search is repeated after each read until the
    // blank line turns up; after that head_end is set and the head is parsed only once.
    if (head_end == std::string::npos && (head_end = in.find("\r\n\r\n")) != std::string::npos) {
      const std::string head = in.substr(0, head_end);
      w.answered = true;
      // Takes the three characters after the first space: "HTTP/1.1 429 Too Many Requests" gives
      // 429.
      w.status = std::stoi(head.substr(head.find(' ') + 1, 3));
      // pos stands on the line break before each header. The last header has none after it, so end
      // is npos, the length passed to substr runs past the text and is clipped, and the loop
      // stops.
      for (size_t pos = head.find("\r\n"); pos != std::string::npos;) {
        const size_t start = pos + 2, end = head.find("\r\n", start);
        const std::string line = head.substr(start, end - start);
        std::string name = line.substr(0, line.find(':'));
        for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        // Skips the colon and exactly one space after it.
        w.headers[name] = line.substr(line.find(':') + 2);
        pos = end;
      }
      length = std::stoul(w.headers["content-length"]);
    }
    // The 4 is the blank line: a head of 100 bytes with a length of 20 is complete at 124.
    // Stopping here avoids waiting on a connection that the server keeps open.
    if (head_end != std::string::npos && in.size() >= head_end + 4 + length) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A close, an error and the timeout all end the reading. If the head was not complete by then,
    // answered stays false.
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  if (w.answered) w.body = in.substr(head_end + 4, length);
  ::close(fd);
  return w;
}

// Compares each call in both directions: the echoed answer at the caller, and the method, target,
// body and headers at the node.
TEST(FaultProxyTest, ShareZeroForwardsEverythingUnchanged) {
  Echo node;
  FaultProxy proxy(node.url(), 1, 0.0);
  auto client = platform::http::NewClient(Direct());
  const std::vector<Call> calls = RunOfRequests();
  for (const Call& c : calls) {
    auto answer = Send(*client, proxy.url(), c);
    ASSERT_TRUE(answer.ok()) << c.target << ": " << answer.status().message();
    EXPECT_EQ(answer->status, c.target == "/missing" ? 404 : 200) << c.target;
    EXPECT_EQ(answer->body, c.method + " " + c.target + "\n" + c.body);
  }
  const std::vector<RecordedRequest> got = node.requests();
  ASSERT_EQ(got.size(), calls.size());
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(got[i].method, calls[i].method);
    EXPECT_EQ(got[i].target, calls[i].target);
    EXPECT_EQ(got[i].body, calls[i].body);
    for (const auto& [name, value] : calls[i].headers) {
      EXPECT_EQ(got[i].Header(name), value) << name << " of " << calls[i].target;
    }
    bool authorized = false;
    for (const auto& [name, value] : calls[i].headers) authorized |= name == "Authorization";
    // Checks absence as well as presence: the proxy must not add credentials to a request that
    // came without them.
    EXPECT_EQ(got[i].HasHeader("Authorization"), authorized) << calls[i].target;
  }
  EXPECT_EQ(proxy.seen(), calls.size());
  EXPECT_EQ(proxy.forwarded(), calls.size());
  EXPECT_EQ(proxy.injected(), 0u);
}

TEST(FaultProxyTest, RejectsAsAFullQueueDoes) {
  Echo node;
  FaultProxy proxy(node.url(), 1, 1.0);
  proxy.EnableOnly(Fault::kRejected);
  Wire plain = Exchange(proxy.port(), "POST", "/_bulk", "{}\n");
  ASSERT_TRUE(plain.answered);
  EXPECT_EQ(plain.status, 429);
  EXPECT_EQ(plain.body, kRejection);
  EXPECT_EQ(plain.headers.count("retry-after"), 0u);

  // Applies to a proxy already in use, from the next answer on. The second request has another
  // method and target but expects the same body, as the rejection does not name the request.
  proxy.SetRetryAfter(7);
  Wire told = Exchange(proxy.port(), "GET", "/archive/_search?scroll=1m");
  ASSERT_TRUE(told.answered);
  EXPECT_EQ(told.status, 429);
  EXPECT_EQ(told.body, kRejection);
  EXPECT_EQ(told.headers["retry-after"], "7");

  EXPECT_TRUE(node.requests().empty());
  EXPECT_EQ(proxy.injected(Fault::kRejected), 2u);
  EXPECT_EQ(proxy.injected(), 2u);
  EXPECT_EQ(proxy.forwarded(), 0u);
}

TEST(FaultProxyTest, AnswersGatewayErrorsWithHtml) {
  for (const auto& [fault, status, words] :
       {std::tuple{Fault::kBadGateway, 502, "502 Bad Gateway"},
        std::tuple{Fault::kUnavailable, 503, "503 Service Unavailable"},
        std::tuple{Fault::kGatewayTimeout, 504, "504 Gateway Timeout"}}) {
    SCOPED_TRACE(std::string(FaultName(fault)));
    // A new node and proxy for each kind start the counters at zero, so the checks for exactly one
    // fault hold in each round.
    Echo node;
    FaultProxy proxy(node.url(), 1, 1.0);
    proxy.EnableOnly(fault);
    Wire w = Exchange(proxy.port(), "POST", "/archive/_mget", R"({"ids":["1"]})");
    ASSERT_TRUE(w.answered);
    EXPECT_EQ(w.status, status);
    EXPECT_EQ(w.headers["content-type"], "text/html");
    EXPECT_THAT(w.body, HasSubstr("<html>"));
    EXPECT_THAT(w.body, HasSubstr(words));
    EXPECT_TRUE(node.requests().empty());
    EXPECT_EQ(proxy.injected(fault), 1u);
    EXPECT_EQ(proxy.injected(), 1u);
  }
}

TEST(FaultProxyTest, DropsTheConnectionBeforeForwarding) {
  Echo node;
  FaultProxy proxy(node.url(), 1, 1.0);
  proxy.EnableOnly(Fault::kDrop);
  // Only the bare socket shows that no byte came; the client call below shows the same fault as a
  // failed result.
  EXPECT_FALSE(Exchange(proxy.port(), "GET", "/").answered);
  auto client = platform::http::NewClient(Direct());
  auto answer = Send(*client, proxy.url(), {"POST", "/_bulk", "{}\n", {}});
  EXPECT_FALSE(answer.ok()) << answer->status;
  EXPECT_TRUE(node.requests().empty());
  EXPECT_EQ(proxy.forwarded(), 0u);
  // One from the socket and one from the client. A client that sent the dropped POST again by
  // itself would raise the count.
  EXPECT_EQ(proxy.injected(Fault::kDrop), 2u);
  EXPECT_EQ(proxy.injected(), proxy.injected(Fault::kDrop));
}

TEST(FaultProxyTest, LosesTheAnswerAfterForwarding) {
  Echo node;
  FaultProxy proxy(node.url(), 1, 1.0);
  proxy.EnableOnly(Fault::kDropAfter);
  EXPECT_FALSE(Exchange(proxy.port(), "POST", "/_bulk", "{}\n").answered);
  // The caller got nothing, yet the node holds the request with its body; this is what separates
  // kDropAfter from kDrop.
  ASSERT_EQ(node.requests().size(), 1u);
  EXPECT_EQ(node.requests()[0].body, "{}\n");

  auto client = platform::http::NewClient(Direct());
  auto answer = Send(*client, proxy.url(), {"POST", "/archive/_refresh", "", {}});
  EXPECT_FALSE(answer.ok()) << answer->status;
  ASSERT_EQ(node.requests().size(), 2u);
  EXPECT_EQ(node.requests()[1].target, "/archive/_refresh");
  EXPECT_EQ(proxy.forwarded(), 2u);
  EXPECT_EQ(proxy.injected(Fault::kDropAfter), 2u);

  // The two gateway kinds look to the caller just like their counterparts that never forward, so
  // only the request recorded at the node tells them apart.
  for (const auto& [fault, status] :
       {std::pair{Fault::kBadGatewayAfter, 502}, std::pair{Fault::kGatewayTimeoutAfter, 504}}) {
    SCOPED_TRACE(std::string(FaultName(fault)));
    Echo other;
    FaultProxy gateway(other.url(), 1, 1.0);
    gateway.EnableOnly(fault);
    Wire w = Exchange(gateway.port(), "DELETE", "/_search/scroll", R"({"scroll_id":["a"]})");
    ASSERT_TRUE(w.answered);
    EXPECT_EQ(w.status, status);
    EXPECT_EQ(w.headers["content-type"], "text/html");
    EXPECT_THAT(w.body, HasSubstr("<html>"));
    ASSERT_EQ(other.requests().size(), 1u);
    EXPECT_EQ(other.requests()[0].method, "DELETE");
    EXPECT_EQ(gateway.injected(fault), 1u);
  }
}

TEST(FaultProxyTest, FaultsOnlyTheEligibleRequests) {
  Echo node;
  FaultProxy proxy(node.url(), 1, 1.0);
  proxy.EnableOnly(Fault::kUnavailable);
  // With share 1.0 each eligible request is faulted, so the target alone decides: the bulk request
  // gets 503 and the other two reach the node.
  proxy.SetEligible([](const RecordedRequest& r) { return r.target.starts_with("/_bulk"); });
  EXPECT_EQ(Exchange(proxy.port(), "GET", "/").status, 200);
  EXPECT_EQ(Exchange(proxy.port(), "POST", "/_bulk", "{}\n").status, 503);
  EXPECT_EQ(Exchange(proxy.port(), "POST", "/archive/_refresh").status, 200);
  EXPECT_EQ(node.requests().size(), 2u);
  EXPECT_EQ(proxy.injected(), 1u);
}

TEST(FaultProxyTest, ForwardsWhenNoKindIsEnabled) {
  Echo node;
  FaultProxy proxy(node.url(), 1, 1.0);
  // Share 1.0 still draws the request for a fault, but with no kind left to choose it is forwarded
  // and nothing is counted as injected.
  for (size_t i = 0; i < kFaultKinds; ++i) proxy.Enable(static_cast<Fault>(i), false);
  EXPECT_EQ(Exchange(proxy.port(), "GET", "/").status, 200);
  EXPECT_EQ(proxy.injected(), 0u);
  EXPECT_EQ(proxy.forwarded(), 1u);
}

// What became of a request: its status, or "drop".
std::string Outcome(const Wire& w) { return w.answered ? std::to_string(w.status) : "drop"; }

// What one run left behind, in a form that two runs can be compared by. at_node is the node's own
// count and forwarded the proxy's, so each checks the other; injected is indexed by the value of
// Fault.
struct Outcomes {
  std::vector<std::vector<std::string>> outcomes;  // of each distinct request, in the order sent
  size_t at_node = 0;
  std::vector<size_t> injected;
  size_t forwarded = 0;
};

// Sends each of the four requests `times` times through a proxy with this seed and share 1/2,
// in turn from one thread or each from a thread of its own.
Outcomes Faults(uint64_t seed, int times, bool threads) {
  // The two scroll requests differ in one letter of the body, which is enough to give them
  // separate draws. The node answers 200 to all four, so any other outcome is a fault.
  const std::vector<std::tuple<std::string, std::string, std::string>> requests = {
      {"GET", "/_nodes/stats", ""},
      {"POST", "/_search/scroll", R"({"scroll":"1m","scroll_id":"abc=="})"},
      {"POST", "/_search/scroll", R"({"scroll":"1m","scroll_id":"abd=="})"},
      {"POST", "/_bulk", "{\"delete\":{\"_id\":\"1\"}}\n"},
  };
  Echo node;
  FaultProxy proxy(node.url(), seed, 0.5);
  Outcomes run;
  // Sized before any thread starts: each thread then appends only to the list of its own request,
  // so no lock is needed.
  run.outcomes.resize(requests.size());
  auto send = [&](size_t i) {
    const auto& [method, target, body] = requests[i];
    run.outcomes[i].push_back(Outcome(Exchange(proxy.port(), method, target, body)));
  };
  if (threads) {
    std::vector<std::thread> senders;
    for (size_t i = 0; i < requests.size(); ++i) {
      // i is captured by value, as the loop changes it while the threads run.
      senders.emplace_back([&, i] {
        for (int k = 0; k < times; ++k) send(i);
      });
    }
    for (auto& t : senders) t.join();
  } else {
    // Sends the requests in the order 0, 1, 2, 3, 0, 1 and so on, whereas the threads mix them
    // freely; the repeats of any one request stay in order both ways.
    for (int k = 0; k < times; ++k) {
      for (size_t i = 0; i < requests.size(); ++i) send(i);
    }
  }
  // Complete by now, as the proxy finishes forwarding a request before it answers or drops it, and
  // each exchange has ended.
  run.at_node = node.requests().size();
  for (size_t i = 0; i < kFaultKinds; ++i)
    run.injected.push_back(proxy.injected(static_cast<Fault>(i)));
  run.forwarded = proxy.forwarded();
  return run;
}

TEST(FaultProxyTest, TheSeedDecides) {
  // Four requests sent 24 times make 96 exchanges a run, of which about half should meet a fault.
  const Outcomes first = Faults(11, 24, /*threads=*/false);
  const Outcomes again = Faults(11, 24, /*threads=*/false);
  const Outcomes interleaved = Faults(11, 24, /*threads=*/true);
  const Outcomes other = Faults(12, 24, /*threads=*/false);

  EXPECT_EQ(again.outcomes, first.outcomes);
  EXPECT_EQ(again.injected, first.injected);
  EXPECT_EQ(again.at_node, first.at_node);
  // Holds under threads because a draw depends on how often the same request came before, not on
  // what the other threads sent meanwhile.
  EXPECT_EQ(interleaved.outcomes, first.outcomes);
  EXPECT_EQ(interleaved.injected, first.injected);
  EXPECT_EQ(interleaved.at_node, first.at_node);
  // Both seeds are fixed, so this comparison does not vary from one run of the test to the next.
  EXPECT_NE(other.outcomes, first.outcomes);

  // A request sent again draws afresh: each of them is sometimes forwarded, sometimes not.
  size_t faults = 0, answered = 0;
  for (const auto& of_one : first.outcomes) {
    EXPECT_THAT(of_one, ::testing::Contains("200"));
    EXPECT_THAT(of_one, ::testing::Contains(::testing::Ne("200")));
    // The conditional picks which of the two counters is incremented.
    for (const std::string& o : of_one) (o == "200" ? answered : faults)++;
  }
  size_t injected = 0;
  for (size_t n : first.injected) injected += n;
  EXPECT_EQ(injected, faults);
  // Every kind turned up, and the node saw the forwarded requests and those whose answer was lost.
  EXPECT_THAT(first.injected, ::testing::Each(::testing::Gt(0u)));
  // These three kinds reach the node although the caller never sees its answer, so they are added
  // to the 200s to get the node's count.
  const size_t lost = first.injected[static_cast<size_t>(Fault::kDropAfter)] +
                      first.injected[static_cast<size_t>(Fault::kBadGatewayAfter)] +
                      first.injected[static_cast<size_t>(Fault::kGatewayTimeoutAfter)];
  EXPECT_EQ(first.at_node, answered + lost);
  EXPECT_EQ(first.forwarded, first.at_node);
}

TEST(FaultProxyTest, FailsEveryRequestUntilToldOtherwise) {
  Echo node;
  // Share 0.0 rules out drawn faults, so each failure below comes from SetFailing.
  FaultProxy proxy(node.url(), 1, 0.0);
  proxy.SetFailing(503);
  for (const char* target : {"/", "/_bulk", "/archive/_search?scroll=1m"}) {
    Wire w = Exchange(proxy.port(), "POST", target, "{}");
    ASSERT_TRUE(w.answered) << target;
    EXPECT_EQ(w.status, 503);
    EXPECT_EQ(w.headers["content-type"], "text/html");
    EXPECT_THAT(w.body, HasSubstr("503 Service Unavailable"));
  }
  proxy.SetRetryAfter(3);
  EXPECT_EQ(Exchange(proxy.port(), "GET", "/").headers["retry-after"], "3");
  EXPECT_TRUE(node.requests().empty());
  // Three from the loop and one from the Retry-After check.
  EXPECT_EQ(proxy.failed(), 4u);

  // Replaces the 503 directly, without going back to 0 in between.
  proxy.SetFailing(401);
  Wire refused = Exchange(proxy.port(), "GET", "/");
  EXPECT_EQ(refused.status, 401);
  EXPECT_THAT(refused.body, HasSubstr(R"("type":"security_exception")"));
  EXPECT_THAT(refused.headers["www-authenticate"], HasSubstr("Basic"));
  EXPECT_TRUE(node.requests().empty());

  proxy.SetFailing(0);
  Wire w = Exchange(proxy.port(), "GET", "/");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "GET /\n");
  EXPECT_EQ(node.requests().size(), 1u);
  // Four answered with 503, one with 401 and one forwarded make six seen; failed leaves out the
  // last, which gives five.
  EXPECT_EQ(proxy.seen(), 6u);
  EXPECT_EQ(proxy.failed(), 5u);
  EXPECT_EQ(proxy.injected(), 0u);
}

}  // namespace
}  // namespace test_support

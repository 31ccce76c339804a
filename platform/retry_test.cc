#include "platform/retry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <variant>

#include "testing/log_capture.h"

namespace platform::http {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

TEST(RetryPolicyTest, WhatIsTriedAgain) {
  struct Case {
    Code code;
    bool once, answered, retried;
  } cases[] = {
      // Refused before it was done, or never sent whole: always.
      {Code::kOverloaded, false, true, true},
      {Code::kOverloaded, true, true, true},
      {Code::kDroppedEarly, true, true, true},
      // Maybe done: only what may be sent twice.
      {Code::kGateway, false, true, true},
      {Code::kGateway, true, true, false},
      {Code::kDropped, false, true, true},
      {Code::kDropped, true, true, false},
      {Code::kNoAnswer, false, true, true},
      {Code::kNoAnswer, true, true, false},
      // A server that never answered in this run is a wrong address: at once.
      {Code::kUnreachable, false, false, false},
      {Code::kUnreachable, false, true, true},
      {Code::kUnreachable, true, true, true},
      // What can never pass.
      {Code::kUnauthorized, false, true, false},
      {Code::kDenied, false, true, false},
      {Code::kNotFound, false, true, false},
      {Code::kRefused, false, true, false},
      {Code::kServerFault, false, true, false},
      {Code::kUnreadable, false, true, false},
      {Code::kBadRequest, false, true, false},
      {Code::kOther, false, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RetryPolicy::MayRetry(c.code, c.once, c.answered), c.retried)
        << CodeName(c.code) << " once=" << c.once << " answered=" << c.answered;
  }
}

TEST(RetryPolicyTest, Pauses) {
  const RetryPolicy policy{.retry_for = std::chrono::seconds(300)};
  struct Case {
    int failures;
    Code code;
    std::optional<milliseconds> retry_after;
    double random;
    milliseconds pause;
  } cases[] = {
      {1, Code::kGateway, {}, 0.0, milliseconds(100)},
      {1, Code::kGateway, {}, 1.0, milliseconds(50)},  // at most half of it taken off
      {1, Code::kGateway, {}, 0.5, milliseconds(75)},
      {2, Code::kGateway, {}, 0.0, milliseconds(200)},
      {7, Code::kGateway, {}, 0.0, milliseconds(6400)},
      {8, Code::kGateway, {}, 0.0, milliseconds(8000)},
      {40, Code::kDropped, {}, 0.0, milliseconds(8000)},  // grows no further
      {5, Code::kUnreachable, {}, 0.0, milliseconds(1000)},  // asked again every second at most
      {1, Code::kOverloaded, milliseconds(3000), 0.0, milliseconds(3000)},  // Retry-After above
      {3, Code::kOverloaded, milliseconds(100), 0.0, milliseconds(400)},    // and below
  };
  for (const Case& c : cases) {
    EXPECT_EQ(policy.Pause(c.failures, c.code, c.retry_after, c.random).count(), c.pause.count())
        << c.failures << " " << CodeName(c.code) << " " << c.random;
  }
}

TEST(RetryPolicyTest, RetryAfterValues) {
  std::tm tm{};
  strptime("Sun, 06 Nov 1994 08:49:37 GMT", "%a, %d %b %Y %H:%M:%S GMT", &tm);
  const auto date = std::chrono::system_clock::from_time_t(timegm(&tm));
  struct Case {
    std::string value;
    std::chrono::system_clock::time_point now;
    std::optional<int64_t> ms;
  } cases[] = {
      {"3", date, 3000},
      {" 7 ", date, 7000},
      {"0", date, 0},
      {"", date, std::nullopt},
      {"-1", date, std::nullopt},
      {"1.5", date, std::nullopt},
      {"soon", date, std::nullopt},
      {"99999999999", date, std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT", date - std::chrono::seconds(10), 10000},
      {"Sun, 06 Nov 1994 08:49:37 GMT", date + std::chrono::seconds(10), 0},  // past
      {"Sun, 06 Nov 1994 08:49:37 GMT trailing", date, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = ParseRetryAfter(c.value, c.now);
    EXPECT_EQ(got.has_value(), c.ms.has_value()) << "'" << c.value << "'";
    if (got && c.ms) {
      EXPECT_EQ(got->count(), *c.ms) << "'" << c.value << "'";
    }
  }
}

TEST(RetryPolicyTest, RequestKinds) {
  struct Case {
    std::string method, url, kind;
  } cases[] = {
      {"GET", "http://h:9200/", "probe"},
      {"GET", "http://h:9200", "probe"},
      {"GET", "http://h:9200/dide/_stats", "statistics"},
      {"GET", "http://h:9200/dide/_stats/docs", "statistics"},
      {"POST", "http://h:9200/dide/_search?scroll=5m", "search"},
      {"POST", "http://h:9200/_search/scroll", "page"},
      {"DELETE", "http://h:9200/_search/scroll", "scroll clearing"},
      {"POST", "http://h:9200/dide/_pit?keep_alive=1m", "point in time"},
      {"DELETE", "http://h:9200/_search/point_in_time", "point in time"},
      {"POST", "http://h:9200/_bulk", "bulk request"},
      {"POST", "http://h:9200/dide/_refresh", "refresh"},
      {"POST", "http://h:9200/dide/_mget", "multi-get"},
      {"POST", "http://h:9200/dide/_msearch", "multi-search"},
      {"GET", "http://h:9200/dide/_mapping", "mapping"},
      {"GET", "http://h:9200/dide/_settings/index.number_of_shards", "settings"},
      {"POST", "http://h:9200/dide/_count", "count"},
      {"PUT", "http://h:9200/dide/post/m%401", "store"},
      {"GET", "http://h:9200/dide/post/m1", "request"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RequestKind(Request{c.method, c.url, {}, false, {}, false}), c.kind) << c.method << " " << c.url;
  }
}

// One outcome of an exchange: an answer with a status (and a Retry-After), or a failure.
struct Outcome {
  Outcome(long s, std::string r = "", Code f = Code::kOk) : status(s), retry_after(std::move(r)), failure(f) {}
  long status;
  std::string retry_after;
  Code failure;  // not kOk: the exchange fails with this code
};

// Answers each exchange with the next outcome of its script (the last one again when it runs
// out), and counts the exchanges.
class ScriptedClient final : public Client {
 public:
  explicit ScriptedClient(std::vector<Outcome> script) : script_(script.begin(), script.end()) {}

  Result<Response> Do(const Request& req) override {
    const Outcome o = Next();
    if (o.failure != Code::kOk) return Status::Error(o.failure, MethodWord(req.method) + " " + req.url + ": broken");
    return Response{o.status, "answer " + std::to_string(sent_), o.retry_after};
  }

  Status Stream(const Request& req, const std::function<Status(BodyStream&)>& consume) override {
    const Outcome o = Next();
    if (o.failure != Code::kOk) return Status::Error(o.failure, MethodWord(req.method) + " " + req.url + ": broken");
    Body body(o.status, o.retry_after, broken_);
    return consume(body);
  }

  int sent() const { return sent_; }
  // The body of each answer from now on breaks off after its first bytes.
  void BreakBodies(bool broken) { broken_ = broken; }

 private:
  class Body final : public BodyStream {
   public:
    Body(long status, std::string retry_after, bool broken)
        : status_(status), retry_after_(std::move(retry_after)), broken_(broken) {}
    long status() const override { return status_; }
    std::string_view retry_after() const override { return retry_after_; }
    Status Next(std::string_view* chunk) override {
      if (given_) {
        *chunk = {};
        return broken_ ? Status::Error(Code::kDropped, "Get u: transfer closed") : Status::OK();
      }
      given_ = true;
      *chunk = "{\"x\":1}";
      return Status::OK();
    }

   private:
    long status_;
    std::string retry_after_;
    bool broken_, given_ = false;
  };

  Outcome Next() {
    ++sent_;
    Outcome o = script_.front();
    if (script_.size() > 1) script_.pop_front();
    return o;
  }

  std::deque<Outcome> script_;
  int sent_ = 0;
  bool broken_ = false;
};

// A clock that moves only as the client pauses, and the pauses asked for.
struct FakeTime {
  Clock::time_point now{};
  std::vector<milliseconds> pauses;
  RetryHooks Hooks() {
    return RetryHooks{[this](milliseconds p) {
                        pauses.push_back(p);
                        now += p;
                        return true;
                      },
                      [this] { return now; }};
  }
  milliseconds Total() const {
    milliseconds t{0};
    for (auto p : pauses) t += p;
    return t;
  }
};

const RetryPolicy kPolicy{.retry_for = std::chrono::seconds(30)};

TEST(RetryingClientTest, WhatIsSentAgain) {
  struct Case {
    std::string name;
    std::vector<Outcome> script;
    bool once, answered;
    int sent;          // exchanges made
    long status;       // of the answer handed back; 0: a failure is
    Code failure;      // the failure handed back
  } cases[] = {
      {"answered at once", {{200}}, false, true, 1, 200, Code::kOk},
      {"503, then answered", {{503}, {200}}, false, true, 2, 200, Code::kOk},
      {"502 502 504, then answered", {{502}, {502}, {504}, {200}}, false, true, 4, 200, Code::kOk},
      {"429 twice, then answered", {{429}, {429}, {200}}, false, true, 3, 200, Code::kOk},
      {"dropped after sending, then answered", {{0, "", Code::kDropped}, {200}}, false, true, 2, 200, Code::kOk},
      {"no answer in time, then answered", {{0, "", Code::kNoAnswer}, {200}}, false, true, 2, 200, Code::kOk},
      // A scroll's continuation: sent again only when it was not carried out.
      {"once: 429, then answered", {{429}, {200}}, true, true, 2, 200, Code::kOk},
      {"once: dropped before sending", {{0, "", Code::kDroppedEarly}, {200}}, true, true, 2, 200, Code::kOk},
      {"once: dropped after sending", {{0, "", Code::kDropped}, {200}}, true, true, 1, 0, Code::kDropped},
      {"once: a gateway answered", {{502}, {200}}, true, true, 1, 502, Code::kOk},
      {"once: no answer in time", {{0, "", Code::kNoAnswer}, {200}}, true, true, 1, 0, Code::kNoAnswer},
      // Not reached: at once while the server has never answered, tried again once it has.
      {"unreachable, never answered", {{0, "", Code::kUnreachable}, {200}}, false, false, 1, 0, Code::kUnreachable},
      {"unreachable after answers", {{0, "", Code::kUnreachable}, {200}}, false, true, 2, 200, Code::kOk},
      // What cannot pass is handed back at once.
      {"401", {{401}, {200}}, false, true, 1, 401, Code::kOk},
      {"403", {{403}, {200}}, false, true, 1, 403, Code::kOk},
      {"404", {{404}, {200}}, false, true, 1, 404, Code::kOk},
      {"400", {{400}, {200}}, false, true, 1, 400, Code::kOk},
      {"500", {{500}, {200}}, false, true, 1, 500, Code::kOk},
      {"unreadable", {{0, "", Code::kUnreadable}, {200}}, false, true, 1, 0, Code::kUnreadable},
      {"bad request", {{0, "", Code::kBadRequest}, {200}}, false, true, 1, 0, Code::kBadRequest},
  };
  for (const Case& c : cases) {
    ScriptedClient inner(c.script);
    FakeTime time;
    auto weather = std::make_shared<Weather>();
    if (c.answered) weather->Answered();
    auto client = WithRetries(&inner, kPolicy, weather, time.Hooks());
    Result<Response> r = Status::OK();
    test_support::CaptureLog([&] {
      r = client->Do(Request{"POST", "http://h/x", "{}", true, {}, c.once});
    });
    EXPECT_EQ(inner.sent(), c.sent) << c.name;
    EXPECT_EQ(time.pauses.size(), static_cast<size_t>(c.sent - 1)) << c.name;
    if (c.status != 0) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.status().message();
      EXPECT_EQ(r->status, c.status) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.status().code(), c.failure) << c.name;
    }
  }
}

// What a request finds done after a try whose answer was lost may be its own work: the answer
// says it was sent again then, and only then.
TEST(RetryingClientTest, TheAnswerSaysWhenItsRequestMayHaveBeenCarriedOutBefore) {
  struct Case {
    std::vector<Outcome> script;
    bool sent_again;
  } cases[] = {
      {{{200}}, false},
      {{{429}, {200}}, false},                               // refused before it was done
      {{{0, "", Code::kDroppedEarly}, {200}}, false},         // never sent whole
      {{{0, "", Code::kDropped}, {200}}, true},              // its answer lost
      {{{504}, {200}}, true},                                 // a gateway's in its place
      {{{0, "", Code::kNoAnswer}, {429}, {200}}, true},
  };
  for (const Case& c : cases) {
    ScriptedClient inner(c.script);
    FakeTime time;
    auto weather = std::make_shared<Weather>();
    weather->Answered();
    auto client = WithRetries(&inner, kPolicy, weather, time.Hooks());
    Result<Response> r = Status::OK();
    test_support::CaptureLog([&] { r = client->Do(Request{"POST", "http://h/_bulk", "x", true, {}, false}); });
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->sent_again, c.sent_again) << inner.sent();
  }
}

// The server may say more than its status: an answer its caller tells as one that can never
// pass is handed back at once, whatever its status.
TEST(RetryingClientTest, AnAnswerTheCallerTellsAsHopelessIsNotTriedAgain) {
  ScriptedClient inner(std::vector<Outcome>{{503}, {200}});
  FakeTime time;
  RetryPolicy policy = kPolicy;
  policy.classify = [](long status, std::string_view body) {
    return body.find("answer 1") != std::string_view::npos ? Code::kNoCursor : CodeOfStatus(status);
  };
  auto client = WithRetries(&inner, policy, std::make_shared<Weather>(), time.Hooks());
  auto r = client->Do(Request{"POST", "http://h/_search", "{}", true, {}, false});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(inner.sent(), 1);
}

TEST(RetryingClientTest, PausesGrowAndHonourRetryAfter) {
  ScriptedClient inner({{503}, {503}, {503}, {429, "4"}, {200}});
  FakeTime time;
  auto weather = std::make_shared<Weather>();
  auto client = WithRetries(&inner, kPolicy, weather, time.Hooks());
  test_support::CaptureLog([&] { ASSERT_TRUE(client->Do(Request{"GET", "http://h/", {}, false, {}, false}).ok()); });
  ASSERT_EQ(time.pauses.size(), 4u);
  // Each within its grown pause less at most half of it.
  const int64_t grown[] = {100, 200, 400};
  for (int i = 0; i < 3; ++i) {
    EXPECT_LE(time.pauses[i].count(), grown[i]) << i;
    EXPECT_GE(time.pauses[i].count(), grown[i] / 2) << i;
  }
  EXPECT_EQ(time.pauses[3].count(), 4000);  // what Retry-After asked for
}

TEST(RetryingClientTest, GivesUpAfterRetryForWithTheLastAnswerAndSaysHowLong) {
  ScriptedClient inner(std::vector<Outcome>{{503}});
  FakeTime time;
  auto weather = std::make_shared<Weather>();
  weather->Answered();
  auto client = WithRetries(&inner, RetryPolicy{.retry_for = std::chrono::seconds(10)}, weather, time.Hooks());
  Result<Response> r = Status::OK();
  const auto lines = test_support::CaptureLog([&] { r = client->Do(Request{"GET", "http://h/dide/_stats", {}, false, {}, false}); });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 503);  // handed back as it would be without retries
  EXPECT_EQ(time.Total().count(), 10000);  // the last try exactly when the bound is reached
  EXPECT_GT(inner.sent(), 3);
  std::vector<std::string> said;
  for (const auto& l : lines) said.push_back(l.level + ": " + l.msg);
  EXPECT_THAT(said, ::testing::ElementsAre(
                        "warning: Get http://h/dide/_stats: the server answered 503 Service Unavailable; "
                        "trying the statistics again for up to 10 s",
                        "error: Get http://h/dide/_stats: the server answered 503 Service Unavailable: "
                        "still failing after " + std::to_string(inner.sent()) + " tries over 10 s"));
}

// Once a request has failed for the whole of retry_for, the cluster is not waited for again by
// each request in turn: the next ones are tried once, until one passes.
TEST(RetryingClientTest, AfterOneRequestGaveUpTheNextAreTriedOnceUntilOnePasses) {
  ScriptedClient inner(std::vector<Outcome>{{503}});
  FakeTime time;
  auto weather = std::make_shared<Weather>();
  auto client = WithRetries(&inner, RetryPolicy{.retry_for = std::chrono::seconds(5)}, weather, time.Hooks());
  test_support::CaptureLog([&] {
    EXPECT_EQ(client->Do(Request{"GET", "http://h/dide/_mapping", {}, false, {}, false})->status, 503);
    const int first = inner.sent();
    EXPECT_EQ(client->Do(Request{"GET", "http://h/dide/_stats", {}, false, {}, false})->status, 503);
    EXPECT_EQ(inner.sent(), first + 1);
  });
  EXPECT_EQ(time.Total().count(), 5000);
  // One passes: the weather is ordinary again.
  ScriptedClient healed(std::vector<Outcome>{{200}, {503}, {200}});
  auto again = WithRetries(&healed, RetryPolicy{.retry_for = std::chrono::seconds(5)}, weather, time.Hooks());
  test_support::CaptureLog([&] {
    EXPECT_EQ(again->Do(Request{"GET", "http://h/", {}, false, {}, false})->status, 200);
    EXPECT_EQ(again->Do(Request{"GET", "http://h/", {}, false, {}, false})->status, 200);
  });
  EXPECT_EQ(healed.sent(), 3);
}

// A stream whose request gives up hands the last answer over, and says nothing passed.
TEST(RetryingClientTest, AStreamThatGivesUpSaysNothingPassed) {
  ScriptedClient inner(std::vector<Outcome>{{503}});
  FakeTime time;
  auto weather = std::make_shared<Weather>();
  auto client = WithRetries(&inner, RetryPolicy{.retry_for = std::chrono::seconds(3)}, weather, time.Hooks());
  long handed = 0;
  const auto lines = test_support::CaptureLog([&] {
    EXPECT_TRUE(client->Stream(Request{"GET", "http://h/dide/_stats", {}, false, {}, false},
                               [&](BodyStream& body) {
                                 handed = body.status();
                                 return Status::OK();
                               })
                    .ok());
  });
  EXPECT_EQ(handed, 503);
  std::vector<std::string> levels;
  for (const auto& l : lines) levels.push_back(l.level);
  EXPECT_EQ(levels, (std::vector<std::string>{"warning", "error"}));
}

TEST(RetryingClientTest, EachKindsTroubleIsToldOnceWhenItStartsAndOnceWhenItPasses) {
  ScriptedClient inner({{503}, {503}, {200}, {502}, {200}, {200}});
  FakeTime time;
  auto weather = std::make_shared<Weather>();
  auto client = WithRetries(&inner, kPolicy, weather, time.Hooks());
  const auto lines = test_support::CaptureLog([&] {
    EXPECT_EQ(client->Do(Request{"POST", "http://h/_bulk", "a", true, {}, false})->status, 200);
    EXPECT_EQ(client->Do(Request{"POST", "http://h/_bulk", "b", true, {}, false})->status, 200);
    EXPECT_EQ(client->Do(Request{"POST", "http://h/_bulk", "c", true, {}, false})->status, 200);
  });
  std::vector<std::string> said;
  for (const auto& l : lines) said.push_back(l.level + ": " + l.msg);
  EXPECT_THAT(said, ::testing::ElementsAre(
                        "warning: Post http://h/_bulk: the server answered 503 Service Unavailable; "
                        "trying the bulk request again for up to 30 s",
                        ::testing::StartsWith("info: Post http://h/_bulk: answered after 3 tries over "),
                        "warning: Post http://h/_bulk: the server answered 502 Bad Gateway; "
                        "trying the bulk request again for up to 30 s",
                        ::testing::StartsWith("info: Post http://h/_bulk: answered after 2 tries over ")));
}

TEST(RetryingClientTest, AnOverloadedServerHoldsBackEveryClientOfTheWeather) {
  ScriptedClient first({{429, "2"}, {200}});
  ScriptedClient second(std::vector<Outcome>{{200}});
  FakeTime time;
  auto weather = std::make_shared<Weather>();
  auto a = WithRetries(&first, kPolicy, weather, time.Hooks());
  auto b = WithRetries(&second, kPolicy, weather, time.Hooks());
  test_support::CaptureLog([&] {
    ASSERT_TRUE(a->Do(Request{"GET", "http://h/", {}, false, {}, false}).ok());
  });
  EXPECT_EQ(time.pauses, (std::vector<milliseconds>{milliseconds(2000)}));
  // Another client of the weather, sent while the server holds them back, waits what is left.
  weather->HoldBack(time.now + milliseconds(700));
  test_support::CaptureLog([&] { ASSERT_TRUE(b->Do(Request{"GET", "http://h/", {}, false, {}, false}).ok()); });
  EXPECT_EQ(time.pauses, (std::vector<milliseconds>{milliseconds(2000), milliseconds(700)}));
}

TEST(RetryingClientTest, StreamsHandOverOnlyTheAnswerTakenAndReadABrokenBodyAgain) {
  ScriptedClient inner({{503}, {200}, {200}});
  FakeTime time;
  auto weather = std::make_shared<Weather>();
  auto client = WithRetries(&inner, kPolicy, weather, time.Hooks());
  std::vector<long> consumed;
  auto read = [&](BodyStream& body) {
    consumed.push_back(body.status());
    std::string_view chunk;
    Status s;
    do {
      s = body.Next(&chunk);
    } while (s.ok() && !chunk.empty());
    return s;
  };
  test_support::CaptureLog([&] {
    EXPECT_TRUE(client->Stream(Request{"GET", "http://h/dide/_stats", {}, false, {}, false}, read).ok());
  });
  EXPECT_EQ(consumed, (std::vector<long>{200}));
  EXPECT_EQ(inner.sent(), 2);
  // A body that breaks off is asked for again: the consumer starts afresh on the new answer.
  consumed.clear();
  inner.BreakBodies(true);
  Status s;
  test_support::CaptureLog([&] {
    s = client->Stream(Request{"GET", "http://h/dide/_stats", {}, false, {}, false}, [&](BodyStream& body) {
      Status r = read(body);
      inner.BreakBodies(false);
      return r;
    });
  });
  EXPECT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(consumed, (std::vector<long>{200, 200}));
}

TEST(RetryingClientTest, AStopCutsThePauseShortAndHandsTheFailureBack) {
  ScriptedClient inner({{503}, {200}});
  auto weather = std::make_shared<Weather>();
  auto client = WithRetries(&inner, kPolicy, weather, RetryHooks{[](milliseconds) { return false; }, {}});
  Result<Response> r = Status::OK();
  test_support::CaptureLog([&] { r = client->Do(Request{"GET", "http://h/", {}, false, {}, false}); });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(inner.sent(), 1);
}

TEST(RetryingClientTest, NoRetriesIsTheClientItself) {
  auto client = WithRetries(std::make_unique<ScriptedClient>(std::vector<Outcome>{{503}}), RetryPolicy{},
                            std::make_shared<Weather>());
  EXPECT_EQ(client->Do(Request{"GET", "http://h/", {}, false, {}, false})->status, 503);
  EXPECT_NE(dynamic_cast<ScriptedClient*>(client.get()), nullptr);
}

}  // namespace
}  // namespace platform::http

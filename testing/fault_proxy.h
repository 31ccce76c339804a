// A proxy on loopback in front of a real node (or any HTTP server) that behaves as a load
// balancer in front of a busy or upgrading cluster does: it forwards each request and hands the
// node's answer back, except that a share of the requests meet a fault instead. Either the node
// never sees the request (a rejection, a gateway error, a connection closed without an answer),
// or it does the work and its answer is lost (the connection closed, or a gateway error in its
// place). Which requests meet which fault follows from a seed and the requests themselves, never
// from timing, so a run of requests meets the same faults however its connections interleave.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/http.h"
#include "testing/http_server.h"

namespace test_support {

enum class Fault {
  // The request is not forwarded:
  kRejected,        // 429 with the es_rejected_execution_exception body of a full queue
  kBadGateway,      // 502, an HTML page
  kUnavailable,     // 503, an HTML page
  kGatewayTimeout,  // 504, an HTML page
  kDrop,            // the connection closed without a byte of answer
  // The request is forwarded and the node answers, but that answer is lost:
  kDropAfter,            // the connection closed without a byte of answer
  kBadGatewayAfter,      // 502, an HTML page
  kGatewayTimeoutAfter,  // 504, an HTML page
};
inline constexpr size_t kFaultKinds = 8;

// "rejected", "bad_gateway", ..., "gateway_timeout_after": for messages and test names.
std::string_view FaultName(Fault fault);

class FaultProxy {
 public:
  // node: "http://HOST:PORT", where forwarded requests go, reached directly whatever proxy the
  // environment names. share: the probability in [0, 1] that a request meets a fault. seed:
  // which requests those are and which fault each meets.
  FaultProxy(std::string node, uint64_t seed, double share);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  // "http://127.0.0.1:PORT": the URL to give the program in place of the node's.
  std::string url() const { return server_->url(); }
  int port() const { return server_->port(); }

  // The kinds a fault is drawn from; all of them at first. A request drawn for a fault while none
  // is enabled is forwarded. Safe while requests go on, as are all the setters.
  void Enable(Fault fault, bool on);
  void EnableOnly(Fault fault);
  void SetShare(double share);
  // The seconds announced in a Retry-After header of the 429 and 503 answers the proxy gives
  // itself; 0, the default, sends no such header.
  void SetRetryAfter(int seconds);
  // Only the requests for which eligible returns true can meet a fault; the others are forwarded
  // and take no part in the draw. An empty function (the default) makes every request eligible.
  void SetEligible(std::function<bool(const RecordedRequest&)> eligible);
  // From now on every request is answered with this status and none is forwarded: 401 and 403
  // as a node refusing the credentials answers, 429 as kRejected, any other with an HTML page,
  // as a gateway whose nodes are all down. 0 goes back to forwarding.
  void SetFailing(int status);

  // Every request that arrived.
  size_t seen() const { return seen_; }
  // The requests sent on to the node, those whose answer was then lost included.
  size_t forwarded() const { return forwarded_; }
  // The requests answered by SetFailing's status.
  size_t failed() const { return failed_; }
  // The faults of that kind injected so far; injected() counts all kinds.
  size_t injected(Fault fault) const { return injected_[static_cast<size_t>(fault)]; }
  size_t injected() const;

 private:
  Reply Handle(const RecordedRequest& req);
  // The fault this request meets, if any: a pure function of the seed, the request and how many
  // times the same request has been drawn for before, so that a request sent again draws afresh.
  bool Draw(const RecordedRequest& req, Fault* fault);
  // The node's answer to req, or a 502 saying why there is none.
  Reply Forward(const RecordedRequest& req);
  // The answer the proxy gives itself with that status, to a request for target.
  Reply Answer(int status, std::string_view target) const;

  const std::string node_;
  const uint64_t seed_;
  mutable std::mutex mu_;
  double share_;
  int retry_after_ = 0;
  std::array<bool, kFaultKinds> enabled_;
  std::function<bool(const RecordedRequest&)> eligible_;
  std::unordered_map<uint64_t, uint64_t> draws_;  // by hash of method, target and body
  std::atomic<int> failing_{0};
  std::atomic<size_t> seen_{0}, forwarded_{0}, failed_{0};
  std::array<std::atomic<size_t>, kFaultKinds> injected_{};
  std::vector<std::unique_ptr<platform::http::Client>> idle_;  // one in use per connection
  std::unique_ptr<HttpServer> server_;                         // last: it stops first
};

}  // namespace test_support

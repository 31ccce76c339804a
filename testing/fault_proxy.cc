/*
 * Answers each request that reaches a local HTTP server in one of three ways: with a forced
 * failing status, with a fault drawn from a hash, or with what the node replied. Handle looks at
 * the forced status first, then lets Draw decide whether a fault applies and which, and otherwise
 * calls Forward, which uses a pool of clients. The settings, the draw counts and the pool share
 * one mutex, which is released before the node or the test's predicate is called. The request
 * counters and the forced status are atomics outside it.
 */
#include "testing/fault_proxy.h"

#include <cstring>
#include <utility>

#include "d2ad/json.h"

namespace test_support {
namespace {

// Being odd, it multiplies modulo 2^64 without mapping two values to one. Draw also uses it to
// space the repeats of a request and to separate the choice of kind from the choice to fault.
constexpr uint64_t kGolden = 0x9e3779b97f4a7c15ULL;

// splitmix64's finaliser: every bit of x moves about half the bits of the result.
uint64_t Mix(uint64_t x) {
  // Each step can be undone (a xor with a right shift, a multiplication by an odd number), so
  // different inputs never give the same result.
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

// A hash of its own rather than std::hash, so that a seed draws the same faults whichever
// standard library the tests are built with; eight bytes a step, as a bulk body is megabytes.
uint64_t Hash(uint64_t h, std::string_view s) {
  // The length goes in first, because the zero-filled tail alone could not tell "a" from "a"
  // followed by a zero byte.
  h = Mix(h ^ s.size());
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    // Copied rather than read through a cast pointer, as the text need not be aligned for a 64-bit
    // load.
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    h = (h ^ w) * kGolden;
    h ^= h >> 29;
  }
  // Takes the 0 to 7 bytes left over: a text of 19 bytes makes two full steps and leaves 3 here.
  uint64_t tail = 0;
  std::memcpy(&tail, s.data() + i, s.size() - i);
  return Mix(h ^ tail);
}

// Rests on the order of the enum: kinds from kDropAfter on reach the node, so a new kind must be
// placed on the right side of it.
bool Forwards(Fault fault) { return fault >= Fault::kDropAfter; }

// The two drops have no status and give 0; Handle sends them to Dropped before it would ask.
int StatusOf(Fault fault) {
  switch (fault) {
    case Fault::kRejected:
      return 429;
    case Fault::kBadGateway:
    case Fault::kBadGatewayAfter:
      return 502;
    case Fault::kUnavailable:
      return 503;
    case Fault::kGatewayTimeout:
    case Fault::kGatewayTimeoutAfter:
      return 504;
    case Fault::kDrop:
    case Fault::kDropAfter:
      break;
  }
  return 0;
}

// The line under the heading of a gateway's own error page.
const char* GatewayWords(int status) {
  switch (status) {
    case 502:
      return "The server returned an invalid or incomplete response.";
    case 503:
      return "No server is available to handle this request.";
    case 504:
      return "The server didn't respond in time.";
    default:
      return "The request could not be handled.";
  }
}

Reply Dropped() {
  Reply r;
  r.raw = "";  // nothing is sent, and the connection closes
  return r;
}

}  // namespace

std::string_view FaultName(Fault fault) {
  switch (fault) {
    case Fault::kRejected:
      return "rejected";
    case Fault::kBadGateway:
      return "bad_gateway";
    case Fault::kUnavailable:
      return "unavailable";
    case Fault::kGatewayTimeout:
      return "gateway_timeout";
    case Fault::kDrop:
      return "drop";
    case Fault::kDropAfter:
      return "drop_after";
    case Fault::kBadGatewayAfter:
      return "bad_gateway_after";
    case Fault::kGatewayTimeoutAfter:
      return "gateway_timeout_after";
  }
  return "unknown";
}

FaultProxy::FaultProxy(std::string node, uint64_t seed, double share)
    : node_(std::move(node)),
      seed_(seed),
      share_(share),
      server_(std::make_unique<HttpServer>([this](const RecordedRequest& r) { return Handle(r); },
                                           /*record=*/false)) {
  enabled_.fill(true);
}

FaultProxy::~FaultProxy() { server_.reset(); }

void FaultProxy::Enable(Fault fault, bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  enabled_[static_cast<size_t>(fault)] = on;
}

void FaultProxy::EnableOnly(Fault fault) {
  std::lock_guard<std::mutex> lock(mu_);
  enabled_.fill(false);
  enabled_[static_cast<size_t>(fault)] = true;
}

void FaultProxy::SetShare(double share) {
  std::lock_guard<std::mutex> lock(mu_);
  share_ = share;
}

void FaultProxy::SetRetryAfter(int seconds) {
  std::lock_guard<std::mutex> lock(mu_);
  retry_after_ = seconds;
}

void FaultProxy::SetEligible(std::function<bool(const RecordedRequest&)> eligible) {
  std::lock_guard<std::mutex> lock(mu_);
  eligible_ = std::move(eligible);
}

void FaultProxy::SetFailing(int status) { failing_ = status; }

// Adds up separate atomics, so while requests are in flight the sum need not match a single
// moment.
size_t FaultProxy::injected() const {
  size_t n = 0;
  for (const auto& c : injected_) n += c;
  return n;
}

bool FaultProxy::Draw(const RecordedRequest& req, Fault* fault) {
  // Headers take no part in the key, so requests that differ only in their headers share one
  // sequence of draws.
  const uint64_t key = Hash(Hash(Hash(0, req.method), req.target), req.body);
  std::function<bool(const RecordedRequest&)> eligible;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Copied under the lock, so that SetEligible can replace the function while this copy runs.
    eligible = eligible_;
  }
  // Outside the lock: the test's predicate may take its time, or ask the proxy's counters.
  if (eligible && !eligible(req)) return false;
  std::lock_guard<std::mutex> lock(mu_);
  // Counts each eligible request, faulted or not. The first gets 0, the next identical one 1, so
  // other requests in between do not change its draw.
  const uint64_t before = draws_[key]++;
  const uint64_t draw = Mix(seed_ ^ Mix(key + before * kGolden));
  // The top 53 bits as a fraction in [0, 1): share 0 never faults, share 1 always does.
  if (static_cast<double>(draw >> 11) * 0x1.0p-53 >= share_) return false;
  Fault kinds[kFaultKinds];
  size_t n = 0;
  // The kinds are gathered in enum order. Switching one off can change which fault a drawn request
  // meets, but not which requests are drawn, as the share was tested before.
  for (size_t i = 0; i < kFaultKinds; ++i) {
    if (enabled_[i]) kinds[n++] = static_cast<Fault>(i);
  }
  if (n == 0) return false;
  *fault = kinds[Mix(draw ^ kGolden) % n];
  return true;
}

Reply FaultProxy::Answer(int status, std::string_view target) const {
  int retry_after;
  {
    std::lock_guard<std::mutex> lock(mu_);
    retry_after = retry_after_;
  }
  std::vector<std::pair<std::string, std::string>> headers;
  // Other statuses go without the header even when a delay is set.
  if (retry_after > 0 && (status == 429 || status == 503)) {
    headers.emplace_back("Retry-After", std::to_string(retry_after));
  }
  if (status == 429) {
    return Reply(429,
                 R"({"error":{"root_cause":[{"type":"es_rejected_execution_exception",)"
                 R"("reason":"rejected execution of coordinating operation"}],)"
                 R"("type":"es_rejected_execution_exception",)"
                 R"("reason":"rejected execution of coordinating operation"},"status":429})",
                 std::move(headers));
  }
  if (status == 401 || status == 403) {
    std::string reason = status == 401 ? "missing authentication credentials for REST request ["
                                       : "action is unauthorized for REST request [";
    reason += target;
    reason += ']';
    // The same object serves twice: whole inside root_cause, and with its outer braces cut off as
    // the first members of "error".
    std::string error = R"({"type":"security_exception","reason":)";
    d2ad::AppendJSONString(&error, reason);
    error += '}';
    if (status == 401) headers.emplace_back("WWW-Authenticate", R"(Basic realm="security")");
    return Reply(status,
                 R"({"error":{"root_cause":[)" + error + "]," + error.substr(1, error.size() - 2) +
                     "},\"status\":" + std::to_string(status) + "}",
                 std::move(headers));
  }
  // A gateway's own page, sent as such a gateway sends it: with the connection closed after it.
  const std::string line = platform::http::StatusText(status);
  const std::string body =
      "<html><body><h1>" + line + "</h1>\n" + GatewayWords(status) + "\n</body></html>\n";
  // The head is written by hand, so the length must be that of the finished body, and the blank
  // line is added only after the extra headers.
  std::string out = "HTTP/1.1 " + line + "\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nCache-Control: no-cache\r\nConnection: close\r\n"
                    "Content-Type: text/html\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  Reply r;
  r.raw = out + "\r\n" + body;
  return r;
}

Reply FaultProxy::Forward(const RecordedRequest& req) {
  // Counted before the attempt, so a request that the node could not be reached for is included.
  ++forwarded_;
  std::unique_ptr<platform::http::Client> client;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A client belongs to one request at a time, and the pool grows only when all of them are
    // busy. The lock is not held during the exchange, so slow answers do not hold up other
    // requests.
    if (!idle_.empty()) {
      client = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!client) {
    platform::http::Options options;
    options.proxy = platform::http::ProxyConfig::FromEnvironment(
        [](const char*) -> const char* { return nullptr; });
    options.authorization = "";  // the request's own goes on
    client = platform::http::NewClient(std::move(options));
  }
  std::vector<std::pair<std::string, std::string>> headers;
  // Only these two headers travel on, and an empty value counts as absent; a node that needs
  // another must have it listed here.
  for (const char* name : {"Content-Type", "Authorization"}) {
    if (std::string value = req.Header(name); !value.empty()) headers.emplace_back(name, value);
  }
  // The client unpacks a compressed answer: it goes back as it was before packing.
  auto answer = client->Do({req.method, node_ + req.target, req.body,
                            !req.body.empty() || req.HasHeader("Content-Length"), headers});
  {
    std::lock_guard<std::mutex> lock(mu_);
    idle_.push_back(std::move(client));
  }
  if (answer.ok()) return Reply(static_cast<int>(answer->status), std::move(answer->body));
  // A real failure to reach the node gives a JSON body and is not counted as injected, which tells
  // it from the HTML page of an injected 502.
  Reply reply(502, R"({"error":{"type":"proxy_exception","reason":)");
  d2ad::AppendJSONString(&reply.body, answer.status().message());
  reply.body += "},\"status\":502}";
  return reply;
}

Reply FaultProxy::Handle(const RecordedRequest& req) {
  ++seen_;
  // Comes before the draw, so requests failed this way do not advance the draw counts.
  if (const int status = failing_; status != 0) {
    ++failed_;
    return Answer(status, req.target);
  }
  Fault fault;
  if (!Draw(req, &fault)) return Forward(req);
  ++injected_[static_cast<size_t>(fault)];
  // The reply is discarded, but the call is waited for, so the exchange with the node is over
  // before the caller sees the fault.
  if (Forwards(fault)) Forward(req);
  if (fault == Fault::kDrop || fault == Fault::kDropAfter) return Dropped();
  return Answer(StatusOf(fault), req.target);
}

}  // namespace test_support

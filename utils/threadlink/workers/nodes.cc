#include "workers/nodes.h"

#include "platform/retry.h"

#include <algorithm>
#include <cctype>

#include "platform/log.h"
#include "platform/url.h"
#include "workers/pool.h"

namespace threadlink {
namespace {

namespace http = platform::http;
namespace log = platform::log;
using platform::Result;
using platform::Status;

// Whether s begins with a URL scheme and "://" (letters first, then letters, digits, + - .).
bool StartsWithScheme(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!(std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.')))) break;
    ++i;
  }
  return i > 0 && s.substr(i).starts_with("://");
}

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Where url continues after the base URL `base`: its path and query ("/_bulk"). False when url
// is not built on base.
bool OnBase(std::string_view url, std::string_view base, std::string_view* rest) {
  if (base.empty() || !url.starts_with(base)) return false;
  *rest = url.substr(base.size());
  // "http://a:9200" is not the base of "http://a:92001/".
  return base.back() == '/' || rest->empty() || rest->front() == '/' || rest->front() == '?';
}

// "2 s", or "0.4 s" for what is left of a pause (tenths rounded up).
std::string Seconds(std::chrono::milliseconds d) {
  const long long tenths = (d.count() + 99) / 100;
  return std::to_string(tenths / 10) + (tenths % 10 == 0 ? "" : "." + std::to_string(tenths % 10)) + " s";
}

}  // namespace

std::vector<std::string> SplitNodes(std::string_view es) {
  std::vector<std::string> urls;
  size_t from = 0;
  for (size_t comma = es.find(','); comma != std::string_view::npos; comma = es.find(',', comma + 1)) {
    if (!StartsWithScheme(TrimSpaces(es.substr(comma + 1)))) continue;
    urls.emplace_back(TrimSpaces(es.substr(from, comma - from)));
    from = comma + 1;
  }
  if (urls.empty()) return {std::string(es)};
  urls.emplace_back(TrimSpaces(es.substr(from)));
  return urls;
}

NodeList::NodeList(std::vector<std::string> urls, std::function<Clock::time_point()> now)
    : urls_(std::move(urls)), now_(std::move(now)), state_(urls_.size()) {}

size_t NodeList::Hand(size_t preferred) {
  std::lock_guard<std::mutex> lock(mu_);
  const Clock::time_point now = now_();
  const size_t n = state_.size();
  size_t soonest = preferred % n;
  for (size_t k = 0; k < n; ++k) {
    const size_t i = (preferred + k) % n;
    if (state_[i].back <= now) return i;
    if (state_[i].back < state_[soonest].back) soonest = i;
  }
  return soonest;
}

size_t NodeList::HandProven(size_t preferred) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    const Clock::time_point now = now_();
    const size_t n = state_.size();
    for (size_t k = 0; k < n; ++k) {
      const size_t i = (preferred + k) % n;
      if (state_[i].back <= now && state_[i].failures == 0) return i;
    }
  }
  return Hand(preferred);
}

std::optional<size_t> NodeList::HandOther(size_t preferred, const std::vector<bool>& tried) {
  std::lock_guard<std::mutex> lock(mu_);
  const Clock::time_point now = now_();
  const size_t n = state_.size();
  for (size_t k = 0; k < n; ++k) {
    const size_t i = (preferred + k) % n;
    if ((i >= tried.size() || !tried[i]) && state_[i].back <= now) return i;
  }
  return std::nullopt;
}

std::chrono::milliseconds NodeList::Failed(size_t i) {
  std::lock_guard<std::mutex> lock(mu_);
  const Clock::time_point now = now_();
  State& s = state_[i];
  if (s.back > now) return std::chrono::duration_cast<std::chrono::milliseconds>(s.back - now);
  auto pause = kFirstPause;
  for (int k = 0; k < s.failures && pause < kLongestPause; ++k) pause *= 2;
  pause = std::min(pause, kLongestPause);
  ++s.failures;
  s.back = now + pause;
  return pause;
}

void NodeList::Answered(size_t i) {
  std::lock_guard<std::mutex> lock(mu_);
  state_[i].failures = 0;
}

bool NodeList::Live(size_t i) {
  std::lock_guard<std::mutex> lock(mu_);
  return state_[i].back <= now_();
}

NodeClient::NodeClient(std::shared_ptr<NodeList> nodes, size_t home, http::Client* inner)
    : nodes_(std::move(nodes)), home_(home), inner_(inner) {}

NodeClient::NodeClient(std::shared_ptr<NodeList> nodes, size_t home,
                       std::unique_ptr<http::Client> inner)
    : nodes_(std::move(nodes)), home_(home), owned_(std::move(inner)), inner_(owned_.get()) {}

Status NodeClient::Send(const http::Request& req, const Exchange& exchange) {
  std::string_view rest;
  bool may_resend = true;
  if (!http::CheckRequest(req).ok() || !OnBase(req.url, nodes_->url(0), &rest)) {
    return exchange(req, &may_resend);
  }
  const bool continues_scroll = req.once;
  std::vector<bool> tried(nodes_->size());
  http::Request sent = req;
  for (size_t node = continues_scroll ? nodes_->HandProven(home_) : nodes_->Hand(home_);;) {
    sent.url = nodes_->url(node);
    sent.url += rest;
    may_resend = true;
    Status s = exchange(sent, &may_resend);
    if (s.ok()) {
      nodes_->Answered(node);
      return s;
    }
    // An answer that had begun was the node's: what failed is not known to be its loss.
    if (!may_resend) return s;
    tried[node] = true;
    const std::chrono::milliseconds pause = nodes_->Failed(node);
    const std::optional<size_t> next =
        continues_scroll ? std::nullopt : nodes_->HandOther(home_, tried);
    if (!next) return s;
    log::Warning(s.message() + ": the node " + platform::url::Redact(nodes_->url(node)) +
                 " is left out for " + Seconds(pause) + "; the request goes to " +
                 platform::url::Redact(nodes_->url(*next)));
    node = *next;
  }
}

Result<http::Response> NodeClient::Do(const http::Request& req) {
  Result<http::Response> answer = Status::Error("no exchange");
  Status s = Send(req, [&](const http::Request& r, bool*) {
    answer = inner_->Do(r);
    return answer.ok() ? Status::OK() : answer.status();
  });
  if (!s.ok()) return s;
  return answer;
}

Status NodeClient::Stream(const http::Request& req,
                          const std::function<Status(http::BodyStream&)>& consume) {
  return Send(req, [&](const http::Request& r, bool* may_resend) {
    bool consumed = false;
    Status s = inner_->Stream(r, [&](http::BodyStream& body) {
      consumed = true;
      return consume(body);
    });
    if (consumed) *may_resend = false;
    return s;
  });
}

void UseNodes(Conf* conf) {
  std::vector<std::string> urls = SplitNodes(conf->ES.Host);
  if (urls.size() < 2) return;
  conf->ES.Host = urls[0];
  conf->Nodes = static_cast<int>(urls.size());
  auto nodes = std::make_shared<NodeList>(std::move(urls));
  // A request is tried again over the nodes (the retries outside, the nodes within), so that
  // each try goes to a node that answers: the node clients' own exchanges are tried once.
  const http::Options options = http::DefaultOptions();
  auto retrying = [options](std::unique_ptr<http::Client> c) {
    return http::WithRetries(std::move(c), options.retry, options.weather);
  };
  // Kept for the whole run, as the run's own client is (and seen by leak checkers as in use).
  static std::vector<std::unique_ptr<http::Client>> run_clients;
  if (conf->client == &http::Default()) {
    run_clients.push_back(retrying(std::make_unique<NodeClient>(nodes, 0, http::NewPlainClient(options))));
  } else {
    run_clients.push_back(retrying(std::make_unique<NodeClient>(nodes, 0, conf->client)));
  }
  conf->client = run_clients.back().get();
  SetWorkerClients([nodes, options, retrying](int i) -> std::unique_ptr<http::Client> {
    return retrying(std::make_unique<NodeClient>(nodes, static_cast<size_t>(i) % nodes->size(),
                                                 http::NewPlainClient(options)));
  });
}

bool LostNodeFailure(int64_t status, std::string_view reason) {
  if (status == 503) return true;
  // The errors a coordinating node gives when a shard's copy is on a node that left, or while
  // the cluster gives its primary to a replica.
  static constexpr std::string_view kTypes[] = {
      "unavailable_shards_exception",     "node_closed_exception",
      "node_disconnected_exception",      "node_not_connected_exception",
      "connect_transport_exception",      "no_node_available_exception",
      "no_shard_available_action_exception", "primary_missing_action_exception",
      "shard_not_in_primary_mode_exception", "retry_on_primary_exception",
      "not_master_exception",             "not_cluster_manager_exception",
      "master_not_discovered_exception",  "cluster_manager_not_discovered_exception",
      "receive_timeout_transport_exception", "send_request_transport_exception",
  };
  const std::string_view type = reason.substr(0, reason.find(':'));
  return std::find(std::begin(kTypes), std::end(kTypes), type) != std::end(kTypes);
}

RetryWindow::RetryWindow(bool open, std::chrono::milliseconds bound) : open_(open), bound_(bound) {}

bool RetryWindow::Retry() {
  if (!open_) return false;
  const Clock::time_point now = Clock::now();
  if (!until_) until_ = now + bound_;
  return now < *until_;
}

std::chrono::milliseconds RetryWindow::Next(std::chrono::milliseconds pause) {
  return std::max(pause, std::min(pause * 2, kLongestPause));
}

}  // namespace threadlink

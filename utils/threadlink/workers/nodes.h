// The nodes of one cluster that a run spreads its requests over (-es with several URLs): a list
// that hands out a live node and takes one back when its exchange fails, a client that sends
// each request to a node the list hands out, and what tells a failure that a lost node causes
// and that passes once the cluster has moved on without it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "elastic/conf.h"
#include "platform/http.h"

namespace threadlink {

// The node URLs of an -es value. It is split at each comma that a URL scheme follows, spaces
// between them allowed ("https://n1:9200,https://n2:9200"), so that a comma inside a URL (in a
// password) splits nothing; a value without such a comma is one URL, as it is.
std::vector<std::string> SplitNodes(std::string_view es);

// The nodes and which of them are left out for now. Safe to share between threads.
class NodeList {
 public:
  using Clock = std::chrono::steady_clock;
  // A node whose exchange failed is left out for kFirstPause; each failure in a row after that
  // (with no answer between) doubles the pause, up to kLongestPause.
  static constexpr std::chrono::milliseconds kFirstPause{1000};
  static constexpr std::chrono::milliseconds kLongestPause{30000};

  // `now` is the clock the pauses are measured on.
  explicit NodeList(std::vector<std::string> urls,
                    std::function<Clock::time_point()> now = &Clock::now);

  size_t size() const { return urls_.size(); }
  const std::string& url(size_t i) const { return urls_[i]; }

  // The node to send to: `preferred` while it is live, otherwise the first live one after it in
  // turn; when every node is left out, the one whose pause ends first (trying it is all there is).
  size_t Hand(size_t preferred);
  // As Hand, but passing over a node that is back after a pause and has not answered since, while
  // another live node has: for a request that must not meet a failure it could have been spared.
  size_t HandProven(size_t preferred);
  // A live node not marked in `tried` (one flag per node), the first after `preferred` in turn;
  // none when every other node is left out or has been tried.
  std::optional<size_t> HandOther(size_t preferred, const std::vector<bool>& tried);
  // Takes node i back after a failed exchange and returns how long it is left out. A node that is
  // left out already keeps the pause it has: several workers that meet the same loss at once
  // count as one failure.
  std::chrono::milliseconds Failed(size_t i);
  // Node i answered: its next failure gets the first pause again.
  void Answered(size_t i);
  bool Live(size_t i);

 private:
  struct State {
    Clock::time_point back{};  // left out until then
    int failures = 0;          // in a row, with no answer between
  };

  const std::vector<std::string> urls_;
  const std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::vector<State> state_;
};

// A client for the nodes of one list. Requests are built on the first node's URL (Conf's
// ES.Host); each goes to the node the list hands out for this client's home node, with only the
// base URL changed: the path, the body and the headers stay. When the exchange fails (the node
// cannot be reached, or the connection breaks before the whole answer has come) the node is
// taken back and the request goes to another live node, each node at most once; one warning line
// names the failure and where the request goes instead. The exception is the continuation of a
// scroll: the server may have moved the scroll on before the connection broke, so that sent again
// it would skip a page; its failure is returned, the node taken back all the same. So it goes to
// a node that is back from a pause only once that node has answered another request (HandProven).
// Any failure is returned once no live node is left to try. A request whose URL does not start with the first
// node's, or that cannot be built, goes out as it is.
class NodeClient final : public platform::http::Client {
 public:
  // `inner` makes the exchanges; borrowed or owned.
  NodeClient(std::shared_ptr<NodeList> nodes, size_t home, platform::http::Client* inner);
  NodeClient(std::shared_ptr<NodeList> nodes, size_t home,
             std::unique_ptr<platform::http::Client> inner);

  platform::Result<platform::http::Response> Do(const platform::http::Request& req) override;
  platform::Status Stream(
      const platform::http::Request& req,
      const std::function<platform::Status(platform::http::BodyStream&)>& consume) override;

 private:
  // One exchange of a request with node k; sets *may_resend to false when the request must not
  // go to another node after this failure (the answer had begun to be consumed).
  using Exchange = std::function<platform::Status(const platform::http::Request&, bool* may_resend)>;
  platform::Status Send(const platform::http::Request& req, const Exchange& exchange);

  std::shared_ptr<NodeList> nodes_;
  const size_t home_;
  std::unique_ptr<platform::http::Client> owned_;
  platform::http::Client* inner_;
};

// Spreads a run over the nodes that conf->ES.Host names when it names several (SplitNodes):
// ES.Host becomes the first node's URL, on which every request is built; Nodes their number;
// client a NodeClient with the first node as its home over the run's own client; and worker i's
// client (WorkerClient) a NodeClient with node i % N as its home. With one URL nothing changes.
// Made once, at start-up, before any worker.
void UseNodes(Conf* conf);

// Whether a failure that a bulk answer gives an entry (its status and "type: reason"), or a whole
// request, is one that a node lost on the way causes and that passes once the cluster has given
// the shard's primary to a replica: 503, or a shard without its primary, a node closed,
// disconnected or not reached.
bool LostNodeFailure(int64_t status, std::string_view reason);

// How long the failures of one request that a lost node causes are sent again: from the first of
// them, for `bound`; never when it is shut (a run against one URL, where they are failures as
// they always were).
class RetryWindow {
 public:
  using Clock = std::chrono::steady_clock;
  // The longest pause between two sends of such a failure.
  static constexpr std::chrono::milliseconds kLongestPause{8000};

  RetryWindow(bool open, std::chrono::milliseconds bound);
  // Whether a failure met now may be sent again; the first call opens the window.
  bool Retry();
  // The pause after `pause`: doubled, up to kLongestPause (a longer one stays as it is).
  static std::chrono::milliseconds Next(std::chrono::milliseconds pause);

 private:
  const bool open_;
  const std::chrono::milliseconds bound_;
  std::optional<Clock::time_point> until_;
};

}  // namespace threadlink

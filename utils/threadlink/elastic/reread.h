// When a reading whose page failed is read again from its first page. A scroll cannot be asked
// for a page twice: when a page's answer was lost after the server may have served it (the
// connection broke after the request went out, a gateway answered in the node's place), sending
// its request again could skip that page, so the reading starts again from its first page (its
// pages read before are read again; the latest read of a message stands for it). So does a
// scroll whose contexts died with a node of several, or with a node that restarted. A reading
// through a point in time asks for a page whose answer was lost again instead (its request names
// where the page starts); it is read again from its first page, through a fresh point in time,
// when its contexts died with a node of several or its page kept failing past the retries.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "elastic/conf.h"
#include "platform/retry.h"
#include "platform/status.h"

namespace threadlink {

class Rereads {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Rereads(const Conf& conf)
      : nodes_(conf.Nodes), bound_(conf.RetryFor), weather_(conf.Weather) {}

  // Whether the reading is read again after its page failed with `failure`: over several nodes,
  // once for any failure; with retries (Conf::RetryFor), for a failure that may pass, for up to
  // RetryFor from the first time the reading was read again, and at most kLostScrolls times for a
  // scroll the server lost.
  bool Again(const platform::Status& failure);

 private:
  // How many times a reading is read again for a scroll the server lost (a node that restarted,
  // as in a rolling restart of a few nodes).
  static constexpr int kLostScrolls = 3;

  const int nodes_;
  const std::chrono::milliseconds bound_;
  const std::shared_ptr<platform::http::Weather> weather_;
  int count_ = 0;
  int lost_ = 0;  // of those, for a scroll the server lost
  std::optional<Clock::time_point> first_;
};

}  // namespace threadlink

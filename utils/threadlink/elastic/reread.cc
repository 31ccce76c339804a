#include "elastic/reread.h"


namespace threadlink {

bool Rereads::Again(const platform::Status& failure) {
  const auto now = Clock::now();
  // What the clients would have sent again, were it not the continuation of a scroll.
  const platform::Code code = failure.code();
  // And a scroll the server lost with a node that restarted.
  const bool transient = bound_.count() > 0 && (code == platform::Code::kGateway ||
                                                code == platform::Code::kDropped ||
                                                code == platform::Code::kNoAnswer ||
                                                code == platform::Code::kNoCursor);
  // Not once a request has given up: the cluster has failed for the whole bound already.
  const bool within = (!first_ || now - *first_ < bound_) && !(weather_ && weather_->given_up());
  // A server that keeps losing the scroll (it keeps none) is not asked again and again.
  if (code == platform::Code::kNoCursor && lost_++ >= kLostScrolls) return false;
  if (!((nodes_ > 1 && count_ == 0) || (transient && within))) return false;
  if (!first_) first_ = now;
  ++count_;
  return true;
}

}  // namespace threadlink

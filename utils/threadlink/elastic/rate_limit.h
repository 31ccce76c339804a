// One budget of documents a second for the whole run (-rate): every page read and every bulk
// batch written takes its documents from it before its request goes out, whichever worker sends
// it, so that the run as a whole stays at or under the rate.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace threadlink {

struct Conf;

class RateLimit {
 public:
  using Clock = std::chrono::steady_clock;
  using Stop = std::function<bool()>;

  // Where the limiter reads the time and how a wait sleeps: the steady clock and the thread's own
  // sleep unless told otherwise (a test's clock, which moves only when slept on).
  struct Timer {
    std::function<Clock::time_point()> now;
    std::function<void(Clock::time_point)> sleep_until;
  };
  static Timer SteadyTimer();

  // A wait looks at least this often whether it is to end early.
  static constexpr std::chrono::milliseconds kStopCheck{50};

  // At most `per_second` (above 0) documents a second. The budget starts empty, so that D
  // documents are never through sooner than D / per_second seconds after the first Take, whatever
  // the takes and pauses. Unused, it gathers at most one second's worth: a taker whose request
  // was in flight meanwhile (a page the server was slower to give than the rate) does not wait
  // again for that time, while a pause of the run (while it decides the topics) lets the
  // requests after it go ahead of the rate by no more than a second's worth.
  explicit RateLimit(int64_t per_second, Timer timer = SteadyTimer());

  // Takes n documents (0 or more) from the budget, waiting, when it is spent, until it allows
  // them: the takers of every thread are served in the order they came, each waiting its share.
  // A take bigger than the budget gathers (a bulk batch of 4999 at 1000 a second) waits in
  // proportion. Returns true once they may go; false, without them counted, as soon as `stop`
  // says so during the wait (asked when a wait begins and every kStopCheck after; a take that
  // need not wait does not ask it).
  bool Take(int64_t n, const Stop& stop = {});
  // Gives back n documents taken but not used (a page that brought fewer hits than it asked for,
  // a request that never went out): later takes wait that much less.
  void Return(int64_t n);

  int64_t per_second() const { return per_second_; }
  // The documents taken and not given back.
  int64_t counted() const;
  // The seconds since the first Take (0 before it).
  double seconds() const;

 private:
  // Adds what the time since the last call gave the budget, up to what it may gather.
  void Refill(Clock::time_point now);

  const int64_t per_second_;
  const double most_;  // what the budget may gather
  const Timer timer_;
  mutable std::mutex mu_;
  double budget_ = 0;  // below 0: owed by the takes waiting
  Clock::time_point last_{};
  Clock::time_point first_{};
  bool started_ = false;
  int64_t counted_ = 0;
};

// limit->Take(n, stop), or true at once without a limit.
inline bool Pace(RateLimit* limit, int64_t n, const RateLimit::Stop& stop = {}) {
  return limit == nullptr || limit->Take(n, stop);
}

// With per_second above 0, gives conf (and every copy made of it from now on) a limit of that
// many documents a second, shown on the status line of the reading and the writing; with 0,
// none.
void LimitRate(Conf* conf, int64_t per_second);

// The run's closing line about its rate: "Held to at most 10000 documents a second: 40000
// documents read and written in 4.01 s (9975 a second)", "read" alone when nothing was written.
std::string HeldLine(const RateLimit& limit, bool written);

}  // namespace threadlink

// One pause shared by every worker: when the server says it is overloaded, all of them hold
// back, not only the one that was told.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace threadlink {

class Backoff {
 public:
  using Clock = std::chrono::steady_clock;

  // Asks every worker to send nothing for `pause` from now (a later end than one asked for
  // before wins).
  void Pause(std::chrono::milliseconds pause);
  // Waits until the pause asked for, if any, has passed.
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Clock::time_point until_{};
};

}  // namespace threadlink

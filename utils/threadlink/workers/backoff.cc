#include "workers/backoff.h"

namespace threadlink {

void Backoff::Pause(std::chrono::milliseconds pause) {
  std::lock_guard<std::mutex> lock(mu_);
  const Clock::time_point until = Clock::now() + pause;
  if (until > until_) until_ = until;
}

void Backoff::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  while (Clock::now() < until_) cv_.wait_until(lock, until_);
}

}  // namespace threadlink

/*
 * Meters documents with a budget that grows with time and may fall below zero. A take charges its
 * documents under the mutex, turns any debt into the moment it may go, and sleeps with the mutex
 * released, so other threads can charge theirs meanwhile. A stopped wait hands its charge back.
 * The closing line draws on the count and the time since the first take.
 */
#include "elastic/rate_limit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

#include "elastic/conf.h"
#include "platform/progress.h"

namespace threadlink {

RateLimit::Timer RateLimit::SteadyTimer() {
  return Timer{[] { return Clock::now(); },
               [](Clock::time_point t) { std::this_thread::sleep_until(t); }};
}

// A rate below 1 becomes 1, which keeps the division in Take off zero. most_ relies on per_second_
// being declared before it.
RateLimit::RateLimit(int64_t per_second, Timer timer)
    : per_second_(std::max<int64_t>(1, per_second)),
      most_(static_cast<double>(per_second_)),
      timer_(std::move(timer)) {}

void RateLimit::Refill(Clock::time_point now) {
  if (now > last_) {
    const double gained =
        std::chrono::duration<double>(now - last_).count() * static_cast<double>(per_second_);
    budget_ = std::min(most_, budget_ + gained);
    last_ = now;
  }
}

bool RateLimit::Take(int64_t n, const Stop& stop) {
  n = std::max<int64_t>(0, n);
  Clock::time_point until;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const Clock::time_point now = timer_.now();
    if (!started_) {
      started_ = true;
      first_ = last_ = now;
    }
    Refill(now);
    // At 1000 a second, 100 taken from an empty budget leave -100, a wait of 0.1 s; 100 more at
    // that instant leave -200, so 0.2 s.
    budget_ -= static_cast<double>(n);
    counted_ += n;
    // What is owed is paid by the time that gives it back: every take after this one waits
    // behind it.
    until = now;
    if (budget_ < 0) {
      // Rounded up to a whole clock tick, so that no take goes a fraction early.
      until += std::chrono::ceil<Clock::duration>(
          std::chrono::duration<double>(-budget_ / static_cast<double>(per_second_)));
    }
  }
  while (true) {
    const Clock::time_point now = timer_.now();
    if (now >= until) return true;
    if (stop && stop()) {
      // Return locks mu_ itself. Takes already waiting keep their until; only later ones gain.
      Return(n);
      return false;
    }
    timer_.sleep_until(std::min(until, now + kStopCheck));
  }
}

void RateLimit::Return(int64_t n) {
  n = std::max<int64_t>(0, n);
  std::lock_guard<std::mutex> lock(mu_);
  Refill(timer_.now());
  budget_ = std::min(most_, budget_ + static_cast<double>(n));
  counted_ -= n;
}

int64_t RateLimit::counted() const {
  std::lock_guard<std::mutex> lock(mu_);
  return counted_;
}

double RateLimit::seconds() const {
  std::lock_guard<std::mutex> lock(mu_);
  return started_ ? std::chrono::duration<double>(timer_.now() - first_).count() : 0;
}

void LimitRate(Conf* conf, int64_t per_second) {
  if (per_second <= 0) return;
  conf->Rate = std::make_shared<RateLimit>(per_second);
  // The phases whose documents take from the budget.
  platform::progress::Cap("reading", per_second);
  platform::progress::Cap("writing", per_second);
}

std::string HeldLine(const RateLimit& limit, bool written) {
  const int64_t counted = limit.counted();
  const double seconds = limit.seconds();
  // With no time elapsed the rate reads 0 instead of dividing by zero.
  const double rate = seconds > 0 ? static_cast<double>(counted) / seconds : 0;
  char figures[64];
  std::snprintf(figures, sizeof figures, " in %.2f s (%lld a second)", seconds,
                static_cast<long long>(std::llround(rate)));
  return "Held to at most " + std::to_string(limit.per_second()) +
         " documents a second: " + std::to_string(counted) + " documents " +
         (written ? "read and written" : "read") + figures;
}

}  // namespace threadlink

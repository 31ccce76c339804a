// Timing a call for the benchmarks that time code in-process.
#pragma once

#include <chrono>
#include <cstddef>

namespace bench {

// Runs f once to warm up, then again and again for about half a second; returns the seconds a
// run took on average.
template <typename F>
double SecondsPerRun(F&& f) {
  using Clock = std::chrono::steady_clock;
  f();
  size_t runs = 0;
  const auto start = Clock::now();
  std::chrono::duration<double> elapsed{};
  do {
    f();
    ++runs;
    elapsed = Clock::now() - start;
  } while (elapsed.count() < 0.5);
  return elapsed.count() / static_cast<double>(runs);
}

}  // namespace bench

#include "elastic/rate_limit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "elastic/conf.h"

namespace threadlink {
namespace {

using Clock = RateLimit::Clock;
using std::chrono::duration;
using std::chrono::milliseconds;

// A clock that stands still until slept on, and then moves to the end of the sleep: the waits a
// limiter asks for are exact, and take no time.
class FakeClock {
 public:
  RateLimit::Timer Timer() {
    return {[this] { return Now(); },
            [this](Clock::time_point t) {
              std::lock_guard<std::mutex> lock(mu_);
              ++sleeps_;
              now_ = std::max(now_, t);
            }};
  }
  Clock::time_point Now() {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }
  // Seconds from the start.
  double Seconds() { return duration<double>(Now() - Clock::time_point{}).count(); }
  void Pass(double seconds) {
    std::lock_guard<std::mutex> lock(mu_);
    now_ += std::chrono::duration_cast<Clock::duration>(duration<double>(seconds));
  }
  int sleeps() {
    std::lock_guard<std::mutex> lock(mu_);
    return sleeps_;
  }

 private:
  std::mutex mu_;
  Clock::time_point now_{};
  int sleeps_ = 0;
};

TEST(RateLimitTest, EachTakeWaitsUntilTheBudgetAllowsIt) {
  struct Step {
    double idle;  // seconds that pass before the take
    int64_t n;
    double done;  // when the take may go, in seconds from the start
  };
  struct Case {
    const char* what;
    int64_t per_second;
    std::vector<Step> steps;
  } cases[] = {
      {"the budget starts empty", 1000, {{0, 100, 0.1}}},
      {"takes one after another", 1000, {{0, 100, 0.1}, {0, 100, 0.2}, {0, 300, 0.5}}},
      {"a take of none never waits", 1000, {{0, 0, 0}, {0, 100, 0.1}, {0, 0, 0.1}}},
      {"a batch bigger than a second's budget waits in proportion", 1000, {{0, 4999, 4.999}}},
      {"a pause gathers a second's worth, no more",
       1000,
       {{0, 100, 0.1}, {10, 100, 10.1}, {0, 1000, 10.2}, {0, 100, 10.3}}},
      {"a short pause gathers what it lasted", 1000, {{0, 100, 0.1}, {0.02, 100, 0.2}}},
      {"40,000 at 10,000 a second take four seconds",
       10000,
       {{0, 100, 0.01}, {0, 19900, 2}, {0, 4999, 2.4999}, {0, 15001, 4}}},
  };
  for (const Case& c : cases) {
    FakeClock clock;
    RateLimit limit(c.per_second, clock.Timer());
    int64_t taken = 0;
    for (const Step& s : c.steps) {
      clock.Pass(s.idle);
      ASSERT_TRUE(limit.Take(s.n)) << c.what;
      taken += s.n;
      EXPECT_NEAR(clock.Seconds(), s.done, 1e-6) << c.what << ", the take of " << s.n;
    }
    EXPECT_EQ(limit.counted(), taken) << c.what;
    EXPECT_EQ(limit.per_second(), c.per_second);
  }
}

TEST(RateLimitTest, WhatIsGivenBackIsNotCountedAndShortensTheNextWait) {
  FakeClock clock;
  RateLimit limit(1000, clock.Timer());
  ASSERT_TRUE(limit.Take(100));  // a page of 100 asked for...
  limit.Return(70);              // ...that brought 30
  EXPECT_EQ(limit.counted(), 30);
  ASSERT_TRUE(limit.Take(100));
  EXPECT_NEAR(clock.Seconds(), 0.1 + 0.03, 1e-6);  // the 70 given back go first
  // However much comes back, the budget holds no more than it may gather: a second's worth.
  ASSERT_TRUE(limit.Take(3000));
  EXPECT_NEAR(clock.Seconds(), 0.13 + 3.0, 1e-6);
  limit.Return(2500);
  ASSERT_TRUE(limit.Take(1500));
  EXPECT_NEAR(clock.Seconds(), 3.13 + 0.5, 1e-6);
  EXPECT_EQ(limit.counted(), 30 + 100 + 3000 - 2500 + 1500);
}

TEST(RateLimitTest, AStopEndsAWaitEarlyAndItsDocumentsAreNotCounted) {
  FakeClock clock;
  RateLimit limit(1000, clock.Timer());
  const Clock::time_point stop_at = Clock::time_point{} + milliseconds(120);
  int asked = 0;
  // A wait of ten seconds, stopped at 0.12 s: it ends at the first look after that.
  EXPECT_FALSE(limit.Take(10000, [&] {
    ++asked;
    return clock.Now() >= stop_at;
  }));
  EXPECT_NEAR(clock.Seconds(), 0.15, 1e-6);
  EXPECT_EQ(asked, 4);  // at 0, 0.05, 0.1 and 0.15 s
  EXPECT_EQ(limit.counted(), 0);
  // The take given up owes nothing: the 0.15 s its wait lasted are the next one's.
  ASSERT_TRUE(limit.Take(100));
  EXPECT_NEAR(clock.Seconds(), 0.15, 1e-6);
  ASSERT_TRUE(limit.Take(100));
  EXPECT_NEAR(clock.Seconds(), 0.2, 1e-6);
  // A take that need not wait goes, stop or not.
  clock.Pass(1);
  EXPECT_TRUE(limit.Take(50, [] { return true; }));
  EXPECT_EQ(limit.counted(), 250);
}

TEST(RateLimitTest, WorkersShareOneBudget) {
  // Four workers, each taking ten batches of 100 at 1,000 a second: together 4,000, which may
  // not be through before 4 s, and at no moment more than 1,000 a second since the first take.
  FakeClock clock;
  RateLimit limit(1000, clock.Timer());
  std::mutex mu;
  std::vector<double> done;  // when each take went
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(limit.Take(100));
        std::lock_guard<std::mutex> lock(mu);
        done.push_back(clock.Seconds());
      }
    });
  }
  for (std::thread& t : workers) t.join();
  ASSERT_EQ(done.size(), 40u);
  std::sort(done.begin(), done.end());
  for (size_t k = 0; k < done.size(); ++k) {
    EXPECT_GE(done[k] + 1e-9, 0.1 * static_cast<double>(k + 1)) << "take " << k;
  }
  EXPECT_EQ(limit.counted(), 4000);
  EXPECT_GT(clock.sleeps(), 0);
}

TEST(RateLimitTest, ZeroMeansNoLimitAndCopiesOfTheConfigurationShareOne) {
  Conf none;
  LimitRate(&none, 0);
  EXPECT_EQ(none.Rate, nullptr);
  EXPECT_TRUE(Pace(none.Rate.get(), int64_t{1} << 40));  // at once
  Conf conf;
  LimitRate(&conf, 10000);
  ASSERT_NE(conf.Rate, nullptr);
  EXPECT_EQ(conf.Rate->per_second(), 10000);
  Conf worker = conf;
  EXPECT_TRUE(Pace(worker.Rate.get(), 10));
  EXPECT_EQ(conf.Rate->counted(), 10);
}

TEST(RateLimitTest, HeldLine) {
  struct Case {
    int64_t per_second, documents;
    bool written;
    std::string want;
  } cases[] = {
      {10000, 40000, true,
       "Held to at most 10000 documents a second: 40000 documents read and written in 4.00 s "
       "(10000 a second)"},
      {300, 1000, false,
       "Held to at most 300 documents a second: 1000 documents read in 3.33 s (300 a second)"},
      {50, 0, true,
       "Held to at most 50 documents a second: 0 documents read and written in 0.00 s (0 a "
       "second)"},
  };
  for (const Case& c : cases) {
    FakeClock clock;
    RateLimit limit(c.per_second, clock.Timer());
    ASSERT_TRUE(limit.Take(c.documents));
    EXPECT_EQ(HeldLine(limit, c.written), c.want);
  }
}

}  // namespace
}  // namespace threadlink

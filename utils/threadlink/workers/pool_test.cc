#include "workers/pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace threadlink {
namespace {

using namespace std::chrono_literals;

// A gate that tasks wait at until it is opened.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Pass() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// What the tasks did, in the order they did it.
class Trail {
 public:
  void Add(const std::string& s) {
    std::lock_guard<std::mutex> lock(mu_);
    steps_.push_back(s);
  }
  std::vector<std::string> steps() {
    std::lock_guard<std::mutex> lock(mu_);
    return steps_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> steps_;
};

std::unique_ptr<platform::http::Client> FirstClient() {
  return platform::http::NewClient(platform::http::DefaultOptions());
}

TEST(WorkerPoolTest, QueuedTasksDoNotHoldTheCallerAndUrgentOnesGoFirst) {
  // One worker, held by the first task: what is queued after it waits, urgent first, each kind in
  // the order it was queued.
  struct Case {
    std::vector<std::pair<std::string, bool>> queued;  // name, urgent
    std::vector<std::string> ran;
  };
  const std::vector<Case> cases = {
      {{{"a", false}, {"b", false}, {"u", true}}, {"held", "u", "a", "b"}},
      {{{"u1", true}, {"a", false}, {"u2", true}}, {"held", "u1", "u2", "a"}},
      {{{"a", false}, {"b", false}}, {"held", "a", "b"}},
  };
  auto first = FirstClient();
  for (const Case& c : cases) {
    WorkerPool pool(1, first.get());
    WorkerPool::Group group;
    Gate gate;
    Trail trail;
    std::promise<void> started;
    pool.Queue([&](platform::http::Client&) {
      started.set_value();
      gate.Pass();
      trail.Add("held");
    }, group);
    started.get_future().wait();  // the worker is busy before the others are queued
    auto queuing = std::async(std::launch::async, [&] {
      for (const auto& [name, urgent] : c.queued) {
        pool.Queue([&trail, name](platform::http::Client&) { trail.Add(name); }, group, urgent);
      }
    });
    const bool returned = queuing.wait_for(5s) == std::future_status::ready;
    gate.Open();
    queuing.wait();
    EXPECT_TRUE(returned) << "queuing waited for the busy worker";
    pool.WaitFor(group);
    EXPECT_EQ(trail.steps(), c.ran);
  }
}

TEST(WorkerPoolTest, EachGroupIsWaitedForAlone) {
  auto first = FirstClient();
  WorkerPool pool(2, first.get());
  WorkerPool::Group slow, quick;
  Gate gate;
  std::atomic<int> quick_done{0};
  std::promise<void> started;
  pool.Queue([&](platform::http::Client&) {
    started.set_value();
    gate.Pass();
  }, slow);
  started.get_future().wait();
  for (int i = 0; i < 3; ++i) {
    pool.Queue([&](platform::http::Client&) { ++quick_done; }, quick, i == 1);
  }
  // The quick group ends on the other worker while the slow one is held.
  auto quick_wait = std::async(std::launch::async, [&] { pool.WaitFor(quick); });
  const bool quick_ended = quick_wait.wait_for(5s) == std::future_status::ready;
  auto slow_wait = std::async(std::launch::async, [&] { pool.WaitFor(slow); });
  const bool slow_ended_early = slow_wait.wait_for(100ms) == std::future_status::ready;
  gate.Open();
  quick_wait.wait();
  slow_wait.wait();
  EXPECT_TRUE(quick_ended);
  EXPECT_EQ(quick_done, 3);
  EXPECT_FALSE(slow_ended_early);
}

TEST(WorkerPoolTest, WaitWaitsForWhatWasQueuedAndWhatWasRun) {
  auto first = FirstClient();
  for (int workers : {1, 2, 4}) {
    WorkerPool pool(workers, first.get());
    WorkerPool::Group group;
    std::atomic<int> done{0};
    auto task = [&](platform::http::Client&) {
      std::this_thread::sleep_for(2ms);
      ++done;
    };
    for (int i = 0; i < 6; ++i) pool.Queue(task, group, i % 2 == 0);
    for (int i = 0; i < 3; ++i) pool.Run(task);
    pool.Wait();
    EXPECT_EQ(done, 9) << workers;
  }
}

}  // namespace
}  // namespace threadlink

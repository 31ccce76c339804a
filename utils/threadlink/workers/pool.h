// A fixed set of workers, each a thread with a connection of its own to the server, that run the
// tasks given to them: the bulk batches of the write-back go out on up to N connections at once.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/http.h"

namespace threadlink {

// Worker i's client, kept for the whole run, so that the connection it opens for its slice of the
// reading serves its share of the writing too: `first` for worker 0, one made on first use for
// each other.
platform::http::Client* WorkerClient(int i, platform::http::Client* first);

// How the clients of the workers after the first are made from now on: by `make` (given the
// worker's number), or, when it is empty, as libcurl clients with the default options. Set once,
// at start-up, before any worker has its client.
void SetWorkerClients(std::function<std::unique_ptr<platform::http::Client>(int i)> make);

class WorkerPool {
 public:
  using Task = std::function<void(platform::http::Client&)>;

  // `workers` threads, worker i using WorkerClient(i, first) for its exchanges (first is the run's
  // own client, so that a run with one worker keeps one connection).
  WorkerPool(int workers, platform::http::Client* first);
  // Waits for the tasks given, then ends the workers.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Gives task to the next free worker, waiting while every worker has one in hand.
  void Run(Task task);
  // Waits until every task given has ended.
  void Wait();
  int size() const { return static_cast<int>(threads_.size()); }

  // Tasks queued together and waited for together: searches of one kind among others that the
  // same workers serve.
  class Group {
   private:
    friend class WorkerPool;
    int pending_ = 0;  // queued or under way; guarded by the pool's mutex
  };
  // Queues task for the next free worker, without waiting for one; a task queued urgent is taken
  // before every one queued otherwise, in the order they were queued. group counts it until it
  // has ended.
  void Queue(Task task, Group& group, bool urgent = false);
  // Waits until every task queued in group has ended.
  void WaitFor(const Group& group);

 private:
  struct Entry {
    Task task;
    Group* group;  // nullptr: given by Run
  };
  void Work(platform::http::Client* client);
  size_t queued() const { return tasks_.size() + urgent_.size(); }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Entry> tasks_;   // given by Run, at most one waiting there; or queued
  std::deque<Entry> urgent_;  // queued urgent
  int busy_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace threadlink

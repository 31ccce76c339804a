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

class WorkerPool {
 public:
  using Task = std::function<void(platform::http::Client&)>;

  // `workers` threads; the first uses `first` for its exchanges (the run's own client, so that a
  // run with one worker keeps one connection), each other a client of its own.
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

 private:
  void Work(platform::http::Client* client);

  std::vector<std::unique_ptr<platform::http::Client>> owned_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> tasks_;  // at most one waiting: Run holds the caller back otherwise
  int busy_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace threadlink

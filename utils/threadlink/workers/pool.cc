/*
 * Runs tasks on a fixed set of threads, each tied to one client; those made here stay in a static
 * list that outlives the pool. Run, Wait and the worker loop share one mutex and one condition
 * variable, so a change to the queue or the busy count wakes all waiters.
 */
#include "workers/pool.h"

namespace threadlink {

namespace {

std::mutex clients_mu;
std::function<std::unique_ptr<platform::http::Client>(int)> make_client;

}  // namespace

void SetWorkerClients(std::function<std::unique_ptr<platform::http::Client>(int i)> make) {
  std::lock_guard<std::mutex> lock(clients_mu);
  make_client = std::move(make);
}

platform::http::Client* WorkerClient(int i, platform::http::Client* first) {
  static std::vector<std::unique_ptr<platform::http::Client>> clients;
  if (i == 0) return first;
  std::lock_guard<std::mutex> lock(clients_mu);
  while (static_cast<int>(clients.size()) < i) clients.push_back(nullptr);
  auto& c = clients[static_cast<size_t>(i - 1)];
  // The factory runs under clients_mu, so it must not itself ask for another worker's client.
  if (!c) c = make_client ? make_client(i) : platform::http::NewClient(platform::http::DefaultOptions());
  return c.get();
}

WorkerPool::WorkerPool(int workers, platform::http::Client* first) {
  for (int i = 0; i < workers; ++i) {
    platform::http::Client* client = WorkerClient(i, first);
    threads_.emplace_back([this, client] { Work(client); });
  }
}

WorkerPool::~WorkerPool() {
  Wait();
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void WorkerPool::Run(Task task) {
  std::unique_lock<std::mutex> lock(mu_);
  // With 4 workers, 3 busy and 1 task queued, 3 + 1 < 4 fails and the caller waits.
  cv_.wait(lock, [&] { return busy_ + static_cast<int>(tasks_.size()) < size(); });
  tasks_.push_back(std::move(task));
  cv_.notify_all();
}

void WorkerPool::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return tasks_.empty() && busy_ == 0; });
}

void WorkerPool::Work(platform::http::Client* client) {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    cv_.wait(lock, [&] { return stop_ || !tasks_.empty(); });
    if (tasks_.empty()) return;  // stopping
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    // Counted under the same lock that emptied the queue, so Wait cannot miss a task in between.
    ++busy_;
    lock.unlock();
    task(*client);
    lock.lock();
    --busy_;
    cv_.notify_all();
  }
}

}  // namespace threadlink

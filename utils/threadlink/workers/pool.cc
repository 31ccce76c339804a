/*
 * Runs tasks on a fixed set of threads, each with its own HTTP client. Run and Queue put entries
 * into two deques, and Work takes them out, urgent ones first, and runs them with the mutex
 * released. The deques, the busy count and the groups' counts are guarded by one mutex, and one
 * condition variable serves all waiters, so each change wakes everyone.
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
  // The maker runs with clients_mu held, so it must not call WorkerClient for another worker or
  // SetWorkerClients.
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
  // Queued tasks count as well: with 4 workers, 3 busy and 1 task queued, Run waits.
  cv_.wait(lock, [&] { return busy_ + static_cast<int>(queued()) < size(); });
  tasks_.push_back(Entry{std::move(task), nullptr});
  cv_.notify_all();
}

void WorkerPool::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return queued() == 0 && busy_ == 0; });
}

void WorkerPool::Queue(Task task, Group& group, bool urgent) {
  std::lock_guard<std::mutex> lock(mu_);
  ++group.pending_;
  (urgent ? urgent_ : tasks_).push_back(Entry{std::move(task), &group});
  cv_.notify_all();
}

void WorkerPool::WaitFor(const Group& group) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return group.pending_ == 0; });
}

void WorkerPool::Work(platform::http::Client* client) {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    cv_.wait(lock, [&] { return stop_ || queued() > 0; });
    if (queued() == 0) return;  // stopping
    std::deque<Entry>& from = urgent_.empty() ? tasks_ : urgent_;
    Entry entry = std::move(from.front());
    from.pop_front();
    // Raised under the same lock as the removal, so Wait cannot find the queues empty and nobody
    // busy in between.
    ++busy_;
    lock.unlock();
    entry.task(*client);
    entry.task = nullptr;  // what it holds goes before the group is told
    lock.lock();
    --busy_;
    if (entry.group != nullptr) --entry.group->pending_;
    cv_.notify_all();
  }
}

}  // namespace threadlink

#include "elastic/pages.h"

#include <optional>

#include "platform/log.h"

namespace threadlink {

namespace log = platform::log;

PageFetcher::PageFetcher(Conf& conf, int64_t total)
    : conf_(conf), scroll_id_(conf.ScrollID), thread_([this, total] { Fetch(total); }) {}

PageFetcher::~PageFetcher() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void PageFetcher::Fetch(int64_t total) {
  int64_t offset = conf_.From;
  for (int64_t k = 0; offset < total; ++k) {
    SearchRequest req;
    platform::Status check;
    {
      // The next request goes out while fewer than kAhead pages wait and, until a page has
      // brought the scroll id, once the page before has been read. Its query is logged under the
      // lock, so that no line follows those of a failed page (see Next).
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] {
        return stop_ || (ready_.size() < kAhead && (!scroll_id_.empty() || read_ == k));
      });
      if (stop_) return;
      req = conf_.searchRequest(offset, scroll_id_);
      check = platform::http::CheckRequest(req.http());
      if (check.ok()) log::Info(req.query);
    }
    Fetched f{req.url, check.ok() ? conf_.client->Do(req.http())
                                  : platform::Result<platform::http::Response>(check)};
    const bool failed = !f.answer.ok();
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stop_) return;
      ready_.push_back(std::move(f));
      done_ = failed;  // nothing is fetched after a failed exchange
    }
    cv_.notify_all();
    if (failed) return;
    if (__builtin_add_overflow(offset, conf_.Step, &offset)) break;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
}

bool PageFetcher::Next(d2ad::ESRes* page) {
  std::optional<Fetched> f;
  {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !ready_.empty() || done_; });
    if (ready_.empty()) return false;
    f = std::move(ready_.front());
    ready_.pop_front();
  }
  cv_.notify_all();
  platform::Result<d2ad::ESRes> res =
      f->answer.ok() ? Conf::readSearch(f->url, f->answer.value()) : f->answer.status();
  if (!res.ok()) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;  // no request is logged or sent after this
    }
    log::Error(res.status());
    log::Fatal(res.status());
  }
  if (conf_.ScrollID.empty()) conf_.ScrollID = res->ScrollID;
  {
    std::lock_guard<std::mutex> lock(mu_);
    scroll_id_ = conf_.ScrollID;
    ++read_;
  }
  cv_.notify_all();
  *page = std::move(res).value();
  return true;
}

}  // namespace threadlink

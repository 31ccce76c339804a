#include "elastic/pages.h"

#include <algorithm>
#include <optional>

#include "d2ad/json.h"
#include "platform/log.h"
#include "elastic/pit.h"
#include "elastic/rate_limit.h"

namespace threadlink {

namespace log = platform::log;

namespace {

// Gives each hit of the page with a whole, text-only _source not kept as it stood its written
// form, rendered in *bytes.
void RenderWritten(d2ad::ESRes* page, std::string* bytes) {
  struct Rendered {
    d2ad::Hit* hit;
    size_t from, size, topic_from, topic_size;
  };
  std::vector<Rendered> rendered;
  for (d2ad::Hit& hit : page->Hits.Hits) {
    if (!hit.HasSource || hit.Source.Odd != 0 || !hit.Written.empty() || !hit.Skimmed.empty()) continue;
    const size_t from = bytes->size();
    size_t topic_from, topic_to;
    d2ad::AppendJSON(bytes, hit.Source, &topic_from, &topic_to);
    rendered.push_back({&hit, from, bytes->size() - from, topic_from - from, topic_to - topic_from});
  }
  if (rendered.empty()) return;
  // Views only once the text has stopped growing.
  for (const Rendered& r : rendered) {
    r.hit->Written = std::string_view(*bytes).substr(r.from, r.size);
    r.hit->WrittenTopicFrom = r.topic_from;
    r.hit->WrittenTopicTo = r.topic_from + r.topic_size;
  }
}

}  // namespace

PageFetcher::PageFetcher(Conf& conf, int64_t total, Prepare prepare, size_t ahead)
    : conf_(conf),
      prepare_(std::move(prepare)),
      ahead_(std::max<size_t>(1, ahead)),
      pit_(conf.ReadsThroughPit()),
      scroll_id_(conf.ScrollID),
      rereads_(conf),
      thread_([this, total] { Fetch(total); }),
      reader_([this] { Read(); }) {}

PageFetcher::~PageFetcher() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
  reader_.join();
  for (const auto& f : ready_) Unused(*f);
  ClosePit();
  if (conf_.ClearScrolls && !scroll_id_.empty()) {
    std::string body = "{\"scroll_id\": ";
    d2ad::AppendJSONString(&body, scroll_id_);
    (void)conf_.doRequest("DELETE", conf_.ES.Host + "/_search/scroll", body + "}");
  }
}

void PageFetcher::KeepPit(const std::string& id) {
  pit_id_ = id;
  std::string body;
  const platform::http::Request close = conf_.pitCloseRequest(id, &body);
  pit_token_ = open_pits::Keep(pit_token_, close.url, std::move(body));
}

void PageFetcher::ClosePit(bool quickly) {
  std::string id;
  uint64_t token;
  {
    std::lock_guard<std::mutex> lock(mu_);
    id.swap(pit_id_);
    token = std::exchange(pit_token_, 0);
  }
  ClosePit(id, token, quickly);
}

void PageFetcher::ClosePit(const std::string& id, uint64_t token, bool quickly) {
  if (id.empty()) return;
  if (quickly) {
    std::string body;
    const platform::http::Request close = conf_.pitCloseRequest(id, &body);
    CloseQuickly(close.url, body);
  } else {
    conf_.ClosePit(id);
  }
  open_pits::Forget(token);
}

void PageFetcher::Unused(const Fetched& f, size_t hits) {
  if (f.charged > static_cast<int64_t>(hits)) conf_.Rate->Return(f.charged - static_cast<int64_t>(hits));
}

void PageFetcher::Read() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    std::shared_ptr<Fetched> f;
    cv_.wait(lock, [&] {
      if (stop_) return true;
      for (const auto& r : ready_) {
        if (!r->read) {
          f = r;
          return true;
        }
      }
      return false;
    });
    if (stop_) return;
    std::vector<std::pair<d2ad::ESRes, std::unique_ptr<PageBytes>>> spent;
    spent.swap(spent_);
    lock.unlock();
    // The pages read meanwhile are freed here, but for the hits of one, which the next page's
    // hits take the places of.
    for (auto& [done, bytes] : spent) {
      if (room_.empty()) room_.swap(done.Hits.Hits);
    }
    spent.clear();
    platform::Result<d2ad::ESRes> page = conf_.readSearchKeepingSources(
        f->url, f->status, f->bytes->answer, &f->bytes->normal, &room_);
    if (page.ok() && f->cursorless && !page->Hits.Hits.empty()) {
      page = platform::Status::Error("Post " + platform::url::Redact(f->url) +
                                     ": the page's last hit brings no sort values to go on from");
    }
    if (page.ok()) {
      // A lean page's sources are not what is written: nothing is stored from their bytes.
      if (conf_.Lean.empty()) RenderWritten(&page.value(), &f->bytes->rendered);
      if (prepare_) prepare_(&page.value(), f->bytes.get());
    }
    lock.lock();
    f->page = std::move(page);
    f->read = true;
    cv_.notify_all();
  }
}

void PageFetcher::Fetch(int64_t total) {
  for (int generation = 0;;) {
    FetchPages(total, generation);
    // The reader may still start the pages again (a page that failed over several nodes).
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return stop_ || generation_ != generation; });
    if (stop_) return;
    generation = generation_;
  }
}

void PageFetcher::FetchPages(int64_t total, int generation) {
  int64_t offset = conf_.From;
  // The hits the pages below the count should bring (an offset below zero starts at the first).
  const int64_t first = std::max<int64_t>(conf_.From, 0);
  const int64_t expected = total > first ? total - first : 0;
  // Through a point in time, the sort values the next page starts after (empty: the first page);
  // taken from each answer as it comes, so that the next request need not wait for its reading.
  std::string after;
  for (int64_t k = 0;; ++k) {
    // The pages at offsets below the count are asked for ahead of their reading. Past them, a
    // page is asked for only while the pages read brought fewer hits than the count said (a
    // server that gives shorter pages than asked for), once the page before has been read.
    const bool planned = offset < total;
    SearchRequest req;
    platform::Status check;
    {
      // The next request goes out while fewer than ahead_ pages wait and, until a page has
      // brought the scroll id, once the page before has been read. Its query is logged under the
      // lock, so that no line follows those of a failed page (see Next).
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] {
        return stop_ || generation_ != generation || empty_read_ ||
               (ready_.size() < ahead_ && (pit_ || !scroll_id_.empty() || read_ == k) &&
                (planned || read_ == k));
      });
      if (stop_ || generation_ != generation) return;
      // An empty page is the end of the scroll, whatever the count said.
      if (empty_read_ || (!planned && hits_read_ >= expected)) break;
    }
    // Opened once a page is due (none is when the count failed).
    if (pit_ && !OpenPit(generation)) return;
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (stop_ || generation_ != generation) return;
      req = pit_ ? conf_.pitRequest(pit_id_, after) : conf_.searchRequest(offset, scroll_id_);
      check = platform::http::CheckRequest(req.http());
      if (check.ok()) log::Info(req.query);
    }
    // Held to a rate, the request waits for its page's worth of the budget (not past stop_).
    const bool paced = check.ok() && conf_.Rate;
    if (paced && !conf_.Rate->Take(conf_.Step, [&] {
          std::lock_guard<std::mutex> lock(mu_);
          return stop_ || generation_ != generation;
        })) {
      return;
    }
    platform::Result<platform::http::Response> answer =
        check.ok() ? conf_.client->Do(req.http()) : platform::Result<platform::http::Response>(check);
    const bool failed = !answer.ok();
    // Through a point in time, whether this page is the last one asked for: an empty one, one
    // that failed (read as such), or one without the sort values the next would start after.
    bool last = failed;
    PitTail tail;
    auto f = std::make_shared<Fetched>();
    f->url = req.url;
    if (paced) f->charged = conf_.Step;
    if (failed) {
      f->page = answer.status();
      f->read = true;
    } else {
      f->status = answer->status;
      f->bytes = std::make_unique<PageBytes>();
      f->bytes->answer = std::move(answer.value().body);
      if (pit_) {
        tail = ReadPitTail(f->bytes->answer);
        if (f->status >= 300) {
          last = true;
        } else if (tail.kind == PitTail::kNext) {
          after = std::move(tail.after);
        } else {
          last = true;
          f->cursorless = tail.kind == PitTail::kOdd;
        }
      }
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stop_ || generation_ != generation) {  // a page of a reading given up
        Unused(*f);
        return;
      }
      ready_.push_back(std::move(f));
      // Each answer may bring a newer id of the point in time, which the next request names.
      if (!tail.id.empty() && tail.id != pit_id_) KeepPit(tail.id);
      done_ = last;  // nothing is fetched after a failed exchange, nor after a last page
    }
    cv_.notify_all();
    if (last) return;
    if (__builtin_add_overflow(offset, conf_.Step, &offset)) break;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (generation_ == generation) done_ = true;
  }
  cv_.notify_all();
}

bool PageFetcher::OpenPit(int generation) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!pit_id_.empty()) return true;
  }
  platform::Result<std::string> id = conf_.OpenPit();
  std::lock_guard<std::mutex> lock(mu_);
  if (stop_ || generation_ != generation) {
    // Opened for a reading given up meanwhile.
    if (id.ok()) conf_.ClosePit(id.value());
    return false;
  }
  if (id.ok()) {
    KeepPit(id.value());
    return true;
  }
  // Told as a failed page is: when its turn comes, in place of the pages.
  auto f = std::make_shared<Fetched>();
  f->url = conf_.pitOpenRequest().url;
  f->page = id.status();
  f->read = true;
  ready_.push_back(std::move(f));
  done_ = true;
  cv_.notify_all();
  return false;
}

bool PageFetcher::ReadAgain(const platform::Status& failure) {
  if (!rereads_.Again(failure)) return false;
  const std::string what = pit_ ? "the point in time" : "the scroll";
  log::Warning(failure.message() + ": " +
               (conf_.Window    ? what + " of shard " + std::to_string(conf_.Window->shard) + " of " + conf_.Window->index
                : conf_.Workers > 1 ? what + " of slice " + std::to_string(conf_.Slice)
                                    : what) +
               (conf_.Nodes > 1 ? " cannot go on; reading its pages again from the first, on the nodes that answer"
                                : " cannot go on; reading its pages again from the first"));
  conf_.ScrollID.clear();
  // A fresh point in time, which the nodes left hold: the old one is let go (with the generation,
  // so that no page of the old reading brings its id back).
  std::string old_pit;
  uint64_t old_token;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++generation_;
    old_pit.swap(pit_id_);
    old_token = std::exchange(pit_token_, 0);
    for (const auto& f : ready_) Unused(*f);
    ready_.clear();
    scroll_id_.clear();
    read_ = 0;
    hits_read_ = 0;
    empty_read_ = false;
    done_ = false;
  }
  cv_.notify_all();
  ClosePit(old_pit, old_token, true);
  return true;
}

void PageFetcher::GiveBack(d2ad::ESRes page, std::unique_ptr<PageBytes> bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  spent_.emplace_back(std::move(page), std::move(bytes));
}

bool PageFetcher::Next(d2ad::ESRes* page, std::unique_ptr<PageBytes>* bytes) {
  std::shared_ptr<Fetched> f;
  {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return ready_.empty() ? done_ : ready_.front()->read; });
    // Pages fetched ahead of an empty one are past the end: they are not read.
    if (ready_.empty() || empty_read_) return false;
    f = std::move(ready_.front());
    ready_.pop_front();
  }
  cv_.notify_all();
  platform::Result<d2ad::ESRes>& res = f->page;
  Unused(*f, res.ok() ? res->Hits.Hits.size() : 0);
  if (!res.ok() && ReadAgain(res.status())) return Next(page, bytes);
  if (!res.ok()) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;  // no request is logged or sent after this
    }
    // Closed before a failure that ends the process leaves it open.
    ClosePit(true);
    if (!conf_.Failure) log::Error(res.status());
    conf_.Fail(res.status());
    return false;
  }
  if (conf_.ScrollID.empty()) conf_.ScrollID = res->ScrollID;
  {
    std::lock_guard<std::mutex> lock(mu_);
    scroll_id_ = conf_.ScrollID;
    ++read_;
    hits_read_ += static_cast<int64_t>(res->Hits.Hits.size());
    empty_read_ = res->Hits.Hits.empty();
  }
  cv_.notify_all();
  *page = std::move(res).value();
  *bytes = std::move(f->bytes);
  return true;
}

}  // namespace threadlink

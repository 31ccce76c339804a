/*
 * Caches one set of AWS credentials and shares it between threads, fetching a new one through the
 * supplied callback shortly before the old one expires. Get serves the held set until its refresh
 * time, then lets a single caller fetch while the others keep using the held set or wait if it has
 * expired. A failed refresh is an error only when no unexpired set is left. Renew forces the next
 * Get to fetch.
 */
#include "platform/aws/credentials.h"

#include <stdlib.h>
#include <time.h>

#include <algorithm>

#include "platform/log.h"

namespace platform::aws {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using TimePoint = std::chrono::system_clock::time_point;

// How long after a failed refresh the next one is tried, at most.
constexpr seconds kRetryPause{30};

}  // namespace

Environment ProcessEnvironment() {
  return [](std::string_view name) -> std::optional<std::string> {
    // The view need not end in a NUL, so it is copied for getenv; a variable set to nothing gives
    // an empty string, not nullopt.
    const char* v = getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

std::string IsoTime(TimePoint t) {
  const time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<seconds>(t));
  struct tm tm;
  gmtime_r(&secs, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

CredentialProvider::CredentialProvider(Fetch fetch, Clock now, Warn warn)
    : fetch_(std::move(fetch)),
      now_(now ? std::move(now) : Clock(&std::chrono::system_clock::now)),
      warn_(warn ? std::move(warn) : Warn([](const std::string& m) { log::Warning(m); })) {}

TimePoint CredentialProvider::RefreshAt(TimePoint expiration, TimePoint fetched) {
  const auto life = expiration - fetched;
  // A 60-minute set is refreshed 5 minutes before it expires, a 6-minute one 3 minutes before.
  return expiration - std::min<std::chrono::system_clock::duration>(minutes(5), life / 2);
}

void CredentialProvider::Renew() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!held_) return;
  // A set without an expiration is fetched again too: the service refused it.
  if (!held_->expiration) held_->expiration = TimePoint::max();
  // The old set stays held as a fallback; clearing both times gets past Get's early return.
  refresh_at_ = TimePoint::min();
  next_try_ = {};
}

Result<Credentials> CredentialProvider::Get() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    const TimePoint now = now_();
    const bool valid = held_ && (!held_->expiration || now < *held_->expiration);
    if (valid && (!held_->expiration || now < refresh_at_ || now < next_try_)) return *held_;
    if (fetching_) {
      // Another thread fetches: the held set serves while it lasts.
      if (valid) return *held_;
      // Waking proves only that the fetch ended, so the loop checks again and may fetch itself.
      fetched_.wait(lock, [this] { return !fetching_; });
      continue;
    }
    fetching_ = true;
    // Fetching unlocked lets other callers take the held set meanwhile.
    lock.unlock();
    Result<Credentials> fresh = fetch_();
    lock.lock();
    fetching_ = false;
    fetched_.notify_all();

    // The clock is read again because the fetch may have taken long.
    const TimePoint after = now_();
    Status failure;
    if (fresh.ok() && fresh->expiration && *fresh->expiration <= after) {
      failure = Status::Error("the AWS credentials fetched expired at " +
                              IsoTime(*fresh->expiration) + ", before they could be used");
    } else if (fresh.ok()) {
      held_ = std::move(fresh).value();
      if (held_->expiration) refresh_at_ = RefreshAt(*held_->expiration, after);
      next_try_ = {};
      warned_ = false;
      return *held_;
    } else {
      failure = fresh.status();
    }
    if (held_ && held_->expiration && after < *held_->expiration) {
      const auto left = *held_->expiration - after;
      // With 20 seconds left the next try comes after 10, still before expiry.
      next_try_ = after + std::min<std::chrono::system_clock::duration>(kRetryPause, left / 2);
      if (!warned_) {
        warned_ = true;
        warn_("Could not refresh the AWS credentials (" + failure.message() +
              "); going on with the ones held, good until " + IsoTime(*held_->expiration));
      }
      return *held_;
    }
    return failure;
  }
}

}  // namespace platform::aws

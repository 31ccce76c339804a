// AWS credentials and the provider that hands them to the threads that sign requests.
//
// The provider holds one set of credentials and fetches a fresh one before the held set expires:
// when less than 5 minutes of its life remain, or less than half of its life when that is shorter
// than 10 minutes (credentials that live 2 minutes are fetched again after 1). Many threads may
// ask at once: one of them fetches while the others go on with the held set as long as it is
// still valid. A fetch that fails while the held set is still valid keeps it, says so in one
// warning and tries again later (after 30 seconds, or half the time left when that is shorter);
// once the held set has expired, the failure is handed back.
//
// No secret (secret key, session token, or a token used to get them) is ever in an error's text
// or a log line of this room.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/status.h"

namespace platform::aws {

struct Credentials {
  std::string access_key;
  std::string secret_key;
  std::string session_token;  // empty for long-term keys
  // When temporary credentials stop being accepted; none for long-term keys, which never do.
  std::optional<std::chrono::system_clock::time_point> expiration;
};

// Reads an environment variable: its value, or nothing when it is unset. Tests give their own.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;
// The process's environment.
Environment ProcessEnvironment();

// "2026-08-08T12:00:00Z": a moment as the credentials' errors and warnings show it.
std::string IsoTime(std::chrono::system_clock::time_point t);

class CredentialProvider {
 public:
  using Fetch = std::function<Result<Credentials>()>;
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  using Warn = std::function<void(const std::string&)>;

  // fetch gets a fresh set (called by one thread at a time); now tells the time; warn says what
  // went wrong with a refresh that the held set rides out (by default a warning of the logger).
  explicit CredentialProvider(Fetch fetch, Clock now = nullptr, Warn warn = nullptr);
  CredentialProvider(const CredentialProvider&) = delete;
  CredentialProvider& operator=(const CredentialProvider&) = delete;

  // Credentials valid now: the held set, or a fresh one when the held set is due for a refresh.
  // Fails when there is none valid: the first fetch failed, or a refresh failed after the held
  // set expired. Fetched credentials that have expired already are a failure too.
  Result<Credentials> Get();

  // The held set is fetched again at the next Get (a service said it has expired, whatever its
  // expiration says).
  void Renew();

  // When a set with `expiration`, fetched at `fetched`, is due for a refresh.
  static std::chrono::system_clock::time_point RefreshAt(
      std::chrono::system_clock::time_point expiration,
      std::chrono::system_clock::time_point fetched);

 private:
  const Fetch fetch_;
  const Clock now_;
  const Warn warn_;
  std::mutex mu_;
  std::condition_variable fetched_;
  bool fetching_ = false;
  std::optional<Credentials> held_;
  std::chrono::system_clock::time_point refresh_at_{};
  // After a failed refresh: no new try before then.
  std::chrono::system_clock::time_point next_try_{};
  bool warned_ = false;  // a warning was said for the failures since the last good fetch
};

}  // namespace platform::aws

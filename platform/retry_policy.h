// How requests are tried again: which failures, after which pauses, for how long (retry.h
// applies it). A plain value, with no I/O.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/status.h"

namespace platform::http {

struct RetryPolicy {
  // How long one request may keep failing before its last failure is handed back; zero: each
  // request is tried once.
  std::chrono::milliseconds retry_for{0};
  // The pause after the first failure; each failure after it doubles the pause up to
  // longest_pause, or up to longest_unreachable_pause while the server cannot be reached (asking
  // a server that is not there costs it nothing, and the run goes on within that pause of its
  // return).
  std::chrono::milliseconds first_pause{100};
  std::chrono::milliseconds longest_pause{8000};
  std::chrono::milliseconds longest_unreachable_pause{1000};
  // What an answer with this status and body stands for, where the server says more than its
  // status (a search whose cursor the server no longer has can never pass, whatever its status);
  // empty: platform::CodeOfStatus. A streamed answer is told by its status alone.
  std::function<Code(long status, std::string_view body)> classify = nullptr;

  // Whether a failure with `code` may be tried again: `once` for a request that moves a cursor
  // on; `answered` when the server has answered something in this run.
  static bool MayRetry(Code code, bool once, bool answered);

  // The pause before the next try after `failures` failures in a row (1 for the first) with
  // `code`: the grown pause, less a jitter of up to half of it (random, in [0, 1), picks where),
  // and never shorter than what the server asked for in Retry-After.
  std::chrono::milliseconds Pause(int failures, Code code,
                                  std::optional<std::chrono::milliseconds> retry_after,
                                  double random) const;
};

// The pause a Retry-After value asks for: delta-seconds, or an HTTP date (IMF-fixdate) measured
// from `now`; none when the value cannot be read. A date in the past asks for no pause.
std::optional<std::chrono::milliseconds> ParseRetryAfter(
    std::string_view value, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace platform::http

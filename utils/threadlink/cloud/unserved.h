// What a managed service (a Serverless collection, a cloud deployment) does not serve of the
// APIs a run can do without: each told once, and not asked again.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "platform/status.h"

namespace threadlink::cloud {

class Unserved {
 public:
  // Whether a failure says the service does not serve the API: 404 that names no missing index
  // nor a lost cursor, 403 for what the identity may not do, or an answer 410 (`status`, the
  // answer's HTTP status where there was one).
  static bool Says(const platform::Status& failure, long status = 0);

  // Whether `api` was noted.
  bool Has(std::string_view api) const;
  // Notes `api` and, the first time, says "<why>: <instead>" in a warning (why: the failure, as
  // its request names it; instead: what the run does in its place).
  void Note(std::string_view api, const platform::Status& why, std::string_view instead);

 private:
  mutable std::mutex mu_;
  std::set<std::string, std::less<>> apis_;
};

}  // namespace threadlink::cloud

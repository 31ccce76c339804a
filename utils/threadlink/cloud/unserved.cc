#include "cloud/unserved.h"

#include "platform/log.h"

namespace threadlink::cloud {

bool Unserved::Says(const platform::Status& failure, long status) {
  // kNotFound is a 404 that names neither a missing index (kNoIndex) nor a lost cursor.
  return failure.code() == platform::Code::kNotFound ||
         failure.code() == platform::Code::kDenied || status == 410;
}

bool Unserved::Has(std::string_view api) const {
  std::lock_guard<std::mutex> lock(mu_);
  return apis_.find(api) != apis_.end();
}

void Unserved::Note(std::string_view api, const platform::Status& why, std::string_view instead) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!apis_.emplace(api).second) return;
  }
  platform::log::Warning(why.message() + ": " + std::string(instead));
}

}  // namespace threadlink::cloud

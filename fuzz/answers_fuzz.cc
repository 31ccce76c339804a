// The readers of what a server answers besides search pages: bulk answers, error objects and
// index statistics. Never crash on any input, and what they report holds together: a bulk
// answer's failed items lie among the items it accounts for.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "d2ad/json.h"
#include "elastic/answer.h"
#include "elastic/stats.h"
#include "writeback/entries.h"

namespace {

class Whole : public platform::ByteSource {
 public:
  explicit Whole(std::string_view s) : s_(s) {}
  platform::Status Next(std::string_view* chunk) override {
    *chunk = s_;
    s_ = {};
    return platform::Status::OK();
  }

 private:
  std::string_view s_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto bulk = threadlink::ReadBulkAnswer(in);
  if (bulk.ok()) {
    size_t last = 0;
    for (const auto& f : bulk->failed) {
      if (f.position >= bulk->items || f.position < last) std::abort();
      last = f.position;
    }
  }
  const std::string cause = threadlink::ErrorCause(in);
  if (cause == "error") std::abort();  // tells nothing: reported as no cause
  d2ad::ESRes res;
  std::string server_error;
  d2ad::ReadESRes(in, &res, &server_error);
  Whole stats(in);
  threadlink::ReadDocsCount(stats, "dide");
  return 0;
}

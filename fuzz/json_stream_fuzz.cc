// The reader on streams cut into pieces: never crashes, and whenever the same bytes read as a
// whole body succeed, the stream gives the same record.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "d2ad/json.h"

namespace {

class Pieces : public platform::ByteSource {
 public:
  Pieces(std::string_view s, size_t size) : s_(s), size_(size) {}
  platform::Status Next(std::string_view* chunk) override {
    const size_t n = std::min(size_, s_.size() - pos_);
    copy_.assign(s_.substr(pos_, n));  // earlier pieces must not be relied on
    pos_ += n;
    *chunk = copy_;
    return platform::Status::OK();
  }

 private:
  std::string_view s_;
  std::string copy_;
  size_t size_, pos_ = 0;
};

bool Same(const d2ad::ESRes& a, const d2ad::ESRes& b) {
  if (a.ScrollID != b.ScrollID || a.Took != b.Took || a.TimedOut != b.TimedOut ||
      a.Hits.Total != b.Hits.Total || a.Hits.Hits.size() != b.Hits.Hits.size()) {
    return false;
  }
  for (size_t i = 0; i < a.Hits.Hits.size(); ++i) {
    if (!(a.Hits.Hits[i].Source == b.Hits.Hits[i].Source) || a.Hits.Hits[i].ID != b.Hits.Hits[i].ID) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = 1 + data[0] % 16;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  d2ad::ESRes streamed, whole;
  Pieces src(in, piece);
  const platform::Status s = d2ad::ReadESRes(src, &streamed);
  const platform::Status w = d2ad::ReadESRes(in, &whole);
  if (w.ok() && (!s.ok() || !Same(streamed, whole))) std::abort();
  return 0;
}

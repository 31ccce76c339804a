// What the collection pass tells whoever watches it file (the thread-health report), without
// knowing who that is.
#pragma once

#include <cstdint>

#include "d2ad/records.h"
#include "threads/skeleton.h"

namespace threadlink {

class FilingWatch {
 public:
  virtual ~FilingWatch() = default;
  // A hit for node n was met.
  virtual void Met(uint32_t n) = 0;
  // The document node n stands for, as filed (fresh: it was given a topic of its own).
  virtual void Filed(const Skeleton& sk, uint32_t n, const d2ad::ESDoc& d, bool fresh) = 0;
};

}  // namespace threadlink

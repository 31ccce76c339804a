#pragma once

#include <string_view>

#include "platform/status.h"

namespace platform {

// A stream of bytes read in pieces.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Sets *chunk to the next bytes; empty at the end. The bytes stay valid until the next call.
  virtual Status Next(std::string_view* chunk) = 0;
};

}  // namespace platform

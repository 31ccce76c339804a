// The block UTF-8 check agrees with the byte-by-byte one on any text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace utf8 = platform::utf8;
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  const bool want = utf8::detail::ValidScalar(s);
  if (utf8::Valid(s) != want) std::abort();
  if (utf8::detail::HasAvx2() && utf8::detail::ValidAvx2(s) != want) std::abort();
  return 0;
}

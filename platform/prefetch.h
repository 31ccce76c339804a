// Asking for a cache line ahead of its use.
#pragma once

namespace platform {

// Brings the line holding p into the cache; p need not be valid memory. An instruction of its
// own: GCC drops a __builtin_prefetch whose address it works out behind a test of a vector's
// size, as a hash index's lookup does.
inline void Prefetch(const void* p) {
#if defined(__x86_64__)
  asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(p)));
#else
  __builtin_prefetch(p);
#endif
}

}  // namespace platform
